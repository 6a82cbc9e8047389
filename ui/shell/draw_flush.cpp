/*
 * Draws a range of the panel and glyph lists as a run of segments cut at the layer breaks.
 * flush_draw_lists clamps the range and walks the breaks, while Flush sends each segment to the
 * sink, panels first, and uses up the clear colour on the first one. full_window_fill can supply
 * such a colour, and renderer_sink builds the sink that reaches the real renderers.
 */
#include "ui/shell/draw_flush.h"

#include "render/ui_text_renderer.h"

#include <algorithm>

namespace korvel::ui {

namespace {

struct Flush {
  const DrawSink& sink;
  const PanelList& panels;
  const GlyphList& glyphs;
  std::optional<render::ClearColor> clear;
  PanelList panel_scratch;
  GlyphList glyph_scratch;

  void segment(const DrawPosition& from, const DrawPosition& to) {
    if (to.panels > from.panels) {
      // A segment that spans the whole list is passed on as it is; only a partial one is copied to
      // scratch.
      if (from.panels == 0 && to.panels == panels.size()) {
        sink.panels(panels, clear);
      } else {
        panel_scratch.assign(panels.begin() + static_cast<std::ptrdiff_t>(from.panels),
                             panels.begin() + static_cast<std::ptrdiff_t>(to.panels));
        sink.panels(panel_scratch, clear);
      }
      // Clearing again in a later segment would wipe the layers already drawn.
      clear.reset();
    } else if (clear) {
      // The zero instance covers nothing: it only carries the clear.
      panel_scratch.assign(1, PanelInstance{});
      sink.panels(panel_scratch, clear);
      clear.reset();
    }
    if (to.glyphs > from.glyphs) {
      if (from.glyphs == 0 && to.glyphs == glyphs.size()) {
        sink.glyphs(glyphs);
      } else {
        glyph_scratch.assign(glyphs.begin() + static_cast<std::ptrdiff_t>(from.glyphs),
                             glyphs.begin() + static_cast<std::ptrdiff_t>(to.glyphs));
        sink.glyphs(glyph_scratch);
      }
    }
  }
};

}  // namespace

void flush_draw_lists(const DrawSink& sink, const PanelList& panels, const GlyphList& glyphs,
                      const std::vector<LayerBreak>& breaks,
                      std::optional<render::ClearColor> clear, DrawPosition& start,
                      DrawPosition& end) {
  end.panels = std::min<std::uint64_t>(end.panels, panels.size());
  end.glyphs = std::min<std::uint64_t>(end.glyphs, glyphs.size());
  // The end is clamped to the lists before this, so start <= end holds in both counts, as
  // std::clamp below requires.
  start.panels = std::min(start.panels, end.panels);
  start.glyphs = std::min(start.glyphs, end.glyphs);

  Flush flush{sink, panels, glyphs, clear, {}, {}};
  DrawPosition cursor = start;
  for (const LayerBreak& b : breaks) {
    if (cursor == end) break;
    // A break never moves the cursor back in either list: from {5, 3} with end {10, 8}, a break at
    // {4, 6} becomes {5, 6}.
    const DrawPosition target{std::clamp(b.panel_count, cursor.panels, end.panels),
                              std::clamp(b.glyph_count, cursor.glyphs, end.glyphs)};
    if (target == cursor) continue;
    flush.segment(cursor, target);
    cursor = target;
  }
  // Runs even when nothing is left to draw, so that a pending clear still happens for an empty
  // range.
  flush.segment(cursor, end);
}

std::optional<render::ClearColor> full_window_fill(const PanelInstance& p, int width, int height) {
  const bool covers = p.rect[0] <= 0.0f && p.rect[1] <= 0.0f &&
                      p.rect[0] + p.rect[2] >= static_cast<float>(width) &&
                      p.rect[1] + p.rect[3] >= static_cast<float>(height);
  // The tests are exact: a fill with alpha 0.99 is refused, since it would blend with what lies
  // beneath where a clear replaces it.
  const bool flat = p.params[0] == 0.0f && p.params[1] == 0.0f &&
                    (p.params[2] == 0.0f || p.shadow[3] == 0.0f) && p.extra[1] == 0.0f &&
                    std::equal(p.fill0, p.fill0 + 4, p.fill1) && p.fill0[3] == 1.0f;
  if (!covers || !flat) return std::nullopt;
  return render::ClearColor{p.fill0[0], p.fill0[1], p.fill0[2], p.fill0[3]};
}

// The sink refers to the caller's two unique_ptrs, so they must outlive it. Target and size are
// fixed here; a resize needs a new sink.
DrawSink renderer_sink(const std::unique_ptr<render::UiRenderer>& panel_renderer,
                       const std::unique_ptr<render::UiTextRenderer>& text_renderer,
                       const render::GpuTarget* target, int width, int height) {
  DrawSink sink;
  sink.panels = [&panel_renderer, target, width, height](
                    const PanelList& list, const std::optional<render::ClearColor>& clear) {
    render::UiRenderer::render(panel_renderer, target, width, height, list, clear);
  };
  sink.glyphs = [&text_renderer, target, width, height](const GlyphList& list) {
    render::UiTextRenderer::render(text_renderer, target, width, height, list);
  };
  return sink;
}

}  // namespace korvel::ui
