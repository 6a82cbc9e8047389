#pragma once
// Text read out of a terminal's snapshot by the window: shell prompts and the
// typed line, password prompts, the selection and its text, search matches and
// keyword colours. Pure functions over snapshots and strings; no I/O, no locks.
// A snapshot passed in must stay valid for the call (the caller holds the
// session's lock). Rows are snapshot rows (scroll-back included) unless a
// function says otherwise; positions in strings are byte indices.
//
// Threads: any (the window calls them on the UI thread).

#include <cstdint>
#include <string>
#include <vector>

#include "terminal/emu/korvel_cell.h"
#include "terminal/emu/korvel_term.h"
#include "terminal/emu/word_select.h"

namespace korvel::ui {

// [SECTION] Prompts and the typed line

// White space (space, tab, LF, VT, FF, CR) removed at both ends.
std::string trim_whitespace(const std::string& text);
// Index of the last "$", "#" or "%" followed by a blank; -1 when none.
std::int64_t find_prompt_end(const std::string& line);
// -1 without a prompt end, else prompt end + 2 (at most the line length).
std::int64_t prompt_input_start(const std::string& line);
// The text after the prompt end and its blank; the whole line without one.
std::string strip_prompt(const std::string& line);
// The absolute directory between the first ":" and the prompt end; else empty.
std::string prompt_directory(const std::string& line);

// Appends text without LF, CR or TAB and marks the line valid; any other text
// empties it and clears the flag.
void note_typed_text(std::string& line, bool& valid, const std::string& text);
void clear_typed_line(std::string& line, bool& valid);
// The typed line when valid and it extends the screen's command (or that is
// empty), else the screen's command.
std::string choose_command_line(const std::string& screen_command, const std::string& typed,
                                bool valid);
// The line (the cursor row left of the cursor) ends in a password prompt:
// "password" or "passphrase" in any case, or "密码", then ":" or "：", then
// optional blanks. Filling a password anywhere else would echo it.
bool is_password_prompt(const std::string& line);
// Removes the last UTF-8 character (lead byte and continuation bytes).
void pop_utf8_char(std::string& text);

// [SECTION] Rows as text

// Cells [from, to) of a row as UTF-8: trailing halves skipped, code point 0 as a
// blank, a cell holding a control character, a surrogate or a value past
// U+10FFFF as U+FFFD. Nothing for a row outside the snapshot.
std::string snapshot_row_text(const KorvelSnapshot& snapshot, int row, int from, int to);

// The columns the text takes once the emulator prints it, counted with the
// emulator's own cell widths (korvel_char_width): combining marks take none,
// wide characters two. Malformed bytes count as the U+FFFD the emulator
// prints for them.
std::int32_t terminal_text_columns(const std::string& text);

// [SECTION] Selection

// Geometry of the active pane as last drawn, for the pointer (logical pixels).
struct PaneGeometry {
  float x = 0, y = 0, w = 0, h = 0;
  std::int32_t total_rows = 0;
  std::int32_t screen_rows = 0;
  std::int32_t columns = 0;
  float cell_w = 0, cell_h = 0;
  std::int32_t offset = 0;
};

enum class SelectionUnit : std::int32_t { Character = 0, Word = 1, Line = 2 };

struct TerminalSelection {
  CellPos anchor{0, 0};
  CellPos end{0, 0};
  bool active = false;
  bool dragging = false;
  SelectionUnit unit = SelectionUnit::Character;
  CellPos unit_start{0, 0};
  CellPos unit_end{0, 0};
  // The emulator's dropped-line count (korvel_dropped_lines) the rows above
  // are counted against.
  std::uint64_t dropped = 0;
  // The screen the rows above are rows of (korvel_alternate_screen).
  bool alternate = false;
  // The emulator's resize count (korvel_relayouts) the rows above belong to.
  std::uint64_t relayouts = 0;
  // What the selected cells on the screen held when the selection was made:
  // one fingerprint per row from `watch_row` on (a snapshot row, counted like
  // the ends). Output that rewrites those cells (a clear, a program redrawing
  // its area) leaves the rows holding text that was never selected.
  std::int32_t watch_row = 0;
  std::vector<std::uint64_t> watch;
  // The ends moved since the fingerprints were taken: they are taken anew.
  bool watch_stale = true;
};

struct SelectionRange {
  CellPos start{0, 0};
  CellPos end{0, 0};  // exclusive
  bool empty = true;
};

bool cell_before(CellPos a, CellPos b);
bool cell_equal(CellPos a, CellPos b);
// The cell under a point, rounded to the nearest cell boundary; (0, 0) for an
// undrawn pane.
CellPos cell_at_point(const PaneGeometry& pane, float x, float y);
CellPos clamp_cell_position(const KorvelSnapshot& snapshot, CellPos pos);
void selection_unit_range(const KorvelSnapshot& snapshot, SelectionUnit unit, CellPos pos,
                          CellPos& start, CellPos& end);
SelectionRange selection_range(const KorvelSnapshot& snapshot, CellPos a, CellPos b);
// Rows joined by LF, each without trailing blanks.
std::string selection_text(const KorvelSnapshot& snapshot, CellPos a, CellPos b);
// Press, drag and release of the left button in the pane.
void selection_press(TerminalSelection& sel, const KorvelSnapshot& snapshot, SelectionUnit unit,
                     CellPos pos);
void selection_drag(TerminalSelection& sel, const KorvelSnapshot& snapshot, CellPos pos);
// Moves the selection's rows up by the lines the scroll-back gave up since
// its rows were counted, so that it stays on its text while a full
// scroll-back takes new output; an end whose line is gone goes to the first
// cell. Then counts against `dropped`.
void selection_follow_dropped(TerminalSelection& sel, std::uint64_t dropped);
// Drops the selection when the emulator shows the other screen (main or
// alternate) than the one it was made on: the same rows hold that screen's
// text, which a copy would take. Then belongs to `alternate`.
void selection_follow_screen(TerminalSelection& sel, bool alternate);
// Drops the selection when a resize has laid the lines out anew since its
// rows were counted (korvel_relayouts): a reflowed line takes other rows, and
// the old rows hold parts of other lines, which a copy would take. Then
// counts against `relayouts`.
void selection_follow_relayouts(TerminalSelection& sel, std::uint64_t relayouts);
// Takes the fingerprints of the selected cells of the screen rows in `screen`
// (the bottom view, whose row 0 is snapshot row `base`).
void selection_watch(TerminalSelection& sel, const KorvelSnapshot& screen, std::int32_t base);
// Drops the selection when the selected cells of a row it was made over hold
// other characters now (xterm's rule: writing into the selection ends it).
// Rows that moved up into the scroll-back no longer change and are no longer
// compared. A stale or dragged selection has its fingerprints taken instead:
// what the pointer selects is what the screen shows.
void selection_follow_content(TerminalSelection& sel, const KorvelSnapshot& screen,
                              std::int32_t base);
// All of the above against the emulator's counts and screen now.
void selection_follow_emulator(TerminalSelection& sel, KorvelTerminal* emu);
// Counts the selection's rows against the emulator as it is now.
void selection_count_from(TerminalSelection& sel, KorvelTerminal* emu);
// Selects the rows in view; `offset` is clamped to the scroll-back and written back.
void select_visible_rows(TerminalSelection& sel, const KorvelSnapshot& snapshot,
                         std::int32_t screen_rows, std::int32_t& offset);

// [SECTION] Search

struct TerminalMatch {
  std::int32_t row = 0;
  std::int32_t col = 0;
  // The last cell the matched text covers (inclusive): both halves of a
  // double-width character at its end.
  std::int32_t last_col = 0;
};
// Every occurrence (overlapping ones too) of the query in each row, case
// folded for ASCII only, in reading order.
std::vector<TerminalMatch> find_matches(const KorvelSnapshot& snapshot, const std::string& query);
// The same over every row of the emulator (`total` rows, as korvel_total_rows
// gives them), read a screen at a time through korvel_view so that the rows
// searched stay in the cache instead of being composed into one snapshot.
// Leaves the emulator's view marks changed (the next view reports every row).
std::vector<TerminalMatch> find_matches_in_emulator(KorvelTerminal* emu, int total,
                                                    const std::string& query);
// The index in a new search of the match `index` of `before` once the
// scroll-back gave up `gone` lines at its top: less the matches on those
// lines; 0 when its own line is gone. An index outside `before` is kept.
std::int32_t match_index_after_dropped(const std::vector<TerminalMatch>& before, std::int32_t index,
                                       std::uint64_t gone);

// [SECTION] Keywords

struct KeywordSpan {
  std::int32_t row = 0;
  std::int32_t first_col = 0;
  std::int32_t last_col = 0;  // inclusive
  std::uint32_t color = 0;  // 0xAARRGGBB
};
// Failure, warning and success words, IPv4 addresses and web addresses in the
// rows [first, first + count) of text without a colour of its own.
std::vector<KeywordSpan> keyword_spans(const KorvelSnapshot& snapshot, std::int32_t first,
                                       std::int32_t count);

}  // namespace korvel::ui
