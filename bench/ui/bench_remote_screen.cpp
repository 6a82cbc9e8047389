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
#include "ui/shell/remote/remote_view.h"
#include "ui/shell/tabs/terminal_tab.h"

namespace {

using namespace korvel;
using namespace korvel::ui;

constexpr int kW = 1920, kH = 1080;

// A screen whose frame changes with every take, with a 32 x 32 cursor.
class ChangingScreen : public remote_desktop::RemoteScreen {
 public:
  ChangingScreen() : pixels_(static_cast<std::size_t>(kW) * kH * 4, 0x80) {
    cursor_.width = cursor_.height = 32;
    cursor_.rgba.assign(32 * 32 * 4, 0);
    for (std::size_t i = 0; i < cursor_.rgba.size(); i += 4) {
      cursor_.rgba[i] = 255;
      cursor_.rgba[i + 3] = (i / 4) % 3 == 0 ? 255 : 128;
    }
  }
  bool is_connected() const override { return true; }
  int width() const override { return kW; }
  int height() const override { return kH; }
  bool take_frame(std::vector<std::uint8_t>& pixels, int& width, int& height,
                  std::uint64_t& serial) override {
    width = kW;
    height = kH;
    pixels = pixels_;  // the copy a real screen makes under its lock
    serial = ++serial_;
    return true;
  }
  void send_pointer(int, int, std::uint8_t) override {}
  void send_key(std::uint32_t, bool) override {}
  bool take_cursor(remote_desktop::RemoteCursor& cursor, std::uint64_t& serial) override {
    if (serial == 1) return false;
    cursor = cursor_;
    serial = 1;
    return true;
  }
  void resize(int, int) override {}
  void send_clipboard(const std::string&) override {}
  bool take_clipboard(std::string&) override { return false; }

  std::vector<std::uint8_t> pixels_;

 private:
  remote_desktop::RemoteCursor cursor_;
  std::uint64_t serial_ = 0;
};

struct Bench {
  qmtest::TestGpu gpu;
  std::unique_ptr<render::FramebufferRenderer> renderer;
  std::unique_ptr<TerminalTab> tab = make_terminal_tab(24, 80);
  ChangingScreen* screen = nullptr;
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
    auto owned = std::make_unique<ChangingScreen>();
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
    render::FramebufferRenderer::upload_frame(b.renderer, b.screen->pixels_.data(), kW, kH, ++id);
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
