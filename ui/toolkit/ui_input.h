#pragma once
// Input of the immediate-mode toolkit: the pointer input and navigation key of
// one frame, and the state that tells each widget whether it is hovered,
// pressed, focused or clicked. A widget has no object of its own: it is known by
// a caller-chosen 64-bit id, registered once per frame with `UiInput::interact`
// in drawing order (back to front).
//
// Hover and press go to the widget registered last under the pointer in the
// previous frame; a click is reported on release over the widget that took the
// press; keyboard navigation walks the focusable widgets of the previous frame.
//
// Threads: UI thread only; no locks. `focus_ring_visible` is process-wide.
// Ownership: plain data. The window keeps one `UiInput` per window; screens that
// draw without taking input use a stack instance started with the pointer far
// outside the window (see `UiFrameInput::outside`).
// Debug builds assert that no id is registered twice in one frame.

#include "ui/toolkit/ui_types.h"

#include <cstdint>
#include <vector>

namespace korvel::ui {

// The pointer input of one frame, filled by the window from its events.
struct UiFrameInput {
  float mouse_x = 0, mouse_y = 0;  // logical pixels
  std::uint8_t down = 0;  // left button held
  std::uint8_t pressed = 0;  // left button went down this frame
  std::uint8_t released = 0;  // left button went up this frame
  std::uint8_t double_click = 0;  // this press is at least the second of a multi-click
  std::uint8_t triple_click = 0;  // ... at least the third
  std::uint8_t right_pressed = 0;  // right button went down this frame
  float wheel = 0, wheel_pixels = 0, wheel_units = 0;  // copied, never read by the toolkit
  std::uint8_t ctrl = 0, shift = 0;

  // No button, no wheel, pointer at (-10000, -10000): for drawing without input.
  static UiFrameInput outside();
};

// The one navigation key of a frame.
enum class UiNavKey : std::uint32_t {
  None = 0,
  Tab = 1,
  ShiftTab = 2,
  Enter = 3,  // Enter or keypad Enter
  Escape = 4,
  Up = 5,
  Down = 6,
  Left = 7,
  Right = 8,
};

// What `UiInput::interact` says about a widget; pressed wins over hover, hover
// over focused.
enum class UiWidgetState : std::uint32_t {
  Normal = 0,
  Hover = 1,
  Pressed = 2,
  Focused = 3,
  Disabled = 4,
};

// The mouse cursor the widget under the pointer asks for.
enum class UiCursor : std::uint32_t {
  Arrow = 0,
  Hand = 1,
  IBeam = 2,
  ResizeHorizontal = 3,
  ResizeVertical = 4,
  Move = 5,
};

// Whether focus rings are drawn: keyboard navigation sets it, a mouse press clears it.
extern bool focus_ring_visible;

struct UiInput {
  UiFrameInput frame_input;
  UiNavKey nav = UiNavKey::None;
  std::uint8_t enabled = 1;  // while 0 every widget is inert
  std::uint8_t held = 0;  // `down` of the frame, read by the text field
  std::uint64_t focused_id = 0;
  std::uint64_t active_id = 0;  // took the last press; kept while held and in the release frame
  std::uint64_t hover_id = 0;  // top-most widget under the pointer so far this frame
  std::uint64_t last_hover_id = 0;  // hover_id at the end of the previous frame
  UiCursor cursor = UiCursor::Arrow;
  std::vector<std::uint64_t> focus_order;
  std::vector<std::uint64_t> last_focus_order;
  std::vector<std::uint64_t> clicked_ids;
  std::vector<std::uint64_t> double_clicked_ids;
  std::vector<std::uint64_t> first_double_clicked_ids;  // double_clicked_once
  std::vector<std::uint64_t> strayed_ids;  // clicked, but not clicked_own
  std::vector<std::uint64_t> right_clicked_ids;
  std::uint8_t press_double = 0, press_triple = 0;  // of the press that set active_id
  std::uint64_t last_clicked_id = 0;  // never cleared
  bool last_click_double = false;  // the click of last_clicked_id was a double click

  // Starts a frame; called once before anything is drawn with this state.
  void begin_frame(const UiFrameInput& input, UiNavKey key);

  // Registers one widget for this frame and returns its state. A disabled widget
  // returns Disabled and is not registered; with `enabled` 0 every widget returns
  // Normal unregistered. The rect's left and top edges are inside, the right and
  // bottom edges are not.
  UiWidgetState interact(std::uint64_t id, const UiRect& rect, bool focusable, bool disabled,
                         UiCursor cursor);

  // Whether input is enabled and the id received the event this frame; ask after
  // the widget's own `interact` call.
  bool clicked(std::uint64_t id) const;
  bool double_clicked(std::uint64_t id) const;
  // A double click that opens, connects or copies: the second click of a quick
  // series on the widget (or Enter on it). The third and later clicks of the
  // series are double clicks too, but one that started work has done it: a
  // triple click would queue a download twice, or open the row that took the
  // opened folder's place under the pointer.
  bool double_clicked_once(std::uint64_t id) const;
  bool right_clicked(std::uint64_t id) const;
  // Clicked, unless the press went on a quick series of clicks begun on
  // another widget: a control that moved under the pointer after the first
  // click (its list shrank) must not take the second click of a double click.
  bool clicked_own(std::uint64_t id) const;

  // Moves the focus one step (+1 forward, -1 backward) through last frame's
  // focusable widgets, wrapping at both ends.
  void move_focus(int direction);

  // Registers a popup's own rect under the backdrop's derived id (bit 63 of `id`
  // flipped) so that presses inside the popup are never the backdrop's.
  UiWidgetState cover_backdrop(std::uint64_t id, const UiRect& popup);
  // Whether the backdrop `id` was clicked outside its popup.
  bool backdrop_clicked(std::uint64_t id) const;

  // hover_id while input is enabled, else 0.
  std::uint64_t hovered_id() const;
  // The active id while input is enabled and the button is down, else 0: the
  // widget being dragged (split handles).
  std::uint64_t held_id() const;
  // The cursor the widget under the pointer asked for; Arrow while input is disabled.
  UiCursor requested_cursor() const;

 private:
  // Ids registered this frame (checked for uniqueness in debug builds) and in
  // the frame before, which tells a backdrop that has just appeared.
  std::vector<std::uint64_t> registered_;
  std::vector<std::uint64_t> last_registered_;
  // A tap (press and release in one frame): the widget that took its click so
  // far this frame, and the last clicked id as the frame began, which a widget
  // registered later under the pointer restores when it takes the press.
  std::uint64_t tap_taker_ = 0;
  std::uint64_t tap_last_clicked_ = 0;
  bool tap_last_double_ = false;
};

// Sets a `UiInput`'s `enabled` flag for a scope and restores it afterwards, so
// that an overlay drawn below the top-most one does not react.
class UiInputEnabledGuard {
 public:
  UiInputEnabledGuard(UiInput& input, bool enabled);
  ~UiInputEnabledGuard();
  UiInputEnabledGuard(const UiInputEnabledGuard&) = delete;
  UiInputEnabledGuard& operator=(const UiInputEnabledGuard&) = delete;

 private:
  UiInput* input_;
  std::uint8_t saved_;
};

}  // namespace korvel::ui
