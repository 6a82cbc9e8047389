// The remote screen's frame step at 1920 x 1080 on Mesa's llvmpipe (software,
// under a private Xvfb), CPU time per changed frame:
//  - ours: RemoteView::update on a screen that has a new frame every time:
//    the frame taken out of the screen, the remote cursor blended into a copy,
//    the upload into the texture;
//  - reference: the upload of the same pixels alone (what any viewer does for
//    a changed frame).
// Each iteration ends with glFinish, so the upload's copy is counted.
// Prints "ratio remote_frame_step = X.XX" (reference time over ours: higher is
// better; below 1.0 by what taking and blending cost).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/app/ratio_reporter.h"
#include "remote_desktop/remote_screen.h"
#include "render/framebuffer_renderer.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/ui/shell/recording_screen.h"
#include "ui/shell/remote/remote_view.h"
#include "ui/shell/tabs/terminal_tab.h"

namespace {

using namespace korvel;
using namespace korvel::ui;

constexpr int kW = 1920, kH = 1080;

// A 1920 x 1080 frame and a 32 x 32 cursor, partly translucent; each
// iteration gives the screen a new frame serial.
std::unique_ptr<qmtest::RecordingScreen> make_screen() {
  auto screen = std::make_unique<qmtest::RecordingScreen>(std::make_shared<qmtest::Calls>());
  screen->w = kW;
  screen->h = kH;
  screen->frame.assign(static_cast<std::size_t>(kW) * kH * 4, 0x80);
  screen->serial = 1;
  remote_desktop::RemoteCursor& cursor = screen->cursor;
  cursor.width = cursor.height = 32;
  cursor.rgba.assign(32 * 32 * 4, 0);
  for (std::size_t i = 0; i < cursor.rgba.size(); i += 4) {
    cursor.rgba[i] = 255;
    cursor.rgba[i + 3] = (i / 4) % 3 == 0 ? 255 : 128;
  }
  screen->cursor_serial = 1;
  return screen;
}

struct Bench {
  qmtest::TestGpu gpu;
  std::unique_ptr<render::FramebufferRenderer> renderer;
  std::unique_ptr<TerminalTab> tab = make_terminal_tab(24, 80);
  qmtest::RecordingScreen* screen = nullptr;
  RemoteView view;

  Bench() {
    if (!gpu.ok) {
      std::fprintf(stderr, "no GL device: %s\n", gpu.error.c_str());
      std::exit(1);
    }
    std::string error;
    if (!render::FramebufferRenderer::create(renderer, gpu.device, error)) {
      std::fprintf(stderr, "framebuffer renderer: %s\n", error.c_str());
      std::exit(1);
    }
    auto owned = make_screen();
    screen = owned.get();
    tab->screen = std::move(owned);
    view.get_clipboard = [] { return std::string(); };
    view.set_clipboard = [](const std::string&) {};
    view.clipboard_sequence = [] { return 0; };
    // The first update fixes the picture rectangle, so the cursor is drawn after it.
    view.update(tab.get(), true, UiRect{0, 0, kW, kH}, 500, 500, renderer);
  }
  ~Bench() { render::FramebufferRenderer::destroy(renderer); }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_RemoteFrameStep_TakeBlendUpload(benchmark::State& state) {
  Bench& b = bench();
  float x = 500;
  for (auto _ : state) {
    x = x > 1500 ? 500 : x + 1;  // the pointer moves too
    ++b.screen->serial;
    if (!b.view.update(b.tab.get(), true, UiRect{0, 0, kW, kH}, x, 500, b.renderer))
      state.SkipWithError("no upload");
    glFinish();
  }
}
BENCHMARK(BM_RemoteFrameStep_TakeBlendUpload)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void BM_RemoteFrameStep_UploadOnly(benchmark::State& state) {
  Bench& b = bench();
  std::uint64_t id = 1u << 30;
  for (auto _ : state) {
    render::FramebufferRenderer::upload_frame(b.renderer, b.screen->frame.data(), kW, kH, ++id);
    glFinish();
  }
}
BENCHMARK(BM_RemoteFrameStep_UploadOnly)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  bench();
  return qmbench::run_with_ratios(argc, argv,
                                  {{"remote_frame_step", "BM_RemoteFrameStep_TakeBlendUpload",
                                    "BM_RemoteFrameStep_UploadOnly"}});
}
