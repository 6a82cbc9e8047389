// Input and colours in the real window (in process, under its own Xvfb,
// llvmpipe), driven by real input: SDL events pushed into the window's queue
// and, where the X server's own translation matters, xdotool.
//
// - the terminal theme's 16 ANSI colours reach the grid, read back from the
//   frame (a dark and a light theme, ANSI 0-15 printed by a local shell);
// - keys with Shift, Alt and Ctrl reach the far side of the local pty as xterm
//   sends them, with and without application cursor mode;
// - keys typed in one batch right after Esc reach the shell in order, also
//   when that Esc closed a menu;
// - text and Ctrl chords typed through X under the US, German and Russian
//   layouts reach it too, a Ctrl chord on a Cyrillic key as its control byte;
// - a chord taken by the window (Ctrl+, for the settings) is not typed too, and
//   Ctrl+Alt+Shift+D reaches "Split horizontally";
// - what X types for a Ctrl chord (Ctrl+. brings ".") reaches no text field,
//   only the terminal session;
// - the New snippet and Add key sheets keep the keys they do not use;
// - a click in a tab shown alone while a split waits behind it stays on it;
// - a find bar left open behind another page takes none of that page's keys,
//   and neither does an inline popup left open on another page;
// - a selection is let go when a narrower window wraps its line anew, and
//   when output clears or rewrites the selected text, but not when output
//   goes elsewhere;
// - a view scrolled back at a fractional UI scale draws nothing below its rows;
// - one wheel notch scrolls the host grid and the group popover;
// - Esc and Enter go to the conflict dialog, not to the pane path field under it;
// - the host search takes typed text, Backspace, Esc and Ctrl+V only when no
//   menu or sheet lies over the Hosts page;
// - after Tab only the focused control of a dialog shows a focus ring;
// - text typed right after a click lands in the clicked field;
// - the terminal menu opened over the other pane of a split pastes there.
// - an input method's composition reaches the shell once, at its commit, and
//   ends with the commit whichever field takes it; the settings window's own
//   composition never shows over the terminal.
// - the input-method area follows the window that has the keyboard.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/host_rows.h"
#include "app/core/settings_store.h"
#include "app/core/ui_language.h"
#include "app/host/shell_state.h"
#include "render/terminal_theme.h"
#include "tests/support/fixture_util.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/terminal_window_test_util.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/dialogs/serial_sheet.h"
#include "ui/screens/context_menus.h"
#include "ui/screens/main_layout.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/typing_hints.h"
#include "ui/shell/text_fields.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_palette.h"

// Xlib's macros (None, Bool) clash with other headers: it comes last.
#include <SDL2/SDL_syswm.h>

namespace {

using namespace korvel;
using namespace korvel::ui;
using termtest::push_click;
using termtest::push_key;
using termtest::push_motion;
using termtest::push_quit;
using termtest::push_text;
using termtest::screen_text;

// A script of steps, one running per frame until it says it is done; the run
// ends after the last one. Steps see the model and the terminal side after
// the frame's main view was drawn; a shot asked for in a step is the frame
// that step ran in.
struct Script {
  struct Frame {
    UiShellModel& model;
    TerminalWindow& term;
    SDL_Window* window;
  };
  using Step = std::function<bool(Frame&)>;
  std::vector<Step> steps;
  std::size_t next = 0;
  SDL_Window* window = nullptr;
  qmtest::Screenshot* shot = nullptr;

  void add(Step step) { steps.push_back(std::move(step)); }
  // A step that runs once.
  void then(std::function<void(Frame&)> action) {
    steps.push_back([action](Frame& f) {
      action(f);
      return true;
    });
  }
  void idle(int frames) {
    for (int i = 0; i < frames; ++i) then([](Frame&) {});
  }
  void shoot(qmtest::Screenshot& into) {
    then([this, &into](Frame&) { shot = &into; });
  }

  ShellWindowHooks hooks() {
    ShellWindowHooks h;
    h.after_events = [this](SDL_Window* w, std::int32_t) { window = w; };
    h.before_requests = [this](UiShellModel& model, TerminalWindow& term, std::int32_t) {
      model.toast_since = {};  // no status toast over the rows these tests look at
      if (next >= steps.size()) return;
      Frame f{model, term, window};
      if (steps[next](f) && ++next == steps.size()) push_quit();
    };
    h.before_present = [this](std::int32_t, int w, int h) {
      if (!shot) return;
      shot->take(w, h);
      shot = nullptr;
    };
    return h;
  }
};

core::SettingRow* setting_row(UiShellModel& model, const std::string& prefix) {
  for (core::SettingRow& row : model.state.settings)
    if (row.label.rfind(prefix, 0) == 0) return &row;
  return nullptr;
}

class InputWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("KORVEL_SESSION_LOG");
    core::set_ui_language(core::UiLanguageEnglish);
    use_dark_palette(false);
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    options.frame_limit = 4000;
  }
  void TearDown() override { use_dark_palette(false); }

  UiShellState demo_state() {
    UiShellState state = app::make_demo_shell_state({});
    state.connection_log.clear();
    state.hotkeys = core::make_default_hotkeys();  // as main starts the window
    return state;
  }

  // Opens the local terminal and waits for its shell.
  void open_local_shell(Script& script) {
    script.then([](Script::Frame& f) {
      f.model.state.page = static_cast<UiPage>(kPageTerminal);
      f.model.pending_focus_local_terminal = true;
    });
    script.add([](Script::Frame& f) {
      TerminalTab* tab = f.term.active_tab();
      return tab && tab->session.is_connected();
    });
  }

  // Makes the shell a byte sink: the pty raw and silent, `cat` writing what the
  // window sends into keys.bin. With `app_cursor` the terminal is first put in
  // application cursor mode. Waits until the sink and the mode are in place.
  void start_key_sink(Script& script, bool app_cursor) {
    const std::string ready = home.file("ready"), sink = home.file("keys.bin");
    qmtest::write_file(home.file("keys.sh"),
                       std::string("stty raw -echo\n") +
                           (app_cursor ? "printf '\\033[?1h'\n" : "printf '\\033[?1l'\n") +
                           ": > '" + ready + "'\nexec cat > '" + sink + "'\n");
    script.then([this](Script::Frame& f) {
      f.term.active_tab()->session.send_input("sh '" + home.file("keys.sh") + "'\r");
    });
    script.add([ready, app_cursor](Script::Frame& f) {
      struct stat st {};
      if (::stat(ready.c_str(), &st) != 0) return false;
      const bool app = (f.term.active_tab()->session.input_modes() & KORVEL_MODE_APP_CURSOR) != 0;
      return app == app_cursor;
    });
  }

  // Ends what the window sent with a byte of our own on the same session and
  // waits until the sink holds it; `got` then is what the window sent.
  void end_key_sink(Script& script, TerminalTab*& tab, std::string& got) {
    script.then([&tab](Script::Frame& f) {
      tab = f.term.active_tab();
      tab->session.send_input("\x01");
    });
    script.add([this, &got](Script::Frame&) {
      const std::string bytes = qmtest::read_file(home.file("keys.bin"));
      if (bytes.empty() || bytes.back() != '\x01') return false;
      got = bytes.substr(0, bytes.size() - 1);
      return true;
    });
  }

  qmtest::TempHome home;
  UiShellWindowOptions options;
};

// Printable form of key bytes for failure messages.
std::string visible(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == 0x1b) out += "\\e";
    else if (c < 0x20 || c == 0x7f) out += "\\x" + std::to_string(c);
    else out += static_cast<char>(c);
  }
  return out;
}

// Pixels of the frame within 2 of the colour in each channel.
int pixels_of(const qmtest::Screenshot& shot, std::uint32_t argb) {
  const int r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
  int n = 0;
  for (std::size_t i = 0; i + 3 < shot.rgba.size(); i += 4)
    if (std::abs(shot.rgba[i] - r) <= 2 && std::abs(shot.rgba[i + 1] - g) <= 2 &&
        std::abs(shot.rgba[i + 2] - b) <= 2)
      ++n;
  return n;
}

// Triple-clicks the screen row of the active tab that starts with `prefix`,
// then the Copy hotkey.
void select_row(Script::Frame& f, const std::string& prefix) {
  TerminalTab& tab = *f.term.active_tab();
  int row = -1;
  tab.session.with_snapshot([&](const KorvelSnapshot& s) {
    for (int r = 0; r < s.rows && row < 0; ++r)
      if (snapshot_row_text(s, r, 0, s.cols).rfind(prefix, 0) == 0) row = r;
  });
  const PaneGeometry& p = f.term.metrics.pane;
  const int line = row - (p.total_rows - p.offset - p.screen_rows);
  const int x = static_cast<int>(p.x + p.cell_w * 0.5f);
  const int y = static_cast<int>(p.y + p.cell_h * (static_cast<float>(line) + 0.5f));
  push_motion(x, y);
  push_click(x, y, 3);
  push_key(SDLK_c, KMOD_LCTRL | KMOD_LSHIFT);
}

// A click of the right button at (x, y): press and release.
void right_click(int x, int y) {
  for (bool down : {true, false}) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = SDL_BUTTON_RIGHT;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    SDL_PushEvent(&e);
  }
}

TEST_F(InputWindow, TheThemesAnsiColoursReachTheTerminalGrid) {
  // Background blocks in ANSI 0-7 and 8-15, then full blocks of text in white
  // and bright white.
  qmtest::write_file(home.file("colours.sh"),
                     "printf '\\033[2J\\033[H'\n"
                     "for i in 0 1 2 3 4 5 6 7; do printf \"\\033[4${i}m      \"; done\n"
                     "printf '\\033[0m\\n'\n"
                     "for i in 0 1 2 3 4 5 6 7; do printf \"\\033[10${i}m      \"; done\n"
                     "printf '\\033[0m\\n'\n"
                     "printf '\\033[37m██████\\033[97m██████\\033[0m\\ncolours-done\\n'\n");
  // Solarized Dark and Solarized Light: no ANSI colour equals their
  // foreground or background, so every one found comes from the palette.
  const std::int32_t themes[2] = {5, 6};
  qmtest::Screenshot shots[2];
  Script script;
  open_local_shell(script);
  script.then([&](Script::Frame& f) {
    f.term.active_tab()->session.send_input("sh '" + home.file("colours.sh") + "'\r");
  });
  script.add([](Script::Frame& f) {
    return screen_text(f.term.active_tab()->session).find("colours-done") != std::string::npos;
  });
  for (int i = 0; i < 2; ++i) {
    script.then([&, i](Script::Frame& f) {
      core::SettingRow* row = setting_row(f.model, "终端主题");
      ASSERT_NE(row, nullptr);
      row->value = std::to_string(themes[i]);
    });
    script.idle(1);
    script.shoot(shots[i]);
  }
  ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;

  for (int i = 0; i < 2; ++i) {
    const render::TerminalTheme& theme = render::terminal_themes()[themes[i]];
    std::string error;
    qmtest::write_png(home.file("theme.png"), shots[i].rgba, shots[i].width, shots[i].height,
                      error);
    if (const char* dir = std::getenv("QM_SHOT_DIR"))
      qmtest::write_png(std::string(dir) + "/theme_" + std::to_string(themes[i]) + ".png",
                        shots[i].rgba, shots[i].width, shots[i].height, error);
    for (int k = 0; k < 16; ++k)
      EXPECT_GE(pixels_of(shots[i], theme.ansi[k]), 200)
          << theme.name << " ANSI " << k << " (" << std::hex << theme.ansi[k] << ")";
  }
  // On the light theme, white text is the theme's white, far from the page.
  const render::TerminalTheme& light = render::terminal_themes()[6];
  EXPECT_TRUE(light.is_light());
  EXPECT_LT(render::relative_luminance(light.ansi[7]),
            render::relative_luminance(light.background));
}

TEST_F(InputWindow, ModifiedKeysReachTheShellAsXtermSendsThem) {
  constexpr Uint16 kShift = KMOD_LSHIFT, kAlt = KMOD_LALT, kCtrl = KMOD_LCTRL;
  struct Key {
    SDL_Keycode key;
    Uint16 mods;
    const char* normal;  // bytes in normal cursor mode
    const char* app;  // and in application cursor mode
  };
  const Key keys[] = {
      {SDLK_UP, 0, "\x1b[A", "\x1bOA"},
      {SDLK_HOME, 0, "\x1b[H", "\x1bOH"},
      {SDLK_LEFT, kCtrl, "\x1b[1;5D", "\x1b[1;5D"},
      {SDLK_RIGHT, kCtrl, "\x1b[1;5C", "\x1b[1;5C"},
      {SDLK_UP, kShift, "\x1b[1;2A", "\x1b[1;2A"},
      {SDLK_DOWN, kAlt, "\x1b[1;3B", "\x1b[1;3B"},
      {SDLK_HOME, kCtrl | kShift, "\x1b[1;6H", "\x1b[1;6H"},
      {SDLK_END, kShift, "\x1b[1;2F", "\x1b[1;2F"},
      {SDLK_PAGEUP, kCtrl, "\x1b[5;5~", "\x1b[5;5~"},
      {SDLK_PAGEDOWN, kShift, "\x1b[6;2~", "\x1b[6;2~"},
      {SDLK_INSERT, kAlt, "\x1b[2;3~", "\x1b[2;3~"},
      {SDLK_DELETE, kCtrl, "\x1b[3;5~", "\x1b[3;5~"},
      {SDLK_F1, kShift, "\x1b[1;2P", "\x1b[1;2P"},
      {SDLK_F4, kCtrl | kAlt, "\x1b[1;7S", "\x1b[1;7S"},
      {SDLK_F5, kCtrl, "\x1b[15;5~", "\x1b[15;5~"},
      {SDLK_F12, kAlt | kShift, "\x1b[24;4~", "\x1b[24;4~"},
      {SDLK_TAB, kShift, "\x1b[Z", "\x1b[Z"},
      // With Alt as Meta, Alt+Backspace is readline's "delete the word
      // before": ESC before the DEL, not a lone DEL.
      {SDLK_BACKSPACE, kAlt, "\x1b\x7f", "\x1b\x7f"},
      {SDLK_BACKSPACE, 0, "\x7f", "\x7f"},
      // Control bytes without a letter: emacs' undo and vim's alternate file.
      {SDLK_SLASH, kCtrl, "\x1f", "\x1f"},
      {SDLK_6, kCtrl | kShift, "\x1e", "\x1e"},
  };
  for (const bool app : {false, true}) {
    SCOPED_TRACE(app ? "application cursor mode" : "normal cursor mode");
    std::string want, got;
    TerminalTab* tab = nullptr;
    Script script;
    open_local_shell(script);
    start_key_sink(script, app);
    script.then([&](Script::Frame&) {
      for (const Key& k : keys) {
        push_key(k.key, k.mods);
        want += app ? k.app : k.normal;
      }
    });
    end_key_sink(script, tab, got);
    ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
    ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
    EXPECT_EQ(visible(got), visible(want));
  }
}

TEST_F(InputWindow, AFindBarLeftOpenBehindAnotherPageTakesNoKeysThere) {
  bool open_after = false;
  std::string query_after, query_back;
  std::uint64_t focused_after_tab = 0;
  Script script;
  open_local_shell(script);
  script.then([](Script::Frame&) { push_key(SDLK_f, KMOD_LCTRL | KMOD_LSHIFT); });  // Find
  script.add([](Script::Frame& f) { return f.term.find.open; });
  // The File transfer page is shown; the bar stays open behind it, unseen.
  script.then([](Script::Frame& f) { f.term.set_page(kPageFiles); });
  script.idle(2);
  script.then([](Script::Frame&) {
    push_key(SDLK_TAB);
    push_text("zq");
  });
  script.then([&](Script::Frame& f) {
    focused_after_tab = f.model.input.focused_id;
    query_after = f.term.find.query;
    push_key(SDLK_ESCAPE);
  });
  script.then([&](Script::Frame& f) {
    open_after = f.term.find.open;
    f.term.set_page(kPageTerminal);
  });
  script.idle(2);
  // Back on the terminal page the bar takes the typing again.
  script.then([](Script::Frame&) { push_text("ab"); });
  script.then([&](Script::Frame& f) { query_back = f.term.find.query; });
  ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  EXPECT_NE(focused_after_tab, 0u) << "Tab on the File transfer page moves the focus";
  EXPECT_EQ(query_after, "") << "text typed on another page went into the hidden find bar";
  EXPECT_TRUE(open_after) << "Esc on another page closed the hidden find bar";
  EXPECT_EQ(query_back, "ab");
}

// An inline popup left open on another page (opened with a click, so it stays
// there while that page is not shown) takes none of the terminal page's keys:
// Esc and the text after it reach the shell, and the popup is still there,
// untouched, when its page is shown again, where Esc closes it.
TEST_F(InputWindow, AnInlinePopupLeftOnAnotherPageTakesNoKeysOnTheTerminal) {
  const struct {
    const char* name;
    UiPage page;
    std::function<void(UiShellModel&)> open;
    std::function<bool(const UiShellModel&)> is_open;
  } cases[] = {
      {"the path field of a file pane", UiPage::FileTransfer,
       [](UiShellModel& m) {
         m.state.pane_path_popover = 1;
         m.state.pane_field_text = "/tmp";
         m.state.pane_field_caret = 4;
         m.path_edit_touched = false;
       },
       [](const UiShellModel& m) {
         return m.state.pane_path_popover == 1 && m.state.pane_field_text == "/tmp";
       }},
      {"the add menu of the keychain", UiPage::Keychain,
       [](UiShellModel& m) { m.state.key_add_menu = 0; },
       [](const UiShellModel& m) { return m.state.key_add_menu == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    TerminalTab* tab = nullptr;
    bool modal_on_terminal = true, kept = false, closed_on_its_page = false;
    Script script;
    open_local_shell(script);
    start_key_sink(script, false);
    script.then([&](Script::Frame& f) {
      f.model.state.page = c.page;
      c.open(f.model);
    });
    script.add([](Script::Frame& f) { return f.model.modal_open; });
    script.then([](Script::Frame& f) { f.term.set_page(kPageTerminal); });
    script.idle(2);
    std::chrono::steady_clock::time_point give_up{};
    script.then([&](Script::Frame& f) {
      modal_on_terminal = f.model.modal_open;
      give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      push_key(SDLK_ESCAPE);
      push_text("x");
    });
    // Bounded: keys that never come show in what the sink got.
    script.add([&](Script::Frame&) {
      return qmtest::read_file(home.file("keys.bin")).find('x') != std::string::npos ||
             std::chrono::steady_clock::now() > give_up;
    });
    end_key_sink(script, tab, got);
    script.then([&](Script::Frame& f) {
      kept = c.is_open(f.model);
      f.model.state.page = c.page;
    });
    script.idle(2);
    script.then([](Script::Frame&) { push_key(SDLK_ESCAPE); });
    script.idle(1);
    script.then([&](Script::Frame& f) { closed_on_its_page = !f.model.any_modal_open(); });
    ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
    ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
    EXPECT_FALSE(modal_on_terminal) << "the hidden popup held the terminal page";
    EXPECT_EQ(visible(got), visible("\x1bx"));
    EXPECT_TRUE(kept) << "keys typed on the terminal page reached the hidden popup";
    EXPECT_TRUE(closed_on_its_page) << "Esc on its own page left the popup open";
  }
}

// A line selected with a triple click, and the window then made narrower: the
// lines wrap anew onto other rows, and the Copy hotkey must not put the parts
// of other lines now on the selected row on the clipboard.
TEST_F(InputWindow, ACopyAfterANarrowerWindowTakesNoOtherLinesText) {
  std::string first_copy, second_copy;
  int columns_before = 0, columns_after = 0;
  bool selected_after = true;
  Script script;
  open_local_shell(script);
  script.then([](Script::Frame&) {
    push_text("i=0; while [ $i -lt 30 ]; do printf 'line %d %0090d\\n' $i 0; i=$((i+1)); done\r");
  });
  script.add([](Script::Frame& f) {
    return screen_text(f.term.active_tab()->session).find("\nline 29 0") != std::string::npos;
  });
  script.idle(2);
  // Triple click on the row of "line 10", then the Copy hotkey.
  script.then([&](Script::Frame& f) {
    columns_before = f.term.active_tab()->session.cols();
    select_row(f, "line 10 ");
  });
  script.then([&](Script::Frame& f) {
    first_copy = f.term.get_clipboard ? f.term.get_clipboard() : "";
    SDL_SetClipboardText("(unchanged)");
    SDL_SetWindowSize(f.window, 720, 600);
  });
  script.add([&](Script::Frame& f) {
    columns_after = f.term.active_tab()->session.cols();
    return columns_after < 95;
  });
  script.idle(2);
  script.then([](Script::Frame&) { push_key(SDLK_c, KMOD_LCTRL | KMOD_LSHIFT); });
  script.then([&](Script::Frame& f) {
    second_copy = f.term.get_clipboard ? f.term.get_clipboard() : "";
    selected_after = f.term.selection.active;
  });
  ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  ASSERT_GE(columns_before, 100) << "the lines must fit on one row at first";
  EXPECT_EQ(first_copy, "line 10 " + std::string(90, '0'));
  EXPECT_EQ(second_copy, "(unchanged)") << "at " << columns_after << " columns";
  EXPECT_FALSE(selected_after);
}

// Output that writes into the selected cells lets the selection go: after
// `clear` no highlight is left over the blank rows (or the text that comes
// there next), and after a program rewrites the selected row a copy does not
// take the new text. Output below the selection leaves it as it was.
TEST_F(InputWindow, OutputOverTheSelectedTextLetsTheSelectionGo) {
  std::string copy_kept, copy_after_redraw;
  bool active_after_output = false, active_after_clear = true, active_after_redraw = true;
  qmtest::Screenshot selected, cleared, redrawn;
  Script script;
  auto shows = [](const std::string& text) {
    return [text](Script::Frame& f) {
      return screen_text(f.term.active_tab()->session).find(text) != std::string::npos;
    };
  };
  auto copy = [](Script::Frame& f, std::string& into) {
    into = f.term.get_clipboard ? f.term.get_clipboard() : "";
  };
  open_local_shell(script);
  script.then([](Script::Frame&) { push_text("printf 'keep me\\n'\r"); });
  script.add(shows("\nkeep me\n"));
  script.idle(2);
  script.then([&](Script::Frame& f) { select_row(f, "keep me"); });
  script.idle(1);
  script.shoot(selected);
  // Output below the selection: it stays, and copies what was selected.
  script.then([](Script::Frame&) {
    SDL_SetClipboardText("(unchanged)");
    push_text("echo more\r");
  });
  script.add(shows("\nmore\n"));
  script.idle(2);
  script.then([](Script::Frame&) { push_key(SDLK_c, KMOD_LCTRL | KMOD_LSHIFT); });
  script.then([&](Script::Frame& f) {
    copy(f, copy_kept);
    active_after_output = f.term.selection.active;
  });
  // `clear` blanks the selected row.
  script.then([](Script::Frame&) { push_text("clear\r"); });
  script.add([](Script::Frame& f) {
    return screen_text(f.term.active_tab()->session).find("keep me") == std::string::npos;
  });
  script.idle(3);
  script.then([&](Script::Frame& f) { active_after_clear = f.term.selection.active; });
  script.shoot(cleared);
  // A program rewrites a selected row in place.
  script.then([](Script::Frame&) { push_text("printf 'keep me\\n'\r"); });
  script.add(shows("\nkeep me\n"));
  script.idle(2);
  script.then([&](Script::Frame& f) { select_row(f, "keep me"); });
  script.idle(1);
  script.then([](Script::Frame&) {
    SDL_SetClipboardText("(unchanged)");
    push_text("printf '\\033[2;1Hredrawn\\033[6;1H'\r");
  });
  script.add(shows("\nredrawn\n"));
  script.idle(3);
  script.then([&](Script::Frame& f) { active_after_redraw = f.term.selection.active; });
  script.shoot(redrawn);
  script.then([](Script::Frame&) { push_key(SDLK_c, KMOD_LCTRL | KMOD_LSHIFT); });
  script.then([&](Script::Frame& f) { copy(f, copy_after_redraw); });
  ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  if (const char* dir = std::getenv("QM_SHOT_DIR")) {
    std::string error;
    for (const auto& [shot, name] :
         {std::pair{&selected, "selection-made"}, std::pair{&cleared, "selection-after-clear"},
          std::pair{&redrawn, "selection-after-redraw"}})
      qmtest::write_png(std::string(dir) + "/" + name + ".png", shot->rgba, shot->width,
                        shot->height, error);
  }
  EXPECT_TRUE(active_after_output);
  EXPECT_EQ(copy_kept, "keep me");
  EXPECT_FALSE(active_after_clear);
  EXPECT_FALSE(active_after_redraw);
  EXPECT_EQ(copy_after_redraw, "(unchanged)");
}

// At a fractional UI scale the session's rows cover less than the pane (they
// are counted with the whole terminal scale). A view scrolled back drew later
// rows below its last screen row, down to the pane's bottom, where a press
// selected the last screen row instead: dragging over "30" there copied "17".
// Nothing is drawn below the last screen row.
TEST_F(InputWindow, AViewScrolledBackAtAFractionalScaleShowsOnlyItsRows) {
  ::setenv("KORVEL_UI_SCALE", "1.5", 1);
  PaneGeometry pane;
  qmtest::Screenshot shot;
  Script script;
  open_local_shell(script);
  script.then([](Script::Frame& f) {
    setting_row(f.model, "平滑滚动")->toggle = false;  // the view moves at once
    push_text("i=0; while [ $i -lt 200 ]; do echo row-$i; i=$((i+1)); done\r");
  });
  script.add([](Script::Frame& f) {
    return screen_text(f.term.active_tab()->session).find("row-199\n") != std::string::npos;
  });
  // Wheel notches over the pane until the view lies ten rows back.
  script.add([](Script::Frame& f) {
    if (f.term.active_tab()->scrollback_offset >= 10) return true;
    const PaneGeometry& p = f.term.metrics.pane;
    const int x = static_cast<int>((p.x + p.w / 2) * 1.5f), y = static_cast<int>((p.y + 40) * 1.5f);
    push_motion(x, y);
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = 1;
    e.wheel.preciseY = 1.0f;
    e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    SDL_PushEvent(&e);
    return false;
  });
  script.idle(2);
  script.then([&](Script::Frame& f) { pane = f.term.metrics.pane; });
  script.shoot(shot);
  script.idle(1);
  const int status = run_ui_shell_window(demo_state(), options, script.hooks());
  ::unsetenv("KORVEL_UI_SCALE");
  ASSERT_EQ(status, 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  ASSERT_GT(shot.width, 0);
  // The band of the pane below its last screen row, a row's height at least.
  const int left = static_cast<int>(std::ceil(pane.x * 1.5f)) + 1;
  const int right = static_cast<int>((pane.x + pane.w) * 1.5f) - 1;
  const int top = static_cast<int>(std::ceil(
                      (pane.y + static_cast<float>(pane.screen_rows) * pane.cell_h) * 1.5f)) +
                  1;
  const int bottom = static_cast<int>((pane.y + pane.h) * 1.5f) - 1;
  ASSERT_GT(bottom - top, static_cast<int>(pane.cell_h * 1.5f)) << "no room below the rows";
  const qmtest::Rgba ground = qmtest::pixel_at(shot.rgba, shot.width, left, top);
  int drawn = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) {
      const qmtest::Rgba p = qmtest::pixel_at(shot.rgba, shot.width, x, y);
      if (std::abs(p.r - ground.r) > 2 || std::abs(p.g - ground.g) > 2 ||
          std::abs(p.b - ground.b) > 2)
        ++drawn;
    }
  EXPECT_EQ(drawn, 0) << "pixels drawn below row " << pane.screen_rows;
}

// At UI scale 1.5 the window cannot be made smaller than the pages' smallest layout: a window
// sized to 720 x 480 pixels grows to 1080 x 720, so the hosts toolbar keeps its room.
TEST_F(InputWindow, TheSmallestWindowGrowsWithTheUiScale) {
  ::setenv("KORVEL_UI_SCALE", "1.5", 1);
  int min_w = 0, min_h = 0, w = 0, h = 0;
  Script script;
  script.idle(2);
  script.then([](Script::Frame& f) { SDL_SetWindowSize(f.window, 720, 480); });
  script.idle(3);
  script.then([&](Script::Frame& f) {
    SDL_GetWindowMinimumSize(f.window, &min_w, &min_h);
    SDL_GetWindowSize(f.window, &w, &h);
  });
  const int status = run_ui_shell_window(demo_state(), options, script.hooks());
  ::unsetenv("KORVEL_UI_SCALE");
  ASSERT_EQ(status, 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  EXPECT_EQ(min_w, 1080);
  EXPECT_EQ(min_h, 720);
  EXPECT_GE(w, 1080);
  EXPECT_GE(h, 720);
}

TEST_F(InputWindow, AChordTakenByTheWindowIsNotTyped) {
  std::string got, x_window;
  TerminalTab* tab = nullptr;
  bool settings_opened = false;
  std::int32_t split = 0;
  Script script;
  open_local_shell(script);
  start_key_sink(script, false);
  // Ctrl+, through the X server, which also types ",".
  script.then([&](Script::Frame& f) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(f.window, &info));
    x_window = std::to_string(info.info.x11.window);
    const std::string display = std::getenv("DISPLAY");
    qmtest::run_tool(display, {"xdotool", "windowfocus", "--sync", x_window});
    qmtest::run_tool(display, {"xdotool", "key", "ctrl+comma"});
  });
  script.add([&](Script::Frame& f) {
    settings_opened = f.model.state.settings_window_open;
    return settings_opened;
  });
  script.idle(3);
  end_key_sink(script, tab, got);
  // Ctrl+Alt+Shift+D is "⇧⌘D", Split horizontally.
  script.then([](Script::Frame&) { push_key(SDLK_d, KMOD_LCTRL | KMOD_LALT | KMOD_LSHIFT); });
  script.add([&](Script::Frame& f) {
    split = f.term.split.kind;
    return split != 0;
  });
  ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  EXPECT_TRUE(settings_opened);
  EXPECT_EQ(visible(got), "");
  EXPECT_EQ(split, 2);
}

// Control bytes typed through the X server go out once: X also types the "-"
// of Ctrl+minus (it has no control form of its own there), unlike the "/" of
// Ctrl+slash or the "[" of Ctrl+[.
TEST_F(InputWindow, ControlChordsThroughTheXServerSendOnlyTheirByte) {
  std::string got;
  TerminalTab* tab = nullptr;
  Script script;
  open_local_shell(script);
  start_key_sink(script, false);
  script.then([&](Script::Frame& f) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(f.window, &info));
    const std::string display = std::getenv("DISPLAY");
    qmtest::run_tool(display,
                     {"xdotool", "windowfocus", "--sync", std::to_string(info.info.x11.window)});
    qmtest::run_tool(display,
                     {"xdotool", "key", "ctrl+minus", "ctrl+slash", "ctrl+bracketleft", "x"});
  });
  script.add([&](Script::Frame&) {
    return qmtest::read_file(home.file("keys.bin")).find('x') != std::string::npos;
  });
  end_key_sink(script, tab, got);
  ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  EXPECT_EQ(visible(got), visible("\x1f\x1f\x1bx"));
}

// Keys that come in one batch after Esc all reach the session, in order:
// vim users type Esc and ":wq" faster than a frame. An Esc that closes a menu
// is used up by it, and what follows it reaches the session too: the frame
// still took the menu for open and dropped the rest of its batch.
TEST_F(InputWindow, KeysTypedRightAfterEscReachTheShellInOrder) {
  const struct {
    const char* name;
    bool menu_open;
    bool through_x;
    const char* sent;
  } cases[] = {
      {"pushed in one batch", false, false, "\x1b:wq\r\x1bx"},
      {"typed through X", false, true, "\x1b:wq\r\x1bx"},
      {"Esc closes the terminal menu first", true, false, ":wq\r\x1bx"},
      {"through X, Esc closes the terminal menu first", true, true, ":wq\r\x1bx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    TerminalTab* tab = nullptr;
    Script script;
    open_local_shell(script);
    start_key_sink(script, false);
    if (c.menu_open) {
      script.then([](Script::Frame& f) { f.model.state.terminal_menu_open = true; });
      script.add([](Script::Frame& f) { return f.model.modal_open; });
    }
    // Bounded: keys that never come show in what the sink got.
    std::chrono::steady_clock::time_point give_up{};
    script.then([&](Script::Frame& f) {
      give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      if (!c.through_x) {
        push_key(SDLK_ESCAPE);
        push_text(":wq");
        push_key(SDLK_RETURN);
        push_key(SDLK_ESCAPE);
        push_text("x");
        return;
      }
      SDL_SysWMinfo info;
      SDL_VERSION(&info.version);
      ASSERT_TRUE(SDL_GetWindowWMInfo(f.window, &info));
      const std::string display = std::getenv("DISPLAY");
      qmtest::run_tool(display,
                       {"xdotool", "windowfocus", "--sync", std::to_string(info.info.x11.window)});
      qmtest::run_tool(display, {"xdotool", "key", "--delay", "0", "Escape", "colon", "w", "q",
                                 "Return", "Escape", "x"});
    });
    script.add([&](Script::Frame&) {
      return qmtest::read_file(home.file("keys.bin")).find('x') != std::string::npos ||
             std::chrono::steady_clock::now() > give_up;
    });
    end_key_sink(script, tab, got);
    ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
    ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
    EXPECT_EQ(visible(got), visible(c.sent));
  }
}

// Typing through the X server under other keyboard layouts: German and
// Russian letters, and Ctrl chords. A Ctrl chord on a Cyrillic letter key is
// the chord of the Latin letter at its place: Ctrl+C under the Russian layout
// typed "с" instead of interrupting.
TEST_F(InputWindow, TextAndCtrlChordsReachTheShellUnderEveryLayout) {
  const struct {
    const char* layout;
    std::vector<std::vector<std::string>> tools;  // xdotool's arguments
    std::string bytes;
  } cases[] = {
      {"us", {{"key", "a", "ctrl+a"}}, "a\x01"},
      {"de", {{"type", "äöüß"}, {"key", "z", "ctrl+z"}}, "äöüßz\x1a"},
      {"ru",
       {{"type", "жд"},
        {"key", "ctrl+Cyrillic_es", "ctrl+Cyrillic_ef", "ctrl+Cyrillic_ha", "Cyrillic_ze"}},
       "жд\x03\x01\x1bз"},
  };
  const std::string display = std::getenv("DISPLAY");
  // The layout belongs to the suite's X server: the next test gets it back.
  struct Restore {
    std::string display;
    ~Restore() { qmtest::run_tool(display, {"setxkbmap", "us"}); }
  } restore{display};
  FILE* typist = nullptr;
  std::string want, got;
  TerminalTab* tab = nullptr;
  Script script;
  open_local_shell(script);
  start_key_sink(script, false);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    want += cases[i].bytes + "\r";
    script.then([&, i](Script::Frame& f) {
      SDL_SysWMinfo info;
      SDL_VERSION(&info.version);
      ASSERT_TRUE(SDL_GetWindowWMInfo(f.window, &info));
      qmtest::run_tool(display, {"setxkbmap", cases[i].layout});
      qmtest::run_tool(display,
                       {"xdotool", "windowfocus", "--sync", std::to_string(info.info.x11.window)});
    });
    // SDL reads the new layout from the server when it sees the change, so
    // the keys go only after it had a frame for that.
    script.idle(3);
    // The tool runs beside the frames: the window reads the keys as they
    // come, as it does from a person's keyboard.
    script.then([&, i](Script::Frame&) {
      std::string cmd = "export DISPLAY='" + display + "';";
      for (const std::vector<std::string>& args : cases[i].tools) {
        cmd += " xdotool";
        for (const std::string& a : args) cmd += " '" + a + "'";
        cmd += " && ";
      }
      cmd += "xdotool key Return";
      typist = ::popen(cmd.c_str(), "r");
      ASSERT_NE(typist, nullptr);
    });
    script.add([&, i](Script::Frame&) {
      const std::string bytes = qmtest::read_file(home.file("keys.bin"));
      if (static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\r')) != i + 1)
        return false;
      ::pclose(std::exchange(typist, nullptr));
      return true;
    });
  }
  end_key_sink(script, tab, got);
  const int run = run_ui_shell_window(demo_state(), options, script.hooks());
  if (typist) ::pclose(typist);
  ASSERT_EQ(run, 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  EXPECT_EQ(visible(got), visible(want));
}

// X types the character of many Ctrl chords too (Ctrl+. brings a ".", Ctrl+1
// a "1"). Each text field of the main window takes such a chord as a command
// and types none of it; they all did but the settings rows. The terminal
// session still gets the characters, as xterm sends them.
TEST_F(InputWindow, TheTextOfACtrlChordReachesNoFieldButTheTerminal) {
  const struct {
    const char* name;
    std::function<void(Script::Frame&)> open;
    std::function<std::string(Script::Frame&)> text;
  } fields[] = {
      {"host editor",
       [](Script::Frame& f) {
         f.model.state.page = UiPage::Hosts;
         f.model.begin_new_host();
       },
       [](Script::Frame& f) { return f.model.state.host_form.name; }},
      {"host search", [](Script::Frame& f) { f.model.state.page = UiPage::Hosts; },
       [](Script::Frame& f) { return f.model.state.host_query; }},
      {"forward remote host",
       [](Script::Frame& f) {
         UiShellState& s = f.model.state;
         s.page = UiPage::PortForwarding;
         s.forward_dialog_open = true;
         s.forward_draft_remote_host.clear();
         s.forward_focus = 1;
       },
       [](Script::Frame& f) { return f.model.state.forward_draft_remote_host; }},
      {"snippet label",
       [](Script::Frame& f) {
         f.model.state.page = UiPage::Snippets;
         f.model.state.snippet_sheet_open = true;
       },
       [](Script::Frame& f) { return f.model.state.snippet_label; }},
      {"known hosts filter",
       [](Script::Frame& f) {
         f.model.state.page = UiPage::KnownHosts;
         f.model.state.known_host_search_focused = true;
       },
       [](Script::Frame& f) { return f.model.state.known_host_query; }},
      {"key label",
       [](Script::Frame& f) {
         f.model.state.page = UiPage::Keychain;
         f.model.state.key_sheet_open = true;
       },
       [](Script::Frame& f) { return f.model.state.key_label; }},
      {"terminal find bar",
       [](Script::Frame& f) {
         f.model.state.page = static_cast<UiPage>(kPageTerminal);
         f.term.find.open = true;
       },
       [](Script::Frame& f) { return f.term.find.query; }},
  };
  const auto type_through_x = [](Script::Frame& f) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(f.window, &info));
    const std::string display = std::getenv("DISPLAY");
    qmtest::run_tool(display,
                     {"xdotool", "windowfocus", "--sync", std::to_string(info.info.x11.window)});
    qmtest::run_tool(display, {"xdotool", "key", "a", "ctrl+period", "ctrl+1", "ctrl+9", "b"});
  };
  std::vector<std::string> typed(std::size(fields));
  std::string got;
  TerminalTab* tab = nullptr;
  Script script;
  open_local_shell(script);
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    script.then([&, i](Script::Frame& f) { fields[i].open(f); });
    script.idle(1);
    script.then(type_through_x);
    script.add([&, i](Script::Frame& f) {
      typed[i] = fields[i].text(f);
      return typed[i].find('b') != std::string::npos;
    });
    script.then([](Script::Frame& f) {
      f.model.close_top_overlay();
      UiShellState& s = f.model.state;
      s.forward_dialog_open = s.snippet_sheet_open = s.key_sheet_open = false;
      s.known_host_search_focused = false;
      f.term.find.open = false;
    });
  }
  script.then([](Script::Frame& f) { f.model.state.page = static_cast<UiPage>(kPageTerminal); });
  start_key_sink(script, false);
  script.then(type_through_x);
  script.add([&](Script::Frame&) {
    return qmtest::read_file(home.file("keys.bin")).find('b') != std::string::npos;
  });
  end_key_sink(script, tab, got);
  ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  for (std::size_t i = 0; i < std::size(fields); ++i) EXPECT_EQ(typed[i], "ab") << fields[i].name;
  EXPECT_EQ(visible(got), "a.19b");
}

// The New snippet and Add key sheets keep every key they do not use: an
// arrow left to the page moved the focus ring off the sheet, and Enter then
// pressed what it had landed on (a side bar page, Cancel, New snippet), which
// threw the typing away. The window's own chords still pass: Ctrl+K leaves
// for the Hosts page.
TEST_F(InputWindow, ASheetKeepsTheKeysItDoesNotUse) {
  // The snippet sheet is opened as a person does, with a click on New snippet
  // (at 1280 x 800), which leaves that button focused.
  const struct {
    const char* name;
    UiPage page;
    std::function<void(UiShellModel&)> open;
    bool UiShellState::*open_flag;
    std::string UiShellState::*label;
    int click_x, click_y;  // 0: opened by the model
  } sheets[] = {
      {"snippet sheet", UiPage::Snippets, [](UiShellModel& m) { m.begin_new_snippet(); },
       &UiShellState::snippet_sheet_open, &UiShellState::snippet_label, 302, 83},
      {"key sheet", UiPage::Keychain, [](UiShellModel& m) { m.state.open_key_sheet(); },
       &UiShellState::key_sheet_open, &UiShellState::key_label, 0, 0},
  };
  struct Seen {
    UiPage page = UiPage::Hosts;
    bool open = false;
    std::string label;
    UiPage after_ctrl_k = UiPage::Snippets;
  };
  std::vector<Seen> seen(std::size(sheets));
  Script script;
  for (std::size_t i = 0; i < std::size(sheets); ++i) {
    script.then([&, i](Script::Frame& f) {
      f.model.state.page = sheets[i].page;
      if (sheets[i].click_x == 0) sheets[i].open(f.model);
    });
    script.idle(1);
    if (sheets[i].click_x != 0) {
      script.then([&, i](Script::Frame&) {
        push_motion(sheets[i].click_x, sheets[i].click_y);
        push_click(sheets[i].click_x, sheets[i].click_y);
      });
      script.add([&, i](Script::Frame& f) { return f.model.state.*sheets[i].open_flag; });
    }
    script.then([](Script::Frame&) { push_text("lbl"); });
    // One key a frame: the page takes one navigation key a frame.
    for (SDL_Keycode k : {SDLK_DOWN, SDLK_RETURN, SDLK_UP, SDLK_RETURN, SDLK_LEFT, SDLK_RETURN,
                          SDLK_RIGHT, SDLK_RETURN})
      script.then([k](Script::Frame&) { push_key(k); });
    script.idle(1);
    script.then([&, i](Script::Frame& f) {
      seen[i].page = f.model.state.page;
      seen[i].open = f.model.state.*sheets[i].open_flag;
      seen[i].label = f.model.state.*sheets[i].label;
      f.model.state.page = sheets[i].page;
      sheets[i].open(f.model);
    });
    script.then([](Script::Frame&) { push_key(SDLK_k, KMOD_LCTRL); });
    script.then([&, i](Script::Frame& f) {
      seen[i].after_ctrl_k = f.model.state.page;
      f.model.state.*sheets[i].open_flag = false;
    });
  }
  ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  for (std::size_t i = 0; i < std::size(sheets); ++i) {
    EXPECT_EQ(seen[i].page, sheets[i].page) << sheets[i].name;
    EXPECT_TRUE(seen[i].open) << sheets[i].name;
    EXPECT_EQ(seen[i].label, "lbl") << sheets[i].name;
    EXPECT_EQ(seen[i].after_ctrl_k, UiPage::Hosts) << sheets[i].name;
  }
}

// With the view split, the divider between the panes moves the split (both
// shells get their new size) without taking the focus from the active pane,
// and the terminal's right-click menu offers "Close Split", which ends the
// split and keeps the pane's shell as a tab.
TEST_F(InputWindow, TheDividerAndTheTerminalMenuActOnAnOpenSplit) {
  UiRect pane, first, second;
  int cols_before = 0, cols_after = 0, second_before = 0, second_after = 0;
  std::size_t tabs_after = 0;
  std::int32_t split_after = -1, first_tab = -1, active_after_drag = -1;
  int waited = 0;
  std::vector<TerminalMenuRow> rows;
  auto centre = [](const TerminalMenuRow& r) {
    return std::pair<int, int>{static_cast<int>(r.x + r.w / 2), static_cast<int>(r.y + r.h / 2)};
  };
  Script script;
  open_local_shell(script);
  script.then([](Script::Frame&) { push_key(SDLK_d, KMOD_LCTRL | KMOD_LSHIFT); });
  script.add([&](Script::Frame& f) {
    if (f.term.split.kind != 1) return false;
    pane = f.model.terminal_rect;
    split_pane_rect(pane, 1, first, second, 0.5f);
    cols_before = f.term.tabs[static_cast<std::size_t>(f.term.split.first)]->session.cols();
    second_before = f.term.tabs[static_cast<std::size_t>(f.term.split.second)]->session.cols();
    first_tab = f.term.split.first;
    return true;
  });
  script.idle(2);
  // Drag the divider (in the gap between the panes) to a third of the width.
  script.then([&](Script::Frame&) {
    const int gap_x = static_cast<int>(first.x + first.w + 3.0f);
    const int y = static_cast<int>(pane.y + pane.h / 2);
    push_motion(gap_x, y);
    termtest::push_button(true, gap_x, y, 1);
  });
  script.then([&](Script::Frame&) {
    push_motion(static_cast<int>(pane.x + pane.w / 3), static_cast<int>(pane.y + pane.h / 2));
  });
  script.idle(2);
  script.then([&](Script::Frame&) {
    termtest::push_button(false, static_cast<int>(pane.x + pane.w / 3),
                          static_cast<int>(pane.y + pane.h / 2), 1);
  });
  script.idle(3);
  script.then([&](Script::Frame& f) {
    cols_after = f.term.tabs[static_cast<std::size_t>(f.term.split.first)]->session.cols();
    second_after = f.term.tabs[static_cast<std::size_t>(f.term.split.second)]->session.cols();
    active_after_drag = f.term.active;
  });
  // Right-click near the top of the first pane, then "Close Split".
  script.then([&](Script::Frame&) {
    right_click(static_cast<int>(pane.x + 40), static_cast<int>(pane.y + 40));
  });
  script.add([&](Script::Frame& f) {
    if (!f.model.state.terminal_menu_open) return false;
    TerminalMenuState menu;
    menu.split_kind = 1;
    place_terminal_menu(f.model.state.terminal_menu_x, f.model.state.terminal_menu_y,
                        UiRect{0, 0, pane.x + pane.w, pane.y + pane.h}, menu, rows);
    return true;
  });
  script.then([&](Script::Frame&) {
    for (const TerminalMenuRow& r : rows) {
      if (r.kind != 12) continue;
      push_motion(centre(r).first, centre(r).second);
      push_click(centre(r).first, centre(r).second);
    }
  });
  script.add([&](Script::Frame& f) {
    split_after = f.term.split.kind;
    tabs_after = f.term.tabs.size();
    return split_after == 0 || ++waited > 20;
  });
  ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  EXPECT_LT(cols_after, cols_before * 3 / 4) << "the first pane keeps its width";
  EXPECT_GT(second_after, second_before + cols_before / 4) << "the second pane keeps its width";
  EXPECT_EQ(active_after_drag, first_tab) << "grabbing the divider moved the focus";
  EXPECT_EQ(split_after, 0) << "the menu did not close the split";
  EXPECT_EQ(tabs_after, 2u);
}

// The terminal menu acts on the pane it was opened over: a right click into
// the pane of a split that has not the focus gives it the focus, so that the
// menu's Paste types into that pane's shell and not into the one beside it.
TEST_F(InputWindow, TheTerminalMenuOfTheOtherSplitPanePastesIntoThatPane) {
  UiRect first, second;
  std::int32_t first_tab = -1, second_tab = -1, active_at_menu = -1;
  std::string first_screen, second_screen;
  std::vector<TerminalMenuRow> rows;
  int waited = 0;
  Script script;
  open_local_shell(script);
  script.then([](Script::Frame&) { push_key(SDLK_d, KMOD_LCTRL | KMOD_LSHIFT); });
  script.add([&](Script::Frame& f) {
    if (f.term.split.kind != 1) return false;
    TerminalTab& other = *f.term.tabs[static_cast<std::size_t>(f.term.split.second)];
    if (!other.session.is_connected()) return false;
    split_pane_rect(f.model.terminal_rect, 1, first, second, f.term.split.ratio);
    first_tab = f.term.split.first;
    second_tab = f.term.split.second;
    return f.term.active == first_tab;
  });
  script.then([&](Script::Frame&) {
    // The quotes keep the typed line from reading as the command's output.
    SDL_SetClipboardText("echo PASTED''HERE\n");
    right_click(static_cast<int>(second.x + second.w / 3), static_cast<int>(second.y + 60));
  });
  script.add([&](Script::Frame& f) {
    if (!f.model.state.terminal_menu_open) return false;
    active_at_menu = f.term.active;
    TerminalMenuState menu;
    menu.split_kind = 1;
    place_terminal_menu(f.model.state.terminal_menu_x, f.model.state.terminal_menu_y,
                        UiRect{0, 0, f.term.layout_w, f.term.layout_h}, menu, rows);
    return true;
  });
  script.then([&](Script::Frame&) {
    for (const TerminalMenuRow& r : rows) {
      if (r.kind != 1) continue;  // Paste
      const int x = static_cast<int>(r.x + r.w / 2), y = static_cast<int>(r.y + r.h / 2);
      push_motion(x, y);
      push_click(x, y);
    }
  });
  script.add([&](Script::Frame& f) {
    first_screen = screen_text(f.term.tabs[static_cast<std::size_t>(first_tab)]->session);
    second_screen = screen_text(f.term.tabs[static_cast<std::size_t>(second_tab)]->session);
    const bool ran = first_screen.find("\nPASTEDHERE") != std::string::npos ||
                     second_screen.find("\nPASTEDHERE") != std::string::npos;
    return ran || ++waited > 300;
  });
  ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  EXPECT_EQ(active_at_menu, second_tab) << "the right click left the focus in the other pane";
  EXPECT_NE(second_screen.find("\nPASTEDHERE"), std::string::npos) << second_screen;
  EXPECT_EQ(first_screen.find("PASTED"), std::string::npos) << first_screen;
}

// A split stays set up while another tab is brought to the front (here by the
// focus request that the history page leaves for a live row): that tab fills
// the page alone, and a click in its terminal, where a pane of the split would
// lie, stays on it instead of bringing back the split and its pane.
TEST_F(InputWindow, AClickOnATabShownAloneKeepsItWhileASplitWaitsBehindIt) {
  std::uint64_t alone_id = 0;
  std::int32_t split_first = -1, active_after_click = -1, active_before_click = -1;
  UiRect first, second;
  Script script;
  open_local_shell(script);
  script.then([&](Script::Frame& f) { alone_id = f.term.active_tab()->id; });
  // A second shell beside the first as a tab of its own (split, then "Close
  // Split" leaves the pane's shell as a tab), brought to the front ...
  script.then([](Script::Frame&) { push_key(SDLK_d, KMOD_LCTRL | KMOD_LSHIFT); });
  script.add([](Script::Frame& f) { return f.term.split.kind == 1; });
  script.then([](Script::Frame& f) { f.model.pending_close_split = true; });
  script.add([](Script::Frame& f) { return f.term.split.kind == 0; });
  script.then([](Script::Frame& f) { f.model.pending_select_tab = 1; });
  script.add([](Script::Frame& f) { return f.term.active == 1; });
  // ... and split in turn: the split holds the second and a third shell.
  script.then([](Script::Frame&) { push_key(SDLK_d, KMOD_LCTRL | KMOD_LSHIFT); });
  script.add([&](Script::Frame& f) {
    if (f.term.split.kind != 1) return false;
    split_first = f.term.split.first;
    split_pane_rect(f.model.terminal_rect, 1, first, second, f.term.split.ratio);
    return true;
  });
  script.then([&](Script::Frame& f) { f.model.pending_focus_tab = alone_id; });
  script.add([&](Script::Frame& f) {
    const TerminalTab* tab = f.term.active_tab();
    if (!tab || tab->id != alone_id) return false;
    active_before_click = f.term.active;
    return true;
  });
  script.idle(2);
  script.then([&](Script::Frame&) {
    const int x = static_cast<int>(first.x + first.w / 2);
    const int y = static_cast<int>(first.y + first.h / 2);
    push_motion(x, y);
    push_click(x, y);
  });
  script.idle(3);
  script.then([&](Script::Frame& f) { active_after_click = f.term.active; });
  ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  ASSERT_EQ(split_first, 1);
  ASSERT_EQ(active_before_click, 0);
  EXPECT_EQ(active_after_click, 0) << "the click brought the split's pane to the front";
}

TEST_F(InputWindow, OneWheelNotchScrollsTheHostGridAndTheGroupPopover) {
  UiShellState state = demo_state();
  std::vector<core::SavedSession> hosts;
  for (int i = 0; i < 40; ++i) {
    core::SavedSession h;
    h.id = "H" + std::to_string(i);
    h.name = "host " + std::to_string(i);
    h.host = "127.0.0.1";
    h.port = 1;
    h.group = "group " + std::to_string(i);
    hosts.push_back(h);
  }
  state.hosts = core::make_session_items(hosts);
  state.page = UiPage::Hosts;
  // scroll values seen after one notch down: grid (smooth off, on), popover.
  float grid_off = 0, grid_on = 0, popover = 0;
  auto notch = [](int x, int y) {
    push_motion(x, y);
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = -1;
    e.wheel.preciseY = -1.0f;
    e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    SDL_PushEvent(&e);
  };
  Script script;
  for (const bool smooth : {false, true}) {
    script.then([smooth, &notch](Script::Frame& f) {
      f.model.state.host_scroll = f.model.state.host_scroll_target = 0;
      setting_row(f.model, "平滑滚动")->toggle = smooth;
      notch(640, 400);
    });
    script.idle(1);
    script.then([smooth, &grid_off, &grid_on](Script::Frame& f) {
      (smooth ? grid_on : grid_off) = f.model.state.host_scroll_target;
    });
  }
  script.then([](Script::Frame& f) { f.model.state.group_filter_menu_open = true; });
  script.idle(1);
  script.then([&notch](Script::Frame&) { notch(1140, 400); });
  script.idle(1);
  script.then([&](Script::Frame& f) { popover = f.model.state.group_menu_scroll_target; });
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  // A notch is 12 px per line at the minimum step of 3 lines, plus the eased
  // part: 37 px each time.
  EXPECT_FLOAT_EQ(grid_off, 37);
  EXPECT_FLOAT_EQ(grid_on, 37);
  EXPECT_FLOAT_EQ(popover, 37);
}

TEST_F(InputWindow, EscAndEnterGoToTheOverlayAboveThePathField) {
  UiShellState state = demo_state();
  state.page = UiPage::FileTransfer;
  bool esc_dialog = true, esc_field = false, enter_field = false, last_esc_field = true;
  std::string enter_path = "unset";
  Script script;
  auto open_both = [](Script::Frame& f) {
    UiShellState& s = f.model.state;
    s.pane_path_popover = 1;
    s.pane_field_text = "/tmp";
    s.pane_field_caret = 4;
    f.model.path_edit_touched = true;
    s.conflict_dialog_open = true;
  };
  script.then(open_both);
  script.idle(1);
  script.then([](Script::Frame&) { push_key(SDLK_ESCAPE); });
  script.then([&](Script::Frame& f) {
    esc_dialog = f.model.state.conflict_dialog_open;
    esc_field = f.model.state.pane_path_popover == 1;
  });
  script.then(open_both);
  script.idle(1);
  script.then([](Script::Frame&) { push_key(SDLK_RETURN); });
  script.then([&](Script::Frame& f) {
    enter_field = f.model.state.pane_path_popover == 1;
    enter_path = f.model.pending_right_pane_path;
    f.model.state.conflict_dialog_open = false;
  });
  // With nothing above it, Esc closes the field.
  script.then([](Script::Frame&) { push_key(SDLK_ESCAPE); });
  script.then([&](Script::Frame& f) { last_esc_field = f.model.state.pane_path_popover == 1; });
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  EXPECT_FALSE(esc_dialog) << "Esc left the conflict dialog open";
  EXPECT_TRUE(esc_field) << "Esc closed the path field under the dialog";
  EXPECT_TRUE(enter_field) << "Enter submitted the path field under the dialog";
  EXPECT_EQ(enter_path, "");
  EXPECT_FALSE(last_esc_field);
}

// The box around the pixels that differ between two frames; empty when none.
struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  bool empty() const { return x1 < 0; }
  int w() const { return empty() ? 0 : x1 - x0 + 1; }
  int h() const { return empty() ? 0 : y1 - y0 + 1; }
};
Box changed_box(const qmtest::Screenshot& a, const qmtest::Screenshot& b) {
  Box box;
  if (a.rgba.size() != b.rgba.size()) return box;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 4;
      if (a.rgba[i] == b.rgba[i] && a.rgba[i + 1] == b.rgba[i + 1] &&
          a.rgba[i + 2] == b.rgba[i + 2])
        continue;
      box.x0 = std::min(box.x0, x);
      box.y0 = std::min(box.y0, y);
      box.x1 = std::max(box.x1, x);
      box.y1 = std::max(box.y1, y);
    }
  }
  return box;
}

TEST_F(InputWindow, AfterTabOnlyTheFocusedControlShowsAFocusRing) {
  struct Dialog {
    const char* name;
    std::function<void(UiShellState&)> open, close;
  };
  const std::vector<Dialog> dialogs = {
      {"conflict dialog", [](UiShellState& s) { s.conflict_dialog_open = true; },
       [](UiShellState& s) { s.conflict_dialog_open = false; }},
      {"serial sheet",
       [](UiShellState& s) {
         s.serial_ports = {"/dev/ttyS0", "/dev/ttyUSB0"};
         s.serial_dialog_open = true;
       },
       [](UiShellState& s) { s.serial_dialog_open = false; }},
      {"permissions sheet", [](UiShellState& s) { s.permissions_open = true; },
       [](UiShellState& s) { s.permissions_open = false; }},
  };
  constexpr int kTabs = 8;
  std::vector<qmtest::Screenshot> before(dialogs.size());
  std::vector<std::vector<qmtest::Screenshot>> after(dialogs.size(),
                                                     std::vector<qmtest::Screenshot>(kTabs));
  UiShellState state = demo_state();
  state.page = UiPage::FileTransfer;
  Script script;
  for (std::size_t d = 0; d < dialogs.size(); ++d) {
    script.then([&, d](Script::Frame& f) { dialogs[d].open(f.model.state); });
    script.idle(2);
    script.shoot(before[d]);
    for (int t = 0; t < kTabs; ++t) {
      script.then([](Script::Frame&) { push_key(SDLK_TAB); });
      script.shoot(after[d][static_cast<std::size_t>(t)]);
    }
    // A click elsewhere hides the rings again for the next dialog.
    script.then([&, d](Script::Frame& f) { dialogs[d].close(f.model.state); });
    script.then([](Script::Frame&) { push_click(5, 795); });
    script.idle(2);
  }
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  for (std::size_t d = 0; d < dialogs.size(); ++d) {
    int rings = 0;
    for (int t = 0; t < kTabs; ++t) {
      const Box box = changed_box(before[d], after[d][static_cast<std::size_t>(t)]);
      if (box.empty()) continue;
      ++rings;
      // One control: a button, a chip, a toggle or a port row with its ring.
      EXPECT_LE(box.h(), 50) << dialogs[d].name << " after " << t + 1 << " Tab: " << box.w() << "x"
                             << box.h() << " at " << box.x0 << "," << box.y0;
      EXPECT_LE(box.w(), 430) << dialogs[d].name << " after " << t + 1 << " Tab";
    }
    EXPECT_GT(rings, 0) << dialogs[d].name << ": no ring after " << kTabs << " Tab presses";
  }
}

TEST_F(InputWindow, TheHostSearchTakesKeysOnlyWithNothingOpenAboveIt) {
  UiShellState state = demo_state();
  state.page = UiPage::Hosts;
  // Menus and sheets the tab bar opens over the Hosts page.
  const struct {
    const char* name;
    bool UiShellState::*open;
  } overlays[] = {{"tab menu", &UiShellState::tab_menu_open},
                  {"appearance popover", &UiShellState::appearance_open},
                  {"update sheet", &UiShellState::update_sheet_open}};
  struct Seen {
    std::string typed_under, after_esc;
    bool open_after_esc = true;
  };
  std::vector<Seen> seen(std::size(overlays));
  std::string after_paste, after_last_esc = "unset";
  Script script;
  for (std::size_t i = 0; i < std::size(overlays); ++i) {
    const auto flag = overlays[i].open;
    script.then([flag](Script::Frame& f) {
      f.model.state.host_query = "web";
      f.model.state.*flag = true;
    });
    script.idle(1);
    script.then([](Script::Frame&) {
      push_text("x");
      push_key(SDLK_BACKSPACE);
      push_key(SDLK_BACKSPACE);
    });
    script.then([&seen, i](Script::Frame& f) { seen[i].typed_under = f.model.state.host_query; });
    script.then([](Script::Frame&) { push_key(SDLK_ESCAPE); });
    script.then([&seen, i, flag](Script::Frame& f) {
      seen[i].after_esc = f.model.state.host_query;
      seen[i].open_after_esc = f.model.state.*flag;
      f.model.state.*flag = false;
    });
  }
  // With nothing above it the search takes a paste, without its tab and line
  // end, and Esc empties it.
  script.then([](Script::Frame& f) {
    f.model.state.host_query = "web";
    SDL_SetClipboardText("-db\t01\r\n");
    push_key(SDLK_v, KMOD_LCTRL);
  });
  script.then([&](Script::Frame& f) { after_paste = f.model.state.host_query; });
  script.then([](Script::Frame&) { push_key(SDLK_ESCAPE); });
  script.then([&](Script::Frame& f) { after_last_esc = f.model.state.host_query; });
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  for (std::size_t i = 0; i < std::size(overlays); ++i) {
    EXPECT_EQ(seen[i].typed_under, "web") << overlays[i].name;
    EXPECT_EQ(seen[i].after_esc, "web") << overlays[i].name;
    EXPECT_FALSE(seen[i].open_after_esc) << overlays[i].name << " stayed open after Esc";
  }
  EXPECT_EQ(after_paste, "web-db01");
  EXPECT_EQ(after_last_esc, "");
}

TEST_F(InputWindow, TextTypedRightAfterAClickLandsInTheClickedField) {
  UiShellState state = demo_state();
  state.page = UiPage::Hosts;
  std::string name, host;
  Script script;
  script.then([](Script::Frame& f) { f.model.begin_new_host(); });
  script.idle(2);
  // The name field has the focus; the host field lies below it (the sheet is
  // centred at 760 x 500: rows from x 468, the host box at y 360..392).
  script.then([](Script::Frame&) { push_text("Bravo1"); });
  script.then([](Script::Frame&) {
    push_click(600, 376);
    push_text("127.0.0.1");
  });
  script.idle(3);
  script.then([&](Script::Frame& f) {
    name = f.model.state.host_form.name;
    host = f.model.state.host_form.host;
  });
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  EXPECT_EQ(name, "Bravo1");
  EXPECT_EQ(host, "127.0.0.1");
}

}  // namespace

// An input method's composition in progress (SDL_TEXTEDITING) is drawn at the
// terminal's cursor; its commit (SDL_TEXTINPUT) ends it, whichever field takes
// the committed text. A composition that outlived its commit stayed drawn
// over the terminal until something was typed there. A composition in the
// settings window is that window's: the terminal never shows it.
void push_composition(SDL_Window* window, const std::string& text) {
  SDL_Event e{};
  if (text.size() < sizeof e.edit.text) {
    e.type = SDL_TEXTEDITING;
    e.edit.windowID = SDL_GetWindowID(window);
    std::snprintf(e.edit.text, sizeof e.edit.text, "%s", text.c_str());
    e.edit.length = static_cast<Sint32>(text.size());
  } else {
    // What SDL sends for a longer composition: the receiver frees the text.
    e.type = SDL_TEXTEDITING_EXT;
    e.editExt.windowID = SDL_GetWindowID(window);
    e.editExt.text = SDL_strdup(text.c_str());
    e.editExt.length = static_cast<Sint32>(text.size());
  }
  SDL_PushEvent(&e);
}

void push_commit(SDL_Window* window, const std::string& text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  e.text.windowID = SDL_GetWindowID(window);
  std::snprintf(e.text.text, sizeof e.text.text, "%s", text.c_str());
  SDL_PushEvent(&e);
}

TEST_F(InputWindow, ACompositionEndsWithItsCommitWhicheverFieldTakesIt) {
  const std::string long_pinyin = "zhong'hua'ren'min'gong'he'guo'wan'sui";  // > 31 bytes
  std::string got, composing;
  TerminalTab* tab = nullptr;
  std::vector<std::pair<std::string, std::string>> left;  // field, composition left on the tab
  Script script;
  open_local_shell(script);
  start_key_sink(script, false);
  // In the terminal: nothing reaches the shell while composing; the commit once.
  script.then([](Script::Frame& f) {
    push_composition(f.window, "ni");
    push_composition(f.window, "ni'hao");
  });
  script.then([&](Script::Frame& f) {
    composing = f.term.active_tab()->ime_text;
    push_commit(f.window, "你好");
    push_composition(f.window, "");
  });
  end_key_sink(script, tab, got);
  std::string after_commit = "(not seen)";
  script.then([&](Script::Frame& f) { after_commit = f.term.active_tab()->ime_text; });

  // Fields beside the terminal that take the commit themselves.
  const struct {
    const char* name;
    std::function<void(UiShellState&, bool)> open;
  } fields[] = {
      {"known hosts filter",
       [](UiShellState& s, bool on) {
         s.page = UiPage::KnownHosts;
         s.known_host_search_focused = on;
       }},
      {"snippet label",
       [](UiShellState& s, bool on) {
         s.page = UiPage::Snippets;
         s.snippet_sheet_open = on;
         s.snippet_focus = 0;
       }},
      {"snippet script",
       [](UiShellState& s, bool on) {
         s.page = UiPage::Snippets;
         s.snippet_sheet_open = on;
         s.snippet_focus = 1;
       }},
  };
  for (const auto& field : fields) {
    script.then([&field](Script::Frame& f) {
      field.open(f.model.state, true);
      push_composition(f.window, "zhong");
      push_commit(f.window, "中");
    });
    script.then([&field, &left](Script::Frame& f) {
      left.emplace_back(field.name, f.term.active_tab()->ime_text);
      field.open(f.model.state, false);
      f.model.state.page = static_cast<UiPage>(kPageTerminal);
    });
  }

  // The settings window's own composition, short and long.
  SDL_Window* settings = nullptr;
  script.then([](Script::Frame& f) { f.model.open_settings(); });
  script.add([&](Script::Frame&) {
    for (Uint32 id = 1; id < 16 && !settings; ++id)
      if (SDL_Window* w = SDL_GetWindowFromID(id);
          w && std::string(SDL_GetWindowTitle(w)) == "设置")
        settings = w;
    return settings != nullptr;
  });
  script.then([&](Script::Frame&) {
    push_composition(settings, "she");
    push_composition(settings, long_pinyin);
  });
  script.then([&](Script::Frame& f) {
    left.emplace_back("settings window", f.term.active_tab()->ime_text);
    push_commit(settings, "设置");
    f.model.state.settings_window_open = false;
  });
  script.idle(2);

  ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  EXPECT_EQ(composing, "ni'hao");
  EXPECT_EQ(got, "你好");
  EXPECT_EQ(after_commit, "");
  ASSERT_EQ(left.size(), 4u);
  for (const auto& [field, text] : left) EXPECT_EQ(text, "") << field;
}

// SDL2 has one input-method area for the process. With the settings window
// open on a text row, the candidate window follows the window that has the
// keyboard: the row's caret while the settings window has it, the terminal's
// cursor again once the main window has it back.
TEST_F(InputWindow, TheInputMethodAreaFollowsTheWindowWithTheKeyboard) {
  SDL_Window* settings = nullptr;
  SDL_Rect in_settings{}, in_main{}, terminal_area{};
  Script script;
  open_local_shell(script);
  script.then([](Script::Frame& f) {
    auto& rows = f.model.state.settings;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].kind != core::SettingKind::Text || rows[i].section == 99) continue;
      f.model.open_settings_at(rows[i].section);
      f.model.focused_setting_row = static_cast<std::int32_t>(i);
      f.model.setting_edit = {};
      f.model.setting_edit.caret = static_cast<std::int32_t>(rows[i].value.size());
      return;
    }
    FAIL() << "no text row in the settings";
  });
  script.add([&](Script::Frame&) {
    for (Uint32 id = 1; id < 16 && !settings; ++id)
      if (SDL_Window* w = SDL_GetWindowFromID(id);
          w && std::string(SDL_GetWindowTitle(w)) == "设置")
        settings = w;
    if (settings) SDL_SetWindowInputFocus(settings);
    return settings != nullptr;
  });
  script.add([&](Script::Frame&) {
    if (!(SDL_GetWindowFlags(settings) & SDL_WINDOW_INPUT_FOCUS)) return false;
    in_settings = last_text_input_area();
    return in_settings.w > 0;
  });
  script.then([](Script::Frame& f) { SDL_SetWindowInputFocus(f.window); });
  script.add([](Script::Frame& f) {
    return (SDL_GetWindowFlags(f.window) & SDL_WINDOW_INPUT_FOCUS) != 0;
  });
  script.idle(2);
  script.then([&](Script::Frame& f) {
    in_main = last_text_input_area();
    int w = 0, h = 0;
    SDL_GetWindowSize(f.window, &w, &h);
    terminal_area =
        ime_area_pixels(composition_rect(f.term),
                        f.term.layout_w > 0 ? static_cast<float>(w) / f.term.layout_w : 1.0f);
    f.model.state.settings_window_open = false;
  });
  script.idle(2);

  ASSERT_EQ(run_ui_shell_window(demo_state(), options, script.hooks()), 0);
  ASSERT_EQ(script.next, script.steps.size()) << "the script stopped at step " << script.next;
  const auto same = [](const SDL_Rect& a, const SDL_Rect& b) {
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
  };
  EXPECT_FALSE(same(in_settings, terminal_area));
  EXPECT_TRUE(same(in_main, terminal_area))
      << in_main.x << "," << in_main.y << " " << in_main.w << "x" << in_main.h << " want "
      << terminal_area.x << "," << terminal_area.y << " " << terminal_area.w << "x"
      << terminal_area.h;
}
