// Local and remote forwards through a throwaway OpenSSH server to socat peers
// on loopback: data both ways, half-close, failures of single connections,
// start failures, and stopping with connections open.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "ssh/forward_runtime.h"
#include "tests/ssh/forward_test_util.h"
#include "tests/support/temp_home.h"

namespace {

using namespace fwdtest;

ForwardRule local_rule(int listen_port, int target_port) {
  ForwardRule r;
  r.kind = ForwardKind::Local;
  r.local_port = listen_port;
  r.remote_port = target_port;
  return r;
}

// The server listens on `server_port` and hands connections to `target_port` here.
ForwardRule remote_rule(int server_port, int target_port) {
  ForwardRule r;
  r.kind = ForwardKind::Remote;
  r.local_port = target_port;
  r.remote_port = server_port;
  return r;
}

// A runtime started on a rule by its kind. `entry` is the port clients use:
// the local listener, or the server's for a remote rule (0 when the start
// failed, and `err` says why).
struct Running {
  ForwardRuntime rt;
  std::string err;
  std::uint16_t entry = 0;
  Running(const SshdFixture& f, const ForwardRule& r) {
    const bool remote = r.kind == ForwardKind::Remote;
    const bool ok =
        remote ? rt.start_remote(key_config(f), r, err) : rt.start_local(key_config(f), r, err);
    if (ok)
      entry = static_cast<std::uint16_t>(remote ? rt.bound_remote_port() : rt.bound_local_port());
  }
};

struct KindCase {
  const char* name;
  ForwardRule (*rule)(int entry, int target);
};
const KindCase kKinds[] = {{"local", local_rule}, {"remote", remote_rule}};

TEST(ForwardRuntimePeer, RelaysOneMegabyteBothWaysByteIdentical) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  const std::string payload = random_bytes(1 << 20);
  for (const auto& k : kKinds) {
    Running run(f, k.rule(qmtest::free_loopback_port(), echo.port));
    const std::uint16_t entry = run.entry;
    ASSERT_NE(entry, 0) << k.name << ": " << run.err << "\n" << f.log();
    const std::string back = exchange_via(entry, payload);
    EXPECT_EQ(back.size(), payload.size()) << k.name;
    EXPECT_EQ(sha256_hex(back), sha256_hex(payload)) << k.name;
    // A second connection on the same rule works as well.
    EXPECT_EQ(exchange_via(entry, "again"), "again") << k.name;
    run.rt.stop();
    // The server closes its listener on its own time after the cancel.
    EXPECT_TRUE(qmtest::wait_until([&] { return !qmtest::loopback_accepts(entry); },
                                   std::chrono::seconds(10)))
        << k.name << ": the listener is gone";
  }
}

TEST(ForwardRuntimePeer, ParallelConnectionsOfOneRuleStayIntact) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  // A remote forward carries all of them over one shared session.
  for (const auto& k : kKinds) {
    Running run(f, k.rule(qmtest::free_loopback_port(), echo.port));
    const std::uint16_t entry = run.entry;
    ASSERT_NE(entry, 0) << k.name << ": " << run.err;
    constexpr int kClients = 8;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        const std::string payload = random_bytes(1 << 20, 50 + i);
        if (exchange_via(entry, payload) == payload) ++good;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), kClients) << k.name;
  }
}

// `n` clients connecting at the same moment, as a browser or a test run opens
// them, each sending its own line; how many got theirs back whole.
int clients_at_once(std::uint16_t entry, int n) {
  std::atomic<int> waiting{n};
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < n; ++i) {
    clients.emplace_back([&, i] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      const std::string payload = "client " + std::to_string(i);
      if (exchange_via(entry, payload) == payload) ++good;
    });
  }
  for (auto& t : clients) t.join();
  return good.load();
}

TEST(ForwardRuntimePeer, ABurstOfClientsOfARemoteForwardAllGetThrough) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  // The server hands all of them over on the shared session before the
  // accept loop has taken the first.
  Running run(f, remote_rule(qmtest::free_loopback_port(), echo.port));
  const std::uint16_t entry = run.entry;
  ASSERT_NE(entry, 0) << run.err;
  constexpr int kClients = 48;
  EXPECT_EQ(clients_at_once(entry, kClients), kClients) << f.log();
}

// A TCP relay in front of the SSH server that pauses after each piece it
// passes on: `up_pause` after what our side sends, `down_pause` after what the
// server sends. With `small_buffer` it takes what our side sends into a small
// receive buffer.
class Relay {
 public:
  Relay(std::uint16_t server_port, std::chrono::milliseconds up_pause,
        std::chrono::milliseconds down_pause, bool small_buffer)
      : server_port_(server_port), up_pause_(up_pause), down_pause_(down_pause) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int small = 32768;  // inherited by accepted sockets
    if (small_buffer) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        int server = connect_loopback(server_port_);
        std::lock_guard<std::mutex> l(m_);
        fds_.push_back(client);
        fds_.push_back(server);
        pumps_.emplace_back([this, client, server] { pump(client, server, up_pause_); });
        pumps_.emplace_back([this, client, server] { pump(server, client, down_pause_); });
      }
    });
  }
  ~Relay() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
      std::lock_guard<std::mutex> l(m_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The fixture's configuration through the relay, trusting the server's key
  // under the relay's port (in a known_hosts file in `dir`).
  korvel::core::SshConfig config(korvel::core::SshConfig c, const SshdFixture& f,
                                 const std::string& dir) const {
    c.port = port;
    c.known_hosts_path = dir + "/known_hosts";
    const std::string key = f.host_pub_line.substr(f.host_pub_line.find(' '));
    qmtest::write_file(c.known_hosts_path, "[127.0.0.1]:" + std::to_string(port) + key + "\n");
    return c;
  }

  std::uint16_t port = 0;

 private:
  static void pump(int from, int to, std::chrono::milliseconds pause) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(to, std::string_view(buf, static_cast<std::size_t>(n)))) break;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    ::shutdown(to, SHUT_WR);
  }
  std::uint16_t server_port_;
  std::chrono::milliseconds up_pause_, down_pause_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex m_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

// Takes what our side sends at most 16 KiB every 2 ms into a small receive
// buffer, so that our socket buffer fills up and libssh2's writes stop
// part-way through packets.
struct SlowUplink : Relay {
  explicit SlowUplink(std::uint16_t server_port)
      : Relay(server_port, std::chrono::milliseconds(2), std::chrono::milliseconds(0), true) {}
};

TEST(ForwardRuntimePeer, ABurstOfClientsOfALocalForwardAllGetThroughAStockServer) {
  // sshd drops connections beyond MaxStartups that have not logged in yet,
  // here past 10 at once, so the clients' own sessions must not all be opened
  // at the same moment. Each login starts over a link whose server side
  // answers 100 ms late, as a distant server's would: every start takes a few
  // of those turns, so opened all at once they would overlap for certain,
  // however fast the machine checks the password.
  SshdFixture f("MaxStartups 10");
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  Relay far(f.port, std::chrono::milliseconds(0), std::chrono::milliseconds(100), false);
  const std::string dir = qmtest::make_temp_dir("qm-fwd-far");
  korvel::core::SshConfig config = far.config(qmtest::fixture_config(f), f, dir);
  config.password = f.password;
  ForwardRuntime rt;
  std::string err;
  ASSERT_TRUE(rt.start_local(config, local_rule(qmtest::free_loopback_port(), echo.port), err))
      << err;
  const auto entry = static_cast<std::uint16_t>(rt.bound_local_port());
  constexpr int kClients = 30;
  EXPECT_EQ(clients_at_once(entry, kClients), kClients) << f.log();
  std::filesystem::remove_all(dir);
}

TEST(ForwardRuntimePeer, ChannelsSharingASlowSessionKeepTheirPacketsWhole) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  SlowUplink uplink(f.port);
  const std::string dir = qmtest::make_temp_dir("qm-fwd-slow");
  const korvel::core::SshConfig c = uplink.config(key_config(f), f, dir);
  ForwardRuntime rt;
  std::string err;
  ASSERT_TRUE(rt.start_remote(c, remote_rule(qmtest::free_loopback_port(), echo.port), err)) << err;
  const auto entry = static_cast<std::uint16_t>(rt.bound_remote_port());
  // More in flight than our socket buffer holds (8 MiB): six channels with a
  // 2 MiB window each.
  constexpr int kClients = 6;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string payload = random_bytes(2 << 20, 80 + i);
      if (exchange_via(entry, payload) == payload) ++good;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients) << f.log();
  std::filesystem::remove_all(dir);
}

TEST(ForwardRuntimePeer, HalfCloseReachesTheTargetBeforeItsReply) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  // tac answers only after its input has ended.
  SocatServer tac("EXEC:tac");
  ASSERT_TRUE(tac.ok);
  const std::string dir = qmtest::make_temp_dir("qm-fwd-nc");
  const std::string input = dir + "/input";
  qmtest::write_file(input, "first\nsecond\nthird\n");
  for (const auto& k : kKinds) {
    Running run(f, k.rule(qmtest::free_loopback_port(), tac.port));
    const std::uint16_t entry = run.entry;
    ASSERT_NE(entry, 0) << k.name << ": " << run.err;
    // netcat ends its sending side after the file (-N) and prints the reply.
    std::string out;
    const int rc = qmtest::run_command(
        {"sh", "-c", "nc -N 127.0.0.1 \"$1\" < \"$2\"", "sh", std::to_string(entry), input}, &out,
        {}, 30000);
    EXPECT_EQ(rc, 0) << k.name << ": " << out;
    EXPECT_EQ(out, "third\nsecond\nfirst\n") << k.name;
  }
  std::filesystem::remove_all(dir);
}

TEST(ForwardRuntimePeer, ServerClosingFirstDeliversEverythingItSent) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  // Writes 300 KiB (more than one pending buffer) and closes at once.
  SocatServer burst("SYSTEM:head -c 307200 /dev/zero");
  ASSERT_TRUE(burst.ok);
  for (const auto& k : kKinds) {
    Running run(f, k.rule(qmtest::free_loopback_port(), burst.port));
    const std::uint16_t entry = run.entry;
    ASSERT_NE(entry, 0) << k.name << ": " << run.err;
    int fd = connect_loopback(entry);
    ASSERT_GE(fd, 0);
    const std::string got = recv_all(fd);
    ::close(fd);
    EXPECT_EQ(got.size(), 307200u) << k.name;
    EXPECT_TRUE(got == std::string(307200, '\0')) << k.name;
  }
}

// A target that answers and closes while its client is still sending (as a
// server turning down an upload does): the answer reaches the client whole,
// the client's connection ends, and the relay lets go of everything it held
// for it (its thread, its sockets and a local forward's own SSH session)
// instead of waiting for good on a channel that can take nothing more.
TEST(ForwardRuntimePeer, ATargetClosingMidUploadEndsTheConnectionAfterItsAnswer) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  // Reads nothing, and closes once its answer has long been passed on (socat
  // drops what it still holds when a write to the command fails).
  SocatServer answer("SYSTEM:head -c 300000 /dev/zero; sleep 5");
  ASSERT_TRUE(answer.ok);
  for (const auto& k : kKinds) {
    Running run(f, k.rule(qmtest::free_loopback_port(), answer.port));
    ASSERT_NE(run.entry, 0) << k.name << ": " << run.err;
    const std::size_t fds_idle = open_fds();
    const int fd = connect_loopback(run.entry);
    ASSERT_GE(fd, 0);
    std::thread uploader([fd] {
      const std::string chunk(65536, 'u');
      while (send_all(fd, chunk)) {}
    });
    const std::string got = recv_all(fd);
    uploader.join();  // the send fails once the connection is gone (or after 30 s)
    ::close(fd);
    EXPECT_EQ(got.size(), 300000u) << k.name;
    EXPECT_TRUE(got == std::string(got.size(), '\0')) << k.name;
    EXPECT_TRUE(
        qmtest::wait_until([&] { return open_fds() == fds_idle; }, std::chrono::seconds(30)))
        << k.name << ": " << open_fds() - fds_idle << " descriptors still held";
    EXPECT_TRUE(run.rt.running()) << k.name;
  }
}

// CPU time of this process so far, in seconds.
double process_cpu_seconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// A client that takes nothing of a long answer: every buffer on the way fills
// and the relay waits for the client, instead of waking again and again for
// the server's data it has no room for (a whole core for as long as the
// client stalls).
TEST(ForwardRuntimePeer, AStalledClientLeavesTheRelayWaiting) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer flood("SYSTEM:while true; do head -c 200000 /dev/zero; sleep 0.05; done");
  ASSERT_TRUE(flood.ok);
  Running run(f, local_rule(qmtest::free_loopback_port(), flood.port));
  ASSERT_NE(run.entry, 0) << run.err;
  const int fd = connect_loopback(run.entry);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(recv_n(fd, 1).size(), 1u);  // the answer flows
  // Time for the socket buffers, the relay's buffer and the session's window
  // to fill up.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(process_cpu_seconds() - before, 0.5) << "CPU seconds in 2 s of a stalled client";
  ::close(fd);
}

TEST(ForwardRuntimePeer, UnreachableTargetClosesTheClientWithoutData) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  qmtest::LocalPort closed(false);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  for (const auto& k : kKinds) {
    Running run(f, k.rule(qmtest::free_loopback_port(), closed.port));
    const std::uint16_t entry = run.entry;
    ASSERT_NE(entry, 0) << k.name << ": " << run.err;
    EXPECT_EQ(exchange_via(entry, "hello"), "") << k.name;
    EXPECT_TRUE(run.rt.running()) << k.name << ": one failed connection leaves the rule running";
  }
}

TEST(ForwardRuntimePeer, StopWithOpenConnectionsClosesThemAndReturnsPromptly) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  for (const auto& k : kKinds) {
    const std::size_t fds_before = open_fds();
    std::vector<int> clients;
    {
      Running run(f, k.rule(qmtest::free_loopback_port(), echo.port));
      const std::uint16_t entry = run.entry;
      ASSERT_NE(entry, 0) << k.name << ": " << run.err;
      for (int i = 0; i < 3; ++i) {
        int fd = connect_loopback(entry);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "ping"));
        EXPECT_EQ(recv_n(fd, 4), "ping") << k.name;
        clients.push_back(fd);
      }
      // One more that is still being set up (its SSH login or channel open).
      clients.push_back(connect_loopback(entry));
      const auto t0 = std::chrono::steady_clock::now();
      run.rt.stop();
      const auto took = std::chrono::steady_clock::now() - t0;
      // Far below every time-out inside (10 s): nothing waited on a peer.
      EXPECT_LT(took, std::chrono::seconds(5)) << k.name;
      EXPECT_FALSE(run.rt.running());
      run.rt.stop();  // again: nothing happens
    }
    for (int fd : clients) {
      char c;
      EXPECT_LE(::recv(fd, &c, 1, 0), 0) << k.name << ": the connection was ended";
      ::close(fd);
    }
    EXPECT_EQ(open_fds(), fds_before) << k.name;
  }
}

TEST(ForwardRuntimePeer, StartFailuresNameTheirCause) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  const korvel::core::SshConfig good = key_config(f);
  korvel::core::SshConfig bad = qmtest::fixture_config(f);
  bad.password = "not-the-password";
  qmtest::LocalPort busy(true);
  const std::string busy_text = std::to_string(busy.port);

  ForwardRule disabled = local_rule(qmtest::free_loopback_port(), 22);
  disabled.enabled = false;
  ForwardRule dynamic;
  dynamic.kind = ForwardKind::Dynamic;
  dynamic.local_port = qmtest::free_loopback_port();

  const struct {
    const char* name;
    bool remote;
    korvel::core::SshConfig config;
    ForwardRule rule;
    std::string error;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {"local port 0", false, good, local_rule(0, 22), "local port must be between 1 and 65535"},
      {"remote port 70000", true, good, remote_rule(70000, 22),
       "remote port must be between 1 and 65535"},
      {"disabled", false, good, disabled, "port forwarding rule is disabled"},
      {"local start of a remote rule", false, good, remote_rule(2222, 22),
       "only local port forwarding is implemented"},
      {"remote start of a local rule", true, good, local_rule(2222, 22),
       "only remote port forwarding can start the remote runtime"},
      {"remote start of a dynamic rule", true, good, dynamic,
       "only remote port forwarding can start the remote runtime"},
      {"login refused", false, bad, local_rule(qmtest::free_loopback_port(), 22),
       "SSH validation failed: Password authentication failed..."},
      {"remote login refused", true, bad, remote_rule(qmtest::free_loopback_port(), 22),
       "SSH validation failed: Password authentication failed..."},
      {"port in use here", false, good, local_rule(busy.port, 22),
       "bind local listener 127.0.0.1:" + busy_text +
           " failed: socket error 98 (Address already in use)"},
      {"port in use on the server", true, good, remote_rule(busy.port, 22),
       "remote listen failed: ..."},
  };
  for (const auto& c : cases) {
    const std::size_t fds_before = open_fds();
    ForwardRuntime rt;
    std::string err;
    const bool ok =
        c.remote ? rt.start_remote(c.config, c.rule, err) : rt.start_local(c.config, c.rule, err);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_FALSE(rt.running()) << c.name;
    if (c.error.size() > 3 && c.error.substr(c.error.size() - 3) == "...") {
      const std::string head = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(err.substr(0, head.size()), head) << c.name << ": " << err;
      EXPECT_GT(err.size(), head.size()) << c.name << ": the cause follows";
    } else {
      EXPECT_EQ(err, c.error) << c.name;
    }
    rt.stop();
    EXPECT_EQ(open_fds(), fds_before) << c.name << ": a failed start leaves nothing open";
  }
}

TEST(ForwardRuntimePeer, SecondStartOnARunningRuntimeChangesNothing) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  ForwardRuntime rt;
  std::string err;
  const ForwardRule first = local_rule(qmtest::free_loopback_port(), echo.port);
  ASSERT_TRUE(rt.start_local(key_config(f), first, err)) << err;
  const int port = rt.bound_local_port();
  EXPECT_EQ(port, first.local_port);
  EXPECT_FALSE(rt.start_local(key_config(f), local_rule(qmtest::free_loopback_port(), 1), err));
  EXPECT_EQ(err, "port forwarding runtime is already running");
  EXPECT_FALSE(rt.start_remote(key_config(f), remote_rule(qmtest::free_loopback_port(), 1), err));
  EXPECT_EQ(err, "port forwarding runtime is already running");
  EXPECT_EQ(rt.bound_local_port(), port);
  EXPECT_EQ(exchange_via(static_cast<std::uint16_t>(port), "still here"), "still here");
}

TEST(ForwardRuntimePeer, StopOfANeverStartedRuntimeDoesNothing) {
  ForwardRuntime rt;
  rt.stop();
  rt.stop();
  EXPECT_FALSE(rt.running());
  EXPECT_EQ(rt.bound_local_port(), 0);
}

TEST(ForwardRuntimePeer, AnIpv6ListenerTakesNoIpv4Clients) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  ForwardRule r = local_rule(qmtest::free_loopback_port(), echo.port);
  r.local_host = " ::1 ";
  ForwardRuntime rt;
  std::string err;
  ASSERT_TRUE(rt.start_local(key_config(f), r, err)) << err;
  const auto port = static_cast<std::uint16_t>(rt.bound_local_port());
  EXPECT_EQ(rt.rule().local_host, "::1");
  EXPECT_EQ(connect_loopback(port), -1);
  int fd = connect_to("::1", port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(exchange(fd, "over six"), "over six");
  ::close(fd);
}

// Addresses typed in brackets, as beside a port, name the same IPv6
// addresses at both ends of either kind of rule.
TEST(ForwardRuntimePeer, BracketedIpv6AddressesAtBothEnds) {
  if (!qmtest::ipv6_loopback_available()) GTEST_SKIP() << "no ::1 here";
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE", true);
  ASSERT_TRUE(echo.ok);
  for (const KindCase& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    ForwardRule r = kind.rule(qmtest::free_loopback_port(), echo.port);
    r.local_host = "[::1]";
    r.remote_host = " [::1] ";
    Running run(f, r);
    ASSERT_NE(run.entry, 0) << run.err;
    EXPECT_EQ(run.rt.rule().local_host, "::1");
    EXPECT_EQ(run.rt.rule().remote_host, "::1");
    int fd = connect_to("::1", run.entry);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, "bracketed"), "bracketed");
    ::close(fd);
  }
}

TEST(ForwardRuntimePeer, ABlankRemoteHostMeansTheServersLoopback) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  ForwardRule r = local_rule(qmtest::free_loopback_port(), echo.port);
  r.remote_host = "   ";
  r.local_host = "";
  ForwardRuntime rt;
  std::string err;
  ASSERT_TRUE(rt.start_local(key_config(f), r, err)) << err;
  EXPECT_EQ(rt.rule().remote_host, "127.0.0.1");
  EXPECT_EQ(exchange_via(static_cast<std::uint16_t>(rt.bound_local_port()), "blank"), "blank");
}

}  // namespace
