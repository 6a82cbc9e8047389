// The list pages in the real window (this process, its own Xvfb, llvmpipe):
// every page and sheet drawn at 1280 x 800 in light and dark, English and
// Chinese (written as PNG files when QM_SCREENSHOT_DIR is set), and the pages
// driven by pushed SDL events: the known-hosts row menu, typing into the New
// port forward sheet, and the New snippet sheet typed and pasted into.

#include <gtest/gtest.h>

#include "app/core/known_hosts_list.h"
#include "app/core/ui_language.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/window_events.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/screens/list_pages.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_palette.h"

#include <SDL.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace korvel::ui;
using korvel::core::ConnectionLogEntry;
using korvel::core::ConnectionStatus;

class ListPagesWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    use_dark_palette(false);
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
  }
  void TearDown() override {
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    use_dark_palette(false);
  }

  static UiShellState sample(UiPage page, bool dark) {
    UiShellState s;
    s.page = page;
    if (dark) {
      s.settings.resize(1);
      s.settings[0].label = "深色模式";
      s.settings[0].toggle = true;
    }
    korvel::core::SessionItem h;
    h.title = "build-box";
    h.host = "127.0.0.1";
    h.subtitle = "ci@127.0.0.1:2222";
    h.protocol = "ssh";
    s.hosts = {h};
    h.title = "router";
    h.protocol = "telnet";
    s.hosts.push_back(h);
    s.selected_host = -1;
    s.snippets = {{"Disk usage", "df -h"},
                  {"Load", "uptime"},
                  {"Recent sshd log", "journalctl -u sshd --since today | tail -n 50"}};
    s.history = {{"ls -la /var/log", "build-box  ·  ok  ·  0.2s"},
                 {"make test", "build-box  ·  exit 2  ·  41s"},
                 {"git status", "local  ·  exit 0  ·  0.1s"}};
    s.known_hosts = {{"github.com", "ssh-ed25519 · ssh-rsa"},
                     {"[::1]:2222", "ecdsa-sha2-nistp256"},
                     {"(hashed)", "ssh-rsa"},
                     {"backup.example.org", "ssh-dss"}};
    s.forward_rows = {{korvel::core::ForwardKind::Local, "8080 → 127.0.0.1:80", true},
                      {korvel::core::ForwardKind::Remote, "9000 → 127.0.0.1:3000", false},
                      {korvel::core::ForwardKind::Dynamic, "1080 (SOCKS5)", false}};
    ConnectionLogEntry e;
    e.started_at = 1700000000;
    e.ended_at = 1700003725;
    e.host = "127.0.0.1";
    e.user = "ci";
    e.port = 2222;
    e.protocol = "ssh";
    e.name = "aes256-ctr";
    e.bytes_received = 123456;
    e.bytes_sent = 4321;
    e.status = ConnectionStatus::Closed;
    ConnectionLogEntry live = e;
    live.ended_at = 0;
    live.status = ConnectionStatus::Live;
    ConnectionLogEntry local = e;
    local.host = "Local terminal";
    local.protocol = "local";
    local.user.clear();
    ConnectionLogEntry failed = e;
    failed.status = ConnectionStatus::Failed;
    s.connection_log = {live, e, local, failed};
    return s;
  }

  void run(UiShellState state, int frames) {
    options.frame_limit = frames;
    ShellWindowHooks hooks;
    hooks.after_events = [&](SDL_Window* w, std::int32_t frame) {
      window = w;
      if (auto it = steps.find(frame); it != steps.end()) it->second();
    };
    hooks.after_main_view = [&](const UiShellModel& m, std::int32_t frame) {
      if (after) after(m, frame);
    };
    ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  }
  void push_button(bool down, Uint8 which, int x, int y) {
    qmtest::push_button(window, down, which, x, y);
  }
  void motion(int x, int y) { qmtest::push_motion(window, x, y); }
  void click_at(int frame, int x, int y) {
    steps[frame] = [=, this] {
      motion(x, y);
      push_button(true, SDL_BUTTON_LEFT, x, y);
    };
    steps[frame + 1] = [=, this] { push_button(false, SDL_BUTTON_LEFT, x, y); };
  }
  void type_text(const char* text) { qmtest::push_text(window, text); }
  void key(SDL_Keycode code, Uint16 mod = KMOD_NONE) { qmtest::push_key(window, code, mod); }

  qmtest::TempHome home;
  UiShellWindowOptions options;
  SDL_Window* window = nullptr;
  std::map<std::int32_t, std::function<void()>> steps;
  std::function<void(const UiShellModel&, std::int32_t)> after;
};

using qmtest::colours_in;

// A theme and a language the pages are drawn in; each is a test of its own,
// so that the four sets of window runs share out over ctest's jobs.
struct Look {
  bool dark;
  bool chinese;
};

void PrintTo(const Look& look, std::ostream* out) {
  *out << (look.dark ? "dark" : "light") << (look.chinese ? "_zh" : "_en");
}

class ListPagesInLook : public ListPagesWindow, public ::testing::WithParamInterface<Look> {};

TEST_P(ListPagesInLook, EveryPageAndSheet) {
  const bool dark = GetParam().dark, chinese = GetParam().chinese;
  struct View {
    const char* name;
    UiPage page;
    std::function<void(UiShellState&)> setup;
  };
  const std::vector<View> views = {
      {"snippets", UiPage::Snippets, nullptr},
      {"snippets_history_panel", UiPage::Snippets,
       [](UiShellState& s) { s.shell_history_open = true; }},
      {"snippets_new_sheet", UiPage::Snippets,
       [](UiShellState& s) {
         s.snippet_sheet_open = true;
         s.snippet_script = "cd /srv/app\ngit pull\nmake";
         s.snippet_run_host = 0;
         s.snippet_run_host_key = host_identity_key(s.hosts[0]);
       }},
      {"snippets_pack_menu", UiPage::Snippets,
       [](UiShellState& s) { s.snippet_pack_menu_open = true; }},
      {"snippets_empty", UiPage::Snippets, [](UiShellState& s) { s.snippets.clear(); }},
      {"history", UiPage::CommandHistory, nullptr},
      {"history_empty", UiPage::CommandHistory, [](UiShellState& s) { s.history.clear(); }},
      {"known_hosts_grid", UiPage::KnownHosts, nullptr},
      {"known_hosts_list", UiPage::KnownHosts,
       [](UiShellState& s) {
         s.known_host_list_view = true;
         s.known_host_query = "";
         s.known_host_search_focused = true;
       }},
      {"known_hosts_menu", UiPage::KnownHosts,
       [](UiShellState& s) {
         s.known_host_list_view = true;
         s.known_host_menu_open = true;
         s.known_host_menu_host = "[::1]:2222";
         s.known_host_menu_anchor = {236, 176, 880, 46};
       }},
      {"port_forwarding", UiPage::PortForwarding, nullptr},
      {"port_forwarding_sheet", UiPage::PortForwarding,
       [](UiShellState& s) {
         s.forward_dialog_open = true;
         s.forward_draft_kind = 1;
       }},
      {"port_forwarding_dynamic", UiPage::PortForwarding,
       [](UiShellState& s) {
         s.forward_dialog_open = true;
         s.forward_draft_kind = 2;
       }},
      {"port_forwarding_menu", UiPage::PortForwarding,
       [](UiShellState& s) { s.forward_kind_menu_open = true; }},
      {"port_forwarding_empty", UiPage::PortForwarding,
       [](UiShellState& s) { s.forward_rows.clear(); }},
      {"connection_log", UiPage::ConnectionLog, nullptr},
      {"connection_detail", UiPage::ConnectionLog,
       [](UiShellState& s) {
         s.connection_log_selected = 1;
         s.connection_detail_open = true;
       }},
      {"connection_detail_local", UiPage::ConnectionLog,
       [](UiShellState& s) {
         s.connection_log_selected = 2;
         s.connection_detail_open = true;
       }},
      {"connection_log_empty", UiPage::ConnectionLog,
       [](UiShellState& s) { s.connection_log.clear(); }},
  };
  korvel::core::set_ui_language(chinese ? korvel::core::UiLanguageChinese
                                        : korvel::core::UiLanguageEnglish);
  use_dark_palette(dark);  // the palette is process-wide
  std::vector<UiShellState> states;
  std::vector<std::string> names;
  for (const View& v : views) {
    UiShellState s = sample(v.page, dark);
    if (v.setup) v.setup(s);
    states.push_back(std::move(s));
    names.push_back(std::string(v.name) + (dark ? "_dark" : "_light") + (chinese ? "_zh" : "_en"));
  }
  // One window run draws every view of this look in turn.
  const std::vector<std::vector<std::uint8_t>> pictures =
      qmtest::window_screenshots(std::move(states), options, names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(pictures[i].size(), 1280u * 800u * 4u) << names[i];
    EXPECT_GT(colours_in(pictures[i], 70, 400), 12u) << names[i];
  }
}

INSTANTIATE_TEST_SUITE_P(BothThemesAndLanguages, ListPagesInLook,
                         ::testing::Values(Look{false, false}, Look{true, false}, Look{false, true},
                                           Look{true, true}),
                         [](const ::testing::TestParamInfo<Look>& info) {
                           return std::string(info.param.dark ? "dark" : "light") +
                                  (info.param.chinese ? "_zh" : "_en");
                         });

TEST_F(ListPagesWindow, KnownHostRowMenuRemovesTheEntry) {
  UiShellState s = sample(UiPage::KnownHosts, false);
  s.known_host_list_view = true;
  // Row 1 ("[::1]:2222") at y = 64 + 66 + 46 .. + 46.
  steps[1] = [this] {
    motion(400, 199);
    push_button(true, SDL_BUTTON_RIGHT, 400, 199);
    push_button(false, SDL_BUTTON_RIGHT, 400, 199);
  };
  // The menu opens at the anchor's centre x (676), 6 above its bottom (216);
  // "Remove entry" is its second row.
  click_at(4, 720, 216 + 4 + 60);
  std::string removed;
  bool menu_seen = false;
  after = [&](const UiShellModel& m, std::int32_t) {
    menu_seen = menu_seen || m.state.known_host_menu_open;
    if (!m.pending_remove_known_host.empty()) removed = m.pending_remove_known_host;
  };
  run(std::move(s), 8);
  EXPECT_TRUE(menu_seen);
  EXPECT_EQ(removed, "[::1]:2222");
}

TEST_F(ListPagesWindow, ForwardSheetTakesTypedDigitsAndEnterAddsTheRule) {
  std::vector<std::string> added;
  options.on_add_forward = [&](int kind, int lp, const std::string& host, int rp) {
    added.push_back(std::to_string(kind) + " " + std::to_string(lp) + " " + host + " " +
                    std::to_string(rp));
  };
  UiShellState s = sample(UiPage::PortForwarding, false);
  s.forward_rows.clear();
  // The split button's main part opens the sheet for a local forward.
  click_at(1, 260, 64 + 4 + 15);
  steps[4] = [this] {
    for (int i = 0; i < 4; ++i) key(SDLK_BACKSPACE);
    type_text("90 9x1");  // space dropped, the letter refused
  };
  steps[5] = [this] { key(SDLK_RETURN); };
  std::vector<std::string> rows;
  after = [&](const UiShellModel& m, std::int32_t) {
    rows.clear();
    for (const auto& r : m.state.forward_rows) rows.push_back(r.text);
  };
  run(std::move(s), 8);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0], "0 9091 127.0.0.1 80");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "9091 → 127.0.0.1:80");
}

// More rules than the page holds: a touchpad scroll brings the last rule into
// view and a click on its row switches that rule.
TEST_F(ListPagesWindow, LongForwardListScrollsToItsLastRule) {
  std::vector<int> toggled;
  options.on_toggle_forward = [&](int rule, bool& now_active, std::string&) {
    toggled.push_back(rule);
    now_active = true;
    return true;
  };
  UiShellState s = sample(UiPage::PortForwarding, false);
  s.forward_rows.clear();
  for (int i = 0; i < 30; ++i)
    s.forward_rows.push_back(
        {korvel::core::ForwardKind::Dynamic, std::to_string(20000 + i) + " (SOCKS5)", false});
  // Fine (touchpad) steps move the list at once, with no easing over time.
  for (int f = 2; f < 40; ++f) {
    steps[f] = [this] {
      motion(700, 400);
      SDL_Event e{};
      e.type = SDL_MOUSEWHEEL;
      e.wheel.windowID = SDL_GetWindowID(window);
      e.wheel.y = 0;
      e.wheel.preciseY = -1.5f;
      SDL_PushEvent(&e);
    };
  }
  // The page starts 50 px below the content (y 64, 708 high at 1280 x 800):
  // rows from y 144, the band ends 8 px above the content's foot at y 764.
  // Scrolled to the end, the last row fills 704..760.
  click_at(44, 400, 740);
  std::int32_t first_shown = -1;
  std::vector<std::string> running;
  after = [&](const UiShellModel& m, std::int32_t) {
    first_shown = static_cast<std::int32_t>(m.state.forward_scroll);
    running.clear();
    for (const auto& r : m.state.forward_rows)
      if (r.active) running.push_back(r.text);
  };
  run(std::move(s), 48);
  EXPECT_EQ(first_shown, 19);  // 30 rules, 11 in view
  ASSERT_EQ(toggled.size(), 1u);
  EXPECT_EQ(toggled[0], 29);
  EXPECT_EQ(running, std::vector<std::string>{"20029 (SOCKS5)"});
}

TEST_F(ListPagesWindow, NewSnippetTypedAndPastedIsSaved) {
  ::setenv("KORVEL_SNIPPETS", home.file("snippets.json").c_str(), 1);
  UiShellState s = sample(UiPage::Snippets, false);
  s.snippets.clear();
  click_at(1, 260, 64 + 4 + 15);  // "New snippet"
  steps[4] = [this] {
    type_text("tail");
    key(SDLK_TAB);
  };
  steps[5] = [] { SDL_SetClipboardText("tail -n 5 /var/log/syslog\nuptime"); };
  steps[6] = [this] { key(SDLK_v, KMOD_LCTRL); };
  // Save: the sheet spans (896, 64, 360, 708); Run's right edge at 1236, Save
  // 10 px left of Run (88 wide each): Save covers 1050..1138 at y 720..752.
  click_at(8, 1090, 736);
  std::vector<korvel::core::ListItem> rows;
  std::string status;
  after = [&](const UiShellModel& m, std::int32_t) {
    rows = m.state.snippets;
    status = m.state.status_text;
  };
  run(std::move(s), 12);
  ::unsetenv("KORVEL_SNIPPETS");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "tail");
  EXPECT_EQ(rows[0].detail, "tail -n 5 /var/log/syslog\nuptime");
  EXPECT_EQ(status, "Snippet saved");
}

// A real wheel notch over a list page moves it by the wheel's lines (three
// by default), as it scrolls three lines in the terminal.
TEST_F(ListPagesWindow, WheelNotchScrollsTheHistoryByThreeRows) {
  UiShellState s = sample(UiPage::CommandHistory, false);
  s.history.clear();
  for (int i = 0; i < 200; ++i) s.history.push_back({"echo " + std::to_string(i), "local"});
  steps[2] = [this] {
    motion(700, 400);
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = SDL_GetWindowID(window);
    e.wheel.y = -1;  // one notch towards the user: down the list
    e.wheel.preciseY = -1.0f;
    SDL_PushEvent(&e);
  };
  std::vector<float> targets;
  after = [&](const UiShellModel& m, std::int32_t) {
    targets.push_back(m.state.history_scroll_target);
  };
  run(std::move(s), 6);
  ASSERT_EQ(targets.size(), 6u);
  EXPECT_FLOAT_EQ(targets[2], 0.0f);  // pushed after frame 2's events: read in frame 3
  EXPECT_NEAR(targets[3], 3.0f, 1e-4f);
  EXPECT_NEAR(targets[5], 3.0f, 1e-4f);
}

// A host name copied together with its line end (as a terminal line is) and
// pasted into the known-hosts search finds that host: the filter is one line,
// so the line feed, tab and other bytes below 0x20 stay out of the query.
TEST_F(ListPagesWindow, KnownHostsSearchPasteKeepsOnlyPrintableBytes) {
  UiShellState s = sample(UiPage::KnownHosts, false);
  click_at(1, 1060, 83);  // the search field
  steps[4] = [] {
    SDL_SetClipboardText(
        "git\thub.\x1b"
        "com\r\n");
  };
  steps[5] = [this] { key(SDLK_v, KMOD_LCTRL); };
  std::string query;
  std::size_t filtered = 0;
  after = [&](const UiShellModel& m, std::int32_t) {
    query = m.state.known_host_query;
    filtered = filtered_known_hosts(m.state.known_hosts, query).size();
  };
  run(std::move(s), 8);
  EXPECT_EQ(query, "github.com");
  EXPECT_EQ(filtered, 1u);
}

// The Known hosts page over a real known_hosts file: the view switch, a query
// typed in capitals, Convert to host on a bracketed address, Remove entry
// (the file loses that host's lines, nothing else), and a hashed row.
TEST_F(ListPagesWindow, KnownHostsSearchConvertRemoveAndHashedRow) {
  const std::string path = home.file("known_hosts");
  const std::string kept =
      "github.com ssh-ed25519 "
      "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n"
      "|1|c2FsdHNhbHRzYWx0c2FsdA==|aGFzaGhhc2hoYXNoaGFzaGhhc2g= ssh-rsa AAAAB3NzaC1yc2E=\n"
      "Backup.Example.org ssh-rsa AAAAB3NzaC1yc2E=\n";
  const std::string bracketed =
      "[::1]:2222 ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTY=\n"
      "[::1]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA==\n";
  qmtest::write_file(
      path, kept.substr(0, kept.find('\n') + 1) + bracketed + kept.substr(kept.find('\n') + 1));
  ::setenv("KORVEL_KNOWN_HOSTS", path.c_str(), 1);
  UiShellState s = sample(UiPage::KnownHosts, false);
  std::string error;
  ASSERT_TRUE(korvel::core::load_known_hosts(s.known_hosts, error));
  ASSERT_EQ(s.known_hosts.size(), 4u);
  EXPECT_EQ(s.known_hosts[1].title, "[::1]:2222");
  EXPECT_EQ(s.known_hosts[1].detail, "ecdsa-sha2-nistp256 · ssh-ed25519");
  s.known_host_list_view = false;

  // Content from (236, 64), 1020 wide: the view switch's second segment at x
  // 1222..1256, the search field 958..1178, list rows from y 130, 46 high.
  const auto row_y = [](int i) { return 130 + 46 * i + 23; };
  const auto menu_row_y = [](int i, int item) {
    return 130 + 46 * (i + 1) - 6 + 4 + 40 * item + 20;
  };
  const auto right_click = [this](int x, int y) {
    motion(x, y);
    push_button(true, SDL_BUTTON_RIGHT, x, y);
    push_button(false, SDL_BUTTON_RIGHT, x, y);
  };
  click_at(1, 1239, 83);  // list view
  click_at(4, 1060, 83);  // the search field
  steps[7] = [this] { type_text("EXAMPLE"); };
  steps[9] = [this] { key(SDLK_ESCAPE); };  // empties the query
  steps[11] = [&] { right_click(400, row_y(1)); };
  click_at(14, 720, menu_row_y(1, 0));  // Convert to host
  steps[18] = [this] { key(SDLK_ESCAPE); };  // closes the editor
  steps[20] = [&] { right_click(400, row_y(1)); };
  click_at(23, 720, menu_row_y(1, 1));  // Remove entry
  steps[28] = [&] { right_click(400, row_y(1)); };  // now the hashed row
  bool list_view = false;
  std::size_t filtered = 0;
  std::string query, editor_host, editor_port, status_after_remove, status_hashed;
  std::size_t rows_after_remove = 0;
  bool hashed_menu = false;
  after = [&](const UiShellModel& m, std::int32_t frame) {
    const UiShellState& st = m.state;
    if (frame == 3) list_view = st.known_host_list_view;
    if (frame == 9) {
      query = st.known_host_query;
      filtered = filtered_known_hosts(st.known_hosts, st.known_host_query).size();
    }
    if (frame == 17 && st.host_editor_open) {
      editor_host = st.host_form.host;
      editor_port = st.host_form.port;
    }
    if (frame == 27) {
      status_after_remove = st.status_text;
      rows_after_remove = st.known_hosts.size();
    }
    if (frame == 31) {
      status_hashed = st.status_text;
      hashed_menu = st.known_host_menu_open;
    }
  };
  run(std::move(s), 32);
  ::unsetenv("KORVEL_KNOWN_HOSTS");
  EXPECT_TRUE(list_view);
  EXPECT_EQ(query, "EXAMPLE");
  EXPECT_EQ(filtered, 1u);
  EXPECT_EQ(editor_host, "::1");
  EXPECT_EQ(editor_port, "2222");
  EXPECT_EQ(status_after_remove, "Removed 2 entries for [::1]:2222");
  EXPECT_EQ(rows_after_remove, 3u);
  EXPECT_EQ(qmtest::read_file(path), kept);
  EXPECT_EQ(status_hashed, "Hashed entries can't be targeted");
  EXPECT_FALSE(hashed_menu);
}

}  // namespace
