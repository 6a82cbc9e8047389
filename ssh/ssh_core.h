#pragma once
// The layer every SSH connection goes through: one-time library start-up, a
// cancellable TCP connector, a retry loop that drives non-blocking libssh2 calls
// with a time limit and a cancel test, and a close that never waits on the peer.
//
// A connection is the pair (socket, LIBSSH2_SESSION*). Sockets are POSIX
// descriptors; -1 means none. A session belongs to the thread that opened it.

#include <libssh2.h>

#include <cstdint>
#include <functional>
#include <string>

#include "app/core/ssh_config.h"
#include "ssh/tcp_connect.h"

namespace korvel {

// A cancel test is asked before each attempt; true means stop. An empty
// function never cancels.
using SshCancel = std::function<bool()>;
// One non-blocking attempt of one libssh2 operation: 0 done,
// LIBSSH2_ERROR_EAGAIN (-37) call again, anything else failure.
using SshStep = std::function<int()>;

inline constexpr int kSshConnectTimeoutMs = 10000;   // TCP connect of every SSH open
inline constexpr int kSshSessionTimeoutMs = 10000;   // libssh2_session_set_timeout
inline constexpr int kSshStepTimeoutMs = 10000;      // each step of an open
inline constexpr int kSshStepRetryMs = 2;            // pause between two attempts
inline constexpr int kSshDrainCalls = 16;            // calls after a time-out or cancel
inline constexpr int kSshConnectSliceMs = 50;        // longest single connect wait
inline constexpr int kSshSocketBufferBytes = 4194304;

// Text of a proxy or jump-host configuration, which nothing here can honour.
inline constexpr const char* kSshProxyUnsupportedText =
    "Proxy / jump-host connections are not supported in this build yet";

// Once per process: ignore SIGPIPE and libssh2_init(0). Later calls do nothing.
void ssh_global_init();

// ssh_global_init, then ssh_tcp_connect.
int ssh_connect_socket(const std::string& host, std::uint16_t port, int timeout_ms,
                       std::string& error, const SshCancel& cancel);

// Cancellable connector: every wait is at most 50 ms between cancel tests.
// Returns a connected socket (blocking mode, TCP_NODELAY, 4 MiB buffers) or -1:
//   "TCP connect canceled" (cancelled before resolving)
//   "DNS resolution failed: <resolver text>"
//   "TCP connect to <host>:<port> failed: <last error>" where the last error is
//   "connect canceled", "connect timed out", a socket error text or "unknown error".
int ssh_tcp_connect(const std::string& host, std::uint16_t port, int timeout_ms,
                    std::string& error, const SshCancel& cancel);

// Waits for a pending non-blocking connect (poll, 50 ms slices).
bool ssh_wait_connect(int sock, int timeout_ms, std::string& error, const SshCancel& cancel);

// "socket error <errno> (<strerror text>)" of the calling thread's errno.
std::string ssh_last_winsock_error_text();

// Cipher preference for both directions; names libssh2 does not know are left out.
void ssh_set_cipher_prefs(LIBSSH2_SESSION* session);

SshStep ssh_step_handshake(LIBSSH2_SESSION* session, int sock);

// Runs `step` until it returns something other than EAGAIN, retrying every
// 2 ms, for at most `timeout_ms` (below 1 means 10000). On time-out or cancel the
// session is detached from its socket and the step drained; the text is then
// "SSH operation timed out" / "SSH operation canceled". A failure gives
// ssh_last_error_text of the session.
bool ssh_run_step(LIBSSH2_SESSION* session, const SshStep& step, int timeout_ms,
                  std::string& error, const SshCancel& cancel);

// How a step run ended; Interrupted (time-out or cancel) means the session has
// been detached from its socket and is only fit to be freed.
enum class SshStepOutcome { Done, Failed, Interrupted };
SshStepOutcome ssh_run_step_outcome(LIBSSH2_SESSION* session, const SshStep& step, int timeout_ms,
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

// Opens a connection and hands it over authenticated: TCP connect (10 s),
// session set-up, handshake, host-key check, user authentication. On success
// both outputs are set and the session is in blocking mode (10 s per blocking
// call; the socket itself stays non-blocking, so wait on it with poll). On
// failure both outputs are empty (-1, null) and nothing stays open.
// A configuration with a proxy or jump hosts is refused with
// kSshProxyUnsupportedText instead of being connected directly.
bool ssh_open_session(const SshConfig& config, int& sock, LIBSSH2_SESSION*& session,
                      std::string& error, const SshCancel& cancel);

}  // namespace korvel
