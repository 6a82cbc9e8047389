/*
 * Turns typed text and key presses into edits of one inline field, whose text, caret and anchor
 * live in UiShellState. SDL events are translated to a PaneKey, then offered first to the open
 * field and then to the page's shortcuts; the returned bool tells the caller whether the key was
 * consumed. Text edits meet in replace_selection, so insertion, deletion and paste leave the caret
 * and anchor in the same state. Path and find modes share the field, and pane_find_active decides
 * what Enter does. Results are left as flags and pending paths in the model.
 */
#include "ui/shell/files/pane_field_keys.h"

#include <algorithm>

#include "ui/screens/overlays.h"
#include "ui/shell/remote/remote_view.h"
#include "ui/shell/text_fields.h"
#include "ui/toolkit/ui_text.h"

namespace korvel::ui {

namespace {

// Counted in bytes of the resulting text, not in characters.
constexpr std::size_t kFieldLimit = 1024;

bool on_file_page(const UiShellModel& model) {
  return static_cast<std::int32_t>(model.state.page) == 2;
}

// The selection as [from, to) or an empty range at the caret.
void selection(const UiShellState& s, std::size_t& from, std::size_t& to) {
  // Offsets are bytes. A negative caret counts as 0, and an anchor equal to the caret counts as no
  // selection. With caret 2 and anchor 5 the range is [2, 5), the same as with the two swapped.
  const auto caret = static_cast<std::size_t>(std::max(0, s.pane_field_caret));
  if (s.pane_field_anchor >= 0 && s.pane_field_anchor != s.pane_field_caret) {
    const auto anchor = static_cast<std::size_t>(s.pane_field_anchor);
    from = std::min(caret, anchor);
    to = std::max(caret, anchor);
  } else {
    from = to = caret;
  }
  // Offsets beyond the text are cut to its end; std::string's replace and substr throw when the
  // start lies past it.
  from = std::min(from, s.pane_field_text.size());
  to = std::min(to, s.pane_field_text.size());
}

// An empty range makes this an insertion and an empty `with` a deletion. In "/home" with [1, 5)
// selected, "etc" gives "/etc" and caret 1 + 3 = 4. The touched flag set here ends the whole-path
// replacement in handle_pane_text.
void replace_selection(UiShellModel& model, const std::string& with) {
  UiShellState& s = model.state;
  std::size_t from = 0, to = 0;
  selection(s, from, to);
  s.pane_field_text.replace(from, to - from, with);
  s.pane_field_caret = static_cast<std::int32_t>(from + with.size());
  s.pane_field_anchor = -1;
  model.path_edit_touched = true;
}

// The caret must stay on a code point boundary, so the step starts one byte back and utf8_floor
// settles the boundary.
std::size_t previous_code_point(const std::string& text, std::size_t at) {
  if (at == 0) return 0;
  return utf8_floor(text, at - 1);
}

std::size_t next_code_point_at(const std::string& text, std::size_t at) {
  if (at >= text.size()) return text.size();
  std::uint32_t cp = 0;
  return at + next_code_point(text, at, cp);
}

// The text, caret and anchor stay as they are; a popover index of -1 alone marks the field as
// closed.
void close_field(UiShellModel& model) {
  model.state.pane_path_popover = -1;
  model.pane_find_active = false;
}

}  // namespace

void select_all_files(UiShellModel& model) {
  UiShellState& s = model.state;
  const bool left = s.active_pane == 0;
  const std::vector<files::FileEntry>& entries = left ? s.local_entries : s.remote_entries;
  std::vector<std::int32_t>& marked = left ? s.local_selection : s.remote_selection;
  // Marks are indexes into the entry list, so they hold only as long as that list keeps its order.
  // The old marks are dropped first, which prevents duplicates.
  marked.clear();
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name != "..") marked.push_back(static_cast<std::int32_t>(i));
}

bool handle_pane_text(UiShellModel& model, const std::string& text) {
  UiShellState& s = model.state;
  // An overlay on top (the conflict dialog, a sheet) has the keyboard; a field
  // left open behind another page has none.
  if (s.pane_path_popover < 0 || !model.file_panes_shown() ||
      model.active_overlay() != kOverlayNone)
    return false;
  // Control bytes such as newline and tab are dropped, so a pasted "/srv\n" becomes "/srv". The
  // unsigned cast keeps UTF-8 bytes from 0x80 up, which a signed char would make negative.
  std::string clean;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20) clean += c;
  if (clean.empty()) return true;
  // The first edit that starts with "/" replaces the whole path. The length is
  // measured before anything changes: a refused paste leaves the field as it
  // was, its selection included.
  const bool whole_path = !model.path_edit_touched && clean[0] == '/';
  // The range begins as the whole text, so in the whole-path case the limit check counts the new
  // text alone.
  std::size_t from = 0, to = s.pane_field_text.size();
  if (!whole_path) selection(s, from, to);
  // With 1020 bytes, 4 of them selected, pasting 8 gives exactly 1024 and passes; 9 is refused.
  // The text still counts as taken, so the caller does not pass it on.
  if (s.pane_field_text.size() - (to - from) + clean.size() > kFieldLimit) return true;
  if (whole_path) {
    // Selecting everything lets replace_selection do the whole-path replacement as an ordinary
    // edit.
    s.pane_field_anchor = 0;
    s.pane_field_caret = static_cast<std::int32_t>(s.pane_field_text.size());
  }
  replace_selection(model, clean);
  return true;
}

bool handle_pane_key(UiShellModel& model, const PaneKey& key, std::string& clipboard,
                     bool& clipboard_written) {
  UiShellState& s = model.state;
  // Reset before the first return, so a key that is not handled cannot trigger a clipboard write
  // in the caller.
  clipboard_written = false;
  // The field is an inline popup: an overlay on top takes Esc and Enter (and
  // every other key) first.
  if (model.active_overlay() != kOverlayNone) return false;
  if (s.pane_path_popover >= 0 && model.file_panes_shown()) {
    std::size_t from = 0, to = 0;
    selection(s, from, to);
    const auto caret = static_cast<std::size_t>(std::max(0, s.pane_field_caret));
    switch (key.kind) {
      case PaneKey::Escape: close_field(model); return true;
      case PaneKey::Enter: {
        // A search leaves the field open and raises a flag; the path branch below closes it.
        if (model.pane_find_active) {
          model.pane_find_submitted = true;
          return true;
        }
        std::string path = s.pane_field_text;
        const auto first = path.find_first_not_of(" \t");
        path = first == std::string::npos
                   ? std::string()
                   : path.substr(first, path.find_last_not_of(" \t") - first + 1);
        // One trailing slash goes, but the size test keeps "/" itself: "  /srv/data/ " becomes
        // "/srv/data". A blank text closes the field without requesting a path.
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        if (!path.empty())
          (s.pane_path_popover == 0 ? model.pending_left_pane_path
                                    : model.pending_right_pane_path) = path;
        close_field(model);
        return true;
      }
      case PaneKey::Left:
      case PaneKey::Right: {
        const bool left = key.kind == PaneKey::Left;
        // An unshifted arrow drops the selection and goes to its edge without a further step: for
        // [2, 5), Left gives 2 and Right gives 5.
        if (!key.shift && from != to) {
          s.pane_field_caret = static_cast<std::int32_t>(left ? from : to);
          s.pane_field_anchor = -1;
          return true;
        }
        const std::size_t next = left ? previous_code_point(s.pane_field_text, caret)
                                      : next_code_point_at(s.pane_field_text, caret);
        // The anchor is pinned at the old caret before the caret moves; later Shift steps keep it
        // and extend from there.
        if (key.shift && s.pane_field_anchor < 0) s.pane_field_anchor = s.pane_field_caret;
        if (!key.shift) s.pane_field_anchor = -1;
        s.pane_field_caret = static_cast<std::int32_t>(next);
        // Coming back to the anchor leaves nothing selected, which is stored as -1.
        if (s.pane_field_anchor == s.pane_field_caret) s.pane_field_anchor = -1;
        return true;
      }
      case PaneKey::Backspace:
        // Without a selection, the code point before the caret is selected first, so both cases
        // end in the same deletion. At caret 0 the key is consumed with no edit.
        if (from == to) {
          if (caret == 0) return true;
          s.pane_field_anchor =
              static_cast<std::int32_t>(previous_code_point(s.pane_field_text, caret));
        }
        replace_selection(model, "");
        return true;
      case PaneKey::Letter:
        if (!key.ctrl) return false;  // typed text arrives as text
        if (key.letter == 'a') {
          s.pane_field_anchor = s.pane_field_text.empty() ? -1 : 0;
          s.pane_field_caret = static_cast<std::int32_t>(s.pane_field_text.size());
        } else if (key.letter == 'c' || key.letter == 'x') {
          // With nothing selected the clipboard stays untouched, yet the key is still consumed.
          if (from != to) {
            clipboard = s.pane_field_text.substr(from, to - from);
            clipboard_written = true;
            if (key.letter == 'x') replace_selection(model, "");
          }
        } else if (key.letter == 'v') {
          // Paste takes the same path as typing, with its control-byte filter, length limit and
          // whole-path rule.
          handle_pane_text(model, clipboard);
        }
        return true;
      default: return false;
    }
  }
  if (!on_file_page(model) || model.overlay_open) return false;
  if (key.kind == PaneKey::Letter && key.ctrl && key.letter == 'f') {
    // The find field reuses the state of the path field, so leftover text and selection are
    // cleared and a previous submission is withdrawn. The file menu and source menu close with it.
    model.pane_find_active = true;
    s.pane_path_popover = s.active_pane == 0 ? 0 : 1;
    s.pane_field_text.clear();
    s.pane_field_caret = 0;
    s.pane_field_anchor = -1;
    model.pane_find_text.clear();
    model.pane_find_submitted = false;
    s.file_menu_open = false;
    s.pane_source_menu = -1;
    return true;
  }
  if (key.kind == PaneKey::Letter && key.ctrl && !key.alt && !key.gui && key.letter == 'a') {
    if (s.name_prompt_open || model.modal_open) return false;
    select_all_files(model);
    return true;
  }
  // Shift is not tested, so a shifted letter also sets the type-ahead, in the lower case that
  // PaneKey carries.
  if (key.kind == PaneKey::Letter && !key.ctrl && !key.alt && !key.gui) {
    model.type_ahead_letter = static_cast<std::uint8_t>(key.letter);
    return true;
  }
  return false;
}

bool handle_pane_sdl_key(UiShellModel& model, const SDL_KeyboardEvent& event) {
  PaneKey key;
  const SDL_Keycode code = event.keysym.sym;
  const Uint16 mods = event.keysym.mod;
  key.ctrl = (mods & KMOD_CTRL) != 0;
  key.shift = (mods & KMOD_SHIFT) != 0;
  key.alt = (mods & KMOD_ALT) != 0;
  key.gui = (mods & KMOD_GUI) != 0;
  switch (code) {
    case SDLK_LEFT: key.kind = PaneKey::Left; break;
    case SDLK_RIGHT: key.kind = PaneKey::Right; break;
    case SDLK_BACKSPACE: key.kind = PaneKey::Backspace; break;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: key.kind = PaneKey::Enter; break;
    case SDLK_ESCAPE: key.kind = PaneKey::Escape; break;
    default:
      // SDL keycodes for letters are contiguous and unaffected by Shift, so the offset from SDLK_a
      // gives the lower-case letter. Other keys keep the kind Other, which handle_pane_key
      // declines.
      if (code >= SDLK_a && code <= SDLK_z) {
        key.kind = PaneKey::Letter;
        key.letter = static_cast<char>('a' + (code - SDLK_a));
      }
      break;
  }
  // The clipboard is asked for only when the open field takes the paste: a
  // request on every Ctrl+V made the owner of a large copy wait on us, and
  // the terminal's paste behind it then got nothing.
  std::string clipboard;
  if (key.kind == PaneKey::Letter && key.ctrl && key.letter == 'v' &&
      model.state.pane_path_popover >= 0 && model.file_panes_shown() &&
      model.active_overlay() == kOverlayNone)
    clipboard = clipboard_text();
  bool written = false;
  const bool taken = handle_pane_key(model, key, clipboard, written);
  if (written) write_clipboard_counted(clipboard);
  return taken;
}

}  // namespace korvel::ui
