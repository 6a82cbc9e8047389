#pragma once
// Sending a range of the frame's two draw lists to the renderers layer by layer,
// panels before text within each layer, so that later layers cover earlier text.
//
// Threads: UI thread only. The lists are never changed.

#include "render/ui_renderer.h"
#include "render/ui_text_renderer.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_types.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace korvel::ui {

// A position in the two lists: {panel count, glyph count}.
struct DrawPosition {
  std::uint64_t panels = 0;
  std::uint64_t glyphs = 0;
  bool operator==(const DrawPosition&) const = default;
};

// Where a flush draws: one panel draw (clearing first when a colour is given) and
// one glyph draw per segment. The window binds them to UiRenderer/UiTextRenderer;
// tests record the calls.
struct DrawSink {
  std::function<void(const PanelList&, const std::optional<render::ClearColor>&)> panels;
  std::function<void(const GlyphList&)> glyphs;
};

// Clamps `end` to the list sizes and `start` to `end` (both written back), then
// draws from start to end segment by segment at the layer breaks. A pending
// clear colour clears before the first draw, by one all-zero panel when the
// first segment has no panels.
void flush_draw_lists(const DrawSink& sink, const PanelList& panels, const GlyphList& glyphs,
                      const std::vector<LayerBreak>& breaks,
                      std::optional<render::ClearColor> clear, DrawPosition& start,
                      DrawPosition& end);

// The colour of a first panel that paints the whole window (x, y at or left of
// and above 0, reaching width x height) flat and opaque: no corner radius,
// border, shadow or rotation, one fill of alpha 1. Clearing to it gives the
// same pixels as drawing it, at a fraction of the cost on a software
// rasteriser. Empty for any other panel.
std::optional<render::ClearColor> full_window_fill(const PanelInstance& panel, int width,
                                                   int height);

// The sink that draws with the two renderers into one target.
DrawSink renderer_sink(const std::unique_ptr<render::UiRenderer>& panel_renderer,
                       const std::unique_ptr<render::UiTextRenderer>& text_renderer,
                       const render::GpuTarget* target, int width, int height);

}  // namespace korvel::ui
