#pragma once
// The panel renderer: every rectangle of the user interface (cards, buttons,
// fields, popups, separators, focus rings, scroll bars...) as a `PanelInstance`,
// a rounded rectangle with an optional inner border, a vertical two-colour
// gradient, a soft drop shadow and an optional rotation. One instanced draw per
// list; each shape is computed per pixel from a signed distance, so every edge is
// antialiased without tessellation.
//
// Threads: UI thread, with the device's context current (drawing: after
// ShellSurface::begin_frame of the window drawn into).
// Ownership: held through a unique_ptr filled by `create` and emptied by
// `destroy`; borrows the `GpuDevice`, owns its program, vertex array and instance
// buffer. Drawing never reports errors.
// Creation error texts: "UiRenderer: null OpenGL device/context", and those of
// render/gl_program.h under the source name "korvel-ui-panel".

#include "render/gpu_device.h"
#include "render/panel_instance.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::render {

// r, g, b, a from 0 to 1.
using ClearColor = std::array<double, 4>;

class UiRenderer {
 public:
  // The two stages of the panel program (GLSL 330), for checks of the sources.
  static const char* vertex_source();
  static const char* fragment_source();

  // Fills `out` and returns true, or returns false with `error` set, `out` untouched.
  static bool create(std::unique_ptr<UiRenderer>& out, const GpuDevice& device, std::string& error);

  // Draws `panels` into `target` (width x height logical pixels stretched over the
  // target's pixels) with one instanced draw, after clearing the whole target to
  // `clear` when given. An empty list draws nothing and does not clear.
  static void render(const std::unique_ptr<UiRenderer>& renderer, const GpuTarget* target,
                     int width, int height, const std::vector<PanelInstance>& panels,
                     const std::optional<ClearColor>& clear = std::nullopt);

  // Deletes the renderer (its GL objects with the context current) and empties the pointer.
  static void destroy(std::unique_ptr<UiRenderer>& renderer);

  // Capacity of the instance buffer in records: 0 before the first draw, then 64
  // doubled until the largest list fitted. It never shrinks.
  std::uint64_t capacity() const { return capacity_; }

  ~UiRenderer();
  UiRenderer(const UiRenderer&) = delete;
  UiRenderer& operator=(const UiRenderer&) = delete;

 private:
  UiRenderer() = default;

  GpuDevice device_;  // borrowed copy
  GLuint program_ = 0;
  GLint screen_loc_ = -1;  // uniform vec2 screen: target size in logical pixels
  GLuint vertex_array_ = 0;  // holds the instance attribute layout
  GLuint instances_ = 0;  // instance buffer, capacity_ records of 112 bytes
  std::uint64_t capacity_ = 0;
  std::vector<PanelInstance> kept_;  // the records of a partial frame, rebuilt per draw
};

}  // namespace korvel::render
