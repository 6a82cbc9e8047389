#pragma once
// The File transfer page: the local and the remote pane side by side, the
// transfer queue panel under them and a status line. Acts only on the model.
//
// Threads: UI thread only.

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

void draw_file_transfer_page(UiShellModel& model, const UiRect& page, const UiFrameInput& input,
                             render::FontAtlas& font, PanelList& panels, GlyphList& glyphs);

}  // namespace korvel::ui
