#pragma once
// The overlays of the File transfer page in their order (lowest first): the
// file menu (5), the delete-files confirmation (8), the conflict dialog (9),
// the transfer history sheet (13, only on the File transfer page) and the
// permissions sheet (17). Only the top-most open one gets input.
//
// Threads: UI thread only.

#include <cstdint>

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// The top-most open file overlay (5, 8, 9, 13, 17), or 0.
std::int32_t top_file_overlay(const UiShellModel& model);
// Esc on the top-most file overlay: the conflict dialog answers "Skip all".
// True when one was open.
bool close_top_file_overlay(UiShellModel& model);

void draw_file_overlays(UiShellModel& model, const UiRect& window, const UiRect& content,
                        render::FontAtlas& font, PanelList& panels, GlyphList& glyphs);

}  // namespace korvel::ui
