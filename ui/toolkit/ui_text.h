#pragma once
// Text layout of the user interface on the UI font atlas: UTF-8 decoding,
// measuring, eliding, keeping the tail, wrapping and drawing. One code point at
// a time, left to right, each glyph's advance, no kerning, ligatures or
// bidirectional reordering. Sizes are scales: atlas metrics / base size x scale.
// Carriage return and line feed never draw and never advance; the elisions treat
// them as the end of what they keep.
//
// Threads: UI thread only (the atlas renders glyphs on a miss, so measuring can
// grow the atlas and move its generation).
// Ownership: the atlas is borrowed for the call; drawing appends to the caller's
// glyph list.
// Malformed UTF-8 decodes to U+FFFD per bad byte and decoding goes on after it,
// so a truncated character never hides the text that follows.

#include "render/font_atlas.h"
#include "ui/toolkit/ui_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::ui {

using render::FontAtlas;

enum class TextAlign : int { Left = 0, Centre = 1, Right = 2 };

// Decodes the code point at byte `i` of `text` (i < size) and returns the number
// of bytes it takes (1 for a malformed byte, which gives U+FFFD).
std::size_t next_code_point(std::string_view text, std::size_t i, std::uint32_t& cp);

// Appends the code points of `text` to `out`.
void decode_utf8(std::string_view text, std::vector<std::uint32_t>& out);

// The largest offset <= `offset` that does not fall inside a UTF-8 character
// (it never stops on a continuation byte, unless at 0); the length when beyond it.
std::size_t utf8_floor(std::string_view text, std::size_t offset);

// The advance of one code point in layout units: the glyph's advance when it has
// one, else the atlas's default advance, / base size x scale.
float glyph_advance(FontAtlas& atlas, std::uint32_t cp, bool bold, bool italic, float scale);

// The width of the text (CR and LF count 0).
float measure_text(FontAtlas& atlas, std::string_view text, bool bold, bool italic, float scale);

// The scale at which a label fits in `max_width`: `scale` itself when the label
// fits there, else the scale that makes it exactly `max_width` wide. Buttons of
// a fixed width use it so that a larger interface text size keeps their labels
// inside them.
float scale_to_fit(FontAtlas& atlas, std::string_view text, float max_width, bool bold, bool italic,
                   float scale);

// Appends the quads of the text with the pen at (pen_x, baseline_y) and returns
// the pen x after the last code point.
float emit_text_quads(FontAtlas& atlas, std::string_view text, float pen_x, float baseline_y,
                      const UiColor& color, GlyphList& glyphs, bool bold, bool italic, float scale);

// Draws the text aligned in the box (the font's line box centred vertically) and
// returns its measured width. Nothing is clipped; callers elide first. Unknown
// alignments draw left aligned.
float draw_text_in_box(FontAtlas& atlas, std::string_view text, float x, float y, float w, float h,
                       const UiColor& color, GlyphList& glyphs, TextAlign align, float padding,
                       bool bold, bool italic, float scale);

// The text cut to `max_width` with "…" at the end; unchanged when it fits, empty
// for a width <= 0, "…" alone when nothing else fits.
std::string elide_text_end(FontAtlas& atlas, std::string_view text, float max_width, bool bold,
                           bool italic, float scale);

// The text with its middle replaced by "…", front and back alternately kept (the
// front never shorter, never more than one code point longer).
std::string elide_text_middle(FontAtlas& atlas, std::string_view text, float max_width, bool bold,
                              bool italic, float scale);

// The longest tail of the text (never reaching before its last line break) that
// fits, without an ellipsis.
std::string fit_text_tail(FontAtlas& atlas, std::string_view text, float max_width, bool bold,
                          bool italic, float scale);

// Draws the text in the regular style wrapped at single spaces into lines of
// `width` (words wider than a line broken by width, between any two code points),
// one line every `line_height` from y, and returns y of the line after the last.
// Each line is aligned in the width on its own.
float draw_wrapped_text(FontAtlas& atlas, std::string_view text, float x, float y, float width,
                        float line_height, const UiColor& color, GlyphList& glyphs, float scale,
                        TextAlign align = TextAlign::Left);

}  // namespace korvel::ui
