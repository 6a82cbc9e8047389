#pragma once
// The appearance popover (overlay 12) under the tab bar's palette button: the
// terminal typeface and size, the interface typeface and size, and a scrolling
// list of the built-in terminal themes, dark ones first. Every choice goes
// straight into the settings rows and marks them changed; the frame loop saves
// them and applies fonts and theme. While a typeface list is open only that
// list reacts: a click outside it closes the list, the next one the popover.
//
// Threads: UI thread only.

#include "render/font_atlas.h"
#include "ui/dialogs/font_pickers.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// The popover's geometry for a window and an anchor: its rect and the theme
// list's viewport (at least three rows, at most one per theme).
struct AppearancePopoverLayout {
  UiRect popover;
  UiRect list;
  std::int32_t list_rows = 0;
};
AppearancePopoverLayout appearance_popover_layout(const UiRect& window, const UiRect& anchor,
                                                  std::size_t theme_count);

// Draws the open popover with the fonts the pickers offer. `has_input`: it is
// the top overlay. `frame` supplies the pointer and the frame's wheel.
void draw_appearance_popover(UiShellModel& model, const UiRect& window, const UiFrameInput& frame,
                             bool has_input, const FontList& monospace_fonts,
                             const FontList& system_fonts, FontAtlas& font, PanelList& panels,
                             GlyphList& glyphs);

// The same with the system's font catalogue.
void draw_appearance_overlay(UiShellModel& model, const UiRect& window, bool has_input,
                             FontAtlas& font, PanelList& panels, GlyphList& glyphs);

}  // namespace korvel::ui
