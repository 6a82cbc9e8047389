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

#include "ssh/known_hosts.h"
#include "ssh/ssh_auth.h"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

bool cancelled(const SshCancel& cancel) { return cancel && cancel(); }

long long ms_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

}  // namespace

void ssh_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    libssh2_init(0);
  });
}

std::string ssh_last_winsock_error_text() { return winsock_error_text(errno); }

int ssh_connect_socket(const std::string& host, std::uint16_t port, int timeout_ms,
                       std::string& error, const SshCancel& cancel) {
  ssh_global_init();
  return ssh_tcp_connect(host, port, timeout_ms, error, cancel);
}

bool ssh_wait_connect(int sock, int timeout_ms, std::string& error, const SshCancel& cancel) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    if (cancelled(cancel)) {
      error = "connect canceled";
      return false;
    }
    long long left = ms_until(deadline);
    if (Clock::now() >= deadline) {
      error = "connect timed out";
      return false;
    }
    int slice = static_cast<int>(std::clamp<long long>(left, 1, kSshConnectSliceMs));
    pollfd p{sock, POLLOUT, 0};
    int n = ::poll(&p, 1, slice);
    if (n == 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0) {
      error = ssh_last_winsock_error_text();
      return false;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      error = ssh_last_winsock_error_text();
      return false;
    }
    if (so_error == 0) return true;
    error = winsock_error_text(so_error);
    return false;
  }
}

int ssh_tcp_connect(const std::string& host, std::uint16_t port, int timeout_ms,
                    std::string& error, const SshCancel& cancel) {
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
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms < 1 ? kSshConnectTimeoutMs : timeout_ms);
  std::string last;
  int result = kInvalidSocket;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (cancelled(cancel)) {
      last = "connect canceled";
      break;
    }
    if (Clock::now() >= deadline) {
      last = "connect timed out";
      break;
    }
    int fd = open_nonblocking_socket(ai, last);
    if (fd == kInvalidSocket) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno == EINPROGRESS || errno == EAGAIN) {
        long long left = std::max<long long>(ms_until(deadline), 0);
        std::string wait_error;
        if (!ssh_wait_connect(fd, static_cast<int>(left), wait_error, cancel)) {
          last = wait_error;
          ::close(fd);
          continue;
        }
      } else {
        last = ssh_last_winsock_error_text();
        ::close(fd);
        continue;
      }
    }
    if (cancelled(cancel)) {
      last = "connect canceled";
      ::close(fd);
      continue;
    }
    if (!set_socket_nonblocking(fd, false)) {
      last = ssh_last_winsock_error_text();
      ::close(fd);
      continue;
    }
    result = fd;
    break;
  }
  ::freeaddrinfo(list);
  if (result == kInvalidSocket) {
    error = "TCP connect to " + host + ":" + port_text + " failed: " + (last.empty() ? "unknown error" : last);
    return kInvalidSocket;
  }
  int one = 1;
  int buf = kSshSocketBufferBytes;
  ::setsockopt(result, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(result, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(result, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  return result;
}

void ssh_set_cipher_prefs(LIBSSH2_SESSION* session) {
  // Fastest authenticated ciphers first where the library has them; libssh2
  // must never be handed a name it does not know (it mishandles the list then).
  static const char* const kWanted[] = {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com",
                                        "chacha20-poly1305@openssh.com", "aes128-ctr",
                                        "aes192-ctr", "aes256-ctr"};
  const char** algs = nullptr;
  int n = libssh2_session_supported_algs(session, LIBSSH2_METHOD_CRYPT_CS, &algs);
  if (n <= 0 || !algs) return;
  std::string prefs;
  for (const char* want : kWanted) {
    for (int i = 0; i < n; ++i) {
      if (algs[i] && std::strcmp(algs[i], want) == 0) {
        if (!prefs.empty()) prefs += ",";
        prefs += want;
        break;
      }
    }
  }
  libssh2_free(session, algs);
  if (prefs.empty()) return;
  libssh2_session_method_pref(session, LIBSSH2_METHOD_CRYPT_CS, prefs.c_str());
  libssh2_session_method_pref(session, LIBSSH2_METHOD_CRYPT_SC, prefs.c_str());
}

SshStep ssh_step_handshake(LIBSSH2_SESSION* session, int sock) {
  return [session, sock] { return libssh2_session_handshake(session, sock); };
}

SshStepOutcome ssh_run_step_outcome(LIBSSH2_SESSION* session, const SshStep& step, int timeout_ms,
                                    std::string& error, const SshCancel& cancel) {
  if (timeout_ms < 1) timeout_ms = kSshStepTimeoutMs;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const char* ending = nullptr;
  for (;;) {
    if (cancelled(cancel)) {
      ending = "SSH operation canceled";
      break;
    }
    if (Clock::now() >= deadline) {
      ending = "SSH operation timed out";
      break;
    }
    int rc = step();
    if (rc == 0) return SshStepOutcome::Done;
    if (rc != LIBSSH2_ERROR_EAGAIN) {
      error = ssh_last_error_text(session);
      return SshStepOutcome::Failed;
    }
    std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(kSshStepRetryMs));
  }
  // Finish the interrupted operation against the discarding callbacks so the
  // session can be freed without touching the network.
  ssh_detach_io(session);
  for (int i = 0; i < kSshDrainCalls; ++i)
    if (step() != LIBSSH2_ERROR_EAGAIN) break;
  error = ending;
  return SshStepOutcome::Interrupted;
}

bool ssh_run_step(LIBSSH2_SESSION* session, const SshStep& step, int timeout_ms, std::string& error,
                  const SshCancel& cancel) {
  return ssh_run_step_outcome(session, step, timeout_ms, error, cancel) == SshStepOutcome::Done;
}

LIBSSH2_SEND_FUNC(ssh_send_discard) {
  (void)socket;
  (void)buffer;
  (void)flags;
  (void)abstract;
  return static_cast<ssize_t>(length);
}

LIBSSH2_RECV_FUNC(ssh_recv_fail) {
  (void)socket;
  (void)buffer;
  (void)length;
  (void)flags;
  (void)abstract;
  return -1;
}

void ssh_detach_io(LIBSSH2_SESSION* session) {
  if (!session) return;
  libssh2_session_set_blocking(session, 0);
  libssh2_session_callback_set(session, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&ssh_send_discard));
  libssh2_session_callback_set(session, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&ssh_recv_fail));
}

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
  libssh2_session_last_error(session, &msg, &len, 0);
  if (!msg) return "unknown libssh2 error";
  return std::string(msg, static_cast<size_t>(std::max(len, 0)));
}

std::string ssh_session_error_text(LIBSSH2_SESSION* session) {
  return session ? ssh_last_error_text(session) : "no SSH session";
}

bool ssh_open_session(const SshConfig& config, int& sock, LIBSSH2_SESSION*& session,
                      std::string& error, const SshCancel& cancel) {
  ssh_global_init();
  sock = kInvalidSocket;
  session = nullptr;
  // Never connect straight to the target behind the user's back when the host
  // is meant to be reached through a proxy or jump host.
  if (config.proxy_kind != 0 || !config.jump_hops.empty()) {
    error = kSshProxyUnsupportedText;
    return false;
  }
  int fd = ssh_tcp_connect(config.host, config.port, kSshConnectTimeoutMs, error, cancel);
  if (fd == kInvalidSocket) return false;
  LIBSSH2_SESSION* s = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (!s) {
    error = "libssh2_session_init failed";
    ::close(fd);
    return false;
  }
  libssh2_session_set_blocking(s, 0);
  libssh2_session_set_timeout(s, kSshSessionTimeoutMs);
  ssh_set_cipher_prefs(s);
  ssh_set_hostkey_prefs(s, config);
  std::string step_error;
  if (!ssh_run_step(s, ssh_step_handshake(s, fd), kSshStepTimeoutMs, step_error, cancel)) {
    error = "SSH handshake failed: " + step_error;
    ssh_detach_io(s);
    libssh2_session_free(s);
    ::close(fd);
    return false;
  }
  if (ssh_verify_host_key(s, config, error) && ssh_authenticate(s, config, error, cancel)) {
    libssh2_session_set_blocking(s, 1);
    sock = fd;
    session = s;
    return true;
  }
  ssh_close_session(fd, s);
  return false;
}

}  // namespace korvel
