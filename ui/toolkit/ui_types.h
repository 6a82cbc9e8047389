#pragma once
// The plain records the toolkit works with: rects and colours in logical pixels,
// and the frame's two draw lists (rounded rectangles and glyph quads) that the
// renderers in render/ consume as they are.
//
// Threads: UI thread only. Ownership: plain values; the draw lists belong to the
// window, widgets only append to them.

#include "render/panel_instance.h"

// The glyph record belongs to the text renderer; where that renderer is not
// part of the build, the same 48-byte record is declared here, so the toolkit
// fills its lists either way.
#if __has_include("render/ui_text_renderer.h")
#include "render/ui_text_renderer.h"
#else
namespace korvel::render {
// One glyph of the UI font atlas drawn as a textured rectangle in one colour; its
// memory is the text renderer's GPU record (48 bytes, packed).
struct GlyphQuad {
    float dest[4];   // x, y, w, h in logical pixels, origin top left, y down
    float uv[4];     // u0, v0, u1, v1: the glyph's rectangle in the atlas
    float color[4];  // r, g, b, a, straight alpha 0..1
};
static_assert(sizeof(GlyphQuad) == 48, "GlyphQuad is the 48-byte GPU record");
}  // namespace korvel::render
#endif

#include <vector>

namespace korvel::ui {

using render::GlyphQuad;
using render::PanelInstance;

using PanelList = std::vector<PanelInstance>;
using GlyphList = std::vector<GlyphQuad>;

// A rectangle in logical pixels, y downwards.
struct UiRect {
    float x = 0, y = 0, w = 0, h = 0;
};

// A colour, channels 0..1, straight (not premultiplied) alpha.
struct UiColor {
    float r = 0, g = 0, b = 0, a = 0;
    bool operator==(const UiColor&) const = default;
};

}  // namespace korvel::ui
