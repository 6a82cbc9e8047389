#pragma once
// Small drawing helpers shared by the Hosts page, its toolbar and grid, the host
// editor and the modal sheets: the bilingual text pick, panel borders and
// shadows, and the colour roles under the names these screens use.
//
// Threads: UI thread only.

#include <algorithm>
#include <string>

#include "app/core/ui_language.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_types.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui::hosts_ui {

// The English or the Chinese text, by the UI language at the moment of drawing.
inline const char* tr(const char* en, const char* zh) {
  return core::ui_language_is_chinese() ? zh : en;
}

inline void set_border(PanelInstance& p, float width, const UiColor& color) {
  p.params[1] = width;
  set_panel_color(p.border, color);
}

inline void set_shadow(PanelInstance& p, float blur, float offset_y, const UiColor& color) {
  p.params[2] = blur;
  p.extra[0] = offset_y;
  set_panel_color(p.shadow, color);
}

inline UiColor shadow_scaled(float factor) {
  const UiColor& s = palette(UiRole::shadow_color);
  return with_alpha(s, std::min(1.0f, s.a * factor));
}

inline bool contains_point(const UiRect& r, float x, float y) {
  return x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h;
}

inline bool hot(UiWidgetState s) {
  return s == UiWidgetState::Hover || s == UiWidgetState::Pressed;
}

inline const UiColor& window_bg() { return palette(UiRole::window_background); }
inline const UiColor& grouped_bg() { return palette(UiRole::control); }
inline const UiColor& control_fill() { return palette(UiRole::control_hover); }

}  // namespace korvel::ui::hosts_ui
