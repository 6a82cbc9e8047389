// Byte strings in, screen text, cursor and replies out, grouped by area.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/terminal/emu/emu_helpers.h"

using namespace emutest;

namespace {

// One table entry: bytes fed to a fresh emulator of the given size, and what must come out. Cursor
// positions are zero-based, while the row and column numbers inside the input sequences are
// one-based, so csi("3;4H") means row 2, column 3.
struct SeqCase {
  const char* name;
  int rows, cols;
  std::string input;
  std::vector<std::string> screen;  // screen rows from the top; rows not listed are blank
  int cur_row, cur_col;  // on the screen; -1 skips the check
  // Everything the emulator wants to send back to the program, compared byte for byte; an empty
  // string means that no reply may appear.
  std::string replies;
};

// Turns a literal into a std::string so that it can be joined with +. It reads up to the first
// NUL, so a case that needs a NUL byte cannot be written with it.
std::string S(const char* s) { return std::string(s); }
// Gives the UTF-8 bytes of one code point, used both to build the input and to spell the expected
// text: U(0xE9) is the two bytes c3 a9.
std::string U(uint32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

class Sequences : public ::testing::TestWithParam<SeqCase> {};

// Runs one table entry. The 50 lines of scroll-back give scrolled rows somewhere to go, so the
// snapshot may hold more rows than the screen.
TEST_P(Sequences, ScreenCursorAndReplies) {
  const SeqCase& c = GetParam();
  Term t = make(c.rows, c.cols, 50);
  feed(t.get(), c.input);
  const std::string replies = take_replies(t.get());
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(screen_rows(s, c.rows), c.screen);
  // The snapshot counts rows from the oldest scroll-back line. In scroll_at_bottom it has 4 rows
  // for a 3-row screen, so lines is 1 and cursor row 3 becomes screen row 2.
  const int lines = s.rows - c.rows;
  if (c.cur_row >= 0) {
    EXPECT_EQ(s.cursor_row - lines, c.cur_row);
    EXPECT_EQ(s.cursor_col, c.cur_col);
  }
  EXPECT_EQ(replies, c.replies);
}

// Some literals are split because a hex escape takes every hex digit after it: "\x7fb" would be
// one escape, not DEL and b. Filling a row leaves the cursor in the last column: "abcde" on 5
// columns ends at 0, 4 and only the f moves to 1, 1. In wide_over_wide_offset the new character
// covers columns 1 and 2, one half of each old one, so columns 0 and 3 turn blank. In
// combining_mark_joins_previous_cell the mark composes with the e and takes no column of its own.
const SeqCase kCases[] = {
    // Wrap and pending wrap.
    {"fill_row_keeps_cursor_in_last_column", 3, 5, "abcde", {"abcde"}, 0, 4, ""},
    {"next_char_wraps", 3, 5, "abcdef", {"abcde", "f"}, 1, 1, ""},
    {"cr_cancels_pending_wrap", 3, 5, "abcde\rX", {"Xbcde"}, 0, 1, ""},
    {"bs_cancels_pending_wrap", 3, 5, "abcde\bX", {"abcXe"}, 0, 4, ""},
    {"cursor_move_cancels_pending_wrap", 3, 5, "abcde" + csi("D") + "X", {"abcXe"}, 0, 4, ""},
    {"crlf_after_full_row", 3, 5, "abcde\r\nx", {"abcde", "x"}, 1, 1, ""},
    {"lf_keeps_column", 3, 5, "ab\ncd", {"ab", "  cd"}, 1, 4, ""},
    {"vt_and_ff_are_line_feeds", 4, 5, "a\vb\fc", {"a", " b", "  c"}, 2, 3, ""},
    {"scroll_at_bottom", 3, 5, "1\r\n2\r\n3\r\n4", {"2", "3", "4"}, 2, 1, ""},
    {"wrap_at_bottom_scrolls", 2, 3, "abcdefg", {"def", "g"}, 1, 1, ""},
    {"del_byte_is_printed",
     2,
     5,
     "a\x7f"
     "b",
     {"a\x7f"
      "b"},
     0,
     3,
     ""},
    {"other_c0_ignored",
     2,
     5,
     S("a\x01\x02\x1c"
       "b"),
     {"ab"},
     0,
     2,
     ""},
    // Wide characters.
    {"wide_takes_two_cells", 2, 5, U(0x4E2D) + "x", {U(0x4E2D) + "x"}, 0, 3, ""},
    {"wide_in_last_column_moves_down", 3, 5, "abcd" + U(0x4E2D), {"abcd", U(0x4E2D)}, 1, 2, ""},
    {"wide_fills_last_two_columns", 2, 3, "a" + U(0x4E2D), {"a" + U(0x4E2D)}, 0, 2, ""},
    {"emoji_is_wide", 2, 6, U(0x1F600) + "z", {U(0x1F600) + "z"}, 0, 3, ""},
    {"combining_mark_joins_previous_cell", 2, 5, "e" + U(0x0301), {U(0xE9)}, 0, 1, ""},
    {"hangul_is_wide", 2, 6, U(0xAC00) + U(0xAC01), {U(0xAC00) + U(0xAC01)}, 0, 4, ""},
    {"overwrite_trailing_half_blanks_leading", 2, 5, U(0x4E2D) + "\bX", {" X"}, 0, 2, ""},
    {"overwrite_leading_half_blanks_trailing", 2, 5, U(0x4E2D) + "\rX", {"X"}, 0, 1, ""},
    {"wide_over_wide_offset",
     2,
     6,
     U(0x4E2D) + U(0x6587) + csi("1;2H") + U(0x5B57),
     {" " + U(0x5B57)},
     0,
     3,
     ""},
    // Scroll regions.
    {"lf_at_region_bottom_scrolls_region",
     6,
     4,
     "0\r\n1\r\n2\r\n3\r\n4\r\n5" + csi("2;4r") + csi("4;1H") + "\nX",
     {"0", "2", "3", "X", "4", "5"},
     3,
     1,
     ""},
    {"lf_below_region_scrolls_region",
     6,
     4,
     "0\r\n1\r\n2\r\n3\r\n4\r\n5" + csi("2;4r") + csi("6;1H") + "\nX",
     {"0", "2", "3", "X", "4", "5"},
     3,
     1,
     ""},
    {"ri_at_region_top",
     6,
     4,
     "0\r\n1\r\n2\r\n3\r\n4\r\n5" + csi("2;4r") + csi("2;1H") + esc("M") + "X",
     {"0", "X", "1", "2", "4", "5"},
     1,
     1,
     ""},
    {"ri_above_region_moves_to_top",
     6,
     4,
     "0\r\n1\r\n2\r\n3\r\n4\r\n5" + csi("2;4r") + csi("1;1H") + esc("M") + "X",
     {"0", "X", "1", "2", "4", "5"},
     1,
     1,
     ""},
    {"ri_at_screen_top", 3, 4, "a\r\nb" + csi("H") + esc("M") + "X", {"X", "a", "b"}, 0, 1, ""},
    {"decstbm_keeps_cursor", 5, 4, csi("3;3H") + csi("2;4r") + "X", {"", "", "  X"}, 2, 3, ""},
    {"decstbm_invalid_is_whole_screen",
     3,
     4,
     "a\r\nb\r\nc" + csi("2;2r") + "\r\nd",
     {"b", "c", "d"},
     2,
     1,
     ""},
    {"ind_is_line_feed", 2, 4, "a" + esc("D") + "b", {"a", " b"}, 1, 2, ""},
    {"insert_lines_in_region",
     5,
     3,
     "a\r\nb\r\nc\r\nd\r\ne" + csi("2;4r") + csi("2;1H") + csi("L"),
     {"a", "", "b", "c", "e"},
     1,
     0,
     ""},
    {"delete_lines_in_region",
     5,
     3,
     "a\r\nb\r\nc\r\nd\r\ne" + csi("2;4r") + csi("2;1H") + csi("2M"),
     {"a", "d", "", "", "e"},
     1,
     0,
     ""},
    {"insert_lines_outside_region_ignored",
     5,
     3,
     "a\r\nb\r\nc\r\nd\r\ne" + csi("2;3r") + csi("5;1H") + csi("L"),
     {"a", "b", "c", "d", "e"},
     4,
     0,
     ""},
    {"insert_a_million_lines", 4, 3, "a\r\nb\r\nc\r\nd" + csi("H") + csi("1000000L"), {}, 0, 0, ""},
    {"delete_a_million_lines",
     4,
     3,
     "a\r\nb\r\nc\r\nd" + csi("2;1H") + csi("1000000M"),
     {"a"},
     1,
     0,
     ""},
    // Erase.
    {"el0", 2, 6, "abcdef" + csi("1;3H") + csi("K"), {"ab"}, 0, 2, ""},
    {"el1", 2, 6, "abcdef" + csi("1;3H") + csi("1K"), {"   def"}, 0, 2, ""},
    {"el2", 2, 6, "abcdef" + csi("1;3H") + csi("2K"), {}, 0, 2, ""},
    {"el_unknown_mode", 2, 6, "abcdef" + csi("1;3H") + csi("5K"), {"abcdef"}, 0, 2, ""},
    {"ed0", 3, 3, "abc\r\ndef\r\nghi" + csi("2;2H") + csi("J"), {"abc", "d"}, 1, 1, ""},
    {"ed1", 3, 3, "abc\r\ndef\r\nghi" + csi("2;2H") + csi("1J"), {"", "  f", "ghi"}, 1, 1, ""},
    {"ed2", 3, 3, "abc\r\ndef\r\nghi" + csi("2;2H") + csi("2J"), {}, 1, 1, ""},
    {"ech", 2, 6, "abcdef" + csi("1;2H") + csi("2X"), {"a  def"}, 0, 1, ""},
    {"ech_huge_count", 2, 6, "abcdef" + csi("1;2H") + csi("2147483647X"), {"a"}, 0, 1, ""},
    // Insert and delete characters.
    {"ich", 2, 5, "abcde" + csi("1;2H") + csi("2@"), {"a  bc"}, 0, 1, ""},
    {"dch", 2, 5, "abcde" + csi("1;2H") + csi("2P"), {"ade"}, 0, 1, ""},
    {"dch_past_end", 2, 5, "abcde" + csi("1;2H") + csi("100P"), {"a"}, 0, 1, ""},
    {"ich_past_end", 2, 5, "abcde" + csi("1;4H") + csi("100@"), {"abc"}, 0, 3, ""},
    // Cursor movement.
    {"cup_one_based", 5, 10, csi("3;4H") + "X", {"", "", "   X"}, 2, 4, ""},
    {"cup_defaults_home", 5, 10, "abc" + csi("H") + "X", {"Xbc"}, 0, 1, ""},
    {"hvp", 5, 10, csi("2;2f") + "X", {"", " X"}, 1, 2, ""},
    {"cup_clamped", 3, 4, csi("99;99H") + "X", {"", "", "   X"}, 2, 3, ""},
    {"cuu_cud_cuf_cub",
     5,
     10,
     csi("3;3H") + csi("2A") + csi("5C") + csi("B") + csi("3D") + "X",
     {"", "    X"},
     1,
     5,
     ""},
    {"cuu_ignores_region", 5, 4, csi("2;4r") + csi("3;1H") + csi("9A") + "X", {"X"}, 0, 1, ""},
    {"huge_parameter_saturates", 3, 4, csi("99999999999999999999C") + "X", {"   X"}, 0, 3, ""},
    {"zero_count_moves_one", 3, 4, csi("2;3H") + csi("0D") + "X", {"", " X"}, 1, 2, ""},
    // Tab stops.
    {"tab_default_stops", 2, 20, "\tx\ty", {"        x       y"}, 0, 17, ""},
    {"tab_to_last_column", 2, 20, "\t\t\tx", {"                   x"}, 0, 19, ""},
    {"tab_clear_all", 2, 20, csi("3g") + "\tx", {"                   x"}, 0, 19, ""},
    {"tab_set_stop", 2, 20, csi("1;4H") + esc("H") + "\r\tx", {"   x"}, 0, 4, ""},
    {"tab_clear_one", 2, 20, csi("1;9H") + csi("g") + "\r\tx", {"                x"}, 0, 17, ""},
    // Alternate screen.
    {"alt_screen_round_trip",
     3,
     6,
     "main" + csi("?1049h") + "alt" + csi("2;2H") + csi("?1049l") + "!",
     {"main!"},
     0,
     5,
     ""},
    {"alt_screen_blank_and_home", 3, 6, "main" + csi("?1049h"), {}, 0, 0, ""},
    {"alt_screen_47", 3, 6, "main" + csi("?47h") + "x" + csi("?47l"), {"main"}, 0, 4, ""},
    {"alt_screen_1047", 3, 6, "main" + csi("?1047h") + "x", {"x"}, 0, 1, ""},
    // DEC line graphics.
    {"dec_graphics_g0",
     2,
     8,
     esc("(0") + "lqqk" + esc("(B") + "q",
     {U(0x250C) + U(0x2500) + U(0x2500) + U(0x2510) + "q"},
     0,
     5,
     ""},
    {"dec_graphics_g1_shift", 2, 8, esc(")0") + "x\x0ex\x0fx", {"x" + U(0x2502) + "x"}, 0, 3, ""},
    {"dec_graphics_full_table",
     2,
     20,
     esc("(0") + "`afgjklmnqtuvwx~y",
     {U(0x25C6) + U(0x2592) + U(0xB0) + U(0xB1) + U(0x2518) + U(0x2510) + U(0x250C) + U(0x2514) +
      U(0x253C) + U(0x2500) + U(0x251C) + U(0x2524) + U(0x2534) + U(0x252C) + U(0x2502) + U(0xB7) +
      "y"},
     0,
     17,
     ""},
    {"designation_other_byte_is_ascii", 2, 8, esc("(0") + esc("(A") + "q", {"q"}, 0, 1, ""},
    // Device queries.
    {"da", 2, 8, csi("c"), {}, 0, 0, "\x1b[?1;2c"},
    {"da_zero", 2, 8, csi("0c"), {}, 0, 0, "\x1b[?1;2c"},
    {"da_secondary_consumed_unanswered", 2, 8, csi(">c"), {}, 0, 0, ""},
    {"dsr_status", 2, 8, csi("5n"), {}, 0, 0, "\x1b[0n"},
    {"dsr_cursor", 10, 20, csi("5;10H") + csi("6n"), {}, 4, 9, "\x1b[5;10R"},
    {"dsr_private_ignored", 2, 8, csi("?6n"), {}, 0, 0, ""},
    {"dsr_unknown", 2, 8, csi("7n"), {}, 0, 0, ""},
    // Parser corners.
    {"utf8_bad_continuation",
     2,
     8,
     S("\xc3"
       "A"),
     {U(0xFFFD) + "A"},
     0,
     2,
     ""},
    {"utf8_invalid_lead", 2, 8, S("\xff"), {U(0xFFFD)}, 0, 1, ""},
    {"utf8_lone_continuation",
     2,
     8,
     S("\x80"
       "b"),
     {U(0xFFFD) + "b"},
     0,
     2,
     ""},
    {"utf8_cut_by_escape", 2, 8, S("\xe4\xb8") + csi("m") + "x", {U(0xFFFD) + "x"}, 0, 2, ""},
    {"osc_title_bel", 2, 8, "a" + esc("]0;title\x07") + "b", {"ab"}, 0, 2, ""},
    {"osc_st", 2, 8, "a" + esc("]2;t") + esc("\\") + "b", {"ab"}, 0, 2, ""},
    {"osc_contains_csi", 2, 8, "a" + esc("]0;a") + csi("b\x07") + "c", {"ac"}, 0, 2, ""},
    {"cr_inside_csi_is_executed", 2, 8, "abc" + csi("2\rC") + "X", {"abX"}, 0, 3, ""},
    {"esc_inside_csi_starts_new_sequence", 2, 8, csi("\x1b[1m") + "x", {"x"}, 0, 1, ""},
    {"colon_sub_parameters_consumed", 2, 16, csi("38:2::255:0:0m"), {}, 0, 0, ""},
    {"dcs_body_swallowed", 2, 8, esc("P1$q") + esc("\\"), {}, 0, 0, ""},
    {"unknown_escape_consumed", 2, 8, esc("c") + esc("=") + "x", {"x"}, 0, 1, ""},
    {"save_restore_cursor",
     3,
     5,
     "a" + esc("7") + "bcdef" + esc("8") + "X",
     {"aXcde", "f"},
     0,
     2,
     ""},
    {"restore_without_save_is_home", 3, 5, "abc" + esc("8") + "X", {"Xbc"}, 0, 1, ""},
};

// The name field becomes part of the test's name, so each name in the table must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Emulator, Sequences, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SeqCase>& i) {
                           return std::string(i.param.name);
                         });

// ---- colours and attributes ----

struct PenCase {
  // Becomes the test's name suffix, with the same limits as in the sequence table.
  const char* name;
  std::string sgr;  // bytes before the character 'x'
  // Colours are alpha, red, green and blue from the top byte down, with alpha always ff in the
  // table: 38;2;1;2;3 gives 0xff010203.
  uint32_t fg, bg;
  // Compared as a whole, so a stray extra flag fails the test as well as a missing one.
  uint16_t attrs;
};

// Builds a parameter list longer than the parser stores. With 400 ones and then a 4, bold must be
// set, while the underline at position 401 falls beyond the cap and is dropped.
std::string many_ones(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "1;";
  return s;
}

class Pens : public ::testing::TestWithParam<PenCase> {};

// The character x picks up whatever pen the sequence left. The test reads the cell and not the
// pen, so it also covers the copy from pen to cell.
TEST_P(Pens, CellTakesPen) {
  const PenCase& c = GetParam();
  Term t = make(2, 10);
  feed(t.get(), c.sgr + "x");
  KorvelSnapshot s = korvel_snapshot(t.get());
  const KorvelCell& x = cell(s, 0, 0);
  EXPECT_EQ(x.codepoint, static_cast<uint32_t>('x'));
  EXPECT_EQ(x.fg, c.fg);
  EXPECT_EQ(x.bg, c.bg);
  EXPECT_EQ(x.attrs, c.attrs);
}

constexpr uint32_t FG = KORVEL_DEFAULT_FG, BG = KORVEL_DEFAULT_BG;

// Indexes 16 to 231 form a 6x6x6 cube: 110 - 16 = 94 = 2*36 + 3*6 + 4, and levels 2, 3, 4 are 87,
// af, d7. From 232 on, the grey is 8 + 10 * (n - 232) cut to eight bits: 300 gives 688, which
// leaves 176, or b0. Direct colour parts are cut the same way, 300 to 2c. In
// extended_short_truecolor the blue value is missing, so 38 sets no colour and the numbers after
// it are read as ordinary codes, where the 1 means bold.
const PenCase kPens[] = {
    {"defaults", "", FG, BG, 0},
    {"fg_red", csi("31m"), 0xffcc5555, BG, 0},
    {"fg_bright", csi("97m"), 0xffffffff, BG, 0},
    {"bg_green", csi("42m"), FG, 0xff55cc88, 0},
    {"bg_bright_black", csi("100m"), FG, 0xff777777, 0},
    {"default_fg_bg", csi("31;41m") + csi("39;49m"), FG, BG, 0},
    {"reset_empty", csi("1;31;44m") + csi("m"), FG, BG, 0},
    {"reset_zero", csi("1;31;44m") + csi("0m"), FG, BG, 0},
    {"attributes", csi("1;3;4;7m"), FG, BG,
     KORVEL_ATTR_BOLD | KORVEL_ATTR_ITALIC | KORVEL_ATTR_UNDERLINE | KORVEL_ATTR_INVERSE},
    {"attributes_cleared", csi("1;3;4;7m") + csi("22;23;24;27m"), FG, BG, 0},
    {"c256_red", csi("38;5;196m"), 0xffff0000, BG, 0},
    {"c256_palette", csi("38;5;3m"), 0xffddcc55, BG, 0},
    {"c256_cube", csi("48;5;21m"), FG, 0xff0000ff, 0},
    {"c256_cube_mixed", csi("38;5;110m"), 0xff87afd7, BG, 0},
    {"c256_grey_first", csi("38;5;232m"), 0xff080808, BG, 0},
    {"c256_grey_last", csi("38;5;255m"), 0xffeeeeee, BG, 0},
    {"c256_above_255", csi("38;5;300m"), 0xffb0b0b0, BG, 0},
    {"c256_huge_index", csi("38;5;2147483647m"), 0xffeeeeee, BG, 0},
    {"truecolor", csi("38;2;1;2;3m"), 0xff010203, BG, 0},
    {"truecolor_masked", csi("48;2;300;0;0m"), FG, 0xff2c0000, 0},
    {"extended_missing_index", csi("38;5m"), FG, BG, 0},
    {"extended_short_truecolor", csi("38;2;1;2m"), FG, BG, KORVEL_ATTR_BOLD},
    {"extended_then_more", csi("38;5;1;4m"), 0xffcc5555, BG, KORVEL_ATTR_UNDERLINE},
    {"unknown_values_ignored", csi("5;8;9;53;38m"), FG, BG, 0},
    {"parameters_beyond_the_cap_are_dropped", csi(many_ones(400) + "4m"), FG, BG, KORVEL_ATTR_BOLD},
};

INSTANTIATE_TEST_SUITE_P(Emulator, Pens, ::testing::ValuesIn(kPens),
                         [](const ::testing::TestParamInfo<PenCase>& i) {
                           return std::string(i.param.name);
                         });

// The extremes matter because the index comes straight from the input. Negative indexes give
// black; 16 and 231 are the corners of the cube, all parts 0 and all parts ff.
TEST(Colours, Xterm256NeverOverflows) {
  EXPECT_EQ(xterm_color_256(-5), 0xff000000u);
  EXPECT_EQ(xterm_color_256(INT32_MIN), 0xff000000u);
  EXPECT_EQ(xterm_color_256(15), 0xffffffffu);
  EXPECT_EQ(xterm_color_256(16), 0xff000000u);
  EXPECT_EQ(xterm_color_256(231), 0xffffffffu);
  EXPECT_EQ(xterm_color_256(INT32_MAX), 0xffeeeeeeu);  // (8 + 10 * (2^31 - 1 - 232)) mod 256
  // Above 255 the grey value outgrows a byte. It must be cut before it is placed, or it would
  // spill into the neighbouring parts; the alpha byte shows that it did not.
  for (int n = 0; n < 1000; ++n) EXPECT_EQ(xterm_color_256(n) >> 24, 0xffu);
}

// ---- erase with colours ----

TEST(EraseColours, ErasedCellsTakeCurrentPen) {
  // Two rows of text on a 3-row screen scroll nothing, so snapshot rows are screen rows here.
  Term t = make(3, 4);
  // 2J does not simply blank the screen: each cell becomes a space with the pen's background and
  // attributes, inverse included, even on the third row, which was never written.
  feed(t.get(), "abcd\r\nefgh" + csi("7m") + csi("41m") + csi("2J"));
  KorvelSnapshot s = korvel_snapshot(t.get());
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(cell(s, r, c).codepoint, 0x20u);
      EXPECT_EQ(cell(s, r, c).bg, 0xffcc5555u);
      EXPECT_EQ(cell(s, r, c).attrs, KORVEL_ATTR_INVERSE);
    }
}

TEST(EraseColours, ScrolledInLineAndInsertedCellsTakePen) {
  Term t = make(2, 4);
  // The first line feed moves to the bottom row and the second scrolls, which brings in a blue
  // row. The insert then adds one blue cell at the left of the top row.
  feed(t.get(), csi("44m") + "\r\n\r\n" + csi("1;1H") + csi("@"));
  KorvelSnapshot s = korvel_snapshot(t.get());
  // One line has scrolled off, so the screen starts at snapshot row 1.
  const int top = s.rows - 2;
  EXPECT_EQ(cell(s, top + 1, 2).bg, 0xff5588ddu);  // line scrolled in at the bottom
  EXPECT_EQ(cell(s, top, 0).bg, 0xff5588ddu);  // inserted cell
  // The top row was blank before the pen turned blue. Inserting shifts its old cells right with
  // their own colours and does not repaint them.
  EXPECT_EQ(cell(s, top, 3).bg, KORVEL_DEFAULT_BG);
}

// The 2J would paint red if the pen were carried over, so a default background shows that entering
// the alternate screen also resets the pen.
TEST(EraseColours, AlternateScreenStartsWithDefaultColours) {
  Term t = make(2, 4);
  feed(t.get(), csi("41m") + csi("?1049h") + csi("2J"));
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(cell(s, 0, 0).bg, KORVEL_DEFAULT_BG);
}

// A wide character fills two cells: the left holds the code point, the right holds 0. Both carry
// the same colours and attributes, so a renderer can paint either half's background without
// looking at the other.
TEST(Wide, HalvesCarryColoursAndFlags) {
  Term t = make(2, 4);
  feed(t.get(), csi("1;32m") + U(0x4E2D));
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(cell(s, 0, 0).codepoint, 0x4E2Du);
  EXPECT_EQ(cell(s, 0, 0).attrs, KORVEL_ATTR_BOLD | KORVEL_ATTR_WIDE_LEAD);
  EXPECT_EQ(cell(s, 0, 1).codepoint, 0u);
  EXPECT_EQ(cell(s, 0, 1).attrs, KORVEL_ATTR_BOLD | KORVEL_ATTR_WIDE_TRAIL);
  EXPECT_EQ(cell(s, 0, 1).fg, 0xff55cc88u);
}

// X lands on the right half of the first character. Its left half must lose the wide flag and
// become a space, or it would claim a partner that is now an X.
TEST(Wide, OverwrittenHalfLeavesNoOrphan) {
  Term t = make(2, 6);
  feed(t.get(), U(0x4E2D) + U(0x6587) + csi("1;2H") + "X");
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(cell(s, 0, 0).attrs & (KORVEL_ATTR_WIDE_LEAD | KORVEL_ATTR_WIDE_TRAIL), 0);
  EXPECT_EQ(cell(s, 0, 0).codepoint, 0x20u);
  EXPECT_EQ(cell(s, 0, 2).codepoint, 0x6587u);  // the neighbour is untouched
  EXPECT_EQ(cell(s, 0, 3).attrs, KORVEL_ATTR_WIDE_TRAIL);
}

// Erasing, inserting or deleting cells across a wide character never leaves
// half of it behind: the surviving half becomes a blank.
struct CutCase {
  const char* name;
  std::string setup;  // written on row 0 of an 8-column screen
  // Usually a cursor move followed by the editing sequence under test; columns in it are
  // one-based, so csi("1;2H") puts the cursor on the right half of the first character.
  std::string op;
  // Expected text of row 0. A wide character appears once although it fills two cells, and blanks
  // at the end of the row are left out.
  std::string row;
};

class WideCut : public ::testing::TestWithParam<CutCase> {};

// Checks the text first and then each cell's flags, because a stray half could be invisible in the
// text and still confuse later edits.
TEST_P(WideCut, NoHalfCharacterRemains) {
  const CutCase& c = GetParam();
  Term t = make(2, 8);
  feed(t.get(), c.setup + c.op);
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(row_text(s, 0), c.row);
  for (int col = 0; col < s.cols; ++col) {
    const KorvelCell& x = cell(s, 0, col);
    if (x.attrs & KORVEL_ATTR_WIDE_LEAD) {
      // Stops the test before the next line would look past the end of the row.
      ASSERT_LT(col + 1, s.cols) << col;
      EXPECT_TRUE(cell(s, 0, col + 1).attrs & KORVEL_ATTR_WIDE_TRAIL) << col;
    }
    if (x.attrs & KORVEL_ATTR_WIDE_TRAIL) {
      ASSERT_GT(col, 0);
      EXPECT_TRUE(cell(s, 0, col - 1).attrs & KORVEL_ATTR_WIDE_LEAD) << col;
    }
    // Code point 0 is reserved for the right half. A half that lost its partner must therefore
    // become a space, not an empty cell.
    if (!(x.attrs & KORVEL_ATTR_WIDE_TRAIL)) { EXPECT_NE(x.codepoint, 0u) << col; }
  }
}

// Has to stay above kCuts: objects at namespace scope in one file are initialised in order of
// definition, and the table copies this string.
const std::string kThree = U(0x4E2D) + U(0x6587) + U(0x5B57);  // columns 0-1, 2-3, 4-5

// In ech_ends_on_leading_half, columns 0 to 2 are erased and the right half left in column 3 turns
// blank, hence four spaces. In ich_pushes_trailing_half_off_the_row the full row moves right by
// one; the last character would need columns 7 and 8, so column 7 becomes blank. In
// dch_on_leading_half one cell of a pair is deleted, and the other stays as a single space between
// its neighbours.
const CutCase kCuts[] = {
    {"ech_starts_on_trailing_half", kThree, csi("1;2H") + csi("X"), "  " + U(0x6587) + U(0x5B57)},
    {"ech_ends_on_leading_half", kThree, csi("1;1H") + csi("3X"), "    " + U(0x5B57)},
    {"el0_starts_on_trailing_half", kThree, csi("1;4H") + csi("K"), U(0x4E2D)},
    {"el1_ends_on_leading_half", kThree, csi("1;3H") + csi("1K"), "    " + U(0x5B57)},
    {"ed0_starts_on_trailing_half", kThree, csi("1;2H") + csi("J"), ""},
    {"ed1_ends_on_leading_half", kThree, csi("1;3H") + csi("1J"), "    " + U(0x5B57)},
    {"ich_inside_wide", kThree, csi("1;2H") + csi("@"), "   " + U(0x6587) + U(0x5B57)},
    {"ich_pushes_trailing_half_off_the_row", "ab" + kThree, csi("1;1H") + csi("@"),
     " ab" + U(0x4E2D) + U(0x6587)},
    {"dch_on_trailing_half", kThree, csi("1;2H") + csi("P"), " " + U(0x6587) + U(0x5B57)},
    {"dch_on_leading_half", kThree, csi("1;3H") + csi("P"), U(0x4E2D) + " " + U(0x5B57)},
    {"dch_whole_wide", kThree, csi("1;3H") + csi("2P"), U(0x4E2D) + U(0x5B57)},
};

INSTANTIATE_TEST_SUITE_P(Emulator, WideCut, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<CutCase>& i) {
                           return std::string(i.param.name);
                         });

// ---- split input, bells, replies ----

TEST(Parser, Utf8SplitAcrossFeeds) {
  Term t = make(2, 8);
  feed(t.get(), "\xc3");
  feed(t.get(), "\xa9");
  feed(t.get(), "\xe4");
  feed(t.get(), "\xb8");
  feed(t.get(), "\xad");
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(row_text(s, 0), U(0xE9) + U(0x4E2D));
}

// Feeding one byte at a time cuts each sequence at every possible point, and the result must match
// a single feed. The input mixes colour, title, wide text, cursor movement and charset.
TEST(Parser, EverySequenceMaySplitAnywhere) {
  const std::string input = "a" + csi("31;1m") + "b" + esc("]0;t\x07") + U(0x4E2D) + csi("2;3H") +
                            "c" + esc("(0") + "q" + csi("6n");
  Term whole = make(4, 10);
  feed(whole.get(), input);
  Term bytewise = make(4, 10);
  for (char ch : input) feed(bytewise.get(), std::string(1, ch));
  // The 6n reply carries the cursor position, so this compares the cursors as well: both should
  // answer row 2, column 5.
  EXPECT_EQ(take_replies(whole.get()), take_replies(bytewise.get()));
  KorvelSnapshot a = korvel_snapshot(whole.get());
  KorvelSnapshot b = korvel_snapshot(bytewise.get());
  // An assertion, because the loop below indexes both buffers with the size of the first.
  ASSERT_EQ(a.rows * a.cols, b.rows * b.cols);
  for (int i = 0; i < a.rows * a.cols; ++i) {
    EXPECT_EQ(a.cells[i].codepoint, b.cells[i].codepoint) << i;
    EXPECT_EQ(a.cells[i].fg, b.cells[i].fg) << i;
    EXPECT_EQ(a.cells[i].attrs, b.cells[i].attrs) << i;
  }
}

TEST(Parser, BellCountsOnlyOutsideSequences) {
  Term t = make(2, 8);
  // Two plain bells and the last one count. The bell that ends the first title is a terminator,
  // and the second title ends with ESC backslash, so the total is 3.
  feed(t.get(), "\x07\x07" + esc("]0;x\x07") + esc("]0;y") + esc("\\") + "\x07");
  EXPECT_EQ(korvel_bell_count(t.get()), 3u);
  // The count runs for the life of the emulator; if clear or reset set it back, a host comparing
  // it with the last value seen would go wrong.
  korvel_clear(t.get());
  korvel_reset(t.get());
  EXPECT_EQ(korvel_bell_count(t.get()), 3u);
}

TEST(Parser, CursorVisibilityMode) {
  Term t = make(2, 8);
  EXPECT_EQ(korvel_snapshot(t.get()).cursor_visible, 1);
  feed(t.get(), csi("?25l"));
  EXPECT_EQ(korvel_snapshot(t.get()).cursor_visible, 0);
  // One sequence may set several modes. The entries around 25 must neither stop the list nor keep
  // 25 from taking effect.
  feed(t.get(), csi("?1000;25;2004h"));
  EXPECT_EQ(korvel_snapshot(t.get()).cursor_visible, 1);
}

TEST(Parser, SaveRestoreKeepsPenAndCharsets) {
  Term t = make(2, 8);
  // ESC 7 saves a red pen and line graphics. Both are then changed, and ESC 8 must bring both
  // back, so q is drawn as a red horizontal line.
  feed(t.get(), csi("31m") + esc("(0") + esc("7") + csi("0m") + esc("(B") + esc("8") + "q");
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(cell(s, 0, 0).codepoint, 0x2500u);
  EXPECT_EQ(cell(s, 0, 0).fg, 0xffcc5555u);
}

// 29 bytes are waiting after both feeds. A take returns at most cap bytes and drops the rest, so
// the caller needs a buffer large enough for everything it wants to read.
TEST(Replies, TakeIsBoundedByCapAndEmptiesBuffer) {
  Term t = make(2, 8);
  feed(t.get(), csi("c") + csi("c") + csi("0n") + csi("5n"));  // 7 + 7 + 0 + 4 bytes
  feed(t.get(), csi("5n") + csi("0c"));
  char buf[8];
  EXPECT_EQ(korvel_take_replies(t.get(), buf, 8), 8);
  // The 8 bytes fill the buffer with no room for a terminator, so the length is passed along. They
  // are one whole 7-byte reply and the first byte of the next.
  EXPECT_EQ(std::string(buf, 8), "\x1b[?1;2c\x1b");
  EXPECT_EQ(korvel_take_replies(t.get(), buf, 8), 0);
  EXPECT_EQ(korvel_take_replies(t.get(), nullptr, 8), 0);
  EXPECT_EQ(korvel_take_replies(t.get(), buf, 0), 0);
}

// 20000 queries would queue 140000 bytes if the host never collected them. The parser must stop at
// its limit, yet still keep some of the replies.
TEST(Replies, PendingRepliesStayBounded) {
  Term t = make(2, 8);
  std::string flood;
  for (int i = 0; i < 20000; ++i) flood += csi("c");
  feed(t.get(), flood);
  EXPECT_LE(t->parser.replies.size(), korvel::emu::VtParser::kMaxReplies);
  EXPECT_GT(t->parser.replies.size(), 0u);
}

// An answer to a query from before the clear must not reach the program afterwards.
TEST(Replies, ClearDiscardsPendingReplies) {
  Term t = make(2, 8);
  feed(t.get(), csi("c"));
  korvel_clear(t.get());
  EXPECT_EQ(take_replies(t.get()), "");
}

// Each call must accept a null handle: those that act do nothing, and those that return something
// give zero or an empty snapshot.
TEST(Robustness, NullHandleAndNullData) {
  korvel_feed(nullptr, reinterpret_cast<const uint8_t*>("x"), 1);
  korvel_clear(nullptr);
  korvel_reset(nullptr);
  korvel_resize(nullptr, 3, 3);
  korvel_destroy(nullptr);
  char buf[4];
  EXPECT_EQ(korvel_take_replies(nullptr, buf, 4), 0);
  EXPECT_EQ(korvel_bell_count(nullptr), 0u);
  KorvelSnapshot s = korvel_snapshot(nullptr);
  EXPECT_EQ(s.cells, nullptr);
  EXPECT_EQ(s.rows, 0);
  EXPECT_EQ(korvel_create(INT32_MAX, INT32_MAX, 0), nullptr);  // cannot be allocated: no emulator
  // Rows 0 and columns -4 are both raised to 1, and a negative scroll-back limit adds no rows to
  // the snapshot.
  Term t = make(0, -4, -1);
  KorvelSnapshot one = korvel_snapshot(t.get());
  EXPECT_EQ(one.rows, 1);
  EXPECT_EQ(one.cols, 1);
}

// Feeds 300 chunks of 200 bytes and checks after each that the cursor, the scroll-back limit and
// the wide pairs still hold. There is no expected text, only rules that must be true for any
// input.
TEST(Robustness, RandomBytesKeepInvariants) {
  // A fixed seed lets a failing run be repeated. It must not be 0, since the shifts and XORs below
  // would then return 0 forever.
  uint32_t x = 12345;
  auto rnd = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  // Made mostly of bytes that start, fill or end sequences, plus control codes and pieces of
  // UTF-8, so that random picks often form valid or nearly valid sequences.
  const char alphabet[] =
      "\x1b[]();?0123456789mHJKLMPX@"
      "rhlcnABCDfgq78\x07\x08\x09\x0a\x0d\x0e\x0f\xc3\xa9\xe4\xb8\xad\xff \\";
  Term t = make(7, 13, 20);
  for (int round = 0; round < 300; ++round) {
    std::string chunk;
    // The 1 taken off the size leaves out the literal's closing NUL.
    for (int i = 0; i < 200; ++i) chunk += alphabet[rnd() % (sizeof alphabet - 1)];
    feed(t.get(), chunk);
    take_replies(t.get());
    // Resizes six times, at rounds 7, 57 and so on up to 257, to 3 to 11 rows and 1 to 20 columns.
    // A single column matters, as a wide character cannot fit there.
    if (round % 50 == 7) korvel_resize(t.get(), 3 + rnd() % 9, 1 + rnd() % 20);
    KorvelSnapshot s = korvel_snapshot(t.get());
    // Uses the emulator's current row count, not the initial 7, because resizes change it. The
    // cursor must lie in the screen part of the snapshot, never among the scroll-back lines.
    const int lines = s.rows - t->rows;
    ASSERT_GE(s.cursor_row, lines);
    ASSERT_LT(s.cursor_row, s.rows);
    ASSERT_GE(s.cursor_col, 0);
    ASSERT_LT(s.cursor_col, s.cols);
    // 20 is the scroll-back limit given to make above, and resizing must not let it be exceeded.
    ASSERT_LE(lines, 20);
    // No half of a wide character stands alone (a leading half in the last
    // column may: that column has no room for its partner).
    for (int r = 0; r < s.rows; ++r) {
      for (int c = 0; c < s.cols; ++c) {
        const uint16_t a = cell(s, r, c).attrs;
        if (a & KORVEL_ATTR_WIDE_TRAIL) {
          // The column test comes first, so that a right half in column 0 fails without a read to
          // the left of the row.
          ASSERT_TRUE(c > 0 && (cell(s, r, c - 1).attrs & KORVEL_ATTR_WIDE_LEAD)) << r << "," << c;
        }
        if ((a & KORVEL_ATTR_WIDE_LEAD) && c + 1 < s.cols) {
          ASSERT_TRUE(cell(s, r, c + 1).attrs & KORVEL_ATTR_WIDE_TRAIL) << r << "," << c;
        }
      }
    }
  }
}

}  // namespace
