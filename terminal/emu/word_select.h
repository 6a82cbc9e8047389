// Word selection on a terminal snapshot: what a word is, and its extent on
// one row. Words never continue onto the next row, even a wrapped one.
#pragma once

#include <cstdint>

#include "terminal/emu/korvel_cell.h"

// A position in a snapshot (rows as in its cell array, scroll-back included).
struct CellPos {
  int32_t row;
  int32_t col;
};

// 0 space (NUL, TAB, LF, CR, space), 1 word (U+0080 and above, ASCII letters
// and digits, % + - . / : @ _ ~), 2 other.
int word_char_class(uint32_t codepoint);

// Class of the cell at (row, col); a trailing half of a wide character takes
// the class of the cell to its left. 0 outside the grid or without cells.
int snapshot_cell_class(const KorvelSnapshot& snapshot, int row, int col);

// start is the first cell of the word at `at`, end the position just after
// its last cell, both on at's (clamped) row.
void snapshot_word_range(const KorvelSnapshot& snapshot, CellPos at, CellPos& start, CellPos& end);
