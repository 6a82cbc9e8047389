#include "platform/net_socket.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace korvel::platform {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool is_transient_socket_error() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

void shutdown_and_close(int& fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  fd = -1;
}

std::string resolver_error_text(int code) {
  if (code == EAI_SYSTEM) return std::strerror(errno);
  const char* text = ::gai_strerror(code);
  return text ? text : "unknown resolver error";
}

}  // namespace korvel::platform
