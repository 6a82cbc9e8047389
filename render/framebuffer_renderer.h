#pragma once
// The remote frame renderer: the picture of a remote desktop, copied into one
// texture (kept as B G R A, opaque) and drawn as a single quad stretched over
// a destination rectangle, clipped to that rectangle, opaque.
//
// Threads: UI thread, with the device's context current (drawing: after
// ShellSurface::begin_frame of the window drawn into).
// Ownership: held through a unique_ptr filled by `create` and emptied by
// `destroy`; borrows the `GpuDevice`, owns its program, vertex array, texture and
// sampler. The pixels passed to `upload_frame` are only read during the call.
// Drawing never reports errors.
// Creation error texts: "FramebufferRenderer: null OpenGL device/context",
// "framebuffer CreateSamplerState failed", and those of render/gl_program.h under
// the source name "korvel-framebuffer".

#include "render/gpu_device.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "remote_desktop/remote_screen.h"

namespace korvel::render {

class FramebufferRenderer {
 public:
  static const char* vertex_source();
  static const char* fragment_source();

  // Fills `out` and returns true, or returns false with `error` set, `out` untouched.
  // No texture is made until the first upload.
  static bool create(std::unique_ptr<FramebufferRenderer>& out, const GpuDevice& device,
                     std::string& error);

  // Copies a frame (width x height x 4 bytes, R G B A, rows top to bottom, no
  // padding) into the texture, unless a frame with the same identity is there
  // already. A new size replaces the texture (and always copies). Ignored for
  // null pixels or a side not above 0; a texture that cannot be made drops the frame.
  static void upload_frame(const std::unique_ptr<FramebufferRenderer>& renderer,
                           const std::uint8_t* rgba, int width, int height, std::uint64_t identity);

  // upload_frame for a frame of which only `changed` differs from the frame
  // uploaded last: only those rectangles are copied (rows read at the frame's
  // stride). The whole frame is copied when the texture holds no frame yet or
  // takes a new size.
  static void upload_changes(const std::unique_ptr<FramebufferRenderer>& renderer,
                             const std::uint8_t* rgba, int width, int height,
                             const std::vector<remote_desktop::FrameRect>& changed,
                             std::uint64_t identity);

  // True when a texture exists and a frame was uploaded into it.
  static bool has_frame(const std::unique_ptr<FramebufferRenderer>& renderer);

  // Drops the frame in the texture (it belonged to a screen no longer shown):
  // nothing is drawn until the next upload, which copies a whole frame.
  static void forget_frame(const std::unique_ptr<FramebufferRenderer>& renderer);

  // Draws the frame stretched over (x, y, w, h), in units where the target is
  // width x height, clipped to that rectangle. Unless `keep_contents`, the whole
  // target is first cleared to opaque black. target_w/target_h: the target's pixel
  // size for the scissor (0 or less: width/height). Draws nothing (and does not
  // clear) before the first upload.
  static void draw(const std::unique_ptr<FramebufferRenderer>& renderer, const GpuTarget* target,
                   int width, int height, float x, float y, float w, float h, bool keep_contents,
                   int target_w = 0, int target_h = 0);

  // Deletes the renderer (its GL objects with the context current) and empties the pointer.
  static void destroy(std::unique_ptr<FramebufferRenderer>& renderer);

  int frame_width() const { return frame_width_; }
  int frame_height() const { return frame_height_; }

  ~FramebufferRenderer();
  FramebufferRenderer(const FramebufferRenderer&) = delete;
  FramebufferRenderer& operator=(const FramebufferRenderer&) = delete;

 private:
  FramebufferRenderer() = default;
  // Binds a texture of width x height, made anew when there is none of that
  // size; false (nothing bound) when it cannot be made.
  bool bind_texture(int width, int height);
  // Copies `rect` of a frame `width` pixels wide (R G B A bytes) into the bound
  // texture.
  void copy_rect(const std::uint8_t* rgba, int width, const remote_desktop::FrameRect& rect);

  GpuDevice device_;  // borrowed copy
  GLuint program_ = 0;
  GLint screen_loc_ = -1;  // uniform vec2 screen
  GLint dest_loc_ = -1;  // uniform vec4 dest
  GLint frame_loc_ = -1;  // uniform sampler2D frame (unit 0)
  GLuint vertex_array_ = 0;  // empty: the corners come from gl_VertexID
  GLuint sampler_ = 0;
  GLuint texture_ = 0;
  int frame_width_ = 0;
  int frame_height_ = 0;
  std::uint64_t identity_ = 0;  // of the frame last uploaded
  bool uploaded_ = false;  // a frame is in the current texture
  // The texture takes B G R A; the pixels pass through here on the way.
  static constexpr std::size_t kStagingPixels = 64 * 1024;
  std::vector<std::uint32_t> staging_;
};

}  // namespace korvel::render
