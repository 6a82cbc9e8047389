#include "ui/toolkit/ui_text.h"

namespace korvel::ui {

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;
constexpr std::uint32_t kEllipsis = 0x2026;
constexpr std::string_view kEllipsisUtf8 = "\xE2\x80\xA6";

bool is_line_break(std::uint32_t cp) { return cp == 10 || cp == 13; }

float layout_factor(const FontAtlas& atlas, float scale) { return scale / atlas.base_size(); }

// Advance in atlas pixels, with the default advance for glyphs that have none.
float pixel_advance(FontAtlas& atlas, std::uint32_t cp, bool bold, bool italic) {
  const render::GlyphEntry& g = atlas.glyph(cp, bold, italic);
  return g.valid && g.advance > 0 ? g.advance : static_cast<float>(atlas.default_advance());
}

// Whether the text measures no more than `width`. Advances are never negative,
// so the sum can stop as soon as it is over; when it is not, the sum is the one
// measure_text makes, in the same order, so the answer is exactly the same.
bool text_fits(FontAtlas& atlas, std::string_view text, float width, bool bold, bool italic,
               float scale, float start = 0) {
  const float k = layout_factor(atlas, scale);
  float sum = start;
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    i += next_code_point(text, i, cp);
    if (is_line_break(cp)) continue;
    sum += pixel_advance(atlas, cp, bold, italic) * k;
    if (sum > width) return false;
  }
  return sum <= width;
}

// A decoded text with the byte offset where each code point starts (and the
// length as the last entry), so that results are cut from the original bytes.
struct Decoded {
  std::vector<std::uint32_t> cps;
  std::vector<std::size_t> starts;
};

Decoded decode_with_offsets(std::string_view text) {
  Decoded d;
  d.cps.reserve(text.size());
  d.starts.reserve(text.size() + 1);
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    d.starts.push_back(i);
    i += next_code_point(text, i, cp);
    d.cps.push_back(cp);
  }
  d.starts.push_back(text.size());
  return d;
}

// What every cut answers before it cuts: nothing for a width <= 0, the text
// itself when it fits. Returns true with `out` set in those cases.
bool answered_without_cut(FontAtlas& atlas, std::string_view text, float max_width, bool bold,
                          bool italic, float scale, std::string& out) {
  if (max_width <= 0) {
    out.clear();
    return true;
  }
  if (text_fits(atlas, text, max_width, bold, italic, scale)) {
    out.assign(text);
    return true;
  }
  return false;
}

}  // namespace

std::size_t next_code_point(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  std::size_t n = 0;
  std::uint32_t value = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2, value = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, value = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, value = b & 0x07;
  } else {
    cp = kReplacement;
    return 1;
  }
  // A character cut off by the end of the text is one bad byte; whatever
  // follows it is decoded on its own.
  if (i + n - 1 >= text.size()) {
    cp = kReplacement;
    return 1;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = kReplacement;
      return 1;
    }
    value = (value << 6) | (c & 0x3F);
  }
  cp = value;
  return n;
}

void decode_utf8(std::string_view text, std::vector<std::uint32_t>& out) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    i += next_code_point(text, i, cp);
    out.push_back(cp);
  }
}

std::size_t utf8_floor(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return text.size();
  while (offset > 0 && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) --offset;
  return offset;
}

float glyph_advance(FontAtlas& atlas, std::uint32_t cp, bool bold, bool italic, float scale) {
  return pixel_advance(atlas, cp, bold, italic) * layout_factor(atlas, scale);
}

float measure_text(FontAtlas& atlas, std::string_view text, bool bold, bool italic, float scale) {
  const float k = layout_factor(atlas, scale);
  float sum = 0;
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    i += next_code_point(text, i, cp);
    if (!is_line_break(cp)) sum += pixel_advance(atlas, cp, bold, italic) * k;
  }
  return sum;
}

float scale_to_fit(FontAtlas& atlas, std::string_view text, float max_width, bool bold, bool italic,
                   float scale) {
  const float width = measure_text(atlas, text, bold, italic, scale);
  if (width <= max_width || max_width <= 0) return scale;
  return scale * max_width / width;
}

float emit_text_quads(FontAtlas& atlas, std::string_view text, float pen_x, float baseline_y,
                      const UiColor& color, GlyphList& glyphs, bool bold, bool italic,
                      float scale) {
  const float k = layout_factor(atlas, scale);
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    i += next_code_point(text, i, cp);
    if (is_line_break(cp)) continue;
    const render::GlyphEntry& g = atlas.glyph(cp, bold, italic);
    if (g.valid && g.width >= 1 && g.height >= 1) {
      GlyphQuad q{};
      q.dest[0] = pen_x + static_cast<float>(g.bearing_x) * k;
      q.dest[1] = baseline_y - static_cast<float>(g.bearing_y) * k;
      q.dest[2] = static_cast<float>(g.width) * k;
      q.dest[3] = static_cast<float>(g.height) * k;
      // A glyph scaled below one pixel (the two atlas rows of a hyphen at the
      // half size of group pills) can lie between two pixel centres, and then
      // the rasteriser covers no pixel and the character vanishes. It keeps
      // its centre and is drawn one pixel wide or high, its coverage spread.
      for (int axis = 0; axis < 2; ++axis) {
        float& pos = q.dest[axis];
        float& size = q.dest[axis + 2];
        if (size < 1.0f) {
          pos -= (1.0f - size) * 0.5f;
          size = 1.0f;
        }
      }
      for (int c = 0; c < 4; ++c) q.uv[c] = g.uv[c];
      q.color[0] = color.r, q.color[1] = color.g, q.color[2] = color.b, q.color[3] = color.a;
      glyphs.push_back(q);
    }
    pen_x +=
        (g.valid && g.advance > 0 ? g.advance : static_cast<float>(atlas.default_advance())) * k;
  }
  return pen_x;
}

float draw_text_in_box(FontAtlas& atlas, std::string_view text, float x, float y, float w, float h,
                       const UiColor& color, GlyphList& glyphs, TextAlign align, float padding,
                       bool bold, bool italic, float scale) {
  const float tw = measure_text(atlas, text, bold, italic, scale);
  const float k = layout_factor(atlas, scale);
  float pen = x + padding;
  if (align == TextAlign::Centre) pen = x + (w - tw) * 0.5f;
  else if (align == TextAlign::Right) pen = x + w - padding - tw;
  const float baseline = y + (h - static_cast<float>(atlas.line_height()) * k) * 0.5f +
                         static_cast<float>(atlas.ascent()) * k;
  emit_text_quads(atlas, text, pen, baseline, color, glyphs, bold, italic, scale);
  return tw;
}

std::string elide_text_end(FontAtlas& atlas, std::string_view text, float max_width, bool bold,
                           bool italic, float scale) {
  std::string out;
  if (answered_without_cut(atlas, text, max_width, bold, italic, scale, out)) return out;
  const float e = glyph_advance(atlas, kEllipsis, bold, italic, scale);
  float sum = 0;
  std::size_t keep = 0;  // bytes kept
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = next_code_point(text, i, cp);
    if (is_line_break(cp)) break;
    const float a = glyph_advance(atlas, cp, bold, italic, scale);
    if (sum + a + e > max_width) break;
    sum += a;
    i += n;
    keep = i;
  }
  out.assign(text.substr(0, keep));
  out += kEllipsisUtf8;
  return out;
}

std::string elide_text_middle(FontAtlas& atlas, std::string_view text, float max_width, bool bold,
                              bool italic, float scale) {
  std::string out;
  if (answered_without_cut(atlas, text, max_width, bold, italic, scale, out)) return out;
  const Decoded d = decode_with_offsets(text);
  const std::size_t n = d.cps.size();
  float total = glyph_advance(atlas, kEllipsis, bold, italic, scale);
  std::size_t front = 0, back = 0;
  while (front + back < n) {
    const bool take_front = back == front;
    const std::uint32_t cp = take_front ? d.cps[front] : d.cps[n - 1 - back];
    if (is_line_break(cp)) break;
    total += glyph_advance(atlas, cp, bold, italic, scale);
    if (max_width < total) break;
    (take_front ? front : back) += 1;
  }
  out.assign(text.substr(0, d.starts[front]));
  out += kEllipsisUtf8;
  out += text.substr(d.starts[n - back]);
  return out;
}

std::string fit_text_tail(FontAtlas& atlas, std::string_view text, float max_width, bool bold,
                          bool italic, float scale) {
  std::string out;
  if (answered_without_cut(atlas, text, max_width, bold, italic, scale, out)) return out;
  const Decoded d = decode_with_offsets(text);
  std::size_t first = d.cps.size();  // first code point kept
  float sum = 0;
  while (first > 0) {
    const std::uint32_t cp = d.cps[first - 1];
    if (is_line_break(cp)) break;
    sum += glyph_advance(atlas, cp, bold, italic, scale);
    if (max_width < sum) break;
    --first;
  }
  out.assign(text.substr(d.starts[first]));
  return out;
}

float draw_wrapped_text(FontAtlas& atlas, std::string_view text, float x, float y, float width,
                        float line_height, const UiColor& color, GlyphList& glyphs, float scale,
                        TextAlign align) {
  if (text.empty()) return y + line_height;
  auto draw_line = [&](std::string_view line) {
    draw_text_in_box(atlas, line, x, y, width, line_height, color, glyphs, align, 0, false, false,
                     scale);
  };
  auto fits = [&](std::string_view s) { return text_fits(atlas, s, width, false, false, scale); };

  std::string line;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t space = text.find(' ', pos);
    std::string_view word =
        text.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);

    // A word wider than a line is broken by width: each piece is the longest
    // head that still fits behind what the line holds.
    while (word.size() > 1 && !fits(word)) {
      std::string head_line = line.empty() ? std::string() : line + ' ';
      const float start = measure_text(atlas, head_line, false, false, scale);
      float sum = start;
      std::size_t head = 0;  // bytes of the longest head that fits
      std::uint32_t cp = 0;
      for (std::size_t i = 0; i < word.size();) {
        i += next_code_point(word, i, cp);
        if (!is_line_break(cp)) sum += glyph_advance(atlas, cp, false, false, scale);
        if (sum > width) break;
        head = i;
      }
      // A head of fewer than two bytes is not measured: the first code point
      // goes on the line even when it does not fit.
      if (head < 2) head = next_code_point(word, 0, cp);
      head_line += word.substr(0, head);
      draw_line(head_line);
      line.clear();
      word.remove_prefix(head);
      y += line_height;
    }

    std::string candidate = line.empty() ? std::string(word) : line + ' ' + std::string(word);
    if (fits(candidate)) {
      line = std::move(candidate);
    } else {
      if (!line.empty()) draw_line(line);
      y += line_height;
      line = std::string(word);
    }
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  if (!line.empty()) draw_line(line);
  return y + line_height;
}

}  // namespace korvel::ui
