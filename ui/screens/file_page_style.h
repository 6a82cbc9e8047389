#pragma once
// Colour roles and small drawing helpers shared by the File transfer page, its
// table, menu, transfer panel, conflict dialog and history sheet.
//
// Threads: UI thread only (colours come from the live palette at call time).

#include <cstdint>
#include <string>
#include <vector>

#include "app/core/ui_language.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_types.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui::filepage {

inline UiColor surface() { return palette(UiRole::surface); }
inline UiColor window_bg() { return palette(UiRole::window_background); }
inline UiColor grouped_bg() { return palette(UiRole::window_background); }
inline UiColor control_fill() { return palette(UiRole::control_hover); }
inline UiColor separator() { return palette(UiRole::separator); }
inline UiColor text_primary() { return palette(UiRole::text_primary); }
inline UiColor text_secondary() { return palette(UiRole::text_secondary); }
inline UiColor text_tertiary() { return palette(UiRole::text_tertiary); }
inline UiColor accent() { return palette(UiRole::accent); }
inline UiColor accent_tint() { return palette(UiRole::accent_tint); }
inline UiColor text_on_accent() { return palette(UiRole::text_on_accent); }
inline UiColor green() { return palette(UiRole::success); }
inline UiColor orange() { return palette(UiRole::warning); }
inline UiColor red() { return palette(UiRole::danger); }

// English or Chinese by the UI language at the time of the call.
inline std::string tr(const char* en, const char* cn) {
  return core::ui_language_is_chinese() ? cn : en;
}

// A rounded rect with a border of its own colour.
inline void push_bordered(PanelList& panels, const UiRect& r, float radius, const UiColor& fill,
                          float border, const UiColor& border_color) {
  PanelInstance p = make_panel(r, radius, fill);
  p.params[1] = border;
  set_panel_color(p.border, border_color);
  panels.push_back(p);
}

// A bar of w x h at (x, y) turned by `angle` radians about its own centre.
inline void push_turned_bar(PanelList& panels, float x, float y, float w, float h, float radius,
                            float angle, const UiColor& color) {
  PanelInstance p = make_panel(x, y, w, h, radius, color);
  p.extra[1] = angle;
  panels.push_back(p);
}

// A modal card: a new layer, a backdrop at alpha .45 over the window that
// catches the pointer (registered under `backdrop_id`, the card as its cover)
// and the card itself, a popup-styled surface with radius 12.
inline void draw_modal_card(std::vector<LayerBreak>& breaks, UiInput& input, PanelList& panels,
                            GlyphList& glyphs, const UiRect& window, const UiRect& card,
                            std::uint64_t backdrop_id) {
  push_layer_break(breaks, panels, glyphs);
  panels.push_back(make_panel(window, 0, {0, 0, 0, 0.45f}));
  input.interact(backdrop_id, window, false, false, UiCursor::Arrow);
  input.cover_backdrop(backdrop_id, card);
  PanelInstance p = make_panel(card, 12, palette(UiRole::surface));
  apply_popup_style(p);
  panels.push_back(p);
}

}  // namespace korvel::ui::filepage
