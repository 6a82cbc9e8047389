#pragma once
// Headless drawing harness: a private Xvfb with Mesa's software rasteriser
// (llvmpipe) and an offscreen drawing target read back with glReadPixels.
// Golden pictures: gl_golden.h. Needs no test framework, so benchmarks use it too.
//
// Threads: the test's main thread (SDL video and GL calls must stay on it).
// The display is started on first use and stopped (killed and reaped) at exit.

#include "render/gpu_device.h"

#include <cstdint>
#include <string>
#include <vector>

// LeakSanitizer's record of dynamic TLS blocks misreads the GL driver's on
// this glibc, and its exit-time stop then crashes in some runs ("Tracer caught
// signal 11" right after a "DTLS" line). Every program that loads the driver leaves
// __tls_get_addr alone; leaks are still checked. Options from ASAN_OPTIONS are
// read after these and win.
extern "C" __attribute__((used)) inline const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}

namespace qmtest {

// One Xvfb per test process, on a free display number (Xvfb -displayfd). On
// first use it sets DISPLAY and LIBGL_ALWAYS_SOFTWARE=1 for the process, sets
// SDL's GL window attributes and initialises SDL's video. Check
// `ASSERT_TRUE(d.ok) << d.error;`.
struct XvfbDisplay {
  static XvfbDisplay& shared();
  bool ok = false;
  std::string error;
  std::string display;  // ":N"
  int pid = -1;
};

// A GPU device on the shared display, made current; released by the destructor.
struct TestGpu {
  korvel::render::GpuDevice device;
  bool ok = false;
  std::string error;
  TestGpu();
  ~TestGpu();
  TestGpu(const TestGpu&) = delete;
  TestGpu& operator=(const TestGpu&) = delete;
};

// An offscreen RGBA8 framebuffer of width x height pixels; the device's context
// must be current while it is made, used and destroyed.
class OffscreenTarget {
 public:
  OffscreenTarget(int width, int height);
  ~OffscreenTarget();
  OffscreenTarget(const OffscreenTarget&) = delete;
  OffscreenTarget& operator=(const OffscreenTarget&) = delete;

  bool ok() const { return framebuffer_ != 0; }
  const korvel::render::GpuTarget* target() const { return &target_; }
  int width() const { return target_.width; }
  int height() const { return target_.height; }

  // Clears to one colour (0..1), whatever scissor a renderer left on.
  void clear(float r, float g, float b, float a);
  // The pixels, RGBA, rows top to bottom (GL's bottom-up rows flipped).
  std::vector<std::uint8_t> read_rgba() const;

 private:
  GLuint framebuffer_ = 0;
  GLuint texture_ = 0;
  korvel::render::GpuTarget target_;
};

// Reads back `height` rows of the framebuffer bound for reading, top row first.
std::vector<std::uint8_t> read_rgba_top_down(int width, int height);

// The RGBA pixel at (x, y), y counted from the top.
struct Rgba {
  int r, g, b, a;
};
Rgba pixel_at(const std::vector<std::uint8_t>& rgba, int width, int x, int y);

}  // namespace qmtest
