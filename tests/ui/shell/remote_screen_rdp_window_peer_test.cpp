// The real window in this process under its own Xvfb against RDP peers:
// - FreeRDP's shadow server (no NLA): the colour painted on its X screen shows
//   in our pixels; "hello" typed into `cat > FILE` in an xterm there arrives
//   and Ctrl+C ends it;
// - xrdp: its login window's colour shows in our pixels;
// - the scripted peer with display control: one even-width resize once the
//   window's size has settled after the connect.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/core/host_rows.h"
#include "app/core/sessions_file.h"
#include "app/host/host_callbacks.h"
#include "native/keychain.h"
#include "tests/support/background_process.h"
#include "tests/support/fixture_util.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/rdp_shadow_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/support/xrdp_fixture.h"
#include "tests/ui/shell/remote_window_peer_util.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/remote/remote_input.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel;
using namespace korvel::ui;
using qmtest::push_quit;

class RemoteScreenRdpWindow : public qmtest::RemoteWindowPeerSuite {
 protected:
  UiShellState rdp_host_state(std::uint16_t port) {
    return host_state("rdp", port, "tester", "unused");
  }
};

TEST_F(RemoteScreenRdpWindow, ShadowServerColourAndKeys) {
  qmtest::RdpShadowFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_TRUE(f.paint_root("#00c000"));
  const std::string typed = home.file("typed.txt"), ended = home.file("ended.txt");
  qmtest::BackgroundProcess xterm(
      {"env", "DISPLAY=" + f.display, "xterm", "-geometry", "60x10+0+0", "-e", "sh", "-c",
       "trap 'echo ended > " + ended + "; exit' INT; cat > " + typed},
      home.file("xterm.log"));
  UiShellState state = rdp_host_state(f.port);

  enum class Step { Connect, Colour, Shoot, Type, Done } step = Step::Connect;
  int wait_frames = 0;
  CatTyping typing("hello", typed, ended);
  qmtest::Screenshot shot;
  UiRect picture{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    if (std::chrono::steady_clock::now() > deadline) push_quit();
    remote_desktop::RemoteScreen* s = t.active_tab() ? t.active_tab()->screen.get() : nullptr;
    switch (step) {
      case Step::Connect:
        if (connected(model, t)) step = Step::Colour;
        break;
      case Step::Colour:
        picture = fit_remote_picture(model.remote_screen_rect, s->width(), s->height());
        if (++wait_frames > 30) step = Step::Shoot;
        break;
      case Step::Type:
        if (typing.step(model, *s)) step = Step::Done;
        break;
      case Step::Done: push_quit(); break;
      default: break;
    }
  };
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (step != Step::Shoot) return;
    shot.take(w, h);
    step = Step::Type;
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_GT(shot.width, 0) << f.log();
  save_shot(shot, "remote_screen_rdp_shadow.png");
  // 16-bit colour keeps the green within a few steps; away from the xterm.
  const qmtest::Rgba p = picture_pixel(shot, picture, 0.7f, 0.6f);
  EXPECT_LT(p.r, 8);
  EXPECT_NEAR(p.g, 0xC0, 8);
  EXPECT_LT(p.b, 8);
  EXPECT_EQ(qmtest::read_file(typed), "hello\n") << f.log();
  EXPECT_NE(qmtest::read_file(ended).find("ended"), std::string::npos);
  EXPECT_EQ(step, Step::Done);
}

TEST_F(RemoteScreenRdpWindow, XrdpLoginScreenColour) {
  qmtest::XrdpFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  UiShellState state = rdp_host_state(f.port);
  bool up = false, seen = false;
  int frames = 0;
  qmtest::Screenshot shot;
  UiRect picture{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // xrdp's login window in the top left corner: its title bar is xrdp's blue (009cb5).
  auto login_colour = [&] {
    const qmtest::Rgba p = picture_pixel(shot, picture, 0.02f, 0.02f);
    return p.r < 10 && std::abs(p.g - 0x9C) < 10 && std::abs(p.b - 0xB5) < 10;
  };
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    if (std::chrono::steady_clock::now() > deadline || seen) push_quit();
    up = connected(model, t);
    if (!up) return;
    remote_desktop::RemoteScreen* s = t.active_tab()->screen.get();
    picture = fit_remote_picture(model.remote_screen_rect, s->width(), s->height());
  };
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (!up || seen || ++frames % 10 != 0) return;
    shot.take(w, h);
    seen = login_colour();
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_GT(shot.width, 0) << f.log();
  save_shot(shot, "remote_screen_xrdp.png");
  EXPECT_TRUE(seen) << f.log();
}

TEST_F(RemoteScreenRdpWindow, ScriptedPeerGetsOneEvenResizeAfterTheSizeSettles) {
  const std::string dir = home.file("peer");
  ASSERT_TRUE(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST);
  std::string error;
  ASSERT_TRUE(qmtest::make_test_certificate(dir + "/cert.pem", dir + "/key.pem", error)) << error;
  qmtest::BackgroundProcess peer(
      {"python3", std::string(std::getenv("QM_SOURCE_DIR")) + "/tests/support/rdp_peer.py",
       dir + "/port", dir + "/log", "display", dir + "/cert.pem", dir + "/key.pem"},
      dir + "/stderr");
  ASSERT_TRUE(qmtest::wait_until([&] { return !qmtest::slurp(dir + "/port").empty(); },
                                 std::chrono::steady_clock::now() + std::chrono::seconds(20)))
      << qmtest::slurp(dir + "/stderr");
  UiShellState state =
      rdp_host_state(static_cast<std::uint16_t>(std::stoi(qmtest::slurp(dir + "/port"))));

  std::int32_t want_w = 0, want_h = 0;
  bool resize_window = false, resized = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    if (std::chrono::steady_clock::now() > deadline) push_quit();
    TerminalTab* tab = t.active_tab();
    if (!tab || !tab->screen) {
      if (model.pending_connect_host < 0 && !t.connect_running()) model.pending_connect_host = 0;
      return;
    }
    // The window's new size, not the connect's, is what the remote side is asked for.
    if (!resized) resize_window = true;
    want_w = tab->screen_want_w;
    want_h = tab->screen_want_h;
    if (qmtest::slurp(dir + "/log").find("reactivated") != std::string::npos) push_quit();
  };
  hooks.after_events = [&](SDL_Window* window, std::int32_t) {
    if (!resize_window || resized) return;
    SDL_SetWindowSize(window, 1101, 701);
    resized = true;
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  const std::string log = qmtest::slurp(dir + "/log");
  ASSERT_NE(log.find("reactivated"), std::string::npos) << log << qmtest::slurp(dir + "/stderr");
  // Exactly one layout: the content area's size, width even.
  const std::size_t at = log.find("layout ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("layout ", at + 1), std::string::npos) << log;
  EXPECT_EQ(log.substr(at, log.find('\n', at) - at),
            "layout " + std::to_string(want_w) + " " + std::to_string(want_h));
  EXPECT_EQ(want_w % 2, 0);
}

}  // namespace
