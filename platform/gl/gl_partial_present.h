#pragma once
// Showing part of a window's back buffer: GLX_MESA_copy_sub_buffer copies a
// rectangle of the current drawable's back buffer to the screen and leaves
// the back buffer as it was, so a frame that changed a few rows can redraw and
// show only those rows. A buffer swap may leave the back buffer undefined; a
// window that draws partial frames shows its full frames with a whole-window
// copy as well, so that the back buffer always holds the picture on screen.
//
// Threads: UI thread, with the GL context current on the window.
// Ownership: holds entry points and the X display of the GL context, owned by
// the GL driver and SDL.

namespace korvel::platform {

class GlSubBufferCopy {
 public:
  // Looks the extension up on the display of the current GLX context. False
  // (and `available` false) when there is no current GLX context, e.g. an EGL
  // one, when its display does not offer the extension, or when the context
  // renders on hardware rather than in software.
  bool init();
  bool available() const { return copy_ != nullptr; }

  // Copies the rectangle (pixels, origin top left, y down) of the current
  // drawable's back buffer to the screen; `window_h` is the drawable's height.
  // The rectangle is clamped to the drawable; an empty one copies nothing.
  // False when the extension is not available or the X server refused the
  // copy (a rectangle past the driver's buffer after a resize): the caller
  // then shows the frame with a swap.
  bool copy(int left, int top, int right, int bottom, int window_w, int window_h) const;

 private:
  using CopyFn = void (*)(void* display, unsigned long drawable, int x, int y, int w, int h);
  using CurrentDrawableFn = unsigned long (*)();
  using CurrentDisplayFn = void* (*)();
  CopyFn copy_ = nullptr;
  CurrentDrawableFn current_drawable_ = nullptr;
  CurrentDisplayFn current_display_ = nullptr;
};

}  // namespace korvel::platform
