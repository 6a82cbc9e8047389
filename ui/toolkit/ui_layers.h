#pragma once
// Draw-order layers and band clipping for the frame's two flat draw lists.
// Panels are drawn before text and the panel renderer has no scissor, so:
// a layer break cuts both lists where a later layer starts (a popup drawn after
// some text then covers it: each layer's panels, then its glyphs), and band
// clipping trims what a scrolled list appended to the band in which the list is
// visible, in place and in order.
//
// Threads: UI thread only. Works in place on the caller's vectors; clipping
// never allocates.

#include "ui/toolkit/ui_types.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel::ui {

// The sizes of the two lists when a later layer starts.
struct LayerBreak {
  std::uint64_t panel_count = 0;
  std::uint64_t glyph_count = 0;
  bool operator==(const LayerBreak&) const = default;
};

// Starts a new layer at the current ends of both lists: (0, 0) first on an
// empty vector, never the same entry twice in a row.
void push_layer_break(std::vector<LayerBreak>& breaks, const PanelList& panels,
                      const GlyphList& glyphs);

// Keeps of the quads from `start` on only what lies in top <= y < bottom: quads
// outside are dropped, quads across an edge are cut there with their texture
// rows, undistorted. Earlier quads are not touched.
void clip_glyph_quads_to_band(GlyphList& glyphs, std::size_t start, float top, float bottom);

// The same for panels; a panel cut by more than 0.01 px loses its corner radius
// and its border.
void clip_panels_to_band(PanelList& panels, std::size_t start, float top, float bottom);

// Clips one rect in place (its radius dropped when cut); false when nothing is left.
bool clip_rect_to_band(UiRect& rect, float& radius, float top, float bottom);

}  // namespace korvel::ui
