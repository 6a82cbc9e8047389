#pragma once
// Keys and typed text of the File transfer page: editing the pane's path or
// find field while it is open (insert, Left/Right with Shift, Backspace,
// Ctrl+A/C/X/V, Enter, Esc), and, with no field open, Ctrl+F for the find field,
// Ctrl+A to select every entry of the focused pane and a typed letter for the
// type-ahead.
//
// Threads: UI thread only.

#include <SDL2/SDL.h>

#include <string>

#include "ui/shell/ui_shell_model.h"

namespace korvel::ui {

struct PaneKey {
  enum Kind { Other, Left, Right, Backspace, Enter, Escape, Letter } kind = Other;
  char letter = 0;  // 'a'..'z' for Letter (and for the Ctrl chords)
  bool ctrl = false, shift = false, alt = false, gui = false;
};

// True when the key was the page's (the field's, Ctrl+F or a type-ahead letter).
// `clipboard` is read for Ctrl+V and written for Ctrl+C and Ctrl+X.
bool handle_pane_key(UiShellModel& model, const PaneKey& key, std::string& clipboard,
                     bool& clipboard_written);
// Marks every entry of the focused pane except "..".
void select_all_files(UiShellModel& model);
// Typed or pasted text into the open field; true when a field took it.
bool handle_pane_text(UiShellModel& model, const std::string& text);

// The same for an SDL key-down event, with SDL's clipboard.
bool handle_pane_sdl_key(UiShellModel& model, const SDL_KeyboardEvent& event);

}  // namespace korvel::ui
