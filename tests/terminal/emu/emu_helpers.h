// Small helpers shared by the emulator tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "terminal/emu/korvel_impl.h"
#include "terminal/emu/korvel_term.h"

namespace emutest {

// Lets Term release the emulator through korvel_destroy at scope exit; helpers borrow the raw
// pointer from get() and never free it.
struct TermDeleter {
  void operator()(KorvelTerminal* t) const { korvel_destroy(t); }
};
using Term = std::unique_ptr<KorvelTerminal, TermDeleter>;

inline Term make(int rows, int cols, int scrollback = 100) {
  return Term(korvel_create(rows, cols, scrollback));
}

// The length comes from size(), so NUL bytes inside s are passed on too; it is narrowed to int, so
// s must stay below 2 GiB.
inline void feed(KorvelTerminal* t, const std::string& s) {
  korvel_feed(t, reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()));
}

// The range of cp picks one to four bytes; continuation bytes carry six bits each. U+4E2D takes
// the three-byte branch: E4, B8, AD. Nothing checks that cp is a valid code point.
inline void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Text of one snapshot row as UTF-8: trailing halves of wide characters are
// skipped and trailing spaces removed.
inline std::string row_text(const KorvelSnapshot& s, int row) {
  std::string out;
  for (int c = 0; c < s.cols; ++c) {
    const KorvelCell& cell = s.cells[static_cast<size_t>(row) * s.cols + c];
    if (cell.attrs & KORVEL_ATTR_WIDE_TRAIL) continue;
    // A cell with codepoint 0 still takes a column, so it becomes a space and later text keeps its
    // position.
    append_utf8(out, cell.codepoint == 0 ? 0x20 : cell.codepoint);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Every row of the snapshot (scroll-back included).
inline std::vector<std::string> all_rows(const KorvelSnapshot& s) {
  std::vector<std::string> v;
  for (int r = 0; r < s.rows; ++r) v.push_back(row_text(s, r));
  return v;
}

// The screen rows of a snapshot (the last `rows` rows), trailing blank rows dropped.
inline std::vector<std::string> screen_rows(const KorvelSnapshot& s, int rows) {
  std::vector<std::string> v;
  // Scroll-back rows come first: with 40 snapshot rows and a 10-row screen, this starts at row 30.
  // `rows` must not exceed s.rows, or the index goes negative.
  for (int r = s.rows - rows; r < s.rows; ++r) v.push_back(row_text(s, r));
  while (!v.empty() && v.back().empty()) v.pop_back();
  return v;
}

// Row 0 is the oldest scroll-back row when there is any, not the screen's top. The reference
// points into the snapshot's cells, and indices are not bounds-checked.
inline const KorvelCell& cell(const KorvelSnapshot& s, int row, int col) {
  return s.cells[static_cast<size_t>(row) * s.cols + col];
}

inline std::string take_replies(KorvelTerminal* t) {
  char buf[4096];
  const int n = korvel_take_replies(t, buf, sizeof buf);
  // Built from the returned count, so the replies need no terminator and may contain NUL bytes.
  return std::string(buf, static_cast<size_t>(n));
}

inline std::string esc(const std::string& s) { return "\x1b" + s; }
// Parameters are passed as text: csi("2;3H") puts the cursor at row 2, column 3, counted from one,
// while snapshot positions count from zero.
inline std::string csi(const std::string& s) { return "\x1b[" + s; }

}  // namespace emutest
