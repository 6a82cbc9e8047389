#pragma once
// The sheets of the list pages: the New snippet sheet (Snippets page), the New
// port forward sheet (Port forwarding page) and the modal Connection detail
// sheet (overlay 19). Drawers edit only their own form state in the model and
// return a code; `handle_new_snippet_sheet` turns the snippet sheet's code into
// the save and run requests.
//
// Threads: UI thread only. Appends to the caller's draw lists.

#include "app/core/connection_log.h"
#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_types.h"

#include <string>
#include <utility>
#include <vector>

namespace korvel::ui {

// A multi-line text as one line: up to its first line break, cut after 30
// bytes (at the character boundary at or before it) with "…", then
// "  (N 行)" when it holds N - 1 > 0 line breaks.
std::string summarize_pasted_text(const std::string& text);

// 0 nothing, 1 Save, 2 close button, 3 Run.
int draw_new_snippet_sheet(const UiRect& sheet, UiShellModel& model, render::FontAtlas& font,
                           UiInput& input, PanelList& panels, GlyphList& glyphs);
// Draws the sheet and applies its result: Save leaves the save request and
// closes the sheet (only with a script); Run also leaves the run-on-host
// request, selects that host and shows the Terminal page.
void handle_new_snippet_sheet(UiShellModel& model, const UiRect& sheet, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs);

// One node of the forward diagram, variant clamped to 0..3 (this computer, SSH
// server, remote target, SOCKS proxy).
void draw_forward_node(PanelList& panels, float cx, float cy, int variant);
// 0 nothing, 1 Save, 2 Cancel or close.
int draw_forward_dialog(const UiRect& sheet, UiShellModel& model, render::FontAtlas& font,
                        UiInput& input, PanelList& panels, GlyphList& glyphs);

// The (label, value) rows of the detail sheet: ten for an SSH entry, eight
// (without User and Cipher) for any other.
std::vector<std::pair<std::string, std::string>> connection_detail_rows(
    const core::ConnectionLogEntry& entry, bool chinese);
// "%llds", "%lldm %llds" or "%lldh %lldm" of a closed entry that ended after
// it started, else "—".
std::string connection_duration_text(const core::ConnectionLogEntry& entry);
// True when the sheet is to close (close button or a click outside it).
bool draw_connection_detail(std::vector<LayerBreak>& layer_breaks, const UiRect& window,
                            const core::ConnectionLogEntry& entry, render::FontAtlas& font,
                            UiInput& input, PanelList& panels, GlyphList& glyphs);

}  // namespace korvel::ui
