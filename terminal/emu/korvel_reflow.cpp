// Resizing: the main screen and its scroll-back are reflowed together, the
// alternate screen is cropped or padded.
#include <algorithm>
#include <cstring>

#include "terminal/emu/korvel_impl.h"

using korvel::emu::default_blank;
using korvel::emu::KorvelGrid;
using korvel::emu::kWrapped;
using korvel::emu::kWrappedAfterGap;

namespace {

inline bool blank_code(const KorvelCell& c) { return c.codepoint == 0 || c.codepoint == 0x20; }

inline bool wide_lead(const KorvelCell& c) {
  return (c.attrs & (KORVEL_ATTR_WIDE_LEAD | KORVEL_ATTR_WIDE_TRAIL)) == KORVEL_ATTR_WIDE_LEAD;
}

// Empty for the length of a line: a blank that shows nothing. A coloured
// background, inverse, underline or a wide half keeps the cell.
inline bool empty_cell(const KorvelCell& c) {
  return blank_code(c) && c.bg == KORVEL_DEFAULT_BG &&
         (c.attrs & (KORVEL_ATTR_INVERSE | KORVEL_ATTR_UNDERLINE | KORVEL_ATTR_WIDE_LEAD |
                     KORVEL_ATTR_WIDE_TRAIL)) == 0;
}

struct Output {
  int cols;
  std::vector<KorvelCell> cells;
  std::vector<uint8_t> wraps;
  size_t lines() const { return wraps.size(); }
  void new_line() {
    cells.resize(cells.size() + static_cast<size_t>(cols), default_blank());
    wraps.push_back(0);
  }
  KorvelCell* line(size_t i) { return cells.data() + i * static_cast<size_t>(cols); }
};

}  // namespace

void KorvelTerminal::resize(int new_rows, int new_cols) {
  if (new_rows == rows && new_cols == cols) return;
  reflow_main(new_rows, new_cols);
  crop_alt(new_rows, new_cols);
  rows = new_rows;
  cols = new_cols;
  dirty.assign(rows, 1);
  default_tabs();
}

void KorvelTerminal::reflow_main(int R2, int C2) {
  KorvelGrid& g = main;
  const int R = g.rows, C = g.cols;
  const size_t L = scrollback.count;

  auto src_line = [&](size_t i) -> const KorvelCell* {
    return i < L ? scrollback.line(i) : g.row(static_cast<int>(i - L));
  };
  auto src_wrap = [&](size_t i) -> uint8_t {
    return i < L ? scrollback.wrap(i) : g.wrap_flag(static_cast<int>(i - L));
  };
  // The last cell of source line i is the blank a double-width character left
  // when it moved on to line i + 1. Checked on the cells as well: text written
  // over that blank later, or a row that no longer starts with the character,
  // keeps the cell.
  auto gap_at_end = [&](size_t i) {
    if (C < 2 || src_wrap(i) != kWrappedAfterGap) return false;
    const KorvelCell& last = src_line(i)[C - 1];
    return blank_code(last) && (last.attrs & KORVEL_ATTR_WIDE_TRAIL) == 0 &&
           wide_lead(src_line(i + 1)[0]);
  };

  // Blank rows below the cursor with no wrap flag are not part of the text.
  const int cur_row = std::clamp(g.cursor_row, 0, R - 1);
  int last_row = R - 1;
  while (last_row > cur_row && g.wrap_flag(last_row) == 0) {
    const KorvelCell* p = g.row(last_row);
    if (!std::all_of(p, p + C, blank_code)) break;
    --last_row;
  }
  const size_t last_src = L + static_cast<size_t>(last_row);
  const size_t cur_src = L + static_cast<size_t>(cur_row);
  const int cur_col = std::clamp(g.cursor_col, 0, C - 1);

  Output out{C2, {}, {}};
  out.cells.reserve(static_cast<size_t>(C2) * (last_src + 1));
  out.wraps.reserve(last_src + 1);
  int64_t mapped_line = 0, mapped_col = 0;
  // The output line that takes the first cell of each source line.
  std::vector<int64_t> row_first(last_src + 1, -1);

  size_t t = 0;
  while (t <= last_src) {
    size_t v = t;
    while (v < last_src && src_wrap(v) != 0) ++v;
    const KorvelCell* lv = src_line(v);
    int tail = C;
    while (tail > 0 && empty_cell(lv[tail - 1])) --tail;
    const int64_t len = static_cast<int64_t>(v - t) * C + tail;
    const bool has_cursor = cur_src >= t && cur_src <= v;
    int64_t k = has_cursor ? static_cast<int64_t>(cur_src - t) * C + cur_col : -1;
    const size_t first_out = out.lines();
    out.new_line();
    int oc = 0;  // the output column after the text's last cell
    if (len > 0) {
      for (int64_t i = 0; i < len; ++i) {
        const size_t line = t + static_cast<size_t>(i / C);
        if (i % C == C - 1 && line < v && gap_at_end(line)) {
          // The character that left this blank follows; the cursor on the
          // blank goes to where that character lands.
          if (i == k) k = i + 1;
          continue;
        }
        const KorvelCell& cell = src_line(line)[i % C];
        if (C2 == 1 && (cell.attrs & KORVEL_ATTR_WIDE_TRAIL)) {
          // One column cannot hold both halves: the leading half stands
          // alone, as it does when such a character is written there.
          if (i == k) {
            mapped_line = static_cast<int64_t>(out.lines()) - 1;
            mapped_col = 0;
          }
          continue;
        }
        if (wide_lead(cell) && oc == C2 - 1 && oc > 0) {
          out.wraps.back() = kWrappedAfterGap;
          out.new_line();
          oc = 0;
        }
        if (oc == C2) {
          out.wraps.back() = kWrapped;
          out.new_line();
          oc = 0;
        }
        if (i == k) {
          mapped_line = static_cast<int64_t>(out.lines()) - 1;
          mapped_col = oc;
        }
        out.line(out.lines() - 1)[oc] = cell;
        ++oc;
        if (row_first[line] < 0) row_first[line] = static_cast<int64_t>(out.lines()) - 1;
      }
    }
    // Source lines past the text of their line sit where their first cell
    // would have gone.
    const int64_t produced = static_cast<int64_t>(out.lines() - first_out);
    for (size_t s = t; s <= v; ++s)
      if (row_first[s] < 0)
        row_first[s] = static_cast<int64_t>(first_out) +
                       std::min<int64_t>(produced - 1, static_cast<int64_t>(s - t) * C / C2);
    if (has_cursor && k >= len) {
      // A cursor past the text (where a prompt waits for input) keeps its
      // distance from the text's end. That end is counted where the text was
      // written: a double-width character moved on to a new line, or a blank
      // one left behind and dropped now, shifts it from k's own column, and
      // the cursor would land on the last character or inside it.
      const int64_t n = static_cast<int64_t>(out.lines() - first_out);
      const int64_t at = (n - 1) * C2 + oc + (k - len);
      const int64_t step = std::min<int64_t>(n - 1, at / C2);
      mapped_line = static_cast<int64_t>(first_out) + step;
      mapped_col = std::min<int64_t>(C2 - 1, at - static_cast<int64_t>(C2) * step);
    }
    t = v + 1;
  }

  // Distribution between the scroll-back and the new screen.
  const size_t N = out.lines();
  const size_t excess = N > static_cast<size_t>(R2) ? N - static_cast<size_t>(R2) : 0;
  const size_t keep = std::min(excess, static_cast<size_t>(scrollback_limit));
  const size_t dropped = excess - keep;
  const bool scrollback_changed = keep != L || dropped > 0 || (C2 != C && L > 0);
  if (C2 != C || dropped > 0) {
    ++relayouts;
    // Old rows (scroll-back and screen) to new ones; a line left out goes to
    // row 0, a blank row below the text stays as far below it.
    const int64_t new_last = static_cast<int64_t>(keep) + R2 - 1;
    relayout_rows.assign(L + static_cast<size_t>(R), 0);
    for (size_t r = 0; r < relayout_rows.size(); ++r) {
      const int64_t at = r <= last_src ? row_first[r] - static_cast<int64_t>(dropped)
                                       : row_first[last_src] - static_cast<int64_t>(dropped) +
                                             static_cast<int64_t>(r - last_src);
      relayout_rows[r] = static_cast<int32_t>(std::clamp<int64_t>(at, 0, new_last));
    }
  }
  scrollback.assign(C2, out.cells.data() + dropped * C2, out.wraps.data() + dropped, keep);
  if (scrollback_changed) ++scrollback_generation;

  const uint32_t fg = g.fg, bg = g.bg;
  const uint16_t at = g.attrs;
  g.build(R2, C2);
  g.fg = fg;
  g.bg = bg;
  g.attrs = at;
  const size_t shown = N - excess;
  for (size_t i = 0; i < shown; ++i) {
    std::memcpy(g.row(static_cast<int>(i)), out.line(excess + i), sizeof(KorvelCell) * C2);
    g.wrap[i] = out.wraps[excess + i];
  }
  g.cursor_row = static_cast<int>(
      std::min<int64_t>(R2 - 1, std::max<int64_t>(0, mapped_line - static_cast<int64_t>(excess))));
  g.cursor_col = static_cast<int>(std::min<int64_t>(C2 - 1, std::max<int64_t>(0, mapped_col)));
}

void KorvelTerminal::crop_alt(int R2, int C2) {
  KorvelGrid& g = alt;
  KorvelGrid n;
  n.build(R2, C2);
  const int rr = std::min(g.rows, R2), cc = std::min(g.cols, C2);
  for (int r = 0; r < rr; ++r) {
    std::memcpy(n.row(r), g.row(r), sizeof(KorvelCell) * cc);
    // A double-width character whose right half fell off the narrower grid
    // would be drawn two cells wide past its right edge.
    KorvelCell& last = n.row(r)[cc - 1];
    if (cc < g.cols && (last.attrs & KORVEL_ATTR_WIDE_LEAD)) korvel::emu::unpair(last);
  }
  n.cursor_row = std::clamp(g.cursor_row, 0, R2 - 1);
  n.cursor_col = std::clamp(g.cursor_col, 0, C2 - 1);
  n.fg = g.fg;
  n.bg = g.bg;
  n.attrs = g.attrs;
  g = std::move(n);
}
