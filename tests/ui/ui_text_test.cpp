// Text layout on DejaVu Sans Mono 16 px (every Latin letter and "…" 10 wide at
// scale 16) with Noto Sans CJK as fallback (16 wide): decoding, measuring,
// eliding, the tail of a field, wrapping and boxed drawing, malformed UTF-8 included.

#include "ui/toolkit/ui_text.h"
#include "tests/ui/ui_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace korvel::ui;

// Checks the text functions from the bytes up: UTF-8 decoding first, then measuring and quad
// output, then the boxed, shortened and wrapped drawing that depends on widths. Expected widths
// are plain sums, 10 for a Latin letter or the ellipsis and 16 for a CJK character, so they hold
// just for the two fonts the shared atlas helper loads. Wrapping is checked by drawing the
// expected lines one by one with draw_text_in_box and comparing the quads byte for byte.
constexpr float kScale = 16;  // layout units = atlas pixels
// The channels differ so that a swapped one would show in the quad colours.
const UiColor kInk{0.1f, 0.2f, 0.3f, 1};

class UiTextTest : public uitest::ToolkitState {
 protected:
  // The test framework builds a new fixture object for each test, so no test sees glyphs another
  // one loaded into its atlas.
  std::unique_ptr<korvel::render::FontAtlas> atlas = uitest::make_mono_atlas();
  float measure(std::string_view s) { return measure_text(*atlas, s, false, false, kScale); }
};

std::vector<std::uint32_t> decode(std::string_view s) {
  std::vector<std::uint32_t> out;
  decode_utf8(s, out);
  return out;
}

TEST(Utf8Test, DecodesWellFormedAndMalformedText) {
  struct Case {
    const char* name;
    // Some literals are split in two because a hex escape takes in the hex digits after it: \xFF
    // followed directly by B would be read as one escape.
    std::string bytes;
    std::vector<std::uint32_t> cps;
  } cases[] = {
      {"ascii", "Ab", {0x41, 0x62}},
      {"bad byte between letters",
       "A\xFF"
       "B",
       {0x41, 0xFFFD, 0x42}},
      {"lone continuation", "\x80", {0xFFFD}},
      {"F8 lead",
       "\xF8"
       "a",
       {0xFFFD, 0x61}},
      {"two-byte cut at the end", "a\xC3", {0x61, 0xFFFD}},
      {"lead then ascii",
       "\xC3"
       "A"
       "b",
       {0xFFFD, 0x41, 0x62}},
      // A lead byte whose sequence would run past the end is one bad byte; what
      // follows it is still decoded.
      {"three-byte lead near the end, ascii kept",
       "\xE4"
       "A",
       {0xFFFD, 0x41}},
      {"three-byte cut after two bytes", "\xE4\xB8", {0xFFFD, 0xFFFD}},
      {"four-byte lead near the end",
       "x\xF0\x9F"
       "y",
       {0x78, 0xFFFD, 0xFFFD, 0x79}},
      {"bad continuation mid sequence",
       "\xE2\x80"
       "A",
       {0xFFFD, 0xFFFD, 0x41}},
      {"two bytes", "\xC3\xA9", {0xE9}},
      {"CJK", "\xE4\xB8\xAD\xE6\x96\x87", {0x4E2D, 0x6587}},
      {"four bytes", "\xF0\x9F\x98\x80", {0x1F600}},
      {"overlong not checked", "\xC0\xAF", {0x2F}},
      {"surrogate not checked", "\xED\xA0\x80", {0xD800}},
      {"empty", "", {}},
  };
  // A two-byte sequence joins 5 and 6 payload bits, so C3 A9 gives 3 * 64 + 0x29 = 0xE9. The same
  // sum turns C0 AF into 0x2F, which is why the overlong form comes out as a slash. A broken
  // sequence costs one U+FFFD for its lead byte, and decoding resumes at the very next byte.
  for (const Case& c : cases) EXPECT_EQ(decode(c.bytes), c.cps) << c.name;
}

TEST(Utf8Test, FloorNeverStopsInsideACharacter) {
  const std::string s =
      "a\xE4\xB8\xAD"
      "b";  // a 中 b
  // The three-byte character occupies offsets 1 to 3, so 2 and 3 fall back to 1. The text is 5
  // bytes long, and offset 6, past the end, is clamped to 5.
  const std::size_t expect[] = {0, 1, 1, 1, 4, 5, 5};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(utf8_floor(s, i), expect[i]) << i;
}

TEST_F(UiTextTest, MeasuresAdvancesWithoutLineBreaks) {
  struct Case {
    std::string text;
    float width;
  } cases[] = {
      {"", 0},
      {"abc", 30},
      {"a\nb", 20},
      {"a\r\nb", 20},
      {"\xE4\xB8\xAD\xE6\x96\x87", 32},
      {"a\tb", 30},
      {"a\xFF"
       "b",
       30},  // U+FFFD is one glyph
      {"a b", 30},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(measure(c.text), c.width) << c.text;
  // The atlas has base size 16, so scale 8 halves the width from 30 to 15.
  EXPECT_FLOAT_EQ(measure_text(*atlas, "abc", false, false, 8), 15);
  EXPECT_FLOAT_EQ(measure("a\nb"), measure("ab"));
}

TEST_F(UiTextTest, QuadsFollowTheGlyphMetrics) {
  GlyphList glyphs;
  // At scale 8 each advance is 5: the pen stands at 100 for the a, 105 for the space and 110 for
  // the b, and the returned end is 115. The y argument is the baseline, not the top.
  const float end = emit_text_quads(*atlas, "a b", 100, 50, kInk, glyphs, false, false, 8);
  const auto& g = atlas->glyph('a', false, false);
  ASSERT_EQ(glyphs.size(), 2u);  // the space advances without a quad
  EXPECT_FLOAT_EQ(end, 115);
  const GlyphQuad& q = glyphs[0];
  EXPECT_FLOAT_EQ(q.dest[0], 100 + g.bearing_x * 0.5f);
  EXPECT_FLOAT_EQ(q.dest[1], 50 - g.bearing_y * 0.5f);
  EXPECT_FLOAT_EQ(q.dest[2], g.width * 0.5f);
  EXPECT_FLOAT_EQ(q.dest[3], g.height * 0.5f);
  EXPECT_EQ(0, std::memcmp(q.uv, g.uv, sizeof q.uv));
  EXPECT_FLOAT_EQ(q.color[2], 0.3f);
  EXPECT_FLOAT_EQ(glyphs[1].dest[0], 110 + atlas->glyph('b', false, false).bearing_x * 0.5f);
}

TEST_F(UiTextTest, BoxedTextIsAlignedAndCentredOnTheLineBox) {
  const auto& g = atlas->glyph('a', false, false);
  // The line box is centred in the 40 high box that starts at 20, and the baseline lies one ascent
  // below its top.
  const float baseline = 20 + (40 - atlas->line_height()) * 0.5f + atlas->ascent();
  struct Case {
    TextAlign align;
    // The text is 20 wide in a box from 100 to 200 with padding 5. Left starts at 100 + 5, right
    // at 200 - 5 - 20 = 175, and centre at 100 + 80 / 2 = 140, where padding plays no part. An
    // alignment outside the enum is drawn as left.
    float pen;
  } cases[] = {{TextAlign::Left, 105},
               {TextAlign::Centre, 140},
               {TextAlign::Right, 175},
               {static_cast<TextAlign>(7), 105}};
  for (const Case& c : cases) {
    GlyphList glyphs;
    // The return value is the text width, not the pen position that emit_text_quads returns.
    EXPECT_FLOAT_EQ(draw_text_in_box(*atlas, "ab", 100, 20, 100, 40, kInk, glyphs, c.align, 5,
                                     false, false, kScale),
                    20);
    ASSERT_EQ(glyphs.size(), 2u);
    EXPECT_FLOAT_EQ(glyphs[0].dest[0], c.pen + g.bearing_x) << static_cast<int>(c.align);
    EXPECT_FLOAT_EQ(glyphs[0].dest[1], baseline - g.bearing_y);
  }
  // A line break draws nothing: both letters on one line.
  GlyphList glyphs;
  draw_text_in_box(*atlas, "a\nb", 0, 0, 100, 40, kInk, glyphs, TextAlign::Left, 0, false, false,
                   kScale);
  ASSERT_EQ(glyphs.size(), 2u);
  EXPECT_FLOAT_EQ(glyphs[1].dest[0] - glyphs[0].dest[0],
                  10 + atlas->glyph('b', false, false).bearing_x - g.bearing_x);
}

using Cut = std::string (*)(korvel::render::FontAtlas&, std::string_view, float, bool, bool, float);

TEST_F(UiTextTest, ElidesAndKeepsTails) {
  const std::string zh4 = "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6";  // 4 CJK, 16 each
  const std::string ell = "\xE2\x80\xA6";
  struct Case {
    // The three functions share one signature, so a single table can drive them through this
    // pointer.
    Cut cut;
    const char* name;
    std::string text;
    // The ellipsis takes 10 of the width before any letter is counted: at 59 there is room for 49,
    // so four letters stay. In the middle form 60 leaves room for five, and the odd one goes to
    // the head. The tail form adds no ellipsis, so 35 holds three letters.
    float width;
    std::string expect;
  } cases[] = {
      {elide_text_end, "end", "abcdef", 60, "abcdef"},
      {elide_text_end, "end", "abcdef", 59, "abcd" + ell},
      {elide_text_end, "end", "abcdef", 50,
       "abcd" + ell},  // a letter making exactly the width is kept
      {elide_text_end, "end", "abcdef", 5, ell},  // nothing fits: the ellipsis alone
      {elide_text_end, "end", "abcdef", 0, ""},
      {elide_text_end, "end", "abcdef", -3, ""},
      {elide_text_end, "end", "ab\ncd", 40, "ab\ncd"},  // fits: unchanged, line break included
      {elide_text_end, "end", "abc\ndefgh", 60, "abc" + ell},  // cut at the break though "abc" fits
      {elide_text_end, "end", zh4, 40, "\xE4\xB8\xAD" + ell},
      {elide_text_end, "end",
       "ab\xFF"
       "cdef",
       50,
       "ab\xFF"
       "c" +
           ell},  // bad bytes kept as they were
      {elide_text_end, "end", "", 10, ""},
      {elide_text_middle, "middle", "abcdefgh", 80, "abcdefgh"},
      {elide_text_middle, "middle", "abcdefgh", 60,
       "abc" + ell + "gh"},  // five letters and the ellipsis
      {elide_text_middle, "middle", "abcdefgh", 50, "ab" + ell + "gh"},
      {elide_text_middle, "middle", "abcdefgh", 5, ell},
      {elide_text_middle, "middle", "abcdefgh", 0, ""},
      {elide_text_middle, "middle", "ab\ncdefgh", 70,
       "ab" + ell + "gh"},  // a line break stops the walk
      {elide_text_middle, "middle", zh4 + "\xE4\xB8\xB2", 50,
       "\xE4\xB8\xAD" + ell + "\xE4\xB8\xB2"},
      {fit_text_tail, "tail", "abcdef", 60, "abcdef"},
      {fit_text_tail, "tail", "abcdef", 35, "def"},
      {fit_text_tail, "tail", "abcdef", 30, "def"},
      {fit_text_tail, "tail", "abcdef", 0, ""},
      {fit_text_tail, "tail", "abcdefgh\nxyz", 50, "xyz"},  // never before the last line break
      {fit_text_tail, "tail", zh4, 40, "\xE5\xAD\x97\xE7\xAC\xA6"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.cut(*atlas, c.text, c.width, false, false, kScale), c.expect)
        << c.name << ": " << c.text << " @" << c.width;
}

// What drawing the given lines one under the other appends.
GlyphList lines_at(korvel::render::FontAtlas& atlas, const std::vector<std::string>& lines,
                   float y0, float width, float line_height) {
  GlyphList out;
  // A blank entry draws nothing, yet its index still counts, so the lines after it sit one line
  // height lower.
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!lines[i].empty())
      draw_text_in_box(atlas, lines[i], 10, y0 + static_cast<float>(i) * line_height, width,
                       line_height, kInk, out, TextAlign::Left, 0, false, false, kScale);
  return out;
}

bool same_quads(const GlyphList& a, const GlyphList& b) {
  // The sizes are compared first so that memcmp never reads past the shorter list.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(GlyphQuad)) == 0;
}

TEST_F(UiTextTest, WrapsAtSpacesAndBreaksLongWordsByWidth) {
  const std::string zh =
      "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\xE4\xB8\xB2";  // 5 CJK, 16 each
  struct Case {
    const char* name;
    std::string text;
    float width;
    // In the first case "abc " takes 40 of 70, and the 12 letter word, too wide for a line of its
    // own, is split right there: three letters, then seven, then two. A word that would fit on a
    // line moves down whole, as "hi" does. When "abcdef " already fills the 70, the long word
    // still puts its first letter on that line, which then runs to 80.
    std::vector<std::string> lines;  // "" = a line left blank
  } cases[] = {
      {"short word then a long one", "abc defghijklmno", 70, {"abc def", "ghijklm", "no"}},
      {"words summing exactly the width", "abc def", 70, {"abc def"}},
      {"a word exactly the width", "abcdefg hi", 70, {"abcdefg", "hi"}},
      {"a letter wider than the width leaves a blank line", "a", 5, {"", "a"}},
      {"CJK breaks between characters",
       zh,
       40,
       {"\xE4\xB8\xAD\xE6\x96\x87", "\xE5\xAD\x97\xE7\xAC\xA6", "\xE4\xB8\xB2"}},
      {"consecutive spaces are kept", "a  b", 100, {"a  b"}},
      {"a full line takes the first letter anyway",
       "abcdef ghijklmnopqrs",
       70,
       {"abcdef g", "hijklmn", "opqrs"}},
      {"line breaks are part of words", "ab\ncd ef", 100, {"ab\ncd ef"}},
  };
  for (const Case& c : cases) {
    GlyphList glyphs;
    const float end = draw_wrapped_text(*atlas, c.text, 10, 100, c.width, 20, kInk, glyphs, kScale);
    // The result is the y below the last line, blank lines included: three lines of 20 from 100
    // end at 160.
    EXPECT_FLOAT_EQ(end, 100 + 20.0f * static_cast<float>(c.lines.size())) << c.name;
    EXPECT_TRUE(same_quads(glyphs, lines_at(*atlas, c.lines, 100, c.width, 20))) << c.name;
  }
  GlyphList none;
  // Empty text still takes up one line, so the end is 100 + 20.
  EXPECT_FLOAT_EQ(draw_wrapped_text(*atlas, "", 10, 100, 70, 20, kInk, none, kScale), 120);
  EXPECT_TRUE(none.empty());
}

TEST_F(UiTextTest, WrapsAFourKilobyteWordIntoFullLines) {
  const std::string word(4096, 'x');
  GlyphList glyphs;
  const float end = draw_wrapped_text(*atlas, word, 0, 0, 500, 20, kInk, glyphs, kScale);
  // One quad per letter shows that no letter is lost or drawn twice where a line is split.
  EXPECT_EQ(glyphs.size(), 4096u);
  EXPECT_FLOAT_EQ(end, 20.0f * 82);  // 81 lines of 50 and one of 46
}

}  // namespace
