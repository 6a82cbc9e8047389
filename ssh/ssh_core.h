#pragma once
// The layer every SSH connection goes through: one-time library start-up, a
// cancellable TCP connector, a retry loop that drives non-blocking libssh2 calls
// with a time limit and a cancel test, and a close that never waits on the peer.
//
// A connection is the pair (socket, LIBSSH2_SESSION*). Sockets are POSIX
// descriptors; -1 means none. A session belongs to the thread that opened it.

#include <libssh2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "app/core/ssh_config.h"
#include "ssh/tcp_connect.h"

namespace korvel::ssh {

// A cancel test is asked before each attempt; true means stop. An empty
// function never cancels.
using SshCancel = std::function<bool()>;
// One non-blocking attempt of one libssh2 operation: 0 done,
// LIBSSH2_ERROR_EAGAIN (-37) call again, anything else failure.
using SshStep = std::function<int()>;

inline constexpr int kSshConnectTimeoutMs = 10000;  // TCP connect of every SSH open
inline constexpr int kSshSessionTimeoutMs = 10000;  // libssh2_session_set_timeout
inline constexpr int kSshStepTimeoutMs = 10000;  // each step of an open
inline constexpr int kSshStepRetryMs = 2;  // pause when there is no socket to wait on
inline constexpr int kSshDrainCalls = 16;  // calls after a time-out or cancel
inline constexpr int kSshConnectSliceMs = kConnectSliceMs;  // longest single wait
inline constexpr int kSshSocketBufferBytes = 4194304;

// Text of a proxy or jump-host configuration, which nothing here can honour.
inline constexpr const char* kSshProxyUnsupportedText =
    "Proxy / jump-host connections are not supported in this build yet";

// What a step runs on: the session, the socket to wait on while libssh2 would
// block (-1: none, the wait is then a short pause), and a mutex held around
// each library call when the session is shared between threads.
struct SshLink {
  LIBSSH2_SESSION* session = nullptr;
  int socket = -1;
  std::mutex* lock = nullptr;
};

// Once per process: ignore SIGPIPE and libssh2_init(0). Later calls do nothing.
void ssh_global_init();

// ssh_global_init, then ssh_tcp_connect.
int ssh_connect_socket(const std::string& host, std::uint16_t port, int timeout_ms,
                       std::string& error, const SshCancel& cancel);

// Cancellable connector: every wait is at most 50 ms between cancel tests
// (of `cancel` and of the thread's connect cancel, which also notes the socket).
// Returns a connected socket (blocking mode, TCP_NODELAY, 4 MiB buffers) or -1:
//   "TCP connect canceled" (cancelled at any point, before resolving or while connecting)
//   "DNS resolution failed: <resolver text>"
//   "TCP connect to <host>:<port> failed: <last error>" where the last error is
//   "connect timed out", a socket error text or "unknown error".
int ssh_tcp_connect(const std::string& host, std::uint16_t port, int timeout_ms, std::string& error,
                    const SshCancel& cancel);

// Waits for a pending non-blocking connect (poll, 50 ms slices).
bool ssh_wait_connect(int sock, int timeout_ms, std::string& error, const SshCancel& cancel);

// "socket error <errno> (<strerror text>)" of the calling thread's errno.
std::string ssh_last_socket_error_text();

// Cipher preference for both directions; names libssh2 does not know are left out.
void ssh_set_cipher_prefs(LIBSSH2_SESSION* session);

SshStep ssh_step_handshake(LIBSSH2_SESSION* session, int sock);

// How one blocking step ended. Returned: the step gave something other than
// EAGAIN, which is in `rc`. WaitFailed: the socket could not be waited on.
enum class SshStepEnd { Returned, TimedOut, Cancelled, WaitFailed };

// The one wait-until-not-EAGAIN loop over libssh2. Asks `cancel`, checks the
// deadline, calls `step`; while the step answers EAGAIN, waits with poll on
// the link's socket in the directions libssh2 is blocked on (at most 50 ms at
// a time, so the cancel test is asked that often) and calls it again. A turn
// of the loop that overran its wait by more than platform::kStoppedOverrun
// (the program was stopped) moves the deadline out by the overrun, which is
// also added to `stopped` when given (for the caller's own limits). Nothing is
// detached or drained here.
SshStepEnd ssh_block_step(const SshLink& link, const SshStep& step,
                          std::chrono::steady_clock::time_point deadline, const SshCancel& cancel,
                          int& rc, std::chrono::steady_clock::duration* stopped = nullptr);

// Calls a step that was cut off, at most kSshDrainCalls times while it answers
// EAGAIN, on a session already detached from its socket, so that the
// interrupted operation completes into the discarding callbacks.
void ssh_drain_step(const SshStep& step);

// Runs `step` through ssh_block_step for at most `timeout_ms` (below 1 means
// 10000). On time-out or cancel the session is detached from its socket and the
// step drained; the text is then "SSH operation timed out" / "SSH operation
// canceled". A failure gives ssh_last_error_text of the session.
bool ssh_run_step(const SshLink& link, const SshStep& step, int timeout_ms, std::string& error,
                  const SshCancel& cancel);

// How a step run ended; Interrupted (time-out or cancel) means the session has
// been detached from its socket and is only fit to be freed.
enum class SshStepOutcome { Done, Failed, Interrupted };
SshStepOutcome ssh_run_step_outcome(const SshLink& link, const SshStep& step, int timeout_ms,
                                    std::string& error, const SshCancel& cancel);

// Non-blocking mode and I/O callbacks that never touch the socket, so that any
// later call (disconnect, free) cannot block or write to the network.
void ssh_detach_io(LIBSSH2_SESSION* session);
LIBSSH2_SEND_FUNC(ssh_send_discard);
LIBSSH2_RECV_FUNC(ssh_recv_fail);

// Ends the pair without waiting on the peer; both are reset to none. Harmless
// on a pair that is already closed.
void ssh_close_session(int& sock, LIBSSH2_SESSION*& session);

// The session's last libssh2 error text ("unknown libssh2 error" without one).
// Read it right after the failing call: a later successful call resets it.
std::string ssh_last_error_text(LIBSSH2_SESSION* session);
// As above, "no SSH session" for null.
std::string ssh_session_error_text(LIBSSH2_SESSION* session);

// Where a session takes its buffers from (libssh2's allocation callbacks); the
// C heap when none is given. The callbacks cannot rely on the abstract pointer
// libssh2 hands them: authentication lends it to the password prompt.
struct SshMemory {
  LIBSSH2_ALLOC_FUNC((*alloc)) = nullptr;
  LIBSSH2_FREE_FUNC((*release)) = nullptr;
  LIBSSH2_REALLOC_FUNC((*realloc)) = nullptr;
};

// Opens a connection and hands it over authenticated: TCP connect (10 s),
// session set-up, handshake, host-key check, user authentication. On success
// both outputs are set and the session is in blocking mode (10 s per blocking
// call; the socket itself stays non-blocking, so wait on it with poll). On
// failure both outputs are empty (-1, null) and nothing stays open.
// A configuration with a proxy or jump hosts is refused with
// kSshProxyUnsupportedText instead of being connected directly.
// `memory`, when given, serves the session's own buffers and must outlive it.
bool ssh_open_session(const core::SshConfig& config, int& sock, LIBSSH2_SESSION*& session,
                      std::string& error, const SshCancel& cancel,
                      const SshMemory* memory = nullptr);

// Owns one connection (socket and session) and ends it once, with
// ssh_close_session, on every path. Movable, not copyable.
class SshConnection {
 public:
  SshConnection() = default;
  ~SshConnection() { close(); }
  SshConnection(SshConnection&& other) noexcept { *this = std::move(other); }
  SshConnection& operator=(SshConnection&& other) noexcept;
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // ssh_open_session into this object; an earlier connection is closed first.
  bool open(const core::SshConfig& config, std::string& error, const SshCancel& cancel,
            const SshMemory* memory = nullptr);
  // Ends the connection without waiting on the peer; harmless when closed.
  void close() { ssh_close_session(socket_, session_); }

  bool is_open() const { return session_ != nullptr; }
  LIBSSH2_SESSION* session() const { return session_; }
  int socket() const { return socket_; }
  SshLink link(std::mutex* lock = nullptr) const { return SshLink{session_, socket_, lock}; }

 private:
  int socket_ = kInvalidSocket;
  LIBSSH2_SESSION* session_ = nullptr;
};

// Closes and frees a channel; for std::unique_ptr. Detach the session first
// (ssh_detach_io) when the close must not wait on the peer.
struct SshChannelClose {
  void operator()(LIBSSH2_CHANNEL* channel) const {
    libssh2_channel_close(channel);
    libssh2_channel_free(channel);
  }
};

}  // namespace korvel::ssh
