#include "render/gpu_device.h"

#include <cmath>

namespace korvel::render {

bool create_gpu_device(GpuDevice& device, std::string& error) {
  device = GpuDevice{};
  return platform::create_gl_context(device.gl, error);
}

unsigned gpu_device_removed_reason(const GpuDevice& device) {
  return platform::gl_reset_status(device.gl);
}

void flush_gpu_context(const GpuDevice& device) {
  if (!make_gpu_current(device)) return;
  glUseProgram(0);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glFlush();
}

bool make_gpu_current(const GpuDevice& device) {
  if (device.gl.context && SDL_GL_GetCurrentContext() == device.gl.context) return true;
  return platform::make_gl_current(device.gl, nullptr);
}

bool render_target_size(const GpuTarget* target, int& width, int& height) {
  if (!target) return false;
  width = target->width;
  height = target->height;
  return width > 0 && height > 0;
}

ScissorRect scissor_in_pixels(int width, int height, float x, float y, float w, float h,
                              int target_w, int target_h) {
  const int tw = target_w > 0 ? target_w : width;
  const int th = target_h > 0 ? target_h : height;
  const double sx = width > 0 ? static_cast<double>(tw) / width : 1.0;
  const double sy = height > 0 ? static_cast<double>(th) / height : 1.0;
  // NaN and negatives go to 0 (a NaN must never reach the integer conversion).
  auto clamp_to = [](double v, int hi) { return !(v > 0) ? 0 : v > hi ? hi : static_cast<int>(v); };
  ScissorRect r{clamp_to(std::floor(sx * x), tw), clamp_to(std::floor(sy * y), th),
                clamp_to(std::ceil(sx * (static_cast<double>(x) + w)), tw),
                clamp_to(std::ceil(sy * (static_cast<double>(y) + h)), th)};
  if (r.right <= r.left || r.bottom <= r.top) r = ScissorRect{0, 0, tw, th};
  return r;
}

void apply_scissor(const ScissorRect& rect, int target_h) {
  glEnable(GL_SCISSOR_TEST);
  glScissor(rect.left, target_h - rect.bottom, rect.right - rect.left, rect.bottom - rect.top);
}

void bind_gpu_target(const GpuTarget& target, int width, int height) {
  glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
  int pw = width, ph = height;
  if (!render_target_size(&target, pw, ph)) {
    pw = width;
    ph = height;
  }
  glViewport(0, 0, pw, ph);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

void clear_gpu_target(float r, float g, float b, float a) {
  glClearColor(r, g, b, a);
  glClear(GL_COLOR_BUFFER_BIT);
}

void release_gpu_device(GpuDevice& device) { platform::destroy_gl_context(device.gl); }

bool ShellSurface::create(std::unique_ptr<ShellSurface>& out, SDL_Window* window,
                          const GpuDevice& device, int width, int height, std::string& error) {
  if (!device.gl.context || !window) {
    error = "shell surface: null device/context/window";
    return false;
  }
  if (!(SDL_GetWindowFlags(window) & SDL_WINDOW_OPENGL)) {
    error = "shell surface: SDL window is not an OpenGL window";
    return false;
  }
  if (!platform::make_gl_current(device.gl, window)) {
    error = std::string("shell surface: SDL_GL_MakeCurrent failed: ") + SDL_GetError();
    return false;
  }
  // Wait for one vertical blank per present, as the frame pacing assumes.
  SDL_GL_SetSwapInterval(1);
  auto s = std::unique_ptr<ShellSurface>(new ShellSurface());
  s->device_ = device;
  s->window_ = window;
  s->width_ = width;
  s->height_ = height;
  out = std::move(s);
  return true;
}

const GpuTarget* ShellSurface::begin_frame(ShellSurface* s) {
  if (!s || !s->window_) return nullptr;
  if (!platform::make_gl_current(s->device_.gl, s->window_)) return nullptr;
  if (!s->has_target_) {
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(s->window_, &w, &h);
    if (w <= 0 || h <= 0) return nullptr;
    s->target_ = GpuTarget{0, w, h};
    s->has_target_ = true;
  }
  s->frame_begun_ = true;
  return &s->target_;
}

bool ShellSurface::present(ShellSurface* s) {
  if (!s || !s->window_ || !s->frame_begun_) return true;
  s->frame_begun_ = false;
  SDL_GL_SwapWindow(s->window_);
  return platform::gl_reset_status(s->device_.gl) == 0;
}

void ShellSurface::resize(ShellSurface* s, int width, int height) {
  if (!s || !s->window_ || width <= 0 || height <= 0) return;
  if (width == s->width_ && height == s->height_) return;
  release_target(s);
  s->width_ = width;
  s->height_ = height;
}

void ShellSurface::release_target(ShellSurface* s) {
  if (!s) return;
  s->has_target_ = false;
  s->target_ = GpuTarget{};
}

void ShellSurface::destroy(std::unique_ptr<ShellSurface>& surface) {
  if (!surface) return;
  release_target(surface.get());
  // The window may be destroyed next: leave it no longer current.
  if (SDL_GL_GetCurrentWindow() == surface->window_)
    platform::make_gl_current(surface->device_.gl, nullptr);
  surface.reset();
}

}  // namespace korvel::render
