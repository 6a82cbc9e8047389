// Widgets through the draw lists they append and the results they return,
// frame by frame with scripted input; icons by the shapes they append.

#include "ui/toolkit/ui_widgets.h"
#include "tests/ui/ui_test_util.h"
#include "ui/toolkit/ui_icons.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace {

using namespace korvel::ui;
using uitest::at;
using uitest::press;
using uitest::release;

UiColor fill_of(const PanelInstance& p) { return {p.fill1[0], p.fill1[1], p.fill1[2], p.fill1[3]}; }
UiColor border_of(const PanelInstance& p) {
  return {p.border[0], p.border[1], p.border[2], p.border[3]};
}
UiColor color_of(const GlyphQuad& q) { return {q.color[0], q.color[1], q.color[2], q.color[3]}; }

void expect_color(const UiColor& got, const UiColor& want, const char* what) {
  EXPECT_NEAR(got.r, want.r, 1e-6) << what;
  EXPECT_NEAR(got.g, want.g, 1e-6) << what;
  EXPECT_NEAR(got.b, want.b, 1e-6) << what;
  EXPECT_NEAR(got.a, want.a, 1e-6) << what;
}

// The input state lasts for the whole test while begin empties the lists, so a press in one frame
// can become a click in the next, and a size check counts the shapes of one frame.
class WidgetTest : public uitest::ToolkitState {
 protected:
  std::unique_ptr<korvel::render::FontAtlas> atlas = uitest::make_mono_atlas();
  UiInput in;
  PanelList panels;
  GlyphList glyphs;

  // Call it once before each scripted frame is drawn. Tests that draw without it clear panels by
  // hand.
  void begin(const UiFrameInput& f, UiNavKey key = UiNavKey::None) {
    panels.clear();
    glyphs.clear();
    in.begin_frame(f, key);
  }
};

TEST_F(WidgetTest, PanelBuilderAndGeometry) {
  const PanelInstance p = make_panel(1, 2, 3, 4, 5, {0.1f, 0.2f, 0.3f, 0.4f});
  EXPECT_FLOAT_EQ(p.rect[3], 4);
  EXPECT_FLOAT_EQ(p.params[0], 5);
  EXPECT_FLOAT_EQ(p.params[1] + p.params[2] + p.params[3] + p.extra[0] + p.extra[1], 0);
  EXPECT_EQ(0, std::memcmp(p.fill0, p.fill1, sizeof p.fill0));
  EXPECT_FLOAT_EQ(p.border[3] + p.shadow[3], 0);
  // The insets go left, top, right, bottom: the width is 100 - 1 - 3 = 96 and the height 50 - 2 -
  // 4 = 44.
  const UiRect r = inset_rect({10, 20, 100, 50}, 1, 2, 3, 4);
  EXPECT_FLOAT_EQ(r.x, 11);
  EXPECT_FLOAT_EQ(r.y, 22);
  EXPECT_FLOAT_EQ(r.w, 96);
  EXPECT_FLOAT_EQ(r.h, 44);
  EXPECT_FLOAT_EQ(text_box_content_rect({10, 0, 100, 5}).w, 76);
  const UiRect c = close_button_rect({10, 20, 100, 50});
  EXPECT_FLOAT_EQ(c.x, 80);
  EXPECT_FLOAT_EQ(c.y, 27);
  EXPECT_FLOAT_EQ(c.w, 30);
}

TEST_F(WidgetTest, SmoothedValueSteps) {
  // The target comes first, then the current value. A step covers the given fraction of the gap,
  // so a fraction of 1 lands on 10 at once.
  SmoothedValue v{10, 0};
  step_smoothed_value(v, 1);
  EXPECT_FLOAT_EQ(v.current, 10);
  // A step closes a quarter of what is left: 0.25 + 0.75 * 0.25 = 0.4375. Without the final snap
  // the value would creep on for many more steps.
  v = {1, 0};
  step_smoothed_value(v, 0.25f);
  EXPECT_FLOAT_EQ(v.current, 0.25f);
  step_smoothed_value(v, 0.25f);  // 0.4375: 0.5625 left
  step_smoothed_value(v, 0.25f);  // 0.578125: 0.42 left
  EXPECT_LT(v.current, 1);
  step_smoothed_value(v, 0.25f);  // 0.68...: under 0.4 left, snaps
  EXPECT_FLOAT_EQ(v.current, 1);
}

TEST_F(WidgetTest, ScalePanelsAboutAPoint) {
  panels.push_back(make_panel(0, 0, 10, 10, 2, {}));
  panels.push_back(make_panel(10, 10, 20, 10, 4, {}));
  // Scaling starts at index 1, so shapes appended earlier stay as they are. About (20, 15) the
  // left edge goes to 20 + (10 - 20) * 0.5 = 15 and the top to 15 + (10 - 15) * 0.5 = 12.5.
  scale_panels_about(panels, 1, 20, 15, 0.5f);
  EXPECT_FLOAT_EQ(panels[0].rect[2], 10);
  EXPECT_FLOAT_EQ(panels[1].rect[0], 15);
  EXPECT_FLOAT_EQ(panels[1].rect[1], 12.5f);
  EXPECT_FLOAT_EQ(panels[1].rect[2], 10);
  EXPECT_FLOAT_EQ(panels[1].params[0], 2);
}

TEST_F(WidgetTest, PrimitivesShapes) {
  draw_chevron(panels, 50, 50, 10, {1, 1, 1, 1}, false);
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_FLOAT_EQ(panels[0].rect[0] + panels[0].rect[2] / 2, 50 - 3.2f);
  EXPECT_FLOAT_EQ(panels[0].extra[1], std::numbers::pi_v<float> / 4);
  EXPECT_FLOAT_EQ(panels[1].extra[1], -std::numbers::pi_v<float> / 4);
  EXPECT_FLOAT_EQ(panels[0].params[0], 0.75f);  // pill: half the thickness
  panels.clear();
  // The ring is a full disc with a smaller one on top: radius 8 - 2 = 6, so 12 wide. The hole is
  // painted, so the caller has to pass the colour that lies behind the ring.
  draw_ring(panels, 10, 10, 8, 2, {1, 0, 0, 1}, {0, 0, 1, 1});
  EXPECT_FLOAT_EQ(panels[1].rect[2], 12);
  EXPECT_FLOAT_EQ(panels[1].params[0], 6);
  panels.clear();
  draw_rect_outline(panels, 0, 0, 5, 5, 1, 2, {1, 0, 0, 1});
  EXPECT_FLOAT_EQ(panels[0].fill0[3], 0);
  EXPECT_FLOAT_EQ(panels[0].params[1], 2);
  EXPECT_FLOAT_EQ(panels[0].border[0], 1);
}

TEST_F(WidgetTest, DisabledPushButton) {
  const UiRect r{10, 10, 100, 30};
  // Hover, press and release over the button, with Tab in each frame: neither pointer nor keyboard
  // may reach a disabled button. The checks after the loop see the release frame alone, since
  // begin emptied the lists before it.
  for (int f = 0; f < 3; ++f) {
    begin(f == 1 ? press(20, 20) : f == 2 ? release(20, 20) : at(20, 20), UiNavKey::Tab);
    EXPECT_FALSE(draw_push_button(*atlas, in, panels, glyphs, 1, r, "OK", false, false));
  }
  EXPECT_EQ(in.focused_id, 0u);
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_FLOAT_EQ(panels[0].shadow[3], 0);
  EXPECT_FLOAT_EQ(panels[0].params[2], 0);
  EXPECT_FLOAT_EQ(panels[0].border[3], 0.3f);
  EXPECT_FLOAT_EQ(panels[0].fill0[3], 0.4f);
  ASSERT_EQ(glyphs.size(), 2u);
  expect_color(color_of(glyphs[0]), palette(UiRole::text_tertiary), "label");
}

TEST_F(WidgetTest, PushButtonClicksAndFocusRingComesFirst) {
  const UiRect r{10, 10, 100, 30};
  // A click takes two frames: the press returns false, and the release over the same button
  // returns true.
  begin(press(20, 20));
  EXPECT_FALSE(draw_push_button(*atlas, in, panels, glyphs, 1, r, "Go", true, true));
  begin(release(20, 20));
  EXPECT_TRUE(draw_push_button(*atlas, in, panels, glyphs, 1, r, "Go", true, true));
  expect_color(color_of(glyphs[0]), palette(UiRole::text_on_accent), "primary label");
  EXPECT_FLOAT_EQ(panels[0].params[1], 0);  // primary: no border
  EXPECT_GT(panels[0].fill0[0], panels[0].fill1[0] - 1e-6f);
  begin(at(500, 500), UiNavKey::Tab);
  draw_push_button(*atlas, in, panels, glyphs, 1, r, "Go", false, true);
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_FLOAT_EQ(panels[0].params[1], 2);  // the ring, then the button over it
  EXPECT_FLOAT_EQ(panels[0].rect[0], 7);
  EXPECT_FLOAT_EQ(panels[0].params[0], 10);
  expect_color(border_of(panels[0]), with_alpha(palette(UiRole::accent), 0.52f), "ring");
  EXPECT_FLOAT_EQ(panels[1].params[1], 1);
}

TEST_F(WidgetTest, PushButtonSize) {
  // An empty label still gets the minimum of 88. With 32 of padding, a label has to be wider than
  // 56 before the result leaves that minimum, hence the long string below.
  EXPECT_FLOAT_EQ(push_button_size(*atlas, ""), 88);
  const std::string label(200, 'x');  // about 77 wide at 0.58 of the 16 px base
  EXPECT_FLOAT_EQ(push_button_size(*atlas, label),
                  measure_text(*atlas, label, true, false, 0.58f) + 32);
}

// Neutral buttons get lighter in the dark palette only, and primary ones do not get lighter on
// hover in either. Hover and press must leave alpha alone.
TEST_F(WidgetTest, ButtonStateColours) {
  const UiColor base{0.5f, 0.5f, 0.5f, 0.8f};
  struct Case {
    int dark;
    bool primary;
    UiWidgetState state;
    bool lighter;
  } cases[] = {
      {1, false, UiWidgetState::Hover, true},   {1, true, UiWidgetState::Hover, false},
      {0, false, UiWidgetState::Hover, false},  {0, true, UiWidgetState::Hover, false},
      {1, false, UiWidgetState::Pressed, true}, {0, false, UiWidgetState::Pressed, false},
  };
  for (const Case& c : cases) {
    use_dark_palette(c.dark == 1);
    const UiColor got = button_state_color(base, c.state, c.primary);
    EXPECT_EQ(got.r > base.r, c.lighter) << c.dark << c.primary;
    EXPECT_FLOAT_EQ(got.a, 0.8f);
  }
  // Set again so that the exact numbers below do not depend on the last case in the table. Pressed
  // takes off 9 %: 0.5 - 0.045 = 0.455. Disabled halves alpha, 0.8 to 0.4.
  use_dark_palette(false);
  EXPECT_FLOAT_EQ(button_state_color(base, UiWidgetState::Pressed, false).r, 0.5f - 0.5f * 0.09f);
  EXPECT_FLOAT_EQ(button_state_color(base, UiWidgetState::Disabled, false).a, 0.4f);
  EXPECT_EQ(button_state_color(base, UiWidgetState::Focused, false), base);
}

// The ring is appended last here, over the button and its cross, whereas a push button has its
// ring beneath it. Changing the drawing order shifts the indices checked below.
TEST_F(WidgetTest, SheetCloseButtonRingGoesOnTop) {
  const UiRect sheet{100, 0, 300, 400};
  auto frame = [&](const UiFrameInput& f, UiNavKey key = UiNavKey::None) {
    begin(f, key);
    draw_sheet_frame(sheet, "Title", "Sub", 5, *atlas, in, panels, glyphs);
  };
  frame(at(-100, -100));
  frame(at(-100, -100), UiNavKey::Tab);
  ASSERT_EQ(panels.size(), 6u);  // background, hairline, button, two bars, ring
  EXPECT_FLOAT_EQ(panels[5].params[1], 2);
  EXPECT_FLOAT_EQ(panels[2].rect[0], 360);
  frame(at(370, 25));  // hot: stronger fill, primary-coloured cross
  frame(at(370, 25));
  expect_color(fill_of(panels[2]),
               mix(palette(UiRole::window_background), palette(UiRole::text_primary), 0.16f),
               "hot fill");
  expect_color(fill_of(panels[3]), palette(UiRole::text_primary), "cross");
  frame(press(370, 25));
  frame(release(370, 25));
  // The sheet's caller learns of the close click from the input state, by the id it passed in,
  // once the frame is drawn.
  EXPECT_TRUE(in.clicked(5));
}

TEST_F(WidgetTest, ChipButton) {
  begin(press(5, 5));
  // Starts as true, so the check proves that the call writes false on the press frame and does not
  // just leave the variable alone.
  bool clicked = true;
  const float w = draw_chip_button(*atlas, in, panels, glyphs, 3, 0, 0, "ab", true, true, &clicked);
  EXPECT_FLOAT_EQ(w, 30 + measure_text(*atlas, "ab", false, false, 0.58f) + 32);
  EXPECT_FALSE(clicked);
  // small card, pressed fill, two plus bars, two chevron bars
  EXPECT_EQ(panels.size(), 6u);
  begin(release(5, 5));
  // Both flags differ from the press frame, yet the click arrives: the id, 3, ties press and
  // release together, and (5, 5) is inside the chip both times.
  draw_chip_button(*atlas, in, panels, glyphs, 3, 0, 0, "ab", false, false, &clicked);
  EXPECT_TRUE(clicked);
}

TEST_F(WidgetTest, ListRows) {
  const UiRect r{0, 0, 200, 40};
  // Selection wins over hover: the fill is the surface with 13 % accent mixed in, although the
  // state is Hover.
  draw_list_row(panels, r, true, true, UiWidgetState::Hover, 16);
  ASSERT_EQ(panels.size(), 1u);  // the first row has no separator
  expect_color(fill_of(panels[0]), mix(palette(UiRole::surface), palette(UiRole::accent), 0.13f),
               "selected");
  panels.clear();
  draw_list_row(panels, r, false, false, UiWidgetState::Normal, 0);
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_FLOAT_EQ(panels[0].rect[2], 200);  // inset 0: full width
  panels.clear();
  focus_ring_visible = true;
  draw_list_row(panels, r, false, false, UiWidgetState::Focused, 16);
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_FLOAT_EQ(panels[0].rect[0], 16);
  EXPECT_FLOAT_EQ(panels[1].rect[0], -1);  // ring around (2, 2, 196, 36)
}

TEST_F(WidgetTest, MenuItemElidesAndChecks) {
  const UiRect r{0, 0, 100, 28};
  // The 40 is kept free of the label, which leaves 100 - 40 = 60 for it. The result is the width
  // of the check mark, not of the label.
  const float w = draw_menu_item(*atlas, panels, glyphs, "a very long label indeed", r, 40,
                                 UiWidgetState::Hover, true);
  ASSERT_EQ(panels.size(), 1u);
  expect_color(fill_of(panels[0]), palette(UiRole::accent), "highlight");
  const std::string shown =
      elide_text_end(*atlas, "a very long label indeed", 60, false, false, 0.58f);
  EXPECT_FLOAT_EQ(w, measure_text(*atlas, "\xE2\x9C\x93", true, false, 0.58f));
  expect_color(color_of(glyphs.back()), palette(UiRole::text_on_accent), "check");
  // The expected count comes from drawing the shortened label alone into a second list. The item
  // must add one glyph more, the check mark, and add it last.
  GlyphList label;
  draw_text_in_box(*atlas, shown, 12, 0, 60, 28, palette(UiRole::text_on_accent), label,
                   TextAlign::Left, 0, false, false, 0.58f);
  EXPECT_EQ(glyphs.size(), label.size() + 1);
  panels.clear();
  draw_menu_separator(panels, 0, 10.6f, 50);
  EXPECT_FLOAT_EQ(panels[0].rect[1], 11);
}

TEST_F(WidgetTest, ScrollbarThumb) {
  const UiRect r{0, 100, 8, 200};
  struct Case {
    // Both inputs are fractions of the whole track, 200 high from y = 100. Position is capped at 1
    // - visible, so the thumb never leaves the track. In the last case y is 100 + 200 * 0.375 =
    // 175, and 0.375 is half of the free 0.75.
    float visible, position, thumb_y, thumb_h;
  } cases[] = {
      {0, 0, 100, 10},  // at least 5 % of the track
      {2, 0.5f, 100, 200},  // above 1 fills the track
      {0.5f, 0.9f, 200, 100},  // beyond the room: pinned to the bottom
      {0.5f, -1, 100, 100},  // negative: pinned to the top
      {0.25f, 0.375f, 175, 50},  // half way
  };
  for (const Case& c : cases) {
    panels.clear();
    draw_scrollbar(panels, r, c.visible, c.position, UiWidgetState::Normal);
    ASSERT_EQ(panels.size(), 2u);
    EXPECT_FLOAT_EQ(panels[1].rect[1], c.thumb_y) << c.visible << " " << c.position;
    EXPECT_FLOAT_EQ(panels[1].rect[3], c.thumb_h) << c.visible << " " << c.position;
  }
  panels.clear();
  draw_scrollbar(panels, r, 0.5f, 0, UiWidgetState::Pressed);
  EXPECT_FLOAT_EQ(panels[1].fill0[3], 0.85f);
}

TEST_F(WidgetTest, CaretBlinkAndIme) {
  // A blink lasts 1060 ms, with the caret shown for the first 530. Negative times follow the same
  // pattern: -1 counts as 1059 and is hidden, -531 as 529 and is shown. A plain % keeps the sign
  // and would show the caret at -1.
  struct Case {
    std::int64_t t;
    bool visible;
  } cases[] = {{0, true},    {529, true}, {530, false}, {1059, false},
               {1060, true}, {-1, false}, {-531, true}};
  for (const Case& c : cases) {
    uitest::fake_now_ms = c.t;
    panels.clear();
    // Cleared in each case, so the check below proves that this call sets it. The flag and
    // caret_rect are written in the hidden half too, so the reported caret position does not come
    // and go with the blink.
    caret_shown = false;
    draw_text_caret(panels, {5, 6, 2, 18}, 1);
    EXPECT_EQ(panels.size(), c.visible ? 1u : 0u) << c.t;
    EXPECT_TRUE(caret_shown);
    EXPECT_FLOAT_EQ(caret_rect.h, 18);
  }
  uitest::fake_now_ms = 0;
  panels.clear();
  draw_text_input_box(panels, {0, 0, 100, 30}, UiWidgetState::Focused, true, 40);
  ASSERT_EQ(panels.size(), 3u);  // ring (whatever focus_ring_visible says), box, caret
  EXPECT_FLOAT_EQ(panels[1].params[1], 1.5f);
  EXPECT_FLOAT_EQ(caret_rect.x, 40);
  EXPECT_FLOAT_EQ(caret_rect.h, 18);
}

TEST_F(WidgetTest, FieldFrameAndToggle) {
  draw_text_field_frame(panels, {0, 0, 100, 30}, true);
  ASSERT_EQ(panels.size(), 2u);  // glow regardless of focus_ring_visible
  EXPECT_FLOAT_EQ(panels[0].fill0[3], 0.25f);
  EXPECT_FLOAT_EQ(panels[1].border[3], 0.9f);
  panels.clear();
  // The knob is 24 - 2 * 3 = 18 wide. Switched on, it sits 3 from the right end, at 40 - 3 - 18 =
  // 19; switched off, 3 from the left. The track radius is half its height.
  draw_toggle_switch(panels, {0, 0, 40, 24}, true, UiWidgetState::Normal);
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_FLOAT_EQ(panels[0].params[0], 12);
  EXPECT_FLOAT_EQ(panels[1].rect[0], 19);
  EXPECT_FLOAT_EQ(panels[1].rect[2], 18);
  panels.clear();
  draw_toggle_switch(panels, {0, 0, 40, 24}, false, UiWidgetState::Disabled);
  EXPECT_FLOAT_EQ(panels[1].rect[0], 3);
  EXPECT_FLOAT_EQ(panels[1].fill0[3], 0.6f);
  EXPECT_FLOAT_EQ(panels[0].fill0[3], 0.4f);
}

TEST_F(WidgetTest, SurfacesAndPopupStyle) {
  draw_card(panels, {0, 0, 10, 10});
  draw_small_card(panels, {0, 0, 10, 10});
  draw_popup_background(panels, {0, 0, 10, 10});
  EXPECT_FLOAT_EQ(panels[0].border[3], 0.16f * 0.55f);
  EXPECT_FLOAT_EQ(panels[0].extra[0], 1.5f);
  EXPECT_FLOAT_EQ(panels[1].shadow[3], 0.06f * 1.6f);
  EXPECT_FLOAT_EQ(panels[2].shadow[3], 0.06f * 2.5f);
  EXPECT_FLOAT_EQ(panels[2].params[2], 24);
  use_dark_palette(true);
  PanelInstance p = make_panel(0, 0, 1, 1, 4, {});
  // Replaces the radius of 4 given to make_panel with 10. In the dark palette the shadow alpha is
  // 0.7, against 0.06 * 2.5 = 0.15 in the light one.
  apply_popup_style(p);
  EXPECT_FLOAT_EQ(p.params[0], 10);
  EXPECT_FLOAT_EQ(p.shadow[3], 0.7f);
}

TEST(IconTest, ShapeCounts) {
  PanelList panels;
  const UiColor c{1, 1, 1, 1}, b{0, 0, 0, 1};
  const UiRect r{0, 0, 32, 32};
  // For -1 and 14 just the tile's background is drawn, 1 panel. The other counts include that
  // background.
  struct Case {
    int kind;
    std::size_t tile;
  } tiles[] = {{0, 4}, {1, 4}, {2, 4}, {5, 5}, {8, 6}, {13, 4}, {14, 1}, {-1, 1}};
  for (const Case& c2 : tiles) {
    panels.clear();
    draw_icon_tile(panels, r, {0.2f, 0.4f, 0.8f, 1}, static_cast<TileIcon>(c2.kind));
    EXPECT_EQ(panels.size(), c2.tile) << c2.kind;
  }
  for (int k : {-1, 8}) {
    panels.clear();
    draw_sidebar_icon(panels, static_cast<SidebarIcon>(k), r, c, b);
    EXPECT_TRUE(panels.empty());
  }
  for (int k : {-1, 7}) {
    panels.clear();
    draw_toolbar_icon(panels, static_cast<ToolbarIcon>(k), r, c, b);
    EXPECT_TRUE(panels.empty());
  }
  panels.clear();
  draw_sidebar_icon(panels, SidebarIcon::Settings, r, c, b);
  EXPECT_EQ(panels.size(), 9u);  // six teeth, ring, hub
  EXPECT_EQ(clamp_sidebar_icon(8), SidebarIcon::Settings);
  EXPECT_EQ(clamp_sidebar_icon(100), SidebarIcon::Settings);
  // A negative value goes to Settings as well, not to the first entry as a plain clamp would send
  // it.
  EXPECT_EQ(clamp_sidebar_icon(-1), SidebarIcon::Settings);
  EXPECT_EQ(clamp_sidebar_icon(3), SidebarIcon::Snippets);
}

TEST(IconTest, TilesScaleWithTheRectFixedIconsDoNot) {
  PanelList small, big;
  const UiColor tile{0.2f, 0.4f, 0.8f, 1};
  draw_icon_tile(small, {0, 0, 32, 32}, tile, TileIcon::Key);
  draw_icon_tile(big, {0, 0, 64, 64}, tile, TileIcon::Key);
  ASSERT_EQ(small.size(), big.size());
  // Both tiles start at the origin, so positions must double along with sizes; with an offset rect
  // the origin would have to be subtracted first.
  for (std::size_t i = 0; i < small.size(); ++i)
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(big[i].rect[k], 2 * small[i].rect[k]) << i;
  // The hole of the key is in the tile colour; the tile has a lighter top.
  EXPECT_FLOAT_EQ(small[2].fill0[2], 0.8f);
  EXPECT_FLOAT_EQ(small[0].fill0[0], 0.2f + 0.8f * 0.14f);
  PanelList a, b2;
  draw_toolbar_icon(a, ToolbarIcon::Search, {0, 0, 20, 20}, {1, 1, 1, 1}, {0, 0, 0, 1});
  // This rect has the same centre, (10, 10), but twice the size; equal widths show that the icon
  // does not grow with its rect.
  draw_toolbar_icon(b2, ToolbarIcon::Search, {-10, -10, 40, 40}, {1, 1, 1, 1}, {0, 0, 0, 1});
  ASSERT_EQ(a.size(), b2.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_FLOAT_EQ(a[i].rect[2], b2[i].rect[2]);
}

}  // namespace
