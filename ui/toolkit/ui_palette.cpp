/*
 * Converts a table of packed RGB values and alphas into a light and a dark set of float colours,
 * and copies one of them into the live palette on request. Each set is built on first use and then
 * kept, so a switch is only an array copy. The mix functions blend colours channel by channel.
 */
#include "ui/toolkit/ui_palette.h"

namespace korvel::ui {

namespace {

struct RoleValues {
  std::uint32_t light;
  float light_alpha;
  std::uint32_t dark;
  float dark_alpha;
};

// In role order.
constexpr RoleValues kRoles[kUiRoleCount] = {
    {0xF5F5F7, 1, 0x1E1E20, 1},  // window_background
    {0xF5F5F7, 1, 0x1E1E20, 1},  // bar_background
    {0xE9E9EC, 1, 0x2A2A2D, 1},  // control
    {0xFFFFFF, 1, 0x2C2C2F, 1},  // surface
    {0xE8E8ED, 1, 0x3A3A3D, 1},  // control_hover
    {0xE3E3E8, 1, 0x353538, 1},  // spare_5
    {0x16171A, 1, 0x111113, 1},  // spare_6
    {0x3C3C43, 0.16f, 0xFFFFFF, 0.11f},  // separator
    {0x007AFF, 0.45f, 0x0A84FF, 0.55f},  // spare_8
    {0x1D1D1F, 1, 0xF5F5F7, 1},  // text_primary
    {0x6E6E73, 1, 0xA1A1A6, 1},  // text_secondary
    {0x86868B, 1, 0x8D8D93, 1},  // text_tertiary
    {0x007AFF, 1, 0x0A84FF, 1},  // accent
    {0x0066D6, 1, 0x409CFF, 1},  // spare_13
    {0xFFFFFF, 1, 0xFFFFFF, 1},  // text_on_accent
    {0x007AFF, 0.12f, 0x0A84FF, 0.2f},  // accent_tint
    {0x28A745, 1, 0x32D74B, 1},  // success
    {0xE08600, 1, 0xFF9F0A, 1},  // warning
    {0xE5382D, 1, 0xFF453A, 1},  // danger
    {0x1A9FBF, 1, 0x64D2FF, 1},  // spare_19
    {0xAF52DE, 1, 0xBF5AF2, 1},  // purple
    {0x000000, 0.06f, 0x000000, 0.28f},  // shadow_color
    {0xECECEF, 1, 0x2A2A2D, 1},  // neutral_button
    {0x1D1D1F, 1, 0xF5F5F7, 1},  // neutral_button_text
};

// Row i becomes role i, so a misplaced table row recolours roles without a compile error, and a
// missing last row would be zero-filled and come out as transparent black.
UiPalette make_set(bool dark) {
  UiPalette p{};
  for (std::size_t i = 0; i < kUiRoleCount; ++i)
    p[i] = dark ? color_from_rgb(kRoles[i].dark, kRoles[i].dark_alpha)
                : color_from_rgb(kRoles[i].light, kRoles[i].light_alpha);
  return p;
}

}  // namespace

const UiPalette& light_palette() {
  static const UiPalette set = make_set(false);
  return set;
}

const UiPalette& dark_palette() {
  static const UiPalette set = make_set(true);
  return set;
}

// Calling the function, whose set is a local static, guarantees that the set is built before this
// copy is made.
UiPalette live_palette = light_palette();
int dark_mode = 0;

void use_dark_palette(bool dark) {
  live_palette = dark ? dark_palette() : light_palette();
  dark_mode = dark ? 1 : 0;
}

// Each byte is scaled from 0..255 to 0..1: 0x007AFF gives r 0, g 122/255 (about 0.478) and b 1.
UiColor color_from_rgb(std::uint32_t rgb, float alpha) {
  return {static_cast<float>((rgb >> 16) & 0xFF) / 255.0f,
          static_cast<float>((rgb >> 8) & 0xFF) / 255.0f, static_cast<float>(rgb & 0xFF) / 255.0f,
          alpha};
}

// t is not clamped: 0.2 and 0.6 at t 0.25 give 0.3, but a t outside 0..1 extrapolates and can
// leave the colour range.
UiColor mix(const UiColor& a, const UiColor& b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
          a.a + (b.a - a.a) * t};
}

UiColor mix_rgb(const UiColor& a, const UiColor& b, float t) {
  UiColor c = mix(a, b, t);
  c.a = a.a;
  return c;
}

}  // namespace korvel::ui
