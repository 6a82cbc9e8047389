/*
 * Sends on, probes and closes sockets with plain POSIX calls and judges failures by errno. The
 * send loop tries first and polls only when the buffer is full; the transient-error test separates
 * a retry from a lost connection. Errno belongs to the thread, so it must be read before another
 * call changes it.
 */
#include "platform/net_socket.h"

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/stopped_time.h"

namespace korvel::platform {

namespace {

constexpr int kSendWaitSliceMs = 100;

}  // namespace

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool is_transient_socket_error() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

bool send_all_with_stall_limit(int fd, const void* bytes, std::size_t count, int stall_ms) {
  const auto* data = static_cast<const char*>(bytes);
  std::size_t sent = 0;
  // Waits in short slices, so that a stopped program's time is told from the
  // peer's silence to within a slice.
  StallLimit stall{std::chrono::milliseconds(stall_ms)};
  while (sent < count) {
    const ssize_t n = ::send(fd, data + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      stall.progress();
      continue;
    }
    if (n == 0 || !is_transient_socket_error()) return false;
    if (errno == EINTR) continue;
    if (stall.passed()) return false;
    pollfd p{fd, POLLOUT, 0};
    const auto wait = stall.wait_slice(std::chrono::milliseconds(kSendWaitSliceMs));
    // Poll's result only rules out hard errors: whether ready or timed out, the loop sends again
    // and that call decides.
    if (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

bool peer_closed(int fd) {
  char byte = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // An open connection with no data gives EAGAIN and counts as open; other errors, such as
    // ECONNRESET, count as closed.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

void shutdown_and_close(int& fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  fd = -1;
}

std::string resolver_error_text(int code) {
  // Call this before anything else can overwrite the errno that getaddrinfo left.
  if (code == EAI_SYSTEM) return std::strerror(errno);
  const char* text = ::gai_strerror(code);
  return text ? text : "unknown resolver error";
}

}  // namespace korvel::platform
