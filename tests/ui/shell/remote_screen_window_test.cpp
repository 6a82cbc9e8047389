// The remote-screen page of the real window in this process under its own
// Xvfb, with a recording screen in the active tab instead of a network: the
// picture letter-boxed in the page (light and dark, English and Chinese), one
// even-width resize 350 ms after the window's size settles and none while it
// is dragged, and Ctrl+Shift+Q ending the run instead of reaching the remote
// side.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/core/ui_language.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/recording_screen.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/remote/remote_input.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_palette.h"

namespace {

using namespace korvel;
using namespace korvel::ui;

class RemoteScreenWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    core::set_ui_language(core::UiLanguageEnglish);
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
  }
  void TearDown() override {
    core::set_ui_language(core::UiLanguageEnglish);
    use_dark_palette(false);
  }

  // Frame 0 puts a connected recording screen into the active tab and shows
  // its page.
  void install_screen(TerminalWindow& t, std::int32_t frame) {
    if (frame != 0 || screen) return;
    auto owned = std::make_unique<qmtest::RecordingScreen>(calls);
    screen = owned.get();
    screen->w = 1024;
    screen->h = 768;
    screen->solid(200, 50, 100);
    TerminalTab* tab = t.active_tab();
    ASSERT_NE(tab, nullptr);
    tab->screen = std::move(owned);
    tab->in_use = true;
    tab->name = "desk";
    t.set_page(kPageRemoteScreen);
  }

  qmtest::TempHome home;
  UiShellWindowOptions options;
  std::shared_ptr<qmtest::Calls> calls = std::make_shared<qmtest::Calls>();
  qmtest::RecordingScreen* screen = nullptr;
};

TEST_F(RemoteScreenWindow, PictureIsLetterBoxedInThePage) {
  const char* build = std::getenv("QM_BUILD_DIR");
  const std::string dir = build ? build : ".";
  struct Look {
    bool dark;
    core::UiLanguage language;
    const char* file;
  } looks[] = {
      {false, core::UiLanguageEnglish, "remote_screen_light_en.png"},
      {true, core::UiLanguageEnglish, "remote_screen_dark_en.png"},
      {false, core::UiLanguageChinese, "remote_screen_light_zh.png"},
      {true, core::UiLanguageChinese, "remote_screen_dark_zh.png"},
  };
  for (const Look& look : looks) {
    SCOPED_TRACE(look.file);
    screen = nullptr;
    core::set_ui_language(look.language);
    // The palette is process-wide: a light run after a dark one sets it back.
    use_dark_palette(look.dark);
    UiShellState state;
    if (look.dark) {
      state.settings.resize(1);
      state.settings[0].label = "深色模式";
      state.settings[0].toggle = true;
    }
    options.frame_limit = 6;
    UiRect page{};
    bool live = false;
    qmtest::Screenshot shot;
    ShellWindowHooks hooks;
    hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t frame) {
      install_screen(t, frame);
      page = model.remote_screen_rect;
      live = model.state.remote_screen_live;
    };
    hooks.before_present = [&](std::int32_t frame, int w, int h) {
      if (frame == 4) shot.take(w, h);
    };
    ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
    ASSERT_GT(shot.width, 0);
    EXPECT_TRUE(live);
    std::string error;
    EXPECT_TRUE(qmtest::write_png(dir + "/" + look.file, shot.rgba, shot.width, shot.height, error))
        << error;

    // 4:3 in a wider page: bands left and right keep the page, the middle is the desktop.
    const UiRect picture = fit_remote_picture(page, 1024, 768);
    ASSERT_GT(picture.w, 100.0f);
    ASSERT_GT(picture.x, page.x + 20.0f);
    auto is_desktop = [&](float x, float y) {
      const qmtest::Rgba p =
          qmtest::pixel_at(shot.rgba, shot.width, static_cast<int>(x), static_cast<int>(y));
      return p.r == 200 && p.g == 50 && p.b == 100;
    };
    EXPECT_TRUE(is_desktop(picture.x + picture.w / 2, picture.y + picture.h / 2));
    EXPECT_TRUE(is_desktop(picture.x + 2, picture.y + 2));
    EXPECT_FALSE(is_desktop(page.x + 5, page.y + page.h / 2));
    EXPECT_FALSE(is_desktop(picture.x + picture.w + 5, page.y + page.h / 2));
  }
}

TEST_F(RemoteScreenWindow, OneEvenResizeAfterTheWindowSettlesNoneWhileDragging) {
  qmtest::FakeClock clock;
  ShellWindowHooks hooks;
  hooks.clock = clock.clock();
  options.frame_limit = 110;
  std::int64_t last_size_change = 0;
  std::vector<std::int64_t> resize_at;
  calls->on_resize = [&](int, int) { resize_at.push_back(clock.ns); };
  int resizes_while_dragging = -1;
  hooks.before_requests = [&](UiShellModel&, TerminalWindow& t, std::int32_t frame) {
    install_screen(t, frame);
  };
  hooks.after_events = [&](SDL_Window* window, std::int32_t frame) {
    clock.advance_ms(16);  // a frame
    // Dragged for 60 frames (about a second), then left alone.
    if (frame >= 2 && frame < 62) {
      SDL_SetWindowSize(window, 900 + 5 * frame, 650 + 2 * frame);
      last_size_change = clock.ns;
    }
    if (frame == 62) resizes_while_dragging = calls->resizes;
  };
  ASSERT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
  EXPECT_EQ(resizes_while_dragging, 0);
  ASSERT_EQ(calls->resizes, 1);
  EXPECT_EQ(calls->resize_sizes[0].first % 2, 0);
  EXPECT_GE(calls->resize_sizes[0].first, 200);
  // The size read at the next frame's size step stood for more than 350 ms.
  const std::int64_t waited = resize_at[0] - last_size_change;
  EXPECT_GT(waited, 350'000'000);
  EXPECT_LE(waited, 350'000'000 + 3 * 16'000'000);
}

TEST_F(RemoteScreenWindow, CtrlShiftQOnTheRemotePageEndsTheRun) {
  options.frame_limit = 300;
  std::int32_t last_frame = -1;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel&, TerminalWindow& t, std::int32_t frame) {
    install_screen(t, frame);
    last_frame = frame;
    if (frame == 3) {
      SDL_Event e{};
      e.type = SDL_KEYDOWN;
      e.key.keysym.sym = SDLK_t;  // a Ctrl+Shift chord goes to the remote side
      e.key.keysym.mod = KMOD_LCTRL | KMOD_LSHIFT;
      SDL_PushEvent(&e);
      e.key.keysym.sym = SDLK_q;
      SDL_PushEvent(&e);
    }
  };
  ASSERT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
  EXPECT_LT(last_frame, 10);
  EXPECT_EQ(calls->log, (std::vector<std::string>{"k 74 down", "k 74 up"}));
}

}  // namespace
