// CPU time of one frame of the typing hints (update and popup drawing, no GPU)
// in a live local-shell tab, with a cached folder of 10,000 names and 10,000
// command-history rows, against the same frame with an empty folder and no
// history. Two cases: a path word being typed (the folder popup) and a command
// being typed (history completion, the query unchanged since the last frame).
// The goal is well under 0.5 ms per frame. Prints "ratio hints_frame_path" and
// "ratio hints_frame_history" (the empty frame's time over ours; higher is
// better).

#include "bench/app/ratio_reporter.h"
#include "bench/ui/main_view_frames.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/typing_hints.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace korvel::ui;

void run_hint_frames(benchmark::State& state, int names, int history, const std::string& line) {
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
  for (auto _ : state) {
    panels.clear();
    glyphs.clear();
    breaks.clear();
    now += 16'000'000;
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

BENCHMARK(BM_HintsPath10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HintsPathEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HintsHistory10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HintsHistoryEmpty)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return qmbench::run_with_ratios(
      argc, argv,
      {{"hints_frame_path", "BM_HintsPath10000", "BM_HintsPathEmpty"},
       {"hints_frame_history", "BM_HintsHistory10000", "BM_HintsHistoryEmpty"}});
}
