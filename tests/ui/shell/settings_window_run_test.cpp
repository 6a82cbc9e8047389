// The settings window in the real program loop (this process, its own Xvfb,
// llvmpipe), driven by SDL events pushed between frames with the settings
// window's id: Ctrl+, opens "设置" at its default size, a toggle saves the
// settings, a letter in a numeric row changes nothing, a typed path replaces a
// row, the clipboard keys, a slider drag, keys that never reach the main
// window, the hotkey capture with Escape, closing, the saved placement, and a
// device loss that makes the surface again with the same pixels.

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/core/settings_store.h"
#include "app/core/ui_language.h"
#include "app/host/shell_state.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_palette.h"

namespace {

using namespace korvel::ui;

SDL_Window* settings_window() {
  for (Uint32 id = 1; id < 64; ++id) {
    SDL_Window* w = SDL_GetWindowFromID(id);
    if (w && std::string(SDL_GetWindowTitle(w)) == "设置") return w;
  }
  return nullptr;
}

std::int32_t row_of(const UiShellState& s, const std::string& label) {
  for (std::size_t i = 0; i < s.settings.size(); ++i)
    if (s.settings[i].label == label) return static_cast<std::int32_t>(i);
  return -1;
}

class SettingsWindowRun : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    use_dark_palette(false);
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    options.on_save_settings = [this](const std::vector<korvel::core::SettingRow>& rows) {
      saved_settings = rows;
      ++settings_saves;
    };
    options.on_save_hotkeys = [this](const std::vector<korvel::core::HotkeyBinding>& rows) {
      saved_hotkeys = rows;
      ++hotkey_saves;
    };
    options.on_save_preferences = [this](const korvel::core::UiPreferences& p) {
      saved_prefs = p;
      ++pref_saves;
    };
  }

  static UiShellState state() {
    UiShellState s;
    s.settings = korvel::app::make_settings_table();
    s.hotkeys = korvel::core::make_default_hotkeys();
    return s;
  }

  void run(UiShellState s, int frames) {
    options.frame_limit = frames;
    ShellWindowHooks hooks;
    hooks.after_events = [&](SDL_Window* w, std::int32_t frame) {
      main = w;
      settings = settings_window();
      if (auto it = steps.find(frame); it != steps.end()) it->second();
    };
    hooks.after_requests = [&](UiShellModel& m, std::int32_t frame) {
      if (each_frame) each_frame(m, frame);
    };
    hooks.before_settings_present = [&](std::int32_t frame, int w, int h) {
      if (on_settings_present) on_settings_present(frame, w, h);
    };
    ASSERT_EQ(run_ui_shell_window(std::move(s), options, hooks), 0);
  }

  static void push(SDL_Event e) { SDL_PushEvent(&e); }
  void key(SDL_Window* w, SDL_Keycode code, Uint16 mods = KMOD_NONE) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.windowID = SDL_GetWindowID(w);
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = code;
    e.key.keysym.mod = mods;
    push(e);
  }
  void text(SDL_Window* w, const char* t) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.windowID = SDL_GetWindowID(w);
    std::snprintf(e.text.text, sizeof e.text.text, "%s", t);
    push(e);
  }
  void motion(SDL_Window* w, int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = SDL_GetWindowID(w);
    e.motion.x = x;
    e.motion.y = y;
    push(e);
  }
  void button(SDL_Window* w, bool down, int x, int y, Uint8 which = SDL_BUTTON_LEFT) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = SDL_GetWindowID(w);
    e.button.button = which;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    push(e);
  }
  void notch_down(SDL_Window* w) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = SDL_GetWindowID(w);
    e.wheel.y = -1;
    e.wheel.preciseY = -1;
    push(e);
  }
  // Hover at `frame`, press at the next, release at the one after.
  void click_settings(int frame, int x, int y) {
    steps[frame] = [=, this] { motion(settings, x, y); };
    steps[frame + 1] = [=, this] { button(settings, true, x, y); };
    steps[frame + 2] = [=, this] { button(settings, false, x, y); };
  }
  void open_at(int frame) {
    steps[frame] = [this] { key(main, SDLK_COMMA, KMOD_LCTRL); };
  }

  qmtest::TempHome home;
  UiShellWindowOptions options;
  SDL_Window* main = nullptr;
  SDL_Window* settings = nullptr;
  std::map<std::int32_t, std::function<void()>> steps;
  std::function<void(UiShellModel&, std::int32_t)> each_frame;
  std::function<void(std::int32_t, int, int)> on_settings_present;
  std::vector<korvel::core::SettingRow> saved_settings;
  std::vector<korvel::core::HotkeyBinding> saved_hotkeys;
  korvel::core::UiPreferences saved_prefs;
  int settings_saves = 0, hotkey_saves = 0, pref_saves = 0;
};

TEST_F(SettingsWindowRun, CtrlCommaOpensItAtItsSizeAndATogglesSaves) {
  open_at(0);
  int w = 0, h = 0, min_w = 0, min_h = 0;
  bool open_seen = false;
  steps[2] = [&] {
    ASSERT_NE(settings, nullptr);
    SDL_GetWindowSize(settings, &w, &h);
    SDL_GetWindowMinimumSize(settings, &min_w, &min_h);
  };
  // Row 0's toggle: inner right 924, rows from 77.
  click_settings(3, 900, 77 + 28);
  each_frame = [&](UiShellModel& m, std::int32_t) { open_seen |= m.state.settings_window_open; };
  run(state(), 8);
  EXPECT_TRUE(open_seen);
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 680);
  EXPECT_EQ(min_w, 760);
  EXPECT_EQ(min_h, 560);
  ASSERT_EQ(settings_saves, 1);
  EXPECT_TRUE(saved_settings[0].toggle);
}

TEST_F(SettingsWindowRun, RowEditingClipboardAndKeysStayInTheWindow) {
  UiShellState s = state();
  s.host_search_focused = true;  // main-window text would land in the search box
  const std::int32_t port = row_of(s, "默认端口"), user = row_of(s, "默认用户");
  open_at(0);
  click_settings(2, 700, 77 + 56 * (port - 3) + 28);  // focus "默认端口"
  steps[5] = [&] {
    text(settings, "x");
    key(settings, SDLK_x);
  };
  click_settings(6, 700, 77 + 56 * (user - 3) + 28);  // focus "默认用户"
  steps[9] = [&] {
    key(settings, SDLK_a, KMOD_LCTRL);
    key(settings, SDLK_c, KMOD_LCTRL);  // "root" to the clipboard
  };
  steps[10] = [&] {
    key(settings, SDLK_x, KMOD_RCTRL);  // cut all
    key(settings, SDLK_v, KMOD_LCTRL);
    key(settings, SDLK_v, KMOD_LCTRL);
    key(settings, SDLK_LEFT, KMOD_LSHIFT);
    key(settings, SDLK_BACKSPACE);
    text(settings, "!");
  };
  std::string port_value, user_value, clipboard, query;
  each_frame = [&](UiShellModel& m, std::int32_t frame) {
    // Opening scrolls to the top; rows 3 to 12 are the ones wanted here.
    if (frame <= 2) m.state.settings_scroll = m.state.settings_scroll_target = 168;
    if (frame == 6) port_value = m.state.settings[port].value;
    user_value = m.state.settings[user].value;
    query = m.state.host_query;
    if (frame == 10) {
      char* c = SDL_GetClipboardText();
      clipboard = c ? c : "";
      SDL_free(c);
    }
  };
  run(s, 12);
  EXPECT_EQ(port_value, "22");
  EXPECT_EQ(clipboard, "root");
  EXPECT_EQ(user_value, "rootroo!");
  EXPECT_EQ(query, "");
  ASSERT_FALSE(saved_settings.empty());
  EXPECT_EQ(saved_settings[user].value, "rootroo!");
}

// A click and the text typed right behind it arrive in one frame: the text
// reaches the row the click focused, not the one focused before.
TEST_F(SettingsWindowRun, TextRightAfterAClickReachesTheClickedRow) {
  UiShellState s = state();
  const std::int32_t port = row_of(s, "默认端口"), user = row_of(s, "默认用户");
  open_at(0);
  click_settings(2, 700, 77 + 56 * (port - 3) + 28);  // focus "默认端口"
  const int user_y = 77 + 56 * (user - 3) + 28;
  steps[6] = [&] { motion(settings, 700, user_y); };
  steps[7] = [&] {
    button(settings, true, 700, user_y);
    button(settings, false, 700, user_y);
    text(settings, "Z");
  };
  std::string port_value, user_value;
  each_frame = [&](UiShellModel& m, std::int32_t frame) {
    if (frame <= 2) m.state.settings_scroll = m.state.settings_scroll_target = 168;
    port_value = m.state.settings[port].value;
    user_value = m.state.settings[user].value;
  };
  run(s, 11);
  EXPECT_EQ(port_value, "22");
  EXPECT_NE(user_value.find('Z'), std::string::npos) << user_value;
}

TEST_F(SettingsWindowRun, TypedPathReplacesTheLogDirectory) {
  UiShellState s = state();
  s.settings_section = 3;  // Session log
  const std::int32_t dir = row_of(s, "会话日志目录");
  open_at(0);
  click_settings(2, 700, 77 + 56 * 1 + 28);
  steps[5] = [&] { text(settings, "/srv/logs"); };
  run(s, 7);
  ASSERT_FALSE(saved_settings.empty());
  EXPECT_EQ(saved_settings[dir].value, "/srv/logs");
}

// X sends a text event behind some Ctrl chords (Ctrl+, brings a ","): pressed in
// the settings window, they leave the focused row as it was, and the next
// plain key is typed.
TEST_F(SettingsWindowRun, CtrlChordsTypeNothingIntoTheRow) {
  UiShellState s = state();
  s.settings_section = 3;  // Session log
  const std::int32_t dir = row_of(s, "会话日志目录");
  s.settings[dir].value = "/srv/logs";
  open_at(0);
  click_settings(2, 700, 77 + 56 * 1 + 28);
  steps[5] = [&] {
    const std::pair<SDL_Keycode, const char*> chords[] = {
        {SDLK_COMMA, ","}, {SDLK_PERIOD, "."}, {SDLK_1, "1"}};
    for (const auto& [code, typed] : chords) {
      key(settings, code, KMOD_LCTRL);
      text(settings, typed);
    }
    key(settings, SDLK_x);
    text(settings, "x");
  };
  run(s, 7);
  ASSERT_FALSE(saved_settings.empty());
  EXPECT_EQ(saved_settings[dir].value, "/srv/logsx");
}

TEST_F(SettingsWindowRun, SliderDragWritesBothEnds) {
  UiShellState s = state();
  s.settings_section = 6;  // Scrolling; "最短步长" is its third row
  const std::int32_t row = row_of(s, "最短步长");
  const int ry = 77 + 56 * 2 + 28;
  const int tx = static_cast<int>(906 - 78 - 219.84f);
  open_at(0);
  steps[2] = [&] { motion(settings, tx + 100, ry); };
  steps[3] = [&] { button(settings, true, tx + 100, ry); };
  steps[4] = [&] { motion(settings, tx - 50, ry); };
  std::string left;
  steps[5] = [&] { motion(settings, tx + 500, ry); };
  steps[6] = [&] { button(settings, false, tx + 500, ry); };
  each_frame = [&](UiShellModel& m, std::int32_t frame) {
    if (frame == 6) left = m.state.settings[row].value;  // drawn at the end of frame 5
  };
  run(s, 8);
  EXPECT_EQ(left, "1.0");
  ASSERT_FALSE(saved_settings.empty());
  EXPECT_EQ(saved_settings[row].value, "10.0");
}

TEST_F(SettingsWindowRun, HotkeyCaptureEscapeAndClose) {
  UiShellState s = state();
  s.settings_section = 4;
  open_at(0);
  click_settings(2, 800, 121 + 22);  // Copy's key box
  steps[5] = [&] { key(settings, SDLK_v, KMOD_LCTRL | KMOD_LSHIFT); };
  click_settings(6, 800, 121 + 22);
  steps[9] = [&] { key(settings, SDLK_ESCAPE); };  // ends the capture only
  bool open_after_first = false, open_after_second = true;
  steps[10] = [&] { key(settings, SDLK_ESCAPE); };  // closes
  each_frame = [&](UiShellModel& m, std::int32_t frame) {
    if (frame == 10)
      open_after_first = m.state.settings_window_open && m.state.hotkey_capture_row < 0;
    if (frame == 11) open_after_second = m.state.settings_window_open;
  };
  run(s, 13);
  ASSERT_EQ(hotkey_saves, 1);
  EXPECT_EQ(saved_hotkeys[0].keys, "⌘V");
  EXPECT_EQ(saved_hotkeys[1].keys, "");
  EXPECT_TRUE(open_after_first);
  EXPECT_FALSE(open_after_second);
  EXPECT_TRUE(saved_prefs.settings_window.valid);
  EXPECT_EQ(saved_prefs.settings_window.width, 960);
  EXPECT_EQ(settings, nullptr);  // destroyed
}

// This Xvfb runs no window manager, so nothing but the program itself can hand
// the keyboard back to the main window once the settings window that held it
// is gone: without that, keys typed afterwards reach no window at all.
TEST_F(SettingsWindowRun, ClosingItGivesTheKeyboardBackToTheMainWindow) {
  open_at(0);
  bool settings_had_keys = false, main_had_keys_while_open = true, main_has_keys = false;
  steps[4] = [&] {
    ASSERT_NE(settings, nullptr);
    settings_had_keys = (SDL_GetWindowFlags(settings) & SDL_WINDOW_INPUT_FOCUS) != 0;
    main_had_keys_while_open = (SDL_GetWindowFlags(main) & SDL_WINDOW_INPUT_FOCUS) != 0;
    key(settings, SDLK_ESCAPE);
  };
  each_frame = [&](UiShellModel& m, std::int32_t frame) {
    if (frame > 6 && !m.state.settings_window_open && main)
      main_has_keys = (SDL_GetWindowFlags(main) & SDL_WINDOW_INPUT_FOCUS) != 0;
  };
  run(state(), 40);
  EXPECT_TRUE(settings_had_keys);
  EXPECT_FALSE(main_had_keys_while_open);
  EXPECT_TRUE(main_has_keys);
}

// Likewise a click moves the keyboard to the window clicked: typing into the
// main window while the settings window stays open, and back.
TEST_F(SettingsWindowRun, AClickGivesTheKeyboardToTheWindowClicked) {
  open_at(0);
  const auto has_keys = [](SDL_Window* w) {
    return w && (SDL_GetWindowFlags(w) & SDL_WINDOW_INPUT_FOCUS) != 0;
  };
  bool settings_first = false, main_after_click = false, settings_after_click = false;
  steps[4] = [&] {
    settings_first = has_keys(settings) && !has_keys(main);
    button(main, true, 640, 700);
    button(main, false, 640, 700);
  };
  steps[12] = [&] { main_after_click = has_keys(main) && !has_keys(settings); };
  click_settings(13, 100, 500);  // the empty part of the sidebar
  steps[24] = [&] { settings_after_click = has_keys(settings) && !has_keys(main); };
  run(state(), 30);
  EXPECT_TRUE(settings_first);
  EXPECT_TRUE(main_after_click);
  EXPECT_TRUE(settings_after_click);
}

TEST_F(SettingsWindowRun, CloseRequestAndWheelScrollTheList) {
  open_at(0);
  float immediate = -1, eased_target = -1, eased_shown = -1;
  steps[2] = [&] { notch_down(settings); };
  each_frame = [&](UiShellModel& m, std::int32_t frame) {
    if (frame == 4) {
      immediate = m.state.settings_scroll;
      // Smooth scrolling on: the next notch eases.
      for (auto& r : m.state.settings)
        if (r.label == "平滑滚动") r.toggle = true;
      m.state.settings_scroll = m.state.settings_scroll_target = 0;
    }
    if (frame == 6) {
      eased_target = m.state.settings_scroll_target;
      eased_shown = m.state.settings_scroll;
    }
  };
  UiShellState s = state();
  for (auto& r : s.settings)
    if (r.label == "平滑滚动") r.toggle = false;
  steps[4] = [&] { notch_down(settings); };
  steps[7] = [&] {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = SDL_GetWindowID(settings);
    e.window.event = SDL_WINDOWEVENT_CLOSE;
    push(e);
  };
  bool closed = false;
  steps[9] = [&] { closed = settings == nullptr; };
  run(std::move(s), 10);
  EXPECT_GT(immediate, 0);
  EXPECT_GT(eased_target, 0);
  EXPECT_LT(eased_shown, eased_target);
  EXPECT_TRUE(closed);
}

TEST_F(SettingsWindowRun, DeviceLossRecreatesTheSurfaceWithTheSamePixels) {
  ::setenv("KORVEL_SIMULATE_DEVICE_LOST", "1", 1);
  qmtest::FakeClock fake;
  open_at(0);
  std::vector<std::uint64_t> sums;
  on_settings_present = [&](std::int32_t, int w, int h) {
    const auto rgba = qmtest::read_rgba_top_down(w, h);
    std::uint64_t sum = 1469598103934665603ull;
    for (std::uint8_t b : rgba) sum = (sum ^ b) * 1099511628211ull;
    sums.push_back(sum);
  };
  testing::internal::CaptureStderr();
  options.frame_limit = 6;
  ShellWindowHooks hooks;
  hooks.clock = fake.clock();
  hooks.after_events = [&](SDL_Window* w, std::int32_t frame) {
    main = w;
    settings = settings_window();
    fake.advance_ms(400);
    if (auto it = steps.find(frame); it != steps.end()) it->second();
  };
  hooks.before_settings_present = [&](std::int32_t f, int w, int h) {
    on_settings_present(f, w, h);
  };
  ASSERT_EQ(run_ui_shell_window(state(), options, hooks), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("KORVEL_SIMULATE_DEVICE_LOST");
  EXPECT_NE(err.find("rebuilding"), std::string::npos) << err;
  EXPECT_EQ(err.find("settings swapchain"), std::string::npos) << err;
  ASSERT_GE(sums.size(), 2u);  // drawn before and after the rebuild
  for (std::uint64_t s : sums) EXPECT_EQ(s, sums.front());
}

}  // namespace
