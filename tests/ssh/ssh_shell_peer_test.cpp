// The interactive shell transport against a throwaway OpenSSH server.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ssh/ssh_shell.h"
#include "tests/support/fixture_util.h"
#include "tests/support/private_network.h"
#include "tests/support/process_table.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/wait_until.h"

namespace {

using korvel::core::HostKeyPolicy;
using korvel::core::ProxyKind;
using korvel::core::SshConfig;
using korvel::ssh::SshShellClient;
using korvel::ssh::SshShellState;
using qmtest::fixture_config;
using qmtest::SshdFixture;

// Collects what the reader thread hands over.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  std::string data;
  int quiet = 0;  // calls without bytes: quiet ticks
  std::vector<std::string> closed;

  void attach(SshShellClient& c) {
    c.on_data = [this](const uint8_t* p, size_t n) {
      std::lock_guard<std::mutex> l(m);
      if (n == 0) ++quiet;
      else data.append(reinterpret_cast<const char*>(p), n);
      cv.notify_all();
    };
    c.on_closed = [this](const std::string& reason) {
      std::lock_guard<std::mutex> l(m);
      closed.push_back(reason);
      cv.notify_all();
    };
  }
  // Waits (generously; this is not a timing assertion) for `needle` in the output.
  bool wait_for(const std::string& needle,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, limit, [&] { return data.find(needle) != std::string::npos; });
  }
  bool wait_closed() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return !closed.empty(); });
  }
};

bool type(SshShellClient& c, const std::string& s) {
  return c.write_input(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

SshConfig shell_config(const SshdFixture& f) {
  SshConfig c = fixture_config(f);
  c.private_key_path = f.key_path;
  return c;
}

TEST(SshShellPeer, TerminalTypeSizeResizeAndExit) {
  auto& f = SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error;
  Sink sink;  // outlives the client, whose reader reports into it
  SshShellClient client;
  sink.attach(client);
  SshConfig c = shell_config(f);
  c.terminal_type = "vt220";
  c.rows = 33;
  c.cols = 101;
  c.keepalive_seconds = 1;
  std::string error;
  ASSERT_TRUE(client.connect(c, error)) << error << "\n" << f.log();
  EXPECT_EQ(client.state(), SshShellState::Connected);
  EXPECT_FALSE(client.cipher().empty());
  const uint64_t number = client.connection_number();

  // Quotes split the markers so the echoed command line never matches.
  ASSERT_TRUE(type(client, "echo T''ERM=$TERM S''IZE=$(stty size)\n"));
  EXPECT_TRUE(sink.wait_for("TERM=vt220 SIZE=33 101")) << sink.data;

  // Two requests before the reader's next pass: the last one wins.
  client.request_resize(10, 20);
  client.request_resize(41, 132);
  client.request_resize(0, 80);  // ignored
  client.request_resize(24, 70000);  // ignored
  // The reader sends the size on its own schedule: ask until the shell sees it.
  bool typed = true;
  const auto shell_sees_it = [&] {
    typed = type(client, "echo R''OWS=$(stty size)\n");
    return !typed || sink.wait_for("ROWS=41 132", std::chrono::milliseconds(500));
  };
  const bool resized = qmtest::wait_until(shell_sees_it, std::chrono::seconds(20));
  ASSERT_TRUE(typed);
  {
    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_TRUE(resized) << sink.data;
    EXPECT_EQ(sink.data.find("ROWS=10 20"), std::string::npos);
  }

  EXPECT_TRUE(client.write_input(nullptr, 0));
  EXPECT_FALSE(client.write_input(nullptr, 3));
  EXPECT_GT(client.bytes_received(), 0u);
  EXPECT_GT(client.bytes_sent(), 0u);

  ASSERT_TRUE(type(client, "exit\n"));
  ASSERT_TRUE(sink.wait_closed());
  {
    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_EQ(sink.closed, std::vector<std::string>{"remote closed connection"});
  }
  EXPECT_EQ(client.state(), SshShellState::Idle);
  EXPECT_FALSE(type(client, "x"));
  client.request_resize(30, 90);  // ignored when not connected
  client.close();
  client.close();
  EXPECT_EQ(client.connection_number(), number);
}

TEST(SshShellPeer, ReconnectReplacesTheLiveConnection) {
  auto& f = SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error;
  Sink sink;  // outlives the client, whose reader reports into it
  SshShellClient client;
  sink.attach(client);
  SshConfig c = shell_config(f);
  c.password = f.password;
  c.private_key_path.clear();
  std::string error;
  ASSERT_TRUE(client.connect(c, error)) << error;
  ASSERT_TRUE(client.connect(c, error)) << error;
  {
    // The old reader was joined and reported before the new connection.
    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_EQ(sink.closed, std::vector<std::string>{"channel closed"});
  }
  EXPECT_EQ(client.connection_number(), 2u);
  ASSERT_TRUE(type(client, "echo A''LIVE\n"));
  EXPECT_TRUE(sink.wait_for("ALIVE")) << sink.data;
}

TEST(SshShellPeer, FailuresLeaveTheClientIdle) {
  auto& f = SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error;
  SshShellClient client;
  std::string error;

  SshConfig proxy = shell_config(f);
  proxy.proxy_kind = ProxyKind::Http;
  proxy.proxy_host = "127.0.0.1";
  proxy.proxy_port = 3128;
  EXPECT_FALSE(client.connect(proxy, error));
  EXPECT_EQ(error, "Proxy / jump-host connections are not supported in this build yet");

  SshConfig wrong = shell_config(f);
  wrong.private_key_path = f.other_key_path;
  EXPECT_FALSE(client.connect(wrong, error));
  EXPECT_EQ(error.rfind("Public key authentication failed: ", 0), 0u) << error;
  EXPECT_EQ(client.state(), SshShellState::Idle);

  SshConfig strict = shell_config(f);
  strict.known_hosts_path = f.temp_dir + "/no_such_known_hosts";
  strict.host_key_policy = HostKeyPolicy::Strict;
  EXPECT_FALSE(client.connect(strict, error));
  EXPECT_NE(error.find("is not in known_hosts (strict policy; "), std::string::npos) << error;

  // Still usable afterwards.
  ASSERT_TRUE(client.connect(shell_config(f), error)) << error;
  EXPECT_EQ(client.connection_number(), 1u);
}

TEST(SshShellPeer, StalledServerTimesOutAnInputWrite) {
  // A server that stops reading: the write gives up after 5 s without
  // progress and the reader reports why the connection ended.
  SshdFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  Sink sink;
  SshShellClient client;
  sink.attach(client);
  std::string error;
  ASSERT_TRUE(client.connect(shell_config(f), error)) << error;
  ASSERT_TRUE(type(client, "echo U''P\n"));
  ASSERT_TRUE(sink.wait_for("UP"));
  qmtest::StoppedProcesses stopped(f.pid);
  ASSERT_FALSE(stopped.pids.empty());
  const std::string big(64 << 20, 'x');
  EXPECT_FALSE(type(client, big));
  ASSERT_TRUE(sink.wait_closed());
  {
    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_EQ(sink.closed,
              std::vector<std::string>{
                  "input write timed out; remote may have received part of the input"});
  }
  EXPECT_EQ(client.state(), SshShellState::Idle);
  EXPECT_FALSE(type(client, "x"));
  client.close();  // never waits for the stopped peer
}

// The whole program stopped in the middle of a connect, as a closed lid stops
// it, for longer than a step's time-out, while the server answered: once
// awake the connect goes on and the shell comes up. A sleep the server never
// saw is no time-out.
TEST(SshShellPeer, AConnectTheProgramSleptThroughGoesOn) {
  using namespace std::chrono_literals;
  SshdFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  Sink sink;
  SshShellClient client;
  sink.attach(client);
  std::string error;
  std::atomic<bool> connected{false}, ended{false};
  // The server takes the connection only once it goes on again, so the
  // connect waits in its handshake when the program stops; the handshake,
  // the log-in and the shell then take many more round trips after it wakes.
  ASSERT_EQ(::kill(f.pid, SIGSTOP), 0);
  std::thread connect([&] {
    connected = client.connect(shell_config(f), error);
    ended = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ended.load()) << "the connect did not wait for the stopped server";
  const pid_t self = ::getpid();
  const pid_t server = f.pid;
  const pid_t waker = ::fork();
  if (waker == 0) {
    // Asleep 11 s in all, past the 10 s of a step; the server goes on first.
    const timespec server_after{10, 500000000}, self_after{0, 500000000};
    ::nanosleep(&server_after, nullptr);
    ::kill(server, SIGCONT);
    ::nanosleep(&self_after, nullptr);
    ::kill(self, SIGCONT);
    ::_exit(0);
  }
  if (waker > 0) {
    ::kill(self, SIGSTOP);
    int status = 0;
    ::waitpid(waker, &status, 0);
  }
  ::kill(f.pid, SIGCONT);
  EXPECT_GT(waker, 0);
  connect.join();
  ASSERT_TRUE(connected.load()) << error << "\n" << f.log();
  ASSERT_TRUE(type(client, "echo A''WAKE\n"));
  EXPECT_TRUE(sink.wait_for("AWAKE"));
  client.close();
}

// How the child of the silent-network test ended.
enum SilentEnd {
  kClosed = 0,
  kNoNetwork = 10,
  kNoServer,
  kNoShell,
  kClosedEarly,
  kNoSilence,
  kOpen,
  kEndedInOrder,
};

const char* silent_end_text(int end) {
  switch (end) {
    case kClosed: return "closed";
    case kNoNetwork: return "no private network (unshare or loopback up failed)";
    case kNoServer: return "sshd did not start in the private network";
    case kNoShell: return "the shell did not come up";
    case kClosedEarly: return "the session closed while the server answered";
    case kNoSilence: return "loopback could not be taken down";
    case kOpen: return "the session still counts as connected after the network went silent";
    case kEndedInOrder: return "the loss reads as a shell that ended, which is not reconnected";
    default: return "child ended otherwise";
  }
}

// In a network of its own: a shell whose host keep-alive is 1 s, then the
// loopback goes down, so every packet of the session vanishes and nothing
// closes it.
int silent_network_child() {
  if (!qmtest::enter_private_network()) return kNoNetwork;
  SshdFixture f;
  if (!f.ok) return kNoServer;
  Sink sink;
  SshShellClient client;
  sink.attach(client);
  SshConfig config = shell_config(f);
  config.keepalive_seconds = 1;
  std::string error;
  if (!client.connect(config, error) || !type(client, "echo S''1\n") || !sink.wait_for("S1"))
    return kNoShell;
  // Several keep-alive intervals of an idle session whose server answers.
  const auto closed = [&] {
    std::lock_guard<std::mutex> l(sink.m);
    return !sink.closed.empty();
  };
  if (qmtest::wait_until(closed, std::chrono::milliseconds(3500))) return kClosedEarly;
  if (!qmtest::set_loopback(false)) return kNoSilence;
  int end = sink.wait_closed() && client.state() == SshShellState::Idle ? kClosed : kOpen;
  {
    std::lock_guard<std::mutex> l(sink.m);
    if (end == kClosed && sink.closed[0] == "remote closed connection") end = kEndedInOrder;
  }
  client.close();
  // The server's side waits on a network that is gone and would outlive the
  // test: stopping sshd ends only its listener.
  for (pid_t p : qmtest::descendants(f.pid)) ::kill(p, SIGKILL);
  return end;
}

// The network under a shell goes silent (a dropped link, a suspended
// laptop): after a few unanswered keep-alive intervals the session ends as a
// lost connection, so the tab can say so and reconnect, instead of looking
// connected while typed input goes nowhere.
TEST(SshShellPeer, ASessionWhoseNetworkWentSilentCloses) {
  const int end = qmtest::exit_code_in_child(silent_network_child);
  EXPECT_EQ(end, kClosed) << silent_end_text(end);
}

TEST(SshShellPeer, CloseFromAnotherThreadCancelsAConnect) {
  // A listener that never speaks keeps the connect in its handshake; a close
  // from another thread ends it at the next retry instead of after 10 s.
  qmtest::LocalPort silent(true);
  ASSERT_GE(silent.fd, 0);
  SshShellClient client;
  SshConfig c;
  c.host = "127.0.0.1";
  c.port = silent.port;
  c.password = "x";
  std::string error;
  int peer = -1;
  std::thread closer([&] {
    // The close comes while the handshake waits on the silent peer: once the
    // client's own banner has arrived, the client waits for the server's.
    pollfd p{silent.fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) == 1) peer = ::accept4(silent.fd, nullptr, nullptr, SOCK_CLOEXEC);
    char banner[64];
    pollfd b{peer, POLLIN, 0};
    if (peer >= 0 && ::poll(&b, 1, 30000) == 1) (void)!::read(peer, banner, sizeof banner);
    client.close();
  });
  EXPECT_FALSE(client.connect(c, error));
  closer.join();
  if (peer >= 0) ::close(peer);
  EXPECT_EQ(error, "SSH handshake failed: SSH operation canceled");
  EXPECT_EQ(client.state(), SshShellState::Idle);
}

}  // namespace

// While a transfer waits on a silent peer the client reports the quiet (with
// no bytes); output still arrives as it is.
TEST(SshShellPeer, QuietTicksReportASilentChannel) {
  auto& f = SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error;
  Sink sink;  // outlives the client, whose reader reports into it
  SshShellClient client;
  sink.attach(client);
  std::string error;
  ASSERT_TRUE(client.connect(shell_config(f), error)) << error << "\n" << f.log();
  ASSERT_TRUE(type(client, "echo Q''1-$((2+2))\n"));
  ASSERT_TRUE(sink.wait_for("Q1-4")) << sink.data;
  {
    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_EQ(sink.quiet, 0);  // none unless asked for
  }
  client.set_quiet_ticks(true);
  const auto ticked = [&] {
    std::lock_guard<std::mutex> l(sink.m);
    return sink.quiet >= 2;
  };
  EXPECT_TRUE(qmtest::wait_until(ticked, std::chrono::seconds(20)));
  client.set_quiet_ticks(false);
  ASSERT_TRUE(type(client, "echo Q''2-$((3+3))\n"));
  EXPECT_TRUE(sink.wait_for("Q2-6")) << sink.data;
  client.close();
}

namespace {

// The threads of this process, by id.
std::set<std::string> own_threads() {
  std::set<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(e.path().filename().string());
  return ids;
}

// How often the given threads have gone to sleep and been woken so far.
long long wake_ups(const std::set<std::string>& ids) {
  long long sum = 0;
  for (const std::string& id : ids) {
    std::ifstream status("/proc/self/task/" + id + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::stoll(line.substr(24));
  }
  return sum;
}

}  // namespace

TEST(SshShellPeer, AQuietChannelLetsItsReaderSleep) {
  auto& f = SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error;
  Sink sink;  // outlives the client, whose reader reports into it
  SshShellClient client;
  sink.attach(client);
  const std::set<std::string> before = own_threads();
  std::string error;
  ASSERT_TRUE(client.connect(shell_config(f), error)) << error << "\n" << f.log();
  ASSERT_TRUE(type(client, "echo Z''1-$((2+5))\n"));
  ASSERT_TRUE(sink.wait_for("Z1-7")) << sink.data;
  std::set<std::string> reader;
  for (const std::string& id : own_threads())
    if (!before.count(id)) reader.insert(id);
  ASSERT_FALSE(reader.empty());

  // A second of silence: a reader that polls wakes a hundred times and more.
  const long long start = wake_ups(reader);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(wake_ups(reader) - start, 25);

  // Asleep, it still hands on the echo of what is typed, and a close ends it.
  ASSERT_TRUE(type(client, "echo Z''2-$((3+5))\n"));
  EXPECT_TRUE(sink.wait_for("Z2-8")) << sink.data;
  client.close();
  EXPECT_EQ(client.state(), SshShellState::Idle);
}
