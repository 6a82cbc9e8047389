// Scroll-back, wrap flags, clear, reset and the snapshot's dirty ranges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/terminal/emu/emu_helpers.h"

using namespace emutest;

namespace {

// Copies the ranges into a vector, because the container matchers need begin and end and the
// snapshot gives only a pointer and a count. A count of 0 gives an empty vector.
std::vector<KorvelDirtyRange> ranges(const KorvelSnapshot& s) {
  return std::vector<KorvelDirtyRange>(s.dirty, s.dirty + s.dirty_count);
}

// Both ends are inclusive: a single row 13 is Span(13, 13), and a whole 4-row screen is Span(0,
// 3).
MATCHER_P2(Span, first, last, "") { return arg.first_row == first && arg.last_row == last; }

// There is no line break after the last number, so n numbers on a screen of r rows scroll exactly
// n - r times: lines(0, 9) on 2 rows pushes out 8.
std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + (i < to ? "\r\n" : "");
  return s;
}

// Filling the last column only arms the wrap. The row is marked as continued when the next
// character really moves down, since until then a CR or cursor move can still cancel it.
TEST(WrapFlags, FullRowThenNextCharacter) {
  Term t = make(3, 5);
  feed(t.get(), "abcde");
  EXPECT_TRUE(t->main.pending_wrap);
  EXPECT_EQ(t->main.wrap_flag(0), 0);
  feed(t.get(), "f");
  EXPECT_EQ(t->main.wrap_flag(0), 1);
  EXPECT_FALSE(t->main.pending_wrap);
}

// The CR cancels the pending wrap, so x reaches row 1 through an explicit line break and row 0
// does not count as continued.
TEST(WrapFlags, CrLfLeavesFlagClear) {
  Term t = make(3, 5);
  feed(t.get(), "abcde\r\nx");
  EXPECT_EQ(t->main.wrap_flag(0), 0);
}

// The wide character needs two columns and only column 4 is free, so it moves to row 1. The
// skipped cell is filled with the pen's red background, and the flag has its own value to tell
// this gap from real text.
TEST(WrapFlags, WideInLastColumnSetsFlagAndLeavesEraseBlank) {
  Term t = make(3, 5);
  feed(t.get(), csi("41m") + "abcd" + "\xe4\xb8\xad");
  // Wrapped, and the row's last cell is the gap the character left.
  EXPECT_EQ(t->main.wrap_flag(0), korvel::emu::kWrappedAfterGap);
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(cell(s, 0, 4).codepoint, 0x20u);
  EXPECT_EQ(cell(s, 0, 4).bg, 0xffcc5555u);
}

// Four rows of output on a 3-row screen push out one. Row "abcd" takes its flag along, and "efgh",
// now row 0, ended with CR LF and has none.
TEST(WrapFlags, FlagsTravelWithScrolledRows) {
  Term t = make(3, 4, 10);
  feed(t.get(), "abcdefgh\r\nxy\r\nz");  // row "abcd" wraps into "efgh"
  ASSERT_EQ(t->scrollback.count, 1u);
  EXPECT_EQ(t->scrollback.wrap(0), 1);
  EXPECT_EQ(t->main.wrap_flag(0), 0);
}

// K from column 1 also erases the last cell, where the text ran on, so the link to the next row is
// gone. X erases one cell in the middle and leaves that link alone.
TEST(WrapFlags, EraseToEndOfLineClearsFlag) {
  Term t = make(3, 4);
  feed(t.get(), "abcdef" + csi("1;2H") + csi("K"));
  EXPECT_EQ(t->main.wrap_flag(0), 0);
  Term u = make(3, 4);
  feed(u.get(), "abcdef" + csi("1;2H") + csi("X"));
  EXPECT_EQ(u->main.wrap_flag(0), 1);
}

TEST(Scrollback, LimitHoldsExactly) {
  // The first 23 line feeds only walk the cursor to the bottom row; the other 1200 scroll. The
  // oldest 200 are dropped, and the snapshot has 1000 + 24 rows.
  Term t = make(24, 10, 1000);
  std::string s(1200 + 23, '\n');
  feed(t.get(), s);
  EXPECT_EQ(t->scrollback.count, 1000u);
  KorvelSnapshot snap = korvel_snapshot(t.get());
  EXPECT_EQ(snap.rows, 1024);
}

TEST(Scrollback, OldestLinesDroppedInOrder) {
  Term t = make(2, 4, 3);
  feed(t.get(), lines(0, 9));
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(all_rows(s), (std::vector<std::string>{"5", "6", "7", "8", "9"}));
}

// Rows enter the scroll-back only when the whole main screen scrolls. The plain r widens the
// region again first, so the second half tests the alternate screen alone.
TEST(Scrollback, PartialRegionAndAlternateScreenKeepNothing) {
  Term t = make(5, 4, 10);
  feed(t.get(), csi("2;4r") + csi("4;1H") + "a\nb\nc\n");
  EXPECT_EQ(t->scrollback.count, 0u);
  feed(t.get(), csi("r") + csi("?1049h") + lines(0, 20));
  EXPECT_EQ(t->scrollback.count, 0u);
}

TEST(Scrollback, ZeroLimitKeepsNothing) {
  Term t = make(2, 4, 0);
  feed(t.get(), lines(0, 9));
  EXPECT_EQ(korvel_snapshot(t.get()).rows, 2);
}

TEST(Scrollback, Ed3EmptiesScrollbackOnly) {
  Term t = make(2, 4, 10);
  feed(t.get(), lines(0, 5) + csi("3J"));
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(all_rows(s), (std::vector<std::string>{"4", "5"}));
}

// The lower of the cursor row and the last used row decides how much is kept. Nothing has scrolled
// on these 24 rows beforehand, so the whole count comes from the clear.
TEST(Clear, KeepsRowsUpToCursorOrText) {
  {
    Term t = make(24, 10, 100);
    feed(t.get(), lines(0, 10) + csi("3;1H"));
    korvel_clear(t.get());
    EXPECT_EQ(t->scrollback.count, 11u);  // rows 0..10: text reaches row 10
  }
  {
    Term t = make(24, 10, 100);
    feed(t.get(), lines(0, 3) + csi("16;1H"));
    korvel_clear(t.get());
    EXPECT_EQ(t->scrollback.count, 16u);  // rows 0..15: the cursor row is kept
  }
}

// Text and cursor are both on row 0, but the blue blanks on row 3 are visible content, so rows 0
// to 3 are kept.
TEST(Clear, ColouredBlankRowsCountAsUsed) {
  Term t = make(6, 4, 100);
  feed(t.get(), "x" + csi("4;1H") + csi("44m") + csi("K") + csi("1;1H"));
  korvel_clear(t.get());
  EXPECT_EQ(t->scrollback.count, 4u);
}

TEST(Clear, ResetsScreenStateAndLeavesAlternate) {
  Term t = make(4, 6, 100);
  feed(t.get(), "ab" + csi("?25l") + csi("?1049h") + "alt" + csi("31m"));
  korvel_clear(t.get());
  EXPECT_FALSE(t->alt_active);
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(s.cursor_visible, 1);
  EXPECT_EQ(row_text(s, 0), "alt");  // the alternate screen's rows went to the scroll-back
  EXPECT_EQ(s.rows, 1 + 4);
  EXPECT_EQ(s.cursor_row, 1);
  EXPECT_EQ(s.cursor_col, 0);
  // The red pen set before the clear must be gone too. Row 1 is the top of the screen, below the
  // single scroll-back line.
  feed(t.get(), "x");
  s = korvel_snapshot(t.get());
  EXPECT_EQ(cell(s, 1, 0).fg, KORVEL_DEFAULT_FG);
}

// Three rows go into a scroll-back of two, so "a" is lost and 2 + 3 rows remain.
TEST(Clear, FullScrollbackDropsOldest) {
  Term t = make(3, 4, 2);
  feed(t.get(), "a\r\nb\r\nc");
  korvel_clear(t.get());
  KorvelSnapshot s = korvel_snapshot(t.get());
  ASSERT_EQ(s.rows, 5);
  EXPECT_EQ(row_text(s, 0), "b");
  EXPECT_EQ(row_text(s, 1), "c");
}

// "abcd" fills the row and leaves a wrap pending. If the reset kept it, X would land on row 1
// instead of at the top left.
TEST(Reset, EmptiesEverythingAndHomesAfterPendingWrap) {
  Term t = make(3, 4, 10);
  feed(t.get(), lines(0, 6) + "\r\nabcd" + csi("?1049h"));
  korvel_reset(t.get());
  feed(t.get(), "X");
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(s.rows, 3);
  EXPECT_EQ(all_rows(s), (std::vector<std::string>{"X", "", ""}));
  EXPECT_EQ(s.cursor_row, 0);
  EXPECT_EQ(s.cursor_col, 1);
}

// The main screen has 7 scrolled lines, but they are neither shown nor added to the cursor row
// while the alternate screen is active. After leaving it, 7 + 3 rows are back.
TEST(AltScreen, SnapshotShowsOnlyAlternateGrid) {
  Term t = make(3, 4, 10);
  feed(t.get(), lines(0, 9) + csi("?1049h") + csi("2;3H"));
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(s.rows, 3);
  EXPECT_EQ(s.cursor_row, 1);
  EXPECT_EQ(s.cursor_col, 2);
  feed(t.get(), csi("?1049l"));
  s = korvel_snapshot(t.get());
  EXPECT_EQ(s.rows, 10);
  EXPECT_EQ(row_text(s, 9), "9");
}

// The main screen's stops were all cleared, yet the tab on the alternate screen stops at column 8,
// so x leaves the cursor at 9. Without stops it would run to column 19.
TEST(TabStops, MarkAllRestoresDefaults) {
  Term t = make(3, 20);
  korvel_snapshot(t.get());
  feed(t.get(), csi("3g"));
  feed(t.get(), csi("?1049h") + "\tx");
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(s.cursor_col, 9);
}

// ---- dirty ranges ----

TEST(Dirty, FirstSnapshotReportsEveryRow) {
  // There is no earlier snapshot to compare with, so the whole screen is reported.
  Term t = make(4, 5);
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_THAT(ranges(s), ::testing::ElementsAre(Span(0, 3)));
}

// Taking a snapshot uses up the pending changes. Null data with a length, or data with length 0,
// must then leave nothing to report.
TEST(Dirty, NothingChangedNoRanges) {
  Term t = make(4, 5);
  korvel_snapshot(t.get());
  korvel_feed(t.get(), nullptr, 5);
  korvel_feed(t.get(), reinterpret_cast<const uint8_t*>("x"), 0);
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(s.dirty_count, 0);
}

// Of the 33 line feeds, 23 move the cursor and 10 scroll, so screen row 3 is snapshot row 13. The
// cursor's jump from the bottom row dirties nothing.
TEST(Dirty, SingleRowOffsetByScrollback) {
  Term t = make(24, 10, 100);
  feed(t.get(), std::string(33, '\n'));
  korvel_snapshot(t.get());
  feed(t.get(), csi("4;1H") + "x");
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_THAT(ranges(s), ::testing::ElementsAre(Span(13, 13)));
}

// Rows 1 and 2 touch and form one range; untouched row 3 keeps row 4 apart.
TEST(Dirty, RunsAreMerged) {
  Term t = make(6, 10);
  korvel_snapshot(t.get());
  feed(t.get(), csi("2;1H") + "a\r\nb" + csi("5;1H") + "c");
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_THAT(ranges(s), ::testing::ElementsAre(Span(1, 2), Span(4, 4)));
}

// The third line feed scrolls one line out, which moves every row's index, so all 1 + 3 rows are
// reported.
TEST(Dirty, ScrollIntoScrollbackReportsEverything) {
  Term t = make(3, 4, 10);
  korvel_snapshot(t.get());
  feed(t.get(), "\n\n\n");
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_THAT(ranges(s), ::testing::ElementsAre(Span(0, 3)));
}

TEST(Dirty, ScrollWithFullScrollbackStillReportsEverything) {
  Term t = make(3, 4, 2);
  feed(t.get(), "\n\n\n\n\n\n");
  korvel_snapshot(t.get());
  feed(t.get(), "x\n");  // the scroll-back stays at 2 lines, but every row moved
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_THAT(ranges(s), ::testing::ElementsAre(Span(0, 4)));
}

TEST(Dirty, AfterClearResetResizeEveryScreenRow) {
  Term t = make(3, 4, 10);
  feed(t.get(), "\n\n\n\n");
  korvel_snapshot(t.get());  // L = 2
  // Resizing to the same size still marks the screen rows, 2 to 4, but not the two scroll-back
  // lines above them.
  korvel_resize(t.get(), 3, 4);
  EXPECT_THAT(ranges(korvel_snapshot(t.get())), ::testing::ElementsAre(Span(2, 4)));
  korvel_reset(t.get());
  EXPECT_THAT(ranges(korvel_snapshot(t.get())), ::testing::ElementsAre(Span(0, 2)));
  korvel_clear(t.get());  // cursor row 0: one line goes to the scroll-back
  EXPECT_THAT(ranges(korvel_snapshot(t.get())), ::testing::ElementsAre(Span(0, 3)));
  korvel_clear(t.get());
  EXPECT_THAT(ranges(korvel_snapshot(t.get())), ::testing::ElementsAre(Span(0, 4)));
}

// Without scroll-back rows in front, screen and snapshot rows are the same here, so the x on the
// third row reports row 2.
TEST(Dirty, AlternateScreenCursorAndCells) {
  Term t = make(3, 4, 10);
  feed(t.get(), lines(0, 5) + csi("?1049h") + csi("3;2H"));
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(s.rows * s.cols, 12);
  EXPECT_EQ(s.cursor_row, 2);
  EXPECT_THAT(ranges(s), ::testing::ElementsAre(Span(0, 2)));
  feed(t.get(), "x");
  EXPECT_THAT(ranges(korvel_snapshot(t.get())), ::testing::ElementsAre(Span(2, 2)));
}

TEST(Snapshot, BufferIsACopy) {
  Term t = make(2, 4);
  feed(t.get(), "ab");
  KorvelSnapshot s = korvel_snapshot(t.get());
  feed(t.get(), "\rzz");
  EXPECT_EQ(row_text(s, 0), "ab");
}

// Of 201 lines, 199 scroll off and the last 70, 129 to 198, are kept. With 199 and 200 on the
// screen, snapshot row i must read 129 + i, even across the point where the ring starts over.
TEST(Snapshot, ScrollbackRingWrapsInOrder) {
  Term t = make(2, 3, 70);  // the ring grows to 64 lines, then to the limit, then wraps
  feed(t.get(), lines(0, 200));
  KorvelSnapshot s = korvel_snapshot(t.get());
  ASSERT_EQ(s.rows, 72);
  for (int i = 0; i < 72; ++i) EXPECT_EQ(row_text(s, i), std::to_string(129 + i));
}

}  // namespace
