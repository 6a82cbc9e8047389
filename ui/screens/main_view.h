#pragma once
// The main window's view, drawn once per frame from the model: the top bar, the
// sidebar, the page chosen by UiShellState::page, the status bar and every open
// overlay, lowest first. It never connects, saves or changes a session: every
// gesture becomes a pending request or a view field of the model, which the
// frame loop takes after this returns.
//
// Threads: UI thread only.

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// `width` and `height` are the window's size in logical pixels.
void draw_main_view(UiShellModel& model, int width, int height, const UiFrameInput& input,
                    UiNavKey nav, render::FontAtlas& font, PanelList& panels, GlyphList& glyphs);

}  // namespace korvel::ui
