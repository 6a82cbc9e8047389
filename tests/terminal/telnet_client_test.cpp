// The telnet client against a scripted peer: the negotiation edge cases that a
// real server won't produce on demand.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "terminal/telnet_client.h"
#include "tests/support/telnetd_fixture.h"
#include "tests/support/wait_until.h"
#include "tests/terminal/session_test_util.h"

using korvel::terminal::TelnetClient;
using korvel::terminal::TelnetOptions;
using qmtest::bytes_of;

namespace {

constexpr int IAC = 255, DO = 253, WILL = 251, WONT = 252, DONT = 254, SB = 250, SE = 240;

const std::string kOffers =
    bytes_of({IAC, WILL, 24, IAC, WILL, 31, IAC, WILL, 3, IAC, DO, 3, IAC, DO, 1});

struct Connected {
  qmtest::ScriptedPeer peer;
  qmtest::ByteSink sink;
  TelnetClient client;
  bool ok = false;
  std::string error;

  explicit Connected(int rows = 24, int cols = 80, const std::string& term = "vt-test") {
    client.on_data = [this](const std::uint8_t* d, std::size_t n) { sink.append(d, n); };
    client.on_closed = [this](const std::string& r) { sink.set_closed(r); };
    TelnetOptions o;
    o.host = "127.0.0.1";
    o.port = peer.port;
    o.terminal_type = term;
    o.rows = rows;
    o.cols = cols;
    ok = client.connect(o, error) && peer.accept();
  }
};

}  // namespace

TEST(TelnetClient, NegotiatesWithScriptedPeer) {
  Connected c(0, -3);  // sizes below 1 fall back to 24 x 80
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.peer.read_bytes(kOffers.size()), kOffers);

  // Resizing before the server asked for NAWS sends nothing.
  c.client.resize(30, 100);
  // The server agrees to NAWS, asks for the terminal type, enables SGA and its
  // BINARY (separately answered), and offers an unknown option; the IAC of
  // the last command arrives in a chunk of its own.
  c.peer.send(bytes_of({IAC, DO, 31, IAC, SB, 24, 1, IAC, SE, IAC, WILL, 3, IAC, WILL, 0}));
  c.peer.send(bytes_of({IAC}));
  // A fixed pause, so that the lone IAC is read on its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.peer.send(bytes_of({WILL, 5}) + "hello" + bytes_of({IAC, IAC}));
  const std::string expect = bytes_of({IAC, SB, 31, 0, 100, 0, 30, IAC, SE}) +
                             bytes_of({IAC, SB, 24, 0}) + "vt-test" + bytes_of({IAC, SE}) +
                             bytes_of({IAC, DO, 0}) + bytes_of({IAC, DONT, 5});
  EXPECT_EQ(c.peer.read_bytes(expect.size()), expect);
  ASSERT_TRUE(c.sink.wait_for("hello"));
  ASSERT_TRUE(c.sink.wait_for("hello\xff"));
  EXPECT_EQ(c.sink.data(), "hello\xff");

  // Now NAWS is agreed: a resize goes out at once, 255 doubled.
  c.client.resize(2, 255);
  const std::string naws = bytes_of({IAC, SB, 31, 0, 255, 255, 0, 2, IAC, SE});
  EXPECT_EQ(c.peer.read_bytes(naws.size()), naws);

  // Typed input: CR becomes CR LF, CR LF stays, 255 doubled.
  const std::string typed = "ls\ra\r\n" + bytes_of({255});
  ASSERT_TRUE(
      c.client.write_input(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()));
  const std::string wire = "ls\r\na\r\n" + bytes_of({255, 255});
  EXPECT_EQ(c.peer.read_bytes(wire.size()), wire);
  EXPECT_TRUE(c.client.write_input(nullptr, 0));

  // The server hangs up: one close report with its reason, input fails.
  c.peer.close_client();
  ASSERT_TRUE(c.sink.wait_closed());
  EXPECT_EQ(c.sink.reason(), "server closed connection");
  EXPECT_FALSE(c.client.is_connected());
  EXPECT_FALSE(c.client.write_input(reinterpret_cast<const std::uint8_t*>("x"), 1));
  c.client.close();
  c.client.close();
  EXPECT_EQ(c.sink.close_count(), 1);
}

TEST(TelnetClient, CloseReportsConnectionClosed) {
  Connected c;
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_TRUE(c.client.is_connected());
  c.client.close();
  EXPECT_EQ(c.sink.close_count(), 1);
  EXPECT_EQ(c.sink.reason(), "connection closed");
  EXPECT_FALSE(c.client.is_connected());
  EXPECT_FALSE(c.client.write_input(reinterpret_cast<const std::uint8_t*>("x"), 1));
}

TEST(TelnetClient, RefusedConnectGivesConnectorText) {
  const std::uint16_t port = qmtest::free_loopback_port();
  TelnetClient client;
  TelnetOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  std::string err;
  EXPECT_FALSE(client.connect(o, err));
  EXPECT_EQ(err.rfind("TCP connect to 127.0.0.1:" + std::to_string(port) + " failed: ", 0), 0u)
      << err;
  EXPECT_FALSE(client.is_connected());
}

// A server that stops reading does not hold the typing thread: input is
// taken at once until too much waits, a write past that is refused whole, and
// once the server reads again everything taken arrives in order.
TEST(TelnetClient, InputToAServerThatStopsReadingWaitsInOrder) {
  Connected c;
  ASSERT_TRUE(c.ok) << c.error;
  ASSERT_EQ(c.peer.read_bytes(kOffers.size()), kOffers);
  std::string taken;
  bool refused = false;
  // The socket buffers take several megabytes of their own first.
  for (int i = 0; i < 12 && !refused; ++i) {
    std::string piece(6 << 20, static_cast<char>('a' + i));
    piece[0] = '[';
    if (c.client.write_input(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()))
      taken += piece;
    else refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(c.client.is_connected());
  const std::string tail = "still typed";
  ASSERT_TRUE(
      c.client.write_input(reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()));
  taken += tail;
  const std::string got = c.peer.read_bytes(taken.size(), 20000);
  EXPECT_EQ(got.size(), taken.size());
  EXPECT_TRUE(got == taken) << "the bytes arrived out of order";  // not printed: megabytes
  EXPECT_TRUE(c.peer.drain(200).empty());  // nothing of the refused write follows
  c.client.close();
}

// While a transfer waits on a silent peer the client reports the quiet (with
// no bytes), even when it was asleep with nothing to wait for when asked;
// data still arrives as it is.
TEST(TelnetClient, QuietTicksReportASilentPeer) {
  qmtest::ScriptedPeer peer;
  TelnetClient client;
  std::mutex mu;
  std::string data;
  int quiet = 0;
  client.on_data = [&](const std::uint8_t* d, std::size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    if (n == 0) ++quiet;
    else data.append(reinterpret_cast<const char*>(d), n);
  };
  TelnetOptions o;
  o.host = "127.0.0.1";
  o.port = peer.port;
  std::string error;
  ASSERT_TRUE(client.connect(o, error) && peer.accept()) << error;
  peer.send("ready");
  const auto got = [&](const std::string& what) {
    return qmtest::wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(mu);
          return data.find(what) != std::string::npos;
        },
        std::chrono::seconds(10));
  };
  ASSERT_TRUE(got("ready"));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(quiet, 0);  // none unless asked for
  }
  client.set_quiet_ticks(true);
  EXPECT_TRUE(qmtest::wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return quiet >= 2;
      },
      std::chrono::seconds(10)));
  client.set_quiet_ticks(false);
  peer.send("after");
  EXPECT_TRUE(got("after"));
  client.close();
}
