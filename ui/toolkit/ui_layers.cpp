/*
 * Records layer starts as pairs of list sizes and trims panels, glyph quads or a single rect to a
 * horizontal band. List clipping compacts in place: survivors are cut and written over dropped
 * entries in order, then the tail is removed. Breaks are plain sizes, so clipping a list below a
 * recorded break would leave that break past its end.
 */
#include "ui/toolkit/ui_layers.h"

#include <algorithm>

namespace korvel::ui {

namespace {

constexpr float kCutTolerance = 0.01f;

}  // namespace

void push_layer_break(std::vector<LayerBreak>& breaks, const PanelList& panels,
                      const GlyphList& glyphs) {
  if (breaks.empty()) breaks.push_back({});
  const LayerBreak here{panels.size(), glyphs.size()};
  if (breaks.back() != here) breaks.push_back(here);
}

void clip_glyph_quads_to_band(GlyphList& glyphs, std::size_t start, float top, float bottom) {
  std::size_t kept = start;
  for (std::size_t i = start; i < glyphs.size(); ++i) {
    GlyphQuad q = glyphs[i];
    float& y = q.dest[1];
    float& h = q.dest[3];
    if (h <= 0 || y + h <= top || y >= bottom) continue;
    if (top > y) {
      // Texture rows move first, while y and h still describe the uncut quad: with y 10, h 20 and
      // top 15, uv[1] advances by 5/20 of its span, then h becomes 15.
      q.uv[1] += (q.uv[3] - q.uv[1]) * (top - y) / h;
      h = y + h - top;
      y = top;
    }
    if (y + h > bottom) {
      q.uv[3] = q.uv[1] + (q.uv[3] - q.uv[1]) * (bottom - y) / h;
      h = bottom - y;
    }
    glyphs[kept++] = q;
  }
  // A start past the end skips the loop and leaves kept at start; the min stops resize from
  // growing the list.
  glyphs.resize(std::min(kept, glyphs.size()));
}

void clip_panels_to_band(PanelList& panels, std::size_t start, float top, float bottom) {
  std::size_t kept = start;
  for (std::size_t i = start; i < panels.size(); ++i) {
    PanelInstance p = panels[i];
    const float y = p.rect[1], h = p.rect[3];
    const float a = std::max(y, top), b = std::min(y + h, bottom);
    if (a >= b) continue;
    if (a > y + kCutTolerance || b < y + h - kCutTolerance) {
      p.params[0] = 0;
      p.params[1] = 0;
    }
    p.rect[1] = a;
    p.rect[3] = b - a;
    panels[kept++] = p;
  }
  panels.resize(std::min(kept, panels.size()));
}

bool clip_rect_to_band(UiRect& rect, float& radius, float top, float bottom) {
  const float a = std::max(rect.y, top), b = std::min(rect.y + rect.h, bottom);
  if (a >= b) return false;
  if (a > rect.y + kCutTolerance || b < rect.y + rect.h - kCutTolerance) radius = 0;
  rect.y = a;
  rect.h = b - a;
  return true;
}

}  // namespace korvel::ui
