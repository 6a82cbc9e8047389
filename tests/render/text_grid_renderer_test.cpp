// The terminal grid renderer: cell records built from emulator snapshots
// (colours, themes, wide characters, cursor, highlights), a drawn snapshot against
// a golden, and the view path giving the same pixels as the whole snapshot.

#include "render/text_grid_renderer.h"
#include "render/font_atlas.h"
#include "render/font_discovery.h"
#include "render/terminal_theme.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace korvel::render;
using qmtest::pixel_at;

struct TermDeleter {
  void operator()(KorvelTerminal* t) const { korvel_destroy(t); }
};
using Term = std::unique_ptr<KorvelTerminal, TermDeleter>;

Term make_term(int rows, int cols, const std::string& bytes, int scrollback = 1000) {
  Term t(korvel_create(rows, cols, scrollback));
  korvel_feed(t.get(), reinterpret_cast<const uint8_t*>(bytes.data()),
              static_cast<int>(bytes.size()));
  return t;
}

// Turns the palette override on for one test and off after it.
struct ThemePalette {
  explicit ThemePalette(const TerminalTheme& t) { set_terminal_palette_override(t.ansi); }
  ~ThemePalette() { set_terminal_palette_override(nullptr); }
};

std::uint32_t rgba_of(const float c[4]) {
  auto b = [](float v) { return static_cast<std::uint32_t>(v * 255.0f + 0.5f); };
  return b(c[3]) << 24 | b(c[0]) << 16 | b(c[1]) << 8 | b(c[2]);
}

class GridCellsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(atlas.init(default_mono_font_path(), fallback_font_paths(), 14, error)) << error;
  }
  FontAtlas atlas;
};

TEST_F(GridCellsTest, ColoursFollowTheThemeAndThePaletteOverride) {
  const TerminalTheme& theme = terminal_themes()[5];
  // default, standard red, 256-colour black, true colour, inverse on defaults
  Term t = make_term(
      2, 8, "a\x1b[31mb\x1b[38;5;16m\x1b[48;2;0;0;0mc\x1b[0m\x1b[38;2;1;2;3md\x1b[0m\x1b[7me");
  const KorvelSnapshot s = korvel_snapshot(t.get());
  std::vector<CellInstance> off =
      build_cell_instances(s, atlas, theme.foreground, theme.background);
  ASSERT_EQ(off.size(), 16u);
  EXPECT_EQ(rgba_of(off[0].fg), theme.foreground);
  EXPECT_EQ(rgba_of(off[0].bg), theme.background);
  EXPECT_EQ(rgba_of(off[1].fg), 0xFFCC5555u) << "standard red without the override";
  EXPECT_EQ(rgba_of(off[4].fg), theme.background)
      << "inverse: the theme's background on its foreground";
  EXPECT_EQ(rgba_of(off[4].bg), theme.foreground);
  {
    ThemePalette on(theme);
    std::vector<CellInstance> cells =
        build_cell_instances(s, atlas, theme.foreground, theme.background);
    EXPECT_EQ(rgba_of(cells[1].fg), theme.ansi[1]);
    EXPECT_EQ(rgba_of(cells[2].bg), theme.ansi[0]) << "true-colour black equals standard black";
    EXPECT_EQ(rgba_of(cells[3].fg), 0xFF010203u) << "any other colour is kept";
  }
  float c[4];
  argb_to_color(0x00336699, 0xFFFFFFFF, c);
  EXPECT_EQ(rgba_of(c), 0xFF336699u) << "alpha byte 0 is opaque";
  argb_to_color(0, 0x80112233, c);
  EXPECT_EQ(rgba_of(c), 0x80112233u) << "0 takes the fallback";
}

TEST_F(GridCellsTest, WideCharactersCursorGlyphsAndUnderline) {
  Term t = make_term(2, 6, "\xe4\xb8\xad\x1b[4mu\x1b[0m\x1b[1mB");
  korvel_feed(t.get(), reinterpret_cast<const uint8_t*>("\x1b[1;2H"),
              6);  // cursor on the trailing half
  KorvelSnapshot s = korvel_snapshot(t.get());
  atlas.prepare_snapshot(s);
  std::vector<CellInstance> cells = build_cell_instances(s, atlas, 0xFFFFFFFF, 0xFF000000);
  const float cw = static_cast<float>(atlas.default_advance()),
              ch = static_cast<float>(atlas.line_height());
  EXPECT_FLOAT_EQ(cells[0].dest[2], 2 * cw) << "leading half is two cells wide";
  EXPECT_GT(cells[0].glyph[2], cw) << "a CJK glyph from the fallback face";
  CellInstance zero{};
  zero.dest[0] = cw, zero.dest[3] = ch;
  EXPECT_EQ(std::memcmp(&cells[1], &zero, sizeof(zero)), 0)
      << "trailing half draws nothing, cursor included";
  EXPECT_EQ(cells[2].flags[0], 1.0f) << "underline";
  const GlyphEntry& bold = atlas.find_glyph('B', true, false);
  ASSERT_TRUE(bold.valid);
  EXPECT_FLOAT_EQ(cells[3].glyph[1], static_cast<float>(atlas.ascent() - bold.bearing_y));
  EXPECT_FLOAT_EQ(cells[3].uv[0], bold.uv[0]);
  EXPECT_FLOAT_EQ(cells[8].dest[1], ch);

  korvel_feed(t.get(), reinterpret_cast<const uint8_t*>("\x1b[1;4H"), 6);
  s = korvel_snapshot(t.get());
  cells = build_cell_instances(s, atlas, 0xFFFFFFFF, 0xFF000000);
  EXPECT_EQ(cells[3].flags[1], 1.0f) << "cursor cell";
  EXPECT_TRUE(build_cell_instances(KorvelSnapshot{}, atlas, 0, 0).empty());
}

// The cursor on the right half of a double-width character is drawn on the
// whole character: after one written into the last column it waits there,
// and by cursor addressing it can be put there.
TEST_F(GridCellsTest, CursorOnTheRightHalfOfAWideCharacterShowsOnIt) {
  struct Case {
    const char* bytes;
    int lead;  // the cell of the character's left half
  };
  const Case cases[] = {
      {"abcd\xe4\xb8\xad", 4},  // 中 fills the last two columns
      {"\xe4\xb8\xad\xe6\x96\x87\x1b[1;4H", 2},  // CUP onto 文's right half
  };
  for (const Case& c : cases) {
    Term t = make_term(2, 6, c.bytes);
    const KorvelSnapshot s = korvel_snapshot(t.get());
    ASSERT_EQ(s.cursor_col, c.lead + 1) << c.bytes;
    const std::vector<CellInstance> cells = build_cell_instances(s, atlas, 0xFFFFFFFF, 0xFF000000);
    for (int col = 0; col < 6; ++col)
      EXPECT_EQ(cells[static_cast<size_t>(col)].flags[1], col == c.lead ? 1.0f : 0.0f)
          << c.bytes << " column " << col;
  }
}

// Every glyph of ordinary text ends inside its cell at every size (one taller
// than the cell starts at its top): the cell clips what lies outside it, and the underscore sits
// lower than the line height of some sizes leaves room for (at those sizes it vanished entirely).
TEST(GridCells, GlyphsEndInsideTheCellAtEverySize) {
  const std::string text = "_gjpqy|,;()[]{}";
  Term t = make_term(1, static_cast<int>(text.size()), text);
  const KorvelSnapshot s = korvel_snapshot(t.get());
  for (int size = 6; size <= 48; ++size) {
    FontAtlas atlas;
    std::string error;
    ASSERT_TRUE(atlas.init(default_mono_font_path(), fallback_font_paths(), size, error)) << error;
    atlas.prepare_snapshot(s);
    const std::vector<CellInstance> cells = build_cell_instances(s, atlas, 0xFFFFFFFF, 0xFF000000);
    for (size_t i = 0; i < text.size(); ++i) {
      const CellInstance& c = cells[i];
      ASSERT_GT(c.glyph[3], 0.0f) << "size " << size << " '" << text[i] << "'";
      // (one taller than the cell starts at its top)
      EXPECT_TRUE(c.glyph[1] + c.glyph[3] <= c.dest[3] || c.glyph[1] == 0.0f)
          << "size " << size << " '" << text[i] << "' from " << c.glyph[1] << " to "
          << c.glyph[1] + c.glyph[3] << " in a cell " << c.dest[3] << " high";
    }
  }
}

// Box-drawing characters meet the lines of their neighbours at every size: the
// horizontal arm of each corner, tee and cross lies on the very pixel rows of
// the plain horizontal line, at the cell edge it reaches. (Corners that reach
// below the line height were raised as ordinary text is, a pixel above the
// line they meet.)
TEST(GridCells, BoxDrawingArmsMeetTheirLinesAtEverySize) {
  struct Piece {
    uint32_t cp;
    bool left, right;  // arms reaching the cell's left and right edges
  };
  const Piece pieces[] = {
      {0x2500, true, true},  {0x250C, false, true}, {0x2510, true, false}, {0x2514, false, true},
      {0x2518, true, false}, {0x251C, false, true}, {0x2524, true, false}, {0x252C, true, true},
      {0x2534, true, true},  {0x253C, true, true},
  };
  std::string text;
  for (const Piece& p : pieces) {
    const uint32_t c = p.cp;  // all three-byte UTF-8
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  Term t = make_term(1, 10, text);
  const KorvelSnapshot s = korvel_snapshot(t.get());
  for (int size = 6; size <= 48; ++size) {
    FontAtlas atlas;
    std::string error;
    ASSERT_TRUE(atlas.init(default_mono_font_path(), fallback_font_paths(), size, error)) << error;
    atlas.prepare_snapshot(s);
    const std::vector<CellInstance> cells = build_cell_instances(s, atlas, 0xFFFFFFFF, 0xFF000000);
    const int cw = atlas.default_advance(), ch = atlas.line_height();
    // The coverage of cell column x, cell row y of the glyph drawn in cell i.
    auto coverage = [&](size_t i, int x, int y) -> int {
      const CellInstance& c = cells[i];
      const int gx = x - static_cast<int>(c.glyph[0]), gy = y - static_cast<int>(c.glyph[1]);
      if (gx < 0 || gy < 0 || gx >= static_cast<int>(c.glyph[2]) ||
          gy >= static_cast<int>(c.glyph[3]))
        return 0;
      const int ax = static_cast<int>(std::lround(c.uv[0] * atlas.width())) + gx;
      const int ay = static_cast<int>(std::lround(c.uv[1] * atlas.height())) + gy;
      return atlas.pixels()[static_cast<size_t>(ay) * atlas.width() + ax];
    };
    // The rows of the cell the line covers at column x, as a coverage profile.
    auto profile = [&](size_t i, int x) {
      std::vector<int> rows(static_cast<size_t>(ch));
      for (int y = 0; y < ch; ++y) rows[static_cast<size_t>(y)] = coverage(i, x, y);
      return rows;
    };
    const std::vector<int> left_line = profile(0, 0), right_line = profile(0, cw - 1);
    for (size_t i = 1; i < std::size(pieces); ++i) {
      ASSERT_GT(cells[i].glyph[3], 0.0f) << "size " << size << " U+" << std::hex << pieces[i].cp;
      if (pieces[i].left) {
        EXPECT_EQ(profile(i, 0), left_line)
            << "size " << size << " U+" << std::hex << pieces[i].cp << " at its left edge";
      }
      if (pieces[i].right) {
        EXPECT_EQ(profile(i, cw - 1), right_line)
            << "size " << size << " U+" << std::hex << pieces[i].cp << " at its right edge";
      }
    }
  }
}

// The records kept from one build to the next, with only the rows that changed
// built again, equal a fresh build after every kind of change.
TEST_F(GridCellsTest, KeptRecordsEqualAFreshBuildAfterEachChange) {
  Term t = make_term(4, 10, "ab\r\ncd\x1b[31mR\x1b[0m");
  const TerminalTheme& theme = terminal_themes()[5];
  auto feed = [&t](const char* bytes) {
    korvel_feed(t.get(), reinterpret_cast<const uint8_t*>(bytes),
                static_cast<int>(std::strlen(bytes)));
  };
  std::unique_ptr<ThemePalette> palette;
  struct Step {
    const char* what;
    std::function<void()> change;
    std::uint32_t fg, bg;
    int first_row;
  };
  const std::vector<Step> steps = {
      {"first build", [] {}, 0xFFFFFFFF, 0xFF000000, 0},
      {"a key typed on the cursor row", [&] { feed("e"); }, 0xFFFFFFFF, 0xFF000000, 0},
      {"the cursor moves to an unchanged row", [&] { feed("\x1b[1;1H"); }, 0xFFFFFFFF, 0xFF000000,
       0},
      {"another row changes, the cursor goes back", [&] { feed("\x1b[3;1Hxyz\x1b[1;1H"); },
       0xFFFFFFFF, 0xFF000000, 0},
      {"the cursor is hidden", [&] { feed("\x1b[?25l"); }, 0xFFFFFFFF, 0xFF000000, 0},
      {"the cursor is shown", [&] { feed("\x1b[?25h"); }, 0xFFFFFFFF, 0xFF000000, 0},
      {"a glyph new to the atlas", [&] { feed("\x1b[4;1H\xe4\xb8\xad\x1b[1;1H"); }, 0xFFFFFFFF,
       0xFF000000, 0},
      {"the palette override", [&] { palette = std::make_unique<ThemePalette>(theme); }, 0xFFFFFFFF,
       0xFF000000, 0},
      {"other default colours", [] {}, theme.foreground, theme.background, 0},
      {"the rows placed further down", [] {}, theme.foreground, theme.background, 7},
      {"another font size", [&] { atlas.set_pixel_size(18); }, theme.foreground, theme.background,
       7},
  };
  KeptCells kept;
  std::vector<CellInstance> fresh;
  for (const Step& step : steps) {
    step.change();
    const KorvelSnapshot s = korvel_snapshot(t.get());
    atlas.prepare_snapshot(s);
    update_cell_instances(s, atlas, step.fg, step.bg, kept, step.first_row);
    build_cell_instances(s, atlas, step.fg, step.bg, fresh, step.first_row);
    ASSERT_EQ(kept.cells.size(), fresh.size()) << step.what;
    EXPECT_EQ(std::memcmp(kept.cells.data(), fresh.data(), fresh.size() * sizeof(CellInstance)), 0)
        << step.what;
  }
  update_cell_instances(KorvelSnapshot{}, atlas, 0, 0, kept);
  EXPECT_TRUE(kept.cells.empty());
}

TEST_F(GridCellsTest, HighlightRangesRunInReadingOrder) {
  const int rows = 6, cols = 8;
  auto cells_with = [&](std::vector<CellHighlight> hl) {
    std::vector<CellInstance> cells(rows * cols);
    apply_highlight_ranges(cells, rows, cols, hl);
    std::string marks;
    for (int i = 0; i < rows * cols; ++i)
      marks += cells[i].bg[3] > 0 ? '#' : cells[i].fg[3] > 0 ? 'f' : '.';
    return marks;
  };
  EXPECT_EQ(cells_with({{2, 5, 4, 3, 0xFF0000FF, 0}}),
            "........"
            "........"
            ".....###"
            "########"
            "####...."
            "........");
  EXPECT_EQ(cells_with({{4, 3, 2, 5, 0xFF0000FF, 0}}), std::string(48, '.')) << "end before start";
  EXPECT_EQ(cells_with({{1, 6, 1, 2, 0xFF0000FF, 0}}), std::string(48, '.'));
  EXPECT_EQ(cells_with({{-3, 9, 0, 20, 0xFF0000FF, 0}}), std::string(8, '#') + std::string(40, '.'))
      << "clamped to the grid";
  EXPECT_EQ(cells_with({{0, 0, 5, 7, 0, 0}}), std::string(48, '.')) << "no colours: skipped";

  std::vector<CellInstance> cells(rows * cols);
  cells[9].flags[1] = cells[10].flags[1] = 1;
  apply_highlight_ranges(cells, rows, cols,
                         {{1, 1, 1, 1, 0xFF00FF00, 0}, {1, 2, 1, 2, 0, 0xFFFF0000}});
  EXPECT_EQ(cells[9].flags[1], 0.0f) << "a background hides the cursor";
  EXPECT_EQ(cells[10].flags[1], 1.0f) << "a foreground alone keeps it";
  std::vector<CellInstance> short_list(rows * cols - 1);
  apply_highlight_ranges(short_list, rows, cols, {{0, 0, 0, 0, 0xFF00FF00, 0}});
  EXPECT_EQ(short_list[0].bg[3], 0.0f) << "a short list is left alone";
}

class GridDrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpu.ok) << gpu.error;
    std::string error;
    ASSERT_TRUE(atlas.init(default_mono_font_path(), fallback_font_paths(), 14, error)) << error;
    ASSERT_TRUE(TextGridRenderer::create(pass.renderer, gpu.device, atlas, error)) << error;
  }
  void TearDown() override { TextGridRenderer::destroy(pass.renderer); }

  qmtest::TempHome home;
  qmtest::TestGpu gpu;
  FontAtlas atlas;
  TextGridPass pass;
};

TEST_F(GridDrawTest, SnapshotWithThemeStylesWideTextSelectionAndCursor) {
  const TerminalTheme& theme = terminal_themes()[0];
  ThemePalette palette(theme);
  Term t = make_term(6, 24,
                     "\x1b[1mbold\x1b[0m \x1b[7minverse\x1b[0m \x1b[4munder\x1b[0m\r\n"
                     "\x1b[31mred \x1b[32mgreen \x1b[34mblue \x1b[33myellow\x1b[0m\r\n"
                     "\xe4\xb8\xad\xe6\x96\x87\xe7\xbb\x88\xe7\xab\xaf ok\r\n"  // 中文终端
                     "\x1b[3mitalic\x1b[0m \x1b[38;2;255;128;0morange\x1b[0m\r\n"
                     "$ ls");
  const KorvelSnapshot s = korvel_snapshot(t.get());
  qmtest::OffscreenTarget target(200, 120);
  target.clear(0, 0, 0, 1);
  const std::vector<CellHighlight> selection = {{1, 4, 2, 3, theme.highlight_color(), 0}};
  TextGridRenderer::draw(pass, target.target(), 200, 120, s, 4, 6, 192, 110, false, 0, 0,
                         &selection, theme.foreground, theme.background);
  const auto px = target.read_rgba();
  EXPECT_TRUE(qmtest::matches_golden(qmtest::golden_dir("render"), "grid_snapshot", px, 200, 120));
  // Outside the pane: the clear colour; inside an empty cell: the theme's background.
  EXPECT_EQ(pixel_at(px, 200, 1, 1).r, 18);
  EXPECT_EQ(pixel_at(px, 200, 195, 100).b, 0x20);
  EXPECT_EQ(pixel_at(px, 200, 195, 100).r, 0x0B);
}

TEST_F(GridDrawTest, EmptySnapshotNeitherDrawsNorClears) {
  qmtest::OffscreenTarget target(64, 64);
  target.clear(0, 1, 0, 1);
  TextGridRenderer::draw(pass, target.target(), 64, 64, KorvelSnapshot{}, 0, 0, 64, 64, false, 0, 0,
                         nullptr, 0xFFFFFFFF, 0xFF000000);
  EXPECT_EQ(pixel_at(target.read_rgba(), 64, 32, 32).g, 255);
}

TEST_F(GridDrawTest, ScrollOffsetAndAnEmptyPaneRectangle) {
  Term t = make_term(4, 8, "\x1b[41m  \x1b[0m");  // two red cells at the top left
  const KorvelSnapshot s = korvel_snapshot(t.get());
  const int ch = atlas.line_height();
  qmtest::OffscreenTarget target(64, 64);
  auto red_rows = [&](float scroll, float pane_w) {
    pass.scroll_y = scroll;
    target.clear(0, 0, 0, 1);
    TextGridRenderer::draw(pass, target.target(), 64, 64, s, 0, 20, pane_w, 40, true, 0, 0, nullptr,
                           0xFFFFFFFF, 0xFF000000);
    const auto px = target.read_rgba();
    int first = -1, last = -1;
    for (int y = 0; y < 64; ++y)
      if (pixel_at(px, 64, 2, y).r > 200) last = y, first = first < 0 ? y : first;
    return std::pair{first, last};
  };
  EXPECT_EQ(red_rows(0, 64), (std::pair{20, 20 + ch - 1}));
  EXPECT_EQ(red_rows(10, 64), (std::pair{20, 20 + ch - 11}))
      << "moved up 10 pixels, clipped at the pane";
  EXPECT_EQ(red_rows(10, 0), (std::pair{10, 10 + ch - 1}))
      << "an empty pane clips to the whole target";
}

// The whole snapshot and the view path against each other: same pixels for
// follows-the-output, scrolled-back, fractional smooth-scroll positions, a pane
// taller than the screen, an empty pane and the alternate screen; the view path
// builds only about a screenful of cells.
TEST_F(GridDrawTest, ViewPathDrawsTheSamePixelsAsTheWholeSnapshot) {
  const TerminalTheme& theme = terminal_themes()[9];
  ThemePalette palette(theme);
  std::string out;
  for (int i = 0; i < 300; ++i)
    out += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) +
           " \xe5\xad\x97\x1b[0m\r\n";
  out += "$ ";
  const int screen = 5;
  Term t = make_term(screen, 20, out);
  const int total = korvel_snapshot(t.get()).rows;
  ASSERT_GT(total, 300);
  const int ch = atlas.line_height();
  const int max_offset = total - screen;

  struct Case {
    const char* name;
    int offset;  // rows scrolled back
    float extra;  // fraction of a row added to the scroll position
    float pane_h;  // pane height in pixels
    float pane_w;
  } cases[] = {
      {"following the output", 0, 0, 5.0f * ch, 150},
      {"scrolled back", 40, 0, 5.0f * ch + 7, 150},
      {"between two rows", 40, 0.4f, 5.0f * ch, 150},
      {"pane taller than the screen", 100, 0.25f, 12.0f * ch, 150},
      {"top of the scroll-back", max_offset, 0, 5.0f * ch, 150},
      {"empty pane: whole target", 7, 0, 0, 0},
  };
  qmtest::OffscreenTarget a(160, 240), b(160, 240);
  std::vector<CellHighlight> hl = {{total - 60, 3, total - 45, 2, 0xFF335577, 0},
                                   {total - 2, 0, total - 1, 5, 0, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    pass.scroll_y = (static_cast<float>(max_offset - c.offset) + c.extra) * static_cast<float>(ch);
    a.clear(0, 0, 0, 1);
    const KorvelSnapshot whole = korvel_snapshot(t.get());
    TextGridRenderer::draw(pass, a.target(), 160, 240, whole, 5, 8, c.pane_w, c.pane_h, false, 0, 0,
                           &hl, theme.foreground, theme.background);
    EXPECT_EQ(pass.renderer->last_cell_count(), static_cast<size_t>(total) * 20);
    b.clear(0, 0, 0, 1);
    TextGridRenderer::draw_view(pass, b.target(), 160, 240, t.get(), total, 5, 8, c.pane_w,
                                c.pane_h, false, 0, 0, &hl, theme.foreground, theme.background);
    if (c.pane_h > 0) {
      EXPECT_LE(pass.renderer->last_cell_count(), (c.pane_h / ch + 3) * 20) << c.name;
    }
    EXPECT_TRUE(a.read_rgba() == b.read_rgba()) << c.name;
  }

  // The alternate screen has no scroll-back.
  korvel_feed(t.get(), reinterpret_cast<const uint8_t*>("\x1b[?1049h\x1b[2;3Halt"), 15);
  const KorvelSnapshot alt = korvel_snapshot(t.get());
  ASSERT_EQ(alt.rows, screen);
  pass.scroll_y = 0;
  a.clear(0, 0, 0, 1);
  TextGridRenderer::draw(pass, a.target(), 160, 240, alt, 0, 0, 160, 5.0f * ch, false, 0, 0,
                         nullptr, theme.foreground, theme.background);
  b.clear(0, 0, 0, 1);
  TextGridRenderer::draw_view(pass, b.target(), 160, 240, t.get(), screen, 0, 0, 160, 5.0f * ch,
                              false, 0, 0, nullptr, theme.foreground, theme.background);
  EXPECT_TRUE(a.read_rgba() == b.read_rgba()) << "alternate screen";
}

// Blank cells are left to one record painting the background: the pixels must be exactly
// those of shading every cell, with a cursor, underline, coloured and inverse
// cells, a selection, between two rows, at fractional places, with more pixels
// than units, and with a pane cut short; and only the cells that show
// something are drawn.
TEST_F(GridDrawTest, ClearingBlankCellsGivesExactlyTheShadedPixels) {
  const TerminalTheme& theme = terminal_themes()[0];
  std::string out;
  for (int i = 0; i < 40; ++i) out += "line " + std::to_string(i) + "\r\n";
  out +=
      "\x1b[4munder\x1b[0m \x1b[7minv\x1b[0m \x1b[44m  \x1b[0m "
      "\xe4\xb8\xad\r\n$ ";
  Term t = make_term(8, 30, out);
  const int total = korvel_snapshot(t.get()).rows;
  const int ch = atlas.line_height();
  const std::vector<CellHighlight> hl = {{total - 3, 2, total - 2, 4, 0xFF335577, 0}};
  struct Case {
    const char* name;
    float x, y, w, h;
    float scroll;  // rows from the bottom view
    int target_w, target_h;  // pixels for the 200 x 150 units
  } cases[] = {
      {"bottom view", 4, 6, 190, 8.0f * ch, 0, 0, 0},
      {"between two rows", 4, 6, 190, 8.0f * ch, 2.4f, 0, 0},
      {"fractional place", 3.5f, 6.25f, 180.5f, 7.5f * ch, 0, 0, 0},
      {"more pixels than units", 4, 6, 190, 8.0f * ch, 1.5f, 300, 225},
      {"pane cut short", 10, 10, 60, 3.0f * ch, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const int tw = c.target_w > 0 ? c.target_w : 200, th = c.target_h > 0 ? c.target_h : 150;
    qmtest::OffscreenTarget a(tw, th), b(tw, th);
    pass.scroll_y = (static_cast<float>(total - 8) - c.scroll) * static_cast<float>(ch);
    for (auto* target : {&a, &b}) {
      pass.renderer->set_blank_cell_clears(target == &b);
      target->clear(0.3f, 0, 0.3f, 1);
      TextGridRenderer::draw_view(pass, target->target(), 200, 150, t.get(), total, c.x, c.y, c.w,
                                  c.h, true, c.target_w, c.target_h, &hl, theme.foreground,
                                  theme.background);
    }
    EXPECT_TRUE(a.read_rgba() == b.read_rgba()) << c.name;
  }
  pass.renderer->set_blank_cell_clears(true);

  // What is left to draw: of a blank screen with the cursor hidden, the one
  // painted rectangle and the cells along its edges not wholly in it.
  Term blank = make_term(4, 10, "\x1b[?25l");
  const KorvelSnapshot s = korvel_snapshot(blank.get());
  std::vector<CellInstance> cells, drawn;
  build_cell_instances(s, atlas, theme.foreground, theme.background, cells);
  float bg[4];
  argb_to_color(theme.background, theme.background, bg);
  const ScissorRect clip{0, 0, 400, 400};
  ScissorRect fill = skip_blank_cells(cells, drawn, 0, 400, 400, 0, 0, clip, bg);
  EXPECT_EQ(fill.left, 0);
  EXPECT_EQ(fill.top, 0);
  EXPECT_EQ(fill.right, 10 * atlas.default_advance());
  EXPECT_EQ(fill.bottom, 4 * ch);
  ASSERT_EQ(drawn.size(), 1u) << "every blank cell lies in the one painted rectangle";
  EXPECT_EQ(drawn[0].dest[2], static_cast<float>(10 * atlas.default_advance()));
  EXPECT_EQ(drawn[0].glyph[2], 0.0f);
  // Moved up half a pixel: the top and bottom rows reach past the painted
  // rectangle, which holds whole pixels only.
  fill = skip_blank_cells(cells, drawn, 0.5f, 400, 400, 0, 0, clip, bg);
  EXPECT_EQ(fill.bottom, 4 * ch - 1);
  EXPECT_EQ(drawn.size(), 21u);
  // A cell with a glyph, or another background, is always drawn.
  cells[5].glyph[2] = cells[5].glyph[3] = 3;
  cells[12].bg[0] += 0.1f;
  skip_blank_cells(cells, drawn, 0, 400, 400, 0, 0, clip, bg);
  EXPECT_EQ(drawn.size(), 3u);
  // Nothing to paint: no rectangle, and every cell must be drawn by the caller.
  fill = skip_blank_cells(cells, drawn, NAN, 400, 400, 0, 0, clip, bg);
  EXPECT_LE(fill.right, fill.left);
  EXPECT_TRUE(drawn.empty());
}

// One renderer kept from frame to frame, as the window keeps it, against a
// renderer made anew for each frame: the same pixels after every change, the
// frames that keep most rows in place included; the changed rows reported
// cover every pixel that differs from the frame before, and the cells hide
// what lies beneath them.
TEST_F(GridDrawTest, KeptRendererDrawsWhatAFreshOneDrawsFrameAfterFrame) {
  const TerminalTheme& theme = terminal_themes()[0];
  std::string out;
  for (int i = 0; i < 30; ++i) out += "row " + std::to_string(i) + "\r\n";
  out += "$ ";
  Term t = make_term(6, 24, out);
  const int total = korvel_snapshot(t.get()).rows;
  auto feed = [&t](const char* bytes) {
    korvel_feed(t.get(), reinterpret_cast<const uint8_t*>(bytes),
                static_cast<int>(std::strlen(bytes)));
  };
  std::vector<CellHighlight> hl;
  float x = 4, y = 6;
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"first frame", [] {}},
      {"a key echoed", [&] { feed("a"); }},
      {"nothing changed", [] {}},
      {"a selection over two rows",
       [&] {
         hl = {{total - 3, 2, total - 2, 4, 0xFF335577, 0}};
       }},
      {"a key echoed under the selection", [&] { feed("b"); }},
      {"a row inside the selection changes", [&] { feed("\x1b[4;3Hzz\x1b[6;5H"); }},
      {"the selection grows", [&] { hl[0].end_row = total - 1; }},
      {"the selection goes", [&] { hl.clear(); }},
      {"the cursor hidden", [&] { feed("\x1b[?25l"); }},
      {"the cursor shown", [&] { feed("\x1b[?25h"); }},
      {"the pane moved", [&] { x = 9; }},
      {"a key echoed in the moved pane", [&] { feed("c"); }},
      {"a line feed scrolls every row", [&] { feed("\r\n$ "); }},
  };
  qmtest::OffscreenTarget kept(220, 150), fresh(220, 150);
  std::vector<std::uint8_t> before;
  std::uint64_t serial = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const int rows = korvel_snapshot(t.get()).rows;
    pass.scroll_y = static_cast<float>((rows - 6) * atlas.line_height());
    const float w = 200, h = 6.0f * static_cast<float>(atlas.line_height());
    ASSERT_TRUE(TextGridRenderer::take_view(pass, 220, 150, t.get(), rows, x, y, w, h, 0, 0));
    ASSERT_TRUE(TextGridRenderer::build_taken(pass, 220, 150, x, y, w, h, 0, 0,
                                              hl.empty() ? nullptr : &hl, theme.foreground,
                                              theme.background, serial + 1, serial));
    ++serial;
    // Over the cells nothing beneath shows; left of the pane it does.
    const int left = static_cast<int>(x);
    EXPECT_TRUE(TextGridRenderer::hides(pass, {left + 1, 7, left + 5, 11}));
    EXPECT_FALSE(TextGridRenderer::hides(pass, {left - 2, 7, left + 5, 11}));
    kept.clear(0, 0, 0, 1);
    TextGridRenderer::draw_built(pass, kept.target(), true);
    const std::vector<std::uint8_t> now = kept.read_rgba();

    TextGridPass other;
    other.scroll_y = pass.scroll_y;
    std::string error;
    ASSERT_TRUE(TextGridRenderer::create(other.renderer, gpu.device, atlas, error)) << error;
    fresh.clear(0, 0, 0, 1);
    TextGridRenderer::draw_view(other, fresh.target(), 220, 150, t.get(), rows, x, y, w, h, true, 0,
                                0, hl.empty() ? nullptr : &hl, theme.foreground, theme.background);
    EXPECT_TRUE(now == fresh.read_rgba()) << "the kept renderer drew other pixels";
    TextGridRenderer::destroy(other.renderer);

    ScissorRect changed{0, 0, 0, 0};
    if (!before.empty() && TextGridRenderer::changed_pixels(pass, changed)) {
      for (int py = 0; py < 150; ++py)
        for (int px = 0; px < 220; ++px) {
          const std::size_t at = (static_cast<std::size_t>(py) * 220 + px) * 4;
          if (std::memcmp(&now[at], &before[at], 4) == 0) continue;
          ASSERT_TRUE(px >= changed.left && px < changed.right && py >= changed.top &&
                      py < changed.bottom)
              << "pixel " << px << "," << py << " changed outside the reported rows";
        }
    }
    before = now;
  }
}

TEST_F(GridDrawTest, InstanceBufferGrowsFrom4096AndTheAtlasIsUploadedOnlyAfterAChange) {
  Term t = make_term(70, 70, "x");
  TextGridPass& p = pass;
  qmtest::OffscreenTarget target(64, 64);
  const std::uint64_t uploads = p.renderer->atlas_uploads();
  p.renderer->set_blank_cell_clears(false);  // every cell goes up
  TextGridRenderer::draw(p, target.target(), 64, 64, korvel_snapshot(t.get()), 0, 0, 64, 64, true,
                         0, 0, nullptr, 0xFFFFFFFF, 0xFF000000);
  EXPECT_EQ(p.renderer->capacity(), 8192u);  // 4900 cells
  EXPECT_EQ(p.renderer->atlas_uploads(), uploads + 1) << "'x' was new";
  TextGridRenderer::draw(p, target.target(), 64, 64, korvel_snapshot(t.get()), 0, 0, 64, 64, true,
                         0, 0, nullptr, 0xFFFFFFFF, 0xFF000000);
  EXPECT_EQ(p.renderer->atlas_uploads(), uploads + 1) << "nothing new, no upload";
  EXPECT_EQ(p.renderer->uploaded_generation(), atlas.generation());
}

}  // namespace
