#pragma once
// The GPU device every renderer draws with, and the surface of each window.
//
// On Linux the device is the process's one OpenGL 3.3 core context
// (platform/gl/gl_context.h). Every window gets a `ShellSurface`: drawing into a
// window means making the shared context current on it and drawing into its
// default framebuffer; presenting swaps its buffers.
//
// Threads: UI thread only; nothing here locks.
// Ownership: `GpuDevice` owns the context. Renderers and surfaces copy it by value
// and borrow it: the `GpuDevice` must outlive every renderer and surface made from
// it. Teardown order: `flush_gpu_context`, renderers, surfaces, `release_gpu_device`,
// then the windows. A released `GpuDevice` can be created again in place.
// Nothing here writes to standard error; callers print the error texts with their
// own prefixes.
//
// Error texts:
//   "OpenGL 3.3 core context creation failed (hardware and software): " + SDL's error
//   "shell surface: null device/context/window"
//   "shell surface: SDL window is not an OpenGL window"
//   "shell surface: SDL_GL_MakeCurrent failed: " + SDL's error

#include "platform/gl/gl_context.h"
#include "platform/gl/gl_partial_present.h"

#include <memory>
#include <string>

namespace korvel::render {

struct GpuDevice {
  platform::GlContext gl;  // empty until create_gpu_device succeeds and after release
};

// What a frame draws into (the counterpart of a render target view): a GL
// framebuffer (0 is the current window's) and its size in pixels.
struct GpuTarget {
  GLuint framebuffer = 0;
  int width = 0;
  int height = 0;
};

// Creates the context (robust, else plain, else software). On failure the device
// stays empty and `error` holds the text above.
bool create_gpu_device(GpuDevice& device, std::string& error);

// The context's reset status (GL_GUILTY/INNOCENT/UNKNOWN_CONTEXT_RESET), or 0
// while it is healthy or when there is no device.
unsigned gpu_device_removed_reason(const GpuDevice& device);

// Unbinds everything (program, vertex array, buffers, textures, framebuffer) and
// flushes, so that nothing stays bound before a teardown. No-op without a device.
void flush_gpu_context(const GpuDevice& device);

// Makes sure the context is current, for creating and deleting GL objects outside
// a frame: kept as it is when current already, else made current on the anchor
// window. False without a device.
bool make_gpu_current(const GpuDevice& device);

// Writes the target's size into width/height and returns true when both are above
// 0. For a null target returns false and leaves both as the caller set them, so
// that callers fall back to the size they were given.
bool render_target_size(const GpuTarget* target, int& width, int& height);

// The scissor rectangle in target pixels (origin top left, y down) for a
// rectangle x, y, w, h given in units where the target is width x height, the
// target being target_w x target_h pixels (0 or less: the same as width/height).
// Left and top round down, right and bottom up, each clamped to the target; an
// empty result becomes the whole target.
struct ScissorRect {
  int left, top, right, bottom;
};
ScissorRect scissor_in_pixels(int width, int height, float x, float y, float w, float h,
                              int target_w, int target_h);

// Sets GL's scissor box to `rect` of a target `target_h` pixels high (GL counts
// rows from the bottom) and enables the scissor test. Within a partial frame
// the box is `rect` cut down to the frame's rectangle.
void apply_scissor(const ScissorRect& rect, int target_h);

// A partial frame: until it is cleared again (null), every draw keeps to
// `rect` (target pixels, top left origin, of a target `target_h` pixels
// high), so that a frame can redraw a few rows into a back buffer that still
// holds the rest of the last picture. The renderers' own scissors are
// intersected with it; binding a target and ending a renderer's scissor
// restore it. UI thread only.
void set_frame_clip(const ScissorRect* rect, int target_h);
// The frame's rectangle during a partial frame, else null.
const ScissorRect* frame_clip();
// The scissor state between draws: the frame's rectangle during a partial
// frame, else no scissor test.
void restore_frame_scissor();
// During a partial frame, whether the rectangle x0..x1, y0..y1 (units where
// the target is width x height; top left origin) lies wholly outside the
// frame's rectangle, so that a record covering no more than it can be left
// out of the draw. False outside a partial frame and for bounds that are not
// finite.
bool outside_frame_clip(const GpuTarget& target, int width, int height, double x0, double y0,
                        double x1, double y1);

// Renderers' common start of a draw: binds the target's framebuffer, sets one
// viewport over its pixel size (width x height when that is unknown), and
// switches off depth test and culling, with all channels written; the scissor
// test is off, or keeps to the frame's rectangle during a partial frame.
void bind_gpu_target(const GpuTarget& target, int width, int height);

// Clears the bound target to one colour: whole (the scissor test is off after
// bind_gpu_target, as glClear would honour it), or the partial frame's
// rectangle.
void clear_gpu_target(float r, float g, float b, float a);

// Deletes the context and its anchor window; the device becomes empty.
void release_gpu_device(GpuDevice& device);

// The surface of one SDL window (made with SDL_WINDOW_OPENGL, after
// platform::set_gl_window_attributes()).
class ShellSurface {
 public:
  // Fills `out` and returns true, or returns false with `error` set and `out`
  // untouched. Width and height are stored as given (0 included).
  static bool create(std::unique_ptr<ShellSurface>& out, SDL_Window* window,
                     const GpuDevice& device, int width, int height, std::string& error);

  // Makes the context current on the window and returns its target (the default
  // framebuffer at the window's drawable size), or null when that fails.
  static const GpuTarget* begin_frame(ShellSurface* surface);

  // Swaps the window's buffers when a frame was begun. False only when the device
  // reports a reset; true otherwise (also without surface or begun frame).
  // Where the window can show part of its back buffer, the whole back buffer is
  // copied to the screen instead, so that it keeps the picture shown.
  static bool present(ShellSurface* surface);

  // Whether the next frame may redraw only a part and show it with
  // `present_rect`: the window can show part of its back buffer, and the back
  // buffer holds the picture last presented (a full present since the surface
  // was made or resized, and every present since then succeeded).
  static bool can_present_partially(const ShellSurface* surface);

  // Shows the rectangle (pixels, top left origin) of a frame drawn into a back
  // buffer that held the last picture; an empty rectangle shows nothing new.
  // Falls back to `present` when a partial present is not possible. Returns as
  // `present`.
  static bool present_rect(ShellSurface* surface, const ScissorRect& rect);

  // Whether the window still wants full frames shown with a swap after a new
  // size: the driver learns a window's size only at a swap, so a window that
  // shows copies draws the frames after a resize into the old buffer until
  // two swapped frames have passed. The caller keeps presenting full frames
  // while this holds, even when nothing changed.
  static bool settling(const ShellSurface* surface);

  // Takes a new size; ignored for sizes not above 0 or equal to the stored one.
  // The next begin_frame reads the drawable size afresh.
  static void resize(ShellSurface* surface, int width, int height);

  // Drops the cached target.
  static void release_target(ShellSurface* surface);

  // Frees the surface and empties the pointer; the device is not touched.
  static void destroy(std::unique_ptr<ShellSurface>& surface);

  SDL_Window* window() const { return window_; }
  int width() const { return width_; }
  int height() const { return height_; }
  bool frame_begun() const { return frame_begun_; }

 private:
  GpuDevice device_;  // borrowed copy
  SDL_Window* window_ = nullptr;
  GpuTarget target_;  // cached target
  bool has_target_ = false;  // target_ is valid (until the next resize)
  int width_ = 0;  // as last asked for at creation or resize
  int height_ = 0;
  bool frame_begun_ = false;
  bool copy_checked_ = false;  // the sub-buffer copy was looked up
  platform::GlSubBufferCopy copy_;
  bool back_valid_ = false;  // the back buffer holds the picture last shown
  int back_w_ = 0, back_h_ = 0;  // the size of that picture
  int swaps_due_ = 2;  // full frames still to be shown with a swap (start, resize)
};

}  // namespace korvel::render
