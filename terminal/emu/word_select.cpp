// Word selection: character classes and the extent of a word on a row.
#include "terminal/emu/word_select.h"

#include <algorithm>

int word_char_class(uint32_t c) {
  if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ') return 0;
  if (c >= 0x80) return 1;
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 1;
  switch (c) {
    case '%':
    case '+':
    case '-':
    case '.':
    case '/':
    case ':':
    case '@':
    case '_':
    case '~': return 1;
    default: return 2;
  }
}

int snapshot_cell_class(const KorvelSnapshot& s, int row, int col) {
  if (!s.cells) return 0;
  while (col >= 0) {
    if (col >= s.cols || row < 0 || row >= s.rows) return 0;
    const KorvelCell& cell = s.cells[static_cast<size_t>(row) * s.cols + col];
    // Steps left to the wide character's leading cell; a trailing half in column 0 has none and is
    // classed by its own codepoint.
    if ((cell.attrs & KORVEL_ATTR_WIDE_TRAIL) && col - 1 >= 0) {
      --col;
      continue;
    }
    return word_char_class(cell.codepoint);
  }
  return 0;
}

void snapshot_word_range(const KorvelSnapshot& s, CellPos at, CellPos& start, CellPos& end) {
  if (s.rows <= 0 || s.cols <= 0) {
    start = end = CellPos{0, 0};
    return;
  }
  // Rows outside the grid clamp to its very start or very end; a column may equal cols, the
  // position after the last cell.
  CellPos p;
  if (at.row < 0) p = CellPos{0, 0};
  else if (at.row >= s.rows) p = CellPos{s.rows - 1, s.cols};
  else p = CellPos{at.row, std::clamp(at.col, 0, s.cols)};
  start = end = p;
  if (!s.cells) return;

  const int row = p.row;
  // Column cols has no cell, so the last one is examined: 80 becomes 79 on an 80-column row.
  const int c = std::min(p.col, s.cols - 1);
  int h = c < 0 ? 0 : c;
  int want;
  // A blank directly after a non-blank run selects that run, otherwise the blanks: in the
  // four-column row "ab  ", column 2 gives 0 to 2, column 3 gives 2 to 4.
  if (snapshot_cell_class(s, row, h) == 0) {
    if (c <= 0) {
      want = 0;
    } else if (snapshot_cell_class(s, row, h - 1) == 0) {
      want = 0;
    } else {
      --h;
      want = snapshot_cell_class(s, row, h);
    }
  } else {
    want = snapshot_cell_class(s, row, h);
  }
  const int anchor = h;
  int left = h;
  while (left > 0 && snapshot_cell_class(s, row, left - 1) == want) --left;
  int right = anchor + 1;
  while (right < s.cols && snapshot_cell_class(s, row, right) == want) ++right;
  start = CellPos{row, left};
  end = CellPos{row, right};
}
