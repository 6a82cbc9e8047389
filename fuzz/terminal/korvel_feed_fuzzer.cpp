// libFuzzer target for the emulator's byte stream. Input: three header bytes
// (rows, columns, a seed for chunking and whole-screen operations) followed
// by the bytes a host would send. The stream is fed in chunks of varying
// size; between chunks replies are taken and, now and then, the screen is
// snapshot, read through the visible-rows view, searched for words,
// resized, cleared or reset. Any crash,
// sanitizer report or broken invariant is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "terminal/emu/korvel_term.h"
#include "terminal/emu/word_select.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_snapshot(const KorvelSnapshot& s) {
  check(s.cells != nullptr && s.rows >= 1 && s.cols >= 1);
  check(s.cursor_row >= 0 && s.cursor_row < s.rows && s.cursor_col >= 0 && s.cursor_col < s.cols);
  int prev = -1;
  for (int i = 0; i < s.dirty_count; ++i) {
    check(s.dirty[i].first_row > prev && s.dirty[i].first_row <= s.dirty[i].last_row &&
          s.dirty[i].last_row < s.rows);
    prev = s.dirty[i].last_row;
  }
  // Every cell is readable and holds at most a 21-bit value (four UTF-8 bytes).
  for (long i = 0, n = static_cast<long>(s.rows) * s.cols; i < n; ++i)
    check(s.cells[i].codepoint <= 0x1FFFFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int limit = 64;
  int rows = 1 + data[0] % 48;
  KorvelTerminal* t = korvel_create(rows, 1 + data[1] % 160, limit);
  uint32_t rng = 0x9e3779b9u ^ (static_cast<uint32_t>(data[2]) * 0x01000193u);
  auto next = [&] {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
  };
  size_t off = 3;
  char replies[256];
  while (off < size) {
    const size_t chunk = 1 + next() % 97;
    const size_t n = chunk < size - off ? chunk : size - off;
    korvel_feed(t, data + off, static_cast<int>(n));
    off += n;
    check(korvel_take_replies(t, replies, sizeof replies) <= static_cast<int>(sizeof replies));
    const uint32_t op = next() % 64;
    if (op < 6) {
      const KorvelSnapshot s = korvel_snapshot(t);
      check_snapshot(s);
      check(s.rows <= rows + limit);
      CellPos a{}, b{};
      snapshot_word_range(s,
                          CellPos{static_cast<int32_t>(next() % (s.rows + 2)) - 1,
                                  static_cast<int32_t>(next() % (s.cols + 2)) - 1},
                          a, b);
      check(a.row == b.row && a.col <= b.col && b.col <= s.cols);
    } else if (op == 6) {
      rows = 1 + static_cast<int>(next() % 48);
      korvel_resize(t, rows, 1 + static_cast<int>(next() % 160));
    } else if (op == 7) {
      korvel_clear(t);
    } else if (op == 8) {
      korvel_reset(t);
    } else if (op < 12) {
      const KorvelSnapshot v = korvel_view(t, static_cast<int>(next() % 80) - 8);
      check(v.cells != nullptr && v.rows == rows && v.cursor_row >= 0 && v.cursor_row < v.rows);
      check(v.cursor_col >= 0 && v.cursor_col < v.cols);
      check(v.dirty_count == 0 || v.dirty[v.dirty_count - 1].last_row < v.rows);
      check((korvel_input_modes(t) & ~(KORVEL_MODE_APP_CURSOR | KORVEL_MODE_BRACKETED_PASTE)) == 0);
    }
  }
  check_snapshot(korvel_snapshot(t));
  korvel_destroy(t);
  return 0;
}
