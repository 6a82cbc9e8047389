#pragma once
// The transfer queue panel at the bottom of the File transfer page: a header
// with the job count, the live total speed and bulk buttons, and up to four job
// rows (arrow, name, state text, progress bar or error, row buttons). Stateless:
// the rows are the queue snapshot the frame loop copies into the model; the
// result is at most one action per frame.
//
// Threads: UI thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "files/transfer_queue.h"
#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// 0 with no rows, else min(rows, 4) x 46 + 44.
float transfer_panel_height(std::int32_t rows);

// `first_row` (in and out, may be null) is clamped to the rows that exist;
// `row_offset` is the fraction of a row scrolled past it.
TransferPanelAction draw_transfer_panel(const UiRect& panel,
                                        const std::vector<files::TransferJobView>& rows,
                                        render::FontAtlas& font, UiInput& input, PanelList& panels,
                                        GlyphList& glyphs, std::int32_t* first_row,
                                        float row_offset);

// "512B", "1.5K", "2.0M", "1024.0T" (no space, units K..T).
std::string format_transfer_size(std::int64_t bytes);
// "45s", "2m05s", "1.5h" (Chinese "45秒", "2分05秒", "1.5小时").
std::string format_duration_short(std::int64_t seconds, bool chinese);
// The state text of a row, e.g. "24% · 1000B/4.0K · 1.0K/s · 3s left".
std::string transfer_state_text(const files::TransferJobView& row, bool chinese);

}  // namespace korvel::ui
