// The terminal session over a scripted telnet peer: data to the emulator and
// the log, replies back to the peer, resizing, close reasons.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "terminal/session.h"
#include "terminal/session_log.h"
#include "tests/support/telnetd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/terminal/session_test_util.h"

using korvel::ui::ShellTerminalSession;
using qmtest::bytes_of;

namespace {

constexpr int IAC = 255, DO = 253, WILL = 251, SB = 250, SE = 240;
const std::size_t kOfferBytes = 15;

struct TelnetSession {
  qmtest::ScriptedPeer peer;
  ShellTerminalSession session{24, 80};
  bool ok = false;
  std::string error;
  TelnetSession() {
    ok = session.connect_telnet("127.0.0.1", peer.port, "", error) && peer.accept();
    if (ok) peer.read_bytes(kOfferBytes);
  }
};

}  // namespace

TEST(SessionCore, SizesAndIdleBehaviour) {
  ShellTerminalSession s(0, -5);
  EXPECT_EQ(s.rows(), 24);
  EXPECT_EQ(s.cols(), 80);
  int rows = 0, cols = 0;
  s.with_snapshot([&](const KorvelSnapshot& snap) {
    rows = snap.rows;
    cols = snap.cols;
  });
  EXPECT_EQ(rows, 24);
  EXPECT_EQ(cols, 80);
  s.resize(0, 80);
  s.resize(30, -1);
  EXPECT_EQ(s.rows(), 24);
  EXPECT_EQ(s.cols(), 80);
  EXPECT_FALSE(s.is_connected());
  EXPECT_TRUE(s.send_input(""));
  EXPECT_FALSE(s.send_input("x"));  // no transport takes it
  std::string reason;
  EXPECT_FALSE(s.take_close_reason(reason));
  s.feed_local("banner\a");
  EXPECT_NE(qmtest::screen_text(s).find("banner"), std::string::npos);
  EXPECT_EQ(s.bell_count(), 1u);
  s.disconnect();
  s.disconnect();
}

TEST(SessionCore, TelnetDataRepliesResizeAndServerClose) {
  TelnetSession t;
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_TRUE(t.session.is_connected());

  // Twenty device-attribute queries in one chunk: every answer goes back whole.
  std::string queries;
  for (int i = 0; i < 20; ++i) queries += "\x1b[c";
  t.peer.send("hello " + queries);
  std::string answers;
  for (int i = 0; i < 20; ++i) answers += "\x1b[?1;2c";
  EXPECT_EQ(t.peer.read_bytes(answers.size()), answers);
  EXPECT_TRUE(qmtest::wait_screen(t.session, "hello"));

  // NAWS agreed by the server; a resize reaches it.
  t.peer.send(bytes_of({IAC, DO, 31}));
  const std::string first = bytes_of({IAC, SB, 31, 0, 80, 0, 24, IAC, SE});
  EXPECT_EQ(t.peer.read_bytes(first.size()), first);
  t.session.resize(33, 101);
  const std::string naws = bytes_of({IAC, SB, 31, 0, 101, 0, 33, IAC, SE});
  EXPECT_EQ(t.peer.read_bytes(naws.size()), naws);

  EXPECT_TRUE(t.session.send_input("ls\r"));
  EXPECT_EQ(t.peer.read_bytes(4), "ls\r\n");

  t.peer.close_client();
  std::string reason;
  ASSERT_TRUE(qmtest::wait_close_reason(t.session, reason));
  EXPECT_EQ(reason, "server closed connection");
  EXPECT_FALSE(t.session.take_close_reason(reason));
  EXPECT_FALSE(t.session.is_connected());
}

TEST(SessionCore, DisconnectReportsNoCloseReason) {
  TelnetSession t;
  ASSERT_TRUE(t.ok) << t.error;
  t.session.disconnect();
  EXPECT_FALSE(t.session.is_connected());
  std::string reason;
  EXPECT_FALSE(t.session.take_close_reason(reason));
  EXPECT_FALSE(t.session.send_input("x"));
}

TEST(SessionCore, RefusedTelnetConnect) {
  ShellTerminalSession s(24, 80);
  std::string err;
  const std::uint16_t port = qmtest::free_loopback_port();
  EXPECT_FALSE(s.connect_telnet("127.0.0.1", port, "xterm", err));
  EXPECT_NE(err.find("failed"), std::string::npos) << err;
}

TEST(SessionCore, LogHoldsReceivedTextOnly) {
  qmtest::TempHome home;
  const std::string dir = home.file("logs");
  const std::string path = korvel::ui::make_session_log_path(dir, "127.0.0.1");
  {
    TelnetSession t;
    ASSERT_TRUE(t.ok) << t.error;
    EXPECT_FALSE(t.session.is_logging());
    ASSERT_TRUE(t.session.set_session_log(path));
    EXPECT_TRUE(t.session.is_logging());
    EXPECT_EQ(t.session.session_log_path(), path);
    t.session.feed_local("Connecting...\r\n");  // the window's own text is not logged
    // A colour sequence split between two chunks, an OSC title, CR LF line ends.
    t.peer.send("\x1b]0;title\x07$ ls\r\n\x1b[3");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    t.peer.send("1mred\x1b[0m file\r\n");
    ASSERT_TRUE(qmtest::wait_screen(t.session, "red file"));
    t.session.disconnect();  // flushes; the log stays open
    EXPECT_TRUE(t.session.is_logging());
    EXPECT_EQ(qmtest::read_file(path), "$ ls\nred file\n");
    EXPECT_EQ(qmtest::file_mode(path), 0600);
    EXPECT_EQ(qmtest::file_mode(dir), 0700);
    EXPECT_TRUE(t.session.set_session_log(""));
    EXPECT_FALSE(t.session.is_logging());
    EXPECT_TRUE(t.session.set_session_log(""));
  }
  // Logging into an existing file appends to it.
  TelnetSession t;
  ASSERT_TRUE(t.ok) << t.error;
  ASSERT_TRUE(t.session.set_session_log(path));
  t.peer.send("more\r\n");
  ASSERT_TRUE(qmtest::wait_screen(t.session, "more"));
  ASSERT_TRUE(t.session.set_session_log(""));
  EXPECT_EQ(qmtest::read_file(path), "$ ls\nred file\nmore\n");
  // A path that can't be opened leaves logging off.
  EXPECT_FALSE(t.session.set_session_log(home.file("no-such-parent-file/x/../y.log") + "/"));
  EXPECT_FALSE(t.session.is_logging());
}
