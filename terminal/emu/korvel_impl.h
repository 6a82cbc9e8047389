// Inside of the emulator: the grids, the scroll-back ring, the parser and the
// object behind the KorvelTerminal handle. Only the emulator's own sources
// and its tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "terminal/emu/korvel_term.h"

namespace korvel_emu {

inline constexpr KorvelCell default_blank() { return KorvelCell{0x20, KORVEL_DEFAULT_FG, KORVEL_DEFAULT_BG, 0}; }

// Display width of a code point: 2 for the East Asian wide ranges and the
// emoji block, 1 for everything else (there is no zero width).
inline int char_width(uint32_t c) {
  if (c < 0x1100) return 1;
  if (c <= 0x115F) return 2;
  if (c < 0x2E80) return 1;
  if (c <= 0x303E) return 2;
  if (c < 0x3041) return 1;
  if (c <= 0x4DBF) return 2;
  if (c < 0x4E00) return 1;
  if (c <= 0xA4CF) return 2;
  if (c < 0xAC00) return 1;
  if (c <= 0xD7A3) return 2;
  if (c < 0xF900) return 1;
  if (c <= 0xFAFF) return 2;
  if (c >= 0xFE30 && c <= 0xFE4F) return 2;
  if (c >= 0xFF00 && c <= 0xFF60) return 2;
  if (c >= 0xFFE0 && c <= 0xFFE6) return 2;
  if (c >= 0x1F300 && c <= 0x1FAFF) return 2;
  if (c >= 0x20000 && c <= 0x3FFFD) return 2;
  return 1;
}

// Cells are written as two 64-bit words so that a run of cells becomes plain
// wide stores (the record's two padding bytes are written as zero).
static_assert(sizeof(KorvelCell) == 16 && offsetof(KorvelCell, fg) == 4 && offsetof(KorvelCell, bg) == 8 &&
                  offsetof(KorvelCell, attrs) == 12,
              "KorvelCell layout");

inline uint64_t cell_lo(uint32_t cp, uint32_t fg) { return cp | static_cast<uint64_t>(fg) << 32; }
inline uint64_t cell_hi(uint32_t bg, uint16_t attrs) { return bg | static_cast<uint64_t>(attrs) << 32; }

inline void store_cell(KorvelCell* p, uint64_t lo, uint64_t hi) {
  uint64_t w[2] = {lo, hi};
  std::memcpy(p, w, sizeof w);
}

inline void fill_cells(KorvelCell* p, size_t n, const KorvelCell& v) {
  const uint64_t lo = cell_lo(v.codepoint, v.fg), hi = cell_hi(v.bg, v.attrs);
  const uint64_t pattern[8] = {lo, hi, lo, hi, lo, hi, lo, hi};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) std::memcpy(p + i, pattern, sizeof pattern);  // vector stores
  for (; i < n; ++i) store_cell(p + i, lo, hi);
}

}  // namespace korvel_emu

// One screen buffer. Rows are reached through a row map (screen row ->
// storage row) so that scrolling a region moves a few integers instead of
// whole rows of cells. Wrap flags are kept per storage row, so they travel
// with their rows; only the main grid's flags are ever read.
struct KorvelGrid {
  std::vector<KorvelCell> cells;  // storage rows x cols
  int32_t cursor_row = 0;
  int32_t cursor_col = 0;
  int32_t scroll_top = 0;
  int32_t scroll_bottom = 0;
  uint32_t fg = KORVEL_DEFAULT_FG;
  uint32_t bg = KORVEL_DEFAULT_BG;
  uint16_t attrs = 0;
  bool pending_wrap = false;

  int32_t rows = 1;
  int32_t cols = 1;
  std::vector<int32_t> row_map;
  std::vector<uint8_t> wrap;  // by storage row

  // rows x cols default blanks, cursor home, whole-screen region, default
  // colours, no attributes, no pending wrap.
  void build(int r, int c);
  KorvelCell* row(int r) { return cells.data() + static_cast<size_t>(row_map[r]) * cols; }
  const KorvelCell* row(int r) const { return cells.data() + static_cast<size_t>(row_map[r]) * cols; }
  uint8_t& wrap_flag(int r) { return wrap[row_map[r]]; }
  uint8_t wrap_flag(int r) const { return wrap[row_map[r]]; }
  KorvelCell erase_blank() const { return KorvelCell{0x20, fg, bg, attrs}; }
  bool region_valid() const { return scroll_top >= 0 && scroll_top <= scroll_bottom && scroll_bottom < rows; }
};

// Scroll-back lines in a ring of line slots that grows on demand up to the
// limit, so appending a line and dropping the oldest one never moves the
// others.
struct KorvelScrollback {
  std::vector<KorvelCell> cells;  // cap lines x cols
  std::vector<uint8_t> wraps;     // cap entries
  size_t start = 0;               // slot of the oldest line
  size_t count = 0;
  size_t cap = 0;
  size_t limit = 0;
  int cols = 1;

  const KorvelCell* line(size_t i) const { return cells.data() + ((start + i) % cap) * static_cast<size_t>(cols); }
  uint8_t wrap(size_t i) const { return wraps[(start + i) % cap]; }
  void push(const KorvelCell* row, uint8_t wrap_flag);
  void drop_oldest();
  void clear();
  // Replaces everything with `lines` lines of `new_cols` cells.
  void assign(int new_cols, const KorvelCell* src, const uint8_t* src_wraps, size_t lines);
  void grow();
};

// The byte-stream state machine. It decodes UTF-8, runs C0 controls and the
// escape, control and OSC sequences, and drives the screen operations.
struct VtParser {
  enum State : int32_t { GROUND = 0, ESCAPE = 1, CSI = 2, OSC = 3, DESIGNATE = 4 };
  // Memory stays bounded whatever the input: parameters beyond this count
  // are dropped (no operation looks that far), and replies beyond the cap
  // are dropped until the owner takes them.
  static constexpr int kMaxParams = 256;
  static constexpr size_t kMaxReplies = 64 * 1024;

  explicit VtParser(KorvelTerminal& emu) : emulator(emu) {}

  KorvelTerminal& emulator;
  int32_t state = GROUND;
  int32_t params[kMaxParams] = {};
  int32_t param_count = 0;
  int64_t current = -1;
  bool private_flag = false;
  uint32_t utf8_value = 0;
  int32_t utf8_pending = 0;
  uint64_t bell_count = 0;
  bool osc_escape = false;
  std::string replies;
  int32_t g0 = 0, g1 = 0, shift = 0;
  uint8_t intermediate = '(';
  uint32_t fg = KORVEL_DEFAULT_FG, bg = KORVEL_DEFAULT_BG;
  uint16_t attrs = 0;
  uint32_t saved_fg = KORVEL_DEFAULT_FG, saved_bg = KORVEL_DEFAULT_BG;
  uint16_t saved_attrs = 0;
  int32_t saved_g0 = 0, saved_g1 = 0, saved_shift = 0;

  void feed(const uint8_t* data, size_t len);
  void reset();

 private:
  void ground_byte(uint8_t b);
  void print(uint32_t cp);
  void escape_byte(uint8_t b);
  void csi_byte(uint8_t b);
  void push_param();
  void dispatch_csi(uint8_t final_byte);
  void dispatch_private(uint8_t final_byte);
  void sgr();
  void append_reply(const char* s, size_t n);
  void copy_pen_to_grid();
  bool graphics() const { return (shift ? g1 : g0) == 1; }
  int32_t p(int i) const { return i < param_count ? params[i] : 0; }
};

struct KorvelTerminal {
  KorvelTerminal(int rows, int cols, int scrollback_limit);

  int32_t rows;
  int32_t cols;
  int32_t scrollback_limit;
  bool alt_active = false;
  bool cursor_visible = true;
  int32_t saved_row = 0;
  int32_t saved_col = 0;
  std::vector<uint8_t> tabs;
  KorvelGrid main;
  KorvelGrid alt;
  KorvelScrollback scrollback;
  std::vector<uint8_t> dirty;  // by screen row
  VtParser parser;

  // Snapshot bookkeeping. The generation counts every change to the
  // scroll-back's content, so a full scroll-back (whose line count no longer
  // changes) still makes the next snapshot report every row.
  std::vector<KorvelCell> snap_cells;
  std::vector<KorvelDirtyRange> snap_dirty;
  int64_t snap_lines = 0;
  uint64_t snap_generation = 0;
  uint64_t scrollback_generation = 0;
  bool force_full = true;

  KorvelGrid& active() { return alt_active ? alt : main; }
  const KorvelGrid& active() const { return alt_active ? alt : main; }

  // Screen operations driven by the parser.
  void put_char(uint32_t cp);
  void put_ascii_run(const uint8_t* p, size_t n, const uint32_t* table);
  void backspace();
  void carriage_return();
  void horizontal_tab();
  void line_feed();
  void reverse_index();
  void cursor_up(int64_t n);
  void cursor_down(int64_t n);
  void cursor_forward(int64_t n);
  void cursor_back(int64_t n);
  void cursor_position(int64_t row, int64_t col);
  void erase_in_line(int mode);
  void erase_in_display(int mode);
  void erase_chars(int64_t n);
  void insert_chars(int64_t n);
  void delete_chars(int64_t n);
  void insert_lines(int64_t n);
  void delete_lines(int64_t n);
  void set_scroll_region(int top, int bottom);
  void set_tab_stop();
  void clear_tab_stop();
  void clear_all_tab_stops();
  void enter_alt_screen();
  void leave_alt_screen();
  void save_cursor();
  void restore_cursor();
  void set_pen(uint32_t fg, uint32_t bg, uint16_t attrs);

  // Whole-screen operations.
  void mark_all();
  void clear_into_scrollback();
  void reset_screens();
  void resize(int rows, int cols);
  KorvelSnapshot snapshot();

 private:
  void wrap_to_next_line(KorvelGrid& g);
  void scroll_up(KorvelGrid& g);
  void erase_row(KorvelGrid& g, int r);
  void erase_cells(KorvelGrid& g, int r, int from, int to);  // [from, to)
  void mark_rows(int from, int to);                          // inclusive
  void default_tabs();
  void reflow_main(int new_rows, int new_cols);
  void crop_alt(int new_rows, int new_cols);
  void push_scrollback(const KorvelCell* row, uint8_t wrap);
};
