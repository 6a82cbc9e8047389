#pragma once
// Little-endian appenders and readers on byte vectors, shared by the NTLM,
// SMB2, CredSSP and RDP message code. Readers take a buffer that the caller has
// already checked to hold the bytes asked for.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel::files {

inline void append_u16_le(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void append_u64_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::uint16_t read_u16_le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t read_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t read_u64_le(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(read_u32_le(p)) |
         (static_cast<std::uint64_t>(read_u32_le(p + 4)) << 32);
}

}  // namespace korvel::files
