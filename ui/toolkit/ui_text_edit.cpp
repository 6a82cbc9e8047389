/*
 * Edits a caller-owned UTF-8 string and draws it with its selection and caret. The editing
 * functions share a TextEditState of byte offsets and need no atlas; measuring glyphs comes in
 * only where an x position is turned into an offset or back. Each draw_text_field call clamps the
 * state, draws from it and only then applies a held mouse button, so a caret moved by the mouse
 * shows at the next draw. In password mode that function works on a string of bullets and
 * translates offsets between it and the real text.
 */
#include "ui/toolkit/ui_text_edit.h"

#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_widgets.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvel::ui {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::int32_t length_of(std::string_view text) { return static_cast<std::int32_t>(text.size()); }

bool has_selection(const TextEditState& s) { return s.anchor >= 0 && s.anchor != s.caret; }

// The start of the code point before `offset` (> 0).
std::int32_t step_back(std::string_view text, std::int32_t offset) {
  std::int32_t p = offset - 1;
  while (p > 0 && is_continuation(text[static_cast<std::size_t>(p)])) --p;
  return p;
}

// The start of the code point after the one at `offset` (< length).
std::int32_t step_forward(std::string_view text, std::int32_t offset) {
  std::int32_t p = offset + 1;
  while (p < length_of(text) && is_continuation(text[static_cast<std::size_t>(p)])) ++p;
  return p;
}

// draw_text_field relies on this being three bytes long: it multiplies by 3 to reach a bullet's
// offset and divides by 3 to get its index.
constexpr std::string_view kBullet = "\xE2\x80\xA2";

}  // namespace

int word_byte_class(unsigned char b) {
  // NUL must be caught here, because strchr below also matches the terminator of its string and
  // would make a zero byte a word byte.
  if (b == 0 || b == '\t' || b == '\n' || b == '\r' || b == ' ') return 0;
  if (b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'))
    return 1;
  if (std::strchr("%+-./:@_~", b) != nullptr) return 1;
  return 2;
}

void text_edit_clamp(TextEditState& s, std::string_view text) {
  s.caret = std::clamp(s.caret, 0, length_of(text));
  // Bounded only from above, so that -1 for no selection survives.
  s.anchor = std::min(s.anchor, length_of(text));
}

bool text_edit_delete_selection(TextEditState& s, std::string& text) {
  if (!has_selection(s)) {
    s.anchor = -1;
    return false;
  }
  // Both ends are kept within the text, so a state left over from a longer
  // value can never erase outside it.
  const std::int32_t lo = std::min({s.caret, s.anchor, length_of(text)});
  const std::int32_t hi = std::min(std::max(s.caret, s.anchor), length_of(text));
  // With caret 9, anchor 4 and a length of 6, this erases bytes 4 and 5; with both ends beyond the
  // text, lo equals hi and nothing goes.
  text.erase(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo));
  s.caret = lo;
  s.anchor = -1;
  return true;
}

void text_edit_backspace(TextEditState& s, std::string& text) {
  // Set even when the caret is at 0 and nothing is erased; from then on a typed "/" no longer
  // replaces the value.
  s.edited = 1;
  if (text_edit_delete_selection(s, text)) return;
  text_edit_clamp(s, text);
  if (s.caret == 0) return;
  const std::int32_t from = step_back(text, s.caret);
  text.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(s.caret - from));
  s.caret = from;
}

void text_edit_insert(TextEditState& s, std::string& text, std::string_view typed,
                      std::size_t max_length, bool clear_on_slash, bool digits_only) {
  std::string kept;
  kept.reserve(typed.size());
  for (const char c : typed) {
    // Plain char may be signed; bytes from 0x80 would then be negative and fail the test against
    // 0x20, losing all non-ASCII text.
    const auto b = static_cast<unsigned char>(c);
    if (digits_only ? (b >= '0' && b <= '9') : b >= 0x20) kept += c;
  }
  // Measured before anything changes: text refused for its length leaves the
  // field as it was, or a paste too long would still delete the selection.
  const bool replace_all = clear_on_slash && !s.edited && !typed.empty() && typed.front() == '/';
  std::size_t stays = text.size();
  if (replace_all) {
    stays = 0;
  } else if (has_selection(s)) {
    const std::int32_t lo = std::min({s.caret, s.anchor, length_of(text)});
    const std::int32_t hi = std::min(std::max(s.caret, s.anchor), length_of(text));
    stays -= static_cast<std::size_t>(hi - lo);
  }
  // With a limit of 10 and 3 of 8 bytes selected, 5 stay, so 5 typed bytes fit and 6 are refused.
  // Dropped control characters do not count.
  if (stays + kept.size() > max_length) return;

  if (replace_all) {
    text.clear();
    s.caret = 0;
    s.anchor = -1;
  }
  s.edited = 1;
  text_edit_delete_selection(s, text);
  // Without a selection the call above leaves the caret unchecked, and std::string::insert throws
  // for a position beyond the end.
  s.caret = std::clamp(s.caret, 0, length_of(text));
  text.insert(static_cast<std::size_t>(s.caret), kept);
  s.caret += static_cast<std::int32_t>(kept.size());
}

void text_edit_move_caret(TextEditState& s, std::string_view text, int direction, bool extend) {
  const std::int32_t len = length_of(text);
  text_edit_clamp(s, text);
  if (extend) {
    if (s.anchor < 0) s.anchor = s.caret;
  } else if (has_selection(s)) {
    // The key press is used up by the collapse: from caret 7 and anchor 3, left gives 3 and right
    // gives 7, with no further step.
    s.caret = direction < 0 ? std::min(s.caret, s.anchor) : std::max(s.caret, s.anchor);
    s.anchor = -1;
    return;
  }
  if (direction < 0) {
    if (s.caret > 0) s.caret = step_back(text, s.caret);
  } else if (s.caret < len) {
    s.caret = step_forward(text, s.caret);
  }
  // Extending back onto the anchor ends the selection. An anchor left there would stay behind at
  // the next plain move and open a selection nobody asked for.
  if (extend && s.caret == s.anchor) s.anchor = -1;
}

void text_edit_select_all(TextEditState& s, std::string_view text) {
  if (text.empty()) return;
  s.anchor = 0;
  s.caret = length_of(text);
}

void text_edit_set_caret(TextEditState& s, std::string_view text, std::int64_t offset,
                         bool extend) {
  if (extend) {
    if (s.anchor < 0) s.anchor = s.caret;
  } else {
    s.anchor = -1;
  }
  // Clamped in 64 bits before narrowing, so a huge offset lands on the length instead of wrapping.
  s.caret = static_cast<std::int32_t>(std::clamp<std::int64_t>(offset, 0, length_of(text)));
  if (s.caret == s.anchor) s.anchor = -1;
}

std::size_t text_index_at_x(FontAtlas& atlas, std::string_view text, float x, bool bold,
                            bool italic, float scale) {
  if (x <= 0) return 0;
  float w = 0;
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = next_code_point(text, i, cp);
    const float a = cp == '\n' || cp == '\r' ? 0.0f : glyph_advance(atlas, cp, bold, italic, scale);
    // The middle of each glyph decides. With two advances of 10, x = 4 gives the first character,
    // 5 to 14 the second, and 15 the end.
    if (x < w + a / 2) return i;
    w += a;
    i += n;
  }
  return text.size();
}

std::pair<std::size_t, std::size_t> word_range_at(std::string_view text, std::size_t offset) {
  if (text.empty()) return {0, 0};
  auto cls = [&](std::size_t i) { return word_byte_class(static_cast<unsigned char>(text[i])); };
  std::size_t p = std::min(offset, text.size() - 1);
  // In "ab cd", offset 2 is the space after b, so p moves to 1 and the range is 0 to 2. Between
  // two spaces p stays and the spaces are selected.
  if (cls(p) == 0 && p > 0 && cls(p - 1) != 0) --p;
  const int c = cls(p);
  std::size_t start = p, end = p + 1;
  while (start > 0 && cls(start - 1) == c) --start;
  while (end < text.size() && cls(end) == c) ++end;
  return {start, end};
}

bool draw_text_field(FontAtlas& atlas, UiInput& input, std::uint64_t id, const UiRect& rect,
                     std::string& text, TextEditState& state, PanelList& panels, GlyphList& glyphs,
                     bool password, float scale) {
  text_edit_clamp(state, text);

  // In password mode the display is one bullet (3 bytes) per code point, and
  // `starts` maps bullet k back to the text offset where code point k begins.
  std::string bullets;
  std::vector<std::size_t> starts;
  if (password) {
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
      starts.push_back(i);
      i += next_code_point(text, i, cp);
      bullets += kBullet;
    }
    // The closing entry lets the end of the text map like any other offset: a two-byte character
    // followed by "a" gives 0, 2, 3, and offset 3 becomes bullet 2, display byte 6.
    starts.push_back(text.size());
  }
  const std::string_view display = password ? std::string_view(bullets) : std::string_view(text);
  const std::size_t count = starts.empty() ? 0 : starts.size() - 1;  // code points (password mode)
  auto to_display = [&](std::size_t offset) -> std::size_t {
    if (!password) return offset;
    const auto it = std::lower_bound(starts.begin(), starts.end(), offset);
    return 3 * static_cast<std::size_t>(it == starts.end() ? count : it - starts.begin());
  };

  const float x0 = rect.x + 12, avail = rect.w - 24;

  // Show the end of the text unless the caret lies before that part.
  const std::size_t tail = fit_text_tail(atlas, display, avail, false, false, scale).size();
  const std::size_t caret_display = to_display(static_cast<std::size_t>(state.caret));
  // With 20 display bytes of which the last 8 fit, drawing starts at 12; a caret at 5 pulls the
  // start back to 5 and stands at the left edge.
  const std::size_t start = std::min(display.size() - tail, caret_display);

  // The longest run from `start` that fits.
  std::string_view visible = display.substr(start);
  {
    float sum = 0;
    std::size_t fit = 0;
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < visible.size();) {
      i += next_code_point(visible, i, cp);
      if (cp != '\n' && cp != '\r') sum += glyph_advance(atlas, cp, false, false, scale);
      if (sum > avail) break;
      fit = i;
    }
    visible = visible.substr(0, fit);
  }
  // Offsets scrolled out on the left map to the left edge and those past the visible run to its
  // end, so a partly hidden selection is drawn just over the part that shows.
  auto x_of = [&](std::size_t o) {
    if (o <= start) return x0;
    const std::size_t bytes = utf8_floor(visible, std::min(o - start, visible.size()));
    return x0 + measure_text(atlas, visible.substr(0, bytes), false, false, scale);
  };

  if (has_selection(state)) {
    const float xs =
        x_of(to_display(static_cast<std::size_t>(std::min(state.caret, state.anchor))));
    const float xe =
        x_of(to_display(static_cast<std::size_t>(std::max(state.caret, state.anchor))));
    if (xs < xe)
      panels.push_back(make_panel(xs, rect.y + rect.h / 2 - 10, xe - xs, 20, 2,
                                  with_alpha(palette(UiRole::accent), 0.25f)));
  }
  draw_text_in_box(atlas, visible, x0, rect.y, avail, rect.h, palette(UiRole::text_primary), glyphs,
                   TextAlign::Left, 0, false, false, scale);
  draw_text_caret(panels, {x_of(caret_display) + 1, rect.y + rect.h / 2 - 9, 2, 18}, 1);

  if (!input.enabled || input.active_id != id || !input.held) return false;
  const TextEditState before = state;
  std::size_t o =
      text_index_at_x(atlas, visible, input.frame_input.mouse_x - x0, false, false, scale) + start;
  // The index is capped at count, the closing entry, which exists even for an empty text.
  if (password) o = starts[std::min(count, o / 3)];
  const bool press = input.frame_input.pressed != 0;
  if (input.press_triple || (password && input.press_double)) {
    text_edit_select_all(state, text);
  } else if (input.press_double) {
    // A password double click was taken by the branch above, so here o is an offset into the real
    // text.
    const auto [word_start, word_end] = word_range_at(text, o);
    if (press) {
      state.anchor = static_cast<std::int32_t>(word_start);
      state.caret = static_cast<std::int32_t>(word_end);
    } else if (state.anchor >= 0) {
      state.caret = static_cast<std::int32_t>(
          o < static_cast<std::size_t>(state.anchor) ? word_start : word_end);
    }
  } else {
    // The press drops the old selection and places the caret; later frames of the same hold extend
    // from there. A still mouse selects nothing, as the caret then equals the anchor.
    text_edit_set_caret(state, text, static_cast<std::int64_t>(o), !press);
  }
  return state.caret != before.caret || state.anchor != before.anchor;
}

}  // namespace korvel::ui
