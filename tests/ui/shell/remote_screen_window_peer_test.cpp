// The real window in this process under its own Xvfb against VNC peers:
// - Xvnc (TigerVNC) with a password: the root colour set with xsetroot shows
//   letter-boxed in our pixels; "héllo" typed into `cat > FILE` in an xterm
//   there arrives, Ctrl+C ends it; clicks and the wheel reach an xev window;
//   clipboard text goes both ways (xclip on each display).
// - Xvnc again: opening the host from the hosts grid while its desktop tab is
//   open (from a local shell tab, then from that tab itself) shows the desktop,
//   not the tab's terminal, and typing reaches the xterm there.
// - A scripted RFB peer: Ctrl held on the remote side is released when the
//   window loses focus; a peer that stops reading ends the session after the
//   stalled send, frames go on and the page says why the screen ended.
// - A scripted RFB peer that ends the first session: opening the host again
//   connects the ended desktop's tab anew.
// - Xvnc again: two rectangles painted after the first picture arrive as
//   updates of their own, and the window's whole picture shows them over the
//   old colour (only the changed parts are copied and uploaded).
// - Xvnc again: rectangles painted one after another are redrawn and shown
//   alone (partial frames), and what the X server holds for the window then
//   equals a full redraw of the same state.
// - Xvnc again: the hosts toolbar's Terminal button over the desktop's tab
//   asks before it ends the desktop, then shows the local shell in the tab,
//   which keeps showing it when chosen again.
// - A scripted RFB peer: Ctrl held down on the hosts page, then the desktop's
//   tab chosen with the mouse: Ctrl+C arrives there with its Ctrl.

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/host_rows.h"
#include "app/core/sessions_file.h"
#include "app/host/host_callbacks.h"
#include "native/keychain.h"
#include "tests/remote_desktop/rfb_peer.h"
#include "tests/support/fixture_util.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/vnc_fixture.h"
#include "tests/support/wait_until.h"
#include "tests/ui/shell/remote_window_peer_util.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/screens/hosts_toolbar.h"
#include "ui/screens/main_layout.h"
#include "ui/screens/tab_bar.h"
#include "ui/shell/remote/remote_input.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/text_fields.h"
#include "ui/shell/ui_shell_model.h"

// Xlib last: its macros (None, Bool) clash with our names.
#include <X11/Xlib.h>
#include "tests/ui/shell/server_picture.h"

namespace {

using namespace korvel;
using namespace korvel::ui;

void push_wheel(int x, int y, float notches) {
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.y = static_cast<Sint32>(notches);
  e.wheel.preciseY = notches;
  e.wheel.mouseX = x;
  e.wheel.mouseY = y;
  SDL_PushEvent(&e);
}

using RemoteScreenWindowPeer = qmtest::RemoteWindowPeerSuite;
using qmtest::point_at_widget;
using qmtest::push_click;
using qmtest::push_key;
using qmtest::push_motion;
using qmtest::push_quit;

TEST_F(RemoteScreenWindowPeer, XvncColourTypingPointerAndClipboard) {
  qmtest::VncServerFixture f(qmtest::VncServerKind::Xvnc, "vncpass1", 800, 600);
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_EQ(f.run_x({"xsetroot", "-solid", "#c83264"}), 0) << f.log();
  // é on a key of its own from the start: a keymap that changes while xterm
  // reads keys can cost it the keys typed meanwhile.
  ASSERT_EQ(f.run_x({"xmodmap", "-e", "keycode 250 = eacute"}), 0) << f.log();
  const std::string typed = home.file("typed.txt"), ended = home.file("ended.txt");
  const std::string xev_out = home.file("xev.txt");
  // A terminal at the top left whose shell notes when Ctrl+C ended its cat.
  f.start_x({"xterm", "-u8", "-geometry", "60x10+0+0", "-e", "sh", "-c",
             "trap 'echo ended > " + ended + "; exit' INT; cat > " + typed});
  f.start_x({"sh", "-c", "exec stdbuf -oL xev -geometry 200x150+500+400 > " + xev_out});
  // xev prints its window's first events once it is up.
  ASSERT_TRUE(qmtest::wait_until([&] { return !qmtest::read_file(xev_out).empty(); },
                                 std::chrono::steady_clock::now() + std::chrono::seconds(15)))
      << f.log();
  UiShellState state = host_state("vnc", f.port, "", f.password);

  enum class Step {
    Connect,
    Colour,
    Shoot,
    Type,
    Pointer,
    WaitPointer,
    RemoteClip,
    LocalClip,
    WaitLocalClip,
    Done
  } step = Step::Connect;
  int wait_frames = 0;
  CatTyping typing("h\xC3\xA9llo", typed, ended);
  qmtest::Screenshot shot;
  UiRect page{};
  int remote_w = 0, remote_h = 0;
  std::string local_clip_seen, remote_clip_seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    remote_desktop::RemoteScreen* s = tab ? tab->screen.get() : nullptr;
    if (std::chrono::steady_clock::now() > deadline) push_quit();
    int x = 0, y = 0;
    switch (step) {
      case Step::Connect:
        if (connected(model, t)) step = Step::Colour;
        break;
      case Step::Colour:
        // Xvnc sends the whole desktop first; a few frames let it arrive.
        if (++wait_frames > 20) step = Step::Shoot;
        page = model.remote_screen_rect;
        remote_w = s->width();
        remote_h = s->height();
        break;
      case Step::Type:
        if (typing.step(model, *s)) step = Step::Pointer;
        break;
      case Step::Pointer:
        window_point(model, *s, 600, 475, x, y);
        push_motion(x, y);
        push_click(x, y);
        push_wheel(x, y, 1.0f);
        step = Step::WaitPointer;
        break;
      case Step::WaitPointer: {
        const std::string events = qmtest::read_file(xev_out);
        if (events.find("ButtonRelease") != std::string::npos &&
            events.find("button 4") != std::string::npos)
          step = Step::RemoteClip;
        wait_frames = 0;
        break;
      }
      case Step::RemoteClip:
        if (wait_frames >= 0) {
          f.start_x({"sh", "-c", "printf remote-side-text | xclip -selection clipboard"});
          wait_frames = -1;
        }
        local_clip_seen = clipboard_text();
        if (local_clip_seen == "remote-side-text") step = Step::LocalClip;
        break;
      case Step::LocalClip:
        // Another program on our display copies: the remote side gets it.
        qmtest::run_command({"sh", "-c", "printf local-side-text | xclip -selection clipboard"},
                            nullptr, {{"DISPLAY", server()->display()}}, 10000);
        step = Step::WaitLocalClip;
        wait_frames = 0;
        break;
      case Step::WaitLocalClip:
        if (++wait_frames % 10 == 0) {
          f.run_x({"xclip", "-o", "-selection", "clipboard"}, &remote_clip_seen);
          if (remote_clip_seen == "local-side-text") step = Step::Done;
        }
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

  // The colour, letter-boxed: 4:3 in the wider page.
  ASSERT_GT(shot.width, 0) << f.log();
  save_shot(shot, "remote_screen_xvnc.png");
  EXPECT_EQ(remote_w, 800);
  EXPECT_EQ(remote_h, 600);
  const UiRect picture = fit_remote_picture(page, 800, 600);
  ASSERT_GT(picture.x, page.x + 10.0f);
  // The root window away from the two clients.
  const qmtest::Rgba mid = picture_pixel(shot, picture, 0.8f, 0.3f);
  EXPECT_EQ(mid.r, 0xC8);
  EXPECT_EQ(mid.g, 0x32);
  EXPECT_EQ(mid.b, 0x64);
  const qmtest::Rgba band = qmtest::pixel_at(shot.rgba, shot.width, static_cast<int>(page.x + 4),
                                             static_cast<int>(page.y + page.h / 2));
  EXPECT_FALSE(band.r == 0xC8 && band.g == 0x32 && band.b == 0x64);

  EXPECT_EQ(qmtest::read_file(typed), "h\xC3\xA9llo\n");
  EXPECT_NE(qmtest::read_file(ended).find("ended"), std::string::npos);
  const std::string events = qmtest::read_file(xev_out);
  EXPECT_NE(events.find("ButtonPress"), std::string::npos);
  EXPECT_NE(events.find("button 1,"), std::string::npos) << events.substr(0, 2000);
  EXPECT_NE(events.find("button 4,"), std::string::npos);
  EXPECT_EQ(local_clip_seen, "remote-side-text");
  EXPECT_EQ(remote_clip_seen, "local-side-text");
  EXPECT_EQ(step, Step::Done);
}

TEST_F(RemoteScreenWindowPeer, OpeningTheHostAgainShowsItsOpenDesktop) {
  qmtest::VncServerFixture f(qmtest::VncServerKind::Xvnc, "vncpass1", 800, 600);
  ASSERT_TRUE(f.ok) << f.error;
  const std::string typed = home.file("typed.txt"), ended = home.file("ended.txt");
  f.start_x({"xterm", "-geometry", "60x10+0+0", "-e", "sh", "-c",
             "trap 'echo ended > " + ended + "; exit' INT; cat > " + typed});
  UiShellState state = host_state("vnc", f.port, "", f.password);

  enum class Step { Connect, Local, WaitLocal, Open, WaitOpen, Type, Done } step = Step::Connect;
  // Opened once from the local tab and once more from the desktop tab itself.
  int opens = 0, wait_frames = 0;
  std::vector<std::int32_t> pages;
  TerminalTab* desk = nullptr;
  std::size_t tab_count = 0;
  CatTyping typing("again", typed, ended);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    if (std::chrono::steady_clock::now() > deadline) push_quit();
    switch (step) {
      case Step::Connect:
        if (connected(model, t)) {
          desk = tab;
          step = Step::Local;
        }
        break;
      case Step::Local:
        model.pending_focus_local_terminal = true;
        step = Step::WaitLocal;
        break;
      case Step::WaitLocal:
        if (tab != desk && tab->session.is_connected()) step = Step::Open;
        break;
      case Step::Open:
        // What a double-click on the host's card asks for.
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.pending_connect_host = 0;
        model.pending_connect_reuse_tab = true;
        wait_frames = 0;
        step = Step::WaitOpen;
        break;
      case Step::WaitOpen:
        if (++wait_frames < 5) break;
        pages.push_back(t.page());
        if (tab != desk) {
          step = Step::Done;  // the desktop tab did not come to the front
        } else if (++opens < 2) {
          step = Step::Open;
        } else {
          tab_count = t.tabs.size();
          step = Step::Type;
        }
        break;
      case Step::Type:
        if (!model.state.remote_screen_live) {
          step = Step::Done;
          break;
        }
        if (typing.step(model, *tab->screen)) step = Step::Done;
        break;
      case Step::Done: push_quit(); break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);

  EXPECT_EQ(pages, (std::vector<std::int32_t>{kPageRemoteScreen, kPageRemoteScreen}));
  EXPECT_EQ(tab_count, 2u);  // nothing more was opened or connected
  EXPECT_EQ(qmtest::read_file(typed), "again\n");
  EXPECT_NE(qmtest::read_file(ended).find("ended"), std::string::npos) << f.log();
}

// The client's messages after the handshake, split by type: key events as
// "k KEYSYM down|up".
struct PeerLog {
  std::mutex mutex;
  std::vector<std::string> keys;
  std::atomic<bool> stop_reading{false};
  std::atomic<bool> finish{false};
};

void read_client(const qmtest::RfbPeerSocket& socket, PeerLog& log) {
  while (!log.stop_reading) {
    pollfd p{socket.fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const std::string type = socket.read(1);
    if (type.empty()) return;
    const auto t = static_cast<unsigned char>(type[0]);
    if (t == 3) {
      socket.read(9);
    } else if (t == 5) {
      socket.read(5);
    } else if (t == 4) {
      const std::string body = socket.read(7);
      if (body.size() != 7) return;
      const auto b = [&](int i) {
        return static_cast<unsigned>(static_cast<unsigned char>(body[i]));
      };
      const unsigned keysym = (b(3) << 24) | (b(4) << 16) | (b(5) << 8) | b(6);
      char text[32];
      std::snprintf(text, sizeof text, "k %X %s", keysym, b(0) ? "down" : "up");
      std::lock_guard<std::mutex> lock(log.mutex);
      log.keys.push_back(text);
    } else if (t == 6) {
      const std::string head = socket.read(7);
      if (head.size() != 7) return;
      const auto b = [&](int i) {
        return static_cast<unsigned>(static_cast<unsigned char>(head[i]));
      };
      socket.read((b(3) << 24) | (b(4) << 16) | (b(5) << 8) | b(6));
    } else {
      return;
    }
  }
  while (!log.finish) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A scripted RFB server that serves the first connection that completes the
// handshake (the window's latency probes connect and leave first).
class ScriptedRfbServer {
 public:
  explicit ScriptedRfbServer(PeerLog& log)
      : log_(log), thread_([this, &log] {
          // A small receive buffer fills quickly once the peer stops reading.
          const int small = 4096;
          ::setsockopt(listener_.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
          for (;;) {
            const int fd = ::accept(listener_.fd, nullptr, nullptr);
            if (fd < 0) return;
            const qmtest::RfbPeerSocket socket{fd};
            const bool served = socket.handshake(640, 480);
            if (served) read_client(socket, log);
            ::close(fd);
            if (served) return;
          }
        }) {}
  ~ScriptedRfbServer() {
    log_.stop_reading = true;
    log_.finish = true;
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port; }

 private:
  PeerLog& log_;
  qmtest::LocalPort listener_{true};
  std::thread thread_;
};

TEST_F(RemoteScreenWindowPeer, CtrlReleasedOnFocusLossAndAStalledPeerEndsTheSession) {
  PeerLog log;
  auto peer = std::make_unique<ScriptedRfbServer>(log);
  UiShellState state = host_state("vnc", peer->port(), "", "unused");

  enum class Step { Connect, Hold, Blur, WaitRelease, Stall, After, Done } step = Step::Connect;
  int frames_after = 0;
  bool connected_after_stall = true;
  std::string notice;
  std::vector<std::string> keys;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    remote_desktop::RemoteScreen* s = tab ? tab->screen.get() : nullptr;
    if (std::chrono::steady_clock::now() > deadline) push_quit();
    switch (step) {
      case Step::Connect:
        if (connected(model, t)) step = Step::Hold;
        break;
      case Step::Hold:
        push_key(SDL_KEYDOWN, SDLK_LCTRL, KMOD_LCTRL);
        step = Step::Blur;
        break;
      case Step::Blur: {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
        SDL_PushEvent(&e);
        step = Step::WaitRelease;
        break;
      }
      case Step::WaitRelease: {
        std::lock_guard<std::mutex> lock(log.mutex);
        if (log.keys.size() >= 2) {
          keys = log.keys;
          log.stop_reading = true;
          step = Step::Stall;
        }
        break;
      }
      case Step::Stall:
        // What a paste of a large text does: one send from the UI thread
        // that the peer never reads.
        s->send_clipboard(std::string(64 * 1024 * 1024, 'x'));
        connected_after_stall = s->is_connected();
        step = Step::After;
        break;
      case Step::After:
        // The window goes on drawing, and the page says why the screen ended.
        notice = model.state.remote_screen_notice;
        if (++frames_after >= 5 && !notice.empty()) step = Step::Done;
        break;
      case Step::Done: push_quit(); break;
    }
  };
  const int result = run_ui_shell_window(std::move(state), options, hooks);
  log.finish = true;
  peer.reset();
  ASSERT_EQ(result, 0);
  EXPECT_EQ(keys, (std::vector<std::string>{"k FFE3 down", "k FFE3 up"}));
  EXPECT_FALSE(connected_after_stall);
  EXPECT_GE(frames_after, 5);  // the window went on drawing
  EXPECT_EQ(notice, "sending to the server failed (it stopped reading, or the connection broke)");
  EXPECT_EQ(step, Step::Done);
}

// A scripted RFB server that ends its first desktop session when told to,
// turns connections away while told to (a server still down), and serves
// every later one until it goes: a server that restarted.
class RestartingRfbServer {
 public:
  RestartingRfbServer()
      : thread_([this] {
          for (;;) {
            const int fd = ::accept(listener_.fd, nullptr, nullptr);
            if (fd < 0) return;
            const qmtest::RfbPeerSocket socket{fd};
            if (refuse) {
              ++refused;
            } else if (socket.handshake(640, 480)) {
              const int n = ++served;
              // Reads what the client sends until this session is to end.
              while (!finish && !(n == 1 && drop_first)) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && socket.read(1).empty()) break;
              }
            }
            ::close(fd);
          }
        }) {}
  ~RestartingRfbServer() {
    finish = true;
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port; }

  std::atomic<int> served{0}, refused{0};
  std::atomic<bool> drop_first{false}, refuse{false};
  std::atomic<bool> finish{false};

 private:
  qmtest::LocalPort listener_{true};
  std::thread thread_;
};

// The server ends the desktop's session; opening the host again (a
// double-click on its card) connects the same tab anew and shows its page,
// instead of bringing back the ended picture for good. An attempt while the
// server is still down says why on the desktop's page.
TEST_F(RemoteScreenWindowPeer, OpeningTheHostOfAnEndedDesktopConnectsItAgain) {
  RestartingRfbServer peer;
  UiShellState state = host_state("vnc", peer.port(), "", "unused");

  enum class Step {
    Connect,
    Drop,
    WaitEnd,
    OpenDown,
    WaitFail,
    Open,
    WaitNew,
    Done
  } step = Step::Connect;
  TerminalTab* desk = nullptr;
  remote_desktop::RemoteScreen* first = nullptr;
  std::string notice, failed_notice;
  bool new_session = false;
  std::size_t tabs_before = 0, tabs_after = 0;
  std::int32_t page_after = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::chrono::steady_clock::time_point opened;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline) push_quit();
    switch (step) {
      case Step::Connect:
        if (connected(model, t)) {
          desk = tab;
          first = tab->screen.get();
          step = Step::Drop;
        }
        break;
      case Step::Drop:
        peer.drop_first = true;
        step = Step::WaitEnd;
        break;
      case Step::WaitEnd:
        if (!first->is_connected() && !model.state.remote_screen_notice.empty()) {
          notice = model.state.remote_screen_notice;
          tabs_before = t.tabs.size();
          peer.refuse = true;
          step = Step::OpenDown;
        }
        break;
      case Step::OpenDown:
      case Step::Open:
        // What a double-click on the host's card asks for, from the hosts page.
        model.state.page = static_cast<UiPage>(kPageHosts);
        model.pending_connect_host = 0;
        model.pending_connect_reuse_tab = true;
        opened = now;
        step = step == Step::OpenDown ? Step::WaitFail : Step::WaitNew;
        break;
      case Step::WaitFail:
        if (peer.refused > 0 && !t.connect_running() &&
            model.state.remote_screen_notice != notice) {
          failed_notice = model.state.remote_screen_notice;
          peer.refuse = false;
          step = Step::Open;
        } else if (now - opened > std::chrono::seconds(20)) {
          step = Step::Done;
        }
        break;
      case Step::WaitNew:
        if (tab == desk && tab->screen && tab->screen.get() != first &&
            tab->screen->is_connected() && tab->screen->width() == 640) {
          new_session = true;
          tabs_after = t.tabs.size();
          page_after = t.page();
          step = Step::Done;
        } else if (now - opened > std::chrono::seconds(10)) {
          step = Step::Done;
        }
        break;
      case Step::Done: push_quit(); break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_FALSE(notice.empty());
  EXPECT_FALSE(failed_notice.empty());  // the refused attempt's reason
  EXPECT_TRUE(new_session) << "served " << peer.served.load();
  EXPECT_EQ(peer.served.load(), 2);
  EXPECT_EQ(tabs_after, tabs_before);  // the same tab, no new one
  EXPECT_EQ(page_after, kPageRemoteScreen);
}

TEST_F(RemoteScreenWindowPeer, XvncRectanglesPaintedLaterShowOverTheWholePicture) {
  qmtest::VncServerFixture f(qmtest::VncServerKind::Xvnc, "vncpass1", 800, 600);
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_EQ(f.run_x({"xsetroot", "-solid", "#1e3c8c"}), 0) << f.log();
  struct Box {
    int x, y, w, h;
    unsigned long colour;  // 0xRRGGBB
  };
  const Box boxes[2] = {{60, 80, 200, 150, 0xC83264}, {500, 330, 240, 200, 0x28B43C}};
  const unsigned long base = 0x1E3C8C;
  UiShellState state = host_state("vnc", f.port, "", f.password);

  enum class Step { Connect, Settle, Paint, Wait, Done } step = Step::Connect;
  int frames = 0;
  qmtest::Screenshot shot;
  UiRect picture{};
  bool shown = false;
  const auto colour_of = [](const qmtest::Rgba& c) {
    return static_cast<unsigned long>(c.r) << 16 | static_cast<unsigned long>(c.g) << 8 |
           static_cast<unsigned long>(c.b);
  };
  // The picture point over remote pixel (x, y).
  const auto at = [&](float x, float y) {
    return colour_of(qmtest::pixel_at(shot.rgba, shot.width,
                                      static_cast<int>(picture.x + x * picture.w / 800),
                                      static_cast<int>(picture.y + y * picture.h / 600)));
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    if (std::chrono::steady_clock::now() > deadline) push_quit();
    switch (step) {
      case Step::Connect:
        if (connected(model, t)) step = Step::Settle;
        break;
      case Step::Settle:
        // Xvnc sends the whole desktop first; a few frames let it arrive.
        picture = fit_remote_picture(model.remote_screen_rect, 800, 600);
        model.toast_since = {};  // the connect's toast would cover the picture's foot
        if (++frames > 20) step = Step::Paint;
        break;
      case Step::Paint: {
        // Two separate fills: each comes as an update of its own rectangle.
        Display* d = XOpenDisplay(f.display.c_str());
        ASSERT_NE(d, nullptr);
        const ::Window root = DefaultRootWindow(d);
        for (const Box& b : boxes) {
          GC gc = XCreateGC(d, root, 0, nullptr);
          XSetForeground(d, gc, b.colour);
          XFillRectangle(d, root, gc, b.x, b.y, static_cast<unsigned>(b.w),
                         static_cast<unsigned>(b.h));
          XFreeGC(d, gc);
          XSync(d, False);
        }
        XCloseDisplay(d);
        step = Step::Wait;
        break;
      }
      case Step::Done: push_quit(); break;
      default: break;
    }
  };
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (step != Step::Wait) return;
    shot.take(w, h);
    // Both boxes' centres show their colours: the picture is complete.
    if (at(160, 155) == boxes[0].colour && at(620, 430) == boxes[1].colour) {
      shown = true;
      step = Step::Done;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_TRUE(shown) << f.log();
  save_shot(shot, "remote_screen_xvnc_rectangles.png");

  // The whole picture on a grid of remote pixels, away from the boxes' edges
  // (where scaling blends the two colours).
  int wrong = 0, checked = 0;
  for (int y = 3; y < 597; y += 6)
    for (int x = 3; x < 797; x += 6) {
      unsigned long want = base;
      bool edge = false;
      for (const Box& b : boxes) {
        if (x >= b.x - 3 && x < b.x + b.w + 3 && y >= b.y - 3 && y < b.y + b.h + 3) {
          edge = x < b.x + 3 || x >= b.x + b.w - 3 || y < b.y + 3 || y >= b.y + b.h - 3;
          if (!edge) want = b.colour;
        }
      }
      if (edge) continue;
      ++checked;
      if (at(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f) != want) ++wrong;
    }
  EXPECT_GT(checked, 10000);
  EXPECT_EQ(wrong, 0);

  // The page's plate around the picture, right up to the picture's edges and
  // in the middle of each band: the plate's colour, nothing of the window
  // behind it.
  const unsigned long plate = colour_of(qmtest::pixel_at(shot.rgba, shot.width, 4, 400));
  EXPECT_EQ(plate, 0x0D0D0Ful);
  const int left = static_cast<int>(std::floor(picture.x)) - 1;
  const int right = static_cast<int>(std::ceil(picture.x + picture.w));
  int plate_wrong = 0;
  for (int y = static_cast<int>(picture.y) + 1; y < static_cast<int>(picture.y + picture.h) - 1;
       y += 5)
    for (const int x : {left, right, left / 2, (right + shot.width) / 2})
      if (colour_of(qmtest::pixel_at(shot.rgba, shot.width, x, y)) != plate) ++plate_wrong;
  EXPECT_EQ(plate_wrong, 0);
}

TEST_F(RemoteScreenWindowPeer, XvncPartsPaintedLaterReachTheScreenAsAFullRedrawWould) {
  qmtest::VncServerFixture f(qmtest::VncServerKind::Xvnc, "vncpass1", 800, 600);
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_EQ(f.run_x({"xsetroot", "-solid", "#1e3c8c"}), 0) << f.log();
  struct Box {
    int x, y, w, h;
    unsigned long colour;  // 0xRRGGBB
  };
  // A box inside, one on the desktop's edge, one over the first.
  const Box boxes[3] = {
      {60, 80, 200, 150, 0xC83264}, {700, 500, 100, 100, 0x28B43C}, {150, 120, 90, 40, 0xF0E68C}};
  UiShellState state = host_state("vnc", f.port, "", f.password);
  options.frame_limit = 50000000;  // an upper bound; the test quits when it is done

  enum class Step { Connect, Settle, Paint, Wait, Exposed, Done } step = Step::Connect;
  std::size_t box = 0;
  int quiet = 0;
  bool painted_present = false, exposed_full = false;
  int settle_presents = 0, partial = 0, partial_nonempty = 0;
  int widest = 0, tallest = 0;  // of the partial presents after a paint
  SDL_Window* sdl_window = nullptr;
  qmtest::ServerPicture shown;
  std::vector<std::string> differences;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  ShellWindowHooks hooks;
  hooks.skip_unchanged_frames = true;
  hooks.after_events = [&](SDL_Window* w, std::int32_t) {
    sdl_window = w;
    if (step == Step::Done || std::chrono::steady_clock::now() > deadline) push_quit();
  };
  hooks.after_present = [&](std::int32_t, bool is_partial, int, int, int w, int h) {
    quiet = 0;
    if (step == Step::Settle) ++settle_presents;
    if (step == Step::Exposed && !is_partial) exposed_full = true;
    if (step != Step::Wait) return;
    painted_present = true;
    if (!is_partial) return;
    ++partial;
    if (w > 0 && h > 0) {
      ++partial_nonempty;
      widest = std::max(widest, w);
      tallest = std::max(tallest, h);
    }
  };
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    // The connect's toast covers the picture's foot for a few seconds: were
    // it to go between the two pictures compared, they would differ.
    model.toast_since = {};
    const bool at_rest = ++quiet > 40;  // reset by a present later in the frame
    switch (step) {
      case Step::Connect:
        if (connected(model, t)) {
          quiet = 0;
          step = Step::Settle;
        }
        break;
      case Step::Settle:
        // Xvnc sends the whole desktop first.
        if (at_rest && settle_presents > 0) step = Step::Paint;
        break;
      case Step::Paint: {
        if (box >= std::size(boxes)) {
          step = Step::Done;
          break;
        }
        Display* d = XOpenDisplay(f.display.c_str());
        ASSERT_NE(d, nullptr);
        const ::Window root = DefaultRootWindow(d);
        const Box& b = boxes[box];
        GC gc = XCreateGC(d, root, 0, nullptr);
        XSetForeground(d, gc, b.colour);
        XFillRectangle(d, root, gc, b.x, b.y, static_cast<unsigned>(b.w),
                       static_cast<unsigned>(b.h));
        XFreeGC(d, gc);
        XSync(d, False);
        XCloseDisplay(d);
        painted_present = false;
        step = Step::Wait;
        break;
      }
      case Step::Wait:
        if (painted_present && at_rest) {
          shown = qmtest::grab_window(sdl_window);
          qmtest::save_picture(shown, "remote_partial_" + std::to_string(box) + "_shown");
          qmtest::push_expose(sdl_window);
          exposed_full = false;
          step = Step::Exposed;
        }
        break;
      case Step::Exposed:
        if (exposed_full && at_rest) {
          const qmtest::ServerPicture full = qmtest::grab_window(sdl_window);
          qmtest::save_picture(full, "remote_partial_" + std::to_string(box) + "_full");
          differences.push_back(shown.rgba.empty() ? "no picture"
                                                   : qmtest::first_difference(shown, full));
          ++box;
          step = Step::Paint;
        }
        break;
      case Step::Done: break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << f.log();
  EXPECT_EQ(differences, std::vector<std::string>(std::size(boxes), ""))
      << "the window shows other pixels than a full redraw";
  EXPECT_GT(partial_nonempty, 0);
  // Only the painted parts: none of them as wide or as high as the picture
  // (the window is 1280 x 800, the picture about 1000 x 750).
  EXPECT_LT(widest, 600);
  EXPECT_LT(tallest, 400);
}

// The hosts toolbar's Terminal button, pressed while a desktop's tab is the
// active one (the "+" of the tab bar leads to the hosts page and leaves that
// tab active), asks before it ends the desktop, as it asks before it ends a
// terminal's session, with the desktop behind the question. Cancel keeps the
// desktop connected and in front; Disconnect starts the local shell in the
// tab, which is a terminal tab from then on: choosing it shows the shell. The
// desktop stayed connected under the local tab's name, and its page came up
// instead of the shell whenever the tab was chosen.
TEST_F(RemoteScreenWindowPeer, TheTerminalButtonOverADesktopAsksThenShowsTheLocalShell) {
  qmtest::VncServerFixture f(qmtest::VncServerKind::Xvnc, "vncpass1", 800, 600);
  ASSERT_TRUE(f.ok) << f.error;
  UiShellState state = host_state("vnc", f.port, "", f.password);

  enum class Step {
    Connect,
    FindPlus,
    WaitHosts,
    FindTerminal,
    WaitSheet,
    Answer,
    WaitKept,
    WaitShell,
    FindTab,
    WaitChosen,
    Done
  } step = Step::Connect;
  // Asked twice: Cancel the first time, Disconnect the second.
  int round = 0;
  TerminalTab* desk = nullptr;
  remote_desktop::RemoteScreen* desktop = nullptr;
  int x = 0, frames = 0;
  bool asked[2] = {false, false}, kept = false, screen_gone = false, dot_lit = false;
  std::int32_t page_while_asked[2] = {-1, -1};
  std::int32_t page_after_cancel = -1, page_after_restart = -1, page_after_choose = -1;
  std::string name;
  qmtest::Screenshot shot;
  bool want_shot = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    if (std::chrono::steady_clock::now() > deadline) push_quit();
    const int toolbar_y = static_cast<int>(
        compute_main_layout({0, 0, t.layout_w, t.layout_h}, false, true, 880.0f).toolbar.y + 22);
    const auto to_hosts = [&] {
      x = 0;
      step = Step::FindPlus;
    };
    switch (step) {
      case Step::Connect:
        if (connected(model, t)) {
          desk = tab;
          desktop = tab->screen.get();
          to_hosts();
        }
        break;
      case Step::FindPlus:
        if (point_at_widget(model, kTabPlusId, x, 22)) {
          push_click(x, 22);
          step = Step::WaitHosts;
        }
        break;
      case Step::WaitHosts:
        if (t.page() == kPageHosts) {
          x = 0;
          step = round < 2 ? Step::FindTerminal : Step::FindTab;
        }
        break;
      case Step::FindTerminal:
        if (point_at_widget(model, hosts_toolbar_chip_id(0), x, toolbar_y)) {
          push_click(x, toolbar_y);
          frames = 0;
          step = Step::WaitSheet;
        }
        break;
      case Step::WaitSheet:
        if (model.state.close_confirm_open && model.state.close_confirm_restart == 1) {
          asked[round] = desk->screen.get() == desktop && desktop->is_connected();
          page_while_asked[round] = t.page();
          frames = 0;
          step = Step::Answer;
        } else if (tab->session.is_connected()) {
          round = 2;  // restarted without a word
          step = Step::WaitShell;
        } else if (++frames > 200) {
          step = Step::Done;
        }
        break;
      case Step::Answer:
        // Cancel (left) or Disconnect (right) of the 400 x 184 sheet, once it
        // has been up a few frames.
        if (++frames == 4)
          push_click(static_cast<int>(t.layout_w / 2 - 200 + (round == 0 ? 180 : 284) + 46),
                     static_cast<int>(t.layout_h / 2 - 92 + 126 + 19));
        if (frames > 4 && !model.state.close_confirm_open) {
          frames = 0;
          step = round++ == 0 ? Step::WaitKept : Step::WaitShell;
        }
        break;
      case Step::WaitKept:
        if (++frames > 5) {
          kept = tab == desk && desk->screen.get() == desktop && desktop->is_connected() &&
                 !tab->session.is_connected();
          page_after_cancel = t.page();
          to_hosts();
        }
        break;
      case Step::WaitShell:
        if (tab == desk && tab->session.is_connected() && !model.state.tabs.empty()) {
          screen_gone = !tab->screen;
          page_after_restart = t.page();
          name = tab->name;
          dot_lit = model.state.tabs[0].connected;
          to_hosts();
        }
        break;
      case Step::FindTab:
        if (point_at_widget(model, tab_row_id(0), x, 22)) {
          push_click(x, 22);
          frames = 0;
          step = Step::WaitChosen;
        }
        break;
      case Step::WaitChosen:
        if (t.page() != kPageHosts && ++frames > 5) {
          page_after_choose = t.page();
          want_shot = true;
        }
        break;
      case Step::Done: push_quit(); break;
    }
  };
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (!want_shot) return;
    shot.take(w, h);
    want_shot = false;
    step = Step::Done;
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  save_shot(shot, "remote_screen_terminal_button.png");

  EXPECT_TRUE(asked[0]) << "the desktop was ended without asking";
  EXPECT_EQ(page_while_asked[0], kPageRemoteScreen);
  EXPECT_TRUE(kept);
  EXPECT_EQ(page_after_cancel, kPageRemoteScreen);
  EXPECT_TRUE(asked[1]);
  EXPECT_TRUE(screen_gone);
  EXPECT_EQ(name, "Local");
  EXPECT_TRUE(dot_lit);
  EXPECT_EQ(page_after_restart, kPageTerminal);
  EXPECT_EQ(page_after_choose, kPageTerminal);
  EXPECT_EQ(step, Step::Done);
}

// Ctrl pressed on the hosts page, the desktop's tab then chosen with the
// mouse while Ctrl stays down, and C typed: the desktop gets Ctrl+C, not a
// plain "c", and Ctrl goes up there with its key.
TEST_F(RemoteScreenWindowPeer, CtrlHeldBeforeTheDesktopWasChosenReachesItWithTheKey) {
  PeerLog log;
  auto peer = std::make_unique<ScriptedRfbServer>(log);
  UiShellState state = host_state("vnc", peer->port(), "", "unused");

  enum class Step {
    Connect,
    FindPlus,
    WaitHosts,
    FindTab,
    WaitDesktop,
    WaitKeys,
    Done
  } step = Step::Connect;
  int x = 0, frames = 0;
  std::vector<std::string> keys;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    if (std::chrono::steady_clock::now() > deadline) push_quit();
    switch (step) {
      case Step::Connect:
        if (connected(model, t)) step = Step::FindPlus;
        break;
      case Step::FindPlus:
        if (point_at_widget(model, kTabPlusId, x, 22)) {
          push_click(x, 22);
          step = Step::WaitHosts;
        }
        break;
      case Step::WaitHosts:
        if (t.page() == kPageHosts) {
          push_key(SDL_KEYDOWN, SDLK_LCTRL, KMOD_LCTRL);
          x = 0;
          step = Step::FindTab;
        }
        break;
      case Step::FindTab:
        if (point_at_widget(model, tab_row_id(0), x, 22)) {
          push_click(x, 22);
          frames = 0;
          step = Step::WaitDesktop;
        }
        break;
      case Step::WaitDesktop:
        if (t.page() == kPageRemoteScreen && ++frames > 3) {
          push_key(SDL_KEYDOWN, SDLK_c, KMOD_LCTRL);
          push_key(SDL_KEYUP, SDLK_c, KMOD_LCTRL);
          push_key(SDL_KEYUP, SDLK_LCTRL, KMOD_NONE);
          frames = 0;
          step = Step::WaitKeys;
        }
        break;
      case Step::WaitKeys: {
        std::lock_guard<std::mutex> lock(log.mutex);
        // Ctrl's key-up is the last thing sent.
        if ((!log.keys.empty() && log.keys.back() == "k FFE3 up") || ++frames > 300) {
          keys = log.keys;
          step = Step::Done;
        }
        break;
      }
      case Step::Done: push_quit(); break;
    }
  };
  const int result = run_ui_shell_window(std::move(state), options, hooks);
  log.finish = true;
  peer.reset();
  ASSERT_EQ(result, 0);
  EXPECT_EQ(keys, (std::vector<std::string>{"k FFE3 down", "k 63 down", "k 63 up", "k FFE3 up"}));
  EXPECT_EQ(step, Step::Done);
}

}  // namespace
