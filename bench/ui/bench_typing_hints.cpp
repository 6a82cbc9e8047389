// CPU time of one frame of the typing hints (update and popup drawing, no GPU)
// in a live local-shell tab, with a cached folder of 10,000 names and 10,000
// command-history rows, against the same frame with an empty folder and no
// history. Two cases: a path word being typed (the folder popup) and a command
// being typed (history completion, the query unchanged since the last frame).
// The goal is well under 0.5 ms per frame. Prints "ratio hints_frame_path" and
// "ratio hints_frame_history" (the empty frame's time over ours; higher is
// better).
//
// Key latency in the real window (private Xvfb, llvmpipe, frames unpaced) in a
// local shell with 10,000 history rows, typing a line that history completes:
// from a typed key (an SDL text event) to the first presented frame whose
// cursor line shows its echo, median of 100 keys, with the hints against the
// same run without them. Prints "ratio hint_key_latency" (without over with;
// goal >= 0.95).

#include "bench/app/ratio_reporter.h"
#include "bench/ui/main_view_frames.h"
#include "tests/support/gl/gl_harness.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/typing_hints.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace korvel::ui;

void run_hint_frames(benchmark::State& state, int names, int history, const std::string& line,
                     bool typing = false) {
  ::setenv("SHELL", "/bin/sh", 1);
  UiShellState initial;
  initial.page = UiPage::Terminal;
  for (int i = 0; i < history; ++i)
    initial.history.push_back({"make -j8 target-" + std::to_string(i), "server · ok · 3s"});
  UiShellModel model(std::move(initial));
  UiShellWindowOptions options;
  std::vector<std::unique_ptr<TerminalTab>> tabs;
  tabs.push_back(make_terminal_tab(50, 160));
  std::string error;
  if (!tabs[0]->session.start_local_shell(error)) state.SkipWithError(error.c_str());
  std::int32_t active = 0;
  std::int64_t now = 10'000'000'000;
  TerminalWindow term(model, options, tabs, active, [&now] { return now; });
  term.metrics.tab_id = tabs[0]->id;  // the pane as drawn for the active tab
  term.metrics.pane = {0, 44, 1280, 756, 50, 50, 160, 8, 15, 0};
  term.metrics.cursor_row = 20;
  term.metrics.cursor_line = "user@host:/data$ " + line;
  term.metrics.cursor_col = static_cast<std::int32_t>(term.metrics.cursor_line.size());

  TypingHints hints;
  std::vector<std::string> listing;
  for (int i = 0; i < names; ++i)
    listing.push_back("file-" + std::to_string(i) + (i % 10 ? ".log" : "/"));
  hints.paths.host_index = -1;
  hints.paths.store("-1|/data", std::move(listing));
  hints.paths.last_key = "-1|/data";

  PanelList panels;
  GlyphList glyphs;
  std::vector<LayerBreak> breaks;
  UiFrameInput input;
  input.mouse_x = 700;
  input.mouse_y = 420;
  std::size_t frame = 0;
  for (auto _ : state) {
    panels.clear();
    glyphs.clear();
    breaks.clear();
    now += 16'000'000;
    if (typing) {
      // A key per frame: the query changes and the completions are searched again.
      static const char* kTails[2] = {"make -j8 tar", "make -j8 targ"};
      term.metrics.cursor_line = std::string("user@host:/data$ ") + kTails[frame++ % 2];
    }
    update_typing_hints(hints, {term, 1280, 800, now}, input, qmbench::main_view_font(), panels,
                        glyphs, breaks);
    benchmark::DoNotOptimize(panels.data());
    benchmark::DoNotOptimize(glyphs.data());
  }
  state.counters["rows"] = static_cast<double>(hints.popup.rows.size());
  hints.lister.stop();
  tabs[0]->session.disconnect();
}

void BM_HintsPath10000(benchmark::State& s) { run_hint_frames(s, 10000, 10000, "ls /data/file-9"); }
void BM_HintsPathEmpty(benchmark::State& s) { run_hint_frames(s, 0, 0, "ls /data/file-9"); }
void BM_HintsHistory10000(benchmark::State& s) { run_hint_frames(s, 10000, 10000, "make -j8 tar"); }
void BM_HintsHistoryEmpty(benchmark::State& s) { run_hint_frames(s, 0, 0, "make -j8 tar"); }
void BM_HintsHistoryTyping10000(benchmark::State& s) {
  run_hint_frames(s, 10000, 10000, "make -j8 tar", true);
}

void push_event(SDL_Event e) { SDL_PushEvent(&e); }

// The median latency of `keys` typed keys, in seconds; 0 when the run failed.
// A key is pushed after the frame's events; the pane drawn in a frame shows its
// cursor line to the next frame's hooks, which take the time of the first
// frame whose cursor line grew. After each full line Ctrl+U empties it again.
double key_latency(bool with_hints, int keys) {
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("PS1", "$ ", 1);
  ::setenv("KORVEL_NO_UPDATE_CHECK", "1", 1);
  UiShellState state;
  state.page = UiPage::Terminal;
  for (int i = 0; i < 10000; ++i)
    state.history.push_back({"make -j8 target-" + std::to_string(i), "server · ok · 3s"});
  UiShellWindowOptions options;
  options.panel_shader_path = "ui_panel.glsl";
  options.text_shader_path = "ui_text.glsl";
  options.frame_limit = 100000;  // unpaced frames; the run quits when done
  const std::string line = "make -j8 targ";
  using Clock = std::chrono::steady_clock;
  enum class Step { Open, Wait, Ready, Typed, Clearing } step = Step::Open;
  std::vector<double> latencies;
  std::size_t at = 0;
  std::string seen;
  Clock::time_point sent;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    if (!with_hints) t.typing_hints = nullptr;
    const std::string& cursor = t.metrics.cursor_line;
    TerminalTab* tab = t.active_tab();
    switch (step) {
      case Step::Open:
        model.pending_focus_local_terminal = true;
        step = Step::Wait;
        break;
      case Step::Wait:
        if (tab && tab->session.is_connected() && cursor == "$ ") {
          seen = cursor;
          step = Step::Ready;
        }
        break;
      case Step::Typed:
        if (cursor.size() <= seen.size()) break;
        latencies.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
        seen = cursor;
        step = Step::Ready;
        if (++at == line.size()) {
          SDL_Event e{};
          e.type = SDL_KEYDOWN;
          e.key.keysym.sym = SDLK_u;
          e.key.keysym.mod = KMOD_LCTRL;
          push_event(e);
          at = 0;
          step = Step::Clearing;
        }
        break;
      case Step::Clearing:
        if (cursor == "$ ") {
          seen = cursor;
          step = Step::Ready;
        }
        break;
      default: break;
    }
    if (static_cast<int>(latencies.size()) >= keys) {
      SDL_Event e{};
      e.type = SDL_QUIT;
      push_event(e);
    }
  };
  hooks.after_events = [&](SDL_Window*, std::int32_t) {
    if (step != Step::Ready || static_cast<int>(latencies.size()) >= keys) return;
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.text[0] = line[at];
    push_event(e);
    sent = Clock::now();
    step = Step::Typed;
  };
  if (run_ui_shell_window(std::move(state), options, hooks) != 0) return 0.0;
  if (static_cast<int>(latencies.size()) < keys) return 0.0;
  std::sort(latencies.begin(), latencies.end());
  return latencies[latencies.size() / 2];
}

void BM_HintKeyLatencyWith(benchmark::State& state) {
  const auto& display = qmtest::XvfbDisplay::shared();
  if (!display.ok) state.SkipWithError(display.error.c_str());
  for (auto _ : state) state.SetIterationTime(key_latency(true, 100));
}
void BM_HintKeyLatencyWithout(benchmark::State& state) {
  const auto& display = qmtest::XvfbDisplay::shared();
  if (!display.ok) state.SkipWithError(display.error.c_str());
  for (auto _ : state) state.SetIterationTime(key_latency(false, 100));
}

BENCHMARK(BM_HintsPath10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HintsPathEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HintsHistory10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HintsHistoryEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HintsHistoryTyping10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HintKeyLatencyWith)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HintKeyLatencyWithout)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qmbench::run_with_ratios(
      argc, argv,
      {{"hints_frame_path", "BM_HintsPath10000", "BM_HintsPathEmpty"},
       {"hints_frame_history", "BM_HintsHistory10000", "BM_HintsHistoryEmpty"},
       {"hint_key_latency", "BM_HintKeyLatencyWith", "BM_HintKeyLatencyWithout"}});
}
