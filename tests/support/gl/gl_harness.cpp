#include "tests/support/gl/gl_harness.h"

#include "tests/support/fixture_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// Allocations that Mesa, LLVM and Xlib keep for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libLLVM\nleak:libgallium\nleak:swrast_dri\nleak:libGLX_mesa\nleak:libX11\n"
         "leak:libxcb\nleak:libdbus\nleak:libSDL2\nleak:libglapi\nleak:libGLdispatch\n";
}

namespace qmtest {

namespace {

void stop_display() {
  XvfbDisplay& d = XvfbDisplay::shared();
  // SDL_Quit is left out on purpose: it would unload the GL driver, and the
  // driver's process-lifetime allocations could then not be told apart by name
  // in the leak check.
  stop_process(d.pid);
  d.pid = -1;
}

// Starts Xvfb on a free display: it writes the number it took to `-displayfd`.
bool start_xvfb(XvfbDisplay& d) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    d.error = "pipe failed";
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    d.error = "fork failed";
    return false;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(fds[1], 3);  // clears close-on-exec on the copy
    if (fds[1] != 3) ::close(fds[1]);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  d.pid = pid;
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) {
    d.error = "Xvfb did not start (is the xvfb package installed?)";
    stop_process(pid);
    d.pid = -1;
    return false;
  }
  d.display = ":" + number;
  return true;
}

}  // namespace

XvfbDisplay& XvfbDisplay::shared() {
  static XvfbDisplay* d = [] {
    auto* x = new XvfbDisplay();
    if (!start_xvfb(*x)) return x;
    ::setenv("DISPLAY", x->display.c_str(), 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // Mesa would otherwise keep compiled shaders under $HOME/.cache; a test
    // process that needs the cache names a folder of its own first.
    if (!std::getenv("MESA_SHADER_CACHE_DIR")) ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // llvmpipe renders on the calling thread: its worker threads made
    // LeakSanitizer's exit-time thread stop crash in some processes.
    ::setenv("LP_NUM_THREADS", "0", 0);
    std::atexit(stop_display);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
      x->error = std::string("SDL_Init: ") + SDL_GetError();
      return x;
    }
    korvel::platform::set_gl_window_attributes();
    x->ok = true;
    return x;
  }();
  return *d;
}

TestGpu::TestGpu() {
  XvfbDisplay& d = XvfbDisplay::shared();
  if (!d.ok) {
    error = d.error;
    return;
  }
  ok = korvel::render::create_gpu_device(device, error) && korvel::render::make_gpu_current(device);
}

TestGpu::~TestGpu() { korvel::render::release_gpu_device(device); }

OffscreenTarget::OffscreenTarget(int width, int height) {
  glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    glDeleteFramebuffers(1, &framebuffer_);
    framebuffer_ = 0;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  target_ = korvel::render::GpuTarget{framebuffer_, width, height};
}

OffscreenTarget::~OffscreenTarget() {
  if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
  if (texture_) glDeleteTextures(1, &texture_);
}

void OffscreenTarget::clear(float r, float g, float b, float a) {
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glDisable(GL_SCISSOR_TEST);
  glClearColor(r, g, b, a);
  glClear(GL_COLOR_BUFFER_BIT);
}

std::vector<std::uint8_t> OffscreenTarget::read_rgba() const {
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  return read_rgba_top_down(target_.width, target_.height);
}

std::vector<std::uint8_t> read_rgba_top_down(int width, int height) {
  std::vector<std::uint8_t> bottom_up(static_cast<size_t>(width) * height * 4);
  glFinish();
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
  std::vector<std::uint8_t> out(bottom_up.size());
  const size_t row = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; ++y)
    std::memcpy(out.data() + y * row, bottom_up.data() + (height - 1 - y) * row, row);
  return out;
}

Rgba pixel_at(const std::vector<std::uint8_t>& rgba, int width, int x, int y) {
  const size_t i = (static_cast<size_t>(y) * width + x) * 4;
  return Rgba{rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

}  // namespace qmtest
