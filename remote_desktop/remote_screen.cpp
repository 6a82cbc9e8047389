// Changed regions of remote frames: what a new update drew, so that only that
// part is copied and uploaded.

#include "remote_desktop/remote_screen.h"

#include <algorithm>
#include <cstring>

namespace korvel::remote_desktop {

namespace {

bool contains(const FrameRect& outer, const FrameRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
         inner.y + inner.h <= outer.y + outer.h;
}

}  // namespace

void add_frame_rect(std::vector<FrameRect>& region, FrameRect rect, std::int32_t width,
                    std::int32_t height) {
  // Clipped in 64 bits: a rectangle from the wire may reach past the frame.
  const std::int64_t x0 = std::clamp<std::int64_t>(rect.x, 0, width);
  const std::int64_t y0 = std::clamp<std::int64_t>(rect.y, 0, height);
  const std::int64_t x1 =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(rect.x) + rect.w, 0, width);
  const std::int64_t y1 =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(rect.y) + rect.h, 0, height);
  if (x1 <= x0 || y1 <= y0) return;
  const FrameRect clipped{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                          static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
  for (const FrameRect& held : region)
    if (contains(held, clipped)) return;
  region.erase(std::remove_if(region.begin(), region.end(),
                              [&](const FrameRect& held) { return contains(clipped, held); }),
               region.end());
  region.push_back(clipped);
  if (region.size() <= kMaxFrameRects) return;
  FrameRect box = region.front();
  for (const FrameRect& r : region) {
    const std::int32_t right = std::max(box.x + box.w, r.x + r.w);
    const std::int32_t bottom = std::max(box.y + box.h, r.y + r.h);
    box.x = std::min(box.x, r.x);
    box.y = std::min(box.y, r.y);
    box.w = right - box.x;
    box.h = bottom - box.y;
  }
  region.assign(1, box);
}

void copy_frame_rects(const std::vector<FrameRect>& region, const std::uint8_t* from,
                      std::uint8_t* to, std::int32_t width) {
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (const FrameRect& r : region) {
    const std::size_t row = static_cast<std::size_t>(r.w) * 4;
    std::size_t offset = static_cast<std::size_t>(r.y) * stride + static_cast<std::size_t>(r.x) * 4;
    if (r.x == 0 && r.w == width) {
      // Whole rows are one block.
      std::memcpy(to + offset, from + offset, row * static_cast<std::size_t>(r.h));
      continue;
    }
    for (std::int32_t y = 0; y < r.h; ++y, offset += stride)
      std::memcpy(to + offset, from + offset, row);
  }
}

}  // namespace korvel::remote_desktop
