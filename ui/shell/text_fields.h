#pragma once
// The window's text fields behind the screens: the clipboard, text input, and
// the routing of typed text and editing keys to the field that has them (the
// host editor's focused field, the name prompt, the host search). The editing
// operations themselves are UiShellModel methods (text_fields.cpp).
//
// Threads: UI thread only.

#include <SDL.h>

#include <string>

#include "ui/shell/ui_shell_model.h"

namespace korvel::ui {

// The system clipboard's text; empty when it holds none.
std::string clipboard_text();
void set_clipboard_text(const std::string& text);
// Starts SDL text input when the window has input focus and it is not active.
void start_text_input_if_focused(SDL_Window* window);
// SDL2 keeps one input-method area for the whole process, not one per window:
// the area of `window` (window pixels) is told to SDL only while that window
// has the keyboard, and only when it differs from the area SDL was last told,
// whichever window told it. True when SDL was told.
bool set_text_input_area(SDL_Window* window, const SDL_Rect& rect);
// The area SDL was last told (all 0 before the first).
SDL_Rect last_text_input_area();

// The chords the window takes whichever field has the keyboard: the quit
// chord (Ctrl+Shift+Q), Ctrl+, for the settings and Ctrl+K for the Hosts
// page. A sheet that ignores the other keys it does not use leaves these.
bool window_chord(const SDL_Keysym& key);

// X types the character of many Ctrl chords as well, in a text event right
// behind the key (Ctrl+, brings a ",", Ctrl+. a ".", Ctrl+1 a "1"). A text
// field takes such a chord as a command and never its text. Each window
// notes its own key-downs.
class ChordText {
 public:
  // Every key-down of the window: whether X sends text behind this one.
  void key_down(const SDL_Keysym& key);
  // True for the text event of the chord noted last; any text event uses
  // the note up, so it never outlives the chord's own text.
  bool take(const SDL_Event& event);
  void forget() { pending_ = false; }

 private:
  bool pending_ = false;
};

// Gives a text or key event to the field that owns the keyboard: the
// in-window path field while open (every key is its own then), the name
// prompt while open, else the host editor while open (Tab next field, Enter
// save, Escape cancel), else the host search on the Hosts page while nothing
// modal is open. True when the event was used.
bool route_text_field_event(UiShellModel& model, const SDL_Event& event);

}  // namespace korvel::ui
