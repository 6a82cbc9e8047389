/*
 * Applies the dark mode setting and the terminal theme to palettes kept elsewhere, and unpacks
 * packed colours.
 */
#include "ui/shell/appearance.h"

#include "render/terminal_theme.h"
#include "render/text_grid_renderer.h"
#include "ui/toolkit/ui_palette.h"

namespace korvel::ui {

void apply_dark_mode_setting(const std::vector<core::SettingRow>& settings) {
  for (const core::SettingRow& row : settings) {
    if (row.label == "深色模式" || row.label.find("Dark mode") != std::string::npos) {
      if (row.toggle != (dark_mode != 0)) use_dark_palette(row.toggle);
      return;
    }
  }
}

// The settings row keeps its old value, so a later apply_dark_mode_setting call undoes this flip
// if the two differ.
void toggle_dark_palette() { use_dark_palette(dark_mode == 0); }

UiColor argb_to_ui_color(std::uint32_t argb) {
  UiColor c;
  c.r = static_cast<float>((argb >> 16) & 0xFF) / 255.0f;
  c.g = static_cast<float>((argb >> 8) & 0xFF) / 255.0f;
  c.b = static_cast<float>(argb & 0xFF) / 255.0f;
  c.a = static_cast<float>((argb >> 24) & 0xFF) / 255.0f;
  return c;
}

void apply_terminal_theme_palette(std::int32_t theme_index) {
  const auto& themes = render::terminal_themes();
  // A negative index wraps to a huge unsigned value and so falls back to theme 0 too; the table
  // must not be empty.
  const auto index = static_cast<std::size_t>(theme_index);
  render::set_terminal_palette_override(themes[index < themes.size() ? index : 0].ansi);
}

}  // namespace korvel::ui
