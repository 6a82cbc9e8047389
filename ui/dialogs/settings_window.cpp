/*
 * Draws the settings window and turns a frame's clicks into changes of the model. The scroll pair
 * is moved first, then the window background, title, close button and sidebar are drawn, and after
 * them the body of the current section. Clicks on toggles and value boxes are collected in one
 * SettingsWindowResult and applied once drawing is over, so their effect shows from the next frame
 * on. Slider moves and sidebar clicks act on the model while it is being drawn. Rows are known by
 * their index in the whole settings table, in widget ids and results alike.
 */
#include "ui/dialogs/settings_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/core/ui_language.h"
#include "ui/dialogs/about_section.h"
#include "ui/screens/file_page_style.h"
#include "ui/screens/main_layout.h"
#include "ui/shell/appearance.h"
#include "ui/shell/window_util.h"
#include "ui/toolkit/ui_icons.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_text_edit.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;

namespace {

// Card height, visible row count and scroll range are counted in this height. The offsets used
// inside a row are written for it too (28 is the middle of a row), so they have to move along with
// it.
constexpr float kRowHeight = 56.0f;
constexpr float kPi = 3.14159265358979f;

// Widget ids: one block per control kind, the row's table index added.
constexpr std::uint64_t kCloseId = 0x5E7100000001ull;
// The sidebar adds the position 0 to 6 here, not the section id.
constexpr std::uint64_t kSidebarBase = 0x5E7100000100ull;
// From here on the blocks lie 0x1000000 apart, so a table index below 16,777,216 stays inside its
// block and cannot meet the id of another control kind.
constexpr std::uint64_t kToggleBase = 0x5E7101000000ull;
constexpr std::uint64_t kTextBase = 0x5E7102000000ull;
constexpr std::uint64_t kSliderBase = 0x5E7103000000ull;
constexpr std::uint64_t kSliderBoxBase = 0x5E7104000000ull;
constexpr std::uint64_t kStepUpBase = 0x5E7105000000ull;
constexpr std::uint64_t kStepDownBase = 0x5E7106000000ull;

// Ties a section id, as stored in SettingRow::section, to its names in both languages and its
// sidebar tile.
struct SectionInfo {
  std::int32_t id;
  const char* en;
  const char* zh;
  TileIcon icon;
  std::uint32_t tile;
};
// The array order is the sidebar order and differs from the ids: Scrolling has id 6 but stands at
// position 2. The first entry is also the fallback for unknown ids. The count 7 is repeated in the
// loops and the range check below, so a new section must change those as well.
constexpr SectionInfo kSections[7] = {
    {kSettingsTerminal, "Terminal", "终端", TileIcon::Terminal, 0xFF3A3A3C},
    {kSettingsAppearance, "Appearance", "外观", TileIcon::Moon, 0xFF5E5CE6},
    {kSettingsScrolling, "Scrolling", "滚动", TileIcon::Scroll, 0xFF0A84FF},
    {kSettingsTransfers, "Transfers", "文件传输", TileIcon::Transfer, 0xFF30B0C7},
    {kSettingsSessionLog, "Session log", "会话记录", TileIcon::Document, 0xFFFF9F0A},
    {kSettingsHotkeys, "Hotkeys", "快捷键", TileIcon::Keyboard, 0xFF8E8E93},
    {kSettingsAbout, "About", "关于", TileIcon::Info, 0xFF64748B},
};

bool hot(UiWidgetState st) { return st == UiWidgetState::Hover || st == UiWidgetState::Pressed; }

// Rounds halves away from zero, as the slider's step snapping wants.
double round_half_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

// Only ever sets `close` to true, so the caller has to start it at false.
void draw_close_button(const UiRect& w, UiInput& input, PanelList& panels, bool& close) {
  const UiRect r{w.x + w.w - 41, w.y + 15, 22, 22};
  const UiWidgetState st = input.interact(kCloseId, r, true, false, UiCursor::Hand);
  panels.push_back(make_panel(r, 11, mix(window_bg(), text_primary(), hot(st) ? 0.16f : 0.08f)));
  const UiColor mark = hot(st) ? text_primary() : text_secondary();
  // Both bars get the middle of the 22-pixel button: 41 - 11 = 30 from the right edge and 15 + 11
  // = 26 from the top. Turned 45 degrees each way they form the cross.
  draw_rotated_bar(panels, w.x + w.w - 30, w.y + 26, 9, 1.6f, kPi / 4, mark);
  draw_rotated_bar(panels, w.x + w.w - 30, w.y + 26, 9, 1.6f, -kPi / 4, mark);
  if (input.clicked(kCloseId)) close = true;
}

void draw_sidebar(const UiRect& w, UiShellModel& model, FontAtlas& font, UiInput& input,
                  PanelList& panels, GlyphList& glyphs, SettingsWindowResult& result) {
  // An id outside the table gives position 0, so some entry is highlighted in every case.
  const std::int32_t current = settings_section_position(model.state.settings_section);
  const bool zh = core::ui_language_is_chinese();
  for (std::int32_t p = 0; p < 7; ++p) {
    // Entries are 30 high at a pitch of 34, which leaves 4 pixels between them; position 2 starts
    // at 67 + 68 = 135 below the window's top.
    const UiRect item{w.x + 10, w.y + 67 + 34.0f * static_cast<float>(p), 180, 30};
    const std::uint64_t id = kSidebarBase + static_cast<std::uint64_t>(p);
    const UiWidgetState st = input.interact(id, item, true, false, UiCursor::Hand);
    // The current section is tested first, so hovering over it does not weaken its highlight.
    if (p == current)
      panels.push_back(make_panel(item, 7, mix(grouped_bg(), text_primary(), 0.09f)));
    else if (hot(st))
      panels.push_back(make_panel(item, 7, mix(grouped_bg(), text_primary(), 0.045f)));
    if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, item, 7);
    draw_icon_tile(panels, {w.x + 16, item.y + 5, 20, 20}, argb_to_ui_color(kSections[p].tile),
                   kSections[p].icon);
    draw_text_in_box(font, zh ? kSections[p].zh : kSections[p].en, w.x + 44, item.y, 140, 30,
                     text_primary(), glyphs, TextAlign::Left, 0, false, false, 0.58f);
    if (input.clicked(id)) {
      // Called during drawing: draw_settings_body reads the section id for the content after this
      // function has returned.
      model.show_settings_section(kSections[p].id);
      // A text box focused in the section being left would otherwise stay focused, as the focus is
      // a table index that does not depend on the section.
      result.focus_row = -2;
    }
  }
}

void draw_text_row(const SettingsGeometry& g, UiShellModel& model, std::size_t index, float ry,
                   FontAtlas& font, UiInput& input, PanelList& panels, GlyphList& glyphs,
                   SettingsWindowResult& result) {
  core::SettingRow& row = model.state.settings[index];
  // Two fifths of the inner width, kept within 150 and 260: an inner width of 500 gives 200, one
  // of 700 would give 280 and is cut to 260.
  const float tw = std::min(std::max(0.4f * g.inner_width, 150.0f), 260.0f);
  const UiRect box{g.inner_right - tw, ry + 11, tw, 34};
  const std::uint64_t id = kTextBase + index;
  // The returned state is not needed, because the border follows the focus kept in the model and
  // not the pointer. The call itself is what lets clicked() be asked for this id below.
  input.interact(id, box, true, false, UiCursor::IBeam);
  const bool focused = model.focused_setting_row == static_cast<std::int32_t>(index);
  push_bordered(panels, box, 7, surface(), 1, focused ? accent() : separator());
  if (focused) {
    // All rows share the single `setting_edit` state, which works because one row at a time has
    // the focus; apply_settings_result starts it anew when the focus moves to another row.
    draw_text_field(font, input, id, box, row.value, model.setting_edit, panels, glyphs, false,
                    0.58f);
  } else {
    draw_text_in_box(font, fit_text_tail(font, row.value, tw - 26, false, false, 0.58f),
                     g.inner_right - tw + 12, ry + 11, tw - 24, 34, text_primary(), glyphs,
                     TextAlign::Left, 0, false, false, 0.58f);
  }
  if (input.clicked(id)) result.focus_row = static_cast<std::int32_t>(index);
}

// Lays the row out from the right: steppers, value box, track. Pointer and stepper input is
// handled before the track is painted, so fill and knob already show the value written in this
// frame.
void draw_slider_row(const SettingsGeometry& g, UiShellModel& model, std::size_t index, float ry,
                     FontAtlas& font, UiInput& input, PanelList& panels, GlyphList& glyphs,
                     SettingsWindowResult& result) {
  core::SettingRow& row = model.state.settings[index];
  const float sx = g.inner_right - 18;
  // The two halves of 15 meet at ry + 28 and together cover the same height as the value box.
  const UiRect up{sx, ry + 13, 18, 15}, down{sx, ry + 28, 18, 15};
  const UiRect value_box{sx - 68, ry + 13, 64, 30};
  const float trw = std::min(std::max(0.32f * g.inner_width, 140.0f), 220.0f);
  const float tx = sx - 78 - trw;
  // The track is 4 pixels thick, but the area that takes the pointer is 28 high around the same
  // middle line, ry + 28, to make it easy to grab.
  const UiRect hit{tx, ry + 14, trw, 28};
  // slider_min must not exceed slider_max: the std::clamp calls here and in the slider helpers
  // require ordered bounds.
  const double lo = row.slider_min, hi = row.slider_max;
  // Keeps the division for the knob position defined when both ends of the range are equal.
  const double span = std::max(hi - lo, 0.0001);
  double v = slider_value(row);

  // Compares the formatted texts, not the numbers, so a drag that stays within one displayed value
  // does not mark the settings as changed: without decimals, 12.2 and 12.4 are both "12". The row
  // keeps the rounded text, and -3 tells apply_settings_result that the value is already in place
  // and only the dirty flag is due.
  auto write = [&](double next) {
    const std::string text = format_slider_value(row, next);
    if (text != row.value) {
      row.value = text;
      result.toggled_row = -3;
    }
    v = next;
  };

  const std::uint64_t slider_id = kSliderBase + index;
  const UiWidgetState st = input.interact(slider_id, hit, true, false, UiCursor::Hand);
  // Runs on every frame while the pointer is down and this slider is the active widget; positions
  // beyond either end of the track are clamped by slider_value_at.
  if (input.enabled && input.frame_input.down && input.active_id == slider_id)
    write(slider_value_at(row, input.frame_input.mouse_x, tx, trw));
  const std::uint64_t up_id = kStepUpBase + index, down_id = kStepDownBase + index;
  const UiWidgetState up_st = input.interact(up_id, up, true, false, UiCursor::Hand);
  const UiWidgetState down_st = input.interact(down_id, down, true, false, UiCursor::Hand);
  // Raises a step of zero or less, so the up arrow cannot lower the value.
  const double step = std::max(static_cast<double>(row.slider_step), 0.0001);
  // The arrows add to the current value and do not snap to the grid that dragging uses: with steps
  // of 5 from 0, a typed 13 goes to 18.
  if (input.clicked(up_id)) write(std::clamp(v + step, lo, hi));
  if (input.clicked(down_id)) write(std::clamp(v - step, lo, hi));

  // Lies within 0 and 1, since v is clamped to the range: 15 in a range of 10 to 30 gives 0.25, so
  // on a track 160 wide the knob's centre is 40 from the left.
  const float f = static_cast<float>((v - lo) / span);
  panels.push_back(make_panel(tx, ry + 26, trw, 4, 2, mix(surface(), text_primary(), 0.12f)));
  // At least 4 wide, so that a small piece of the fill remains at the lower end of the range.
  panels.push_back(make_panel(tx, ry + 26, std::max(f * trw, 4.0f), 4, 2, accent()));
  // This is a radius; the panel below is twice as wide and high and is centred on the end of the
  // fill.
  const float knob = st == UiWidgetState::Normal ? 8.0f : 8.5f;
  PanelInstance k = make_panel(tx + f * trw - knob, ry + 28 - knob, 2 * knob, 2 * knob, knob,
                               dark_mode ? argb_to_ui_color(0xFFD8D8DC) : UiColor{1, 1, 1, 1});
  k.params[1] = 0.5f;
  set_panel_color(k.border, {0, 0, 0, 0.18f});
  k.params[2] = 3;
  k.extra[0] = 1;
  set_panel_color(k.shadow, {0, 0, 0, 0.25f});
  panels.push_back(k);

  const std::uint64_t box_id = kSliderBoxBase + index;
  input.interact(box_id, value_box, true, false, UiCursor::IBeam);
  const bool focused = model.focused_setting_row == static_cast<std::int32_t>(index);
  push_bordered(panels, value_box, 5, surface(), 1, focused ? accent() : separator());
  if (focused) {
    // The editor works on the raw text, so a half-typed number is not reformatted under the caret.
    draw_text_field(font, input, box_id, value_box, row.value, model.setting_edit, panels, glyphs,
                    false, 0.58f);
  } else {
    // Shows the parsed, clamped and formatted number, while row.value keeps what was typed: with
    // one decimal and a range of 0 to 10, "7abc" reads as 7.0.
    draw_text_in_box(font, format_slider_value(row, v), sx - 60, ry + 13, 48, 30, text_primary(),
                     glyphs, TextAlign::Centre, 0, false, false, 0.58f);
  }
  if (input.clicked(box_id)) result.focus_row = static_cast<std::int32_t>(index);

  // The hover fills are added before the arrows, which are to lie on top of them.
  if (hot(up_st)) panels.push_back(make_panel(up, 5, control_fill()));
  if (hot(down_st)) panels.push_back(make_panel(down, 5, control_fill()));
  draw_stepper_arrow(panels, up, true);
  draw_stepper_arrow(panels, down, false);
}

void draw_rows_card(const SettingsGeometry& g, UiShellModel& model, std::int32_t section,
                    FontAtlas& font, UiInput& input, PanelList& panels, GlyphList& glyphs,
                    SettingsWindowResult& result) {
  UiShellState& s = model.state;
  // Maps the position within the section to the index in the whole table, which widget ids, focus
  // and results are based on.
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < s.settings.size(); ++i)
    if (s.settings[i].section == section) rows.push_back(i);
  const auto n = static_cast<std::int32_t>(rows.size());
  // Counts whole rows: a content height of 400 holds 7 of them (400 / 56 = 7.14). The minimum of 1
  // keeps the scroll range meaningful in a very low window.
  const std::int32_t visible = std::max(
      1, static_cast<std::int32_t>(std::floor((g.content_bottom - g.content_top) / kRowHeight)));
  const float max_scroll = kRowHeight * static_cast<float>(std::max(0, n - visible));
  const float shown = ease_scroll_pair(s.settings_scroll_target, s.settings_scroll, max_scroll);

  // The offset eases in pixels, but the list moves by whole rows: an offset of 130 gives 2 as the
  // first row. As the offset ends at kRowHeight * (n - visible), the last row can be reached.
  const std::int32_t first = static_cast<std::int32_t>(std::floor(shown / kRowHeight));
  const std::int32_t k = std::min(visible, n - first);
  if (k >= 1)
    draw_card(panels,
              {g.card_left, g.content_top, g.card_width, kRowHeight * static_cast<float>(k)});
  for (std::int32_t j = first; j < n; ++j) {
    const float ry = g.content_top + kRowHeight * static_cast<float>(j - first);
    // A row that would cross the lower edge is left out entirely, and with it its controls, so
    // nothing outside the content area reacts to the pointer.
    if (ry + kRowHeight > g.content_bottom) break;
    const std::size_t index = rows[static_cast<std::size_t>(j)];
    if (j > first)
      panels.push_back(
          make_panel(g.inner_left, ry, g.card_right - g.inner_left, 1, 0, separator()));
    draw_setting_labels(g, s.settings[index], ry, font, glyphs);
    switch (s.settings[index].kind) {
      case core::SettingKind::Toggle: {
        const UiRect r{g.inner_right - 46, ry + 15, 46, 26};
        const std::uint64_t id = kToggleBase + index;
        const UiWidgetState st = input.interact(id, r, true, false, UiCursor::Hand);
        // Painted with the state before the click; the flip follows in apply_settings_result.
        draw_toggle_switch(panels, r, s.settings[index].toggle, st);
        if (input.clicked(id)) result.toggled_row = static_cast<std::int32_t>(index);
        break;
      }
      case core::SettingKind::Text:
        draw_text_row(g, model, index, ry, font, input, panels, glyphs, result);
        break;
      case core::SettingKind::Slider:
        draw_slider_row(g, model, index, ry, font, input, panels, glyphs, result);
        break;
    }
  }
  // A section taller than the window tells that it scrolls and how far, as Appearance does.
  if (max_scroll > 0) {
    // With 7 of 10 rows visible the thumb fills 0.7 of the bar and its start moves from 0 to 0.3.
    // A positive max_scroll means that n is above 1, so neither division meets a zero.
    const float fraction = static_cast<float>(visible) / static_cast<float>(n);
    draw_scrollbar(
        panels, {g.content_right - 16, g.content_top + 4, 4, g.content_bottom - g.content_top - 8},
        fraction, shown / max_scroll * (1 - fraction), UiWidgetState::Normal);
  }
}

}  // namespace

// Does one easing step per call, so it belongs once in a frame; a second call would double the
// speed. Clamping comes first because draw_settings_window adds wheel deltas without a limit. From
// 0 toward 100 the offset goes to 25, then 43.75.
float ease_scroll_pair(float& target, float& shown, float max) {
  clamp_scroll_pair(target, shown, max);
  SmoothedValue v{target, shown};
  step_smoothed_value(v, 0.25f);
  shown = v.current;
  return shown;
}

void draw_setting_labels(const SettingsGeometry& g, const core::SettingRow& row, float ry,
                         FontAtlas& font, GlyphList& glyphs) {
  // Keeps 300 pixels at the right for the control, but gives the text at least 120: an inner width
  // of 500 leaves 200.
  const float lw = std::max(g.inner_width - 300, 120.0f);
  const bool described = !row.description.empty();
  // Without a description the 24-high label starts at 16 and so is centred in the row; with one it
  // moves up to 6 to make room for the second line.
  draw_text_in_box(font, elide_text_end(font, row.label, lw, false, false, 0.58f), g.inner_left,
                   ry + (described ? 6 : 16), lw, 24, text_primary(), glyphs, TextAlign::Left, 0,
                   false, false, 0.58f);
  if (described)
    draw_text_in_box(font, elide_text_end(font, row.description, lw, false, false, 0.52f),
                     g.inner_left, ry + 28, lw, 18, text_secondary(), glyphs, TextAlign::Left, 0,
                     false, false, 0.52f);
}

// Clamping each channel to 0..1 first keeps an overshooting value from spilling into its
// neighbour's bits. A channel of 0.5 gives 127.5 and rounds to 128, or 0x80.
std::uint32_t ui_color_argb(const UiColor& c) {
  auto byte = [](float v) {
    return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
  };
  return byte(c.a) << 24 | byte(c.r) << 16 | byte(c.g) << 8 | byte(c.b);
}

// 201 is the sidebar's 200 plus the separator line and must match the panels in
// draw_settings_body. For a window 900 wide at x = 0, the content starts at 201 and is 699 wide,
// the cards are 651 and the inner column 627. Nothing is clamped here, so users of the widths set
// their own minimum.
SettingsGeometry settings_geometry(const UiRect& w) {
  SettingsGeometry g{};
  g.content_left = w.x + 201;
  g.content_width = w.w - 201;
  g.content_right = w.x + w.w;
  g.content_top = w.y + 77;
  g.content_bottom = w.y + w.h - 16;
  g.inner_left = g.content_left + 36;
  g.inner_right = g.content_right - 36;
  g.inner_width = g.content_width - 72;
  g.card_left = g.content_left + 24;
  g.card_right = g.content_right - 24;
  g.card_width = g.content_width - 48;
  g.header_bottom = w.y + 53;
  return g;
}

std::int32_t settings_section_position(std::int32_t section) {
  for (std::int32_t p = 0; p < 7; ++p)
    if (kSections[p].id == section) return p;
  return 0;
}

// Takes a sidebar position, not a section id; a position out of range gives the first name.
std::string settings_section_name(std::int32_t position) {
  if (position < 0 || position >= 7) position = 0;
  return core::ui_language_is_chinese() ? kSections[position].zh : kSections[position].en;
}

// Zero or negative `decimals` both print whole numbers. The C locale's decimal sign used here is
// also the one strtod expects in slider_value, so a written text reads back.
std::string format_slider_value(const core::SettingRow& row, double value) {
  const char* format = row.decimals == 1 ? "%.1f" : row.decimals >= 2 ? "%.2f" : "%.0f";
  char buf[32];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

double slider_value(const core::SettingRow& row) {
  const char* text = row.value.c_str();
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // strtod also accepts "inf" and "nan", and a NaN would pass through std::clamp unchanged. Text
  // without a number counts as 0 and is then clamped: "abc" in a range of 10 to 30 gives 10.
  if (end == text || !std::isfinite(v)) v = 0.0;
  return std::clamp(v, static_cast<double>(row.slider_min), static_cast<double>(row.slider_max));
}

double slider_value_at(const core::SettingRow& row, float mouse_x, float track_left,
                       float track_width) {
  const double lo = row.slider_min, hi = row.slider_max;
  const double span = std::max(hi - lo, 0.0001);
  const double t =
      track_width > 0
          ? std::clamp(static_cast<double>((mouse_x - track_left) / track_width), 0.0, 1.0)
          : 0.0;
  double v = lo + span * t;
  // Steps are counted from the lower end, not from zero. In a range of 10 to 30 with steps of 5, a
  // pointer at 0.325 of the track gives 16.5, which is 1.3 steps, so 15.
  if (row.slider_step > 0) v = lo + round_half_away((v - lo) / row.slider_step) * row.slider_step;
  // Needed again after snapping: in a range of 0 to 10 with steps of 4, the right end is 2.5
  // steps, rounds to 3 and would give 12.
  return std::clamp(v, lo, hi);
}

// Builds the triangle from five bars, 1.4 to 7 wide, widening downward for up and narrowing for
// down. They are 1.2 thick at a pitch of 0.9, so they overlap and leave no gaps.
void draw_stepper_arrow(PanelList& panels, const UiRect& rect, bool up) {
  for (int i = 0; i < 5; ++i) {
    const float w = 7.0f * static_cast<float>(up ? i + 1 : 5 - i) / 5.0f;
    const float top = rect.y + (rect.h - 4.5f) / 2 + 0.9f * static_cast<float>(i);
    panels.push_back(make_panel(rect.x + (rect.w - w) / 2, top, w, 1.2f, 0, text_secondary()));
  }
}

// The Chinese label serves as the key whatever the UI language is, so renaming the row breaks this
// lookup and write_theme_row. The number is not checked against the themes; callers must expect
// one out of range.
std::int32_t selected_theme_row_index(const std::vector<core::SettingRow>& rows) {
  for (const core::SettingRow& row : rows)
    // Read as the terminal reads it: a number past the int range names no
    // theme, where atoi's wrap-around would mark some other card as the one in use.
    if (row.label == "终端主题") return parse_int_saturating(row.value.c_str());
  return 0;
}

// Sees the rows alone, so marking the settings as changed is left to the caller.
bool write_theme_row(std::vector<core::SettingRow>& rows, std::int32_t index) {
  for (core::SettingRow& row : rows) {
    if (row.label == "终端主题") {
      row.value = std::to_string(index);
      return true;
    }
  }
  return false;
}

bool draw_settings_body(const UiRect& w, UiShellModel& model, FontAtlas& font, UiInput& input,
                        PanelList& panels, GlyphList& glyphs, SettingsWindowResult& result) {
  const SettingsGeometry g = settings_geometry(w);
  panels.push_back(make_panel(w, 0, window_bg()));
  panels.push_back(make_panel(w.x, w.y, 200, w.h, 0, grouped_bg()));
  panels.push_back(make_panel(w.x + 200, w.y, 1, w.h, 0, separator()));
  panels.push_back(make_panel(w.x + 201, w.y + 52, w.w - 201, 1, 0, separator()));
  draw_text_in_box(
      font, settings_section_name(settings_section_position(model.state.settings_section)),
      w.x + 225, w.y, 300, 52, text_primary(), glyphs, TextAlign::Left, 0, true, false, 0.72f);
  bool close = false;
  draw_close_button(w, input, panels, close);
  draw_sidebar(w, model, font, input, panels, glyphs, result);

  // Read after the sidebar has run, since a click there may have asked for another section.
  const std::int32_t section = model.state.settings_section;
  if (section == kSettingsAbout) {
    const AboutSectionResult about = draw_about_section(
        model, {g.content_left, g.content_top, g.content_width, g.content_bottom - g.content_top},
        font, input, panels, glyphs);
    // Or-ed in, so a request already present in `result` is not lost.
    result.check_updates = result.check_updates || about.check_updates;
    result.download_update = result.download_update || about.download_update;
  } else if (section == kSettingsHotkeys) {
    draw_hotkeys_section(g, model, font, input, panels, glyphs, result);
  } else if (section == kSettingsAppearance) {
    draw_appearance_section(g, model, font, input, panels, glyphs, result);
  } else {
    // Takes any other id too; one that no row carries leaves the content area empty.
    draw_rows_card(g, model, section, font, input, panels, glyphs, result);
  }
  return close;
}

// Handles each field on its own, as one frame can carry several requests. Indices are checked
// against the tables, and one out of range is ignored, except that a bad capture row ends the
// capture.
void apply_settings_result(UiShellModel& model, const SettingsWindowResult& r) {
  UiShellState& s = model.state;
  const auto rows = static_cast<std::int32_t>(s.settings.size());
  const auto keys = static_cast<std::int32_t>(s.hotkeys.size());
  if (r.toggled_row == -3) {
    model.settings_dirty = true;
  } else if (r.toggled_row >= 0 && r.toggled_row < rows) {
    core::SettingRow& row = s.settings[static_cast<std::size_t>(r.toggled_row)];
    row.toggle = !row.toggle;
    model.settings_dirty = true;
  }
  if (r.focus_row == -2) {
    model.focused_setting_row = -1;
  } else if (r.focus_row >= 0 && r.focus_row < rows) {
    // A click into the box that already has the focus must not reset the caret and the rest of the
    // edit state. A newly focused row starts with the caret behind its last byte.
    if (r.focus_row != model.focused_setting_row) {
      model.setting_edit = TextEditState{};
      model.setting_edit.caret =
          static_cast<std::int32_t>(s.settings[static_cast<std::size_t>(r.focus_row)].value.size());
    }
    model.focused_setting_row = r.focus_row;
  }
  // -3 leaves a running capture alone; -1 ends it.
  if (r.capture_row != -3)
    s.hotkey_capture_row = r.capture_row >= 0 && r.capture_row < keys ? r.capture_row : -1;
  if (r.reset_row == -2) {
    // Restores the whole set at once, so the search for a chord held by another action, as done
    // for a single row below, is not made here.
    for (core::HotkeyBinding& b : s.hotkeys) b.keys = b.default_keys;
    s.hotkey_capture_row = -1;
    model.hotkeys_dirty = true;
  } else if (r.reset_row >= 0 && r.reset_row < keys) {
    core::HotkeyBinding& b = s.hotkeys[static_cast<std::size_t>(r.reset_row)];
    b.keys = b.default_keys;
    // The default may have been given to another action meanwhile: like a
    // captured chord it moves back here, or both rows would show it while only
    // the first one ever acts on it.
    if (!b.keys.empty())
      for (core::HotkeyBinding& other : s.hotkeys)
        if (&other != &b && other.keys == b.keys) other.keys.clear();
    model.hotkeys_dirty = true;
  }
  apply_about_section_result(model, {r.check_updates, r.download_update});
}

bool draw_settings_window(UiShellModel& model, const UiRect& window, float eased_delta,
                          float immediate_delta, FontAtlas& font, UiInput& input, PanelList& panels,
                          GlyphList& glyphs) {
  // The breaks are rebuilt each frame; without the clear, those of earlier frames would pile up.
  // The new one is recorded before the window adds its first panel, which separates it from what
  // the lists already hold.
  model.settings_layer_breaks.clear();
  push_layer_break(model.settings_layer_breaks, panels, glyphs);
  UiShellState& s = model.state;
  // A positive delta means toward the top, hence the subtraction: 120 takes a target of 200 to 80,
  // and the shown offset follows over the next frames.
  if (eased_delta != 0) s.settings_scroll_target -= eased_delta;
  // Moving both values by the same amount makes the list follow at once and leaves an easing
  // already under way with its remaining distance.
  if (immediate_delta != 0) {
    s.settings_scroll_target -= immediate_delta;
    s.settings_scroll -= immediate_delta;
  }
  SettingsWindowResult result;
  const bool close = draw_settings_body(window, model, font, input, panels, glyphs, result);
  // Applied after drawing, so the toggles and the focus do not change between two rows of one
  // frame.
  apply_settings_result(model, result);
  return close;
}

}  // namespace korvel::ui
