// What programs that take the terminal for xterm-256color send: the cursor
// addressing and editing its terminfo entry lists, the full control-sequence
// grammar (prefixes, intermediates, colon sub-parameters, strings), zero-width
// characters with the C library's widths, mode 1049 and the input modes.
// Each row is the smallest input that shows one fault, on a 20-column screen.
#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <string>
#include <vector>

#include "tests/terminal/emu/emu_helpers.h"

using namespace emutest;

namespace {

std::string U(uint32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

constexpr uint32_t FG = KORVEL_DEFAULT_FG, BG = KORVEL_DEFAULT_BG;

// The cell at (cell_row, cell_col) is checked when want_cell is set.
struct XtermCase {
  const char* name;
  int rows;
  std::string input;
  std::vector<std::string> screen;  // screen rows from the top; rows not listed are blank
  int cur_row, cur_col;
  std::string replies;
  bool want_cell = false;
  int cell_row = 0, cell_col = 0;
  uint32_t cp = 0, fg = FG, bg = BG;
  uint16_t attrs = 0;
};

XtermCase with_cell(XtermCase c, int row, int col, uint32_t cp, uint32_t fg, uint32_t bg,
                    uint16_t attrs) {
  c.want_cell = true;
  c.cell_row = row;
  c.cell_col = col;
  c.cp = cp;
  c.fg = fg;
  c.bg = bg;
  c.attrs = attrs;
  return c;
}

class Xterm : public ::testing::TestWithParam<XtermCase> {};

TEST_P(Xterm, ScreenCursorCellAndReplies) {
  const XtermCase& c = GetParam();
  Term t = make(c.rows, 20, 50);
  feed(t.get(), c.input);
  const std::string replies = take_replies(t.get());
  KorvelSnapshot s = korvel_snapshot(t.get());
  const int lines = s.rows - c.rows;
  EXPECT_EQ(screen_rows(s, c.rows), c.screen);
  EXPECT_EQ(s.cursor_row - lines, c.cur_row);
  EXPECT_EQ(s.cursor_col, c.cur_col);
  EXPECT_EQ(replies, c.replies);
  if (c.want_cell) {
    const KorvelCell& k = cell(s, lines + c.cell_row, c.cell_col);
    EXPECT_EQ(k.codepoint, c.cp);
    EXPECT_EQ(k.fg, c.fg);
    EXPECT_EQ(k.bg, c.bg);
    EXPECT_EQ(k.attrs, c.attrs);
  }
}

const std::string kFive = "1\r\n2\r\n3\r\n4\r\n5";

const XtermCase kCases[] = {
    // Cursor addressing and editing from the terminfo entry.
    {"cha", 3, "ab" + csi("5G") + "X", {"ab  X"}, 0, 5, ""},
    {"cha_default_is_column_one", 3, "abc" + csi("G") + "X", {"Xbc"}, 0, 1, ""},
    {"cha_clamped", 3, csi("99G") + "X", {"                   X"}, 0, 19, ""},
    {"hpa", 3, "ab" + csi("5`") + "X", {"ab  X"}, 0, 5, ""},
    {"vpa_keeps_column", 3, "ab" + csi("3d") + "X", {"ab", "", "  X"}, 2, 3, ""},
    {"hpr", 3, "ab" + csi("3a") + "X", {"ab   X"}, 0, 6, ""},
    {"vpr", 3, "ab" + csi("2e") + "X", {"ab", "", "  X"}, 2, 3, ""},
    {"cnl", 3, "ab" + csi("2E") + "X", {"ab", "", "X"}, 2, 1, ""},
    {"cpl", 3, csi("3;5H") + csi("2F") + "X", {"X"}, 0, 1, ""},
    {"rep", 3, "ab" + csi("3b"), {"abbbb"}, 0, 5, ""},
    {"rep_wraps", 3, "a" + csi("24b"), {"aaaaaaaaaaaaaaaaaaaa", "aaaaa"}, 1, 5, ""},
    {"rep_without_character", 3, csi("3b") + "x", {"x"}, 0, 1, ""},
    {"rep_huge_count_is_bounded",
     3,
     "a" + csi("2147483647b"),
     {"aaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaa"},
     2,
     16,
     ""},
    {"cbt", 3, csi("1;18H") + csi("2Z") + "X", {"        X"}, 0, 9, ""},
    {"cbt_stops_at_column_zero", 3, "abc" + csi("9Z") + "X", {"Xbc"}, 0, 1, ""},
    {"su_whole_screen", 5, kFive + csi("2S"), {"3", "4", "5"}, 4, 1, ""},
    {"su_in_region", 5, kFive + csi("2;4r") + csi("S"), {"1", "3", "4", "", "5"}, 4, 1, ""},
    {"sd_whole_screen", 5, kFive + csi("T"), {"", "1", "2", "3", "4"}, 4, 1, ""},
    {"sd_in_region", 5, kFive + csi("2;4r") + csi("2T"), {"1", "", "", "2", "5"}, 4, 1, ""},
    {"sd_mouse_highlight_ignored",
     5,
     kFive + csi("1;2;3;4;5T"),
     {"1", "2", "3", "4", "5"},
     4,
     1,
     ""},
    {"irm_inserts", 3, "abc\r" + csi("4h") + "XY", {"XYabc"}, 0, 2, ""},
    {"irm_off_replaces", 3, "abc\r" + csi("4h") + "X" + csi("4l") + "Y", {"XYbc"}, 0, 2, ""},
    {"irm_pushes_off_the_row",
     3,
     "abcdefghijklmnopqrst\r" + csi("4h") + "X",
     {"Xabcdefghijklmnopqrs"},
     0,
     1,
     ""},
    {"decstr_clears_insert_mode", 3, "ab\r" + csi("4h") + csi("!p") + "X", {"Xb"}, 0, 1, ""},
    with_cell({"decstr_resets_pen_keeps_screen",
               3,
               csi("1;31m") + "ab" + csi("!p") + "X",
               {"abX"},
               0,
               3,
               ""},
              0, 2, 'X', FG, BG, 0),
    with_cell({"sgr_dim_blink_invisible_strike_consumed",
               3,
               "a" + csi("2;5;8;9m") + "b" + csi("22;25;28;29m") + "c",
               {"abc"},
               0,
               3,
               ""},
              0, 1, 'b', FG, BG, 0),
    // The control-sequence grammar.
    {"decrqm_consumed", 3, "a" + csi("?12$p") + "b", {"ab"}, 0, 2, ""},
    {"modify_other_keys_consumed", 3, "a" + csi(">4;m") + "b", {"ab"}, 0, 2, ""},
    {"secondary_da_consumed", 3, csi(">c") + "b", {"b"}, 0, 1, ""},
    {"cursor_style_intermediate_consumed", 3, "a" + csi("2 q") + "b", {"ab"}, 0, 2, ""},
    {"prefix_after_parameters_ignored", 3, csi("1?4h") + "ab\r" + "X", {"Xb"}, 0, 1, ""},
    {"parameter_after_intermediate_ignored", 3, "a" + csi("1 1q") + "b", {"ab"}, 0, 2, ""},
    {"escape_intermediate_consumed", 3, "a" + esc("#8") + esc(" F") + "b", {"ab"}, 0, 2, ""},
    {"window_ops_consumed", 3, "a" + csi("22;0;0t") + "b" + csi("23;0;0t"), {"ab"}, 0, 2, ""},
    {"esc_restarts_sequence", 3, csi("5") + csi("3G") + "X", {"  X"}, 0, 3, ""},
    {"can_cancels_sequence", 3, "ab" + csi("1") + "\x18" + "G", {"abG"}, 0, 3, ""},
    {"sub_cancels_osc", 3, esc("]0;title") + "\x1a" + "X", {"X"}, 0, 1, ""},
    {"can_cancels_dcs", 3, esc("Pzz") + "\x18" + "X", {"X"}, 0, 1, ""},
    {"nel", 3, "ab" + esc("E") + "X", {"ab", "X"}, 1, 1, ""},
    with_cell({"colon_256_colour", 3, csi("38:5:196m") + "X", {"X"}, 0, 1, ""}, 0, 0, 'X',
              0xffff0000, BG, 0),
    with_cell({"colon_truecolour", 3, csi("38:2:1:2:3m") + "X", {"X"}, 0, 1, ""}, 0, 0, 'X',
              0xff010203, BG, 0),
    with_cell(
        {"colon_truecolour_with_colour_space", 3, csi("48:2::10:20:30m") + "X", {"X"}, 0, 1, ""}, 0,
        0, 'X', FG, 0xff0a141e, 0),
    with_cell({"colon_background_256", 3, csi("1;48:5:21;4m") + "X", {"X"}, 0, 1, ""}, 0, 0, 'X',
              FG, 0xff0000ff, KORVEL_ATTR_BOLD | KORVEL_ATTR_UNDERLINE),
    with_cell({"colon_underline_style", 3, csi("4:3m") + "X", {"X"}, 0, 1, ""}, 0, 0, 'X', FG, BG,
              KORVEL_ATTR_UNDERLINE),
    with_cell({"colon_underline_off", 3, csi("4m") + csi("4:0m") + "X", {"X"}, 0, 1, ""}, 0, 0, 'X',
              FG, BG, 0),
    with_cell({"underline_colour_ignored", 3, csi("58:2::255:0:0m") + "X", {"X"}, 0, 1, ""}, 0, 0,
              'X', FG, BG, 0),
    // Strings.
    {"dcs_swallowed", 3, esc("Pzz") + esc("\\") + "X", {"X"}, 0, 1, ""},
    {"sos_swallowed", 3, esc("Xzz") + esc("\\") + "X", {"X"}, 0, 1, ""},
    {"pm_swallowed", 3, esc("^zz") + esc("\\") + "X", {"X"}, 0, 1, ""},
    {"apc_swallowed", 3, esc("_zz") + esc("\\") + "X", {"X"}, 0, 1, ""},
    {"dcs_with_escape_inside_ends_there", 3, esc("P1$r") + csi("m") + "X", {"X"}, 0, 1, ""},
    // Zero-width and wide characters.
    {"combining_takes_no_column", 3, "e" + U(0x0301) + "X", {U(0xE9) + "X"}, 0, 2, ""},
    {"combining_without_precomposed_form", 3, "x" + U(0x0301) + "X", {"xX"}, 0, 2, ""},
    {"two_marks", 3, "a" + U(0x0323) + U(0x0302) + "X", {U(0x1EAD) + "X"}, 0, 2, ""},
    {"mark_at_line_start_dropped", 3, U(0x0301) + "a", {"a"}, 0, 1, ""},
    {"mark_after_pending_wrap",
     3,
     "abcdefghijklmnopqrse" + U(0x0301),
     {"abcdefghijklmnopqrs" + U(0xE9)},
     0,
     19,
     ""},
    {"mark_after_wide", 3, U(0x4E2D) + U(0x0301) + "X", {U(0x4E2D) + "X"}, 0, 3, ""},
    {"zwj_sequence",
     3,
     U(0x1F468) + U(0x200D) + U(0x1F469) + "X",
     {U(0x1F468) + U(0x1F469) + "X"},
     0,
     5,
     ""},
    {"zwnj", 3, "a" + U(0x200C) + "b", {"ab"}, 0, 2, ""},
    {"variation_selector", 3, U(0x2764) + U(0xFE0F) + "X", {U(0x2764) + "X"}, 0, 2, ""},
    {"emoji_presentation_wide",
     3,
     U(0x231A) + U(0x231B) + U(0x2B50) + U(0x26A1) + "X",
     {U(0x231A) + U(0x231B) + U(0x2B50) + U(0x26A1) + "X"},
     0,
     9,
     ""},
    {"hangul_jamo_compose",
     3,
     U(0x1100) + U(0x1161) + U(0x11A8) + "X",
     {U(0xAC01) + "X"},
     0,
     3,
     ""},
    {"rep_repeats_composed_character",
     3,
     "e" + U(0x0301) + csi("2b"),
     {U(0xE9) + U(0xE9) + U(0xE9)},
     0,
     3,
     ""},
    {"rep_repeats_wide_character",
     3,
     U(0x4E2D) + csi("2b"),
     {U(0x4E2D) + U(0x4E2D) + U(0x4E2D)},
     0,
     6,
     ""},
    // Mode 1049 as xterm: cursor saved on entry and restored on leaving.
    {"alt_1049_restores_cursor_for_decrc",
     3,
     "ab" + csi("?1049h") + "vim" + csi("?1049l") + csi("3;1H") + esc("8") + "X",
     {"abX"},
     0,
     3,
     ""},
    {"alt_1049_prompt_returns",
     3,
     "$ " + csi("?1049h") + csi("3;9H") + "vim" + csi("?1049l") + "X",
     {"$ X"},
     0,
     3,
     ""},
    with_cell({"alt_1049_restores_pen",
               3,
               csi("31m") + "a" + csi("?1049h") + csi("0m") + "x" + csi("?1049l") + "b",
               {"ab"},
               0,
               2,
               ""},
              0, 1, 'b', 0xffcc5555, BG, 0),
    {"alt_1049_entry_clears",
     3,
     csi("?1049h") + "junk" + csi("?1049l") + csi("?1049h"),
     {},
     0,
     0,
     ""},
    {"alt_47_keeps_no_cursor",
     3,
     "ab" + csi("?47h") + "x" + csi("?47l") + esc("8") + "X",
     {"Xb"},
     0,
     1,
     ""},
};

INSTANTIATE_TEST_SUITE_P(Emulator, Xterm, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<XtermCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(XtermModes, CursorKeysAndBracketedPaste) {
  Term t = make(3, 20);
  EXPECT_EQ(korvel_input_modes(t.get()), 0);
  feed(t.get(), csi("?1h"));
  EXPECT_EQ(korvel_input_modes(t.get()), KORVEL_MODE_APP_CURSOR);
  feed(t.get(), csi("?2004h"));
  EXPECT_EQ(korvel_input_modes(t.get()), KORVEL_MODE_APP_CURSOR | KORVEL_MODE_BRACKETED_PASTE);
  feed(t.get(), csi("?1l"));
  EXPECT_EQ(korvel_input_modes(t.get()), KORVEL_MODE_BRACKETED_PASTE);
  feed(t.get(), csi("?1;2004h") + csi("!p"));  // soft reset: cursor keys back to normal
  EXPECT_EQ(korvel_input_modes(t.get()), KORVEL_MODE_BRACKETED_PASTE);
  feed(t.get(), csi(">1h") + csi("1h"));  // not the private mode
  EXPECT_EQ(korvel_input_modes(t.get()), KORVEL_MODE_BRACKETED_PASTE);
  korvel_reset(t.get());
  EXPECT_EQ(korvel_input_modes(t.get()), 0);
  feed(t.get(), csi("?1;2004h"));
  korvel_clear(t.get());
  EXPECT_EQ(korvel_input_modes(t.get()), 0);
  EXPECT_EQ(korvel_input_modes(nullptr), 0);
}

TEST(XtermModes, SoftResetShowsCursorAndFreesRegion) {
  Term t = make(5, 20);
  feed(t.get(), csi("?25l") + csi("2;3r") + csi("!p") + csi("5;1H") + "\n");
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(s.cursor_visible, 1);
  EXPECT_EQ(t->main.scroll_top, 0);
  EXPECT_EQ(t->main.scroll_bottom, 4);
}

// What `reset` (and `tput reset`) write, captured from ncurses 6.4 with
// TERM=xterm-256color: RIS, the palette reset, DECSTR, the modes its entry
// lists and a CR. Typed after a full-screen program was killed on its
// alternate screen, it must bring the shell back to a usable terminal.
TEST(XtermModes, ResetRecoversFromAProgramKilledOnTheAlternateScreen) {
  const std::string reset_bytes =
      "\x1b"
      "c\x1b]104\x07\x1b[!p\x1b[?3;4l\x1b[4l\x1b>\x1b[?69l\r";
  Term t = make(4, 20);
  feed(t.get(), "$ vim\r\n");
  // The editor's start-up, then its screen; the shell then prints on it.
  feed(t.get(), csi("?1049h") + csi("?1h") + "\x1b=" + csi("?2004h") + csi("?25l") + csi("1;3r") +
                    csi("44;33m") + "\x1b(0" + "text" + csi("4;1H") + "Killed\r\n$ reset\r\n");
  feed(t.get(), reset_bytes + "$ ");
  EXPECT_EQ(korvel_alternate_screen(t.get()), 0);
  EXPECT_EQ(korvel_input_modes(t.get()), 0);
  feed(t.get(), "q\r\n\n\n\nz");  // plain text, and the whole screen scrolls again
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(s.cursor_visible, 1);
  // The main screen's text went into the scroll-back, nothing of the
  // editor's screen stayed, and the prompt starts at the top.
  EXPECT_EQ(all_rows(s), (std::vector<std::string>{"$ vim", "", "$ q", "", "", "", "z"}));
  EXPECT_EQ(s.cursor_row, 6);
  EXPECT_EQ(s.cursor_col, 1);
  const KorvelCell& q = cell(s, 2, 2);
  EXPECT_EQ(q.codepoint, static_cast<uint32_t>('q'));
  EXPECT_EQ(q.fg, FG);
  EXPECT_EQ(q.bg, BG);
}

// The emulator's widths are the C library's: every code point against
// wcwidth in C.UTF-8 (a non-printable code point, -1 there, takes a cell).
TEST(Widths, EveryCodePointMatchesWcwidth) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  int mismatches = 0;
  for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
    const int w = ::wcwidth(static_cast<wchar_t>(c));
    const int want = w < 0 ? 1 : w;
    const int got = korvel::emu::char_width(c);
    if (got != want && ++mismatches < 10)
      ADD_FAILURE() << std::hex << "U+" << c << " ours " << got << " wcwidth " << want;
  }
  EXPECT_EQ(mismatches, 0);
  std::setlocale(LC_CTYPE, "C");
}

TEST(Widths, ComposedCharacters) {
  using korvel::emu::compose;
  EXPECT_EQ(compose('e', 0x0301), 0xE9u);
  EXPECT_EQ(compose('A', 0x030A), 0xC5u);
  EXPECT_EQ(compose(0xE9, 0x0301), 0u);
  EXPECT_EQ(compose('x', 0x0301), 0u);
  EXPECT_EQ(compose(0x1100, 0x1161), 0xAC00u);
  EXPECT_EQ(compose(0xAC00, 0x11A8), 0xAC01u);
  EXPECT_EQ(compose(0xAC01, 0x11A8), 0u);  // already has a final consonant
  EXPECT_EQ(compose(0x0915, 0x093C), 0u);  // a composition exclusion stays apart
}

// Vietnamese with composed vowels and separate tone marks: a dot below after
// â, ă, ê or ô goes under the letter in canonical order, so the cell shows
// the letter with both marks and copies as it; marks that cannot stack that
// way are still dropped.
TEST(Widths, MarkBelowAfterALetterWithAMarkAbove) {
  struct Case {
    const char* bytes;
    const char* shown;
  };
  const Case cases[] = {
      {"Vi\xc3\xaa\xcc\xa3t", "Vi\xe1\xbb\x87t"},  // ê + U+0323: Việt
      {"\xc3\xa2\xcc\xa3", "\xe1\xba\xad"},  // â + U+0323: ậ
      {"\xc4\x83\xcc\xa3", "\xe1\xba\xb7"},  // ă + U+0323: ặ
      {"\xc3\xb4\xcc\xa3", "\xe1\xbb\x99"},  // ô + U+0323: ộ
      {"e\xcc\xa3\xcc\x82", "\xe1\xbb\x87"},  // e, dot below, circumflex: ệ
      {"\xc6\xa1\xcc\xa3", "\xe1\xbb\xa3"},  // ơ + U+0323: ợ, a pair of its own
      {"\xc3\xa9\xcc\x82", "\xc3\xa9"},  // é + circumflex: both above, dropped
      {"x\xcc\xa3", "x"},  // no letter x with a dot below
  };
  for (const Case& c : cases) {
    Term t = make(2, 10, 10);
    feed(t.get(), c.bytes);
    EXPECT_EQ(row_text(korvel_snapshot(t.get()), 0), c.shown) << c.bytes;
  }
}

// ---- the visible-rows read ----

TEST(View, ShowsTheScreenOrScrolledBackRows) {
  Term t = make(3, 20, 100);
  for (int i = 0; i < 10; ++i) feed(t.get(), "line" + std::to_string(i) + "\r\n");
  feed(t.get(), "tail");
  KorvelSnapshot v = korvel_view(t.get(), 0);
  ASSERT_EQ(v.rows, 3);
  EXPECT_EQ(all_rows(v), (std::vector<std::string>{"line8", "line9", "tail"}));
  EXPECT_EQ(v.cursor_row, 2);
  EXPECT_EQ(v.cursor_col, 4);
  EXPECT_EQ(v.cursor_visible, 1);
  ASSERT_EQ(v.dirty_count, 1);
  EXPECT_EQ(v.dirty[0].first_row, 0);
  EXPECT_EQ(v.dirty[0].last_row, 2);

  v = korvel_view(t.get(), 2);
  EXPECT_EQ(all_rows(v), (std::vector<std::string>{"line6", "line7", "line8"}));
  EXPECT_EQ(v.cursor_visible, 0);  // the cursor row is below the view
  EXPECT_EQ(v.cursor_row, 2);
  ASSERT_EQ(v.dirty_count, 1);  // another offset: every row
  EXPECT_EQ(v.dirty[0].last_row, 2);

  v = korvel_view(t.get(), 1000);  // clamped to the oldest line
  EXPECT_EQ(all_rows(v), (std::vector<std::string>{"line0", "line1", "line2"}));
  // Eight lines went to the scroll-back; the alternate screen has none.
  EXPECT_EQ(korvel_total_rows(t.get()), 11);
  EXPECT_EQ(korvel_total_rows(t.get()), korvel_snapshot(t.get()).rows);
  feed(t.get(), csi("?1049h"));
  EXPECT_EQ(korvel_total_rows(t.get()), 3);
  feed(t.get(), csi("?1049l"));
  EXPECT_EQ(korvel_total_rows(nullptr), 0);

  // The same offset again: only the rows that changed, in view rows.
  v = korvel_view(t.get(), 0);
  v = korvel_view(t.get(), 0);
  EXPECT_EQ(v.dirty_count, 0);
  feed(t.get(), csi("2;1H") + "X");
  v = korvel_view(t.get(), 0);
  ASSERT_EQ(v.dirty_count, 1);
  EXPECT_EQ(v.dirty[0].first_row, 1);
  EXPECT_EQ(v.dirty[0].last_row, 1);
  // A changed screen row shows one row lower when the view is one line back.
  v = korvel_view(t.get(), 1);
  v = korvel_view(t.get(), 1);
  feed(t.get(), csi("1;1H") + "Y");
  v = korvel_view(t.get(), 1);
  ASSERT_EQ(v.dirty_count, 1);
  EXPECT_EQ(v.dirty[0].first_row, 1);
  EXPECT_EQ(v.dirty[0].last_row, 1);
  EXPECT_EQ(row_text(v, 1), "Yine8");
}

TEST(View, MatchesTheSnapshotsLastRows) {
  Term t = make(4, 20, 100);
  for (int i = 0; i < 30; ++i) feed(t.get(), "row " + std::to_string(i) + "\r\n");
  for (int off : {0, 3, 26}) {
    KorvelSnapshot full = korvel_snapshot(t.get());
    const std::vector<std::string> all = all_rows(full);
    KorvelSnapshot v = korvel_view(t.get(), off);
    const std::vector<std::string> want(all.end() - 4 - off, all.end() - off);
    EXPECT_EQ(all_rows(v), want) << off;
  }
  feed(t.get(), csi("?1049h") + "alt");
  KorvelSnapshot v = korvel_view(t.get(), 5);  // the alternate screen has no scroll-back
  EXPECT_EQ(row_text(v, 0), "alt");
  EXPECT_EQ(v.cursor_row, 0);
  EXPECT_EQ(korvel_view(nullptr, 0).cells, nullptr);
}

}  // namespace
