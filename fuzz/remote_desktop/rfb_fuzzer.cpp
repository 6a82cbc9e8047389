// libFuzzer target of the RFB byte side. The first input byte picks what is
// driven with the rest: the client handshake (with or without a password), the
// receive loop's server messages over a small framebuffer (every decoder and
// DesktopSize), or the version parser.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "remote_desktop/rfb_codec.h"

using namespace korvel::remote_desktop;

namespace {

struct Stream {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  bool read(std::uint8_t* d, std::size_t n) {
    if (size - at < n) return false;
    std::memcpy(d, data + at, n);
    at += n;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0] % 3;
  Stream s{data + 1, size - 1};
  const RfbReader read = [&s](std::uint8_t* d, std::size_t n) { return s.read(d, n); };
  const RfbWriter write = [](const std::uint8_t*, std::size_t) { return true; };

  if (mode == 0) {
    RfbServerInit init;
    std::string error;
    rfb_handshake(read, write, (data[0] & 0x80) ? "password" : "", RfbPixelFormat{}, init, error);
    return 0;
  }
  if (mode == 1) {
    korvel::RfbFramebuffer fb;
    fb.resize(64, 48);
    std::uint8_t type;
    while (read(&type, 1)) {
      RfbServerMessage message;
      std::string reason;
      if (!rfb_read_server_message(type, read, fb, RfbPixelFormat{}, message, reason)) break;
      if (fb.pixels.size() != static_cast<std::size_t>(fb.width) * fb.height * 4) __builtin_trap();
    }
    return 0;
  }
  if (s.size >= 12) {
    const int v = parse_rfb_version(s.data);
    if (v != 3003 && v != 3007 && v != 3008) __builtin_trap();
  }
  return 0;
}
