// The GPU device, window surfaces and the scissor helper, on Xvfb + llvmpipe.

#include "render/gpu_device.h"
#include "render/gl_program.h"
#include "render/ui_renderer.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using korvel::render::GpuDevice;
using korvel::render::GpuTarget;
using korvel::render::ShellSurface;

// Creates real SDL windows and a real OpenGL device, then checks state and pixels through GL
// itself. The fixture tests share one path: open ties a window and the device to a surface,
// begin_frame hands out the target to draw into, and present ends that frame. The device and
// surface refusals are tried on devices that were released or never created. The size and scissor
// helpers at the end are plain arithmetic and run without a device, while the program builder
// needs a current context for its compile and link errors.
struct Window {
  SDL_Window* w = nullptr;
  // The flags argument replaces the default instead of adding to it, so a caller that passes its
  // own flags gets a window without OpenGL unless it names that flag too.
  Window(int width, int height, Uint32 flags = SDL_WINDOW_OPENGL) {
    w = SDL_CreateWindow("test", 0, 0, width, height, flags);
  }
  // The window may be null after a failed creation, which the tests check through w before using
  // it.
  ~Window() {
    if (w) SDL_DestroyWindow(w);
  }
};

// A device and one GL window with its surface, made by `open`.
class WindowSurfaceTest : public ::testing::Test {
 protected:
  // Returns void because a failed ASSERT leaves through a plain return. The surface size is passed
  // apart from the window size so that a test can let the two differ, as in a 40 x 30 window
  // recorded as 0 x 0.
  void open(int width, int height, int surface_w, int surface_h) {
    ASSERT_TRUE(gpu.ok) << gpu.error;
    win = std::make_unique<Window>(width, height);
    ASSERT_NE(win->w, nullptr) << SDL_GetError();
    std::string error;
    ASSERT_TRUE(ShellSurface::create(surface, win->w, gpu.device, surface_w, surface_h, error))
        << error;
  }
  // Runs before the members are destroyed, so the surface goes while its device and window still
  // exist. A test that has already destroyed the surface leaves an empty pointer here, which
  // destroy accepts.
  void TearDown() override { ShellSurface::destroy(surface); }

  // Destroyed bottom up: surface, device, then the window.
  qmtest::TempHome home;
  std::unique_ptr<Window> win;
  qmtest::TestGpu gpu;
  std::unique_ptr<ShellSurface> surface;
};

TEST_F(WindowSurfaceTest, CreatesA33CoreContextWithoutAlphaInTheWindow) {
  ASSERT_TRUE(gpu.ok) << gpu.error;
  // These queries run before open, so they rely on the context that the gpu member has already
  // made current.
  GLint major = 0, minor = 0, mask = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
  // Folds the version into one number so that a later major version passes too: 3.3 gives 33 and
  // 4.0 gives 40, although its minor version is lower.
  EXPECT_GE(major * 10 + minor, 33);
  EXPECT_TRUE(mask & GL_CONTEXT_CORE_PROFILE_BIT);
  EXPECT_EQ(korvel::render::gpu_device_removed_reason(gpu.device), 0u);

  open(64, 48, 64, 48);
  const GpuTarget* t = ShellSurface::begin_frame(surface.get());
  ASSERT_NE(t, nullptr);
  // Framebuffer 0 is the window's own framebuffer in OpenGL, not an offscreen one.
  EXPECT_EQ(t->framebuffer, 0u);
  EXPECT_EQ(t->width, 64);
  EXPECT_EQ(t->height, 48);
  // Starts at -1 because a failing query leaves the variable alone; a start value of 0 would pass
  // the check below without an answer.
  GLint alpha = -1;
  // The query reads the framebuffer that is bound now, and GL_BACK_LEFT names a buffer of the
  // window's framebuffer, so it has to follow begin_frame.
  glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK_LEFT,
                                        GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE, &alpha);
  EXPECT_EQ(alpha, 0);
  EXPECT_TRUE(ShellSurface::present(surface.get()));
  ShellSurface::destroy(surface);
  EXPECT_EQ(surface, nullptr);
}

TEST(GpuDevice, ReleasedDeviceIsEmptyAndCanBeCreatedAgainInPlace) {
  qmtest::TempHome home;
  qmtest::TestGpu gpu;
  ASSERT_TRUE(gpu.ok) << gpu.error;
  korvel::render::flush_gpu_context(gpu.device);
  korvel::render::release_gpu_device(gpu.device);
  // A release clears the handles in the caller's object, which is what lets the calls below
  // recognise an empty device and lets create fill the same object again.
  EXPECT_EQ(gpu.device.gl.context, nullptr);
  EXPECT_EQ(gpu.device.gl.anchor, nullptr);
  EXPECT_EQ(korvel::render::gpu_device_removed_reason(gpu.device), 0u);
  EXPECT_FALSE(korvel::render::make_gpu_current(gpu.device));
  korvel::render::flush_gpu_context(gpu.device);  // no device: nothing happens
  std::string error;
  ASSERT_TRUE(korvel::render::create_gpu_device(gpu.device, error)) << error;
  EXPECT_NE(gpu.device.gl.context, nullptr);
  EXPECT_TRUE(korvel::render::make_gpu_current(gpu.device));
}

TEST(ShellSurface, RefusesMissingDeviceWindowOrANonGlWindow) {
  qmtest::TempHome home;
  qmtest::TestGpu gpu;
  ASSERT_TRUE(gpu.ok) << gpu.error;
  Window gl_win(32, 32);
  // Passing SDL_WINDOW_HIDDEN alone drops the default OpenGL flag, which makes this the window for
  // the "not GL" case.
  Window plain_win(32, 32, SDL_WINDOW_HIDDEN);
  ASSERT_NE(gl_win.w, nullptr);
  ASSERT_NE(plain_win.w, nullptr);
  struct Case {
    const char* name;
    SDL_Window* window;
    bool with_device;
    const char* error;
  } cases[] = {
      {"no device", gl_win.w, false, "shell surface: null device/context/window"},
      {"no window", nullptr, true, "shell surface: null device/context/window"},
      {"not GL", plain_win.w, true, "shell surface: SDL window is not an OpenGL window"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<ShellSurface> surface;
    std::string error;
    // A default-constructed device has no context and stands for the missing one.
    GpuDevice none;
    EXPECT_FALSE(
        ShellSurface::create(surface, c.window, c.with_device ? gpu.device : none, 32, 32, error))
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // A refused create must leave the caller's pointer empty, not half built.
    EXPECT_EQ(surface, nullptr) << c.name;
  }
}

TEST_F(WindowSurfaceTest, ZeroSizeIsKeptAndResizesOnlyTakeEffectWhenTheyChangeSomething) {
  // The window is 40 x 30 but the surface is told 0 x 0, as if no layout size were known yet.
  open(40, 30, 0, 0);
  EXPECT_EQ(surface->width(), 0);
  EXPECT_EQ(surface->height(), 0);
  const GpuTarget* first = ShellSurface::begin_frame(surface.get());
  ASSERT_NE(first, nullptr);
  // The target takes its size from the window, so it is 40 wide while the surface still reports 0.
  EXPECT_EQ(first->width, 40);

  // The first real size differs from the recorded 0 x 0 and takes effect.
  ShellSurface::resize(surface.get(), 40, 30);
  EXPECT_EQ(surface->width(), 40);
  EXPECT_EQ(surface->height(), 30);
  ASSERT_NE(ShellSurface::begin_frame(surface.get()), nullptr);

  // The window grows; sizes that change nothing keep the cached target.
  SDL_SetWindowSize(win->w, 80, 50);
  // The first pair repeats the current size; the other two have one side that is not positive.
  // Such a pair is dropped as a whole: {80, -1} does not even change the width to 80.
  for (auto [w, h] : {std::pair{40, 30}, {0, 50}, {80, -1}}) {
    ShellSurface::resize(surface.get(), w, h);
    EXPECT_EQ(surface->width(), 40);
    const GpuTarget* t = ShellSurface::begin_frame(surface.get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->width, 40) << w << "x" << h;
  }
  ShellSurface::resize(surface.get(), 80, 50);
  EXPECT_EQ(surface->width(), 80);
  const GpuTarget* t = ShellSurface::begin_frame(surface.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->width, 80);
  EXPECT_EQ(t->height, 50);
}

TEST_F(WindowSurfaceTest, PresentsOnlyABegunFrame) {
  open(32, 32, 32, 32);
  // True means that nothing failed, so a null surface or a frame that was never begun also counts
  // as success.
  EXPECT_TRUE(ShellSurface::present(nullptr));
  EXPECT_TRUE(ShellSurface::present(surface.get()));  // nothing begun
  ASSERT_NE(ShellSurface::begin_frame(surface.get()), nullptr);
  EXPECT_TRUE(surface->frame_begun());
  EXPECT_TRUE(ShellSurface::present(surface.get()));
  // Presenting ends the frame, so the next present finds nothing begun and changes nothing.
  EXPECT_FALSE(surface->frame_begun());
  EXPECT_TRUE(ShellSurface::present(surface.get()));
  EXPECT_FALSE(surface->frame_begun());
  std::unique_ptr<ShellSurface> empty;
  ShellSurface::destroy(empty);
  EXPECT_EQ(empty, nullptr);
}

TEST_F(WindowSurfaceTest, DrawsIntoTheWindowWithTheTopRowFirst) {
  open(64, 40, 64, 40);
  std::unique_ptr<korvel::render::UiRenderer> ui;
  std::string error;
  ASSERT_TRUE(korvel::render::UiRenderer::create(ui, gpu.device, error)) << error;
  const GpuTarget* t = ShellSurface::begin_frame(surface.get());
  ASSERT_NE(t, nullptr);
  // A red bar over the top 10 rows on a blue background.
  korvel::render::PanelInstance bar{{0, 0, 64, 10}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 1},
                                    {1, 0, 0, 1},   {0, 0, 0, 0}, {0, 0, 0, 0}};
  korvel::render::UiRenderer::render(ui, t, 64, 40, {bar}, korvel::render::ClearColor{0, 0, 1, 1});
  // Reads the back buffer before present, because its contents are undefined after a swap.
  glReadBuffer(GL_BACK);
  auto px = qmtest::read_rgba_top_down(64, 40);
  EXPECT_EQ(qmtest::pixel_at(px, 64, 32, 2).r, 255);
  EXPECT_EQ(qmtest::pixel_at(px, 64, 32, 2).b, 0);
  // Row 30 tells a flipped picture apart: upside down, the bar would cover rows 30 to 39 and this
  // pixel would be red.
  EXPECT_EQ(qmtest::pixel_at(px, 64, 32, 30).r, 0);
  EXPECT_EQ(qmtest::pixel_at(px, 64, 32, 30).b, 255);
  EXPECT_TRUE(ShellSurface::present(surface.get()));
  // Before a teardown nothing stays bound.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  korvel::render::flush_gpu_context(gpu.device);
  // Both start at -1 so that a query without an answer cannot look like "nothing bound".
  GLint program = -1, vertex_array = -1;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
  EXPECT_EQ(program, 0);
  EXPECT_EQ(vertex_array, 0);
  // The renderer holds GL objects, so it goes before the fixture takes down the surface and the
  // device.
  korvel::render::UiRenderer::destroy(ui);
}

TEST(RenderTargetSize, NullKeepsTheCallersSizeAndAnEmptyTargetReportsFalse) {
  int w = 7, h = 9;
  EXPECT_FALSE(korvel::render::render_target_size(nullptr, w, h));
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 9);
  // The fields are framebuffer, width and height. The sizes are written out even though the call
  // reports false, so the caller's 7 and 9 become 0 and 5.
  GpuTarget empty{0, 0, 5};
  EXPECT_FALSE(korvel::render::render_target_size(&empty, w, h));
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 5);
  GpuTarget full{3, 640, 480};
  EXPECT_TRUE(korvel::render::render_target_size(&full, w, h));
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
}

TEST(ScissorInPixels, RoundsOutwardsClampsAndFallsBackToTheWholeTarget) {
  struct Case {
    const char* name;
    int width, height;
    float x, y, w, h;
    // The target size in pixels. 0 x 0 means that it equals the logical size, so those rows clamp
    // to 100 x 80.
    int tw, th;
    // Holds edges, not a size: x 10 with width 30 gives left 10 and right 40. With fractions, 10.5
    // rounds down to 10 and 10.5 + 30.2 = 40.7 rounds up to 41.
    korvel::render::ScissorRect want;
  } cases[] = {
      {"inside", 100, 80, 10, 20, 30, 40, 0, 0, {10, 20, 40, 60}},
      {"fractions round outwards", 100, 80, 10.5f, 20.5f, 30.2f, 10.2f, 0, 0, {10, 20, 41, 31}},
      {"scaled by the pixel size", 100, 80, 10, 20, 30, 40, 200, 160, {20, 40, 80, 120}},
      {"partly outside is clamped", 100, 80, -20, 70, 50, 40, 0, 0, {0, 70, 30, 80}},
      {"empty becomes the whole target", 100, 80, 10, 10, 0, 20, 0, 0, {0, 0, 100, 80}},
      {"wholly outside becomes the whole target", 100, 80, 200, 10, 20, 20, 0, 0, {0, 0, 100, 80}},
      {"zero logical size scales by 1", 0, 0, 1, 2, 3, 4, 10, 10, {1, 2, 4, 6}},
  };
  for (const Case& c : cases) {
    auto r = korvel::render::scissor_in_pixels(c.width, c.height, c.x, c.y, c.w, c.h, c.tw, c.th);
    EXPECT_EQ(r.left, c.want.left) << c.name;
    EXPECT_EQ(r.top, c.want.top) << c.name;
    EXPECT_EQ(r.right, c.want.right) << c.name;
    EXPECT_EQ(r.bottom, c.want.bottom) << c.name;
  }
}

TEST(GlProgram, CompileAndLinkFailuresNameTheStageAndCarryTheLog) {
  qmtest::TempHome home;
  qmtest::TestGpu gpu;
  ASSERT_TRUE(gpu.ok) << gpu.error;
  std::string error;
  const char* good_vs = "#version 330 core\nvoid main() { gl_Position = vec4(0.0); }\n";
  const char* bad = "#version 330 core\nvoid main() { this is not glsl; }\n";
  EXPECT_EQ(korvel::render::build_gl_program("t", good_vs, bad, error), 0u);
  // rfind with position 0 matches at the start only, which makes it a prefix test. The message
  // names the failing stage, not the program name "t".
  EXPECT_EQ(error.rfind("GLSL compile failed (fs_main): ", 0), 0u) << error;
  // Text beyond the prefix shows that the compiler's log was appended.
  EXPECT_GT(error.size(), std::string("GLSL compile failed (fs_main): ").size());
  // The error string still holds the previous message; the prefix check below passes only if the
  // new message replaces it.
  EXPECT_EQ(korvel::render::build_gl_program("t", bad, good_vs, error), 0u);
  EXPECT_EQ(error.rfind("GLSL compile failed (vs_main): ", 0), 0u) << error;
  // Both stages compile, but the fragment stage has no main.
  const char* fs_without_main =
      "#version 330 core\nout vec4 o;\nvoid helper() { o = vec4(1.0); }\n";
  EXPECT_EQ(korvel::render::build_gl_program("korvel-test", good_vs, fs_without_main, error), 0u);
  // A link failure belongs to both stages, so here the message carries the program name instead.
  EXPECT_EQ(error.rfind("GLSL link failed (korvel-test): ", 0), 0u) << error;
}

}  // namespace
