// The telnet client against inetutils telnetd.

#include <gtest/gtest.h>

#include "terminal/session.h"
#include "terminal/session_log.h"
#include "terminal/telnet_client.h"
#include "tests/support/telnetd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/terminal/session_test_util.h"

using korvel::terminal::TelnetClient;
using korvel::terminal::TelnetOptions;

namespace {
bool type(TelnetClient& c, const std::string& s) {
  return c.write_input(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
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
  const std::string path = korvel::terminal::make_session_log_path(home.file("logs"), server.host);
  ASSERT_TRUE(session.set_session_log(path));
  std::string err;
  ASSERT_TRUE(session.connect_telnet(server.host, server.port, "", err)) << err;
  ASSERT_TRUE(qmtest::wait_screen(session, "login:")) << qmtest::screen_text(session);
  ASSERT_TRUE(session.send_input("carol\r"));
  ASSERT_TRUE(qmtest::wait_screen(session, "welcome carol")) << qmtest::screen_text(session);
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

// An interrupt flushes the terminal's output, and telnetd then sends its
// "IAC DM" synch with the IAC as urgent data: the DM must be taken as the
// command it is, not shown as a stray byte before the next prompt (the same
// flush ends every sz run).
TEST(TelnetPeer, OutputFlushShowsNoStrayByte) {
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error;
  qmtest::ByteSink sink;
  TelnetClient client;
  client.on_data = [&](const std::uint8_t* d, std::size_t n) { sink.append(d, n); };
  client.on_closed = [&](const std::string& r) { sink.set_closed(r); };
  TelnetOptions o;
  o.host = server.host;
  o.port = server.port;
  std::string err;
  ASSERT_TRUE(client.connect(o, err)) << err;
  ASSERT_TRUE(sink.wait_for("login: ")) << sink.data();
  ASSERT_TRUE(type(client, "dora\r"));
  ASSERT_TRUE(sink.wait_for("$ ")) << sink.data();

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
  client.on_data = [&](const std::uint8_t* d, std::size_t n) { sink.append(d, n); };
  client.on_closed = [&](const std::string& r) { sink.set_closed(r); };
  TelnetOptions o;
  o.host = server.host;
  o.port = server.port;
  std::string err;
  ASSERT_TRUE(client.connect(o, err)) << err;
  ASSERT_TRUE(sink.wait_for("login: ")) << sink.data();
  ASSERT_TRUE(type(client, "erin\r"));
  ASSERT_TRUE(sink.wait_for("$ ")) << sink.data();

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
