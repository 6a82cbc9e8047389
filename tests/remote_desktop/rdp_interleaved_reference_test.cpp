// Interleaved RLE against FreeRDP's codec: desktop-like 64 x 64 tiles
// compressed by FreeRDP's interleaved_compress decode to the same pixel values
// with our decoder and with FreeRDP's interleaved_decompress (into the stream's
// own pixel format; the widening to 8 bits per channel is our own and FreeRDP's
// rounds green differently).

#include <gtest/gtest.h>

#include <freerdp/codec/color.h>
#include <freerdp/codec/interleaved.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "remote_desktop/rdp_bitmap.h"

namespace {

using korvel::remote_desktop::RdpBitmapRect;

constexpr int kSide = 64;

// A tile like a desktop: flat panels, a few lines of "text", a gradient strip.
std::vector<std::uint32_t> make_tile(std::mt19937& rng) {
  std::vector<std::uint32_t> px(kSide * kSide);
  // Only the low 24 bits are filled, which leaves the unused byte of each 32-bit pixel at zero.
  auto colour = [&] { return rng() & 0xFFFFFF; };
  std::fill(px.begin(), px.end(), colour());
  for (int k = 0; k < 6; ++k) {
    // Panels may start near an edge, so the loops below clip them: with x0 = 60 and w = 40 the row
    // stops at column 63.
    const int x0 = rng() % kSide, y0 = rng() % kSide, w = 1 + rng() % 40, h = 1 + rng() % 20;
    const std::uint32_t c = colour();
    for (int y = y0; y < std::min(kSide, y0 + h); ++y)
      for (int x = x0; x < std::min(kSide, x0 + w); ++x) px[y * kSide + x] = c;
  }
  const std::uint32_t ink = colour();
  // About a third of the pixels in this band take the ink colour, so long runs break up into
  // short, irregular pieces.
  for (int y = 30; y < 38; ++y)
    for (int x = 4; x < 60; ++x)
      if (rng() % 3 == 0) px[y * kSide + x] = ink;
  // Neighbouring pixels in this row all differ, in steps of 4 from 0 to 252, so at full depth it
  // holds no run of a single colour.
  for (int x = 0; x < kSide; ++x) px[60 * kSide + x] = static_cast<std::uint32_t>(x * 4) << 8;
  return px;
}

TEST(RdpInterleavedReference, SamePixelsAsFreeRdp) {
  // The smart pointers release the FreeRDP contexts even when an ASSERT leaves the test early.
  // TRUE asks for a compressing context, FALSE for a decompressing one.
  std::unique_ptr<BITMAP_INTERLEAVED_CONTEXT, void (*)(BITMAP_INTERLEAVED_CONTEXT*)> compressor(
      bitmap_interleaved_context_new(TRUE), bitmap_interleaved_context_free);
  std::unique_ptr<BITMAP_INTERLEAVED_CONTEXT, void (*)(BITMAP_INTERLEAVED_CONTEXT*)> decompressor(
      bitmap_interleaved_context_new(FALSE), bitmap_interleaved_context_free);
  ASSERT_NE(compressor, nullptr);
  ASSERT_NE(decompressor, nullptr);
  // The fixed seed repeats the same tiles on each run, so the round and depth in a failure message
  // are enough to find the tile again.
  std::mt19937 rng(1234);
  int compared = 0;
  for (int round = 0; round < 40; ++round) {
    for (const int bpp : {15, 16, 24}) {
      // The tile is drawn before either skip below, so a skipped case doesn't shift the random
      // sequence for later ones.
      std::vector<std::uint32_t> tile = make_tile(rng);
      std::vector<BYTE> compressed(kSide * kSide * 4 + 1024);
      // Goes in as the capacity of the buffer and comes back as the number of bytes used.
      UINT32 size = static_cast<UINT32>(compressed.size());
      // The original tile serves only to produce a stream. The comparison is between the two
      // decoders, so colour bits lost at 15 or 16 bits don't matter.
      if (!interleaved_compress(compressor.get(), compressed.data(), &size, kSide, kSide,
                                reinterpret_cast<const BYTE*>(tile.data()), PIXEL_FORMAT_XRGB32,
                                kSide * 4, 0, 0, nullptr, static_cast<UINT32>(bpp)))
        continue;
      const int pixel_bytes = bpp == 24 ? 3 : 2;
      // The output format matches the depth of the stream, so FreeRDP has no widening to do. BGR24
      // puts blue first, which makes the bytes read little-endian below come out as 0xRRGGBB.
      const UINT32 format = bpp == 24   ? PIXEL_FORMAT_BGR24
                            : bpp == 16 ? PIXEL_FORMAT_RGB16
                                        : PIXEL_FORMAT_RGB15;
      std::vector<BYTE> native(kSide * kSide * pixel_bytes);
      if (!interleaved_decompress(decompressor.get(), compressed.data(), size, kSide, kSide,
                                  static_cast<UINT32>(bpp), native.data(), format,
                                  kSide * pixel_bytes, 0, 0, kSide, kSide, nullptr))
        continue;
      std::vector<std::uint8_t> theirs(kSide * kSide * 4);
      for (int i = 0; i < kSide * kSide; ++i) {
        std::uint32_t v = 0;
        for (int k = 0; k < pixel_bytes; ++k)
          v |= static_cast<std::uint32_t>(native[i * pixel_bytes + k]) << (8 * k);
        // FreeRDP's raw pixels are widened by our own function, so a difference in rounding can't
        // be mistaken for a decoding error.
        korvel::remote_desktop::unpack_pixel(v, bpp, theirs[i * 4], theirs[i * 4 + 1],
                                             theirs[i * 4 + 2]);
        theirs[i * 4 + 3] = 255;
      }
      // Starts with alpha 0 while the expected buffer has 255 throughout, so a pixel that the blit
      // leaves out shows up as a mismatch even if it is black.
      std::vector<std::uint8_t> ours(kSide * kSide * 4, 0);
      RdpBitmapRect rect;
      // The right and bottom edges are inclusive: 63 for a width of 64.
      rect.dest_right = rect.dest_bottom = kSide - 1;
      rect.width = rect.height = kSide;
      rect.bits_per_pixel = static_cast<std::uint16_t>(bpp);
      rect.compressed = true;
      // The rectangle only points into compressed, which must stay alive and unchanged until the
      // blit returns.
      rect.data = compressed.data();
      rect.data_length = size;
      ASSERT_TRUE(korvel::remote_desktop::blit_bitmap_rect(ours, kSide, kSide, rect))
          << "bpp " << bpp << " round " << round;
      ASSERT_EQ(theirs, ours) << "bpp " << bpp << " round " << round;
      ++compared;
    }
  }
  // The loops offer 40 x 3 = 120 cases. More than half must have been compared, or skipped cases
  // could let the test pass while checking almost nothing.
  EXPECT_GT(compared, 60);
}

}  // namespace
