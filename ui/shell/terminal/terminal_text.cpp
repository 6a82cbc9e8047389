/*
 * Turns snapshots and strings into what the window needs for command tracking, selection, search
 * and highlighting. Prompt helpers build on find_prompt_end. Selection state lives in a
 * TerminalSelection owned by the caller: a press or drag sets its ends in snapshot rows, and
 * selection_follow_emulator later shifts or drops them as the emulator's counts and screen change,
 * so selection_text copies what was selected. Search and keyword code flatten a row into bytes and
 * translate byte positions back to columns. Ends of a selection are exclusive, while match and
 * keyword columns are inclusive.
 */
#include "ui/shell/terminal/terminal_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "ui/shell/window_util.h"
#include "ui/toolkit/ui_text.h"

namespace korvel::ui {

// [SECTION] Prompts and the typed line

namespace {

// Takes a plain char and compares directly, so bytes above 127 need no cast and the locale plays
// no part.
bool is_blank_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string trim_whitespace(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_blank_byte(text[b])) ++b;
  while (e > b && is_blank_byte(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Scans from the right, starting at the last but one byte so that the byte after i exists. The
// index is signed: a line of 0 or 1 bytes starts at -2 or -1 and skips the loop. "user@host:/srv$
// ls" gives 14.
std::int64_t find_prompt_end(const std::string& line) {
  for (std::int64_t i = static_cast<std::int64_t>(line.size()) - 2; i >= 0; --i) {
    const char c = line[static_cast<std::size_t>(i)];
    if ((c == '$' || c == '#' || c == '%') && line[static_cast<std::size_t>(i) + 1] == ' ')
      return i;
  }
  return -1;
}

std::int64_t prompt_input_start(const std::string& line) {
  const std::int64_t p = find_prompt_end(line);
  if (p < 0) return -1;
  // The prompt end is at most size - 2, so the result may equal the size: a prompt with nothing
  // typed yields an empty command, not -1.
  return std::min<std::int64_t>(p + 2, static_cast<std::int64_t>(line.size()));
}

std::string strip_prompt(const std::string& line) {
  const std::int64_t start = prompt_input_start(line);
  if (start < 0) return line;
  return line.substr(static_cast<std::size_t>(start));
}

std::string prompt_directory(const std::string& line) {
  const std::int64_t p = find_prompt_end(line);
  if (p < 0 || line.empty()) return {};
  // The search for the colon stops at the prompt end, so a colon in the typed command is not taken
  // for the one before the directory.
  const std::size_t limit = std::min<std::size_t>(line.size() - 1, static_cast<std::size_t>(p));
  std::size_t c = std::string::npos;
  for (std::size_t i = 0; i <= limit; ++i) {
    if (line[i] == ':') {
      c = i;
      break;
    }
  }
  // Nothing lies between the colon and the prompt end. The check also keeps the length computed
  // below from wrapping.
  if (c == std::string::npos || static_cast<std::int64_t>(c) + 1 >= p) return {};
  // For "user@host:/srv$ " the colon is at 9 and the prompt end at 14, so 14 - 9 - 1 = 4 bytes are
  // taken: "/srv".
  std::string dir = line.substr(c + 1, static_cast<std::size_t>(p) - c - 1);
  std::size_t b = 0, e = dir.size();
  while (b < e && std::isspace(static_cast<unsigned char>(dir[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(dir[e - 1]))) --e;
  dir = dir.substr(b, e - b);
  // A relative or abbreviated path such as "~" cannot be resolved from the line alone, so it
  // counts as no directory.
  if (dir.empty() || dir[0] != '/') return {};
  return dir;
}

void note_typed_text(std::string& line, bool& valid, const std::string& text) {
  // One line break or tab anywhere discards the whole piece along with the line so far. The next
  // plain piece starts again from an empty line and sets the flag.
  if (text.find_first_of("\n\r\t") == std::string::npos) {
    line += text;
    valid = true;
  } else {
    line.clear();
    valid = false;
  }
}

void clear_typed_line(std::string& line, bool& valid) {
  line.clear();
  valid = false;
}

std::string choose_command_line(const std::string& screen_command, const std::string& typed,
                                bool valid) {
  // The typed text wins when it continues what the screen shows: screen "git st" and typed "git
  // status" give "git status". Screen "ls -la" and typed "ls" give the screen's text, since the
  // typed line is then the shorter one.
  if (valid &&
      (screen_command.empty() || (typed.size() >= screen_command.size() &&
                                  typed.compare(0, screen_command.size(), screen_command) == 0)))
    return typed;
  return screen_command;
}

// Strips trailing blanks, then exactly one colon, then compares the end of what is left. Without a
// colon the answer is false whatever the words are.
bool is_password_prompt(const std::string& line) {
  std::size_t e = line.size();
  while (e > 0 && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
  std::string head = line.substr(0, e);
  static const std::string kWideColon = "\xEF\xBC\x9A";  // ：
  if (!head.empty() && head.back() == ':') {
    head.pop_back();
  } else if (head.size() >= kWideColon.size() &&
             head.compare(head.size() - kWideColon.size(), kWideColon.size(), kWideColon) == 0) {
    // The wide colon is three bytes in UTF-8, so it has to go as a unit; a single pop_back would
    // leave a broken sequence before the comparison.
    head.resize(head.size() - kWideColon.size());
  } else {
    return false;
  }
  // Compares the tail of head with word byte by byte. Only ASCII bytes of head are lowered, so
  // word must be given in lower case and the Chinese word must match exactly.
  auto ends_with_folded = [&head](const char* word) {
    const std::size_t n = std::strlen(word);
    if (head.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(head[head.size() - n + i]);
      const int folded = c < 128 ? std::tolower(c) : c;
      if (folded != static_cast<unsigned char>(word[i])) return false;
    }
    return true;
  };
  return ends_with_folded("password") || ends_with_folded("passphrase") ||
         ends_with_folded("\xE5\xAF\x86\xE7\xA0\x81");  // 密码
}

void pop_utf8_char(std::string& text) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.back());
    text.pop_back();
    // Continuation bytes have the form 10xxxxxx and keep the loop going; the first other byte is
    // removed too and ends it. For E5 AF 86 that is three removals, for an ASCII letter one.
    if ((c & 0xC0) != 0x80) break;
  }
}

// [SECTION] Rows as text

namespace {

// No bounds check: callers test has_grid and the row and column first. The product is formed in
// size_t so that a long scroll-back does not overflow int.
const KorvelCell* cell_at(const KorvelSnapshot& s, int row, int col) {
  return s.cells + static_cast<std::size_t>(row) * static_cast<std::size_t>(s.cols) +
         static_cast<std::size_t>(col);
}

bool has_grid(const KorvelSnapshot& s) { return s.cells && s.rows > 0 && s.cols > 0; }

// The text of one cell. Output can leave code points in cells that are not
// text: control characters (sent as overlong UTF-8 forms, as C1 controls, or
// DEL), surrogates and values past U+10FFFF. The pane shows nothing or a box
// there, but copied or pasted as they are they would carry a line end, an
// escape or a delete chosen by the remote side into the clipboard and the
// shell. They come out as U+FFFD, as an undecodable byte does on the screen.
std::uint32_t cell_text_code_point(std::uint32_t cp) {
  if (cp == 0) return 0x20;
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return 0xFFFD;
  return cp;
}

}  // namespace

std::string snapshot_row_text(const KorvelSnapshot& snapshot, int row, int from, int to) {
  std::string out;
  if (!has_grid(snapshot) || row < 0 || row >= snapshot.rows) return out;
  // Clamping lets callers pass ranges that reach past the row; an empty or reversed range then
  // simply gives no text.
  from = std::max(from, 0);
  to = std::min(to, snapshot.cols);
  for (int c = from; c < to; ++c) {
    const KorvelCell* cell = cell_at(snapshot, row, c);
    // The leading half has already supplied the character, so the trailing half would only add a
    // stray one.
    if (cell->attrs & KORVEL_ATTR_WIDE_TRAIL) continue;
    append_utf8(out, cell_text_code_point(cell->codepoint));
  }
  return out;
}

std::int32_t terminal_text_columns(const std::string& text) {
  std::int32_t columns = 0;
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    // next_code_point returns the bytes consumed, and the loop relies on that being at least 1 to
    // finish.
    i += next_code_point(text, i, cp);
    columns += korvel_char_width(cp);
  }
  return columns;
}

// [SECTION] Selection

bool cell_before(CellPos a, CellPos b) {
  return a.row < b.row || (a.row == b.row && a.col < b.col);
}

bool cell_equal(CellPos a, CellPos b) { return a.row == b.row && a.col == b.col; }

CellPos cell_at_point(const PaneGeometry& pane, float x, float y) {
  const int k = pane.columns, h = pane.screen_rows;
  // Written as a negated comparison so that a NaN size is refused along with zero and negative
  // ones; the cell sizes below are tested the same way.
  if (!(pane.w > 0) || k <= 0 || h <= 0) return {0, 0};
  const float cw = pane.cell_w > 0 ? pane.cell_w : pane.w / static_cast<float>(k);
  const float ch = pane.cell_h > 0 ? pane.cell_h : pane.h / static_cast<float>(h);
  if (!(cw > 0) || !(ch > 0)) return {0, 0};
  const double line_f = std::floor((y - pane.y) / ch);
  // Adding 0.5 picks the nearest boundary between cells, not the cell itself: 19 pixels into
  // 10-pixel cells gives 2. The column may therefore equal the column count, which is the end of
  // the row.
  const double col_f = std::floor((x - pane.x) / cw + 0.5);
  // Clamped as a double before the cast, because converting a value outside int's range is
  // undefined when the pointer is far from the pane.
  const int line = static_cast<int>(std::clamp(line_f, 0.0, static_cast<double>(h - 1)));
  const int col = static_cast<int>(std::clamp(col_f, 0.0, static_cast<double>(k)));
  return {line + pane.total_rows - pane.offset - h, col};
}

// A position above the grid becomes its very start and one below it the end of the last row,
// whatever the column, so a drag past an edge takes in the whole edge row.
CellPos clamp_cell_position(const KorvelSnapshot& snapshot, CellPos pos) {
  const int k = snapshot.cols, r = snapshot.rows;
  if (k <= 0 || r <= 0 || pos.row < 0) return {0, 0};
  if (pos.row >= r) return {r - 1, k};
  return {pos.row, std::clamp(pos.col, 0, k)};
}

void selection_unit_range(const KorvelSnapshot& snapshot, SelectionUnit unit, CellPos pos,
                          CellPos& start, CellPos& end) {
  switch (unit) {
    case SelectionUnit::Character: start = end = pos; return;
    case SelectionUnit::Word: snapshot_word_range(snapshot, pos, start, end); return;
    case SelectionUnit::Line: {
      const int row = snapshot.rows > 0 ? std::clamp(pos.row, 0, snapshot.rows - 1) : 0;
      start = {row, 0};
      end = {row, snapshot.cols};
      return;
    }
  }
}

// Orders the two ends, which may come in either direction from a drag. Without a grid the default
// range is returned, whose empty flag is set.
SelectionRange selection_range(const KorvelSnapshot& snapshot, CellPos a, CellPos b) {
  SelectionRange r;
  if (!has_grid(snapshot)) return r;
  a = clamp_cell_position(snapshot, a);
  b = clamp_cell_position(snapshot, b);
  r.start = cell_before(b, a) ? b : a;
  r.end = cell_before(b, a) ? a : b;
  r.empty = cell_equal(r.start, r.end);
  return r;
}

std::string selection_text(const KorvelSnapshot& snapshot, CellPos a, CellPos b) {
  const SelectionRange r = selection_range(snapshot, a, b);
  std::string out;
  if (!has_grid(snapshot) || r.empty) return out;
  for (int row = r.start.row; row <= r.end.row; ++row) {
    const int first = row == r.start.row ? r.start.col : 0;
    // Rows between the ends are taken whole; the maximum keeps the range from running backwards.
    const int last = std::max(row == r.end.row ? r.end.col : snapshot.cols, first);
    std::string line = snapshot_row_text(snapshot, row, first, last);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    if (row != r.end.row) out += '\n';
  }
  return out;
}

// Keeps the pressed unit in unit_start and unit_end as the fixed part for later drags. A character
// press leaves both ends equal, so the selection becomes active only once a drag moves the end.
void selection_press(TerminalSelection& sel, const KorvelSnapshot& snapshot, SelectionUnit unit,
                     CellPos pos) {
  sel.watch_stale = true;
  sel.unit = unit;
  selection_unit_range(snapshot, unit, pos, sel.anchor, sel.end);
  sel.unit_start = sel.anchor;
  sel.unit_end = sel.end;
  sel.dragging = true;
  sel.active = !cell_equal(sel.anchor, sel.end);
}

void selection_drag(TerminalSelection& sel, const KorvelSnapshot& snapshot, CellPos pos) {
  sel.watch_stale = true;
  if (sel.unit == SelectionUnit::Character) {
    sel.end = pos;
  } else {
    CellPos s{0, 0}, e{0, 0};
    selection_unit_range(snapshot, sel.unit, pos, s, e);
    // The pressed unit stays selected in both directions by anchoring at its far side. With a
    // pressed word at columns 4 to 8, dragging to a word at 12 to 15 selects 4 to 15, and dragging
    // to one at 0 to 3 selects from 8 back to 0.
    if (cell_before(sel.unit_start, s)) {
      sel.anchor = sel.unit_start;
      sel.end = e;
    } else {
      sel.anchor = sel.unit_end;
      sel.end = s;
    }
  }
  sel.active = !cell_equal(sel.anchor, sel.end);
}

void selection_follow_dropped(TerminalSelection& sel, std::uint64_t dropped) {
  // A count below the kept one is another session's: nothing to follow.
  const std::uint64_t gone = dropped >= sel.dropped ? dropped - sel.dropped : 0;
  // Stored before the early return, so a lower count from another session becomes the new base.
  sel.dropped = dropped;
  if (gone == 0) return;
  for (CellPos* p : {&sel.anchor, &sel.end, &sel.unit_start, &sel.unit_end}) {
    // With 3 lines gone, row 10 becomes 7 and row 2 goes to the first cell. The subtraction cannot
    // go below zero, as rows smaller than gone take the other branch.
    if (static_cast<std::uint64_t>(std::max(p->row, 0)) < gone) *p = CellPos{0, 0};
    else p->row -= static_cast<std::int32_t>(gone);
  }
  // The fingerprinted rows move with the text; rows whose lines are gone
  // leave the front.
  if (static_cast<std::uint64_t>(std::max(sel.watch_row, 0)) < gone) {
    // Fingerprints starting at row 5 with 8 lines gone lose their first 3 entries, and the
    // remaining ones start at row 0.
    const std::uint64_t lost = gone - static_cast<std::uint64_t>(std::max(sel.watch_row, 0));
    sel.watch.erase(sel.watch.begin(),
                    sel.watch.begin() + static_cast<std::ptrdiff_t>(
                                            std::min<std::uint64_t>(lost, sel.watch.size())));
    sel.watch_row = 0;
  } else {
    sel.watch_row -= static_cast<std::int32_t>(gone);
  }
  // When the whole selection was on dropped lines both ends meet at the first cell, and it is no
  // longer active.
  sel.active = sel.active && !cell_equal(sel.anchor, sel.end);
}

// Clears the flags but leaves the ends alone. The new screen is remembered, so a selection made on
// it afterwards survives the next call.
void selection_follow_screen(TerminalSelection& sel, bool alternate) {
  if (sel.alternate == alternate) return;
  sel.alternate = alternate;
  sel.active = false;
  sel.dragging = false;
}

void selection_follow_relayouts(TerminalSelection& sel, std::uint64_t relayouts) {
  if (sel.relayouts == relayouts) return;
  sel.relayouts = relayouts;
  sel.active = false;
  sel.dragging = false;
}

namespace {

// The selected cells [first, last) of one row of `screen`: characters and the
// halves of wide ones, a blank written as 0 or as a space alike. FNV-1a.
std::uint64_t row_fingerprint(const KorvelSnapshot& screen, int line, int first, int last) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Feeds a value in as four bytes, lowest first, so the result does not depend on the machine's
  // byte order.
  auto mix = [&h](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ull;
    }
  };
  for (int c = first; c < last; ++c) {
    const KorvelCell* cell = cell_at(screen, line, c);
    mix(cell->codepoint == 0 ? 0x20u : cell->codepoint);
    // Just the two width flags are taken from the attributes, so a change of colour or style alone
    // does not end the selection.
    mix(cell->attrs & (KORVEL_ATTR_WIDE_LEAD | KORVEL_ATTR_WIDE_TRAIL));
  }
  return h;
}

// The selected columns [first, last) of snapshot row `row` for the ordered ends.
void selected_columns(CellPos start, CellPos end, int row, int cols, int& first, int& last) {
  first = row == start.row ? std::clamp(start.col, 0, cols) : 0;
  last = std::max(row == end.row ? std::clamp(end.col, 0, cols) : cols, first);
}

}  // namespace

// Replaces earlier fingerprints even when nothing is stored: an empty selection, or one wholly
// above the screen, leaves the list empty and so has nothing to compare later.
void selection_watch(TerminalSelection& sel, const KorvelSnapshot& screen, std::int32_t base) {
  sel.watch_stale = false;
  sel.watch.clear();
  sel.watch_row = base;
  if (!has_grid(screen)) return;
  KorvelSnapshot dims = screen;  // only the size is read
  // Pretends the snapshot has all rows, so that selection_range clamps ends counted from the top
  // of the scroll-back. The cells still hold the screen alone and must not be read through dims.
  dims.rows = base + screen.rows;
  const SelectionRange r = selection_range(dims, sel.anchor, sel.end);
  if (r.empty || r.end.row < base) return;
  sel.watch_row = std::max(r.start.row, base);
  for (int row = sel.watch_row; row <= r.end.row; ++row) {
    int first = 0, last = 0;
    selected_columns(r.start, r.end, row, screen.cols, first, last);
    sel.watch.push_back(row_fingerprint(screen, row - base, first, last));
  }
}

void selection_follow_content(TerminalSelection& sel, const KorvelSnapshot& screen,
                              std::int32_t base) {
  if (!sel.active) return;
  if (sel.watch_stale || sel.dragging) {
    selection_watch(sel, screen, base);
    return;
  }
  if (!has_grid(screen)) return;
  KorvelSnapshot dims = screen;
  dims.rows = base + screen.rows;
  // The columns come from the current ends, so these and watch_row must already have been shifted
  // by selection_follow_dropped; otherwise fingerprints would be compared with the wrong rows.
  const SelectionRange r = selection_range(dims, sel.anchor, sel.end);
  for (std::size_t i = 0; i < sel.watch.size(); ++i) {
    const int row = sel.watch_row + static_cast<int>(i);
    if (row < base || row >= base + screen.rows) continue;
    int first = 0, last = 0;
    selected_columns(r.start, r.end, row, screen.cols, first, last);
    if (row_fingerprint(screen, row - base, first, last) != sel.watch[i]) {
      sel.active = false;
      sel.watch.clear();
      return;
    }
  }
}

// The order matters: the dropped lines are applied before the content is compared, since that
// needs rows in today's numbering. An inactive selection returns before the view is taken, yet its
// counts are kept up to date.
void selection_follow_emulator(TerminalSelection& sel, KorvelTerminal* emu) {
  selection_follow_relayouts(sel, korvel_relayouts(emu));
  selection_follow_dropped(sel, korvel_dropped_lines(emu));
  selection_follow_screen(sel, korvel_alternate_screen(emu) != 0);
  if (!sel.active) return;
  const KorvelSnapshot screen = korvel_view(emu, 0);
  // The bottom view ends at the last row, so its first row is the total less its height: 1000 rows
  // and a 24-row screen give a base of 976.
  selection_follow_content(sel, screen, korvel_total_rows(emu) - screen.rows);
}

// Needed when rows are newly numbered against this emulator: with older counts left in place, the
// next selection_follow_emulator would shift or drop the fresh selection.
void selection_count_from(TerminalSelection& sel, KorvelTerminal* emu) {
  sel.dropped = korvel_dropped_lines(emu);
  sel.alternate = korvel_alternate_screen(emu) != 0;
  sel.relayouts = korvel_relayouts(emu);
}

void select_visible_rows(TerminalSelection& sel, const KorvelSnapshot& snapshot,
                         std::int32_t screen_rows, std::int32_t& offset) {
  if (!has_grid(snapshot)) {
    sel.active = false;
    return;
  }
  const int r = snapshot.rows, k = snapshot.cols;
  const int h = std::max(screen_rows, 1);
  // Limits the offset to the rows above the screen; when everything fits on the screen it becomes
  // 0.
  offset = std::clamp(offset, 0, std::max(r - h, 0));
  const int top = std::max(r - offset - h, 0);
  sel.watch_stale = true;
  sel.anchor = {top, 0};
  // With 100 rows, a 24-row screen and an offset of 10, rows 66 to 89 are selected, the last one
  // up to its end.
  sel.end = {std::min(top + h, r) - 1, k};
  sel.active = sel.end.row >= top;
  sel.dragging = false;
}

// [SECTION] Search

std::vector<TerminalMatch> find_matches(const KorvelSnapshot& snapshot, const std::string& query) {
  std::vector<TerminalMatch> out;
  if (query.empty() || !has_grid(snapshot)) return out;
  std::string needle = query;
  // Lowers ASCII bytes only, matching the folding of the row text below; bytes of longer UTF-8
  // sequences must stay as they are to be found.
  for (char& c : needle) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 128) c = static_cast<char>(std::tolower(b));
  }
  std::string text;
  // Holds the cell column of each byte in text, because byte positions and columns part ways at
  // the first non-ASCII character.
  std::vector<std::int32_t> column_of;
  for (int row = 0; row < snapshot.rows; ++row) {
    text.clear();
    column_of.clear();
    const KorvelCell* cells = cell_at(snapshot, row, 0);
    for (int col = 0; col < snapshot.cols; ++col) {
      const KorvelCell& cell = cells[col];
      if (cell.attrs & KORVEL_ATTR_WIDE_TRAIL) continue;
      const std::uint32_t cp = cell.codepoint;
      // ASCII folding by hand: this runs for every cell of the scroll-back.
      if (cp < 128) {
        text += cp == 0 ? ' ' : static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        column_of.push_back(col);
      } else {
        append_utf8(text, cp);
        // Gives all bytes of the character just appended the same column. For "密x" bytes 0 to 2
        // map to column 0 and byte 3 to column 2, the trailing half having been skipped.
        column_of.resize(text.size(), col);
      }
    }
    if (text.size() < needle.size()) continue;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
      // The match ends in the cell of its last byte, and takes in the right
      // half when that cell holds a double-width character: the highlight
      // then covers all the text found, not one cell per character.
      std::int32_t last = column_of[at + needle.size() - 1];
      if ((cells[last].attrs & KORVEL_ATTR_WIDE_LEAD) && last + 1 < snapshot.cols) ++last;
      out.push_back({row, column_of[at], last});
    }
  }
  return out;
}

std::vector<TerminalMatch> find_matches_in_emulator(KorvelTerminal* emu, int total,
                                                    const std::string& query) {
  std::vector<TerminalMatch> out;
  if (!emu || query.empty() || total <= 0) return out;
  // The screen height is the step of the walk; at least 1 keeps it moving forward.
  const int rows = std::max(korvel_view(emu, 0).rows, 1);
  int next = 0;  // the first row not searched yet
  // With 60 rows and a 24-row screen the views start at rows 0, 24 and 36. The last overlaps the
  // second.
  while (next < total) {
    // The view whose first row is `next` (the last one ends at the bottom).
    const int offset = std::max(total - rows - next, 0);
    const KorvelSnapshot view = korvel_view(emu, offset);
    if (!has_grid(view) || view.rows < 1) break;
    const int first = total - view.rows - offset;  // row number of the view's row 0
    for (const TerminalMatch& m : find_matches(view, query)) {
      const int row = m.row + first;
      // Skips rows an overlapping view has already covered, so no match is listed twice and
      // reading order holds.
      if (row >= next) out.push_back({row, m.col, m.last_col});
    }
    next = first + view.rows;
  }
  return out;
}

// Relies on the matches being in row order, as the searches return them: counting stops at the
// first one that survives. For rows 1, 2, 9 and 12 with 5 lines gone, index 3 becomes 1 and index
// 1 becomes 0.
std::int32_t match_index_after_dropped(const std::vector<TerminalMatch>& before, std::int32_t index,
                                       std::uint64_t gone) {
  if (index < 0 || static_cast<std::size_t>(index) >= before.size()) return index;
  std::int32_t left = 0;  // matches on the lines given up
  for (const TerminalMatch& m : before) {
    if (m.row < 0 || static_cast<std::uint64_t>(m.row) >= gone) break;
    ++left;
  }
  return index < left ? 0 : index - left;
}

// [SECTION] Keywords

namespace {

struct Keyword {
  const char* word;
  std::uint32_t color;
};

constexpr std::uint32_t kRed = 0xFFE5484Du, kAmber = 0xFFF5A623u, kGreen = 0xFF3DD68Cu;
constexpr std::uint32_t kAddress = 0xFF52A9FFu;

// Words must be in lower case, as the row text is lowered before the search. Matching is on whole
// words, so "warn" does not also colour part of "warning".
constexpr Keyword kKeywords[] = {
    {"error", kRed},        {"failed", kRed},    {"failure", kRed},     {"fatal", kRed},
    {"denied", kRed},       {"refused", kRed},   {"panic", kRed},       {"exception", kRed},
    {"unreachable", kRed},  {"warning", kAmber}, {"warn", kAmber},      {"timeout", kAmber},
    {"deprecated", kAmber}, {"success", kGreen}, {"succeeded", kGreen}, {"ok", kGreen},
    {"healthy", kGreen},    {"active", kGreen},  {"running", kGreen},   {"passed", kGreen},
    {"up", kGreen},         {"done", kGreen},
};

// Upper case is absent because the text tested has already been lowered.
bool word_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// One number of 1..3 digits at most 255 from `i`; its end in `i`.
bool read_octet(const std::string& t, std::size_t& i) {
  std::size_t n = 0;
  int value = 0;
  // Stopping after three digits keeps the value at 999 or less. A fourth digit stays unread and
  // makes ipv4_end fail, which expects a dot or the end of the number there.
  while (i < t.size() && digit(t[i]) && n < 3) {
    value = value * 10 + (t[i] - '0');
    ++i;
    ++n;
  }
  return n > 0 && value <= 255;
}

// The end (exclusive) of an IPv4 address starting at i, or 0 when there is none.
std::size_t ipv4_end(const std::string& t, std::size_t i) {
  // Works on a copy of the position. Returning 0 can mean "none" because a real address ends past
  // its start.
  std::size_t p = i;
  for (int part = 0; part < 4; ++part) {
    if (!read_octet(t, p)) return 0;
    if (part < 3) {
      if (p >= t.size() || t[p] != '.') return 0;
      ++p;
      if (p >= t.size()) return 0;
    }
  }
  // A further dot or digit means a longer number sequence, so "1.2.3.4.5" yields nothing.
  if (p < t.size() && (t[p] == '.' || digit(t[p]))) return 0;
  if (p + 1 < t.size() && t[p] == ':' && digit(t[p + 1])) {
    std::size_t q = p + 1, n = 0;
    while (q < t.size() && digit(t[q]) && n < 5) {
      ++q;
      ++n;
    }
    p = q;
  }
  return p;
}

}  // namespace

std::vector<KeywordSpan> keyword_spans(const KorvelSnapshot& snapshot, std::int32_t first,
                                       std::int32_t count) {
  std::vector<KeywordSpan> out;
  if (!has_grid(snapshot) || count <= 0) return out;
  // The sum is formed in 64 bits so that a large first or count cannot overflow before it is
  // limited to the snapshot's rows.
  const int end_row =
      static_cast<int>(std::min<std::int64_t>(snapshot.rows, std::int64_t{first} + count));
  std::string t;
  for (int row = std::max(first, 0); row < end_row; ++row) {
    // One byte per cell keeps byte index and column equal, so the positions found below serve as
    // columns unchanged.
    t.assign(static_cast<std::size_t>(snapshot.cols), ' ');
    for (int col = 0; col < snapshot.cols; ++col) {
      const KorvelCell* cell = cell_at(snapshot, row, col);
      // Text the program coloured itself is masked with the byte 1 below, as are non-ASCII
      // characters. That byte matches no keyword, counts as a word boundary and ends a web
      // address.
      const bool plain = cell->fg == 0 || cell->fg == KORVEL_DEFAULT_FG;
      char& b = t[static_cast<std::size_t>(col)];
      if (plain && cell->codepoint >= 32 && cell->codepoint <= 126)
        b = static_cast<char>(std::tolower(static_cast<int>(cell->codepoint)));
      else b = cell->codepoint != 0 ? '\x01' : ' ';
    }
    for (const Keyword& k : kKeywords) {
      const std::size_t n = std::strlen(k.word);
      for (std::size_t at = t.find(k.word); at != std::string::npos; at = t.find(k.word, at + 1)) {
        // Both neighbours must be outside the word: "ok" in "token" fails on the left, "up" in
        // "update" on the right.
        const bool left_ok = at == 0 || !word_byte(t[at - 1]);
        const bool right_ok = at + n >= t.size() || !word_byte(t[at + n]);
        if (left_ok && right_ok)
          out.push_back(
              {row, static_cast<std::int32_t>(at), static_cast<std::int32_t>(at + n - 1), k.color});
      }
    }
    for (std::size_t i = 0; i < t.size();) {
      if (digit(t[i]) && (i == 0 || (!word_byte(t[i - 1]) && t[i - 1] != '.'))) {
        const std::size_t e = ipv4_end(t, i);
        if (e > i) {
          out.push_back(
              {row, static_cast<std::int32_t>(i), static_cast<std::int32_t>(e - 1), kAddress});
          // Continues after the address, so its later numbers are not tested as new starts.
          i = e;
          continue;
        }
      }
      ++i;
    }
    for (std::size_t at = t.find("http"); at != std::string::npos;) {
      std::size_t p = at + 4;
      // Accepts both schemes. p is at most the text's size here, which the compare call below
      // needs to avoid throwing.
      if (p < t.size() && t[p] == 's') ++p;
      // At least one byte of address after "://" (the row's blank padding is none).
      if (t.compare(p, 3, "://") == 0 && p + 3 < t.size() &&
          std::strchr("\x01 \"')>]", t[p + 3]) == nullptr) {
        std::size_t e = at;
        while (e < t.size() && std::strchr("\x01 \"')>]", t[e]) == nullptr) ++e;
        out.push_back(
            {row, static_cast<std::int32_t>(at), static_cast<std::int32_t>(e - 1), kAddress});
        // Resumes after the address, so an "http" inside its path does not produce a second,
        // overlapping span.
        at = t.find("http", e);
      } else {
        at = t.find("http", at + 1);
      }
    }
  }
  return out;
}

}  // namespace korvel::ui
