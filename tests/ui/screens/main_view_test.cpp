// The main view without a window: layout, overlay order and Esc, the view
// preferences' change flag, the search selection, and the chrome's drawers
// frame by frame with scripted pointer input, through their results, the
// model and their draw lists.

#include "ui/screens/main_view.h"

#include "ui/shell/draw_flush.h"

#include "app/core/ui_language.h"
#include "tests/ui/ui_test_util.h"
#include "ui/dialogs/confirm_sheet.h"
#include "ui/screens/context_menus.h"
#include "ui/screens/file_menu.h"
#include "ui/screens/hosts_page.h"
#include "ui/screens/main_layout.h"
#include "ui/screens/overlays.h"
#include "ui/screens/page_frames.h"
#include "ui/screens/search_bar.h"
#include "ui/screens/sidebar.h"
#include "ui/screens/status_bar.h"
#include "ui/screens/tab_bar.h"
#include "ui/shell/text_fields.h"

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace korvel::ui;
using korvel::core::SessionItem;
using uitest::at;
using uitest::press;
using uitest::release;

// Compares one rectangle field by field with EXPECT rather than ASSERT, so a wrong layout reports
// every field that is off in a single run. `what` names the rectangle in the message, because the
// failure line points here and not at the caller.
void expect_rect(const UiRect& r, float x, float y, float w, float h, const char* what) {
  EXPECT_FLOAT_EQ(r.x, x) << what;
  EXPECT_FLOAT_EQ(r.y, y) << what;
  EXPECT_FLOAT_EQ(r.w, w) << what;
  EXPECT_FLOAT_EQ(r.h, h) << what;
}

// [SECTION] Layout

TEST(MainLayout, HostsPageWithSearchBarAndOneOrTwoToolbarLines) {
  const UiRect window{0, 0, 1280, 800};
  // The third argument asks for the search bar and the fourth is the width the toolbar needs. The
  // sidebar takes 212 and the page has margins of 24, which gives x = 236 and a width of 1068 - 48
  // = 1020. Going down, the search bar ends at 98, the toolbar starts 4 lower and ends at 146, and
  // the content starts 8 below that and runs to the window's bottom. The status bar is then an
  // empty rect on the bottom edge.
  MainLayout l = compute_main_layout(window, false, true, 500);
  expect_rect(l.sidebar, 0, 0, 212, 800, "sidebar");
  expect_rect(l.top_bar, 212, 0, 1068, 44, "top bar");
  expect_rect(l.search_bar, 236, 58, 1020, 40, "search bar");
  expect_rect(l.toolbar, 236, 102, 1020, 44, "toolbar");
  expect_rect(l.content, 236, 154, 1020, 646, "content");
  expect_rect(l.status_bar, 236, 800, 1020, 0, "status bar");

  // A toolbar that does not fit grows by one line of 40, from 44 to 84. The content must move down
  // by the same 40, from 154 to 194, and give up that height, so that its bottom stays at 800.
  l = compute_main_layout(window, false, true, 1100);  // more than the 1020 available
  EXPECT_FLOAT_EQ(l.toolbar.h, 84);
  EXPECT_FLOAT_EQ(l.content.y, 194);
  EXPECT_FLOAT_EQ(l.content.y + l.content.h, 800);
}

TEST(MainLayout, OtherSidebarPagesHaveAStatusBarAndSessionPagesNeither) {
  const UiRect window{0, 0, 1280, 800};
  MainLayout l = compute_main_layout(window, false, false, 500);
  // Absent parts are rects of zero size and not left unset, so a drawer can test the size. The
  // content starts 20 below the top bar and ends at 64 + 708 = 772, exactly where the status bar
  // of 28 begins.
  expect_rect(l.search_bar, 236, 44, 0, 0, "search bar");
  expect_rect(l.status_bar, 236, 772, 1020, 28, "status bar");
  expect_rect(l.content, 236, 64, 1020, 708, "content");
  // On a session page neither the search flag nor the toolbar width may change anything, so both
  // are tried at each extreme. The top bar spans the whole window and the content is all that lies
  // below it, 800 - 44 = 756 high.
  for (bool search : {false, true}) {
    for (float wrap : {0.0f, 5000.0f}) {
      l = compute_main_layout(window, true, search, wrap);
      expect_rect(l.top_bar, 0, 0, 1280, 44, "top bar");
      expect_rect(l.sidebar, 0, 44, 0, 0, "sidebar");
      expect_rect(l.content, 0, 44, 1280, 756, "content");
      expect_rect(l.status_bar, 0, 800, 0, 0, "status bar");
    }
  }
}

TEST(MainLayout, PageContentAndSplitHalves) {
  // The compact inset is 12 at the sides and 10 above and below: 300 - 24 = 276 wide and 200 - 20
  // = 180 high. With a header the content starts 80 below the top and ends 12 above the bottom: 20
  // + 80 = 100, and 220 - 12 - 100 = 108.
  expect_rect(page_content_rect({10, 20, 300, 200}, true), 22, 30, 276, 180, "compact");
  expect_rect(page_content_rect({10, 20, 300, 200}, false), 22, 100, 276, 108, "with header");
  // The sides are chosen so that taking off the gap of 6 leaves round numbers to split: 600 across
  // and 400 down. A ratio of 0.5 then gives halves of 300 or 200, and the lowest share of 0.15
  // gives 600 x 0.15 = 90.
  const UiRect pane{0, 0, 606, 406};
  // Kind 1 puts the halves side by side and kind 2 stacks them. With another kind, such as 0 or 7,
  // there is no split: both outputs are the whole pane and the ratio has no effect.
  struct Case {
    int kind;
    float ratio;
    UiRect first, second;
  } cases[] = {
      {1, 0.5f, {0, 0, 300, 406}, {306, 0, 300, 406}},
      {1, 0.05f, {0, 0, 90, 406}, {96, 0, 510, 406}},  // as 0.15
      {1, 0.95f, {0, 0, 510, 406}, {516, 0, 90, 406}},  // as 0.85
      {2, 0.5f, {0, 0, 606, 200}, {0, 206, 606, 200}},
      {0, 0.3f, pane, pane},
      {7, 0.3f, pane, pane},
  };
  for (const Case& c : cases) {
    UiRect a, b;
    split_pane_rect(pane, c.kind, a, b, c.ratio);
    expect_rect(a, c.first.x, c.first.y, c.first.w, c.first.h, "first");
    expect_rect(b, c.second.x, c.second.y, c.second.w, c.second.h, "second");
  }
}

TEST(MainLayout, ScrollPairIsKeptWithinZeroAndMax) {
  // The two values are out of range on opposite sides, which shows that each is clamped on its
  // own: the target rises to 0 while the shown offset falls to the maximum of 20.
  float target = -3, shown = 50;
  clamp_scroll_pair(target, shown, 20);
  EXPECT_EQ(target, 0);
  EXPECT_EQ(shown, 20);
  target = 5;
  // A negative maximum arises when the content is shorter than its view. It has to count as 0,
  // since clamping to it directly would leave both offsets at -4.
  clamp_scroll_pair(target, shown, -4);
  EXPECT_EQ(target, 0);
  EXPECT_EQ(shown, 0);
}

// [SECTION] Overlay order and Esc

class Overlays : public ::testing::Test {
 protected:
  // `s` is a reference into the model, so a flag set through it is what the model's methods read.
  // It is bound during construction and therefore has to be declared after `model`.
  UiShellModel model{UiShellState{}};
  UiShellState& s = model.state;
};

// Each case opens its overlays by setting flags on a fresh state and names the one that must be on
// top, with 0 for none. The numbers identify overlays and do not rank them: 18 is above 19, and 10
// is above 2 just as 12 is above 3.
TEST_F(Overlays, TopOverlayForFlagCombinations) {
  struct Case {
    const char* name;
    void (*open)(UiShellState&);
    std::int32_t top;
  } cases[] = {
      {"nothing", [](UiShellState&) {}, 0},
      {"serial over editor",
       [](UiShellState& s) { s.host_editor_open = s.serial_dialog_open = true; }, 2},
      {"delete host over editor",
       [](UiShellState& s) { s.host_editor_open = s.delete_host_confirm_open = true; }, 10},
      {"appearance over tab menu",
       [](UiShellState& s) { s.appearance_open = s.tab_menu_open = true; }, 12},
      {"history off File transfer",
       [](UiShellState& s) { s.transfer_history_open = s.tab_menu_open = true; }, 3},
      {"history on File transfer",
       [](UiShellState& s) {
         // These are the flags of the case before, which yielded the tab menu. Only the page
         // differs, so this pins down that the history counts as open on the File transfer page
         // alone.
         s.transfer_history_open = s.tab_menu_open = true;
         s.page = UiPage::FileTransfer;
       },
       13},
      {"18 above 19",
       [](UiShellState& s) {
         // The detail counts only while the selected index lies inside the log. Index 1 of two
         // rows is valid, so 19 really is open here and 18 wins by its place in the stack, not
         // because the detail dropped out.
         s.connection_log.resize(2);
         s.connection_log_selected = 1;
         s.connection_detail_open = s.clear_history_confirm_open = true;
       },
       18},
      {"19 over 17",
       [](UiShellState& s) {
         s.connection_log.resize(1);
         s.connection_log_selected = 0;
         s.connection_detail_open = s.permissions_open = true;
       },
       19},
      {"19 with a stale index",
       [](UiShellState& s) {
         // The log is empty, so index 3 points at no row. The detail's flag is still set but must
         // be passed over, and the permissions overlay beneath it becomes the top one.
         s.connection_log_selected = 3;
         s.connection_detail_open = s.permissions_open = true;
       },
       17},
      {"crash banner over all",
       [](UiShellState& s) {
         s.crash_notice_visible = s.clear_history_confirm_open = s.host_editor_open = true;
       },
       20},
  };
  for (const Case& c : cases) {
    // A new model for each case keeps the flags of one from leaking into the next. The fixture's
    // own model is not used here.
    UiShellModel m{UiShellState{}};
    c.open(m.state);
    EXPECT_EQ(m.active_overlay(), c.top) << c.name;
  }
}

TEST_F(Overlays, EscClosesClearHistoryThenTheDetail) {
  // The detail needs a row to show, as the stale index case above demonstrates. Without this row
  // the second Esc would find nothing to close.
  s.connection_log.resize(1);
  s.connection_log_selected = 0;
  s.connection_detail_open = s.clear_history_confirm_open = true;
  // Each call closes one overlay and returns whether it closed something. The final call returns
  // false, which tells the caller that the Esc is still free for other uses.
  EXPECT_TRUE(model.close_top_overlay());
  EXPECT_FALSE(s.clear_history_confirm_open);
  EXPECT_TRUE(s.connection_detail_open);
  EXPECT_TRUE(model.close_top_overlay());
  EXPECT_FALSE(s.connection_detail_open);
  EXPECT_FALSE(model.close_top_overlay());
}

TEST_F(Overlays, EscClosesTheAppearancePopoverFromTheInside) {
  // All three flags are set at once, although the pickers sit inside the popover. One Esc must
  // peel off one layer: first the interface font picker, then the terminal font picker, and the
  // popover itself last.
  s.appearance_open = s.ui_font_picker_open = s.terminal_font_picker_open = true;
  ASSERT_TRUE(model.close_top_overlay());
  EXPECT_FALSE(s.ui_font_picker_open);
  EXPECT_TRUE(s.terminal_font_picker_open);
  ASSERT_TRUE(model.close_top_overlay());
  EXPECT_FALSE(s.terminal_font_picker_open);
  EXPECT_TRUE(s.appearance_open);
  ASSERT_TRUE(model.close_top_overlay());
  EXPECT_FALSE(s.appearance_open);
}

TEST_F(Overlays, EscOnTheConflictDialogSkipsAll) {
  s.conflict_dialog_open = true;
  ASSERT_TRUE(model.close_top_overlay());
  EXPECT_FALSE(s.conflict_dialog_open);
  // Closing the dialog is not enough, because it asks a question. The Esc has to leave an answer
  // behind for whoever takes the choice, and that answer is to skip all.
  EXPECT_EQ(model.take_conflict_choice(), kConflictSkipAll);
}

TEST_F(Overlays, EscClosesTheAccountSheetAndItsArmedDelete) {
  s.account_sheet_open = s.account_delete_armed = true;
  ASSERT_TRUE(model.close_top_overlay());
  EXPECT_FALSE(s.account_sheet_open);
  // The armed state goes with the sheet. If it stayed set, the sheet would already be armed for
  // deletion the next time it opened.
  EXPECT_FALSE(s.account_delete_armed);
}

// Each page's inline popups close one per Esc, in their order, and only while
// their page is shown: those left open on other pages wait there and neither
// take the Esc nor count as modal.
TEST_F(Overlays, InlinePopupsCloseOneByOneInTheirOrderOnTheirOwnPage) {
  // The popups that belong to a pane or a row hold its index, and a negative value means closed.
  // Index 0 is therefore an open popup, and a test for non-zero would miss the path popover and
  // the key menu below.
  s.pane_source_menu = 1;
  s.pane_path_popover = 0;
  model.pane_path_popover_from_key = true;
  s.key_add_menu = 0;
  s.known_host_menu_open = s.forward_kind_menu_open = s.snippet_pack_menu_open = true;
  s.host_sort_menu_open = s.import_menu_open = true;
  // Popups drawn inside a page are not overlays, so this stays false with all of them open. They
  // do count in any_modal_open, but only on their own page, as checked further down.
  EXPECT_FALSE(model.any_overlay_open());
  const auto open_ones = [&] {
    std::vector<std::string> open;
    if (s.pane_source_menu >= 0) open.push_back("source");
    if (s.pane_path_popover >= 0) open.push_back("path");
    if (s.key_add_menu >= 0) open.push_back("key");
    if (s.known_host_menu_open) open.push_back("known");
    if (s.forward_kind_menu_open) open.push_back("forward");
    if (s.snippet_pack_menu_open) open.push_back("snippet");
    // The two Hosts menus are reported as one entry. The entry disappears only when both flags are
    // clear, so the single Esc listed for the Hosts page has to close both together.
    if (s.host_sort_menu_open || s.import_menu_open) open.push_back("hosts");
    return open;
  };
  // A page without popups of its own: the others' wait unseen.
  s.page = UiPage::Terminal;
  EXPECT_FALSE(model.any_modal_open());
  EXPECT_FALSE(model.close_top_overlay());
  EXPECT_EQ(open_ones().size(), 7u);
  const struct {
    UiPage page;
    std::vector<std::string> closes;  // one per Esc, in order
  } pages[] = {
      {UiPage::FileTransfer, {"source", "path"}},
      {UiPage::Keychain, {"key"}},
      {UiPage::KnownHosts, {"known"}},
      {UiPage::PortForwarding, {"forward"}},
      {UiPage::Snippets, {"snippet"}},
      {UiPage::Hosts, {"hosts"}},
  };
  for (const auto& p : pages) {
    s.page = p.page;
    for (const std::string& name : p.closes) {
      EXPECT_TRUE(model.any_modal_open()) << name;
      // The open popups are noted before the Esc and the expected one is struck out. Comparing the
      // whole list afterwards proves that this popup closed and that no other one did, including
      // those on pages not shown.
      std::vector<std::string> expected = open_ones();
      expected.erase(std::find(expected.begin(), expected.end(), name));
      ASSERT_TRUE(model.close_top_overlay()) << name;
      EXPECT_EQ(open_ones(), expected) << "the Esc meant for " << name;
    }
    // The page has run out of popups while those of the later pages are still open, so neither
    // call may see them.
    EXPECT_FALSE(model.any_modal_open());
    EXPECT_FALSE(model.close_top_overlay());
  }
  EXPECT_TRUE(open_ones().empty());
  // The marker that the popover was opened from the keyboard has to be cleared when the popover
  // closes, or it would carry over to one opened later with the pointer.
  EXPECT_FALSE(model.pane_path_popover_from_key);
}

TEST_F(Overlays, InlinePopupsWaitWhileAnOverlayIsOpen) {
  s.host_sort_menu_open = true;
  // With an overlay above the page, the Esc belongs to the overlay alone. The sort menu beneath
  // keeps its state and waits for an Esc of its own.
  s.tab_menu_open = true;
  ASSERT_TRUE(model.close_top_overlay());
  EXPECT_FALSE(s.tab_menu_open);
  EXPECT_TRUE(s.host_sort_menu_open);
}

TEST_F(Overlays, TransferHistoryOffFileTransferIsNeitherOpenNorClosedByEsc) {
  s.transfer_history_open = true;
  EXPECT_FALSE(model.any_overlay_open());
  EXPECT_FALSE(model.any_modal_open());
  EXPECT_FALSE(model.close_top_overlay());
  // Leaving the page hides the history without closing it. The flag has to survive an Esc pressed
  // elsewhere, so that the history is there again once the page is shown, where Esc does close it.
  EXPECT_TRUE(s.transfer_history_open);
  s.page = UiPage::FileTransfer;
  EXPECT_TRUE(model.any_overlay_open());
  EXPECT_TRUE(model.close_top_overlay());
  EXPECT_FALSE(s.transfer_history_open);
}

// [SECTION] Preferences

TEST(ViewPreferences, ApplyClampsAndCollectWritesTheLanguage) {
  korvel::core::UiPreferences p;
  // Stored preferences can hold numbers that no enumerator has, so the casts make such values on
  // purpose. Applying them must bring them to the nearest valid one: 7 becomes 3 and -2 becomes 0.
  p.host_sort_mode = static_cast<korvel::core::HostSortMode>(7);
  p.local_sort_key = static_cast<korvel::core::FileSortKey>(-2);
  p.sftp_split = 0.05f;
  // NaN compares false with both limits, so a plain clamp would let it through and it would spread
  // into the layout. It has to come out as a usable ratio, here 0.8.
  p.term_sftp_ratio = std::numeric_limits<float>::quiet_NaN();
  UiShellState s;
  s.apply_preferences(p);
  EXPECT_EQ(s.host_sort_mode, 3);
  EXPECT_EQ(s.local_sort_key, 0);
  EXPECT_FLOAT_EQ(s.sftp_split, 0.18f);
  EXPECT_FLOAT_EQ(s.term_sftp_ratio, 0.8f);
  p.sftp_split = 0.95f;
  s.apply_preferences(p);
  EXPECT_FLOAT_EQ(s.sftp_split, 0.82f);

  // The language in the collected preferences comes from the process-wide setting, not from the
  // preferences passed in, which are empty here. This test has no fixture to restore that setting,
  // so English has to be set again at the end.
  korvel::core::set_ui_language(korvel::core::UiLanguageChinese);
  EXPECT_EQ(s.collect_preferences({}).language, "zh");
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
  EXPECT_EQ(s.collect_preferences({}).language, "en");
}

// [SECTION] Drawers

class MainViewDraw : public uitest::ToolkitState {
 protected:
  void SetUp() override {
    ToolkitState::SetUp();
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    font = uitest::make_mono_atlas();
  }
  void TearDown() override {
    // A test may switch to Chinese and then stop at a failed ASSERT. TearDown still runs in that
    // case, so resetting the language here protects the tests that follow.
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    ToolkitState::TearDown();
  }
  // Where the first tab starts: after the logo, the group chip and the File
  // Transfer chip.
  float first_tab_x(const char* group_label) {
    // The group chip is as wide as its label plus 52, and the File Transfer chip is its bold label
    // plus 24. The sum holds only in English, because the chip's text is written out here, and
    // only while the bar has room for the whole group label.
    return 16 + 40 + measure_text(*font, group_label, false, false, 0.58f) + 52 + 10 +
           measure_text(*font, "File Transfer", true, false, 0.58f) + 24 + 13;
  }
  // The lists are emptied first so that a test sees one frame's drawing, while the model carries
  // its input and state over from frame to frame.
  void frame(const UiFrameInput& in, UiNavKey nav = UiNavKey::None) {
    panels.clear();
    glyphs.clear();
    draw_main_view(model, 1280, 800, in, nav, *font, panels, glyphs);
  }
  // Press and release at a point over two frames (a click), after a hover frame.
  void click(float x, float y) {
    frame(at(x, y));
    frame(press(x, y));
    frame(release(x, y));
  }
  void tabs(int n) {
    std::vector<TabItem> rows(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      rows[static_cast<std::size_t>(i)].title = "tab" + std::to_string(i);
      // The ids start at 100 so that they cannot be mistaken for row numbers: row 1 has id 101.
      // Tests that remove a tab rely on this to tell whether a row or an id was followed.
      rows[static_cast<std::size_t>(i)].id = 100 + static_cast<std::uint64_t>(i);
    }
    model.state.tabs = rows;
  }
  std::unique_ptr<korvel::render::FontAtlas> font;
  UiShellModel model{UiShellState{}};
  PanelList panels;
  GlyphList glyphs;
};

TEST_F(MainViewDraw, SixtyFiveTabsHaveDistinctIds) {
  tabs(65);
  model.state.page = UiPage::Terminal;
  // The pointer is outside the window, so no widget is hovered.
  frame(at(-100, -100));
  // Every focusable widget of the frame registered once: two per tab, none shared.
  const std::vector<std::uint64_t>& ids = model.input.focus_order;
  std::set<std::uint64_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  // So many tabs cannot all fit on a bar of 1280, yet every row must be in the focus order. That
  // is what lets the keyboard reach a tab that the strip leaves out.
  for (std::int32_t row = 0; row < 65; ++row) {
    EXPECT_TRUE(unique.count(tab_row_id(row))) << row;
    EXPECT_TRUE(unique.count(tab_close_id(row))) << row;
  }
  EXPECT_NE(tab_close_id(64), tab_close_id(0));
}

TEST_F(MainViewDraw, TabBarActionsOpenTheMenuAndTheConfirmation) {
  tabs(3);
  model.state.page = UiPage::Terminal;
  model.state.active_tab = 0;
  TabBarInput in;
  in.rect = {0, 0, 1280, 44};
  in.tabs = &model.state.tabs;
  in.show_tabs = true;
  in.page = UiPage::Terminal;
  in.active_row = 0;
  in.group_label = "All hosts";
  // Find the rect of tab 1 by drawing once and reading the registered rect from
  // a right-click over its middle.
  UiInput input;
  PanelList p;
  GlyphList g;
  input.begin_frame(at(-1, -1), UiNavKey::None);
  draw_tab_bar(in, *font, input, p, g);
  float x = first_tab_x("All hosts");
  // A tab is as wide as its bold title plus 76, capped at 240, and tabs are 6 apart. This repeats
  // the bar's own measure, and the check of tab_rect.x below fails if the two drift apart.
  const float tab0_w = std::min(measure_text(*font, "tab0", true, false, 0.58f) + 76, 240.0f);
  const float tab1_x = x + tab0_w + 6;
  // A point 20 into the tab and at mid-height of the bar of 44, well away from the close glyph at
  // the tab's right end.
  UiFrameInput right = at(tab1_x + 20, 22);
  right.right_pressed = 1;
  input.begin_frame(at(tab1_x + 20, 22), UiNavKey::None);
  draw_tab_bar(in, *font, input, p, g);
  input.begin_frame(right, UiNavKey::None);
  TabBarResult r = draw_tab_bar(in, *font, input, p, g);
  EXPECT_EQ(r.action, TabBarAction::TabMenu);
  EXPECT_EQ(r.row, 1);
  EXPECT_FLOAT_EQ(r.tab_rect.x, tab1_x);

  // The same gesture through the main view opens the tab menu on that tab's id.
  frame(at(tab1_x + 20, 22));
  frame(right);
  EXPECT_TRUE(model.state.tab_menu_open);
  EXPECT_EQ(model.state.tab_menu_tab, 1);
  // The menu keeps the tab's id as well as its row, because rows shift when another tab closes
  // while the menu or the confirmation is open.
  EXPECT_EQ(model.state.tab_menu_tab_id, 101u);
  EXPECT_EQ(model.active_overlay(), kOverlayTabMenu);
  // "Close tab" is the third row: y = anchor.y + 4 + 6 + 2 x 36 + 9.
  const float menu_x = std::max(tab1_x, 8.0f);
  // The tab is 30 high and centred on 22, so its top is 7. The third row then starts at 7 + 4 + 6
  // + 72 + 9 = 98, and adding half of a row of 36 gives 116, the middle of "Close tab".
  const float close_y = 22 - 15 + 4 + 6 + 72 + 9 + 18;
  click(menu_x + 40, close_y);
  EXPECT_FALSE(model.state.tab_menu_open);
  EXPECT_TRUE(model.state.close_confirm_open);
  // The id must pass from the menu to the confirmation unchanged, since it decides which tab is
  // closed in the end.
  EXPECT_EQ(model.state.close_confirm_tab_id, 101u);
  EXPECT_EQ(model.active_overlay(), kOverlayCloseConfirm);
}

TEST_F(MainViewDraw, ConfirmationIgnoresItsFirstFrameAndClosesTheKeptTab) {
  tabs(3);
  model.state.page = UiPage::Terminal;
  model.state.close_confirm_open = true;
  model.state.close_confirm_tab = 1;
  model.state.close_confirm_tab_id = 101;
  model.confirm_armed = false;
  // The action button of the 400 x 184 sheet centred in 1280 x 800.
  const float bx = 640 - 200 + 284 + 46, by = 400 - 92 + 126 + 19;
  UiFrameInput both = press(bx, by);  // a whole click in the sheet's first frame
  // Pressed and released are both set while the button is already up again, as when a click falls
  // entirely between two frames.
  both.down = 0;
  both.released = 1;
  frame(both);
  // The first frame only arms the sheet. Without that step, the click that opened it could also
  // confirm it, and the tab would close without a real answer.
  EXPECT_TRUE(model.confirm_armed);
  EXPECT_TRUE(model.state.close_confirm_open);
  // -1 means that no tab is to be closed.
  EXPECT_EQ(model.take_close_tab(), -1);
  // Tab 0 closed meanwhile: the kept tab is now row 0.
  model.state.tabs.erase(model.state.tabs.begin());
  click(bx, by);
  EXPECT_FALSE(model.state.close_confirm_open);
  EXPECT_EQ(model.take_close_tab(), 0);
}

TEST_F(MainViewDraw, ConfirmingAGoneTabClosesNothing) {
  tabs(2);
  model.state.page = UiPage::Terminal;
  model.state.close_confirm_open = true;
  model.state.close_confirm_tab = 1;
  // Row 1 exists but id 999 does not. The row must not serve as a fallback, because that would
  // close a tab the user never chose, so the answer is no tab and a status text.
  model.state.close_confirm_tab_id = 999;
  // Armed in advance, as if the sheet had already been shown for a frame, so that the click is not
  // merely ignored.
  model.confirm_armed = true;
  click(640 - 200 + 284 + 46, 400 - 92 + 126 + 19);
  EXPECT_FALSE(model.state.close_confirm_open);
  EXPECT_EQ(model.take_close_tab(), -1);
  EXPECT_EQ(model.state.status_text, "That session is closed");
}

TEST_F(MainViewDraw, OnlyTheTopOverlayReactsAndAClickOutsideClosesAMenu) {
  tabs(2);
  model.state.page = UiPage::Terminal;
  model.state.tab_menu_open = true;
  model.state.tab_menu_anchor = {300, 7, 120, 30};
  model.state.tab_menu_tab_id = 100;
  // Both menus are open at once and the terminal menu ranks above the tab menu, so a click is
  // offered to the terminal menu first.
  model.state.terminal_menu_open = true;
  model.state.terminal_menu_x = 600;
  model.state.terminal_menu_y = 300;
  // A click in the tab menu's "Copy tab title" row: the terminal menu is on top,
  // so the tab menu ignores it and the terminal menu takes it as outside.
  click(340, 7 + 4 + 6 + 18);
  EXPECT_TRUE(model.state.tab_menu_open);
  EXPECT_FALSE(model.state.terminal_menu_open);
  // The empty clipboard shows that the row under the pointer did not act. One click closes one
  // menu and goes no further.
  EXPECT_TRUE(model.take_clipboard_text().empty());
  // Now the tab menu is on top and acts.
  click(340, 7 + 4 + 6 + 18);
  EXPECT_FALSE(model.state.tab_menu_open);
  EXPECT_EQ(model.take_clipboard_text(), "tab0");
  EXPECT_EQ(model.state.status_text, "Copied title: tab0");
}

TEST_F(MainViewDraw, ModalPageSeesNoPointer) {
  model.state.page = UiPage::Terminal;
  model.state.tab_menu_open = true;
  model.state.tab_menu_anchor = {8, 7, 120, 30};
  UiFrameInput right = at(700, 500);
  right.right_pressed = 1;
  frame(at(700, 500));
  frame(right);
  // The right press is inside the terminal area and away from the menu at (8, 7). It would open
  // the terminal menu if the page below received any pointer input.
  EXPECT_FALSE(model.state.terminal_menu_open);  // the terminal area had no input
  EXPECT_TRUE(model.modal_open);
  // The real position is kept aside for the overlays while the page gets none. With nothing modal
  // open it is parked at -10000, as the next test shows.
  EXPECT_FLOAT_EQ(model.overlay_pointer_x, 700);
}

TEST_F(MainViewDraw, RightClickInTheTerminalOpensTheMenuThere) {
  model.state.page = UiPage::Terminal;
  UiFrameInput right = at(700, 500);
  right.right_pressed = 1;
  frame(at(700, 500));
  frame(right);
  EXPECT_TRUE(model.state.terminal_menu_open);
  EXPECT_FLOAT_EQ(model.state.terminal_menu_x, 700);
  EXPECT_FLOAT_EQ(model.state.terminal_menu_y, 500);
  // The menu opened during this frame, after the pointer had already been given to the page. The
  // overlays therefore still have the parked position and take over only from the next frame.
  EXPECT_FLOAT_EQ(model.overlay_pointer_x, -10000);
  // The content (0, 44, 1280, 756) less the compact inset of 12 at the sides and 10 above and
  // below.
  expect_rect(model.terminal_rect, 12, 54, 1256, 736, "terminal area");
}

TEST_F(MainViewDraw, FilePaneHandleAndDividerClampWhileDragged) {
  model.state.page = UiPage::Terminal;
  model.state.terminal_files_split = true;
  model.state.term_sftp_ratio = 0.55f;
  // Content (0, 44, 1280, 756): handle bar at 44 + 756 x .55.
  const float hy = 44 + 756 * 0.55f;
  frame(at(640, hy));
  frame(press(640, hy));
  // The drag goes far beyond the content in each direction, to 10 and to 2000, so the ratio must
  // stop at its limits of 0.25 and 0.8. The handle also has to keep following the pointer after
  // the pointer has left it.
  frame(uitest::drag(640, 10));
  EXPECT_FLOAT_EQ(model.state.term_sftp_ratio, 0.25f);
  frame(uitest::drag(640, 2000));
  EXPECT_FLOAT_EQ(model.state.term_sftp_ratio, 0.8f);
  // The button has to go up before the layout changes, so that the handle's drag is over when the
  // divider's begins.
  frame(release(640, 2000));

  model.state.terminal_files_split = false;
  model.state.split_kind = 1;
  model.state.split_ratio = 0.5f;
  // A frame without input lays the page out anew, so that terminal_rect below is the whole
  // terminal area and no longer the part above the file pane.
  frame(at(-1, -1));
  const UiRect pane = model.terminal_rect;
  UiRect a, b;
  split_pane_rect(pane, 1, a, b, 0.5f);
  // The middle of the gap of 6 between the halves. The area is 1256 wide from x = 12, so the first
  // half is (1256 - 6) / 2 = 625 wide and ends at 637, which puts this at 640.
  const float dx = a.x + a.w + 3;
  frame(at(dx, 400));
  frame(press(dx, 400));
  frame(uitest::drag(-50, 400));
  // Dragging stops at 0.2 and 0.8, inside the 0.15 to 0.85 that split_pane_rect accepts, so a
  // ratio set by dragging is never clamped a second time.
  EXPECT_FLOAT_EQ(model.state.split_ratio, 0.2f);
  frame(uitest::drag(5000, 400));
  EXPECT_FLOAT_EQ(model.state.split_ratio, 0.8f);
}

TEST_F(MainViewDraw, FilePaneSplitGeometry) {
  model.state.page = UiPage::Terminal;
  model.state.terminal_files_split = true;
  model.state.term_sftp_ratio = 0.55f;
  // A 700 high page: 44 + 700 = 744 window.
  panels.clear();
  glyphs.clear();
  // Drawn directly because frame() always uses 1280 x 800. The share is 700 x 0.55 = 385, and the
  // terminal ends 2 above that line; the inset then takes 10 from the top and 10 from the bottom,
  // and 12 from each side of the 1000.
  draw_main_view(model, 1000, 744, at(-1, -1), UiNavKey::None, *font, panels, glyphs);
  // Terminal 383 high (700 x .55 - 2), drawn at the compact inset.
  expect_rect(model.terminal_rect, 12, 54, 976, 383 - 20, "terminal");
}

TEST_F(MainViewDraw, SidebarSwitchesPagesAndSettingsOpensTheWindow) {
  model.state.page = UiPage::Hosts;
  // Row 3 (Snippets) at y = 78 + 3 x 32 + 15.
  click(100, 78 + 3 * 32 + 15);
  EXPECT_EQ(model.state.page, UiPage::Snippets);
  // Settings is pinned to the bottom: 800 - 30 - 14.
  click(100, 800 - 44 + 15);
  // Settings is not a page. The click raises the flag for its window and leaves the current page
  // as it was.
  EXPECT_EQ(model.state.page, UiPage::Snippets);
  EXPECT_TRUE(model.state.settings_window_open);
}

TEST_F(MainViewDraw, PageTitlesFollowTheSidebarTable) {
  // Terminal and File transfer have no title of their own and use the one for Hosts, while the
  // remote screen's is empty. The titles are looked up on each call, so they follow a change of
  // language at once.
  EXPECT_EQ(page_title(UiPage::Terminal), "Hosts");
  EXPECT_EQ(page_title(UiPage::FileTransfer), "Hosts");
  EXPECT_EQ(page_title(UiPage::ConnectionLog), "History");
  EXPECT_EQ(page_title(UiPage::RemoteScreen), "");
  korvel::core::set_ui_language(korvel::core::UiLanguageChinese);
  EXPECT_EQ(page_title(UiPage::ConnectionLog), "连接历史");
  EXPECT_EQ(page_title(UiPage::CommandHistory), "命令历史");
}

TEST_F(MainViewDraw, LanguageToggleRaisesThePreferenceFlagOnce) {
  model.state.page = UiPage::Snippets;
  frame(at(-1, -1));
  EXPECT_FALSE(model.take_preferences_changed());
  // The language toggle sits 16 + 64 from the right edge of the top bar.
  click(1280 - 16 - 32, 22);
  EXPECT_TRUE(korvel::core::ui_language_is_chinese());
  EXPECT_TRUE(model.take_preferences_changed());
  frame(at(-1, -1));
  // Taking the flag clears it. A further frame without a click must not raise it again, or the
  // preferences would be written on every frame.
  EXPECT_FALSE(model.take_preferences_changed());
}

TEST_F(MainViewDraw, ThemeToggleFlipsThePaletteAndTheSettingsRow) {
  korvel::core::SettingRow row;
  // The label is Chinese although the interface is in English. The toggle finds its settings row
  // by this text whatever language is shown, so the label works as a key and must not be
  // translated.
  row.label = "深色模式";
  model.state.settings.push_back(row);
  model.state.page = UiPage::Snippets;
  // The theme button's slot starts 42 to the left of the language toggle: 1280 - 16 - 64 - 42 =
  // 1158, and 15 more lands on the button.
  click(1280 - 16 - 64 - 42 + 15, 22);
  EXPECT_EQ(dark_mode, 1);
  EXPECT_TRUE(model.state.settings[0].toggle);
  EXPECT_TRUE(model.settings_dirty);
  EXPECT_EQ(live_palette, dark_palette());
}

TEST_F(MainViewDraw, SearchConnectOpensTheSelectedHostInANewTab) {
  model.state.hosts = {{"web", "me@web:22", "", "web", 22, "", "ssh", "", false, false},
                       {"db", "me@db:22", "prod", "db", 22, "", "ssh", "", false, false}};
  model.state.selected_host = 0;
  // The selected host "web" does not pass this query, so Connect must first move the selection to
  // "db". Otherwise it would open a host that the filtered list no longer shows.
  model.state.host_query = "DB";
  // Search bar (236, 58, 1020, 40); Connect at its right end.
  click(236 + 1020 - 38, 78);
  EXPECT_EQ(model.state.selected_host, 1);
  EXPECT_EQ(model.take_connect_host(), 1);
  EXPECT_FALSE(model.take_connect_reuse_tab());
  EXPECT_EQ(model.state.page, UiPage::Terminal);
}

TEST_F(MainViewDraw, SearchFieldTakesAndLosesTheFocus) {
  click(400, 78);
  EXPECT_TRUE(model.state.host_search_focused);
  click(600, 500);
  EXPECT_FALSE(model.state.host_search_focused);
  click(400, 78);
  // The page changes while the field still has the focus. The next frame has to drop it, or typed
  // keys would keep going into a field that is not on screen.
  model.state.page = UiPage::Snippets;
  frame(at(-1, -1));
  EXPECT_FALSE(model.state.host_search_focused);
}

TEST(SearchSelection, Rule) {
  std::vector<SessionItem> hosts = {
      {"Alpha", "root@10.0.0.1:22", "", "10.0.0.1", 22, "", "ssh", "", false, false},
      {"beta", "u@b:22", "Prod", "b", 22, "", "ssh", "", false, false},
      {"Ünï", "u@c:22", "prod", "c", 22, "", "ssh", "", false, false},
      {"中文主机", "u@d:22", "", "d", 22, "", "ssh", "", false, false}};
  // The rule is to keep the selected host if it passes both the query and the group filter, else
  // take the first that does, else -1. "10.0.0" with group "Prod" gives -1, since Alpha matches
  // the text but has no group and beta has the group but not the text.
  struct Case {
    std::int32_t selected;
    const char* query;
    const char* group;
    std::int32_t expect;
  } cases[] = {
      {2, "", "", 2},  // the selected host passes
      {-1, "", "", 0},  // none selected: the first
      {0, "BETA", "", 1},  // case of A-Z ignored
      {0, "prod", "", 1},  // the group is matched too
      {0, "ün", "", -1},  // letters beyond A-Z must match exactly
      {0, "Ün", "", 2},
      {0, "中文", "", 3},
      {1, "", "prod", 2},  // the group filter is exact
      {0, "10.0.0", "Prod", -1},
      {7, "", "", 0},  // an index beyond the list
  };
  for (const Case& c : cases)
    EXPECT_EQ(search_selection(hosts, c.selected, c.query, c.group), c.expect)
        << c.query << " / " << c.group;
  // With no hosts, an index of 0 is already beyond the list, and there is no first host to fall
  // back on.
  EXPECT_EQ(search_selection({}, 0, "", ""), -1);
}

TEST_F(MainViewDraw, CloseGlyphShowsOnTheSelectedAndTheHoveredTab) {
  tabs(2);
  TabBarInput in;
  in.rect = {0, 0, 1280, 44};
  in.tabs = &model.state.tabs;
  in.show_tabs = true;
  in.page = UiPage::Terminal;
  in.active_row = 0;
  in.group_label = "g";
  // Counts the bars of the close glyphs, two for each tab that shows one. The same input is drawn
  // twice and only the second frame is counted, so a hover that depends on the rects of the frame
  // before has settled.
  auto cross_bars = [&](const UiFrameInput& f) {
    UiInput input;
    PanelList p;
    GlyphList g;
    input.begin_frame(f, UiNavKey::None);
    draw_tab_bar(in, *font, input, p, g);
    input.begin_frame(f, UiNavKey::None);
    p.clear();
    draw_tab_bar(in, *font, input, p, g);
    int bars = 0;  // the cross is two bars of 8 x 1.5 rotated by +-45 degrees
    for (const PanelInstance& panel : p)
      if (panel.rect[2] == 8.0f && panel.rect[3] == 1.5f && std::fabs(panel.extra[1]) > 0.7f)
        ++bars;
    return bars;
  };
  EXPECT_EQ(cross_bars(at(-1, -1)), 2);  // only the selected tab's
  const float x0 = first_tab_x("g");
  const float tab0_w = std::min(measure_text(*font, "tab0", true, false, 0.58f) + 76, 240.0f);
  // The hovered tab is not the selected one, so both show their glyph: two crosses of two bars
  // each.
  EXPECT_EQ(cross_bars(at(x0 + tab0_w + 6 + 20, 22)), 4);  // the hovered tab's too
  in.page = UiPage::Snippets;  // no tab looks selected off the session pages
  EXPECT_EQ(cross_bars(at(-1, -1)), 0);
  // A remote desktop's tab is the shown tab on its own page, as a terminal's is.
  for (UiPage page : {UiPage::Terminal, UiPage::FileTransfer, UiPage::RemoteScreen}) {
    in.page = page;
    EXPECT_EQ(cross_bars(at(-1, -1)), 2) << static_cast<int>(page);
  }
}

// Tabs that do not all fit narrow down and then scroll, so that they never run under the
// right-hand buttons and the '+' stays on the bar and clickable.
TEST_F(MainViewDraw, ManyTabsStayLeftOfTheRightHandButtons) {
  struct Case {
    float width;
    int tabs;
    std::int32_t active;
    bool chinese, update, recording;
    bool shown = true;  // false: the chips leave no room for any tab
  };
  const Case cases[] = {
      {1280, 12, 11, false, false, false},     {720, 4, 3, false, false, false},
      {720, 4, 0, true, false, false},         {1280, 30, 29, false, true, true},
      {2560, 40, 0, true, false, true},        {720, 9, 4, false, true, false},
      {430, 1, 0, false, false, false},        {420, 3, 2, true, false, false},
      {340, 2, 1, false, false, false, false},
  };
  for (const Case& c : cases) {
    korvel::core::set_ui_language(c.chinese ? korvel::core::UiLanguageChinese
                                            : korvel::core::UiLanguageEnglish);
    std::vector<TabItem> rows(static_cast<std::size_t>(c.tabs));
    // Titles this long make every tab want its full width, and the mixed scripts make a cut within
    // the text likely.
    for (std::size_t i = 0; i < rows.size(); ++i)
      rows[i].title = "生产数据库主服务器北京机房一号楼 very-long-host-name-" + std::to_string(i);
    TabBarInput in;
    in.rect = {0, 0, c.width, 44};
    in.tabs = &rows;
    in.show_tabs = true;
    in.page = UiPage::Terminal;
    in.active_row = c.active;
    in.group_label = c.chinese ? "全部主机" : "All hosts";
    in.update_flag = c.update;
    in.recording = c.recording;
    const std::string what =
        std::to_string(static_cast<int>(c.width)) + " px, " + std::to_string(c.tabs) + " tabs";
    UiInput input;
    PanelList p;
    GlyphList g;
    auto draw = [&](const UiFrameInput& f) {
      p.clear();
      g.clear();
      input.begin_frame(f, UiNavKey::None);
      return draw_tab_bar(in, *font, input, p, g);
    };
    const TabBarResult away = draw(at(-1, -1));
    // The left end of the right-hand group is the bell when an update is flagged and the
    // appearance button otherwise. While recording, the REC badge stands further left still and is
    // picked out of the panels below.
    float right_items = c.update ? away.bell_rect.x : away.appearance_rect.x;
    float plus_x = -1, cross_x = -1;
    // The drawer does not report where the '+' and the close glyph are, so they are recognised by
    // the size of their bars. The '+' bar is 11 wide in a button of 28, so the button starts (28 -
    // 11) / 2 = 8.5 to its left.
    for (const PanelInstance& panel : p) {
      if (panel.rect[2] == 11.0f && panel.rect[3] == 1.7f) plus_x = panel.rect[0] - 8.5f;
      if (panel.rect[2] == 8.0f && panel.rect[3] == 1.5f) cross_x = panel.rect[0];
      if (panel.rect[3] == 28.0f && std::fabs(panel.fill0[3] - 0.22f) < 0.01f)
        right_items = std::min(right_items, panel.rect[0]);  // the REC badge
    }
    // Where the chips use up the bar, the tabs and the '+' are left out altogether instead of
    // being drawn over the buttons.
    if (!c.shown) {
      EXPECT_LT(cross_x, 0.0f) << what << ": no tab is drawn";
      EXPECT_LT(plus_x, 0.0f) << what << ": nor the '+'";
      continue;
    }
    ASSERT_GE(plus_x, 0.0f) << what;
    EXPECT_LE(plus_x + 28.0f, right_items) << what;
    // With the pointer away, only the active tab draws a close glyph. Finding one therefore proves
    // that the strip has moved to the active tab, even when that is the last of thirty.
    ASSERT_GE(cross_x, 0.0f) << what << ": the active tab is drawn";
    EXPECT_LT(cross_x, plus_x) << what;
    draw(at(plus_x + 14, 22));
    draw(press(plus_x + 14, 22));
    EXPECT_EQ(draw(release(plus_x + 14, 22)).action, TabBarAction::NewTab) << what;
  }

  // A tab left out of a full strip comes back into it when the keyboard focus reaches it.
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
  std::vector<TabItem> rows(30);
  TabBarInput in;
  in.rect = {0, 0, 1280, 44};
  in.tabs = &rows;
  in.show_tabs = true;
  in.page = UiPage::Terminal;
  // The last tab is active, so the strip shows its end and the first place holds some later row.
  // The click below must then select a row above 0.
  in.active_row = 29;
  in.group_label = "g";
  const float first_x = first_tab_x("g");
  UiInput input;
  PanelList p;
  GlyphList g;
  auto click_first = [&] {
    TabBarResult r;
    for (const UiFrameInput& f :
         {at(first_x + 10, 22), press(first_x + 10, 22), release(first_x + 10, 22)}) {
      input.begin_frame(f, UiNavKey::None);
      r = draw_tab_bar(in, *font, input, p, g);
    }
    return r;
  };
  TabBarResult r = click_first();
  EXPECT_EQ(r.action, TabBarAction::SelectTab);
  EXPECT_GT(r.row, 0);
  // Sets the focus as tabbing to the first tab would. The strip must follow the focus rather than
  // the active tab, which is still row 29, so the same click now hits row 0.
  input.focused_id = tab_row_id(0);
  r = click_first();
  EXPECT_EQ(r.action, TabBarAction::SelectTab);
  EXPECT_EQ(r.row, 0);
}

// A group label too wide for the bar (a long group name, a large text size in
// the narrowest window) is shortened: the File Transfer chip stays clear of
// the right-hand buttons, and a long name leaves room for a tab.
TEST_F(MainViewDraw, LongGroupLabelKeepsTheChipsClearOfTheRightHandButtons) {
  struct Case {
    float width;  // the bar: the window less the sidebar
    int px;  // interface text size 14 or 20 as the window draws it
    const char* label;
    bool tab_shown;
    bool whole = false;  // the label is not shortened
  };
  // The cases keep pointers into this string, so it has to be declared before them and outlive the
  // loop.
  const std::string long_name(160, 'g');
  const Case cases[] = {
      {1280, 24, long_name.c_str(), true},
      {1280 - 212, 34, long_name.c_str(), true},
      {720 - 212, 34, "All hosts", false},
      {720 - 212, 24, long_name.c_str(), false},
      // No tab fits even with the label shortened: it is left whole.
      {720 - 212, 24, "All hosts", false, true},
      {1280 - 212, 24, "All hosts", true, true},
  };
  std::vector<TabItem> rows(2);
  rows[0].title = "loop-ssh";
  rows[1].title = "loop-telnet";
  for (const Case& c : cases) {
    font->set_pixel_size(c.px);
    font->set_base_size(1.0f);
    const std::string what = std::to_string(static_cast<int>(c.width)) + " px, size " +
                             std::to_string(c.px) + ", label " + c.label;
    TabBarInput in;
    in.rect = {0, 0, c.width, 44};
    in.tabs = &rows;
    in.show_tabs = true;
    in.page = UiPage::Terminal;
    in.active_row = 0;
    in.group_label = c.label;
    UiInput input;
    PanelList p;
    GlyphList g;
    input.begin_frame(at(-1, -1), UiNavKey::None);
    const TabBarResult r = draw_tab_bar(in, *font, input, p, g);
    const float right_items = r.appearance_rect.x;
    ASSERT_GT(right_items, 0.0f) << what;
    for (const korvel::render::GlyphQuad& q : g) {
      // Glyphs that start at or beyond this edge belong to the buttons themselves. Those that
      // start before it belong to the chips and tabs and must also end before it.
      if (q.dest[0] >= right_items) continue;
      EXPECT_LE(q.dest[0] + q.dest[2], right_items) << what;
    }
    EXPECT_LE(r.group_chip_rect.x + r.group_chip_rect.w, right_items) << what;
    if (c.whole) {
      EXPECT_FLOAT_EQ(r.group_chip_rect.w, measure_text(*font, c.label, false, false, 0.58f) + 52)
          << what;
    }
    // Tab 0 is active and the pointer is away, so a close glyph is present exactly when the strip
    // had room to draw a tab.
    bool cross = false;
    for (const PanelInstance& panel : p)
      cross = cross || (panel.rect[2] == 8.0f && panel.rect[3] == 1.5f);
    EXPECT_EQ(cross, c.tab_shown) << what;
  }
}

// Paged tabs at their narrowest show their dot and close glyph but no title (an
// ellipsis there ran under the close glyph); the last page, holding fewer tabs,
// gives them back their own width.
TEST_F(MainViewDraw, PagedTabsShowNoTitleAtTheNarrowestAndTheLastPageWidens) {
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
  font->set_base_size(1.0f);  // text as wide as the window draws it
  std::vector<TabItem> rows(30);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].title = "tab" + std::to_string(i);
  TabBarInput in;
  in.rect = {0, 0, 1280, 44};
  in.tabs = &rows;
  in.show_tabs = true;
  in.page = UiPage::Terminal;
  in.group_label = "g";
  const float first_x = first_tab_x("g");
  UiInput input;
  PanelList p;
  GlyphList g;
  std::vector<float> dots;
  int title_glyphs = 0;
  auto draw = [&](std::int32_t active) {
    in.active_row = active;
    p.clear();
    g.clear();
    input.begin_frame(at(-1, -1), UiNavKey::None);
    draw_tab_bar(in, *font, input, p, g);
    dots.clear();
    // Each tab has one dot of 7 x 7, placed 12 from its left edge, so `dots` ends up holding the
    // left edges of the tabs drawn, in order.
    for (const PanelInstance& panel : p)
      if (panel.rect[2] == 7.0f && panel.rect[3] == 7.0f) dots.push_back(panel.rect[0] - 12.0f);
    // Counts the glyphs that start between the first tab and 60 past the left edge of the last
    // one. That leaves out the chips on one side and the buttons on the other.
    title_glyphs = 0;
    for (const GlyphQuad& q : g)
      if (!dots.empty() && q.dest[0] >= dots.front() && q.dest[0] < dots.back() + 60.0f)
        ++title_glyphs;
  };
  draw(0);
  ASSERT_GT(dots.size(), 2u);
  ASSERT_LT(dots.size(), rows.size()) << "the strip pages";
  EXPECT_FLOAT_EQ(dots.front(), first_x);
  // The distance between neighbours is a tab's width plus the gap of 6. A tab needs 52 plus the
  // width of an ellipsis before any title is worth drawing, and here it must be narrower than
  // that.
  EXPECT_LT(dots[1] - dots[0], 52.0f + 6.0f + measure_text(*font, "…", false, false, 0.58f))
      << "the full page narrows its tabs below a title's room";
  EXPECT_EQ(title_glyphs, 0);

  // Kept in a variable because the next draw refills `dots`. The last page holds what remains
  // after the full pages, and it needs two tabs for a distance to be measured.
  const std::size_t per_page = dots.size();
  ASSERT_GE(rows.size() % per_page, 2u) << "a last page of two tabs or more";
  draw(29);
  ASSERT_EQ(dots.size(), rows.size() % per_page);
  // The first tab of the last page is row 30 less the number of tabs shown there. Its width must
  // be the uncut one, the title plus 76, and the gap of 6 makes up the rest of the distance.
  EXPECT_FLOAT_EQ(
      dots[1] - dots[0],
      measure_text(*font, rows[rows.size() - dots.size()].title, true, false, 0.58f) + 76.0f + 6.0f)
      << "the last page's tabs take their own width";
  EXPECT_GT(title_glyphs, 0);
}

TEST(TerminalMenu, RowsHeightAndPlacement) {
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
  std::vector<korvel::core::HotkeyBinding> keys = {{"Copy", "Copy", "⌘C", "⌘C"},
                                                   {"SplitH", "x", "⇧⌘D", "⇧⌘D"}};
  TerminalMenuState st;
  st.hotkeys = &keys;
  std::vector<TerminalMenuRow> rows;
  const UiRect bounds{0, 0, 1280, 800};
  UiRect m = place_terminal_menu(100, 100, bounds, st, rows);
  EXPECT_EQ(rows.size(), 14u);
  EXPECT_FLOAT_EQ(m.h, 447);
  EXPECT_FLOAT_EQ(m.w, 236);
  expect_rect(m, 100, 100, 236, 447, "at the click");
  EXPECT_FLOAT_EQ(rows[0].y, 105);
  EXPECT_TRUE(rows[4].separator_before);
  // Rows are 28 high and start 5 below the menu's top. A separator adds 9 before its row, so row 4
  // is at 105 + 112 + 9 = 226.
  EXPECT_FLOAT_EQ(rows[4].y, 105 + 4 * 28 + 9);
  st.recording = true;
  // The comma expression places the menu again, which refills `rows`, and then yields the count.
  // Recording adds one row; an open split then takes one away, because a single row to close it
  // replaces the two that open one.
  EXPECT_EQ((place_terminal_menu(0, 0, bounds, st, rows), rows.size()), 15u);
  st.split_kind = 1;
  EXPECT_EQ((place_terminal_menu(0, 0, bounds, st, rows), rows.size()), 14u);
  st = TerminalMenuState{};
  st.hotkeys = &keys;
  // At this corner the menu would run out of the window on both axes, so it is moved back until 8
  // remain: x = 1280 - 236 - 8 = 1036 and y = 800 - 447 - 8 = 345.
  m = place_terminal_menu(1270, 790, bounds, st, rows);  // pushed inside
  expect_rect(m, 1280 - 236 - 8, 800 - 447 - 8, 236, 447, "corner");
  // The menu is larger than these bounds both ways, so the right and bottom margins cannot be
  // kept. The top left corner is held at 8 so that the first rows stay reachable.
  m = place_terminal_menu(50, 50, {0, 0, 200, 300}, st, rows);  // top-left wins
  EXPECT_FLOAT_EQ(m.x, 8);
  EXPECT_FLOAT_EQ(m.y, 8);

  EXPECT_EQ(terminal_menu_item(0, st).shortcut, "Ctrl+Shift+C");
  EXPECT_EQ(terminal_menu_item(13, st).shortcut, "Ctrl+Alt+Shift+D");
  EXPECT_EQ(terminal_menu_item(4, st).shortcut, "");  // no "Find" row
  st.recording = true;
  st.logging = true;
  EXPECT_EQ(terminal_menu_item(7, st).label, "Stop Recording (Save Snippet)");
  EXPECT_TRUE(terminal_menu_item(7, st).active);
  EXPECT_EQ(terminal_menu_item(9, st).label, "Stop Session Log");
  st.split_kind = 2;
  // Recording moves the split rows down by one, from 11 and 12 to 12 and 13. With a split open,
  // row 12 is the one that closes it.
  EXPECT_EQ(terminal_menu_item(12, st).action, TerminalMenuAction::CloseSplit);
  // ⌃ and ⌥ become Ctrl and Alt, but ⌘ becomes Ctrl+Shift. Shift is then already taken, so ⇧⌘ adds
  // Alt to stay different; without that, ⌘D and ⇧⌘D would both read Ctrl+Shift+D.
  EXPECT_EQ(hotkey_display_text("⌃⌥K"), "Ctrl+Alt+K");
  // Split vertically and Split horizontally read apart, and as the keys that
  // reach them.
  EXPECT_EQ(hotkey_display_text("⌘D"), "Ctrl+Shift+D");
  EXPECT_EQ(hotkey_display_text("⇧⌘D"), "Ctrl+Alt+Shift+D");
  EXPECT_EQ(hotkey_display_text("F5"), "F5");
}

// The context menus take their width from their widest label at the interface
// text size: at the largest size, in English and in Chinese, every label's
// glyphs stay inside the menu, and where the labels fit the menu keeps the
// width the design gives it.
TEST(ContextMenus, EveryLabelStaysInsideAtEachTextSizeAndLanguage) {
  // Wraps menus whose drawers take different arguments behind one signature, so that the same
  // checks run over all of them.
  struct Menu {
    const char* name;
    float design_width;
    // Draws the menu into the lists; its panel is the first after the break.
    std::function<void(korvel::render::FontAtlas&, UiInput&, PanelList&, GlyphList&,
                       std::vector<LayerBreak>&)>
        draw;
  };
  std::vector<korvel::core::HotkeyBinding> keys = {
      {"Copy", "Copy", "⌘C", "⌘C"}, {"Paste", "Paste", "⌘V", "⌘V"},
      {"Find", "Find", "⌘F", "⌘F"}, {"Clear", "Clear", "⌘K", "⌘K"},
      {"SplitV", "x", "⌘D", "⌘D"},  {"SplitH", "x", "⇧⌘D", "⇧⌘D"}};
  const UiRect window{0, 0, 1280, 800};
  const std::vector<Menu> menus = {
      {"file menu, local pane, three marked", 196,
       [&](auto& font, auto& input, auto& panels, auto& glyphs, auto& breaks) {
         draw_file_menu(breaks, {300, 200, 0, 0}, window, true, true, 3, true, font, input, panels,
                        glyphs);
       }},
      {"file menu, remote pane", 196,
       [&](auto& font, auto& input, auto& panels, auto& glyphs, auto& breaks) {
         draw_file_menu(breaks, {300, 200, 0, 0}, window, false, true, 1, false, font, input,
                        panels, glyphs);
       }},
      {"tab menu", kTabMenuWidth,
       [&](auto& font, auto& input, auto& panels, auto& glyphs, auto& breaks) {
         draw_tab_menu({300, 40, 150, 32}, font, input, panels, glyphs, breaks);
       }},
      {"terminal menu, recording and logging", kTerminalMenuWidth,
       [&](auto& font, auto& input, auto& panels, auto& glyphs, auto& breaks) {
         TerminalMenuState st;
         st.hotkeys = &keys;
         st.recording = true;
         st.logging = true;
         draw_terminal_menu(300, 100, window, st, font, input, panels, glyphs, breaks);
       }},
      {"terminal menu, no split", kTerminalMenuWidth,
       [&](auto& font, auto& input, auto& panels, auto& glyphs, auto& breaks) {
         TerminalMenuState st;
         st.hotkeys = &keys;
         draw_terminal_menu(300, 100, window, st, font, input, panels, glyphs, breaks);
       }},
      {"host menu", 210,
       [&](auto& font, auto& input, auto& panels, auto& glyphs, auto& breaks) {
         UiShellState state;
         SessionItem host;
         host.title = "web";
         state.hosts = {host};
         state.host_menu_open = true;
         state.host_menu_host = 0;
         state.host_menu_x = 300;
         state.host_menu_y = 100;
         // This menu draws from a whole model and not from loose arguments. The input is copied
         // in, and the layer breaks are copied out before the local model goes away.
         UiShellModel model(std::move(state));
         model.input = input;
         draw_host_menu(model, window, font, panels, glyphs);
         breaks = model.layer_breaks;
       }},
  };
  struct Size {
    int pixels;  // the UI font's size: interface text 14 and 20
    bool keeps_design_width_in_chinese;
  };
  for (const Size size : {Size{24, true}, Size{34, false}}) {
    // Real proportional fonts with a Chinese fallback are needed here, since the fixtures' mono
    // atlas would not show the true widths of the labels.
    auto font = std::make_unique<korvel::render::FontAtlas>();
    std::string error;
    ASSERT_TRUE(font->init("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", {uitest::kCjk},
                           size.pixels, error))
        << error;
    font->set_base_size(1.0f);  // as the window lays out its text
    for (auto language : {korvel::core::UiLanguageEnglish, korvel::core::UiLanguageChinese}) {
      korvel::core::set_ui_language(language);
      for (const Menu& menu : menus) {
        const std::string what = std::string(menu.name) + " at " + std::to_string(size.pixels) +
                                 " px, language " + std::to_string(static_cast<int>(language));
        UiInput input;
        input.begin_frame(at(-100, -100), UiNavKey::None);
        PanelList panels;
        GlyphList glyphs;
        std::vector<LayerBreak> breaks;
        menu.draw(*font, input, panels, glyphs, breaks);
        ASSERT_FALSE(breaks.empty()) << what;
        // A layer break records how long both lists were when the menu's layer began. The entry at
        // that index is the menu's own panel, and the glyphs from the other index onward are its
        // labels.
        const std::size_t first_panel = breaks.back().panel_count;
        const std::size_t first_glyph = breaks.back().glyph_count;
        ASSERT_LT(first_panel, panels.size()) << what;
        const float* m = panels[first_panel].rect;
        // The design width is a minimum: a long label may widen the menu but short ones never
        // narrow it. Chinese at the smaller size is where every label is known to fit, so the
        // width must match exactly there.
        EXPECT_GE(m[2], menu.design_width) << what;
        if (language == korvel::core::UiLanguageChinese && size.keeps_design_width_in_chinese) {
          EXPECT_FLOAT_EQ(m[2], menu.design_width) << what;
        }
        ASSERT_LT(first_glyph, glyphs.size()) << what;
        for (std::size_t i = first_glyph; i < glyphs.size(); ++i) {
          const GlyphQuad& q = glyphs[i];
          EXPECT_GE(q.dest[0], m[0]) << what << ", glyph " << i;
          // The right edge keeps 6 clear, so a label or shortcut that merely touches the border
          // fails too.
          EXPECT_LE(q.dest[0] + q.dest[2], m[0] + m[2] - 6) << what << ", glyph " << i;
        }
      }
    }
  }
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
}

TEST_F(MainViewDraw, TerminalMenuActionsBecomeRequests) {
  model.state.page = UiPage::Terminal;
  struct Case {
    int row;
    bool (*check)(UiShellModel&);
  } cases[] = {
      {0, [](UiShellModel& m) { return m.take_copy_selection(); }},
      {5, [](UiShellModel& m) { return m.take_clear_screen(); }},
      {7, [](UiShellModel& m) { return m.take_start_macro() && m.state.macro_recording; }},
      {10, [](UiShellModel& m) { return m.take_quick_reconnect(); }},
      {11, [](UiShellModel& m) { return m.pending_split == 1; }},
      {12, [](UiShellModel& m) { return m.pending_split == 2; }},
      {13, [](UiShellModel& m) { return m.state.terminal_files_split; }},
  };
  // Every flag is put back for each case, because one action's result changes the next menu.
  // Recording adds a row and would shift the ones below it, so the click would land on a different
  // action.
  for (const Case& c : cases) {
    model.state.terminal_menu_open = true;
    model.state.terminal_menu_x = 300;
    model.state.terminal_menu_y = 100;
    model.state.macro_recording = false;
    model.state.terminal_files_split = false;
    model.pending_split = -1;
    std::vector<TerminalMenuRow> rows;
    TerminalMenuState st;
    // Calls the same placement as the drawer, with the same point and window, so the click follows
    // the rows if their heights change. Adding 14 gives the middle of a row of 28.
    place_terminal_menu(300, 100, {0, 0, 1280, 800}, st, rows);
    click(rows[static_cast<std::size_t>(c.row)].x + 30,
          rows[static_cast<std::size_t>(c.row)].y + 14);
    EXPECT_FALSE(model.state.terminal_menu_open) << c.row;
    EXPECT_TRUE(c.check(model)) << c.row;
  }
}

TEST_F(MainViewDraw, StatusBarSkipsEmptyFacts) {
  auto texts = [&](const SessionStatusInfo& info, bool connected) {
    PanelList p;
    GlyphList g;
    draw_status_bar({0, 772, 1000, 28}, connected, "me@web:22", false, info, *font, p, g);
    // The bar gives back no positions, so texts are told apart by the space between glyphs: more
    // than 10 starts a new one. The very low first value of last_right makes the first glyph count
    // as a start.
    std::vector<float> starts;  // x of the first glyph of each text
    float last_right = -1e9f;
    for (const GlyphQuad& q : g) {
      if (q.dest[0] - last_right > 10.0f) starts.push_back(q.dest[0]);
      last_right = q.dest[0] + q.dest[2];
    }
    return starts;
  };
  SessionStatusInfo full{"00:01:02", "12 ms", "SSH", "me", "↓ 0 B/s", "↑ 0 B/s"};
  SessionStatusInfo local{"00:00:05", "", "Local", "", "", ""};
  const auto a = texts(full, true);
  const auto b = texts(local, true);
  // Connected, the facts, the host; speeds only with the download rate.
  EXPECT_EQ(b.size() + 4, a.size());
  // "Local" follows the duration directly: no gap where the latency was.
  const float connected_w = measure_text(*font, "Connected", false, false, 0.52f);
  const float duration_w = measure_text(*font, "00:00:05", false, false, 0.52f);
  // Index 2 is "Local", after "Connected" and the duration. Texts start at 32 and are 22 apart; an
  // empty latency that kept its place would add a second gap of 22.
  EXPECT_NEAR(b[2], 32 + connected_w + 22 + duration_w + 22, 2.0f);
  const auto c = texts(local, false);
  // Without a connection the facts are skipped even though they are filled in.
  EXPECT_EQ(c.size(), 2u);  // "Not connected" and the host
}

// On a narrow window the facts and the host stop before the REC badge and the speeds instead of
// running under them.
TEST_F(MainViewDraw, StatusBarTextsStopBeforeTheSpeeds) {
  // Host and user are made far longer than either bar, so both have to be cut. The mixed scripts
  // include wide glyphs, which would stick out furthest at the cut.
  std::string host, user;
  for (int i = 0; i < 200; ++i) {
    host += "screensdemo@生产数据库-127.0.0.1:23201 ";
    user += "用户user";
  }
  const SessionStatusInfo info{"00:00:14", "online", "SSH", user, "↓ 0 B/s", "↑ 0 B/s"};
  for (const bool recording : {false, true}) {
    for (const float w : {508.0f, 1000.0f}) {
      PanelList p;
      GlyphList g;
      draw_status_bar({212, 452, w, 28}, true, host, recording, info, *font, p, g);
      // The facts and the host are grey; the badge and the speeds have colours of their own.
      const float right =
          212 + w - 220 - (recording ? measure_text(*font, "● REC", true, false, 0.52f) + 16 : 0);
      auto grey = [](const GlyphQuad& q) {
        for (const UiRole role : {UiRole::text_secondary, UiRole::text_tertiary}) {
          const UiColor& c = palette(role);
          if (q.color[0] == c.r && q.color[1] == c.g && q.color[2] == c.b) return true;
        }
        return false;
      };
      int left_glyphs = 0;
      for (const GlyphQuad& q : g) {
        if (!grey(q)) continue;
        ++left_glyphs;
        EXPECT_LE(q.dest[0] + q.dest[2], right) << w << (recording ? " recording" : "");
      }
      // Without this the loop would also pass if no grey glyph had been drawn at all.
      EXPECT_GT(left_glyphs, 0);
    }
  }
}

// What a request did or why it failed shows at the foot of a page that has no status line, for a
// while after each time it is set (the same text again too); the file transfer page has its line.
TEST_F(MainViewDraw, StatusTextShowsAsAToastWhereThereIsNoStatusLine) {
  // With no overlay open, the toast is all that is drawn over the page.
  const auto toast = [&] {
    // Panels from base_layer_panels onward are drawn above the page. The toast among them is
    // recognised by its height of 32 and its place near the foot of the window.
    for (std::size_t i = model.base_layer_panels; i < panels.size(); ++i)
      if (panels[i].rect[3] == 32.0f && panels[i].rect[1] > 600.0f) return true;
    return false;
  };
  for (const UiPage page : {UiPage::Snippets, UiPage::Keychain, UiPage::Terminal}) {
    SCOPED_TRACE(static_cast<int>(page));
    model.state.page = page;
    // Moving the start time back stands in for waiting: six seconds is longer than a toast stays
    // up, and the test need not sleep.
    model.toast_since -= std::chrono::seconds(6);  // the last page's toast is over
    frame(at(-1, -1));
    EXPECT_FALSE(toast());
    model.set_status("Snippet not saved: No space left on device");
    frame(at(-1, -1));
    EXPECT_TRUE(toast());
    model.toast_since -= std::chrono::seconds(6);
    frame(at(-1, -1));
    EXPECT_FALSE(toast());
    // The text does not change, so a toast triggered by comparing texts would not appear. Setting
    // a status has to restart its time on every call.
    model.set_status("Snippet not saved: No space left on device");  // the same text again
    frame(at(-1, -1));
    EXPECT_TRUE(toast());
  }
  model.state.page = UiPage::FileTransfer;
  model.set_status("Upload failed");
  frame(at(-1, -1));
  EXPECT_FALSE(toast());
}

// Enter in the name prompt does what the focused button says: tabbed to "Cancel", nothing is
// renamed or created; elsewhere it confirms.
TEST_F(MainViewDraw, EnterOnTheNamePromptsFocusedCancelCancels) {
  SDL_Event enter{};
  enter.type = SDL_KEYDOWN;
  enter.key.keysym.sym = SDLK_RETURN;
  for (const bool on_cancel : {true, false}) {
    SCOPED_TRACE(on_cancel);
    model.pending_name_change = false;
    model.input.focused_id = 0;
    model.state.name_prompt_open = true;
    model.state.name_prompt_text = "reports";
    frame(at(-1, -1));
    // Tabs until "Cancel" has the focus, with no step at all in the other case. The limit of 6
    // keeps the loop from running on if the button is never reached, and the ASSERT below then
    // reports it.
    for (int i = 0; on_cancel && i < 6 && !name_prompt_cancel_focused(model.input); ++i)
      frame(at(-1, -1), UiNavKey::Tab);
    ASSERT_EQ(name_prompt_cancel_focused(model.input), on_cancel);
    ASSERT_TRUE(route_text_field_event(model, enter));
    // The prompt closes either way, so this alone does not tell the outcomes apart. Only
    // pending_name_change shows whether the name was accepted.
    EXPECT_FALSE(model.state.name_prompt_open);
    EXPECT_EQ(model.pending_name_change, !on_cancel);
  }
}

TEST_F(MainViewDraw, PageAboveTheTableDrawsOnlyTheChrome) {
  // A page number outside the known pages must not index past the table or crash. The bar and the
  // sidebar are still drawn, which accounts for the panels counted below.
  model.state.page = static_cast<UiPage>(42);
  frame(at(-1, -1));
  EXPECT_GT(panels.size(), 10u);
  EXPECT_EQ(model.layer_breaks.front(), (LayerBreak{0, 0}));
}

}  // namespace

namespace {

// A panel can be replaced by clearing the window to its colour only if the result looks the same.
// It must cover the whole window, have square corners, be opaque and have a single colour; each
// check below breaks one of these and expects no value.
TEST(WindowFill, TheBackgroundPanelBecomesTheClearColour) {
  using korvel::ui::full_window_fill;
  korvel::ui::PanelList panels;
  korvel::ui::fill_window_background({0, 0, 1280, 800}, panels);
  ASSERT_EQ(panels.size(), 1u);
  const auto clear = full_window_fill(panels[0], 1280, 800);
  ASSERT_TRUE(clear.has_value());
  const korvel::ui::UiColor bg = korvel::ui::palette(korvel::ui::UiRole::window_background);
  EXPECT_FLOAT_EQ(static_cast<float>((*clear)[0]), bg.r);
  EXPECT_FLOAT_EQ(static_cast<float>((*clear)[3]), 1.0f);
  EXPECT_FALSE(full_window_fill(panels[0], 1281, 800));  // does not cover
  korvel::ui::PanelInstance round = panels[0];
  round.params[0] = 4;
  EXPECT_FALSE(full_window_fill(round, 1280, 800));
  korvel::ui::PanelInstance faded = panels[0];
  // Both ends of the fill are lowered together, so the panel stays one flat colour and is turned
  // down for its transparency alone.
  faded.fill0[3] = faded.fill1[3] = 0.5f;
  EXPECT_FALSE(full_window_fill(faded, 1280, 800));
  korvel::ui::PanelInstance gradient = panels[0];
  // Only one end of the fill changes, so the panel no longer has one colour that a clear could
  // stand for.
  gradient.fill1[0] = 0.0f;
  EXPECT_FALSE(full_window_fill(gradient, 1280, 800));
}

}  // namespace
