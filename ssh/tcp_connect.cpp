#include "ssh/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count() / 1000000;
}

// The process-wide start-up of the socket layer: on this platform only SIGPIPE,
// so that a write to a closed peer reports an error instead of ending us.
void socket_startup() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

bool set_socket_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

addrinfo* resolve_tcp_addresses(const std::string& host, const std::string& port, std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0 || !list) {
    reason = rc == EAI_SYSTEM ? std::string(std::strerror(errno))
                              : std::string(rc != 0 ? ::gai_strerror(rc) : "no address");
    if (list) ::freeaddrinfo(list);
    return nullptr;
  }
  return list;
}

int open_nonblocking_socket(const addrinfo* address, std::string& error) {
  int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
  if (fd < 0) {
    error = last_winsock_error_text();
    return kInvalidSocket;
  }
  if (!set_socket_nonblocking(fd, true)) {
    error = last_winsock_error_text();
    ::close(fd);
    return kInvalidSocket;
  }
  return fd;
}

std::string winsock_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return "socket error " + std::to_string(code) + " (" + (text ? text : "unknown") + ")";
}

std::string last_winsock_error_text() { return winsock_error_text(errno); }

int tcp_connect(const std::string& host, std::uint16_t port, int timeout_ms, std::string& error) {
  socket_startup();
  const std::string port_text = std::to_string(port);
  std::string reason;
  addrinfo* list = resolve_tcp_addresses(host, port_text, reason);
  if (!list) {
    error = "resolve " + host + " failed: " + reason;
    return kInvalidSocket;
  }
  const auto start = Clock::now();
  std::string last = "no address";
  int result = kInvalidSocket;
  for (addrinfo* ai = list; ai && result == kInvalidSocket; ai = ai->ai_next) {
    int fd = open_nonblocking_socket(ai, last);
    if (fd == kInvalidSocket) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      set_socket_nonblocking(fd, false);
      result = fd;
      break;
    }
    if (errno != EINPROGRESS && errno != EAGAIN) {
      last = last_winsock_error_text();
      ::close(fd);
      continue;
    }
    long long left = timeout_ms - elapsed_ms(start);
    if (left <= 0) {
      last = "connect timed out";
      ::close(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      left = timeout_ms - elapsed_ms(start);
      n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
      if (so_error == 0) {
        set_socket_nonblocking(fd, false);
        result = fd;
        break;
      }
      last = winsock_error_text(so_error);
    } else if (n == 0) {
      last = "connect timed out";
    } else {
      last = last_winsock_error_text();
    }
    ::close(fd);
  }
  ::freeaddrinfo(list);
  if (result == kInvalidSocket) error = "TCP connect to " + host + ":" + port_text + " failed: " + last;
  return result;
}

int tcp_ping_ms(const std::string& host, std::uint16_t port, int timeout_ms) {
  if (host.empty()) return -1;
  const auto start = Clock::now();
  std::string message;
  int fd = tcp_connect(host, port, timeout_ms, message);
  if (fd == kInvalidSocket) return -1;
  long long ms = elapsed_ms(start);
  ::close(fd);
  return static_cast<int>(ms);
}

}  // namespace korvel
