// Font discovery and the glyph atlas on the installed fonts: metrics against
// FreeType's and HarfBuzz's own tools, shelf packing, styles, fallbacks, resets.

#include "render/font_atlas.h"
#include "render/font_discovery.h"
#include "tests/support/process_table.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/wait_until.h"

namespace {

using korvel::render::FontAtlas;
using korvel::render::GlyphEntry;

const std::string kMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
const std::string kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kLiberationMono =
    "/usr/share/fonts/truetype/liberation/LiberationMono-Regular.ttf";
const std::string kCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// A number from a "name: value" line of ftdump's report, -1 when absent.
long ftdump_value(const std::string& report, const std::string& name) {
  const std::size_t at = report.find(name + ":");
  if (at == std::string::npos) return -1;
  char* end = nullptr;
  const char* digits = report.c_str() + at + name.size() + 1;
  const long value = std::strtol(digits, &end, 10);
  return end == digits ? -1 : value;
}

// The advance of hb-shape's first glyph ("[M=0+600]"), -1 when absent.
int shaped_advance(const std::string& shaped) {
  const std::size_t plus = shaped.find('+');
  if (plus == std::string::npos) return -1;
  char* end = nullptr;
  const char* digits = shaped.c_str() + plus + 1;
  const long value = std::strtol(digits, &end, 10);
  return end == digits ? -1 : static_cast<int>(value);
}

TEST(FontAtlasTest, MetricsAgreeWithFtdumpAndHbShape) {
  qmtest::TempHome home;
  std::string report, shaped;
  ASSERT_EQ(qmtest::run_command({"ftdump", kMono}, &report), 0) << report;
  const long em = ftdump_value(report, "EM size"), ascender = ftdump_value(report, "ascender"),
             height = ftdump_value(report, "height");
  ASSERT_GT(em, 0) << report;
  for (int px : {12, 16, 24}) {
    ASSERT_EQ(
        qmtest::run_command({"hb-shape", "--font-size=" + std::to_string(px), kMono, "M"}, &shaped),
        0);
    const int advance = shaped_advance(shaped);
    ASSERT_GE(advance, 0) << shaped;
    FontAtlas atlas;
    std::string error;
    ASSERT_TRUE(atlas.init(kMono, {}, px, error)) << error;
    // The size metrics are the design units scaled: the line height rounded,
    // the ascent rounded up to whole pixels.
    EXPECT_EQ(atlas.line_height(), std::lround(static_cast<double>(height) * px / em)) << px;
    EXPECT_EQ(atlas.ascent(), std::lround(std::ceil(static_cast<double>(ascender) * px / em)))
        << px;
    EXPECT_EQ(atlas.default_advance(), advance) << px << " " << shaped;
    EXPECT_EQ(atlas.pixel_size(), px);
    EXPECT_EQ(atlas.width(), 2048);
    EXPECT_EQ(atlas.height(), 2048);
  }
}

TEST(FontAtlasTest, FreshAtlasPacksTheFirstGlyphAtOneOneAndCachesIt) {
  FontAtlas atlas;
  EXPECT_EQ(atlas.generation(), 0u);
  EXPECT_EQ(atlas.width(), 0);
  EXPECT_EQ(atlas.base_size(), 1.0f);
  std::string error;
  ASSERT_TRUE(atlas.init(kMono, {}, 16, error)) << error;
  EXPECT_EQ(atlas.generation(), 1u);
  EXPECT_FALSE(atlas.find_glyph('A', false, false).valid);

  const GlyphEntry& a = atlas.glyph('A', false, false);
  ASSERT_TRUE(a.valid);
  EXPECT_EQ(atlas.generation(), 2u);
  EXPECT_FLOAT_EQ(a.uv[0], 1.0f / 2048);
  EXPECT_FLOAT_EQ(a.uv[1], 1.0f / 2048);
  EXPECT_FLOAT_EQ(a.uv[2], (1.0f + a.width) / 2048);
  EXPECT_FLOAT_EQ(a.uv[3], (1.0f + a.height) / 2048);
  EXPECT_GT(a.width, 0);
  EXPECT_GT(a.bearing_y, 0);
  EXPECT_GT(a.advance, 0.0f);
  // The bitmap is in the atlas: some coverage inside, none in the gap around it.
  int sum = 0;
  for (int y = 1; y < 1 + a.height; ++y)
    for (int x = 1; x < 1 + a.width; ++x) sum += atlas.pixels()[y * 2048 + x];
  EXPECT_GT(sum, 0);
  for (int x = 0; x < 2048; ++x) EXPECT_EQ(atlas.pixels()[x], 0) << x;

  EXPECT_EQ(&atlas.glyph('A', false, false), &a);
  EXPECT_EQ(&atlas.find_glyph('A', false, false), &a);
  EXPECT_EQ(atlas.generation(), 2u);

  // A space has an empty bitmap but is packed and moves the cursor by one.
  const GlyphEntry& space = atlas.glyph(' ', false, false);
  EXPECT_TRUE(space.valid);
  EXPECT_EQ(space.width, 0);
  EXPECT_FLOAT_EQ(space.uv[0], (2.0f + a.width) / 2048);
  EXPECT_EQ(atlas.generation(), 3u);
  const GlyphEntry& b = atlas.glyph('B', false, false);
  EXPECT_FLOAT_EQ(b.uv[0], (3.0f + a.width) / 2048);
}

// The coverage bytes of a cached glyph, row by row.
std::vector<std::uint8_t> bitmap(const FontAtlas& atlas, const GlyphEntry& e) {
  std::vector<std::uint8_t> out;
  const int x0 = static_cast<int>(e.uv[0] * 2048), y0 = static_cast<int>(e.uv[1] * 2048);
  for (int y = 0; y < e.height; ++y)
    for (int x = 0; x < e.width; ++x) out.push_back(atlas.pixels()[(y0 + y) * 2048 + x0 + x]);
  return out;
}

// A face whose glyphs come as 1-bit bitmaps (a bitmap font, or the embedded
// strikes many CJK TrueType fonts carry for small sizes) is packed as 8-bit
// coverage like an outline glyph: each set bit full, each clear bit empty,
// and nothing read past the glyph's own rows. Also when made bold.
TEST(FontAtlasTest, OneBitGlyphsArePackedAsFullCoverage) {
  qmtest::TempHome home;
  // 'A': 12 pixels wide (two bytes a row), 16 rows of the bits 1111 0000 1010.
  std::string bdf =
      "STARTFONT 2.1\nFONT -qm-bits-medium-r-normal--16-160-75-75-c-120-iso10646-1\n"
      "SIZE 16 75 75\nFONTBOUNDINGBOX 12 16 0 -4\nSTARTPROPERTIES 6\nPIXEL_SIZE 16\n"
      "FONT_ASCENT 12\nFONT_DESCENT 4\nFAMILY_NAME \"QM Bits\"\nCHARSET_REGISTRY \"ISO10646\"\n"
      "CHARSET_ENCODING \"1\"\nENDPROPERTIES\nCHARS 2\n";
  for (const char* name : {"M", "A"}) {
    bdf += std::string("STARTCHAR ") + name + "\nENCODING " + std::to_string(name[0]) +
           "\nSWIDTH 750 0\nDWIDTH 12 0\nBBX 12 16 0 -4\nBITMAP\n";
    for (int row = 0; row < 16; ++row) bdf += "F0A0\n";
    bdf += "ENDCHAR\n";
  }
  bdf += "ENDFONT\n";
  const std::string path = home.file("bits.bdf");
  qmtest::write_file(path, bdf);

  FontAtlas atlas;
  std::string error;
  ASSERT_TRUE(atlas.init(path, {}, 16, error)) << error;
  std::vector<std::uint8_t> row;
  for (const char* bits = "111100001010"; *bits; ++bits) row.push_back(*bits == '1' ? 255 : 0);
  const GlyphEntry& a = atlas.glyph('A', false, false);
  ASSERT_TRUE(a.valid);
  ASSERT_EQ(a.width, 12);
  ASSERT_EQ(a.height, 16);
  const std::vector<std::uint8_t> got = bitmap(atlas, a);
  for (int y = 0; y < 16; ++y)
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + y * 12, got.begin() + (y + 1) * 12), row)
        << "row " << y;
  const GlyphEntry& bold = atlas.glyph('A', true, false);
  ASSERT_TRUE(bold.valid);
  for (std::uint8_t v : bitmap(atlas, bold)) EXPECT_TRUE(v == 0 || v == 255) << int(v);
}

TEST(FontAtlasTest, StylesAreSeparateKeysWithTheirOwnBitmaps) {
  FontAtlas atlas;
  std::string error;
  ASSERT_TRUE(atlas.init(kMono, {}, 20, error)) << error;
  const GlyphEntry plain = atlas.glyph('A', false, false);
  const GlyphEntry& bold = atlas.glyph('A', true, false);
  const GlyphEntry& italic = atlas.glyph('A', false, true);
  const GlyphEntry& both = atlas.glyph('A', true, true);
  EXPECT_EQ(atlas.generation(), 5u);
  for (const GlyphEntry* e : {&bold, &italic, &both}) {
    ASSERT_TRUE(e->valid);
    EXPECT_NE(e->uv[0], plain.uv[0]);
  }
  EXPECT_GT(bold.width, plain.width);  // emboldening widens the strokes
  EXPECT_NE(bitmap(atlas, italic), bitmap(atlas, plain));
  EXPECT_NE(bitmap(atlas, both), bitmap(atlas, bold));
  const GlyphEntry& again = atlas.find_glyph('A', false, false);
  EXPECT_EQ(again.uv[0], plain.uv[0]);
  EXPECT_EQ(again.width, plain.width);
  EXPECT_EQ(FontAtlas::glyph_key('A', true, true), (3ull << 32) | 'A');
}

TEST(FontAtlasTest, CodePointZeroAndUnknownCodePointsAreCachedInvalid) {
  FontAtlas atlas;
  std::string error;
  ASSERT_TRUE(atlas.init(kMono, {}, 16, error)) << error;
  for (std::uint32_t cp : {0u, 0x10FFFDu}) {  // a private-use code point no face has
    const GlyphEntry& e = atlas.glyph(cp, false, false);
    EXPECT_FALSE(e.valid) << cp;
    EXPECT_EQ(e.width, 0);
    EXPECT_EQ(&atlas.find_glyph(cp, false, false), &e) << "cached, not tried again";
  }
  EXPECT_EQ(atlas.generation(), 1u);
}

// A glyph's bitmap as FreeType renders it from one face, for comparisons.
struct Rendered {
  int width = -1, rows = -1, left = 0, top = 0;
};
Rendered render_with(const std::string& path, int index, std::uint32_t cp, int px) {
  FT_Library lib;
  FT_Face face;
  Rendered r;
  if (FT_Init_FreeType(&lib)) return r;
  if (!FT_New_Face(lib, path.c_str(), index, &face)) {
    FT_Set_Pixel_Sizes(face, 0, px);
    const unsigned g = FT_Get_Char_Index(face, cp);
    if (g && !FT_Load_Glyph(face, g, FT_LOAD_DEFAULT) &&
        !FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL))
      r = {static_cast<int>(face->glyph->bitmap.width), static_cast<int>(face->glyph->bitmap.rows),
           face->glyph->bitmap_left, face->glyph->bitmap_top};
    FT_Done_Face(face);
  }
  FT_Done_FreeType(lib);
  return r;
}

// Fallbacks opened only when a code point needs them render what fallbacks
// opened at the start render, also after a size change made before they opened.
TEST(FontAtlasTest, FallbacksOpenedWhenNeededGiveTheSameGlyphs) {
  const std::vector<std::string> fallbacks = korvel::render::fallback_font_paths();
  ASSERT_FALSE(fallbacks.empty());
  struct Case {
    const char* name;
    int new_size;  // 0: the start size stays
  };
  const Case cases[] = {{"at the start size", 0}, {"after a size change", 31}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FontAtlas eager, waiting;
    std::string error;
    ASSERT_TRUE(eager.init(kMono, fallbacks, 20, error)) << error;
    ASSERT_TRUE(waiting.init(kMono, fallbacks, 20, error, true)) << error;
    EXPECT_EQ(waiting.fallback_count(), 0u);
    if (c.new_size > 0) {
      eager.set_pixel_size(c.new_size);
      waiting.set_pixel_size(c.new_size);
    }
    // 'A' from the primary face; 门 from the Chinese collection; ☺ from DejaVu Sans.
    for (const std::uint32_t cp : {0x41u, 0x95E8u, 0x263Au}) {
      SCOPED_TRACE(cp);
      const GlyphEntry a = eager.glyph(cp, false, false);
      const GlyphEntry b = waiting.glyph(cp, false, false);
      ASSERT_TRUE(a.valid);
      ASSERT_TRUE(b.valid);
      EXPECT_EQ(b.width, a.width);
      EXPECT_EQ(b.height, a.height);
      EXPECT_EQ(b.bearing_x, a.bearing_x);
      EXPECT_EQ(b.bearing_y, a.bearing_y);
      EXPECT_EQ(b.advance, a.advance);
      if (cp == 0x41u) { EXPECT_EQ(waiting.fallback_count(), 0u) << "the primary face had it"; }
    }
    EXPECT_EQ(waiting.fallback_count(), eager.fallback_count());
  }
}

TEST(FontAtlasTest, ChineseComesFromTheSimplifiedChineseFaceOfTheFallbacks) {
  const std::vector<std::string> fallbacks = korvel::render::fallback_font_paths();
  ASSERT_FALSE(fallbacks.empty());
  EXPECT_EQ(fallbacks.front(), kCjk + "#2") << "the Simplified Chinese face of the collection";
  EXPECT_EQ(fallbacks.back(), kSans);
  EXPECT_EQ(korvel::render::default_mono_font_path(), kMono);
  EXPECT_EQ(korvel::render::default_ui_font_path(), kSans);

  FontAtlas atlas;
  std::string error;
  ASSERT_TRUE(atlas.init(kMono, fallbacks, 20, error)) << error;
  EXPECT_EQ(atlas.fallback_count(), fallbacks.size());
  // 门 (door) is drawn differently in the Simplified Chinese and Japanese faces.
  const std::uint32_t door = 0x95E8;
  const GlyphEntry& e = atlas.glyph(door, false, false);
  ASSERT_TRUE(e.valid);
  const Rendered sc = render_with(kCjk, 2, door, 20);
  EXPECT_EQ(e.width, sc.width);
  EXPECT_EQ(e.height, sc.rows);
  EXPECT_EQ(e.bearing_x, sc.left);
  EXPECT_EQ(e.bearing_y, sc.top);
}

// A precomposed letter that `primary` lacks while it has the base letter, and that
// `fallback` has; 0 when the installed fonts offer none.
std::uint32_t letter_only_the_fallback_has(const std::string& primary,
                                           const std::string& fallback) {
  FT_Library lib;
  FT_Face p, f;
  std::uint32_t found = 0;
  if (FT_Init_FreeType(&lib)) return 0;
  if (!FT_New_Face(lib, primary.c_str(), 0, &p) && !FT_New_Face(lib, fallback.c_str(), 0, &f)) {
    hb_unicode_funcs_t* ufuncs = hb_unicode_funcs_get_default();
    for (std::uint32_t cp = 0xC0; cp < 0x2000 && !found; ++cp) {
      hb_codepoint_t a = 0, b = 0;
      if (!hb_unicode_decompose(ufuncs, cp, &a, &b)) continue;
      if (!FT_Get_Char_Index(p, cp) && FT_Get_Char_Index(p, a) && FT_Get_Char_Index(f, cp))
        found = cp;
    }
    FT_Done_Face(p);
    FT_Done_Face(f);
  }
  FT_Done_FreeType(lib);
  return found;
}

TEST(FontAtlasTest, ALetterThePrimaryLacksComesFromAFallbackNotAsItsBareBaseLetter) {
  const std::uint32_t cp = letter_only_the_fallback_has(kLiberationMono, kSans);
  ASSERT_NE(cp, 0u) << "Liberation Mono lacks no precomposed letter that DejaVu Sans has";
  FontAtlas atlas;
  std::string error;
  ASSERT_TRUE(atlas.init(kLiberationMono, {kSans}, 24, error)) << error;
  const GlyphEntry& e = atlas.glyph(cp, false, false);
  ASSERT_TRUE(e.valid) << std::hex << cp;
  const Rendered want = render_with(kSans, 0, cp, 24);
  EXPECT_EQ(e.width, want.width) << std::hex << cp;
  EXPECT_EQ(e.height, want.rows) << std::hex << cp;
  EXPECT_EQ(e.bearing_y, want.top) << std::hex << cp;
}

TEST(FontAtlasTest, ShelvesWrapAtTheRightEdgeAndAFullAtlasGivesInvalidEntries) {
  FontAtlas atlas;
  std::string error;
  ASSERT_TRUE(atlas.init(kCjk + "#2", {}, 96, error)) << error;
  // Large CJK glyphs fill the 2048 x 2048 atlas after a few hundred.
  std::uint32_t cp = 0x4E00;
  float last_v0 = 0;
  int shelves = 1;
  const GlyphEntry* e = nullptr;
  for (; cp < 0x9FA5; ++cp) {
    e = &atlas.glyph(cp, false, false);
    if (!e->valid) break;
    EXPECT_LE(e->uv[2] * 2048, 2047.0f) << "one pixel of gap before the right edge";
    if (e->uv[1] > last_v0) ++shelves, last_v0 = e->uv[1];
  }
  ASSERT_LT(cp, 0x9FA5u) << "the atlas never filled";
  EXPECT_GT(shelves, 10);
  const std::uint64_t gen = atlas.generation();
  EXPECT_FALSE(atlas.glyph(cp + 1, false, false).valid) << "still full";
  EXPECT_EQ(atlas.generation(), gen);
  // A reset (new size) empties the cache and makes room again.
  atlas.set_pixel_size(16);
  EXPECT_EQ(atlas.generation(), gen + 1);
  EXPECT_TRUE(atlas.glyph(cp + 1, false, false).valid);
}

// The renderers copy only the used rows to the GPU: every glyph, and the gap
// row a linear sampler reads at its lower edge, lies within them, and nothing
// below them is inked; a reset starts from the top again.
TEST(FontAtlasTest, UsedRowsHoldEveryGlyphAndNothingBelowThemIsInked) {
  FontAtlas atlas;
  std::string error;
  EXPECT_EQ(atlas.used_rows(), 0) << "no pixels yet";
  ASSERT_TRUE(atlas.init(kCjk + "#2", {}, 48, error)) << error;
  EXPECT_EQ(atlas.used_rows(), 2) << "the top gap row and the empty first shelf";
  std::vector<GlyphEntry> packed;
  for (std::uint32_t cp = 0x4E00; cp < 0x4E00 + 400; ++cp) {
    const GlyphEntry& e = atlas.glyph(cp, false, false);
    if (e.valid) packed.push_back(e);
  }
  ASSERT_GT(packed.size(), 300u);
  const int used = atlas.used_rows();
  EXPECT_GT(used, 200) << "several shelves";
  EXPECT_LT(used, 2048);
  for (const GlyphEntry& e : packed) {
    const float bottom = e.uv[3] * 2048.0f;
    EXPECT_LT(bottom, static_cast<float>(used)) << "the row below the glyph is within";
  }
  bool inked_below = false;
  for (std::size_t i = static_cast<std::size_t>(used) * 2048; i < 2048u * 2048u; ++i)
    inked_below = inked_below || atlas.pixels()[i] != 0;
  EXPECT_FALSE(inked_below);
  bool inked_last_shelf = false;
  for (std::size_t i = static_cast<std::size_t>(used - 2) * 2048;
       i < static_cast<std::size_t>(used - 1) * 2048; ++i)
    inked_last_shelf = inked_last_shelf || atlas.pixels()[i] != 0;
  EXPECT_TRUE(inked_last_shelf) << "the used rows end right below the last shelf";

  atlas.set_pixel_size(16);
  EXPECT_EQ(atlas.used_rows(), 2);
  bool inked_after_reset = false;
  for (std::size_t i = 0; i < 2048u * 2048u; ++i)
    inked_after_reset = inked_after_reset || atlas.pixels()[i] != 0;
  EXPECT_FALSE(inked_after_reset) << "a reset clears every glyph packed before";
}

TEST(FontAtlasTest, PixelSizePrimaryFontAndBaseSizeChanges) {
  FontAtlas atlas;
  std::string error;
  ASSERT_TRUE(atlas.init(kMono, {}, 16, error)) << error;
  atlas.glyph('x', false, false);
  const std::uint64_t gen = atlas.generation();
  const int lh16 = atlas.line_height();
  atlas.set_pixel_size(16);
  atlas.set_pixel_size(0);
  EXPECT_EQ(atlas.generation(), gen) << "same size or 0 changes nothing";
  EXPECT_TRUE(atlas.find_glyph('x', false, false).valid);

  atlas.set_pixel_size(32);
  EXPECT_EQ(atlas.generation(), gen + 1);
  EXPECT_FALSE(atlas.find_glyph('x', false, false).valid) << "cache emptied";
  EXPECT_GT(atlas.line_height(), lh16);
  EXPECT_EQ(atlas.pixel_size(), 32);
  EXPECT_EQ(atlas.pixels()[1 * 2048 + 1], 0);

  EXPECT_TRUE(atlas.set_primary_font(kMono)) << "the path in use";
  EXPECT_TRUE(atlas.set_primary_font(""));
  EXPECT_EQ(atlas.generation(), gen + 1);
  EXPECT_FALSE(atlas.set_primary_font("/nonexistent/font.ttf"));
  EXPECT_EQ(atlas.primary_path(), kMono);
  const int mono_advance = atlas.default_advance();
  EXPECT_TRUE(atlas.set_primary_font(kSans));
  EXPECT_EQ(atlas.generation(), gen + 2);
  EXPECT_EQ(atlas.primary_path(), kSans);
  EXPECT_NE(atlas.default_advance(), mono_advance);

  for (float bad : {0.0f, -2.0f, NAN, INFINITY}) {
    atlas.set_base_size(3);
    atlas.set_base_size(bad);
    EXPECT_EQ(atlas.base_size(), 1.0f) << bad;
  }
  atlas.set_base_size(1.5f);
  EXPECT_EQ(atlas.base_size(), 1.5f);
}

TEST(FontAtlasTest, InitFailuresNameTheFont) {
  std::string error;
  FontAtlas a;
  EXPECT_FALSE(a.init("/nonexistent/x.ttf", {}, 16, error));
  EXPECT_EQ(error, "FT_New_Face failed for /nonexistent/x.ttf");
  FontAtlas b;
  EXPECT_FALSE(b.init("", {}, 16, error));
  EXPECT_EQ(error, "FT_New_Face failed for ");
  // A fallback that cannot be opened is skipped.
  FontAtlas c;
  ASSERT_TRUE(c.init(kMono, {"", "/nonexistent/y.ttf", kSans}, 16, error)) << error;
  EXPECT_EQ(c.fallback_count(), 1u);
}

TEST(FontAtlasTest, PrepareSnapshotRendersWhatTheCellsNeed) {
  FontAtlas atlas;
  std::string error;
  ASSERT_TRUE(atlas.init(kMono, korvel::render::fallback_font_paths(), 16, error)) << error;
  const KorvelCell cells[4] = {
      {'a', 0, 0, KORVEL_ATTR_BOLD},
      {' ', 0, 0, 0},
      {0x4E2D, 0, 0, KORVEL_ATTR_WIDE_LEAD | KORVEL_ATTR_ITALIC},
      {0, 0, 0, KORVEL_ATTR_WIDE_TRAIL},
  };
  KorvelSnapshot s{};
  atlas.prepare_snapshot(s);
  EXPECT_EQ(atlas.generation(), 1u) << "no cells";
  s.rows = 2;
  s.cols = 2;
  s.cells = cells;
  atlas.prepare_snapshot(s);
  EXPECT_TRUE(atlas.find_glyph('a', true, false).valid);
  EXPECT_FALSE(atlas.find_glyph('a', false, false).valid);
  EXPECT_TRUE(atlas.find_glyph(0x4E2D, false, true).valid);
  EXPECT_FALSE(atlas.find_glyph(' ', false, false).valid) << "spaces are not rendered";
  EXPECT_EQ(atlas.generation(), 3u);
  atlas.prepare_snapshot(s);
  EXPECT_EQ(atlas.generation(), 3u) << "nothing new the second time";
}

TEST(FontDiscoveryTest, LocationsAndCandidates) {
  using korvel::render::parse_font_location;
  EXPECT_EQ(parse_font_location(kCjk + "#2").path, kCjk);
  EXPECT_EQ(parse_font_location(kCjk + "#2").face_index, 2);
  EXPECT_EQ(parse_font_location(kMono).face_index, 0);
  EXPECT_EQ(parse_font_location("/x/a#b").path, "/x/a#b");
  EXPECT_EQ(korvel::render::font_location(kCjk, 0), kCjk);
  EXPECT_EQ(korvel::render::font_location(kCjk, 3), kCjk + "#3");

  qmtest::TempHome home;
  const std::string dir = std::string(std::getenv("HOME")) + "/fonts";
  std::filesystem::create_directories(dir);
  // A file whose own name ends in "#1" is a plain path.
  const std::string odd = dir + "/odd#1";
  qmtest::write_file(odd, "x");
  EXPECT_EQ(parse_font_location(odd).path, odd);

  const char* none[] = {"/nonexistent/a", "/nonexistent/b"};
  EXPECT_EQ(korvel::render::first_existing_path(none, 2), "");
  const char* some[] = {"/nonexistent/a", dir.c_str(), odd.c_str()};
  EXPECT_EQ(korvel::render::first_existing_path(some, 3), dir) << "a directory counts as existing";
}

// A typeface path read from a settings file names no regular font file: a
// named pipe with no writer, a directory, a device. Each is refused at once
// (the child would otherwise wait for a writer forever), while a link to a
// font still opens. The child is killed when it hangs.
TEST(FontAtlasTest, PathsThatAreNoRegularFileAreRefusedWithoutWaiting) {
  qmtest::TempHome home;
  const std::string fifo = home.file("pipe.ttf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = home.file("link.ttf");
  ASSERT_EQ(::symlink(kSans.c_str(), link.c_str()), 0);
  const struct {
    std::string path;
    bool opens;
  } cases[] = {{fifo, false}, {home.file(""), false}, {"/dev/null", false}, {link, true}};
  for (const auto& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string error;
      FontAtlas atlas;
      const bool ok = atlas.init(kMono, {}, 16, error);
      const bool switched = ok && atlas.set_primary_font(c.path);
      FontAtlas fresh;
      const bool started = fresh.init(c.path, {}, 16, error);
      ::_exit(ok && switched == c.opens && started == c.opens ? 0 : 1);
    }
    int status = -1;
    const bool ended = qmtest::wait_child_or_kill(child, status, std::chrono::seconds(30));
    EXPECT_TRUE(ended) << c.path << ": still waiting to open it";
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.path;
  }
}

}  // namespace
