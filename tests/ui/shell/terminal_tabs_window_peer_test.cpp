// The real window in this process under its own Xvfb, against the sshd fixture
// and the local shell: a connect request for a saved host opens a connected
// tab, typed keys (SDL key and text events) reach the remote shell, the output
// shows in the emulator and in the drawn pane; the connection log row is closed
// at exit; a wrong password writes one error and schedules nothing; a quick
// reconnect of a live telnet tab ends its log row and opens a new one; a
// connection the server resets at once fails the connect with its reason; a
// host saved behind a proxy while its tab was up ends its reconnect saying why.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/connection_log.h"
#include "app/core/host_rows.h"
#include "app/core/sessions_file.h"
#include "app/core/settings_store.h"
#include "app/host/host_callbacks.h"
#include "native/keychain.h"
#include "tests/support/fixture_util.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/socat_pair.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/telnetd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/ui/shell/terminal_window_test_util.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/terminal_text.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel;
using namespace korvel::ui;
using namespace termtest;

// Drawing a frame under llvmpipe with the sanitizers takes tens of
// milliseconds: the frame limit bounds every test to about a minute.

// Rows joined without any blank: text that wrapped or was laid out in
// columns reads as one run.
std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\n') out += c;
  return out;
}

// The window point in the middle of a snapshot row's first cell.
void row_point(const TerminalWindow& t, int row, int& x, int& y) {
  const PaneGeometry& p = t.metrics.pane;
  const int line = row - (p.total_rows - p.offset - p.screen_rows);
  x = static_cast<int>(p.x + p.cell_w * 0.5f);
  y = static_cast<int>(p.y + p.cell_h * (static_cast<float>(line) + 0.5f));
}

// The wheel turned `notches` notches up (towards the scroll-back).
void push_wheel_up(int notches) {
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.y = notches;
  e.wheel.preciseY = static_cast<float>(notches);
  e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  SDL_PushEvent(&e);
}

// Shows the terminal page and asks to connect saved host 0 once; true once the
// active tab's shell shows its prompt (rows are read without trailing blanks,
// so "$ " reads "$").
bool ssh_prompt_ready(UiShellModel& model, TerminalWindow& t, bool& asked,
                      const std::string& screen) {
  if (!asked) {
    model.state.page = static_cast<UiPage>(kPageTerminal);
    model.pending_connect_host = 0;
    asked = true;
    return false;
  }
  TerminalTab* tab = t.active_tab();
  return tab && tab->session.is_connected() && !t.connect_running() &&
         screen.find(":~$") != std::string::npos;
}

class TerminalTabsWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("KORVEL_SESSION_LOG");
    ::unsetenv("KORVEL_PASS");
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    options.frame_limit = 20000;  // an upper bound; each test quits when it is done
  }

  qmtest::TempHome home;
  UiShellWindowOptions options;
  app::HostCallbackContext context;
};

TEST_F(TerminalTabsWindow, SavedHostConnectsAndTypedEchoRunsOnTheServer) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  UiShellState state = saved_hosts_state(home, {qmtest::fixture_saved_host(f)}, options, context);
  std::string error;
  ASSERT_TRUE(native::keychain_store(f.host + ":" + std::to_string(f.port), f.password, error))
      << error;

  enum class Step { Connect, WaitEcho, Shoot, Done } step = Step::Connect;
  bool asked = false;
  std::string screen, status_kind, status_user, tab_title;
  bool tab_connected = false;
  qmtest::Screenshot shot;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    switch (step) {
      case Step::Connect:
        screen = tab ? screen_text(tab->session) : "";
        if (ssh_prompt_ready(model, t, asked, screen)) {
          status_kind = model.state.status_info.protocol;
          status_user = model.state.status_info.user;
          tab_connected = !model.state.tabs.empty() && model.state.tabs[0].connected;
          tab_title = model.state.tabs.empty() ? "" : model.state.tabs[0].title;
          for (const char* piece : {"echo ", "hi-", "quill", "mere"}) push_text(piece);
          push_key(SDLK_RETURN);
          step = Step::WaitEcho;
        }
        break;
      case Step::WaitEcho:
        screen = tab ? screen_text(tab->session) : "";
        if (occurrences(screen, "hi-quillmere") >= 2) step = Step::Shoot;
        break;
      default: break;
    }
  };
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (step != Step::Shoot) return;
    shot.take(w, h);
    step = Step::Done;
    push_quit();
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;

  // The command line and its output: "echo hi-quillmere", then the word alone.
  EXPECT_NE(screen.find("echo hi-quillmere\nhi-quillmere\n"), std::string::npos) << screen;
  EXPECT_EQ(status_kind, "SSH");
  EXPECT_EQ(status_user, f.user);
  EXPECT_TRUE(tab_connected);
  EXPECT_EQ(tab_title, "fixture");

  // The pane shows the theme's text over its background below the top bar.
  ASSERT_GT(shot.width, 0);
  const std::string png = home.file("terminal_pane.png");
  ASSERT_TRUE(qmtest::write_png(png, shot.rgba, shot.width, shot.height, error)) << error;
  if (const char* keep = std::getenv("QM_KEEP_SCREENSHOT")) {
    std::string copy_error;
    qmtest::write_png(keep, shot.rgba, shot.width, shot.height, copy_error);
  }
  int lit = 0;
  for (int y = 50; y < shot.height / 2; ++y)
    for (int x = 0; x < shot.width / 2; ++x) {
      const qmtest::Rgba p = qmtest::pixel_at(shot.rgba, shot.width, x, y);
      if (p.r + p.g + p.b > 300) ++lit;
    }
  EXPECT_GT(lit, 200) << "no text drawn in the terminal pane";

  // Exit closed the tab's connection-log row and wrote the file.
  std::vector<core::ConnectionLogEntry> log;
  ASSERT_TRUE(core::load_connection_log(log, error));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].status, core::ConnectionStatus::Closed);
  EXPECT_EQ(log[0].host, f.host);
  EXPECT_EQ(log[0].user, f.user);
  EXPECT_EQ(log[0].protocol, "ssh");
  EXPECT_GT(log[0].ended_at, 0);
}

TEST_F(TerminalTabsWindow, WrongPasswordWritesOneErrorAndSchedulesNothing) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  UiShellState state = saved_hosts_state(home, {qmtest::fixture_saved_host(f)}, options, context);
  std::string error;
  ASSERT_TRUE(
      native::keychain_store(f.host + ":" + std::to_string(f.port), "not-the-password", error))
      << error;
  // The server refuses both the password and keyboard-interactive only after
  // its failure delays: seconds, more frames than the suite's bound on a fast
  // machine. The test still quits as soon as it has seen the end.
  options.frame_limit = 20000;
  int frames_after = -1;
  std::string screen;
  bool pending = true;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    if (frames_after < 0 && model.state.page != static_cast<UiPage>(kPageTerminal)) {
      model.state.page = static_cast<UiPage>(kPageTerminal);
      model.pending_connect_host = 0;
      frames_after = 0;
      return;
    }
    if (frames_after >= 0 && !t.connect_running() && t.job.tab == nullptr && tab &&
        screen_text(tab->session).find("Connecting") != std::string::npos) {
      if (++frames_after == 30) {
        screen = screen_text(tab->session);
        pending = tab->reconnect_pending;
        push_quit();
      }
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(frames_after, 30) << screen;
  EXPECT_FALSE(pending);
  EXPECT_EQ(occurrences(screen, "[connect failed]"), 1) << screen;
}

TEST_F(TerminalTabsWindow, LocalShellGetsTheBytesOfSpecialKeys) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, WaitRaw, WaitBytes, Done } step = Step::Open;
  bool asked = false;
  std::string screen;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::Open:
        if (local_tab_running(model, t, asked)) {
          for (const char* piece : {"stty raw -echo opost onlcr; ", "echo RE''ADY; ",
                                    "head -c 48 | od -An -tx1", "; stty sane"})
            push_text(piece);
          push_key(SDLK_RETURN);
          step = Step::WaitRaw;
        }
        break;
      case Step::WaitRaw:
        if (screen.find("READY") != std::string::npos) {
          for (SDL_Keycode k : {SDLK_HOME, SDLK_END, SDLK_DELETE, SDLK_F1, SDLK_F12}) push_key(k);
          push_key(SDLK_c, KMOD_LCTRL);
          push_key(SDLK_x, KMOD_LALT);
          push_text("x");  // the text of Alt+x is dropped
          for (SDL_Keycode k : {SDLK_UP, SDLK_DOWN, SDLK_RIGHT, SDLK_LEFT}) push_key(k);
          push_text("zzzzzzzzzzzzzzz");
          step = Step::WaitBytes;
        }
        break;
      case Step::WaitBytes:
        if (squeezed(screen).find("7a7a7a7a") != std::string::npos) {
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  const std::string expected =
      "1b5b48"  // Home
      "1b5b46"  // End
      "1b5b337e"  // Delete
      "1b4f50"  // F1
      "1b5b32347e"  // F12
      "03"  // Ctrl+C
      "1b78"  // Alt+x
      "1b5b41"
      "1b5b42"
      "1b5b43"
      "1b5b44"  // arrows
      "7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a";
  EXPECT_NE(squeezed(screen).find(expected), std::string::npos) << screen;
}

TEST_F(TerminalTabsWindow, FindSelectCopyAndSplit) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  state.hotkeys = core::make_default_hotkeys();
  enum class Step { Open, WaitOutput, Find, Shoot, Select, Copy, Split, Focus, Done };
  bool asked = false;
  Step step = Step::Open;
  std::string screen, clipboard;
  std::int32_t find_count = -1, find_index = -1, split_kind = -1;
  std::int32_t active_before = -1, active_after = -1, tabs_after_split = 0;
  qmtest::Screenshot shot;
  bool stepped = false;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::Open:
        if (local_tab_running(model, t, asked)) {
          push_text("for i in $(seq 1 17); ");
          push_text("do echo nee\"\"dle$i; done; ");
          push_text("echo error 10.0.0.1");
          push_key(SDLK_RETURN);
          step = Step::WaitOutput;
        }
        break;
      case Step::WaitOutput:
        if (screen.find("error 10.0.0.1\n") != std::string::npos) {
          push_key(SDLK_f, KMOD_LCTRL | KMOD_LSHIFT);  // the Find hotkey
          push_text("needle");
          step = Step::Find;
        }
        break;
      case Step::Find:
        // Enter steps through the matches the pane has counted.
        if (t.find.count > 0 && !stepped) {
          push_key(SDLK_RETURN);
          push_key(SDLK_RETURN);
          stepped = true;
        } else if (stepped && t.find.index != 0) {
          find_count = t.find.count;
          find_index = t.find.index;
          step = Step::Shoot;
        }
        break;
      case Step::Shoot: break;  // the picture is taken before the present
      case Step::Select: {
        push_key(SDLK_ESCAPE);  // closes the find bar
        // Triple click on the row of "needle5", then the Copy hotkey.
        int row = -1;
        tab->session.with_snapshot([&](const KorvelSnapshot& s) {
          for (int r = 0; r < s.rows && row < 0; ++r)
            if (snapshot_row_text(s, r, 0, s.cols).rfind("needle5 ", 0) == 0) row = r;
        });
        int x = 0, y = 0;
        row_point(t, row, x, y);
        push_click(x, y, 3);
        push_key(SDLK_c, KMOD_LCTRL | KMOD_LSHIFT);
        step = Step::Copy;
        break;
      }
      case Step::Copy:
        clipboard = t.get_clipboard ? t.get_clipboard() : "";
        active_before = t.active;
        push_key(SDLK_d, KMOD_LCTRL | KMOD_LSHIFT);  // SplitV
        step = Step::Split;
        break;
      case Step::Split:
        if (t.split.kind != 0 && t.metrics.pane.w > 0 && t.metrics.pane.w < t.layout_w / 2) {
          split_kind = t.split.kind;
          tabs_after_split = static_cast<std::int32_t>(t.tabs.size());
          // A click in the other pane moves the focus there.
          push_click(static_cast<int>(t.layout_w) - 40, 300, 1);
          step = Step::Focus;
        }
        break;
      case Step::Focus:
        if (t.active != active_before) {
          active_after = t.active;
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (step != Step::Shoot) return;
    shot.take(w, h);
    step = Step::Select;
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_EQ(find_count, 17);
  EXPECT_EQ(find_index, 2);  // "3/17" after two Enters
  EXPECT_EQ(clipboard, "needle5");
  EXPECT_EQ(split_kind, 1);
  EXPECT_EQ(tabs_after_split, 2);
  EXPECT_NE(active_after, active_before);

  // The current match is drawn on 0xE08A1E; "error" and the address in the
  // theme's red and blue.
  std::string error;
  ASSERT_TRUE(qmtest::write_png(home.file("find.png"), shot.rgba, shot.width, shot.height, error))
      << error;
  if (const char* keep = std::getenv("QM_KEEP_FIND_SCREENSHOT"))
    qmtest::write_png(keep, shot.rgba, shot.width, shot.height, error);
  int match_pixels = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const qmtest::Rgba p = qmtest::pixel_at(shot.rgba, shot.width, x, y);
      if (p.r == 0xE0 && p.g == 0x8A && p.b == 0x1E) ++match_pixels;
    }
  EXPECT_GT(match_pixels, 200);
}

// The wheel turned over the pane of a split that has not the focus scrolls
// that pane back; the focused pane and the keys stay where they were.
TEST_F(TerminalTabsWindow, WheelOverTheOtherSplitPaneScrollsThatPane) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  state.hotkeys = core::make_default_hotkeys();
  enum class Step { Open, WaitOutput, Split, Focus, Wheel, Done } step = Step::Open;
  bool asked = false;
  std::string screen;
  std::int32_t first = -1, focused = -1, active_after = -1, frames = 0;
  std::int32_t first_offset = -1, focused_offset = -1;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::Open:
        if (local_tab_running(model, t, asked)) {
          push_text("seq 1 300");
          push_key(SDLK_RETURN);
          step = Step::WaitOutput;
        }
        break;
      case Step::WaitOutput:
        if (screen.find("\n300\n") != std::string::npos) {
          first = t.active;
          push_key(SDLK_d, KMOD_LCTRL | KMOD_LSHIFT);  // SplitV: the new pane on the right
          step = Step::Split;
        }
        break;
      case Step::Split:
        if (t.split.kind == 1 && t.metrics.pane.w > 0 && t.metrics.pane.w < t.layout_w / 2 &&
            t.split.second >= 0 &&
            t.tabs[static_cast<std::size_t>(t.split.second)]->session.is_connected()) {
          push_click(static_cast<int>(t.layout_w) - 40, 300, 1);  // focus the right pane
          step = Step::Focus;
        }
        break;
      case Step::Focus:
        if (t.active != first) {
          focused = t.active;
          // Three notches up over the left pane, which holds the output.
          push_motion(40, 300);
          push_wheel_up(3);
          step = Step::Wheel;
        }
        break;
      case Step::Wheel:
        // A few frames for the event and the panes' draws.
        if (++frames == 5) {
          first_offset = t.tabs[static_cast<std::size_t>(first)]->scrollback_offset;
          focused_offset = t.tabs[static_cast<std::size_t>(focused)]->scrollback_offset;
          active_after = t.active;
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_GT(first_offset, 0);
  EXPECT_EQ(focused_offset, 0);
  EXPECT_EQ(active_after, focused);
}

// A tab left scrolled back in the output of what ran there before shows the
// local shell that replaces it from its first line.
TEST_F(TerminalTabsWindow, LocalShellRestartedInAScrolledBackTabShowsItsPrompt) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, WaitEnd, Scroll, Restart, Settle, Done } step = Step::Open;
  bool asked = false;
  std::string screen;
  std::int32_t offset_before = -1, offset_after = -1, frames = 0;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::Open:
        if (local_tab_running(model, t, asked)) {
          push_text("seq 1 300; exit");
          push_key(SDLK_RETURN);
          step = Step::WaitEnd;
        }
        break;
      case Step::WaitEnd:
        if (!tab->session.is_connected() && screen.find("[session ended]") != std::string::npos) {
          push_motion(200, 300);
          push_wheel_up(3);
          step = Step::Scroll;
        }
        break;
      case Step::Scroll:
        if (tab->scrollback_offset > 0) {
          offset_before = tab->scrollback_offset;
          model.pending_local_terminal = true;  // the hosts toolbar's Terminal button
          step = Step::Restart;
        }
        break;
      case Step::Restart:
        if (tab->session.is_connected()) step = Step::Settle;
        break;
      case Step::Settle:
        // Frames for the new shell's prompt to arrive and be drawn.
        if (++frames == 20) {
          offset_after = tab->scrollback_offset;
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_GT(offset_before, 0);
  EXPECT_EQ(offset_after, 0);
}

// A tab brought to the front while a split of two other tabs stays set up
// behind it (as the connection log does) is shown alone: it is offered the
// split commands, not "Close Split", and the split hotkey splits it.
TEST_F(TerminalTabsWindow, ATabInFrontOfAHiddenSplitSplitsItself) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  state.hotkeys = core::make_default_hotkeys();
  enum class Step { Open, Split, Closed, SplitAgain, Focus, SplitFront, Done } step = Step::Open;
  bool asked = false;
  std::string screen;
  std::int32_t first = -1, loose = -1, frames = 0, published = -1, split_first = -1;
  bool shown = false;
  const auto pane_running = [](TerminalWindow& t) {
    return t.split.kind == 1 && t.split.second >= 0 &&
           t.split.second < static_cast<std::int32_t>(t.tabs.size()) &&
           t.tabs[static_cast<std::size_t>(t.split.second)]->session.is_connected();
  };
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::Open:
        if (local_tab_running(model, t, asked)) {
          first = t.active;
          push_key(SDLK_d, KMOD_LCTRL | KMOD_LSHIFT);
          step = Step::Split;
        }
        break;
      case Step::Split:
        // The first pane's tab is left beside the split once it is closed.
        if (pane_running(t)) {
          loose = t.split.second;
          model.pending_close_split = true;
          step = Step::Closed;
        }
        break;
      case Step::Closed:
        if (t.split.kind == 0) {
          push_key(SDLK_d, KMOD_LCTRL | KMOD_LSHIFT);
          step = Step::SplitAgain;
        }
        break;
      case Step::SplitAgain:
        if (pane_running(t) && t.split.second != loose) {
          model.pending_focus_tab = t.tabs[static_cast<std::size_t>(loose)]->id;
          step = Step::Focus;
        }
        break;
      case Step::Focus:
        if (t.active == loose && ++frames == 3) {
          published = model.state.split_kind;
          push_key(SDLK_d, KMOD_LCTRL | KMOD_LSHIFT);
          frames = 0;
          step = Step::SplitFront;
        }
        break;
      case Step::SplitFront:
        if ((pane_running(t) && t.split.first == loose) || ++frames == 200) {
          split_first = t.split.first;
          shown = t.split_shown();
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_NE(loose, first);
  EXPECT_EQ(published, 0);
  EXPECT_EQ(split_first, loose);
  EXPECT_TRUE(shown);
}

// The second click of a double click whose first click brought the terminal
// up from another page (as a row of the connection log does) picks no word
// there; a double click that begins in the terminal still does.
TEST_F(TerminalTabsWindow, ADoubleClickBegunOnAnotherPagePicksNoWord) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, WaitOutput, Away, Back, Pick, Check, Again, Done } step = Step::Open;
  bool asked = false;
  std::string screen;
  std::int32_t frames = 0;
  int x = 0, y = 0;
  bool picked_from_away = true, picked_here = false;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::Open:
        if (local_tab_running(model, t, asked)) {
          push_text("echo quill\"\"word");
          push_key(SDLK_RETURN);
          step = Step::WaitOutput;
        }
        break;
      case Step::WaitOutput:
        if (screen.find("\nquillword\n") != std::string::npos) {
          model.state.page = static_cast<UiPage>(kPageHosts);
          step = Step::Away;
        }
        break;
      case Step::Away:
        push_click(700, 700, 1);  // the first click, on the hosts page
        step = Step::Back;
        break;
      case Step::Back:
        model.state.page = static_cast<UiPage>(kPageTerminal);
        frames = 0;
        step = Step::Pick;
        break;
      case Step::Pick:
        if (++frames == 3) {
          int row = -1;
          tab->session.with_snapshot([&](const KorvelSnapshot& s) {
            for (int r = 0; r < s.rows && row < 0; ++r)
              if (snapshot_row_text(s, r, 0, s.cols).rfind("quillword", 0) == 0) row = r;
          });
          row_point(t, row, x, y);
          x += 8;  // on the word
          push_click(x, y, 2);
          frames = 0;
          step = Step::Check;
        }
        break;
      case Step::Check:
        if (++frames == 3) {
          picked_from_away = t.selection.active;
          push_click(x, y, 1);
          push_click(x, y, 2);
          frames = 0;
          step = Step::Again;
        }
        break;
      case Step::Again:
        if (++frames == 3) {
          picked_here = t.selection.active;
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_FALSE(picked_from_away);
  EXPECT_TRUE(picked_here);
}

TEST_F(TerminalTabsWindow, FillPasswordAnswersAPasswordPromptOnlyAndTabCloseEndsTheLogRow) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  UiShellState state = saved_hosts_state(home, {qmtest::fixture_saved_host(f)}, options, context);
  std::string error;
  ASSERT_TRUE(native::keychain_store(f.host + ":" + std::to_string(f.port), f.password, error))
      << error;
  enum class Step { Connect, WaitAsk, WaitGot, Refused, Close, Done };
  bool asked = false;
  Step step = Step::Connect;
  std::string screen, refusal;
  core::ConnectionStatus row_status = core::ConnectionStatus::Live;
  std::int32_t rows_in_use = -1;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    if (step < Step::Close) screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::Connect:
        if (ssh_prompt_ready(model, t, asked, screen)) {
          push_text("read -s -p 'Password: ' R; ");
          push_text("echo; echo \"got:$R\"");
          push_key(SDLK_RETURN);
          step = Step::WaitAsk;
        }
        break;
      case Step::WaitAsk:
        if (screen.find("\nPassword:") != std::string::npos) {
          model.pending_fill_password = true;
          step = Step::WaitGot;
        }
        break;
      case Step::WaitGot:
        if (screen.find("got:" + f.password + "\n") != std::string::npos &&
            occurrences(screen, ":~$") >= 2) {
          model.set_status("");
          model.pending_fill_password = true;  // at a shell prompt: refused
          step = Step::Refused;
        }
        break;
      case Step::Refused:
        refusal = model.state.status_text;
        model.pending_close_tab = 0;
        step = Step::Close;
        break;
      case Step::Close:
        row_status = model.state.connection_log.empty() ? core::ConnectionStatus::Live
                                                        : model.state.connection_log[0].status;
        rows_in_use = static_cast<std::int32_t>(model.state.tabs.size());
        step = Step::Done;
        push_quit();
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_EQ(occurrences(screen, f.password), 1) << screen;  // never echoed at the prompt
  EXPECT_EQ(refusal, "Fill password works only at a password prompt of an SSH session");
  EXPECT_EQ(row_status, core::ConnectionStatus::Closed);
  EXPECT_EQ(rows_in_use, 0);
}

TEST_F(TerminalTabsWindow, DroppedSessionReconnectsAtOnceThenBacksOff) {
  auto server = std::make_unique<qmtest::SshdFixture>();
  ASSERT_TRUE(server->ok) << server->error << server->log();
  const qmtest::SshdFixture& f = *server;
  UiShellState state = saved_hosts_state(home, {qmtest::fixture_saved_host(f)}, options, context);
  std::string error;
  ASSERT_TRUE(native::keychain_store(f.host + ":" + std::to_string(f.port), f.password, error))
      << error;
  std::int64_t now = 1000000000LL;
  ShellWindowHooks hooks;
  hooks.clock.now_ns = [&now] { return now; };
  hooks.clock.ticks_ms = [&now] { return static_cast<std::uint64_t>(now / 1000000); };
  hooks.clock.sleep_ns = [](std::int64_t) {};
  hooks.after_events = [&now](SDL_Window*, std::int32_t) { now += 100000000LL; };  // 100 ms

  enum class Step { Connect, WaitDrop, WaitBack, Retries, Done };
  bool asked = false;
  Step step = Step::Connect;
  std::string screen;
  bool was_running = false;
  std::int64_t dropped_at = 0, reconnect_started = 0, up_at = 0;
  // A session cut within seconds of connecting never stood and backs off:
  // each one here runs a while first, as one someone worked in.
  const auto stood = [&] {
    if (up_at == 0) up_at = now;
    if (now - up_at < 5000000000LL) return false;
    up_at = 0;
    return true;
  };
  std::vector<std::int64_t> starts, ends;  // connects while the server is down
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    const bool running = t.connect_running();
    switch (step) {
      case Step::Connect:
        if (ssh_prompt_ready(model, t, asked, screen) && stood()) {
          // The session's server process goes without a word: a cut, not an `exit`.
          push_text("kill -9 $PPID");
          push_key(SDLK_RETURN);
          step = Step::WaitDrop;
        }
        break;
      case Step::WaitDrop:
        if (tab && !tab->session.is_connected() && dropped_at == 0) dropped_at = now;
        if (running && dropped_at != 0) {
          reconnect_started = now;
          step = Step::WaitBack;
        }
        break;
      case Step::WaitBack:
        if (!running && tab && tab->session.is_connected() && occurrences(screen, ":~$") >= 2 &&
            stood()) {
          // The server goes, then its session: every attempt is refused now.
          server.reset();
          push_text("kill -9 $PPID");
          push_key(SDLK_RETURN);
          step = Step::Retries;
        }
        break;
      case Step::Retries:
        if (running && !was_running) starts.push_back(now);
        if (!running && was_running) ends.push_back(now);
        if (starts.size() >= 3) {
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
    was_running = running;
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  // At once: the frame after the drop was seen, or the same one.
  EXPECT_LE(reconnect_started - dropped_at, 100000000LL);
  // The session's end starts one attempt at once; each failure waits 2, then 4 s.
  ASSERT_GE(ends.size(), 2u);
  const std::int64_t first_gap = starts[1] - ends[0], second_gap = starts[2] - ends[1];
  EXPECT_GE(first_gap, 2000000000LL);
  EXPECT_LE(first_gap, 2100000000LL);
  EXPECT_GE(second_gap, 4000000000LL);
  EXPECT_LE(second_gap, 4100000000LL);
}

// What a telnet host whose loopback server takes every connection and resets
// it (as one that refuses the client's address does) leaves in the window
// after ten seconds on the window's clock. With `stand_ns` below 0 the reset
// comes at once; else once the window has taken the connect's result and
// `stand_ns` more has passed on its clock, whatever the speed of the frames.
// A `greeting` is written first, as a server that says why it refuses.
struct ResetRun {
  std::string screen;
  int connects = 0;  // connects the window started
  int accepted = 0;  // connections the server took (the latency probe's too)
  std::vector<std::int64_t> gaps;  // from a reset to the next connect, window's clock
};

ResetRun run_against_resetting_server(const qmtest::TempHome& home, UiShellWindowOptions& options,
                                      app::HostCallbackContext& context, std::int64_t stand_ns,
                                      const std::string& greeting = "") {
  ResetRun out;
  qmtest::LocalPort listener(true);
  EXPECT_GE(listener.fd, 0);
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::mutex held_mutex;
  std::vector<int> held;  // connections awaiting their reset
  const auto reset_close = [](int fd) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  };
  // Takes the connections waiting on the listener, `wait_ms` at most for the first.
  const auto take_connections = [&](int wait_ms) {
    for (pollfd p{listener.fd, POLLIN, 0}; ::poll(&p, 1, wait_ms) > 0; wait_ms = 0) {
      const int fd = ::accept(listener.fd, nullptr, nullptr);
      if (fd < 0) return;
      ++accepted;
      if (!greeting.empty()) (void)!::write(fd, greeting.data(), greeting.size());
      if (stand_ns < 0) {
        reset_close(fd);
        continue;
      }
      std::lock_guard<std::mutex> lock(held_mutex);
      held.push_back(fd);
    }
  };
  // A reset at once comes from a thread of its own, while the connect runs.
  // Otherwise the window's own thread takes the connection in the first frame
  // after the connect: a thread that the machine's load kept from accepting
  // for many frames would let the window's clock run on, and a connection
  // meant to be cut at once would have stood.
  std::thread server([&] {
    while (!stop && stand_ns < 0) take_connections(20);
  });
  const core::SavedSession host = telnet_host("HOST-RESET", "reset", "127.0.0.1", listener.port);
  UiShellState state = saved_hosts_state(home, {host}, options, context);
  std::int64_t now = 1000000000LL;
  ShellWindowHooks hooks;
  hooks.clock.now_ns = [&now] { return now; };
  hooks.clock.ticks_ms = [&now] { return static_cast<std::uint64_t>(now / 1000000); };
  hooks.clock.sleep_ns = [](std::int64_t) {};
  // Until the window has seen a reset the server made, its clock stands (20 s
  // at most): how soon the session's reader thread notices it is the
  // machine's load, not the window's rule under test.
  bool hold_clock = false;
  std::chrono::steady_clock::time_point held_since{};
  hooks.after_events = [&](SDL_Window*, std::int32_t) {
    if (!hold_clock) now += 100000000LL;  // 100 ms
  };

  enum class Step { Connect, Wait, Done } step = Step::Connect;
  bool was_running = false, seen_running = false;
  std::int64_t started_at = 0, up_since = 0, cut_at = 0, taken_seen = 0;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    out.screen = tab ? screen_text(tab->session) : "";
    const bool running = t.connect_running();
    if (stand_ns >= 0) take_connections(0);
    const bool unseen_cut = cut_at != 0 && !running && tab && !tab->reconnect_pending;
    if (unseen_cut && !hold_clock) held_since = std::chrono::steady_clock::now();
    hold_clock =
        unseen_cut && std::chrono::steady_clock::now() - held_since < std::chrono::seconds(20);
    const auto count_connect = [&] {
      ++out.connects;
      if (cut_at != 0) out.gaps.push_back(now - cut_at);
      cut_at = 0;
    };
    if (running && !was_running) {
      count_connect();
      seen_running = true;
    }
    // A reconnect at once can start and end between two looks: its result,
    // taken on this thread as the connect stops running, tells it.
    if (tab && tab->connection_taken_ns != taken_seen) {
      taken_seen = tab->connection_taken_ns;
      if (!seen_running) count_connect();
    }
    if (!running) seen_running = false;
    was_running = running;
    // A reset at once reaches the client before the window takes the
    // connect's result, as with a server farther away than loopback.
    if (running && stand_ns < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!running) {
      std::lock_guard<std::mutex> lock(held_mutex);
      if (!held.empty() && up_since == 0) up_since = now;
      if (!held.empty() && now - up_since >= stand_ns) {
        // Only a cut of the tab's own connection counts: the latency probe's
        // connections are taken and reset too.
        if (out.connects > 0 && tab && tab->session.is_connected()) cut_at = now;
        for (const int fd : held) reset_close(fd);
        held.clear();
        up_since = 0;
      }
    }
    switch (step) {
      case Step::Connect:
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.pending_connect_host = 0;
        started_at = now;
        step = Step::Wait;
        break;
      case Step::Wait:
        // Time for any reconnect to come due.
        if (now - started_at >= 10000000000LL) {
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  EXPECT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  stop = true;
  server.join();
  for (const int fd : held) reset_close(fd);
  EXPECT_EQ(step, Step::Done) << out.screen;
  out.accepted = accepted.load();
  return out;
}

// A connected host saved again to go through a proxy, whose session is then
// cut: the reconnect is refused before any traffic, and the tab says so once
// and stops. Every try would fail the same way; it was retried for good, each
// try blanking the screen again, so the tab stayed empty without a word.
TEST_F(TerminalTabsWindow, AHostSavedBehindAProxyEndsItsReconnectAndSaysWhy) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  UiShellState state = saved_hosts_state(home, {qmtest::fixture_saved_host(f)}, options, context);
  std::string error;
  ASSERT_TRUE(native::keychain_store(f.host + ":" + std::to_string(f.port), f.password, error))
      << error;
  std::int64_t now = 1000000000LL;
  ShellWindowHooks hooks;
  hooks.clock.now_ns = [&now] { return now; };
  hooks.clock.ticks_ms = [&now] { return static_cast<std::uint64_t>(now / 1000000); };
  hooks.clock.sleep_ns = [](std::int64_t) {};
  hooks.after_events = [&now](SDL_Window*, std::int32_t) { now += 100000000LL; };  // 100 ms

  enum class Step { Connect, Edit, Save, Cut, Watch, Done };
  Step step = Step::Connect;
  bool asked = false;
  bool was_running = false;
  bool pending = true;
  int attempts = 0;  // connects started after the cut
  int quiet_frames = 0;
  std::string screen;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    const bool running = t.connect_running();
    switch (step) {
      case Step::Connect:
        if (ssh_prompt_ready(model, t, asked, screen)) {
          model.begin_edit_host(0);
          step = Step::Edit;
        }
        break;
      case Step::Edit:
        // The editor holds the saved host once its form is loaded.
        if (model.state.host_editor_open && model.state.host_form.host == f.host) {
          model.state.host_form.proxy_type = "socks5";
          model.state.host_form.proxy_host = "127.0.0.1";
          model.state.host_form.proxy_port = "1080";
          model.submit_host_editor();
          step = Step::Save;
        }
        break;
      case Step::Save: {
        core::SavedSession saved;
        if (!model.state.host_editor_open && context.hosts->copy_at(0, saved) &&
            saved.proxy.type == "socks5") {
          // The session's server process goes without a word: a cut, not an `exit`.
          model.state.page = static_cast<UiPage>(kPageTerminal);
          push_text("kill -9 $PPID");
          push_key(SDLK_RETURN);
          step = Step::Cut;
        }
        break;
      }
      case Step::Cut:
        if (tab && !tab->session.is_connected()) step = Step::Watch;
        break;
      case Step::Watch:
        if (running && !was_running) ++attempts;
        // Settled: nothing runs and nothing is due; or the tries go on.
        quiet_frames = running || (tab && tab->reconnect_pending) ? 0 : quiet_frames + 1;
        if (quiet_frames == 30 || attempts >= 4) {
          pending = tab && tab->reconnect_pending;
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
    was_running = running;
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_EQ(attempts, 1) << screen;
  EXPECT_FALSE(pending);
  // The notice may wrap at the pane's edge.
  EXPECT_EQ(occurrences(squeezed(screen),
                        squeezed("[connect failed] Proxy / jump-host connections are not "
                                 "supported in this build yet")),
            1)
      << screen;
}

// Reset before the window takes the connect's result: the connect fails with
// the reason on screen (or, when the reset reached the client as the end of
// the stream, the session ended in order), and no reconnect starts. The tab
// was left blank and silent.
TEST_F(TerminalTabsWindow, AConnectionResetAtOnceFailsTheConnectWithItsReason) {
  const ResetRun run = run_against_resetting_server(home, options, context, -1);
  const bool failed = run.screen.find("[connect failed]") != std::string::npos &&
                      run.screen.find("reset") != std::string::npos;
  const bool ended =
      run.screen.find("[session ended] server closed connection") != std::string::npos;
  EXPECT_TRUE(failed || ended) << run.screen;
  EXPECT_EQ(run.connects, 1) << run.screen;
  EXPECT_GE(run.accepted, 1);
}

// A connection reset right after the connect stood, before or after the
// server's first line (a server that turns clients away saying "too many
// users"): each drop counts as a failed attempt and the reconnects back off
// (1, 2, 4 s apart) instead of starting over at once, several times a
// second. A session that ran for a while and was then cut is reconnected at
// once (telnet servers' traffic is not counted, so the time decides).
TEST_F(TerminalTabsWindow, AConnectionDroppedBeforeAnyByteBacksOffItsReconnects) {
  struct Case {
    std::int64_t stand_ns;
    const char* greeting;
    const char* shown;  // what the greeting leaves on the screen
    bool backs_off;
  };
  for (const Case& c :
       {Case{0, "", "", true}, Case{0, "too many users\r\n", "too many users", true},
        Case{5000000000LL, "login: ", "login:", false}}) {
    SCOPED_TRACE(std::string("stand ") + std::to_string(c.stand_ns) + " greeting " + c.shown);
    const ResetRun run =
        run_against_resetting_server(home, options, context, c.stand_ns, c.greeting);
    EXPECT_NE(run.screen.find(c.shown), std::string::npos) << run.screen;
    EXPECT_GE(run.connects, 2) << run.screen;
    ASSERT_FALSE(run.gaps.empty()) << run.screen;
    if (c.backs_off) {
      EXPECT_LE(run.connects, 5) << run.screen;
      EXPECT_GE(run.gaps.front(), 1000000000LL);
    } else {
      EXPECT_LE(run.gaps.front(), 300000000LL);
    }
  }
}

// A host's tab waiting to reconnect to a server that went away is idle; the
// local shell a local row of the connection log opens takes it up, and its
// reconnect goes with the host. Left pending, it would come due on a tab
// without a host, never start and, first in line, hold back every later
// tab's reconnect: another host's session that drops is reconnected.
TEST_F(TerminalTabsWindow, ALocalShellInATabAwaitingItsReconnectHoldsBackNoOtherTab) {
  auto server = std::make_unique<qmtest::SshdFixture>();
  ASSERT_TRUE(server->ok) << server->error << server->log();
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  core::SavedSession second = qmtest::fixture_saved_host(f);
  second.id = "HOST-2";
  second.name = "second";
  UiShellState state =
      saved_hosts_state(home, {qmtest::fixture_saved_host(*server), second}, options, context);
  for (const qmtest::SshdFixture* s : {server.get(), &f}) {
    std::string error;
    ASSERT_TRUE(native::keychain_store(s->host + ":" + std::to_string(s->port), s->password, error))
        << error;
  }
  std::int64_t now = 1000000000LL;
  ShellWindowHooks hooks;
  hooks.clock.now_ns = [&now] { return now; };
  hooks.clock.ticks_ms = [&now] { return static_cast<std::uint64_t>(now / 1000000); };
  hooks.clock.sleep_ns = [](std::int64_t) {};
  hooks.after_events = [&now](SDL_Window*, std::int32_t) { now += 100000000LL; };  // 100 ms

  enum class Step { Connect, Pending, Local, Second, Dropped, Back, Done };
  bool asked = false;
  Step step = Step::Connect;
  std::string screen;
  std::int64_t first_due = 0;
  bool local_pending = true, clicked = false;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    const bool running = t.connect_running();
    switch (step) {
      case Step::Connect:
        if (ssh_prompt_ready(model, t, asked, screen)) {
          // The server goes, then the session: every attempt is refused.
          server.reset();
          push_text("kill -9 $PPID");
          push_key(SDLK_RETURN);
          step = Step::Pending;
        }
        break;
      case Step::Pending:
        if (!running && tab->reconnect_pending && tab->reconnect_attempts >= 1) {
          first_due = tab->reconnect_due_ns;
          model.state.page = UiPage::ConnectionLog;
          step = Step::Local;
        }
        break;
      case Step::Local:
        // The first row is the dropped session's; the earlier local row
        // lies under it.
        if (!clicked) push_click(600, 224);
        clicked = true;
        if (t.tabs.size() == 1 && tab->session.is_connected() && tab->name == "Local") {
          local_pending = tab->reconnect_pending;
          asked = false;
          step = Step::Second;
        }
        break;
      case Step::Second:
        if (!asked) {
          model.pending_connect_host = 1;
          asked = true;
        } else if (t.tabs.size() == 2 && t.active == 1 && !running && tab->session.is_connected() &&
                   screen.find(":~$") != std::string::npos && now > first_due) {
          push_text("kill -9 $PPID");
          push_key(SDLK_RETURN);
          step = Step::Dropped;
        }
        break;
      case Step::Dropped:
        if (!tab->session.is_connected()) step = Step::Back;
        break;
      case Step::Back:
        if (!running && tab->session.is_connected() && occurrences(screen, ":~$") >= 2) {
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  core::ConnectionLogEntry local;
  local.started_at = static_cast<std::int64_t>(std::time(nullptr)) - 3600;
  local.ended_at = local.started_at + 60;
  local.host = "本地终端";
  local.protocol = "local";
  local.status = core::ConnectionStatus::Closed;
  state.connection_log.push_back(local);
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_FALSE(local_pending);
  ASSERT_EQ(step, Step::Done) << screen;
}

TEST_F(TerminalTabsWindow, SerialTabMovesBytesBothWays) {
  qmtest::SocatPair pair(home.path());
  SerialDevice device;
  device.fd = qmtest::open_device(pair.device);
  ASSERT_GE(device.fd, 0);
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, WaitOpen, WaitDevice, WaitScreen, Done } step = Step::Open;
  std::string screen, kind;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::Open:
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.serial_port_name = pair.port;
        model.serial_baud = 9600;
        model.pending_serial_connect = true;
        step = Step::WaitOpen;
        break;
      case Step::WaitOpen:
        if (tab && tab->session.is_connected()) {
          kind = model.state.status_info.protocol;
          push_text("ping-serial");
          step = Step::WaitDevice;
        }
        break;
      case Step::WaitDevice:
        if (device.answer("ping-serial", "pong-device\r\n")) step = Step::WaitScreen;
        break;
      case Step::WaitScreen:
        if (screen.find("pong-device") != std::string::npos) {
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ::close(device.fd);
  ASSERT_EQ(step, Step::Done) << screen << "\ndevice got: " << device.received;
  EXPECT_NE(screen.find("[serial] " + pair.port + " @ 9600"), std::string::npos) << screen;
  EXPECT_EQ(kind, "Serial");
}

TEST_F(TerminalTabsWindow, RestartAsLocalIsRefusedWhileATabConnects) {
  auto silent = std::make_unique<qmtest::LocalPort>(true);  // accepts, never speaks
  core::SavedSession host;
  host.id = "HOST-SILENT";
  host.name = "silent";
  host.host = "127.0.0.1";
  host.port = silent->port;
  host.username = "nobody";
  UiShellState state = saved_hosts_state(home, {host}, options, context);
  std::string error;
  ASSERT_TRUE(native::keychain_store("127.0.0.1:" + std::to_string(silent->port), "pw", error))
      << error;
  enum class Step { Connect, Restart, Check, WaitEnd, Done } step = Step::Connect;
  std::string status;
  bool still_connecting = false, tab_local = true;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    switch (step) {
      case Step::Connect:
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.pending_connect_host = 0;
        step = Step::Restart;
        break;
      case Step::Restart:
        if (t.connect_running()) {
          model.pending_local_terminal = true;
          step = Step::Check;
        }
        break;
      case Step::Check:
        status = model.state.status_text;
        still_connecting = t.connect_running() && t.connecting(tab);
        tab_local = tab && tab->session.is_connected();
        silent.reset();  // the connect fails now, so the window can end
        step = Step::WaitEnd;
        break;
      case Step::WaitEnd:
        if (!t.connect_running()) {
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done);
  EXPECT_EQ(status, "A connection is already in progress");
  EXPECT_TRUE(still_connecting);
  EXPECT_FALSE(tab_local);
}

TEST_F(TerminalTabsWindow, LocalShellTabEchoesTypedKeys) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, WaitEcho, Done } step = Step::Open;
  bool asked = false;
  std::string screen;
  std::int32_t tab_count = 0;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    switch (step) {
      case Step::Open:
        if (local_tab_running(model, t, asked)) {
          // Asked again, the running local tab is found instead of a second shell.
          model.pending_focus_local_terminal = true;
          push_text("echo local-$((6*7))");
          push_key(SDLK_RETURN);
          step = Step::WaitEcho;
        }
        break;
      case Step::WaitEcho:
        screen = tab ? screen_text(tab->session) : "";
        if (screen.find("local-42") != std::string::npos) {
          tab_count = static_cast<std::int32_t>(model.state.tabs.size());
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_EQ(tab_count, 1);
}

// Quick reconnect of a telnet tab whose session is still up: the connection
// log ends the row of the session it closed and opens one for the new session
// (the new connect can come up before the next frame looks at the tab, so the
// drop would otherwise never be seen and one Live row would stand for both).
TEST_F(TerminalTabsWindow, QuickReconnectOfALiveTabEndsItsLogRowAndOpensANewOne) {
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error;
  const core::SavedSession host = telnet_host("HOST-TELNET", "tel", server.host, server.port);
  UiShellState state = saved_hosts_state(home, {host}, options, context);

  // The terminal menu opened at (640, 450) has "Quick Reconnect" at (715, 680).
  const auto right_click = [](int x, int y) {
    push_motion(x, y);
    for (const Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
      SDL_Event e{};
      e.type = type;
      e.button.button = SDL_BUTTON_RIGHT;
      e.button.x = x;
      e.button.y = y;
      e.button.clicks = 1;
      SDL_PushEvent(&e);
    }
  };
  enum class Step { Connect, Menu, Reconnect, WaitBack, Settle, Done } step = Step::Connect;
  std::string screen;
  int wait = 0;
  bool menu_open = false, saw_connect = false, selected_before = false, selected_after = true;
  std::vector<core::ConnectionStatus> statuses;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    if (wait > 0) {
      --wait;
      return;
    }
    switch (step) {
      case Step::Connect:
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.pending_connect_host = 0;
        step = Step::Menu;
        break;
      case Step::Menu:
        if (tab && tab->session.is_connected() && !t.connect_running() &&
            screen.find("login:") != std::string::npos) {
          // A selection of the old session's screen, which the reconnect clears.
          t.select_all();
          selected_before = t.selection.active;
          right_click(640, 450);
          wait = 2;
          step = Step::Reconnect;
        }
        break;
      case Step::Reconnect:
        menu_open = model.state.terminal_menu_open;
        push_click(715, 680);
        step = Step::WaitBack;
        break;
      case Step::WaitBack:
        saw_connect |= t.connect_running();
        if (saw_connect && !t.connect_running() && tab && tab->session.is_connected() &&
            screen.find("login:") != std::string::npos) {
          wait = 3;
          step = Step::Settle;
        }
        break;
      case Step::Settle:
        for (const auto& e : model.state.connection_log) statuses.push_back(e.status);
        selected_after = t.selection.active;
        step = Step::Done;
        push_quit();
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_TRUE(menu_open);
  using core::ConnectionStatus;
  EXPECT_EQ(statuses,
            (std::vector<ConnectionStatus>{ConnectionStatus::Live, ConnectionStatus::Closed}));
  // No highlight is left over text that is no longer on the screen.
  EXPECT_TRUE(selected_before);
  EXPECT_FALSE(selected_after);
}

// The automatic session log of a host holds the session from its first byte:
// what the server sends as soon as the connection stands (here the login
// prompt) is in it, even when the window takes the connect's result later.
// A connect that fails leaves no log behind.
TEST_F(TerminalTabsWindow, AutomaticLogHoldsTheSessionFromItsFirstByte) {
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error;
  UiShellState state = saved_hosts_state(
      home,
      {telnet_host("HOST-gone", "gone", server.host, qmtest::free_loopback_port()),
       telnet_host("HOST-tel", "tel", server.host, server.port)},
      options, context);
  const std::string log_dir = home.file("session-logs");
  for (core::SettingRow& row : state.settings) {
    if (row.label == "自动记录会话日志") row.toggle = true;
    if (row.label == "会话日志目录") row.value = log_dir;
  }

  enum class Step { ConnectGone, WaitGone, Connect, Hold, Login, Done } step = Step::ConnectGone;
  std::string screen;
  bool prompt_before_result = false, typed = false;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::ConnectGone:
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.pending_connect_host = 0;
        step = Step::WaitGone;
        break;
      case Step::WaitGone:
        if (!t.connect_running() && screen.find("[connect failed]") != std::string::npos)
          step = Step::Connect;
        break;
      case Step::Connect:
        model.pending_connect_host = 1;
        step = Step::Hold;
        break;
      case Step::Hold:
        // The frame waits here until the server's prompt is on the screen:
        // the window takes the connect's result only after it.
        prompt_before_result = qmtest::wait_until(
            [&] { return tab && screen_text(tab->session).find("login:") != std::string::npos; },
            std::chrono::seconds(10));
        step = Step::Login;
        break;
      case Step::Login:
        if (t.connect_running() || !tab || !tab->session.is_logging()) break;
        if (screen.find("welcome fay") != std::string::npos) {
          step = Step::Done;
          push_quit();
        } else if (!typed) {
          push_text("fay");
          push_key(SDLK_RETURN);
          typed = true;
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_TRUE(prompt_before_result);

  std::vector<std::string> logs;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir))
    logs.push_back(entry.path().filename().string());
  ASSERT_EQ(logs.size(), 1u) << ::testing::PrintToString(logs);
  EXPECT_EQ(logs[0].rfind("tel-", 0), 0u) << logs[0];
  const std::string log = qmtest::read_file(log_dir + "/" + logs[0]);
  EXPECT_EQ(log.rfind("login: fay\nwelcome fay\n", 0), 0u) << log;
}

// With automatic session logs on, a tab whose session ended is reused by the
// next host opened from the hosts page, and then turned into the local
// terminal: each session writes a log named after itself, and the first host's
// log holds nothing of the later sessions.
TEST_F(TerminalTabsWindow, ReusedTabLogsEachSessionInItsOwnFile) {
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error;
  const std::vector<core::SavedSession> hosts = {
      telnet_host("HOST-T0", "first", server.host, server.port),
      telnet_host("HOST-T1", "second", server.host, server.port)};
  UiShellState state = saved_hosts_state(home, hosts, options, context);
  for (core::SettingRow& row : state.settings) {
    if (row.label == "自动记录会话日志") row.toggle = true;
    if (row.label == "会话日志目录") row.value = home.file("session-logs");
  }

  // Each host's session is connected in the one tab, logged, and ended by its shell.
  enum class Step { Connect, Prompt, Welcome, Ended, Local, LocalUp, Done } step = Step::Connect;
  std::vector<std::string> paths;  // the log of each session, in order
  std::size_t session = 0;  // the host whose session runs in the tab
  std::string screen;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::Connect:
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.pending_connect_host = static_cast<std::int32_t>(session);
        step = Step::Prompt;
        break;
      case Step::Prompt:
        if (tab && tab->session.is_connected() && !t.connect_running() &&
            screen.find("login:") != std::string::npos) {
          paths.push_back(tab->session.session_log_path());
          tab->session.send_input(hosts[session].name + "\n");
          step = Step::Welcome;
        }
        break;
      case Step::Welcome:
        // telnetd may drop what the shell wrote last when the shell exits
        // at once, so the shell ends only once its welcome is on the screen.
        if (tab && screen.find("welcome " + hosts[session].name) != std::string::npos) {
          tab->session.send_input("exit\n");
          step = Step::Ended;
        }
        break;
      case Step::Ended:
        if (tab && !tab->session.is_connected() && !t.connect_running()) {
          ++session;
          step = session < hosts.size() ? Step::Connect : Step::Local;
        }
        break;
      case Step::Local:
        model.pending_local_terminal = true;  // the ended tab becomes the local shell
        step = Step::LocalUp;
        break;
      case Step::LocalUp:
        if (tab && tab->session.is_connected()) {
          paths.push_back(tab->session.session_log_path());
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  ASSERT_EQ(paths.size(), 3u);
  const auto name_of = [](const std::string& path) {
    return std::filesystem::path(path).filename().string();
  };
  EXPECT_EQ(name_of(paths[0]).rfind("first-", 0), 0u) << paths[0];
  EXPECT_EQ(name_of(paths[1]).rfind("second-", 0), 0u) << paths[1];
  EXPECT_EQ(name_of(paths[2]).rfind("local-", 0), 0u) << paths[2];
  // Every log is closed by now: each file holds its own session only.
  const std::string first = qmtest::read_file(paths[0]);
  EXPECT_NE(first.find("welcome first"), std::string::npos) << first;
  EXPECT_EQ(first.find("welcome second"), std::string::npos) << first;
  EXPECT_NE(qmtest::read_file(paths[1]).find("welcome second"), std::string::npos);
}

// A tab whose SSH session ended is reused for a telnet host: the SSH host's
// file channel goes with the session, so the file pane beside the telnet
// terminal does not go on browsing (and uploading to) the first host.
TEST_F(TerminalTabsWindow, ReusedTabDropsThePreviousHostsFileChannel) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error;
  const core::SavedSession telnet = telnet_host("HOST-TELNET", "tel", server.host, server.port);
  UiShellState state =
      saved_hosts_state(home, {qmtest::fixture_saved_host(f), telnet}, options, context);
  std::string error;
  ASSERT_TRUE(native::keychain_store(f.host + ":" + std::to_string(f.port), f.password, error))
      << error;

  enum class Step { Ssh, SshUp, Ended, Telnet, TelnetUp, Done } step = Step::Ssh;
  bool ssh_files = false, telnet_files = true;
  std::string screen;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::Ssh:
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.pending_connect_host = 0;
        step = Step::SshUp;
        break;
      case Step::SshUp:
        if (tab && tab->session.is_connected() && !t.connect_running() &&
            screen.find(":~$") != std::string::npos) {
          ssh_files = tab->sftp.is_connected();
          tab->session.send_input("exit\n");
          step = Step::Ended;
        }
        break;
      case Step::Ended:
        if (tab && !tab->session.is_connected() && !t.connect_running()) step = Step::Telnet;
        break;
      case Step::Telnet:
        model.pending_connect_host = 1;  // the ended tab is reused
        step = Step::TelnetUp;
        break;
      case Step::TelnetUp:
        if (tab && tab->session.is_connected() && !t.connect_running() &&
            screen.find("login:") != std::string::npos) {
          EXPECT_EQ(t.tabs.size(), 1u);
          telnet_files = tab->sftp.is_connected();
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_TRUE(ssh_files);
  EXPECT_FALSE(telnet_files);
}

// The file pane beside a terminal stops showing a host's listing in the frame
// after the tab's file channel to it drops: it then says what it says for a
// tab without a file channel, as a pane that went on showing the listing would
// only answer its use with "not connected".
TEST_F(TerminalTabsWindow, SplitFilePaneLetsGoOfADroppedFileChannel) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error;
  const core::SavedSession telnet = telnet_host("HOST-TELNET", "tel", server.host, server.port);
  std::string error;
  ASSERT_TRUE(native::keychain_store(f.host + ":" + std::to_string(f.port), f.password, error))
      << error;
  const std::string no_channel =
      "No file channel connected\nConnect an SSH/SFTP, FTP or SMB session to browse files here";

  enum class Drop { ReusedForTelnetHost, ChannelLost };
  for (const Drop drop : {Drop::ReusedForTelnetHost, Drop::ChannelLost}) {
    SCOPED_TRACE(drop == Drop::ReusedForTelnetHost ? "reused" : "lost");
    UiShellState state =
        saved_hosts_state(home, {qmtest::fixture_saved_host(f), telnet}, options, context);
    state.terminal_files_split = true;
    enum class Step { Ssh, SshUp, Dropped, Done } step = Step::Ssh;
    bool listed = false;
    std::string screen, path_after, message_after;
    std::size_t rows_after = 0;
    ShellWindowHooks hooks;
    hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
      TerminalTab* tab = t.active_tab();
      screen = tab ? screen_text(tab->session) : "";
      switch (step) {
        case Step::Ssh:
          model.state.page = static_cast<UiPage>(kPageTerminal);
          model.pending_connect_host = 0;
          step = Step::SshUp;
          break;
        case Step::SshUp:
          if (tab && tab->session.is_connected() && !t.connect_running() &&
              screen.find(":~$") != std::string::npos && tab->sftp.is_connected()) {
            listed = !model.state.remote_path.empty() && !model.state.remote_entries.empty();
            if (drop == Drop::ChannelLost) {
              tab->sftp.client().disconnect();
            } else {
              // An ended tab is idle: the telnet host is connected in it.
              tab->session.disconnect();
              model.pending_connect_host = 1;
            }
            step = Step::Dropped;
          }
          break;
        case Step::Dropped:
          // The pane's frame ran once since the channel dropped.
          path_after = model.state.remote_path;
          rows_after = model.state.remote_entries.size();
          message_after = model.state.remote_pane_message;
          step = Step::Done;
          push_quit();
          break;
        default: break;
      }
    };
    ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
    ASSERT_EQ(step, Step::Done) << screen;
    EXPECT_TRUE(listed);
    EXPECT_EQ(path_after, "");
    EXPECT_EQ(rows_after, 0u);
    EXPECT_EQ(message_after, no_channel);
  }
}

}  // namespace
