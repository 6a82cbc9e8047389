// The socket layer's small helpers.

#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net_socket.h"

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

}  // namespace
