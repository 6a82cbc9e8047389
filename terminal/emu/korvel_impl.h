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
#include "terminal/emu/korvel_unicode_tables.h"

namespace korvel::emu {

inline constexpr KorvelCell default_blank() {
  return KorvelCell{0x20, KORVEL_DEFAULT_FG, KORVEL_DEFAULT_BG, 0};
}

// Display width of a code point, the same as the C library's wcwidth in a
// UTF-8 locale: 0 for combining marks and other zero-width characters, 2 for
// East Asian wide characters and emoji presentation, 1 for the rest
// (non-printable code points included, so every value takes a cell).
int char_width_slow(uint32_t c);  // U+20000 and above
inline int char_width(uint32_t c) {
  if (c - 1 < 0x2FF) return 1;  // U+0001..U+02FF: nothing before the combining marks is 0 or 2 wide
  if (c - 0x4E00 < 0x5200 || c - 0xAC00 < 0x2BA4)
    return 2;  // CJK ideographs and Hangul syllables, the bulk of wide text
  if (c >= kWidthPagedLimit) return char_width_slow(c);
  const uint8_t bits =
      kWidthBlocks[(static_cast<uint32_t>(kWidthPage[c >> 8]) << 6) | ((c & 0xff) >> 2)];
  return (bits >> ((c & 3) * 2)) & 3;
}

// The single code point that base followed by the zero-width mark composes
// to (canonical composition, with the mark put in canonical order among the
// ones base already holds), or 0 when there is none.
uint32_t compose(uint32_t base, uint32_t mark);

// Cells are written as two 64-bit words so that a run of cells becomes plain
// wide stores (the record's two padding bytes are written as zero).
static_assert(sizeof(KorvelCell) == 16 && offsetof(KorvelCell, fg) == 4 &&
                  offsetof(KorvelCell, bg) == 8 && offsetof(KorvelCell, attrs) == 12,
              "KorvelCell layout");

inline uint64_t cell_lo(uint32_t cp, uint32_t fg) { return cp | static_cast<uint64_t>(fg) << 32; }
inline uint64_t cell_hi(uint32_t bg, uint16_t attrs) {
  return bg | static_cast<uint64_t>(attrs) << 32;
}

inline void store_cell(KorvelCell* p, uint64_t lo, uint64_t hi) {
  uint64_t w[2] = {lo, hi};
  std::memcpy(p, w, sizeof w);
}

// A double-width character is one unit: when one half is overwritten or cut
// off, the other half must not stay behind as half a glyph. It becomes a blank
// with its own colours.
inline void unpair(KorvelCell& c) {
  c.codepoint = 0x20;
  c.attrs = static_cast<uint16_t>(c.attrs & ~(KORVEL_ATTR_WIDE_LEAD | KORVEL_ATTR_WIDE_TRAIL));
}

inline void fill_cells(KorvelCell* p, size_t n, const KorvelCell& v) {
  const uint64_t lo = cell_lo(v.codepoint, v.fg), hi = cell_hi(v.bg, v.attrs);
  const uint64_t pattern[8] = {lo, hi, lo, hi, lo, hi, lo, hi};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) std::memcpy(p + i, pattern, sizeof pattern);  // vector stores
  for (; i < n; ++i) store_cell(p + i, lo, hi);
}

// Row wrap flags (main screen and scroll-back): the row's text goes on in the
// next row. kWrappedAfterGap: it does so after the row's last cell, a blank
// left behind when a double-width character did not fit there and moved on
// to the next row. That blank is no part of the text, so reflow leaves it out
// rather than turning it into a space in the middle of the line.
inline constexpr uint8_t kWrapped = 1;
inline constexpr uint8_t kWrappedAfterGap = 2;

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
  const KorvelCell* row(int r) const {
    return cells.data() + static_cast<size_t>(row_map[r]) * cols;
  }
  // 0, kWrapped or kWrappedAfterGap (see there).
  uint8_t& wrap_flag(int r) { return wrap[row_map[r]]; }
  uint8_t wrap_flag(int r) const { return wrap[row_map[r]]; }
  KorvelCell erase_blank() const { return KorvelCell{0x20, fg, bg, attrs}; }
  bool region_valid() const {
    return scroll_top >= 0 && scroll_top <= scroll_bottom && scroll_bottom < rows;
  }
};

// Scroll-back lines in a ring of line slots that grows on demand up to the
// limit, so appending a line and dropping the oldest one never moves the
// others.
struct KorvelScrollback {
  std::vector<KorvelCell> cells;  // cap lines x cols
  std::vector<uint8_t> wraps;  // cap entries
  size_t start = 0;  // slot of the oldest line
  size_t count = 0;
  size_t cap = 0;
  size_t limit = 0;
  int cols = 1;

  const KorvelCell* line(size_t i) const {
    return cells.data() + ((start + i) % cap) * static_cast<size_t>(cols);
  }
  uint8_t wrap(size_t i) const { return wraps[(start + i) % cap]; }
  void push(const KorvelCell* row, uint8_t wrap_flag);
  void drop_oldest();
  void clear();
  // Replaces everything with `lines` lines of `new_cols` cells.
  void assign(int new_cols, const KorvelCell* src, const uint8_t* src_wraps, size_t lines);
  void grow();
};

// The byte-stream state machine. It decodes UTF-8, runs C0 controls, and
// collects escape and control sequences by the DEC/ANSI grammar (parameter
// bytes 0x30-0x3F, intermediates 0x20-0x2F, a final byte 0x40-0x7E), so a
// sequence it does not act on is always consumed whole. OSC, DCS, SOS, PM
// and APC strings are swallowed. It drives the screen operations.
struct VtParser {
  enum State : int32_t {
    GROUND = 0,
    ESCAPE = 1,
    CSI = 2,  // parameters of a control sequence
    OSC = 3,
    ESCAPE_INTER = 4,  // intermediates after ESC (character-set designation and the like)
    CSI_INTER = 5,  // intermediates of a control sequence
    CSI_IGNORE = 6,  // a malformed control sequence, consumed up to its final byte
    STRING = 7,  // DCS, SOS, PM or APC body, up to ST
  };
  // Memory stays bounded whatever the input: parameters beyond this count
  // are dropped (no operation looks that far), and replies beyond the cap
  // are dropped until the owner takes them.
  static constexpr int kMaxParams = 256;
  static constexpr size_t kMaxReplies = 64 * 1024;
  // A repeat count larger than this is taken as this (xterm's own bound).
  static constexpr int64_t kMaxRepeat = 65535;

  explicit VtParser(KorvelTerminal& emu) : emulator(emu) {}

  KorvelTerminal& emulator;
  int32_t state = GROUND;
  int32_t params[kMaxParams] = {};
  uint8_t colon[kMaxParams] = {};  // 1 when the parameter is followed by a ':' sub-parameter
  int32_t param_count = 0;
  int64_t current = -1;
  uint8_t prefix = 0;  // '<', '=', '>' or '?' opening the control sequence, else 0
  uint8_t intermediate = 0;  // first intermediate byte of the sequence, 0 for none
  int32_t intermediate_count = 0;
  uint32_t utf8_value = 0;
  int32_t utf8_pending = 0;
  uint64_t bell_count = 0;
  bool osc_escape = false;
  std::string replies;
  int32_t g0 = 0, g1 = 0, shift = 0;
  uint32_t fg = KORVEL_DEFAULT_FG, bg = KORVEL_DEFAULT_BG;
  uint16_t attrs = 0;
  uint32_t saved_fg = KORVEL_DEFAULT_FG, saved_bg = KORVEL_DEFAULT_BG;
  uint16_t saved_attrs = 0;
  int32_t saved_g0 = 0, saved_g1 = 0, saved_shift = 0;

  void feed(const uint8_t* data, size_t len);
  void reset();

 private:
  void byte(uint8_t b);
  void ground_byte(uint8_t b);
  bool execute_c0(uint8_t b);
  void print(uint32_t cp);
  void escape_byte(uint8_t b);
  void escape_dispatch(uint8_t final_byte);
  void csi_byte(uint8_t b);
  void start_sequence();
  void push_param(bool sub);
  void dispatch_csi(uint8_t final_byte);
  void dispatch_private(uint8_t final_byte);
  void soft_reset();
  void full_reset();
  void save_cursor();
  void restore_cursor();
  void restore_pen();  // colours, attributes and character sets saved with the cursor
  void sgr();
  void sgr_group(int first, int count);
  void append_reply(const char* s, size_t n);
  void copy_pen_to_grid();
  bool graphics() const { return (shift ? g1 : g0) == 1; }
  int32_t p(int i) const { return i < param_count ? params[i] : 0; }
};

}  // namespace korvel::emu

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
  bool insert_mode = false;  // IRM: printing shifts the rest of the row right
  bool app_cursor_keys = false;  // DECCKM, offered to the key encoder
  bool bracketed_paste = false;  // mode 2004, offered to paste
  korvel::emu::KorvelGrid main;
  korvel::emu::KorvelGrid alt;
  korvel::emu::KorvelScrollback scrollback;
  std::vector<uint8_t> dirty;  // by screen row
  korvel::emu::VtParser parser;

  // Snapshot bookkeeping. The generation counts every change to the
  // scroll-back's content, so a full scroll-back (whose line count no longer
  // changes) still makes the next snapshot report every row.
  std::vector<KorvelCell> snap_cells;
  std::vector<KorvelDirtyRange> snap_dirty;
  int64_t snap_lines = 0;
  uint64_t snap_generation = 0;
  uint64_t scrollback_generation = 0;
  // Lines that left the scroll-back at its oldest end since creation: the
  // oldest one given up for a new line at the limit, or all of them emptied
  // by ED 3 or a reset. Every such line moves the rows after it up by one.
  uint64_t dropped_lines = 0;
  // Resizes that moved lines to other rows (see korvel_relayouts).
  uint64_t relayouts = 0;
  // Where the last of them put each row: the new row of the text at old row
  // r, for the old rows 0..size-1 (main screen numbering).
  std::vector<int32_t> relayout_rows;
  bool force_full = true;
  int32_t snap_view_offset = -1;  // offset of the last view read, -1 after a full snapshot

  korvel::emu::KorvelGrid& active() { return alt_active ? alt : main; }
  const korvel::emu::KorvelGrid& active() const { return alt_active ? alt : main; }

  // Screen operations driven by the parser.
  void put_char(uint32_t cp) { put_char(cp, korvel::emu::char_width(cp)); }
  void put_char(uint32_t cp, int width);  // width as char_width gives it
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
  void cursor_column(int64_t col);
  void cursor_row_to(int64_t row);
  void back_tab(int64_t n);
  // The character REP repeats: the one just left of the cursor (under it
  // while a wrap is pending), whole for a wide one; 0 at the start of a row.
  // Reading it back from the row keeps the print path free of bookkeeping.
  uint32_t preceding_character() const;
  void scroll_region_up(int64_t n);
  void scroll_region_down(int64_t n);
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
  KorvelSnapshot view(int offset);

 private:
  void wrap_to_next_line(korvel::emu::KorvelGrid& g, uint8_t flag = korvel::emu::kWrapped);
  void scroll_up(korvel::emu::KorvelGrid& g);
  void erase_row(korvel::emu::KorvelGrid& g, int r);
  void erase_cells(korvel::emu::KorvelGrid& g, int r, int from, int to);  // [from, to)
  void mark_rows(int from, int to);  // inclusive
  void default_tabs();
  void reflow_main(int new_rows, int new_cols);
  void crop_alt(int new_rows, int new_cols);
  void push_scrollback(const KorvelCell* row, uint8_t wrap);
  void combine_mark(korvel::emu::KorvelGrid& g, uint32_t mark);
  void report_dirty(int64_t base, int32_t key, int32_t shown);
};
