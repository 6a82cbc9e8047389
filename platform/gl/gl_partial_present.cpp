#include "platform/gl/gl_partial_present.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>

// Xlib's macros (None, Bool) clash with other names: its header comes last.
#include <X11/Xlib.h>

namespace korvel::platform {

namespace {

bool has_word(const char* list, const char* word) {
  if (!list) return false;
  const std::size_t n = std::strlen(word);
  for (const char* p = list; (p = std::strstr(p, word)) != nullptr; p += n) {
    const bool starts = p == list || p[-1] == ' ';
    const bool ends = p[n] == '\0' || p[n] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

// Errors of the copy: those of requests from `g_copy_first` on, counted while
// the copy's own handler is installed. An error of an earlier request goes to
// the handler that was installed before.
int g_copy_errors = 0;
unsigned long g_copy_first = 0;
XErrorHandler g_previous_handler = nullptr;
int count_copy_error(Display* dpy, XErrorEvent* error) {
  if (error->serial < g_copy_first && g_previous_handler) return g_previous_handler(dpy, error);
  ++g_copy_errors;
  return 0;
}

bool software_renderer(const char* name) {
  for (const char* word : {"llvmpipe", "softpipe", "swrast"})
    if (std::strstr(name, word)) return true;
  return false;
}

}  // namespace

bool GlSubBufferCopy::init() {
  copy_ = nullptr;
  using CurrentContextFn = void* (*)();
  using QueryExtensionsFn = const char* (*)(void* display, int screen);
  auto current_context =
      reinterpret_cast<CurrentContextFn>(SDL_GL_GetProcAddress("glXGetCurrentContext"));
  auto query =
      reinterpret_cast<QueryExtensionsFn>(SDL_GL_GetProcAddress("glXQueryExtensionsString"));
  current_display_ =
      reinterpret_cast<CurrentDisplayFn>(SDL_GL_GetProcAddress("glXGetCurrentDisplay"));
  current_drawable_ =
      reinterpret_cast<CurrentDrawableFn>(SDL_GL_GetProcAddress("glXGetCurrentDrawable"));
  if (!current_context || !query || !current_display_ || !current_drawable_) return false;
  if (!current_context()) return false;  // not a GLX context
  // Only where a swap is a copy anyway (a software rasteriser): a hardware
  // driver's swap waits for the vertical blank, its copy would not and could
  // tear, and its whole frames are cheap.
  using GetStringFn = const unsigned char* (*)(unsigned name);
  constexpr unsigned kRenderer = 0x1F01;  // GL_RENDERER
  auto get_string = reinterpret_cast<GetStringFn>(SDL_GL_GetProcAddress("glGetString"));
  const auto* renderer = get_string ? get_string(kRenderer) : nullptr;
  if (!renderer || !software_renderer(reinterpret_cast<const char*>(renderer))) return false;
  void* display = current_display_();
  if (!display) return false;
  if (!has_word(query(display, DefaultScreen(static_cast<Display*>(display))),
                "GLX_MESA_copy_sub_buffer"))
    return false;
  copy_ = reinterpret_cast<CopyFn>(SDL_GL_GetProcAddress("glXCopySubBufferMESA"));
  return copy_ != nullptr;
}

bool GlSubBufferCopy::copy(int left, int top, int right, int bottom, int window_w,
                           int window_h) const {
  if (!copy_) return false;
  left = std::clamp(left, 0, window_w);
  right = std::clamp(right, 0, window_w);
  top = std::clamp(top, 0, window_h);
  bottom = std::clamp(bottom, 0, window_h);
  if (right <= left || bottom <= top) return true;
  void* display = current_display_();
  const unsigned long drawable = current_drawable_();
  if (!display || !drawable) return false;
  // The driver's back buffer keeps the size it had when the frame began; a
  // window resized since (by the person, or before its event reached us) can
  // make the rectangle reach past it, which the X server refuses with an
  // error that would end the program. The copy runs under a handler of its
  // own: a refused copy reports false and the caller swaps instead.
  Display* dpy = static_cast<Display*>(display);
  g_copy_errors = 0;
  g_copy_first = NextRequest(dpy);
  g_previous_handler = XSetErrorHandler(count_copy_error);
  // GL counts rows from the bottom.
  copy_(display, drawable, left, window_h - bottom, right - left, bottom - top);
  // Mesa waits for the server's answer after the put (its shared memory is
  // then free again), and every error of the copy arrived before that answer;
  // only where the server has not answered yet does this wait for it.
  if (LastKnownRequestProcessed(dpy) + 1 < NextRequest(dpy)) XSync(dpy, False);
  XSetErrorHandler(g_previous_handler);
  return g_copy_errors == 0;
}

}  // namespace korvel::platform
