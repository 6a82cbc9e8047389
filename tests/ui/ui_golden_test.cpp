// Widgets and icons drawn by the panel renderer on llvmpipe, in the light and
// the dark palette, compared with golden pictures. The first scenes hold only
// panels, so they depend on the toolkit's geometry and colours alone; the
// labelled ones add the text renderer on the UI font as the window sets it up
// (the sans face with the Chinese fallback at 24 px, base size 1), with the
// glyphs drawn after the panels of the same frame.

#include "render/font_atlas.h"
#include "render/font_discovery.h"
#include "render/ui_renderer.h"
#include "render/ui_text_renderer.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"
#include "tests/ui/ui_test_util.h"
#include "ui/toolkit/ui_icons.h"
#include "ui/toolkit/ui_text_edit.h"
#include "ui/toolkit/ui_widgets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using namespace korvel::ui;
using korvel::render::UiRenderer;
using korvel::render::UiTextRenderer;

class UiGoldenTest : public uitest::ToolkitState, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ToolkitState::SetUp();
    ASSERT_TRUE(gpu.ok) << gpu.error;
    std::string error;
    ASSERT_TRUE(UiRenderer::create(renderer, gpu.device, error)) << error;
    ASSERT_TRUE(atlas.init(korvel::render::default_ui_font_path(),
                           korvel::render::fallback_font_paths(), 24, error))
        << error;
    atlas.set_base_size(1);
    ASSERT_TRUE(UiTextRenderer::create(text, gpu.device, atlas, error)) << error;
    use_dark_palette(GetParam());
  }
  void TearDown() override {
    UiTextRenderer::destroy(text);
    UiRenderer::destroy(renderer);
    ToolkitState::TearDown();
  }

  // The window background, the panels, then the glyphs over them.
  std::vector<std::uint8_t> draw(const PanelList& panels, const GlyphList& glyphs = {}, int w = 200,
                                 int h = 120) {
    qmtest::OffscreenTarget target(w, h);
    const UiColor& bg = palette(UiRole::window_background);
    target.clear(bg.r, bg.g, bg.b, 1);
    UiRenderer::render(renderer, target.target(), w, h, panels);
    UiTextRenderer::render(text, target.target(), w, h, glyphs);
    return target.read_rgba();
  }

  // Runs a scene twice with the pointer at (x, y) and keeps the second frame's
  // lists: hover goes to what lay under the pointer in the frame before.
  void two_frames(float x, float y, const std::function<void(PanelList&, GlyphList&)>& scene) {
    for (int frame = 0; frame < 2; ++frame) {
      panels.clear();
      glyphs.clear();
      input.begin_frame(uitest::at(x, y), UiNavKey::None);
      scene(panels, glyphs);
    }
  }
  std::string name(const char* scene) const {
    return std::string(scene) + (GetParam() ? "_dark" : "_light");
  }

  qmtest::TempHome home;
  qmtest::TestGpu gpu;
  std::unique_ptr<UiRenderer> renderer;
  korvel::render::FontAtlas atlas;
  std::unique_ptr<UiTextRenderer> text;
  UiInput input;
  PanelList panels;
  GlyphList glyphs;
};

TEST_P(UiGoldenTest, Widgets) {
  PanelList p;
  draw_card(p, {6, 6, 188, 108});
  draw_button_background(p, {16, 16, 50, 22}, UiWidgetState::Normal, true);
  draw_button_background(p, {74, 16, 50, 22}, UiWidgetState::Hover, false);
  draw_button_background(p, {132, 16, 50, 22}, UiWidgetState::Disabled, false);
  draw_toggle_switch(p, {16, 48, 36, 20}, true, UiWidgetState::Normal);
  draw_toggle_switch(p, {60, 48, 36, 20}, false, UiWidgetState::Normal);
  focus_ring_visible = true;
  draw_button_background(p, {108, 48, 50, 20}, UiWidgetState::Focused, false);
  draw_scrollbar(p, {176, 46, 6, 60}, 0.3f, 0.35f, UiWidgetState::Hover);
  draw_text_field_frame(p, {16, 78, 90, 26}, true);
  p.push_back(make_panel(30, 82, 30, 18, 2, with_alpha(palette(UiRole::accent), 0.25f)));
  draw_text_caret(p, {61, 82, 2, 18}, 1);
  draw_list_row(p, {112, 76, 60, 30}, false, true, UiWidgetState::Normal, 0);
  draw_chevron(p, 162, 58, 8, palette(UiRole::text_secondary), false);
  EXPECT_TRUE(qmtest::matches_golden(qmtest::golden_dir("ui"), name("widgets"), draw(p), 200, 120));
}

TEST_P(UiGoldenTest, Icons) {
  PanelList p;
  const UiColor tiles[] = {palette(UiRole::accent), palette(UiRole::success),
                           palette(UiRole::warning), palette(UiRole::purple),
                           palette(UiRole::danger)};
  for (int k = 0; k < 14; ++k) {
    const float x = 4 + static_cast<float>(k % 7) * 28, y = 4 + static_cast<float>(k / 7) * 28;
    draw_icon_tile(p, {x, y, 24, 24}, tiles[k % 5], static_cast<TileIcon>(k));
  }
  const UiColor ink = palette(UiRole::text_secondary), bg = palette(UiRole::window_background);
  for (int k = 0; k < 8; ++k)
    draw_sidebar_icon(p, static_cast<SidebarIcon>(k),
                      {2 + static_cast<float>(k) * 24.5f, 60, 24, 24}, ink, bg);
  for (int k = 0; k < 7; ++k)
    draw_toolbar_icon(p, static_cast<ToolbarIcon>(k), {4 + static_cast<float>(k) * 28, 90, 24, 24},
                      ink, bg);
  EXPECT_TRUE(qmtest::matches_golden(qmtest::golden_dir("ui"), name("icons"), draw(p), 200, 120));
}

TEST_P(UiGoldenTest, LabelledButtonsAndChip) {
  // The pointer rests on "Cancel", so it is the hovered one of the two plain buttons.
  two_frames(150, 20, [&](PanelList& p, GlyphList& g) {
    draw_push_button(atlas, input, p, g, 1, {8, 8, 88, 28}, "Connect", true, true);
    draw_push_button(atlas, input, p, g, 2, {104, 8, 88, 28}, "Cancel", false, true);
    draw_push_button(atlas, input, p, g, 3, {8, 44, 88, 28}, "Close", false, true);
    draw_push_button(atlas, input, p, g, 4, {104, 44, 88, 28}, "Retry", false, false);
    draw_chip_button(atlas, input, p, g, 5, 8, 82, "New host", true, true);
  });
  EXPECT_TRUE(qmtest::matches_golden(qmtest::golden_dir("ui"), name("text_buttons"),
                                     draw(panels, glyphs, 200, 120), 200, 120));
}

TEST_P(UiGoldenTest, MenuItems) {
  // The reserve keeps the elided label clear of the check mark's box, which
  // starts 26 px before the item's right edge while the label starts 12 px in.
  draw_popup_background(panels, {6, 6, 148, 84});
  draw_menu_item(atlas, panels, glyphs, "Copy", {10, 10, 140, 24}, 40, UiWidgetState::Normal,
                 false);
  draw_menu_item(atlas, panels, glyphs, "Word wrap", {10, 36, 140, 24}, 40, UiWidgetState::Hover,
                 true);
  draw_menu_separator(panels, 16, 63, 128);
  draw_menu_item(atlas, panels, glyphs, "Show hidden files", {10, 64, 140, 24}, 40,
                 UiWidgetState::Normal, true);
  EXPECT_TRUE(qmtest::matches_golden(qmtest::golden_dir("ui"), name("text_menu"),
                                     draw(panels, glyphs, 160, 96), 160, 96));
}

TEST_P(UiGoldenTest, TextFieldsWithCaretAndSelection) {
  // "example" selected with the caret at its end; then Chinese text with the
  // caret after the second character; then a password with the caret at the end.
  std::string address = "root@example.org", chinese = "连接到主机", secret = "hunter2";
  TextEditState selected{12, 5, 0}, after_two{6, -1, 0}, at_end{7, -1, 0};
  auto field = [&](std::uint64_t id, const UiRect& r, std::string& value, TextEditState& state,
                   bool password) {
    draw_text_field_frame(panels, r, true);
    input.interact(id, r, true, false, UiCursor::IBeam);
    draw_text_field(atlas, input, id, r, value, state, panels, glyphs, password, 0.58f);
  };
  input.begin_frame(UiFrameInput::outside(), UiNavKey::None);
  field(1, {8, 6, 184, 32}, address, selected, false);
  field(2, {8, 44, 184, 32}, chinese, after_two, false);
  field(3, {8, 82, 184, 32}, secret, at_end, true);
  EXPECT_TRUE(qmtest::matches_golden(qmtest::golden_dir("ui"), name("text_fields"),
                                     draw(panels, glyphs, 200, 120), 200, 120));
}

TEST_P(UiGoldenTest, ChineseLabels) {
  two_frames(150, 20, [&](PanelList& p, GlyphList& g) {
    draw_push_button(atlas, input, p, g, 1, {8, 8, 88, 28}, "连接", true, true);
    draw_push_button(atlas, input, p, g, 2, {104, 8, 88, 28}, "取消", false, true);
    draw_chip_button(atlas, input, p, g, 3, 8, 44, "新建主机", true, true);
  });
  draw_popup_background(panels, {6, 80, 188, 34});
  draw_menu_item(atlas, panels, glyphs, "显示隐藏文件", {10, 84, 180, 26}, 30, UiWidgetState::Hover,
                 true);
  EXPECT_TRUE(qmtest::matches_golden(qmtest::golden_dir("ui"), name("text_chinese"),
                                     draw(panels, glyphs, 200, 120), 200, 120));
}

TEST_P(UiGoldenTest, HyphenOfAGroupPillIsInkedAtEveryOffset) {
  // Group pills write at 0.4992, where a hyphen is just under one pixel high:
  // "prod-web" showed as "prod web" at the offsets where it missed every pixel
  // centre. One line per eighth of a pixel.
  const float scale = 0.4992f;
  const float dash_left = 10 + measure_text(atlas, "a", false, false, scale);
  const float dash_width = measure_text(atlas, "-", false, false, scale);
  const UiColor ink = palette(UiRole::text_secondary);
  constexpr int kLines = 8, kW = 80, kH = kLines * 14 + 8;
  auto top = [](int line) { return 4 + 14.0f * static_cast<float>(line) + line / 8.0f; };
  for (int line = 0; line < kLines; ++line)
    draw_text_in_box(atlas, "a-b", 10, top(line), 60, 12, ink, glyphs, TextAlign::Left, 0, false,
                     false, scale);
  const std::vector<std::uint8_t> rgba = draw({}, glyphs, kW, kH);
  const UiColor& bg = palette(UiRole::window_background);
  const auto channel = [](float v) { return static_cast<int>(std::lround(v * 255)); };
  for (int line = 0; line < kLines; ++line) {
    int strongest = 0;
    const int y0 = static_cast<int>(top(line));
    for (int y = y0; y < y0 + 12; ++y) {
      for (int x = static_cast<int>(std::ceil(dash_left + dash_width * 0.3f));
           x < static_cast<int>(dash_left + dash_width * 0.7f); ++x) {
        const qmtest::Rgba px = qmtest::pixel_at(rgba, kW, x, y);
        strongest =
            std::max(strongest, std::abs(px.r - channel(bg.r)) + std::abs(px.g - channel(bg.g)) +
                                    std::abs(px.b - channel(bg.b)));
      }
    }
    EXPECT_GT(strongest, 60) << "line " << line << " at y " << top(line);
  }
}

INSTANTIATE_TEST_SUITE_P(Palettes, UiGoldenTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? std::string("Dark") : std::string("Light");
                         });

}  // namespace
