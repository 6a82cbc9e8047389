#pragma once
// RDP pointer updates: the colour, new and cached pointer shapes (AND and XOR
// masks into straight RGBA), positions, hidden and default pointers, and the
// 64-entry shape cache. The RDP client applies every pointer update on its
// receive thread and the window takes copies by serial number.
//
// Threads: RdpPointerTracker is shared by the receive thread (apply) and the
// UI thread (take); its mutex guards the state, the serial and the cache.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korvel::remote_desktop {

inline constexpr int kRdpMaxPointerSide = 96;
inline constexpr std::size_t kRdpPointerCacheSize = 64;

struct RdpPointer {
  std::int32_t width = 0, height = 0;
  std::int32_t hotspot_x = 0, hotspot_y = 0;
  std::vector<std::uint8_t> rgba;  // width x height x 4, top row first
};

struct RdpPointerState : RdpPointer {
  std::int32_t x = 0, y = 0;
  bool visible = true;
  bool system_default = false;
};

// A TS_COLORPOINTERATTRIBUTE body with `xor_bpp` bits per XOR pixel (1, 8, 16,
// 24 or 32). False for a short body, another depth, a size of 0 or above 96,
// or masks shorter than the size needs.
bool decode_pointer(const std::uint8_t* bytes, std::size_t length, int xor_bpp, RdpPointer& out,
                    std::uint16_t& cache_index);
bool decode_color_pointer(const std::uint8_t* bytes, std::size_t length, RdpPointer& out,
                          std::uint16_t& cache_index);
// A TS_POINTERATTRIBUTE: xorBpp, then the colour pointer body.
bool decode_new_pointer(const std::uint8_t* bytes, std::size_t length, RdpPointer& out,
                        std::uint16_t& cache_index);

// The current pointer of one RDP connection, its serial and its shape cache.
class RdpPointerTracker {
 public:
  // One fast-path pointer update (5 hidden, 6 default, 8 position, 9 colour,
  // 10 cached, 11 new); anything else or a failed decode changes nothing.
  void handle_pointer_update(int update_code, const std::uint8_t* bytes, std::size_t length);
  // Copies the state when its serial differs from `serial` (then updated).
  bool take_cursor(RdpPointerState& out, std::uint64_t& serial) const;
  // Stores a copy at `index` (64 or more: ignored), growing the cache as needed.
  void store_cached_pointer(std::uint16_t index, const RdpPointer& pointer);

 private:
  void show(const RdpPointer& shape);

  mutable std::mutex mutex_;
  RdpPointerState state_;
  std::uint64_t serial_ = 0;
  std::vector<RdpPointer> cache_;
};

}  // namespace korvel::remote_desktop
