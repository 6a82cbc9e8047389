#pragma once
// FNV-1a over raw bytes: a cheap fingerprint that tells "changed" from "the
// same" for what a frame or a list shows. Not for keys an outsider can choose.

#include <cstddef>
#include <cstdint>

namespace korvel::core {

struct Fnv1a {
  std::uint64_t h = 1469598103934665603ull;
  void bytes(const void* data, std::size_t size) {
    const auto* b = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  }
};

}  // namespace korvel::core
