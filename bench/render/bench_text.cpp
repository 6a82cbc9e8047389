// Text on llvmpipe (software, under a private Xvfb):
//  - the terminal grid: building, uploading and drawing the 240 x 67 cells a pane
//    shows, with 10,000 lines of scroll-back behind them, read through the
//    emulator's view; against the same frame built from the whole snapshot.
//    Compared in CPU time of the drawing thread per frame (the rasteriser's own
//    threads are not ours); each frame ends with glFinish.
//  - the glyph atlas: glyphs rasterised and packed per second at 16, 24 and 32
//    pixels (Latin and CJK);
//  - a repeated CJK `cat`: once the glyphs are in the atlas, frames upload no atlas.
// Prints "ratio grid_240x67_scrollback_10000 = X.XX" (whole-snapshot time over
// the view's: higher is better) and the absolute figures.

#include "render/font_atlas.h"
#include "render/font_discovery.h"
#include "render/terminal_theme.h"
#include "render/text_grid_renderer.h"
#include "tests/support/gl/gl_harness.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace korvel::render;

constexpr int kRows = 67, kCols = 240, kScrollback = 10000;

void feed(KorvelTerminal* t, const std::string& s) {
  korvel_feed(t, reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()));
}

// A line of mixed output: colours, bold, some CJK, filling most of the width.
std::string output_line(int i) {
  std::string s = "\x1b[3";
  s.append(std::to_string(i % 8)).append("m").append(std::to_string(i));
  s.append("\x1b[0m \x1b[1mdrwxr-xr-x\x1b[0m ");
  while (s.size() < 200) s.append((i % 5 == 0) ? "\xe6\x96\x87\xe4\xbb\xb6 " : "file_name.txt ");
  s.append("\r\n");
  return s;
}

struct Bench {
  qmtest::TestGpu gpu;
  std::unique_ptr<qmtest::OffscreenTarget> target;
  FontAtlas atlas;
  TextGridPass pass;
  KorvelTerminal* term = nullptr;
  int total_rows = 0;
  int width = 0, height = 0;

  Bench() {
    std::string error;
    if (!gpu.ok || !atlas.init(default_mono_font_path(), fallback_font_paths(), 16, error) ||
        !TextGridRenderer::create(pass.renderer, gpu.device, atlas, error)) {
      std::fprintf(stderr, "bench_text: %s%s\n", gpu.error.c_str(), error.c_str());
      std::exit(1);
    }
    width = kCols * atlas.default_advance();
    height = kRows * atlas.line_height();
    target = std::make_unique<qmtest::OffscreenTarget>(width, height);
    term = korvel_create(kRows, kCols, kScrollback);
    std::string out;
    for (int i = 0; i < kScrollback + kRows; ++i) out += output_line(i);
    feed(term, out);
    total_rows = korvel_snapshot(term).rows;
    set_terminal_palette_override(terminal_themes()[0].ansi);
  }
};

Bench& bench() {
  static Bench* b = new Bench();
  return *b;
}

void BM_Grid_VisibleRowsThroughTheView(benchmark::State& state) {
  Bench& b = bench();
  const TerminalTheme& theme = terminal_themes()[0];
  for (auto _ : state) {
    TextGridRenderer::draw_view(b.pass, b.target->target(), b.width, b.height, b.term, b.total_rows,
                                0, 0, static_cast<float>(b.width), static_cast<float>(b.height),
                                false, 0, 0, nullptr, theme.foreground, theme.background);
    glFinish();
  }
  state.counters["cells"] = static_cast<double>(b.pass.renderer->last_cell_count());
}
BENCHMARK(BM_Grid_VisibleRowsThroughTheView)->Unit(benchmark::kMillisecond);

void BM_Grid_WholeSnapshot(benchmark::State& state) {
  Bench& b = bench();
  const TerminalTheme& theme = terminal_themes()[0];
  const int max_offset = b.total_rows - kRows;
  b.pass.scroll_y = static_cast<float>(max_offset * b.atlas.line_height());
  for (auto _ : state) {
    const KorvelSnapshot s = korvel_snapshot(b.term);
    TextGridRenderer::draw(b.pass, b.target->target(), b.width, b.height, s, 0, 0,
                           static_cast<float>(b.width), static_cast<float>(b.height), false, 0, 0,
                           nullptr, theme.foreground, theme.background);
    glFinish();
  }
  state.counters["cells"] = static_cast<double>(b.pass.renderer->last_cell_count());
  b.pass.scroll_y = 0;
}
BENCHMARK(BM_Grid_WholeSnapshot)->Unit(benchmark::kMillisecond);

// Glyphs rasterised and packed per second: 95 printable ASCII letters and 400
// CJK ideographs, from an empty cache each round.
void BM_Atlas_RasteriseGlyphs(benchmark::State& state) {
  Bench& b = bench();
  FontAtlas atlas;
  std::string error;
  const int px = static_cast<int>(state.range(0));
  if (!atlas.init(default_mono_font_path(), fallback_font_paths(), px, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  (void)b;
  std::int64_t glyphs = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    atlas.set_pixel_size(px + (++round % 2));  // a reset: empty cache and atlas
    state.ResumeTiming();
    for (std::uint32_t cp = 33; cp < 128; ++cp) atlas.glyph(cp, false, false);
    for (std::uint32_t cp = 0x4E00; cp < 0x4E00 + 400; ++cp) atlas.glyph(cp, false, false);
    glyphs += 95 + 400;
  }
  state.SetItemsProcessed(glyphs);
}
BENCHMARK(BM_Atlas_RasteriseGlyphs)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMillisecond);

// `cat` of the same CJK text again and again: after the first frames the atlas
// holds every glyph, so warm frames upload none.
void BM_Grid_RepeatedCjkCatWarm(benchmark::State& state) {
  Bench& b = bench();
  const TerminalTheme& theme = terminal_themes()[0];
  KorvelTerminal* t = korvel_create(kRows, kCols, 1000);
  std::string text;
  for (int i = 0; i < 40; ++i) {
    for (int k = 0; k < 60; ++k) {
      const std::uint32_t cp = 0x4E00 + static_cast<std::uint32_t>((i * 60 + k) % 1500);
      text += static_cast<char>(0xE0 | (cp >> 12));
      text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (cp & 0x3F));
    }
    text += "\r\n";
  }
  auto frame = [&] {
    feed(t, text);
    const int total = korvel_snapshot(t).rows;
    TextGridRenderer::draw_view(b.pass, b.target->target(), b.width, b.height, t, total, 0, 0,
                                static_cast<float>(b.width), static_cast<float>(b.height), false, 0,
                                0, nullptr, theme.foreground, theme.background);
    glFinish();
  };
  for (int i = 0; i < 3; ++i) frame();  // warm-up
  const std::uint64_t before = b.pass.renderer->atlas_uploads();
  std::int64_t frames = 0;
  for (auto _ : state) {
    frame();
    ++frames;
  }
  const std::uint64_t uploads = b.pass.renderer->atlas_uploads() - before;
  state.counters["atlas_uploads"] = static_cast<double>(uploads);
  std::printf("warm CJK cat: %llu atlas uploads over %lld frames\n",
              static_cast<unsigned long long>(uploads), static_cast<long long>(frames));
  korvel_destroy(t);
}
BENCHMARK(BM_Grid_RepeatedCjkCatWarm)->Unit(benchmark::kMillisecond);

// Keeps the drawing thread's CPU time per iteration, by function name.
class CpuReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> cpu;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        cpu[r.run_name.function_name] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  bench();
  std::printf("renderer: %s; grid %d x %d cells, %d rows with scroll-back\n",
              reinterpret_cast<const char*>(glGetString(GL_RENDERER)), kCols, kRows,
              bench().total_rows);
  benchmark::Initialize(&argc, argv);
  CpuReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.cpu["BM_Grid_VisibleRowsThroughTheView"];
  const double reference = reporter.cpu["BM_Grid_WholeSnapshot"];
  std::printf("grid frame CPU time: view %.3f ms, whole snapshot %.3f ms\n", ours * 1e3,
              reference * 1e3);
  std::printf("ratio grid_240x67_scrollback_10000 = %.2f\n", ours > 0 ? reference / ours : 0.0);
  benchmark::Shutdown();
  return 0;
}
