// The remote-screen page of the real window in this process under its own
// Xvfb, with a recording screen in the active tab instead of a network: the
// picture letter-boxed in the page (light and dark, English and Chinese), one
// even-width resize 350 ms after the window's size settles and none while it
// is dragged, Ctrl+Shift+Q ending the run instead of reaching the remote
// side, a quick reconnect of the desktop tab (the old screen is not pulled
// away while the window uses it; the new session is shown and sized afresh),
// clipboard text reaching every desktop tab and a reconnected session, an Alt
// chord sent once (not again as its text), and copies made in other programs
// reaching the desktop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/core/ui_language.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/ui/shell/recording_screen.h"
#include "tests/ui/shell/terminal_window_test_util.h"
#include "tests/ui/shell/window_events.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/screens/tab_bar.h"
#include "ui/shell/remote/remote_input.h"
#include "ui/shell/remote/remote_view.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/text_fields.h"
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

// A desktop of the page's own size shows every remote pixel as one window
// pixel: the even width the window asks for in a page of odd width (half a
// pixel of margin each side), and a desktop two pixels short each way (near
// enough that the window asks for no other size). Its columns alternate black
// and white; a picture stretched by a hair or placed half a pixel off blends
// them into grey.
TEST_F(RemoteScreenWindow, DesktopOfThePageSizeIsDrawnPixelForPixel) {
  struct Case {
    const char* name;
    std::int32_t short_w, short_h;  // below the even page width and the page height
  } cases[] = {{"asked size", 0, 0}, {"two pixels short", 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen = nullptr;
    options.frame_limit = 8;
    UiRect page{};
    std::int32_t desk_w = 0, desk_h = 0;
    qmtest::Screenshot shot;
    ShellWindowHooks hooks;
    hooks.after_events = [&](SDL_Window* window, std::int32_t frame) {
      if (frame == 0) SDL_SetWindowSize(window, 1001, 701);
    };
    hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t frame) {
      install_screen(t, frame);
      if (frame != 3 || !screen) return;
      page = model.remote_screen_rect;
      desk_w = (static_cast<std::int32_t>(page.w) & ~1) - c.short_w;
      desk_h = static_cast<std::int32_t>(page.h) - c.short_h;
      screen->w = desk_w;
      screen->h = desk_h;
      screen->solid(0, 0, 0);
      for (std::size_t i = 0; i < screen->frame.size(); i += 8)
        screen->frame[i] = screen->frame[i + 1] = screen->frame[i + 2] = 255;
    };
    hooks.before_present = [&](std::int32_t frame, int w, int h) {
      if (frame == 6) shot.take(w, h);
    };
    ASSERT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
    ASSERT_GT(shot.width, 0);
    ASSERT_EQ(page.w, 1001.0f);  // odd: the even desktop leaves a pixel over
    ASSERT_GT(desk_h, 600);
    const int y = static_cast<int>(page.y + page.h / 2);
    int grey = 0, shown = 0;
    for (int x = static_cast<int>(page.x) + 4; x < static_cast<int>(page.x + page.w) - 4; ++x) {
      const qmtest::Rgba p = qmtest::pixel_at(shot.rgba, shot.width, x, y);
      ++shown;
      if (p.r > 24 && p.r < 231) ++grey;
    }
    EXPECT_EQ(grey, 0) << "of " << shown;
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
      e.key.keysym.sym = SDLK_LCTRL;
      e.key.keysym.mod = KMOD_LCTRL;
      SDL_PushEvent(&e);
      e.key.keysym.sym = SDLK_LSHIFT;
      e.key.keysym.mod = KMOD_LCTRL | KMOD_LSHIFT;
      SDL_PushEvent(&e);
      e.key.keysym.sym = SDLK_t;  // a Ctrl+Shift chord goes to the remote side
      SDL_PushEvent(&e);
      e.key.keysym.sym = SDLK_q;
      SDL_PushEvent(&e);
    }
  };
  ASSERT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
  EXPECT_LT(last_frame, 10);
  // The modifiers held there go up as the run ends.
  EXPECT_EQ(calls->log, (std::vector<std::string>{"k FFE3 down", "k FFE1 down", "k 74 down",
                                                  "k 74 up", "k FFE3 up", "k FFE1 up"}));
}

// A screen whose next frame call, once `hold` is set, stays open until the
// screen is being destroyed (at most 2 s), and which notes whether it was
// destroyed during a call of the window. Such a destruction waits for the end
// of the window's frame, so that the rest of the frame's calls still find the
// object (a real screen would be freed at once).
struct HeldCall {
  std::atomic<bool> hold{false}, in_call{false}, dying{false}, frame_done{false};
  std::atomic<bool> destroyed_in_call{false};
};

class HeldScreen : public qmtest::RecordingScreen {
 public:
  HeldScreen(std::shared_ptr<qmtest::Calls> calls, std::shared_ptr<HeldCall> held)
      : RecordingScreen(std::move(calls)), held_(std::move(held)) {}
  ~HeldScreen() override {
    const bool busy = held_->in_call.load();
    held_->dying = true;
    if (!busy) return;
    held_->destroyed_in_call = true;
    held_->frame_done = false;
    qmtest::wait_until([&] { return held_->frame_done.load(); },
                       std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  bool take_frame(std::vector<std::uint8_t>& pixels, int& width, int& height,
                  std::uint64_t& s) override {
    if (held_->hold.exchange(false)) {
      held_->in_call = true;
      qmtest::wait_until([&] { return held_->dying.load(); },
                         std::chrono::steady_clock::now() + std::chrono::seconds(2));
      held_->in_call = false;
    }
    return RecordingScreen::take_frame(pixels, width, height, s);
  }

 private:
  std::shared_ptr<HeldCall> held_;
};

TEST_F(RemoteScreenWindow, QuickReconnectReplacesTheScreenBetweenFramesAndShowsAndSizesTheNewOne) {
  qmtest::FakeClock clock;
  ShellWindowHooks hooks;
  hooks.clock = clock.clock();
  options.frame_limit = 400;
  auto held = std::make_shared<HeldCall>();
  auto new_calls = std::make_shared<qmtest::Calls>();
  HeldScreen* old_screen = nullptr;
  std::atomic<bool> connect_timed_out{false};
  // The reconnect's session: the same size, a green desktop whose frame
  // serial reaches what the old one's had.
  options.on_connect = [&](int, terminal::ShellTerminalSession&, files::ShellSftpSession&,
                           std::unique_ptr<files::RemoteBrowse>&,
                           std::unique_ptr<remote_desktop::RemoteScreen>& out, std::uint16_t,
                           std::uint16_t, std::string&,
                           terminal::ConnectionCredentialRequest& request) {
    request = {};
    // Installed while the window is inside a call of the old screen.
    held->hold = true;
    if (!qmtest::wait_until([&] { return held->in_call.load(); },
                            std::chrono::steady_clock::now() + std::chrono::seconds(10)))
      connect_timed_out = true;
    auto fresh = std::make_unique<qmtest::RecordingScreen>(new_calls);
    fresh->w = 1024;
    fresh->h = 768;
    for (int i = 0; i < 3; ++i) fresh->solid(30, 180, 60);
    out = std::move(fresh);
    return true;
  };
  enum class Step { Settle, Reconnect, WaitNew, ShowNew, Done } step = Step::Settle;
  std::int32_t step_frame = 0;
  int old_resizes = -1;
  UiRect page{};
  qmtest::Screenshot shot;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t frame) {
    held->frame_done = true;
    if (frame == 0) {
      auto owned = std::make_unique<HeldScreen>(calls, held);
      old_screen = owned.get();
      owned->w = 1024;
      owned->h = 768;
      for (int i = 0; i < 3; ++i) owned->solid(200, 50, 100);
      TerminalTab* tab = t.active_tab();
      ASSERT_NE(tab, nullptr);
      tab->screen = std::move(owned);
      tab->in_use = true;
      tab->name = "desk";
      tab->saved_host = 0;
      t.set_page(kPageRemoteScreen);
      return;
    }
    TerminalTab* tab = t.active_tab();
    page = model.remote_screen_rect;
    switch (step) {
      case Step::Settle:
        // The first session has been asked for the window's size.
        if (calls->resizes > 0 && frame - step_frame > 40) step = Step::Reconnect;
        break;
      case Step::Reconnect:
        old_resizes = calls->resizes;
        model.pending_quick_reconnect = true;
        step = Step::WaitNew;
        break;
      case Step::WaitNew:
        if (tab && tab->screen && tab->screen.get() != old_screen) {
          step = Step::ShowNew;
          step_frame = frame;
        }
        break;
      case Step::ShowNew:
        if (frame - step_frame > 40) step = Step::Done;
        break;
      case Step::Done: break;
    }
  };
  hooks.after_events = [&](SDL_Window*, std::int32_t) { clock.advance_ms(16); };
  hooks.before_present = [&](std::int32_t, int w, int h) {
    held->frame_done = true;
    if (step != Step::Done || shot.width > 0) return;
    shot.take(w, h);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
  };
  ASSERT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
  EXPECT_FALSE(connect_timed_out);
  EXPECT_FALSE(held->destroyed_in_call);
  EXPECT_TRUE(held->dying);
  ASSERT_EQ(step, Step::Done);
  EXPECT_EQ(old_resizes, 1);
  // The new session started at the connect's size: it is asked for the window's.
  EXPECT_EQ(new_calls->resizes, 1);
  // The new session's desktop, not the old one's last picture.
  ASSERT_GT(shot.width, 0);
  const UiRect picture = fit_remote_picture(page, 1024, 768);
  const qmtest::Rgba mid =
      qmtest::pixel_at(shot.rgba, shot.width, static_cast<int>(picture.x + picture.w / 2),
                       static_cast<int>(picture.y + picture.h / 2));
  EXPECT_EQ(mid.r, 30);
  EXPECT_EQ(mid.g, 180);
  EXPECT_EQ(mid.b, 60);
}

TEST_F(RemoteScreenWindow, ClipboardTextReachesEveryDesktopTabAndAReconnectedSession) {
  options.frame_limit = 400;
  auto calls_b = std::make_shared<qmtest::Calls>();
  auto calls_c = std::make_shared<qmtest::Calls>();
  qmtest::RecordingScreen* screen_b = nullptr;
  options.on_connect = [&](int, terminal::ShellTerminalSession&, files::ShellSftpSession&,
                           std::unique_ptr<files::RemoteBrowse>&,
                           std::unique_ptr<remote_desktop::RemoteScreen>& out, std::uint16_t,
                           std::uint16_t, std::string&,
                           terminal::ConnectionCredentialRequest& request) {
    request = {};
    out = std::make_unique<qmtest::RecordingScreen>(calls_c);
    return true;
  };
  enum class Step {
    Open,
    LocalCopy,
    WaitB,
    ToA,
    WaitA,
    RemoteCopy,
    WaitRemoteCopy,
    ToB,
    WaitBAgain,
    Drop,
    WaitDropped,
    Reconnect,
    WaitC,
    Done
  } step = Step::Open;
  std::int32_t tab_a = -1, tab_b = -1, wait = 0;
  auto show = [](TerminalWindow& t, std::int32_t index) {
    t.active = index;
    t.set_page(kPageRemoteScreen);
  };
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t frame) {
    install_screen(t, frame);  // tab A, shown first
    if (frame == 0) {
      tab_a = t.active;
      return;
    }
    if (++wait > 100) step = Step::Done;
    switch (step) {
      case Step::Open: {
        TerminalTab& b = t.open_new_tab();
        auto owned = std::make_unique<qmtest::RecordingScreen>(calls_b);
        screen_b = owned.get();
        b.screen = std::move(owned);
        b.in_use = true;
        b.name = "desk b";
        b.saved_host = 0;
        tab_b = t.active;
        t.set_page(kPageRemoteScreen);
        step = Step::LocalCopy;
        break;
      }
      case Step::LocalCopy:
        // A copy in this window while desktop B is shown.
        write_clipboard_counted("from-local");
        step = Step::WaitB;
        wait = 0;
        break;
      case Step::WaitB:
        if (!calls_b->clipboard_sent.empty()) step = Step::ToA;
        break;
      case Step::ToA:
        show(t, tab_a);
        step = Step::WaitA;
        wait = 0;
        break;
      case Step::WaitA:
        if (!calls->clipboard_sent.empty()) step = Step::RemoteCopy;
        break;
      case Step::RemoteCopy:
        // Copied on desktop A: it comes to the local clipboard.
        screen->clipboard = "from-a";
        screen->clipboard_pending = true;
        step = Step::WaitRemoteCopy;
        wait = 0;
        break;
      case Step::WaitRemoteCopy:
        if (clipboard_text() == "from-a") step = Step::ToB;
        break;
      case Step::ToB:
        show(t, tab_b);
        step = Step::WaitBAgain;
        wait = 0;
        break;
      case Step::WaitBAgain:
        if (calls_b->clipboard_sent.size() >= 2) step = Step::Drop;
        break;
      case Step::Drop:
        // Desktop B's server goes away; a copy is made while its page shows it ended.
        screen_b->connected = false;
        write_clipboard_counted("while-down");
        step = Step::WaitDropped;
        wait = 0;
        break;
      case Step::WaitDropped:
        if (calls_b->clipboard_sent.size() >= 3) step = Step::Reconnect;
        break;
      case Step::Reconnect:
        model.pending_quick_reconnect = true;
        step = Step::WaitC;
        wait = 0;
        break;
      case Step::WaitC:
        if (!calls_c->clipboard_sent.empty()) step = Step::Done;
        break;
      case Step::Done: {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        break;
      }
    }
  };
  ASSERT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
  ASSERT_GE(calls_b->clipboard_sent.size(), 2u);
  EXPECT_EQ(calls_b->clipboard_sent[0], "from-local");
  EXPECT_EQ(calls_b->clipboard_sent[1], "from-a");
  // Never echoed back to the desktop it came from.
  EXPECT_EQ(calls->clipboard_sent, (std::vector<std::string>{"from-local"}));
  EXPECT_EQ(calls_c->clipboard_sent, (std::vector<std::string>{"while-down"}));
}

// X types a character for Alt+q (SDL passes it on as text after the key):
// the chord reaches the desktop once, and a plain key after it still types.
TEST_F(RemoteScreenWindow, AltChordIsSentOnceNotAlsoAsItsText) {
  options.frame_limit = 300;
  std::int32_t last_frame = -1;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel&, TerminalWindow& t, std::int32_t frame) {
    install_screen(t, frame);
    last_frame = frame;
    const auto key = [](Uint32 type, SDL_Keycode sym, Uint16 mod) {
      SDL_Event e{};
      e.type = type;
      e.key.keysym.sym = sym;
      e.key.keysym.mod = mod;
      SDL_PushEvent(&e);
    };
    const auto text = [](const char* typed) {
      SDL_Event e{};
      e.type = SDL_TEXTINPUT;
      std::snprintf(e.text.text, sizeof e.text.text, "%s", typed);
      SDL_PushEvent(&e);
    };
    if (frame == 3) {
      key(SDL_KEYDOWN, SDLK_LALT, KMOD_LALT);
      key(SDL_KEYDOWN, SDLK_q, KMOD_LALT);
      text("q");
      key(SDL_KEYUP, SDLK_q, KMOD_LALT);
      key(SDL_KEYUP, SDLK_LALT, KMOD_NONE);
      key(SDL_KEYDOWN, SDLK_w, KMOD_NONE);
      text("w");
      key(SDL_KEYUP, SDLK_w, KMOD_NONE);
    }
    if (frame == 6) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  };
  ASSERT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
  EXPECT_LT(last_frame, 10);
  EXPECT_EQ(calls->log, (std::vector<std::string>{"k FFE9 down", "k 71 down", "k 71 up",
                                                  "k FFE9 up", "k 77 down", "k 77 up"}));
}

// The terminal of a desktop tab whose first connect failed is split: the
// pane's connect brings a desktop, which a terminal pane cannot show. It
// becomes the tab shown, on the remote-screen page, instead of a pane that
// says "Connecting…" for good.
TEST_F(RemoteScreenWindow, ASplitPaneWhoseConnectBringsADesktopShowsIt) {
  options.frame_limit = 200;
  std::atomic<int> connects{0};
  auto pane_calls = std::make_shared<qmtest::Calls>();
  options.on_connect = [&](int, terminal::ShellTerminalSession&, files::ShellSftpSession&,
                           std::unique_ptr<files::RemoteBrowse>&,
                           std::unique_ptr<remote_desktop::RemoteScreen>& out, std::uint16_t,
                           std::uint16_t, std::string& error,
                           terminal::ConnectionCredentialRequest& request) {
    request = {};
    if (connects++ == 0) {
      error = "VNC authentication failed (wrong password?)";
      return false;
    }
    auto fresh = std::make_unique<qmtest::RecordingScreen>(pane_calls);
    fresh->w = 800;
    fresh->h = 600;
    fresh->solid(30, 180, 60);
    out = std::move(fresh);
    return true;
  };
  enum class Step { Open, Failed, Split, Wait, Done } step = Step::Open;
  std::int32_t done_frame = 0;
  std::int32_t page = -1, split_kind = -1;
  bool active_has_screen = false, live = false;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t frame) {
    TerminalTab* tab = t.active_tab();
    switch (step) {
      case Step::Open:
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.pending_connect_host = 0;
        step = Step::Failed;
        break;
      case Step::Failed:
        if (connects == 1 && !t.connect_running()) step = Step::Split;
        break;
      case Step::Split:
        model.pending_split = 1;
        step = Step::Wait;
        break;
      case Step::Wait:
        if (connects == 2 && !t.connect_running()) {
          step = Step::Done;
          done_frame = frame;
        }
        break;
      case Step::Done:
        if (frame - done_frame < 5) break;
        page = t.page();
        split_kind = t.split.kind;
        active_has_screen = tab && tab->screen != nullptr;
        live = model.state.remote_screen_live;
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
  ASSERT_EQ(step, Step::Done);
  EXPECT_EQ(page, kPageRemoteScreen);
  EXPECT_EQ(split_kind, 0);
  EXPECT_TRUE(active_has_screen);
  EXPECT_TRUE(live);
}

// A drag that starts on the picture and leaves it, past the page's band and
// out of the window, goes on along the picture's edge: the desktop sees the
// pointer reach its left edge with the button held, and the release there,
// not back where the motion last hit the picture.
TEST_F(RemoteScreenWindow, DragLeavingThePictureFollowsItsEdge) {
  options.frame_limit = 300;
  UiRect page{};
  int inside_x = 0, inside_y = 0;
  std::int32_t down_x = -1, down_y = -1;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t frame) {
    install_screen(t, frame);
    page = model.remote_screen_rect;
  };
  hooks.after_events = [&](SDL_Window* window, std::int32_t frame) {
    if (frame == 3) {
      const UiRect picture = fit_remote_picture(page, 1024, 768);
      ASSERT_GT(picture.x, page.x + 20.0f);  // a band left of the picture
      inside_x = static_cast<int>(picture.x + picture.w / 4);
      inside_y = static_cast<int>(picture.y + picture.h / 2);
      ASSERT_TRUE(remote_point_in_picture(static_cast<float>(inside_x),
                                          static_cast<float>(inside_y), 1.0f, picture, 1024, 768,
                                          down_x, down_y));
      qmtest::push_button(window, true, SDL_BUTTON_LEFT, inside_x, inside_y);
    }
    if (frame == 5) qmtest::push_motion(window, static_cast<int>(page.x) + 2, inside_y);
    if (frame == 7) {
      qmtest::push_motion(window, -40, inside_y);
      qmtest::push_button(window, false, SDL_BUTTON_LEFT, -40, inside_y);
    }
    if (frame == 9) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  };
  ASSERT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
  ASSERT_GT(down_x, 0);
  const std::string y = std::to_string(down_y);
  ASSERT_FALSE(calls->log.empty());
  EXPECT_EQ(calls->log.front(), "p " + std::to_string(down_x) + "," + y + " 1");
  EXPECT_NE(std::find(calls->log.begin(), calls->log.end(), "p 0," + y + " 1"), calls->log.end())
      << ::testing::PrintToString(calls->log);
  EXPECT_EQ(calls->log.back(), "p 0," + y + " 0") << ::testing::PrintToString(calls->log);
}

// Right Alt as AltGr (a German layout: AltGr+q brings "@"): the desktop gets
// the "@" without the Alt it holds. A right-Alt chord that brings no text
// goes out as the chord by the end of the frame's events.
TEST_F(RemoteScreenWindow, AltGrTypesItsCharacterAndARightAltChordStillGoesOut) {
  options.frame_limit = 300;
  std::int32_t last_frame = -1;
  std::vector<std::string> after_chord_frame;
  ShellWindowHooks hooks;
  const auto key = [](Uint32 type, SDL_Keycode sym, Uint16 mod) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    SDL_PushEvent(&e);
  };
  hooks.before_requests = [&](UiShellModel&, TerminalWindow& t, std::int32_t frame) {
    install_screen(t, frame);
    last_frame = frame;
    if (frame == 3) {
      key(SDL_KEYDOWN, SDLK_RALT, KMOD_RALT);
      key(SDL_KEYDOWN, SDLK_q, KMOD_RALT);
      SDL_Event e{};
      e.type = SDL_TEXTINPUT;
      std::snprintf(e.text.text, sizeof e.text.text, "@");
      SDL_PushEvent(&e);
      key(SDL_KEYUP, SDLK_q, KMOD_RALT);
      key(SDL_KEYUP, SDLK_RALT, KMOD_NONE);
    }
    if (frame == 5) {
      key(SDL_KEYDOWN, SDLK_RALT, KMOD_RALT);
      key(SDL_KEYDOWN, SDLK_x, KMOD_RALT);
    }
    if (frame == 7) {
      key(SDL_KEYUP, SDLK_x, KMOD_RALT);
      key(SDL_KEYUP, SDLK_RALT, KMOD_NONE);
    }
    if (frame == 9) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  };
  hooks.after_events = [&](SDL_Window*, std::int32_t frame) {
    if (frame == 6) after_chord_frame = calls->log;
  };
  ASSERT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
  EXPECT_LT(last_frame, 12);
  const std::vector<std::string> altgr = {"k FFEA down", "k FFEA up",   "k 40 down",
                                          "k 40 up",     "k FFEA down", "k FFEA up"};
  std::vector<std::string> expected = altgr;
  for (const char* s : {"k FFEA down", "k 78 down", "k 78 up"}) expected.push_back(s);
  EXPECT_EQ(after_chord_frame, expected);
  expected.push_back("k FFEA up");
  EXPECT_EQ(calls->log, expected);
}

// Another program copies twice while the window has never owned the
// clipboard: each copy is offered to the desktop shown.
TEST_F(RemoteScreenWindow, CopiesInOtherProgramsReachTheDesktop) {
  options.frame_limit = 600;
  const auto copy = [](const std::string& text) {
    return qmtest::run_command(
        {"sh", "-c", "printf %s '" + text + "' | xclip -selection clipboard >/dev/null 2>&1"},
        nullptr, {{"DISPLAY", server()->display()}}, 10000);
  };
  int copies = 0, copy_status = 0;
  std::size_t wanted = 0;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel&, TerminalWindow& t, std::int32_t frame) {
    install_screen(t, frame);
    if (frame < 3 || calls->clipboard_sent.size() < wanted) return;
    if (copies == 2) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
      return;
    }
    copy_status |= copy(copies == 0 ? "first-copy" : "second-copy");
    ++copies;
    wanted = static_cast<std::size_t>(copies);
  };
  ASSERT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
  EXPECT_EQ(copy_status, 0);
  EXPECT_EQ(calls->clipboard_sent, (std::vector<std::string>{"first-copy", "second-copy"}));
}

// Closing the tab in front hands the page to the tab that takes its place, as
// selecting that tab does: a desktop closed beside a shell shows the shell's
// terminal, which gets the keys, and a shell closed beside a desktop shows the
// desktop, which gets them. The tab bar's close glyph and the sheet's Close are
// clicked.
TEST_F(RemoteScreenWindow, ClosingTheTabInFrontShowsThePageOfTheTabThatTakesItsPlace) {
  ::setenv("SHELL", "/bin/sh", 1);
  struct Case {
    const char* name;
    bool desktop_closed;  // else the shell is closed, the desktop left of it
  };
  for (const Case& c : {Case{"desktop closed beside a shell", true},
                        Case{"shell closed beside a desktop", false}}) {
    SCOPED_TRACE(c.name);
    calls = std::make_shared<qmtest::Calls>();
    screen = nullptr;
    options.frame_limit = 2000;  // an upper bound; the run quits when the keys arrived
    const UiPage expected = c.desktop_closed ? UiPage::Terminal : UiPage::RemoteScreen;
    UiPage page_after = UiPage::Hosts;
    int step = 0, x = 0, sheet_frames = 0;
    bool asked = false;
    auto desk_in = [&](TerminalWindow& t, TerminalTab& tab) {
      auto owned = std::make_unique<qmtest::RecordingScreen>(calls);
      owned->solid(40, 90, 160);
      screen = owned.get();
      tab.screen = std::move(owned);
      tab.in_use = true;
      tab.name = "desk";
      t.set_page(kPageRemoteScreen);
    };
    ShellWindowHooks hooks;
    hooks.before_requests = [&](UiShellModel& m, TerminalWindow& t, std::int32_t) {
      switch (step) {
        case 0:  // the left tab
          if (c.desktop_closed) {
            if (!termtest::local_tab_running(m, t, asked)) return;
          } else {
            desk_in(t, *t.active_tab());
          }
          ++step;
          return;
        case 1:  // the tab in front, right of it
          if (c.desktop_closed) {
            desk_in(t, t.open_new_tab());
          } else if (!termtest::local_tab_running(m, t, asked) || t.active != 1) {
            return;
          }
          ++step;
          return;
        case 2:  // the pointer finds the close glyph of the tab in front
          if (m.state.tabs.size() == 2 && m.state.active_tab == 1 &&
              m.input.hover_id == tab_close_id(1)) {
            termtest::push_click(x, 22);
            ++step;
            return;
          }
          x += 2;
          termtest::push_motion(x, 22);
          return;
        case 3:  // the sheet asks first; its Close once it takes answers
          if (!m.state.close_confirm_open) return;
          if (++sheet_frames == 4) {
            termtest::push_click(static_cast<int>(t.layout_w / 2 - 200 + 284 + 46),
                                 static_cast<int>(t.layout_h / 2 - 92 + 126 + 19));
            ++step;
          }
          return;
        case 4:
          if (m.state.close_confirm_open || t.tabs.size() != 1) return;
          page_after = m.state.page;
          if (c.desktop_closed) {
            termtest::push_text("echo closed-$((6*7))");
            termtest::push_key(SDLK_RETURN);
          } else {
            termtest::push_text("a");  // a plain character reaches a desktop as its text
          }
          ++step;
          return;
        case 5: {  // the keys reach the tab now in front
          const bool arrived =
              c.desktop_closed ? termtest::screen_text(t.active_tab()->session).find("closed-42") !=
                                     std::string::npos
                               : std::find(calls->log.begin(), calls->log.end(), "k 61 down") !=
                                     calls->log.end();
          if (arrived) {
            ++step;
            termtest::push_quit();
          }
          return;
        }
        default: return;
      }
    };
    ASSERT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
    std::string seen;
    for (const std::string& call : calls->log) seen += call + "; ";
    EXPECT_EQ(step, 6) << "stuck at step " << step << "; the desktop got: " << seen;
    EXPECT_EQ(static_cast<int>(page_after), static_cast<int>(expected));
  }
}

}  // namespace
