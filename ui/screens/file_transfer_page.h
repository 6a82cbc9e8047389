#pragma once
// The File transfer page: the local and the remote pane side by side, the
// transfer queue panel under them and a status line. Acts only on the model:
// listing, navigating, transferring and measuring are requests the frame loop
// carries out.
//
// Threads: UI thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "files/remote_browse.h"
#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

void draw_file_transfer_page(UiShellModel& model, const UiRect& page, const UiFrameInput& input,
                             render::FontAtlas& font, PanelList& panels, GlyphList& glyphs);

// Widget id blocks of the two panes' tables.
inline constexpr std::uint64_t kLeftPaneIds = 0x7100000000ull;
inline constexpr std::uint64_t kRightPaneIds = 0x7200000000ull;

// "Local" for the local source; a tab's title (-2: the active tab), else "Remote".
std::string pane_title(const UiShellModel& model, std::int32_t side);
std::string pane_source_subtitle(const UiShellModel& model, std::int32_t side);
// 1 or 0 from the source row; -1 for the local source or a missing row.
std::int32_t pane_source_connected(const UiShellModel& model, std::int32_t side);
// Folder rows take their measured size: "…" while pending, "?" when it failed.
void apply_folder_sizes(const UiShellModel& model, std::int32_t side,
                        std::vector<files::FileEntry>& listing, const std::string& directory);
// Moves the shown position toward the target by at most 48 rows per second.
void step_pane_scroll(float& target, float& shown, double frame_seconds);
// The steady clock of the page's scroll step; tests may substitute their own.
using FilePageClockNs = std::int64_t (*)();
void set_file_page_clock(FilePageClockNs clock);

}  // namespace korvel::ui
