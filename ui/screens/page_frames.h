#pragma once
// The frames of the two pages whose content the frame loop draws itself: the
// Terminal page (theme-coloured background, the right-click that opens the
// terminal menu, the optional file pane below with its drag handle, and the
// divider between two split panes) and the Remote screen page (a dark plate).
// Each publishes in the model where the frame loop draws: page_content (here
// `terminal_rect`) and remote_screen_rect.
//
// Threads: UI thread only. Appends to the caller's draw lists.

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

#include <cstdint>

namespace korvel::ui {

inline constexpr std::uint64_t kTerminalAreaId = 0x7AB3000;
inline constexpr std::uint64_t kFilePaneHandleId = 0x7AB3001;
inline constexpr std::uint64_t kSplitDividerId = 0x7AB3002;
inline constexpr std::uint64_t kRemoteScreenId = 0x7AB3003;

// `page_input` is the pointer input the page sees (neutral while something
// modal is open).
void draw_terminal_page_frame(UiShellModel& model, const UiRect& content,
                              const UiFrameInput& page_input, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs);

void draw_remote_screen_frame(UiShellModel& model, const UiRect& content, PanelList& panels);
// The remote screen's notice (UiShellState::remote_screen_notice), when there
// is one: a banner at the top of the page saying why the screen ended.
void draw_remote_screen_notice(UiShellModel& model, const UiRect& content, render::FontAtlas& font,
                               PanelList& panels, GlyphList& glyphs);

}  // namespace korvel::ui
