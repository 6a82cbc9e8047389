#pragma once
// The crash banner (overlay 20, above every other overlay): after a run that
// ended abnormally the window opens on a sheet with the crash summary, the
// first lines of the text report from the faulting thread on, where the report
// was saved (only when it was written), "Dismiss" and "Copy report".
//
// The state is set once by main (UiShellState::crash_notice_visible,
// crash_summary, crash_report_text, crash_report_file); "Copy report" leaves
// UiShellModel::pending_copy_crash_report, which the frame loop turns into a
// clipboard write with take_crash_report_copy.
//
// Threads: UI thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// The report lines the sheet shows: from the first "  thread " line (the
// faulting thread) on, or from the start when the report is shorter than 9
// bytes or has no such line; empty lines skipped; at most 12.
std::vector<std::string> crash_report_excerpt(std::string_view report);

// Draws the 560 x 400 sheet. An empty `saved_path` leaves the "Saved:" line
// out. 0 nothing yet, 1 "Copy report", 2 "Dismiss" or a click outside.
std::int32_t draw_crash_banner(std::vector<LayerBreak>& breaks, const UiRect& window,
                               const std::string& summary, const std::string& report_text,
                               const std::string& saved_path, render::FontAtlas& font,
                               UiInput& input, PanelList& panels, GlyphList& glyphs);

// The overlay of the main view: draws the banner while it is open; "Copy
// report" leaves the copy request, and either answer closes the banner.
void draw_crash_banner_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                               PanelList& panels, GlyphList& glyphs, bool has_input);

// The frame loop's side of "Copy report": clears the request and, when the
// report text is not empty, returns it for the clipboard and sets the status
// "Crash report copied to clipboard" / "崩溃报告已复制到剪贴板". Empty otherwise.
std::string take_crash_report_copy(UiShellModel& model);

}  // namespace korvel::ui
