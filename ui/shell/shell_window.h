#pragma once
// The whole life of the main window: start-up (SDL window, GPU device, surface,
// fonts, renderers, model, first tab), the paced frame loop with device-loss
// rebuild and debounced preference saving, and the ordered shutdown.
//
// Threads: the caller's thread becomes the UI thread; every SDL and GL call
// stays on it.
// Release order on every path: GL objects (renderers, surfaces), then the
// context, then the windows, SDL last.
//
// Messages (standard error), besides the failure table of run_ui_shell_window:
//   "[ui-shell-window] scale=%.2f window=%dx%d px=%dx%d layout=%.0fx%.0f\n"
//   "[ui-shell-window] GL device lost (reason 0x%08lx); rebuilding\n"
//   "[ui-shell-window] device rebuild: %s\n"

#include "render/gpu_device.h"
#include "ui/shell/frame_pacing.h"
#include "ui/shell/shell_state.h"
#include "ui/shell/tabs/terminal_tab.h"
#include "ui/shell/window_placement.h"
#include "ui/toolkit/ui_types.h"

#include <SDL2/SDL.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korvel::ui {

class UiShellModel;
struct TerminalWindow;

// Start-up steps that tests can make fail (each ends the run with 1).
enum class StartupStep { SdlInit, Window, Device, Surface, Fonts, Renderers };

// What tests and benchmarks inject; every member is optional.
struct ShellWindowHooks {
  FrameClock clock;  // empty members: the real clock
  std::function<bool(StartupStep)> fail_startup;  // true: that step fails
  std::function<bool()> fail_rebuild;  // true: the rebuild fails
  // After a frame was drawn, before it is presented (the frame's target bound).
  std::function<void(std::int32_t frame, int pixel_w, int pixel_h)> before_present;
  // Every frame after its events, with the window (push events, move it...).
  std::function<void(SDL_Window* window, std::int32_t frame)> after_events;
  // Every drawn frame right before the main view draws (after the tab bar rows
  // were published): tests put view state in place here.
  std::function<void(UiShellModel& model, std::int32_t frame)> before_main_view;
  // Every drawn frame right after the main view, before the frame loop acts on
  // the requests: the model as the screens left it (tests leave requests here).
  std::function<void(UiShellModel& model, std::int32_t frame)> after_main_view;
  // Right before the GL context is deleted, with it current.
  std::function<void()> before_context_release;
  // Every frame after the saved-host requests were carried out, with the model.
  std::function<void(UiShellModel& model, std::int32_t frame)> after_requests;
  // Every frame after the main view has drawn, before the requests are taken
  // (leave requests in the model, look at the tabs).
  std::function<void(UiShellModel& model, TerminalWindow& terminals, std::int32_t frame)>
      before_requests;
  // The settings window's back buffer before it is presented (pixels of `w` x `h`).
  std::function<void(std::int32_t frame, int w, int h)> before_settings_present;
  // With a frame limit every frame is presented, unless this is set: then a
  // frame equal to the last one presented is skipped as in a normal run.
  bool skip_unchanged_frames = false;
  // Every presented frame: true draws and presents it whole even when only
  // some terminal rows changed (a reference picture).
  std::function<bool(std::int32_t frame)> full_frame;
  // Every present that succeeded: whether only a part of the window was
  // redrawn and shown, and that part in window pixels (top left origin;
  // empty when nothing changed). The whole window for a full frame.
  std::function<void(std::int32_t frame, bool partial, int x, int y, int w, int h)> after_present;
  // How long a frame that typed into the shown session waits for its echo
  // before it presents; 0: the window's own bound (kEchoWaitNs).
  std::int64_t echo_wait_ns = 0;
};

// A frame that typed into the shown terminal waits at most this long for the
// session's output before it presents: an echo usually comes back within a
// fraction of a millisecond, and a frame presented without it leaves it to the
// next frame, a whole frame's work later. A session that answers later (or
// never, as for a password) is drawn when its output arrives, as any output.
inline constexpr std::int64_t kEchoWaitNs = 3000000;

// 0 after a normal run, 1 when start-up fails. The state is moved into the model.
int run_ui_shell_window(UiShellState state, const UiShellWindowOptions& options);
int run_ui_shell_window(UiShellState state, const UiShellWindowOptions& options,
                        const ShellWindowHooks& hooks);

// Xft.dpi / 96 from the X resource database; 0 when unknown.
float xft_content_scale();
// The display scale (1.0 when not above 0.5) times KORVEL_UI_SCALE when that is a
// finite number above 0.5 that keeps pixel sizes in range; other values ignored.
float ui_scale_from(float display_scale, const char* env_value);
// The UI scale plus 0.001, truncated, at least 1.
std::int32_t terminal_scale_for(float ui_scale);
// UI text size x 24 / 14, rounded.
std::int32_t ui_font_pixels(std::int32_t ui_text_size);
// The main window's smallest size in window units at `ui_scale`: the smallest layout times the
// scale, cut to the primary display when that is known and smaller, never below the layout's.
DisplayRect minimum_window_size(float ui_scale, const DisplayLayout& layout);

// Stores the window's position and size when it is a normal window with a
// positive size and something differs; true when it stored.
bool update_window_placement(SDL_Window* window, core::WindowPlacement& placement);
// The second float of a scrolled list as whole pixels: 0 when not above 0.
std::int32_t scroll_offset_px(float offset);
// One bar of length x thickness centred on (cx, cy), rotated by `angle` radians.
void push_rotated_bar(PanelList& panels, float cx, float cy, float length, float thickness,
                      float angle, const UiColor& color);
// Safe-area insets: none on this platform.
struct SafeInsets {
  float left = 0, top = 0, right = 0, bottom = 0;
};
inline SafeInsets window_safe_insets(SDL_Window*) { return {}; }

// A 64-bit hash of the two draw lists (their bytes), used to skip presenting a
// frame identical to the last one presented.
std::uint64_t hash_draw_lists(const PanelList& panels, const GlyphList& glyphs);

}  // namespace korvel::ui
