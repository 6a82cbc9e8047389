// The terminal session core: data to the emulator and the log, replies back
// to the peer, resizing, close reasons; over a scripted telnet peer where the
// telnet bytes matter, else over a test double of the transport.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "terminal/session.h"
#include "terminal/session_log.h"
#include "tests/support/telnetd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/terminal/fake_transport.h"
#include "tests/terminal/session_test_util.h"

using korvel::terminal::ShellTerminalSession;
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

// The window asks every tab for its bells and size each frame, and a tab
// printing in the background holds its emulator for most of the time: those
// answers must not wait for it.
TEST(SessionCore, BellsAndSizeAreReadWhileTheEmulatorIsHeld) {
  ShellTerminalSession s(24, 80);
  s.feed_local("one\a two\a");
  s.resize(30, 100);
  std::future<void> reader;
  std::uint64_t bells = 0;
  int rows = 0, cols = 0;
  bool answered = false;
  s.with_emulator([&](KorvelTerminal*, int) {
    reader = std::async(std::launch::async, [&] {
      bells = s.bell_count();
      rows = s.rows();
      cols = s.cols();
    });
    answered = reader.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  });
  reader.get();
  EXPECT_TRUE(answered) << "the reads waited for the emulator";
  EXPECT_EQ(bells, 2u);
  EXPECT_EQ(rows, 30);
  EXPECT_EQ(cols, 100);
  s.feed_local("\a");
  EXPECT_EQ(s.bell_count(), 3u);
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
  ShellTerminalSession s(24, 80);
  auto t = std::make_shared<qmtest::FakeTransport>();
  std::string err;
  ASSERT_TRUE(s.start_transport(t, err)) << err;
  EXPECT_TRUE(s.is_connected());
  s.disconnect();
  EXPECT_EQ(t->closes(), 1);
  EXPECT_FALSE(s.is_connected());
  std::string reason;
  EXPECT_FALSE(s.take_close_reason(reason));
  EXPECT_FALSE(s.send_input("x"));
}

// One transport at a time: starting another closes the first without a close
// report; input, resizes and replies go to the current one.
TEST(SessionCore, OneTransportAtATime) {
  ShellTerminalSession s(24, 80);
  auto first = std::make_shared<qmtest::FakeTransport>();
  auto second = std::make_shared<qmtest::FakeTransport>(korvel::terminal::TransportKind::Ssh);
  std::string err;
  ASSERT_TRUE(s.start_transport(first, err));
  ASSERT_TRUE(s.start_transport(second, err));
  EXPECT_EQ(first->closes(), 1);
  std::string reason;
  EXPECT_FALSE(s.take_close_reason(reason));
  EXPECT_TRUE(s.send_input("ls\r"));
  s.resize(30, 90);
  second->emit("\x1b[c");
  EXPECT_EQ(first->typed(), "");
  EXPECT_EQ(second->typed(), "ls\r\x1b[?1;2c");
  EXPECT_EQ(second->sizes(), (std::vector<std::pair<int, int>>{{30, 90}}));
  // A transport that ends by itself leaves its reason; a refused start fails.
  second->end("server closed connection");
  ASSERT_TRUE(s.take_close_reason(reason));
  EXPECT_EQ(reason, "server closed connection");
  EXPECT_FALSE(s.is_connected());
  auto refused = std::make_shared<qmtest::FakeTransport>();
  refused->start_ok = false;
  EXPECT_FALSE(s.start_transport(refused, err));
  EXPECT_EQ(err, "refused");
  EXPECT_FALSE(s.is_connected());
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
  const std::string path = korvel::terminal::make_session_log_path(dir, "127.0.0.1");
  std::string err;
  {
    ShellTerminalSession s(24, 80);
    auto t = std::make_shared<qmtest::FakeTransport>();
    ASSERT_TRUE(s.start_transport(t, err));
    EXPECT_FALSE(s.is_logging());
    ASSERT_TRUE(s.set_session_log(path));
    EXPECT_TRUE(s.is_logging());
    EXPECT_EQ(s.session_log_path(), path);
    s.feed_local("Connecting...\r\n");  // the window's own text is not logged
    // A colour sequence split between two chunks, an OSC title, CR LF line ends.
    t->emit("\x1b]0;title\x07$ ls\r\n\x1b[3");
    t->emit("1mred\x1b[0m file\r\n");
    EXPECT_NE(qmtest::screen_text(s).find("red file"), std::string::npos);
    s.disconnect();  // flushes; the log stays open
    EXPECT_TRUE(s.is_logging());
    EXPECT_EQ(qmtest::read_file(path), "$ ls\nred file\n");
    EXPECT_EQ(qmtest::file_mode(path), 0600);
    EXPECT_EQ(qmtest::file_mode(dir), 0700);
    EXPECT_TRUE(s.set_session_log(""));
    EXPECT_FALSE(s.is_logging());
    EXPECT_TRUE(s.set_session_log(""));
  }
  // Logging into an existing file appends to it.
  ShellTerminalSession s(24, 80);
  auto t = std::make_shared<qmtest::FakeTransport>();
  ASSERT_TRUE(s.start_transport(t, err));
  ASSERT_TRUE(s.set_session_log(path));
  t->emit("more\r\n");
  ASSERT_TRUE(s.set_session_log(""));
  EXPECT_EQ(qmtest::read_file(path), "$ ls\nred file\nmore\n");
  // A path that can't be opened leaves logging off.
  EXPECT_FALSE(s.set_session_log(home.file("no-such-parent-file/x/../y.log") + "/"));
  EXPECT_FALSE(s.is_logging());
}

// disconnect() from inside the transport's reader (a ZMODEM callback runs
// there, under the session mutex) neither joins the reader from itself nor
// deadlocks; the session counts as disconnected at once.
TEST(SessionCore, DisconnectFromTheReaderThread) {
  ShellTerminalSession s(24, 80);
  auto t = std::make_shared<qmtest::FakeTransport>();
  std::string err;
  ASSERT_TRUE(s.start_transport(t, err));
  auto wrapped = t->on_output;
  t->on_output = [&](const std::uint8_t* d, std::size_t n) {
    wrapped(d, n);
    s.disconnect();
    EXPECT_FALSE(s.is_connected());
    EXPECT_FALSE(s.send_input("x"));
  };
  t->emit("bye");
  s.disconnect();  // waits for the close handed over above
  EXPECT_EQ(t->closes(), 1);
  EXPECT_FALSE(s.is_connected());
  std::string reason;
  EXPECT_FALSE(s.take_close_reason(reason));
}

// A close says whether the far side ended the session in order (the remote
// shell's exit, a telnet logout, a local shell or line that ended) or the
// connection failed; the window reconnects only the latter by itself.
TEST(SessionCore, CloseTellsAnEndedSessionFromAFailedConnection) {
  using korvel::terminal::TransportKind;
  const struct {
    TransportKind kind;
    const char* reason;
    bool ended;
  } cases[] = {{TransportKind::Ssh, "remote closed connection", true},
               {TransportKind::Ssh, "read error: Failure while draining incoming flow", false},
               {TransportKind::Ssh, "write failed", false},
               {TransportKind::Telnet, "server closed connection", true},
               {TransportKind::Telnet, "Connection reset by peer", false},
               {TransportKind::LocalShell, "shell exited", true},
               {TransportKind::Serial, "serial port closed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ShellTerminalSession s(24, 80);
    auto t = std::make_shared<qmtest::FakeTransport>(c.kind);
    std::string err;
    ASSERT_TRUE(s.start_transport(t, err)) << err;
    t->end(c.reason);
    EXPECT_FALSE(s.is_connected());
    std::string reason;
    bool ended = !c.ended;
    ASSERT_TRUE(s.take_close_reason(reason, ended));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(ended, c.ended);
    EXPECT_FALSE(s.take_close_reason(reason, ended));
  }
}
