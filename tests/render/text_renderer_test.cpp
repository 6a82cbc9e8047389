// The text quad renderer drawn on llvmpipe: English and Chinese interface text
// against goldens, colour alpha, atlas refresh after new glyphs, buffer growth.

#include "render/font_atlas.h"
#include "render/font_discovery.h"
#include "render/ui_text_renderer.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using korvel::render::FontAtlas;
using korvel::render::GlyphEntry;
using korvel::render::GlyphQuad;
using korvel::render::UiTextRenderer;
using qmtest::pixel_at;

// UTF-8 to code points (the test's texts are valid UTF-8).
std::vector<std::uint32_t> code_points(const std::string& s) {
  std::vector<std::uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the sequence length, and `0x7F >> n` masks off its length bits:
    // 0x1F for two bytes, 0x0F for three, 0x07 for four. For E8 BF 9E, n is 3, E8 leaves 8, then
    // (8 << 6) | 0x3F is 0x23F, and (0x23F << 6) | 0x1E is 0x8FDE.
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<size_t>(n);
  }
  return out;
}

// One line of text from the atlas: each glyph at the pen plus its bearings, the
// pen moving by the advance; `baseline` is the line's baseline.
void add_text(std::vector<GlyphQuad>& quads, FontAtlas& atlas, const std::string& text, float x,
              float baseline, const float color[4]) {
  for (std::uint32_t cp : code_points(text)) {
    // Asking for a glyph may render it into the atlas, so building quads must come before the draw
    // that is meant to show them.
    const GlyphEntry& e = atlas.glyph(cp, false, false);
    // A glyph with no width, such as a space, gets no quad, but the pen still moves past it below.
    if (e.valid && e.width > 0) {
      GlyphQuad q{};
      q.dest[0] = x + static_cast<float>(e.bearing_x);
      // y grows downwards, so the bearing is subtracted: a baseline of 20 and a bearing of 12 put
      // the top edge at 8.
      q.dest[1] = baseline - static_cast<float>(e.bearing_y);
      q.dest[2] = static_cast<float>(e.width);
      q.dest[3] = static_cast<float>(e.height);
      for (int i = 0; i < 4; ++i) q.uv[i] = e.uv[i], q.color[i] = color[i];
      quads.push_back(q);
    }
    // An invalid entry moves the pen by the default advance, so the characters after it don't land
    // on top of each other.
    x += e.valid ? e.advance : static_cast<float>(atlas.default_advance());
  }
}

// Members are built in declaration order and destroyed in reverse, so the GPU context exists
// before the target and outlives it. The renderer is given back earlier still, in TearDown, while
// the device and atlas are alive.
class TextRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here returns from SetUp and googletest skips the test body, but TearDown
    // still runs, possibly with `text` still empty.
    ASSERT_TRUE(gpu.ok) << gpu.error;
    std::string error;
    ASSERT_TRUE(atlas.init(korvel::render::default_ui_font_path(),
                           korvel::render::fallback_font_paths(), 16, error))
        << error;
    // The atlas has to be initialised by now, since creation fails with an uninitialised one.
    ASSERT_TRUE(UiTextRenderer::create(text, gpu.device, atlas, error)) << error;
  }
  void TearDown() override { UiTextRenderer::destroy(text); }

  // The quads drawn over the whole target cleared to black.
  void draw_on_black(const std::vector<GlyphQuad>& quads) {
    // Rendering doesn't clear the target, so without this the pixels of an earlier draw would
    // still be there to be read back.
    target.clear(0, 0, 0, 1);
    UiTextRenderer::render(text, target.target(), 160, 64, quads);
  }

  qmtest::TempHome home;
  qmtest::TestGpu gpu;
  FontAtlas atlas;
  std::unique_ptr<UiTextRenderer> text;
  // The size is repeated as 160 and 64 in the render, golden and pixel calls, which must change
  // together with it.
  qmtest::OffscreenTarget target{160, 64};
};

TEST_F(TextRendererTest, EnglishAndChineseInterfaceTextMatchTheGolden) {
  const float ink[4] = {0.1f, 0.12f, 0.2f, 1};
  const float accent[4] = {0.1f, 0.45f, 0.9f, 1};
  std::vector<GlyphQuad> quads;
  add_text(quads, atlas, "Connect to host", 6, 20, ink);
  add_text(quads, atlas, "连接到主机 设置", 6, 46, accent);
  target.clear(0.97f, 0.97f, 0.98f, 1);
  UiTextRenderer::render(text, target.target(), 160, 64, quads);
  const auto px = target.read_rgba();
  EXPECT_TRUE(qmtest::matches_golden(qmtest::golden_dir("render"), "ui_text_en_zh", px, 160, 64));
  // Equal generations show that the draw uploaded the glyphs that add_text had just put into the
  // atlas.
  EXPECT_EQ(text->uploaded_generation(), atlas.generation());
}

TEST_F(TextRendererTest, ColourAlphaScalesCoverageAndZeroAlphaDrawsNothing) {
  // A full block glyph covers its whole box: coverage 1 inside.
  const GlyphEntry& block = atlas.glyph(0x2588, false, false);
  ASSERT_TRUE(block.valid);
  // A 40 by 40 red square at (20, 10), so it covers x 20 to 60 and y 10 to 50. Green and blue stay
  // 0 from the value initialisation.
  auto quad = [&](float a) {
    GlyphQuad q{};
    q.dest[0] = 20, q.dest[1] = 10, q.dest[2] = 40, q.dest[3] = 40;
    for (int i = 0; i < 4; ++i) q.uv[i] = block.uv[i];
    q.color[0] = 1, q.color[3] = a;
    return q;
  };
  // Over black the red left is alpha times 255: 0.5 gives 127.5, hence 128 with a tolerance of 2
  // for rounding. The probe at (40, 30) is the centre of the square, away from filtered edges.
  for (auto [alpha, want_r] : {std::pair{1.0f, 255}, {0.5f, 128}, {0.0f, 0}}) {
    draw_on_black({quad(alpha)});
    const qmtest::Rgba p = pixel_at(target.read_rgba(), 160, 40, 30);
    EXPECT_NEAR(p.r, want_r, 2) << alpha;
    EXPECT_EQ(p.g, 0);
  }
}

TEST_F(TextRendererTest, AGlyphAddedAfterTheLastDrawAppearsInTheNext) {
  const float white[4] = {1, 1, 1, 1};
  std::vector<GlyphQuad> quads;
  add_text(quads, atlas, "a", 4, 20, white);
  draw_on_black(quads);
  const std::uint64_t before = text->uploaded_generation();

  quads.clear();
  add_text(quads, atlas, "W", 4, 20, white);  // rendered into the atlas only now
  // Without a newer atlas the comparison after the next draw would hold even if nothing had been
  // uploaded.
  ASSERT_NE(atlas.generation(), before);
  draw_on_black(quads);
  EXPECT_EQ(text->uploaded_generation(), atlas.generation());
  const auto px = target.read_rgba();
  // The glyph sits near x 4 on baseline 20, inside this 30 by 30 corner. The "a" of the first draw
  // can't be counted, because the target was cleared in between.
  int lit = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x) lit += pixel_at(px, 160, x, y).r > 128;
  EXPECT_GT(lit, 10) << "the new glyph is drawn, not an empty atlas rectangle";
}

// The texture holds only the rows in use and grows as glyphs fill more: a
// glyph packed far down the atlas, after a first draw made the texture small,
// is drawn from its own place.
TEST_F(TextRendererTest, AGlyphPackedFarDownTheAtlasIsDrawnAfterTheTextureGrows) {
  const float white[4] = {1, 1, 1, 1};
  std::vector<GlyphQuad> quads;
  add_text(quads, atlas, "a", 4, 20, white);
  draw_on_black(quads);

  // Walks through CJK ideographs only to fill rows, and stops as soon as 700 are in use. It can
  // also run out of code points first, which the assertion after it catches.
  for (std::uint32_t cp = 0x4E00; cp < 0x9FA0 && atlas.used_rows() < 700; ++cp)
    atlas.glyph(cp, false, false);
  ASSERT_GE(atlas.used_rows(), 700);
  // Requested only after the filling, so that it is packed below those glyphs; asked for earlier,
  // it would sit near the top and the test would prove nothing.
  const GlyphEntry& block = atlas.glyph(0x2588, false, false);
  ASSERT_TRUE(block.valid);
  // `uv[1]` is a fraction of 2048 atlas rows, so row 600 is about 0.293.
  ASSERT_GT(block.uv[1] * 2048.0f, 600.0f) << "packed below the first texture's rows";
  GlyphQuad q{};
  q.dest[0] = 20, q.dest[1] = 10, q.dest[2] = 40, q.dest[3] = 40;
  for (int i = 0; i < 4; ++i) q.uv[i] = block.uv[i], q.color[i] = white[i];
  draw_on_black({q});
  EXPECT_EQ(text->uploaded_generation(), atlas.generation());
  const auto px = target.read_rgba();
  // Three points along the diagonal of the square must all be fully lit. Sampling the wrong rows
  // would hit ideographs, whose strokes leave gaps.
  for (auto [x, y] : {std::pair{32, 22}, {40, 30}, {48, 38}})
    EXPECT_GT(pixel_at(px, 160, x, y).r, 250) << x << "," << y;
}

TEST_F(TextRendererTest, EmptyListDoesNothingAndTheBufferGrowsByDoubling) {
  // Makes the atlas newer than the uploaded texture, so a refresh during the empty draw would show
  // as a changed generation.
  atlas.glyph('q', false, false);
  const std::uint64_t before = text->uploaded_generation();
  target.clear(0, 1, 0, 1);
  UiTextRenderer::render(text, target.target(), 160, 64, {});
  EXPECT_EQ(text->uploaded_generation(), before) << "no refresh for an empty list";
  EXPECT_EQ(text->capacity(), 0u);
  EXPECT_EQ(pixel_at(target.read_rgba(), 160, 80, 30).g, 255);

  // 256 quads fit the first buffer exactly, and one more forces the step to 512. The quads are all
  // zeros, with no size and no alpha, so the green background has to survive both draws.
  UiTextRenderer::render(text, target.target(), 160, 64, std::vector<GlyphQuad>(256));
  EXPECT_EQ(text->capacity(), 256u);
  UiTextRenderer::render(text, target.target(), 160, 64, std::vector<GlyphQuad>(257));
  EXPECT_EQ(text->capacity(), 512u);
  EXPECT_EQ(pixel_at(target.read_rgba(), 160, 80, 30).g, 255) << "zero quads draw nothing visible";
}

TEST_F(TextRendererTest, CreationNeedsADeviceAndAnInitialisedAtlas) {
  std::unique_ptr<UiTextRenderer> r;
  std::string error;
  FontAtlas empty;
  // Each half breaks one argument and keeps the other good, so the error text can be tied to its
  // cause: first a working device with an atlas that was never initialised, then an empty device
  // with the fixture's atlas.
  EXPECT_FALSE(UiTextRenderer::create(r, gpu.device, empty, error));
  EXPECT_EQ(error, "ui text atlas texture creation failed");
  EXPECT_FALSE(r);
  korvel::render::GpuDevice none;
  EXPECT_FALSE(UiTextRenderer::create(r, none, atlas, error));
  EXPECT_EQ(error, "UiTextRenderer: null OpenGL device/context");
}

}  // namespace
