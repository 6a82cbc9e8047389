#pragma once
// Loading the GL driver is the longest single step before the first frame:
// with Mesa's software rasteriser it maps and relocates the whole LLVM back
// end. `GlDriverWarmup` loads the same libraries on a thread of its own while
// the UI thread starts SDL's video and opens the fonts, so that the window's
// GL set-up a moment later finds them already in memory.
//
// The thread only calls dlopen: no Xlib, no GLX, no other library call. Xlib
// stays on the UI thread, and the dynamic loader's own lock orders the
// thread's loads with any the UI thread makes; a dlopen on the UI thread waits
// for the whole load, so what runs beside it should open no library.
//
// Only for SDL's X11 driver with the system libGL: with another video driver,
// EGL, or a GL library named by SDL_VIDEO_GL_DRIVER, `start` does nothing.
// Nothing of the warm-up is needed for correctness: when a library cannot be
// opened the window simply loads it itself.
//
// Threads: `start` and `finish` on the UI thread; change no variable of the
// environment in between (the libraries' constructors read it on the thread).
// The window starts it after SDL's D-Bus step, the one that may fork a helper.
// A fork meanwhile would still be safe as long as the child only execs: glibc's
// fork hands the child a consistent allocator, and a child that calls no
// dlopen needs nothing the loading thread may hold.
// Ownership: the warm-up holds a reference on what it loaded until `finish`.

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
  // window has loaded GL (or on any failure path); safe to call twice.
  void finish();

 private:
  std::thread thread_;
  std::vector<void*> handles_;  // written by the thread, read after the join
};

}  // namespace korvel::platform
