// RDP pointer shapes, the shape cache and the pointer state's serial.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "remote_desktop/rdp_pointer.h"

namespace {

using namespace korvel::remote_desktop;
using Bytes = std::vector<std::uint8_t>;

// Appends the low 16 bits of v, low byte first, the order that the pointer messages use.
void put16(Bytes& b, int v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A TS_COLORPOINTERATTRIBUTE body; XOR rows from `xor_row(r)` (bottom row
// first), AND rows all `and_byte`.
Bytes pointer_body(int index, int hx, int hy, int w, int h, int bpp, const Bytes& xor_row,
                   std::uint8_t and_byte) {
  // Mask rows are padded to whole 16-bit words. At 24 bits, 32 pixels take 96 bytes; at 1 bit, 3
  // pixels still take 2.
  const int xor_row_size = ((bpp * w + 15) / 16) * 2;
  const int and_row_size = ((w + 15) / 16) * 2;
  Bytes b;
  // The AND length comes before the XOR length, although the XOR data comes first in the body.
  for (int v : {index, hx, hy, w, h, and_row_size * h, xor_row_size * h}) put16(b, v);
  for (int r = 0; r < h; ++r) {
    Bytes row = xor_row;
    // A short or empty xor_row is filled up with zeros, so {} stands for an all-black shape of the
    // right size.
    row.resize(static_cast<std::size_t>(xor_row_size), 0);
    b.insert(b.end(), row.begin(), row.end());
  }
  for (int i = 0; i < and_row_size * h; ++i) b.push_back(and_byte);
  return b;
}

TEST(RdpPointerDecode, ShapesMasksAndLimits) {
  RdpPointer p;
  std::uint16_t index = 0;
  // The hotspot x of 40 lies outside a 32-pixel shape and must come back as 31, the last column.
  Bytes body = pointer_body(3, 40, 2, 32, 32, 24, Bytes(96, 0x80), 0x00);
  ASSERT_TRUE(decode_color_pointer(body.data(), body.size(), p, index));
  EXPECT_EQ(index, 3);
  EXPECT_EQ(p.hotspot_x, 31);
  EXPECT_EQ(p.hotspot_y, 2);
  EXPECT_EQ(p.rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(p.rgba[3], 255);

  // One pixel wider than the 96 that this message allows; the body is otherwise complete, so the
  // width alone causes the refusal.
  Bytes wide = pointer_body(0, 0, 0, 97, 1, 24, {}, 0);
  EXPECT_FALSE(decode_color_pointer(wide.data(), wide.size(), p, index));
  // One sound 8 x 1 body serves two refusals: first a depth of 4 bits, then the right depth with
  // the last byte missing.
  Bytes depth = pointer_body(0, 0, 0, 8, 1, 24, {}, 0);
  EXPECT_FALSE(decode_pointer(depth.data(), depth.size(), 4, p, index));
  EXPECT_FALSE(decode_color_pointer(depth.data(), depth.size() - 1, p, index));

  // 1 bit: pixels 0..2 with AND 1/XOR 0 (clear), AND 1/XOR 1 (white), AND 0/XOR 0 (black).
  Bytes one;
  for (int v : {0, 0, 0, 3, 1, 2, 2}) put16(one, v);
  // Bits run from the high end of the byte: 0x40 is 0100 0000, which sets pixel 1, and 0xC0 below
  // sets pixels 0 and 1.
  one.insert(one.end(), {0x40, 0x00});  // XOR: pixel 1 set
  one.insert(one.end(), {0xC0, 0x00});  // AND: pixels 0 and 1 set
  ASSERT_TRUE(decode_pointer(one.data(), one.size(), 1, p, index));
  EXPECT_EQ((Bytes(p.rgba.begin(), p.rgba.end())),
            (Bytes{0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255}));

  // 32 bits: alpha from the fourth bytes when any is set, else from the AND mask.
  Bytes with_alpha = pointer_body(0, 0, 0, 2, 1, 32, {10, 20, 30, 0, 1, 2, 3, 128}, 0xFF);
  ASSERT_TRUE(decode_pointer(with_alpha.data(), with_alpha.size(), 32, p, index));
  EXPECT_EQ(p.rgba, (Bytes{30, 20, 10, 0, 3, 2, 1, 128}));
  // With no alpha anywhere the AND mask decides, and here it is set for both pixels: the black one
  // turns transparent, the coloured one stays opaque.
  Bytes no_alpha = pointer_body(0, 0, 0, 2, 1, 32, {0, 0, 0, 0, 1, 2, 3, 0}, 0xFF);
  ASSERT_TRUE(decode_pointer(no_alpha.data(), no_alpha.size(), 32, p, index));
  EXPECT_EQ(p.rgba, (Bytes{0, 0, 0, 0, 3, 2, 1, 255}));
}

TEST(RdpPointerTracker, UpdatesCacheAndSerial) {
  RdpPointerTracker t;
  RdpPointerState s;
  std::uint64_t serial = 0;
  // take_cursor reports only changes since the caller's serial and brings that serial up to date.
  // Nothing has happened yet, so there is nothing to take.
  EXPECT_FALSE(t.take_cursor(s, serial));

  Bytes shape = pointer_body(5, 1, 1, 4, 4, 24, Bytes(12, 0xFF), 0);
  // Code 9 is a colour pointer, which is shown and also stored under its cache index, 5. The
  // recall by code 10 further down relies on that.
  t.handle_pointer_update(9, shape.data(), shape.size());
  ASSERT_TRUE(t.take_cursor(s, serial));
  EXPECT_EQ(s.width, 4);
  EXPECT_TRUE(s.visible);

  Bytes pos;
  put16(pos, 100);
  put16(pos, 200);
  // A position update changes the coordinates and leaves the shape as it was, hence the width
  // still at 4.
  t.handle_pointer_update(8, pos.data(), pos.size());
  ASSERT_TRUE(t.take_cursor(s, serial));
  EXPECT_EQ(s.x, 100);
  EXPECT_EQ(s.width, 4);
  EXPECT_FALSE(t.take_cursor(s, serial));

  // Code 5 hides the pointer: the shape is dropped from the state, but the cache keeps its copy.
  t.handle_pointer_update(5, nullptr, 0);
  ASSERT_TRUE(t.take_cursor(s, serial));
  EXPECT_FALSE(s.visible);
  EXPECT_EQ(s.width, 0);
  EXPECT_EQ(s.x, 100);  // the position is kept
  Bytes cached;
  put16(cached, 5);
  t.handle_pointer_update(10, cached.data(), cached.size());
  ASSERT_TRUE(t.take_cursor(s, serial));
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.hotspot_x, 1);

  // A new pointer at cache index 70 shows but is not cached.
  Bytes big_index;
  // Code 11 puts a 16-bit colour depth in front of the same body.
  put16(big_index, 24);
  Bytes body = pointer_body(70, 0, 0, 2, 2, 24, Bytes(6, 1), 0);
  big_index.insert(big_index.end(), body.begin(), body.end());
  t.handle_pointer_update(11, big_index.data(), big_index.size());
  ASSERT_TRUE(t.take_cursor(s, serial));
  EXPECT_EQ(s.width, 2);
  Bytes ask70;
  put16(ask70, 70);
  // Nothing was stored at 70, so the request is ignored and the serial doesn't move.
  t.handle_pointer_update(10, ask70.data(), ask70.size());
  EXPECT_FALSE(t.take_cursor(s, serial));
  // A refused shape changes nothing.
  Bytes bad = pointer_body(1, 0, 0, 97, 1, 24, {}, 0);
  t.handle_pointer_update(9, bad.data(), bad.size());
  EXPECT_FALSE(t.take_cursor(s, serial));
  // Code 6 asks for the system's own pointer, so the state carries a flag for it.
  t.handle_pointer_update(6, nullptr, 0);
  ASSERT_TRUE(t.take_cursor(s, serial));
  EXPECT_TRUE(s.system_default);
}

}  // namespace
