#pragma once
// The 24 colour roles of the user interface (everything outside the terminal
// grid), in a light and a dark set, and the live palette that every widget reads
// at drawing time. Switching the appearance copies one set into the live palette,
// so the next frame follows it.
//
// Threads: UI thread only; the live palette and `dark_mode` are process-wide and
// change only between frames.

#include "ui/toolkit/ui_types.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvel::ui {

enum class UiRole : std::size_t {
  window_background = 0,
  bar_background = 1,
  control = 2,
  surface = 3,
  control_hover = 4,
  spare_5 = 5,
  spare_6 = 6,
  separator = 7,
  spare_8 = 8,
  text_primary = 9,
  text_secondary = 10,
  text_tertiary = 11,
  accent = 12,
  spare_13 = 13,
  text_on_accent = 14,
  accent_tint = 15,
  success = 16,
  warning = 17,
  danger = 18,
  spare_19 = 19,
  purple = 20,
  shadow_color = 21,
  neutral_button = 22,
  neutral_button_text = 23,
};

constexpr std::size_t kUiRoleCount = 24;

using UiPalette = std::array<UiColor, kUiRoleCount>;

// The two fixed sets.
const UiPalette& light_palette();
const UiPalette& dark_palette();

// The live palette (the light set at start) and whether the dark set is in it.
extern UiPalette live_palette;
extern int dark_mode;

// Copies the dark or the light set into the live palette and sets `dark_mode`.
void use_dark_palette(bool dark);

// The live colour of a role.
inline const UiColor& palette(UiRole role) { return live_palette[static_cast<std::size_t>(role)]; }

// 0xRRGGBB (the top byte ignored) with the given alpha.
UiColor color_from_rgb(std::uint32_t rgb, float alpha);

// The same r, g, b with another alpha.
inline UiColor with_alpha(UiColor c, float alpha) {
  c.a = alpha;
  return c;
}

// a + (b - a) * t on all four channels.
UiColor mix(const UiColor& a, const UiColor& b, float t);
// The same on r, g, b; the alpha of `a` is kept.
UiColor mix_rgb(const UiColor& a, const UiColor& b, float t);

}  // namespace korvel::ui
