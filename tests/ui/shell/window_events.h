#pragma once
// Real input for the in-process window tests: SDL events pushed into the
// window's queue (read by its next frame), and a two-frame screenshot run.

#include <SDL.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/ui_shell_model.h"

namespace qmtest {

inline void push_motion(SDL_Window* window, int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = SDL_GetWindowID(window);
  e.motion.x = x;
  e.motion.y = y;
  SDL_PushEvent(&e);
}

// `clicks` is the platform's click count: 2 for the second click of a double click.
inline void push_button(SDL_Window* window, bool down, Uint8 which, int x, int y,
                        Uint8 clicks = 1) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.windowID = SDL_GetWindowID(window);
  e.button.button = which;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = clicks;
  e.button.x = x;
  e.button.y = y;
  SDL_PushEvent(&e);
}

inline void push_key(SDL_Window* window, SDL_Keycode code, Uint16 mod = KMOD_NONE) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.windowID = SDL_GetWindowID(window);
  e.key.state = SDL_PRESSED;
  e.key.keysym.sym = code;
  e.key.keysym.mod = mod;
  SDL_PushEvent(&e);
}

inline void push_text(SDL_Window* window, const char* text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  e.text.windowID = SDL_GetWindowID(window);
  std::strncpy(e.text.text, text, sizeof e.text.text - 1);
  SDL_PushEvent(&e);
}

// Runs the window two frames at 1280 x 800 and returns the second frame's
// pixels (RGBA, top row first), also written to QM_SCREENSHOT_DIR/<name>.png
// when that variable is set.
inline std::vector<std::uint8_t> window_screenshot(korvel::ui::UiShellState state,
                                                   korvel::ui::UiShellWindowOptions& options,
                                                   const std::string& name) {
  options.frame_limit = 2;
  std::vector<std::uint8_t> pixels;
  korvel::ui::ShellWindowHooks hooks;
  hooks.before_present = [&](std::int32_t frame, int w, int h) {
    if (frame == 1 && w == 1280 && h == 800) pixels = read_rgba_top_down(w, h);
  };
  EXPECT_EQ(korvel::ui::run_ui_shell_window(std::move(state), options, hooks), 0);
  if (const char* dir = std::getenv("QM_SCREENSHOT_DIR"); dir && !pixels.empty()) {
    std::string error;
    EXPECT_TRUE(write_png(std::string(dir) + "/" + name + ".png", pixels, 1280, 800, error))
        << error;
  }
  return pixels;
}

// Several views drawn in one window run, each kept as window_screenshot keeps
// the second frame of a run of its own: view k is put in place before the
// main view of frame 2k (the first view is the state the run starts with)
// and frame 2k + 1 is kept. A window start costs far more than two frames, and
// the view is drawn over two frames as in a run of its own. An empty picture
// for a view whose frame did not come at 1280 x 800.
inline std::vector<std::vector<std::uint8_t>> window_screenshots(
    std::vector<korvel::ui::UiShellState> states, korvel::ui::UiShellWindowOptions& options,
    const std::vector<std::string>& names) {
  const std::size_t count = states.size();
  std::vector<std::vector<std::uint8_t>> pictures(count);
  if (count == 0) return pictures;
  options.frame_limit = static_cast<std::int32_t>(2 * count);
  korvel::ui::ShellWindowHooks hooks;
  hooks.before_main_view = [&](korvel::ui::UiShellModel& model, std::int32_t frame) {
    const auto k = static_cast<std::size_t>(frame / 2);
    if (frame % 2 == 0 && k > 0 && k < count) model.state = std::move(states[k]);
  };
  hooks.before_present = [&](std::int32_t frame, int w, int h) {
    const auto k = static_cast<std::size_t>(frame / 2);
    if (frame % 2 == 1 && k < count && w == 1280 && h == 800)
      pictures[k] = read_rgba_top_down(w, h);
  };
  korvel::ui::UiShellState first = std::move(states[0]);
  EXPECT_EQ(korvel::ui::run_ui_shell_window(std::move(first), options, hooks), 0);
  if (const char* dir = std::getenv("QM_SCREENSHOT_DIR")) {
    for (std::size_t k = 0; k < count && k < names.size(); ++k) {
      if (pictures[k].empty()) continue;
      std::string error;
      EXPECT_TRUE(
          write_png(std::string(dir) + "/" + names[k] + ".png", pictures[k], 1280, 800, error))
          << error;
    }
  }
  return pictures;
}

// Distinct colours in a band of the content column of a 1280 x 800 frame: an
// empty page has a few, a drawn list many (text is anti-aliased).
inline std::size_t colours_in(const std::vector<std::uint8_t>& rgba, int top, int bottom) {
  std::set<std::uint32_t> seen;
  for (int y = top; y < bottom; ++y) {
    for (int x = 236; x < 1256; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * 1280 + x) * 4;
      seen.insert(rgba[i] << 16 | rgba[i + 1] << 8 | rgba[i + 2]);
    }
  }
  return seen.size();
}

}  // namespace qmtest
