#pragma once
// The settings window as an operating-system window beside the main window:
// created while the model's settings flag is set, destroyed when it is cleared,
// drawn once per frame after the main window was presented, with its own
// surface on the one GL context, its own toolkit input, pointer and wheel
// state. Its events are routed here by window id and never reach the main
// window. Its placement is the settings placement of the preferences.
//
// Also here: what the frame loop does with the settings once they changed
// (appearance, fonts, saving of settings.conf and hotkeys.conf).
//
// Threads: UI thread only.

#include <SDL2/SDL.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/ui_preferences.h"
#include "app/host/window_options.h"
#include "render/font_atlas.h"
#include "render/gpu_device.h"
#include "render/ui_renderer.h"
#include "render/ui_text_renderer.h"
#include "ui/shell/text_fields.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"

namespace korvel::ui {

// What the settings window borrows from the main window for one call.
struct SettingsHostContext {
  UiShellModel& model;
  core::UiPreferences& preferences;
  const render::GpuDevice& device;
  const std::unique_ptr<render::UiRenderer>& panel_renderer;
  const std::unique_ptr<render::UiTextRenderer>& text_renderer;
  render::FontAtlas& ui_font;
  float ui_scale = 1.0f;
  render::ClearColor clear_color{};
  SDL_Window* main_window = nullptr;
  std::function<void()> mark_preferences_changed;
  std::function<void()> mark_device_lost;
  std::function<void(int w, int h)> before_present;  // tests read the back buffer here
};

// Default and minimum size before the UI scale.
inline constexpr int kSettingsWidth = 960, kSettingsHeight = 680;
inline constexpr int kSettingsMinWidth = 760, kSettingsMinHeight = 560;

class SettingsWindowHost {
 public:
  SettingsWindowHost();
  ~SettingsWindowHost();
  SettingsWindowHost(const SettingsWindowHost&) = delete;
  SettingsWindowHost& operator=(const SettingsWindowHost&) = delete;

  // True when the event belongs to the settings window; it is then handled here.
  bool handle_event(SettingsHostContext& ctx, const SDL_Event& event);
  // Step 20 of the frame: open, close or draw.
  void frame(SettingsHostContext& ctx);
  // Before a device rebuild, and after it (the surface is made again).
  void drop_surface();
  void recreate_surface(const render::GpuDevice& device);
  // At shutdown: the placement is taken into the preferences, then the window goes.
  void close(SettingsHostContext& ctx);
  // Frees the surface, the cursors and the window (before SDL shuts down).
  void release();

  SDL_Window* window() const { return window_; }
  bool has_surface() const { return surface_ != nullptr; }
  // The drawn lists of the last frame (benchmarks and tests).
  const PanelList& panels() const { return panels_; }
  const GlyphList& glyphs() const { return glyphs_; }

 private:
  void open(SettingsHostContext& ctx);
  void destroy(SettingsHostContext& ctx);
  void key_down(SettingsHostContext& ctx, const SDL_KeyboardEvent& key);
  void choose_cursor();

  SDL_Window* window_ = nullptr;
  std::unique_ptr<render::ShellSurface> surface_;
  UiInput input_;
  float mouse_x_ = -1, mouse_y_ = -1;
  bool down_ = false, pressed_ = false, released_ = false;
  float smooth_ = 0, immediate_ = 0;
  float wheel_carry_ = 0;
  ChordText chord_text_;  // the text X sends behind a Ctrl chord is dropped
  SDL_Cursor* last_cursor_ = nullptr;
  std::array<SDL_Cursor*, 3> cursors_{};
  bool force_present_ = true;
  std::optional<std::uint64_t> last_hash_;
  PanelList panels_;
  GlyphList glyphs_;
};

// The id of the window an event belongs to (0 for events of no window).
std::uint32_t event_window_id(const SDL_Event& event);

// The frame loop's handling of changed settings and hotkeys: the appearance
// switch and on_save_settings when settings_dirty, on_save_hotkeys when
// hotkeys_dirty; both flags cleared.
//
// A changed sync server ("同步服务器") while signed in signs out first: the
// account rows are emptied before the save, which removes the token from the
// credential store, so a token is never sent to a service that did not issue it.
class SettingsPersistence {
 public:
  void save_changed(UiShellModel& model, const UiShellWindowOptions& options);

 private:
  std::optional<std::string> sync_server_;  // as last saved (or at start)
};

// Applies the typefaces of the settings to the fonts: the terminal typeface
// (the default monospace font when empty) and the UI typeface (the default UI
// font when empty), each only when it differs from the file in use. A file that
// cannot be opened is not tried again until the setting names another one, so
// a removed font costs nothing per frame.
class TypefaceTracker {
 public:
  // True when the terminal font changed (its cell size must be read again).
  bool apply(const UiShellModel& model, render::FontAtlas& term_font, render::FontAtlas& ui_font);

 private:
  std::string term_failed_, ui_failed_;
};

}  // namespace korvel::ui
