#include "platform/gl/gl_warmup.h"

#include <dlfcn.h>
#include <limits.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace korvel::platform {

namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Whether SDL will make the window's GL through GLX and the system libGL.
bool sdl_uses_glx() {
  if (!env_set("DISPLAY")) return false;
  if (const char* driver = std::getenv("SDL_VIDEODRIVER"); driver && *driver) {
    if (std::strcmp(driver, "x11") != 0) return false;
  } else if (env_set("WAYLAND_DISPLAY")) {
    return false;  // SDL may pick Wayland; nothing to guess
  }
  return !env_set("SDL_VIDEO_GL_DRIVER") && !env_set("SDL_VIDEO_X11_FORCE_EGL");
}

}  // namespace

void GlDriverWarmup::start() {
  if (thread_.joinable() || !sdl_uses_glx()) return;
  // Read here, on the UI thread: the thread itself touches no environment.
  const bool own_driver_path = env_set("LIBGL_DRIVERS_PATH");
  thread_ = std::thread([this, own_driver_path] {
    // The same library and flags as SDL's X11 GL loader, then Mesa's GLX
    // vendor library, which libGL picks for a Mesa X server.
    for (const char* name : {"libGL.so.1", "libGLX_mesa.so.0"})
      if (void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) handles_.push_back(h);
    if (handles_.size() != 2 || own_driver_path) return;
    // Mesa's DRI drivers sit in "dri" beside its GLX library. They are one
    // file under several names, so the software rasteriser's name maps the
    // driver any screen uses; the flags are those of Mesa's loader.
    char origin[PATH_MAX] = {};
    if (::dlinfo(handles_.back(), RTLD_DI_ORIGIN, origin) != 0) return;
    const std::string driver = std::string(origin) + "/dri/swrast_dri.so";
    if (void* h = ::dlopen(driver.c_str(), RTLD_NOW | RTLD_GLOBAL)) handles_.push_back(h);
  });
}

void GlDriverWarmup::finish() {
  if (thread_.joinable()) thread_.join();
  for (void* h : handles_) ::dlclose(h);
  handles_.clear();
}

}  // namespace korvel::platform
