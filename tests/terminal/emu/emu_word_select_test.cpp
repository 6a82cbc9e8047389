// Word classes and word ranges on a snapshot.
#include <gtest/gtest.h>

#include <string>

#include "terminal/emu/word_select.h"
#include "tests/terminal/emu/emu_helpers.h"

using namespace emutest;

namespace {

// Class 0 is blank, 1 is word and 2 is everything else. Tab, LF and CR count as blank, while other
// control codes such as 0x01 fall in class 2.
TEST(WordClass, Classes) {
  for (uint32_t c : {0u, 9u, 10u, 13u, 32u}) EXPECT_EQ(word_char_class(c), 0) << c;
  for (char c : std::string("azAZ09%+-./:@_~"))
    EXPECT_EQ(word_char_class(static_cast<uint32_t>(c)), 1) << c;
  // From 0x80 up these all count as word characters, the emoji included; 0x7F just below is class
  // 2.
  for (uint32_t c : {0x80u, 0xE9u, 0x4E2Du, 0x1F600u}) EXPECT_EQ(word_char_class(c), 1) << c;
  for (char c : std::string("!\"#$&'()*,;<=>?[\\]^`{|}"))
    EXPECT_EQ(word_char_class(static_cast<uint32_t>(c)), 2) << c;
  EXPECT_EQ(word_char_class(0x7F), 2);
  EXPECT_EQ(word_char_class(0x01), 2);
}

struct WordCase {
  const char* name;
  std::string text;  // written on row 0 of a 2 x 30 screen
  int col;  // double-clicked column
  // start is inclusive and end exclusive: the 15-character path starting at column 7 gives 7 and
  // 22.
  int start, end;
};

class WordRange : public ::testing::TestWithParam<WordCase> {};

TEST_P(WordRange, Selects) {
  const WordCase& c = GetParam();
  Term t = make(2, 30, 0);
  feed(t.get(), c.text);
  KorvelSnapshot s = korvel_snapshot(t.get());
  // Values no valid range contains, so an output left unwritten fails the checks.
  CellPos a{-9, -9}, b{-9, -9};
  snapshot_word_range(s, CellPos{0, c.col}, a, b);
  EXPECT_EQ(a.row, 0);
  EXPECT_EQ(b.row, 0);
  EXPECT_EQ(a.col, c.start);
  EXPECT_EQ(b.col, c.end);
}

// A blank directly after a word selects that word (column 2 of "ls -la" gives 0 to 2), while a
// blank after another blank selects the run of blanks. Blanks past the text run to the grid's
// edge, 30. Either half of a wide character gives the same range.
const WordCase kWords[] = {
    {"path", "ls -la /var/log/syslog", 18, 7, 22},
    {"option", "ls -la /var/log/syslog", 4, 3, 6},
    {"space_after_word", "ls -la /var/log/syslog", 2, 0, 2},
    {"run_of_spaces", "ab   cd", 3, 2, 5},
    {"host_and_port", "ssh srv-01:/var/log.1 x", 8, 4, 21},
    {"user_at_host", "root@example.com:22", 0, 0, 19},
    {"punctuation_run", "a(([x", 2, 1, 4},
    {"column_zero_space", " ab", 0, 0, 1},
    {"past_text_after_word", "word", 10, 4, 30},
    {"wide_leading_half", "x \xe4\xb8\xad\xe6\x96\x87y z", 2, 2, 7},
    {"wide_trailing_half", "x \xe4\xb8\xad\xe6\x96\x87y z", 3, 2, 7},
    {"column_beyond_grid", "abc", 99, 3, 30},
};

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Words, WordRange, ::testing::ValuesIn(kWords),
                         [](const ::testing::TestParamInfo<WordCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(WordRange, RowsAreClamped) {
  Term t = make(3, 10, 0);
  feed(t.get(), "\r\n\r\nlast row");
  KorvelSnapshot s = korvel_snapshot(t.get());
  CellPos a{}, b{};
  snapshot_word_range(s, CellPos{99, 2}, a, b);  // below the last row: (last row, column count)
  EXPECT_EQ(a.row, 2);
  EXPECT_EQ(b.row, 2);
  EXPECT_EQ(a.col, 8);  // column 9 is a blank after a blank: the run of blanks
  EXPECT_EQ(b.col, 10);
  snapshot_word_range(s, CellPos{-1, 5}, a, b);  // above: (0, 0)
  EXPECT_EQ(a.row, 0);
  EXPECT_EQ(a.col, 0);
}

// With no cells to look at, both outputs must still be overwritten with (0, 0) and not keep their
// 7s.
TEST(WordRange, EmptySnapshot) {
  KorvelSnapshot s{};
  CellPos a{7, 7}, b{7, 7};
  snapshot_word_range(s, CellPos{3, 3}, a, b);
  EXPECT_EQ(a.row, 0);
  EXPECT_EQ(a.col, 0);
  EXPECT_EQ(b.row, 0);
  EXPECT_EQ(b.col, 0);
}

// The wide character fills columns 0 and 1 and "!" column 2; the rest is blank. Positions off any
// side of the 2 x 6 grid also read as blank, so callers can probe a neighbour without a bounds
// check.
TEST(CellClass, TrailingHalfAndOutside) {
  Term t = make(2, 6, 0);
  feed(t.get(), "\xe4\xb8\xad!");
  KorvelSnapshot s = korvel_snapshot(t.get());
  EXPECT_EQ(snapshot_cell_class(s, 0, 0), 1);
  EXPECT_EQ(snapshot_cell_class(s, 0, 1), 1);  // trailing half: class of the leading half
  EXPECT_EQ(snapshot_cell_class(s, 0, 2), 2);
  EXPECT_EQ(snapshot_cell_class(s, 0, 3), 0);
  EXPECT_EQ(snapshot_cell_class(s, 0, 6), 0);
  EXPECT_EQ(snapshot_cell_class(s, 0, -1), 0);
  EXPECT_EQ(snapshot_cell_class(s, 2, 0), 0);
  EXPECT_EQ(snapshot_cell_class(s, -1, 0), 0);
  EXPECT_EQ(snapshot_cell_class(KorvelSnapshot{}, 0, 0), 0);
}

// Built by hand to put a trailing half where there is no column to its left. The lookup must then
// use the cell itself and not step to column -1.
TEST(CellClass, TrailingHalfInColumnZeroIsItsOwnCell) {
  KorvelCell cells[2] = {{0, KORVEL_DEFAULT_FG, KORVEL_DEFAULT_BG, KORVEL_ATTR_WIDE_TRAIL},
                         {'a', KORVEL_DEFAULT_FG, KORVEL_DEFAULT_BG, 0}};
  // The snapshot points at the local array, which must outlive it.
  KorvelSnapshot s{1, 2, cells, 0, nullptr, 0, 0, 1};
  EXPECT_EQ(snapshot_cell_class(s, 0, 0), 0);  // code point 0
}

}  // namespace
