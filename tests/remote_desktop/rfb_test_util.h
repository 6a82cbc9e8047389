#pragma once
// Byte scripts for the RFB tests: a reader over a byte string, a writer that
// keeps what was sent, big-endian builders and pixel helpers.

#include <cstdint>
#include <string>
#include <vector>

#include "remote_desktop/rfb_codec.h"

namespace qmtest {

struct ScriptedStream {
  std::string in;
  std::size_t at = 0;
  std::string out;

  korvel::remote_desktop::RfbReader reader() {
    return [this](std::uint8_t* d, std::size_t n) {
      if (in.size() - at < n) return false;
      for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(in[at + i]);
      at += n;
      return true;
    };
  }
  korvel::remote_desktop::RfbWriter writer() {
    return [this](const std::uint8_t* b, std::size_t n) {
      out.append(reinterpret_cast<const char*>(b), n);
      return true;
    };
  }
  bool consumed() const { return at == in.size(); }
};

inline std::string u8(unsigned v) { return std::string(1, static_cast<char>(v & 0xFF)); }
inline std::string u16(unsigned v) { return u8(v >> 8) + u8(v); }
inline std::string u32(std::uint32_t v) { return u16(v >> 16) + u16(v & 0xFFFF); }

// A pixel of the fixed client format (little-endian 0x00RRGGBB).
inline std::string px(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return u8(b) + u8(g) + u8(r) + u8(0);
}

// A rectangle header of a FramebufferUpdate.
inline std::string rect(unsigned x, unsigned y, unsigned w, unsigned h, std::int32_t encoding) {
  return u16(x) + u16(y) + u16(w) + u16(h) + u32(static_cast<std::uint32_t>(encoding));
}

// ServerInit with a name of `name_length` bytes ('n').
inline std::string server_init(unsigned w, unsigned h, std::uint32_t name_length = 4) {
  return u16(w) + u16(h) + std::string(16, '\0') + u32(name_length) + std::string(name_length, 'n');
}

// R, G, B, A of one framebuffer pixel as a string "r,g,b,a".
inline std::string pixel(const korvel::RfbFramebuffer& fb, int x, int y) {
  const std::uint8_t* p = fb.pixels.data() + (static_cast<std::size_t>(y) * fb.width + x) * 4;
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
         std::to_string(p[3]);
}

}  // namespace qmtest
