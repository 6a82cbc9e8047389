#include "ui/shell/remote/remote_view.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ui/shell/tabs/terminal_tab.h"
#include "ui/shell/text_fields.h"
#include "ui/shell/ui_shell_model.h"

// Last: Xlib defines macros (None, Status) that the headers above must not see.
#include <SDL2/SDL_syswm.h>
#include <X11/extensions/Xfixes.h>

namespace korvel::ui {

namespace {

constexpr std::uint64_t kPointerIntervalMs = 16;

std::uint8_t button_bit(std::uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    case SDL_BUTTON_RIGHT: return 4;
    default: return 0;
  }
}

bool quit_chord(const SDL_Keysym& k) {
  return k.sym == SDLK_q && (k.mod & KMOD_CTRL) && (k.mod & KMOD_SHIFT);
}

}  // namespace

// [SECTION] Clipboard

ClipboardCounter& clipboard_counter() {
  static ClipboardCounter counter;
  return counter;
}

void write_clipboard_counted(const std::string& text) {
  if (text.empty()) return;
  SDL_SetClipboardText(text.c_str());
  // Taking the selection is only a request in Xlib's buffer until something
  // flushes it; without this, a program that pastes right after the copy finds
  // no owner until the frame loop next talks to the X server.
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  SDL_Window* window = SDL_GL_GetCurrentWindow();
  if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11 &&
      info.info.x11.display)
    XFlush(info.info.x11.display);
  clipboard_counter().own_write(text);
}

namespace {

// XFixes' first event number; -1 while owner changes are not watched.
int g_xfixes_event_base = -1;
// The window's X id, which tells our own ownership of the clipboard apart.
std::uint32_t g_x_window = 0;

// Only the owner-change reports of the SDL_SYSWMEVENTs reach the queue.
int keep_clipboard_owner_changes(void*, SDL_Event* event) {
  return event->type != SDL_SYSWMEVENT || is_clipboard_owner_change(*event) ? 1 : 0;
}

}  // namespace

void watch_clipboard_owner(SDL_Window* window) {
  g_xfixes_event_base = -1;  // a window of an earlier run in this process
  g_x_window = 0;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11 ||
      !info.info.x11.display)
    return;
  g_x_window = static_cast<std::uint32_t>(info.info.x11.window);
  Display* display = info.info.x11.display;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XFixesQueryExtension(display, &event_base, &error_base) ||
      !XFixesQueryVersion(display, &major, &minor) || major < 1)
    return;
  XFixesSelectSelectionInput(display, info.info.x11.window,
                             XInternAtom(display, "CLIPBOARD", False),
                             XFixesSetSelectionOwnerNotifyMask);
  XFlush(display);
  g_xfixes_event_base = event_base;
  SDL_SetEventFilter(keep_clipboard_owner_changes, nullptr);
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
}

bool is_clipboard_owner_change(const SDL_Event& event) {
  return g_xfixes_event_base >= 0 && event.type == SDL_SYSWMEVENT && event.syswm.msg &&
         event.syswm.msg->subsystem == SDL_SYSWM_X11 &&
         event.syswm.msg->msg.x11.event.type == g_xfixes_event_base + XFixesSelectionNotify;
}

std::uint32_t clipboard_x_window() { return g_x_window; }

void note_clipboard_update() {
  ClipboardCounter& counter = clipboard_counter();
  // Only our own pending write needs the text to be told apart.
  counter.update_event(counter.own_pending ? clipboard_text() : std::string());
}

RemoteView::RemoteView() {
  get_clipboard = clipboard_text;
  set_clipboard = write_clipboard_counted;
  clipboard_sequence = [] { return clipboard_counter().sequence; };
}

// [SECTION] Choosing and releasing

void RemoteView::choose(const std::vector<std::unique_ptr<TerminalTab>>& tabs,
                        TerminalTab* active_tab, bool remote_page) {
  remote_desktop::RemoteScreen* next = nullptr;
  if (remote_page && active_tab && active_tab->screen && active_tab->screen->is_connected())
    next = active_tab->screen.get();
  if (held_screen_ && held_screen_ != next) {
    // Only while its tab still holds it: a closed tab took the screen along.
    for (const auto& tab : tabs) {
      if (tab->id == held_tab_ && tab->screen.get() == held_screen_) {
        release_screen(held_screen_);
        break;
      }
    }
    held_keys_.clear();
    buttons_ = 0;
    held_screen_ = nullptr;
    held_tab_ = 0;
  }
  if (next && !held_screen_) {
    held_screen_ = next;
    held_tab_ = active_tab->id;
  }
  if (next != active_) {
    pointer_pending_ = false;
    pending_chord_ = 0;  // the frame's events always settle it before
  }
  active_ = next;
}

void RemoteView::release_screen(remote_desktop::RemoteScreen* screen) {
  for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it) screen->send_key(*it, false);
  if (buttons_ != 0) screen->send_pointer(pointer_x_, pointer_y_, 0);
}

void RemoteView::release_held() {
  if (active_ && held_screen_ == active_) release_screen(active_);
  held_keys_.clear();
  buttons_ = 0;
}

void RemoteView::send_key(std::uint32_t keysym, bool down) {
  active_->send_key(keysym, down);
  if (down) held_keys_.insert(keysym);
  else held_keys_.erase(keysym);
}

void RemoteView::press_held_modifiers(std::uint16_t mods) {
  struct Modifier {
    std::uint16_t mod;
    std::uint32_t keysym;
  };
  static constexpr Modifier kModifiers[] = {{KMOD_LSHIFT, 0xFFE1}, {KMOD_RSHIFT, 0xFFE2},
                                            {KMOD_LCTRL, 0xFFE3},  {KMOD_RCTRL, 0xFFE4},
                                            {KMOD_LALT, 0xFFE9},   {KMOD_RALT, 0xFFEA}};
  for (const Modifier& m : kModifiers)
    if ((mods & m.mod) && held_keys_.count(m.keysym) == 0) send_key(m.keysym, true);
}

// [SECTION] Input

bool RemoteView::key_event(const SDL_KeyboardEvent& key, bool down, bool modal) {
  SDL_Keycode sym = key.keysym.sym;
  std::uint16_t mods = key.keysym.mod;
  // The keypad's editing keys (NumLock off) bring no text: they are the keys
  // printed on them. Its digits come as text.
  if (const SDL_Keycode editing = keypad_editing_key(sym, mods)) sym = editing;
  send_pending_chord();
  // Super belongs to the desktop; the quit chord to the window.
  if (down) swallow_text_ = false;
  if (mods & KMOD_GUI) return false;
  if (down && (modal || quit_chord(key.keysym))) return false;
  const std::uint32_t keysym = sdl_key_to_keysym(sym);
  if (!down) {
    if (keysym != 0) send_key(keysym, false);
    return keysym != 0;
  }
  if (keysym != 0) {
    // A modifier pressed on its own needs no other; Shift+Tab or Ctrl+Left
    // typed with a modifier held since before this screen took the keyboard
    // needs that modifier down there first.
    if (keysym < 0xFFE1 || keysym > 0xFFEC) press_held_modifiers(mods);
    send_key(keysym, true);
    return true;
  }
  if (sym >= 32 && sym <= 126) {
    // Right Alt is AltGr on many layouts (AltGr+q types "@" on a German
    // one), and SDL reports both alike: the text that follows decides.
    if ((mods & (KMOD_CTRL | KMOD_ALT | KMOD_SHIFT)) == KMOD_RALT) {
      pending_chord_ = static_cast<std::uint32_t>(sym);
      return true;
    }
    // Plain characters arrive as text; chords send the key itself, and the
    // text X still makes of the chord (Alt+q brings a "q") is not typed too.
    if (mods & (KMOD_CTRL | KMOD_ALT)) {
      // Ctrl held down on another tab, then this tab chosen with the mouse:
      // Ctrl+C must not arrive as a plain "c".
      press_held_modifiers(mods);
      active_->send_key(static_cast<std::uint32_t>(sym), true);
      active_->send_key(static_cast<std::uint32_t>(sym), false);
      swallow_text_ = chord_types_text(sym, mods);
    }
    return true;
  }
  return false;
}

bool RemoteView::handle_event(const SDL_Event& event, UiShellModel& model, float ui_scale,
                              std::uint64_t ticks_ms) {
  if (!active_) return false;
  const bool modal = model.modal_open;
  const int remote_w = active_->width(), remote_h = active_->height();
  switch (event.type) {
    case SDL_KEYDOWN: return key_event(event.key, true, modal);
    case SDL_KEYUP: return key_event(event.key, false, modal);
    case SDL_TEXTINPUT: {
      if (pending_chord_ != 0 && !modal) {
        const std::uint32_t chord = std::exchange(pending_chord_, 0);
        const std::vector<std::uint32_t> typed = text_keysyms(event.text.text);
        if (typed.size() == 1 && typed[0] == chord) {
          // Alt+q brought "q": right Alt is Alt here, and this was a chord.
          active_->send_key(chord, true);
          active_->send_key(chord, false);
          return true;
        }
        // AltGr made another character: it is typed without the Alt that the
        // remote side holds, or the desktop would take it as Alt+character.
        const bool alt_held = held_keys_.count(0xFFEA) != 0;
        if (alt_held) send_key(0xFFEA, false);
        for (const std::uint32_t keysym : typed) {
          active_->send_key(keysym, true);
          active_->send_key(keysym, false);
        }
        if (alt_held) send_key(0xFFEA, true);
        return true;
      }
      send_pending_chord();
      if (swallow_text_) {
        swallow_text_ = false;
        if (!modal) return true;
      }
      if (modal || event.text.text[0] == '\0') return false;
      for (const std::uint32_t keysym : text_keysyms(event.text.text)) {
        active_->send_key(keysym, true);
        active_->send_key(keysym, false);
      }
      return true;
    }
    case SDL_MOUSEMOTION: {
      std::int32_t x = 0, y = 0;
      const float wx = static_cast<float>(event.motion.x), wy = static_cast<float>(event.motion.y);
      // A drag that leaves the picture follows along its edge: what it moves
      // or selects on the desktop reaches the edge, and the release lands
      // there, instead of stopping at the last point the motion hit inside.
      const bool mapped =
          buttons_ != 0
              ? remote_point_nearest_picture(wx, wy, ui_scale, picture_, remote_w, remote_h, x, y)
              : remote_point_in_picture(wx, wy, ui_scale, picture_, remote_w, remote_h, x, y);
      if (!modal && mapped) {
        pointer_x_ = x;
        pointer_y_ = y;
        pointer_pending_ = true;
      }
      return false;  // the window keeps the mouse position
    }
    case SDL_MOUSEBUTTONDOWN: {
      std::int32_t x = 0, y = 0;
      if (modal || !remote_point_in_picture(static_cast<float>(event.button.x),
                                            static_cast<float>(event.button.y), ui_scale, picture_,
                                            remote_w, remote_h, x, y))
        return false;
      flush_pointer_motion(true, ticks_ms);
      buttons_ |= button_bit(event.button.button);
      pointer_x_ = x;
      pointer_y_ = y;
      active_->send_pointer(x, y, buttons_);
      return true;
    }
    case SDL_MOUSEBUTTONUP: {
      const std::uint8_t bit = button_bit(event.button.button);
      if (bit == 0 || !(buttons_ & bit)) return false;
      flush_pointer_motion(true, ticks_ms);
      buttons_ = static_cast<std::uint8_t>(buttons_ & ~bit);
      std::int32_t x = pointer_x_, y = pointer_y_;
      // Mapped even while a menu opened meanwhile, so the release arrives.
      remote_point_in_picture(static_cast<float>(event.button.x),
                              static_cast<float>(event.button.y), ui_scale, picture_, remote_w,
                              remote_h, x, y);
      pointer_x_ = x;
      pointer_y_ = y;
      active_->send_pointer(x, y, buttons_);
      return true;
    }
    case SDL_MOUSEWHEEL: {
      if (modal) return false;
      std::int32_t x = 0, y = 0;
      if (!remote_point_in_picture(static_cast<float>(event.wheel.mouseX),
                                   static_cast<float>(event.wheel.mouseY), ui_scale, picture_,
                                   remote_w, remote_h, x, y))
        return true;
      float wy = event.wheel.preciseY;
      if (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) wy = -wy;
      if (wy == 0.0f) return true;
      flush_pointer_motion(true, ticks_ms);
      if (model.reverse_wheel()) wy = -wy;
      const std::uint8_t wheel = wy > 0 ? 8 : 16;
      const std::int32_t clicks = remote_wheel_clicks(wy, model.wheel_min_step());
      for (std::int32_t i = 0; i < clicks; ++i) {
        active_->send_pointer(x, y, static_cast<std::uint8_t>(buttons_ | wheel));
        active_->send_pointer(x, y, buttons_);
      }
      return true;
    }
    default: return false;
  }
}

void RemoteView::send_pending_chord() {
  const std::uint32_t chord = std::exchange(pending_chord_, 0);
  if (chord == 0 || !active_) return;
  active_->send_key(chord, true);
  active_->send_key(chord, false);
}

void RemoteView::end_of_events() { send_pending_chord(); }

void RemoteView::flush_pointer_motion(bool force, std::uint64_t ticks_ms) {
  if (!pointer_pending_ || !active_) return;
  if (!force && ticks_ms - last_pointer_send_ < kPointerIntervalMs) return;
  active_->send_pointer(pointer_x_, pointer_y_, buttons_);
  last_pointer_send_ = ticks_ms;
  pointer_pending_ = false;
}

// [SECTION] Desktop size

void RemoteView::resize_step(TerminalTab* tab, float logical_w, float logical_h, int pixel_w,
                             int pixel_h, std::int64_t now_ns) {
  if (!tab || !tab->screen || !tab->screen->is_connected()) return;
  std::int32_t w = 0, h = 0;
  if (!remote_desktop_size(logical_w, logical_h, pixel_w, pixel_h, w, h)) return;
  ResizeSettle settle{tab->screen_want_w, tab->screen_want_h, tab->screen_asked_w,
                      tab->screen_asked_h, tab->screen_size_changed_ns};
  const bool ask =
      resize_settle_step(settle, w, h, now_ns, tab->screen->width(), tab->screen->height());
  tab->screen_want_w = settle.want_w;
  tab->screen_want_h = settle.want_h;
  tab->screen_asked_w = settle.asked_w;
  tab->screen_asked_h = settle.asked_h;
  tab->screen_size_changed_ns = settle.changed_ns;
  if (ask) tab->screen->resize(w, h);
}

// [SECTION] Frame, cursor, clipboard and drawing

void RemoteView::plan_picture(TerminalTab* tab, bool remote_page,
                              const std::unique_ptr<render::FramebufferRenderer>& renderer,
                              std::int32_t& w, std::int32_t& h) {
  w = h = 0;
  planned_ = false;
  if (!remote_page || !tab || !tab->screen) return;
  // Read once: the update fits the picture to this size even when the desktop
  // size changes meanwhile, so the page's plate and the picture agree.
  planned_ = true;
  planned_w_ = tab->screen->width();
  planned_h_ = tab->screen->height();
  // A renderer with a frame draws a picture whatever this frame uploads; the
  // frame of another tab's screen is dropped by the update.
  if (!holds_frame_of(*tab) || !render::FramebufferRenderer::has_frame(renderer)) return;
  w = planned_w_;
  h = planned_h_;
}

bool RemoteView::update(TerminalTab* tab, bool remote_page, const UiRect& page_rect, float mouse_lx,
                        float mouse_ly,
                        const std::unique_ptr<render::FramebufferRenderer>& renderer,
                        float pixels_x, float pixels_y) {
  const bool planned = planned_;
  planned_ = false;
  if (!remote_page || !tab || !tab->screen) {
    picture_ = {};
    return false;
  }
  remote_desktop::RemoteScreen& screen = *tab->screen;
  if (!holds_frame_of(*tab)) {
    // The texture holds another tab's desktop, or this tab's previous session
    // (whose serials the new one repeats): it is never shown for this screen.
    render::FramebufferRenderer::forget_frame(renderer);
    frame_tab_ = tab->id;
    frame_generation_ = tab->screen_generation;
    frame_.clear();
    frame_w_ = frame_h_ = 0;
    frame_serial_ = cursor_serial_ = 0;
    cursor_ = {};
    upload_key_ = ~0ull;
    changed_.clear();
    upload_whole_ = true;
    cursor_uploaded_ = {};
  }
  take_frame(screen);
  screen.take_cursor(cursor_, cursor_serial_);

  const std::int32_t remote_w = planned ? planned_w_ : screen.width();
  const std::int32_t remote_h = planned ? planned_h_ : screen.height();
  // The remote cursor is drawn where the local pointer is.
  if (picture_.w > 0 && picture_.h > 0 && remote_w >= 1 && remote_h >= 1) {
    const auto cx = static_cast<std::int64_t>(remote_w * (mouse_lx - picture_.x) / picture_.w);
    const auto cy = static_cast<std::int64_t>(remote_h * (mouse_ly - picture_.y) / picture_.h);
    cursor_.x = static_cast<std::int32_t>(std::clamp<std::int64_t>(cx, 0, remote_w - 1));
    cursor_.y = static_cast<std::int32_t>(std::clamp<std::int64_t>(cy, 0, remote_h - 1));
  }

  std::string remote_text;
  bool wrote_remote = false;
  if (screen.take_clipboard(remote_text) && !remote_text.empty()) {
    set_clipboard(remote_text);
    wrote_remote = true;
  }
  // Each screen is offered every change made since the first look of the run
  // (what was on the clipboard before is not offered): a copy made while
  // another desktop tab, or this tab's previous session, was shown reaches
  // this one too.
  const std::int32_t sequence = clipboard_sequence();
  if (clipboard_base_ < 0) clipboard_base_ = sequence;
  if (tab->screen_clipboard_seen < 0) tab->screen_clipboard_seen = clipboard_base_;
  if (remote_clipboard_step(tab->screen_clipboard_seen, wrote_remote, sequence)) {
    const std::string local = get_clipboard();
    if (!local.empty()) screen.send_clipboard(local);
  }

  bool uploaded = false;
  uploaded_part_ = {};
  const bool valid = frame_w_ >= 1 && frame_h_ >= 1 &&
                     frame_.size() >= static_cast<std::size_t>(frame_w_) * frame_h_ * 4;
  if (!valid) {
    cursor_drawn_ = false;
  } else {
    const bool inside = mouse_lx >= picture_.x && mouse_lx < picture_.x + picture_.w &&
                        mouse_ly >= picture_.y && mouse_ly < picture_.y + picture_.h;
    cursor_drawn_ = inside && cursor_drawable(cursor_);
    const std::uint64_t key =
        remote_upload_key(frame_serial_, cursor_drawn_, cursor_.x, cursor_.y, cursor_serial_);
    if (key != upload_key_ && renderer) {
      upload_key_ = key;
      ++upload_count_;
      // Only what changed goes up: the frame's new parts, and where the cursor
      // was and is.
      if (upload_whole_) changed_.assign(1, remote_desktop::FrameRect{0, 0, frame_w_, frame_h_});
      const auto add = [&](const UiRectI& r) {
        remote_desktop::add_frame_rect(changed_, {r.x, r.y, r.w, r.h}, frame_w_, frame_h_);
      };
      add(cursor_uploaded_);
      const UiRectI under = cursor_drawn_ ? cursor_area() : UiRectI{};
      add(under);
      if (cursor_drawn_) {
        // The cursor is blended into the frame itself and the pixels under it
        // are put back after the upload: no copy of the whole frame.
        save_area(under);
        blend_cursor(frame_, frame_w_, frame_h_, cursor_);
        render::FramebufferRenderer::upload_changes(renderer, frame_.data(), frame_w_, frame_h_,
                                                    changed_, upload_count_);
        restore_area(under);
      } else {
        render::FramebufferRenderer::upload_changes(renderer, frame_.data(), frame_w_, frame_h_,
                                                    changed_, upload_count_);
      }
      cursor_uploaded_ = under;
      if (!upload_whole_ && !changed_.empty()) {
        std::int32_t x0 = frame_w_, y0 = frame_h_, x1 = 0, y1 = 0;
        for (const remote_desktop::FrameRect& r : changed_) {
          x0 = std::min(x0, r.x);
          y0 = std::min(y0, r.y);
          x1 = std::max(x1, r.x + r.w);
          y1 = std::max(y1, r.y + r.h);
        }
        if (x1 > x0 && y1 > y0) uploaded_part_ = {x0, y0, x1 - x0, y1 - y0};
      }
      changed_.clear();
      upload_whole_ = false;
      uploaded = true;
    }
  }

  picture_ = render::FramebufferRenderer::has_frame(renderer)
                 ? fit_remote_picture(page_rect, remote_w, remote_h, pixels_x, pixels_y)
                 : UiRect{};
  return uploaded;
}

RemoteView::UiRectI RemoteView::cursor_area() const {
  const std::int64_t left = static_cast<std::int64_t>(cursor_.x) - cursor_.hotspot_x;
  const std::int64_t top = static_cast<std::int64_t>(cursor_.y) - cursor_.hotspot_y;
  const std::int64_t x0 = std::clamp<std::int64_t>(left, 0, frame_w_);
  const std::int64_t y0 = std::clamp<std::int64_t>(top, 0, frame_h_);
  const std::int64_t x1 = std::clamp<std::int64_t>(left + cursor_.width, 0, frame_w_);
  const std::int64_t y1 = std::clamp<std::int64_t>(top + cursor_.height, 0, frame_h_);
  return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
          static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
}

void RemoteView::save_area(const UiRectI& r) {
  const std::size_t row = static_cast<std::size_t>(r.w) * 4;
  scratch_.resize(row * static_cast<std::size_t>(r.h));
  for (std::int32_t y = 0; y < r.h; ++y)
    std::copy_n(&frame_[(static_cast<std::size_t>(r.y + y) * frame_w_ + r.x) * 4], row,
                &scratch_[row * static_cast<std::size_t>(y)]);
}

void RemoteView::restore_area(const UiRectI& r) {
  const std::size_t row = static_cast<std::size_t>(r.w) * 4;
  for (std::int32_t y = 0; y < r.h; ++y)
    std::copy_n(&scratch_[row * static_cast<std::size_t>(y)], row,
                &frame_[(static_cast<std::size_t>(r.y + y) * frame_w_ + r.x) * 4]);
}

bool RemoteView::take_frame(remote_desktop::RemoteScreen& screen) {
  const std::int32_t old_w = frame_w_, old_h = frame_h_;
  if (!screen.take_frame_changes(frame_, frame_w_, frame_h_, frame_serial_, taken_)) return false;
  if (frame_w_ != old_w || frame_h_ != old_h) {
    // A new size: the texture is made anew and filled whole.
    upload_whole_ = true;
    changed_.clear();
    cursor_uploaded_ = {};
  }
  for (const remote_desktop::FrameRect& r : taken_)
    remote_desktop::add_frame_rect(changed_, r, frame_w_, frame_h_);
  return true;
}

bool RemoteView::holds_frame_of(const TerminalTab& tab) const {
  return tab.id == frame_tab_ && tab.screen_generation == frame_generation_;
}

bool RemoteView::poll_frame(TerminalTab* tab) {
  if (!tab || !tab->screen || !holds_frame_of(*tab)) return false;
  return take_frame(*tab->screen);
}

void RemoteView::draw(const std::unique_ptr<render::FramebufferRenderer>& renderer,
                      const render::GpuTarget* target, int pixel_w, int pixel_h, float logical_w,
                      float logical_h) const {
  if (!(picture_.w > 0.0f) || !(picture_.h > 0.0f) || !renderer) return;
  const float sx = static_cast<float>(pixel_w) / std::max(logical_w, 1.0f);
  const float sy = static_cast<float>(pixel_h) / std::max(logical_h, 1.0f);
  render::FramebufferRenderer::draw(renderer, target, pixel_w, pixel_h, picture_.x * sx,
                                    picture_.y * sy, picture_.w * sx, picture_.h * sy, true,
                                    pixel_w, pixel_h);
}

bool RemoteView::hides(const render::ScissorRect& rect,
                       const std::unique_ptr<render::FramebufferRenderer>& renderer, int pixel_w,
                       int pixel_h, float logical_w, float logical_h) const {
  if (!render::FramebufferRenderer::has_frame(renderer)) return false;
  // As draw scales the picture.
  const float sx = static_cast<float>(pixel_w) / std::max(logical_w, 1.0f);
  const float sy = static_cast<float>(pixel_h) / std::max(logical_h, 1.0f);
  return picture_hides_pixels(picture_, sx, sy, rect.left, rect.top, rect.right, rect.bottom);
}

bool RemoteView::changed_window_rect(int pixel_w, int pixel_h, float logical_w, float logical_h,
                                     render::ScissorRect& out) const {
  out = render::ScissorRect{0, 0, 0, 0};
  if (uploaded_part_.w <= 0 || uploaded_part_.h <= 0 || frame_w_ < 1 || frame_h_ < 1) return false;
  if (!(picture_.w > 0.0f) || !(picture_.h > 0.0f)) return false;
  // As draw places the picture.
  const double sx = static_cast<double>(pixel_w) / std::max(logical_w, 1.0f);
  const double sy = static_cast<double>(pixel_h) / std::max(logical_h, 1.0f);
  const double px = picture_.x * sx, py = picture_.y * sy;
  const double kx = picture_.w * sx / frame_w_, ky = picture_.h * sy / frame_h_;
  // A texel further each way, as filtering blends neighbours, and two pixels
  // for rounding.
  const double fx0 = uploaded_part_.x - 1.0, fy0 = uploaded_part_.y - 1.0;
  const double fx1 = uploaded_part_.x + uploaded_part_.w + 1.0;
  const double fy1 = uploaded_part_.y + uploaded_part_.h + 1.0;
  const render::ScissorRect whole = render::scissor_in_pixels(
      pixel_w, pixel_h, static_cast<float>(px), static_cast<float>(py),
      static_cast<float>(picture_.w * sx), static_cast<float>(picture_.h * sy), pixel_w, pixel_h);
  auto to_int = [](double v) { return static_cast<int>(std::clamp(v, -1e6, 1e6)); };
  out = {std::max(whole.left, to_int(std::floor(px + fx0 * kx)) - 2),
         std::max(whole.top, to_int(std::floor(py + fy0 * ky)) - 2),
         std::min(whole.right, to_int(std::ceil(px + fx1 * kx)) + 2),
         std::min(whole.bottom, to_int(std::ceil(py + fy1 * ky)) + 2)};
  if (out.right <= out.left || out.bottom <= out.top) out = render::ScissorRect{0, 0, 0, 0};
  return true;
}

bool RemoteView::hide_system_cursor(bool remote_page, float mouse_lx, float mouse_ly) const {
  return remote_page && cursor_drawn_ && mouse_lx >= picture_.x &&
         mouse_lx < picture_.x + picture_.w && mouse_ly >= picture_.y &&
         mouse_ly < picture_.y + picture_.h;
}

}  // namespace korvel::ui
