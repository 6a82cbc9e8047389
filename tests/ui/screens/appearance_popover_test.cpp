// The appearance popover without a window: its geometry, the font pickers it
// opens (a click on an entry writes the row, a click outside closes the list,
// the next one the popover), the size steppers and the theme list.

#include "ui/screens/appearance_popover.h"

#include <gtest/gtest.h>

#include "app/host/shell_state.h"
#include "render/terminal_theme.h"
#include "tests/ui/screens/hosts_test_util.h"

namespace {

using namespace korvel::ui;

constexpr UiRect kWindow{0, 0, 1280, 800};
const FontList kMono = {{"Alpha Mono", "/fonts/alpha.ttf"}, {"Beta Mono", "/fonts/beta.ttf"}};
const FontList kAll = {{"Alpha Sans", "/fonts/alpha-sans.ttf"}};

std::string row_value(const UiShellModel& m, const std::string& label) {
  for (const auto& r : m.state.settings)
    if (r.label == label) return r.value;
  return "<none>";
}

class AppearancePopover : public uitest::ToolkitState {
 protected:
  std::unique_ptr<korvel::render::FontAtlas> font = uitest::make_mono_atlas();
  hoststest::English english;
  UiShellModel model{[] {
    UiShellState s;
    s.settings = korvel::app::make_settings_table();
    s.appearance_open = true;
    s.appearance_anchor = {1100, 8, 28, 28};
    return s;
  }()};
  hoststest::Frames frames{model, [this](UiShellModel& m, PanelList& p, GlyphList& g) {
                             m.frame_input = m.input.frame_input;
                             if (m.state.appearance_open)
                               draw_appearance_popover(m, kWindow, m.input.frame_input, true, kMono,
                                                       kAll, *font, p, g);
                           }};
  // The popover sits at x 828, top 42; its column at x 840.
  AppearancePopoverLayout layout = appearance_popover_layout(
      kWindow, {1100, 8, 28, 28}, korvel::render::terminal_themes().size());
};

TEST(AppearanceLayout, ListRowsAndHeight) {
  struct Case {
    float window_h;
    std::size_t themes;
  };
  // A small window keeps three rows; a tall one one per theme.
  const Case cases[] = {{800, 45}, {300, 45}, {2000, 45}, {2000, 2}};
  for (const Case& c : cases) {
    const auto l = appearance_popover_layout({0, 0, 1280, c.window_h}, {1100, 8, 28, 28}, c.themes);
    const float top = 42;
    const float room = std::max(c.window_h - (top + 262) - 20, 126.0f);
    std::int32_t want = std::min(std::max(static_cast<std::int32_t>(room / 42), 3),
                                 std::max(static_cast<std::int32_t>(c.themes), 3));
    EXPECT_EQ(l.list_rows, want) << c.window_h;
    EXPECT_FLOAT_EQ(l.popover.h, 42.0f * static_cast<float>(want) + 274) << c.window_h;
    EXPECT_FLOAT_EQ(l.popover.x, 828);
    EXPECT_FLOAT_EQ(l.popover.y, top);
  }
  // The left edge stays 8 px inside the window.
  EXPECT_FLOAT_EQ(appearance_popover_layout(kWindow, {10, 8, 28, 28}, 45).popover.x, 8);
}

TEST_F(AppearancePopover, PickerWritesTheRowAndOutsideClicksCloseListThenPopover) {
  frames.click(900, 42 + 12 + 22 + 17);  // the terminal font button
  EXPECT_TRUE(model.state.terminal_font_picker_open);
  // The list under the button: entry 0 "System default", entry 1 "Alpha Mono", ...
  const float list_top = 42 + 12 + 22 + 34 + 4;
  frames.click(900, list_top + 4 + 30 * 2 + 15);  // "Beta Mono"
  EXPECT_EQ(row_value(model, "终端字型"), "/fonts/beta.ttf");
  EXPECT_TRUE(model.settings_dirty);
  EXPECT_FALSE(model.state.terminal_font_picker_open);

  // With a list open the theme rows do not react.
  frames.click(900, 42 + 12 + 22 + 17);
  ASSERT_TRUE(model.state.terminal_font_picker_open);
  const std::string theme = row_value(model, "终端主题");
  frames.click(900, layout.list.y + 26 + 21);
  EXPECT_EQ(row_value(model, "终端主题"), theme);
  EXPECT_FALSE(model.state.terminal_font_picker_open);  // that click was outside the list
  EXPECT_TRUE(model.state.appearance_open);
  frames.click(200, 600);  // outside the popover
  EXPECT_FALSE(model.state.appearance_open);
}

TEST_F(AppearancePopover, SizeSteppersAndThemeRows) {
  // Terminal size row: y = 42 + 12 + 64 = 118, 30 high; "−" at x 840 + 276 - 96.
  const float minus_x = 840 + 276 - 96 + 14, plus_x = 840 + 276 - 28 + 14;
  frames.click(plus_x, 118 + 15);
  EXPECT_EQ(row_value(model, "终端字体大小"), "15");
  for (const char* v : {"8", "40"}) {
    for (std::size_t i = 0; i < model.state.settings.size(); ++i)
      if (model.state.settings[i].label == "终端字体大小") model.state.settings[i].value = v;
    frames.click(minus_x, 118 + 15);
    frames.click(plus_x, 118 + 15);
  }
  // At 8 "−" did nothing and "+" gave 9; at 40 "−" gave 39 and "+" 40.
  EXPECT_EQ(row_value(model, "终端字体大小"), "40");
  // UI size row: y = 118 + 44 + 64 = 226.
  frames.click(minus_x, 226 + 15);
  EXPECT_EQ(row_value(model, "界面字号"), "13");

  // The first dark theme row.
  const int first_dark = korvel::render::theme_indices_by_lightness(false).at(1);
  model.settings_dirty = false;
  frames.click(900, layout.list.y + 26 + 42 + 21);
  EXPECT_EQ(row_value(model, "终端主题"), std::to_string(first_dark));
  EXPECT_TRUE(model.settings_dirty);
}

TEST_F(AppearancePopover, DisplayNames) {
  EXPECT_EQ(font_display_name(kMono, ""), "System default");
  EXPECT_EQ(font_display_name(kMono, "/fonts/gone.ttf"), "System default");
  EXPECT_EQ(font_display_name(kMono, "/fonts/alpha.ttf"), "Alpha Mono");
}

TEST_F(AppearancePopover, PickerListKeepsThreeRowsNearTheBottom) {
  model.state.terminal_font_picker_open = true;
  PanelList p;
  GlyphList g;
  FontList many;
  for (int i = 0; i < 40; ++i)
    many.push_back({"Font " + std::to_string(i), "/f/" + std::to_string(i)});
  model.input.begin_frame(uitest::at(0, 0), UiNavKey::None);
  PopoverContext ctx{model.input, true, {0, 0, 800, 200}, p, g, model.layer_breaks, 0, 0, 0,
                     0,           *font};
  bool open = true;
  float scroll[2] = {0, 0};
  draw_terminal_font_picker(ctx, {10, 170, 276, 34}, many, "", 1, 100, scroll, open, model);
  // The list surface is the first panel after the layer break: 3 rows + 8.
  ASSERT_FALSE(p.empty());
  EXPECT_FLOAT_EQ(p.front().rect[3], 3 * 30 + 8);
  // Wheel inside the list scrolls it; outside it does not.
  PopoverContext wheel{model.input, true, {0, 0, 800, 200}, p, g, model.layer_breaks, 0, -60, 20,
                       220,         *font};
  model.input.begin_frame(uitest::at(20, 220), UiNavKey::None);
  draw_terminal_font_picker(wheel, {10, 170, 276, 34}, many, "", 1, 100, scroll, open, model);
  EXPECT_FLOAT_EQ(scroll[0], 60);
  wheel.mouse_y = 10;
  model.input.begin_frame(uitest::at(20, 10), UiNavKey::None);
  draw_terminal_font_picker(wheel, {10, 170, 276, 34}, many, "", 1, 100, scroll, open, model);
  EXPECT_FLOAT_EQ(scroll[0], 60);
}

}  // namespace
