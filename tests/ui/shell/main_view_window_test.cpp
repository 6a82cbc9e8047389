// The main view in the real window (this process, its own Xvfb, llvmpipe),
// driven by SDL events pushed between frames: the tab bar of 20 tab rows, the
// tab menu and the close confirmation, the order in which overlays react and
// Esc closes them, the terminal menu near a corner, and the split handles
// dragged beyond their ends.

#include <gtest/gtest.h>

#include "app/core/ui_language.h"
#include "render/font_atlas.h"
#include "render/font_discovery.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/window_events.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/screens/context_menus.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace korvel::ui;

// What a test reads of the model after each frame's main view.
struct Seen {
  bool tab_menu = false, terminal_menu = false, close_confirm = false;
  std::int32_t tab_menu_tab = -1, close_confirm_tab = -1, top = 0;
  float menu_x = 0, menu_y = 0, term_ratio = 0, split_ratio = 0;
  bool modal = false;
  std::string status;
};

class MainViewWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    use_dark_palette(false);
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    std::string error;
    ASSERT_TRUE(font.init(korvel::render::default_ui_font_path(),
                          korvel::render::fallback_font_paths(), 24, error))
        << error;
    font.set_base_size(1.0f);
  }

  // The Terminal page with `n` tab rows "s0", "s1", ...
  static UiShellState terminal_page(int n) {
    UiShellState s;
    s.page = UiPage::Terminal;
    for (int i = 0; i < n; ++i) s.tabs.push_back({"s" + std::to_string(i), i % 2 == 0, "", 0});
    s.active_tab = 0;
    return s;
  }

  // The rect of tab `row` in a top bar at (0, 0, 1280, 44), as the tab bar lays it out.
  UiRect tab_rect(const UiShellState& s, int row) {
    float x = 16 + 40 + measure_text(font, "All hosts", false, false, 0.58f) + 52 + 10 +
              measure_text(font, "File Transfer", true, false, 0.58f) + 24 + 13;
    for (int i = 0;; ++i) {
      const float w = std::min(
          measure_text(font, s.tabs[static_cast<std::size_t>(i)].title, true, false, 0.58f) + 76,
          240.0f);
      if (i == row) return {x, 7, w, 30};
      x += w + 6;
    }
  }

  // Runs `frames` frames; `steps[n]` pushes events after frame n's own events
  // (they arrive in frame n + 1); `seen[n]` is the model after frame n's view.
  void run(UiShellState state, int frames) {
    options.frame_limit = frames;
    seen.assign(static_cast<std::size_t>(frames), Seen{});
    ShellWindowHooks hooks;
    // The window publishes its own (one) tab and its split every frame; the
    // harness's rows and split kind stand in for open tabs and a split.
    const std::vector<TabItem> tabs = state.tabs;
    const std::int32_t active = state.active_tab;
    const std::int32_t split_kind = state.split_kind;
    hooks.before_main_view = [tabs, active, split_kind](UiShellModel& m, std::int32_t) {
      m.state.split_kind = split_kind;
      if (tabs.empty()) return;
      m.state.tabs = tabs;
      m.state.active_tab = active;
    };
    hooks.after_events = [&](SDL_Window* w, std::int32_t frame) {
      window = w;
      if (auto it = steps.find(frame); it != steps.end()) it->second();
    };
    hooks.after_main_view = [&](const UiShellModel& m, std::int32_t frame) {
      Seen& s = seen[static_cast<std::size_t>(frame)];
      s.tab_menu = m.state.tab_menu_open;
      s.terminal_menu = m.state.terminal_menu_open;
      s.close_confirm = m.state.close_confirm_open;
      s.tab_menu_tab = m.state.tab_menu_tab;
      s.close_confirm_tab = m.state.close_confirm_tab;
      s.top = m.active_overlay();
      s.menu_x = m.state.terminal_menu_x;
      s.menu_y = m.state.terminal_menu_y;
      s.term_ratio = m.state.term_sftp_ratio;
      s.split_ratio = m.state.split_ratio;
      s.modal = m.any_modal_open();
      s.status = m.state.status_text;
    };
    hooks.before_present = [&](std::int32_t frame, int w, int h) {
      if (on_present) on_present(frame, w, h);
    };
    ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  }

  void motion(int x, int y) { qmtest::push_motion(window, x, y); }
  void button(bool down, Uint8 which, int x, int y) {
    qmtest::push_button(window, down, which, x, y);
  }
  void key(SDL_Keycode code) { qmtest::push_key(window, code); }
  // A left click over two frames: press at `frame`, release at the next.
  void click_at(int frame, int x, int y) {
    steps[frame] = [=, this] {
      motion(x, y);
      button(true, SDL_BUTTON_LEFT, x, y);
    };
    steps[frame + 1] = [=, this] { button(false, SDL_BUTTON_LEFT, x, y); };
  }
  void right_click_at(int frame, int x, int y) {
    steps[frame] = [=, this] {
      motion(x, y);
      button(true, SDL_BUTTON_RIGHT, x, y);
      button(false, SDL_BUTTON_RIGHT, x, y);
    };
  }

  qmtest::TempHome home;
  UiShellWindowOptions options;
  korvel::render::FontAtlas font;
  SDL_Window* window = nullptr;
  std::map<std::int32_t, std::function<void()>> steps;
  std::function<void(std::int32_t, int, int)> on_present;
  std::vector<Seen> seen;
};

TEST_F(MainViewWindow, RightClickOpensTheTabMenuCloseTabAsksAndEscCloses) {
  // Tabs that fit the strip at their own width, where tab_rect finds them.
  UiShellState state = terminal_page(6);
  const UiRect tab = tab_rect(state, 3);
  right_click_at(1, static_cast<int>(tab.x + tab.w / 2), 22);
  // "Close tab" is the menu's third row, below a separator.
  const float menu_x = std::max(tab.x, 8.0f);
  const float close_y = tab.y + 4 + 6 + 2 * 36 + 9 + 18;
  click_at(3, static_cast<int>(menu_x + 40), static_cast<int>(close_y));
  steps[6] = [this] { key(SDLK_ESCAPE); };
  run(std::move(state), 9);

  EXPECT_FALSE(seen[1].tab_menu);
  EXPECT_TRUE(seen[2].tab_menu);
  EXPECT_EQ(seen[2].tab_menu_tab, 3);
  EXPECT_EQ(seen[2].top, 3);
  EXPECT_FALSE(seen[5].tab_menu);
  EXPECT_TRUE(seen[5].close_confirm);
  EXPECT_EQ(seen[5].close_confirm_tab, 3);
  EXPECT_EQ(seen[5].top, 7);
  EXPECT_FALSE(seen[7].close_confirm);
  EXPECT_FALSE(seen[7].modal);
}

TEST_F(MainViewWindow, OnlyTheTopOverlayReactsAndEachEscClosesOneTopFirst) {
  UiShellState state = terminal_page(20);
  state.tab_menu_open = true;
  state.tab_menu_anchor = {300, 7, 100, 30};
  state.tab_menu_tab = 2;
  state.terminal_menu_open = true;
  state.terminal_menu_x = 600;
  state.terminal_menu_y = 300;
  state.close_confirm_open = true;
  state.close_confirm_tab = 5;
  steps[1] = [this] { key(SDLK_ESCAPE); };
  // On the tab menu's "Copy tab title": the terminal menu is on top, so this is
  // a click outside it.
  click_at(3, 340, 7 + 4 + 6 + 18);
  steps[6] = [this] { key(SDLK_ESCAPE); };
  steps[8] = [this] { key(SDLK_ESCAPE); };
  run(std::move(state), 10);

  EXPECT_EQ(seen[1].top, 7);
  EXPECT_TRUE(seen[1].tab_menu && seen[1].terminal_menu && seen[1].close_confirm);
  EXPECT_FALSE(seen[2].close_confirm);
  EXPECT_TRUE(seen[2].tab_menu && seen[2].terminal_menu);
  EXPECT_EQ(seen[2].top, 6);
  EXPECT_FALSE(seen[5].terminal_menu);
  EXPECT_TRUE(seen[5].tab_menu);
  EXPECT_EQ(seen[5].status, "");  // the tab menu did not copy
  EXPECT_FALSE(seen[7].tab_menu);
  EXPECT_FALSE(seen[7].modal);
  EXPECT_FALSE(seen[9].modal);
}

TEST_F(MainViewWindow, TerminalMenuNearTheCornerIsPushedInside) {
  right_click_at(1, 1270, 790);
  std::vector<std::uint8_t> pixels;
  int pw = 0, ph = 0;
  on_present = [&](std::int32_t frame, int w, int h) {
    if (frame != 3) return;
    pixels = qmtest::read_rgba_top_down(w, h);
    pw = w;
    ph = h;
  };
  run(terminal_page(0), 4);
  ASSERT_TRUE(seen[2].terminal_menu);
  EXPECT_FLOAT_EQ(seen[2].menu_x, 1270);
  std::vector<TerminalMenuRow> rows;
  const UiRect menu = place_terminal_menu(1270, 790, {0, 0, 1280, 800}, {}, rows);
  EXPECT_FLOAT_EQ(menu.x, 1280 - 236 - 8);
  EXPECT_FLOAT_EQ(menu.y, 800 - 447 - 8);
  ASSERT_EQ(pw, 1280);
  ASSERT_EQ(ph, 800);
  // The menu's surface (white) inside, the dark terminal beside it.
  const qmtest::Rgba inside =
      qmtest::pixel_at(pixels, pw, static_cast<int>(menu.x + 150), static_cast<int>(menu.y + 20));
  const qmtest::Rgba beside =
      qmtest::pixel_at(pixels, pw, static_cast<int>(menu.x - 30), static_cast<int>(menu.y + 20));
  EXPECT_GT(inside.r, 240);
  EXPECT_GT(inside.g, 240);
  EXPECT_LT(beside.r, 80);
}

TEST_F(MainViewWindow, FilePaneHandleClampsWhileDragged) {
  UiShellState state = terminal_page(1);
  state.terminal_files_split = true;
  state.term_sftp_ratio = 0.55f;
  const int handle_y = static_cast<int>(44 + 756 * 0.55f);
  steps[1] = [=, this] {
    motion(640, handle_y);
    button(true, SDL_BUTTON_LEFT, 640, handle_y);
  };
  steps[2] = [this] { motion(640, 10); };
  steps[3] = [this] { motion(640, 790); };
  steps[4] = [this] { button(false, SDL_BUTTON_LEFT, 640, 790); };
  run(std::move(state), 6);
  EXPECT_FLOAT_EQ(seen[1].term_ratio, 0.55f);
  EXPECT_FLOAT_EQ(seen[3].term_ratio, 0.25f);
  EXPECT_FLOAT_EQ(seen[4].term_ratio, 0.8f);
  EXPECT_FLOAT_EQ(seen[5].term_ratio, 0.8f);
}

TEST_F(MainViewWindow, SplitDividerClampsWhileDragged) {
  UiShellState state = terminal_page(1);
  state.split_kind = 1;
  state.split_ratio = 0.5f;
  // Terminal area (12, 54, 1256, 736): the first pane is 625 wide.
  steps[1] = [this] {
    motion(640, 400);
    button(true, SDL_BUTTON_LEFT, 640, 400);
  };
  steps[2] = [this] { motion(-50, 400); };
  steps[3] = [this] { motion(5000, 400); };
  steps[4] = [this] { button(false, SDL_BUTTON_LEFT, 5000, 400); };
  run(std::move(state), 6);
  EXPECT_FLOAT_EQ(seen[3].split_ratio, 0.2f);
  EXPECT_FLOAT_EQ(seen[4].split_ratio, 0.8f);
}

// A tap (press and release in one frame, as a touchpad sends it) on a button
// that opens an inline popup opens it, though the popup's backdrop appears
// under the pointer in that frame; a tap outside closes it.
TEST_F(MainViewWindow, ATapOpensEachToolbarPopupAndATapOutsideClosesIt) {
  struct Case {
    const char* name;
    UiPage page;
    int x, y;
  };
  const Case cases[] = {
      {"hosts: import menu", UiPage::Hosts, 732, 123},
      {"hosts: sort popover", UiPage::Hosts, 1110, 124},
      {"hosts: group filter", UiPage::Hosts, 1176, 123},
      {"keychain: add menu", UiPage::Keychain, 1106, 83},
      {"snippets: pack menu", UiPage::Snippets, 381, 83},
      {"port forwarding: kind menu", UiPage::PortForwarding, 415, 83},
  };
  auto tap = [this](int x, int y) {
    motion(x, y);
    button(true, SDL_BUTTON_LEFT, x, y);
    button(false, SDL_BUTTON_LEFT, x, y);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UiShellState state;
    state.page = c.page;
    steps.clear();
    steps[1] = [=] { tap(c.x, c.y); };
    steps[4] = [=] { tap(640, 700); };
    run(std::move(state), 7);
    EXPECT_FALSE(seen[1].modal);
    EXPECT_TRUE(seen[2].modal);
    EXPECT_TRUE(seen[4].modal);
    EXPECT_FALSE(seen[5].modal);
  }
}

// The Terminal page's frame in both palettes: the top bar with five tabs (the
// first selected and connected), the tab menu of the second, and the terminal
// area's theme background; compared with small goldens.
TEST_F(MainViewWindow, TerminalFrameWithTabsAndTabMenuInLightAndDark) {
  for (bool dark : {false, true}) {
    UiShellState state = terminal_page(5);
    state.macro_recording = true;
    state.tab_menu_open = true;
    state.tab_menu_tab = 1;
    state.tab_menu_anchor = {tab_rect(state, 1).x, 7, tab_rect(state, 1).w, 30};
    if (dark) {
      state.settings.resize(1);
      state.settings[0].label = "深色模式";
      state.settings[0].toggle = true;
    }
    std::vector<std::uint8_t> top;
    on_present = [&](std::int32_t frame, int w, int h) {
      if (frame != 1) return;
      const std::vector<std::uint8_t> all = qmtest::read_rgba_top_down(w, h);
      top.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(w) * 260 * 4);
    };
    run(std::move(state), 2);
    ASSERT_EQ(top.size(), 1280u * 260u * 4u);
    EXPECT_TRUE(qmtest::matches_golden(qmtest::golden_dir("ui/screens"),
                                       dark ? "terminal_frame_dark" : "terminal_frame_light", top,
                                       1280, 260, 16));
  }
  use_dark_palette(false);
}

}  // namespace
