// Resize with reflow of the main screen and its scroll-back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/terminal/emu/emu_helpers.h"

using namespace emutest;

namespace {

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "L" + std::to_string(i) + (i < to ? "\r\n" : "");
  return s;
}

struct Cursor {
  int row, col;
};
Cursor screen_cursor(KorvelTerminal* t) {
  KorvelSnapshot s = korvel_snapshot(t);
  return Cursor{s.cursor_row - (s.rows - t->rows), s.cursor_col};
}

TEST(Resize, SameSizeChangesNothingButMarksAll) {
  Term t = make(5, 10, 100);
  feed(t.get(), numbered(0, 7) + csi("2;4r") + csi("2;3H") + csi("3g"));
  KorvelSnapshot before = korvel_snapshot(t.get());
  const std::vector<std::string> rows_before = all_rows(before);
  korvel_resize(t.get(), 5, 10);
  EXPECT_EQ(t->main.scroll_top, 1);
  EXPECT_EQ(t->main.scroll_bottom, 3);
  EXPECT_TRUE(t->force_full);
  EXPECT_EQ(t->tabs[8], 1);
  KorvelSnapshot after = korvel_snapshot(t.get());
  EXPECT_EQ(all_rows(after), rows_before);
  EXPECT_EQ(after.cursor_row, before.cursor_row);
  EXPECT_EQ(after.cursor_col, before.cursor_col);
}

TEST(Resize, WrappedLineJoinsAndSplitsAgain) {
  Term t = make(5, 80, 100);
  const std::string line(100, 'x');
  feed(t.get(), line);
  ASSERT_EQ(t->main.wrap_flag(0), 1);
  korvel_resize(t.get(), 5, 100);
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(row_text(s, 0), line);
  EXPECT_EQ(row_text(s, 1), "");
  EXPECT_EQ(t->main.wrap_flag(0), 0);
  korvel_resize(t.get(), 5, 80);
  s = korvel_snapshot(t.get());
  EXPECT_EQ(row_text(s, 0), std::string(80, 'x'));
  EXPECT_EQ(row_text(s, 1), std::string(20, 'x'));
  EXPECT_EQ(t->main.wrap_flag(0), 1);
  EXPECT_EQ(t->main.wrap_flag(1), 0);
}

TEST(Resize, HardLineSplitsWhenNarrower) {
  Term t = make(5, 80, 100);
  feed(t.get(), std::string(60, 'y') + "\r\n");
  korvel_resize(t.get(), 5, 40);
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(row_text(s, 0), std::string(40, 'y'));
  EXPECT_EQ(row_text(s, 1), std::string(20, 'y'));
  EXPECT_EQ(t->main.wrap_flag(0), 1);
  EXPECT_EQ(t->main.wrap_flag(1), 0);
}

TEST(Resize, TrailingColouredBlanksSurviveBoldOnesDoNot) {
  Term t = make(4, 10, 100);
  feed(t.get(),
       "ab" + csi("44m") + "   " + csi("0m") + "\r\ncd" + csi("1m") + "   " + csi("0m") + "\r\n");
  korvel_resize(t.get(), 4, 4);
  KorvelSnapshot s = korvel_snapshot(t.get());
  // "ab" + 3 blue blanks = 5 cells: two rows; "cd" + bold blanks = 2 cells: one row.
  EXPECT_EQ(cell(s, 1, 0).bg, 0xff5588ddu);
  EXPECT_EQ(t->main.wrap_flag(0), 1);
  EXPECT_EQ(row_text(s, 2), "cd");
  EXPECT_EQ(t->main.wrap_flag(2), 0);
  EXPECT_EQ(cell(s, 2, 2).attrs, 0);
}

TEST(Resize, WideCharacterMovesToNextLine) {
  Term t = make(4, 10, 100);
  feed(t.get(),
       "abcd\xe4\xb8\xad"
       "ef\r\n");
  korvel_resize(t.get(), 4, 5);
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(row_text(s, 0), "abcd");
  EXPECT_EQ(t->main.wrap_flag(0), korvel::emu::kWrappedAfterGap);
  EXPECT_EQ(cell(s, 1, 0).codepoint, 0x4E2Du);
  EXPECT_EQ(cell(s, 1, 1).attrs, KORVEL_ATTR_WIDE_TRAIL);
  EXPECT_EQ(row_text(s, 1),
            "\xe4\xb8\xad"
            "ef");
}

TEST(Resize, OneColumnWithWideCharactersEnds) {
  Term t = make(4, 6, 100);
  feed(t.get(),
       "\xe4\xb8\xad\xe6\x96\x87"
       "a");
  korvel_resize(t.get(), 4, 1);
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(cell(s, 0, 0).codepoint, 0x4E2Du);
  EXPECT_EQ(cell(s, 1, 0).codepoint, 0x6587u);
  EXPECT_EQ(cell(s, 2, 0).codepoint, static_cast<uint32_t>('a'));
  korvel_resize(t.get(), 4, 6);
  feed(t.get(), "\xe4\xb8\xad");
}

TEST(Resize, ShrinkRowsPushesTopRowsIntoScrollback) {
  Term t = make(24, 10, 100);
  feed(t.get(), numbered(0, 23));
  korvel_resize(t.get(), 20, 10);
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(t->scrollback.count, 4u);
  EXPECT_EQ(row_text(s, 0), "L0");
  EXPECT_EQ(row_text(s, 4), "L4");
  EXPECT_EQ(screen_cursor(t.get()).row, 19);
}

TEST(Resize, EmptyRowsBelowCursorAreDroppedFirst) {
  Term t = make(24, 10, 100);
  feed(t.get(), numbered(0, 5));
  korvel_resize(t.get(), 10, 10);
  EXPECT_EQ(t->scrollback.count, 0u);
  EXPECT_EQ(screen_cursor(t.get()).row, 5);
}

TEST(Resize, ScrollbackLinesComeBackAboveText) {
  Term u = make(24, 10, 100);
  // 30 lines straight into the scroll-back, then six lines of text on screen.
  std::string s;
  for (int i = 0; i < 30; ++i) s += "S" + std::to_string(i) + "\r\n";
  feed(u.get(), s + std::string(23, '\n') + csi("H") + csi("2J") + numbered(100, 105));
  ASSERT_EQ(u->scrollback.count, 30u);
  korvel_resize(u.get(), 10, 10);
  KorvelSnapshot snap = korvel_snapshot(u.get());
  EXPECT_EQ(u->scrollback.count, 26u);
  const int top = snap.rows - 10;
  EXPECT_EQ(row_text(snap, top), "S26");
  EXPECT_EQ(row_text(snap, top + 3), "S29");
  EXPECT_EQ(row_text(snap, top + 4), "L100");
  EXPECT_EQ(screen_cursor(u.get()).row, 9);
}

TEST(Resize, GrowingRowsPullsScrollbackBack) {
  Term t = make(4, 10, 100);
  feed(t.get(), numbered(0, 9));
  ASSERT_EQ(t->scrollback.count, 6u);
  korvel_resize(t.get(), 8, 10);
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(t->scrollback.count, 2u);
  EXPECT_EQ(row_text(s, s.rows - 8), "L2");
  EXPECT_EQ(screen_cursor(t.get()).row, 7);
}

TEST(Resize, ZeroLimitDropsOverflow) {
  Term t = make(6, 10, 0);
  feed(t.get(), numbered(0, 5));
  korvel_resize(t.get(), 3, 10);
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(all_rows(s), (std::vector<std::string>{"L3", "L4", "L5"}));
}

TEST(Resize, LimitDropsOldestOverflow) {
  Term t = make(6, 10, 2);
  feed(t.get(), numbered(0, 5));
  korvel_resize(t.get(), 2, 10);
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(all_rows(s), (std::vector<std::string>{"L2", "L3", "L4", "L5"}));
}

TEST(Resize, CursorBeyondTextKeepsOrClampsColumn) {
  Term t = make(4, 20, 100);
  feed(t.get(), "abc" + csi("1;9H"));
  korvel_resize(t.get(), 4, 15);
  EXPECT_EQ(screen_cursor(t.get()).col, 8);
  korvel_resize(t.get(), 4, 5);
  Cursor c = screen_cursor(t.get());
  EXPECT_EQ(c.row, 0);  // the line produced one output line: the column is clamped
  EXPECT_EQ(c.col, 4);
}

// A cursor waiting past the end of a line (a prompt, or a program that has
// not finished its line) keeps its distance from the text when a double-width
// character changes rows: moved to a new line by the resize, or joined back
// from the line it had moved to. Counted by source columns, it landed on the
// last character (or inside it) and the next output overwrote it.
TEST(Resize, CursorPastTextFollowsAMovedWideCharacter) {
  const std::string zhong = "\xe4\xb8\xad";  // 中, two columns
  const struct {
    const char* what;
    int cols;
    std::string text;
    int new_cols;
    Cursor expected;
  } cases[] = {
      {"the character moves to a new line", 10, "abcd" + zhong, 5, {1, 2}},
      {"two blanks after it", 10, "abcd" + zhong + csi("2C"), 5, {1, 4}},
      {"the line it had moved to joins again", 5, "abcd" + zhong, 10, {0, 6}},
      {"two blanks after it, joined", 5, "abcd" + zhong + csi("2C"), 10, {0, 8}},
      {"no wide character: the column is kept", 10, "abcdef" + csi("C"), 4, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Term t = make(4, c.cols, 100);
    feed(t.get(), c.text);
    korvel_resize(t.get(), 4, c.new_cols);
    const Cursor at = screen_cursor(t.get());
    EXPECT_EQ(at.row, c.expected.row);
    EXPECT_EQ(at.col, c.expected.col);
    // What comes next goes after the text.
    feed(t.get(), "x");
    KorvelSnapshot s = korvel_snapshot(t.get());
    EXPECT_EQ(cell(s, s.rows - 4 + c.expected.row, c.expected.col).codepoint,
              static_cast<uint32_t>('x'));
  }
}

TEST(Resize, CursorFollowsItsCharacter) {
  Term t = make(4, 10, 100);
  feed(t.get(), "0123456789abcde" + csi("2;3H"));  // on 'c'
  korvel_resize(t.get(), 4, 6);
  const Cursor c = screen_cursor(t.get());
  EXPECT_EQ(c.row, 2);
  EXPECT_EQ(c.col, 0);
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(cell(s, s.rows - 4 + c.row, c.col).codepoint, static_cast<uint32_t>('c'));
}

TEST(Resize, AlternateScreenIsCropped) {
  Term t = make(4, 6, 100);
  feed(t.get(), "main" + csi("?1049h") + "abcdef\r\nghij" + csi("4;6H"));
  korvel_resize(t.get(), 3, 4);
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(all_rows(s), (std::vector<std::string>{"abcd", "ghij", ""}));
  EXPECT_EQ(s.cursor_row, 2);
  EXPECT_EQ(s.cursor_col, 3);
  korvel_resize(t.get(), 5, 8);
  feed(t.get(), csi("?1049l"));
  s = korvel_snapshot(t.get());
  EXPECT_EQ(row_text(s, s.rows - 5), "main");
}

// Narrowing cuts a double-width character on the alternate screen in two:
// its left half becomes a blank with its colours instead of staying a
// two-cell glyph in the last column, which would reach past the grid.
TEST(Resize, AlternateScreenCropLeavesNoHalfCharacter) {
  Term t = make(3, 6, 100);
  feed(t.get(), csi("?1049h") + "abc" + csi("41m") + "\xe4\xb8\xad" + csi("0m") + "\r\n" +
                    "ab\xe6\x96\x87z");
  korvel_resize(t.get(), 3, 4);
  const KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(all_rows(s), (std::vector<std::string>{"abc", "ab\xe6\x96\x87", ""}));
  EXPECT_EQ(cell(s, 0, 3).attrs & (KORVEL_ATTR_WIDE_LEAD | KORVEL_ATTR_WIDE_TRAIL), 0);
  EXPECT_EQ(cell(s, 0, 3).codepoint, 0x20u);
  EXPECT_EQ(cell(s, 0, 3).bg, KORVEL_PALETTE16[1]) << "the blank keeps the character's colours";
  EXPECT_EQ(cell(s, 1, 2).attrs & KORVEL_ATTR_WIDE_LEAD, KORVEL_ATTR_WIDE_LEAD)
      << "a character that still fits stays whole";
  EXPECT_EQ(cell(s, 1, 3).attrs & KORVEL_ATTR_WIDE_TRAIL, KORVEL_ATTR_WIDE_TRAIL);
}

// A full-screen program (mode 1049) open while the pane changes width: on
// leaving it the shell goes on below its text as reflowed, not at the row
// and column where the cursor was before the resize.
TEST(Resize, LeavingAlternateScreenReturnsBelowReflowedText) {
  struct Case {
    const char* name;
    int cols_after;
    Cursor expected;  // screen row and column of the cursor after leaving
  };
  const Case cases[] = {
      {"narrower", 5, {4, 2}},  // "$ 0123456789" takes 3 rows instead of 2
      {"wider", 20, {2, 2}},  // and 1 row here
  };
  for (const Case& c : cases) {
    Term t = make(6, 8, 100);
    feed(t.get(), "$ vim\r\n$ 0123456789\r\n$ " + csi("?1049h") + csi("6;1H") + "status");
    korvel_resize(t.get(), 6, c.cols_after);
    feed(t.get(), csi("?1049l"));
    const Cursor at = screen_cursor(t.get());
    EXPECT_EQ(at.row, c.expected.row) << c.name;
    EXPECT_EQ(at.col, c.expected.col) << c.name;
    feed(t.get(), "X");
    KorvelSnapshot s = korvel_snapshot(t.get());
    const std::vector<std::string> rows = screen_rows(s, 6);
    ASSERT_FALSE(rows.empty()) << c.name;
    EXPECT_EQ(rows.back(), "$ X") << c.name;
    EXPECT_EQ(row_text(s, s.rows - 6 + 1).substr(0, 5), "$ 012") << c.name;
  }
}

TEST(Resize, ScrollbackRewrapReportsEveryRow) {
  Term t = make(3, 8, 100);
  feed(t.get(), numbered(0, 6));
  korvel_snapshot(t.get());
  korvel_resize(t.get(), 3, 6);  // same line count, new widths
  KorvelSnapshot s = korvel_snapshot(t.get());
  ASSERT_EQ(s.dirty_count, 1);
  EXPECT_EQ(s.dirty[0].first_row, 0);
  EXPECT_EQ(s.dirty[0].last_row, s.rows - 1);
}

}  // namespace

namespace {

// Narrowing and widening again gives back the text as it was (plain text:
// a wide character moved to the next line leaves a gap behind it).
TEST(Resize, NarrowThenWideRoundTrip) {
  uint32_t x = 2024;
  auto rnd = [&](uint32_t n) {
    x = x * 1664525u + 1013904223u;
    return (x >> 8) % n;
  };
  for (int trial = 0; trial < 20; ++trial) {
    Term t = make(8, 30, 1000);
    std::string text;
    const int lines = 1 + static_cast<int>(rnd(20));
    for (int l = 0; l < lines; ++l) {
      const int len = static_cast<int>(rnd(75));
      for (int i = 0; i < len; ++i)
        text += (i + 1 < len && rnd(6) == 0) ? ' ' : static_cast<char>('a' + rnd(26));
      if (l + 1 < lines) text += "\r\n";
    }
    // The cursor sits on a character (or at the start of an empty line): a
    // cursor past the end of a line is clamped at a width that the line
    // fills exactly, so it could not come back.
    feed(t.get(), text + "\r");
    const KorvelSnapshot before = korvel_snapshot(t.get());
    const std::vector<std::string> rows_before = all_rows(before);
    const int cur_row = before.cursor_row, cur_col = before.cursor_col;
    korvel_resize(t.get(), 8, 7 + static_cast<int>(rnd(20)));
    korvel_resize(t.get(), 8, 30);
    const KorvelSnapshot after = korvel_snapshot(t.get());
    EXPECT_EQ(all_rows(after), rows_before) << "trial " << trial;
    EXPECT_EQ(after.cursor_row, cur_row) << "trial " << trial;
    EXPECT_EQ(after.cursor_col, cur_col) << "trial " << trial;
  }
}

}  // namespace

namespace {

// A double-width character that does not fit in the last column moves to the
// next row and leaves a blank behind. That blank is no part of the text:
// widening joins the row without it, and any width gives the text back.
TEST(Resize, GapLeftByAWideCharacterIsNoText) {
  const std::string zhong = "\xe4\xb8\xad";  // 中, two columns
  const struct {
    const char* what;
    int cols;  // the width the text is written at
    std::string text;
    std::string joined;  // the row at 20 columns
  } cases[] = {
      {"written at the narrow width", 5, "abcd" + zhong + "ef", "abcd" + zhong + "ef"},
      {"a real space in the last column stays", 5, "abcd " + zhong, "abcd " + zhong},
      {"several rows of wide characters", 5, zhong + zhong + zhong + zhong + zhong + "x",
       zhong + zhong + zhong + zhong + zhong + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Term t = make(6, c.cols, 100);
    feed(t.get(), c.text);
    korvel_resize(t.get(), 6, 20);
    KorvelSnapshot s = korvel_snapshot(t.get());
    EXPECT_EQ(row_text(s, 0), c.joined);
    EXPECT_EQ(t->main.wrap_flag(0), 0);
  }

  // Narrower and wider again, at every width that leaves a gap somewhere.
  const std::string text = "ab" + zhong + "cd" + zhong + zhong + "e" + zhong + "fg" + zhong;
  for (int cols = 2; cols < 16; ++cols) {
    SCOPED_TRACE(cols);
    Term t = make(10, 20, 100);
    feed(t.get(), text + "\r\n");
    korvel_resize(t.get(), 10, cols);
    korvel_resize(t.get(), 10, cols + 1);
    korvel_resize(t.get(), 10, 20);
    KorvelSnapshot s = korvel_snapshot(t.get());
    EXPECT_EQ(row_text(s, 0), text);
    EXPECT_EQ(t->main.wrap_flag(0), 0);
    EXPECT_EQ(s.cursor_row, 1);
  }
}

}  // namespace
