// Screen model: grids, scroll-back, cursor, wrapping, scrolling, erasing,
// inserting and deleting, tab stops and the alternate screen.
#include <algorithm>
#include <cstring>

#include "terminal/emu/korvel_impl.h"

using korvel::emu::cell_hi;
using korvel::emu::cell_lo;
using korvel::emu::char_width;
using korvel::emu::default_blank;
using korvel::emu::fill_cells;
using korvel::emu::KorvelGrid;
using korvel::emu::KorvelScrollback;
using korvel::emu::store_cell;
using korvel::emu::unpair;

namespace korvel::emu {

// Finds the last range whose first code point is not above c, then checks that c also lies within
// its end. The binary search needs kWidthRanges sorted by first and free of overlaps. Code points
// that fall between ranges are one cell wide.
int char_width_slow(uint32_t c) {
  const WidthRange* lo = std::begin(kWidthRanges);
  const WidthRange* hi = std::end(kWidthRanges);
  const WidthRange* r =
      std::upper_bound(lo, hi, c, [](uint32_t v, const WidthRange& x) { return v < x.first; });
  // Here c comes before the first range, and stepping back would leave the table.
  if (r == lo) return 1;
  --r;
  return c <= r->last ? r->width : 1;
}

namespace {

// Canonical combining class of the combining diacritical marks (U+0300 to
// U+036F), the marks Latin and Vietnamese text stacks; 0 for everything else.
int mark_class(uint32_t c) {
  struct Run {
    uint16_t first, last;
    uint8_t cls;
  };
  static constexpr Run kRuns[] = {
      {0x300, 0x314, 230}, {0x315, 0x315, 232}, {0x316, 0x319, 220}, {0x31A, 0x31A, 232},
      {0x31B, 0x31B, 216}, {0x31C, 0x320, 220}, {0x321, 0x322, 202}, {0x323, 0x326, 220},
      {0x327, 0x328, 202}, {0x329, 0x333, 220}, {0x334, 0x338, 1},   {0x339, 0x33C, 220},
      {0x33D, 0x344, 230}, {0x345, 0x345, 240}, {0x346, 0x346, 230}, {0x347, 0x349, 220},
      {0x34A, 0x34C, 230}, {0x34D, 0x34E, 220}, {0x350, 0x352, 230}, {0x353, 0x356, 220},
      {0x357, 0x357, 230}, {0x358, 0x358, 232}, {0x359, 0x35A, 220}, {0x35B, 0x35B, 230},
      {0x35C, 0x35C, 233}, {0x35D, 0x35E, 234}, {0x35F, 0x35F, 233}, {0x360, 0x361, 234},
      {0x362, 0x362, 233}, {0x363, 0x36F, 230},
  };
  // A linear scan is enough for a table this short. A code point between two runs, such as U+034F,
  // falls through to 0, which makes compose give up on reordering.
  for (const Run& r : kRuns)
    if (c >= r.first && c <= r.last) return r.cls;
  return 0;
}

// Binary search for an exact pair, so kCompositions must be sorted by base and then by mark. 0
// stands for "no composed form", and compose passes that meaning on to its callers.
uint32_t compose_pair(uint32_t base, uint32_t mark) {
  const Composition* lo = std::begin(kCompositions);
  const Composition* hi = std::end(kCompositions);
  const Composition* r = std::lower_bound(
      lo, hi, std::pair{base, mark}, [](const Composition& x, std::pair<uint32_t, uint32_t> v) {
        // Orders by base first and by mark only among equal bases, the same order the table has to
        // be in.
        return x.base < v.first || (x.base == v.first && x.mark < v.second);
      });
  return (r != hi && r->base == base && r->mark == mark) ? r->composed : 0;
}

}  // namespace

// Returns the single code point for base followed by mark, or 0 when there is none. It tries
// Hangul arithmetic, then the direct pair, then a reordering of marks, which is the only step that
// scans the whole table.
uint32_t compose(uint32_t base, uint32_t mark) {
  // Hangul: a leading consonant with a vowel, and a syllable without a final
  // consonant with one, compose by arithmetic.
  constexpr uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
  constexpr uint32_t kLCount = 19, kVCount = 21, kTCount = 28, kSCount = 11172;
  // Each leading consonant owns 21 * 28 syllables and each vowel 28 of those. U+1112 with U+1161
  // gives (18 * 21 + 0) * 28 = 10584, so the result is U+AC00 + 0x2958 = U+D558.
  if (base >= kLBase && base < kLBase + kLCount && mark >= kVBase && mark < kVBase + kVCount)
    return kSBase + ((base - kLBase) * kVCount + (mark - kVBase)) * kTCount;
  // Syllables come in groups of 28, and only the first of a group has no final consonant, hence
  // the remainder test. Offset 0 from kTBase means "no final", so the mark must be strictly above
  // it. U+D558 with U+11AB adds 4 and gives U+D55C.
  if (base >= kSBase && base < kSBase + kSCount && (base - kSBase) % kTCount == 0 &&
      mark > kTBase && mark < kTBase + kTCount)
    return base + (mark - kTBase);
  if (const uint32_t c = compose_pair(base, mark)) return c;
  // A mark that sits below arriving after a precomposed letter that carries
  // one above (Vietnamese written with composed vowels and separate tone
  // marks: ê then a dot below) goes before that mark in canonical order: the
  // letter's own base takes the new mark first, then the mark it had.
  const int cls = mark_class(mark);
  // Without a known class there is no order to compare, so the pair stays uncomposed.
  if (cls == 0) return 0;
  // The table is not sorted by composed form, so finding how base was built takes a full scan.
  for (const Composition& x : kCompositions) {
    if (x.composed != base) continue;
    // A mark of equal or higher class stays after the one already there, and the direct lookup has
    // already failed for that order. Only a lower class, such as 220 against 230, may move in
    // front.
    if (cls >= mark_class(x.mark)) return 0;
    // For U+00EA and U+0323 the letter splits into e and U+0302. The dot goes on first, giving
    // U+1EB9, and then the circumflex, giving U+1EC7. If either step has no composed form the
    // result is 0.
    const uint32_t first = compose_pair(x.base, mark);
    return first ? compose_pair(first, x.mark) : 0;
  }
  return 0;
}

}  // namespace korvel::emu

namespace {

// Takes a 64-bit value so that a cursor position plus or minus a large count is clamped before it
// is narrowed to int. lo must not exceed hi.
int clamp_int(int64_t v, int lo, int hi) {
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(v, lo), hi));
}

// Before cells [from, to) of a row are overwritten, blank the halves of wide
// characters that straddle either boundary.
inline void split_wide_at(KorvelCell* r, int cols, int from, int to) {
  // The range starts on a trailing half, so its lead at from - 1 would survive alone. Only the
  // half outside the range is changed here, since the caller replaces the one inside.
  if (from > 0 && (r[from].attrs & KORVEL_ATTR_WIDE_TRAIL) &&
      (r[from - 1].attrs & KORVEL_ATTR_WIDE_LEAD))
    unpair(r[from - 1]);
  // The mirror case: the last cell of the range is a lead, and its trailing half at to would be
  // orphaned. With to equal to cols there is no such cell to look at.
  if (to < cols && (r[to - 1].attrs & KORVEL_ATTR_WIDE_LEAD) &&
      (r[to].attrs & KORVEL_ATTR_WIDE_TRAIL))
    unpair(r[to]);
}

}  // namespace

// Brings the grid to its initial state at the given size: blank cells, home cursor, full-height
// scroll region, default pen and no wrap pending. All earlier content is lost, so rows that are to
// be kept must be copied out first.
void korvel::emu::KorvelGrid::build(int r, int c) {
  rows = r;
  cols = c;
  cells.resize(static_cast<size_t>(r) * c);
  fill_cells(cells.data(), cells.size(), default_blank());
  row_map.resize(r);
  // Screen rows reach their cells through this map, so scrolling and line insertion reorder
  // indices instead of moving cells. It must stay a permutation of 0 to r - 1, or two screen rows
  // would share storage.
  for (int i = 0; i < r; ++i) row_map[i] = i;
  wrap.assign(r, 0);
  cursor_row = cursor_col = 0;
  scroll_top = 0;
  scroll_bottom = r - 1;
  fg = KORVEL_DEFAULT_FG;
  bg = KORVEL_DEFAULT_BG;
  attrs = 0;
  pending_wrap = false;
}

// ---- scroll-back ring ----

void korvel::emu::KorvelScrollback::grow() {
  // Capacity at least doubles from a minimum of 64 and stops at the limit: with a limit of 1000 it
  // goes 64, 128, 256, 512, 1000. Memory is thus taken only as lines arrive.
  size_t want = std::min(limit, std::max<size_t>(64, cap * 2));
  std::vector<KorvelCell> nc(want * static_cast<size_t>(cols));
  std::vector<uint8_t> nw(want);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(nc.data() + i * cols, line(i), sizeof(KorvelCell) * cols);
    nw[i] = wrap(i);
  }
  cells.swap(nc);
  wraps.swap(nw);
  cap = want;
  // The lines were copied oldest first, so the ring no longer wraps around and its oldest line is
  // in slot 0.
  start = 0;
}

// Copies one row of cols cells into the ring together with its wrap flag. Below the limit the ring
// grows, and at the limit the oldest line is overwritten.
void korvel::emu::KorvelScrollback::push(const KorvelCell* row, uint8_t wrap_flag) {
  if (limit == 0) return;
  size_t slot;
  // Growing must come before the slot is chosen. It makes count smaller than cap, so no line is
  // lost, and it gives an empty ring a non-zero cap for the modulo below.
  if (count == cap && cap < limit) grow();
  if (count == cap) {  // full at the limit: the oldest slot takes the new line
    slot = start;
    start = (start + 1) % cap;
  } else {
    // The first free slot after the newest line, wrapping past the end: with cap 64, start 3 and
    // count 61 it is slot 0.
    slot = (start + count) % cap;
    ++count;
  }
  std::memcpy(cells.data() + slot * cols, row, sizeof(KorvelCell) * cols);
  wraps[slot] = wrap_flag;
}

// Only moves the start. The cells stay in place until a later push reuses the slot. The check for
// an empty ring also avoids a modulo by a zero cap.
void korvel::emu::KorvelScrollback::drop_oldest() {
  if (count == 0) return;
  start = (start + 1) % cap;
  --count;
}

// Gives up the storage as well as the lines, but leaves limit and cols as they are, so push can
// fill the ring again from nothing.
void korvel::emu::KorvelScrollback::clear() {
  cells.clear();
  cells.shrink_to_fit();
  wraps.clear();
  wraps.shrink_to_fit();
  start = count = cap = 0;
}

// Replaces the contents with lines packed oldest first, new_cols cells each. The source must not
// lie in this ring's own storage, because clear empties that before the copy. The caller has to
// keep lines within the limit, which is not checked here.
void korvel::emu::KorvelScrollback::assign(int new_cols, const KorvelCell* src,
                                           const uint8_t* src_wraps, size_t lines) {
  clear();
  cols = new_cols;
  if (lines == 0) return;
  // The ring starts exactly full, so the next push either grows it or, at the limit, replaces the
  // oldest line.
  cap = lines;
  cells.assign(src, src + lines * static_cast<size_t>(new_cols));
  wraps.assign(src_wraps, src_wraps + lines);
  count = lines;
}

// ---- emulator screen state ----

KorvelTerminal::KorvelTerminal(int r, int c, int limit)
    : rows(std::max(1, r)),
      cols(std::max(1, c)),
      scrollback_limit(std::max(0, limit)),
      parser(*this) {
  main.build(rows, cols);
  alt.build(rows, cols);
  scrollback.limit = static_cast<size_t>(scrollback_limit);
  scrollback.cols = cols;
  // One flag per screen row, all set so that the first read has everything to report.
  dirty.assign(rows, 1);
  default_tabs();
}

// Puts a stop at every eighth column except column 0: a 20-column screen gets 8 and 16.
void KorvelTerminal::default_tabs() {
  tabs.assign(cols, 0);
  for (int c = 8; c < cols; c += 8) tabs[c] = 1;
}

void KorvelTerminal::mark_all() {
  std::fill(dirty.begin(), dirty.end(), 1);
  default_tabs();
}

// Both ends are inclusive, unlike the cell ranges, and from greater than to marks nothing.
void KorvelTerminal::mark_rows(int from, int to) {
  if (from > to) return;
  std::memset(dirty.data() + from, 1, static_cast<size_t>(to - from + 1));
}

void KorvelTerminal::push_scrollback(const KorvelCell* row, uint8_t wrap) {
  if (scrollback_limit <= 0) return;
  // Counted before the push, because afterwards a ring that has just become full looks the same as
  // one that overwrote a line.
  if (scrollback.count >= scrollback.limit) ++dropped_lines;  // the oldest line gives way
  scrollback.push(row, wrap);
  // At the limit the line count stays the same while the text moves, so report_dirty relies on
  // this number to notice the change.
  ++scrollback_generation;
}

// Blanks a whole row with the grid's current erase cell. No wide character can straddle a full
// row, so no halves need repair. The wrap flag goes too, since no text is left to continue on the
// next row.
void KorvelTerminal::erase_row(KorvelGrid& g, int r) {
  fill_cells(g.row(r), static_cast<size_t>(g.cols), g.erase_blank());
  g.wrap_flag(r) = 0;
  dirty[r] = 1;
}

// Blanks cells from up to but not including to. The wrap flag is left to the caller, as
// erase_in_line does.
void KorvelTerminal::erase_cells(KorvelGrid& g, int r, int from, int to) {
  if (from >= to) return;
  // Has to run before the fill, which would erase the attributes that show where wide characters
  // lie.
  split_wide_at(g.row(r), g.cols, from, to);
  fill_cells(g.row(r) + from, static_cast<size_t>(to - from), g.erase_blank());
  dirty[r] = 1;
}

// Moves the scroll region up one row and leaves the cursor alone. The top row's storage is reused
// as the new blank bottom row.
void KorvelTerminal::scroll_up(KorvelGrid& g) {
  if (!g.region_valid()) return;
  const int top = g.scroll_top, bot = g.scroll_bottom;
  // The top line must be saved before the rotation and erase below destroy it. Only a region
  // covering the whole main screen feeds the scroll-back; lines leaving a partial region or the
  // alternate screen are dropped.
  if (!alt_active && top == 0 && bot == g.rows - 1) push_scrollback(g.row(0), g.wrap_flag(0));
  // For rows 0 to 3 the map 0 1 2 3 becomes 1 2 3 0, so no cells are copied.
  std::rotate(g.row_map.begin() + top, g.row_map.begin() + top + 1, g.row_map.begin() + bot + 1);
  erase_row(g, bot);
  mark_rows(top, bot);
}

void KorvelTerminal::wrap_to_next_line(KorvelGrid& g, uint8_t flag) {
  // The flag must be stored before line_feed, which may push this very row into the scroll-back
  // along with its flag. Wrap flags are recorded on the main screen only.
  if (!alt_active) g.wrap_flag(g.cursor_row) = flag;
  g.cursor_col = 0;
  line_feed();
}

// Moves the cursor down one row in the same column, scrolling when it is on the region's last row.
// It also cancels a pending wrap, so a newline after a full row does not advance twice.
void KorvelTerminal::line_feed() {
  KorvelGrid& g = active();
  g.pending_wrap = false;
  int r = g.cursor_row + 1;
  if (r > g.scroll_bottom) {
    scroll_up(g);
    r = g.scroll_bottom;
  }
  // set_scroll_region stores its bounds unchecked, so the row is limited to the grid here.
  r = std::min(r, g.rows - 1);
  g.cursor_row = r;
  dirty[r] = 1;
}

// The counterpart of line_feed: at the top of the region the rows move down and a blank one comes
// in. Nothing is fetched back from the scroll-back.
void KorvelTerminal::reverse_index() {
  KorvelGrid& g = active();
  g.pending_wrap = false;
  int r = g.cursor_row - 1;
  if (r < g.scroll_top) {
    if (g.region_valid()) {
      const int top = g.scroll_top, bot = g.scroll_bottom;
      // Brings the bottom row's storage to the top: 0 1 2 3 becomes 3 0 1 2. The old bottom line
      // is then erased.
      std::rotate(g.row_map.begin() + top, g.row_map.begin() + bot, g.row_map.begin() + bot + 1);
      erase_row(g, top);
      mark_rows(top, bot);
    }
    r = g.scroll_top;
  }
  r = clamp_int(r, 0, g.rows - 1);
  g.cursor_row = r;
  dirty[r] = 1;
}

// A zero-width character joins the character before the cursor: a cell holds
// one code point, so it shows only when the two have a precomposed form.
void KorvelTerminal::combine_mark(KorvelGrid& g, uint32_t mark) {
  // While a wrap is pending the cursor still stands on the character just written; otherwise that
  // character is one column to the left. At column 0 there is none, and the mark is dropped.
  int col = g.pending_wrap ? g.cursor_col : g.cursor_col - 1;
  if (col < 0) return;
  KorvelCell* r = g.row(g.cursor_row);
  // The code point is stored in the leading half, so step back from the trailing one.
  if ((r[col].attrs & KORVEL_ATTR_WIDE_TRAIL) && col > 0) --col;
  const uint32_t composed = korvel::emu::compose(r[col].codepoint, mark);
  // The composed form must fill as many cells as the character it replaces, because neither the
  // neighbouring cell nor the cursor is adjusted.
  if (composed == 0 || char_width(composed) != (r[col].attrs & KORVEL_ATTR_WIDE_LEAD ? 2 : 1))
    return;
  r[col].codepoint = composed;
  dirty[g.cursor_row] = 1;
}

// Writes a character of width w (0, 1 or 2) at the cursor with the grid's pen. Any wrap happens
// first, then the insert-mode shift, then the write, so the shift acts on the row that receives
// the character.
void KorvelTerminal::put_char(uint32_t c, int w) {
  KorvelGrid& g = active();
  if (w == 0) {
    combine_mark(g, c);
    return;
  }
  // The wrap put off by an earlier character in the last column takes place now that more text has
  // come.
  if (g.pending_wrap) {
    wrap_to_next_line(g);
    g.pending_wrap = false;
  }
  const int cols = g.cols;
  // A wide character cannot be split across rows. On 80 columns with the cursor at 79, cell 79 is
  // blanked and the character goes to columns 0 and 1 of the next row.
  if (w == 2 && g.cursor_col == cols - 1) {
    KorvelCell* r = g.row(g.cursor_row);
    split_wide_at(r, cols, cols - 1, cols);
    r[cols - 1] = g.erase_blank();
    dirty[g.cursor_row] = 1;
    // The separate flag records that the last cell is filler and not text. On a one-column screen
    // the wide character does not fit on the next row either, so the plain flag is used.
    wrap_to_next_line(g, cols > 1 ? korvel::emu::kWrappedAfterGap : korvel::emu::kWrapped);
  }
  if (insert_mode) insert_chars(w);
  // The row is looked up only now, because a wrap above may have scrolled and reordered the row
  // map.
  KorvelCell* r = g.row(g.cursor_row);
  const int col = g.cursor_col;
  const int end = std::min(cols, col + w);
  split_wide_at(r, cols, col, end);
  if (w == 2) {
    r[col] = KorvelCell{c, g.fg, g.bg, static_cast<uint16_t>(g.attrs | KORVEL_ATTR_WIDE_LEAD)};
    // A one-column screen has no room for the trailing half, so the lead stands alone there.
    if (col + 1 < cols)
      r[col + 1] =
          KorvelCell{0, g.fg, g.bg, static_cast<uint16_t>(g.attrs | KORVEL_ATTR_WIDE_TRAIL)};
  } else {
    r[col] = KorvelCell{c, g.fg, g.bg, g.attrs};
  }
  dirty[g.cursor_row] = 1;
  int nc = col + w;
  // The cursor stays on the last column and the wrap waits for the next character. An 80-character
  // line followed by a carriage return and line feed therefore leaves no empty row behind.
  if (nc >= cols) {
    g.cursor_col = cols - 1;
    g.pending_wrap = true;
  } else {
    g.cursor_col = nc;
  }
}

// The plain-text fast path: a run of single-width characters written row
// piece by row piece, with the same wrapping as put_char.
void KorvelTerminal::put_ascii_run(const uint8_t* p, size_t n, const uint32_t* table) {
  // Each character has to shift the rest of the row in this mode, so the run goes through put_char
  // one at a time.
  if (insert_mode) {
    for (size_t i = 0; i < n; ++i) put_char(table[p[i]]);
    return;
  }
  KorvelGrid& g = active();
  const uint32_t fg = g.fg;
  // Background and attributes stay constant during the run, so this half of the cell is built
  // once.
  const uint64_t hi = cell_hi(g.bg, g.attrs);
  const int cols = g.cols;
  while (n > 0) {
    if (g.pending_wrap) {
      wrap_to_next_line(g);
      g.pending_wrap = false;
    }
    const int col = g.cursor_col;
    // The cursor column is below cols, so k is at least 1 and the loop always advances. With 80
    // columns, the cursor at 70 and 100 characters, the pieces are 10, 80 and 10.
    const size_t k = std::min<size_t>(n, static_cast<size_t>(cols - col));
    KorvelCell* r = g.row(g.cursor_row);
    // Only the two ends can cut a wide character; those inside the piece are overwritten whole.
    split_wide_at(r, cols, col, col + static_cast<int>(k));
    KorvelCell* out = r + col;
    for (size_t j = 0; j < k; ++j) store_cell(out + j, cell_lo(table[p[j]], fg), hi);
    dirty[g.cursor_row] = 1;
    const int nc = col + static_cast<int>(k);
    if (nc >= cols) {
      g.cursor_col = cols - 1;
      g.pending_wrap = true;
    } else {
      g.cursor_col = nc;
    }
    p += k;
    n -= k;
  }
}

// Moves the cursor without erasing, and stops at column 0. With a wrap pending at column 79 it
// goes to 78.
void KorvelTerminal::backspace() {
  KorvelGrid& g = active();
  if (g.cursor_col > 0) --g.cursor_col;
  g.pending_wrap = false;
}

void KorvelTerminal::carriage_return() {
  KorvelGrid& g = active();
  g.cursor_col = 0;
  g.pending_wrap = false;
}

void KorvelTerminal::horizontal_tab() {
  KorvelGrid& g = active();
  g.pending_wrap = false;
  // The search starts one column on, so a cursor already on a stop moves to the next. Without a
  // further stop it ends in the last column. The cells passed over are not changed.
  int c = g.cursor_col + 1;
  while (c < g.cols && !tabs[c]) ++c;
  g.cursor_col = std::min(c, g.cols - 1);
}

// Stops at the screen's edge and never scrolls. Like the other cursor moves it cancels a pending
// wrap, so the next character is written at the new position.
void KorvelTerminal::cursor_up(int64_t n) {
  KorvelGrid& g = active();
  g.cursor_row = clamp_int(g.cursor_row - n, 0, g.rows - 1);
  g.pending_wrap = false;
}

void KorvelTerminal::cursor_down(int64_t n) {
  KorvelGrid& g = active();
  g.cursor_row = clamp_int(g.cursor_row + n, 0, g.rows - 1);
  g.pending_wrap = false;
}

void KorvelTerminal::cursor_forward(int64_t n) {
  KorvelGrid& g = active();
  g.cursor_col = clamp_int(g.cursor_col + n, 0, g.cols - 1);
  g.pending_wrap = false;
}

void KorvelTerminal::cursor_back(int64_t n) {
  KorvelGrid& g = active();
  g.cursor_col = clamp_int(g.cursor_col - n, 0, g.cols - 1);
  g.pending_wrap = false;
}

// Row and column count from 0, and values outside the grid go to the nearest edge.
void KorvelTerminal::cursor_position(int64_t row, int64_t col) {
  KorvelGrid& g = active();
  g.cursor_row = clamp_int(row, 0, g.rows - 1);
  g.cursor_col = clamp_int(col, 0, g.cols - 1);
  g.pending_wrap = false;
}

void KorvelTerminal::cursor_column(int64_t col) {
  KorvelGrid& g = active();
  g.cursor_col = clamp_int(col, 0, g.cols - 1);
  g.pending_wrap = false;
}

void KorvelTerminal::cursor_row_to(int64_t row) {
  KorvelGrid& g = active();
  g.cursor_row = clamp_int(row, 0, g.rows - 1);
  g.pending_wrap = false;
}

// Finds the character before the cursor in the same way as combine_mark, and returns 0 when the
// cursor is at the start of a row.
uint32_t KorvelTerminal::preceding_character() const {
  const KorvelGrid& g = active();
  int col = g.pending_wrap ? g.cursor_col : g.cursor_col - 1;
  if (col < 0) return 0;
  const KorvelCell* r = g.row(g.cursor_row);
  if ((r[col].attrs & KORVEL_ATTR_WIDE_TRAIL) && col > 0) --col;
  return r[col].codepoint;
}

void KorvelTerminal::back_tab(int64_t n) {
  KorvelGrid& g = active();
  g.pending_wrap = false;
  int c = g.cursor_col;
  // Each round moves at least one column left, so more than cols rounds cannot matter. With stops
  // at 8 and 16, two rounds from column 20 end at 8.
  for (int64_t k = std::min<int64_t>(n, g.cols); k > 0 && c > 0; --k) {
    --c;
    while (c > 0 && !tabs[c]) --c;
  }
  g.cursor_col = c;
}

// SU: the scroll region moves up n lines as if line feeds were done at its
// bottom (so a whole-screen region on the main screen feeds the scroll-back);
// the cursor stays.
void KorvelTerminal::scroll_region_up(int64_t n) {
  KorvelGrid& g = active();
  if (!g.region_valid()) return;
  // After as many steps as the region has rows it is blank, so a huge count costs no more and
  // cannot flood the scroll-back with empty lines.
  const int64_t k = std::min<int64_t>(n, g.scroll_bottom - g.scroll_top + 1);
  for (int64_t i = 0; i < k; ++i) scroll_up(g);
}

// SD: the scroll region moves down n lines; blank lines come in at its top.
void KorvelTerminal::scroll_region_down(int64_t n) {
  KorvelGrid& g = active();
  if (!g.region_valid()) return;
  const int top = g.scroll_top, bot = g.scroll_bottom;
  // n must not be negative, or the rotation point would lie past the region. For rows 0 to 4 and n
  // = 2 the map becomes 3 4 0 1 2, and rows 0 and 1 are then erased.
  const int k = static_cast<int>(std::min<int64_t>(n, bot - top + 1));
  std::rotate(g.row_map.begin() + top, g.row_map.begin() + (bot + 1 - k),
              g.row_map.begin() + bot + 1);
  for (int r = top; r < top + k; ++r) erase_row(g, r);
  mark_rows(top, bot);
}

// Mode 0 erases from the cursor to the end, 1 from the start through the cursor and 2 the whole
// row; other modes do nothing. The cursor does not move.
void KorvelTerminal::erase_in_line(int mode) {
  KorvelGrid& g = active();
  const int r = g.cursor_row;
  int from, to;
  switch (mode) {
    case 0:
      from = g.cursor_col;
      to = g.cols;
      break;
    case 1:
      from = 0;
      to = g.cursor_col + 1;
      break;
    case 2:
      from = 0;
      to = g.cols;
      break;
    default: return;
  }
  erase_cells(g, r, from, to);
  dirty[r] = 1;
  // Once the end of the row is erased, its text no longer runs on into the next row. An erase that
  // stops earlier keeps the flag.
  if (!alt_active && to >= g.cols) g.wrap_flag(r) = 0;
}

// Modes 0 to 2 blank screen rows and leave the scroll-back alone, while 3 empties the scroll-back
// and leaves the screen alone. The cursor stays in each case.
void KorvelTerminal::erase_in_display(int mode) {
  KorvelGrid& g = active();
  switch (mode) {
    case 0:
      erase_in_line(0);
      for (int r = g.cursor_row + 1; r < g.rows; ++r) erase_row(g, r);
      break;
    case 1:
      for (int r = 0; r < g.cursor_row; ++r) erase_row(g, r);
      erase_in_line(1);
      break;
    case 2:
      for (int r = 0; r < g.rows; ++r) erase_row(g, r);
      break;
    case 3:
      // The count has to be read here and on the next line, before clear sets it to zero.
      if (scrollback.count > 0) ++scrollback_generation;
      dropped_lines += scrollback.count;
      scrollback.clear();
      break;
    default: break;
  }
}

// Blanks up to n cells from the cursor without shifting the rest of the row.
void KorvelTerminal::erase_chars(int64_t n) {
  KorvelGrid& g = active();
  const int to = static_cast<int>(std::min<int64_t>(g.cursor_col + n, g.cols));
  erase_cells(g, g.cursor_row, g.cursor_col, to);
  dirty[g.cursor_row] = 1;
}

// Opens k blank cells at the cursor; the last k cells of the row are lost. put_char uses it in
// insert mode to make room for each character.
void KorvelTerminal::insert_chars(int64_t n) {
  KorvelGrid& g = active();
  const int col = g.cursor_col;
  const int k = static_cast<int>(std::min<int64_t>(n, g.cols - col));
  if (!alt_active) g.wrap_flag(g.cursor_row) = 0;
  KorvelCell* r = g.row(g.cursor_row);
  // Inserting inside a wide character pulls its halves apart, and the shift
  // can push a trailing half off the end of the row: no half may remain.
  if (col > 0 && (r[col].attrs & KORVEL_ATTR_WIDE_TRAIL) &&
      (r[col - 1].attrs & KORVEL_ATTR_WIDE_LEAD)) {
    unpair(r[col - 1]);
    unpair(r[col]);
  }
  // With 10 columns, the cursor at 2 and k = 3, cells 7 to 9 fall off. A lead in cell 6 would move
  // to 9 without its trailing half, so it is unpaired first. When k reaches the row's end nothing
  // is shifted and the test is skipped.
  if (k < g.cols - col && (r[g.cols - k - 1].attrs & KORVEL_ATTR_WIDE_LEAD) &&
      (r[g.cols - k].attrs & KORVEL_ATTR_WIDE_TRAIL))
    unpair(r[g.cols - k - 1]);
  // Source and destination overlap, so memcpy would not do.
  std::memmove(r + col + k, r + col, sizeof(KorvelCell) * static_cast<size_t>(g.cols - col - k));
  fill_cells(r + col, static_cast<size_t>(k), g.erase_blank());
  dirty[g.cursor_row] = 1;
}

void KorvelTerminal::delete_chars(int64_t n) {
  KorvelGrid& g = active();
  const int col = g.cursor_col;
  const int k = static_cast<int>(std::min<int64_t>(n, g.cols - col));
  if (!alt_active) g.wrap_flag(g.cursor_row) = 0;
  KorvelCell* r = g.row(g.cursor_row);
  // The deleted cells disappear, so a half just before or just after them would be left alone.
  // This must happen before the shift, while the pairs are still adjacent.
  split_wide_at(r, g.cols, col, col + k);
  // With 10 columns, the cursor at 2 and k = 3, cells 5 to 9 move to 2 to 6, and 7 to 9 become
  // blank.
  std::memmove(r + col, r + col + k, sizeof(KorvelCell) * static_cast<size_t>(g.cols - col - k));
  fill_cells(r + g.cols - k, static_cast<size_t>(k), g.erase_blank());
  dirty[g.cursor_row] = 1;
}

// Works only with the cursor inside the scroll region and moves the rows from the cursor to the
// region's bottom. Lines pushed out are not kept in the scroll-back.
void KorvelTerminal::insert_lines(int64_t n) {
  KorvelGrid& g = active();
  const int row = g.cursor_row, bot = g.scroll_bottom;
  if (row < g.scroll_top || row > bot) return;
  const int k = static_cast<int>(std::min<int64_t>(n, bot - row + 1));
  // The k rows pushed past the bottom are recycled as the new blank rows.
  std::rotate(g.row_map.begin() + row, g.row_map.begin() + (bot + 1 - k),
              g.row_map.begin() + bot + 1);
  for (int r = row; r < row + k; ++r) erase_row(g, r);
  mark_rows(row, bot);
}

void KorvelTerminal::delete_lines(int64_t n) {
  KorvelGrid& g = active();
  const int row = g.cursor_row, bot = g.scroll_bottom;
  if (row < g.scroll_top || row > bot) return;
  const int k = static_cast<int>(std::min<int64_t>(n, bot - row + 1));
  // For row 1, bot 4 and k = 2 the map 0 1 2 3 4 becomes 0 3 4 1 2. Rows 3 and 4 now hold the
  // deleted lines and are erased. They do not go to the scroll-back.
  std::rotate(g.row_map.begin() + row, g.row_map.begin() + row + k, g.row_map.begin() + bot + 1);
  for (int r = bot + 1 - k; r <= bot; ++r) erase_row(g, r);
  mark_rows(row, bot);
}

// Takes inclusive rows counted from 0 and stores them as given for the active grid only. The
// scrolling methods test region_valid before using them.
void KorvelTerminal::set_scroll_region(int top, int bottom) {
  KorvelGrid& g = active();
  g.scroll_top = top;
  g.scroll_bottom = bottom;
}

void KorvelTerminal::set_tab_stop() { tabs[active().cursor_col] = 1; }
void KorvelTerminal::clear_tab_stop() { tabs[active().cursor_col] = 0; }
void KorvelTerminal::clear_all_tab_stops() { std::fill(tabs.begin(), tabs.end(), 0); }

void KorvelTerminal::enter_alt_screen() {
  // Entering twice must not rebuild the grid, which would wipe what is already shown.
  if (alt_active) return;
  alt_active = true;
  // The alternate screen starts blank on each entry. The main grid is not touched, so its text,
  // cursor and pen are still there on leaving.
  alt.build(rows, cols);
  mark_all();
}

void KorvelTerminal::leave_alt_screen() {
  if (!alt_active) return;
  alt_active = false;
  mark_all();
}

// There is one saved position for both screens, and it holds no colours or attributes.
void KorvelTerminal::save_cursor() {
  const KorvelGrid& g = active();
  saved_row = g.cursor_row;
  saved_col = g.cursor_col;
}

void KorvelTerminal::restore_cursor() {
  KorvelGrid& g = active();
  // The screen may have become smaller since the position was saved.
  g.cursor_row = clamp_int(saved_row, 0, g.rows - 1);
  g.cursor_col = clamp_int(saved_col, 0, g.cols - 1);
  g.pending_wrap = false;
}

void KorvelTerminal::set_pen(uint32_t fg, uint32_t bg, uint16_t attrs) {
  KorvelGrid& g = active();
  g.fg = fg;
  g.bg = bg;
  g.attrs = attrs;
}

// ---- whole-screen operations ----

void KorvelTerminal::clear_into_scrollback() {
  KorvelGrid& g = active();
  auto blank = [](const KorvelCell& c) {
    // A space counts as blank only with the default background and no attributes, so a coloured
    // row is kept as used.
    return (c.codepoint == 0 || c.codepoint == 0x20) && c.bg == KORVEL_DEFAULT_BG && c.attrs == 0;
  };
  int last = g.rows - 1;
  // Trailing blank rows are left out, but rows down to the cursor are always kept. With the cursor
  // on row 5 and text down to row 8, rows 0 to 8 are saved.
  while (last > g.cursor_row) {
    const KorvelCell* p = g.row(last);
    if (!std::all_of(p, p + g.cols, blank)) break;
    --last;
  }
  if (scrollback_limit > 0) {
    // This must come before the builds below, which wipe the grids. Wrap flags are recorded only
    // on the main screen, so rows of the alternate one go in as separate lines.
    for (int r = 0; r <= last; ++r) push_scrollback(g.row(r), alt_active ? 0 : g.wrap_flag(r));
  }
  main.build(rows, cols);
  alt.build(rows, cols);
  alt_active = false;
  cursor_visible = true;
  insert_mode = app_cursor_keys = bracketed_paste = false;
  saved_row = saved_col = 0;
  mark_all();
}

// Unlike clear_into_scrollback, this saves nothing: the old scroll-back lines are added to
// dropped_lines and then discarded.
void KorvelTerminal::reset_screens() {
  main.build(rows, cols);
  alt.build(rows, cols);
  if (scrollback.count > 0) ++scrollback_generation;
  dropped_lines += scrollback.count;
  scrollback.clear();
  // The ring is empty here, so its width can change without converting any lines.
  scrollback.cols = cols;
  alt_active = false;
  cursor_visible = true;
  insert_mode = app_cursor_keys = bracketed_paste = false;
  saved_row = saved_col = 0;
  mark_all();
}
