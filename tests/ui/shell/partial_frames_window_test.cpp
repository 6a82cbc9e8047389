// The real window in this process under its own Xvfb, on the terminal page with
// a local shell, typed into with input events: a frame in which only terminal
// rows changed redraws and shows only those rows, and what the X server holds
// for the window afterwards is, pixel for pixel, what a full redraw of the same
// state shows. A change outside the terminal's rows (a tab's title) takes a
// full frame.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/core/ui_language.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/ui/shell/terminal_window_test_util.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"
// Includes Xlib: last.
#include "tests/ui/shell/server_picture.h"

namespace {

using namespace korvel;
using namespace korvel::ui;
using namespace termtest;

using Clock = std::chrono::steady_clock;
using qmtest::first_difference;
using qmtest::grab_window;
using qmtest::save_picture;
using qmtest::ServerPicture;

// Frames in a row without a present that count as the window being at rest.
constexpr int kQuietFrames = 40;

class PartialFramesWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("PS1", "$ ", 1);
    ::unsetenv("KORVEL_SESSION_LOG");
    core::set_ui_language(core::UiLanguageEnglish);
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    options.frame_limit = 50000000;  // an upper bound; the test quits when it is done
  }

  qmtest::TempHome home;
  UiShellWindowOptions options;
};

// What a step must be shown with besides the right pixels.
enum class Expect {
  Any,  // a first glyph in the terminal font changes the font's state: anything goes
  RowsOnly,  // nothing but terminal rows changed: partial frames only, a row or two high
  FullFirst,  // something beyond the rows changed: the first frame is drawn whole
};

// One step of typing: the input it sends, the screen text that tells it was
// handled, and how it must be shown.
struct Step {
  const char* name;
  std::function<void(TerminalTab&)> act;
  std::function<bool(const std::string&)> done;  // the screen once the step is handled
  Expect expect;
  // For RowsOnly: the widest partial present in cells (0: a whole row may
  // be redrawn). A few typed or erased characters redraw only their cells and
  // the cursor's, not the row.
  int widest_cells = 0;
};

struct StepResult {
  std::string name;
  int partial = 0, full = 0;  // presents while the step was shown
  int tallest_partial = 0;  // pixel rows of the tallest partial present
  int widest_partial = 0;  // pixel columns of the widest partial present
  bool first_present_full = false;
  std::string difference;  // where the shown picture differs from a full redraw
};

TEST_F(PartialFramesWindow, ChangedRowsAloneReachTheScreenAsAFullRedrawWould) {
  const std::string long_line(200, 'w');
  auto has = [](std::string text) {
    return [text](const std::string& screen) { return screen.find(text) != std::string::npos; };
  };
  const std::vector<Step> steps = {
      // Every glyph typed later drawn once, and erased again.
      {"first glyphs", [](TerminalTab&) { push_text("abcxyzw"); }, has("$ abcxyzw"), Expect::Any},
      {"erased",
       [](TerminalTab&) {
         for (int i = 0; i < 7; ++i) push_key(SDLK_BACKSPACE);
       },
       has("$\n"), Expect::RowsOnly},
      {"echo", [](TerminalTab&) { push_text("abc"); }, has("$ abc"), Expect::RowsOnly, 4},
      {"backspace",
       [](TerminalTab&) {
         push_key(SDLK_BACKSPACE);
         push_key(SDLK_BACKSPACE);
       },
       [](const std::string& screen) {
         return screen.find("$ abc") == std::string::npos &&
                screen.find("$ a\n") != std::string::npos;
       },
       Expect::RowsOnly, 3},
      {"echo again", [](TerminalTab&) { push_text("xyz"); }, has("$ axyz\n"), Expect::RowsOnly, 4},
      // Past the last column: the echo goes on in the next row.
      {"line wrap", [&](TerminalTab&) { push_text(long_line); }, has("\nwwwwwwwwww"),
       Expect::RowsOnly},
      // The prompt on the last row, with a command typed: the Return's own
      // echo scrolls, so the step's first change is beyond the rows (were the
      // echo of a command its first change, that frame would rightly be
      // partial, and whether one falls between echo and output is timing).
      {"screen filled",
       [](TerminalTab&) {
         push_key(SDLK_RETURN);
         push_text("seq 1 200\r");
       },
       has("\n200\n$"), Expect::Any},
      {"command typed on the last row", [](TerminalTab&) { push_text("seq 1 70"); },
       has("\n$ seq 1 70"), Expect::Any},
      {"scroll", [](TerminalTab&) { push_key(SDLK_RETURN); }, has("\n70\n"), Expect::FullFirst},
      {"tab title and echo",
       [](TerminalTab& tab) {
         tab.name = "QM partial title";
         push_text("q");
       },
       has("$ q"), Expect::FullFirst},
  };

  enum class Stage { Open, Prompt, Rest, Acting, Shown, Exposed, Done };
  Stage stage = Stage::Open;
  std::size_t step = 0;
  int quiet = 0;
  bool exposed_full = false;
  ServerPicture shown;
  std::vector<StepResult> results;
  StepResult current;
  bool counting = false, awaiting_first = false, seen_done = false;
  std::string screen;
  SDL_Window* sdl_window = nullptr;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  int cell_h = 16, cell_w = 8;

  ShellWindowHooks hooks;
  hooks.skip_unchanged_frames = true;
  hooks.after_present = [&](std::int32_t, bool partial, int, int, int w, int h) {
    quiet = 0;
    if (stage == Stage::Exposed && !partial) exposed_full = true;
    if (!counting) return;
    if (awaiting_first) {
      current.first_present_full = !partial;
      awaiting_first = false;
    }
    if (partial) {
      ++current.partial;
      current.tallest_partial = std::max(current.tallest_partial, h);
      current.widest_partial = std::max(current.widest_partial, w);
    } else {
      ++current.full;
    }
  };
  hooks.after_events = [&](SDL_Window* w, std::int32_t) {
    sdl_window = w;
    if (stage == Stage::Done || Clock::now() > deadline) push_quit();
  };
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    // A status toast expiring between the two pictures compared would differ.
    model.toast_since = {};
    TerminalTab* tab = t.active_tab();
    cell_h = t.cell_h;
    cell_w = t.cell_w;
    ++quiet;  // reset by a present later in this frame
    const bool at_rest = quiet > kQuietFrames;
    if (tab) screen = screen_text(tab->session);
    switch (stage) {
      case Stage::Open:
        model.state.page = UiPage::Terminal;
        model.pending_focus_local_terminal = true;
        stage = Stage::Prompt;
        break;
      case Stage::Prompt:
        if (tab && tab->session.is_connected() && screen.find('$') != std::string::npos)
          stage = Stage::Rest;
        break;
      case Stage::Rest:
        if (!at_rest) break;
        if (step >= steps.size()) {
          stage = Stage::Done;
          break;
        }
        current = StepResult{};
        current.name = steps[step].name;
        counting = true;
        awaiting_first = true;
        seen_done = false;
        steps[step].act(*tab);
        stage = Stage::Acting;
        break;
      case Stage::Acting:
        // The rest counts from the frame that first holds the step's
        // output: it is presented in that frame or a later one.
        if (!seen_done && steps[step].done(screen)) {
          seen_done = true;
          quiet = 0;
          break;
        }
        if (seen_done && at_rest) {
          counting = false;
          shown = grab_window(sdl_window);
          save_picture(shown, "partial_" + std::to_string(step) + "_shown");
          // A full redraw of the same state: an expose makes the window draw
          // and show all of it.
          qmtest::push_expose(sdl_window);
          exposed_full = false;
          stage = Stage::Exposed;
        }
        break;
      case Stage::Exposed:
        if (exposed_full && at_rest) {
          const ServerPicture full = grab_window(sdl_window);
          save_picture(full, "partial_" + std::to_string(step) + "_full");
          current.difference = first_difference(shown, full);
          if (shown.rgba.empty()) current.difference = "no picture";
          results.push_back(current);
          ++step;
          stage = Stage::Rest;
        }
        break;
      case Stage::Shown:
      case Stage::Done: break;
    }
  };
  run_ui_shell_window(app::make_demo_shell_state({}), options, hooks);

  ASSERT_EQ(stage, Stage::Done) << "step " << step << ", screen:\n" << screen;
  ASSERT_EQ(results.size(), steps.size());
  int partial_total = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const StepResult& r = results[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.difference, "") << "the window shows other pixels than a full redraw";
    EXPECT_GE(r.partial + r.full, 1);
    partial_total += r.partial;
    if (steps[i].expect == Expect::RowsOnly) {
      EXPECT_EQ(r.full, 0) << "rows alone changed, yet a full frame was drawn";
      // A row of text with the cursor, or two across a line feed, each
      // widened by a pixel.
      EXPECT_LE(r.tallest_partial, 2 * cell_h + 2);
      if (steps[i].widest_cells > 0) {
        EXPECT_LE(r.widest_partial, steps[i].widest_cells * cell_w + 2)
            << "a few cells changed, yet more of the row was redrawn";
      }
    } else if (steps[i].expect == Expect::FullFirst) {
      EXPECT_TRUE(r.first_present_full) << "a change beyond the rows took a partial frame";
    }
  }
  EXPECT_GT(partial_total, 0);
}

// A window resized by a program (or by the person before its event reaches
// the window) while output streams: the driver's buffer and the window's idea
// of its size differ for a frame; no present may ask the X server for pixels
// past the buffer (a refused copy ended the program), and once at rest the
// window shows what a full redraw shows, where the frame drew it (the
// driver's buffer kept its old size while only copies were shown: the frame
// sat at the bottom of a stale picture).
TEST_F(PartialFramesWindow, ResizesWhileOutputStreamsKeepTheWindowWhole) {
  enum class Stage { Open, Prompt, Grow, Shrink, Rest, Exposed, Done };
  Stage stage = Stage::Open;
  int quiet = 0, frames_in_stage = 0;
  bool exposed_full = false;
  ServerPicture shown;
  std::string difference = "not compared";
  std::string screen;
  SDL_Window* sdl_window = nullptr;
  const auto deadline = Clock::now() + std::chrono::seconds(120);

  ShellWindowHooks hooks;
  hooks.skip_unchanged_frames = true;
  qmtest::Screenshot drawn;  // the last full frame as drawn, read back from GL
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (stage == Stage::Exposed) drawn.take(w, h);
  };
  hooks.after_present = [&](std::int32_t, bool partial, int, int, int, int) {
    quiet = 0;
    if (stage == Stage::Exposed && !partial) exposed_full = true;
  };
  hooks.after_events = [&](SDL_Window* w, std::int32_t) {
    sdl_window = w;
    if (stage == Stage::Done || Clock::now() > deadline) push_quit();
  };
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    // A status toast expiring between the two pictures compared would differ.
    model.toast_since = {};
    TerminalTab* tab = t.active_tab();
    ++quiet;
    ++frames_in_stage;
    const bool at_rest = quiet > kQuietFrames;
    if (tab) screen = screen_text(tab->session);
    auto next = [&](Stage s) {
      stage = s;
      frames_in_stage = 0;
    };
    switch (stage) {
      case Stage::Open:
        model.state.page = UiPage::Terminal;
        model.pending_focus_local_terminal = true;
        next(Stage::Prompt);
        break;
      case Stage::Prompt:
        if (tab && tab->session.is_connected() && screen.find('$') != std::string::npos &&
            at_rest) {
          push_text("seq 1 3000\r");
          SDL_SetWindowSize(sdl_window, 1600, 1000);
          next(Stage::Grow);
        }
        break;
      case Stage::Grow:
        if (frames_in_stage == 3) {
          SDL_SetWindowSize(sdl_window, 900, 600);
          next(Stage::Shrink);
        }
        break;
      case Stage::Shrink:
        if (frames_in_stage == 3) {
          SDL_SetWindowSize(sdl_window, 1280, 800);
          push_text("echo resized-done\r");
          next(Stage::Rest);
        }
        break;
      case Stage::Rest:
        if (screen.find("\nresized-done\n") != std::string::npos && at_rest) {
          shown = grab_window(sdl_window);
          qmtest::push_expose(sdl_window);
          exposed_full = false;
          next(Stage::Exposed);
        }
        break;
      case Stage::Exposed:
        if (exposed_full && at_rest) {
          const ServerPicture full = grab_window(sdl_window);
          save_picture(full, "partial_resized_full");
          difference = shown.rgba.empty() ? "no picture" : first_difference(shown, full);
          const ServerPicture as_drawn{drawn.rgba, drawn.width, drawn.height};
          if (difference.empty()) difference = first_difference(as_drawn, full);
          if (!difference.empty()) difference = "differs from what was drawn at " + difference;
          next(Stage::Done);
        }
        break;
      case Stage::Done: break;
    }
  };
  run_ui_shell_window(app::make_demo_shell_state({}), options, hooks);

  ASSERT_EQ(stage, Stage::Done) << "screen:\n" << screen;
  EXPECT_EQ(difference, "") << "the window shows other pixels than a full redraw";
}

}  // namespace
