#include "platform/gl/gl_warmup.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <link.h>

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

// Every DRI driver mapped now, as names dlopen accepts.
std::vector<std::string> loaded_dri_drivers() {
  std::vector<std::string> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const char* name = info->dlpi_name;
        const std::size_t n = name ? std::strlen(name) : 0;
        if (n > 7 && std::strcmp(name + n - 7, "_dri.so") == 0)
          static_cast<std::vector<std::string>*>(data)->emplace_back(name);
        return 0;
      },
      &out);
  return out;
}

}  // namespace

void GlDriverWarmup::start() {
  if (thread_.joinable() || !sdl_uses_glx()) return;
  thread_ = std::thread([this] {
    // The same library and flags as SDL's X11 GL loader.
    void* gl = ::dlopen("libGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!gl) return;
    handles_.push_back(gl);
    // Any call that needs the screen's configurations makes GLX load the
    // screen's vendor library and its DRI driver with everything it links.
    using GetConfigs = void** (*)(Display*, int, int*);
    const auto get_configs = reinterpret_cast<GetConfigs>(::dlsym(gl, "glXGetFBConfigs"));
    Display* display = get_configs ? XOpenDisplay(nullptr) : nullptr;
    if (!display) return;
    int count = 0;
    if (void** configs = get_configs(display, DefaultScreen(display), &count)) XFree(configs);
    // Closing the connection lets GLX release its driver; a reference of our
    // own keeps the driver mapped for SDL.
    for (const std::string& name : loaded_dri_drivers())
      if (void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) handles_.push_back(h);
    XCloseDisplay(display);
  });
}

void GlDriverWarmup::finish() {
  if (thread_.joinable()) thread_.join();
  for (void* h : handles_) ::dlclose(h);
  handles_.clear();
}

}  // namespace korvel::platform
