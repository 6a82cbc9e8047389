/*
 * Opens TCP connections within a time budget and lets another thread cut them off. tcp_connect
 * resolves the host, tries the addresses in list order on non-blocking sockets, and returns the
 * first one that connects, switched back to blocking mode. A ConnectCancelScope placed on the
 * connecting thread makes its token visible to tcp_connect through a thread-local pointer. The
 * token is polled while a connect is pending, and it then holds a duplicate of the connected
 * descriptor, so a later cancel can still shut that socket down until the scope ends.
 */
#include "ssh/tcp_connect.h"

#include "app/core/text_util.h"
#include "platform/net_socket.h"
#include "platform/stopped_time.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace korvel::ssh {

namespace {

using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count() /
         1000000;
}

// Rounds toward zero, so 0 can mean that up to a millisecond is left; wait_for_connect therefore
// compares the clock with the deadline itself before it reports a time-out.
long long ms_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// An empty function means that nobody can cancel, which is what tcp_connect passes when no scope
// is active.
bool cancelled(const std::function<bool()>& cancel) { return cancel && cancel(); }

thread_local ConnectCancel* t_connect_cancel = nullptr;

}  // namespace

// shutdown acts on the connection and not on one descriptor, so cutting the duplicate also ends
// reads and writes on the descriptor the caller holds. The lock is kept throughout, so release
// cannot close these numbers while they are in use here.
void ConnectCancel::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  for (const int fd : held_) ::shutdown(fd, SHUT_RDWR);
}

bool ConnectCancel::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

void ConnectCancel::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = false;
}

// The flag is tested and the duplicate stored under one lock: a cancel either came earlier and is
// refused here, or comes later and finds the socket in held_. On false the caller still owns fd
// and has to close it.
bool ConnectCancel::adopt(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return false;
  // Without a duplicate the socket cannot be cut from here; its connect then
  // ends by its own time-outs, as before.
  const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (held >= 0) held_.push_back(held);
  return true;
}

// Closes only the duplicates; the connection lives on through the caller's own descriptor. The
// list is emptied under the lock, so a concurrent cancel sees either open descriptors or none.
void ConnectCancel::release() {
  std::vector<int> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held.swap(held_);
  }
  for (const int fd : held) ::close(fd);
}

// Remembers the outer token, so scopes can nest on one thread. The destructor must run on the same
// thread, since it restores that thread's pointer.
ConnectCancelScope::ConnectCancelScope(ConnectCancel& token)
    : token_(token), previous_(t_connect_cancel) {
  t_connect_cancel = &token;
}

ConnectCancelScope::~ConnectCancelScope() {
  t_connect_cancel = previous_;
  token_.release();
}

ConnectCancel* current_connect_cancel() { return t_connect_cancel; }

void watch_for_silent_drop(int fd, int interval_seconds) {
  if (fd < 0 || interval_seconds <= 0) return;
  // Unanswered probes before the connection counts as lost (as OpenSSH's
  // ServerAliveCountMax), and the kernel's largest interval.
  constexpr int kProbes = 3;
  constexpr int kMaxIntervalSeconds = 32767;
  const int interval = std::min(interval_seconds, kMaxIntervalSeconds);
  const int one = 1, probes = kProbes;
  // With an interval of 30, probes go out after 30, 60 and 90 silent seconds and the link is given
  // up at 120, hence interval * (3 + 1) * 1000 = 120000 ms. The user time-out applies the same
  // limit to sent data that stays unacknowledged. At the largest interval the product is
  // 131068000, which still fits an int.
  const int give_up_ms = interval * (probes + 1) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &give_up_ms, sizeof give_up_ms);
}

bool set_socket_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// "[::1]" becomes "::1", the form getaddrinfo expects. "[]" and text with a further bracket
// inside, such as "[a]b]", come back unchanged.
std::string unbracketed_host(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
      host.find_first_of("[]", 1) == host.size() - 1)
    return host.substr(1, host.size() - 2);
  return host;
}

// On success the caller owns the list and frees it with freeaddrinfo; on failure the result is
// null and reason is set.
addrinfo* resolve_tcp_addresses(const std::string& host, const std::string& port,
                                std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(unbracketed_host(host).c_str(), port.c_str(), &hints, &list);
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
    error = last_socket_error_text();
    return kInvalidSocket;
  }
  if (!set_socket_nonblocking(fd, true)) {
    // The text is taken before close, which may overwrite errno.
    error = last_socket_error_text();
    ::close(fd);
    return kInvalidSocket;
  }
  return fd;
}

std::string socket_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return "socket error " + std::to_string(code) + " (" + (text ? text : "unknown") + ")";
}

std::string last_socket_error_text() { return socket_error_text(errno); }

bool wait_for_connect(int fd, Clock::time_point deadline, std::string& error,
                      const std::function<bool()>& cancel) {
  // Time the program did not run moves the deadline out; and the socket is
  // asked before a spent deadline is believed, so a connect that finished
  // while the program was stopped is taken, not reported as timed out.
  platform::StoppedTime turns;
  for (;;) {
    if (cancelled(cancel)) {
      error = kConnectCanceled;
      return false;
    }
    deadline += turns.next_turn();
    // Short slices bound how late a cancel is noticed. A spent deadline gives a slice of 0, so
    // poll still asks the socket once without waiting.
    const int slice =
        static_cast<int>(std::clamp<long long>(ms_until(deadline), 0, kConnectSliceMs));
    turns.will_wait(std::chrono::milliseconds(slice));
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, slice);
    if (n == 0 || (n < 0 && errno == EINTR)) {
      if (Clock::now() >= deadline) {
        error = "connect timed out";
        return false;
      }
      continue;
    }
    if (n < 0) {
      error = last_socket_error_text();
      return false;
    }
    // A refused connect makes the socket ready as well, so only SO_ERROR tells success from
    // failure.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      error = last_socket_error_text();
      return false;
    }
    if (so_error == 0) return true;
    error = socket_error_text(so_error);
    return false;
  }
}

// Returns a connected, blocking socket that the caller owns, or kInvalidSocket with the latest
// failure in last. The deadline is shared by the whole list, so a slow first address leaves less
// time for the others.
int connect_first_address(const addrinfo* list, Clock::time_point deadline, ConnectBudget budget,
                          const std::function<bool()>& cancel, std::string& last) {
  const bool stop_when_spent = budget == ConnectBudget::StopWhenSpent;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (stop_when_spent) {
      if (cancelled(cancel)) {
        last = kConnectCanceled;
        break;
      }
      if (Clock::now() >= deadline) {
        last = "connect timed out";
        break;
      }
    }
    const int fd = open_nonblocking_socket(ai, last);
    if (fd == kInvalidSocket) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      const bool pending = errno == EINPROGRESS || errno == EAGAIN;
      if (!pending) last = last_socket_error_text();
      // A spent budget still allows the immediate attempt above, nothing more.
      if (!pending || !wait_for_connect(fd, deadline, last, cancel)) {
        ::close(fd);
        continue;
      }
    }
    // A connect that succeeds at once never enters wait_for_connect, so the cancel is checked
    // again here.
    if (stop_when_spent && cancelled(cancel)) {
      last = kConnectCanceled;
      ::close(fd);
      continue;
    }
    if (!set_socket_nonblocking(fd, false)) {
      last = last_socket_error_text();
      ::close(fd);
      continue;
    }
    return fd;
  }
  return kInvalidSocket;
}

int tcp_connect(const std::string& host, std::uint16_t port, int timeout_ms, std::string& error) {
  platform::ignore_sigpipe_once();
  const std::string port_text = std::to_string(port);
  ConnectCancel* const scope = current_connect_cancel();
  // Checked before resolution because getaddrinfo may block for long and does not look at the
  // token.
  if (scope && scope->cancelled()) {
    error = "TCP connect to " + core::host_and_port(host, port) + " failed: " + kConnectCanceled;
    return kInvalidSocket;
  }
  std::string reason;
  addrinfo* list = resolve_tcp_addresses(host, port_text, reason);
  if (!list) {
    error = "resolve " + host + " failed: " + reason;
    return kInvalidSocket;
  }
  // One budget for every address, counted from the end of resolution.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string last = "no address";
  std::function<bool()> cancel;
  if (scope) cancel = [scope] { return scope->cancelled(); };
  int fd = connect_first_address(list, deadline, ConnectBudget::TryEveryAddress, cancel, last);
  ::freeaddrinfo(list);
  // Closes the gap between the last poll of the token and the hand-over: a cancel in that moment
  // makes adopt refuse the socket.
  if (fd != kInvalidSocket && scope && !scope->adopt(fd)) {
    ::close(fd);
    fd = kInvalidSocket;
    last = kConnectCanceled;
  }
  if (fd == kInvalidSocket)
    error = "TCP connect to " + core::host_and_port(host, port) + " failed: " + last;
  return fd;
}

// The result includes name resolution and is cut to whole milliseconds, so 0 is a valid fast
// answer and -1 means failure.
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

}  // namespace korvel::ssh
