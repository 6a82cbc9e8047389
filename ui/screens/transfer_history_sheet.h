#pragma once
// The transfer history sheet (overlay 13): finished transfers in a side sheet
// at the right edge of the File transfer page, drawn only on that page.
//
// Threads: UI thread only.

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// `content` is the page's content rect; the sheet is its right 380 pixels.
void draw_transfer_history_sheet(UiShellModel& model, const UiRect& content,
                                 render::FontAtlas& font, PanelList& panels, GlyphList& glyphs,
                                 bool has_input);

}  // namespace korvel::ui
