// The real window in this process under its own Xvfb: the serial sheet over a
// made-up /dev whose port is a socat pty pair, chosen and connected with
// clicks; an empty list leaves Connect dead; screenshots of the sheet; a macro
// recorded from typed keys in a local shell; a ZMODEM upload to rz in a local
// shell; the title strip's double click; a dialog over a split view hides the
// focused pane's frame; a saved host without a stored
// password opens the editor, and saving it there reconnects the tab; a local
// shell that ended inside a title string starts again visibly.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/core/host_rows.h"
#include "app/core/sessions_file.h"
#include "app/core/ui_language.h"
#include "app/host/host_callbacks.h"
#include "platform/serial_port.h"
#include "render/font_atlas.h"
#include "render/font_discovery.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/socat_pair.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/terminal_window_test_util.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/dialogs/serial_sheet.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/terminal_text.h"
#include "ui/shell/terminal/typing_hints.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_palette.h"

namespace {

using namespace korvel;
using namespace korvel::ui;
using namespace termtest;

// A click as three frames of real events: move there, press, release.
void queue_click(std::deque<std::function<void()>>& script, float x, float y, int clicks = 1) {
  const int ix = static_cast<int>(x), iy = static_cast<int>(y);
  script.push_back([=] { push_motion(ix, iy); });
  script.push_back([=] { push_button(true, ix, iy, clicks); });
  script.push_back([=] { push_button(false, ix, iy, clicks); });
}

// The window's UI font as the window loads it, for the sheet's chip geometry.
std::unique_ptr<render::FontAtlas> window_ui_font() {
  auto atlas = std::make_unique<render::FontAtlas>();
  std::string error;
  EXPECT_TRUE(atlas->init(render::default_ui_font_path(), render::fallback_font_paths(),
                          ui_font_pixels(14), error))
      << error;
  atlas->set_base_size(1.0f);
  return atlas;
}

// Saves a screenshot to the test's home and, when QM_SHOT_DIR is set, there too.
void save_shot(const qmtest::TempHome& home, const qmtest::Screenshot& shot,
               const std::string& name) {
  std::string error;
  ASSERT_GT(shot.width, 0) << name;
  ASSERT_TRUE(qmtest::write_png(home.file(name), shot.rgba, shot.width, shot.height, error))
      << error;
  if (const char* dir = std::getenv("QM_SHOT_DIR"))
    qmtest::write_png(std::string(dir) + "/" + name, shot.rgba, shot.width, shot.height, error);
}

class TerminalCommandsWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("KORVEL_SESSION_LOG");
    ::unsetenv("KORVEL_PASS");
    core::set_ui_language(core::UiLanguageEnglish);
    use_dark_palette(false);
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    options.frame_limit = 20000;  // an upper bound; each test quits when it is done
    ::mkdir(home.file("dev").c_str(), 0755);
    ::mkdir(home.file("sys").c_str(), 0755);
  }
  void TearDown() override {
    ::unsetenv("PS1");
    core::set_ui_language(core::UiLanguageEnglish);
    use_dark_palette(false);
  }

  // The lister over the test's own /dev and /sys.
  std::function<std::vector<std::string>()> fake_lister() {
    const std::string dev = home.file("dev"), sys = home.file("sys");
    return [dev, sys] { return platform::serial_list_ports(dev, sys); };
  }

  qmtest::TempHome home;
  UiShellWindowOptions options;
  app::HostCallbackContext context;
};

TEST_F(TerminalCommandsWindow, SerialSheetConnectsAtTheChosenRateAndMovesBytes) {
  qmtest::SocatPair pair(home.path());
  ASSERT_EQ(::symlink(pair.port.c_str(), home.file("dev/ttyUSB0").c_str()), 0);
  SerialDevice device;
  device.fd = qmtest::open_device(pair.device);
  ASSERT_GE(device.fd, 0);
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  const auto font = window_ui_font();
  const UiRect sheet = serial_sheet_rect({0, 0, 1280, 800});
  const UiRect row = serial_port_row_rect(sheet, 0);
  const UiRect chip = serial_baud_chip_rect(*font, sheet, 5);
  const UiRect connect = serial_connect_rect(sheet);

  enum class Step { Open, Listed, Clicking, WaitDevice, WaitScreen, Done } step = Step::Open;
  std::deque<std::function<void()>> script;
  std::vector<std::string> listed;
  std::string screen, kind;
  std::int32_t baud_chosen = 0;
  bool sheet_after = true;
  ShellWindowHooks hooks;
  hooks.after_events = [&](SDL_Window*, std::int32_t) {
    if (!script.empty()) {
      script.front()();
      script.pop_front();
    }
  };
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::Open:
        t.serial_lister = fake_lister();
        // What the toolbar's Serial chip does.
        model.state.serial_dialog_open = true;
        model.pending_refresh_serial_ports = true;
        step = Step::Listed;
        break;
      case Step::Listed:
        listed = model.state.serial_ports;
        queue_click(script, row.x + 40, row.y + row.h / 2);
        queue_click(script, chip.x + chip.w / 2, chip.y + chip.h / 2);
        queue_click(script, connect.x + connect.w / 2, connect.y + connect.h / 2);
        step = Step::Clicking;
        break;
      case Step::Clicking:
        baud_chosen = model.state.serial_baud;
        if (tab && tab->session.is_connected() && script.empty()) {
          sheet_after = model.state.serial_dialog_open;
          kind = model.state.status_info.protocol;
          push_text("to-device");
          step = Step::WaitDevice;
        }
        break;
      case Step::WaitDevice:
        if (device.answer("to-device", "from-device\r\n")) step = Step::WaitScreen;
        break;
      case Step::WaitScreen:
        if (screen.find("from-device") != std::string::npos) {
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ::close(device.fd);
  EXPECT_EQ(listed, std::vector<std::string>{home.file("dev/ttyUSB0")});
  ASSERT_EQ(step, Step::Done) << screen << "\ndevice got: " << device.received;
  EXPECT_EQ(baud_chosen, 230400);
  EXPECT_FALSE(sheet_after);
  EXPECT_NE(screen.find("[serial] " + home.file("dev/ttyUSB0") + " @ 230400"), std::string::npos)
      << screen;
  EXPECT_EQ(kind, "Serial");
}

// The serial sheet is opened from the hosts page over a tab whose terminal was
// shown full of output: the line opens on a clean screen, and the terminal
// keeps the size of the terminal page throughout (it is never laid out for the
// page the sheet was opened on).
TEST_F(TerminalCommandsWindow, SerialLineFromTheHostsPageStartsOnACleanScreen) {
  qmtest::SocatPair pair(home.path());
  ASSERT_EQ(::symlink(pair.port.c_str(), home.file("dev/ttyUSB0").c_str()), 0);
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  const UiRect sheet = serial_sheet_rect({0, 0, 1280, 800});
  const UiRect connect = serial_connect_rect(sheet);

  enum class Step { Fill, Shown, Hosts, Clicking, Settle, Done } step = Step::Fill;
  std::deque<std::function<void()>> script;
  std::vector<int> sizes;  // the terminal's rows, frame by frame, once it was shown
  std::string screen;
  int frames = 0;
  ShellWindowHooks hooks;
  hooks.after_events = [&](SDL_Window*, std::int32_t) {
    if (!script.empty()) {
      script.front()();
      script.pop_front();
    }
  };
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    if (!tab) return;
    if (step >= Step::Hosts) sizes.push_back(tab->session.rows());
    switch (step) {
      case Step::Fill: {
        std::string lines;
        for (int i = 0; i < 300; ++i) lines += "old-" + std::to_string(i) + "\r\n";
        tab->session.feed_local(lines);
        model.state.page = static_cast<UiPage>(kPageTerminal);
        step = Step::Shown;
        break;
      }
      case Step::Shown:
        if (++frames > 3) {
          model.state.page = UiPage::Hosts;
          t.serial_lister = fake_lister();
          model.state.serial_dialog_open = true;
          model.pending_refresh_serial_ports = true;
          step = Step::Hosts;
        }
        break;
      case Step::Hosts:
        queue_click(script, connect.x + connect.w / 2, connect.y + connect.h / 2);
        step = Step::Clicking;
        break;
      case Step::Clicking:
        if (tab->session.is_connected() && script.empty()) {
          frames = 0;
          step = Step::Settle;
        }
        break;
      case Step::Settle:
        if (++frames > 3) {
          const int rows = tab->session.rows();
          const std::string all = screen_text(tab->session);
          // The screen is the last `rows` lines of the snapshot.
          std::size_t at = all.size();
          for (int r = 0; r <= rows && at > 0; ++r) at = all.rfind('\n', at - 1);
          screen = at == std::string::npos ? all : all.substr(at + 1);
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done);
  EXPECT_EQ(screen.rfind("[serial] " + home.file("dev/ttyUSB0") + " @ 115200\n", 0), 0u) << screen;
  EXPECT_EQ(screen.find("old-"), std::string::npos) << screen;
  ASSERT_FALSE(sizes.empty());
  for (int rows : sizes) EXPECT_EQ(rows, sizes.front());
}

// What ran in the tab before ended without restoring the terminal (a shell cut
// off at its prompt with bracketed paste on, a full-screen program killed on
// the alternate screen with line drawing chosen): the serial line opened there
// gets a paste as it was copied, and its banner on the main screen in plain
// letters.
TEST_F(TerminalCommandsWindow, SerialLineInATabLeftInAProgramsModesStartsFromTheDefaults) {
  qmtest::SocatPair pair(home.path());
  SerialDevice device;
  device.fd = qmtest::open_device(pair.device);
  ASSERT_GE(device.fd, 0);
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Leave, Open, Paste, Done } step = Step::Leave;
  std::string screen;
  bool alternate = true;
  int waited = 0;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    if (!tab) return;
    switch (step) {
      case Step::Leave:
        tab->session.feed_local("\033[?2004h\033[?1049h\033[?25l\033(0");
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.serial_port_name = pair.port;
        model.serial_baud = 9600;
        model.pending_serial_connect = true;
        step = Step::Open;
        break;
      case Step::Open:
        if (tab->session.is_connected()) {
          t.get_clipboard = [] { return std::string("PASTED"); };
          model.pending_paste = true;
          step = Step::Paste;
        }
        break;
      case Step::Paste:
        device.answer("PASTED", "");
        if (device.received.find("PASTED") != std::string::npos || ++waited > 500) {
          screen = screen_text(tab->session);
          tab->session.with_emulator(
              [&](KorvelTerminal* emu, int) { alternate = korvel_alternate_screen(emu) != 0; });
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ::close(device.fd);
  ASSERT_EQ(step, Step::Done);
  EXPECT_EQ(device.received, "PASTED");
  EXPECT_FALSE(alternate);
  EXPECT_NE(screen.find("[serial] " + pair.port + " @ 9600"), std::string::npos) << screen;
}

TEST_F(TerminalCommandsWindow, AnEmptyListLeavesConnectDeadAndScreenshots) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  const UiRect sheet = serial_sheet_rect({0, 0, 1280, 800});
  const UiRect connect = serial_connect_rect(sheet);
  bool with_ports = false;
  // Shots: (ports, dark, Chinese) per frame once the list is in.
  struct Shot {
    bool ports, dark, zh;
    const char* name;
  };
  const std::vector<Shot> shots = {
      {false, false, false, "serial_sheet_empty_light_en.png"},
      {true, false, false, "serial_sheet_light_en.png"},
      {true, true, false, "serial_sheet_dark_en.png"},
      {true, false, true, "serial_sheet_light_zh.png"},
      {true, true, true, "serial_sheet_dark_zh.png"},
  };
  std::size_t shot_index = 0;
  std::int32_t shoot_frame = -1;
  enum class Step { Open, Click, Wait, Shots, Done } step = Step::Open;
  std::deque<std::function<void()>> script;
  int waited = 0;
  bool open_after = false, connected_after = true, request_left = false;
  qmtest::Screenshot shot;
  ShellWindowHooks hooks;
  hooks.after_events = [&](SDL_Window*, std::int32_t) {
    if (!script.empty()) {
      script.front()();
      script.pop_front();
    }
  };
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t frame) {
    TerminalTab* tab = t.active_tab();
    switch (step) {
      case Step::Open:
        // Names only: nothing is opened while the sheet is shown.
        t.serial_lister = [&with_ports] {
          return with_ports ? std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1",
                                                       "/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS4"}
                            : std::vector<std::string>{};
        };
        model.state.serial_dialog_open = true;
        model.pending_refresh_serial_ports = true;
        queue_click(script, connect.x + connect.w / 2, connect.y + connect.h / 2);
        step = Step::Click;
        break;
      case Step::Click:
        request_left = request_left || model.pending_serial_connect;
        if (script.empty() && ++waited > 5) {
          open_after = model.state.serial_dialog_open;
          connected_after = tab && tab->session.is_connected();
          step = Step::Shots;
          shoot_frame = frame + 2;
        }
        break;
      case Step::Shots:
        if (frame == shoot_frame - 1 && shot_index < shots.size()) {
          const Shot& s = shots[shot_index];
          if (s.ports != with_ports) {
            with_ports = s.ports;
            model.pending_refresh_serial_ports = true;
          }
          use_dark_palette(s.dark);
          core::set_ui_language(s.zh ? core::UiLanguageChinese : core::UiLanguageEnglish);
        }
        break;
      default: break;
    }
  };
  hooks.before_present = [&](std::int32_t frame, int w, int h) {
    if (step != Step::Shots || frame != shoot_frame) return;
    shot.take(w, h);
    save_shot(home, shot, shots[shot_index].name);
    if (++shot_index == shots.size()) {
      step = Step::Done;
      push_quit();
    } else {
      shoot_frame = frame + 3;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done);
  EXPECT_TRUE(open_after);
  EXPECT_FALSE(connected_after);
  EXPECT_FALSE(request_left);
}

TEST_F(TerminalCommandsWindow, TypedCommandsBecomeAMacroSnippet) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, Record, WaitEcho, Stop, Done } step = Step::Open;
  std::string screen, script_text, status;
  UiPage page_after = UiPage::Hosts;
  bool sheet_open = false;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::Open:
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.pending_focus_local_terminal = true;
        step = Step::Record;
        break;
      case Step::Record:
        if (tab && tab->session.is_connected()) {
          // What the terminal menu's "Record Macro" leaves.
          model.pending_start_macro = true;
          model.state.macro_recording = true;
          for (const char* piece : {"echo ma", "cro-one"}) push_text(piece);
          push_key(SDLK_RETURN);
          push_text("echo macro-twoo");
          push_key(SDLK_BACKSPACE);
          push_key(SDLK_RETURN);
          step = Step::WaitEcho;
        }
        break;
      case Step::WaitEcho:
        // Both lines were typed at once: the echo and the output interleave.
        if (occurrences(screen, "macro-two") >= 2) {
          push_text("echo half");  // not ended: recorded at Stop
          step = Step::Stop;
        }
        break;
      case Step::Stop:
        if (t.macro_line == "echo half") {
          model.pending_stop_macro = true;
          model.state.macro_recording = false;
          step = Step::Done;
        }
        break;
      case Step::Done:
        script_text = model.state.snippet_script;
        sheet_open = model.state.snippet_sheet_open;
        page_after = model.state.page;
        status = model.state.status_text;
        push_quit();
        break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_EQ(script_text, "echo macro-one\necho macro-two\necho half");
  EXPECT_TRUE(sheet_open);
  EXPECT_EQ(page_after, UiPage::Snippets);
  EXPECT_EQ(status, "Recorded 3 command(s) — name it to save as a snippet");
}

// A local shell that ends inside a title string it never finished: the tab
// says the session ended, and Quick Reconnect's new shell shows what is typed
// into it (the unfinished string swallowed both).
TEST_F(TerminalCommandsWindow, ALocalShellEndedInsideATitleStartsAgainVisibly) {
  ::setenv("PS1", "$ ", 1);
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, Type, Ended, Again, Done } step = Step::Open;
  std::string screen;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::Open:
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.pending_focus_local_terminal = true;
        step = Step::Type;
        break;
      case Step::Type:
        if (tab && tab->session.is_connected() && screen.find("$\n") != std::string::npos) {
          push_text("printf '\\033]0;cut'; exit");
          push_key(SDLK_RETURN);
          step = Step::Ended;
        }
        break;
      case Step::Ended:
        if (tab && !tab->session.is_connected() &&
            screen.find("[session ended] shell exited") != std::string::npos) {
          model.pending_quick_reconnect = true;  // what the terminal menu leaves
          step = Step::Again;
        }
        break;
      case Step::Again:
        if (tab && tab->session.is_connected() && screen.find("$\n") != std::string::npos) {
          push_text("echo AGA\"\"IN");
          push_key(SDLK_RETURN);
          step = Step::Done;
        }
        break;
      case Step::Done:
        if (screen.find("\nAGAIN") != std::string::npos) push_quit();
        break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_EQ(step, Step::Done) << screen;
  EXPECT_NE(screen.find("\nAGAIN"), std::string::npos) << screen;
}

// What is typed at a password prompt (the shell echoes none of it) is not
// kept in a recorded macro, whose script a snippet would store and show in
// clear, nor among the commands the typing hints offer again. The commands
// before and after it are.
TEST_F(TerminalCommandsWindow, AMacroLeavesOutWhatWasTypedAtAPasswordPrompt) {
  ::setenv("PS1", "$ ", 1);
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  const std::string ask = "stty -echo; printf 'Password: '; read x; stty echo; echo";
  const std::string secret = "hunter2-Secret";
  enum class Step { Open, Record, WaitPrompt, WaitShell, WaitAfter, Done } step = Step::Open;
  std::string screen, script_text;
  std::deque<std::string> recent;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    const std::size_t asked = screen.find("\nPassword:");
    switch (step) {
      case Step::Open:
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.pending_focus_local_terminal = true;
        step = Step::Record;
        break;
      case Step::Record:
        if (tab && tab->session.is_connected() && screen.find('$') != std::string::npos) {
          model.pending_start_macro = true;
          model.state.macro_recording = true;
          push_text(ask);
          push_key(SDLK_RETURN);
          step = Step::WaitPrompt;
        }
        break;
      case Step::WaitPrompt:
        if (asked != std::string::npos) {
          push_text(secret);
          push_key(SDLK_RETURN);
          step = Step::WaitShell;
        }
        break;
      case Step::WaitShell:
        if (asked != std::string::npos && screen.find('$', asked) != std::string::npos) {
          push_text("echo after");
          push_key(SDLK_RETURN);
          step = Step::WaitAfter;
        }
        break;
      case Step::WaitAfter:
        if (screen.find("\nafter\n") != std::string::npos) {
          model.pending_stop_macro = true;
          model.state.macro_recording = false;
          step = Step::Done;
        }
        break;
      case Step::Done:
        script_text = model.state.snippet_script;
        recent = t.typing_hints->recent_commands;
        push_quit();
        break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_EQ(screen.find(secret), std::string::npos) << screen;  // echo was off
  EXPECT_EQ(script_text, ask + "\necho after");
  for (const std::string& c : recent) EXPECT_EQ(c.find(secret), std::string::npos) << c;
}

TEST_F(TerminalCommandsWindow, ADialogCoversTheSplitPanesFocusFrame) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, Split, Confirm, Shoot, Done } step = Step::Open;
  std::int32_t shoot_frame = -1;
  qmtest::Screenshot shot;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t frame) {
    TerminalTab* tab = t.active_tab();
    switch (step) {
      case Step::Open:
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.pending_focus_local_terminal = true;
        step = Step::Split;
        break;
      case Step::Split:
        if (tab && tab->session.is_connected()) {
          model.pending_split = 1;  // the terminal menu's "Split Vertically"
          step = Step::Confirm;
        }
        break;
      case Step::Confirm:
        // Side by side, the left pane focused: its frame's right edge runs down
        // the middle of the window, through the centred sheet.
        if (t.split.kind == 1 && t.active == t.split.first) {
          model.state.close_confirm_open = true;  // what the tab's close button opens
          step = Step::Shoot;
          shoot_frame = frame + 3;
        }
        break;
      default: break;
    }
  };
  hooks.before_present = [&](std::int32_t frame, int w, int h) {
    if (step != Step::Shoot || frame != shoot_frame) return;
    shot.take(w, h);
    save_shot(home, shot, "split_under_confirm.png");
    step = Step::Done;
    push_quit();
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done);
  // The sheet (400 x 184, centred) is blank between its message and its
  // buttons: every pixel of a row there is the sheet's own colour.
  ASSERT_EQ(shot.width, 1280);
  ASSERT_EQ(shot.height, 800);
  const int y = (800 - 184) / 2 + 105;
  const auto pixel = [&](int x) {
    const std::size_t at = (static_cast<std::size_t>(y) * 1280 + static_cast<std::size_t>(x)) * 4;
    return std::vector<std::uint8_t>(shot.rgba.begin() + static_cast<std::ptrdiff_t>(at),
                                     shot.rgba.begin() + static_cast<std::ptrdiff_t>(at) + 3);
  };
  const int left = (1280 - 400) / 2 + 12;
  const std::vector<std::uint8_t> sheet = pixel(left);
  for (int x = left; x < left + 376; ++x) ASSERT_EQ(pixel(x), sheet) << "x " << x;
}

TEST_F(TerminalCommandsWindow, ZmodemUploadReachesRzInALocalShell) {
  const std::string inbox = home.file("inbox");
  ASSERT_EQ(::mkdir(inbox.c_str(), 0700), 0);
  const std::string source = home.file("payload.bin");
  std::string payload;
  for (int i = 0; i < 70000; ++i) payload += static_cast<char>((i * 131) ^ (i >> 7));
  qmtest::write_file(source, payload);
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, Cd, Upload, WaitFile, Done } step = Step::Open;
  std::string screen, picker_title, started_status, done_status;
  int frames_waited = 0;
  ShellWindowHooks hooks;
  // The request is taken after the hooks of its frame; the notices of the
  // upload are put on the status line after the main view of a later one.
  hooks.before_main_view = [&](UiShellModel& model, std::int32_t) {
    if (step == Step::WaitFile && started_status.empty()) started_status = model.state.status_text;
  };
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::Open:
        t.choose_upload_file = [&](const std::string& title) {
          picker_title = title;
          return source;
        };
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.pending_focus_local_terminal = true;
        step = Step::Cd;
        break;
      case Step::Cd:
        if (tab && tab->session.is_connected()) {
          // A text event holds at most 31 bytes.
          const std::string line = "cd " + inbox + " && echo IN''BOX";
          for (std::size_t at = 0; at < line.size(); at += 16)
            push_text(line.substr(at, 16).c_str());
          push_key(SDLK_RETURN);
          step = Step::Upload;
        }
        break;
      case Step::Upload:
        if (screen.find("\nINBOX\n") != std::string::npos) {
          model.pending_zmodem_upload = true;  // the terminal menu's item
          step = Step::WaitFile;
        }
        break;
      case Step::WaitFile:
        if (model.state.status_text.rfind("Uploaded: ", 0) == 0 || ++frames_waited > 800) {
          done_status = model.state.status_text;
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_EQ(picker_title, "Choose a file to upload to the remote (ZMODEM / rz)");
  EXPECT_EQ(started_status, "Uploading: " + source);
  EXPECT_EQ(done_status, "Uploaded: " + source) << screen;
  EXPECT_EQ(qmtest::read_file(inbox + "/payload.bin"), payload);
}

TEST_F(TerminalCommandsWindow, DoubleClickOnTheBareTitleStripTogglesMaximise) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  int toggles = 0;
  std::vector<int> after;  // toggles after each gesture
  std::deque<std::function<void()>> script;
  // (x, y, clicks): a single click, a double click below the strip, a double
  // click on the strip's empty middle, twice.
  const int gestures[][3] = {{700, 22, 1}, {700, 300, 2}, {700, 22, 2}, {700, 22, 2}};
  bool queued = false;
  ShellWindowHooks hooks;
  hooks.after_events = [&](SDL_Window*, std::int32_t) {
    if (!script.empty()) {
      script.front()();
      script.pop_front();
    }
  };
  hooks.before_requests = [&](UiShellModel&, TerminalWindow& t, std::int32_t) {
    if (!queued) {
      t.toggle_maximize = [&] { ++toggles; };
      for (const auto& g : gestures) {
        queue_click(script, static_cast<float>(g[0]), static_cast<float>(g[1]), g[2]);
        script.push_back([&] { after.push_back(toggles); });
      }
      script.push_back([] { push_quit(); });
      queued = true;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_EQ(after, (std::vector<int>{0, 0, 1, 2}));
}

TEST_F(TerminalCommandsWindow, AMissingPasswordOpensTheEditorAndSavingReconnects) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  UiShellState state = saved_hosts_state(home, {qmtest::fixture_saved_host(f)}, options, context);
  ASSERT_FALSE(::testing::Test::HasFailure());  // the sessions file was written

  enum class Step { Connect, WaitEditor, WaitPrompt, Done } step = Step::Connect;
  std::string screen, notice;
  int editor_openings = 0;
  bool was_open = false;
  std::int32_t focus = -1;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    if (model.state.host_editor_open && !was_open) ++editor_openings;
    was_open = model.state.host_editor_open;
    switch (step) {
      case Step::Connect:
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.pending_connect_host = 0;
        step = Step::WaitEditor;
        break;
      case Step::WaitEditor:
        if (model.state.host_editor_open) {
          notice = model.state.host_editor_notice;
          focus = model.state.host_editor_focus;
          // Typed into the password field, then saved.
          model.state.host_form.password = f.password;
          model.submit_host_editor();
          step = Step::WaitPrompt;
        }
        break;
      case Step::WaitPrompt:
        if (tab && tab->session.is_connected() && screen.find(":~$") != std::string::npos) {
          step = Step::Done;
          push_quit();
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_EQ(editor_openings, 1);
  EXPECT_EQ(notice, "No password on this device; enter it to reconnect");
  EXPECT_EQ(focus, 4);
}

}  // namespace
