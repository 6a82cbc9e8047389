#pragma once
// The window tests' view of a window as the X server holds it (what a person
// sees, not the GL back buffer), compared pixel for pixel.
//
// Xlib's macros (None, Bool) clash with other names: include this header last.

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/gl/gl_golden.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qmtest {

// The window's pixels as the X server holds them (not the GL back buffer), RGBA.
struct ServerPicture {
  std::vector<std::uint8_t> rgba;
  int width = 0, height = 0;
};

inline ServerPicture grab_window(SDL_Window* window) {
  ServerPicture out;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return out;
  Display* dpy = info.info.x11.display;
  const ::Window w = info.info.x11.window;
  XSync(dpy, False);  // every present sent before is on the server
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, w, &attrs)) return out;
  XImage* img = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(attrs.width),
                          static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (!img) return out;
  out.width = attrs.width;
  out.height = attrs.height;
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      std::uint8_t* d = &out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4];
      d[0] = static_cast<std::uint8_t>((p & img->red_mask) >> 16);
      d[1] = static_cast<std::uint8_t>((p & img->green_mask) >> 8);
      d[2] = static_cast<std::uint8_t>(p & img->blue_mask);
      d[3] = 255;
    }
  XDestroyImage(img);
  return out;
}

// The first differing pixel as "x,y", or empty when the pictures are equal.
inline std::string first_difference(const ServerPicture& a, const ServerPicture& b) {
  if (a.width != b.width || a.height != b.height) return "size";
  for (std::size_t i = 0; i < a.rgba.size(); i += 4)
    if (a.rgba[i] != b.rgba[i] || a.rgba[i + 1] != b.rgba[i + 1] || a.rgba[i + 2] != b.rgba[i + 2])
      return std::to_string((i / 4) % a.width) + "," + std::to_string((i / 4) / a.width);
  return {};
}

inline void save_picture(const ServerPicture& p, const std::string& name) {
  const char* dir = std::getenv("QM_SCREENSHOT_DIR");
  if (!dir || p.rgba.empty()) return;
  std::string error;
  qmtest::write_png(std::string(dir) + "/" + name + ".png", p.rgba, p.width, p.height, error);
}

// An expose of the whole window: the window draws and shows all of it again.
inline void push_expose(SDL_Window* window) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_EXPOSED;
  e.window.windowID = SDL_GetWindowID(window);
  SDL_PushEvent(&e);
}

}  // namespace qmtest
