#pragma once
// What the text quad and terminal grid renderers share: the GPU copy of a
// `FontAtlas` (one R8 texture of the atlas's width and of only as many rows as
// the glyphs need, its used rows refilled when the atlas's generation has
// moved), its sampler, the program and the instanced records.
//
// Threads: UI thread, with the device's context current.

#include "platform/gl/gl_context.h"
#include "render/font_atlas.h"
#include "render/gpu_device.h"

#include <cstdint>
#include <string>

namespace korvel::render {

struct AtlasTexture {
  GLuint texture = 0;
  int width = 0;  // the size the texture was made with
  int height = 0;  // a power of two up to the atlas's height
  // What the atlas's v coordinates (0..1 over the whole atlas) are multiplied
  // by to address this texture: the atlas's height over the texture's, a power
  // of two, so the product is exact.
  float v_scale = 1.0f;
  std::uint64_t generation = 0;  // the atlas generation last uploaded
  std::uint64_t uploads = 0;  // how many times the texture was filled
};

// Makes the texture hold the atlas's used rows (`FontAtlas::used_rows`; nothing
// samples below them): a new texture when there is none, the width differs or
// the rows no longer fit, of the atlas's width and the smallest power of two
// of rows (at least 256) that holds them. A fresh atlas uses a few rows of its
// 2048, and the driver clears every byte of a texture it makes. Then copies
// the used rows. False when the atlas has no pixels or the texture cannot be
// made; the stored size is then left as it was. The generation is not touched:
// callers note it when they mean to.
bool upload_atlas_texture(AtlasTexture& tex, const FontAtlas& atlas);

// Uploads when the atlas's generation differs from the one noted, and notes it.
// False when that upload fails (the old generation stays noted, so the next call
// tries again).
bool refresh_atlas_texture(AtlasTexture& tex, const FontAtlas& atlas);

// Deletes the texture (with the context current).
void release_atlas_texture(AtlasTexture& tex);

// The GL side of a renderer that draws glyphs from an atlas: its program (with
// `screen` and `atlas` uniforms), an instance buffer of records read as vec4
// groups, the atlas texture and a linear, clamped sampler. Owns its GL objects
// and deletes them (with the context current) when destroyed; borrows the device
// and the atlas.
struct GlyphPipeline {
  GpuDevice device;
  const FontAtlas* atlas = nullptr;
  GLuint program = 0;
  GLint screen_loc = -1;  // uniform vec2 screen
  GLint atlas_loc = -1;  // uniform sampler2D atlas, bound to unit 1
  GLint v_scale_loc = -1;  // uniform float atlas_v_scale (AtlasTexture::v_scale)
  GLuint vertex_array = 0;
  GLuint instances = 0;
  std::uint64_t capacity = 0;  // records
  GLuint sampler = 0;
  AtlasTexture atlas_tex;

  GlyphPipeline() = default;
  GlyphPipeline(const GlyphPipeline&) = delete;
  GlyphPipeline& operator=(const GlyphPipeline&) = delete;
  ~GlyphPipeline();

  // Builds everything and fills the atlas texture. False with `error`:
  // owner + ": null OpenGL device/context", the program's texts under
  // `source_name`, or prefix + " CreateSamplerState failed" / prefix + " atlas
  // texture creation failed".
  bool create(const GpuDevice& gpu, const FontAtlas& font, const char* owner, const char* prefix,
              const char* source_name, const char* vertex_source, const char* fragment_source,
              int groups, GLsizei stride, std::string& error);

  // Writes `n` records of `stride` bytes into the instance buffer, growing it
  // from `initial` records by doubling. False (nothing bound) when it cannot grow.
  bool upload(const void* records, std::uint64_t n, std::uint64_t initial, GLsizei stride);

  // Uses the program with `screen` = (width, height) and binds the atlas (with
  // its v scale), its sampler and the vertex array; `unbind` undoes the
  // bindings after the draw.
  void bind(int width, int height) const;
  // Binds the atlas texture, its sampler and v scale for the program in use.
  void bind_atlas() const;
  void unbind() const;
};

}  // namespace korvel::render
