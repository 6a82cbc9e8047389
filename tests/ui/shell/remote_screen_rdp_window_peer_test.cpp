// The real window in this process under its own Xvfb against RDP peers:
// - FreeRDP's shadow server (no NLA): the colour painted on its X screen shows
//   in our pixels; "hello" typed into `cat > FILE` in an xterm there arrives
//   and Ctrl+C ends it;
// - xrdp: its login window's colour shows in our pixels;
// - the scripted peer with display control: one even-width resize once the
//   window's size has settled after the connect;
// - the quit chord typed on the shadow server's desktop leaves no key held
//   there.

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
#include "remote_desktop/rdp_cert_pin.h"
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
#include "ui/shell/terminal/terminal_text.h"
#include "ui/shell/ui_shell_model.h"

// Last: Xlib defines macros (None, Status) that the headers above must not see.
#include <X11/Xlib.h>
#include <X11/keysym.h>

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

// Whether the X server on `display` has the key of `keysym` down.
bool x_key_down(Display* display, KeySym keysym) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  const KeyCode code = XKeysymToKeycode(display, keysym);
  return (keys[code / 8] >> (code % 8)) & 1;
}

// Ctrl and Shift go down on the remote desktop as the quit chord starts; the
// run then ends with them still held here. The shadowed X screen is a desktop
// someone may be using: they must be up there once the window is gone.
TEST_F(RemoteScreenRdpWindow, QuitChordLeavesNoKeyHeldOnTheRemoteDesktop) {
  qmtest::RdpShadowFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  Display* x = XOpenDisplay(f.display.c_str());
  ASSERT_NE(x, nullptr) << f.display;
  UiShellState state = rdp_host_state(f.port);
  enum class Step { Connect, Press, Held, Quit } step = Step::Connect;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    if (std::chrono::steady_clock::now() > deadline) push_quit();
    switch (step) {
      case Step::Connect:
        if (connected(model, t)) step = Step::Press;
        break;
      case Step::Press:
        qmtest::push_key(SDL_KEYDOWN, SDLK_LCTRL, KMOD_LCTRL);
        qmtest::push_key(SDL_KEYDOWN, SDLK_LSHIFT, KMOD_LCTRL | KMOD_LSHIFT);
        step = Step::Held;
        break;
      case Step::Held:
        // Only once the server has both: then the chord's Q ends the run.
        if (!x_key_down(x, XK_Control_L) || !x_key_down(x, XK_Shift_L)) break;
        qmtest::push_key(SDL_KEYDOWN, SDLK_q, KMOD_LCTRL | KMOD_LSHIFT);
        step = Step::Quit;
        break;
      case Step::Quit: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_EQ(step, Step::Quit) << f.log();
  EXPECT_TRUE(
      qmtest::wait_until([&] { return !x_key_down(x, XK_Control_L) && !x_key_down(x, XK_Shift_L); },
                         std::chrono::steady_clock::now() + std::chrono::seconds(10)))
      << "Ctrl " << x_key_down(x, XK_Control_L) << ", Shift " << x_key_down(x, XK_Shift_L);
  XCloseDisplay(x);
}

TEST_F(RemoteScreenRdpWindow, XrdpLoginScreenColour) {
  qmtest::XrdpFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  UiShellState state = rdp_host_state(f.port);
  // With the saved password xrdp tries its session manager first and shows
  // its login window only after giving up on it (some 16 s): the frames of
  // that wait must not run out before the deadline does.
  options.frame_limit = 30000;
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

// The window point over the middle of the unencrypted warning's "Connect"
// button: the 480 x 240 sheet is centred in the window (logical = pixels).
void connect_button_point(int window_w, int window_h, int& x, int& y) {
  const float sx = static_cast<float>(window_w) / 2 - 240,
              sy = static_cast<float>(window_h) / 2 - 120;
  x = static_cast<int>(sx + 480 - 116 + 46);
  y = static_cast<int>(sy + 240 - 58 + 19);
}

// The pointer moves onto (x, y) first, so that the button there is hovered.
void push_click(int x, int y) {
  qmtest::push_motion(x, y);
  qmtest::push_click(x, y);
}

std::string terminal_text(terminal::ShellTerminalSession& session) {
  std::string out;
  session.with_snapshot([&out](const KorvelSnapshot& s) {
    for (int r = 0; r < s.rows; ++r) out += snapshot_row_text(s, r, 0, s.cols) + "\n";
  });
  return out;
}

// xrdp without TLS: the connect waits for the person behind a warning; the
// click on "Connect" goes on and the login screen shows. When the server goes
// away, the page and the status line say why.
TEST_F(RemoteScreenRdpWindow, ServerWithoutTlsConnectsAfterTheWarningAndSaysWhyItEnded) {
  qmtest::XrdpFixture f("rdp", "none");
  ASSERT_TRUE(f.ok) << f.error;
  UiShellState state = rdp_host_state(f.port);
  enum class Step { Connect, Warned, Clicked, Login, Stopped, Done } step = Step::Connect;
  std::string warned_host, notice, status;
  int frames = 0, shot_w = 0, shot_h = 0;
  bool login = false;
  qmtest::Screenshot warning, ended, current;
  UiRect picture{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    if (std::chrono::steady_clock::now() > deadline) push_quit();
    TerminalTab* tab = t.active_tab();
    remote_desktop::RemoteScreen* s = tab ? tab->screen.get() : nullptr;
    switch (step) {
      case Step::Connect:
        if (model.pending_connect_host < 0 && !t.connect_running() && !s)
          model.pending_connect_host = 0;
        if (model.state.unencrypted_prompt_open) {
          warned_host = model.state.unencrypted_prompt_host;
          step = Step::Warned;
        }
        break;
      case Step::Warned:
        if (warning.width == 0 || shot_w == 0) break;
        {
          int x = 0, y = 0;
          connect_button_point(shot_w, shot_h, x, y);
          push_click(x, y);
        }
        step = Step::Clicked;
        break;
      case Step::Clicked:
        if (s && s->is_connected() && s->width() > 0 && t.page() == kPageRemoteScreen) {
          picture = fit_remote_picture(model.remote_screen_rect, s->width(), s->height());
          step = Step::Login;
        }
        break;
      case Step::Login:
        if (login) {
          f.stop();
          step = Step::Stopped;
        }
        break;
      case Step::Stopped:
        notice = model.state.remote_screen_notice;
        status = model.state.status_text;
        if (!notice.empty() && ended.width > 0) step = Step::Done;
        break;
      case Step::Done: push_quit(); break;
    }
  };
  hooks.before_present = [&](std::int32_t, int w, int h) {
    shot_w = w;
    shot_h = h;
    if (step == Step::Warned && warning.width == 0 && ++frames > 3) warning.take(w, h);
    if (step == Step::Login && ++frames % 10 == 0) {
      current.take(w, h);
      const qmtest::Rgba p = picture_pixel(current, picture, 0.02f, 0.02f);
      login = p.r < 10 && std::abs(p.g - 0x9C) < 10 && std::abs(p.b - 0xB5) < 10;
    }
    if (step == Step::Stopped && !notice.empty() && ended.width == 0) ended.take(w, h);
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_GT(warning.width, 0) << f.log();
  save_shot(warning, "remote_screen_rdp_unencrypted_warning.png");
  if (ended.width > 0) save_shot(ended, "remote_screen_rdp_ended.png");
  EXPECT_EQ(warned_host, "127.0.0.1:" + std::to_string(f.port));
  // The warning sheet's red "Connect" button.
  int bx = 0, by = 0;
  connect_button_point(warning.width, warning.height, bx, by);
  const qmtest::Rgba button = qmtest::pixel_at(warning.rgba, warning.width, bx - 30, by - 12);
  EXPECT_GT(button.r, 150);
  EXPECT_LT(button.g, 120);
  EXPECT_TRUE(login) << f.log();
  EXPECT_EQ(notice, "server closed connection");
  // "Disconnected: " or "连接已断开: ", by the UI language.
  const std::string tail = ": desk — server closed connection";
  EXPECT_TRUE(status.size() > tail.size() &&
              status.compare(status.size() - tail.size(), tail.size(), tail) == 0)
      << status;
  EXPECT_EQ(step, Step::Done);
}

// Refusing the warning (Esc) leaves the tab without a screen; with the
// address's certificate pinned the warning never shows and the connect is
// refused with the reason.
TEST_F(RemoteScreenRdpWindow, ServerWithoutTlsRefusedByThePersonOrByThePin) {
  qmtest::XrdpFixture f("rdp", "none");
  ASSERT_TRUE(f.ok) << f.error;
  UiShellState state = rdp_host_state(f.port);
  const std::string host_port = "127.0.0.1:" + std::to_string(f.port);
  enum class Step { Connect, Warned, Refused, Pinned, Done } step = Step::Connect;
  bool warned_when_pinned = false, screen_after_refusal = true;
  std::string refused_text, pinned_text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    if (std::chrono::steady_clock::now() > deadline) push_quit();
    TerminalTab* tab = t.active_tab();
    const std::string text = tab ? terminal_text(tab->session) : "";
    switch (step) {
      case Step::Connect:
        if (model.pending_connect_host < 0 && !t.connect_running() && tab && !tab->screen)
          model.pending_connect_host = 0;
        if (model.state.unencrypted_prompt_open) {
          qmtest::push_key(SDL_KEYDOWN, SDLK_ESCAPE, 0);
          qmtest::push_key(SDL_KEYUP, SDLK_ESCAPE, 0);
          step = Step::Warned;
        }
        break;
      case Step::Warned:
        if (t.connect_running() || text.find("offers no TLS") == std::string::npos) break;
        refused_text = text;
        screen_after_refusal = tab->screen != nullptr;
        {
          std::string error;
          EXPECT_TRUE(remote_desktop::check_rdp_cert_pin(remote_desktop::rdp_known_certs_path(),
                                                         host_port, "SHA256:pinned", error))
              << error;
        }
        model.pending_connect_host = 0;
        step = Step::Refused;
        break;
      case Step::Refused:
        warned_when_pinned = warned_when_pinned || model.state.unencrypted_prompt_open;
        if (t.connect_running() || text.find("is pinned") == std::string::npos) break;
        pinned_text = text;
        step = Step::Done;
        break;
      case Step::Done: push_quit(); break;
      default: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_EQ(step, Step::Done) << f.log();
  EXPECT_FALSE(screen_after_refusal);
  EXPECT_NE(refused_text.find(host_port + " offers no TLS"), std::string::npos) << refused_text;
  EXPECT_FALSE(warned_when_pinned);
  EXPECT_NE(pinned_text.find("although its certificate is"), std::string::npos) << pinned_text;
}

}  // namespace
