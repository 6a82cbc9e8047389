#pragma once
// The settings window's screen: a sidebar of seven sections beside a content
// area with a header. Terminal, Scrolling, Transfers and Session log list their
// rows of the settings table in a card (toggles, text boxes, sliders);
// Appearance shows the terminal theme grid, Hotkeys the hotkey table, About is
// left to its own drawer. The screen changes rows of the model and reports the
// rest through `SettingsWindowResult`, which `draw_settings_window` applies after
// drawing; it saves nothing itself (the frame loop saves on the dirty flags).
//
// Sections (SettingRow::section): 0 Terminal, 1 Appearance, 2 Transfers,
// 3 Session log, 4 Hotkeys, 5 About, 6 Scrolling.
//
// Threads: UI thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

inline constexpr std::int32_t kSettingsTerminal = 0;
inline constexpr std::int32_t kSettingsAppearance = 1;
inline constexpr std::int32_t kSettingsTransfers = 2;
inline constexpr std::int32_t kSettingsSessionLog = 3;
inline constexpr std::int32_t kSettingsHotkeys = 4;
inline constexpr std::int32_t kSettingsAbout = 5;
inline constexpr std::int32_t kSettingsScrolling = 6;

// What one frame of the body asks for; every field starts at its "nothing".
struct SettingsWindowResult {
  std::int32_t toggled_row = -1;  // toggle row to flip; -3: a value changed in place
  std::int32_t focus_row = -1;  // row whose box was clicked; -2: drop the focus
  std::int32_t capture_row = -3;  // hotkey row to capture; -1: stop capturing
  std::int32_t reset_row = -3;  // hotkey row to reset; -2: all rows
  bool check_updates = false;
  bool download_update = false;
};

// The content geometry every section lays out with (window rect x, y, w, h).
struct SettingsGeometry {
  float content_left, content_width, content_right, content_top, content_bottom;
  float inner_left, inner_right, inner_width;
  float card_left, card_right, card_width;
  float header_bottom;
};
SettingsGeometry settings_geometry(const UiRect& window);

// Sidebar position (0..6) of a section id; ids outside the table give 0.
std::int32_t settings_section_position(std::int32_t section);
// The section name at a sidebar position, in the UI language.
std::string settings_section_name(std::int32_t position);

// One frame. `eased_delta` moves only the scroll target, `immediate_delta` the
// target and the shown offset (positive = toward the top). Returns true when the
// close button was clicked.
bool draw_settings_window(UiShellModel& model, const UiRect& window, float eased_delta,
                          float immediate_delta, FontAtlas& font, UiInput& input, PanelList& panels,
                          GlyphList& glyphs);

// Frame, sidebar and the current section; fills `result`. True on a close click.
bool draw_settings_body(const UiRect& window, UiShellModel& model, FontAtlas& font, UiInput& input,
                        PanelList& panels, GlyphList& glyphs, SettingsWindowResult& result);

// Applies a frame's result to the model (flip, focus, capture, reset, updates).
void apply_settings_result(UiShellModel& model, const SettingsWindowResult& result);

// The small triangle of a slider stepper.
void draw_stepper_arrow(PanelList& panels, const UiRect& rect, bool up);

// Slider helpers: the value format ("%.1f" for 1 decimal, "%.2f" for 2 or more,
// else "%.0f"), the number at the start of a text (0 when none) clamped into the
// row's range, and a pointer position on the track turned into a snapped value.
std::string format_slider_value(const core::SettingRow& row, double value);
double slider_value(const core::SettingRow& row);
double slider_value_at(const core::SettingRow& row, float mouse_x, float track_left,
                       float track_width);

// The sections drawn by their own code (settings_sections.cpp).
void draw_hotkeys_section(const SettingsGeometry& g, UiShellModel& model, FontAtlas& font,
                          UiInput& input, PanelList& panels, GlyphList& glyphs,
                          SettingsWindowResult& result);
void draw_appearance_section(const SettingsGeometry& g, UiShellModel& model, FontAtlas& font,
                             UiInput& input, PanelList& panels, GlyphList& glyphs,
                             SettingsWindowResult& result);

// Shared by the sections and the popover: the scroll pair clamped into
// [0, max], the shown offset moved a quarter of the way to the target (snapped
// when closer than 0.4); returns the shown offset.
float ease_scroll_pair(float& target, float& shown, float max);
// A setting row's label (and description below it when there is one) at row
// top `ry`, both elided to the label column.
void draw_setting_labels(const SettingsGeometry& g, const core::SettingRow& row, float ry,
                         FontAtlas& font, GlyphList& glyphs);
// 0xAARRGGBB of a palette colour, for the theme previews.
std::uint32_t ui_color_argb(const UiColor& color);

// The theme index stored in the "终端主题" row: the number at the start of its
// value, 0 without the row or a number.
std::int32_t selected_theme_row_index(const std::vector<core::SettingRow>& rows);
// Writes `index` as decimal into the first row labelled exactly "终端主题";
// false without such a row.
bool write_theme_row(std::vector<core::SettingRow>& rows, std::int32_t index);

}  // namespace korvel::ui
