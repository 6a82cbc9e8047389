/*
 * Turns the bytes of RDP pointer updates into a top-down RGBA cursor image and keeps the current
 * pointer of one connection. An update enters through handle_pointer_update, which decodes a shape
 * or finds it in the cache while holding the mutex, copies it into the state and raises the
 * serial. take_cursor then copies the state to a reader whose serial differs. A refused update
 * returns before it touches state, cache or serial.
 */
#include "remote_desktop/rdp_pointer.h"

#include <algorithm>

#include "remote_desktop/rdp_bitmap.h"

namespace korvel::remote_desktop {

namespace {

// Reads a little-endian value without a bounds check, so callers test the length first.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

bool decode_pointer(const std::uint8_t* bytes, std::size_t length, int b, RdpPointer& out,
                    std::uint16_t& cache_index) {
  // Seven 16-bit fields make up the 14 header bytes read below.
  if (length < 14 || (b != 1 && b != 8 && b != 16 && b != 24 && b != 32)) return false;
  const int width = u16(bytes + 6), height = u16(bytes + 8);
  const std::size_t and_length = u16(bytes + 10), xor_length = u16(bytes + 12);
  if (width == 0 || height == 0 || width > kRdpMaxPointerSide || height > kRdpMaxPointerSide)
    return false;
  // Rows of both masks are padded to 16 bits: 33 pixels at 24 bits need 99 bytes and take 100, and
  // their AND row takes 6.
  const std::size_t xor_row = static_cast<std::size_t>((b * width + 15) / 16) * 2;
  const std::size_t and_row = static_cast<std::size_t>((width + 15) / 16) * 2;
  // The pixel loops index both masks unchecked and rely on this test.
  if (xor_length < xor_row * static_cast<std::size_t>(height) ||
      and_length < and_row * static_cast<std::size_t>(height) ||
      length < 14 + xor_length + and_length)
    return false;
  const std::uint8_t* xor_mask = bytes + 14;
  const std::uint8_t* and_mask = xor_mask + xor_length;
  cache_index = u16(bytes);
  RdpPointer p;
  p.width = width;
  p.height = height;
  // Keeps the hotspot inside the image: 40 in a shape 32 wide becomes 31.
  p.hotspot_x = std::min<int>(u16(bytes + 2), width - 1);
  p.hotspot_y = std::min<int>(u16(bytes + 4), height - 1);
  // A 32-bit shape whose alpha bytes are all zero would be invisible, so one nonzero byte is
  // needed before alpha is used; otherwise the AND mask decides.
  bool alpha = false;
  if (b == 32) {
    for (int r = 0; r < height && !alpha; ++r)
      for (int i = 0; i < width; ++i)
        if (xor_mask[static_cast<std::size_t>(r) * xor_row + static_cast<std::size_t>(i) * 4 + 3]) {
          alpha = true;
          break;
        }
  }
  p.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int r = 0; r < height; ++r) {
    // Mask rows are stored bottom row first, while rgba starts at the top.
    const std::uint8_t* xr = xor_mask + static_cast<std::size_t>(height - 1 - r) * xor_row;
    const std::uint8_t* ar = and_mask + static_cast<std::size_t>(height - 1 - r) * and_row;
    for (int i = 0; i < width; ++i) {
      std::uint8_t* px = &p.rgba[(static_cast<std::size_t>(r) * width + i) * 4];
      // The leftmost pixel is the highest bit: pixel 10 is bit 5 of byte 1.
      const bool and_bit = (ar[i / 8] >> (7 - i % 8)) & 1;
      if (b == 1) {
        const bool on = (xr[i / 8] >> (7 - i % 8)) & 1;
        px[0] = px[1] = px[2] = on ? 255 : 0;
      } else {
        const int bytes_per = b / 8;
        std::uint32_t v = 0;
        for (int k = 0; k < std::min(bytes_per, 3); ++k)
          v |= static_cast<std::uint32_t>(xr[i * bytes_per + k]) << (8 * k);
        unpack_pixel(v, b == 32 ? 24 : b, px[0], px[1], px[2]);
      }
      if (alpha) {
        px[3] = xr[i * 4 + 3];
      } else {
        const bool black = px[0] == 0 && px[1] == 0 && px[2] == 0;
        // Only a black pixel with its AND bit set turns transparent; a coloured one stays opaque,
        // since RGBA cannot express inverting the screen.
        px[3] = and_bit && black ? 0 : 255;
      }
    }
  }
  out = std::move(p);
  return true;
}

bool decode_color_pointer(const std::uint8_t* bytes, std::size_t length, RdpPointer& out,
                          std::uint16_t& cache_index) {
  return decode_pointer(bytes, length, 24, out, cache_index);
}

bool decode_new_pointer(const std::uint8_t* bytes, std::size_t length, RdpPointer& out,
                        std::uint16_t& cache_index) {
  if (length < 2) return false;
  return decode_pointer(bytes + 2, length - 2, u16(bytes), out, cache_index);
}

void RdpPointerTracker::show(const RdpPointer& shape) {
  // Assigns just the shape part, so the position survives. The caller holds mutex_.
  static_cast<RdpPointer&>(state_) = shape;
  state_.visible = true;
  state_.system_default = false;
  ++serial_;
}

void RdpPointerTracker::store_cached_pointer(std::uint16_t index, const RdpPointer& pointer) {
  if (index >= kRdpPointerCacheSize) return;
  // Slots skipped by growing hold empty shapes, which the cached-pointer case refuses by their
  // zero width.
  if (cache_.size() <= index) cache_.resize(static_cast<std::size_t>(index) + 1);
  cache_[index] = pointer;
}

void RdpPointerTracker::handle_pointer_update(int code, const std::uint8_t* bytes,
                                              std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (code) {
    case 5:
    case 6:
      // Both codes drop the shape but keep x and y.
      static_cast<RdpPointer&>(state_) = RdpPointer{};
      state_.visible = code == 6;
      state_.system_default = code == 6;
      ++serial_;
      break;
    case 8:
      if (length < 4) return;
      state_.x = u16(bytes);
      state_.y = u16(bytes + 2);
      ++serial_;
      break;
    case 9:
    case 11: {
      RdpPointer shape;
      std::uint16_t index = 0;
      const bool ok = code == 9 ? decode_color_pointer(bytes, length, shape, index)
                                : decode_new_pointer(bytes, length, shape, index);
      if (!ok) return;
      store_cached_pointer(index, shape);
      show(shape);
      break;
    }
    case 10: {
      if (length < 2) return;
      const std::uint16_t index = u16(bytes);
      if (index >= cache_.size()) return;
      const RdpPointer& cached = cache_[index];
      if (cached.width <= 0 || cached.height <= 0 ||
          cached.rgba.size() != static_cast<std::size_t>(cached.width) * cached.height * 4)
        return;
      show(cached);
      break;
    }
    default: break;
  }
}

bool RdpPointerTracker::take_cursor(RdpPointerState& out, std::uint64_t& serial) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tests for difference, not order; a reader starting at 0 gets nothing before the first update.
  if (serial_ == serial) return false;
  out = state_;
  serial = serial_;
  return true;
}

}  // namespace korvel::remote_desktop
