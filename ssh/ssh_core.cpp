/*
 * Opens, drives and closes SSH connections over libssh2. ssh_open_session runs the stages in
 * order: TCP connect, session set-up with cipher and host-key preferences, handshake, host-key
 * check, login. ssh_block_step repeats a non-blocking call while it would block, watching the
 * cancel test and the deadline, and ssh_run_step_outcome turns its ending into a result and an
 * error text. After an interrupted step the session is cut from its socket, so that finishing and
 * freeing it cannot wait on the peer. SshConnection owns the resulting pair.
 */
#include "ssh/ssh_core.h"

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
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "app/core/text_util.h"
#include "platform/stopped_time.h"
#include "ssh/known_hosts.h"
#include "ssh/ssh_auth.h"

namespace korvel::ssh {

using core::SshConfig;

namespace {

using Clock = std::chrono::steady_clock;

// Calling an empty std::function throws, so that case is tested first and counts as not cancelled.
bool cancelled(const SshCancel& cancel) { return cancel && cancel(); }

// Rounded up: a wait of the rounded-down time ends before the deadline, and
// the loop then waits 0 ms again and again through the last millisecond (a
// connected shell's reader did that every 10 ms, a tenth of a core).
long long ms_until(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

}  // namespace

void ssh_global_init() {
  // call_once makes other threads wait until the library is ready. Ignoring SIGPIPE makes a write
  // to a closed peer fail with EPIPE instead of ending the process.
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    libssh2_init(0);
  });
}

std::string ssh_last_socket_error_text() { return last_socket_error_text(); }

int ssh_connect_socket(const std::string& host, std::uint16_t port, int timeout_ms,
                       std::string& error, const SshCancel& cancel) {
  ssh_global_init();
  return ssh_tcp_connect(host, port, timeout_ms, error, cancel);
}

bool ssh_wait_connect(int sock, int timeout_ms, std::string& error, const SshCancel& cancel) {
  return wait_for_connect(sock, Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0)),
                          error, cancel);
}

int ssh_tcp_connect(const std::string& host, std::uint16_t port, int timeout_ms, std::string& error,
                    const SshCancel& own_cancel) {
  // The thread's connect cancel (a closing window) ends this connect as well.
  ConnectCancel* const scope = current_connect_cancel();
  // The combined test holds own_cancel by reference, so it must not be kept past this call.
  const SshCancel cancel =
      scope
          ? SshCancel([scope, &own_cancel] { return scope->cancelled() || cancelled(own_cancel); })
          : own_cancel;
  if (cancelled(cancel)) {
    error = "TCP connect canceled";
    return kInvalidSocket;
  }
  const std::string port_text = std::to_string(port);
  std::string reason;
  addrinfo* list = resolve_tcp_addresses(host, port_text, reason);
  if (!list) {
    error = "DNS resolution failed: " + reason;
    return kInvalidSocket;
  }
  // The clock starts after the name lookup, so a slow resolver uses up none of this limit, and one
  // deadline covers the whole address list.
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms < 1 ? kSshConnectTimeoutMs : timeout_ms);
  std::string last;
  const int fd = connect_first_address(list, deadline, ConnectBudget::StopWhenSpent, cancel, last);
  ::freeaddrinfo(list);
  if (fd == kInvalidSocket) {
    // A cancel reads the same whenever it lands (before the lookup, between
    // addresses or while a connect hangs): it is no failure of the address.
    if (last == kConnectCanceled) error = "TCP connect canceled";
    else
      error = "TCP connect to " + core::host_and_port(host, port) +
              " failed: " + (last.empty() ? "unknown error" : last);
    return kInvalidSocket;
  }
  // A socket that is not adopted stays this function's to close, and the connect is reported as
  // canceled although it succeeded.
  if (scope && !scope->adopt(fd)) {
    ::close(fd);
    error = "TCP connect canceled";
    return kInvalidSocket;
  }
  // Results are not checked, as these options only tune the connection; the system may grant
  // smaller buffers than asked.
  int one = 1;
  int buf = kSshSocketBufferBytes;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  return fd;
}

void ssh_set_cipher_prefs(LIBSSH2_SESSION* session) {
  // Fastest authenticated ciphers first where the library has them; libssh2
  // must never be handed a name it does not know (it mishandles the list then).
  static const char* const kWanted[] = {"aes128-gcm@openssh.com",
                                        "aes256-gcm@openssh.com",
                                        "chacha20-poly1305@openssh.com",
                                        "aes128-ctr",
                                        "aes192-ctr",
                                        "aes256-ctr"};
  const char** algs = nullptr;
  int n = libssh2_session_supported_algs(session, LIBSSH2_METHOD_CRYPT_CS, &algs);
  if (n <= 0 || !algs) return;
  std::string prefs;
  // The outer loop sets the order: a library that lists aes256-ctr before aes128-ctr still gives
  // "aes128-ctr,aes256-ctr".
  for (const char* want : kWanted) {
    for (int i = 0; i < n; ++i) {
      if (algs[i] && std::strcmp(algs[i], want) == 0) {
        if (!prefs.empty()) prefs += ",";
        prefs += want;
        break;
      }
    }
  }
  // The library allocated the array, so it goes back through libssh2_free, ahead of both exits
  // below.
  libssh2_free(session, algs);
  if (prefs.empty()) return;
  libssh2_session_method_pref(session, LIBSSH2_METHOD_CRYPT_CS, prefs.c_str());
  libssh2_session_method_pref(session, LIBSSH2_METHOD_CRYPT_SC, prefs.c_str());
}

// The captures are plain values, so the step can be called again after this returns, as long as
// the session and socket still exist.
SshStep ssh_step_handshake(LIBSSH2_SESSION* session, int sock) {
  return [session, sock] { return libssh2_session_handshake(session, sock); };
}

SshStepEnd ssh_block_step(const SshLink& link, const SshStep& step, Clock::time_point deadline,
                          const SshCancel& cancel, int& rc, Clock::duration* stopped) {
  // The mutex covers one library call at a time and is free during poll and sleep, so other
  // threads can use the session while this one waits.
  auto locked = [&link](auto&& call) {
    if (!link.lock) return call();
    std::lock_guard<std::mutex> hold(*link.lock);
    return call();
  };
  // Time the program did not run is no one's silence: wherever in a turn the
  // stop fell, the deadline moves out by it.
  platform::StoppedTime turns;
  // Cancel and deadline are tested before the call, so a deadline already past ends the loop
  // without a first attempt. Unless the ending is Returned, rc holds no final answer, just the
  // last EAGAIN or the caller's initial value.
  for (;;) {
    if (cancelled(cancel)) return SshStepEnd::Cancelled;
    const Clock::duration over = turns.next_turn();
    deadline += over;
    if (stopped) *stopped += over;
    if (turns.turn_start() >= deadline) return SshStepEnd::TimedOut;
    rc = locked(step);
    if (rc != LIBSSH2_ERROR_EAGAIN) return SshStepEnd::Returned;
    // The step itself may run past the deadline, and a negative value would make poll wait without
    // limit.
    const long long left = std::max<long long>(ms_until(deadline), 0);
    const int dirs =
        link.session && link.socket != kInvalidSocket
            ? locked([&link] { return libssh2_session_block_directions(link.session); })
            : 0;
    short events = 0;
    if (dirs & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
    if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
    if (events == 0) {
      // Nothing to wait on: a short pause keeps the loop from spinning.
      const auto pause = std::chrono::milliseconds(std::min<long long>(kSshStepRetryMs, left));
      turns.will_wait(pause);
      std::this_thread::sleep_for(pause);
      continue;
    }
    pollfd p{link.socket, events, 0};
    const long long wait_ms = std::min<long long>(left, kSshConnectSliceMs);
    turns.will_wait(std::chrono::milliseconds(wait_ms));
    const int n = ::poll(&p, 1, static_cast<int>(wait_ms));
    // The returned events are not examined: readiness, a hang-up, an elapsed slice and EINTR all
    // lead to another turn, where the step itself meets the socket's state.
    if (n < 0 && errno != EINTR) return SshStepEnd::WaitFailed;
  }
}

void ssh_drain_step(const SshStep& step) {
  // There is no wait between calls and their number is fixed, so a step that keeps answering
  // EAGAIN cannot hold up the caller.
  for (int i = 0; i < kSshDrainCalls; ++i)
    if (step() != LIBSSH2_ERROR_EAGAIN) break;
}

SshStepOutcome ssh_run_step_outcome(const SshLink& link, const SshStep& step, int timeout_ms,
                                    std::string& error, const SshCancel& cancel) {
  if (timeout_ms < 1) timeout_ms = kSshStepTimeoutMs;
  int rc = 0;
  const SshStepEnd end =
      ssh_block_step(link, step, Clock::now() + std::chrono::milliseconds(timeout_ms), cancel, rc);
  if (end == SshStepEnd::Returned) {
    if (rc == 0) return SshStepOutcome::Done;
    error = ssh_last_error_text(link.session);
    return SshStepOutcome::Failed;
  }
  // Taken before detaching and draining, which may overwrite errno.
  const std::string ending = end == SshStepEnd::Cancelled  ? std::string("SSH operation canceled")
                             : end == SshStepEnd::TimedOut ? std::string("SSH operation timed out")
                                                           : ssh_last_socket_error_text();
  // Finish the interrupted operation against the discarding callbacks so the
  // session can be freed without touching the network.
  ssh_detach_io(link.session);
  ssh_drain_step(step);
  error = ending;
  // A failed poll ends here too, so Interrupted also covers a socket that could not be waited on.
  return SshStepOutcome::Interrupted;
}

bool ssh_run_step(const SshLink& link, const SshStep& step, int timeout_ms, std::string& error,
                  const SshCancel& cancel) {
  return ssh_run_step_outcome(link, step, timeout_ms, error, cancel) == SshStepOutcome::Done;
}

LIBSSH2_SEND_FUNC(ssh_send_discard) {
  (void)socket;
  (void)buffer;
  (void)flags;
  (void)abstract;
  // Claiming the full length lets libssh2 count the data as sent and move on.
  return static_cast<ssize_t>(length);
}

LIBSSH2_RECV_FUNC(ssh_recv_fail) {
  (void)socket;
  (void)buffer;
  (void)length;
  (void)flags;
  (void)abstract;
  // A hard error rather than a would-block answer, so an operation waiting for the peer fails
  // instead of asking to be called again.
  return -1;
}

void ssh_detach_io(LIBSSH2_SESSION* session) {
  if (!session) return;
  libssh2_session_set_blocking(session, 0);
  libssh2_session_callback_set(session, LIBSSH2_CALLBACK_SEND,
                               reinterpret_cast<void*>(&ssh_send_discard));
  libssh2_session_callback_set(session, LIBSSH2_CALLBACK_RECV,
                               reinterpret_cast<void*>(&ssh_recv_fail));
}

// The session is detached before the disconnect, so the message goes to the discarding callback
// and the peer just sees the socket close. The descriptor is closed after the session is gone,
// because its number could be reused while libssh2 still holds it. Resetting both makes a second
// call do nothing.
void ssh_close_session(int& sock, LIBSSH2_SESSION*& session) {
  if (session) {
    ssh_detach_io(session);
    libssh2_session_disconnect_ex(session, SSH_DISCONNECT_BY_APPLICATION, "bye", "");
    libssh2_session_free(session);
    session = nullptr;
  }
  if (sock != kInvalidSocket) {
    ::close(sock);
    sock = kInvalidSocket;
  }
}

std::string ssh_last_error_text(LIBSSH2_SESSION* session) {
  char* msg = nullptr;
  int len = 0;
  // The final 0 asks for no copy: the text stays the session's, so it is copied into the returned
  // string.
  libssh2_session_last_error(session, &msg, &len, 0);
  if (!msg) return "unknown libssh2 error";
  return std::string(msg, static_cast<size_t>(std::max(len, 0)));
}

std::string ssh_session_error_text(LIBSSH2_SESSION* session) {
  return session ? ssh_last_error_text(session) : "no SSH session";
}

bool ssh_open_session(const SshConfig& config, int& sock, LIBSSH2_SESSION*& session,
                      std::string& error, const SshCancel& cancel, const SshMemory* memory) {
  ssh_global_init();
  // Cleared first, and set again only on success, so that a failure below leaves the outputs
  // empty.
  sock = kInvalidSocket;
  session = nullptr;
  // Never connect straight to the target behind the user's back when the host
  // is meant to be reached through a proxy or jump host.
  if (config.proxy_kind != core::ProxyKind::None || !config.jump_hops.empty()) {
    error = kSshProxyUnsupportedText;
    return false;
  }
  int fd = ssh_tcp_connect(config.host, config.port, kSshConnectTimeoutMs, error, cancel);
  if (fd == kInvalidSocket) return false;
  LIBSSH2_SESSION* s =
      memory ? libssh2_session_init_ex(memory->alloc, memory->release, memory->realloc, nullptr)
             : libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (!s) {
    error = "libssh2_session_init failed";
    ::close(fd);
    return false;
  }
  // The steps below depend on EAGAIN to get back to the cancel test; the time-out set next applies
  // to blocking calls.
  libssh2_session_set_blocking(s, 0);
  libssh2_session_set_timeout(s, kSshSessionTimeoutMs);
  // Both preferences must be set before the handshake, which negotiates from them.
  ssh_set_cipher_prefs(s);
  ssh_set_hostkey_prefs(s, config);
  const SshLink link{s, fd, nullptr};
  std::string step_error;
  if (!ssh_run_step(link, ssh_step_handshake(s, fd), kSshStepTimeoutMs, step_error, cancel)) {
    error = "SSH handshake failed: " + step_error;
    ssh_detach_io(s);
    libssh2_session_free(s);
    ::close(fd);
    return false;
  }
  // The && keeps credentials from being sent until the host key is accepted.
  if (ssh_verify_host_key(s, config, error) && ssh_authenticate(link, config, error, cancel)) {
    libssh2_session_set_blocking(s, 1);
    sock = fd;
    session = s;
    return true;
  }
  ssh_close_session(fd, s);
  return false;
}

// The old connection is closed before the new pair is taken, and emptying the other object keeps
// its destructor from closing what was moved. Without the self-test, close would end the very pair
// being moved.
SshConnection& SshConnection::operator=(SshConnection&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::exchange(other.socket_, kInvalidSocket);
    session_ = std::exchange(other.session_, nullptr);
  }
  return *this;
}

bool SshConnection::open(const SshConfig& config, std::string& error, const SshCancel& cancel,
                         const SshMemory* memory) {
  // The earlier connection ends even when the new open fails, which leaves the object closed.
  close();
  return ssh_open_session(config, socket_, session_, error, cancel, memory);
}

}  // namespace korvel::ssh
