#pragma once
// The text quad renderer: the interface's text as a list of `GlyphQuad`s, each a
// textured rectangle showing one glyph of the UI `FontAtlas` in one colour,
// drawn with one instanced draw over whatever the target holds (it never
// clears). It keeps a GPU copy of the atlas and refreshes it whenever the
// atlas's generation has moved.
//
// Threads: UI thread, with the device's context current (drawing: after
// ShellSurface::begin_frame of the window drawn into).
// Ownership: held through a unique_ptr filled by `create` and emptied by
// `destroy`; borrows the `GpuDevice` and the `FontAtlas` (both must outlive it),
// owns its program, vertex array, instance buffer, atlas texture and sampler.
// Drawing never reports errors.
// Creation error texts: "UiTextRenderer: null OpenGL device/context",
// "ui text CreateSamplerState failed", "ui text atlas texture creation failed",
// and those of render/gl_program.h under the source name "korvel-ui-text".

#include "render/font_atlas.h"
#include "render/glyph_pipeline.h"
#include "render/glyph_quad.h"
#include "render/gpu_device.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvel::render {

class UiTextRenderer {
 public:
  static const char* vertex_source();
  static const char* fragment_source();

  // Fills `out` and returns true (the atlas uploaded, its generation noted), or
  // returns false with `error` set and `out` untouched.
  static bool create(std::unique_ptr<UiTextRenderer>& out, const GpuDevice& device,
                     const FontAtlas& atlas, std::string& error);

  // Draws `quads` into `target` (width x height logical pixels stretched over its
  // pixels), blended over its contents, after uploading the atlas when its
  // generation moved. An empty list does nothing (not even the upload); a failed
  // upload draws nothing this call.
  static void render(const std::unique_ptr<UiTextRenderer>& renderer, const GpuTarget* target,
                     int width, int height, const std::vector<GlyphQuad>& quads);

  // Makes the texture match the atlas and copies all of it.
  static bool upload_atlas(const std::unique_ptr<UiTextRenderer>& renderer);

  static void destroy(std::unique_ptr<UiTextRenderer>& renderer);

  // Instance buffer capacity in records: 0 before the first draw, then 256 doubled.
  std::uint64_t capacity() const { return gl_.capacity; }
  // The atlas generation in the texture.
  std::uint64_t uploaded_generation() const { return gl_.atlas_tex.generation; }

  UiTextRenderer(const UiTextRenderer&) = delete;
  UiTextRenderer& operator=(const UiTextRenderer&) = delete;

 private:
  UiTextRenderer() = default;

  GlyphPipeline gl_;  // program, instances (48-byte records), atlas texture, sampler
  std::vector<GlyphQuad> kept_;  // the records of a partial frame, rebuilt per draw
};

}  // namespace korvel::render
