#pragma once
// The Hosts page: the saved hosts as cards or rows, filtered, sorted and
// scrolled, with their popovers and the empty state.
//
// Threads: UI thread only.

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// Draws into `content` (the page's content rect below the toolbar).
void draw_hosts_page(UiShellModel& model, const UiRect& content, render::FontAtlas& font,
                     PanelList& panels, GlyphList& glyphs);

}  // namespace korvel::ui
