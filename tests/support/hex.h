#pragma once
// Hex text of bytes and back, for tests that compare protocol messages with
// published examples.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qmtest {

// Lower-case hex, two digits per byte, no separators.
inline std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string out;
  char buf[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    out += buf;
  }
  return out;
}

template <typename C>
std::string hex(const C& c) {
  return hex(c.data(), c.size());
}

// The bytes of a hex text (pairs of digits; an odd last digit is ignored).
inline std::vector<std::uint8_t> unhex(const std::string& h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace qmtest
