#pragma once
// Shared by the main-view benchmarks: the UI font at 24 px, and a benchmark
// loop drawing one main-view frame (draw lists only, no GPU) of a state.

#include "render/font_atlas.h"
#include "render/font_discovery.h"
#include "ui/screens/main_view.h"
#include "ui/shell/ui_shell_model.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

namespace qmbench {

inline korvel::render::FontAtlas& main_view_font() {
  static std::unique_ptr<korvel::render::FontAtlas> atlas = [] {
    auto a = std::make_unique<korvel::render::FontAtlas>();
    std::string error;
    if (!a->init(korvel::render::default_ui_font_path(), korvel::render::fallback_font_paths(), 24,
                 error))
      std::fprintf(stderr, "font: %s\n", error.c_str());
    a->set_base_size(1.0f);
    return a;
  }();
  return *atlas;
}

// Draws the main view of `initial` at 1280 x 800 once per iteration, the
// pointer resting at (700, 420); reports the draw lists' sizes.
inline void run_main_view_frames(benchmark::State& state, korvel::ui::UiShellState initial) {
  using namespace korvel::ui;
  UiShellModel model(std::move(initial));
  PanelList panels;
  GlyphList glyphs;
  UiFrameInput input;
  input.mouse_x = 700;
  input.mouse_y = 420;
  for (auto _ : state) {
    panels.clear();
    glyphs.clear();
    draw_main_view(model, 1280, 800, input, UiNavKey::None, main_view_font(), panels, glyphs);
    benchmark::DoNotOptimize(panels.data());
    benchmark::DoNotOptimize(glyphs.data());
  }
  state.counters["panels"] = static_cast<double>(panels.size());
  state.counters["glyphs"] = static_cast<double>(glyphs.size());
}

}  // namespace qmbench
