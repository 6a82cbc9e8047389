// The remote frame renderer on llvmpipe: the frame is stretched into its
// rectangle and clipped to it; repeated identities are not copied again.

#include "render/framebuffer_renderer.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using korvel::render::FramebufferRenderer;
using qmtest::pixel_at;
using qmtest::Rgba;

// A frame of width x height pixels in one colour.
std::vector<std::uint8_t> solid(int width, int height, Rgba c) {
  std::vector<std::uint8_t> px;
  for (int i = 0; i < width * height; ++i) {
    px.push_back(static_cast<std::uint8_t>(c.r));
    px.push_back(static_cast<std::uint8_t>(c.g));
    px.push_back(static_cast<std::uint8_t>(c.b));
    px.push_back(static_cast<std::uint8_t>(c.a));
  }
  return px;
}

// 4 x 2 pixels, top row red green blue white, bottom row yellow cyan magenta
// black; the alpha bytes vary to show that they are ignored.
const Rgba kBlocks[2][4] = {
    {{255, 0, 0, 255}, {0, 255, 0, 0}, {0, 0, 255, 128}, {255, 255, 255, 255}},
    {{255, 255, 0, 255}, {0, 255, 255, 255}, {255, 0, 255, 10}, {0, 0, 0, 255}}};

std::vector<std::uint8_t> blocks() {
  std::vector<std::uint8_t> px;
  for (const auto& row : kBlocks)
    for (const Rgba& c : row)
      for (int v : {c.r, c.g, c.b, c.a}) px.push_back(static_cast<std::uint8_t>(v));
  return px;
}

constexpr int kBlockTolerance = 12;

void expect_rgb(Rgba got, Rgba want, const std::string& what, int tol = 2) {
  EXPECT_NEAR(got.r, want.r, tol) << what;
  EXPECT_NEAR(got.g, want.g, tol) << what;
  EXPECT_NEAR(got.b, want.b, tol) << what;
  EXPECT_EQ(got.a, 255) << what;
}

class FrameRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpu.ok) << gpu.error;
    std::string error;
    ASSERT_TRUE(FramebufferRenderer::create(fr, gpu.device, error)) << error;
    target.clear(0.5f, 0.5f, 0.5f, 1);
  }
  void TearDown() override { FramebufferRenderer::destroy(fr); }

  // Block (col, row) of the frame drawn into (x, y, w, h): its centre pixel.
  // Pixel centres sit half a pixel off the texel centres, so bilinear filtering
  // mixes in a few percent of the neighbour: compare with kBlockTolerance.
  Rgba block_centre(const std::vector<std::uint8_t>& px, float x, float y, float w, float h,
                    int col, int row) {
    return pixel_at(px, 200, static_cast<int>(x + w * (col + 0.5f) / 4),
                    static_cast<int>(y + h * (row + 0.5f) / 2));
  }

  qmtest::TempHome home;
  qmtest::TestGpu gpu;
  std::unique_ptr<FramebufferRenderer> fr;
  qmtest::OffscreenTarget target{200, 120};
};

TEST_F(FrameRendererTest, StretchesTheFrameOverItsRectangleAndBlacksOutTheRestOfTheTarget) {
  auto frame = blocks();
  FramebufferRenderer::upload_frame(fr, frame.data(), 4, 2, 1);
  ASSERT_TRUE(FramebufferRenderer::has_frame(fr));
  // A tall rectangle: the 2:1 frame is stretched to 2:5 (letterboxing is the caller's).
  const float x = 20, y = 10, w = 80, h = 100;
  FramebufferRenderer::draw(fr, target.target(), 200, 120, x, y, w, h, false);
  auto px = target.read_rgba();
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 4; ++col)
      expect_rgb(block_centre(px, x, y, w, h, col, row), kBlocks[row][col],
                 "block " + std::to_string(col) + "," + std::to_string(row), kBlockTolerance);
  for (auto [px_x, px_y] : {std::pair{5, 5}, {150, 60}, {199, 119}, {60, 115}})
    expect_rgb(pixel_at(px, 200, px_x, px_y), {0, 0, 0, 255},
               "outside the rectangle: cleared to black");
}

TEST_F(FrameRendererTest, KeptContentsAndARectanglePartlyOutsideTheTargetAreClipped) {
  auto frame = blocks();
  FramebufferRenderer::upload_frame(fr, frame.data(), 4, 2, 7);
  const float x = 120, y = 60, w = 120, h = 90;  // runs past the right and bottom edges
  FramebufferRenderer::draw(fr, target.target(), 200, 120, x, y, w, h, true);
  auto px = target.read_rgba();
  EXPECT_TRUE(qmtest::matches_golden(qmtest::golden_dir("render"), "frame_clipped", px, 200, 120));
  expect_rgb(pixel_at(px, 200, 100, 50), {128, 128, 128, 255}, "outside the rectangle: kept");
  expect_rgb(pixel_at(px, 200, 110, 100), {128, 128, 128, 255}, "left of the rectangle: kept");
  expect_rgb(block_centre(px, x, y, w, h, 0, 0), kBlocks[0][0], "top left block", kBlockTolerance);
  expect_rgb(block_centre(px, x, y, w, h, 1, 0), kBlocks[0][1], "second block", kBlockTolerance);
}

TEST_F(FrameRendererTest, TheScissorFollowsThePixelSizeOfTheTarget) {
  auto frame = solid(3, 3, {0, 0, 255, 255});
  FramebufferRenderer::upload_frame(fr, frame.data(), 3, 3, 1);
  // Units of 100 x 60 over the 200 x 120 pixel target: the rectangle doubles.
  FramebufferRenderer::draw(fr, target.target(), 100, 60, 10, 5, 40, 30, true, 200, 120);
  auto px = target.read_rgba();
  expect_rgb(pixel_at(px, 200, 21, 11), {0, 0, 255, 255}, "inside, near the top left");
  expect_rgb(pixel_at(px, 200, 98, 68), {0, 0, 255, 255}, "inside, near the bottom right");
  expect_rgb(pixel_at(px, 200, 101, 71), {128, 128, 128, 255}, "past the bottom right");
  expect_rgb(pixel_at(px, 200, 19, 9), {128, 128, 128, 255}, "before the top left");
}

TEST_F(FrameRendererTest, SameIdentityIsCopiedOnceNewIdentityOrSizeIsCopied) {
  const Rgba red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
  struct Step {
    const char* name;
    int w, h;
    Rgba colour;
    std::uint64_t identity;
    Rgba shown;
  } steps[] = {
      {"first frame", 8, 8, red, 1, red},
      {"same identity: not copied", 8, 8, green, 1, red},
      {"new identity, same size", 8, 8, green, 2, green},
      {"new size, same identity: copied", 16, 4, blue, 2, blue},
      {"zero width: ignored", 0, 4, red, 3, blue},
      {"zero height: ignored", 4, 0, red, 4, blue},
  };
  for (const Step& s : steps) {
    auto frame = solid(std::max(s.w, 1), std::max(s.h, 1), s.colour);
    FramebufferRenderer::upload_frame(fr, frame.data(), s.w, s.h, s.identity);
    FramebufferRenderer::draw(fr, target.target(), 200, 120, 0, 0, 200, 120, false);
    expect_rgb(pixel_at(target.read_rgba(), 200, 100, 60), s.shown, s.name);
    EXPECT_TRUE(FramebufferRenderer::has_frame(fr)) << s.name;
  }
  EXPECT_EQ(fr->frame_width(), 16);
  EXPECT_EQ(fr->frame_height(), 4);
  FramebufferRenderer::upload_frame(fr, nullptr, 8, 8, 9);  // no pixels: ignored
  EXPECT_EQ(fr->frame_width(), 16);
}

// Only the changed rectangles are copied, each read at the frame's row stride:
// a frame drawn 1:1 must show the new pixels inside the rectangles and the old
// ones elsewhere, everywhere. The whole frame goes up when the texture holds
// none yet or takes a new size, whatever the rectangles say.
TEST_F(FrameRendererTest, ChangedRectanglesAreCopiedAtTheFrameStride) {
  constexpr int kW = 40, kH = 24;
  const Rgba grey{90, 90, 90, 255}, red{255, 0, 0, 255}, green{0, 200, 0, 255},
      blue{0, 0, 255, 255};
  using korvel::remote_desktop::FrameRect;
  // A pattern that differs in every pixel, so a wrong stride shows.
  const auto pattern = [](int x, int y) {
    return Rgba{(x * 6) % 256, (y * 10) % 256, (x * y) % 256, 255};
  };
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(kW) * kH * 4);
  const auto paint = [&](const FrameRect& r, auto colour_of) {
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x) {
        const Rgba c = colour_of(x, y);
        std::uint8_t* p = &frame[(static_cast<std::size_t>(y) * kW + x) * 4];
        p[0] = static_cast<std::uint8_t>(c.r);
        p[1] = static_cast<std::uint8_t>(c.g);
        p[2] = static_cast<std::uint8_t>(c.b);
        p[3] = 255;
      }
  };
  const auto shows = [&](const std::string& what, auto colour_at) {
    FramebufferRenderer::draw(fr, target.target(), 200, 120, 0, 0, kW, kH, false);
    const auto px = target.read_rgba();
    int wrong = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const Rgba got = pixel_at(px, 200, x, y), want = colour_at(x, y);
        if (std::abs(got.r - want.r) > 2 || std::abs(got.g - want.g) > 2 ||
            std::abs(got.b - want.b) > 2)
          ++wrong;
      }
    EXPECT_EQ(wrong, 0) << what;
  };
  // The first upload is whole even though it names one small rectangle.
  paint({0, 0, kW, kH}, [&](int, int) { return grey; });
  FramebufferRenderer::upload_changes(fr, frame.data(), kW, kH, {{0, 0, 1, 1}}, 1);
  shows("first upload", [&](int, int) { return grey; });

  // Two rectangles changed, one of them with a pattern (rows of 11 pixels:
  // pixels are converted four at a time, and the last three alone); the frame
  // outside them changes too but must not be copied.
  const FrameRect a{3, 2, 10, 7}, b{25, 12, 11, 9};
  paint({0, 0, kW, kH}, [&](int, int) { return blue; });
  paint(a, [&](int, int) { return red; });
  paint(b, pattern);
  FramebufferRenderer::upload_changes(fr, frame.data(), kW, kH, {a, b}, 2);
  const auto inside = [](const FrameRect& r, int x, int y) {
    return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
  };
  shows("two rectangles", [&](int x, int y) {
    return inside(a, x, y) ? red : inside(b, x, y) ? pattern(x, y) : grey;
  });

  // Rectangles out of the frame are skipped; the same identity copies nothing.
  paint(a, [&](int, int) { return green; });
  FramebufferRenderer::upload_changes(fr, frame.data(), kW, kH, {{-1, 0, 5, 5}, {38, 0, 5, 5}}, 3);
  FramebufferRenderer::upload_changes(fr, frame.data(), kW, kH, {a}, 3);
  shows("skipped and repeated", [&](int x, int y) {
    return inside(a, x, y) ? red : inside(b, x, y) ? pattern(x, y) : grey;
  });

  // A new size: the whole frame, whatever the rectangles say.
  std::vector<std::uint8_t> small = solid(20, 12, green);
  frame.swap(small);
  FramebufferRenderer::upload_changes(fr, frame.data(), 20, 12, {{0, 0, 1, 1}}, 4);
  FramebufferRenderer::draw(fr, target.target(), 200, 120, 0, 0, 20, 12, false);
  expect_rgb(pixel_at(target.read_rgba(), 200, 15, 9), green, "new size");
}

TEST_F(FrameRendererTest, NothingIsDrawnOrClearedBeforeTheFirstUpload) {
  auto frame = solid(0, 0, {});
  FramebufferRenderer::upload_frame(fr, frame.data(), 0, 0, 1);
  EXPECT_FALSE(FramebufferRenderer::has_frame(fr));
  FramebufferRenderer::draw(fr, target.target(), 200, 120, 0, 0, 100, 100, false);
  auto px = target.read_rgba();
  expect_rgb(pixel_at(px, 200, 50, 50), {128, 128, 128, 255}, "not cleared");
  std::unique_ptr<FramebufferRenderer> none;
  EXPECT_FALSE(FramebufferRenderer::has_frame(none));
  FramebufferRenderer::draw(none, target.target(), 200, 120, 0, 0, 100, 100, false);
}

TEST_F(FrameRendererTest, AnEmptyRectangleClipsToTheWholeTarget) {
  auto frame = solid(2, 2, {0, 255, 0, 255});
  FramebufferRenderer::upload_frame(fr, frame.data(), 2, 2, 1);
  // Zero width: nothing of the quad is visible, but the clear still happens
  // and nothing is clipped away by a degenerate scissor box.
  FramebufferRenderer::draw(fr, target.target(), 200, 120, 50, 50, 0, 40, false);
  expect_rgb(pixel_at(target.read_rgba(), 200, 10, 10), {0, 0, 0, 255}, "cleared to black");
}

TEST(FrameRendererCreate, NeedsADevice) {
  std::unique_ptr<FramebufferRenderer> fr;
  std::string error;
  EXPECT_FALSE(FramebufferRenderer::create(fr, korvel::render::GpuDevice{}, error));
  EXPECT_EQ(error, "FramebufferRenderer: null OpenGL device/context");
  EXPECT_EQ(fr, nullptr);
  FramebufferRenderer::destroy(fr);
  EXPECT_EQ(fr, nullptr);
}

}  // namespace
