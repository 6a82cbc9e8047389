// The terminal pane's CPU side and the terminal search, in the same run as
// their references:
//  - one pane frame of a 240 x 67 session (everything the pane does under the
//    session lock except the GPU upload: the view rows, cursor line, keyword
//    colours, scroll anchoring), with the scroll-back full, at the bottom and
//    scrolled back, against the same pane with no scroll-back. The session
//    keeps at most 1,000 scroll-back lines; 10,000 are fed. "ratio
//    pane_scrollback" is the empty pane's time over the slower full one.
//  - the first search over 10,000 x 240 rows (every match of the query, read
//    a screen at a time) against `grep -ciF` on the same text in a file,
//    process start included: "ratio search".
//  - a pane frame with the find bar open over an unchanged screen (matches
//    kept per content and query; goal below 50 us), reported as a time.

#include "bench/app/ratio_reporter.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/host/shell_state.h"
#include "terminal/emu/korvel_term.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/terminal_pane.h"
#include "ui/shell/ui_shell_model.h"

extern char** environ;

namespace {

using namespace korvel;
using namespace korvel::ui;

constexpr int kRows = 67, kCols = 240, kLines = 10000;
constexpr const char* kNeedle = "needle-7";

// Line i of the corpus: 240 columns of log-like text, a few keywords and
// addresses, and the needle on every 600th line.
std::string corpus_line(int i) {
  std::string line = std::to_string(i) + " 2026-12-15 00:00:00 worker[" + std::to_string(i % 97) +
                     "] " + (i % 11 == 0 ? "error: " : "info: ") + "request from 10.0." +
                     std::to_string(i % 250) + "." + std::to_string(i % 7) + " handled ";
  if (i % 600 == 0) line += kNeedle;
  while (line.size() < static_cast<std::size_t>(kCols - 1)) line += " payload";
  line.resize(kCols - 1);
  return line;
}

std::string corpus(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += corpus_line(i) + "\r\n";
  return text;
}

// A window's terminal side with one tab of 240 x 67 cells on the Terminal page.
struct PaneFixture {
  explicit PaneFixture(int lines) : model(make_state()) {
    tabs.push_back(make_terminal_tab(kRows, kCols));
    term = std::make_unique<TerminalWindow>(model, options, tabs, active, [] { return 0; });
    term->cell_w = 8;
    term->cell_h = 16;
    term->terminal_scale = 1;
    model.terminal_rect = {0, 44, 8.0f * kCols, 16.0f * kRows};
    tabs[0]->session.feed_local(corpus(lines));
    frame();  // sizes the session to the pane
  }
  static UiShellState make_state() {
    UiShellState s;
    s.settings = app::make_settings_table();  // keyword colours on
    s.page = UiPage::Terminal;
    return s;
  }
  void frame() {
    PaneTarget target;  // no renderer: everything but the GPU upload
    target.primary = &pass;
    draw_terminal_panes(*term, target);
  }

  UiShellModel model;
  UiShellWindowOptions options;
  std::vector<std::unique_ptr<TerminalTab>> tabs;
  std::int32_t active = 0;
  std::unique_ptr<TerminalWindow> term;
  render::TextGridPass pass;
};

void pane_frames(benchmark::State& state, int lines, int offset, bool find) {
  PaneFixture f(lines);
  if (find) {
    f.term->find.open = true;
    f.term->find.query = kNeedle;
  }
  for (auto _ : state) {
    f.tabs[0]->scrollback_offset = offset;
    f.frame();
  }
  state.counters["matches"] = f.term->find.count;
}

void BM_PaneFullBottom(benchmark::State& s) { pane_frames(s, kLines, 0, false); }
void BM_PaneFullScrolled(benchmark::State& s) { pane_frames(s, kLines, 500, false); }
void BM_PaneEmpty(benchmark::State& s) { pane_frames(s, kRows, 0, false); }
void BM_PaneFindUnchanged(benchmark::State& s) { pane_frames(s, kLines, 0, true); }

// The emulator holding the whole corpus (10,000 lines of scroll-back).
struct SearchCorpus {
  SearchCorpus() : emu(korvel_create(kRows, kCols, kLines)) {
    const std::string text = corpus(kLines);
    korvel_feed(emu, reinterpret_cast<const std::uint8_t*>(text.data()),
                static_cast<int>(text.size()));
    path = "/tmp/qm_bench_search_" + std::to_string(::getpid()) + ".txt";
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < kLines; ++i) out << corpus_line(i) << '\n';
  }
  ~SearchCorpus() {
    korvel_destroy(emu);
    std::remove(path.c_str());
  }
  KorvelTerminal* emu;
  std::string path;
};

SearchCorpus& search_corpus() {
  static SearchCorpus c;
  return c;
}

void BM_SearchFirst(benchmark::State& state) {
  SearchCorpus& c = search_corpus();
  std::size_t found = 0;
  for (auto _ : state) {
    const std::vector<TerminalMatch> m =
        find_matches_in_emulator(c.emu, korvel_total_rows(c.emu), kNeedle);
    found = m.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["matches"] = static_cast<double>(found);
}

void BM_GrepCiF(benchmark::State& state) {
  SearchCorpus& c = search_corpus();
  const char* argv[] = {"grep", "-ciF", kNeedle, c.path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawnp(&pid, "grep", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("grep did not start");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

BENCHMARK(BM_PaneFullBottom)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaneFullScrolled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaneEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaneFindUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepCiF)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qmbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double full =
      std::max(reporter.seconds["BM_PaneFullBottom"], reporter.seconds["BM_PaneFullScrolled"]);
  const double empty = reporter.seconds["BM_PaneEmpty"];
  std::printf("ratio pane_scrollback = %.2f\n", full > 0 ? empty / full : 0.0);
  reporter.print_ratio("search", "BM_SearchFirst", "BM_GrepCiF");
  benchmark::Shutdown();
  return 0;
}
