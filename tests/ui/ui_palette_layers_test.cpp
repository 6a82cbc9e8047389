// The live palette and its two sets, the colour helpers, layer breaks and band
// clipping of the draw lists.

#include "tests/ui/ui_test_util.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_palette.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace korvel::ui;

// Compares the live palette with its light and dark sets, runs the colour helpers on known values,
// and checks how layer breaks are recorded and how quads, panels and rectangles are cut to a
// vertical band. The palette is process-wide, so its tests use a fixture that restores the light
// set before and after each one. The layer tests build their own lists from panel_at and quad_at,
// which vary just top and height because the cut is vertical.
bool same(const UiPalette& a, const UiPalette& b) {
  return std::memcmp(a.data(), b.data(), sizeof a) == 0;
}

class PaletteTest : public uitest::ToolkitState {};

TEST_F(PaletteTest, StartsLightAndSwitchesBitForBit) {
  EXPECT_TRUE(same(live_palette, light_palette()));
  EXPECT_EQ(dark_mode, 0);
  use_dark_palette(true);
  EXPECT_TRUE(same(live_palette, dark_palette()));
  EXPECT_EQ(dark_mode, 1);
  EXPECT_EQ(palette(UiRole::window_background), color_from_rgb(0x1E1E20, 1));
  use_dark_palette(false);
  EXPECT_TRUE(same(live_palette, light_palette()));
  EXPECT_EQ(dark_mode, 0);
}

TEST_F(PaletteTest, RoleValues) {
  // Colour and alpha are separate because color_from_rgb takes the alpha as its own argument;
  // shadow_color differs between the sets in alpha alone.
  struct Case {
    UiRole role;
    std::uint32_t light;
    float light_alpha;
    std::uint32_t dark;
    float dark_alpha;
  } cases[] = {
      {UiRole::separator, 0x3C3C43, 0.16f, 0xFFFFFF, 0.11f},
      {UiRole::accent, 0x007AFF, 1, 0x0A84FF, 1},
      {UiRole::accent_tint, 0x007AFF, 0.12f, 0x0A84FF, 0.2f},
      {UiRole::shadow_color, 0, 0.06f, 0, 0.28f},
      {UiRole::neutral_button_text, 0x1D1D1F, 1, 0xF5F5F7, 1},
      {UiRole::spare_8, 0x007AFF, 0.45f, 0x0A84FF, 0.55f},
  };
  for (const Case& c : cases) {
    const auto i = static_cast<std::size_t>(c.role);
    EXPECT_EQ(light_palette()[i], color_from_rgb(c.light, c.light_alpha)) << i;
    EXPECT_EQ(dark_palette()[i], color_from_rgb(c.dark, c.dark_alpha)) << i;
  }
}

TEST_F(PaletteTest, ColourHelpers) {
  EXPECT_EQ(color_from_rgb(0x007AFF, 1), palette(UiRole::accent));
  EXPECT_EQ(color_from_rgb(0xFF007AFF, 1), palette(UiRole::accent));  // top byte ignored
  const UiColor c = color_from_rgb(0x336699, 1);
  EXPECT_FLOAT_EQ(c.g, 0x66 / 255.0f);
  EXPECT_EQ(with_alpha(c, 0.5f), (UiColor{c.r, c.g, c.b, 0.5f}));
  const UiColor m = mix({0, 0, 0, 0}, {1, 1, 1, 1}, 0.25f);
  EXPECT_EQ(m, (UiColor{0.25f, 0.25f, 0.25f, 0.25f}));
  // mix would give alpha 0.65 here; mix_rgb keeps the 0.3 of its first argument.
  EXPECT_FLOAT_EQ(mix_rgb({0, 0, 0, 0.3f}, {1, 1, 1, 1}, 0.5f).a, 0.3f);
}

// The radius 6 ends up in params[0] and the border in params[1]; both are non-zero so that a test
// can see a cut clear them.
PanelInstance panel_at(float y, float h) {
  PanelInstance p = make_panel(5, y, 20, h, 6, {1, 0, 0, 1});
  p.params[1] = 1;
  return p;
}

GlyphQuad quad_at(float y, float h) {
  GlyphQuad q{};
  q.dest[0] = 3, q.dest[1] = y, q.dest[2] = 7, q.dest[3] = h;
  q.uv[0] = 0.1f, q.uv[1] = 0.2f, q.uv[2] = 0.3f, q.uv[3] = 0.7f;
  q.color[3] = 1;
  return q;
}

TEST(LayerTest, BreaksAreNeverRepeated) {
  std::vector<LayerBreak> breaks;
  PanelList panels;
  GlyphList glyphs;
  push_layer_break(breaks, panels, glyphs);
  EXPECT_EQ(breaks, (std::vector<LayerBreak>{{0, 0}}));
  panels.push_back(panel_at(0, 10));
  glyphs.push_back(quad_at(0, 10));
  glyphs.push_back(quad_at(0, 10));
  push_layer_break(breaks, panels, glyphs);
  push_layer_break(breaks, panels, glyphs);
  EXPECT_EQ(breaks, (std::vector<LayerBreak>{{0, 0}, {1, 2}}));
  // An empty break list gets {0, 0} first even when the draw lists already hold items, so those
  // items still belong to a layer.
  std::vector<LayerBreak> fresh;
  glyphs.push_back(quad_at(0, 1));
  push_layer_break(fresh, panels, glyphs);
  EXPECT_EQ(fresh, (std::vector<LayerBreak>{{0, 0}, {1, 3}}));
}

TEST(LayerTest, GlyphQuadsClippedToTheBand) {
  GlyphList glyphs = {quad_at(-50, 10),  // before the start index: untouched
                      quad_at(100, 10),  // top exactly on the bottom edge: dropped
                      quad_at(10, 10),  // bottom exactly on the top edge: dropped
                      quad_at(16, 10),  // upper 4 px above the band: keeps 6 px, lower 60 % of rows
                      quad_at(95, 10),  // lower 5 px below: keeps the upper half
                      quad_at(40, 0),  // no height: dropped
                      quad_at(50, 10)};  // inside
  clip_glyph_quads_to_band(glyphs, 1, 20, 100);
  ASSERT_EQ(glyphs.size(), 4u);
  EXPECT_FLOAT_EQ(glyphs[0].dest[1], -50);
  EXPECT_FLOAT_EQ(glyphs[1].dest[1], 20);
  EXPECT_FLOAT_EQ(glyphs[1].dest[3], 6);
  // The quad spans 16 to 26 and loses 4 of its 10 px, so v starts at 0.2 + 0.5 * 0.4 = 0.4.
  EXPECT_FLOAT_EQ(glyphs[1].uv[1], 0.2f + 0.5f * 0.4f);
  EXPECT_FLOAT_EQ(glyphs[1].uv[3], 0.7f);
  EXPECT_FLOAT_EQ(glyphs[1].dest[0], 3);  // x, w, u and colour untouched
  EXPECT_FLOAT_EQ(glyphs[1].uv[0], 0.1f);
  EXPECT_FLOAT_EQ(glyphs[2].dest[3], 5);
  // Half of 95 to 105 is left, so v now ends at 0.45.
  EXPECT_FLOAT_EQ(glyphs[2].uv[3], 0.2f + 0.5f * 0.5f);
  EXPECT_FLOAT_EQ(glyphs[3].dest[1], 50);
  EXPECT_FLOAT_EQ(glyphs[3].uv[3], 0.7f);
}

TEST(LayerTest, PanelsClippedToTheBand) {
  PanelList panels = {panel_at(500, 10),  // before the start index
                      panel_at(19.995f, 10),  // cut by 0.005: keeps corners and border
                      panel_at(19, 10),  // cut by 1: square, no border
                      panel_at(100, 10),  // outside
                      panel_at(50, -3),  // negative height
                      panel_at(95, 10)};  // cut at the bottom
  clip_panels_to_band(panels, 1, 20, 100);
  // The panels at y 100 and with height -3 are gone; the rest keep their order.
  ASSERT_EQ(panels.size(), 4u);
  EXPECT_FLOAT_EQ(panels[0].rect[1], 500);
  EXPECT_FLOAT_EQ(panels[1].params[0], 6);
  EXPECT_FLOAT_EQ(panels[1].params[1], 1);
  EXPECT_FLOAT_EQ(panels[1].rect[1], 20);
  EXPECT_FLOAT_EQ(panels[2].params[0], 0);
  EXPECT_FLOAT_EQ(panels[2].params[1], 0);
  EXPECT_FLOAT_EQ(panels[2].rect[3], 9);
  EXPECT_FLOAT_EQ(panels[3].rect[3], 5);
  EXPECT_FLOAT_EQ(panels[3].params[0], 0);

  // Rectangle and radius are changed in place: 90 to 110 becomes 90 to 100, and the cut squares
  // the corners.
  UiRect r{0, 90, 10, 20};
  float radius = 4;
  EXPECT_TRUE(clip_rect_to_band(r, radius, 0, 100));
  EXPECT_FLOAT_EQ(r.h, 10);
  EXPECT_FLOAT_EQ(radius, 0);
  r = {0, 100, 10, 20};
  EXPECT_FALSE(clip_rect_to_band(r, radius, 0, 100));
}

}  // namespace
