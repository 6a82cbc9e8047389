#pragma once
// The GPU copy of a `FontAtlas`, shared by the text quad and terminal grid
// renderers: one R8 texture of the atlas's size, refilled whole when the atlas's
// generation has moved.
//
// Threads: UI thread, with the device's context current.

#include "platform/gl/gl_context.h"
#include "render/font_atlas.h"

#include <cstdint>
#include <string>

namespace korvel::render {

struct AtlasTexture {
    GLuint texture = 0;
    int width = 0;   // the size the texture was made with
    int height = 0;
    std::uint64_t generation = 0;  // the atlas generation last uploaded
    std::uint64_t uploads = 0;     // how many times the texture was filled
};

// Makes the texture match the atlas's size (a new texture when there is none or
// the size differs) and copies all its pixels. False when the atlas has no pixels
// or the texture cannot be made; the stored size is then left as it was. The
// generation is not touched: callers note it when they mean to.
bool upload_atlas_texture(AtlasTexture& tex, const FontAtlas& atlas);

// Uploads when the atlas's generation differs from the one noted, and notes it.
// False when that upload fails (the old generation stays noted, so the next call
// tries again).
bool refresh_atlas_texture(AtlasTexture& tex, const FontAtlas& atlas);

// Deletes the texture (with the context current).
void release_atlas_texture(AtlasTexture& tex);

// What a glyph renderer samples: a linear, clamped sampler and the atlas texture,
// filled with its generation noted. False with `error` set to prefix + "
// CreateSamplerState failed" or prefix + " atlas texture creation failed".
bool make_atlas_sampling(GLuint& sampler, AtlasTexture& tex, const FontAtlas& atlas, const char* prefix,
                         std::string& error);

// Deletes both (with the context current).
void release_atlas_sampling(GLuint& sampler, AtlasTexture& tex);

}  // namespace korvel::render
