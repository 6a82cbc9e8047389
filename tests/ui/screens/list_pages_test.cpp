// The list pages and their sheets without a window: the pure helpers (scroll
// step, known-hosts filter and address, texts of the log and the detail sheet,
// forward titles and colours) and the pages drawn by the main view with
// scripted pointer input, checked through the requests they leave in the model.

#include "ui/screens/list_pages.h"

#include "app/core/ui_language.h"
#include "tests/ui/screens/main_view_page_util.h"
#include "tests/ui/ui_test_util.h"
#include "ui/dialogs/list_sheets.h"
#include "ui/screens/main_view.h"
#include "ui/shell/input_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace korvel::ui;
using korvel::core::ConnectionLogEntry;
using korvel::core::ConnectionStatus;
using korvel::core::ListItem;
using uitest::at;
using uitest::press;
using uitest::release;

bool same_color(const UiColor& c, std::uint32_t argb) {
  const auto ch = [](std::uint32_t v, int shift) { return ((v >> shift) & 0xFF) / 255.0f; };
  return std::fabs(c.r - ch(argb, 16)) < 1e-3f && std::fabs(c.g - ch(argb, 8)) < 1e-3f &&
         std::fabs(c.b - ch(argb, 0)) < 1e-3f && c.a == 1.0f;
}

// [SECTION] Pure helpers

TEST(ListScroll, FlickStaysAheadByItsOwnStepAndTheViewFollowsAt1440PxPerSecond) {
  float target = 0, shown = 0;
  // A fast flick: the dispatch's most per frame (48 px = 4 rows), no time yet.
  step_list_scroll_by(target, shown, -48.0f, 0, 54, 0.0);
  EXPECT_FLOAT_EQ(target, 4.0f);
  step_list_scroll_by(target, shown, -48.0f, 0, 54, 0.0);
  EXPECT_FLOAT_EQ(target, 4.0f);  // never further than the frame's own step
  EXPECT_FLOAT_EQ(shown, 0.0f);
  step_list_scroll_by(target, shown, 0, 0, 54, 0.01);
  EXPECT_NEAR(shown, 1440.0f / 54 * 0.01f, 1e-5f);
  // A long pause counts as 0.05 s.
  target = 2, shown = 0;
  step_list_scroll_by(target, shown, 0, 0, 54, 5.0);
  EXPECT_NEAR(shown, 1440.0f / 54 * 0.05f, 1e-5f);
  // A small step still runs two rows ahead at most.
  target = 1.5f, shown = 0;
  step_list_scroll_by(target, shown, -12.0f, 0, 54, 0.0);
  EXPECT_FLOAT_EQ(target, 2.0f);
  // Immediate pixels move both values by a row per line.
  target = shown = 3;
  step_list_scroll_by(target, shown, 0, -36.0f, 54, 0.0);
  EXPECT_FLOAT_EQ(shown, 6.0f);
  EXPECT_FLOAT_EQ(target, 6.0f);
}

// One wheel event as the input dispatch hands it to the pages, then frames
// until the list settles: a notch moves as many rows as its speed scrolls
// lines in the terminal, smooth or not, whatever the row height.
TEST(ListScroll, OneWheelEventMovesTheListByItsLines) {
  struct Case {
    const char* name;
    float precise_y;
    std::int32_t notches;
    float speed;
    bool smooth;
    float row_height;
    float rows;  // moved, positive = down the list
  } cases[] = {
      {"notch down, speed 3, smooth", -1.0f, -1, 3, true, 54, 3.0f},
      {"notch up, speed 3, smooth", 1.0f, 1, 3, true, 54, -3.0f},
      {"notch down, speed 1, smooth", -1.0f, -1, 1, true, 46, 1.0f},
      {"notch down, speed 4, not smooth", -1.0f, -1, 4, false, 76, 4.0f},
      {"notch down, speed 3, cards", -1.0f, -1, 3, true, 76, 3.0f},
      {"touchpad half line", -0.5f, 0, 3, true, 56, 0.5f * 10.0f / kWheelPixelsPerLine},
  };
  for (const Case& c : cases) {
    float carry = 0;
    const WheelStep step = wheel_step(c.precise_y, c.notches, c.speed, carry);
    // The dispatch's split (smooth notches ease, the rest moves at once).
    float eased = c.smooth ? step.notch_pixels : 0.0f;
    float immediate = (c.smooth ? 0.0f : step.notch_pixels) + step.fine_pixels;
    float target = 10, shown = 10;
    for (int frame = 0; frame < 100; ++frame) {
      step_list_scroll_by(target, shown, eased, immediate, c.row_height, 0.016);
      eased = immediate = 0;
    }
    EXPECT_NEAR(shown - 10, c.rows, 1e-4f) << c.name;
    EXPECT_NEAR(target, shown, 1e-4f) << c.name;
  }
}

TEST(KnownHosts, FilterLowersAsciiAndSearchesTheHostOnly) {
  const ListItem row{"web.example.org", "ssh-ed25519"};
  EXPECT_TRUE(filter_known_hosts_match(row, ""));
  EXPECT_TRUE(filter_known_hosts_match(row, "WEB.EX"));
  EXPECT_FALSE(filter_known_hosts_match(row, "ed25519"));
  EXPECT_FALSE(filter_known_hosts_match(row, "db"));
}

TEST(KnownHosts, ConvertToHostAddresses) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  } cases[] = {{"[::1]:2222", "::1", "2222"},
               {"[10.0.0.9]", "10.0.0.9", "22"},
               {"example.org", "example.org", "22"},
               {"[broken", "[broken", "22"},
               {"", "", "22"}};
  for (const Case& c : cases) {
    std::string host, port;
    known_host_address(c.text, host, port);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(KnownHosts, KeyColoursFollowTheTableOrderAndBadgesSkipHashedRows) {
  EXPECT_TRUE(same_color(key_type_color("ssh-rsa · ssh-ed25519"), 0xFF34C759));
  EXPECT_TRUE(same_color(key_type_color("ecdsa-sha2-nistp256"), 0xFF0A84FF));
  EXPECT_TRUE(same_color(key_type_color("ssh-rsa"), 0xFFFF9F0A));
  EXPECT_TRUE(same_color(key_type_color("ssh-dss"), 0xFF8E8E93));
  EXPECT_TRUE(is_code_hosting_host({"github.com", "ssh-ed25519"}));
  EXPECT_FALSE(is_code_hosting_host({"(hashed)", "ssh-ed25519"}));
  EXPECT_FALSE(is_code_hosting_host({"example.org", "ssh-rsa"}));
}

TEST(ListTiles, HistoryExitCodesAndForwardKinds) {
  EXPECT_TRUE(same_color(history_tile_color("web  ·  exit 2  ·  1s"), 0xFFFF453A));
  EXPECT_TRUE(same_color(history_tile_color("web  ·  exit 0  ·  1s"), 0xFF30B0C7));
  EXPECT_TRUE(same_color(history_tile_color("web  ·  ok  ·  1s"), 0xFF30B0C7));
  EXPECT_TRUE(same_color(history_tile_color("exit"), 0xFF30B0C7));
  // The first "exit " decides, even inside the session name.
  EXPECT_TRUE(same_color(history_tile_color("exit 9 box  ·  exit 0"), 0xFFFF453A));
  EXPECT_TRUE(same_color(forward_kind_color(1), 0xFFBF5AF2));
  EXPECT_TRUE(same_color(forward_kind_color(2), 0xFF30B0C7));
  EXPECT_TRUE(same_color(forward_kind_color(7), 0xFF0A84FF));
  EXPECT_EQ(forward_item_title(0, 8080, "db", 5432), "8080 → db:5432");
  EXPECT_EQ(forward_item_title(0, 8080, "::1", 5432), "8080 → [::1]:5432");
  EXPECT_EQ(forward_item_title(2, 1080, "", 0), "1080 (SOCKS5)");
  EXPECT_EQ(forward_item_title(5, 1080, "x", 1), "1080 (SOCKS5)");
}

class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(LocalTime, ConnectionSpansAndDates) {
  const std::int64_t t0 = 1700000000;  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(format_connection_span(t0, t0 + 59 * 60, false), "22:13 - 23:12 (+59m)");
  EXPECT_EQ(format_connection_span(t0, t0 + 3600, false), "22:13 - 23:13 (+1h)");
  EXPECT_EQ(format_connection_span(t0, t0 + 25 * 3600, false), "22:13 - 23:13 (+1d)");
  EXPECT_EQ(format_connection_span(t0, t0 - 100, false), "22:13 - 22:11 (+0m)");
  EXPECT_EQ(format_connection_span(t0, 0, false), "22:13 - open");
  EXPECT_EQ(format_connection_span(t0, 0, true), "22:13 - 进行中");
  // A row closed without an end time (left live by a crashed run) is not open.
  korvel::core::ConnectionLogEntry row;
  row.started_at = t0;
  EXPECT_EQ(connection_row_span(row, false), "22:13 - open");
  row.status = korvel::core::ConnectionStatus::Closed;
  EXPECT_EQ(connection_row_span(row, false), "22:13 - —");
  EXPECT_EQ(connection_row_span(row, true), "22:13 - —");
  row.ended_at = t0 + 3600;
  EXPECT_EQ(connection_row_span(row, false), "22:13 - 23:13 (+1h)");
  EXPECT_EQ(format_log_date(t0), "Nov 14, 2023");
  EXPECT_EQ(format_log_date(0), "—");
}

TEST(ConnectionLog, ProtocolLabels) {
  ConnectionLogEntry e;
  struct Case {
    const char* protocol;
    const char* en;
    const char* zh;
  } cases[] = {{"local", "Local", "本地"},
               {"ssh", "SSH", "SSH"},
               {"", "Session", "会话"},
               {"telnet", "telnet", "telnet"}};
  for (const Case& c : cases) {
    e.protocol = c.protocol;
    EXPECT_EQ(connection_protocol_label(e, false), c.en);
    EXPECT_EQ(connection_protocol_label(e, true), c.zh);
  }
}

// The date column keeps its two lines to itself at every interface text size:
// a span such as "22:13 - 23:12 (+59m)" drawn whole at the largest size ran
// into the host column beside it.
TEST_F(LocalTime, DateColumnStaysClearOfTheHostAtEveryTextSize) {
  auto font = uitest::make_mono_atlas();
  ConnectionLogEntry e;
  e.protocol = "ssh";
  e.host = "box";
  e.user = "ann";
  e.started_at = 1700000000;
  e.ended_at = 1700000000 + 59 * 60;
  e.status = ConnectionStatus::Closed;
  ConnectionLogEntry open = e;
  open.ended_at = 0;
  open.status = ConnectionStatus::Live;
  const std::vector<ConnectionLogEntry> entries = {e, open};
  const UiRect r{212, 64, 484, 400};
  // Interface text sizes 11, 14, 17 and 20 as the window turns them into pixels.
  for (const int px : {19, 24, 29, 34}) {
    font->set_pixel_size(px);
    font->set_base_size(1.0f);
    for (const bool zh : {false, true}) {
      korvel::core::set_ui_language(zh ? korvel::core::UiLanguageChinese
                                       : korvel::core::UiLanguageEnglish);
      UiInput input;
      input.begin_frame(at(-1, -1), UiNavKey::None);
      PanelList panels;
      GlyphList glyphs;
      draw_connection_log(r, zh ? "连接历史" : "Connection history", entries, -1, *font, input,
                          panels, glyphs, 0, 0.0f);
      int in_rows = 0;
      for (const korvel::render::GlyphQuad& q : glyphs) {
        if (q.dest[1] < r.y + 76 || q.dest[2] <= 0 || q.dest[0] >= r.x + 200) continue;
        ++in_rows;
        EXPECT_LE(q.dest[0] + q.dest[2], r.x + 16 + 170 + 1.0f) << "px " << px << " zh " << zh;
      }
      EXPECT_GT(in_rows, 0) << px;
    }
  }
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
}

// The known hosts' search field keeps its placeholder inside at every
// interface text size of the narrowest window: drawn whole it ran into the
// grid and list switch beside the field.
TEST(KnownHostsPage, SearchPlaceholderStaysInsideItsField) {
  auto font = uitest::make_mono_atlas();
  const UiRect r{236, 64, 460, 400};
  const float field_right = r.x + r.w - 68 - 10;  // the view switch takes the last 68
  for (const int px : {19, 24, 29, 34}) {  // interface text sizes 11, 14, 17 and 20
    font->set_pixel_size(px);
    font->set_base_size(1.0f);
    for (const bool zh : {false, true}) {
      korvel::core::set_ui_language(zh ? korvel::core::UiLanguageChinese
                                       : korvel::core::UiLanguageEnglish);
      UiInput input;
      input.begin_frame(at(-1, -1), UiNavKey::None);
      PanelList panels;
      GlyphList glyphs;
      draw_known_hosts_page(r, "Known Hosts", {}, -1, *font, input, panels, glyphs, 0, 0.0f, "",
                            false, false);
      int in_field = 0;
      for (const korvel::render::GlyphQuad& q : glyphs) {
        if (q.dest[1] > r.y + 34 || q.dest[2] <= 0 || q.dest[0] < field_right - 220) continue;
        ++in_field;
        EXPECT_LE(q.dest[0] + q.dest[2], field_right) << "px " << px << " zh " << zh;
      }
      EXPECT_GT(in_field, 0) << px;
    }
  }
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
}

TEST_F(LocalTime, DetailRowsOfSshAndLocalEntries) {
  ConnectionLogEntry e;
  e.protocol = "ssh";
  e.host = "box";
  e.port = 2222;
  e.user = "ann";
  e.name = "aes256-ctr";
  e.started_at = 1700000000;
  e.ended_at = 1700000000 + 3725;
  e.bytes_received = 1536;
  e.status = ConnectionStatus::Closed;
  auto rows = connection_detail_rows(e, false);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0].second, "box:2222");
  EXPECT_EQ(rows[2].second, "SSH");
  EXPECT_EQ(rows[3].second, "aes256-ctr");
  EXPECT_EQ(rows[6].second, "1h 2m");
  EXPECT_EQ(rows[7].second, "1.5K");
  EXPECT_EQ(rows[8].second, "0 B");
  EXPECT_EQ(rows[9].second, "Closed");

  e.host = "::1";
  EXPECT_EQ(connection_detail_rows(e, false)[0].second, "[::1]:2222");
  e.host = "box";

  e.protocol = "telnet";
  e.status = ConnectionStatus::Live;
  rows = connection_detail_rows(e, false);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].second, "box");  // no port outside SSH
  EXPECT_EQ(rows[1].second, "telnet");  // no longer "Local"
  EXPECT_EQ(rows[3].second, "still open");
  EXPECT_EQ(rows[4].second, "—");
  e.protocol = "local";
  EXPECT_EQ(connection_detail_rows(e, true)[1].second, "本地");

  struct Span {
    std::int64_t seconds;
    const char* text;
  } spans[] = {{59, "59s"}, {61, "1m 1s"}, {3600, "1h 0m"}, {0, "—"}, {-5, "—"}};
  e.status = ConnectionStatus::Closed;
  for (const Span& s : spans) {
    e.ended_at = e.started_at + s.seconds;
    EXPECT_EQ(connection_duration_text(e), s.text) << s.seconds;
  }
}

TEST(Sheets, SummaryOfPastedText) {
  EXPECT_EQ(summarize_pasted_text(""), "");
  EXPECT_EQ(summarize_pasted_text(std::string(31, 'a')), std::string(30, 'a') + "…");
  EXPECT_EQ(summarize_pasted_text("ls\n-la\n"), "ls  (3 行)");
}

TEST(Sheets, ForwardSubmitNeedsAPortAndAHostUnlessDynamic) {
  UiShellModel model{UiShellState{}};
  model.open_forward_dialog(0);
  EXPECT_EQ(model.state.forward_draft_local_port, "8080");
  model.state.forward_draft_remote_host.clear();
  model.submit_forward_dialog();
  EXPECT_TRUE(model.state.forward_dialog_open);
  ForwardRuleRequest rule;
  EXPECT_FALSE(model.take_add_forward_rule(rule));

  model.state.forward_draft_kind = 2;
  model.submit_forward_dialog();
  EXPECT_FALSE(model.state.forward_dialog_open);
  ASSERT_TRUE(model.take_add_forward_rule(rule));
  EXPECT_EQ(rule.kind, 2);
  EXPECT_EQ(rule.local_port, 8080);

  model.open_forward_dialog(1);
  EXPECT_EQ(model.state.forward_draft_remote_host, "127.0.0.1");
  model.submit_forward_dialog();
  ASSERT_TRUE(model.take_add_forward_rule(rule));
  EXPECT_EQ(rule.kind, 1);
  EXPECT_EQ(rule.remote_port, 80);

  model.open_forward_dialog(0);
  model.state.forward_draft_local_port.clear();
  model.submit_forward_dialog();
  EXPECT_FALSE(model.take_add_forward_rule(rule));
}

// A port no rule can listen on or reach is refused in the sheet with its
// reason: the rule's start would fail later on the list, where nothing shows why.
TEST(Sheets, ForwardSubmitRefusesPortsOutOfRange) {
  struct Case {
    std::int32_t kind;
    std::string local, remote;
    bool saved;
  };
  const std::vector<Case> cases = {
      {0, "99999", "80", false}, {0, "0", "80", false},       {0, "65536", "80", false},
      {0, "8080", "", false},    {1, "9000", "70000", false}, {1, "9000", "0", false},
      {2, "0", "", false},       {0, "1", "65535", true},     {1, "65535", "1", true},
      {2, "1080", "", true},     {2, "1080", "99999", true},
  };
  for (const Case& c : cases) {
    UiShellModel model{UiShellState{}};
    model.open_forward_dialog(c.kind);
    model.state.forward_draft_local_port = c.local;
    model.state.forward_draft_remote_port = c.remote;
    model.submit_forward_dialog();
    ForwardRuleRequest rule;
    EXPECT_EQ(model.take_add_forward_rule(rule), c.saved)
        << c.kind << " " << c.local << " " << c.remote;
    EXPECT_EQ(model.state.forward_dialog_open, !c.saved) << c.local << " " << c.remote;
    EXPECT_EQ(model.state.forward_notice.empty(), c.saved) << c.local << " " << c.remote;
    if (c.saved) continue;
    model.open_forward_dialog(c.kind);  // a fresh sheet carries no old reason
    EXPECT_TRUE(model.state.forward_notice.empty());
  }
}

TEST(Sheets, RunOnHostFollowsTheHostAcrossAReplacedList) {
  UiShellModel model{UiShellState{}};
  korvel::core::SessionItem a, b;
  a.title = a.host = "a";
  b.title = b.host = "b";
  model.set_hosts({a, b});
  model.state.snippet_run_host = 1;
  model.state.snippet_run_host_key = host_identity_key(b);
  model.set_hosts({b, a});
  EXPECT_EQ(model.snippet_run_host_row(), 0);
  model.set_hosts({a});
  EXPECT_EQ(model.snippet_run_host_row(), -1);
  EXPECT_EQ(model.state.snippet_run_host, -1);
}

// [SECTION] Pages drawn by the main view

class ListPages : public uitest::MainViewPage {
 protected:
  void right_click(float x, float y) {
    frame(at(x, y));
    UiFrameInput in = at(x, y);
    in.right_pressed = 1;
    frame(in);
  }
};

// Content rect of a sidebar page at 1280 x 800: (236, 64, 1020, 708).

TEST_F(ListPages, SnippetClickRunsItsCommandAndSelectsIt) {
  model.state.page = UiPage::Snippets;
  model.state.snippets = {{"uptime", "uptime"}, {"disk", "df -h"}};
  click(400, 144 + 54 + 27);  // second row
  EXPECT_EQ(model.state.selected_snippet, 1);
  EXPECT_EQ(model.take_run_command(), "df -h");
}

TEST_F(ListPages, ShellHistoryRowOpensTheSnippetSheetWithItsCommand) {
  model.state.page = UiPage::Snippets;
  model.state.history = {{"ls -la", "web  ·  ok"}};
  model.state.shell_history_open = true;
  // Panel at x = 236 + 1020 - 360 = 896; first row at y = 64 + 82.
  click(1000, 64 + 82 + 21);
  EXPECT_FALSE(model.state.shell_history_open);
  EXPECT_TRUE(model.state.snippet_sheet_open);
  EXPECT_EQ(model.state.snippet_script, "ls -la");
}

TEST_F(ListPages, SnippetSheetSavesAndRunsOnTheChosenHost) {
  model.state.page = UiPage::Snippets;
  korvel::core::SessionItem h;
  h.title = h.host = "box";
  model.set_hosts({h});
  model.begin_new_snippet_with_command("uname -a");
  frame(at(-1, -1));
  // "Run on" list: label field 160..192, script 228..340, note, heading at 376,
  // the list at 420.
  click(1000, 420 + 22);
  EXPECT_EQ(model.state.snippet_run_host, 0);
  // Run: right edge at 1256 - 20, y = 800 - 28 - 52 (content ends at 772).
  click(1200, 772 - 52 + 16);
  std::int32_t host = -1;
  std::string command;
  ASSERT_TRUE(model.take_run_snippet_on_host(host, command));
  EXPECT_EQ(host, 0);
  EXPECT_EQ(command, "uname -a");
  std::string label, script;
  ASSERT_TRUE(model.take_save_snippet(label, script));
  EXPECT_EQ(label, "uname -a");  // no label typed
  EXPECT_EQ(model.state.page, UiPage::Terminal);
  EXPECT_FALSE(model.state.snippet_sheet_open);
}

TEST_F(ListPages, HistoryClickRunsTheCommandAndScrollPastTheEndSnaps) {
  model.state.page = UiPage::CommandHistory;
  for (int i = 0; i < 30; ++i) model.state.history.push_back({"cmd" + std::to_string(i), "ok"});
  model.state.history_scroll = model.state.history_scroll_target = 100.0f;
  frame(at(-1, -1));
  // Band 64+30 .. 772-14: 664 px, 12 rows; the last first row is 18.
  EXPECT_FLOAT_EQ(model.state.history_scroll, 18.0f);
  EXPECT_FLOAT_EQ(model.state.history_scroll_target, 18.0f);
  click(400, 94 + 27);
  EXPECT_EQ(model.state.history_selected, 18);
  EXPECT_EQ(model.take_run_command(), "cmd18");
}

TEST_F(ListPages, KnownHostsMenuConvertsAndRemovesAndHashedRowsOnlyTellWhy) {
  model.state.page = UiPage::KnownHosts;
  model.state.known_host_list_view = true;
  model.state.known_hosts = {{"(hashed)", "ssh-ed25519"}, {"[::1]:2222", "ssh-ed25519"}};
  right_click(400, 64 + 66 + 23);
  EXPECT_FALSE(model.state.known_host_menu_open);
  EXPECT_EQ(model.state.status_text, "Hashed entries can't be targeted");

  right_click(400, 64 + 66 + 46 + 23);
  ASSERT_TRUE(model.state.known_host_menu_open);
  EXPECT_EQ(model.state.known_host_menu_host, "[::1]:2222");
  // Pointer inside the anchor: the menu starts at its centre x, 6 above its bottom.
  const float mx = 236 + 880 / 2.0f, my = 64 + 66 + 46 + 46 - 6;
  click(mx + 40, my + 4 + 20);
  EXPECT_FALSE(model.state.known_host_menu_open);
  EXPECT_TRUE(model.state.host_editor_open);
  EXPECT_EQ(model.state.host_form.host, "::1");
  EXPECT_EQ(model.state.host_form.port, "2222");

  model.state.host_editor_open = false;
  right_click(400, 64 + 66 + 46 + 23);
  click(mx + 40, my + 4 + 60);
  EXPECT_EQ(model.take_remove_known_host(), "[::1]:2222");
}

TEST_F(ListPages, KnownHostsQueryInCapitalsFindsLowerCaseRows) {
  model.state.page = UiPage::KnownHosts;
  model.state.known_host_list_view = true;
  model.state.known_hosts = {{"alpha.example", "ssh-rsa"}, {"beta.example", "ssh-rsa"}};
  model.state.known_host_query = "BETA";
  click(400, 64 + 66 + 23);
  EXPECT_EQ(model.state.known_host_selected, 0);  // index into the filtered rows
  EXPECT_EQ(filtered_known_hosts(model.state.known_hosts, "BETA").size(), 1u);
}

TEST_F(ListPages, ForwardKindMenuOpensTheSheetAndARowClickAsksForAToggle) {
  model.state.page = UiPage::PortForwarding;
  model.state.forward_rows = {{korvel::core::ForwardKind::Local, "8080 → db:80", false}};
  model.state.forward_kind_menu_open = true;
  click(236 + 60, 64 + 41 + 30 + 15);  // "Remote forward"
  EXPECT_FALSE(model.state.forward_kind_menu_open);
  EXPECT_TRUE(model.state.forward_dialog_open);
  EXPECT_EQ(model.state.forward_draft_kind, 1);

  model.state.forward_dialog_open = false;
  click(400, 64 + 50 + 30 + 28);
  EXPECT_EQ(model.state.forward_selected, 0);
  EXPECT_EQ(model.take_toggle_forward_rule(), 0);
}

// The page narrowed by the New port forward sheet keeps both lines of a rule in the text column,
// clear of the running switch.
TEST_F(ListPages, ForwardRowTextsStayInTheirColumnOnANarrowPage) {
  const std::vector<korvel::core::ForwardListRow> rows = {
      {korvel::core::ForwardKind::Local, "8080 → 10.0.0.5:80", false},
      {korvel::core::ForwardKind::Remote, "9000 → localhost:3000", true},
      {korvel::core::ForwardKind::Dynamic, "1080 (SOCKS5)", false}};
  for (const bool chinese : {false, true}) {
    korvel::core::set_ui_language(chinese ? korvel::core::UiLanguageChinese
                                          : korvel::core::UiLanguageEnglish);
    for (const float w : {134.0f, 160.0f, 400.0f}) {
      const UiRect area{236, 114, w, 600};
      UiInput input;
      input.begin_frame(at(-1, -1), UiNavKey::None);
      PanelList p;
      GlyphList g;
      draw_port_forwarding_page(area, "Port Forwarding", rows, -1, *font, input, p, g, 0, 0);
      const float column_end = area.x + 60 + std::max(0.0f, w - 132);
      for (const korvel::render::GlyphQuad& q : g) {
        if (q.dest[1] > area.y + 30) {  // below the caption
          EXPECT_LE(q.dest[0] + q.dest[2], column_end + 0.5f) << w << (chinese ? " zh" : " en");
        }
      }
    }
  }
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
}

// On the narrowest page a sheet leaves (a 720 px window with the New port forward sheet open)
// the running switch does not cover the rule's tile; where there is room each row has it.
TEST_F(ListPages, ForwardSwitchesKeepOffTheTilesOnTheNarrowestPage) {
  const std::vector<korvel::core::ForwardListRow> rows = {
      {korvel::core::ForwardKind::Local, "8080 → 10.0.0.5:80", false},
      {korvel::core::ForwardKind::Remote, "9000 → localhost:3000", true}};
  for (const float w : {100.0f, 134.0f, 400.0f}) {
    const UiRect area{236, 114, w, 600};
    UiInput input;
    input.begin_frame(at(-1, -1), UiNavKey::None);
    PanelList p;
    GlyphList g;
    draw_port_forwarding_page(area, "Port Forwarding", rows, -1, *font, input, p, g, 0, 0);
    int switches = 0;
    for (const PanelInstance& panel : p) {
      if (panel.rect[2] != 40 || panel.rect[3] != 24) continue;  // a switch's track
      ++switches;
      EXPECT_GE(panel.rect[0], area.x + 48) << w;  // right of the tile
    }
    EXPECT_EQ(switches, w >= 134 ? 2 : 0) << w;
  }
}

// A side sheet on a narrow page covers the page's title strip: the split button's and the chip's
// labels under it belong to an earlier layer instead of showing through the sheet.
TEST_F(ListPages, SideSheetsCoverTheTitleStripOnANarrowPage) {
  model.state.snippets = {{"磁盘占用 disk usage", "df -h"}};
  model.state.forward_rows = {{korvel::core::ForwardKind::Local, "8080 → 10.0.0.5:80", false}};
  const UiRect c{236, 64, 370, 400};
  const UiRect sheet{c.x + c.w - 360, c.y, 360, c.h};
  auto layer = [&](auto count_of, std::size_t index) {
    int n = 0;
    for (const LayerBreak& b : model.layer_breaks)
      if (count_of(b) <= index) ++n;
    return n;
  };
  enum class Sheet { NewSnippet, ShellHistory, Forward };
  for (const bool chinese : {false, true}) {
    korvel::core::set_ui_language(chinese ? korvel::core::UiLanguageChinese
                                          : korvel::core::UiLanguageEnglish);
    for (const Sheet which : {Sheet::NewSnippet, Sheet::ShellHistory, Sheet::Forward}) {
      model.state.snippet_sheet_open = which == Sheet::NewSnippet;
      model.state.shell_history_open = which == Sheet::ShellHistory;
      model.state.forward_dialog_open = which == Sheet::Forward;
      panels.clear();
      glyphs.clear();
      model.layer_breaks.clear();
      model.input.begin_frame(at(-1, -1), UiNavKey::None);
      if (which == Sheet::Forward)
        draw_port_forwarding_frame(model, c, at(-1, -1), *font, panels, glyphs);
      else draw_snippets_page(model, c, *font, panels, glyphs);
      std::size_t sheet_panel = panels.size();
      for (std::size_t i = 0; i < panels.size() && sheet_panel == panels.size(); ++i)
        if (panels[i].rect[0] == sheet.x && panels[i].rect[1] == sheet.y &&
            panels[i].rect[2] == sheet.w)
          sheet_panel = i;
      ASSERT_LT(sheet_panel, panels.size());
      const int sheet_layer = layer([](const LayerBreak& b) { return b.panel_count; }, sheet_panel);
      // The strip's glyphs come first, before the list's caption below the strip.
      int covered = 0;
      for (std::size_t i = 0; i < glyphs.size() && glyphs[i].dest[1] < c.y + 50; ++i) {
        if (glyphs[i].dest[0] + glyphs[i].dest[2] <= sheet.x) continue;
        ++covered;
        EXPECT_LT(layer([](const LayerBreak& b) { return b.glyph_count; }, i), sheet_layer)
            << static_cast<int>(which) << (chinese ? " zh" : " en");
      }
      EXPECT_GT(covered, 0) << static_cast<int>(which);
    }
  }
}

TEST_F(ListPages, ConnectionLogRowOpensTheBestSavedHostOrTellsWhy) {
  model.state.page = UiPage::ConnectionLog;
  korvel::core::SessionItem a, b;
  a.title = "a";
  a.host = "box";
  a.port = 22;
  a.subtitle = "root@box";
  b.title = "b";
  b.host = "box";
  b.port = 22;
  b.subtitle = "ann@box";
  model.set_hosts({a, b});
  ConnectionLogEntry e;
  e.started_at = 1700000000;
  e.ended_at = 1700000100;
  e.host = "box";
  e.user = "ann";
  e.port = 22;
  e.protocol = "ssh";
  e.status = ConnectionStatus::Closed;
  ConnectionLogEntry gone = e;
  gone.host = "elsewhere";
  model.state.connection_log = {e, gone};
  click(600, 64 + 76 + 28);
  EXPECT_EQ(model.take_open_history_host(), 1);
  EXPECT_EQ(model.state.page, UiPage::Terminal);

  model.state.page = UiPage::ConnectionLog;
  click(600, 64 + 76 + 56 + 28);
  EXPECT_EQ(model.state.status_text, "No matching saved host");

  // A right-click shows the detail sheet; a click beside it closes it.
  right_click(600, 64 + 76 + 28);
  EXPECT_TRUE(model.state.connection_detail_open);
  EXPECT_EQ(model.state.connection_log_selected, 0);
  click(20, 20);
  EXPECT_FALSE(model.state.connection_detail_open);
}

TEST_F(ListPages, ClearAsksFirst) {
  model.state.page = UiPage::ConnectionLog;
  ConnectionLogEntry e;
  e.started_at = 1700000000;
  e.host = "box";
  model.state.connection_log = {e};
  frame(at(-1, -1));
  click(1256 - 20, 64 + 13 + 15);
  EXPECT_TRUE(model.state.clear_history_confirm_open);
  EXPECT_EQ(model.state.connection_log.size(), 1u);
}

}  // namespace

// In the smallest window (720 x 480) the New port forward sheet still shows its fields and its
// Save button above the status bar, in both languages and for every kind: Save at the sheet's
// bottom right submits the rule.
TEST_F(ListPages, ForwardSheetSavesInTheSmallestWindow) {
  view_w = 720;
  view_h = 480;
  const float bottom = 480 - 28;  // the status bar's top
  for (const bool chinese : {false, true}) {
    korvel::core::set_ui_language(chinese ? korvel::core::UiLanguageChinese
                                          : korvel::core::UiLanguageEnglish);
    for (int kind = 0; kind < 3; ++kind) {
      model.state.page = UiPage::PortForwarding;
      model.open_forward_dialog(kind);
      model.state.forward_draft_local_port = "18080";
      frame(at(-1, -1));
      for (const PanelInstance* p : sheet_panels(720 - 24 - 360))
        EXPECT_LE(p->rect[1] + p->rect[3], bottom + 0.5f) << kind << (chinese ? " zh" : " en");
      // Save: 88 wide at the sheet's right edge less 20, 52 above the content's bottom.
      click(720 - 24 - 20 - 44, bottom - 52 + 16);
      ForwardRuleRequest rule;
      ASSERT_TRUE(model.take_add_forward_rule(rule)) << kind << (chinese ? " zh" : " en");
      EXPECT_EQ(rule.local_port, 18080);
      EXPECT_FALSE(model.state.forward_dialog_open);
    }
  }
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
}
