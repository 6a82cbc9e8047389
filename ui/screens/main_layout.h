#pragma once
// The main window cut into its parts, by pure functions shared by drawing and
// by the frame loop's sizing of terminal panes and remote screens, so both
// always agree: the top bar (44 high), the sidebar (212 wide), the Hosts
// page's search bar and toolbar, the page content and the status bar (28 high).
// A part that is absent keeps a meaningful position with zero width and height;
// callers test the height.
//
// Threads: any; no state.

#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

struct MainLayout {
  UiRect top_bar;
  UiRect sidebar;
  UiRect search_bar;
  UiRect toolbar;
  UiRect content;
  UiRect status_bar;
};

inline constexpr float kTopBarHeight = 44.0f;
inline constexpr float kSidebarWidth = 212.0f;
inline constexpr float kStatusBarHeight = 28.0f;
// The divider between two split panes.
inline constexpr float kSplitGap = 6.0f;

// `no_sidebar` wins over the other two flags. The toolbar takes two lines (84
// high, else 44) when `toolbar_wrap_width` exceeds the page column's width.
MainLayout compute_main_layout(const UiRect& window, bool no_sidebar, bool with_search_bar,
                               float toolbar_wrap_width);

// The part of a page below its header: 12 in on both sides; compact (session
// pages) 10 off the top and bottom, else 80 off the top and 12 off the bottom.
UiRect page_content_rect(const UiRect& page, bool compact);

// The two halves of a split view with the ratio clamped to 0.15..0.85: kind 1
// side by side, kind 2 stacked, kSplitGap between them; any other kind gives
// the pane twice.
void split_pane_rect(const UiRect& pane, int kind, UiRect& first, UiRect& second, float ratio);

// One window_background panel over the whole window, painted before anything else.
void fill_window_background(const UiRect& window, PanelList& panels);

// Both values of a scroll pair (target, shown) kept within 0..max; a negative
// max counts as 0.
void clamp_scroll_pair(float& target, float& shown, float max);

}  // namespace korvel::ui
