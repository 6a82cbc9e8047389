// libFuzzer target for what an RDP server sends as pictures: bitmap updates
// (parse_bitmap_update, then every rectangle decoded and blitted into a small
// framebuffer) and pointer updates (the shape decoders and the tracker).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "remote_desktop/rdp_bitmap.h"
#include "remote_desktop/rdp_pointer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace korvel::remote_desktop;
  const std::uint8_t* body = data + 1;
  const std::size_t length = size - 1;
  if (data[0] & 1) {
    std::vector<RdpBitmapRect> rects;
    if (parse_bitmap_update(body, length, rects)) {
      std::vector<std::uint8_t> framebuffer(200 * 150 * 4);
      for (const RdpBitmapRect& r : rects) blit_bitmap_rect(framebuffer, 200, 150, r);
    }
    std::vector<std::uint8_t> rgba;
    rle_decompress(body, length, 8 + (data[0] >> 1) % 17, 1 + data[0] % 64, 1 + (data[0] >> 2) % 40,
                   rgba);
  } else {
    static RdpPointerTracker tracker;
    tracker.handle_pointer_update(5 + (data[0] >> 1) % 7, body, length);
    RdpPointerState state;
    std::uint64_t serial = 0;
    tracker.take_cursor(state, serial);
  }
  return 0;
}
