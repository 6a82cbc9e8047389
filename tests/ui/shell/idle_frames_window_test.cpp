// The real window in this process under its own Xvfb, on the terminal page with
// a local shell: once its prompt is drawn, frames that would show the same
// picture are not presented; typed input, output arriving on its own and every
// change of what the pane shows around its content (selection, search,
// scrolling, colours) are presented, and the picture presented last always
// holds the session's newest content.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/core/ui_language.h"
#include "platform/frame_wake.h"
#include "render/text_grid_renderer.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/ui/shell/terminal_window_test_util.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel;
using namespace korvel::ui;
using namespace termtest;

using Clock = std::chrono::steady_clock;

// Frames in a row without a present that count as the window being at rest.
constexpr int kQuietFrames = 60;

class IdleFramesWindow : public qmtest::WindowSuite {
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
  void TearDown() override { render::set_terminal_palette_override(nullptr); }

  qmtest::TempHome home;
  UiShellWindowOptions options;
};

// One change made between frames while the window rests, and the frames it
// must cause to be presented.
struct Change {
  const char* name;
  std::function<void(UiShellModel&, TerminalWindow&, TerminalTab&)> apply;
};

TEST_F(IdleFramesWindow, RestingTerminalPresentsNothingUntilSomethingChanges) {
  static const std::uint32_t kColours[16] = {0xFF000000u, 0xFFAA0000u, 0xFF00AA00u, 0xFFAA5500u,
                                             0xFF0000AAu, 0xFFAA00AAu, 0xFF00AAAAu, 0xFFAAAAAAu,
                                             0xFF555555u, 0xFFFF5555u, 0xFF55FF55u, 0xFFFFFF55u,
                                             0xFF5555FFu, 0xFFFF55FFu, 0xFF55FFFFu, 0xFFFFFFFFu};
  const std::vector<Change> changes = {
      {"selection",
       [](UiShellModel&, TerminalWindow& t, TerminalTab&) {
         t.selection.active = true;
         t.selection.anchor = {0, 0};
         t.selection.end = {0, 3};
       }},
      {"selection cleared",
       [](UiShellModel&, TerminalWindow& t, TerminalTab&) { t.selection.active = false; }},
      {"scrolled back",
       [](UiShellModel&, TerminalWindow&, TerminalTab& tab) { tab.scrollback_offset = 5; }},
      {"back at the bottom",
       [](UiShellModel&, TerminalWindow&, TerminalTab& tab) { tab.scrollback_offset = 0; }},
      {"ANSI colours", [](UiShellModel&, TerminalWindow&,
                          TerminalTab&) { render::set_terminal_palette_override(kColours); }},
  };

  enum class Stage { Open, Prompt, RestBeforeInput, Typed, RestAfterInput, Late, Changes, Done };
  Stage stage = Stage::Open;
  std::int64_t presents = 0, quiet = 0;
  std::uint64_t presented_generation = 0;
  std::int64_t presents_at_rest = 0;  // presents counted when the rest began
  bool rested_before_input = false, rested_after_output = false;
  bool late_output_presented = false, late_output_current = false;
  bool typed_output_current = false;
  std::size_t change = 0;
  std::int64_t presents_before_change = 0;
  bool change_applied = false;
  std::vector<std::string> unpresented_changes;
  std::string screen;
  TerminalTab* shown = nullptr;
  const auto deadline = Clock::now() + std::chrono::seconds(90);

  ShellWindowHooks hooks;
  hooks.skip_unchanged_frames = true;
  hooks.before_present = [&](std::int32_t, int, int) {
    ++presents;
    quiet = 0;
    if (shown) presented_generation = shown->session.content_generation();
  };
  hooks.after_events = [&](SDL_Window*, std::int32_t) {
    if (stage == Stage::Done || Clock::now() > deadline) push_quit();
  };
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    shown = tab;
    ++quiet;  // reset by a present later in this frame
    const bool at_rest = quiet > kQuietFrames;
    switch (stage) {
      case Stage::Open:
        model.state.page = UiPage::Terminal;
        model.pending_focus_local_terminal = true;
        stage = Stage::Prompt;
        break;
      case Stage::Prompt:
        if (tab && tab->session.is_connected() &&
            screen_text(tab->session).find('$') != std::string::npos)
          stage = Stage::RestBeforeInput;
        break;
      case Stage::RestBeforeInput:
        if (at_rest) {
          rested_before_input = true;
          push_text("echo QM_TY''PED\r");
          stage = Stage::Typed;
        }
        break;
      case Stage::Typed:
        if (screen_text(tab->session).find("QM_TYPED") != std::string::npos)
          stage = Stage::RestAfterInput;
        break;
      case Stage::RestAfterInput:
        if (at_rest) {
          typed_output_current = presented_generation == tab->session.content_generation();
          // Output that arrives later with no event at all.
          tab->session.send_input("sleep 0.3; seq 1 80; echo QM_LA''TE\r");
          stage = Stage::Late;
          presents_at_rest = -1;
        }
        break;
      case Stage::Late:
        if (presents_at_rest < 0) {
          // The rest is counted from the frame that first holds the output:
          // the whole of it may arrive while the window already rests.
          if (screen_text(tab->session).find("QM_LATE") != std::string::npos) {
            presents_at_rest = presents;
            quiet = 0;
          }
        } else if (at_rest) {
          late_output_current = presented_generation == tab->session.content_generation();
          late_output_presented = presents > presents_at_rest || late_output_current;
          rested_after_output = true;
          stage = Stage::Changes;
        }
        break;
      case Stage::Changes:
        if (!change_applied) {
          if (change >= changes.size()) {
            stage = Stage::Done;
            break;
          }
          if (!at_rest) break;
          presents_before_change = presents;
          changes[change].apply(model, t, *tab);
          change_applied = true;
        } else if (at_rest) {
          if (presents == presents_before_change)
            unpresented_changes.push_back(changes[change].name);
          change_applied = false;
          ++change;
        }
        break;
      case Stage::Done: break;
    }
    if (tab) screen = screen_text(tab->session);
  };
  run_ui_shell_window(app::make_demo_shell_state({}), options, hooks);

  ASSERT_EQ(stage, Stage::Done) << "screen:\n" << screen;
  EXPECT_TRUE(rested_before_input);
  EXPECT_TRUE(typed_output_current) << "the typed command's output was not presented";
  EXPECT_TRUE(rested_after_output);
  EXPECT_TRUE(late_output_presented) << "output arriving without events was not presented";
  EXPECT_TRUE(late_output_current) << "the last present is older than the session's content";
  EXPECT_TRUE(unpresented_changes.empty())
      << "not presented: " << ::testing::PrintToString(unpresented_changes);
}

// The pixel rows [y0, y1) of a picture read top down, RGBA.
std::vector<std::uint8_t> band_of(const std::vector<std::uint8_t>& rgba, int width, int y0,
                                  int y1) {
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  if (y0 < 0 || y1 <= y0 || rgba.size() < stride * static_cast<std::size_t>(y1)) return {};
  return {rgba.begin() + static_cast<std::ptrdiff_t>(stride * y0),
          rgba.begin() + static_cast<std::ptrdiff_t>(stride * y1)};
}

// A key typed into the shown session comes back (as an echo would) while the
// frame that sent it is still under way: that frame waits for it and presents
// it, instead of presenting the picture before it and leaving the echo to a
// frame of its own. Here the program answers the key after 0.5 s and the
// frame's wait is made long enough for that; the picture the frame presents
// already holds the answer on the cursor row, as every later one does.
TEST_F(IdleFramesWindow, TheFrameThatTypesAKeyPresentsItsEcho) {
  enum class Stage { Open, Prompt, Ready, Settled, Typed, Answered, Done };
  Stage stage = Stage::Open;
  TerminalWindow* term = nullptr;
  std::int32_t typed_frame = -1;
  int band_top = 0, band_bottom = 0, frames_answered = 0;
  std::vector<std::uint8_t> before, typed, after;
  qmtest::Screenshot last;
  std::string screen;
  const auto deadline = Clock::now() + std::chrono::seconds(90);

  ShellWindowHooks hooks;
  hooks.echo_wait_ns = 60000000000;
  hooks.after_events = [&](SDL_Window*, std::int32_t frame) {
    if (stage == Stage::Done || Clock::now() > deadline) push_quit();
    TerminalTab* tab = term ? term->active_tab() : nullptr;
    if (stage == Stage::Typed && typed_frame < 0 && tab && tab->echo_awaited) typed_frame = frame;
  };
  hooks.before_present = [&](std::int32_t frame, int w, int h) {
    last.take(w, h);
    if (stage != Stage::Typed) return;
    // Every frame before the key's holds the picture before it.
    if (typed_frame < 0) before = band_of(last.rgba, w, band_top, band_bottom);
    if (frame == typed_frame) typed = band_of(last.rgba, w, band_top, band_bottom);
  };
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    term = &t;
    TerminalTab* tab = t.active_tab();
    switch (stage) {
      case Stage::Open:
        model.state.page = UiPage::Terminal;
        model.pending_focus_local_terminal = true;
        stage = Stage::Prompt;
        break;
      case Stage::Prompt:
        if (tab && tab->session.is_connected() &&
            screen_text(tab->session).find('$') != std::string::npos) {
          // Reads one key without echoing it and answers after a while.
          tab->session.send_input(
              "stty -icanon -echo; echo QM_RE''ADY; dd bs=1 count=1 >/dev/null 2>&1; "
              "sleep 0.5; echo QM_ANS''WER; stty sane\r");
          stage = Stage::Ready;
        }
        break;
      case Stage::Ready:
        // Drawn by this frame, so the next one's metrics have the cursor
        // where the answer will appear.
        if (screen_text(tab->session).find("QM_READY") != std::string::npos) stage = Stage::Settled;
        break;
      case Stage::Settled: {
        const PaneGeometry& pane = t.metrics.pane;
        const int row = t.metrics.cursor_row - (pane.total_rows - pane.screen_rows);
        // The window runs at scale 1: logical units are pixels.
        band_top = static_cast<int>(pane.y + static_cast<float>(row) * pane.cell_h);
        band_bottom = static_cast<int>(pane.y + static_cast<float>(row + 1) * pane.cell_h);
        push_text("x");
        stage = Stage::Typed;
        break;
      }
      case Stage::Typed:
        if (!typed.empty()) stage = Stage::Answered;
        break;
      case Stage::Answered: {
        // The shell's prompt is back after the answer: the row is final.
        const std::string text = screen_text(tab->session);
        const std::size_t answer = text.find("QM_ANSWER");
        if (answer != std::string::npos && text.find('$', answer) != std::string::npos &&
            ++frames_answered == 5) {
          after = band_of(last.rgba, last.width, band_top, band_bottom);
          stage = Stage::Done;
        }
        break;
      }
      case Stage::Done: break;
    }
    if (tab) screen = screen_text(tab->session);
  };
  run_ui_shell_window(app::make_demo_shell_state({}), options, hooks);
  if (const char* dir = std::getenv("QM_SCREENSHOT_DIR"); dir && !last.rgba.empty()) {
    std::string error;
    qmtest::write_png(std::string(dir) + "/typed_key_echo.png", last.rgba, last.width, last.height,
                      error);
  }

  ASSERT_EQ(stage, Stage::Done) << "screen:\n" << screen;
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(typed.empty());
  EXPECT_NE(typed, before) << "the frame that typed the key presented the picture before its echo";
  EXPECT_EQ(typed, after) << "the frame that typed the key presented only part of its echo";
}

std::atomic<std::int64_t> g_frame_wakes{0};
void count_frame_wake() { ++g_frame_wakes; }

// A tab in the background that prints without pause changes nothing the
// window shows: while it streams, the active tab's unchanged picture is not
// presented again, frame after frame, and its output does not wake the frame
// loop (a sleeping window would wake for every read only to find nothing to
// draw); output of the active tab still does. Counted in frames and in the
// sessions' content changes, not in time.
TEST_F(IdleFramesWindow, BackgroundTabOutputPresentsNoFramesAndWakesNothing) {
  enum class Stage { Open, Prompt, Busy, Back, Rest, Streaming, Typed, Done };
  Stage stage = Stage::Open;
  std::int64_t presents = 0, quiet = 0, presents_at_rest = 0, frames_streaming = 0;
  std::int64_t wakes_streaming = -1, presents_streaming = -1;
  std::uint64_t busy_generation_at_rest = 0, busy_changes = 0, active_generation = 0;
  TerminalTab* busy = nullptr;
  std::string screen;
  const auto deadline = Clock::now() + std::chrono::seconds(90);

  ShellWindowHooks hooks;
  hooks.skip_unchanged_frames = true;
  hooks.before_present = [&](std::int32_t, int, int) {
    ++presents;
    quiet = 0;
  };
  hooks.after_events = [&](SDL_Window*, std::int32_t) {
    if (stage == Stage::Done || Clock::now() > deadline) push_quit();
  };
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    ++quiet;  // reset by a present later in this frame
    switch (stage) {
      case Stage::Open:
        model.state.page = UiPage::Terminal;
        model.pending_focus_local_terminal = true;
        stage = Stage::Prompt;
        break;
      case Stage::Prompt:
        if (tab && tab->session.is_connected() &&
            screen_text(tab->session).find('$') != std::string::npos)
          stage = Stage::Busy;
        break;
      case Stage::Busy:
        busy = &t.open_new_tab();
        t.start_local_shell_in_tab(*busy);
        busy->session.send_input("while :; do seq 1 300; done\r");
        stage = Stage::Back;
        break;
      case Stage::Back:
        t.active = 0;
        stage = Stage::Rest;
        break;
      case Stage::Rest:
        // The switch back is presented; then the window comes to rest while
        // the other tab keeps printing.
        if (quiet > kQuietFrames) {
          presents_at_rest = presents;
          busy_generation_at_rest = busy->session.content_generation();
          // The frames run without sleeping here: the wakes are counted
          // instead of waited for.
          g_frame_wakes = 0;
          platform::set_frame_wake(&count_frame_wake);
          stage = Stage::Streaming;
        }
        break;
      case Stage::Streaming:
        ++frames_streaming;
        busy_changes = busy->session.content_generation() - busy_generation_at_rest;
        if (busy_changes >= 200 && frames_streaming >= 2 * kQuietFrames) {
          wakes_streaming = g_frame_wakes;
          presents_streaming = presents;
          active_generation = tab->session.content_generation();
          tab->session.send_input("echo typed\r");
          stage = Stage::Typed;
        }
        break;
      case Stage::Typed:
        if (tab->session.content_generation() != active_generation &&
            g_frame_wakes > wakes_streaming)
          stage = Stage::Done;
        break;
      case Stage::Done: break;
    }
    if (tab) screen = screen_text(tab->session);
  };
  run_ui_shell_window(app::make_demo_shell_state({}), options, hooks);

  ASSERT_EQ(stage, Stage::Done) << "presents " << presents << ", background changes "
                                << busy_changes << ", screen:\n"
                                << screen;
  EXPECT_EQ(presents_streaming, presents_at_rest)
      << "frames presented while only a background tab changed (" << busy_changes
      << " changes over " << frames_streaming << " frames)";
  EXPECT_EQ(wakes_streaming, 0) << "frame wakes while only a background tab changed ("
                                << busy_changes << " changes)";
}

// Scrolling back with smooth scrolling on eases the view over several frames:
// they come on their own, with no further input or output, until the view
// shows the rows scrolled to; the window rests only then. In a split, the
// other pane eases the same way.
TEST_F(IdleFramesWindow, ScrolledBackViewEasesAllTheWayWithoutInput) {
  enum class Stage { Open, Prompt, Output, Split, Ready, Scrolled, Done };
  Stage stage = Stage::Open;
  std::int64_t presents = 0, quiet = 0, presents_before_scroll = 0;
  struct Pane {
    const char* name;
    std::int32_t tab;
    float position = 0, target = 0;
  };
  std::vector<Pane> panes;
  std::string screen;
  const auto deadline = Clock::now() + std::chrono::seconds(90);

  ShellWindowHooks hooks;
  hooks.skip_unchanged_frames = true;
  hooks.before_present = [&](std::int32_t, int, int) {
    ++presents;
    quiet = 0;
  };
  hooks.after_events = [&](SDL_Window*, std::int32_t) {
    if (stage == Stage::Done || Clock::now() > deadline) push_quit();
  };
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    ++quiet;  // reset by a present later in this frame
    const bool at_rest = quiet > kQuietFrames;
    auto full = [](TerminalTab& pane) {
      return screen_text(pane.session).find("QM_FULL") != std::string::npos;
    };
    switch (stage) {
      case Stage::Open:
        model.state.page = UiPage::Terminal;
        model.pending_focus_local_terminal = true;
        stage = Stage::Prompt;
        break;
      case Stage::Prompt:
        if (tab && tab->session.is_connected() &&
            screen_text(tab->session).find('$') != std::string::npos) {
          tab->session.send_input("seq 1 300; echo QM_FU''LL\r");
          stage = Stage::Output;
        }
        break;
      case Stage::Output:
        if (full(*tab)) {
          model.request_split(1, false);
          stage = Stage::Split;
        }
        break;
      case Stage::Split:
        if (t.split.kind != 0) {
          TerminalTab& other = *t.tabs[static_cast<std::size_t>(t.split.second)];
          if (!other.session.is_connected() ||
              screen_text(other.session).find('$') == std::string::npos)
            break;
          other.session.send_input("seq 1 300; echo QM_FU''LL\r");
          panes = {{"active pane", t.active}, {"other pane", t.split.second}};
          stage = Stage::Ready;
        }
        break;
      case Stage::Ready:
        if (at_rest && full(*t.tabs[static_cast<std::size_t>(t.split.second)])) {
          presents_before_scroll = presents;
          for (const Pane& p : panes)
            t.tabs[static_cast<std::size_t>(p.tab)]->scrollback_offset = 40;
          stage = Stage::Scrolled;
        }
        break;
      case Stage::Scrolled:
        if (at_rest) {
          for (Pane& p : panes) {
            TerminalTab& pane = *t.tabs[static_cast<std::size_t>(p.tab)];
            const int max_offset = std::max(pane.rows_seen - std::max(pane.session.rows(), 1), 0);
            p.position = pane.smooth_scroll;
            p.target = static_cast<float>((max_offset - pane.scrollback_offset) * t.cell_h);
          }
          stage = Stage::Done;
        }
        break;
      case Stage::Done: break;
    }
    if (tab) screen = screen_text(tab->session);
  };
  run_ui_shell_window(app::make_demo_shell_state({}), options, hooks);

  ASSERT_EQ(stage, Stage::Done) << "screen:\n" << screen;
  EXPECT_GT(presents - presents_before_scroll, 2) << "the scroll was not eased over frames";
  for (const Pane& p : panes)
    EXPECT_EQ(p.position, p.target) << p.name << ": the view stopped short of the rows scrolled to";
}

}  // namespace
