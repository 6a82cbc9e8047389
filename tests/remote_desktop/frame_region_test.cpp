// Changed regions of a remote frame: how rectangles are clipped, folded into
// what is held and merged past the limit, and that copying a region copies
// those pixels and no others.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "remote_desktop/remote_screen.h"

using korvel::remote_desktop::add_frame_rect;
using korvel::remote_desktop::copy_frame_rects;
using korvel::remote_desktop::FrameRect;
using korvel::remote_desktop::kMaxFrameRects;

namespace {

std::string text(const std::vector<FrameRect>& region) {
  std::string out;
  for (const FrameRect& r : region)
    out += "(" + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" +
           std::to_string(r.h) + ")";
  return out;
}

}  // namespace

TEST(FrameRegion, AddClipsFoldsAndKeepsApart) {
  struct Case {
    const char* name;
    std::vector<FrameRect> adds;
    std::string want;
  };
  const Case cases[] = {
      {"one rectangle", {{1, 2, 3, 4}}, "(1,2 3x4)"},
      {"two apart stay apart", {{0, 0, 2, 2}, {10, 10, 5, 5}}, "(0,0 2x2)(10,10 5x5)"},
      {"overlapping stay apart", {{0, 0, 4, 4}, {2, 2, 4, 4}}, "(0,0 4x4)(2,2 4x4)"},
      {"inside one held: nothing", {{0, 0, 10, 10}, {2, 2, 3, 3}}, "(0,0 10x10)"},
      {"the same twice: once", {{5, 5, 2, 2}, {5, 5, 2, 2}}, "(5,5 2x2)"},
      {"covering held ones: replaces them",
       {{1, 1, 2, 2}, {30, 30, 2, 2}, {6, 6, 1, 1}, {0, 0, 10, 10}},
       "(30,30 2x2)(0,0 10x10)"},
      {"clipped at the frame's edges",
       {{-5, -5, 10, 10}, {95, 45, 20, 20}},
       "(0,0 5x5)(95,45 5x5)"},
      {"empty and outside: nothing",
       {{0, 0, 0, 5}, {0, 0, 5, -1}, {100, 0, 5, 5}, {0, 50, 5, 5}, {-9, 0, 9, 5}},
       ""},
      {"huge sizes do not overflow", {{10, 10, 2147483647, 2147483647}}, "(10,10 90x40)"},
  };
  for (const Case& c : cases) {
    std::vector<FrameRect> region;
    for (const FrameRect& r : c.adds) add_frame_rect(region, r, 100, 50);
    EXPECT_EQ(text(region), c.want) << c.name;
  }
}

TEST(FrameRegion, PastTheLimitTheRegionBecomesItsBoundingBox) {
  std::vector<FrameRect> region;
  for (std::size_t i = 0; i < kMaxFrameRects; ++i)
    add_frame_rect(region, {static_cast<std::int32_t>(2 + i * 3), 7, 1, 1}, 200, 100);
  ASSERT_EQ(region.size(), kMaxFrameRects);
  add_frame_rect(region, {40, 60, 5, 4}, 200, 100);
  EXPECT_EQ(text(region), "(2,7 " + std::to_string(3 * (kMaxFrameRects - 1) + 1) + "x57)");
  // Later rectangles join it as usual.
  add_frame_rect(region, {150, 0, 2, 2}, 200, 100);
  EXPECT_EQ(region.size(), 2u);
}

TEST(FrameRegion, CopyTakesTheRegionsPixelsAndNoOthers) {
  constexpr int kW = 9, kH = 6;
  std::vector<std::uint8_t> from(kW * kH * 4), to(kW * kH * 4, 0);
  for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<std::uint8_t>(i % 251 + 1);
  // A part of rows, whole rows, and an overlap.
  const std::vector<FrameRect> region{{1, 1, 3, 2}, {0, 4, kW, 2}, {2, 2, 2, 1}};
  copy_frame_rects(region, from.data(), to.data(), kW);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      bool in = false;
      for (const FrameRect& r : region)
        in = in || (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h);
      for (int c = 0; c < 4; ++c) {
        const std::size_t at = (static_cast<std::size_t>(y) * kW + x) * 4 + c;
        EXPECT_EQ(to[at], in ? from[at] : 0) << x << "," << y;
      }
    }
}

// The hand-over between a receive thread and the window: a frame stored in
// parts reaches a window that kept its copy as the changed parts alone, and
// any other caller (serial 0, another buffer size, another frame size) as the
// whole frame.
TEST(FrameHandover, ChangesReachAKeptCopyWholeFramesEverythingElse) {
  using korvel::remote_desktop::FrameHandover;
  FrameHandover handover;
  std::vector<std::uint8_t> pixels, remote(4 * 3 * 4, 1);
  std::vector<FrameRect> changed;
  int w = -1, h = -1;
  std::uint64_t serial = 0;
  EXPECT_FALSE(handover.take_changes(pixels, w, h, serial, changed));
  EXPECT_EQ(w, 0);

  handover.store(remote.data(), 4, 3, {{1, 1, 1, 1}});  // a new size: whole
  ASSERT_TRUE(handover.take_changes(pixels, w, h, serial, changed));
  EXPECT_EQ(text(changed), "(0,0 4x3)");
  EXPECT_EQ(pixels, remote);
  EXPECT_EQ(serial, 1u);
  EXPECT_FALSE(handover.take_changes(pixels, w, h, serial, changed));

  // Two deliveries before the window looks: both parts, and only they.
  remote.assign(remote.size(), 2);
  handover.store(remote.data(), 4, 3, {{0, 0, 1, 1}});
  handover.store(remote.data(), 4, 3, {{3, 2, 1, 1}});
  ASSERT_TRUE(handover.take_changes(pixels, w, h, serial, changed));
  EXPECT_EQ(serial, 3u);
  EXPECT_EQ(text(changed), "(0,0 1x1)(3,2 1x1)");
  std::vector<std::uint8_t> want(4 * 3 * 4, 1);
  for (int c = 0; c < 4; ++c) want[static_cast<std::size_t>(c)] = want[44 + c] = 2;
  EXPECT_EQ(pixels, want);

  // take_frame hands out the whole frame and starts the changes afresh.
  std::vector<std::uint8_t> whole;
  std::uint64_t other = 0;
  ASSERT_TRUE(handover.take(whole, w, h, other));
  EXPECT_EQ(whole, want);  // only the stored parts were copied from `remote`
  handover.store(remote.data(), 4, 3, {{2, 0, 1, 1}});
  // The window's serial (3) is no longer the last handed out (take gave 3 as
  // well, so its copy still lines up): only the new part.
  ASSERT_TRUE(handover.take_changes(pixels, w, h, serial, changed));
  EXPECT_EQ(text(changed), "(2,0 1x1)");
  for (int c = 0; c < 4; ++c) want[8 + static_cast<std::size_t>(c)] = 2;
  EXPECT_EQ(pixels, want);

  // Each case stores once more; the second passes the serial the first was
  // handed (5), so only the buffer's size tells it apart.
  struct Case {
    const char* name;
    std::uint64_t serial;
    std::size_t buffer;
  };
  for (const Case& c : {Case{"serial 0", 0, 48}, Case{"another buffer size", 5, 12}}) {
    handover.store(remote.data(), 4, 3, {{0, 0, 1, 1}});
    std::vector<std::uint8_t> buffer(c.buffer, 9);
    std::uint64_t s = c.serial;
    ASSERT_TRUE(handover.take_changes(buffer, w, h, s, changed)) << c.name;
    EXPECT_EQ(text(changed), "(0,0 4x3)") << c.name;
    EXPECT_EQ(buffer, want) << c.name;
  }
}
