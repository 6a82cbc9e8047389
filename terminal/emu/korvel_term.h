// The terminal emulator behind a small C-style handle interface. A byte
// stream goes in through korvel_feed; the screen comes out as a snapshot and
// answers to the host's queries as replies. The emulator has no threads and
// no locks: its owner serialises every call and holds the same lock while it
// reads a snapshot. Every operation accepts a null handle and then does
// nothing (returning 0 or an all-zero snapshot).
#pragma once

#include <cstdint>

#include "terminal/emu/korvel_cell.h"

struct KorvelTerminal;

// rows and cols below 1 become 1; a negative scroll-back limit becomes 0.
KorvelTerminal* korvel_create(int rows, int cols, int scrollback_lines);
void korvel_destroy(KorvelTerminal* term);

// Runs the bytes through the parser; a sequence or UTF-8 character may be
// split over any number of calls. Null data or len <= 0 does nothing.
void korvel_feed(KorvelTerminal* term, const uint8_t* data, int len);

// Moves the used rows of the active screen into the scroll-back and resets
// the screen state and the parser (pending replies are discarded).
void korvel_clear(KorvelTerminal* term);

// Blanks both screens, empties the scroll-back and resets the parser.
void korvel_reset(KorvelTerminal* term);

// Resizes (values below 1 become 1), reflowing the main screen together with
// its scroll-back and cropping the alternate screen.
void korvel_resize(KorvelTerminal* term, int rows, int cols);

// Composes the scroll-back and the screen (or the alternate screen alone)
// into a buffer owned by the emulator and reports the rows that changed.
KorvelSnapshot korvel_snapshot(KorvelTerminal* term);

// Reads only what a window shows: the screen moved up by `offset` lines into
// the scroll-back (clamped to 0..scroll-back lines; the alternate screen has
// no scroll-back), rows x cols cells, so its cost does not grow with the
// scroll-back. Its buffer is the snapshot's: the pointers stay valid until
// the next korvel_snapshot, korvel_view or korvel_destroy. Dirty ranges are
// in view rows and report every row when the offset or the scroll-back
// changed since the last read. The cursor row is in view rows; when the
// cursor lies below the view, cursor_visible is 0 and cursor_row the last row.
// Use either this or korvel_snapshot on one handle: they share the marks.
KorvelSnapshot korvel_view(KorvelTerminal* term, int offset);

// The row count korvel_snapshot would report now (scroll-back lines plus
// screen rows on the main screen, screen rows on the alternate one), without
// building a snapshot: how far a view can scroll back. 0 for a null handle.
int korvel_total_rows(KorvelTerminal* term);

// Lines that have left the scroll-back at its oldest end since creation
// (given up at the scroll-back limit for newer ones, or emptied by ED 3 or
// korvel_reset); never decreases. A row r of a snapshot is row r - d of a
// later one when this count grew by d in between, as long as
// korvel_relayouts stayed the same, so a position kept in snapshot rows can
// follow its text.
uint64_t korvel_dropped_lines(KorvelTerminal* term);

// Resizes since creation that moved lines to other rows; never decreases. A
// change of the column count wraps every line anew, and fewer rows over a
// full scroll-back leave its oldest lines out. A position kept in snapshot
// rows from before such a resize no longer points at its text.
uint64_t korvel_relayouts(KorvelTerminal* term);

// For a view of the main screen `old_offset` lines above its newest row right
// before the last resize counted by korvel_relayouts: the offset that shows
// the same text at the view's bottom now (where the first cell of that row
// went; 0 when its line was left out or the alternate screen is shown).
// `old_offset` itself before any such resize; 0 for a null handle.
int korvel_offset_after_relayout(KorvelTerminal* term, int old_offset);

// 1 while the alternate screen is shown, else 0 (also for a null handle).
// Snapshot rows count from another start on each screen.
int korvel_alternate_screen(KorvelTerminal* term);

// Input modes the host has set, for the key encoder and paste.
enum : int {
  KORVEL_MODE_APP_CURSOR = 0x01,  // DECCKM: cursor keys send ESC O A..D
  KORVEL_MODE_BRACKETED_PASTE = 0x02,  // mode 2004: paste is wrapped in ESC [200~ .. ESC [201~
};
// KORVEL_MODE_* bits; 0 for a null handle. Reset and clear turn them off.
int korvel_input_modes(KorvelTerminal* term);

// Takes every pending reply out of the emulator, copies the first
// min(length, cap) bytes to dst and returns that count; the rest is
// discarded. 0 when dst is null or cap <= 0.
int korvel_take_replies(KorvelTerminal* term, char* dst, int cap);

// The cells a printed code point takes: 0 for a combining mark or another
// zero-width character (it joins the character before it), 2 for a wide one
// (East Asian wide, emoji presentation), else 1. Text laid out in cells
// outside the emulator counts with this, so that it lines up with the screen.
int korvel_char_width(uint32_t cp);

// BEL bytes received outside escape sequences since creation.
uint64_t korvel_bell_count(KorvelTerminal* term);
