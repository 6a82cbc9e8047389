#pragma once
// Routing of the main window's SDL input to its one owner (the find bar, the
// terminal of the active tab, or the toolkit as pointer state and navigation
// key), and the pure helpers it uses: chord labels, navigation keys, the bytes
// a key sends to a terminal, Alt as Meta, the wheel step and the wheel budget.
//
// Window events (quit, move, resize, expose) stay with the window; the quit
// chord is Ctrl+Shift+Q (desktops reserve Super).
//
// Threads: UI thread only.

#include <SDL2/SDL.h>

#include <cstdint>
#include <string>

#include "terminal/paste_text.h"
#include "ui/toolkit/ui_input.h"

namespace korvel::ui {

struct TerminalWindow;
class UiShellModel;

// [SECTION] Keys

// "⌃", "⌥", "⇧", "⌘" prefixes and the key's name; Ctrl+Shift counts as "⌘"
// and Ctrl+Alt+Shift as "⇧⌘" (desktops reserve Super).
// Empty for a modifier key, an unnamed key, or a chord without a modifier.
std::string hotkey_label(SDL_Keycode key, std::uint16_t mods);
UiNavKey nav_key_from_event(const SDL_KeyboardEvent& event);
// ESC and the character for key codes 32..126 (letters upper-cased with Shift).
std::string alt_prefix_bytes(SDL_Keycode key, bool shift);
// The control byte of Ctrl plus the key; -1 when the key has none.
int control_byte(SDL_Keycode key);
// The key a chord stands for: a letter key of a layout without Latin letters
// (Cyrillic, Greek) counts as the Latin letter at its place, so Ctrl+C stays
// the interrupt and Ctrl+Shift+C the copy whichever layout is on. Other keys
// are their own key code.
SDL_Keycode chord_key(const SDL_Keysym& key);
// The bytes of a special key (arrows, Return, Tab, Backspace, Escape, Home,
// End, PgUp, PgDn, Insert, Delete, F1..F12) as xterm sends them; cursor keys
// and Home/End in their application form while `app_cursor` is on. With Shift,
// Alt or Ctrl held the navigation and function keys carry xterm's modifier
// parameter (Ctrl+Left ESC[1;5D, Ctrl+PgUp ESC[5;5~, Shift+F1 ESC[1;2P), the
// same in either cursor mode. The keypad keys that type no digit (NumLock off,
// or on with Shift) are the editing keys printed on them, the middle one
// ESC [ E. Empty for other keys.
std::string terminal_key_bytes(SDL_Keycode key, std::uint16_t mods, bool app_cursor);
// Text as pasted (cleaned of control bytes, bracketed while the terminal asks).
using terminal::paste_bytes;

// [SECTION] Wheel

// The pixels a whole notch delivers per line of its speed (notch pixels =
// this x speed); screens that scroll in rows turn them back into lines.
inline constexpr float kWheelPixelsPerLine = 12.0f;

struct WheelStep {
  std::int32_t lines = 0;
  float notch_pixels = 0;
  float fine_pixels = 0;
  bool from_notches = false;
};
// One wheel event (its precise y and whole-notch count) at a speed of 1..20.
WheelStep wheel_step(float wheel_y, std::int32_t notches, float speed, float& carry);

// Limits how many scroll-back lines notched turns scroll while smooth
// scrolling is on.
struct WheelBudget {
  float burst_factor = 3.0f;
  float refill_factor = 12.0f;
  float budget = -1.0f;
  float cap = 0.0f;
  std::int32_t direction = 0;

  std::int32_t take(std::int32_t lines);
};
// Once per frame: the cap from the minimum step, then a refill by the frame's
// time (clamped to 0..0.25 s).
void refill_wheel_budget(WheelBudget& budget, float min_step, double frame_seconds);

// [SECTION] Dispatch

// The clipboard (SDL) and the beep (the X bell of the window's display).
void install_terminal_platform(TerminalWindow& term, SDL_Window* window);

// The text a chord brings after the window took the chord (Ctrl+, opens the
// settings and X still types ","; a hotkey; Alt as Meta) is dropped wherever it
// would go. Called first for every main-window event: a key-down forgets the
// last chord, and true means the event was that text and is used up.
bool drop_chord_text(TerminalWindow& term, const SDL_Event& event);

// Whether typed text would go into the active tab's terminal session now: the
// terminal page with a connected session, nothing modal and no find bar open.
bool text_reaches_terminal(TerminalWindow& term);

// While a dialog, a sheet or an inline field is open, or in the settings
// window (`settings_window`, null while closed), a left press or release that
// typing follows in the queue ends the frame's events: the click is drawn, and
// so moves the focus, before the keys and text behind it, so that keys typed
// right after a click reach the field it focused however fast they come.
// Anything else behind a click, and every click elsewhere (the terminal, the
// pages), keeps its frame.
bool click_ends_event_batch(const UiShellModel& model, const SDL_Event& event,
                            SDL_Window* settings_window);

// One main-window event. Returns true when the event was taken; the window
// handles window events itself.
bool dispatch_input_event(TerminalWindow& term, const SDL_Event& event, UiFrameInput& input,
                          UiNavKey& nav, float ui_scale);

}  // namespace korvel::ui
