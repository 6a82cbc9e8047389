/*
 * Runs the settings window as a second SDL window beside the main one, saves what was edited and
 * loads the chosen fonts. Events are collected between frames as pointer position, press edges and
 * wheel distance, or go straight to the model's focused row or hotkey capture. The frame call
 * follows the model's open flag: it creates or destroys the window, draws the page from the
 * collected input, presents only when needed, then clears edges and distances. A close by the user
 * only clears that flag, so the window lives until the next frame call. Edits set dirty flags,
 * which the persistence step turns into callbacks.
 */
#include "ui/shell/settings_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "app/core/ui_language.h"
#include "render/font_discovery.h"
#include "ui/dialogs/settings_window.h"
#include "ui/shell/appearance.h"
#include "ui/shell/draw_flush.h"
#include "ui/shell/input_dispatch.h"
#include "ui/shell/remote/remote_view.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/text_fields.h"
#include "ui/shell/window_icon.h"
#include "ui/shell/window_placement.h"
#include "ui/shell/window_util.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

namespace {

constexpr float kWheelLimit = 48.0f;

int scaled(int size, float scale) { return static_cast<int>(static_cast<float>(size) * scale); }

}  // namespace

std::uint32_t event_window_id(const SDL_Event& event) {
  switch (event.type) {
    case SDL_WINDOWEVENT: return event.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP: return event.key.windowID;
    case SDL_TEXTINPUT: return event.text.windowID;
    case SDL_TEXTEDITING: return event.edit.windowID;
    case SDL_TEXTEDITING_EXT: return event.editExt.windowID;
    case SDL_MOUSEMOTION: return event.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return event.button.windowID;
    case SDL_MOUSEWHEEL: return event.wheel.windowID;
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPBEGIN:
    case SDL_DROPCOMPLETE: return event.drop.windowID;
    // SDL window ids start at 1, so 0 matches no window.
    default: return 0;
  }
}

SettingsWindowHost::SettingsWindowHost() = default;

SettingsWindowHost::~SettingsWindowHost() { release(); }

// Unlike destroy(), this saves no placement and moves no focus; it also frees the cursors, which
// destroy() keeps for the next open(). The surface goes first, as it was created on the window.
void SettingsWindowHost::release() {
  render::ShellSurface::destroy(surface_);
  for (SDL_Cursor*& c : cursors_) {
    if (c) SDL_FreeCursor(c);
    c = nullptr;
  }
  if (window_) SDL_DestroyWindow(window_);
  window_ = nullptr;
  last_cursor_ = nullptr;
}

// Returns true only for events that belong to this window, so the caller can pass the others on. A
// click is looked at before that test because one on the main window has to move the keyboard as
// well.
bool SettingsWindowHost::handle_event(SettingsHostContext& ctx, const SDL_Event& event) {
  if (!window_) return false;
  if (event.type == SDL_MOUSEBUTTONDOWN) {
    // Without a window manager a click does not move the keyboard between the
    // two windows: the clicked one takes it, or what is typed next would still
    // reach the other one.
    SDL_Window* clicked = SDL_GetWindowFromID(event.button.windowID);
    if (clicked && (clicked == window_ || clicked == ctx.main_window) &&
        !(SDL_GetWindowFlags(clicked) & SDL_WINDOW_INPUT_FOCUS))
      SDL_SetWindowInputFocus(clicked);
  }
  if (event_window_id(event) != SDL_GetWindowID(window_)) return false;
  UiShellModel& model = ctx.model;
  switch (event.type) {
    case SDL_MOUSEMOTION:
      mouse_x_ = static_cast<float>(event.motion.x);
      mouse_y_ = static_cast<float>(event.motion.y);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (event.button.button != SDL_BUTTON_LEFT) break;
      mouse_x_ = static_cast<float>(event.button.x);
      mouse_y_ = static_cast<float>(event.button.y);
      // Edges are latched rather than derived from `down_`, so a press and a release that arrive
      // between the same two frames both reach the next one.
      if (event.type == SDL_MOUSEBUTTONDOWN) {
        down_ = true;
        pressed_ = true;
      } else {
        down_ = false;
        released_ = true;
      }
      break;
    case SDL_MOUSEWHEEL: {
      // A flipped wheel reports its values with the opposite sign; the factor brings the precise
      // and the whole counts back to one direction.
      const float flip = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      WheelStep step =
          wheel_step(event.wheel.preciseY * flip, event.wheel.y * static_cast<std::int32_t>(flip),
                     model.wheel_min_step(), wheel_carry_);
      if (step.from_notches && model.reverse_wheel()) step.notch_pixels = -step.notch_pixels;
      // Notches skip the smooth distance when smooth scrolling is off. The fine part goes to the
      // immediate one in either case, at 0.45 of its size: 20 pixels become 9.
      if (model.smooth_scroll() || !step.from_notches)
        clamp_add(smooth_, step.notch_pixels, kWheelLimit);
      else clamp_add(immediate_, step.notch_pixels, kWheelLimit);
      clamp_add(immediate_, step.fine_pixels * 0.45f, kWheelLimit);
      break;
    }
    case SDL_TEXTINPUT:
      // Text that belongs to a chord is dropped first, and during a hotkey capture no text is
      // inserted, since key_down() deals with the key press itself.
      if (chord_text_.take(event)) break;
      if (model.state.hotkey_capture_row < 0) model.setting_insert(event.text.text);
      break;
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_MOVED:
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          if (update_window_placement(window_, ctx.preferences.settings_window) &&
              ctx.mark_preferences_changed)
            ctx.mark_preferences_changed();
          force_present_ = true;
          break;
        // Drawing is skipped while the draw lists stay the same, so these events have to force it:
        // the window's pixels may be gone although nothing on the page changed.
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED: force_present_ = true; break;
        case SDL_WINDOWEVENT_CLOSE:
          // Only the flag changes here; frame() then runs destroy(), which still reads the
          // placement from the living window.
          model.state.settings_window_open = false;
          model.focused_setting_row = -1;
          break;
        default: break;
      }
      break;
    case SDL_KEYDOWN:
      chord_text_.key_down(event.key.keysym);  // a chord is never text for the focused row
      key_down(ctx, event.key);
      break;
    // The settings rows show no composition; a long one's text is ours to free.
    case SDL_TEXTEDITING_EXT: SDL_free(event.editExt.text); break;
    default: break;
  }
  return true;
}

void SettingsWindowHost::key_down(SettingsHostContext& ctx, const SDL_KeyboardEvent& key) {
  UiShellModel& model = ctx.model;
  const SDL_Keycode sym = key.keysym.sym;
  const std::uint16_t mods = key.keysym.mod;
  // A capture comes before the shortcuts below, so a chord such as Ctrl+V is offered to the hotkey
  // row instead of pasting. Escape ends the capture whatever the modifiers and so cannot be bound;
  // an empty label leaves the capture waiting for the next key.
  if (model.state.hotkey_capture_row >= 0) {
    if (sym == SDLK_ESCAPE) {
      model.state.hotkey_capture_row = -1;
      return;
    }
    const std::string chord = hotkey_label(sym, mods);
    if (!chord.empty()) model.assign_hotkey(chord);
    return;
  }
  const bool ctrl = (mods & KMOD_CTRL) != 0;
  if (ctrl && sym == SDLK_v) {
    const std::string text = clipboard_text();
    if (!text.empty()) model.setting_insert(text);
    return;
  }
  if (ctrl && sym == SDLK_c) {
    const std::string text = model.setting_selected_text();
    if (!text.empty()) write_clipboard_counted(text);
    return;
  }
  if (ctrl && sym == SDLK_x) {
    const std::string text = model.setting_cut();
    if (!text.empty()) write_clipboard_counted(text);
    return;
  }
  if (ctrl && sym == SDLK_a) {
    model.setting_select_all();
    return;
  }
  const bool shift = (mods & KMOD_SHIFT) != 0;
  switch (sym) {
    case SDLK_LEFT: model.setting_move_caret(-1, shift); break;
    case SDLK_RIGHT: model.setting_move_caret(1, shift); break;
    case SDLK_BACKSPACE: model.setting_backspace(); break;
    case SDLK_ESCAPE:
      model.state.settings_window_open = false;
      model.focused_setting_row = -1;
      break;
    default: break;
  }
}

void SettingsWindowHost::open(SettingsHostContext& ctx) {
  const float scale = ctx.ui_scale;
  int min_w = scaled(kSettingsMinWidth, scale), min_h = scaled(kSettingsMinHeight, scale);
  const DisplayLayout layout = sdl_display_layout();
  core::WindowPlacement placement =
      fit_window_placement(ctx.preferences.settings_window, scaled(kSettingsWidth, scale),
                           scaled(kSettingsHeight, scale), min_w, min_h, layout);
  // The default size times the display scale can outgrow the screen (960 x 680
  // at 1.5 is taller than a 900-line screen), which would put the header and
  // the close button off it: cut it to the primary display, as the fitting
  // cuts a saved placement to its display. A minimum above the fitted size
  // would grow the window back.
  if (!placement.valid && layout.primary && layout.primary->w > 0 && layout.primary->h > 0) {
    placement.width = std::min(placement.width, layout.primary->w);
    placement.height = std::min(placement.height, layout.primary->h);
  }
  min_w = std::min(min_w, placement.width);
  min_h = std::min(min_h, placement.height);
  const int x = placement.valid ? placement.x : SDL_WINDOWPOS_UNDEFINED;
  const int y = placement.valid ? placement.y : SDL_WINDOWPOS_UNDEFINED;
  window_ = SDL_CreateWindow("设置", x, y, placement.width, placement.height,
                             SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!window_) return;  // tried again next frame
  SDL_SetWindowMinimumSize(window_, min_w, min_h);
  if (placement.valid) SDL_SetWindowPosition(window_, placement.x, placement.y);
  set_window_icon(window_);
  recreate_surface(ctx.device);
  SDL_StartTextInput();
  static constexpr SDL_SystemCursor kIds[3] = {SDL_SYSTEM_CURSOR_ARROW, SDL_SYSTEM_CURSOR_HAND,
                                               SDL_SYSTEM_CURSOR_IBEAM};
  for (std::size_t i = 0; i < cursors_.size(); ++i)
    if (!cursors_[i]) cursors_[i] = SDL_CreateSystemCursor(kIds[i]);
  // State of an earlier opening must not leak in: the pointer is put outside the window until it
  // moves, and a press or wheel distance left from before the close is dropped.
  mouse_x_ = mouse_y_ = -1;
  down_ = pressed_ = released_ = false;
  chord_text_.forget();
  smooth_ = immediate_ = 0;
  last_cursor_ = nullptr;
  force_present_ = true;
  last_hash_.reset();
}

// Takes the device as a parameter, so the surface can be rebuilt on another one while the window
// stays up. The new surface has no picture yet, hence the forced present and the forgotten hash.
void SettingsWindowHost::recreate_surface(const render::GpuDevice& device) {
  if (!window_) return;
  render::ShellSurface::destroy(surface_);
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window_, &w, &h);
  std::string error;
  if (!render::ShellSurface::create(surface_, window_, device, w, h, error))
    std::fprintf(stderr, "[ui-shell-window] settings swapchain: %s\n", error.c_str());
  force_present_ = true;
  last_hash_.reset();
}

void SettingsWindowHost::drop_surface() { render::ShellSurface::destroy(surface_); }

// Needs a window: both callers check window_. Placement and keyboard focus are read first, as
// neither can be asked for once the window is gone.
void SettingsWindowHost::destroy(SettingsHostContext& ctx) {
  if (update_window_placement(window_, ctx.preferences.settings_window) &&
      ctx.mark_preferences_changed)
    ctx.mark_preferences_changed();
  const bool held_keyboard = (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0;
  render::ShellSurface::destroy(surface_);
  SDL_DestroyWindow(window_);
  window_ = nullptr;
  last_cursor_ = nullptr;
  // Without a window manager X hands the keyboard of a closed window to no
  // window at all, and every key typed afterwards would be lost: the main
  // window takes it back itself (a window manager would give it the same).
  if (held_keyboard && ctx.main_window) SDL_SetWindowInputFocus(ctx.main_window);
  // Text input is one switch for the whole process: keep it on for the main window.
  if (ctx.main_window && (SDL_GetWindowFlags(ctx.main_window) & SDL_WINDOW_INPUT_FOCUS) &&
      !SDL_IsTextInputActive())
    SDL_StartTextInput();
}

void SettingsWindowHost::close(SettingsHostContext& ctx) {
  if (window_) destroy(ctx);
}

void SettingsWindowHost::choose_cursor() {
  const UiCursor wanted = input_.requested_cursor();
  SDL_Cursor* cursor = wanted == UiCursor::Hand    ? cursors_[1]
                       : wanted == UiCursor::IBeam ? cursors_[2]
                                                   : cursors_[0];
  // Cursors are process-wide: only the window under the pointer sets one.
  if (!cursor || cursor == last_cursor_ || SDL_GetMouseFocus() != window_) return;
  SDL_SetCursor(cursor);
  last_cursor_ = cursor;
}

void SettingsWindowHost::frame(SettingsHostContext& ctx) {
  UiShellModel& model = ctx.model;
  const bool raise = std::exchange(model.settings_raise_requested, false);
  if (model.state.settings_window_open && !window_) {
    open(ctx);
    if (!window_) return;
  } else if (!model.state.settings_window_open && window_) {
    destroy(ctx);
    return;
  } else if (raise && window_) {
    SDL_RaiseWindow(window_);  // opened again while it lies behind the main window
  }
  if (!window_ || !surface_) return;

  int win_w = 0, win_h = 0;
  SDL_GetWindowSize(window_, &win_w, &win_h);
  if (win_w <= 0 || win_h <= 0) {
    win_w = 760;
    win_h = 600;
  }
  // Layout runs in unscaled units: 1440 window units at a scale of 1.5 give 960.
  const int lw = static_cast<int>(static_cast<float>(win_w) / ctx.ui_scale);
  const int lh = static_cast<int>(static_cast<float>(win_h) / ctx.ui_scale);
  int pw = 0, ph = 0;
  SDL_GL_GetDrawableSize(window_, &pw, &ph);
  // The hash covers only the draw lists, and these can stay equal across a resize: widths of 1440
  // and 1441 at 1.5 both lay out as 960. The sizes are compared before the resize below brings the
  // surface to the new one.
  if (pw != surface_->width() || ph != surface_->height()) force_present_ = true;
  render::ShellSurface::resize(surface_.get(), pw, ph);

  UiFrameInput in;
  in.mouse_x = mouse_x_ / ctx.ui_scale;
  in.mouse_y = mouse_y_ / ctx.ui_scale;
  in.down = down_ ? 1 : 0;
  in.pressed = pressed_ ? 1 : 0;
  in.released = released_ ? 1 : 0;
  input_.begin_frame(in, UiNavKey::None);
  panels_.clear();
  glyphs_.clear();
  // Cleared before the drawing and again after it has been read, so only a caret drawn by this
  // call is used here and a later reader does not take it for its own.
  caret_shown = false;
  const bool close =
      draw_settings_window(model, {0, 0, static_cast<float>(lw), static_cast<float>(lh)}, smooth_,
                           immediate_, ctx.ui_font, input_, panels_, glyphs_);
  if (caret_shown && lw >= 1) {
    // The caret is in layout units and SDL wants window units: 1440 / 960 gives a factor of 1.5.
    // The test of `lw` above keeps the division from zero, and a thin caret still gets an area of
    // at least 1 x 1.
    const float f = static_cast<float>(win_w) / static_cast<float>(lw);
    SDL_Rect r{static_cast<int>(caret_rect.x * f), static_cast<int>(caret_rect.y * f),
               std::max(1, static_cast<int>(caret_rect.w * f)),
               std::max(1, static_cast<int>(caret_rect.h * f))};
    set_text_input_area(window_, r);
  }
  caret_shown = false;

  // An unchanged frame is not drawn again: an idle settings window costs nothing.
  const std::uint64_t hash = hash_draw_lists(panels_, glyphs_);
  if (force_present_ || last_hash_ != hash) {
    // A frame that gets no target, or fails to present, leaves the hash and the force flag as they
    // were, so the next call tries again.
    if (const render::GpuTarget* target = render::ShellSurface::begin_frame(surface_.get())) {
      // A second window must not wait for a vertical blank of its own.
      SDL_GL_SetSwapInterval(0);
      const DrawSink sink = renderer_sink(ctx.panel_renderer, ctx.text_renderer, target, lw, lh);
      DrawPosition start{0, 0};
      DrawPosition end{UINT64_MAX, UINT64_MAX};
      std::optional<render::ClearColor> clear = ctx.clear_color;
      if (!panels_.empty()) {
        // If full_window_fill yields a colour for the first panel, clearing to that colour
        // replaces drawing it, and the flush starts at panel 1.
        if (const auto fill = full_window_fill(panels_.front(), lw, lh)) {
          clear = fill;
          start.panels = 1;
        }
      }
      flush_draw_lists(sink, panels_, glyphs_, model.settings_layer_breaks, clear, start, end);
      if (ctx.before_present) ctx.before_present(target->width, target->height);
      const bool ok = render::ShellSurface::present(surface_.get());
      SDL_GL_SetSwapInterval(1);
      if (!ok) {
        if (ctx.mark_device_lost) ctx.mark_device_lost();
      } else {
        last_hash_ = hash;
        force_present_ = false;
      }
    }
  }
  // Comes after the drawing, because the widgets ask for their cursor while they are drawn.
  choose_cursor();
  if (close) {
    model.state.settings_window_open = false;
    model.focused_setting_row = -1;
  }
  // Edges and wheel distances last one drawn frame; kept, a single click would count again on the
  // next.
  pressed_ = released_ = false;
  smooth_ = immediate_ = 0;
}

namespace {

std::string sync_server_value(const UiShellModel& model) {
  for (const core::SettingRow& row : model.state.settings)
    if (row.label == "同步服务器") return row.value;
  return {};
}

}  // namespace

// The first call records the server as it stands, so it has to come before the first edit for that
// edit to count as a change. The server test needs the dirty flag and so runs before the flag is
// taken.
void SettingsPersistence::save_changed(UiShellModel& model, const UiShellWindowOptions& options) {
  if (!sync_server_) sync_server_ = sync_server_value(model);
  if (model.settings_dirty) {
    std::string server = sync_server_value(model);
    if (server != *sync_server_) {
      if (!model.account_token().empty()) {
        model.clear_account_rows();
        model.set_status(core::ui_language_is_chinese() ? "同步服务器已更改，已退出登录"
                                                        : "Sync server changed: signed out");
      }
      sync_server_ = std::move(server);
    }
  }
  if (std::exchange(model.settings_dirty, false)) {
    apply_dark_mode_setting(model.state.settings);
    if (options.on_save_settings) options.on_save_settings(model.state.settings);
  }
  // The exchange stands first in the condition, so the flag is cleared even without a callback.
  if (std::exchange(model.hotkeys_dirty, false) && options.on_save_hotkeys)
    options.on_save_hotkeys(model.state.hotkeys);
}

bool TypefaceTracker::apply(const UiShellModel& model, render::FontAtlas& term_font,
                            render::FontAtlas& ui_font) {
  bool term_changed = false;
  std::string term = model.terminal_typeface();
  if (term.empty()) term = render::default_mono_font_path();
  // A path that failed is remembered, or each call would try to load it again. A successful load
  // forgets it: if A fails and B then loads, choosing A again gives it another try.
  if (term != term_font.primary_path() && term != term_failed_) {
    if (term_font.set_primary_font(term)) {
      term_changed = true;
      term_failed_.clear();
    } else {
      term_failed_ = term;
    }
  }
  std::string ui = model.ui_typeface();
  if (ui.empty()) ui = render::default_ui_font_path();
  if (ui != ui_font.primary_path() && ui != ui_failed_) {
    if (ui_font.set_primary_font(ui)) ui_failed_.clear();
    else ui_failed_ = ui;
  }
  return term_changed;
}

}  // namespace korvel::ui
