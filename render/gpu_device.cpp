/*
 * Wraps the shared OpenGL context, keeps the scissor state that draws obey, and runs each window's
 * frame from begin to present. A frame clip held in one file-level variable is intersected into
 * apply_scissor and put back by restore_frame_scissor, which bind_gpu_target calls, so a partial
 * redraw stays inside its rectangle. A ShellSurface makes its window current and hands out a
 * cached target in begin_frame, then present or present_rect shows the result by a swap or a
 * sub-buffer copy. back_valid_ and swaps_due_ carry what one present leaves behind to the next.
 */
#include "render/gpu_device.h"

#include <algorithm>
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
  // The context test comes first because SDL reports null when nothing is current, and an empty
  // device's null context would then count as a match.
  if (device.gl.context && SDL_GL_GetCurrentContext() == device.gl.context) return true;
  return platform::make_gl_current(device.gl, nullptr);
}

bool render_target_size(const GpuTarget* target, int& width, int& height) {
  if (!target) return false;
  width = target->width;
  height = target->height;
  return width > 0 && height > 0;
}

// At width 800 and target_w 1600 the scale is 2, so x 10.3 with w 5.1 gives left floor(20.6) = 20
// and right ceil(30.8) = 31, and pixels partly covered stay inside.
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
  // A rectangle wholly off the target clamps to an empty one and so also turns into the whole
  // target; it does not hide the draw.
  if (r.right <= r.left || r.bottom <= r.top) r = ScissorRect{0, 0, tw, th};
  return r;
}

namespace {

struct FrameClip {
  bool on = false;
  ScissorRect rect{0, 0, 0, 0};
  int target_h = 0;
};
FrameClip g_frame_clip;  // UI thread only

void set_scissor_box(const ScissorRect& r, int target_h) {
  glEnable(GL_SCISSOR_TEST);
  // apply_scissor can pass an inverted box when two rectangles do not meet, and glScissor rejects
  // a negative size and would keep the previous box.
  if (r.right <= r.left || r.bottom <= r.top) {
    glScissor(0, 0, 0, 0);  // nothing passes
    return;
  }
  // With target_h 600, a box from top 10 to bottom 30 starts at GL row 570 and is 20 high.
  glScissor(r.left, target_h - r.bottom, r.right - r.left, r.bottom - r.top);
}

}  // namespace

void apply_scissor(const ScissorRect& rect, int target_h) {
  ScissorRect r = rect;
  if (g_frame_clip.on) {
    const ScissorRect& c = g_frame_clip.rect;
    r = {std::max(r.left, c.left), std::max(r.top, c.top), std::min(r.right, c.right),
         std::min(r.bottom, c.bottom)};
  }
  set_scissor_box(r, target_h);
}

// Stores a copy and makes no GL call; the scissor box changes at the next apply_scissor,
// restore_frame_scissor or bind_gpu_target.
void set_frame_clip(const ScissorRect* rect, int target_h) {
  g_frame_clip.on = rect != nullptr;
  if (rect) {
    g_frame_clip.rect = *rect;
    g_frame_clip.target_h = target_h;
  }
}

const ScissorRect* frame_clip() { return g_frame_clip.on ? &g_frame_clip.rect : nullptr; }

void restore_frame_scissor() {
  if (g_frame_clip.on) set_scissor_box(g_frame_clip.rect, g_frame_clip.target_h);
  else glDisable(GL_SCISSOR_TEST);
}

bool outside_frame_clip(const GpuTarget& target, int width, int height, double x0, double y0,
                        double x1, double y1) {
  if (!g_frame_clip.on || width <= 0 || height <= 0) return false;
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
    return false;
  const double sx = target.width > 0 ? static_cast<double>(target.width) / width : 1.0;
  const double sy = target.height > 0 ? static_cast<double>(target.height) / height : 1.0;
  // A pixel of room each way for rounding at the edges.
  const ScissorRect& c = g_frame_clip.rect;
  // With scale 2 and a clip whose left is 100, x1 = 49 gives 98 + 1 <= 100 and is left out, while
  // x1 = 50 gives 101 and is drawn.
  return x1 * sx + 1.0 <= c.left || x0 * sx - 1.0 >= c.right || y1 * sy + 1.0 <= c.top ||
         y0 * sy - 1.0 >= c.bottom;
}

void bind_gpu_target(const GpuTarget& target, int width, int height) {
  glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
  int pw = width, ph = height;
  // A target with a zero side still has its sizes written into pw and ph before the call returns
  // false, so both are set back to the given size.
  if (!render_target_size(&target, pw, ph)) {
    pw = width;
    ph = height;
  }
  glViewport(0, 0, pw, ph);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  restore_frame_scissor();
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
  // The swap interval below applies to the current context, so the window must be current first.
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
  if (!s->copy_checked_) {
    // With the context current on the window: the display is the window's.
    s->copy_checked_ = true;
    s->copy_.init();
  }
  // The size is read once and kept until release_target; a drawable without area leaves
  // has_target_ false, so the next frame asks again.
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
  // While swaps are due the frame falls through to the swap below; with swaps_due_ starting at 2,
  // the third present is the first that may copy.
  if (s->swaps_due_ > 0) --s->swaps_due_;
  else if (s->copy_.available() && s->has_target_ &&
           s->copy_.copy(0, 0, s->target_.width, s->target_.height, s->target_.width,
                         s->target_.height)) {
    const bool ok = platform::gl_reset_status(s->device_.gl) == 0;
    s->back_valid_ = ok;
    s->back_w_ = s->target_.width;
    s->back_h_ = s->target_.height;
    return ok;
  }
  // A swap leaves the back buffer's contents undefined, so the next frame must be drawn whole.
  s->back_valid_ = false;
  SDL_GL_SwapWindow(s->window_);
  return platform::gl_reset_status(s->device_.gl) == 0;
}

bool ShellSurface::settling(const ShellSurface* s) {
  return s && s->copy_.available() && s->swaps_due_ > 0;
}

bool ShellSurface::can_present_partially(const ShellSurface* s) {
  // A new size gives the window new buffers.
  return s && s->window_ && s->copy_.available() && s->has_target_ && s->back_valid_ &&
         s->target_.width == s->back_w_ && s->target_.height == s->back_h_;
}

bool ShellSurface::present_rect(ShellSurface* s, const ScissorRect& rect) {
  if (!can_present_partially(s) || !s->frame_begun_) return present(s);
  // Cleared ahead of the copy, so a second call without begin_frame shows nothing and returns
  // true.
  s->frame_begun_ = false;
  if (!s->copy_.copy(rect.left, rect.top, rect.right, rect.bottom, s->target_.width,
                     s->target_.height)) {
    // The back buffer holds the whole picture all the same.
    s->back_valid_ = false;
    SDL_GL_SwapWindow(s->window_);
    return platform::gl_reset_status(s->device_.gl) == 0;
  }
  const bool ok = platform::gl_reset_status(s->device_.gl) == 0;
  s->back_valid_ = ok;
  return ok;
}

void ShellSurface::resize(ShellSurface* s, int width, int height) {
  if (!s || !s->window_ || width <= 0 || height <= 0) return;
  if (width == s->width_ && height == s->height_) return;
  release_target(s);
  s->back_valid_ = false;
  s->swaps_due_ = 2;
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
