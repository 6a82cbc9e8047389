#pragma once
// A scripted RFB server on a loopback port, for what no real server sends
// (oversized sizes, unknown encodings, a half-closed connection). The script
// runs on a thread of its own with the accepted socket; the destructor joins
// it after the client side has gone.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "tests/remote_desktop/rfb_test_util.h"
#include "tests/support/fixture_util.h"

namespace qmtest {

struct RfbPeerSocket {
  int fd = -1;

  bool send(const std::string& bytes) const {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Exactly n bytes within 10 seconds, else what arrived so far.
  std::string read(std::size_t n) const {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Everything until the client closes (or 10 quiet seconds).
  std::string read_to_end() const {
    std::string out;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // The server side of a 3.8 handshake with None up to the client's first
  // update request; false when the client did not answer as expected.
  bool handshake(unsigned width, unsigned height, std::uint32_t name_length = 4) const {
    if (!send("RFB 003.008\n") || read(12) != "RFB 003.008\n") return false;
    if (!send(u8(1) + u8(1)) || read(1) != u8(1)) return false;
    if (!send(u32(0)) || read(1) != u8(1)) return false;
    if (!send(server_init(width, height, name_length))) return false;
    return read(20 + 24 + 10).size() == 54;
  }
};

class RfbPeer {
 public:
  explicit RfbPeer(std::function<void(const RfbPeerSocket&)> script)
      : thread_([this, script] {
          const int fd = ::accept(listener_.fd, nullptr, nullptr);
          if (fd < 0) return;
          script(RfbPeerSocket{fd});
          ::close(fd);
        }) {}
  ~RfbPeer() {
    // A script that never got its client is woken by closing the listener.
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port; }

 private:
  LocalPort listener_{true};
  std::thread thread_;
};

}  // namespace qmtest
