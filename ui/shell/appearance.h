#pragma once
// Light and dark look: the settings' "深色模式" row, the tab bar's toggle, and
// colour conversion from 0xAARRGGBB.
//
// Threads: UI thread only (writes the toolkit's live palette and dark flag).

#include "app/core/rows.h"
#include "ui/toolkit/ui_types.h"

#include <cstdint>
#include <vector>

namespace korvel::ui {

// The first row whose label equals "深色模式" or contains "Dark mode" decides;
// the palette switches only when that row's toggle differs from the dark flag.
void apply_dark_mode_setting(const std::vector<core::SettingRow>& settings);
// Flips the dark flag and the live palette; the settings row is not changed.
void toggle_dark_palette();
// The terminal theme of that index (0 when outside the table) lends its 16 ANSI
// colours to every later terminal grid build; set every frame, so a theme
// change shows at once.
void apply_terminal_theme_palette(std::int32_t theme_index);
// r, g, b, a from bits 16..23, 8..15, 0..7, 24..31, each / 255.
UiColor argb_to_ui_color(std::uint32_t argb);

}  // namespace korvel::ui
