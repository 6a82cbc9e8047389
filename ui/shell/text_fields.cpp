// Editing operations of the window's text fields, their filters and limits,
// and the routing of SDL text and key events to them.

#include "ui/shell/text_fields.h"

#include <algorithm>
#include <string>
#include <utility>

#include "ui/dialogs/confirm_sheet.h"
#include "ui/dialogs/host_editor.h"
#include "ui/screens/overlays.h"
#include "ui/shell/remote/remote_input.h"
#include "ui/shell/remote/remote_view.h"
#include "ui/shell/x_clipboard.h"

namespace korvel::ui {

namespace {

constexpr std::size_t kTextLimit = 255;
constexpr std::size_t kNumberLimit = 5;

void drop_last_character(std::string& text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.back());
    text.pop_back();
    if (byte < 0x80 || byte > 0xBF) break;
  }
}

std::int32_t text_length(const std::string& text) { return static_cast<std::int32_t>(text.size()); }

}  // namespace

// [SECTION] Dialog fields with a caret

std::string* UiShellModel::active_text_field() {
  if (state.name_prompt_open) return &state.name_prompt_text;
  if (state.host_editor_open)
    return host_draft_text_field(state.host_form, state.host_editor_focus);
  return nullptr;
}

void UiShellModel::caret_to_end() {
  const std::string* text = active_text_field();
  if (!text) return;
  field_edit.caret = text_length(*text);
  field_edit.anchor = -1;
  field_edit.edited = 0;
}

void UiShellModel::field_move_caret(int direction, bool extend) {
  if (std::string* text = active_text_field())
    text_edit_move_caret(field_edit, *text, direction, extend);
}

void UiShellModel::field_select_all() {
  if (std::string* text = active_text_field()) text_edit_select_all(field_edit, *text);
}

std::string UiShellModel::field_selected_text() {
  std::string* text = active_text_field();
  if (!text) return {};
  text_edit_clamp(field_edit, *text);
  if (field_edit.anchor < 0 || field_edit.anchor == field_edit.caret) return {};
  const auto lo = static_cast<std::size_t>(std::min(field_edit.anchor, field_edit.caret));
  const auto hi = static_cast<std::size_t>(std::max(field_edit.anchor, field_edit.caret));
  return text->substr(lo, hi - lo);
}

std::string UiShellModel::field_cut() {
  std::string selected = field_selected_text();
  if (!selected.empty()) text_edit_delete_selection(field_edit, *active_text_field());
  return selected;
}

void UiShellModel::host_field_insert(const std::string& text) {
  if (!state.host_editor_open) return;
  std::string* field = host_draft_text_field(state.host_form, state.host_editor_focus);
  if (!field) return;
  const bool numeric = host_field_is_numeric(state.host_editor_focus);
  text_edit_insert(field_edit, *field, text, numeric ? kNumberLimit : kTextLimit, false, numeric);
}

void UiShellModel::host_field_backspace() {
  if (!state.host_editor_open) return;
  if (std::string* field = host_draft_text_field(state.host_form, state.host_editor_focus))
    text_edit_backspace(field_edit, *field);
}

void UiShellModel::name_prompt_insert(const std::string& text) {
  std::string kept;
  for (char c : text)
    if (c != '/') kept += c;
  text_edit_insert(field_edit, state.name_prompt_text, kept, kTextLimit, false, false);
}

void UiShellModel::name_prompt_backspace() {
  text_edit_backspace(field_edit, state.name_prompt_text);
}

void UiShellModel::submit_name_prompt() {
  if (state.name_prompt_text.empty()) return;
  // The record is filled before the flag is raised: the frame loop takes both
  // together.
  name_change = {state.name_prompt_kind, state.name_prompt_local, state.name_prompt_path,
                 state.name_prompt_text};
  pending_name_change = true;
  state.name_prompt_open = false;
}

// [SECTION] Append-only fields

void UiShellModel::host_search_insert(const std::string& text) {
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') state.host_query += c;
}

void UiShellModel::host_search_backspace() { drop_last_character(state.host_query); }

void UiShellModel::host_search_clear() { state.host_query.clear(); }

// [SECTION] Clipboard and text input

std::string clipboard_text() {
  // Another program's copy is read by a connection of our own: SDL2 takes
  // nothing of a copy its owner sends in pieces (a large one), and leaves
  // that owner waiting for it, so that it answers no one else for a while.
  std::string text;
  if (read_x_clipboard(clipboard_x_window(), text)) return text;
  char* raw = SDL_GetClipboardText();
  if (raw) text = raw;
  SDL_free(raw);
  return text;
}

void set_clipboard_text(const std::string& text) { write_clipboard_counted(text); }

void start_text_input_if_focused(SDL_Window* window) {
  if (window && (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) && !SDL_IsTextInputActive())
    SDL_StartTextInput();
}

namespace {
SDL_Rect told_area{};  // UI thread only
bool area_told = false;
}  // namespace

bool set_text_input_area(SDL_Window* window, const SDL_Rect& rect) {
  if (!window || !(SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS)) return false;
  if (area_told && rect.x == told_area.x && rect.y == told_area.y && rect.w == told_area.w &&
      rect.h == told_area.h)
    return false;
  told_area = rect;
  area_told = true;
  SDL_Rect r = rect;
  SDL_SetTextInputRect(&r);
  return true;
}

SDL_Rect last_text_input_area() { return told_area; }

bool window_chord(const SDL_Keysym& key) {
  const bool ctrl = (key.mod & KMOD_CTRL) != 0, shift = (key.mod & KMOD_SHIFT) != 0;
  if (!ctrl) return false;
  return (key.sym == SDLK_q && shift) || key.sym == SDLK_COMMA || (key.sym == SDLK_k && !shift);
}

void ChordText::key_down(const SDL_Keysym& key) {
  pending_ = (key.mod & KMOD_CTRL) != 0 && chord_types_text(key.sym, key.mod);
}

bool ChordText::take(const SDL_Event& event) {
  if (event.type != SDL_TEXTINPUT) return false;
  return std::exchange(pending_, false);
}

// [SECTION] Routing

namespace {

// Editing keys shared by the caret fields; true when the key was one of them.
bool caret_field_key(UiShellModel& model, SDL_Keycode key, Uint16 mods, bool name_prompt) {
  const bool ctrl = (mods & KMOD_CTRL) != 0;
  const bool shift = (mods & KMOD_SHIFT) != 0;
  switch (key) {
    case SDLK_BACKSPACE:
      if (name_prompt) {
        model.name_prompt_backspace();
      } else {
        model.host_field_backspace();
      }
      return true;
    case SDLK_LEFT: model.field_move_caret(-1, shift); return true;
    case SDLK_RIGHT: model.field_move_caret(1, shift); return true;
    default: break;
  }
  if (!ctrl) return false;
  switch (key) {
    case SDLK_a: model.field_select_all(); return true;
    case SDLK_c: {
      const std::string text = model.field_selected_text();
      if (!text.empty()) set_clipboard_text(text);
      return true;
    }
    case SDLK_x: {
      const std::string text = model.field_cut();
      if (!text.empty()) set_clipboard_text(text);
      return true;
    }
    case SDLK_v: {
      const std::string text = clipboard_text();
      if (name_prompt) {
        model.name_prompt_insert(text);
      } else {
        model.host_field_insert(text);
      }
      return true;
    }
    default: return false;
  }
}

// The in-window path field owns the keyboard while it is open: nothing typed
// there reaches the terminal or a hotkey.
bool route_path_prompt_event(UiShellModel& model, const SDL_Event& event) {
  UiShellModel::PathPrompt& p = model.path_prompt;
  if (event.type == SDL_TEXTINPUT) {
    model.path_prompt_insert(event.text.text);
    return true;
  }
  if (event.type != SDL_KEYDOWN) return false;
  const SDL_Keycode key = event.key.keysym.sym;
  const Uint16 mods = event.key.keysym.mod;
  const bool ctrl = (mods & KMOD_CTRL) != 0;
  const bool shift = (mods & KMOD_SHIFT) != 0;
  switch (key) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: model.submit_path_prompt(); break;
    case SDLK_ESCAPE: model.close_path_prompt(); break;
    case SDLK_TAB: model.path_prompt_complete(); break;
    case SDLK_BACKSPACE: model.path_prompt_backspace(); break;
    case SDLK_LEFT: text_edit_move_caret(p.edit, p.text, -1, shift); break;
    case SDLK_RIGHT: text_edit_move_caret(p.edit, p.text, 1, shift); break;
    case SDLK_HOME: text_edit_set_caret(p.edit, p.text, 0, shift); break;
    case SDLK_END:
      text_edit_set_caret(p.edit, p.text, static_cast<std::int64_t>(p.text.size()), shift);
      break;
    case SDLK_a:
      if (ctrl) text_edit_select_all(p.edit, p.text);
      break;
    case SDLK_v:
      if (ctrl) model.path_prompt_insert(clipboard_text());
      break;
    default: break;
  }
  return true;
}

}  // namespace

bool route_text_field_event(UiShellModel& model, const SDL_Event& event) {
  UiShellState& s = model.state;
  const bool is_text = event.type == SDL_TEXTINPUT;
  const bool is_key = event.type == SDL_KEYDOWN;
  if (!is_text && !is_key) return false;
  const SDL_Keycode key = is_key ? event.key.keysym.sym : 0;
  const Uint16 mods = is_key ? event.key.keysym.mod : 0;

  if (model.path_prompt.open) return route_path_prompt_event(model, event);
  // A caret field has the keys only while its sheet is the top overlay: a
  // question raised over it by a connect in the background (an unencrypted
  // remote desktop, an untrusted certificate) is answered from the keyboard,
  // and typing, Enter or Esc meant for that question filled, saved or closed
  // the hidden sheet beneath it.
  const std::int32_t top = model.active_overlay();
  if (s.name_prompt_open && top == kOverlayNamePrompt) {
    if (is_text) {
      model.name_prompt_insert(event.text.text);
      return true;
    }
    if (key == SDLK_RETURN || key == SDLK_KP_ENTER) {
      // Enter does what the focused button says: tabbed to "Cancel", nothing
      // is renamed or created.
      if (name_prompt_cancel_focused(model.input)) s.name_prompt_open = false;
      else model.submit_name_prompt();
      return true;
    }
    return caret_field_key(model, key, mods, true);
  }
  if (s.host_editor_open && top == kOverlayHostEditor) {
    if (is_text) {
      model.host_field_insert(event.text.text);
      return true;
    }
    switch (key) {
      case SDLK_TAB: model.host_next_field((mods & KMOD_SHIFT) ? -1 : 1); return true;
      case SDLK_RETURN:
      case SDLK_KP_ENTER: model.submit_host_editor(); return true;
      case SDLK_ESCAPE: model.close_host_editor(); return true;
      default: return caret_field_key(model, key, mods, false);
    }
  }
  // Any menu, popover, sheet or dialog open over the page takes the keys: the
  // search under it gets no text, and Esc closes what lies on top instead of
  // emptying the query (the tab menu, the appearance popover, the close
  // confirmation and the crash notice all left the search typed into).
  if (s.page == UiPage::Hosts && !model.any_modal_open()) {
    if (is_text) {
      model.host_search_insert(event.text.text);
      return true;
    }
    if (key == SDLK_BACKSPACE) {
      model.host_search_backspace();
      return true;
    }
    if (key == SDLK_v && (mods & KMOD_CTRL) != 0) {
      model.host_search_insert(clipboard_text());  // without tabs and line ends
      return true;
    }
    if (key == SDLK_ESCAPE && !s.host_query.empty()) {
      model.host_search_clear();
      return true;
    }
  }
  return false;
}

}  // namespace korvel::ui
