// RDP bitmap updates: the update parser, the Interleaved RLE orders on small
// hand-made streams, pixel widening, and the blit with flip and clipping.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "remote_desktop/rdp_bitmap.h"

namespace {

using namespace korvel::remote_desktop;
using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Pixel values (8 bpp: the value is the blue channel) of a decoded stream.
std::vector<int> values8(const Bytes& stream, int w, int h, bool* ok = nullptr) {
  Bytes rgba;
  const bool done = rle_decompress(stream.data(), stream.size(), 8, w, h, rgba);
  if (ok) *ok = done;
  std::vector<int> out;
  for (std::size_t i = 0; i < rgba.size(); i += 4) out.push_back(rgba[i + 2]);
  return out;
}

TEST(RdpPixels, Widening) {
  struct Case {
    std::uint32_t v;
    int bpp;
    int r, g, b;
  } cases[] = {{0xFFFF, 16, 255, 255, 255}, {0xF800, 16, 255, 0, 0},
               {0x07E0, 16, 0, 255, 0},     {0x7C00, 15, 255, 0, 0},
               {0x0421, 15, 8, 8, 8},       {0x123456, 24, 0x12, 0x34, 0x56},
               {0xAB, 8, 0, 0, 0xAB}};
  for (const Case& c : cases) {
    std::uint8_t r, g, b;
    unpack_pixel(c.v, c.bpp, r, g, b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{c.r, c.g, c.b})) << std::hex << c.v;
  }
}

TEST(RdpRle, OrdersOnHandMadeStreams) {
  struct Case {
    const char* name;
    int w, h;
    Bytes stream;
    bool ok;
    std::vector<int> pixels;  // stream order, 8 bpp
  } cases[] = {
      {"colour run then colour image", 4, 1, {0x62, 7, 0x82, 1, 2}, true, {7, 7, 1, 2}},
      {"set foreground + fg run on the first line", 3, 1, {0xC3, 9}, true, {9, 9, 9}},
      {"white and black", 2, 1, {0xFD, 0xFE}, true, {255, 0}},
      // Line 1: colour image 1,2,3; line 2: two background runs: the second
      // starts with previous line XOR foreground (white).
      {"two background runs on the second line",
       3,
       2,
       {0x83, 1, 2, 3, 0x01, 0x02},
       true,
       {1, 2, 3, 1, 2 ^ 255, 3}},
      // A fg/bg image of 10 pixels reads two mask bytes, 2 bits of the second.
      {"fg/bg image of 10 pixels",
       10,
       1,
       {0xD0, 9, 5, 0x0F, 0x03},
       true,
       {5, 5, 5, 5, 0, 0, 0, 0, 5, 5}},
      {"fg/bg image counted in eights",
       16,
       1,
       {0xD2, 5, 0xFF, 0x00},
       true,
       {5, 5, 5, 5, 5, 5, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"mega-mega colour run", 300, 1, {0xF3, 44, 1, 6}, true, std::vector<int>(300, 6)},
      {"dithered run", 4, 1, {0xE2, 1, 2}, true, {1, 2, 1, 2}},
      {"special fg/bg 1", 8, 1, {0xF9}, true, {255, 255, 0, 0, 0, 0, 0, 0}},
      {"colour image past the data", 4, 1, {0x84, 1, 2}, false, {}},
      {"run past the rectangle", 2, 1, {0x63, 1}, false, {}},
      {"unknown order", 2, 1, {0xA1}, false, {}},
      {"missing length byte", 40, 1, {0x60}, false, {}},
      {"short stream leaves zeros", 3, 1, {0xFD}, true, {255, 0, 0}},
  };
  for (const Case& c : cases) {
    bool ok = false;
    const std::vector<int> got = values8(c.stream, c.w, c.h, &ok);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.ok) { EXPECT_EQ(got, c.pixels) << c.name; }
  }
}

Bytes one_rect(std::uint16_t flags, const Bytes& data, std::uint16_t w = 2, std::uint16_t h = 1,
               std::uint16_t bpp = 16, bool comp_header = false) {
  Bytes b;
  put16(b, 1);
  for (std::uint16_t v : {std::uint16_t(0), std::uint16_t(0), std::uint16_t(w - 1),
                          std::uint16_t(h - 1), w, h, bpp, flags})
    put16(b, v);
  put16(b, static_cast<std::uint16_t>(data.size() + (comp_header ? 8 : 0)));
  if (comp_header) {
    put16(b, 0);
    put16(b, static_cast<std::uint16_t>(data.size()));
    put16(b, w);
    put16(b, 0);
  }
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(RdpBitmapUpdate, ParsesOrDropsWhole) {
  std::vector<RdpBitmapRect> rects;
  const Bytes raw = one_rect(0, {1, 2, 3, 4});
  ASSERT_TRUE(parse_bitmap_update(raw.data(), raw.size(), rects));
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0].data_length, 4u);
  EXPECT_FALSE(rects[0].compressed);

  const Bytes with_header = one_rect(0x0001, {0x62, 1, 0}, 2, 1, 16, true);
  ASSERT_TRUE(parse_bitmap_update(with_header.data(), with_header.size(), rects));
  EXPECT_EQ(rects[0].data_length, 3u);
  const Bytes no_header = one_rect(0x0401, {0x62, 1, 0});
  ASSERT_TRUE(parse_bitmap_update(no_header.data(), no_header.size(), rects));
  EXPECT_EQ(rects[0].data_length, 3u);

  Bytes two = raw;
  two[0] = 2;  // announces a second rectangle the bytes do not hold
  EXPECT_FALSE(parse_bitmap_update(two.data(), two.size(), rects));
  EXPECT_TRUE(rects.empty());
  const Bytes zero_width = one_rect(0, {}, 0, 1);
  EXPECT_FALSE(parse_bitmap_update(zero_width.data(), zero_width.size(), rects));
  const Bytes cut = one_rect(0, {1, 2, 3});
  Bytes shorter(cut.begin(), cut.end() - 1);
  EXPECT_TRUE(parse_bitmap_update(cut.data(), cut.size(), rects));
  EXPECT_FALSE(parse_bitmap_update(shorter.data(), shorter.size() - 1, rects));
}

TEST(RdpBlit, FlipClipAndDepths) {
  const int fw = 1024, fh = 4;
  std::vector<std::uint8_t> fb(static_cast<std::size_t>(fw) * fh * 4, 0);
  // 64 x 2 raw 16-bit rectangle at x 1000: 24 columns land; bottom row first in the data.
  Bytes data;
  for (int i = 0; i < 64; ++i) put16(data, 0xF800);  // bottom row red
  for (int i = 0; i < 64; ++i) put16(data, 0x001F);  // top row blue
  RdpBitmapRect r;
  r.dest_left = 1000;
  r.dest_top = 1;
  r.dest_right = 1063;
  r.dest_bottom = 2;
  r.width = 64;
  r.height = 2;
  r.bits_per_pixel = 16;
  r.data = data.data();
  r.data_length = data.size();
  ASSERT_TRUE(blit_bitmap_rect(fb, fw, fh, r));
  auto px = [&](int x, int y) { return &fb[(static_cast<std::size_t>(y) * fw + x) * 4]; };
  EXPECT_EQ(px(1000, 1)[2], 255);  // top row: blue
  EXPECT_EQ(px(1000, 2)[0], 255);  // bottom row: red
  EXPECT_EQ(px(1023, 2)[3], 255);
  EXPECT_EQ(px(999, 1)[3], 0);

  // Raw 15-bit pixels take two bytes each.
  Bytes fifteen;
  put16(fifteen, 0x7C00);
  RdpBitmapRect r15 = r;
  r15.dest_left = 0;
  r15.dest_top = 0;
  r15.dest_right = 0;
  r15.dest_bottom = 0;
  r15.width = r15.height = 1;
  r15.bits_per_pixel = 15;
  r15.data = fifteen.data();
  r15.data_length = fifteen.size();
  ASSERT_TRUE(blit_bitmap_rect(fb, fw, fh, r15));
  EXPECT_EQ(px(0, 0)[0], 255);

  // A compressed 32-bit rectangle is not Interleaved RLE: skipped.
  RdpBitmapRect planar = r15;
  planar.compressed = true;
  planar.bits_per_pixel = 32;
  EXPECT_FALSE(blit_bitmap_rect(fb, fw, fh, planar));
  // Sizes beyond the cap and a framebuffer of the wrong size are refused.
  RdpBitmapRect huge = r15;
  huge.width = 9000;
  EXPECT_FALSE(blit_bitmap_rect(fb, fw, fh, huge));
  std::vector<std::uint8_t> small(8);
  EXPECT_FALSE(blit_bitmap_rect(small, fw, fh, r15));
}

}  // namespace
