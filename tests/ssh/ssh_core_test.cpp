// Connectors, the step loop and the small helpers, without an SSH server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "ssh/ssh_auth.h"
#include "ssh/ssh_core.h"
#include "ssh/ssh_shell.h"
#include "ssh/tcp_connect.h"
#include "tests/support/fixture_util.h"
#include "tests/support/wait_until.h"

namespace {

using qmtest::LocalPort;

bool is_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// A loopback listener whose accept queue is full: the kernel drops further
// connection requests, so a connect to it neither completes nor is refused but
// stays pending, like one to a host that never answers.
struct FullListener {
  int listener = -1;
  int filler = -1;
  std::uint16_t port = 0;
  bool ok = false;

  FullListener() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::listen(listener, 0) != 0)
      return;
    port = ntohs(a.sin_port);
    // One connection that is never accepted fills the queue.
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    pollfd p{listener, POLLIN, 0};
    ok = ::poll(&p, 1, 5000) == 1;  // queued on the listener's side too
  }
  ~FullListener() {
    if (filler >= 0) ::close(filler);
    if (listener >= 0) ::close(listener);
  }
  std::string failed(const std::string& last) const {
    return "TCP connect to 127.0.0.1:" + std::to_string(port) + " failed: " + last;
  }
};

TEST(TcpConnect, ConnectsInBlockingModeOrExplainsWhy) {
  LocalPort open(true);
  std::string error;
  int fd = korvel::ssh::tcp_connect("127.0.0.1", open.port, 2000, error);
  ASSERT_GE(fd, 0) << error;
  EXPECT_TRUE(is_blocking(fd));
  EXPECT_TRUE(error.empty());
  ::close(fd);

  LocalPort refused(false);
  EXPECT_EQ(korvel::ssh::tcp_connect("127.0.0.1", refused.port, 2000, error), -1);
  EXPECT_EQ(error, "TCP connect to 127.0.0.1:" + std::to_string(refused.port) +
                       " failed: socket error 111 (Connection refused)");

  EXPECT_EQ(korvel::ssh::tcp_connect("", 22, 2000, error), -1);
  EXPECT_EQ(error.rfind("resolve  failed: ", 0), 0u) << error;

  EXPECT_EQ(korvel::ssh::tcp_ping_ms("", open.port, 2000), -1);
  EXPECT_GE(korvel::ssh::tcp_ping_ms("127.0.0.1", open.port, 2000), 0);
  EXPECT_EQ(korvel::ssh::tcp_ping_ms("127.0.0.1", refused.port, 2000), -1);
}

TEST(TcpConnect, ErrorTexts) {
  EXPECT_EQ(korvel::ssh::socket_error_text(111), "socket error 111 (Connection refused)");
  EXPECT_EQ(korvel::ssh::socket_error_text(-5).rfind("socket error -5 (", 0), 0u);
  errno = ECONNRESET;
  EXPECT_EQ(korvel::ssh::last_socket_error_text(), "socket error 104 (Connection reset by peer)");
  errno = ETIMEDOUT;
  EXPECT_EQ(korvel::ssh::ssh_last_socket_error_text(), "socket error 110 (Connection timed out)");
}

TEST(SshTcpConnect, CancelRefuseAndSuccess) {
  std::string error;
  std::atomic<int> asked{0};
  EXPECT_EQ(korvel::ssh::ssh_tcp_connect("127.0.0.1", 22, 1000, error,
                                         [&] {
                                           ++asked;
                                           return true;
                                         }),
            -1);
  EXPECT_EQ(error, "TCP connect canceled");
  EXPECT_EQ(asked.load(), 1);

  LocalPort refused(false);
  EXPECT_EQ(korvel::ssh::ssh_connect_socket("127.0.0.1", refused.port, 1000, error, {}), -1);
  EXPECT_EQ(error, "TCP connect to 127.0.0.1:" + std::to_string(refused.port) +
                       " failed: socket error 111 (Connection refused)");

  EXPECT_EQ(korvel::ssh::ssh_tcp_connect("", 22, 1000, error, {}), -1);
  EXPECT_EQ(error.rfind("DNS resolution failed: ", 0), 0u) << error;

  LocalPort open(true);
  int fd = korvel::ssh::ssh_tcp_connect("127.0.0.1", open.port, 0, error, {});
  ASSERT_GE(fd, 0) << error;
  EXPECT_TRUE(is_blocking(fd));
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ::getsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &nodelay, &len);
  EXPECT_NE(nodelay, 0);
  ::close(fd);
}

TEST(TcpConnect, PendingConnectsEndWithTheBudget) {
  FullListener pending;
  ASSERT_TRUE(pending.ok);
  std::string error;
  for (int limit : {0, -5, 100}) {
    EXPECT_EQ(korvel::ssh::tcp_connect("127.0.0.1", pending.port, limit, error), -1) << limit;
    EXPECT_EQ(error, pending.failed("connect timed out")) << limit;
  }
  EXPECT_EQ(korvel::ssh::ssh_tcp_connect("127.0.0.1", pending.port, 100, error, {}), -1);
  EXPECT_EQ(error, pending.failed("connect timed out"));
}

// A non-blocking socket whose connect to 127.0.0.1:`port` has begun (-1 when
// no socket could be made); `begun` gets the connect's errno (0: at once).
int begin_connect(std::uint16_t port, int& begun) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  begun = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  return fd;
}

// A connect that completes while the program is stopped (a laptop's closed
// lid) is taken once the program runs again, although its deadline has passed
// on the clock: the stop was no one's silence, and the socket had its answer.
TEST(TcpConnect, AConnectThatFinishedWhileStoppedIsTaken) {
  using namespace std::chrono_literals;
  // Its deadline already spent when the wait begins: the stop fell just
  // before it.
  {
    LocalPort open(true);
    int begun = 0;
    const int fd = begin_connect(open.port, begun);
    ASSERT_GE(fd, 0);
    // Until the kernel has answered, whichever way the connect went.
    pollfd p{fd, POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    std::string error;
    EXPECT_TRUE(korvel::ssh::wait_for_connect(fd, std::chrono::steady_clock::now() - 1s, error, {}))
        << error;
    ::close(fd);
  }
  // Stopped in the middle of the wait; the server makes room for the
  // connection and the kernel completes it during the stop.
  FullListener pending;
  ASSERT_TRUE(pending.ok);
  int begun = 0;
  const int fd = begin_connect(pending.port, begun);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(begun, EINPROGRESS);
  bool stopped = false;
  pid_t waker = -1;
  const auto stop_once = [&] {
    if (stopped) return false;
    stopped = true;
    const pid_t self = ::getpid();
    waker = ::fork();
    if (waker == 0) {
      // Takes the queued connection off the full listener long before the
      // client's first SYN retransmission (1 s), wakes the program at 4 s.
      const timespec room{0, 200 * 1000 * 1000}, rest{3, 800 * 1000 * 1000};
      ::nanosleep(&room, nullptr);
      const int taken = ::accept(pending.listener, nullptr, nullptr);
      ::nanosleep(&rest, nullptr);
      ::kill(self, SIGCONT);
      if (taken >= 0) ::close(taken);
      ::_exit(0);
    }
    if (waker > 0) ::kill(self, SIGSTOP);
    return false;
  };
  std::string error;
  const bool connected = korvel::ssh::wait_for_connect(
      fd, std::chrono::steady_clock::now() + 1000ms, error, stop_once);
  int status = 0;
  ASSERT_GT(waker, 0);
  ::waitpid(waker, &status, 0);
  EXPECT_TRUE(connected) << error;
  ::close(fd);
}

TEST(SshTcpConnect, CancelReadsTheSameWheneverItLands) {
  FullListener pending;
  ASSERT_TRUE(pending.ok);
  // Asked before resolving, before the address, then once per wait slice: a
  // cancel at any of these moments gives one text.
  for (int at : {1, 2, 3, 5}) {
    std::string error;
    std::atomic<int> asked{0};
    EXPECT_EQ(korvel::ssh::ssh_tcp_connect("127.0.0.1", pending.port, 10000, error,
                                           [&] { return ++asked >= at; }),
              -1);
    EXPECT_EQ(error, "TCP connect canceled") << at;
    EXPECT_EQ(asked.load(), at);
  }
}

TEST(SshShellClient, CloseDuringTheTcpConnectCancelsIt) {
  FullListener pending;
  ASSERT_TRUE(pending.ok);
  korvel::ssh::SshShellClient client;
  korvel::core::SshConfig c;
  c.host = "127.0.0.1";
  c.port = pending.port;
  c.password = "x";
  std::string error;
  std::thread closer([&] {
    qmtest::wait_until([&] { return client.state() == korvel::ssh::SshShellState::Connecting; },
                       std::chrono::seconds(5));
    // Before or during the TCP connect: the outcome is the same.
    client.close();
  });
  EXPECT_FALSE(client.connect(c, error));
  closer.join();
  EXPECT_EQ(error, "TCP connect canceled");
  EXPECT_EQ(client.state(), korvel::ssh::SshShellState::Idle);
  client.request_resize(30, 90);  // ignored while not connected
  EXPECT_FALSE(client.write_input(reinterpret_cast<const uint8_t*>("x"), 1));
}

// The connect cancel of a closing window: runs `body` on a thread inside a
// scope of `token`, as the window's connect thread does.
template <typename Body>
std::thread in_scope(korvel::ssh::ConnectCancel& token, Body body) {
  return std::thread([&token, body] {
    const korvel::ssh::ConnectCancelScope scope(token);
    body();
  });
}

// The peer's end of a loopback connection: what it reads once the other side
// has gone (0 for the end of the stream), waiting at most 20 s.
ssize_t read_end(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return -2;
  char c = 0;
  return ::recv(fd, &c, 1, 0);
}

// The next connection of a listener, waiting at most 20 s; -1 without one.
int accept_within(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

TEST(ConnectCancel, CutsTheScopesWaitsAndSocketsOnly) {
  using korvel::ssh::ConnectCancel;
  EXPECT_EQ(korvel::ssh::current_connect_cancel(), nullptr);

  // A connect still pending gives up at once, whichever connector waits; the
  // budgets are far longer than any test runs.
  FullListener pending;
  ASSERT_TRUE(pending.ok);
  for (const bool ssh : {false, true}) {
    ConnectCancel token;
    std::string error;
    std::atomic<bool> started{false};
    int fd = 0;
    std::thread connect = in_scope(token, [&] {
      started = true;
      fd = ssh ? korvel::ssh::ssh_tcp_connect("127.0.0.1", pending.port, 600000, error, {})
               : korvel::ssh::tcp_connect("127.0.0.1", pending.port, 600000, error);
    });
    qmtest::wait_until([&] { return started.load(); }, std::chrono::seconds(5));
    token.cancel();
    connect.join();
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, ssh ? "TCP connect canceled" : pending.failed("connect canceled"));
  }

  // A connected socket that waits for a silent server's first word sees the
  // end of the connection; so does the server, and a later connect of the
  // cancelled scope fails before it reaches the server.
  LocalPort silent(true);
  for (const bool ssh : {false, true}) {
    ConnectCancel token;
    std::string error, later_error;
    std::atomic<int> connected{-2};  // -2 until the connector returned
    ssize_t first_word = 1;
    int later = 0;
    std::thread connect = in_scope(token, [&] {
      const int fd = ssh ? korvel::ssh::ssh_tcp_connect("127.0.0.1", silent.port, 0, error, {})
                         : korvel::ssh::tcp_connect("127.0.0.1", silent.port, 2000, error);
      connected = fd;
      if (fd < 0) return;
      first_word = read_end(fd);
      ::close(fd);
      later = ssh ? korvel::ssh::ssh_tcp_connect("127.0.0.1", silent.port, 0, later_error, {})
                  : korvel::ssh::tcp_connect("127.0.0.1", silent.port, 2000, later_error);
    });
    const int server = accept_within(silent.fd);
    ASSERT_GE(server, 0);
    qmtest::wait_until([&] { return connected.load() != -2; }, std::chrono::seconds(10));
    token.cancel();
    connect.join();
    EXPECT_GE(connected.load(), 0) << error;
    EXPECT_EQ(first_word, 0);
    EXPECT_EQ(read_end(server), 0);
    ::close(server);
    EXPECT_EQ(later, -1);
    EXPECT_EQ(later_error, ssh ? "TCP connect canceled"
                               : "TCP connect to 127.0.0.1:" + std::to_string(silent.port) +
                                     " failed: connect canceled");
    pollfd p{silent.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the later connect reached the server";
  }

  // Without a cancel the scope keeps nothing: a socket its owner closed is
  // closed for the peer once the scope has ended.
  {
    ConnectCancel token;
    std::thread connect = in_scope(token, [&] {
      std::string error;
      const int fd = korvel::ssh::tcp_connect("127.0.0.1", silent.port, 2000, error);
      EXPECT_GE(fd, 0) << error;
      if (fd >= 0) ::close(fd);
    });
    const int server = accept_within(silent.fd);
    ASSERT_GE(server, 0);
    connect.join();
    EXPECT_EQ(read_end(server), 0);
    ::close(server);
  }

  // A cancel cuts only what the scope's connects made: a socket its owner
  // closed meanwhile is cut, not another one that now has the same number. A
  // token works again after a reset.
  ConnectCancel token;
  token.cancel();
  token.reset();
  std::atomic<bool> reused_up{false}, cancelled{false};
  int reused = -1;
  ssize_t sent = 0;
  std::thread connect = in_scope(token, [&] {
    std::string error;
    const int fd = korvel::ssh::tcp_connect("127.0.0.1", silent.port, 2000, error);
    ASSERT_GE(fd, 0) << error;
    ::close(fd);
    reused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(reused, fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(silent.port);
    EXPECT_EQ(::connect(reused, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    reused_up = true;
    qmtest::wait_until([&] { return cancelled.load(); }, std::chrono::seconds(10));
    sent = ::send(reused, "x", 1, MSG_NOSIGNAL);
  });
  const int first = accept_within(silent.fd);
  ASSERT_GE(first, 0);
  qmtest::wait_until([&] { return reused_up.load(); }, std::chrono::seconds(10));
  const int second = accept_within(silent.fd);
  ASSERT_GE(second, 0);
  token.cancel();
  cancelled = true;
  connect.join();
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(read_end(second), 1);
  EXPECT_EQ(read_end(first), 0);
  ::close(first);
  ::close(second);
  ::close(reused);
  EXPECT_EQ(korvel::ssh::current_connect_cancel(), nullptr);
}

TEST(SshRunStep, TimeOutCancelDrainAndFailure) {
  korvel::ssh::ssh_global_init();
  LIBSSH2_SESSION* session = libssh2_session_init();
  ASSERT_NE(session, nullptr);
  std::string error;

  int calls = 0;
  EXPECT_TRUE(korvel::ssh::ssh_run_step(
      {session, -1}, [&] { return ++calls < 3 ? LIBSSH2_ERROR_EAGAIN : 0; }, 1000, error, {}));
  EXPECT_EQ(calls, 3);

  // A step that never finishes: retried until the limit, then drained at most 16 times.
  calls = 0;
  int calls_at_limit = -1;
  std::atomic<bool> stop{false};
  EXPECT_FALSE(korvel::ssh::ssh_run_step(
      {session, -1},
      [&] {
        ++calls;
        return LIBSSH2_ERROR_EAGAIN;
      },
      60, error,
      [&] {
        calls_at_limit = calls;
        return stop.load();
      }));
  EXPECT_EQ(error, "SSH operation timed out");
  EXPECT_GT(calls_at_limit, 0);
  EXPECT_EQ(calls - calls_at_limit, 16);

  calls = 0;
  EXPECT_FALSE(korvel::ssh::ssh_run_step(
      {session, -1},
      [&] {
        ++calls;
        return LIBSSH2_ERROR_EAGAIN;
      },
      10000, error, [&] { return calls >= 5; }));
  EXPECT_EQ(error, "SSH operation canceled");
  EXPECT_EQ(calls, 5 + 16);

  // A failing call reports the library's text.
  EXPECT_FALSE(korvel::ssh::ssh_run_step(
      {session, -1}, [&] { return libssh2_channel_direct_tcpip(session, "x", 1) ? 0 : -1; }, 1000,
      error, {}));
  EXPECT_FALSE(error.empty());

  int sock = -1;
  korvel::ssh::ssh_close_session(sock, session);
  EXPECT_EQ(session, nullptr);
  korvel::ssh::ssh_close_session(sock, session);
  EXPECT_EQ(korvel::ssh::ssh_session_error_text(nullptr), "no SSH session");
}

// The whole program stopped while a step waited (a laptop's lid closed), for
// longer than the step's time-out, and the answer came meanwhile: once awake
// the step takes it. Without an answer it still times out, a time-out of
// running time after it began.
TEST(SshBlockStep, TimeTheProgramWasStoppedIsNoTimeOut) {
  using namespace std::chrono_literals;
  for (const bool answered : {true, false}) {
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    ::fcntl(answer[0], F_SETFL, O_NONBLOCK);
    int rc = 0;
    korvel::ssh::SshStepEnd end = korvel::ssh::SshStepEnd::Cancelled;
    std::thread waiting([&] {
      end = korvel::ssh::ssh_block_step(
          {nullptr, -1},
          [&] {
            char c = 0;
            return ::read(answer[0], &c, 1) == 1 ? 0 : LIBSSH2_ERROR_EAGAIN;
          },
          std::chrono::steady_clock::now() + 1000ms, {}, rc);
    });
    std::this_thread::sleep_for(100ms);
    const pid_t self = ::getpid();
    const pid_t waker = ::fork();
    ASSERT_GE(waker, 0);
    if (waker == 0) {
      const timespec asleep{3, 0};
      ::nanosleep(&asleep, nullptr);
      if (answered) (void)!::write(answer[1], "x", 1);
      ::kill(self, SIGCONT);
      ::_exit(0);
    }
    ::kill(self, SIGSTOP);
    int status = 0;
    ::waitpid(waker, &status, 0);
    const auto woke = std::chrono::steady_clock::now();
    waiting.join();
    EXPECT_EQ(end, answered ? korvel::ssh::SshStepEnd::Returned : korvel::ssh::SshStepEnd::TimedOut)
        << "answered " << answered;
    if (!answered) {
      // The 900 ms left of the time-out when the program stopped.
      EXPECT_GE(std::chrono::steady_clock::now() - woke, 700ms);
    }
    ::close(answer[0]);
    ::close(answer[1]);
  }
}

// A step that waits out its deadline waits, also through the deadline's last
// millisecond: no burst of calls that return at once before it ends.
TEST(SshBlockStep, WaitsOutTheDeadlineWithoutSpinning) {
  korvel::ssh::ssh_global_init();
  LIBSSH2_SESSION* session = libssh2_session_init();
  ASSERT_NE(session, nullptr);
  for (int round = 0; round < 5; ++round) {
    int calls = 0, rc = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(20) + std::chrono::microseconds(500);
    EXPECT_EQ(korvel::ssh::ssh_block_step(
                  {session, -1},
                  [&] {
                    ++calls;
                    return LIBSSH2_ERROR_EAGAIN;
                  },
                  deadline, {}, rc),
              korvel::ssh::SshStepEnd::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    // One call per pause of kSshStepRetryMs, and one more to spare.
    EXPECT_LE(calls, 20 / korvel::ssh::kSshStepRetryMs + 2) << "round " << round;
  }
  int sock = -1;
  korvel::ssh::ssh_close_session(sock, session);
}

TEST(SshAuth, AppendAuthError) {
  std::string list;
  korvel::ssh::append_auth_error(list, "a");
  EXPECT_EQ(list, "a");
  korvel::ssh::append_auth_error(list, "b");
  EXPECT_EQ(list, "a; b");
}

}  // namespace
