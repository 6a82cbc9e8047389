// The typing hints and the crash banner in the real window, in this process
// under its own Xvfb: a mistyped command in a local shell gets a chip that
// types the corrected line; path completion lists the local disk for a local
// shell and the server's folder over SFTP for a saved host (the sshd fixture),
// escapes shell-special characters and leaves out names with a line feed; a
// serial tab gets no folder listing; an input method's composition (pushed
// SDL_TEXTEDITING) is held and drawn until the text is committed; the crash
// banner's "Copy report" puts the report on the X clipboard; a macro keeps what a
// completion row and a chip typed; a reconnected session, and a prompt after a
// snippet run, offer nothing typed before; a popup for text typed ahead of its
// echo (emoji, combining marks) sits where that echo puts the cursor.
//
// Set QM_SHOT_DIR to keep the screenshots.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core/host_rows.h"
#include "app/core/sessions_file.h"
#include "app/core/ui_language.h"
#include "app/host/host_callbacks.h"
#include "native/keychain.h"
#include "terminal/emu/korvel_term.h"
#include "tests/support/fixture_util.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/process_table.h"
#include "tests/support/socat_pair.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/ui/shell/terminal_window_test_util.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/terminal_text.h"
#include "ui/shell/terminal/typing_hints.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/shell/window_util.h"
#include "ui/toolkit/ui_palette.h"

namespace {

using namespace korvel;
using namespace korvel::ui;

using termtest::push_click;
using termtest::push_key;
using termtest::push_motion;
using termtest::push_quit;
using termtest::push_text;
using termtest::saved_hosts_state;
using termtest::screen_text;

void push_editing(const std::string& text) {
  SDL_Event e{};
  e.type = SDL_TEXTEDITING;
  std::snprintf(e.edit.text, sizeof e.edit.text, "%s", text.c_str());
  e.edit.start = static_cast<Sint32>(text.size());
  SDL_PushEvent(&e);
}

// A composition as the input method reports a long one: the text is SDL's to free.
void push_editing_ext(const std::string& text) {
  SDL_Event e{};
  e.type = SDL_TEXTEDITING_EXT;
  e.editExt.text = SDL_strdup(text.c_str());
  e.editExt.start = static_cast<Sint32>(text.size());
  SDL_PushEvent(&e);
}

// The window point at the middle of a rectangle (UI scale 1 under this Xvfb).
void centre(const UiRect& r, int& x, int& y) {
  x = static_cast<int>(r.x + r.w / 2);
  y = static_cast<int>(r.y + r.h / 2);
}

bool local_shell_ready(UiShellModel& model, TerminalWindow& t, bool& asked) {
  if (!asked) {
    model.state.page = UiPage::Terminal;
    model.pending_focus_local_terminal = true;
    asked = true;
    return false;
  }
  TerminalTab* tab = t.active_tab();
  return tab && tab->session.is_connected() &&
         screen_text(tab->session).find("$") != std::string::npos;
}

// The window applies the Dark mode setting at start: the row decides the palette.
void set_dark(UiShellState& state, bool dark) {
  for (core::SettingRow& row : state.settings)
    if (row.label == "深色模式" || row.label.find("Dark mode") != std::string::npos)
      row.toggle = dark;
}

// A before_present hook: the screenshot of the frame in which `step` is
// `when`, then `step` becomes `next` (and the run ends with `quit`).
template <typename Step>
std::function<void(std::int32_t, int, int)> shoot_at(Step& step, Step when, Step next,
                                                     qmtest::Screenshot& shot, bool quit = false) {
  return [&step, when, next, &shot, quit](std::int32_t, int w, int h) {
    if (step != when) return;
    shot.take(w, h);
    step = next;
    if (quit) push_quit();
  };
}

std::vector<std::string> popup_names(const TypingHints& h) {
  std::vector<std::string> out;
  if (h.popup.shown)
    for (const CompletionRow& row : h.popup.rows) out.push_back(row.display);
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class TypingHintsWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("PS1", "$ ", 1);
    ::unsetenv("KORVEL_SESSION_LOG");
    ::unsetenv("KORVEL_PASS");
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    options.frame_limit = 20000;  // an upper bound; each test quits when it is done
    core::set_ui_language(core::UiLanguageEnglish);
    use_dark_palette(false);
  }
  void TearDown() override {
    core::set_ui_language(core::UiLanguageEnglish);
    use_dark_palette(false);
  }

  // Keeps a screenshot in QM_SHOT_DIR when that is set.
  void keep(const qmtest::Screenshot& shot, const std::string& name) {
    ASSERT_GT(shot.width, 0) << name;
    const char* dir = std::getenv("QM_SHOT_DIR");
    if (!dir) return;
    std::string error;
    EXPECT_TRUE(qmtest::write_png(std::string(dir) + "/" + name + ".png", shot.rgba, shot.width,
                                  shot.height, error))
        << error;
  }

  // A folder with the names the completion must handle; readable by everyone.
  static void make_names_folder(const std::string& dir) {
    ::mkdir(dir.c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    ::mkdir((dir + "/alpha").c_str(), 0755);
    for (const char* name : {"a b;touch x", "a\nlinefeed"})
      qmtest::write_text_file(dir + "/" + name, "x", 0644);
  }

  qmtest::TempHome home;
  UiShellWindowOptions options;
  app::HostCallbackContext context;
};

TEST_F(TypingHintsWindow, MistypedCommandGetsAChipThatTypesTheCorrection) {
  for (const bool chinese : {false, true}) {
    core::set_ui_language(chinese ? core::UiLanguageChinese : core::UiLanguageEnglish);
    use_dark_palette(chinese);
    UiShellState state = app::make_demo_shell_state({});
    state.connection_log.clear();
    set_dark(state, chinese);
    enum class Step { Open, WaitHint, Shoot, Click, Done } step = Step::Open;
    bool asked = false;
    std::string screen, title, chip, typed;
    qmtest::Screenshot shot;
    ShellWindowHooks hooks;
    hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
      TerminalTab* tab = t.active_tab();
      screen = tab ? screen_text(tab->session) : "";
      TypingHints& h = *t.typing_hints;
      switch (step) {
        case Step::Open:
          if (local_shell_ready(model, t, asked)) {
            push_text("gti status");
            push_key(SDLK_RETURN);
            step = Step::WaitHint;
          }
          break;
        case Step::WaitHint:
          if (h.error.shown && !h.error.chip_rects.empty()) {
            title = h.error.title;
            chip = h.error.suggestions.front();
            int x = 0, y = 0;
            centre(h.error.chip_rects.front(), x, y);
            push_motion(x, y);
            step = Step::Shoot;
          }
          break;
        case Step::Click:
          if (h.error.chip_rects.empty()) break;
          {
            int x = 0, y = 0;
            centre(h.error.chip_rects.front(), x, y);
            push_click(x, y);
          }
          step = Step::Done;
          break;
        case Step::Done:
          if (!h.error.shown && tab) {
            typed = tab->typed_line;
            if (screen.find("$ git status") != std::string::npos) push_quit();
          }
          break;
        default: break;
      }
    };
    hooks.before_present = shoot_at(step, Step::Shoot, Step::Click, shot);
    ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
    ASSERT_EQ(step, Step::Done) << screen;
    EXPECT_EQ(title, chinese ? "是不是想输入：" : "Did you mean:");
    EXPECT_EQ(chip, "git status");
    EXPECT_EQ(typed, "git status");  // typed, without Enter
    EXPECT_NE(screen.find("gti: not found"), std::string::npos) << screen;
    keep(shot, chinese ? "error_hint_zh_dark" : "error_hint_en_light");
  }
}

TEST_F(TypingHintsWindow, LocalPathCompletionEscapesAndHidesLineFeedNames) {
  const std::string dir = home.file("names");
  make_names_folder(dir);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string stray = std::string(cwd) + "/x";
  const bool stray_before = ::access(stray.c_str(), F_OK) == 0;
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, WaitRows, Shoot, Click, WaitListed, Done } step = Step::Open;
  bool asked = false;
  bool listed = false;
  std::string screen, typed;
  std::vector<std::string> names;
  qmtest::Screenshot shot;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    TypingHints& h = *t.typing_hints;
    switch (step) {
      case Step::Open:
        if (local_shell_ready(model, t, asked)) {
          push_text("ls -d " + dir + "/a");
          step = Step::WaitRows;
        }
        break;
      case Step::WaitRows:
        if (contains(popup_names(h), "a b;touch x")) {
          names = popup_names(h);
          step = Step::Shoot;
        }
        break;
      case Step::Click:
        for (std::size_t i = 0; i < h.popup.rows.size() && i < h.popup.row_rects.size(); ++i) {
          if (h.popup.rows[i].display != "a b;touch x") continue;
          int x = 0, y = 0;
          centre(h.popup.row_rects[i], x, y);
          push_click(x, y);
          step = Step::WaitListed;
        }
        break;
      case Step::WaitListed:
        if (tab && tab->typed_line.find("touch") != std::string::npos) {
          typed = tab->typed_line;
          push_key(SDLK_RETURN);
          step = Step::Done;
        }
        break;
      case Step::Done:
        // ls -d prints the one path it was given, with the name intact (on a
        // terminal, GNU ls puts a name with blanks in quotes).
        if (screen.find(dir + "/a b;touch x\n") != std::string::npos ||
            screen.find(dir + "/a b;touch x'\n") != std::string::npos) {
          listed = true;
          push_quit();
        }
        break;
      default: break;
    }
  };
  hooks.before_present = shoot_at(step, Step::Shoot, Step::Click, shot);
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_TRUE(listed) << screen;
  EXPECT_TRUE(contains(names, "alpha")) << ::testing::PrintToString(names);
  for (const std::string& n : names) EXPECT_EQ(n.find('\n'), std::string::npos) << n;
  EXPECT_EQ(typed, "ls -d " + dir + "/a\\ b\\;touch\\ x");
  EXPECT_EQ(::access(stray.c_str(), F_OK) == 0, stray_before) << "the name ran as a command";
  keep(shot, "path_completion_local_en_light");
}

// A double click on a folder row types the folder once. The first click
// types it and the popup lists that folder under the pointer; the second
// click of the pair must not take the row now there. A later single click does.
TEST_F(TypingHintsWindow, DoubleClickOnACompletionRowTypesItOnce) {
  const std::string dir = home.file("pick");
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/alpha").c_str(), 0755);
  qmtest::write_text_file(dir + "/alpha/inner", "x", 0644);
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, WaitFolder, WaitInner, Second, Single, Done } step = Step::Open;
  bool asked = false;
  int x = 0, y = 0, frames = 0;
  std::string screen, after_double, after_single;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    TypingHints& h = *t.typing_hints;
    switch (step) {
      case Step::Open:
        if (local_shell_ready(model, t, asked)) {
          push_text("ls -d " + dir + "/alp");
          step = Step::WaitFolder;
        }
        break;
      case Step::WaitFolder:
        if (popup_names(h) == std::vector<std::string>{"alpha"} && !h.popup.row_rects.empty()) {
          centre(h.popup.row_rects.front(), x, y);
          push_click(x, y);
          step = Step::WaitInner;
        }
        break;
      case Step::WaitInner:
        if (popup_names(h) == std::vector<std::string>{"inner"} && !h.popup.row_rects.empty() &&
            point_in_rect(static_cast<float>(x), static_cast<float>(y), h.popup.row_rects[0])) {
          push_click(x, y, 2);
          frames = 0;
          step = Step::Second;
        }
        break;
      case Step::Second:
        if (++frames < 30) break;
        after_double = tab ? tab->typed_line : "";
        push_click(x, y);
        frames = 0;
        step = Step::Single;
        break;
      case Step::Single:
        if (++frames < 30) break;
        after_single = tab ? tab->typed_line : "";
        step = Step::Done;
        push_quit();
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_EQ(after_double, "ls -d " + dir + "/alpha/");
  EXPECT_EQ(after_single, "ls -d " + dir + "/alpha/inner");
}

TEST_F(TypingHintsWindow, RemotePathCompletionListsTheServerOverSftp) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  const std::string dir = f.temp_dir + "/hint-names";
  make_names_folder(dir);
  UiShellState state = saved_hosts_state(home, {qmtest::fixture_saved_host(f)}, options, context);
  std::string error;
  ASSERT_TRUE(native::keychain_store(f.host + ":" + std::to_string(f.port), f.password, error))
      << error;
  core::set_ui_language(core::UiLanguageChinese);
  set_dark(state, true);
  enum class Step { Connect, WaitPrompt, WaitRows, Shoot, Done } step = Step::Connect;
  std::string screen;
  std::vector<CompletionRow> rows;
  std::string key;
  qmtest::Screenshot shot;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    TypingHints& h = *t.typing_hints;
    switch (step) {
      case Step::Connect:
        model.state.page = UiPage::Terminal;
        model.pending_connect_host = 0;
        step = Step::WaitPrompt;
        break;
      case Step::WaitPrompt:
        if (tab && tab->session.is_connected() && !t.connect_running() &&
            tab->sftp.is_connected() && screen.find("$") != std::string::npos) {
          push_text("ls " + dir + "/");
          step = Step::WaitRows;
        }
        break;
      case Step::WaitRows:
        if (contains(popup_names(h), "a b;touch x")) {
          rows = h.popup.rows;
          key = h.paths.last_key;
          step = Step::Shoot;
        }
        break;
      default: break;
    }
  };
  hooks.before_present = shoot_at(step, Step::Shoot, Step::Done, shot, true);
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_EQ(key, "0|" + dir);  // listed as saved host 0, not from the local disk
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].display, "alpha");  // folders first, as the server lists them
  EXPECT_EQ(rows[0].insert, "alpha/");
  EXPECT_EQ(rows[1].display, "a b;touch x");
  EXPECT_EQ(rows[1].insert, "a\\ b\\;touch\\ x");
  keep(shot, "path_completion_sftp_zh_dark");
}

// A host removed from the list moves the hosts after it up one row. The names
// listed for one saved host must not be offered in the tab of another that
// now has the row the first one had.
TEST_F(TypingHintsWindow, AHostMovedIntoAnotherHostsRowGetsItsOwnListing) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  const std::string dir = f.temp_dir + "/moved-row-names";
  make_names_folder(dir);
  std::vector<core::SavedSession> hosts(3, qmtest::fixture_saved_host(f));
  const char* const names[] = {"gone", "first", "second"};
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    hosts[i].id = std::string("HOST-") + names[i];
    hosts[i].name = names[i];
  }
  UiShellState state = saved_hosts_state(home, hosts, options, context);
  std::string error;
  ASSERT_TRUE(native::keychain_store(f.host + ":" + std::to_string(f.port), f.password, error))
      << error;
  enum class Step { Connect, WaitPrompt, WaitRows, Delete, WaitDeleted, WaitSecond, Watch, Done };
  Step step = Step::Connect;
  std::string screen;
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    TypingHints& h = *t.typing_hints;
    const bool ready = tab && tab->session.is_connected() && !t.connect_running() &&
                       tab->sftp.is_connected() && screen.find("$") != std::string::npos;
    switch (step) {
      case Step::Connect:
        model.state.page = UiPage::Terminal;
        model.pending_connect_host = 1;  // "first"
        step = Step::WaitPrompt;
        break;
      case Step::WaitPrompt:
        if (ready && tab->saved_host == 1) {
          push_text("ls " + dir + "/");
          step = Step::WaitRows;
        }
        break;
      case Step::WaitRows:
        if (contains(popup_names(h), "alpha")) {
          push_key(SDLK_RETURN);  // the prompt after it has nothing to complete
          step = Step::Delete;
        }
        break;
      case Step::Delete:
        if (!h.popup.shown) {
          qmtest::write_text_file(dir + "/made-later", "x", 0644);
          model.pending_delete_host = 0;  // "gone": the two others move up a row
          step = Step::WaitDeleted;
        }
        break;
      case Step::WaitDeleted:
        if (model.state.hosts.size() == 2 && !t.connect_running()) {
          model.pending_connect_host = 1;  // now "second"
          step = Step::WaitSecond;
        }
        break;
      case Step::WaitSecond:
        if (ready && tab->saved_host == 1 && model.state.hosts[1].title == "second") {
          push_text("ls " + dir + "/");
          step = Step::Watch;
        }
        break;
      case Step::Watch:
        if (h.popup.shown) seen = popup_names(h);
        if (contains(seen, "made-later")) {
          step = Step::Done;
          push_quit();
        }
        break;
      case Step::Done: break;
    }
    if (step != Step::Done && std::chrono::steady_clock::now() > deadline) {
      step = Step::Done;
      push_quit();
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ::unlink((dir + "/made-later").c_str());
  std::string shown;
  for (const std::string& n : seen) shown += n + "; ";
  EXPECT_TRUE(contains(seen, "made-later")) << "offered: " << shown << "\n" << screen;
}

// Closing the last tab of a host leaves no connection of the window to it,
// the completion's folder listings included: the server's session processes
// for this window all end.
TEST_F(TypingHintsWindow, ClosingTheHostsTabClosesTheListingConnection) {
  qmtest::SshdFixture f;
  ASSERT_TRUE(f.ok) << f.error << f.log();
  const std::string dir = f.temp_dir + "/closed-tab-names";
  make_names_folder(dir);
  UiShellState state = saved_hosts_state(home, {qmtest::fixture_saved_host(f)}, options, context);
  std::string error;
  ASSERT_TRUE(native::keychain_store(f.host + ":" + std::to_string(f.port), f.password, error))
      << error;
  enum class Step { Connect, WaitPrompt, WaitRows, Close, Watch, Done } step = Step::Connect;
  std::string screen;
  std::size_t open_sessions = 0;
  bool listed = false;
  int frame = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::chrono::steady_clock::time_point closed_at{};
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    TypingHints& h = *t.typing_hints;
    const auto now = std::chrono::steady_clock::now();
    switch (step) {
      case Step::Connect:
        model.state.page = UiPage::Terminal;
        model.pending_connect_host = 0;
        step = Step::WaitPrompt;
        break;
      case Step::WaitPrompt:
        if (tab && tab->session.is_connected() && !t.connect_running() &&
            tab->sftp.is_connected() && screen.find("$") != std::string::npos) {
          push_text("ls " + dir + "/");
          step = Step::WaitRows;
        }
        break;
      case Step::WaitRows:
        if (contains(popup_names(h), "alpha")) {
          listed = true;
          step = Step::Close;
        }
        break;
      case Step::Close:
        model.pending_close_tab = model.state.active_tab;
        closed_at = now;
        step = Step::Watch;
        break;
      case Step::Watch:
        // Every tenth frame: reading the process table is slow.
        if (++frame % 10 != 0) break;
        open_sessions = qmtest::descendants(f.pid).size();
        if (open_sessions == 0 || now - closed_at > std::chrono::seconds(15)) {
          step = Step::Done;
          push_quit();
        }
        break;
      case Step::Done: break;
    }
    if (step != Step::Done && now > deadline) {
      step = Step::Done;
      push_quit();
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_TRUE(listed) << screen;
  EXPECT_EQ(open_sessions, 0u) << f.log();
}

TEST_F(TypingHintsWindow, SerialTabListsNoFolder) {
  qmtest::SocatPair pair(home.path());
  const int device = qmtest::open_device(pair.device);
  ASSERT_GE(device, 0);
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  int frames_after = -1;
  bool shown = false, asked_lister = false;
  std::string key;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    TypingHints& h = *t.typing_hints;
    if (frames_after < 0) {
      if (model.state.page != UiPage::Terminal) {
        model.state.page = UiPage::Terminal;
        model.serial_port_name = pair.port;
        model.serial_baud = 9600;
        model.pending_serial_connect = true;
      } else if (tab && tab->session.is_connected()) {
        // The device shows a prompt and echoes nothing: the typed line stands.
        const std::string prompt = "root@device:/$ ";
        EXPECT_EQ(::write(device, prompt.data(), prompt.size()),
                  static_cast<ssize_t>(prompt.size()));
        push_text("ls /tmp/");
        frames_after = 0;
      }
      return;
    }
    shown = shown || h.popup.shown;
    asked_lister = asked_lister || h.lister.pending(h.paths.last_key) || !h.paths.names.empty();
    key = h.paths.last_key;
    if (++frames_after == 40) push_quit();
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ::close(device);
  EXPECT_EQ(frames_after, 40);
  EXPECT_FALSE(shown);
  EXPECT_FALSE(asked_lister);
  EXPECT_EQ(key, "");
}

TEST_F(TypingHintsWindow, CompositionIsHeldAndDrawnUntilCommitted) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, Compose, Long, Arrive, Shoot, Commit, Done } step = Step::Open;
  bool asked = false;
  std::string held, held_long, after, screen;
  const std::string long_text = "长长的输入法组合文字超过三十二个字节";
  UiRect area;
  qmtest::Screenshot plain, composed;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    switch (step) {
      case Step::Open:
        if (local_shell_ready(model, t, asked)) step = Step::Compose;
        break;
      case Step::Compose:
        push_editing_ext(long_text);
        step = Step::Long;
        break;
      case Step::Long:
        held_long = tab ? tab->ime_text : "";
        push_editing("你好");
        step = Step::Arrive;
        break;
      case Step::Arrive:
        step = Step::Shoot;  // the event is handled in this frame
        break;
      case Step::Commit:
        held = tab ? tab->ime_text : "";
        area = composition_rect(t);
        push_text("你好");
        step = Step::Done;
        break;
      case Step::Done:
        after = tab ? tab->ime_text : "?";
        if (screen.find("$ 你好") != std::string::npos) push_quit();
        break;
      default: break;
    }
  };
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (step == Step::Compose) plain.take(w, h);
    if (step != Step::Shoot) return;
    composed.take(w, h);
    step = Step::Commit;
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_EQ(held_long, long_text);  // whole, though longer than the plain event holds
  EXPECT_EQ(held, "你好");
  EXPECT_EQ(after, "");
  // The composition's panel and text changed pixels in the cursor's cell.
  ASSERT_GT(area.w, 0.0f);
  int changed = 0;
  for (int y = static_cast<int>(area.y); y < static_cast<int>(area.y + area.h); ++y)
    for (int x = static_cast<int>(area.x); x < static_cast<int>(area.x) + 40; ++x) {
      const qmtest::Rgba a = qmtest::pixel_at(plain.rgba, plain.width, x, y);
      const qmtest::Rgba b = qmtest::pixel_at(composed.rgba, composed.width, x, y);
      if (a.r != b.r || a.g != b.g || a.b != b.b) ++changed;
    }
  EXPECT_GT(changed, 50);
  keep(composed, "composition_en_light");
}

// At a fractional UI scale the terminal grid covers less than its pane (it is
// sized with the whole terminal scale), so the pane shared out over its rows
// and columns is a larger cell than the drawn one. The completion popup and
// the input method's composition (and the area the candidate window is placed
// by) were placed on that larger cell: at 1.5 they sat half as far again from
// the pane's corner as the cursor, rows below and columns right of it. They
// belong on the cell a click at that point selects.
TEST_F(TypingHintsWindow, PopupAndCompositionSitAtTheCursorAtAFractionalScale) {
  ::setenv("KORVEL_UI_SCALE", "1.5", 1);
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, Down, Type, Compose, Arrive, Done } step = Step::Open;
  bool asked = false;
  std::string screen;
  CellPos cursor{-1, -1}, popup_cell{-1, -1}, composition_cell{-1, -1}, ime_cell{-1, -1};
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    TypingHints& h = *t.typing_hints;
    const PaneGeometry& pane = t.metrics.pane;
    switch (step) {
      case Step::Open:
        if (local_shell_ready(model, t, asked)) {
          // The cursor well away from the pane's corner.
          push_text("printf '\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n'");
          push_key(SDLK_RETURN);
          step = Step::Down;
        }
        break;
      case Step::Down:
        if (t.metrics.cursor_row - (pane.total_rows - pane.screen_rows) >= 11) {
          push_text("ech");
          step = Step::Type;
        }
        break;
      case Step::Type:
        if (h.popup.shown && t.metrics.cursor_line == "$ ech") {
          cursor = {t.metrics.cursor_row, t.metrics.cursor_col};
          // The popup's top lies 3 below the bottom of the cursor's line, its
          // left at the cursor's column.
          popup_cell = cell_at_point(pane, h.anchor_x + 1.0f, h.anchor_y - 4.0f);
          push_editing("ni");
          step = Step::Compose;
        }
        break;
      case Step::Compose:
        step = Step::Arrive;  // the event is handled in this frame
        break;
      case Step::Arrive: {
        const UiRect area = composition_rect(t);
        composition_cell = cell_at_point(pane, area.x + 1.0f, area.y + 1.0f);
        // The input method's area is in window pixels.
        ime_cell = cell_at_point(pane, static_cast<float>(h.ime_area.x) / 1.5f + 1.0f,
                                 static_cast<float>(h.ime_area.y) / 1.5f + 1.0f);
        step = Step::Done;
        push_quit();
        break;
      }
      default: break;
    }
  };
  const int status = run_ui_shell_window(std::move(state), options, hooks);
  ::unsetenv("KORVEL_UI_SCALE");
  ASSERT_EQ(status, 0);
  ASSERT_EQ(step, Step::Done) << screen;
  const auto text = [](CellPos c) { return std::to_string(c.row) + "," + std::to_string(c.col); };
  EXPECT_EQ(text(popup_cell), text(cursor));
  EXPECT_EQ(text(composition_cell), text(cursor));
  EXPECT_EQ(text(ime_cell), text(cursor));
}

// Text typed while the shell does not echo yet (here: never, after
// `stty -echo`) moves the popup by the cells the emulator gives it: the popup
// stands where it stands once the same text is echoed. Emoji outside the CJK
// blocks take two cells, a combining mark none.
TEST_F(TypingHintsWindow, ThePopupForTextAheadOfItsEchoSitsWhereTheEchoPutsTheCursor) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  const std::vector<std::string> typed = {"echo \u2615\u231a\u2615 /us",
                                          "echo e\u0301e\u0301e\u0301 /us"};
  enum class Step { Open, Echoed, RanEchoed, Silence, Ahead, Restore, Done } step = Step::Open;
  bool asked = false;
  std::size_t index = 0;
  std::string screen;
  std::vector<CellPos> cursor(typed.size(), CellPos{-1, -1});
  std::vector<CellPos> popup_echoed(typed.size(), CellPos{-1, -1});
  std::vector<CellPos> popup_ahead(typed.size(), CellPos{-1, -1});
  qmtest::Screenshot shot_echoed, shot_ahead;
  qmtest::Screenshot* pending_shot = nullptr;  // taken when this frame is presented
  options.frame_limit = 200000;  // the shell runs six commands per case
  ShellWindowHooks hooks;
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (pending_shot) pending_shot->take(w, h);
    pending_shot = nullptr;
  };
  // Each command goes in a frame of its own, once the prompt is back.
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    TypingHints& h = *t.typing_hints;
    const PaneGeometry& pane = t.metrics.pane;
    const bool usr = contains(popup_names(h), "usr");
    const bool at_prompt = t.metrics.cursor_line == "$ ";
    const std::string n = std::to_string(index);
    switch (step) {
      case Step::Open:
        if (local_shell_ready(model, t, asked)) {
          push_text(typed[index]);
          step = Step::Echoed;
        }
        break;
      case Step::Echoed:
        if (usr && t.metrics.cursor_line.size() > 4 &&
            t.metrics.cursor_line.compare(t.metrics.cursor_line.size() - 4, 4, " /us") == 0) {
          cursor[index] = {t.metrics.cursor_row, t.metrics.cursor_col};
          popup_echoed[index] = cell_at_point(pane, h.anchor_x + 1.0f, h.anchor_y - 4.0f);
          if (index == 0) pending_shot = &shot_echoed;
          push_key(SDLK_RETURN);
          step = Step::RanEchoed;
        }
        break;
      case Step::RanEchoed:
        if (at_prompt) {
          push_text("stty -echo; echo off-" + n);
          push_key(SDLK_RETURN);
          step = Step::Silence;
        }
        break;
      case Step::Silence:
        if (screen.find("\noff-" + n + "\n") != std::string::npos && at_prompt) {
          push_text(typed[index]);
          step = Step::Ahead;
        }
        break;
      case Step::Ahead:
        if (usr && at_prompt) {
          popup_ahead[index] = cell_at_point(pane, h.anchor_x + 1.0f, h.anchor_y - 4.0f);
          if (index == 0) pending_shot = &shot_ahead;
          // Not echoed: the output follows the prompt on its line.
          push_key(SDLK_RETURN);
          push_text("stty echo; echo on-" + n);
          push_key(SDLK_RETURN);
          step = Step::Restore;
        }
        break;
      case Step::Restore:
        if (screen.find("on-" + n + "\n") != std::string::npos && at_prompt) {
          if (++index == typed.size()) {
            step = Step::Done;
            push_quit();
          } else {
            push_text(typed[index]);
            step = Step::Echoed;
          }
        }
        break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << "case " << index << "\n" << screen;
  keep(shot_echoed, "popup-echoed");
  keep(shot_ahead, "popup-ahead-of-echo");
  for (std::size_t i = 0; i < typed.size(); ++i) {
    EXPECT_EQ(popup_echoed[i].col, cursor[i].col) << typed[i];
    EXPECT_EQ(popup_ahead[i].col, cursor[i].col) << typed[i];
  }
}

TEST_F(TypingHintsWindow, CrashBannerCopiesTheReportToTheClipboard) {
  for (const bool chinese : {false, true}) {
    core::set_ui_language(chinese ? core::UiLanguageChinese : core::UiLanguageEnglish);
    use_dark_palette(chinese);
    UiShellState state = app::make_demo_shell_state({});
    state.connection_log.clear();
    set_dark(state, chinese);
    state.crash_notice_visible = true;
    state.crash_summary = "SIGSEGV · Segmentation fault · 2026-12-14 23:01:02";
    state.crash_report_text =
        "Quillmere crash report\nIncident: 42\n\n  thread 3 crashed (SIGSEGV)\n\n"
        "#0 korvel_feed + 12\n#1 reader_loop + 88\n";
    state.crash_report_file = home.file(".local/state/Quillmere/crash-reports/42.txt");
    if (chinese) state.crash_report_file.clear();  // not written: no path line
    enum class Step { Wait, Shoot, Click, Read, Done } step = Step::Wait;
    int frames = 0;
    std::string clipboard, status;
    bool reading = false;
    // Set by the reader once `clipboard` holds xclip's answer: the UI thread
    // reads the text only after that.
    std::atomic<bool> read_done{false};
    std::thread reader;
    qmtest::Screenshot shot;
    ShellWindowHooks hooks;
    hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
      switch (step) {
        case Step::Wait:
          if (++frames == 3) step = Step::Shoot;
          break;
        case Step::Click: {
          // "Copy report" of the 560 x 400 sheet centred in the window.
          const float sx = t.layout_w / 2 - 280, sy = t.layout_h / 2 - 200;
          push_motion(static_cast<int>(sx + 482), static_cast<int>(sy + 361));
          push_click(static_cast<int>(sx + 482), static_cast<int>(sy + 361));
          step = Step::Read;
          break;
        }
        case Step::Read:
          if (!model.state.crash_notice_visible && !reading) {
            status = model.state.status_text;
            reading = true;
            // The window must keep answering the selection request meanwhile.
            reader = std::thread([&] {
              clipboard = qmtest::run_tool(std::getenv("DISPLAY"),
                                           {"xclip", "-o", "-selection", "clipboard"});
              read_done.store(true);
            });
          }
          if (reading && read_done.load()) {
            step = Step::Done;
            push_quit();
          }
          break;
        default: break;
      }
    };
    hooks.before_present = shoot_at(step, Step::Shoot, Step::Click, shot);
    ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
    if (reader.joinable()) reader.join();
    ASSERT_EQ(step, Step::Done);
    EXPECT_EQ(clipboard,
              "Quillmere crash report\nIncident: 42\n\n  thread 3 crashed (SIGSEGV)\n\n"
              "#0 korvel_feed + 12\n#1 reader_loop + 88\n");
    EXPECT_EQ(status, chinese ? "崩溃报告已复制到剪贴板" : "Crash report copied to clipboard");
    keep(shot, chinese ? "crash_banner_zh_dark_unsaved" : "crash_banner_en_light");
  }
}

// The frames after a fresh prompt: whether the completion popup showed (the
// hints of the first two may still draw the screen from before the prompt)
// and what the tab still counts as typed. True at the fortieth frame.
struct FreshPromptWatch {
  bool popup = false;
  std::string typed;
  int frames = 0;
  bool step(const TypingHints& h, const TerminalTab* tab) {
    popup = popup || (frames >= 2 && h.popup.shown);
    typed = tab ? tab->typed_line : "";
    return ++frames == 40;
  }
};

}  // namespace

// A macro keeps the commands as the shell ran them: a completion row that
// replaced the typed part of a name, and a chip that typed the corrected line,
// are part of what the recording saves as a snippet.
TEST_F(TypingHintsWindow, AMacroRecordsWhatACompletionRowAndAChipTyped) {
  const std::string dir = home.file("names");
  make_names_folder(dir);
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, WaitRow, WaitCompleted, WaitListed, WaitChip, WaitCorrected, Stop, Done };
  Step step = Step::Open;
  bool asked = false;
  std::string screen, script;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    TypingHints& h = *t.typing_hints;
    int x = 0, y = 0;
    switch (step) {
      case Step::Open:
        if (local_shell_ready(model, t, asked)) {
          model.pending_start_macro = true;
          // "lph" only occurs inside "alpha": the row erases it and types the name.
          push_text("ls -d " + dir + "/lph");
          step = Step::WaitRow;
        }
        break;
      case Step::WaitRow:
        for (std::size_t i = 0; i < h.popup.rows.size() && i < h.popup.row_rects.size(); ++i) {
          if (!h.popup.shown || h.popup.rows[i].display != "alpha") continue;
          centre(h.popup.row_rects[i], x, y);
          push_click(x, y);
          step = Step::WaitCompleted;
        }
        break;
      case Step::WaitCompleted:
        if (tab && tab->typed_line == "ls -d " + dir + "/alpha/") {
          push_key(SDLK_RETURN);
          step = Step::WaitListed;
        }
        break;
      case Step::WaitListed:
        if (screen.find("\n" + dir + "/alpha/\n$") != std::string::npos) {
          push_text("gti status");
          push_key(SDLK_RETURN);
          step = Step::WaitChip;
        }
        break;
      case Step::WaitChip:
        if (h.error.shown && !h.error.chip_rects.empty()) {
          centre(h.error.chip_rects.front(), x, y);
          push_click(x, y);
          step = Step::WaitCorrected;
        }
        break;
      case Step::WaitCorrected:
        if (!h.error.shown && tab && tab->typed_line == "git status") {
          push_key(SDLK_RETURN);
          step = Step::Stop;
        }
        break;
      case Step::Stop:
        if (screen.find("$ git status\n") != std::string::npos) {
          model.pending_stop_macro = true;
          step = Step::Done;
        }
        break;
      case Step::Done:
        if (model.state.snippet_sheet_open) {
          script = model.state.snippet_script;
          push_quit();
        }
        break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_EQ(script, "ls -d " + dir + "/alpha/\ngti status\ngit status") << screen;
}

// A reconnected tab starts at a fresh prompt: what was typed into the session
// that ended is not offered for completion there (a click would type the rest
// of a name nobody typed).
TEST_F(TypingHintsWindow, AReconnectedSessionStartsWithNothingTyped) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  const std::string dir = f.temp_dir + "/hint-names";
  make_names_folder(dir);
  UiShellState state = saved_hosts_state(home, {qmtest::fixture_saved_host(f)}, options, context);
  std::string error;
  ASSERT_TRUE(native::keychain_store(f.host + ":" + std::to_string(f.port), f.password, error))
      << error;
  enum class Step { Connect, WaitPrompt, WaitRows, Reconnecting, Watch, Done } step = Step::Connect;
  std::string screen;
  bool reconnect_seen = false;
  FreshPromptWatch watch;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    TypingHints& h = *t.typing_hints;
    const bool ready = tab && tab->session.is_connected() && !t.connect_running() &&
                       tab->sftp.is_connected() && screen.find("$") != std::string::npos;
    switch (step) {
      case Step::Connect:
        model.state.page = UiPage::Terminal;
        model.pending_connect_host = 0;
        step = Step::WaitPrompt;
        break;
      case Step::WaitPrompt:
        if (ready) {
          push_text("ls " + dir + "/alp");
          step = Step::WaitRows;
        }
        break;
      case Step::WaitRows:
        if (contains(popup_names(h), "alpha")) {
          model.pending_quick_reconnect = true;
          step = Step::Reconnecting;
        }
        break;
      case Step::Reconnecting:
        reconnect_seen = reconnect_seen || t.connect_running();
        // The new shell's prompt is the last line on the screen.
        if (reconnect_seen && ready && screen.rfind("$") > screen.rfind("alp")) step = Step::Watch;
        break;
      case Step::Watch:
        if (watch.step(h, tab)) {
          step = Step::Done;
          push_quit();
        }
        break;
      case Step::Done: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_FALSE(watch.popup) << screen;
  EXPECT_EQ(watch.typed, "");
}

// A snippet run types its command and a line feed: the shell starts a fresh
// prompt, and the half-typed line it ran with is no longer completed there.
TEST_F(TypingHintsWindow, ASnippetRunEndsTheTypedLine) {
  const std::string dir = home.file("names");
  make_names_folder(dir);
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  ASSERT_FALSE(state.snippets.empty());
  const std::string command = state.snippets.front().detail;
  enum class Step { Open, WaitRow, Page, Press, Release, WaitRun, Watch, Done } step = Step::Open;
  bool asked = false;
  int frames = 0;
  std::string screen;
  FreshPromptWatch watch;
  // Snippet row 0 at 1280 x 800: content from (236, 64), rows below the
  // page's 50 px strip and the list's 30 px header, 54 px each.
  const int row_x = 400, row_y = 64 + 50 + 30 + 27;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    TypingHints& h = *t.typing_hints;
    switch (step) {
      case Step::Open:
        if (local_shell_ready(model, t, asked)) {
          push_text("ls -d " + dir + "/alp");
          step = Step::WaitRow;
        }
        break;
      case Step::WaitRow:
        if (contains(popup_names(h), "alpha")) {
          model.state.page = UiPage::Snippets;
          step = Step::Page;
        }
        break;
      case Step::Page:
        if (++frames == 3) {
          push_motion(row_x, row_y);
          termtest::push_button(true, row_x, row_y, 1);
          step = Step::Press;
        }
        break;
      case Step::Press:
        termtest::push_button(false, row_x, row_y, 1);
        step = Step::Release;
        break;
      case Step::Release:
        model.state.page = UiPage::Terminal;
        step = Step::WaitRun;
        break;
      case Step::WaitRun:
        // The shell ran the joined line and shows its next prompt.
        if (screen.find("alp" + command) != std::string::npos &&
            screen.rfind("$") > screen.rfind("alp"))
          step = Step::Watch;
        break;
      case Step::Watch:
        if (watch.step(h, tab)) {
          step = Step::Done;
          push_quit();
        }
        break;
      case Step::Done: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_FALSE(watch.popup) << screen;
  EXPECT_EQ(watch.typed, "");
}

namespace {

// One notch of the wheel over (x, y): up (positive) scrolls the view back.
void push_wheel(int x, int y, int notches) {
  push_motion(x, y);
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.y = notches;
  e.wheel.preciseY = static_cast<float>(notches);
  e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  SDL_PushEvent(&e);
}

// The cursor's row counted from the top of the pane as it is drawn.
std::int32_t cursor_view_row(const TerminalWindow& t) {
  const PaneGeometry& p = t.metrics.pane;
  return t.metrics.cursor_row - (p.total_rows - p.screen_rows) + p.offset;
}

bool on_alternate_screen(TerminalTab& tab) {
  int alternate = 0;
  tab.session.with_emulator(
      [&](KorvelTerminal* emu, int) { alternate = korvel_alternate_screen(emu); });
  return alternate != 0;
}

}  // namespace

// The wheel scrolls the view back while the completion popup is open: the
// popup stays under the cursor's line as that line moves down the pane, and
// once the line has left the pane there is nothing to point at: the popup
// goes, and a click where it was types nothing.
TEST_F(TypingHintsWindow, ThePopupFollowsTheCursorLineWhenTheViewScrollsBack) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, Up, Type, Scroll, Check, Away, Watch, Done } step = Step::Open;
  bool asked = false;
  std::string screen, typed_after;
  CellPos cursor{-1, -1}, popup_cell{-1, -1};
  std::int32_t offset_seen = 0;
  UiRect old_row;
  bool shown_away = false;
  int frames = 0, x = 0, y = 0;
  qmtest::Screenshot shot;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    TypingHints& h = *t.typing_hints;
    const PaneGeometry& pane = t.metrics.pane;
    switch (step) {
      case Step::Open:
        if (local_shell_ready(model, t, asked)) {
          // Scroll-back above, and the prompt well above the pane's bottom.
          push_text("seq 120; printf '\\033[12A'");
          push_key(SDLK_RETURN);
          step = Step::Up;
        }
        break;
      case Step::Up:
        if (screen.find("\n120\n") != std::string::npos && pane.total_rows > pane.screen_rows &&
            t.metrics.cursor_line == "$ " && cursor_view_row(t) < pane.screen_rows - 10) {
          push_text("ech");
          step = Step::Type;
        }
        break;
      case Step::Type:
        if (h.popup.shown && t.metrics.cursor_line == "$ ech" && !h.popup.row_rects.empty()) {
          cursor = {t.metrics.cursor_row, t.metrics.cursor_col};
          old_row = h.popup.row_rects.front();
          x = static_cast<int>(pane.x + pane.w / 2);
          y = static_cast<int>(pane.y + 40);
          step = Step::Scroll;
        }
        break;
      case Step::Scroll:
        // A few rows back: the cursor's line is still in the pane.
        if (tab->scrollback_offset < 4) {
          push_wheel(x, y, 1);
        } else if (pane.offset == tab->scrollback_offset && ++frames > 3) {
          offset_seen = pane.offset;
          step = Step::Check;
        }
        break;
      case Step::Check:
        if (h.popup.shown) {
          popup_cell = cell_at_point(pane, h.anchor_x + 1.0f, h.anchor_y - 4.0f);
          step = Step::Away;
        }
        break;
      case Step::Away:
        // Far enough back that the cursor's line is below the pane.
        if (cursor_view_row(t) < pane.screen_rows + 2) {
          push_wheel(x, y, 1);
        } else if (pane.offset == tab->scrollback_offset) {
          frames = 0;
          step = Step::Watch;
        }
        break;
      case Step::Watch:
        shown_away = shown_away || h.popup.shown;
        if (++frames == 5) {
          int cx = 0, cy = 0;
          centre(old_row, cx, cy);
          push_click(cx, cy);
        }
        if (frames == 30) {
          typed_after = tab->typed_line;
          step = Step::Done;
          push_quit();
        }
        break;
      case Step::Done: break;
    }
  };
  hooks.before_present = [&](std::int32_t, int w, int hgt) {
    if (step == Step::Away && !shot.width) shot.take(w, hgt);
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_GE(offset_seen, 4);
  const auto text = [](CellPos c) { return std::to_string(c.row) + "," + std::to_string(c.col); };
  EXPECT_EQ(text(popup_cell), text(cursor));
  EXPECT_FALSE(shown_away);
  EXPECT_EQ(typed_after, "ech");  // the click reached no row
  keep(shot, "popup_scrolled_back_en_light");
}

// A full-screen program holds the alternate screen; what is typed there is
// the program's (a pager's search, an editor's text), never a shell line: no
// completion popup appears, however much its cursor line looks like a path or
// a prompt.
TEST_F(TypingHintsWindow, FullScreenProgramsGetNoCompletion) {
  struct Case {
    std::string command;
    std::string typed;
    std::string cursor_line;  // the cursor row left of the cursor once typed
  };
  const std::vector<Case> cases = {
      {"less /etc/passwd", "/", "/"},
      {"vim -u NONE -N -n", "ils /", "ls /"},
      {"vim -u NONE -N -n", "i$ ech", "$ ech"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " | " + c.typed);
    UiShellState state = app::make_demo_shell_state({});
    state.connection_log.clear();
    enum class Step { Open, Start, Type, Watch, Done } step = Step::Open;
    bool asked = false, shown = false;
    std::string screen, cursor_line;
    std::int64_t since = 0;
    int frames = 0;
    ShellWindowHooks hooks;
    hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
      TerminalTab* tab = t.active_tab();
      screen = tab ? screen_text(tab->session) : "";
      TypingHints& h = *t.typing_hints;
      switch (step) {
        case Step::Open:
          if (local_shell_ready(model, t, asked)) {
            push_text(c.command);
            push_key(SDLK_RETURN);
            step = Step::Start;
          }
          break;
        case Step::Start:
          if (on_alternate_screen(*tab) && ++frames > 10) {
            push_text(c.typed);
            step = Step::Type;
          }
          break;
        case Step::Type:
          cursor_line = t.metrics.cursor_line;
          if (cursor_line == c.cursor_line) {
            since = t.now_ns();
            frames = 0;
            step = Step::Watch;
          }
          break;
        case Step::Watch:
          // Well past the wait before a folder is listed, and many frames.
          shown = shown || h.popup.shown;
          if (++frames >= 40 && t.now_ns() - since > 1'500'000'000) {
            step = Step::Done;
            push_quit();
          }
          break;
        case Step::Done: break;
      }
    };
    ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
    ASSERT_EQ(step, Step::Done) << screen << "\ncursor line: " << cursor_line;
    EXPECT_FALSE(shown) << cursor_line;
  }
}

bool contains_line(const std::deque<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A line typed into a full-screen program (here after "$ " in vim, which looks
// like a prompt) and ended with Enter is no shell command: it must not join the
// recent commands the completion offers at the shell prompt afterwards.
TEST_F(TypingHintsWindow, LinesTypedIntoAFullScreenProgramAreNoCommands) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, Start, Type, Leave, Done } step = Step::Open;
  bool asked = false;
  int frames = 0;
  std::string screen;
  std::deque<std::string> recent;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    recent = t.typing_hints->recent_commands;
    switch (step) {
      case Step::Open:
        if (local_shell_ready(model, t, asked)) {
          push_text("vim -u NONE -N -n");
          push_key(SDLK_RETURN);
          step = Step::Start;
        }
        break;
      case Step::Start:
        if (on_alternate_screen(*tab) && ++frames > 10) {
          push_text("i$ echo typed in vim");
          step = Step::Type;
        }
        break;
      case Step::Type:
        if (t.metrics.cursor_line == "$ echo typed in vim") {
          push_key(SDLK_RETURN);
          push_key(SDLK_ESCAPE);
          push_text(":q!");
          push_key(SDLK_RETURN);
          step = Step::Leave;
        }
        break;
      case Step::Leave:
        if (!on_alternate_screen(*tab) && t.metrics.cursor_line == "$ ") {
          step = Step::Done;
          push_quit();
        }
        break;
      case Step::Done: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_TRUE(contains_line(recent, "vim -u NONE -N -n"));
  EXPECT_FALSE(contains_line(recent, "echo typed in vim"));
}

// Enter pressed in the frame that moved the keyboard to the other pane of a
// split: the cursor line known then is the pane left behind's. Its unfinished
// line was never run, and must not be recorded as the command of the pane
// the Enter went to.
TEST_F(TypingHintsWindow, AnEnterInThePaneJustClickedIntoRecordsNoLineOfThePaneLeft) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, Split, Type, Switch, Watch, Done } step = Step::Open;
  bool asked = false;
  std::uint64_t first_tab = 0;
  std::string screen, right_screen;
  std::deque<std::string> recent;
  int frames = 0;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    recent = t.typing_hints->recent_commands;
    switch (step) {
      case Step::Open:
        if (local_shell_ready(model, t, asked)) {
          first_tab = tab->id;
          model.pending_split = 1;  // side by side
          step = Step::Split;
        }
        break;
      case Step::Split: {
        if (!t.split_shown() || t.tabs.size() != 2) break;
        TerminalTab& other = *t.tabs[t.tabs[0]->id == first_tab ? 1 : 0];
        if (tab->id == first_tab && other.session.is_connected() &&
            screen_text(other.session).find("$") != std::string::npos) {
          push_text("echo unfinished");
          step = Step::Type;
        }
        break;
      }
      case Step::Type:
        if (t.metrics.cursor_line == "$ echo unfinished") {
          // The right half is the other pane; the keys follow the click at once.
          push_click(static_cast<int>(t.layout_w * 3 / 4), static_cast<int>(t.layout_h / 2));
          push_text("echo right-pane");
          push_key(SDLK_RETURN);
          step = Step::Switch;
        }
        break;
      case Step::Switch:
        if (tab->id != first_tab && screen.find("\nright-pane") != std::string::npos) {
          frames = 0;
          step = Step::Watch;
        }
        break;
      case Step::Watch:
        if (++frames == 10) {
          right_screen = screen;
          step = Step::Done;
          push_quit();
        }
        break;
      case Step::Done: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_FALSE(contains_line(recent, "echo unfinished")) << right_screen;
}

// A click moves the keyboard to the other pane of a split. The pane's cursor
// line is read when the pane is drawn, after the hints of the frame: the first
// frame after the click must not offer the line of the pane left behind (at
// its place, with a click there typing it into the pane now active).
TEST_F(TypingHintsWindow, ThePaneClickedIntoShowsNoPopupOfThePaneLeft) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  enum class Step { Open, Split, Type, Click, Watch, Done } step = Step::Open;
  bool asked = false, stale = false;
  std::uint64_t first_tab = 0;
  std::string screen, right_typed;
  int frames = 0;
  TerminalWindow* window = nullptr;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    window = &t;
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    TypingHints& h = *t.typing_hints;
    switch (step) {
      case Step::Open:
        if (local_shell_ready(model, t, asked)) {
          first_tab = tab->id;
          model.pending_split = 1;  // side by side, as the tab menu asks
          step = Step::Split;
        }
        break;
      case Step::Split: {
        if (!t.split_shown() || t.tabs.size() != 2) break;
        TerminalTab& other = *t.tabs[t.tabs[0]->id == first_tab ? 1 : 0];
        if (tab->id == first_tab && other.session.is_connected() &&
            screen_text(other.session).find("$") != std::string::npos) {
          push_text("ech");
          step = Step::Type;
        }
        break;
      }
      case Step::Type:
        if (h.popup.shown && t.metrics.cursor_line == "$ ech") {
          // The right half of the window is the other pane.
          push_click(static_cast<int>(t.layout_w * 3 / 4), static_cast<int>(t.layout_h / 2));
          step = Step::Click;
        }
        break;
      case Step::Click:
        if (tab->id != first_tab) {
          frames = 0;
          step = Step::Watch;
        }
        break;
      case Step::Watch:
        if (++frames == 20) {
          right_typed = tab->typed_line;
          step = Step::Done;
          push_quit();
        }
        break;
      case Step::Done: break;
    }
  };
  // What the hints drew in the frame, after its requests took the click.
  hooks.before_present = [&](std::int32_t, int, int) {
    if (!window || (step != Step::Click && step != Step::Watch)) return;
    const TerminalTab* tab = window->active_tab();
    if (tab && tab->id != first_tab && window->typing_hints->popup.shown) stale = true;
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  EXPECT_FALSE(stale);
  EXPECT_EQ(right_typed, "");
}

namespace {

// The names the lister gives for `dir` of host 0, waited for (empty when none came).
std::vector<std::string> listed_names(PathLister& lister, const core::SshConfig& config,
                                      const std::string& dir) {
  const std::string key = "0|" + dir;
  lister.request(key, 0, &config, dir);
  std::vector<std::string> names;
  bool came = false;
  qmtest::wait_until(
      [&] {
        for (PathLister::Result& r : lister.take_results()) {
          if (r.key != key) continue;
          names = std::move(r.names);
          came = true;
        }
        return came;
      },
      std::chrono::seconds(30));
  return names;
}

bool has_name(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// The listing connection is kept between folders. The server cutting it (its
// session processes gone, as when it drops a tab's connections and the tab
// reconnects) must not leave the next folder asked for listed as empty, which
// the completion would then keep for that folder.
TEST(PathListerPeer, AFolderAskedAfterTheServerCutTheKeptConnectionIsListed) {
  qmtest::SshdFixture f;
  ASSERT_TRUE(f.ok) << f.error << f.log();
  core::SshConfig config = qmtest::fixture_config(f);
  config.password = f.password;
  PathLister lister;
  const std::set<pid_t> before = qmtest::descendants(f.pid);
  ASSERT_TRUE(has_name(listed_names(lister, config, "/"), "usr/")) << f.log();

  std::set<pid_t> session;
  for (pid_t p : qmtest::descendants(f.pid))
    if (!before.count(p)) session.insert(p);
  ASSERT_FALSE(session.empty());
  for (pid_t p : session) ::kill(p, SIGKILL);
  ASSERT_TRUE(qmtest::wait_until(
      [&] {
        // Gone, or dead and waiting for its parent: its end of the connection is closed.
        for (const qmtest::ProcessEntry& p : qmtest::process_table())
          if (session.count(p.pid) && p.state != 'Z') return false;
        return true;
      },
      std::chrono::seconds(10)));

  EXPECT_TRUE(has_name(listed_names(lister, config, "/usr/"), "share/")) << f.log();
}
