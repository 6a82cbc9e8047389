/*
 * Runs the one-line field at the top of a file pane, which serves either as a path editor with
 * recent-path suggestions or as a find-by-name box. Both uses share the text, caret and anchor in
 * UiShellState, and pane_find_active tells them apart; pane_path_popover holds the pane's side, or
 * -1 when closed. A search goes in two steps: build_pane_find_query() prepares a query for one
 * side, and finish_pane_find() takes the table's result for that same side and keeps it for the
 * next drawing. Choosing a suggestion does not change the path here but leaves it as a pending
 * request.
 */
#include "ui/screens/pane_path_field.h"

#include <algorithm>

#include "ui/screens/file_page_style.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_text_edit.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;

namespace {

constexpr std::uint64_t kBackdrop = 0x7400000001ull;
constexpr std::uint64_t kBox = 0x7400000002ull;
// Base of the row ids: row j uses kSuggestion + j. The list has at most 6 rows, so the ids stay
// clear of the two above.
constexpr std::uint64_t kSuggestion = 0x7400000100ull;

}  // namespace

// Side 0 is the local pane, any other value the remote one. Find mode is switched off first,
// because it would otherwise treat the path as a name to search for. The caret starts at the end
// with nothing selected.
void open_pane_path_editor(UiShellModel& model, std::int32_t side) {
  UiShellState& s = model.state;
  model.pane_find_active = false;
  s.pane_path_popover = side;
  s.pane_field_text = side == 0 ? s.local_path : s.remote_path;
  s.pane_field_caret = static_cast<std::int32_t>(s.pane_field_text.size());
  s.pane_field_anchor = -1;
  model.path_edit_touched = false;
}

// Fills at most one of the two queries and returns its side, or -1 when there is nothing to search
// for. Requests are used up by the call, so it should run once per frame.
std::int32_t build_pane_find_query(UiShellModel& model, PaneFindQuery (&queries)[2]) {
  UiShellState& s = model.state;
  std::int32_t side = -1;
  const bool find_mode = model.pane_find_active && s.pane_path_popover >= 0;
  if (find_mode) {
    // New text starts a fresh search; submitting unchanged text asks for the next one. Typing
    // "log" gives a query with the last flag false, and submitting it again gives the flag true.
    // When both happen in one frame, the change wins. Empty text clears the no-match state and
    // makes no query.
    const bool changed = s.pane_field_text != model.pane_find_text;
    if (changed || model.pane_find_submitted) {
      const bool again = !changed && model.pane_find_submitted;
      model.pane_find_text = s.pane_field_text;
      model.pane_find_no_match = false;
      if (!s.pane_field_text.empty()) {
        side = s.pane_path_popover;
        queries[side] = {s.pane_field_text, false, again};
      }
    }
    model.pane_find_submitted = false;
  } else if (model.type_ahead_letter != 0) {
    side = s.active_pane == 0 ? 0 : 1;
    queries[side] = {std::string(1, static_cast<char>(model.type_ahead_letter)), true, true};
  }
  // Cleared in find mode as well, so a letter left over from then cannot start a search after the
  // field closes.
  model.type_ahead_letter = 0;
  return side;
}

void finish_pane_find(UiShellModel& model, std::int32_t query_side,
                      const FileTableResult (&results)[2]) {
  // Without a query this frame the earlier answer stands, so "No matches" stays up until the text
  // changes or a search succeeds.
  if (model.pane_find_active && model.state.pane_path_popover >= 0 && query_side >= 0)
    model.pane_find_no_match = !results[query_side].found;
}

std::vector<std::string> pane_path_suggestions(const UiShellModel& model, std::int32_t side) {
  const UiShellState& s = model.state;
  const std::vector<std::string>& recent = side == 0 ? s.local_recent_paths : s.remote_recent_paths;
  const std::string& current = side == 0 ? s.local_path : s.remote_path;
  // A field that still holds the current path has not been edited, so the recent paths are offered
  // unfiltered; filtering by it would hide nearly all of them. Once edited, the text must occur
  // somewhere in the path, with matching case.
  const bool filter = !s.pane_field_text.empty() && s.pane_field_text != current;
  std::vector<std::string> out;
  for (const std::string& path : recent) {
    if (path == current) continue;
    if (filter && path.find(s.pane_field_text) == std::string::npos) continue;
    out.push_back(path);
    if (out.size() == 6) break;
  }
  return out;
}

// Offsets are bytes into the UTF-8 text. They are clamped to its length but not moved to a
// character boundary, so the caller has to pass one.
void move_pane_field_caret(UiShellModel& model, std::int32_t offset, bool extend) {
  UiShellState& s = model.state;
  if (s.pane_path_popover < 0) return;
  const std::int32_t caret =
      std::clamp(offset, 0, static_cast<std::int32_t>(s.pane_field_text.size()));
  // The anchor is the fixed end of the selection and -1 means none. Extending from caret 3 to 7
  // sets the anchor to 3; extending back to 3 makes the selection empty, and the last step resets
  // the anchor to -1.
  if (extend) {
    if (s.pane_field_anchor < 0) s.pane_field_anchor = s.pane_field_caret;
  } else {
    s.pane_field_anchor = -1;
  }
  s.pane_field_caret = caret;
  if (s.pane_field_anchor == caret) s.pane_field_anchor = -1;
}

void draw_pane_path_field(UiShellModel& model, const UiRect& pane, render::FontAtlas& font,
                          PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  const std::int32_t side = s.pane_path_popover;
  UiInput& in = model.input;
  // With an overlay open the field is still drawn but takes no input.
  UiInputEnabledGuard guard(in, !model.overlay_open);
  push_layer_break(model.layer_breaks, panels, glyphs);
  const float x = pane.x, y = pane.y, w = pane.w;
  // Reaches far beyond the pane, so a click elsewhere in the window can close the field. The box
  // is then cut out of it, so clicks in the text do not.
  in.interact(kBackdrop, {-5000, -5000, 10000, 10000}, false, false, UiCursor::Arrow);
  panels.push_back(make_panel(x, y, w, 46, 0, surface()));
  const UiRect box{x + 8, y + 7, w - 16, 32};
  in.cover_backdrop(kBackdrop, box);
  const UiWidgetState st = in.interact(kBox, box, false, false, UiCursor::IBeam);
  push_bordered(panels, box, 7, grouped_bg(), 1, accent());
  const bool find_mode = model.pane_find_active;
  float lw = 0, nw = 0;
  if (find_mode) {
    const std::string label = tr("Find name", "查找名称");
    draw_text_in_box(font, label, box.x + 12, box.y, 200, box.h, text_secondary(), glyphs,
                     TextAlign::Left, 0, false, false, 0.58f);
    lw = measure_text(font, label, false, false, 0.58f) + 12;
  }
  const std::string none = tr("No matches", "无匹配项");
  const bool show_none =
      find_mode && !model.pane_find_text.empty() && model.pane_find_no_match && box.w > 240;
  if (show_none) nw = measure_text(font, none, false, false, 0.58f) + 12;
  // The text gets what the label and the no-match note leave: a box 300 wide with an 80-wide label
  // and no note leaves 196. It never goes below 0 in a narrow pane.
  const float tx = box.x + 12 + lw, tw = std::max(0.0f, box.w - 24 - lw - nw);
  if (show_none)
    draw_text_in_box(font, none, tx + tw + 6, box.y, nw, box.h, text_secondary(), glyphs,
                     TextAlign::Left, 0, false, false, 0.58f);
  const std::string& text = s.pane_field_text;
  const std::string tail = fit_text_tail(font, text, tw, false, false, 0.58f);
  // Normally the end of a long text is shown, and start is the byte offset of its first visible
  // character.
  auto start = static_cast<std::int32_t>(text.size() - tail.size());
  // The text may have become shorter since the caret was set. Clamping first also keeps start
  // within the text for substr below.
  s.pane_field_caret = std::clamp(s.pane_field_caret, 0, static_cast<std::int32_t>(text.size()));
  // A caret left of the visible tail pulls the view back to it. The text from there on may be too
  // wide, so the loop below trims it on the right.
  if (s.pane_field_caret < start) start = s.pane_field_caret;
  std::string shown = text.substr(static_cast<std::size_t>(start));
  while (!shown.empty() && measure_text(font, shown, false, false, 0.58f) > tw) {
    // Removes one byte, then what remains of a cut multi-byte character, so the shown text stays
    // valid UTF-8.
    shown.pop_back();
    shown.resize(utf8_floor(shown, shown.size()));
  }
  // Turns a byte offset into an x position. Offsets outside the visible part land on its left or
  // right end, which also clips the selection highlight.
  auto x_at = [&](std::int32_t offset) {
    if (offset <= start) return tx;
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(offset - start), shown.size());
    return tx + measure_text(font, std::string_view(shown).substr(0, n), false, false, 0.58f);
  };
  if (s.pane_field_anchor >= 0 && s.pane_field_anchor != s.pane_field_caret) {
    const float a = x_at(std::min(s.pane_field_anchor, s.pane_field_caret));
    const float b = x_at(std::max(s.pane_field_anchor, s.pane_field_caret));
    panels.push_back(make_panel(a, box.y + 6, b - a, 20, 2, with_alpha(accent(), 0.25f)));
  }
  draw_text_in_box(font, shown, tx, box.y, tw, box.h, text_primary(), glyphs, TextAlign::Left, 0,
                   false, false, 0.58f);
  draw_text_caret(panels, {x_at(s.pane_field_caret) + 1, box.y + 7, 2, 18}, 1);
  // Runs in each frame while the button is held, not just on the press, so the same branch handles
  // clicking and dragging.
  if (st == UiWidgetState::Pressed && in.frame_input.down) {
    const std::int32_t offset =
        start + static_cast<std::int32_t>(
                    text_index_at_x(font, shown, in.frame_input.mouse_x - tx, false, false, 0.58f));
    const bool press = in.frame_input.pressed != 0;
    if (in.press_triple) {
      s.pane_field_anchor = text.empty() ? -1 : 0;
      s.pane_field_caret = static_cast<std::int32_t>(text.size());
    } else if (in.press_double) {
      // A double click takes the word under the pointer; dragging on extends
      // the selection a word at a time.
      const auto [word_start, word_end] =
          word_range_at(text, static_cast<std::size_t>(std::max(offset, 0)));
      const auto ws = static_cast<std::int32_t>(word_start);
      const auto we = static_cast<std::int32_t>(word_end);
      // In "foo bar baz" a double click on "bar" sets the anchor to 4 and the caret to 7; dragging
      // on into "baz" moves the caret to 11. An empty word range leaves no anchor, and dragging
      // then selects nothing.
      if (press) {
        s.pane_field_anchor = ws == we ? -1 : ws;
        s.pane_field_caret = we;
      } else if (s.pane_field_anchor >= 0) {
        s.pane_field_caret = offset < s.pane_field_anchor ? ws : we;
      }
    } else {
      // The press places the caret and drops the selection; later frames of the same hold extend
      // from that point.
      move_pane_field_caret(model, offset, !press);
    }
  }
  bool chosen = false;
  // Recent paths make no sense as names to find, so find mode has no list.
  if (!find_mode) {
    const std::vector<std::string> options = pane_path_suggestions(model, side);
    if (!options.empty()) {
      push_layer_break(model.layer_breaks, panels, glyphs);
      // Each row is 32 high with 4 pixels above and below the rows: 3 suggestions give 104.
      const UiRect list{box.x, y + 48, box.w, static_cast<float>(options.size()) * 32 + 8};
      in.cover_backdrop(kBackdrop ^ 0x10, list);
      draw_popup_background(panels, list);
      for (std::size_t j = 0; j < options.size(); ++j) {
        const UiRect hit{box.x + 4, y + 52 + 32.0f * static_cast<float>(j), box.w - 8, 32};
        const std::uint64_t id = kSuggestion + j;
        const UiWidgetState rs = in.interact(id, hit, true, false, UiCursor::Hand);
        if (rs == UiWidgetState::Hover || rs == UiWidgetState::Pressed)
          panels.push_back(make_panel(hit, 5, control_fill()));
        draw_text_in_box(font, elide_text_middle(font, options[j], box.w - 32, false, false, 0.58f),
                         box.x + 16, hit.y, box.w - 32, 32, text_primary(), glyphs, TextAlign::Left,
                         0, false, false, 0.58f);
        // The path goes to the side the field was opened for. The loop may go on after the field
        // is closed, since side and options are local copies.
        if (in.clicked(id)) {
          (side == 0 ? model.pending_left_pane_path : model.pending_right_pane_path) = options[j];
          s.pane_path_popover = -1;
          chosen = true;
        }
      }
    }
  }
  // Closing this way requests no path, so edited text has no effect on the pane. A suggestion
  // chosen in the same frame takes precedence.
  if (!chosen && in.backdrop_clicked(kBackdrop)) {
    s.pane_path_popover = -1;
    model.pane_find_active = false;
  }
}

}  // namespace korvel::ui
