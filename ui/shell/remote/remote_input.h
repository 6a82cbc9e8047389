#pragma once
// Pure pieces of the remote screen in the window: the X keysyms of keys and
// typed text, the wheel's click count, the desktop size asked for when the
// window settles, the mapping of a window point into remote pixels, the
// remote cursor blended into the picture, the identity of an uploaded picture,
// and the clipboard counter that stands for the system's clipboard sequence
// number.
//
// Threads: any; no state beyond the records passed in.

#include <SDL2/SDL.h>

#include <cstdint>
#include <string>
#include <vector>

#include "remote_desktop/remote_screen.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// [SECTION] Keys and text

// The keysym of a non-character key (editing, navigation, F1..F12,
// modifiers); 0 for every other key.
std::uint32_t sdl_key_to_keysym(SDL_Keycode key);
// Typed UTF-8 text as keysyms, one per character: a code point below 256 is
// its own keysym, a larger one 0x1000000 + the code point. A lead byte from
// 0xF0 takes three following bytes, from 0xE0 two, from 0xC0 one (stopping at
// the end of the text); any other byte stands for itself.
std::vector<std::uint32_t> text_keysyms(const std::string& utf8);
// Whether X still types a character for a chord of a key code from 32 to 126:
// with Ctrl held, '@'..'~', space, '2'..'8' and '/' become control
// characters, which bring no text; with Alt alone the key's character comes.
bool chord_types_text(SDL_Keycode key, std::uint16_t mods);
// The keypad's middle key when it types no digit (X's KP_Begin), which no
// other key stands for: no SDL key code is negative.
constexpr SDL_Keycode kKeypadBegin = -1;
// The editing key a keypad key stands for while it types no digit: with
// NumLock off (or on, with Shift held) X reports KP_Home, KP_Up and so on,
// which SDL gives as the keypad digit without any text. Home, Up and so on
// (Insert for 0, Delete for the decimal point, kKeypadBegin for 5); 0 when
// the key types its digit (that comes as text) or is no such key. A Shift
// that NumLock used up is taken off `mods`.
SDL_Keycode keypad_editing_key(SDL_Keycode key, std::uint16_t& mods);

// [SECTION] Wheel

// Clicks of one wheel event of y notches (after any reversal) at the mouse
// wheel's minimum step: whole notches (at least 1) x step / 3, rounded, 1..5.
// 0 when y is 0.
std::int32_t remote_wheel_clicks(float y, float min_step);

// [SECTION] Desktop size

// Even width and height in pixels that the page's content area holds at the
// window's pixel-per-logical ratios; false when either side is below 200.
bool remote_desktop_size(float logical_w, float logical_h, int pixel_w, int pixel_h,
                         std::int32_t& width, std::int32_t& height);

// The size a tab wants and has asked for, and when the wanted size changed.
struct ResizeSettle {
  std::int32_t want_w = 0, want_h = 0;
  std::int32_t asked_w = 0, asked_h = 0;
  std::int64_t changed_ns = 0;
};
// One frame of the settle rule: a new size restarts the wait; a size that has
// stood for more than 350 ms and was not asked for yet is asked for once,
// unless the remote desktop is already within 2 pixels of it. True when the
// caller is to call RemoteScreen::resize(w, h).
bool resize_settle_step(ResizeSettle& settle, std::int32_t w, std::int32_t h, std::int64_t now_ns,
                        std::int32_t remote_w, std::int32_t remote_h);

// [SECTION] Pointer and picture

// Remote pixel of a window point (pixels) over the picture rectangle (logical
// pixels) at the UI scale, for a W x H desktop; false outside [x, x + w) x
// [y, y + h), for an empty picture or an empty desktop.
bool remote_point_in_picture(float window_x, float window_y, float ui_scale, const UiRect& picture,
                             std::int32_t remote_w, std::int32_t remote_h, std::int32_t& rx,
                             std::int32_t& ry);
// The remote pixel nearest to a window point, inside the picture or not (a
// drag that left the picture goes on along its edge); false only for an empty
// picture or an empty desktop.
bool remote_point_nearest_picture(float window_x, float window_y, float ui_scale,
                                  const UiRect& picture, std::int32_t remote_w,
                                  std::int32_t remote_h, std::int32_t& rx, std::int32_t& ry);
// The picture of a W x H desktop fitted into `area` (logical pixels) keeping
// its aspect and centred, for a window of `pixels_x` x `pixels_y` device
// pixels per logical pixel; all zero when either is empty. The picture starts
// on a whole device pixel, and a desktop that the fit would enlarge by less
// than 3 device pixels either way (the size the window asked for, or one near
// enough that it asks for no other) is shown unscaled: half a pixel of offset,
// or a scale a hair above 1, would blend every remote pixel with its
// neighbours.
UiRect fit_remote_picture(const UiRect& area, std::int32_t remote_w, std::int32_t remote_h,
                          float pixels_x = 1.0f, float pixels_y = 1.0f);

// Whether a picture at `picture` (logical pixels), drawn opaque at
// `pixels_x` x `pixels_y` device pixels per logical pixel, hides every device
// pixel of [left, right) x [top, bottom): only pixels wholly inside its edges
// count, as a pixel an edge crosses keeps part of what lay beneath. False for
// an empty rectangle or picture.
bool picture_hides_pixels(const UiRect& picture, float pixels_x, float pixels_y, int left, int top,
                          int right, int bottom);

// The cursor can be drawn into a valid frame: visible, not the system's own
// pointer, and its pixel buffer exactly width x height x 4 bytes.
bool cursor_drawable(const remote_desktop::RemoteCursor& cursor);
// Draws the cursor into an RGBA frame with its hot spot at (cursor.x,
// cursor.y): opaque pixels replace, translucent ones blend (integer division
// by 255), untouched where alpha is 0; every drawn pixel becomes opaque.
void blend_cursor(std::vector<std::uint8_t>& frame, std::int32_t width, std::int32_t height,
                  const remote_desktop::RemoteCursor& cursor);
// Identity of an uploaded picture: the frame serial, mixed with the cursor's
// position and serial when the cursor is drawn into it.
std::uint64_t remote_upload_key(std::uint64_t frame_serial, bool cursor_drawn,
                                std::int32_t cursor_x, std::int32_t cursor_y,
                                std::uint64_t cursor_serial);

// [SECTION] Clipboard

// The system clipboard's change counter: bumped by our own writes and by
// SDL_CLIPBOARDUPDATE, except the update that our own write causes, so text
// the remote side gave us is never offered back to it.
struct ClipboardCounter {
  std::int32_t sequence = 0;
  std::string own_text;
  bool own_pending = false;

  void own_write(const std::string& text);
  // An SDL_CLIPBOARDUPDATE with the clipboard's text at that time.
  void update_event(const std::string& text_now);
};

// The remote page's side of the counter: `seen` is the sequence looked at
// last (-1 before the first frame). One frame: `wrote_remote` after the
// remote text was put on the local clipboard (the counter then already counts
// that write). True when the local clipboard is to be offered to the remote
// side.
bool remote_clipboard_step(std::int32_t& seen, bool wrote_remote, std::int32_t sequence_now);

}  // namespace korvel::ui
