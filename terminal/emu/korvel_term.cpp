// The handle interface and the snapshot.
#include "terminal/emu/korvel_term.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "terminal/emu/korvel_impl.h"

// Maps a colour index to an opaque 0xAARRGGBB value: 16 palette entries, then a 6 x 6 x 6 cube,
// then a grey ramp. Negative indices count as 0.
uint32_t xterm_color_256(int n) {
  if (n < 0) n = 0;
  if (n < 16) return KORVEL_PALETTE16[n];
  if (n < 232) {
    static constexpr uint32_t kLevels[6] = {0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff};
    // Red changes slowest and blue fastest. For n = 208, d is 192, the levels are 5, 2 and 0, and
    // the colour is 0xffff8700.
    const int d = n - 16;
    return 0xff000000u | kLevels[d / 36] << 16 | kLevels[(d / 6) % 6] << 8 | kLevels[d % 6];
  }
  // The grey ramp's formula continues past 255; unsigned 64-bit arithmetic
  // keeps it defined for every int.
  const uint32_t g = static_cast<uint32_t>((8u + 10u * (static_cast<uint64_t>(n) - 232u)) & 0xffu);
  // n = 244 gives 8 + 10 * 12 = 128, so the colour is 0xff808080.
  return 0xff000000u | g << 16 | g << 8 | g;
}

// Dirty ranges of a read of `shown` rows in which screen row r sits at read
// row r + base. `key` tells which kind of read it is (-1 the full snapshot,
// else the view's offset): after a read of another kind, or when the
// scroll-back changed, every row is reported.
void KorvelTerminal::report_dirty(int64_t base, int32_t key, int32_t shown) {
  if (force_full) {
    mark_all();
    force_full = false;
  }
  snap_dirty.clear();
  // The alternate screen is read without scroll-back, so its line count is 0 here as it is in
  // snapshot and view.
  const int64_t lines = alt_active ? 0 : static_cast<int64_t>(scrollback.count);
  // The count alone misses a line pushed at the limit, where one goes and one comes; the
  // generation catches that. On the alternate screen the scroll-back is not part of the read, so
  // its changes are ignored.
  const bool same = lines == snap_lines &&
                    (alt_active || scrollback_generation == snap_generation) &&
                    key == snap_view_offset;
  if (same) {
    // Screen rows that fall below the part being read are skipped.
    for (int r = 0; r < rows && r + base < shown;) {
      if (!dirty[r]) {
        ++r;
        continue;
      }
      // Adjacent dirty rows merge into one inclusive range. Rows 2 to 4 with a base of 100 become
      // 102 to 104, cut off at the last row shown.
      int e = r;
      while (e + 1 < rows && dirty[e + 1]) ++e;
      snap_dirty.push_back(
          KorvelDirtyRange{static_cast<int32_t>(r + base),
                           static_cast<int32_t>(std::min<int64_t>(e + base, shown - 1))});
      r = e + 1;
    }
  } else if (shown > 0) {
    // Row numbers from the previous read no longer match this one, so the whole read counts as
    // changed.
    snap_dirty.push_back(KorvelDirtyRange{0, shown - 1});
  }
  // Marks of rows below the view are cleared too. They are not lost, because reaching those rows
  // takes another offset, and that reports everything.
  std::fill(dirty.begin(), dirty.end(), 0);
  snap_lines = lines;
  snap_generation = scrollback_generation;
  snap_view_offset = key;
}

// Lays out the scroll-back, oldest line first, and then the screen rows in one buffer. The cost
// grows with the scroll-back, which view avoids.
KorvelSnapshot KorvelTerminal::snapshot() {
  const korvel::emu::KorvelGrid& g = active();
  const size_t cols_sz = static_cast<size_t>(cols);
  const size_t lines = alt_active ? 0 : scrollback.count;
  const size_t total = lines + static_cast<size_t>(rows);
  // This may move the buffer, so cell pointers from an earlier read must not be used afterwards.
  snap_cells.resize(total * cols_sz);
  KorvelCell* out = snap_cells.data();
  if (lines > 0) {
    // The ring holds at most two contiguous pieces.
    const size_t first = std::min(lines, scrollback.cap - scrollback.start);
    // The first piece runs from the oldest line to the end of the storage. With cap 100, start 70
    // and 100 lines it holds 30 lines, and the other 70 follow from slot 0.
    std::memcpy(out, scrollback.line(0), sizeof(KorvelCell) * cols_sz * first);
    if (first < lines)
      std::memcpy(out + first * cols_sz, scrollback.cells.data(),
                  sizeof(KorvelCell) * cols_sz * (lines - first));
    out += lines * cols_sz;
  }
  for (int r = 0; r < rows; ++r)
    std::memcpy(out + r * cols_sz, g.row(r), sizeof(KorvelCell) * cols_sz);

  const int64_t L = static_cast<int64_t>(lines);
  // Screen row 0 sits right below the L scroll-back lines, so the dirty rows are shifted by L,
  // like the cursor row below.
  report_dirty(L, -1, static_cast<int32_t>(total));

  KorvelSnapshot s{};
  s.rows = static_cast<int32_t>(total);
  s.cols = cols;
  s.cells = snap_cells.data();
  s.dirty_count = static_cast<int32_t>(snap_dirty.size());
  s.dirty = snap_dirty.empty() ? nullptr : snap_dirty.data();
  s.cursor_row = static_cast<int32_t>(L + g.cursor_row);
  s.cursor_col = g.cursor_col;
  s.cursor_visible = cursor_visible ? 1 : 0;
  return s;
}

// Fills each view row from the screen or the scroll-back, depending on how far the view is moved
// up. It shares its buffer and dirty marks with snapshot.
KorvelSnapshot KorvelTerminal::view(int offset) {
  const korvel::emu::KorvelGrid& g = active();
  const size_t cols_sz = static_cast<size_t>(cols);
  const size_t lines = alt_active ? 0 : scrollback.count;
  const int off = static_cast<int>(std::clamp<int64_t>(offset, 0, static_cast<int64_t>(lines)));
  snap_cells.resize(static_cast<size_t>(rows) * cols_sz);
  KorvelCell* out = snap_cells.data();
  for (int r = 0; r < rows; ++r) {
    const int src = r - off;  // screen row, or a scroll-back line counted back from the newest
    const KorvelCell* line =
        src >= 0 ? g.row(src) : scrollback.line(lines + static_cast<size_t>(src));
    std::memcpy(out + static_cast<size_t>(r) * cols_sz, line, sizeof(KorvelCell) * cols_sz);
  }
  // The offset serves both as the shift of the screen rows and as the key. It is never negative,
  // so it cannot be mistaken for the snapshot's -1.
  report_dirty(off, off, rows);

  KorvelSnapshot s{};
  s.rows = rows;
  s.cols = cols;
  s.cells = snap_cells.data();
  s.dirty_count = static_cast<int32_t>(snap_dirty.size());
  s.dirty = snap_dirty.empty() ? nullptr : snap_dirty.data();
  // Scrolling up moves the cursor down in the view. With 24 rows, the cursor on row 20 and an
  // offset of 5 it would be on row 25, so it is reported on row 23 and hidden.
  const int crow = g.cursor_row + off;
  s.cursor_row = std::min(crow, rows - 1);
  s.cursor_col = g.cursor_col;
  s.cursor_visible = (cursor_visible && crow < rows) ? 1 : 0;
  return s;
}

KorvelTerminal* korvel_create(int rows, int cols, int scrollback_lines) {
  // A size whose grids cannot be allocated gives no emulator (a null handle,
  // which every operation accepts) rather than an exception through a C-style
  // interface.
  try {
    return new KorvelTerminal(rows, cols, scrollback_lines);
  } catch (const std::bad_alloc&) { return nullptr; } catch (const std::length_error&) {
    return nullptr;
  }
}

void korvel_destroy(KorvelTerminal* term) { delete term; }

void korvel_feed(KorvelTerminal* term, const uint8_t* data, int len) {
  if (!term || !data || len <= 0) return;
  // The parser was built with a reference to the terminal and drives it from here.
  term->parser.feed(data, static_cast<size_t>(len));
}

void korvel_clear(KorvelTerminal* term) {
  if (!term) return;
  term->clear_into_scrollback();
  term->parser.reset();
  term->mark_all();
  term->force_full = true;
}

void korvel_reset(KorvelTerminal* term) {
  if (!term) return;
  term->reset_screens();
  term->parser.reset();
  term->mark_all();
  term->force_full = true;
}

void korvel_resize(KorvelTerminal* term, int rows, int cols) {
  if (!term) return;
  term->resize(std::max(1, rows), std::max(1, cols));
  term->mark_all();
  term->force_full = true;
}

KorvelSnapshot korvel_snapshot(KorvelTerminal* term) {
  if (!term) return KorvelSnapshot{};
  return term->snapshot();
}

KorvelSnapshot korvel_view(KorvelTerminal* term, int offset) {
  if (!term) return KorvelSnapshot{};
  return term->view(offset);
}

int korvel_total_rows(KorvelTerminal* term) {
  if (!term) return 0;
  const size_t lines = term->alt_active ? 0 : term->scrollback.count;
  return term->rows + static_cast<int>(lines);
}

uint64_t korvel_dropped_lines(KorvelTerminal* term) { return term ? term->dropped_lines : 0; }

uint64_t korvel_relayouts(KorvelTerminal* term) { return term ? term->relayouts : 0; }

int korvel_offset_after_relayout(KorvelTerminal* term, int old_offset) {
  if (!term) return 0;
  const std::vector<int32_t>& map = term->relayout_rows;
  // An empty map means that no resize has moved lines yet, so the offset still holds.
  if (map.empty()) return old_offset;
  if (term->alt_active) return 0;
  const int last = static_cast<int>(map.size()) - 1;
  // The map is indexed by old row, counted from the oldest, while the offset counts from the
  // newest. With 124 old rows and an offset of 10 this looks up row 113. Offsets out of range use
  // the first or last entry.
  const int bottom = map[static_cast<size_t>(std::clamp(last - old_offset, 0, last))];
  const int total = term->rows + static_cast<int>(term->scrollback.count);
  // Turns the new row back into a distance from the newest one: row 150 of 224 gives 73. A row at
  // or past the end gives 0.
  return std::max(total - 1 - bottom, 0);
}

int korvel_alternate_screen(KorvelTerminal* term) { return term && term->alt_active ? 1 : 0; }

int korvel_input_modes(KorvelTerminal* term) {
  if (!term) return 0;
  return (term->app_cursor_keys ? KORVEL_MODE_APP_CURSOR : 0) |
         (term->bracketed_paste ? KORVEL_MODE_BRACKETED_PASTE : 0);
}

int korvel_take_replies(KorvelTerminal* term, char* dst, int cap) {
  if (!term || !dst || cap <= 0) return 0;
  std::string& r = term->parser.replies;
  const size_t n = std::min(r.size(), static_cast<size_t>(cap));
  if (n > 0) std::memcpy(dst, r.data(), n);
  r.clear();
  return static_cast<int>(n);
}

int korvel_char_width(uint32_t cp) { return korvel::emu::char_width(cp); }

uint64_t korvel_bell_count(KorvelTerminal* term) { return term ? term->parser.bell_count : 0; }
