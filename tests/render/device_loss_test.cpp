// A lost device is noticed and the device, the window surface and the renderers
// are torn down and built again; KORVEL_SIMULATE_DEVICE_LOST simulates the loss.

#include "render/framebuffer_renderer.h"
#include "render/gpu_loss.h"
#include "render/ui_renderer.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace korvel::render;

// Sets (or unsets) an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(const char* n, const char* value) : name(n) {
    // The old value is copied into a string before the setenv below, because getenv returns a
    // pointer into the environment that a later change may invalidate.
    if (const char* v = std::getenv(n)) old = v;
    // A null value unsets the variable, while "" sets it to an empty string; the table of values
    // at the end tests both.
    if (value) ::setenv(n, value, 1);
    else ::unsetenv(n);
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist before, so it is removed again and not
    // left behind as an empty string.
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// What a window draws with, rebuilt as a whole after a loss (in the window's order:
// renderers, surface, device down; device, surface, renderers up).
struct WindowGpu {
  // Created and destroyed by the fixture, not by build or tear_down, so the same window is used
  // again after a rebuild.
  SDL_Window* window = nullptr;
  GpuDevice device;
  std::unique_ptr<ShellSurface> surface;
  std::unique_ptr<UiRenderer> ui;
  std::unique_ptr<FramebufferRenderer> frame;
  // Counts calls of rebuild, failed ones included; the first build in SetUp does not count.
  int rebuilds = 0;

  bool build(std::string& error) {
    // The chain stops at the first step that fails, so later members stay unbuilt and error comes
    // from the step that failed.
    return create_gpu_device(device, error) &&
           ShellSurface::create(surface, window, device, 64, 48, error) &&
           UiRenderer::create(ui, device, error) &&
           FramebufferRenderer::create(frame, device, error);
  }
  // Can also meet a partly built window: GoogleTest runs TearDown even when an assertion in SetUp
  // has failed.
  void tear_down() {
    flush_gpu_context(device);
    FramebufferRenderer::destroy(frame);
    UiRenderer::destroy(ui);
    ShellSurface::destroy(surface);
    release_gpu_device(device);
  }
  bool rebuild() {
    ++rebuilds;
    tear_down();
    std::string error;
    return build(error);
  }

  // One frame: a green panel over the left half and the remote frame (red) over
  // the right half; returns the pixels of the back buffer, top row first.
  std::vector<std::uint8_t> draw_frame() {
    const GpuTarget* t = ShellSurface::begin_frame(surface.get());
    if (!t) return {};
    PanelInstance half{
        {0, 0, 32, 48}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 0, 1}, {}, {}};
    UiRenderer::render(ui, t, 64, 48, {half}, ClearColor{0, 0, 0, 1});
    std::vector<std::uint8_t> red;
    // Four RGBA pixels, 16 bytes in all, make the 2 x 2 picture that is drawn over the 32 x 48
    // right half.
    for (int i = 0; i < 4; ++i) red.insert(red.end(), {255, 0, 0, 255});
    FramebufferRenderer::upload_frame(frame, red.data(), 2, 2, 1);
    FramebufferRenderer::draw(frame, t, 64, 48, 32, 0, 32, 48, true);
    // Read before the present, since the contents of the back buffer are undefined after a swap.
    glReadBuffer(GL_BACK);
    auto px = qmtest::read_rgba_top_down(64, 48);
    ShellSurface::present(surface.get());
    return px;
  }
};

class DeviceLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qmtest::XvfbDisplay::shared().ok) << qmtest::XvfbDisplay::shared().error;
    gpu.window = SDL_CreateWindow("loss", 0, 0, 64, 48, SDL_WINDOW_OPENGL);
    ASSERT_NE(gpu.window, nullptr) << SDL_GetError();
    std::string error;
    ASSERT_TRUE(gpu.build(error)) << error;
  }
  void TearDown() override {
    // The GPU objects go first because the surface was created on this window.
    gpu.tear_down();
    if (gpu.window) SDL_DestroyWindow(gpu.window);
  }
  // Column 10 lies in the panel (0 to 31) and column 50 in the remote frame (32 to 63). The clear
  // colour is black, so a part that was not drawn reads 0 instead of 255.
  void expect_drawn(const char* when) {
    auto px = gpu.draw_frame();
    ASSERT_FALSE(px.empty()) << when;
    EXPECT_EQ(qmtest::pixel_at(px, 64, 10, 24).g, 255) << when << ": panel";
    EXPECT_EQ(qmtest::pixel_at(px, 64, 50, 24).r, 255) << when << ": remote frame";
  }

  qmtest::TempHome home;
  WindowGpu gpu;
};

TEST_F(DeviceLossTest, SimulatedLossIsNoticedWhenDueAndEverythingIsRebuiltOnce) {
  ScopedEnv env("KORVEL_SIMULATE_DEVICE_LOST", "2");
  // The clock starts at 1000 ms and the loss is set to 2 seconds, so it is due at 1000 + 2000 =
  // 3000: the check at 2999 must do nothing and the one at 3000 must rebuild.
  GpuLossWatch watch(1000);
  auto rebuild = [this] { return gpu.rebuild(); };
  expect_drawn("before the loss");

  EXPECT_TRUE(watch.check(gpu.device, 2999, rebuild));
  EXPECT_EQ(gpu.rebuilds, 0);

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(watch.check(gpu.device, 3000, rebuild));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(gpu.rebuilds, 1);
  EXPECT_EQ(log, "[ui-shell-window] GL device lost (reason 0x00000000); rebuilding\n");
  EXPECT_FALSE(watch.lost());
  ASSERT_NE(gpu.device.gl.context, nullptr);
  ASSERT_NE(gpu.surface, nullptr);
  ASSERT_NE(gpu.ui, nullptr);
  ASSERT_NE(gpu.frame, nullptr);
  // The new frame renderer has no texture: the frame must be uploaded again.
  EXPECT_FALSE(FramebufferRenderer::has_frame(gpu.frame));
  expect_drawn("after the rebuild");

  // The simulation fires once.
  EXPECT_TRUE(watch.check(gpu.device, 60000, rebuild));
  EXPECT_EQ(gpu.rebuilds, 1);
}

TEST_F(DeviceLossTest, AFailedPresentMarksTheDeviceLostAndAFailedRebuildWaitsASecond) {
  // Unset, so that a value from the outer environment cannot add a loss of its own.
  ScopedEnv env("KORVEL_SIMULATE_DEVICE_LOST", nullptr);
  GpuLossWatch watch(0);
  EXPECT_TRUE(watch.check(gpu.device, 5000, [] { return false; }));

  watch.mark_lost();
  int attempts = 0;
  auto failing = [&] {
    ++attempts;
    return false;
  };
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(watch.check(gpu.device, 6000, failing));
  // Only 999 ms after the failed attempt: the answer is still false, but the callback is not
  // called again. At 7000 the full second has passed and the next attempt is made.
  EXPECT_FALSE(watch.check(gpu.device, 6999, failing));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(watch.lost());

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(watch.check(gpu.device, 7000, [this] { return gpu.rebuild(); }));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(gpu.rebuilds, 1);
  EXPECT_FALSE(watch.lost());
  expect_drawn("after the rebuild");
}

TEST(SimulatedDeviceLoss, ReadsOnlyAWholeNumberOfSecondsOfAtLeastOne) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"abc", std::nullopt},
      {"2s", std::nullopt},
      {"1", 1},
      {"15", 15},
  };
  for (const Case& c : cases) {
    ScopedEnv env("KORVEL_SIMULATE_DEVICE_LOST", c.value);
    // Streaming a null char pointer is undefined, hence the substitute text for the unset case.
    EXPECT_EQ(simulated_device_loss_seconds(), c.want) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
