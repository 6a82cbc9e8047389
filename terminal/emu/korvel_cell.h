// Cell, colour and snapshot records of the terminal emulator. Shared by the
// emulator itself, the terminal session, the window and the grid renderer.
#pragma once

#include <cstdint>

// One character cell. Colours are resolved 0xAARRGGBB values (never palette
// indices), so the default colours and the sixteen palette colours can be
// recognised by value after the fact.
struct KorvelCell {
  uint32_t codepoint;  // U+0020 for a blank; 0 in the trailing half of a wide character
  uint32_t fg;  // 0xAARRGGBB
  uint32_t bg;  // 0xAARRGGBB
  uint16_t attrs;  // KORVEL_ATTR_* bits
};

enum : uint16_t {
  KORVEL_ATTR_BOLD = 0x01,
  KORVEL_ATTR_INVERSE = 0x02,
  KORVEL_ATTR_UNDERLINE = 0x04,
  KORVEL_ATTR_ITALIC = 0x08,
  KORVEL_ATTR_WIDE_LEAD = 0x10,  // leading half of a double-width character
  KORVEL_ATTR_WIDE_TRAIL = 0x20,  // trailing half; its code point is 0
};

inline constexpr uint32_t KORVEL_DEFAULT_FG = 0xff89c299u;
inline constexpr uint32_t KORVEL_DEFAULT_BG = 0xff121615u;

// The sixteen-colour palette (SGR 30-37, 90-97 and their backgrounds, and the
// first sixteen entries of the 256-colour set).
inline constexpr uint32_t KORVEL_PALETTE16[16] = {
    0xff000000u, 0xffcc5555u, 0xff55cc88u, 0xffddcc55u, 0xff5588ddu, 0xffcc66ccu,
    0xff55ccccu, 0xffe5e5e5u, 0xff777777u, 0xffff7777u, 0xff77ff99u, 0xffffdd77u,
    0xff77aaffu, 0xffff77ffu, 0xff77ffffu, 0xffffffffu,
};

// An inclusive range of snapshot rows (numbered as in the snapshot's cell
// array) that changed since the previous snapshot.
struct KorvelDirtyRange {
  int32_t first_row;
  int32_t last_row;
};

// Read-only picture of an emulator, handed out by korvel_snapshot. The
// pointers stay valid until the next korvel_snapshot or korvel_destroy on the
// same handle. All fields zero (null cells) stands for a missing emulator.
struct KorvelSnapshot {
  int32_t rows;  // scroll-back lines plus screen rows (main screen), screen rows (alternate)
  int32_t cols;
  const KorvelCell* cells;  // rows x cols, row by row, oldest scroll-back line first
  int32_t dirty_count;
  const KorvelDirtyRange* dirty;  // ascending, disjoint
  int32_t cursor_row;  // same numbering as the cell array
  int32_t cursor_col;
  int32_t cursor_visible;  // 1 while the cursor is shown
};

// 256-colour value of index n (0xffRRGGBB): palette, 6x6x6 cube, grey ramp.
// Any int is accepted; negative values count as 0.
uint32_t xterm_color_256(int n);
