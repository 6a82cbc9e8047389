// The Hosts page without a window: filtering, sorting and scrolling of the
// host list, the grid's geometry and gestures, the toolbar's actions, the
// popovers, the empty state and the host menu with its delete confirmation.

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "tests/ui/screens/hosts_test_util.h"
#include "ui/screens/host_grid.h"
#include "ui/screens/hosts_page.h"
#include "ui/screens/hosts_toolbar.h"

namespace {

using namespace korvel::ui;
using hoststest::row;
using hoststest::state_with;

// The font and the language helper are members, and googletest builds a new fixture for each test,
// so a test may resize the font without touching the next one. The interface language is not part
// of the fixture's font or model: tests that switch it set English again at their end.
class HostsPage : public uitest::ToolkitState {
 protected:
  std::unique_ptr<korvel::render::FontAtlas> font = uitest::make_mono_atlas();
  hoststest::English english;
};

// Runs the page's own filter and sort, then turns the resulting indices into s.hosts back into
// titles, so a case can state both the surviving rows and their order as plain text.
std::vector<std::string> titles(const UiShellState& s) {
  std::vector<std::int32_t> rows;
  filter_and_sort_hosts(s, rows);
  std::vector<std::string> out;
  for (std::int32_t r : rows) out.push_back(s.hosts[static_cast<std::size_t>(r)].title);
  return out;
}

// One state serves all cases, which works because each case sets the query, the group and the sort
// mode together and leaves nothing over from the case before.
TEST_F(HostsPage, FilterAndSortTable) {
  struct Case {
    const char* name;
    std::string query, group;
    std::int32_t sort;
    std::vector<std::string> want;
  };
  // Modes 3 and 2 are the stored order and its reverse. "db" and "Db" tell a stable sort from a
  // plain reversal: they compare equal without regard to case, so "db" stays ahead of "Db" in Z to
  // A as well as in A to Z.
  const std::vector<Case> cases = {
      {"capital query matches lower-case title", "WEB", "", 3, {"web-1"}},
      {"query found only in the group", "east", "", 3, {"db", "Db"}},
      {"query in protocol or latency only: no match", "rdp", "", 3, {}},
      {"group filter is exact", "", "East", 3, {"db", "Db"}},
      {"lower-case filter hides the capitalised group", "", "east", 3, {}},
      {"newest first", "", "", 2, {"web-1", "Db", "db", "alpha"}},
      {"oldest first", "", "", 3, {"alpha", "db", "Db", "web-1"}},
      {"A to Z keeps equal titles in stored order", "", "", 0, {"alpha", "db", "Db", "web-1"}},
      {"Z to A", "", "", 1, {"web-1", "db", "Db", "alpha"}},
  };
  // The "rdp" query needs rows that would match if the wrong fields were searched: web-1 carries
  // it as its protocol and alpha, below, as its latency. Neither may turn up.
  UiShellState s = state_with({row("alpha", "", "10.0.0.1", 22, "ssh"), row("db", "East"),
                               row("Db", "East"), row("web-1", "", "10.0.0.2", 3389, "rdp")});
  s.hosts[0].latency = "rdp";
  for (const Case& c : cases) {
    s.host_query = c.query;
    s.group_filter = c.group;
    s.host_sort_mode = c.sort;
    EXPECT_EQ(titles(s), c.want) << c.name;
  }
}

// At 1000 px the grid has three columns, so twelve hosts make four rows: 4 * 104 + 3 * 14 = 458
// px. The view is 400 less the 38 px header, 362, which leaves 96 to scroll. The list has twelve
// rows of 54, 648 in all, and leaves 286. No hosts, or a view taller than the content, give 0 and
// never a negative range.
TEST_F(HostsPage, ScrollRangeOfTwelveHosts) {
  EXPECT_FLOAT_EQ(host_scroll_max({0, 0, 1000, 400}, 12, false), 96.0f);
  EXPECT_FLOAT_EQ(host_scroll_max({0, 0, 1000, 400}, 12, true), 12 * 54 - 362.0f);
  EXPECT_FLOAT_EQ(host_scroll_max({0, 0, 1000, 400}, 0, false), 0.0f);
  EXPECT_FLOAT_EQ(host_scroll_max({0, 0, 1000, 4000}, 12, false), 0.0f);
}

TEST_F(HostsPage, QueryOrViewChangeResetsTheScroll) {
  std::vector<korvel::core::SessionItem> hosts;
  for (int i = 0; i < 12; ++i) hosts.push_back(row("h" + std::to_string(i)));
  UiShellModel model(state_with(hosts));
  hoststest::Frames f{model, [&](UiShellModel& m, PanelList& p, GlyphList& g) {
                        draw_hosts_page(m, {0, 0, 1000, 400}, *font, p, g);
                      }};
  f.frame(uitest::at(-1, -1));
  // 80 lies inside the grid's range of 96, so the next frame has no reason to clamp it. It must
  // survive a frame in which neither query nor view changed.
  model.state.host_scroll = model.state.host_scroll_target = 80;
  f.frame(uitest::at(-1, -1));
  EXPECT_FLOAT_EQ(model.state.host_scroll_target, 80);
  model.state.host_query = "h1";
  f.frame(uitest::at(-1, -1));
  EXPECT_EQ(model.state.host_scroll_target, 0);
  // The query is cleared and drawn in a frame of its own, so that the switch to the list below is
  // the only change its frame sees.
  model.state.host_query.clear();
  f.frame(uitest::at(-1, -1));
  // 50 is a valid offset in the grid (up to 96) and in the list (up to 286), so the 0 expected
  // after the switch can only come from the reset, not from clamping to a shorter range.
  model.state.host_scroll = model.state.host_scroll_target = 50;
  model.state.host_list_view = true;
  f.frame(uitest::at(-1, -1));
  EXPECT_EQ(model.state.host_scroll, 0);
}

TEST_F(HostsPage, ColumnsFollowTheWidth) {
  // 614 px give two cards of 300; 613 px one card across the whole width.
  for (float width : {614.0f, 613.0f}) {
    // A new model for each width, so the card selected at 614 px is not still selected at 613 px.
    UiShellModel model(state_with({row("a"), row("b")}));
    hoststest::Frames f{model, [&](UiShellModel& m, PanelList& p, GlyphList& g) {
                          draw_hosts_page(m, {0, 0, width, 400}, *font, p, g);
                        }};
    // With two columns the second card starts at 300 + 14 = 314, so x = 320 is just inside it.
    // With one column the same point still belongs to card 0. The y is 50 px below the top of the
    // first row.
    f.click(320, 38 + 50);
    EXPECT_EQ(model.state.selected_host, width >= 614 ? 1 : 0) << width;
  }
}

// The steps share one model and build on each other: a single click only selects, a double click
// also asks for a connection, the pencil edits, and a right click selects and opens the menu.
TEST_F(HostsPage, GridGestures) {
  UiShellModel model(state_with({row("a"), row("b", "G")}));
  hoststest::Frames f{model, [&](UiShellModel& m, PanelList& p, GlyphList& g) {
                        draw_hosts_page(m, {0, 0, 1000, 400}, *font, p, g);
                      }};
  // Three cards of 324 across 1000 px: the second at x 338..662, top 38.
  f.click(400, 100);
  EXPECT_EQ(model.state.selected_host, 1);
  EXPECT_EQ(model.pending_connect_host, -1);

  f.double_click(100, 100);
  EXPECT_EQ(model.state.selected_host, 0);
  EXPECT_EQ(model.take_connect_host(), 0);
  EXPECT_TRUE(model.take_connect_reuse_tab());
  EXPECT_EQ(static_cast<int>(model.state.page), 1);
  // The double click moved the model to page 1; the remaining gestures belong to the Hosts page
  // again.
  model.state.page = UiPage::Hosts;

  // The pencil of card 1 (visible while selected or hovered) opens the editor
  // without moving the selection.
  model.state.selected_host = 0;
  // The pencil's box starts 34 px inside the card's right edge and 10 px below its top, and 13
  // more reach its middle: (641, 61). Host 0 is selected first, so a pencil click that leaked
  // through to card 1 would show as a changed selection.
  f.click(338 + 324 - 34 + 13, 38 + 10 + 13);
  EXPECT_TRUE(model.state.host_editor_open);
  EXPECT_EQ(model.state.host_editor_index, 1);
  EXPECT_EQ(model.state.selected_host, 0);
  EXPECT_EQ(model.take_load_host_draft(), 1);
  model.close_host_editor();

  // The menu keeps the index of the host under the pointer and the pointer's position. The
  // selection moves from 0 to 1 with it, so menu and highlight name the same host.
  f.right_click(400, 60);
  EXPECT_TRUE(model.state.host_menu_open);
  EXPECT_EQ(model.state.host_menu_host, 1);
  EXPECT_EQ(model.state.selected_host, 1);
  EXPECT_FLOAT_EQ(model.state.host_menu_x, 400);
  EXPECT_FLOAT_EQ(model.state.host_menu_y, 60);
}

TEST_F(HostsPage, DemonstrationRowsAreNeverConnectedOrEdited) {
  korvel::core::SessionItem demo = row("demo");
  // Clearing saved is what marks the row as a demonstration row. It can still be selected, but a
  // double click leaves no connect request, and its pencil opens no editor.
  demo.saved = false;
  UiShellModel model(state_with({demo}));
  hoststest::Frames f{model, [&](UiShellModel& m, PanelList& p, GlyphList& g) {
                        draw_hosts_page(m, {0, 0, 1000, 400}, *font, p, g);
                      }};
  f.double_click(100, 100);
  EXPECT_EQ(model.state.selected_host, 0);
  EXPECT_EQ(model.take_connect_host(), -1);
  f.click(324 - 34 + 13, 38 + 10 + 13);  // its pencil
  EXPECT_FALSE(model.state.host_editor_open);
}

TEST_F(HostsPage, EnterOnAFocusedCardConnects) {
  UiShellModel model(state_with({row("a")}));
  hoststest::Frames f{model, [&](UiShellModel& m, PanelList& p, GlyphList& g) {
                        draw_hosts_page(m, {0, 0, 1000, 400}, *font, p, g);
                      }};
  // The pointer stays outside the page in all three frames, so hover plays no part: the card is
  // drawn, Tab focuses it, and Enter on the focused card queues the connection.
  f.frame(uitest::at(-1, -1));
  f.frame(uitest::at(-1, -1), UiNavKey::Tab);
  f.frame(uitest::at(-1, -1), UiNavKey::Enter);
  EXPECT_EQ(model.take_connect_host(), 0);
}

TEST_F(HostsPage, LatencyStatusTable) {
  struct Case {
    const char* latency;
    const char* shown;
    bool online;
  };
  // A host counts as online for the word "online" or for digits followed by a space and "ms"; zero
  // is a valid time. " ms" lacks the digits, "12ms" the space, and "1a ms" has a letter among its
  // digits. Such texts are still shown unchanged, while the empty text and the dash get wording of
  // their own.
  const Case cases[] = {{"", "Not checked", false}, {"—", "No response", false},
                        {"online", "Online", true}, {"12 ms", "12 ms", true},
                        {"1a ms", "1a ms", false},  {" ms", " ms", false},
                        {"12ms", "12ms", false},    {"0 ms", "0 ms", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(host_status_text(c.latency), c.shown) << c.latency;
    EXPECT_EQ(host_is_online(c.latency), c.online) << c.latency;
  }
  // A group's colour depends on its name alone, so asking twice must give the same one.
  EXPECT_EQ(group_color("Prod"), group_color("Prod"));
  // FNV-1a of the empty text is 0x811c9dc5: index 5.
  EXPECT_EQ(group_color(""), color_from_rgb(0x30B0C7, 1));
}

TEST_F(HostsPage, HalfHiddenCardReactsOnlyInItsVisiblePart) {
  std::vector<korvel::core::SessionItem> hosts;
  for (int i = 0; i < 9; ++i) hosts.push_back(row("h" + std::to_string(i)));
  const UiRect rect{0, 0, 1000, 200};
  UiInput input;
  PanelList panels;
  GlyphList glyphs;
  // The same UiInput lives through all calls, since a click is recognised only across the hover,
  // press and release frames. The draw lists are emptied on each call and hold just the latest
  // frame. The 60 at the end is the scroll offset.
  auto run = [&](const UiFrameInput& in) {
    input.begin_frame(in, UiNavKey::None);
    panels.clear();
    glyphs.clear();
    return draw_host_grid(rect, hosts, -1, false, *font, input, panels, glyphs, 60);
  };
  // Row 0 lies at 38 - 60 = -22 .. 82: only 38..82 is visible; above it is the header.
  run(uitest::at(100, 30));
  // (100, 30) is within the card's full extent of -22..82 but above 38, where the header covers
  // it, so the whole click must select nothing.
  run(uitest::press(100, 30));
  EXPECT_EQ(run(uitest::release(100, 30)).selected, -1);
  run(uitest::at(100, 50));
  run(uitest::press(100, 50));
  EXPECT_EQ(run(uitest::release(100, 50)).selected, 0);
  // Looks at the last frame only. Row 0 starts at -22, so any panel drawn for it has to be cut at
  // the top of the grid's rect; the small term allows for float rounding.
  for (const auto& p : panels) EXPECT_GE(p.rect[1] + 0.001f, 0.0f);
}

// Applies the actions directly, without drawing the toolbar. The model is carried from step to
// step, so each block starts from what the previous one left.
TEST_F(HostsPage, ToolbarActionsTable) {
  UiShellModel model(state_with({row("a")}));
  UiShellState& s = model.state;
  const UiRect rect{0, 0, 1000, 44};
  // Starts with the sort menu open, so the first action already has to close another popover.
  // Filter, Sort and Import are exclusive: opening one closes the one before it.
  s.host_sort_menu_open = true;
  apply_hosts_toolbar_action(model, HostsToolbarAction::Filter, rect);
  EXPECT_TRUE(s.group_filter_menu_open);
  EXPECT_FALSE(s.host_sort_menu_open);
  apply_hosts_toolbar_action(model, HostsToolbarAction::Sort, rect);
  EXPECT_TRUE(s.host_sort_menu_open);
  EXPECT_FALSE(s.group_filter_menu_open);
  apply_hosts_toolbar_action(model, HostsToolbarAction::Import, rect);
  EXPECT_TRUE(s.import_menu_open);
  EXPECT_FALSE(s.host_sort_menu_open);

  s.hosts[0].latency = "5 ms";
  apply_hosts_toolbar_action(model, HostsToolbarAction::Refresh, rect);
  // Refresh is applied twice because it must not work as a toggle: the request and the refreshing
  // flag stay set. The old "5 ms" is emptied, which the cards show as "Not checked" until a new
  // result arrives.
  apply_hosts_toolbar_action(model, HostsToolbarAction::Refresh, rect);
  EXPECT_TRUE(model.take_refresh_latency());
  EXPECT_TRUE(s.latency_refreshing);
  EXPECT_EQ(s.hosts[0].latency, "");
  EXPECT_EQ(s.status_text, "Refreshing host latency…");

  // Without a selected host there is nothing to open files on: no request is left and the page
  // stays Hosts. With host 0 selected the request carries its index.
  s.selected_host = -1;
  apply_hosts_toolbar_action(model, HostsToolbarAction::FileTransfer, rect);
  EXPECT_EQ(model.take_open_files_tab(), -1);
  EXPECT_EQ(static_cast<int>(s.page), 0);
  s.selected_host = 0;
  apply_hosts_toolbar_action(model, HostsToolbarAction::FileTransfer, rect);
  EXPECT_EQ(model.take_open_files_tab(), 0);

  apply_hosts_toolbar_action(model, HostsToolbarAction::Terminal, rect);
  EXPECT_TRUE(model.take_local_terminal());
  EXPECT_TRUE(s.local_terminal_mode);
  EXPECT_EQ(static_cast<int>(s.page), 1);

  apply_hosts_toolbar_action(model, HostsToolbarAction::Serial, rect);
  EXPECT_TRUE(s.serial_dialog_open);
  EXPECT_TRUE(model.take_refresh_serial_ports());

  // Leaves a later tab and an armed deletion behind, to check that opening the sheet starts over
  // at tab 0 and disarmed. A deletion armed earlier must not still be armed when the sheet opens
  // again.
  s.account_sheet_tab = 2;
  s.account_delete_armed = true;
  apply_hosts_toolbar_action(model, HostsToolbarAction::Account, rect);
  EXPECT_TRUE(s.account_sheet_open);
  EXPECT_EQ(s.account_sheet_tab, 0);
  EXPECT_FALSE(s.account_delete_armed);
  // The anchor is the account button at the toolbar's right end: 1000 - 30 = 970. The same action
  // applied once more closes the sheet.
  EXPECT_FLOAT_EQ(s.account_sheet_anchor.x, 970);
  apply_hosts_toolbar_action(model, HostsToolbarAction::Account, rect);
  EXPECT_FALSE(s.account_sheet_open);

  apply_hosts_toolbar_action(model, HostsToolbarAction::ListView, rect);
  EXPECT_TRUE(s.host_list_view);
  apply_hosts_toolbar_action(model, HostsToolbarAction::NewHost, rect);
  EXPECT_TRUE(s.host_editor_open);
  // Index -1 is what sets a new host apart from the editing of a stored one, where the editor
  // holds the host's index.
  EXPECT_EQ(s.host_editor_index, -1);
}

TEST_F(HostsPage, ToolbarClicksAndSecondRow) {
  UiShellModel model(state_with({}));
  auto clicks = [&](const UiRect& rect, float x, float y) {
    // Each frame of the click overwrites this, so the action returned is the one reported by the
    // last frame drawn.
    HostsToolbarAction last = HostsToolbarAction::None;
    hoststest::Frames f{model, [&](UiShellModel& m, PanelList& p, GlyphList& g) {
                          last =
                              draw_hosts_toolbar(rect, false, false, false, *font, m.input, p, g);
                        }};
    f.click(x, y);
    return last;
  };
  EXPECT_EQ(clicks({0, 0, 1200, 44}, 10, 20), HostsToolbarAction::NewHost);
  // The icon buttons are counted from the right edge in steps of 32 px, hence 15, 47 and 79 for
  // Account, Refresh and Filter.
  EXPECT_EQ(clicks({0, 0, 1200, 44}, 1200 - 15, 20), HostsToolbarAction::Account);
  EXPECT_EQ(clicks({0, 0, 1200, 44}, 1200 - 47, 20), HostsToolbarAction::Refresh);
  EXPECT_EQ(clicks({0, 0, 1200, 44}, 1200 - 79, 20), HostsToolbarAction::Filter);
  // An 84-high toolbar puts the chips on the second row from the left edge.
  EXPECT_EQ(clicks({0, 0, 1200, 84}, 5, 7 + 40 + 15), HostsToolbarAction::Terminal);
}

// The chips on their own row stay inside the toolbar at every interface text
// size of the narrowest window (a 460-wide toolbar): drawn at their full width
// the Import chip ran past the right edge. The last chip still answers.
TEST_F(HostsPage, SecondRowChipsStayInsideTheNarrowestToolbar) {
  // The toolbar does not start at the origin, so chips laid out without its offset would fail
  // here. Its right edge is 236 + 460 = 696, and the chip row starts at 52 + 7 + 40 = 99.
  const UiRect rect{236, 52, 460, 84};
  for (const int px : {19, 24, 29, 34}) {  // interface text sizes 11, 14, 17 and 20
    font->set_pixel_size(px);
    font->set_base_size(1.0f);
    for (const bool chinese : {false, true}) {
      korvel::core::set_ui_language(chinese ? korvel::core::UiLanguageChinese
                                            : korvel::core::UiLanguageEnglish);
      UiShellModel model(state_with({}));
      PanelList panels;
      GlyphList glyphs;
      model.input.begin_frame(uitest::at(-1, -1), UiNavKey::None);
      draw_hosts_toolbar(rect, false, false, false, *font, model.input, panels, glyphs);
      const float row_top = rect.y + 7 + 40;
      float chips_right = 0;
      for (const korvel::render::GlyphQuad& q : glyphs) {
        if (q.dest[1] < row_top) continue;
        EXPECT_LE(q.dest[0] + q.dest[2], rect.x + rect.w) << px;
      }
      for (const PanelInstance& p : panels) {
        if (p.rect[1] < row_top) continue;
        EXPECT_LE(p.rect[0] + p.rect[2], rect.x + rect.w + 0.5f) << px;
        // Import is the last chip, so the furthest right panel edge on this row is its right edge.
        // The click below aims 20 px inside it, wherever the text size and language have put it.
        chips_right = std::max(chips_right, p.rect[0] + p.rect[2]);
      }
      HostsToolbarAction last = HostsToolbarAction::None;
      hoststest::Frames f{model, [&](UiShellModel& m, PanelList& p, GlyphList& g) {
                            last =
                                draw_hosts_toolbar(rect, false, false, false, *font, m.input, p, g);
                          }};
      f.click(chips_right - 20, row_top + 15);
      EXPECT_EQ(last, HostsToolbarAction::Import) << px << (chinese ? " zh" : " en");
    }
  }
  // The language is set outside the model and would otherwise stay Chinese for whatever runs next.
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
}

TEST_F(HostsPage, EmptyStates) {
  {
    UiShellModel model(state_with({}));
    hoststest::Frames f{model, [&](UiShellModel& m, PanelList& p, GlyphList& g) {
                          draw_hosts_page(m, {0, 0, 1000, 400}, *font, p, g);
                        }};
    // ty = max(300 * 0.4, 82) = 120; button at (422, 198, 156, 38).
    f.click(500, 210);
    EXPECT_TRUE(model.state.host_editor_open);
  }
  {
    // A host exists here but the query hides it. The button at the same place now clears both the
    // query and the group filter instead of opening the editor.
    UiShellModel model(state_with({row("a", "G")}));
    model.state.host_query = "zzz";
    model.state.group_filter = "G";
    hoststest::Frames f{model, [&](UiShellModel& m, PanelList& p, GlyphList& g) {
                          draw_hosts_page(m, {0, 0, 1000, 400}, *font, p, g);
                        }};
    f.click(500, 210);
    EXPECT_EQ(model.state.host_query, "");
    EXPECT_EQ(model.state.group_filter, "");
  }
}

TEST_F(HostsPage, PopoverRowsAndOutsideClick) {
  UiShellModel model(state_with({row("a", "G1"), row("b", "G2"), row("c", "G1")}));
  hoststest::Frames f{model, [&](UiShellModel& m, PanelList& p, GlyphList& g) {
                        // The page starts at y = 100 and the popovers hang 6 px below its top, at
                        // 106. They are placed against the whole window, which is passed
                        // separately.
                        const UiRect window{0, 0, 1000, 600};
                        draw_hosts_page(m, {0, 100, 1000, 400}, *font, p, g, &window);
                      }};
  model.state.host_sort_menu_open = true;
  // Right-aligned 200 x 130 at x = 1000 - 200 - 12 = 788, y = 106; row 2 at 171.
  f.click(850, 106 + 5 + 60 + 10);
  EXPECT_EQ(model.state.host_sort_mode, 2);
  EXPECT_FALSE(model.state.host_sort_menu_open);

  model.state.group_filter_menu_open = true;
  // Rows are 30 px high after 5 px of padding. "G1" is the second row, from 141 to 171, and the
  // click lands at 151.
  f.click(850, 106 + 5 + 30 + 10);  // "G1"
  EXPECT_EQ(model.state.group_filter, "G1");

  model.state.import_menu_open = true;
  f.click(20, 106 + 5 + 30 * 6 + 10);  // sessions.json
  // The seventh row yields 5, not 6: the value handed on is the import source's own number and not
  // the row's position.
  EXPECT_EQ(model.take_import_sessions(), 5);

  model.state.import_menu_open = true;
  // A click outside the popover closes it and is used up by that.
  f.click(700, 500);
  EXPECT_FALSE(model.state.import_menu_open);
  EXPECT_EQ(model.state.selected_host, -1);  // the grid saw nothing
}

// The Import menu in the smallest window shows every row whole at every interface text size, in
// both languages, and stays inside the window: at its fixed width the largest size cut all but
// the shortest file names.
TEST_F(HostsPage, ImportMenuRowsStayWholeInTheSmallestWindow) {
  const UiRect window{0, 0, 720, 480};
  const UiRect content{236, 100, 460, 352};
  // Code points of a label other than spaces: the glyphs it draws.
  const auto drawn = [](std::string_view label) {
    // Counts the bytes that start a UTF-8 character: continuation bytes have 10 as their top two
    // bits and are skipped. "会话" is six bytes long but counts as 2.
    std::size_t n = 0;
    for (const char c : label) n += c != ' ' && (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  };
  for (const int px : {19, 34}) {
    font->set_pixel_size(px);
    font->set_base_size(1.0f);
    for (const bool chinese : {false, true}) {
      korvel::core::set_ui_language(chinese ? korvel::core::UiLanguageChinese
                                            : korvel::core::UiLanguageEnglish);
      // The labels must stand in the menu's row order, because the index of a label decides which
      // 30 px band its glyphs are looked for in.
      const std::vector<std::string_view> labels =
          chinese ? std::vector<std::string_view>{"自动查找并导入",
                                                  "OpenSSH 配置 (~/.ssh/config)",
                                                  "PuTTY 会话 (.reg 导出)",
                                                  "Xshell 会话 (.xsh)",
                                                  "SecureCRT 会话 (.ini)",
                                                  "MobaXterm (MobaXterm.ini)",
                                                  "Quillmere 会话 (sessions.json)"}
                  : std::vector<std::string_view>{
                        "Automatically find and import",     "OpenSSH config (~/.ssh/config)",
                        "PuTTY sessions (.reg export)",      "Xshell session (.xsh)",
                        "SecureCRT session (.ini)",          "MobaXterm (MobaXterm.ini)",
                        "Quillmere sessions (sessions.json)"};
      UiShellModel model(state_with({}));
      model.state.import_menu_open = true;
      PanelList panels;
      GlyphList glyphs;
      model.input.begin_frame(uitest::at(-1, -1), UiNavKey::None);
      draw_hosts_page(model, content, *font, panels, glyphs, &window);
      ASSERT_FALSE(model.layer_breaks.empty());
      // The menu is drawn on top of the page as the last layer, and the break records how many
      // glyphs came before it. Starting there keeps page text at the same height out of the count.
      const std::size_t first = model.layer_breaks.back().glyph_count;
      for (std::size_t i = 0; i < labels.size(); ++i) {
        const float top = 106 + 5 + 30.0f * static_cast<float>(i);
        std::size_t n = 0;
        for (std::size_t k = first; k < glyphs.size(); ++k) {
          const korvel::render::GlyphQuad& q = glyphs[k];
          const float mid = q.dest[1] + q.dest[3] / 2;
          // A glyph belongs to the row that holds its vertical middle, since its box may reach
          // past the row's edges. Quads without width are skipped because the expected count
          // leaves out spaces.
          if (q.dest[2] <= 0 || mid < top || mid >= top + 30) continue;
          ++n;
          EXPECT_LE(q.dest[0] + q.dest[2], window.w - 8) << labels[i] << " px " << px;
        }
        // A shortened label would draw a different number of glyphs than its full text has, so
        // equal counts mean that the row is whole.
        EXPECT_EQ(n, drawn(labels[i])) << labels[i] << " px " << px;
      }
    }
  }
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
}

TEST_F(HostsPage, HostMenuDeleteNeedsAnArmedConfirmation) {
  UiShellModel model(state_with({row("a"), row("b")}));
  const UiRect window{0, 0, 1000, 600};
  // The menu is drawn before the confirmation, so choosing Delete in the menu opens the
  // confirmation within the same frame, while the pointer event that chose it is still current.
  hoststest::Frames f{model, [&](UiShellModel& m, PanelList& p, GlyphList& g) {
                        if (m.state.host_menu_open) draw_host_menu(m, window, *font, p, g);
                        if (m.state.delete_host_confirm_open)
                          draw_delete_host_confirm(m, window, *font, p, g);
                      }};
  model.state.host_menu_open = true;
  model.state.host_menu_host = 1;
  model.state.host_menu_x = 900;  // moved left: 1000 - 8 - 210 = 782
  model.state.host_menu_y = 500;  // moved up: 600 - 8 - 236 = 356
  // Delete is the sixth row: 38 px rows after 4 px of padding put its middle at 569. Six rows and
  // both paddings make the 236 px used above.
  f.click(800, 356 + 4 + 38 * 5 + 19);
  EXPECT_FALSE(model.state.host_menu_open);
  ASSERT_TRUE(model.state.delete_host_confirm_open);
  EXPECT_EQ(model.state.delete_host_index, 1);
  // Sheet 400 x 184 centred: (300, 208); Delete at (584, 334).
  f.click(620, 350);
  EXPECT_EQ(model.take_delete_host(), 1);
  EXPECT_FALSE(model.state.delete_host_confirm_open);
}

TEST_F(HostsPage, ConfirmIgnoresItsFirstFrame) {
  UiShellModel model(state_with({row("a")}));
  const UiRect window{0, 0, 1000, 600};
  hoststest::Frames f{model, [&](UiShellModel& m, PanelList& p, GlyphList& g) {
                        if (m.state.delete_host_confirm_open)
                          draw_delete_host_confirm(m, window, *font, p, g);
                      }};
  model.state.delete_host_confirm_open = true;
  model.state.delete_host_index = 0;
  // Puts the sheet in the state of having just opened. Its first drawn frame only sets this flag,
  // and only later frames accept an answer.
  model.confirm_armed = false;
  // A release over Delete in the very first frame changes nothing.
  model.input.active_id = 0;
  // The same point confirms the deletion in the test above, so only the unarmed state keeps this
  // release from deleting host 0.
  f.frame(uitest::release(620, 350));
  EXPECT_TRUE(model.state.delete_host_confirm_open);
  EXPECT_TRUE(model.confirm_armed);
  f.click(450, 350);  // inside the sheet (300, 208), left of Cancel (480, 334)
  EXPECT_TRUE(model.state.delete_host_confirm_open);
  // Cancel starts at x = 480. It closes the sheet and leaves no delete request behind.
  f.click(500, 350);
  EXPECT_FALSE(model.state.delete_host_confirm_open);
  EXPECT_EQ(model.take_delete_host(), -1);
}

TEST_F(HostsPage, GroupChipMenuSetsTheFilter) {
  UiShellModel model(state_with({row("a", "G1"), row("b", "G2")}));
  model.state.group_chip_menu_open = true;
  model.state.group_chip_menu_anchor.x = 100;
  model.state.group_chip_menu_anchor.y = 10;
  model.state.group_chip_menu_anchor.h = 30;
  // Starts on another page, to check that picking a group also brings the Hosts page back, where
  // the filter takes effect.
  model.state.page = static_cast<UiPage>(1);
  const UiRect window{0, 0, 1000, 600};
  hoststest::Frames f{model, [&](UiShellModel& m, PanelList& p, GlyphList& g) {
                        if (m.state.group_chip_menu_open)
                          draw_group_chip_menu(m, window, *font, p, g);
                      }};
  // The menu opens 6 px below the anchor's bottom edge: 10 + 30 + 6 = 46. Rows are 40 px high
  // after 4 px of padding, so the third row covers 130..170 and the click at 150 hits "G2".
  f.click(150, 46 + 4 + 40 * 2 + 20);
  EXPECT_EQ(model.state.group_filter, "G2");
  EXPECT_FALSE(model.state.group_chip_menu_open);
  EXPECT_EQ(model.state.page, UiPage::Hosts);
}

}  // namespace
