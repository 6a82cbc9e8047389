#include "ui/shell/input_dispatch.h"

#include <algorithm>
#include <cmath>

#include "ui/screens/main_layout.h"
#include "ui/shell/remote/remote_input.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/terminal_pane.h"
#include "ui/shell/terminal/typing_hints.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/shell/window_util.h"

namespace korvel::ui {

// [SECTION] Keys

std::string hotkey_label(SDL_Keycode key, std::uint16_t mods) {
  if (key >= SDLK_LCTRL && key <= SDLK_RGUI) return {};
  std::string name;
  if (key >= SDLK_a && key <= SDLK_z) name = static_cast<char>('A' + (key - SDLK_a));
  else if (key >= SDLK_0 && key <= SDLK_9) name = static_cast<char>(key);
  else if (key == SDLK_RETURN || key == SDLK_KP_ENTER) name = "⏎";
  else if (key == SDLK_SPACE) name = "Space";
  else if (key == ',' || key == '.' || key == '/' || key == '[' || key == '\\' || key == ']')
    name = static_cast<char>(key);
  else return {};
  bool ctrl = (mods & KMOD_CTRL) != 0, alt = (mods & KMOD_ALT) != 0;
  bool shift = (mods & KMOD_SHIFT) != 0, gui = (mods & KMOD_GUI) != 0;
  // Desktops reserve Super, so Ctrl+Shift stands for the system key; with Alt
  // as well it stands for Shift plus the system key, which would otherwise
  // collapse into the same chord (Ctrl+Shift+D is ⌘D, Ctrl+Alt+Shift+D ⇧⌘D).
  if (ctrl && shift) {
    ctrl = false;
    shift = alt;
    alt = false;
    gui = true;
  }
  std::string prefix;
  if (ctrl) prefix += "⌃";
  if (alt) prefix += "⌥";
  if (shift) prefix += "⇧";
  if (gui) prefix += "⌘";
  if (prefix.empty()) return {};
  return prefix + name;
}

UiNavKey nav_key_from_event(const SDL_KeyboardEvent& event) {
  switch (event.keysym.sym) {
    case SDLK_TAB: return (event.keysym.mod & KMOD_SHIFT) ? UiNavKey::ShiftTab : UiNavKey::Tab;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return UiNavKey::Enter;
    case SDLK_ESCAPE: return UiNavKey::Escape;
    case SDLK_UP: return UiNavKey::Up;
    case SDLK_DOWN: return UiNavKey::Down;
    case SDLK_LEFT: return UiNavKey::Left;
    case SDLK_RIGHT: return UiNavKey::Right;
    default: return UiNavKey::None;
  }
}

std::string alt_prefix_bytes(SDL_Keycode key, bool shift) {
  if (key < 32 || key > 126) return {};
  char c = static_cast<char>(key);
  if (shift && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::string("\x1b") + c;
}

int control_byte(SDL_Keycode key) {
  if (key >= SDLK_a && key <= SDLK_z) return key - 0x60;
  switch (key) {
    case SDLK_SPACE: return 0x00;
    case SDLK_LEFTBRACKET: return 0x1B;
    case SDLK_BACKSLASH: return 0x1C;
    case SDLK_RIGHTBRACKET: return 0x1D;
    case SDLK_MINUS: return 0x1F;
    // As xterm: Ctrl+/ is emacs' and readline's undo (C-_), Ctrl+6 vim's
    // alternate file (C-^), and the digit row gives the other control bytes
    // that have no letter.
    case SDLK_SLASH: return 0x1F;
    case SDLK_2: return 0x00;
    case SDLK_3: return 0x1B;
    case SDLK_4: return 0x1C;
    case SDLK_5: return 0x1D;
    case SDLK_6: return 0x1E;
    case SDLK_7: return 0x1F;
    case SDLK_8: return 0x7F;
    default: return -1;
  }
}

SDL_Keycode chord_key(const SDL_Keysym& key) {
  if (key.sym >= 32 && key.sym <= 126) return key.sym;
  if (key.scancode >= SDL_SCANCODE_A && key.scancode <= SDL_SCANCODE_Z)
    return SDLK_a + (key.scancode - SDL_SCANCODE_A);
  if (key.scancode == SDL_SCANCODE_LEFTBRACKET) return SDLK_LEFTBRACKET;
  if (key.scancode == SDL_SCANCODE_RIGHTBRACKET) return SDLK_RIGHTBRACKET;
  return key.sym;
}

namespace {

// xterm's modifier parameter: 1 plus Shift 1, Alt 2, Ctrl 4 (the system key
// has none); 1 means no modifier.
int xterm_modifier(std::uint16_t mods) {
  return 1 + ((mods & KMOD_SHIFT) ? 1 : 0) + ((mods & KMOD_ALT) ? 2 : 0) +
         ((mods & KMOD_CTRL) ? 4 : 0);
}

// The final letter of a cursor-style key (ESC [ X, ESC O X); 0 for others.
char cursor_key_letter(SDL_Keycode key) {
  switch (key) {
    case SDLK_UP: return 'A';
    case SDLK_DOWN: return 'B';
    case SDLK_RIGHT: return 'C';
    case SDLK_LEFT: return 'D';
    case SDLK_HOME: return 'H';
    case SDLK_END: return 'F';
    case SDLK_F1: return 'P';
    case SDLK_F2: return 'Q';
    case SDLK_F3: return 'R';
    case SDLK_F4: return 'S';
    default: return 0;
  }
}

// The number of a tilde key (ESC [ n ~); 0 for others.
int tilde_key_number(SDL_Keycode key) {
  switch (key) {
    case SDLK_INSERT: return 2;
    case SDLK_DELETE: return 3;
    case SDLK_PAGEUP: return 5;
    case SDLK_PAGEDOWN: return 6;
    case SDLK_F5: return 15;
    case SDLK_F6: return 17;
    case SDLK_F7: return 18;
    case SDLK_F8: return 19;
    case SDLK_F9: return 20;
    case SDLK_F10: return 21;
    case SDLK_F11: return 23;
    case SDLK_F12: return 24;
    default: return 0;
  }
}

}  // namespace

std::string terminal_key_bytes(SDL_Keycode key, std::uint16_t mods, bool app_cursor) {
  if (const SDL_Keycode editing = keypad_editing_key(key, mods)) key = editing;
  const int m = xterm_modifier(mods);
  // As xterm: ESC [ E, or ESC O E in application cursor mode.
  const char letter = key == kKeypadBegin ? 'E' : cursor_key_letter(key);
  if (letter) {
    if (m > 1) return "\x1b[1;" + std::to_string(m) + letter;
    const bool function = key >= SDLK_F1 && key <= SDLK_F4;
    return std::string(function || app_cursor ? "\x1bO" : "\x1b[") + letter;
  }
  if (const int n = tilde_key_number(key)) {
    std::string out = "\x1b[" + std::to_string(n);
    if (m > 1) out += ";" + std::to_string(m);
    return out + "~";
  }
  switch (key) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return "\r";
    // Shift+Tab is the back-tab of xterm (reverse completion, the previous
    // field in full-screen programs), not a second plain Tab.
    case SDLK_TAB: return (mods & KMOD_SHIFT) ? "\x1b[Z" : "\t";
    case SDLK_BACKSPACE: return "\x7f";
    case SDLK_ESCAPE: return "\x1b";
    default: return {};
  }
}

// [SECTION] Wheel

WheelStep wheel_step(float a, std::int32_t n, float speed, float& carry) {
  const float s = std::clamp(speed, 1.0f, 20.0f);
  WheelStep out;
  if (n == 0) {
    if (a == 0.0f) return out;
    if (std::fabs(a - std::round(a)) > 0.01f || std::fabs(a) < 1.0f) {
      const float t = std::clamp(a, -2.0f, 2.0f);
      out.fine_pixels = t * 10.0f;
      carry += t;
      const float whole = std::trunc(carry);
      out.lines = static_cast<std::int32_t>(std::clamp(whole, -2.0f, 2.0f));
      carry -= whole;
      return out;
    }
    n = a > 0 ? 1 : -1;
  }
  out.from_notches = true;
  const float d = static_cast<float>(std::clamp(n, -1, 1));
  out.notch_pixels = d * kWheelPixelsPerLine * s;
  carry += d * s;
  const float whole = std::trunc(carry);
  out.lines = static_cast<std::int32_t>(whole);
  carry -= whole;
  return out;
}

std::int32_t WheelBudget::take(std::int32_t n) {
  if (n == 0) return 0;
  if (budget < 0) budget = cap;
  const std::int32_t d = n > 0 ? 1 : -1;
  float available = budget;
  if (d != direction) {
    direction = d;
    available = cap;
  }
  const auto k = std::min(static_cast<std::int32_t>(available), std::abs(n));
  budget = available - static_cast<float>(k);
  return d * k;
}

void refill_wheel_budget(WheelBudget& b, float min_step, double frame_seconds) {
  const float m = std::max(1.0f, min_step);
  b.cap = m * b.burst_factor;
  if (b.budget < 0 || b.budget > b.cap) b.budget = b.cap;
  const double dt = std::clamp(frame_seconds, 0.0, 0.25);
  b.budget = std::min(b.cap, b.budget + static_cast<float>(m * b.refill_factor * dt));
}

// [SECTION] Dispatch

namespace {

constexpr float kTitleStripHeight = 44.0f;  // the top bar

bool on_terminal_page(const TerminalWindow& term) { return term.page() == kPageTerminal; }

// The active tab when the terminal page shows it with a connected session.
TerminalTab* live_terminal(TerminalWindow& term) {
  if (!on_terminal_page(term)) return nullptr;
  TerminalTab* tab = term.active_tab();
  return tab && tab->session.is_connected() ? tab : nullptr;
}

void send_key_bytes(TerminalTab& tab, const std::string& bytes) {
  if (!tab.echo_awaited) tab.typed_generation = tab.session.content_generation();
  tab.echo_awaited = true;
  tab.session.send_input(bytes);
  tab.scrollback_offset = 0;
}

// Whatever reaches the terminal from the keyboard closes the error hint.
void close_hint(TerminalWindow& term) {
  if (term.typing_hints) close_error_hint(*term.typing_hints);
}

bool find_bar_key(TerminalWindow& term, SDL_Keycode key, std::uint16_t mods) {
  FindBar& find = term.find;
  // The bar stays open while another page is shown, but it is drawn only on
  // the terminal page: elsewhere it would swallow that page's keys unseen.
  if (!find.open || !on_terminal_page(term)) return false;
  if (key == SDLK_BACKSPACE) {
    pop_utf8_char(find.query);
    find.index = 0;
    find.jump = true;
  } else if (key == SDLK_RETURN || key == SDLK_KP_ENTER) {
    const std::int32_t c = std::max(find.count, 1);
    find.index = (mods & KMOD_SHIFT) ? (find.index + c - 1) % c : (find.index + 1) % c;
    find.jump = true;
  } else if (key == SDLK_ESCAPE) {
    find.open = false;
    find.query.clear();
  }
  return true;  // every other key is swallowed
}

void key_down(TerminalWindow& term, const SDL_KeyboardEvent& event, UiNavKey& nav) {
  UiShellModel& model = term.model;
  const std::uint16_t mods = event.keysym.mod;
  const bool ctrl = (mods & KMOD_CTRL) != 0, alt = (mods & KMOD_ALT) != 0;
  const bool gui = (mods & KMOD_GUI) != 0, shift = (mods & KMOD_SHIFT) != 0;
  const SDL_Keycode key = ctrl || gui ? chord_key(event.keysym) : event.keysym.sym;
  // X types the layout's own letter behind such a chord (Ctrl+С brings "с").
  const bool typed_too = key != event.keysym.sym || chord_types_text(key, mods);
  term.swallow_next_text = false;
  term.alt_shift_text_pending = false;

  if (key == SDLK_k && ctrl && !shift && !on_terminal_page(term) && !model.modal_open) {
    term.set_page(kPageHosts);
    return;
  }
  if (model.modal_open) {
    nav = nav_key_from_event(event);
    return;
  }
  if (find_bar_key(term, key, mods)) return;

  const std::string label = hotkey_label(key, mods);
  const std::string action = model.hotkey_action_for(label);
  if (on_terminal_page(term) && (ctrl || alt || gui)) {
    if (action == "Copy") {
      term.copy_selection_to_clipboard();
      term.swallow_next_text = typed_too;
      return;
    }
    if (key == SDLK_a && ((gui && !ctrl) || (ctrl && shift))) {
      term.select_all();
      term.swallow_next_text = typed_too;
      return;
    }
  }
  TerminalTab* tab = live_terminal(term);
  if (tab && (ctrl || alt || gui) && !action.empty()) {
    // A chord taken here is not typed as well (Ctrl+Shift+1 brings a "!").
    term.swallow_next_text =
        typed_too && (action == "Paste" || action == "Clear" || action == "SplitV" ||
                      action == "SplitH" || action == "Find");
    if (action == "Paste") {
      if (term.get_clipboard) {
        const std::string text = term.get_clipboard();
        // A macro replays only what was really sent.
        if (term.paste_into(*tab, text)) term.macro_text(text);
      }
      return;
    }
    if (action == "Clear") {
      send_key_bytes(*tab, "\x0c");
      clear_typed_line(tab->typed_line, tab->typed_line_valid);
      return;
    }
    if (action == "SplitV" || action == "SplitH") {
      model.request_split(action == "SplitV" ? 1 : 2, term.split_shown());
      return;
    }
    if (action == "Find") {
      term.find.open = true;
      term.find.jump = true;
      return;
    }
  }
  if (tab) {
    if (model.alt_as_meta() && alt && !ctrl && !gui && action.empty()) {
      const SDL_Keycode plain = SDL_GetKeyFromScancode(event.keysym.scancode);
      const bool letter = plain >= SDLK_a && plain <= SDLK_z;
      if (shift && !letter) {
        // The layout's shifted character comes with the text event that follows.
        if (plain >= 32 && plain <= 126) {
          term.alt_shift_text_pending = true;
          return;
        }
      } else if (plain == SDLK_BACKSPACE) {
        // Meta+DEL, readline's "delete the word before", as xterm sends it;
        // a lone DEL would delete one character. No text follows this key.
        send_key_bytes(*tab, "\x1b\x7f");
        close_hint(term);
        clear_typed_line(tab->typed_line, tab->typed_line_valid);
        term.macro_line.clear();
        return;
      } else {
        const std::string bytes = alt_prefix_bytes(plain, shift);
        if (!bytes.empty()) {
          send_key_bytes(*tab, bytes);
          close_hint(term);
          term.swallow_next_text = true;
          SDL_ClearComposition();
          tab->ime_text.clear();
          clear_typed_line(tab->typed_line, tab->typed_line_valid);
          return;
        }
      }
    }
    if (ctrl) {
      const int byte = control_byte(key);
      if (byte >= 0) {
        send_key_bytes(*tab, std::string(1, static_cast<char>(byte)));
        // X types the "-" of Ctrl+minus as well (it has no control form
        // there): the byte stands for the key, the text must not follow it.
        term.swallow_next_text = typed_too;
        close_hint(term);
        clear_typed_line(tab->typed_line, tab->typed_line_valid);
        term.macro_line.clear();
        return;
      }
    }
    const bool app_cursor = (tab->session.input_modes() & KORVEL_MODE_APP_CURSOR) != 0;
    const std::string bytes = terminal_key_bytes(key, mods, app_cursor);
    if (!bytes.empty()) {
      send_key_bytes(*tab, bytes);
      close_hint(term);
      if ((key == SDLK_RETURN || key == SDLK_KP_ENTER) && term.typing_hints)
        note_enter_for_hints(*term.typing_hints, term, *tab);
      term.macro_key(key);
      if (key == SDLK_BACKSPACE) pop_utf8_char(tab->typed_line);
      else clear_typed_line(tab->typed_line, tab->typed_line_valid);
    }
    return;
  }
  if (nav == UiNavKey::None) nav = nav_key_from_event(event);
}

void text_input(TerminalWindow& term, const char* utf8) {
  TerminalTab* current = term.active_tab();
  if (current) current->ime_text.clear();
  const std::string text = utf8 ? utf8 : "";
  if (text.empty() || term.model.modal_open) return;
  if (term.find.open && on_terminal_page(term)) {
    term.find.query += text;
    term.find.index = 0;
    term.find.jump = true;
    return;
  }
  if (term.swallow_next_text) {
    term.swallow_next_text = false;
    return;
  }
  TerminalTab* tab = live_terminal(term);
  if (!tab) {
    term.note_input_to_closed_tab();  // said on the status line, not dropped unseen
    return;
  }
  close_hint(term);
  if (std::exchange(term.alt_shift_text_pending, false)) {
    send_key_bytes(*tab, "\x1b" + text);
    clear_typed_line(tab->typed_line, tab->typed_line_valid);
    return;
  }
  send_key_bytes(*tab, text);
  note_typed_text(tab->typed_line, tab->typed_line_valid, text);
  term.macro_text(text);
}

// Left button down on the find bar; true when the bar took the click.
bool find_bar_click(TerminalWindow& term, float lx, float ly) {
  FindBar& find = term.find;
  if (!find.open || !find.accepts_mouse || term.model.modal_open) return false;
  const UiRect c = terminal_page_rect(term);
  if (point_in_rect(lx, ly, find_bar_button(c, 2))) {
    find.open = false;
    find.query.clear();
    return true;
  }
  for (int which = 0; which < 2; ++which) {
    if (!point_in_rect(lx, ly, find_bar_button(c, which))) continue;
    if (find.count >= 1) {
      find.index =
          which == 0 ? (find.index + find.count - 1) % find.count : (find.index + 1) % find.count;
      find.jump = true;
    }
    return true;
  }
  return point_in_rect(lx, ly, find_bar_rect(c));
}

void start_selection(TerminalWindow& term, SelectionUnit unit, float lx, float ly) {
  TerminalTab* tab = term.active_tab();
  if (!tab) return;
  const CellPos pos = cell_at_point(term.metrics.pane, lx, ly);
  tab->session.with_emulator([&](KorvelTerminal* emu, int) {
    selection_press(term.selection, korvel_snapshot(emu), unit, pos);
    selection_count_from(term.selection, emu);
  });
}

// The tab index of the split pane that has not the focus when the point lies
// inside that pane; -1 otherwise.
std::int32_t other_split_pane_at(const TerminalWindow& term, float lx, float ly) {
  // A tab brought to the front while a split waits behind it is shown alone:
  // a point in its terminal is its own, not one on a pane of the split.
  if (!term.split_shown() || !on_terminal_page(term) || term.model.modal_open) return -1;
  const std::int32_t other = term.active == term.split.first ? term.split.second : term.split.first;
  // Only a point inside the other pane counts: the gap between the panes is
  // the divider, which moves the split and leaves the keys where they were.
  UiRect first, second;
  split_pane_rect(terminal_page_rect(term), term.split.kind, first, second, term.split.ratio);
  const UiRect& other_rect = other == term.split.first ? first : second;
  return point_in_rect(lx, ly, other_rect) ? other : -1;
}

// A press inside the pane of a split that has not the focus gives it the
// focus; true when it did.
bool focus_other_split_pane(TerminalWindow& term, float lx, float ly) {
  const std::int32_t other = other_split_pane_at(term, lx, ly);
  if (other < 0) return false;
  term.active = other;
  term.selection.active = false;
  return true;
}

void left_down(TerminalWindow& term, const SDL_MouseButtonEvent& button, UiFrameInput& input,
               float scale) {
  const float lx = static_cast<float>(button.x) / scale, ly = static_cast<float>(button.y) / scale;
  if (term.typing_hints && typing_hints_click(*term.typing_hints, term, lx, ly, button.clicks))
    return;
  if (find_bar_click(term, lx, ly)) return;
  input.pressed = 1;
  input.down = 1;
  if (button.clicks >= 2) input.double_click = 1;
  if (button.clicks >= 3) input.triple_click = 1;
  // A second click on the bare title strip (no widget under the pointer in
  // the last frame) maximises or restores the window, like a title bar.
  if (button.clicks >= 2 && ly < kTitleStripHeight && term.model.input.hover_id == 0 &&
      !term.model.modal_open) {
    if (term.toggle_maximize) term.toggle_maximize();
    input.pressed = input.down = input.double_click = input.triple_click = 0;
    return;
  }
  term.button_held = true;
  const std::int32_t earlier_page = std::exchange(term.last_press_page, term.page());
  if (focus_other_split_pane(term, lx, ly)) return;
  if (!on_terminal_page(term) || term.model.modal_open) return;
  const PaneGeometry& p = term.metrics.pane;
  if (!point_in_rect(lx, ly, UiRect{p.x, p.y, p.w, p.h})) return;
  // The click before this one brought the terminal up from another page (a
  // row of the connection log opens with one click, which many double-click):
  // the second click is no word or line pick, which would highlight (and,
  // with copy on select, copy) whatever lay under the pointer.
  const bool series_here = earlier_page < 0 || earlier_page == kPageTerminal;
  const SelectionUnit unit = !series_here         ? SelectionUnit::Character
                             : button.clicks >= 3 ? SelectionUnit::Line
                             : button.clicks == 2 ? SelectionUnit::Word
                                                  : SelectionUnit::Character;
  start_selection(term, unit, lx, ly);
}

void wheel(TerminalWindow& term, const SDL_MouseWheelEvent& event, UiFrameInput& input,
           float scale) {
  UiShellModel& model = term.model;
  const float flip = event.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
  WheelStep step = wheel_step(event.preciseY * flip, event.y * static_cast<std::int32_t>(flip),
                              model.wheel_min_step(), term.wheel_carry);
  if (step.lines == 0 && step.notch_pixels == 0 && step.fine_pixels == 0) return;
  if (step.from_notches && model.reverse_wheel()) {
    step.lines = -step.lines;
    step.notch_pixels = -step.notch_pixels;
  }
  // With the file pane below the terminal, a wheel turned below the terminal
  // scrolls the file pane.
  const UiRect& area = model.terminal_rect;
  const bool below_terminal =
      model.state.terminal_files_split && term.mouse_y / scale > area.y + area.h + 2.0f;
  const bool smooth = model.smooth_scroll();
  TerminalTab* tab = term.active_tab();
  // In a split the wheel scrolls the pane under the pointer, and the keys stay
  // with the focused pane: turned over the other pane it moved the focused
  // pane's lines while the pane the user looked at stood still.
  if (const std::int32_t other =
          other_split_pane_at(term, term.mouse_x / scale, term.mouse_y / scale);
      other >= 0)
    tab = term.tabs[static_cast<std::size_t>(other)].get();
  if (on_terminal_page(term) && !below_terminal && !model.modal_open && tab) {
    std::int32_t lines = step.lines;
    if (step.from_notches && smooth) lines = term.wheel_budget.take(lines);
    tab->scrollback_offset = std::max(0, tab->scrollback_offset + lines);
    return;
  }
  clamp_add(input.wheel, step.fine_pixels / 10.0f + step.notch_pixels / 36.0f, 48.0f);
  if (smooth) clamp_add(input.wheel_pixels, step.notch_pixels, 48.0f);
  else clamp_add(input.wheel_units, step.notch_pixels, 48.0f);
  clamp_add(input.wheel_units, step.fine_pixels, 48.0f);
}

}  // namespace

bool click_ends_event_batch(const UiShellModel& model, const SDL_Event& event,
                            SDL_Window* settings_window) {
  if (event.type != SDL_MOUSEBUTTONDOWN && event.type != SDL_MOUSEBUTTONUP) return false;
  if (event.button.button != SDL_BUTTON_LEFT) return false;
  const bool in_settings =
      settings_window && event.button.windowID == SDL_GetWindowID(settings_window);
  if (!model.modal_open && !in_settings) return false;
  SDL_Event next;
  if (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) != 1) return false;
  return next.type == SDL_KEYDOWN || next.type == SDL_KEYUP || next.type == SDL_TEXTINPUT ||
         next.type == SDL_TEXTEDITING || next.type == SDL_TEXTEDITING_EXT;
}

bool drop_chord_text(TerminalWindow& term, const SDL_Event& event) {
  if (event.type == SDL_KEYDOWN) term.swallow_next_text = false;
  if (event.type != SDL_TEXTINPUT || !term.swallow_next_text) return false;
  term.swallow_next_text = false;
  return true;
}

bool text_reaches_terminal(TerminalWindow& term) {
  if (term.model.modal_open || term.model.any_modal_open()) return false;
  if (term.find.open && on_terminal_page(term)) return false;
  return live_terminal(term) != nullptr;
}

bool dispatch_input_event(TerminalWindow& term, const SDL_Event& event, UiFrameInput& input,
                          UiNavKey& nav, float scale) {
  if (!(scale > 0)) scale = 1.0f;
  switch (event.type) {
    case SDL_KEYDOWN: key_down(term, event.key, nav); return true;
    case SDL_TEXTINPUT: text_input(term, event.text.text); return true;
    case SDL_TEXTEDITING:
      if (!term.model.modal_open)
        if (TerminalTab* tab = term.active_tab()) tab->ime_text = event.edit.text;
      return true;
    case SDL_TEXTEDITING_EXT:
      // A composition too long for the plain event; its text is ours to free.
      if (!term.model.modal_open)
        if (TerminalTab* tab = term.active_tab())
          tab->ime_text = event.editExt.text ? event.editExt.text : "";
      SDL_free(event.editExt.text);
      return true;
    case SDL_MOUSEMOTION: {
      term.mouse_x = static_cast<float>(event.motion.x);
      term.mouse_y = static_cast<float>(event.motion.y);
      if (term.selection.dragging && !term.model.modal_open) {
        if (TerminalTab* tab = term.active_tab()) {
          const CellPos pos =
              cell_at_point(term.metrics.pane, term.mouse_x / scale, term.mouse_y / scale);
          tab->session.with_emulator([&](KorvelTerminal* emu, int) {
            selection_follow_emulator(term.selection, emu);
            if (term.selection.dragging) selection_drag(term.selection, korvel_snapshot(emu), pos);
          });
        }
      }
      return true;
    }
    case SDL_MOUSEBUTTONDOWN:
      term.mouse_x = static_cast<float>(event.button.x);
      term.mouse_y = static_cast<float>(event.button.y);
      if (event.button.button == SDL_BUTTON_RIGHT) {
        input.right_pressed = 1;
        // The menu that opens acts on the focused pane: a right click into
        // the other pane of a split would paste, clear or reconnect in the
        // pane beside the one the user pointed at.
        focus_other_split_pane(term, static_cast<float>(event.button.x) / scale,
                               static_cast<float>(event.button.y) / scale);
      }
      if (event.button.button == SDL_BUTTON_LEFT) left_down(term, event.button, input, scale);
      return true;
    case SDL_MOUSEBUTTONUP:
      if (event.button.button == SDL_BUTTON_LEFT) {
        term.button_held = false;
        term.selection.dragging = false;
        input.down = 0;
        input.released = 1;
      }
      return true;
    case SDL_MOUSEWHEEL: wheel(term, event.wheel, input, scale); return true;
    default: return false;
  }
}

}  // namespace korvel::ui
