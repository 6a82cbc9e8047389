// Time per frame on Mesa's llvmpipe (software, under a private Xvfb):
//  - 2,000 panels at 1280 x 800 in one instanced draw, against the same panels
//    drawn one call each (what the instancing saves);
//  - uploading and drawing a new 1920 x 1080 RGBA remote frame into its texture,
//    against making a new texture for every frame (what reusing it saves).
// Each frame ends with glFinish, so the rasteriser's threads are counted.
// Prints "ratio panels_2000 = X.XX" and "ratio remote_frame_1080p = X.XX"
// (reference time over ours: higher is better).

#include "bench/app/ratio_reporter.h"
#include "render/framebuffer_renderer.h"
#include "render/ui_renderer.h"
#include "tests/support/gl/gl_harness.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace korvel::render;

constexpr int kWidth = 1280, kHeight = 800;

// Everything the benchmarks draw with, made once.
struct Bench {
  qmtest::TestGpu gpu;
  std::unique_ptr<qmtest::OffscreenTarget> window;  // 1280 x 800, for the panels
  std::unique_ptr<qmtest::OffscreenTarget> screen;  // 1920 x 1080, for the remote frame
  std::unique_ptr<UiRenderer> ui;
  std::unique_ptr<FramebufferRenderer> frame;
  std::vector<PanelInstance> panels;
  std::vector<std::uint8_t> pixels;

  Bench() {
    if (!gpu.ok) {
      std::fprintf(stderr, "bench_render: %s\n", gpu.error.c_str());
      std::exit(1);
    }
    std::string error;
    window = std::make_unique<qmtest::OffscreenTarget>(kWidth, kHeight);
    screen = std::make_unique<qmtest::OffscreenTarget>(1920, 1080);
    if (!UiRenderer::create(ui, gpu.device, error) ||
        !FramebufferRenderer::create(frame, gpu.device, error)) {
      std::fprintf(stderr, "bench_render: %s\n", error.c_str());
      std::exit(1);
    }
    // 50 x 40 cards over the window, some with shadows, borders, gradients, rotation.
    for (int i = 0; i < 2000; ++i) {
      const float x = static_cast<float>(i % 50) * 25.6f + 1,
                  y = static_cast<float>(i / 50) * 20 + 1;
      PanelInstance p{};
      p.rect[0] = x, p.rect[1] = y, p.rect[2] = 22, p.rect[3] = 16;
      p.params[0] = 4;
      p.params[1] = i % 3 == 0 ? 1 : 0;
      if (i % 4 == 0) p.params[2] = 6, p.params[3] = 1, p.extra[0] = 2, p.shadow[3] = 0.3f;
      if (i % 10 == 0) p.extra[1] = 0.3f;
      const float c = static_cast<float>(i % 7) / 7;
      float top[4] = {c, 0.5f, 1 - c, 1}, bottom[4] = {c, i % 2 ? 0.5f : 0.2f, 1 - c, 1};
      for (int k = 0; k < 4; ++k) p.fill0[k] = top[k], p.fill1[k] = bottom[k], p.border[k] = 0.2f;
      panels.push_back(p);
    }
    pixels.resize(1920 * 1080 * 4);
    for (size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  }
};

Bench& bench() {
  static Bench* b = new Bench();
  return *b;
}

void BM_Panels2000_OneInstancedDraw(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    UiRenderer::render(b.ui, b.window->target(), kWidth, kHeight, b.panels,
                       ClearColor{0.1, 0.1, 0.1, 1});
    glFinish();
  }
}
BENCHMARK(BM_Panels2000_OneInstancedDraw)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Panels2000_OneDrawPerPanel(benchmark::State& state) {
  Bench& b = bench();
  std::vector<PanelInstance> one(1);
  for (auto _ : state) {
    UiRenderer::render(b.ui, b.window->target(), kWidth, kHeight, {PanelInstance{}},
                       ClearColor{0.1, 0.1, 0.1, 1});
    for (const PanelInstance& p : b.panels) {
      one[0] = p;
      UiRenderer::render(b.ui, b.window->target(), kWidth, kHeight, one);
    }
    glFinish();
  }
}
BENCHMARK(BM_Panels2000_OneDrawPerPanel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RemoteFrame1080p_ReusedTexture(benchmark::State& state) {
  Bench& b = bench();
  std::uint64_t id = 1;
  for (auto _ : state) {
    FramebufferRenderer::upload_frame(b.frame, b.pixels.data(), 1920, 1080, ++id);
    FramebufferRenderer::draw(b.frame, b.screen->target(), 1920, 1080, 0, 0, 1920, 1080, false);
    glFinish();
  }
}
BENCHMARK(BM_RemoteFrame1080p_ReusedTexture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RemoteFrame1080p_NewTexturePerFrame(benchmark::State& state) {
  Bench& b = bench();
  std::uint64_t id = 1;
  for (auto _ : state) {
    // Alternating one row shorter forces a new texture every frame.
    const int h = id % 2 ? 1080 : 1079;
    FramebufferRenderer::upload_frame(b.frame, b.pixels.data(), 1920, h, ++id);
    FramebufferRenderer::draw(b.frame, b.screen->target(), 1920, 1080, 0, 0, 1920, 1080, false);
    glFinish();
  }
}
BENCHMARK(BM_RemoteFrame1080p_NewTexturePerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench();
  std::printf("renderer: %s (%s)\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
              bench().gpu.device.gl.robust ? "robust context" : "context without robustness");
  return qmbench::run_with_ratios(
      argc, argv,
      {{"panels_2000", "BM_Panels2000_OneInstancedDraw", "BM_Panels2000_OneDrawPerPanel"},
       {"remote_frame_1080p", "BM_RemoteFrame1080p_ReusedTexture",
        "BM_RemoteFrame1080p_NewTexturePerFrame"}});
}
