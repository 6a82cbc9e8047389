#pragma once
// The 28 px line at the bottom of the sidebar pages other than Hosts: whether
// the active tab is connected and, when it is, its connected time, latency,
// protocol and user; the selected saved host; a REC badge while a macro
// records; the download and upload speeds at the right. Empty facts are
// skipped without gaps; nothing is shortened. Takes no input.
//
// Threads: UI thread only. Appends to the caller's draw lists.

#include "render/font_atlas.h"
#include "ui/shell/shell_state.h"
#include "ui/toolkit/ui_types.h"

#include <string>

namespace korvel::ui {

void draw_status_bar(const UiRect& rect, bool connected, const std::string& host_text,
                     bool recording, const SessionStatusInfo& status, render::FontAtlas& font,
                     PanelList& panels, GlyphList& glyphs);

}  // namespace korvel::ui
