// Text layout of the toolkit on DejaVu Sans Mono 16 px with the CJK fallback,
// every glyph already in the atlas (as in every frame after the first):
//  - measure_text of a 1,000 code point line of Latin and CJK text (items are
//    code points), against decoding the whole line first and then summing;
//  - wrapping one unbroken 4 KB word into 500 px lines, against searching each
//    line's break by measuring every shorter head in turn;
//  - eliding a 16 KB line at the end and in the middle to 400 px, against
//    measuring the whole line before cutting it.
// Each must stay far below a frame (1 ms). Prints "ratio measure_text = X.XX",
// "ratio wrap_4k_word = X.XX", "ratio elide_end_16k = X.XX" and
// "ratio elide_middle_16k = X.XX" (reference time over ours: higher is better).

#include "bench/app/ratio_reporter.h"
#include "render/font_atlas.h"
#include "ui/toolkit/ui_text.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace korvel::ui;

constexpr float kScale = 16;

FontAtlas& atlas() {
  static FontAtlas a;
  static const bool ready = [] {
    std::string error;
    if (!a.init("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"}, 16, error)) {
      std::fprintf(stderr, "bench_ui_text: %s\n", error.c_str());
      std::exit(1);
    }
    a.set_base_size(16);
    return true;
  }();
  (void)ready;
  return a;
}

// 1,000 code points: runs of Latin words and Chinese characters.
const std::string& mixed_line() {
  static const std::string s = [] {
    std::string out;
    for (int i = 0; i < 100; ++i)
      out += (i % 2) ? "host-01 "
                       "ab"
                     : "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\xE4\xB8\xB2\xE6\xB5\x8B"
                       "\xE8\xAF\x95\xE7\x94\xA8\xE4\xBE\x8B\xE5\x90\x8D";
    return out;
  }();
  return s;
}

const std::string kWord(4096, 'w');
const std::string kLine = [] {
  std::string s;
  while (s.size() < 16384) s += "/var/log/journal/0123456789abcdef/system@0001.journal ";
  return s.substr(0, 16384);
}();

float reference_measure(std::string_view text) {
  std::vector<std::uint32_t> cps;
  decode_utf8(text, cps);
  float sum = 0;
  for (std::uint32_t cp : cps)
    if (cp != 10 && cp != 13) sum += glyph_advance(atlas(), cp, false, false, kScale);
  return sum;
}

// Breaks one long word into lines the plain way: for each line the whole rest
// is tried, then one code point less at a time, each candidate measured anew.
int reference_wrap(std::string_view word, float width) {
  int lines = 0;
  while (word.size() > 1 && measure_text(atlas(), word, false, false, kScale) > width) {
    std::size_t head = word.size();
    while (head >= 2 && measure_text(atlas(), word.substr(0, head), false, false, kScale) > width)
      head = utf8_floor(word, head - 1);
    if (head < 2) head = 1;
    word.remove_prefix(head);
    ++lines;
  }
  return lines + 1;
}

std::string reference_elide_end(std::string_view text, float width) {
  if (measure_text(atlas(), text, false, false, kScale) <= width) return std::string(text);
  return elide_text_end(atlas(), text, width, false, false, kScale);
}

std::string reference_elide_middle(std::string_view text, float width) {
  if (measure_text(atlas(), text, false, false, kScale) <= width) return std::string(text);
  return elide_text_middle(atlas(), text, width, false, false, kScale);
}

void BM_MeasureText(benchmark::State& state) {
  const std::string& s = mixed_line();
  measure_text(atlas(), s, false, false, kScale);  // every glyph in the atlas
  for (auto _ : state) benchmark::DoNotOptimize(measure_text(atlas(), s, false, false, kScale));
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_MeasureTextReference(benchmark::State& state) {
  const std::string& s = mixed_line();
  for (auto _ : state) benchmark::DoNotOptimize(reference_measure(s));
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_Wrap4kWord(benchmark::State& state) {
  GlyphList glyphs;
  glyphs.reserve(kWord.size());
  for (auto _ : state) {
    glyphs.clear();
    benchmark::DoNotOptimize(
        draw_wrapped_text(atlas(), kWord, 0, 0, 500, 20, {1, 1, 1, 1}, glyphs, kScale));
  }
}

void BM_Wrap4kWordReference(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(reference_wrap(kWord, 500));
}

void BM_ElideEnd16k(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(elide_text_end(atlas(), kLine, 400, false, false, kScale));
}

void BM_ElideEnd16kReference(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(reference_elide_end(kLine, 400));
}

void BM_ElideMiddle16k(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(elide_text_middle(atlas(), kLine, 400, false, false, kScale));
}

void BM_ElideMiddle16kReference(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(reference_elide_middle(kLine, 400));
}

BENCHMARK(BM_MeasureText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeasureTextReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Wrap4kWord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Wrap4kWordReference)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ElideEnd16k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ElideEnd16kReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ElideMiddle16k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ElideMiddle16kReference)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return qmbench::run_with_ratios(
      argc, argv,
      {{"measure_text", "BM_MeasureText", "BM_MeasureTextReference"},
       {"wrap_4k_word", "BM_Wrap4kWord", "BM_Wrap4kWordReference"},
       {"elide_end_16k", "BM_ElideEnd16k", "BM_ElideEnd16kReference"},
       {"elide_middle_16k", "BM_ElideMiddle16k", "BM_ElideMiddle16kReference"}});
}
