// The panel renderer drawn on llvmpipe: fill, border, rounded corners, shadow,
// gradient and rotation land on the expected pixels.

#include "render/ui_renderer.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using korvel::render::ClearColor;
using korvel::render::PanelInstance;
using korvel::render::UiRenderer;
using qmtest::pixel_at;
using qmtest::Rgba;

// A panel record built by named steps; everything not set stays 0.
struct Panel {
  PanelInstance p{};
  Panel(float x, float y, float w, float h) {
    p.rect[0] = x;
    p.rect[1] = y;
    p.rect[2] = w;
    p.rect[3] = h;
  }
  // Sets both ends of the gradient to one colour, which gives a flat fill. It must come before
  // bottom in a chain, or it would overwrite the lower colour.
  Panel& fill(float r, float g, float b, float a = 1) {
    float c[4] = {r, g, b, a};
    for (int i = 0; i < 4; ++i) p.fill0[i] = p.fill1[i] = c[i];
    return *this;
  }
  // Replaces the lower gradient colour and leaves the upper one from fill in place.
  Panel& bottom(float r, float g, float b, float a = 1) {
    float c[4] = {r, g, b, a};
    for (int i = 0; i < 4; ++i) p.fill1[i] = c[i];
    return *this;
  }
  // The value is passed on unchecked, so the tests can hand the renderer negative and oversized
  // radii.
  Panel& radius(float r) {
    p.params[0] = r;
    return *this;
  }
  Panel& border(float width, float r, float g, float b, float a = 1) {
    p.params[1] = width;
    float c[4] = {r, g, b, a};
    for (int i = 0; i < 4; ++i) p.border[i] = c[i];
    return *this;
  }
  // The values are spread over three arrays of the record: blur and dx in params, dy in extra,
  // strength as the shadow colour's alpha. Red, green and blue stay 0, so the shadow is black.
  Panel& shadow(float blur, float dx, float dy, float strength) {
    p.params[2] = blur;
    p.params[3] = dx;
    p.extra[0] = dy;
    p.shadow[3] = strength;
    return *this;
  }
  Panel& rotate(float radians) {
    p.extra[1] = radians;
    return *this;
  }
  // Lets a chain of steps stand directly in a list of records. It returns a copy, so the temporary
  // Panel may end with the expression.
  operator PanelInstance() const { return p; }
};

class PanelRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpu.ok) << gpu.error;
    std::string error;
    ASSERT_TRUE(UiRenderer::create(ui, gpu.device, error)) << error;
  }
  // The renderer is released here, while the gpu member and its context still exist.
  void TearDown() override { UiRenderer::destroy(ui); }

  // Draws onto a light grey background and reads the target back.
  std::vector<std::uint8_t> draw(const std::vector<PanelInstance>& panels, int logical_w = 200,
                                 int logical_h = 120) {
    target.clear(0.95f, 0.95f, 0.95f, 1);
    // No clear colour is passed, so the grey laid down above stays as the background under the
    // panels.
    UiRenderer::render(ui, target.target(), logical_w, logical_h, panels);
    return target.read_rgba();
  }

  qmtest::TempHome home;
  qmtest::TestGpu gpu;
  std::unique_ptr<UiRenderer> ui;
  // Declared after gpu, so it is created once the device exists and destroyed before it.
  qmtest::OffscreenTarget target{200, 120};
};

constexpr int kBg = 242;  // 0.95 of 255

// Compares alpha as well, so blending must leave the target opaque where 255 is wanted. A
// tolerance of 0 asks for an exact match.
void expect_near(Rgba got, Rgba want, int tol, const char* what) {
  EXPECT_NEAR(got.r, want.r, tol) << what;
  EXPECT_NEAR(got.g, want.g, tol) << what;
  EXPECT_NEAR(got.b, want.b, tol) << what;
  EXPECT_NEAR(got.a, want.a, tol) << what;
}

TEST_F(PanelRendererTest, SceneMatchesTheGoldenPicture) {
  const float pi = 3.14159265f;
  std::vector<PanelInstance> scene = {
      Panel(10, 10, 50, 40).fill(0.2f, 0.4f, 0.9f).radius(8),
      Panel(70, 10, 50, 40).fill(0, 0, 0, 0).radius(6).border(3, 0.9f, 0.1f, 0.1f),
      Panel(130, 10, 50, 40).fill(1, 1, 1).radius(4).shadow(8, 4, 4, 0.6f),
      Panel(10, 65, 50, 45).fill(1, 0.9f, 0.1f).bottom(0.1f, 0.7f, 0.2f),
      Panel(85, 72, 30, 30).fill(0.5f, 0.2f, 0.7f).rotate(pi / 4),
      Panel(145, 65, 40, 40).fill(1, 0.55f, 0.1f).radius(100).border(2, 0.3f, 0.15f, 0),
  };
  auto px = draw(scene);
  // An EXPECT, so the pixel checks below still run after a mismatch and name the feature that
  // moved.
  EXPECT_TRUE(qmtest::matches_golden(qmtest::golden_dir("render"), "panels_scene", px, 200, 120));

  // Fill, and a rounded corner that leaves the background.
  expect_near(pixel_at(px, 200, 35, 30), {51, 102, 230, 255}, 2, "card centre");
  // With radius 8 the corner's circle is centred on (18, 18). The middle of this pixel is 7.5 away
  // on both axes, about 10.6 in all, and so lies outside.
  expect_near(pixel_at(px, 200, 10, 10), {kBg, kBg, kBg, 255}, 2, "card's rounded corner");
  expect_near(pixel_at(px, 200, 35, 11), {51, 102, 230, 255}, 2, "just inside the card's top edge");
  // Border ring inside the edge; a transparent fill shows the background.
  expect_near(pixel_at(px, 200, 71, 30), {230, 26, 26, 255}, 2, "border ring");
  expect_near(pixel_at(px, 200, 95, 30), {kBg, kBg, kBg, 255}, 2, "inside an outline-only panel");
  // Shadow: full strength under the offset shape, none inside the shape, none far away.
  expect_near(pixel_at(px, 200, 182, 52), {97, 97, 97, 255}, 3, "under the offset shadow");
  // The shadow shape covers 134 to 184 by 14 to 54, so this pixel lies within it too, yet the
  // white fill must come out unchanged.
  expect_near(pixel_at(px, 200, 155, 30), {255, 255, 255, 255}, 1, "inside the shadowed panel");
  // The shadow shape ends at x = 184 and starts at y = 14. A blur of 8 reaches x = 192 and y = 6,
  // which leaves this pixel outside.
  expect_near(pixel_at(px, 200, 196, 4), {kBg, kBg, kBg, 255}, 2, "beyond the shadow's blur");
  // Gradient from the top colour to the bottom colour.
  // (Rows 67 and 107 sit clear of the antialiased edges.)
  expect_near(pixel_at(px, 200, 35, 67), {242, 227, 27, 255}, 3, "gradient near the top");
  // The panel spans rows 65 to 110. The middle of row 107 is 42.5 / 45 = 0.944 of the way down, so
  // red is 255 * (1 - 0.9 * 0.944), about 38.
  expect_near(pixel_at(px, 200, 35, 107), {38, 181, 50, 255}, 3, "gradient near the bottom");
  // Row 87 has its middle at 87.5, exactly halfway, so each channel is the mean of the two
  // colours: red (1 + 0.1) / 2 * 255 = 140.
  expect_near(pixel_at(px, 200, 35, 87), {140, 204, 38, 255}, 3, "gradient middle");
  // Rotation by 45 degrees: a diamond that reaches beyond the square's top edge
  // and leaves its corners.
  expect_near(pixel_at(px, 200, 100, 70), {128, 51, 178, 255}, 2, "diamond tip above the square");
  // The diamond reaches 15 * sqrt(2), about 21.2, from its centre (100, 87). This pixel is 13.5
  // away on both axes, and their sum of 27 is beyond that.
  expect_near(pixel_at(px, 200, 86, 73), {kBg, kBg, kBg, 255}, 2,
              "square corner outside the diamond");
  // A radius above half the side makes a circle.
  expect_near(pixel_at(px, 200, 146, 66), {kBg, kBg, kBg, 255}, 2, "circle's bounding corner");
  expect_near(pixel_at(px, 200, 165, 85), {255, 140, 26, 255}, 2, "circle centre");
}

// The shape covers rows 30 to 90 and the shadow rows 40 to 100. Row 60 lies in both and row 95 in
// the shadow alone, more than the blur of 4 from its lower edge.
TEST_F(PanelRendererTest, ShadowNeverDarkensItsOwnTranslucentShape) {
  // The shadow is offset 10 pixels down: the shape's middle lies over it too.
  auto px = draw({Panel(40, 30, 100, 60).fill(1, 1, 1, 0.5f).shadow(4, 0, 10, 1)});
  // Half white over the background, with no shadow under it.
  const int want = (kBg + 255 + 1) / 2;
  // The wanted value is (242 + 255 + 1) / 2 = 249, the added 1 rounding up. A black shadow showing
  // through would give about 128 instead.
  expect_near(pixel_at(px, 200, 90, 60), {want, want, want, 255}, 2, "translucent centre");
  // Below the shape, under the offset shadow: full strength (black).
  expect_near(pixel_at(px, 200, 90, 95), {0, 0, 0, 255}, 2, "shadow below the shape");
}

TEST_F(PanelRendererTest, EdgeCasesOfRadiusBorderShadowAndBlur) {
  struct Case {
    const char* name;
    PanelInstance panel;
    // The one pixel where a wrong result would show. For the hard shadow, the shape moved by 6
    // covers 26 to 86 by 26 to 66, so (83, 63) is black and (88, 68) is background.
    int x, y;
    Rgba want;
  } cases[] = {
      {"negative radius keeps square corners",
       Panel(20, 20, 60, 40).fill(0, 0, 1).radius(-5),
       21,
       21,
       {0, 0, 255, 255}},
      {"border width 0 draws no border",
       Panel(20, 20, 60, 40).fill(0, 0, 1).border(0, 1, 0, 0),
       21,
       30,
       {0, 0, 255, 255}},
      {"negative border width draws no border",
       Panel(20, 20, 60, 40).fill(0, 0, 1).border(-3, 1, 0, 0),
       21,
       30,
       {0, 0, 255, 255}},
      {"shadow strength 0 draws no shadow",
       Panel(20, 20, 60, 40).fill(0, 0, 1).shadow(6, 5, 5, 0),
       83,
       63,
       {kBg, kBg, kBg, 255}},
      {"blur 0 gives a hard shadow edge (inside)",
       Panel(20, 20, 60, 40).fill(0, 0, 1).shadow(0, 6, 6, 1),
       83,
       63,
       {0, 0, 0, 255}},
      {"blur 0 gives a hard shadow edge (outside)",
       Panel(20, 20, 60, 40).fill(0, 0, 1).shadow(0, 6, 6, 1),
       88,
       68,
       {kBg, kBg, kBg, 255}},
      {"wide rectangle with a huge radius is a pill",
       Panel(20, 20, 100, 20).fill(0, 0, 1).radius(500),
       21,
       21,
       {kBg, kBg, kBg, 255}},
      {"pill keeps its straight middle",
       Panel(20, 20, 100, 20).fill(0, 0, 1).radius(500),
       70,
       21,
       {0, 0, 255, 255}},
  };
  for (const Case& c : cases) {
    // Each case starts from a freshly cleared target, so no earlier panel can colour the probed
    // pixel.
    auto px = draw({c.panel});
    expect_near(pixel_at(px, 200, c.x, c.y), c.want, 3, c.name);
  }
}

TEST_F(PanelRendererTest, EmptyListNeitherDrawsNorClearsAndAZeroRecordOnlyClears) {
  target.clear(0, 1, 0, 1);
  // The red clear colour must have no effect: with no records the call leaves the target green.
  UiRenderer::render(ui, target.target(), 200, 120, {}, ClearColor{1, 0, 0, 1});
  expect_near(pixel_at(target.read_rgba(), 200, 100, 60), {0, 255, 0, 255}, 0, "empty list");

  // One all-zero record has no area and paints nothing, but it makes the list non-empty, so the
  // clear takes place.
  UiRenderer::render(ui, target.target(), 200, 120, {PanelInstance{}}, ClearColor{1, 0, 0, 1});
  auto px = target.read_rgba();
  for (auto [x, y] : {std::pair{0, 0}, {100, 60}, {199, 119}})
    expect_near(pixel_at(px, 200, x, y), {255, 0, 0, 255}, 0, "zero record after the clear");
}

TEST_F(PanelRendererTest, ClearIgnoresAScissorLeftOnByAnotherRenderer) {
  glEnable(GL_SCISSOR_TEST);
  // glClear obeys the scissor test. If the renderer left it on, only this 10 x 10 box would turn
  // blue and the pixel at (150, 20) would keep its old colour.
  glScissor(0, 0, 10, 10);
  UiRenderer::render(ui, target.target(), 200, 120, {PanelInstance{}}, ClearColor{0, 0, 1, 1});
  expect_near(pixel_at(target.read_rgba(), 200, 150, 20), {0, 0, 255, 255}, 0,
              "whole target cleared");
}

TEST_F(PanelRendererTest, LogicalPixelsAreStretchedOverTheTarget) {
  // A 100 x 60 logical layout on the 200 x 120 pixel target: scale 2.
  auto px = draw({Panel(0, 0, 50, 30).fill(1, 0, 0)}, 100, 60);
  // The 50 x 30 panel ends at pixel (100, 60) after doubling. The two probes sit about 3 pixels on
  // either side of that corner, clear of the antialiased edge.
  expect_near(pixel_at(px, 200, 97, 57), {255, 0, 0, 255}, 2, "inside the doubled panel");
  expect_near(pixel_at(px, 200, 103, 63), {kBg, kBg, kBg, 255}, 2, "outside the doubled panel");
}

TEST_F(PanelRendererTest, InstanceBufferGrowsByDoublingFrom64AndNeverShrinks) {
  // No room for records exists until the first draw.
  EXPECT_EQ(ui->capacity(), 0u);
  struct Step {
    size_t records;
    // The steps run in order on one renderer. 65 records no longer fit 64 and give 128; 1000 needs
    // four doublings, 64 * 16 = 1024; 10 afterwards keeps the 1024.
    std::uint64_t capacity;
  } steps[] = {{1, 64}, {64, 64}, {65, 128}, {1000, 1024}, {10, 1024}};
  for (const Step& s : steps) {
    std::vector<PanelInstance> list(s.records, PanelInstance{});
    // The last record is the only one with an area, so its black pixel shows that the list arrived
    // to its end after the buffer grew.
    list.back() = Panel(10, 10, 20, 20).fill(0, 0, 0);
    auto px = draw(list);
    EXPECT_EQ(ui->capacity(), s.capacity) << s.records;
    expect_near(pixel_at(px, 200, 20, 20), {0, 0, 0, 255}, 0, "last record drawn");
  }
}

TEST(PanelRendererCreate, NeedsADevice) {
  std::unique_ptr<UiRenderer> ui;
  std::string error;
  EXPECT_FALSE(UiRenderer::create(ui, korvel::render::GpuDevice{}, error));
  EXPECT_EQ(error, "UiRenderer: null OpenGL device/context");
  EXPECT_EQ(ui, nullptr);
  UiRenderer::destroy(ui);  // empty: nothing happens
  EXPECT_EQ(ui, nullptr);
}

}  // namespace
