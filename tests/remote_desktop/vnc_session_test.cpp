// The VNC remote screen against a scripted RFB server: the hand-over rules of
// frames and clipboard text, the size, input after the end of a connection,
// the refusals that end a receive loop, and a handshake the program slept
// through.

#include "remote_desktop/vnc_session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "remote_desktop/vnc_client.h"

#include "tests/remote_desktop/rfb_peer.h"
#include "tests/support/stopped_process.h"
#include "tests/support/wait_until.h"

using namespace korvel::remote_desktop;
using qmtest::px;
using qmtest::rect;
using qmtest::RfbPeer;
using qmtest::RfbPeerSocket;
using qmtest::u16;
using qmtest::u32;
using qmtest::u8;

namespace {

constexpr auto kWait = std::chrono::seconds(10);

VncConfig local(std::uint16_t port, const std::string& password = "") {
  return VncConfig{"127.0.0.1", port, password};
}

std::string update(const std::string& rects, unsigned count) {
  return u8(0) + u8(0) + u16(count) + rects;
}

}  // namespace

TEST(VncConfigFromSession, PortAndPassword) {
  struct Case {
    std::int32_t port;
    std::uint16_t want;
  };
  for (const Case& c :
       {Case{0, 5900}, Case{-3, 5900}, Case{5901, 5901}, Case{65535, 65535}, Case{70000, 5900}}) {
    korvel::core::SavedSession host;
    host.host = "vnc.example";
    host.port = c.port;
    const VncConfig config = vnc_config_from_session(host, "pw");
    EXPECT_EQ(config.host, "vnc.example");
    EXPECT_EQ(config.port, c.want) << c.port;
    EXPECT_EQ(config.password, "pw");
  }
}

TEST(VncSession, IdleSessionHasNothing) {
  ShellVncSession session;
  std::vector<std::uint8_t> pixels{1, 2, 3};
  int w = -1, h = -1;
  std::uint64_t serial = 0;
  EXPECT_FALSE(session.take_frame(pixels, w, h, serial));
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(serial, 0u);
  EXPECT_EQ(pixels.size(), 3u);
  EXPECT_FALSE(session.is_connected());
  std::string text;
  EXPECT_FALSE(session.take_clipboard(text));
  RemoteCursor cursor;
  EXPECT_FALSE(session.take_cursor(cursor, serial));
  session.send_pointer(1, 1, 1);  // dropped, no socket
  session.send_key('a', true);
  session.send_clipboard("x");
}

TEST(VncSession, FramesAndClipboardAreTakenOncePerDelivery) {
  std::atomic<int> step{0};
  std::atomic<bool> done{false};
  std::string requests;
  std::string pointer;
  RfbPeer peer([&](const RfbPeerSocket& s) {
    if (!s.handshake(2, 1)) return;
    s.send(update(rect(0, 0, 2, 1, 0) + px(10, 20, 30) + px(40, 50, 60), 1));
    requests += s.read(10);
    s.send(u8(3) + std::string(3, '\0') + u32(4) + "caf\xE9");
    qmtest::wait_until([&] { return step.load() == 1; }, kWait);
    // An update of no rectangles is still a frame, and the next is asked for.
    s.send(update("", 0));
    requests += s.read(10);
    pointer = s.read(6);
    done = true;
    s.read_to_end();
  });
  ShellVncSession session;
  std::string error;
  ASSERT_TRUE(session.connect(local(peer.port()), error)) << error;
  EXPECT_TRUE(session.is_connected());
  EXPECT_EQ(session.width(), 2);
  EXPECT_EQ(session.height(), 1);

  std::vector<std::uint8_t> pixels;
  int w = 0, h = 0;
  std::uint64_t serial = 0;
  ASSERT_TRUE(qmtest::wait_until([&] { return session.take_frame(pixels, w, h, serial); }, kWait));
  EXPECT_EQ(serial, 1u);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
  pixels.clear();
  w = h = 0;
  EXPECT_FALSE(session.take_frame(pixels, w, h, serial));
  EXPECT_TRUE(pixels.empty());
  EXPECT_EQ(w, 2);
  EXPECT_EQ(serial, 1u);

  std::string text;
  ASSERT_TRUE(qmtest::wait_until([&] { return session.take_clipboard(text); }, kWait));
  EXPECT_EQ(text, "caf\xC3\xA9");
  EXPECT_FALSE(session.take_clipboard(text));

  step = 1;
  ASSERT_TRUE(qmtest::wait_until([&] { return session.take_frame(pixels, w, h, serial); }, kWait));
  EXPECT_EQ(serial, 2u);
  EXPECT_EQ(pixels.size(), 8u);
  // A window that lost its serial gets the current frame again.
  std::uint64_t fresh = 0;
  EXPECT_TRUE(session.take_frame(pixels, w, h, fresh));
  EXPECT_EQ(fresh, 2u);

  // resize changes nothing on VNC.
  session.resize(1024, 768);
  EXPECT_EQ(session.width(), 2);
  // Input goes out clamped into the framebuffer.
  session.send_pointer(-5, 9000, 4);
  ASSERT_TRUE(qmtest::wait_until([&] { return done.load(); }, kWait));
  EXPECT_EQ(pointer, u8(5) + u8(4) + u16(0) + u16(0));
  EXPECT_EQ(requests, (u8(3) + u8(1) + u16(0) + u16(0) + u16(2) + u16(1)) +
                          (u8(3) + u8(1) + u16(0) + u16(0) + u16(2) + u16(1)));
}

TEST(VncSession, ServerGoneKeepsTheLastFrameAndDropsInput) {
  std::string after;
  auto peer = std::make_unique<RfbPeer>([&](const RfbPeerSocket& s) {
    if (!s.handshake(1, 1)) return;
    s.send(update(rect(0, 0, 1, 1, 0) + px(1, 2, 3), 1));
    s.read(10);
    ::shutdown(s.fd, SHUT_WR);
    after = s.read_to_end();
  });
  {
    ShellVncSession session;
    std::string error;
    ASSERT_TRUE(session.connect(local(peer->port()), error)) << error;
    ASSERT_TRUE(qmtest::wait_until([&] { return !session.is_connected(); }, kWait));
    std::vector<std::uint8_t> pixels;
    int w = 0, h = 0;
    std::uint64_t serial = 0;
    ASSERT_TRUE(session.take_frame(pixels, w, h, serial));
    EXPECT_EQ(pixels, (std::vector<std::uint8_t>{1, 2, 3, 255}));
    session.send_pointer(0, 0, 1);
    session.send_key(0xFF0D, true);
    session.send_clipboard("text");
  }
  // The session is gone (its thread joined, socket closed): the server saw
  // nothing after the connection ended.
  peer.reset();
  EXPECT_EQ(after, "");
}

TEST(VncSession, ReceiveLoopRefusals) {
  struct Case {
    const char* name;
    std::string message;
  };
  for (const Case& c : {Case{"oversized desktop", update(rect(0, 0, 9000, 9000, -223), 1)},
                        Case{"unknown encoding", update(rect(0, 0, 1, 1, 16), 1)},
                        Case{"unknown message", u8(200)}}) {
    RfbPeer peer([&](const RfbPeerSocket& s) {
      if (!s.handshake(4, 3)) return;
      s.send(c.message);
      s.read_to_end();
    });
    ShellVncSession session;
    std::string error;
    ASSERT_TRUE(session.connect(local(peer.port()), error)) << c.name << ": " << error;
    EXPECT_TRUE(qmtest::wait_until([&] { return !session.is_connected(); }, kWait)) << c.name;
    EXPECT_EQ(session.width(), 4) << c.name;
    EXPECT_EQ(session.height(), 3) << c.name;
  }
}

TEST(VncSession, DesktopSizeIsPublished) {
  RfbPeer peer([&](const RfbPeerSocket& s) {
    if (!s.handshake(4, 3)) return;
    s.send(update(rect(0, 0, 30, 20, -223), 1));
    s.read_to_end();
  });
  ShellVncSession session;
  std::string error;
  ASSERT_TRUE(session.connect(local(peer.port()), error)) << error;
  EXPECT_TRUE(qmtest::wait_until([&] { return session.width() == 30; }, kWait));
  EXPECT_EQ(session.height(), 20);
  std::vector<std::uint8_t> pixels;
  int w = 0, h = 0;
  std::uint64_t serial = 0;
  ASSERT_TRUE(qmtest::wait_until([&] { return session.take_frame(pixels, w, h, serial); }, kWait));
  EXPECT_EQ(pixels, std::vector<std::uint8_t>(30 * 20 * 4, 0));
}

TEST(VncSession, ConnectFailuresLeaveNothingRunning) {
  qmtest::LocalPort refused(false);
  ShellVncSession session;
  std::string error;
  EXPECT_FALSE(session.connect(local(refused.port), error));
  EXPECT_EQ(
      error.rfind("TCP connect to 127.0.0.1:" + std::to_string(refused.port) + " failed: ", 0), 0u)
      << error;

  struct Case {
    const char* name;
    std::string server;
    std::string password;
    const char* want;
  };
  for (const Case& c :
       {Case{"not vnc", "HTTP/1.1 200\r\n", "", "not a VNC server"},
        Case{"closed", "", "", "no RFB version"},
        Case{"no password", "RFB 003.008\n" + u8(1) + u8(2), "", "VNC password required"},
        Case{"3.3 odd type", "RFB 003.003\n" + u32(0x102), "", "no supported VNC security type"},
        Case{"huge desktop",
             "RFB 003.008\n" + u8(1) + u8(1) + u32(0) + qmtest::server_init(65535, 65535), "",
             "desktop size too large"}}) {
    RfbPeer peer([&](const RfbPeerSocket& s) {
      s.send(c.server);
      ::shutdown(s.fd, SHUT_WR);
      s.read_to_end();
    });
    ShellVncSession failed;
    std::string why;
    EXPECT_FALSE(failed.connect(local(peer.port(), c.password), why)) << c.name;
    EXPECT_EQ(why, c.want) << c.name;
    EXPECT_FALSE(failed.is_connected()) << c.name;
  }
}

TEST(VncSession, SilentServerEndsTheConnectAtItsTimeOut) {
  // A server that accepts and then says nothing (a wrong port, a hung server)
  // must give the connect back: the window has one connect thread, and a tab
  // cannot be closed while it runs. The listener that never accepts is answered
  // by the kernel alone; the peer stops after its version.
  qmtest::LocalPort listener(true);
  RfbPeer stalls_after_version([](const RfbPeerSocket& s) {
    s.send("RFB 003.008\n");
    while (!s.read(1).empty()) {}  // until the client has gone
  });
  struct Case {
    const char* name;
    std::uint16_t port;
    const char* want;
  };
  for (const Case& c :
       {Case{"silent", listener.port, "VNC server did not answer in time: no RFB version"},
        Case{"stalls after version", stalls_after_version.port(),
             "VNC server did not answer in time: security negotiation failed"}}) {
    VncClient client;
    VncClientConfig config;
    config.host = "127.0.0.1";
    config.port = c.port;
    config.connect_timeout_ms = 300;
    std::atomic<bool> done{false};
    bool ok = true;
    std::string error;
    std::thread connect([&] {
      ok = client.connect(config, error);
      done = true;
    });
    const bool returned = qmtest::wait_until([&] { return done.load(); }, kWait);
    if (!returned) client.disconnect();  // wakes a connect that waits for good
    connect.join();
    EXPECT_TRUE(returned) << c.name << ": the connect waited for the silent server";
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(error, c.want) << c.name;
    EXPECT_FALSE(client.is_connected()) << c.name;
  }
}

// The whole program stopped (a laptop's lid closed) during the handshake, for
// longer than the connect's time-out; the server answers once the program
// runs again. The handshake goes on: the time asleep was not the server's
// silence.
TEST(VncSession, AHandshakeTheProgramSleptThroughGoesOn) {
  using namespace std::chrono_literals;
  qmtest::LocalPort listener(true);
  const std::string answers =
      "RFB 003.008\n" + u8(1) + u8(1) + u32(0) + qmtest::server_init(64, 48);
  VncClient client;
  VncClientConfig config;
  config.host = "127.0.0.1";
  config.port = listener.port;
  config.connect_timeout_ms = 1000;
  std::atomic<bool> started{false};
  bool ok = false;
  std::string error;
  std::thread connect([&] {
    started = true;
    ok = client.connect(config, error);
  });
  ASSERT_TRUE(qmtest::wait_until([&] { return started.load(); }, kWait));
  std::this_thread::sleep_for(100ms);  // into its wait for the server's version
  {
    const int listening = listener.fd;
    const char* bytes = answers.data();
    const std::size_t size = answers.size();
    // The server answers a moment after the program runs again, and holds
    // the connection until the client goes.
    qmtest::StoppedForAWhile asleep(3000ms, [listening, bytes, size] {
      const timespec moment{0, 300000000};
      ::nanosleep(&moment, nullptr);
      const int fd = ::accept(listening, nullptr, nullptr);
      if (fd < 0) return;
      if (::send(fd, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) {
        pollfd p{fd, POLLIN, 0};
        char sink[256];
        while (::poll(&p, 1, 10000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {}
      }
      ::close(fd);
    });
    EXPECT_GT(asleep.waker, 0);
    connect.join();
    client.disconnect();
  }
  EXPECT_TRUE(ok) << error;
}

TEST(VncSession, LongCutTextsOverTheSocket) {
  // One byte over the limit is skipped in pieces; the text after it is read in
  // step. The longest allowed text is delivered whole.
  RfbPeer peer([&](const RfbPeerSocket& s) {
    if (!s.handshake(2, 2)) return;
    const std::string header = u8(3) + std::string(3, '\0');
    s.send(header + u32(kRfbMaxCutText + 1) + std::string(kRfbMaxCutText + 1, 'x'));
    s.send(header + u32(5) + "after");
    s.send(header + u32(kRfbMaxCutText) + std::string(kRfbMaxCutText, 'y'));
    s.read_to_end();
  });
  ShellVncSession session;
  std::string error;
  ASSERT_TRUE(session.connect(local(peer.port()), error)) << error;
  std::string text;
  ASSERT_TRUE(qmtest::wait_until([&] { return session.take_clipboard(text); }, kWait));
  EXPECT_EQ(text, "after");
  ASSERT_TRUE(qmtest::wait_until([&] { return session.take_clipboard(text); }, kWait));
  EXPECT_EQ(text.size(), kRfbMaxCutText);
  EXPECT_EQ(text.find_first_not_of('y'), std::string::npos);
  EXPECT_TRUE(session.is_connected());
}

TEST(VncSession, DestructionInTheMiddleOfAnUpdateJoinsTheThread) {
  std::atomic<bool> sent{false};
  RfbPeer peer([&](const RfbPeerSocket& s) {
    if (!s.handshake(100, 100)) return;
    // Half of a raw rectangle: the receive thread waits for the rest while it
    // holds the framebuffer.
    s.send(update(rect(0, 0, 100, 100, 0), 1) + std::string(100 * 50 * 4, '\x7f'));
    sent = true;
    s.read_to_end();
  });
  auto session = std::make_unique<ShellVncSession>();
  std::string error;
  ASSERT_TRUE(session->connect(local(peer.port()), error)) << error;
  ASSERT_TRUE(qmtest::wait_until([&] { return sent.load(); }, kWait));
  session.reset();  // must not hang
  SUCCEED();
}

// A window that keeps the frame it took gets only what changed since: two
// updates of one pixel each arrive before it looks, and its copy ends up equal
// to the whole picture although the rest was not copied again. A window that
// lost its serial gets the whole frame.
TEST(VncSession, ChangesSinceTheLastTakeAreCopiedAlone) {
  std::atomic<int> stored{0};
  RfbPeer peer([&](const RfbPeerSocket& s) {
    if (!s.handshake(3, 2)) return;
    std::string all;
    for (int i = 0; i < 6; ++i) all += px(1, 1, 1);
    s.send(update(rect(0, 0, 3, 2, 0) + all, 1));
    s.read(10);  // asked for the next one: the frame is stored
    stored = 1;
    qmtest::wait_until([&] { return stored.load() == 2; }, kWait);
    s.send(update(rect(2, 0, 1, 1, 0) + px(7, 8, 9), 1));
    s.read(10);
    s.send(update(rect(0, 1, 1, 1, 0) + px(4, 5, 6), 1));
    s.read(10);
    stored = 3;
    s.read_to_end();
  });
  ShellVncSession session;
  std::string error;
  ASSERT_TRUE(session.connect(local(peer.port()), error)) << error;
  ASSERT_TRUE(qmtest::wait_until([&] { return stored.load() == 1; }, kWait));

  std::vector<std::uint8_t> pixels;
  std::vector<FrameRect> changed;
  int w = 0, h = 0;
  std::uint64_t serial = 0;
  ASSERT_TRUE(session.take_frame_changes(pixels, w, h, serial, changed));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].w * changed[0].h, 6);
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{1, 1, 1, 255, 1, 1, 1, 255, 1, 1, 1, 255,  //
                                               1, 1, 1, 255, 1, 1, 1, 255, 1, 1, 1, 255}));
  EXPECT_FALSE(session.take_frame_changes(pixels, w, h, serial, changed));

  // A mark where nothing changes stays: it was not copied over.
  pixels[4] = 99;
  stored = 2;
  ASSERT_TRUE(qmtest::wait_until([&] { return stored.load() == 3; }, kWait));
  ASSERT_TRUE(session.take_frame_changes(pixels, w, h, serial, changed));
  EXPECT_EQ(serial, 3u);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].x, 2);
  EXPECT_EQ(changed[0].y, 0);
  EXPECT_EQ(changed[1].x, 0);
  EXPECT_EQ(changed[1].y, 1);
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{1, 1, 1, 255, 99, 1, 1, 255, 7, 8, 9, 255,  //
                                               4, 5, 6, 255, 1,  1, 1, 255, 1, 1, 1, 255}));

  // Serial 0 (another tab, a new window): the whole frame, marked whole.
  std::uint64_t fresh = 0;
  std::vector<std::uint8_t> whole;
  ASSERT_TRUE(session.take_frame_changes(whole, w, h, fresh, changed));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].w, 3);
  EXPECT_EQ(changed[0].h, 2);
  pixels[4] = 1;
  EXPECT_EQ(whole, pixels);
}
