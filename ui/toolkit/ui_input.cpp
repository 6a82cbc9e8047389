#include "ui/toolkit/ui_input.h"

#include <algorithm>
#include <cassert>

namespace korvel::ui {

bool focus_ring_visible = false;

namespace {

constexpr std::uint64_t kBackdropBit = 1ull << 63;

bool contains(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

UiFrameInput UiFrameInput::outside() {
  UiFrameInput in;
  in.mouse_x = -10000;
  in.mouse_y = -10000;
  return in;
}

void UiInput::begin_frame(const UiFrameInput& input, UiNavKey key) {
  enabled = 1;
  frame_input = input;
  nav = key;
  held = input.down;

  last_hover_id = hover_id;
  hover_id = 0;
  cursor = UiCursor::Arrow;

  // clear() keeps the capacity, so steady frames do not allocate.
  clicked_ids.clear();
  double_clicked_ids.clear();
  first_double_clicked_ids.clear();
  strayed_ids.clear();
  right_clicked_ids.clear();
  std::swap(focus_order, last_focus_order);
  focus_order.clear();
  std::swap(registered_, last_registered_);
  registered_.clear();
  tap_taker_ = 0;
  tap_last_clicked_ = last_clicked_id;
  tap_last_double_ = last_click_double;

  if (!input.down && !input.released) active_id = 0;
  if (input.pressed) focus_ring_visible = false;

  switch (key) {
    case UiNavKey::Tab:
    case UiNavKey::Down:
    case UiNavKey::Right:
      move_focus(+1);
      focus_ring_visible = true;
      break;
    case UiNavKey::ShiftTab:
    case UiNavKey::Up:
    case UiNavKey::Left:
      move_focus(-1);
      focus_ring_visible = true;
      break;
    case UiNavKey::Escape: focused_id = 0; break;
    default: break;
  }
}

void UiInput::move_focus(int direction) {
  if (last_focus_order.empty()) return;
  const auto n = static_cast<long long>(last_focus_order.size());
  const auto it = std::find(last_focus_order.begin(), last_focus_order.end(), focused_id);
  if (it == last_focus_order.end()) {
    focused_id = direction > 0 ? last_focus_order.front() : last_focus_order.back();
    return;
  }
  const long long i = it - last_focus_order.begin();
  focused_id = last_focus_order[static_cast<std::size_t>(((i + direction) % n + n) % n)];
}

UiWidgetState UiInput::interact(std::uint64_t id, const UiRect& rect, bool focusable, bool disabled,
                                UiCursor want_cursor) {
  if (disabled) return UiWidgetState::Disabled;
  if (!enabled) return UiWidgetState::Normal;
  assert(!contains(registered_, id) && "widget id registered twice in one frame");
  registered_.push_back(id);
  const UiFrameInput& in = frame_input;
  const bool inside = in.mouse_x >= rect.x && in.mouse_x < rect.x + rect.w &&
                      in.mouse_y >= rect.y && in.mouse_y < rect.y + rect.h;

  if (nav == UiNavKey::Enter && id == focused_id) {
    clicked_ids.push_back(id);
    double_clicked_ids.push_back(id);
    first_double_clicked_ids.push_back(id);
  }
  if (focusable) focus_order.push_back(id);
  if (inside) {
    cursor = want_cursor;
    hover_id = id;
  }
  if (in.pressed && inside) {
    // A widget registered earlier under the pointer (a list's background under
    // its rows) took this tap's click as the last one: the widget that keeps
    // the press counts as clicked last instead, as when the button is held a
    // moment, so that a second tap on it is its double click.
    if (in.released && tap_taker_ != 0 && tap_taker_ != id) {
      last_clicked_id = tap_last_clicked_;
      last_click_double = tap_last_double_;
    }
    press_double = in.double_click;
    press_triple = in.triple_click;
    active_id = id;
    if (focusable) focused_id = id;
  }
  if (in.released && id == active_id && inside) {
    clicked_ids.push_back(id);
    const bool paired = press_double && id == last_clicked_id;
    if (paired) double_clicked_ids.push_back(id);
    if (paired && !last_click_double) first_double_clicked_ids.push_back(id);
    if (press_double && !paired) strayed_ids.push_back(id);
    last_clicked_id = id;
    last_click_double = paired;
    if (in.pressed) tap_taker_ = id;
  }
  if (in.right_pressed && inside) right_clicked_ids.push_back(id);

  const bool top = last_hover_id == 0 || last_hover_id == id;
  if (id == active_id && in.down) {
    if (inside && top) return UiWidgetState::Pressed;
  } else if (inside && top) {
    return UiWidgetState::Hover;
  }
  return id == focused_id ? UiWidgetState::Focused : UiWidgetState::Normal;
}

bool UiInput::clicked(std::uint64_t id) const { return enabled && contains(clicked_ids, id); }

bool UiInput::double_clicked(std::uint64_t id) const {
  return enabled && contains(double_clicked_ids, id);
}

bool UiInput::double_clicked_once(std::uint64_t id) const {
  return enabled && contains(first_double_clicked_ids, id);
}

bool UiInput::clicked_own(std::uint64_t id) const {
  return clicked(id) && !contains(strayed_ids, id);
}

bool UiInput::right_clicked(std::uint64_t id) const {
  return enabled && contains(right_clicked_ids, id);
}

UiWidgetState UiInput::cover_backdrop(std::uint64_t id, const UiRect& popup) {
  return interact(id ^ kBackdropBit, popup, false, false, UiCursor::Arrow);
}

// A popup opened by a click whose press and release came in one frame (a
// touchpad tap, a fast click) draws its backdrop in that same frame, under the
// pointer that just clicked: that click opened it and must not close it again.
// So only a backdrop that was there the frame before can be clicked.
bool UiInput::backdrop_clicked(std::uint64_t id) const {
  if (!clicked(id) || hovered_id() != id) return false;
  return last_registered_.empty() || contains(last_registered_, id);
}

std::uint64_t UiInput::hovered_id() const { return enabled ? hover_id : 0; }

std::uint64_t UiInput::held_id() const { return enabled && frame_input.down ? active_id : 0; }

UiCursor UiInput::requested_cursor() const { return enabled ? cursor : UiCursor::Arrow; }

UiInputEnabledGuard::UiInputEnabledGuard(UiInput& input, bool enable)
    : input_(&input), saved_(input.enabled) {
  input.enabled = enable ? 1 : 0;
}

UiInputEnabledGuard::~UiInputEnabledGuard() { input_->enabled = saved_; }

}  // namespace korvel::ui
