// The list pages' run roads end to end: the real window in this process under
// its own Xvfb, connected to the sshd fixture, with snippets.json and
// command_history.json written as a sync from another device would write
// them. Clicks (pushed SDL events) run a multi-line snippet, a snippet holding
// an OSC, a CSI and a C1 control (which arrive without them) and one holding a
// TAB (which `cat` keeps); a Shell history row fills the New snippet sheet and
// Run on the sshd host opens a tab that runs it; "Run again" on the history
// page runs it in the active tab, and nothing reaches a tab that is no longer
// connected. What ran is read back from the files the commands wrote on the
// server. The Port forwarding page adds rules through its sheet (typed into
// with key and text events) and switches them: without a session a switch
// says why, a rule with port 0 says why, and once the sshd tab is connected
// a local rule relays a socat echo and a dynamic rule serves curl, both
// listening on 127.0.0.1. The Connection log after an sshd and a local-shell
// session: Live rows, a click brings a live tab to front, a closed row turns
// Closed and a click on it connects again, a right-click opens the detail (ten
// rows for SSH, eight for the local shell), and "Clear…" asks first and empties
// the stored log too. A live row of a serial line brings its own tab to front,
// not the local shell beside it.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <SDL.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/core/command_history.h"
#include "app/core/connection_log.h"
#include "app/core/host_rows.h"
#include "app/core/sessions_file.h"
#include "app/core/snippets.h"
#include "app/host/host_callbacks.h"
#include "native/keychain.h"
#include "tests/ssh/forward_test_util.h"
#include "tests/support/background_process.h"
#include "tests/support/fixture_util.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/process_table.h"
#include "tests/support/socat_pair.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/dialogs/list_sheets.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/terminal_text.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel;
using namespace korvel::ui;

// Window points of the list pages at 1280 x 800 (content from (236, 64) to
// x 1256): snippet row i, the Shell history panel's row 0, the New snippet
// sheet's Run button and history row i.
int snippet_row_y(int i) { return 64 + 50 + 30 + 54 * i + 27; }
int history_row_y(int i) { return 64 + 30 + 54 * i + 27; }
constexpr int kRowX = 400;
constexpr int kShellHistoryX = 1000, kShellHistoryY = 64 + 82 + 21;
constexpr int kRunX = 1190, kRunY = 736;

std::string screen_text(terminal::ShellTerminalSession& session) {
  std::string out;
  session.with_snapshot([&out](const KorvelSnapshot& s) {
    for (int r = 0; r < s.rows; ++r) out += snapshot_row_text(s, r, 0, s.cols) + "\n";
  });
  return out;
}

std::string read_or_empty(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) ? qmtest::read_file(path) : std::string();
}

class ListRunsWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    ::unsetenv("KORVEL_PASS");
    ::unsetenv("KORVEL_SESSION_LOG");
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    options.frame_limit = 20000;  // an upper bound; the test quits when it is done
  }
  void TearDown() override {
    for (const char* v : {"KORVEL_SESSIONS", "KORVEL_SNIPPETS", "KORVEL_HISTORY"}) ::unsetenv(v);
  }

  // Moves there and presses `button`; released in the next frame. `clicks`
  // is the press's count in a multi-click, as SDL reports it.
  void click(int x, int y, Uint8 button = SDL_BUTTON_LEFT, Uint8 clicks = 1) {
    SDL_Event m{};
    m.type = SDL_MOUSEMOTION;
    m.motion.x = x;
    m.motion.y = y;
    SDL_PushEvent(&m);
    SDL_Event b{};
    b.type = SDL_MOUSEBUTTONDOWN;
    b.button.button = button;
    b.button.state = SDL_PRESSED;
    b.button.clicks = clicks;
    b.button.x = x;
    b.button.y = y;
    SDL_PushEvent(&b);
    release = b;  // released in the next frame
    release.type = SDL_MOUSEBUTTONUP;
    release.button.state = SDL_RELEASED;
    release_pending = true;
  }

  // The sessions file and the credential store hold the fixture's host; the
  // callbacks are main's over `live`; the state the window starts with.
  UiShellState fixture_state(const qmtest::SshdFixture& f,
                             std::shared_ptr<app::LiveState> live = nullptr) {
    const core::SavedSession host = qmtest::fixture_saved_host(f);
    std::string error;
    ::setenv("KORVEL_SESSIONS", home.file("sessions.json").c_str(), 1);
    EXPECT_TRUE(core::save_saved_sessions(home.file("sessions.json"), {host}, error)) << error;
    EXPECT_TRUE(native::keychain_store(f.host + ":" + std::to_string(f.port), f.password, error))
        << error;
    if (!live) live = std::make_shared<app::LiveState>();
    context = app::make_host_callback_context(std::make_shared<app::SharedHostList>(), live);
    app::reload_saved_sessions(*context.hosts);
    app::install_host_callbacks(options, context);
    UiShellState state = app::make_demo_shell_state({});
    state.hosts = core::make_session_items({host});
    state.connection_log.clear();
    return state;
  }

  // Hooks whose after_events releases the button of the last click.
  ShellWindowHooks click_hooks() {
    ShellWindowHooks hooks;
    hooks.after_events = [this](SDL_Window*, std::int32_t) {
      if (release_pending) {
        SDL_PushEvent(&release);
        release_pending = false;
      }
    };
    return hooks;
  }

  static void push_quit() {
    SDL_Event q{};
    q.type = SDL_QUIT;
    SDL_PushEvent(&q);
  }

  qmtest::TempHome home;
  UiShellWindowOptions options;
  app::HostCallbackContext context;
  SDL_Event release{};
  bool release_pending = false;
};

// Typed text and key presses for whichever window has the focus.
void text(const std::string& t) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::snprintf(e.text.text, sizeof e.text.text, "%s", t.c_str());
  SDL_PushEvent(&e);
}

void key(SDL_Keycode k, int times = 1) {
  for (int i = 0; i < times; ++i) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = k;
    SDL_PushEvent(&e);
  }
}

TEST_F(ListRunsWindow, SnippetsAndHistoryRunInTheSshdTabCleanedOfEscapes) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  const std::string tag = "qm-lists-" + std::to_string(::getpid());
  const auto remote = [&](const char* name) { return f.user_home + "/" + tag + "-" + name; };
  const auto in_home = [&](const char* name) { return "~/" + tag + "-" + name; };

  // The host, its password, and the two files a sync wrote.
  UiShellState state = fixture_state(f);
  std::string error;
  ::setenv("KORVEL_SNIPPETS", home.file("snippets.json").c_str(), 1);
  ::setenv("KORVEL_HISTORY", home.file("command_history.json").c_str(), 1);
  const auto snippet = [](const char* id, const char* name, const std::string& command) {
    core::Snippet sn;
    sn.id = id;
    sn.name = name;
    sn.command = command;
    return sn;
  };
  std::vector<core::Snippet> synced(3);
  synced[0] =
      snippet("s1", "Two files", "echo one > " + in_home("m1") + "\necho two > " + in_home("m2"));
  synced[1] = snippet("s2", "Escapes",
                      "echo 'A\x1b]0;title\x07"
                      "B\x1b[31mC\xc2\x9b"
                      "D' > " +
                          in_home("esc"));
  synced[2] = snippet("s3", "Tab", "cat > " + in_home("tab") + "\na\tb");
  qmtest::write_file(home.file("snippets.json"), core::format_snippets_json(synced));
  qmtest::write_file(home.file("command_history.json"),
                     "[{\"id\":\"h1\",\"command\":\"echo again >> " + in_home("again") +
                         "\",\"sessionId\":\"HOST-1\",\"sessionName\":\"fixture\","
                         "\"executedAt\":1700000000,\"exitCode\":0,\"durationMs\":20}]\n");

  ASSERT_TRUE(core::load_snippets(state.snippets, error)) << error;
  ASSERT_TRUE(core::load_command_history(state.history, error)) << error;
  ASSERT_EQ(state.snippets.size(), 3u);
  ASSERT_EQ(state.history.size(), 1u);

  enum class Step {
    Connect,
    MultiLine,
    Escapes,
    Tab,
    TabEnd,
    ShellHistory,
    RunOnHost,
    WaitHostRun,
    RunAgain,
    Disconnected,
    Settle,
    Done
  } step = Step::Connect;
  bool asked = false;
  int wait = 0, tabs_before_host_run = 0, tabs_after_host_run = -1;
  std::string screen;
  ShellWindowHooks hooks = click_hooks();
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    UiShellState& s = model.state;
    switch (step) {
      case Step::Connect:
        if (!asked) {
          s.page = static_cast<UiPage>(kPageTerminal);
          model.pending_connect_host = 0;
          asked = true;
          break;
        }
        screen = tab ? screen_text(tab->session) : "";
        if (tab && tab->session.is_connected() && !t.connect_running() &&
            screen.find(":~$") != std::string::npos) {
          s.page = UiPage::Snippets;
          step = Step::MultiLine;
          wait = 3;  // a frame of the page before its first click
        }
        break;
      case Step::MultiLine:
        if (wait > 0 && --wait == 0) click(kRowX, snippet_row_y(0));
        if (!read_or_empty(remote("m2")).empty()) {
          click(kRowX, snippet_row_y(1));
          step = Step::Escapes;
        }
        break;
      case Step::Escapes:
        if (!read_or_empty(remote("esc")).empty()) {
          click(kRowX, snippet_row_y(2));
          step = Step::Tab;
        }
        break;
      case Step::Tab:
        if (read_or_empty(remote("tab")) == "a\tb\n") {
          tab->session.send_input("\x04");  // ends cat
          step = Step::TabEnd;
        }
        break;
      case Step::TabEnd:
        screen = tab ? screen_text(tab->session) : "";
        // The prompt again after cat: the script's end did not leave the shell waiting.
        if (screen.rfind(":~$") != std::string::npos &&
            screen.rfind(":~$") > screen.rfind("cat > ")) {
          s.shell_history_open = true;
          wait = 2;
          step = Step::ShellHistory;
        }
        break;
      case Step::ShellHistory:
        if (wait > 0 && --wait == 0) click(kShellHistoryX, kShellHistoryY);
        if (s.snippet_sheet_open) {
          // The host under "Run on" is the sheet's own choice; Run is clicked.
          s.snippet_run_host = 0;
          s.snippet_run_host_key = host_identity_key(s.hosts[0]);
          tabs_before_host_run = static_cast<int>(s.tabs.size());
          click(kRunX, kRunY);
          step = Step::RunOnHost;
        }
        break;
      case Step::RunOnHost: step = Step::WaitHostRun; break;
      case Step::WaitHostRun:
        if (read_or_empty(remote("again")) == "again\n") {
          tabs_after_host_run = static_cast<int>(s.tabs.size());
          s.page = UiPage::CommandHistory;
          wait = 3;
          step = Step::RunAgain;
        }
        break;
      case Step::RunAgain:
        if (wait > 0 && --wait == 0) click(kRowX, history_row_y(0));
        if (read_or_empty(remote("again")) == "again\nagain\n") {
          tab->session.disconnect();
          wait = 5;
          step = Step::Disconnected;
        }
        break;
      case Step::Disconnected:
        if (wait > 0 && --wait == 0) {
          click(kRowX, history_row_y(0));
          wait = 60;
          step = Step::Settle;
        }
        break;
      case Step::Settle:
        if (wait == 10) s.page = static_cast<UiPage>(kPageTerminal);
        if (--wait <= 0) {
          step = Step::Done;
          push_quit();
        }
        break;
      case Step::Done: break;
    }
  };
  // The terminal of the run-on-host tab as the test leaves it.
  qmtest::Screenshot shot;
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (step == Step::Done && shot.width == 0) shot.take(w, h);
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  if (const char* dir = std::getenv("QM_SCREENSHOT_DIR"); dir && shot.width > 0) {
    EXPECT_TRUE(qmtest::write_png(std::string(dir) + "/list_runs_terminal.png", shot.rgba,
                                  shot.width, shot.height, error))
        << error;
  }
  const std::string esc = read_or_empty(remote("esc"));
  const std::string again = read_or_empty(remote("again"));
  const std::string m1 = read_or_empty(remote("m1")), m2 = read_or_empty(remote("m2"));
  const std::string tab = read_or_empty(remote("tab"));
  for (const char* name : {"m1", "m2", "esc", "tab", "again"}) std::remove(remote(name).c_str());
  ASSERT_EQ(step, Step::Done) << static_cast<int>(step) << "\n" << screen;
  EXPECT_EQ(m1, "one\n");
  EXPECT_EQ(m2, "two\n");
  EXPECT_EQ(esc, "A]0;titleB[31mCD\n");
  EXPECT_EQ(tab, "a\tb\n");
  EXPECT_EQ(again, "again\nagain\n");  // nothing from the click on the closed tab
  // The host's connected tab ran it: no second login for it.
  EXPECT_EQ(tabs_after_host_run, tabs_before_host_run);
}

TEST_F(ListRunsWindow, ForwardRulesAddedOnThePageRelayAndServeSocks) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  fwdtest::SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  const std::string dir = qmtest::make_temp_dir("qm-fwd-http");
  qmtest::write_file(dir + "/hello.txt", "through the proxy\n");
  const fwdtest::HttpDirServer http(dir);
  ASSERT_TRUE(http.ok);
  const std::uint16_t http_port = http.port;
  const std::uint16_t local_port = qmtest::free_loopback_port();
  const std::uint16_t socks_port = qmtest::free_loopback_port();

  auto live = std::make_shared<app::LiveState>();
  live->rules.clear();  // no built-in rules: nothing here may reach another address
  UiShellState state = fixture_state(f, live);
  state.forward_rows.clear();
  state.page = UiPage::PortForwarding;

  // Types a rule into the open sheet: local port, then (not dynamic) the
  // remote port, empty when 0; Enter adds it.
  const auto type_rule = [&](std::uint16_t local, const std::string& remote_port, bool dynamic) {
    key(SDLK_BACKSPACE, 6);
    text(std::to_string(local));
    if (!dynamic) {
      key(SDLK_TAB, 2);
      key(SDLK_BACKSPACE, 6);
      if (!remote_port.empty()) text(remote_port);
    }
    key(SDLK_RETURN);
  };

  std::vector<std::string> statuses;
  std::vector<bool> active;
  int step = 0, wait = 0;
  bool asked = false;
  ShellWindowHooks hooks = click_hooks();
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    UiShellState& s = model.state;
    active.clear();
    for (const auto& row : s.forward_rows) active.push_back(row.active);
    if (wait > 0) {
      --wait;
      return;
    }
    TerminalTab* tab = t.active_tab();
    switch (step) {
      case 0:  // the split button's main part: the sheet for a local rule
        click(260, 64 + 4 + 15);
        wait = 3, ++step;
        break;
      case 1:
        type_rule(local_port, std::to_string(echo.port), false);
        wait = 3, ++step;
        break;
      case 2:  // switched on before any session
        model.pending_toggle_forward_rule = 0;
        wait = 2, ++step;
        break;
      case 3:
        statuses.push_back(s.status_text);
        s.page = static_cast<UiPage>(kPageTerminal);
        model.pending_connect_host = 0;
        asked = true;
        ++step;
        break;
      case 4:
        if (asked && tab && tab->session.is_connected() && !t.connect_running() &&
            screen_text(tab->session).find(":~$") != std::string::npos) {
          s.page = UiPage::PortForwarding;
          model.open_forward_dialog(2);
          wait = 2, ++step;
        }
        break;
      case 5:
        type_rule(socks_port, "", true);
        wait = 3, ++step;
        break;
      case 6:
        model.open_forward_dialog(0);
        wait = 2, ++step;
        break;
      case 7:
        // The first rule's local port again: this rule's start fails.
        type_rule(local_port, std::to_string(echo.port), false);
        wait = 3, ++step;
        break;
      case 8:
      case 9:
      case 10:
        model.pending_toggle_forward_rule = step - 8;
        wait = 2, ++step;
        break;
      case 11: {
        statuses.push_back(s.status_text);
        ++step;
        push_quit();
        break;
      }
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, 12);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], "Port forward failed: connect a session first");
  EXPECT_EQ(statuses[1].rfind("Port forward failed: ", 0), 0u) << statuses[1];
  EXPECT_GT(statuses[1].size(), std::string("Port forward failed: ").size());
  EXPECT_EQ(active, (std::vector<bool>{true, true, false}));
  ASSERT_EQ(live->rules.size(), 3u);
  EXPECT_EQ(live->rules[2].local_port, local_port);

  // The rules run beside the window's session, on loopback only.
  EXPECT_EQ(fwdtest::exchange_via(local_port, "ping through the rule"), "ping through the rule");
  std::string out;
  const int rc = qmtest::run_command(
      {"curl", "-sS", "--max-time", "30", "--socks5-hostname",
       "127.0.0.1:" + std::to_string(socks_port),
       "http://localhost:" + std::to_string(http_port) + "/hello.txt"},
      &out, {{"NO_PROXY", ""}, {"no_proxy", ""}, {"ALL_PROXY", ""}, {"all_proxy", ""}}, 60000);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "through the proxy\n");
  // Listeners of this process only: tests running beside this one may take
  // the port number that the refused rule left free.
  std::string listening;
  qmtest::run_command({"ss", "-ltnpH"}, &listening, {}, 10000);
  const std::string own = "pid=" + std::to_string(::getpid()) + ",";
  const auto listens = [&](const std::string& address) {
    std::size_t start = 0;
    while (start < listening.size()) {
      const std::size_t end = std::min(listening.find('\n', start), listening.size());
      const std::string line = listening.substr(start, end - start);
      if (line.find(address) != std::string::npos && line.find(own) != std::string::npos)
        return true;
      start = end + 1;
    }
    return false;
  };
  for (std::uint16_t port : {local_port, socks_port})
    EXPECT_TRUE(listens("127.0.0.1:" + std::to_string(port) + " ")) << port << "\n" << listening;
  live.reset();
  context = app::HostCallbackContext{};  // stops the rules
  std::filesystem::remove_all(dir);
}

// A remote rule switched on with a click relays; then the server processes of
// its SSH session are killed. The row turns Stopped with its switch off and
// the status line says why, and a click starts it again on a new session.
TEST_F(ListRunsWindow, ARemoteRuleWhoseSessionDiedShowsStoppedAndStartsAgain) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  fwdtest::SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  const std::uint16_t server_port = qmtest::free_loopback_port();
  auto live = std::make_shared<app::LiveState>();
  live->rules.clear();  // no built-in rules: nothing here may reach another address
  UiShellState state = fixture_state(f, live);
  state.forward_rows.clear();
  state.page = UiPage::PortForwarding;
  // Row 0 of the page: the body starts below the 50-px title bar, the card 30
  // below that, rows 56 high.
  constexpr int kForwardRowX = 400, kForwardRow0Y = 64 + 50 + 30 + 28;

  enum class Step {
    Sheet,
    Type,
    Connect,
    Connected,
    Started,
    Killed,
    Shot,
    Restart,
    Restarted,
    Done
  };
  Step step = Step::Sheet;
  int wait = 0;
  std::set<pid_t> before;
  std::string relayed, lost_status, again;
  bool shot_due = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::chrono::steady_clock::time_point kill_deadline{};
  ShellWindowHooks hooks = click_hooks();
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    UiShellState& s = model.state;
    if (std::chrono::steady_clock::now() > deadline) {
      push_quit();
      return;
    }
    if (wait > 0) {
      --wait;
      return;
    }
    const bool active = !s.forward_rows.empty() && s.forward_rows[0].active;
    TerminalTab* tab = t.active_tab();
    switch (step) {
      case Step::Sheet:
        model.open_forward_dialog(1);
        wait = 2, step = Step::Type;
        break;
      case Step::Type:  // the server listens on server_port and hands over to the echo
        key(SDLK_BACKSPACE, 6);
        text(std::to_string(echo.port));
        key(SDLK_TAB, 2);
        key(SDLK_BACKSPACE, 6);
        text(std::to_string(server_port));
        key(SDLK_RETURN);
        wait = 3, step = Step::Connect;
        break;
      case Step::Connect:
        s.page = static_cast<UiPage>(kPageTerminal);
        model.pending_connect_host = 0;
        step = Step::Connected;
        break;
      case Step::Connected:
        if (tab && tab->session.is_connected() && !t.connect_running() &&
            screen_text(tab->session).find(":~$") != std::string::npos) {
          s.page = UiPage::PortForwarding;
          before = qmtest::descendants(f.pid);
          click(kForwardRowX, kForwardRow0Y);
          wait = 3, step = Step::Started;
        }
        break;
      case Step::Started: {
        if (!active) break;
        relayed = fwdtest::exchange_via(server_port, "alive");
        std::set<pid_t> session;
        for (pid_t p : qmtest::descendants(f.pid))
          if (!before.count(p)) session.insert(p);
        for (pid_t p : session) ::kill(p, SIGKILL);
        kill_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        step = session.empty() ? Step::Done : Step::Killed;
        if (step == Step::Done) push_quit();
        break;
      }
      case Step::Killed:
        if (!active) {
          lost_status = s.status_text;
          wait = 2, step = Step::Shot;
        } else if (std::chrono::steady_clock::now() > kill_deadline) {
          step = Step::Done;
          push_quit();
        }
        break;
      case Step::Shot:
        shot_due = true;
        wait = 1, step = Step::Restart;
        break;
      case Step::Restart:
        click(kForwardRowX, kForwardRow0Y);
        wait = 3, step = Step::Restarted;
        break;
      case Step::Restarted:
        if (!active) break;
        again = fwdtest::exchange_via(server_port, "again");
        step = Step::Done;
        push_quit();
        break;
      case Step::Done: break;
    }
  };
  qmtest::Screenshot shot;
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (shot_due && shot.width == 0) shot.take(w, h);
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  if (const char* dir = std::getenv("QM_SCREENSHOT_DIR"); dir && shot.width > 0) {
    std::string error;
    EXPECT_TRUE(qmtest::write_png(std::string(dir) + "/forward_session_lost.png", shot.rgba,
                                  shot.width, shot.height, error))
        << error;
  }
  EXPECT_EQ(step, Step::Done);
  EXPECT_EQ(relayed, "alive");
  EXPECT_EQ(lost_status, "Port forward failed: SSH session lost");
  EXPECT_GT(shot.width, 0) << "the row never turned Stopped";
  EXPECT_EQ(again, "again");
  live.reset();
  context = app::HostCallbackContext{};  // stops the rules
}

TEST_F(ListRunsWindow, ConnectionLogLiveClosedReopenDetailAndClear) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  ::setenv("SHELL", "/bin/sh", 1);
  UiShellState state = fixture_state(f);

  // Log rows from y 140, 56 high; "Clear…" at the content's right edge; the
  // confirmation's "Clear" (400 x 184 centred in 1280 x 800).
  const auto log_row_y = [](int i) { return 140 + 56 * i + 28; };
  // The rows of the open detail sheet; 0 when none is open.
  const auto detail_rows = [](const UiShellState& s) -> std::size_t {
    if (!s.connection_detail_open || s.connection_log_selected < 0) return 0;
    return connection_detail_rows(
               s.connection_log[static_cast<std::size_t>(s.connection_log_selected)], false)
        .size();
  };
  const auto esc = [] {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = SDLK_ESCAPE;
    SDL_PushEvent(&e);
  };

  struct Seen {
    std::vector<core::ConnectionStatus> live_statuses;
    std::vector<std::string> live_protocols;
    std::string front_title;
    core::ConnectionStatus closed_status = core::ConnectionStatus::Live;
    std::size_t ssh_detail_rows = 0, local_detail_rows = 0;
    bool reopened = false, asked = false;
    std::size_t rows_after_clear = 99, stored_after_clear = 99;
  } seen;
  int step = 0, wait = 0;
  std::uint64_t ssh_tab_id = 0;
  std::size_t tabs_before = 0;
  ShellWindowHooks hooks = click_hooks();
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    UiShellState& s = model.state;
    if (wait > 0) {
      --wait;
      return;
    }
    TerminalTab* tab = t.active_tab();
    const auto row_of = [&](const char* protocol) {
      for (std::size_t i = 0; i < s.connection_log.size(); ++i)
        if (s.connection_log[i].protocol == protocol) return static_cast<int>(i);
      return -1;
    };
    switch (step) {
      case 0:
        s.page = static_cast<UiPage>(kPageTerminal);
        model.pending_connect_host = 0;
        ++step;
        break;
      case 1:
        if (tab && tab->session.is_connected() && !t.connect_running() &&
            screen_text(tab->session).find(":~$") != std::string::npos) {
          ssh_tab_id = tab->id;
          model.pending_focus_local_terminal = true;
          ++step;
        }
        break;
      case 2:
        if (tab && tab->id != ssh_tab_id && tab->session.is_connected()) {
          s.page = UiPage::ConnectionLog;
          wait = 2, ++step;
        }
        break;
      case 3:  // both rows live; a click on the SSH row brings its tab to front
        for (const auto& e : s.connection_log) {
          seen.live_statuses.push_back(e.status);
          seen.live_protocols.push_back(e.protocol);
        }
        click(kRowX, log_row_y(row_of("ssh")));
        wait = 3, ++step;
        break;
      case 4:
        seen.front_title = tab && tab->id == ssh_tab_id ? "ssh tab" : "other";
        model.pending_close_tab = s.active_tab;  // closes the SSH tab
        wait = 3, ++step;
        break;
      case 5:
        s.page = UiPage::ConnectionLog;
        if (row_of("ssh") >= 0)
          seen.closed_status = s.connection_log[static_cast<std::size_t>(row_of("ssh"))].status;
        click(kRowX, log_row_y(row_of("ssh")), SDL_BUTTON_RIGHT);
        wait = 3, ++step;
        break;
      case 6:
        seen.ssh_detail_rows = detail_rows(s);
        esc();
        wait = 2, ++step;
        break;
      case 7:
        click(kRowX, log_row_y(row_of("local")), SDL_BUTTON_RIGHT);
        wait = 3, ++step;
        break;
      case 8:
        seen.local_detail_rows = detail_rows(s);
        esc();
        wait = 2, ++step;
        break;
      case 9:  // a click on the closed SSH row connects that host again
        tabs_before = s.tabs.size();
        click(kRowX, log_row_y(row_of("ssh")));
        ++step;
        break;
      case 10:
        if (s.tabs.size() > tabs_before && tab && tab->session.is_connected() &&
            !t.connect_running()) {
          seen.reopened = tab->saved_host == 0;
          s.page = UiPage::ConnectionLog;
          wait = 2, ++step;
        }
        break;
      case 11:
        click(1236, 64 + 13 + 15);  // "Clear…"
        wait = 3, ++step;
        break;
      case 12:
        seen.asked = s.clear_history_confirm_open && !s.connection_log.empty();
        click(770, 308 + 126 + 19);  // the confirmation's "Clear"
        wait = 3, ++step;
        break;
      case 13: {
        seen.rows_after_clear = s.connection_log.size();
        // The cleared log is what a next start reads.
        std::vector<core::ConnectionLogEntry> stored;
        std::string error;
        core::load_connection_log(stored, error);
        seen.stored_after_clear = stored.size();
        ++step;
        push_quit();
        break;
      }
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, 14);
  using core::ConnectionStatus;
  EXPECT_EQ(seen.live_statuses,
            (std::vector<ConnectionStatus>{ConnectionStatus::Live, ConnectionStatus::Live}));
  EXPECT_EQ(seen.live_protocols, (std::vector<std::string>{"local", "ssh"}));
  EXPECT_EQ(seen.front_title, "ssh tab");
  EXPECT_EQ(seen.closed_status, ConnectionStatus::Closed);
  EXPECT_EQ(seen.ssh_detail_rows, 10u);
  EXPECT_EQ(seen.local_detail_rows, 8u);
  EXPECT_TRUE(seen.reopened);
  EXPECT_TRUE(seen.asked);
  EXPECT_EQ(seen.rows_after_clear, 0u);
  EXPECT_EQ(seen.stored_after_clear, 0u);
}

// A Live row belongs to one tab: a click brings that tab to front, whatever
// other tab runs a session of the same kind. A serial line and a local shell
// both log as the local machine; the serial row must not reach the shell.
TEST_F(ListRunsWindow, LiveLogRowBringsItsOwnTabToFront) {
  ::setenv("SHELL", "/bin/sh", 1);
  qmtest::SocatPair pair(home.path());
  const int device = qmtest::open_device(pair.device);
  ASSERT_GE(device, 0);
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  const auto log_row_y = [](int i) { return 140 + 56 * i + 28; };

  int step = 0, wait = 0;
  std::uint64_t serial_id = 0, local_id = 0, front_id = 0;
  std::size_t tabs_before = 0, tabs_after = 0;
  ShellWindowHooks hooks = click_hooks();
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    UiShellState& s = model.state;
    if (wait > 0) {
      --wait;
      return;
    }
    TerminalTab* tab = t.active_tab();
    switch (step) {
      case 0:
        s.page = static_cast<UiPage>(kPageTerminal);
        model.serial_port_name = pair.port;
        model.serial_baud = 9600;
        model.pending_serial_connect = true;
        ++step;
        break;
      case 1:
        if (tab && tab->session.is_connected()) {
          serial_id = tab->id;
          model.pending_focus_local_terminal = true;  // a new tab beside the busy one
          ++step;
        }
        break;
      case 2:
        if (tab && tab->id != serial_id && tab->session.is_connected()) {
          local_id = tab->id;
          s.page = UiPage::ConnectionLog;
          wait = 2, ++step;
        }
        break;
      case 3: {
        int row = -1;
        for (std::size_t i = 0; i < s.connection_log.size(); ++i)
          if (s.connection_log[i].tab_id == serial_id) row = static_cast<int>(i);
        if (row < 0) {
          ++step;  // no row to click: the checks below say so
          break;
        }
        tabs_before = t.tabs.size();
        click(kRowX, log_row_y(row));
        wait = 3, ++step;
        break;
      }
      case 4:
        front_id = tab ? tab->id : 0;
        tabs_after = t.tabs.size();
        ++step;
        push_quit();
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ::close(device);
  ASSERT_EQ(step, 5);
  EXPECT_NE(local_id, 0u);
  EXPECT_EQ(front_id, serial_id) << "local tab " << local_id;
  EXPECT_EQ(tabs_after, tabs_before);
}

// A double click on a snippet or a history row runs its command once: the
// second click of the pair only repeats the first. Enter on the row that the
// click focused runs it again. What ran is counted in a file the local shell
// appends to.
TEST_F(ListRunsWindow, DoubleClickOnARowRunsItsCommandOnce) {
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("KORVEL_SNIPPETS", home.file("snippets.json").c_str(), 1);
  ::setenv("KORVEL_HISTORY", home.file("command_history.json").c_str(), 1);
  const std::string out = home.file("runs.txt");
  UiShellState state = app::make_demo_shell_state({});
  state.snippets = {core::ListItem{"Count", "echo snippet >> " + out}};
  state.history = {core::ListItem{"echo history >> " + out, "ok  ·  unknown"}};

  const auto enter = [] {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = SDLK_RETURN;
    SDL_PushEvent(&e);
  };
  const auto lines = [&] {
    std::vector<std::string> found;
    std::string text = read_or_empty(out), line;
    for (char c : text) {
      if (c != '\n') {
        line += c;
        continue;
      }
      found.push_back(line);
      line.clear();
    }
    return found;
  };
  using Lines = std::vector<std::string>;
  std::vector<Lines> seen;
  int step = 0, wait = 0, guard = 0;
  ShellWindowHooks hooks = click_hooks();
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    UiShellState& s = model.state;
    TerminalTab* tab = t.active_tab();
    if (wait > 0) {
      --wait;
      return;
    }
    // Each step waits (up to a bound) for the shell to have written what the
    // step before ran, and a little more for a second run to show.
    const auto settled = [&](std::size_t want) { return lines().size() >= want && ++guard > 40; };
    switch (step) {
      case 0:
        s.page = static_cast<UiPage>(kPageTerminal);
        model.pending_focus_local_terminal = true;
        ++step;
        break;
      case 1:
        if (tab && tab->session.is_connected()) {
          s.page = UiPage::Snippets;
          wait = 20, ++step;  // the shell's start-up, and a frame of the page
        }
        break;
      case 2:
        click(kRowX, snippet_row_y(0));
        wait = 2, ++step;
        break;
      case 3:
        click(kRowX, snippet_row_y(0), SDL_BUTTON_LEFT, 2);
        guard = 0, ++step;
        break;
      case 4:
        if (settled(1)) {
          seen.push_back(lines());
          enter();  // the row keeps the focus of the click
          guard = 0, ++step;
        }
        break;
      case 5:
        if (settled(2)) {
          seen.push_back(lines());
          s.page = UiPage::CommandHistory;
          wait = 3, ++step;
        }
        break;
      case 6:
        click(kRowX, history_row_y(0));
        wait = 2, ++step;
        break;
      case 7:
        click(kRowX, history_row_y(0), SDL_BUTTON_LEFT, 2);
        guard = 0, ++step;
        break;
      case 8:
        if (settled(3)) {
          seen.push_back(lines());
          enter();
          guard = 0, ++step;
        }
        break;
      case 9:
        if (settled(4)) {
          seen.push_back(lines());
          ++step;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, 10) << read_or_empty(out);
  EXPECT_EQ(seen, (std::vector<Lines>{{"snippet"},
                                      {"snippet", "snippet"},
                                      {"snippet", "snippet", "history"},
                                      {"snippet", "snippet", "history", "history"}}));
}

}  // namespace
