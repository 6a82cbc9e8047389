#pragma once
// RDP bitmap updates: parsing TS_UPDATE_BITMAP_DATA, the Interleaved RLE of the
// RDP bitmap stream (8, 15, 16 and 24 bits per pixel), and the conversion and
// blit of each rectangle into the RGBA framebuffer (top row first), with the
// vertical flip and clipping. Free functions without state.
//
// Threads: any; the caller holds the framebuffer's mutex while it blits.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel::remote_desktop {

// No desktop or rectangle larger than this is decoded: a hostile size must not
// make the client allocate gigabytes.
inline constexpr int kRdpMaxSurfaceSide = 8192;

// One TS_BITMAP_DATA; `data` points into the update's bytes.
struct RdpBitmapRect {
  std::uint16_t dest_left = 0, dest_top = 0, dest_right = 0, dest_bottom = 0;
  std::uint16_t width = 0, height = 0;
  std::uint16_t bits_per_pixel = 0;
  std::uint16_t flags = 0;
  bool compressed = false;
  const std::uint8_t* data = nullptr;
  std::size_t data_length = 0;
};

// The bytes after the updateType. False (and nothing) when any rectangle does
// not fit or has no width or height.
bool parse_bitmap_update(const std::uint8_t* bytes, std::size_t length,
                         std::vector<RdpBitmapRect>& out);

// Decodes the rectangle and copies it into `framebuffer` (fb_width x fb_height
// RGBA). False when it cannot be decoded (a compressed 32-bit rectangle is not
// Interleaved RLE and is skipped) or the framebuffer size does not match.
bool blit_bitmap_rect(std::vector<std::uint8_t>& framebuffer, int fb_width, int fb_height,
                      const RdpBitmapRect& rect);

// Interleaved RLE into width x height RGBA pixels in stream order (bottom row
// first). Up to 24 bits per pixel.
bool rle_decompress(const std::uint8_t* data, std::size_t length, int bits_per_pixel, int width,
                    int height, std::vector<std::uint8_t>& rgba);

// The run length of the order at `at` (`left` bytes from it, the header byte
// included); `header` gets the bytes the header took. 0 with header 0 when a
// length byte is missing.
std::uint32_t rle_run_length(std::uint32_t code, const std::uint8_t* at, std::size_t left,
                             std::size_t& header);

// 15 (5-5-5) and 16 (5-6-5) bits widened by repeating the top bits; any other
// depth reads B, G, R from the low three bytes.
void unpack_pixel(std::uint32_t value, int bits_per_pixel, std::uint8_t& r, std::uint8_t& g,
                  std::uint8_t& b);

}  // namespace korvel::remote_desktop
