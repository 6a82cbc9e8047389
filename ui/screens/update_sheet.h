#pragma once
// The update sheet (overlay 15): a popover under the tab bar's bell. It says
// whether the feed names a newer version, shows that version, the release
// notes on demand and the download's progress or error, and offers one
// action: the download request (taken by UiShellModel::take_download_update).
// The package is only downloaded, verified and shown in its folder; nothing
// is installed or restarted.
//
// Threads: UI thread only.

#include <string>
#include <vector>

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// The lines of the release notes the sheet shows: at most the first six,
// "(no changelog)" for empty notes.
std::vector<std::string> update_note_lines(const std::string& notes, bool chinese);

// Draws the sheet and applies its clicks; input only when `has_input`.
void draw_update_sheet(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                       PanelList& panels, GlyphList& glyphs, bool has_input);

}  // namespace korvel::ui
