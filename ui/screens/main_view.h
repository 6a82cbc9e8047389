#pragma once
// The main window's view, drawn once per frame from the model: the top bar, the
// sidebar, the page chosen by UiShellState::page, the status bar and every open
// overlay, lowest first. It never connects, saves or changes a session: every
// gesture becomes a pending request or a view field of the model, which the
// frame loop takes after this returns.
//
// Input gating: whether anything modal is open (an overlay, or an inline popup
// of a page) and which overlay is on top are fixed at the start of the frame.
// While something modal is open the top bar, sidebar and page are drawn without
// input (and see a pointer far outside the window); only the top overlay reacts.
//
// Threads: UI thread only.

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

#include <cstdint>
#include <vector>

namespace korvel::ui {

// `width` and `height` are the window's size in logical pixels.
void draw_main_view(UiShellModel& model, int width, int height, const UiFrameInput& input,
                    UiNavKey nav, render::FontAtlas& font, PanelList& panels, GlyphList& glyphs);

// The Hosts page toolbar's wrap width: 440 plus, for each of its six labels in
// the current language, the label's width at scale .58 and 30.
float hosts_toolbar_wrap_width(render::FontAtlas& font);

// The row of the tab a menu or confirmation kept: found by its id when it has
// one (the row may have moved meanwhile), else `row` while it is in range;
// -1 when the tab is gone.
std::int32_t tab_row_for(const std::vector<TabItem>& tabs, std::uint64_t id, std::int32_t row);

}  // namespace korvel::ui
