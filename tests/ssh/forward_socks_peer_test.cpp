// The SOCKS5 proxy of a dynamic forward, through a throwaway OpenSSH server:
// curl against a local HTTP server, the protocol's replies byte by byte,
// parallel clients, and stopping with clients in every state.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "ssh/forward_registry.h"
#include "tests/ssh/forward_test_util.h"
#include "tests/support/stopped_process.h"
#include "tests/support/temp_home.h"

namespace {

using namespace fwdtest;

// The explicit length keeps the trailing zero byte: built from the bare literal, the string would
// end after two bytes. It offers one method, 0x00, no authentication.
const std::string kNoAuthGreeting("\x05\x01\x00", 3);
const std::string kMethodAccepted("\x05\x00", 2);

// Ten bytes: version, `rep`, a reserved zero, address type 1, then four address bytes and two port
// bytes, all zero. Together with the two bytes of kMethodAccepted this makes the 12 that
// open_through and the last test read. The tests compare whole replies, so the proxy must send the
// bound address as zeros too.
std::string reply(unsigned char rep) {
  return std::string("\x05", 1) + char(rep) + std::string("\x00\x01\0\0\0\0\0\0", 8);
}

// High byte first, as SOCKS wants it: port 8080 (0x1f90) becomes 0x1f, 0x90.
std::string port_bytes(std::uint16_t port) { return {char(port >> 8), char(port & 0xff)}; }

// `four` holds the raw address bytes, not dotted text, and must be exactly four long, or the port
// bytes land in the wrong place.
std::string connect_ipv4(const std::string& four, std::uint16_t port) {
  return std::string("\x05\x01\x00\x01", 4) + four + port_bytes(port);
}
// The length goes out as a single byte, so a name may have at most 255 bytes; one of 256 would
// announce length 0. "localhost" is sent as 0x09 and its nine letters, with no terminator.
std::string connect_name(const std::string& name, std::uint16_t port) {
  return std::string("\x05\x01\x00\x03", 4) + char(name.size()) + name + port_bytes(port);
}
const std::string kLoopback4("\x7f\x00\x00\x01", 4);

// Returns the port the runtime reports as bound. A failed start is only recorded here, since a
// function returning a value can't use ASSERT_TRUE; callers therefore check for a port other than
// 0 before going on.
std::uint16_t start_proxy(ForwardRuntime& rt, const SshdFixture& f) {
  ForwardRule r;
  r.kind = ForwardKind::Dynamic;
  r.local_port = qmtest::free_loopback_port();
  std::string err;
  EXPECT_TRUE(rt.start_dynamic(key_config(f), r, err)) << err;
  return static_cast<std::uint16_t>(rt.bound_local_port());
}

// Sends `bytes` (then ends the sending side when asked) and returns all the
// proxy says until it closes.
std::string talk(std::uint16_t proxy, const std::string& bytes, bool half_close) {
  int fd = connect_loopback(proxy);
  if (fd < 0) return "<refused>";
  send_all(fd, bytes);
  // Ends only the sending direction: the proxy sees the end of input in the middle of a message,
  // while its answer can still be read below.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string got = recv_all(fd);
  ::close(fd);
  return got;
}

// A connection through the proxy to `request`'s destination, after checking
// both answers; -1 (test failed) otherwise.
int open_through(std::uint16_t proxy, const std::string& request) {
  int fd = connect_loopback(proxy);
  if (fd < 0) return -1;
  // Greeting and request go out together, without waiting for the method answer, so the proxy must
  // keep bytes that arrive behind the greeting for the next step.
  send_all(fd, kNoAuthGreeting + request);
  const std::string answer = recv_n(fd, 12);
  EXPECT_EQ(answer, kMethodAccepted + reply(0x00));
  // EXPECT_EQ records the failure but doesn't leave the function, so the comparison is repeated to
  // close the socket. On success the caller owns the descriptor.
  if (answer != kMethodAccepted + reply(0x00)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ForwardSocksPeer, CurlFetchesByAddressAndByNameTheServerResolves) {
  // At debug level sshd logs the target of each channel as the client gave it.
  SshdFixture f("LogLevel DEBUG\n");
  REQUIRE_SSHD(f);
  const std::string dir = qmtest::make_temp_dir("qm-socks-http");
  const std::string body = random_bytes(200000, 11);
  qmtest::write_file(dir + "/file.bin", body);
  const HttpDirServer http(dir);
  ASSERT_TRUE(http.ok);
  const std::uint16_t http_port = http.port;

  ForwardRuntime rt;
  const std::uint16_t proxy = start_proxy(rt, f);
  ASSERT_NE(proxy, 0);
  const std::string proxy_at = "127.0.0.1:" + std::to_string(proxy);
  // An inherited no_proxy that names localhost would let curl fetch the file directly, and the
  // download would succeed without touching the proxy.
  const std::map<std::string, std::string> env = {
      {"NO_PROXY", ""}, {"no_proxy", ""}, {"ALL_PROXY", ""}, {"all_proxy", ""}, {"http_proxy", ""}};
  // With --socks5 curl resolves names itself and sends an address; with --socks5-hostname it
  // passes the name on. The two runs thus cover both address forms, and each leaves its own target
  // line in the server's log.
  const struct {
    const char* option;
    const char* host;
  } cases[] = {{"--socks5", "127.0.0.1"}, {"--socks5-hostname", "localhost"}};
  for (const auto& c : cases) {
    const std::string out_file = dir + "/out-" + c.option;
    std::string out;
    const int rc = qmtest::run_command(
        {"curl", "-sS", "--max-time", "30", c.option, proxy_at, "-o", out_file,
         std::string("http://") + c.host + ":" + std::to_string(http_port) + "/file.bin"},
        &out, env, 60000);
    EXPECT_EQ(rc, 0) << c.option << ": " << out;
    const std::string got = qmtest::slurp(out_file);
    EXPECT_EQ(got.size(), body.size()) << c.option;
    // Comparing digests keeps a mismatch from printing 200,000 bytes of binary data.
    EXPECT_EQ(sha256_hex(got), sha256_hex(body)) << c.option;
  }
  const std::string log = f.log();
  EXPECT_NE(log.find("target localhost port " + std::to_string(http_port)), std::string::npos)
      << "the name reaches the server unresolved";
  EXPECT_NE(log.find("target 127.0.0.1 port " + std::to_string(http_port)), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(ForwardSocksPeer, RepliesOfTheProtocol) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  qmtest::LocalPort closed(false);
  ForwardRuntime rt;
  const std::uint16_t proxy = start_proxy(rt, f);
  ASSERT_NE(proxy, 0);
  // `half_close` is set for the messages that stop midway, where the proxy would otherwise go on
  // waiting for the rest. The outcome depends on where the input breaks off: a short header still
  // gets reply 0x07, while a short address or port gets nothing after the method answer.
  const struct {
    const char* name;
    std::string send;
    bool half_close;
    std::string expect;  // everything before the proxy closes
  } cases[] = {
      {"only user name and password offered", std::string("\x05\x01\x02", 3), false, "\x05\xff"},
      {"no methods", std::string("\x05\x00", 2), false, ""},
      {"SOCKS version 4", std::string("\x04\x01\x00", 3), false, ""},
      {"greeting cut short", std::string("\x05\x03\x00", 3), true, ""},
      {"BIND", kNoAuthGreeting + std::string("\x05\x02\x00\x01", 4) + kLoopback4 + port_bytes(80),
       false, kMethodAccepted + reply(0x07)},
      {"UDP ASSOCIATE",
       kNoAuthGreeting + std::string("\x05\x03\x00\x01", 4) + kLoopback4 + port_bytes(80), false,
       kMethodAccepted + reply(0x07)},
      {"reserved byte set",
       kNoAuthGreeting + std::string("\x05\x01\x01\x01", 4) + kLoopback4 + port_bytes(80), false,
       kMethodAccepted + reply(0x07)},
      {"request header cut short", kNoAuthGreeting + std::string("\x05\x01", 2), true,
       kMethodAccepted + reply(0x07)},
      {"address type 2",
       kNoAuthGreeting + std::string("\x05\x01\x00\x02", 4) + kLoopback4 + port_bytes(80), false,
       kMethodAccepted + reply(0x08)},
      {"port 0", kNoAuthGreeting + connect_ipv4(kLoopback4, 0), false,
       kMethodAccepted + reply(0x04)},
      {"name of length 0", kNoAuthGreeting + std::string("\x05\x01\x00\x03\x00", 5), false,
       kMethodAccepted},
      {"name holding a NUL byte",
       kNoAuthGreeting + connect_name(std::string("localhost\0.x", 12), 80), false,
       kMethodAccepted + reply(0x04)},
      {"address cut short", kNoAuthGreeting + std::string("\x05\x01\x00\x01\x7f", 5), true,
       kMethodAccepted},
      {"port cut short", kNoAuthGreeting + std::string("\x05\x01\x00\x01", 4) + kLoopback4 + "\x01",
       true, kMethodAccepted},
      {"unreachable target", kNoAuthGreeting + connect_ipv4(kLoopback4, closed.port), false,
       kMethodAccepted + reply(0x04)},
  };
  // The cases run one after another against the same proxy, so one that upset it would also show
  // in those that follow.
  for (const auto& c : cases) EXPECT_EQ(talk(proxy, c.send, c.half_close), c.expect) << c.name;
  EXPECT_TRUE(rt.running()) << "failed clients leave the proxy running";
}

TEST(ForwardSocksPeer, ConnectsByIpv4NameAndIpv6) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo4("PIPE");
  SocatServer echo6("PIPE", true);
  ASSERT_TRUE(echo4.ok);
  ASSERT_TRUE(echo6.ok);
  ForwardRuntime rt;
  const std::uint16_t proxy = start_proxy(rt, f);
  ASSERT_NE(proxy, 0);
  // ::1 in raw form: fifteen zero bytes, then a one.
  std::string loopback6(16, '\0');
  loopback6[15] = 1;
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"IPv4", connect_ipv4(kLoopback4, echo4.port)},
      {"name", connect_name("localhost", echo4.port)},
      {"IPv6", std::string("\x05\x01\x00\x04", 4) + loopback6 + port_bytes(echo6.port)},
  };
  const std::string payload = random_bytes(300000, 3);
  for (const auto& c : cases) {
    int fd = open_through(proxy, c.request);
    ASSERT_GE(fd, 0) << c.name;
    const std::string back = exchange(fd, payload);
    ::close(fd);
    EXPECT_EQ(sha256_hex(back), sha256_hex(payload))
        << c.name << ": " << back.size() << " bytes back";
  }
}

TEST(ForwardSocksPeer, AFailedLoginAnswersGeneralFailure) {
  ForwardRuntime rt;
  std::uint16_t proxy = 0;
  {
    // A server of its own instead of the shared one, because it has to go away at the end of this
    // block while the proxy, declared outside, lives on.
    SshdFixture f;
    REQUIRE_SSHD(f);
    proxy = start_proxy(rt, f);
    ASSERT_NE(proxy, 0);
  }  // the server is gone: the next client's own SSH connection fails
  // The method is still accepted, as the login failure shows only in the answer to the request. It
  // is 0x01, distinct from the 0x04 given for a target that can't be reached.
  EXPECT_EQ(talk(proxy, kNoAuthGreeting + connect_ipv4(kLoopback4, 80), false),
            kMethodAccepted + reply(0x01));
}

TEST(ForwardSocksPeer, TwentyParallelClientsAllGetThrough) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  ForwardRuntime rt;
  const std::uint16_t proxy = start_proxy(rt, f);
  ASSERT_NE(proxy, 0);
  constexpr int kClients = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // `i` is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because all threads are joined before those variables go out of scope.
    clients.emplace_back([&, i] {
      const std::string payload = random_bytes(65536, 100 + i);
      int fd = open_through(proxy, connect_ipv4(kLoopback4, echo.port));
      // A client that fails early just leaves `good` short, so the count after the joins reports
      // it.
      if (fd < 0) return;
      if (exchange(fd, payload) == payload) ++good;
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients);
}

TEST(ForwardSocksPeer, StopEndsClientsInEveryStatePromptly) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  // Counted once the servers are up, so their descriptors are in both counts; only those of the
  // forward and its clients can make a difference at the end.
  const std::size_t fds_before = open_fds();
  std::vector<int> clients;
  {
    // The inner block destroys the map before descriptors are counted again.
    korvel::ssh::ForwardRuntimeMap rules;
    ForwardRule r;
    r.kind = ForwardKind::Dynamic;
    r.local_port = qmtest::free_loopback_port();
    std::string err;
    ASSERT_TRUE(rules.start(0, key_config(f), r, err)) << err;
    const auto proxy = static_cast<std::uint16_t>(r.local_port);
    clients.push_back(connect_loopback(proxy));  // says nothing
    clients.push_back(connect_loopback(proxy));  // greets, then nothing
    send_all(clients.back(), kNoAuthGreeting);
    // Reading the method answer proves the proxy has handled the greeting and moved on to the
    // request before stop is called.
    EXPECT_EQ(recv_n(clients.back(), 2), kMethodAccepted);
    clients.push_back(open_through(proxy, connect_ipv4(kLoopback4, echo.port)));  // relaying
    send_all(clients.back(), "ping");
    // The echo shows that data flows both ways, so the stop hits a relay in progress.
    EXPECT_EQ(recv_n(clients.back(), 4), "ping");
    const auto t0 = std::chrono::steady_clock::now();
    rules.stop(0);
    // Far below the SOCKS exchange's own time-out (10 s).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(rules.is_active(0));
    EXPECT_FALSE(qmtest::loopback_accepts(proxy));
  }
  for (int fd : clients) {
    // The connections opened above are checked only here; a failed one was stored as -1.
    ASSERT_GE(fd, 0);
    char c;
    // Either an orderly end (0) or a reset (-1) counts as closed. The earlier answers were already
    // read, so a result of 1 would mean unexpected data.
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
  EXPECT_EQ(open_fds(), fds_before);
}

}  // namespace

// A client that connected and then spoke while the program was stopped (a
// laptop's lid closed) is served once the program runs again: the bound on
// the exchange counts the time the program ran, not the time the client
// waited.
TEST(ForwardSocksPeer, AClientThatSpokeWhileTheProgramWasStoppedIsServed) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  ForwardRuntime rt;
  const std::uint16_t proxy = start_proxy(rt, f);
  ASSERT_NE(proxy, 0);
  const int fd = connect_loopback(proxy);
  ASSERT_GE(fd, 0);
  // Time for the proxy to take the client and begin waiting for its greeting
  // (should it not have, the stop only proves less).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Sent by the child that wakes the program, right after it does: a static,
  // since a forked child of a threaded program may not allocate.
  static std::string request;
  // Built before the stop, so that the child only has to write bytes that already exist.
  request = kNoAuthGreeting + connect_ipv4(kLoopback4, echo.port);
  {
    // The stop outlasts the exchange limit by two seconds: with a limit of 10 s it lasts 12 s, so
    // a bound measured by elapsed time would have expired on waking.
    const qmtest::StoppedForAWhile stopped(
        std::chrono::milliseconds(korvel::ssh::kSocksExchangeTimeoutMs + 2000),
        [fd] { (void)!::write(fd, request.data(), request.size()); });
    ASSERT_GT(stopped.waker, 0);
  }
  EXPECT_EQ(recv_n(fd, 12), kMethodAccepted + reply(0x00));
  send_all(fd, "ping");
  // The echo confirms that the late client got a working relay, not merely a success reply.
  EXPECT_EQ(recv_n(fd, 4), "ping");
  ::close(fd);
}
