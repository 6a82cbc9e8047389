#pragma once
// The modal confirmation sheet: a title, a one-line message, "Cancel" and a red
// action button, centred over a dimmed window. Returns 0 while undecided, 1 for
// the action, 2 for Cancel or a click outside the sheet. It keeps no state; the
// caller opens and closes it and passes its texts.
//
// Threads: UI thread only. Appends to the caller's draw lists and layer breaks.

#include "render/font_atlas.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_types.h"

#include <string_view>
#include <vector>

namespace korvel::ui {

int draw_confirm_sheet(std::vector<LayerBreak>& layer_breaks, const UiRect& window,
                       std::string_view title, std::string_view message,
                       std::string_view action_label, render::FontAtlas& font, UiInput& input,
                       PanelList& panels, GlyphList& glyphs);

}  // namespace korvel::ui
