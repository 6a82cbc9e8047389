#pragma once
// The navigation column at the left of the main window: the logo mark and the
// product name, the "Workspace" and "Activity" groups of page rows and the
// Settings row pinned to the bottom. It changes nothing itself: it returns the
// clicked row, and the main view switches the page (or opens the settings
// window for the Settings row).
//
// The same table of rows names the page in the tab bar when no tabs are shown.
//
// Threads: UI thread only. Appends to the caller's draw lists.

#include "render/font_atlas.h"
#include "ui/shell/shell_state.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

#include <cstdint>
#include <string>

namespace korvel::ui {

struct SidebarRow {
  UiPage page;
  int text_id;  // core::UiTextId of the label
};

inline constexpr int kSidebarRowCount = 8;
inline constexpr int kSidebarSettingsRow = 7;
// Hosts, Keychain, Port Forwarding, Snippets | History, Known Hosts,
// Connection log | Settings.
const SidebarRow& sidebar_row(int row);

// Row 0 (Hosts) stands for the Hosts, Terminal and File transfer pages; every
// other row for its own page only.
bool sidebar_row_is_current(int row, UiPage page);

// The label of the first row current for the page; empty when none is (the
// Remote screen page).
std::string page_title(UiPage page);

// Widget id of row `row`.
inline constexpr std::uint64_t sidebar_row_id(int row) { return 0x7AB0000ull + row; }

// Draws the sidebar into `rect` and returns the row clicked this frame, -1 for
// none. `hide_header` leaves out the logo and the name (the rows keep their
// places).
int draw_sidebar(const UiRect& rect, UiPage page, int host_count, bool hide_header,
                 render::FontAtlas& font, UiInput& input, PanelList& panels, GlyphList& glyphs);

// The logo mark in the square of side min(w, h) at the rect's top-left corner:
// a command prompt on a blue plate. Its colours follow neither palette.
void draw_logo_mark(const UiRect& rect, PanelList& panels);

}  // namespace korvel::ui
