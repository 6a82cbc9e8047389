// The telnet client against inetutils telnetd.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/fs.h"
#include "terminal/session.h"
#include "terminal/session_log.h"
#include "terminal/telnet_client.h"
#include "tests/support/telnetd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/terminal/session_test_util.h"

using korvel::terminal::TelnetClient;
using korvel::terminal::TelnetOptions;

namespace {
// Connects `session` with its log in `home`'s "logs" folder (the path in
// `path`) and logs in as `user`.
void log_in_logged(korvel::terminal::ShellTerminalSession& session,
                   const qmtest::TelnetdFixture& server, qmtest::TempHome& home,
                   const std::string& user, std::string& path) {
  path = korvel::terminal::make_session_log_path(home.file("logs"), server.host);
  ASSERT_TRUE(session.set_session_log(path));
  std::string err;
  ASSERT_TRUE(session.connect_telnet(server.host, server.port, "", err)) << err;
  ASSERT_TRUE(qmtest::wait_screen(session, "login:")) << qmtest::screen_text(session);
  ASSERT_TRUE(session.send_input(user + "\r"));
  ASSERT_TRUE(qmtest::wait_screen(session, "welcome " + user)) << qmtest::screen_text(session);
}

bool type(TelnetClient& c, const std::string& s) {
  return c.write_input(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Connects `client` to `server` with its output gathered in `sink` and logs in
// as `user` up to the shell's prompt.
void connect_and_log_in(TelnetClient& client, qmtest::ByteSink& sink,
                        const qmtest::TelnetdFixture& server, const std::string& user) {
  client.on_data = [&](const std::uint8_t* d, std::size_t n) { sink.append(d, n); };
  client.on_closed = [&](const std::string& r) { sink.set_closed(r); };
  TelnetOptions o;
  o.host = server.host;
  o.port = server.port;
  std::string err;
  ASSERT_TRUE(client.connect(o, err)) << err;
  ASSERT_TRUE(sink.wait_for("login: ")) << sink.data();
  ASSERT_TRUE(type(client, user + "\r"));
  ASSERT_TRUE(sink.wait_for("$ ")) << sink.data();
}

// Whether a connect to 127.0.0.1:`port` is still waiting for the server's
// answer (SYN_SENT in the kernel's table).
bool connect_waiting(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    char local_address[64], remote_address[64], state[8];
    if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local_address, remote_address, state) == 3 &&
        remote_address == std::string(remote) && std::string(state) == "02")
      return true;
  }
  return false;
}

// A way to the telnet server whose connect hangs until `open` is called: its
// listener's accept queue (room for one) is already taken by a connection of
// its own, so a client's SYN goes unanswered and is sent again about a second
// later. Once open, the client's connection is relayed to the server.
class SlowDoor {
 public:
  explicit SlowDoor(std::uint16_t server_port) : server_port_(server_port) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    filler_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::connect(filler_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~SlowDoor() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
  }
  void open() {
    korvel::platform::UniqueFd taken(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    filler_.reset();
    relay_ = std::thread([this] { run(); });
  }
  std::uint16_t port = 0;

 private:
  void run() {
    pollfd wait{listener_.get(), POLLIN, 0};
    if (::poll(&wait, 1, 10000) != 1) return;
    korvel::platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    korvel::platform::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server_port_);
    if (!client || ::connect(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    char buf[4096];
    while (!stop_) {
      pollfd p[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }
  std::uint16_t server_port_;
  korvel::platform::UniqueFd listener_, filler_;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};
}  // namespace

TEST(TelnetPeer, LoginTermSizeAndIacBothWays) {
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error;
  qmtest::ByteSink sink;
  TelnetClient client;
  client.on_data = [&](const std::uint8_t* d, std::size_t n) { sink.append(d, n); };
  client.on_closed = [&](const std::string& r) { sink.set_closed(r); };
  TelnetOptions o;
  o.host = server.host;
  o.port = server.port;
  o.terminal_type = "xterm-qmtest";
  o.rows = 30;
  o.cols = 100;
  std::string err;
  ASSERT_TRUE(client.connect(o, err)) << err;

  ASSERT_TRUE(sink.wait_for("login: ")) << sink.data();
  ASSERT_TRUE(type(client, "bob\r"));
  ASSERT_TRUE(sink.wait_for("welcome bob")) << sink.data();
  ASSERT_TRUE(sink.wait_for("$ ")) << sink.data();

  std::size_t mark = sink.size();
  ASSERT_TRUE(type(client, "echo T=$TERM; stty size\r"));
  ASSERT_TRUE(sink.wait_for("T=xterm-qmtest", mark)) << sink.data();
  ASSERT_TRUE(sink.wait_for("30 100", mark)) << sink.data();

  mark = sink.size();
  client.resize(40, 120);
  ASSERT_TRUE(type(client, "stty size\r"));
  ASSERT_TRUE(sink.wait_for("40 120", mark)) << sink.data().substr(mark);

  // A 255 typed by the user reaches the program as one byte...
  mark = sink.size();
  // (tr drops the line ends that the terminal adds; ^D ends its input.)
  ASSERT_TRUE(type(client, "tr -d '\\n' | head -c 3 | od -An -tu1\r"));
  ASSERT_TRUE(type(client, std::string("a\xff"
                                       "b\r\x04",
                                       5)));
  ASSERT_TRUE(sink.wait_for("97 255  98", mark)) << sink.data().substr(mark);
  // ...and a 255 the program prints arrives as one byte.
  mark = sink.size();
  ASSERT_TRUE(type(client, "printf 'x\\377y\\n'\r"));
  ASSERT_TRUE(sink.wait_for("x\xffy", mark)) << sink.data().substr(mark);

  ASSERT_TRUE(type(client, "exit\r"));
  ASSERT_TRUE(sink.wait_closed());
  EXPECT_EQ(sink.reason(), "server closed connection");
  client.close();
}

TEST(TelnetPeer, SessionShowsLoginAndLogsIt) {
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error;
  qmtest::TempHome home;
  korvel::terminal::ShellTerminalSession session(25, 90);
  std::string path;
  ASSERT_NO_FATAL_FAILURE(log_in_logged(session, server, home, "carol", path));
  ASSERT_TRUE(session.send_input("echo T=$TERM; stty size\r"));
  ASSERT_TRUE(qmtest::wait_screen(session, "25 90")) << qmtest::screen_text(session);
  EXPECT_NE(qmtest::screen_text(session).find("T=xterm-256color"), std::string::npos);
  ASSERT_TRUE(session.send_input("exit\r"));
  std::string reason;
  ASSERT_TRUE(qmtest::wait_close_reason(session, reason));
  EXPECT_EQ(reason, "server closed connection");
  session.disconnect();
  const std::string log = qmtest::read_file(path);
  EXPECT_EQ(log.rfind("login: carol\nwelcome carol\n", 0), 0u) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_NE(log.find("25 90\n"), std::string::npos) << log;
}

// The server ends the session while the tab stays open: everything it sent is
// in the log file by the time the session reports the close.
TEST(TelnetPeer, SessionTheServerEndsIsWholeInItsLog) {
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error;
  qmtest::TempHome home;
  korvel::terminal::ShellTerminalSession session(25, 90);
  std::string path;
  ASSERT_NO_FATAL_FAILURE(log_in_logged(session, server, home, "dave", path));
  // telnetd ends the connection as soon as the shell exits, dropping output
  // still in its pty: the shell lingers a moment so that BYE-NOW is sent.
  ASSERT_TRUE(session.send_input("echo BYE\"\"-NOW; sleep 1; exit\r"));
  std::string reason;
  ASSERT_TRUE(qmtest::wait_close_reason(session, reason));
  const std::string log = qmtest::read_file(path);
  EXPECT_EQ(log.rfind("login: dave\nwelcome dave\n", 0), 0u) << log;
  EXPECT_NE(log.find("BYE-NOW\n"), std::string::npos) << log;
}

// A connection that ends inside a title string (OSC without its end) and is
// connected again, screen cleared and log still open as a reconnect does it:
// the new connection's text is in the log as it is on the screen.
TEST(TelnetPeer, ReconnectAfterACutSequenceIsLogged) {
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error;
  qmtest::TempHome home;
  korvel::terminal::ShellTerminalSession session(25, 90);
  std::string path;
  ASSERT_NO_FATAL_FAILURE(log_in_logged(session, server, home, "erin", path));
  ASSERT_TRUE(session.send_input("printf '\\033]0;cut'; exit\r"));
  std::string reason;
  ASSERT_TRUE(qmtest::wait_close_reason(session, reason));
  session.clear_screen();  // the first prompt stays in the scroll-back
  std::string err;
  ASSERT_TRUE(session.connect_telnet(server.host, server.port, "", err)) << err;
  const auto second_prompt = [&] {
    const std::string text = qmtest::screen_text(session);
    const std::size_t first = text.find("login:");
    return first != std::string::npos && text.find("login:", first + 1) != std::string::npos;
  };
  ASSERT_TRUE(qmtest::wait_until(second_prompt, std::chrono::seconds(15)))
      << qmtest::screen_text(session);
  ASSERT_TRUE(session.send_input("frank\r"));
  ASSERT_TRUE(qmtest::wait_screen(session, "welcome frank")) << qmtest::screen_text(session);
  session.disconnect();
  const std::string log = qmtest::read_file(path);
  EXPECT_NE(log.find("login: frank\nwelcome frank\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("cut"), log.rfind("cut")) << log;  // only the typed command
}

// An interrupt flushes the terminal's output, and telnetd then sends its
// "IAC DM" synch with the IAC as urgent data: the DM must be taken as the
// command it is, not shown as a stray byte before the next prompt (the same
// flush ends every sz run).
TEST(TelnetPeer, OutputFlushShowsNoStrayByte) {
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error;
  qmtest::ByteSink sink;
  TelnetClient client;
  ASSERT_NO_FATAL_FAILURE(connect_and_log_in(client, sink, server, "dora"));

  const std::size_t mark = sink.size();
  ASSERT_TRUE(type(client, "\x03"));
  // (the interrupt also drops typed input still queued, so wait for the prompt)
  ASSERT_TRUE(sink.wait_for("$ ", mark)) << sink.data().substr(mark);
  ASSERT_TRUE(type(client, "echo after-$((20+22))\r"));
  ASSERT_TRUE(sink.wait_for("after-42", mark)) << sink.data().substr(mark);
  EXPECT_EQ(sink.data().find('\xf2', mark), std::string::npos) << sink.data().substr(mark);
  client.close();
}

// This telnetd asks the client to transmit binary, and a client that agreed
// sends Enter as the one CR a terminal sends: were it CR LF, the server's
// terminal would read two line ends, so every command would be followed by an
// empty one and a program reading lines would get an empty line first.
TEST(TelnetPeer, EnterIsOneLineEndInBinaryMode) {
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error;
  qmtest::ByteSink sink;
  TelnetClient client;
  ASSERT_NO_FATAL_FAILURE(connect_and_log_in(client, sink, server, "erin"));

  const std::size_t mark = sink.size();
  // Typed one key at a time, as the window sends them; a pasted CR LF is one
  // line end too.
  for (const std::string& keys :
       {std::string("read x; read y; echo \"R=$x,$y\"\r"), std::string("one\r"),
        std::string("two\r\n"), std::string("echo end-$((1+1))\r")})
    ASSERT_TRUE(type(client, keys));
  ASSERT_TRUE(sink.wait_for("end-2", mark)) << sink.data().substr(mark);
  EXPECT_NE(sink.data().find("R=one,two", mark), std::string::npos) << sink.data().substr(mark);
  client.close();
}

// The pane is sized while the connect still waits for the server (a split
// pane or a new tab is sized in the frame its connect starts; a far server
// takes a while to answer): the server learns that size, not the one the
// session had when the connect began.
TEST(TelnetPeer, SizeSetWhileConnectingReachesTheServer) {
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error;
  SlowDoor door(server.port);
  korvel::terminal::ShellTerminalSession session(24, 80);
  bool connected = false;
  std::string err;
  std::thread connecting(
      [&] { connected = session.connect_telnet("127.0.0.1", door.port, "", err); });
  const bool waiting =
      qmtest::wait_until([&] { return connect_waiting(door.port); }, std::chrono::seconds(5));
  session.resize(33, 101);
  door.open();
  connecting.join();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(connected) << err;
  ASSERT_TRUE(qmtest::wait_screen(session, "login:")) << qmtest::screen_text(session);
  ASSERT_TRUE(session.send_input("fay\r"));
  ASSERT_TRUE(qmtest::wait_screen(session, "welcome fay")) << qmtest::screen_text(session);
  ASSERT_TRUE(session.send_input("echo size-$(stty size | tr ' ' x)\r"));
  ASSERT_TRUE(qmtest::wait_screen(session, "size-33x101")) << qmtest::screen_text(session);
  session.disconnect();
}
