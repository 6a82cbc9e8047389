// The socket layer's small helpers, and a send that a stopped program
// slept through.

#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/net_socket.h"
#include "tests/support/stopped_process.h"
#include "tests/support/wait_until.h"

namespace {

using namespace korvel::platform;

TEST(NetSocket, TransientErrorsAreTheRetryableOnes) {
  const struct {
    int code;
    bool transient;
  } cases[] = {{EAGAIN, true},      {EWOULDBLOCK, true}, {EINTR, true}, {EPIPE, false},
               {ECONNRESET, false}, {EBADF, false},      {0, false}};
  for (const auto& c : cases) {
    errno = c.code;
    EXPECT_EQ(is_transient_socket_error(), c.transient) << c.code;
    EXPECT_EQ(errno, c.code) << "the test changes nothing";
  }
}

TEST(NetSocket, StartupIgnoresSigpipeSoAWriteToAClosedPeerFails) {
  ignore_sigpipe_once();
  ignore_sigpipe_once();
  struct sigaction sa {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  errno = 0;
  EXPECT_EQ(::write(sv[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(sv[0]);
}

TEST(NetSocket, ShutdownAndCloseEndsThePeerAndResetsTheDescriptor) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int fd = sv[0];
  shutdown_and_close(fd);
  EXPECT_EQ(fd, -1);
  char c;
  EXPECT_EQ(::read(sv[1], &c, 1), 0);
  shutdown_and_close(fd);  // harmless on -1
  EXPECT_EQ(fd, -1);
  ::close(sv[1]);
}

TEST(NetSocket, ResolverErrorText) {
  EXPECT_EQ(resolver_error_text(EAI_NONAME), ::gai_strerror(EAI_NONAME));
  errno = ENOMEM;
  EXPECT_EQ(resolver_error_text(EAI_SYSTEM), "Cannot allocate memory");
}

// The whole program stopped while a send waited for room (a laptop's lid
// closed), for longer than the send's stall limit: a peer that reads once the
// program runs again takes every byte. A peer that never reads still stalls
// the send, after the limit's time left of running time.
TEST(NetSocket, TimeTheProgramWasStoppedIsNoStall) {
  using namespace std::chrono_literals;
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "the peer reads" : "the peer never reads");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::size_t full = 0;
    char chunk[4096] = {};
    for (ssize_t n; (n = ::send(sv[0], chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
      full += static_cast<std::size_t>(n);
    const std::string more(64 * 1024, 'm');
    std::atomic<bool> started{false};
    bool sent = !reads;
    std::thread sender([&] {
      started = true;
      sent = send_all_with_stall_limit(sv[0], more.data(), more.size(), 2000);
    });
    ASSERT_TRUE(qmtest::wait_until([&] { return started.load(); }, 20s));
    std::this_thread::sleep_for(100ms);  // into its wait for room
    std::chrono::steady_clock::time_point woke;
    {
      const int peer = sv[1];
      const std::size_t total = full + more.size();
      qmtest::StoppedForAWhile stop(3000ms, [&] {
        if (reads) qmtest::read_late(peer, total, 300);
      });
      ASSERT_GT(stop.waker, 0);
      woke = std::chrono::steady_clock::now();
    }
    sender.join();
    EXPECT_EQ(sent, reads);
    // About 1.9 s of the limit were left when the program stopped.
    if (!reads) { EXPECT_GE(std::chrono::steady_clock::now() - woke, 1500ms); }
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

}  // namespace
