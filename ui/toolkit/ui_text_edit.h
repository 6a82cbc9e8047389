#pragma once
// Editing of one single-line UTF-8 field (search boxes, editor fields, settings
// values, prompts) and drawing of the focused field's content. Offsets are byte
// offsets into the text; the operations keep the caret on code point boundaries.
// Which field has focus and which keys reach it is the window's business.
//
// Threads: UI thread only. Ownership: text and state are the caller's.

#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::ui {

// Caret and selection of one field. The selection is the byte range between
// caret and anchor when anchor >= 0 and differs from caret.
struct TextEditState {
  std::int32_t caret = 0;
  std::int32_t anchor = -1;  // -1: no selection
  std::uint8_t edited = 0;  // set by every change of the text; callers clear it on load
};

// 0 space (NUL, tab, LF, CR, space); 1 word (bytes from 0x80, digits, letters,
// % + - . / : @ _ ~, so paths, hosts, user@host and URLs are one word); 2 other.
int word_byte_class(unsigned char byte);

void text_edit_clamp(TextEditState& state, std::string_view text);
// Erases the selection and puts the caret at its start; false (and no
// selection) when there was none.
bool text_edit_delete_selection(TextEditState& state, std::string& text);
// Deletes the selection, else the code point before the caret.
void text_edit_backspace(TextEditState& state, std::string& text);
// Types text at the caret, replacing the selection. Control characters are
// dropped (digits only: everything but 0-9); text that would make the field
// longer than `max_length` bytes is refused as a whole, the field, caret and
// selection left as they were. With `clear_on_slash`, a "/" typed into a field
// not edited yet replaces its value.
void text_edit_insert(TextEditState& state, std::string& text, std::string_view typed,
                      std::size_t max_length, bool clear_on_slash, bool digits_only);
// Moves the caret one code point (-1 left, +1 right); with `extend` the selection
// grows, without it an existing selection collapses to its edge in the direction.
void text_edit_move_caret(TextEditState& state, std::string_view text, int direction, bool extend);
void text_edit_select_all(TextEditState& state, std::string_view text);
void text_edit_set_caret(TextEditState& state, std::string_view text, std::int64_t offset,
                         bool extend);

// The byte offset nearest to x (the edge of the character under x that is closer).
std::size_t text_index_at_x(FontAtlas& atlas, std::string_view text, float x, bool bold,
                            bool italic, float scale);
// The run of bytes of one word class around `offset` (a click just after a word
// selects that word).
std::pair<std::size_t, std::size_t> word_range_at(std::string_view text, std::size_t offset);

// Draws the focused field's content inside its frame: selection, text scrolled
// so that the caret shows, and the blinking caret; then turns a press on the
// field (registered by the caller under `id`) and its drag into caret and
// selection changes: click places, double click selects words, triple click
// (and in password mode a double click) selects all. Password mode shows one
// bullet per code point. Returns true when the caret or selection changed.
bool draw_text_field(FontAtlas& atlas, UiInput& input, std::uint64_t id, const UiRect& rect,
                     std::string& text, TextEditState& state, PanelList& panels, GlyphList& glyphs,
                     bool password, float scale);

}  // namespace korvel::ui
