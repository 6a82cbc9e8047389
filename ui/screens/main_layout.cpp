/*
 * Cuts the window rectangle into the parts that the main view hands to its drawers, then narrows a
 * page to its body or divides it into two panes. The sizes here lean on each other: a changed bar
 * height or gap has to be followed through the offsets below it, because several of them are sums
 * written out as one number.
 */
#include "ui/screens/main_layout.h"

#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_widgets.h"

#include <algorithm>

namespace korvel::ui {

MainLayout compute_main_layout(const UiRect& window, bool no_sidebar, bool with_search_bar,
                               float toolbar_wrap_width) {
  const float x = window.x, y = window.y, w = window.w, h = window.h;
  MainLayout l;
  if (no_sidebar) {
    l.top_bar = {x, y, w, kTopBarHeight};
    l.sidebar = l.search_bar = l.toolbar = {x, y + kTopBarHeight, 0, 0};
    l.content = {x, y + kTopBarHeight, w, h - kTopBarHeight};
    l.status_bar = {x, y + h, 0, 0};
    return l;
  }
  l.sidebar = {x, y, kSidebarWidth, h};
  l.top_bar = {x + kSidebarWidth, y, w - kSidebarWidth, kTopBarHeight};
  // The page column keeps 24 px off the sidebar and the window's right edge.
  const float left = x + kSidebarWidth + 24.0f;
  // 48 is the 24 px margin on both sides, so a window 1280 wide leaves 1280 - 212 - 48 = 1020 for
  // the column.
  const float width = w - kSidebarWidth - 48.0f;
  if (with_search_bar) {
    const float toolbar_h = toolbar_wrap_width > width ? 84.0f : 44.0f;
    l.search_bar = {left, y + kTopBarHeight + 14.0f, width, 40.0f};
    // 102 is the top bar (44), a gap of 14, the search bar (40) and a gap of 4. The content then
    // starts at 154 under a one-line toolbar and at 194 under a two-line one.
    l.toolbar = {left, y + 102.0f, width, toolbar_h};
    const float top = y + 102.0f + toolbar_h + 8.0f;
    l.content = {left, top, width, y + h - top};
    l.status_bar = {left, y + h, width, 0};
  } else {
    l.search_bar = l.toolbar = {left, y + kTopBarHeight, 0, 0};
    l.status_bar = {left, y + h - kStatusBarHeight, width, kStatusBarHeight};
    // 92 is the 64 above the content plus the 28 of the status bar, so the content ends where the
    // status bar begins.
    l.content = {left, y + 64.0f, width, h - 92.0f};
  }
  return l;
}

UiRect page_content_rect(const UiRect& page, bool compact) {
  if (compact) return {page.x + 12.0f, page.y + 10.0f, page.w - 24.0f, page.h - 20.0f};
  return {page.x + 12.0f, page.y + 80.0f, page.w - 24.0f, page.h - 92.0f};
}

void split_pane_rect(const UiRect& pane, int kind, UiRect& first, UiRect& second, float ratio) {
  ratio = std::clamp(ratio, 0.15f, 0.85f);
  if (kind == 1) {
    // The gap comes off before the ratio applies: 806 px at 0.5 gives two panes of 400.
    const float a = (pane.w - kSplitGap) * ratio;
    first = {pane.x, pane.y, a, pane.h};
    second = {pane.x + a + kSplitGap, pane.y, pane.w - a - kSplitGap, pane.h};
  } else if (kind == 2) {
    const float a = (pane.h - kSplitGap) * ratio;
    first = {pane.x, pane.y, pane.w, a};
    second = {pane.x, pane.y + a + kSplitGap, pane.w, pane.h - a - kSplitGap};
  } else {
    first = second = pane;
  }
}

void fill_window_background(const UiRect& window, PanelList& panels) {
  panels.push_back(make_panel(window, 0, palette(UiRole::window_background)));
}

void clamp_scroll_pair(float& target, float& shown, float max) {
  // Written as a negated test so that NaN also becomes 0; std::clamp needs an upper bound not
  // below the lower one.
  if (!(max > 0.0f)) max = 0.0f;
  target = std::clamp(target, 0.0f, max);
  shown = std::clamp(shown, 0.0f, max);
}

}  // namespace korvel::ui
