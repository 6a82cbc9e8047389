#pragma once
// The record of one rounded rectangle drawn by the panel renderer
// (render/ui_renderer.h). Kept apart from the renderer so that code that only
// fills panel lists, like the widget toolkit, needs neither GL nor SDL headers.

namespace korvel::render {

// One rounded rectangle; its memory is the GPU record, uploaded byte for byte.
// Lengths are logical pixels, origin top left, y down; colours straight alpha 0..1.
struct PanelInstance {
  float rect[4];  // x, y, w, h
  float params[4];  // radius, borderWidth (ring inside the edge), shadowBlur, shadowOffX
  float extra[4];  // shadowOffY, rotation (radians about the centre, 0 for none), 0, 0
  float fill0[4];  // fill colour at the top edge
  float fill1[4];  // fill colour at the bottom edge (= fill0 for a flat fill)
  float border[4];  // border colour
  float shadow[4];  // shadow rgb, and its strength in a (0 for none)
};
static_assert(sizeof(PanelInstance) == 112, "PanelInstance is the 112-byte GPU record");

}  // namespace korvel::render
