// LocalPort checks its own set-up with gtest; it lives apart from the rest of
// fixture_util so that programs without gtest can still use the fixtures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fixture_util.h"

namespace qmtest {

LocalPort::LocalPort(bool listening) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  port = ntohs(a.sin_port);
  if (listening) {
    EXPECT_EQ(::listen(fd, 8), 0);
  } else {
    ::close(fd);  // the port now refuses
    fd = -1;
  }
}

LocalPort::~LocalPort() {
  if (fd >= 0) ::close(fd);
}

}  // namespace qmtest
