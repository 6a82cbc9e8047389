#pragma once
// The plain records the toolkit works with: rects and colours in logical pixels,
// and the frame's two draw lists (rounded rectangles and glyph quads) that the
// renderers in render/ consume as they are.
//
// Threads: UI thread only. Ownership: plain values; the draw lists belong to the
// window, widgets only append to them.

#include "render/panel_instance.h"

#include "render/glyph_quad.h"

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
