#pragma once
// The text renderers' GPU record, apart from the renderers so that code which
// only builds draw lists (the toolkit) needs neither SDL nor OpenGL headers.

namespace korvel::render {

// One glyph to draw; its memory is the GPU record, uploaded byte for byte.
struct GlyphQuad {
  float dest[4];  // x, y, w, h in logical pixels, origin top left, y down
  float uv[4];  // u0, v0, u1, v1: the glyph's rectangle in the atlas (GlyphEntry::uv)
  float color[4];  // r, g, b, a straight alpha, 0..1
};
static_assert(sizeof(GlyphQuad) == 48, "GlyphQuad is the 48-byte GPU record");

}  // namespace korvel::render
