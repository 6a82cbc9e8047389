#pragma once
// Loading the GL driver is the longest single step before the first frame:
// with Mesa's software rasteriser it maps and relocates the whole LLVM back
// end. `GlDriverWarmup` loads it on a thread of its own through a private X
// connection, the way SDL will load it for the window a moment later, so that
// the UI thread starts SDL and the fonts meanwhile and SDL finds the driver
// already in memory.
//
// Only for SDL's X11 driver with the system libGL: with another video driver,
// EGL, or a GL library named by SDL_VIDEO_GL_DRIVER, `start` does nothing.
// Nothing of the warm-up is needed for correctness: when any step fails the
// window simply loads the driver itself.
//
// Threads: `start` and `finish` on the UI thread. No variable of the
// environment may change between them (the driver reads it on the thread).
// Ownership: the warm-up holds a reference on the libraries it loaded until
// `finish`, so that they stay mapped until SDL holds its own.

#include <thread>
#include <vector>

namespace korvel::platform {

class GlDriverWarmup {
 public:
  GlDriverWarmup() = default;
  GlDriverWarmup(const GlDriverWarmup&) = delete;
  GlDriverWarmup& operator=(const GlDriverWarmup&) = delete;
  ~GlDriverWarmup() { finish(); }

  void start();
  // Waits for the thread and drops the warm-up's references. Call it once the
  // window's GL is set up (or on any failure path); safe to call twice.
  void finish();

 private:
  std::thread thread_;
  std::vector<void*> handles_;  // dlopen references taken by the thread
};

}  // namespace korvel::platform
