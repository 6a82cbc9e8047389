#pragma once
// Plain TCP connector shared by telnet, FTP, SMB, VNC and RDP, and the
// latency probe of the host list; its address loop also serves the cancellable
// connector of the SSH stack. Sockets are POSIX descriptors; -1 is "none".

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct addrinfo;

namespace korvel::ssh {

inline constexpr int kInvalidSocket = -1;

// Longest single wait of a connect, so that a cancel test is asked that often.
inline constexpr int kConnectSliceMs = 50;

// Switches O_NONBLOCK on or off; false when the flags cannot be read or set.
bool set_socket_nonblocking(int fd, bool on);

// The address a host text names on the network: a bracketed address ("[::1]",
// the form an IPv6 address takes beside a port) without its brackets, any
// other text as it is.
std::string unbracketed_host(const std::string& host);

// The stream addresses of host:port, any family (a bracketed address too). On failure nullptr, and
// `reason` gets the resolver's text. The caller frees the list (freeaddrinfo).
addrinfo* resolve_tcp_addresses(const std::string& host, const std::string& port,
                                std::string& reason);

// A socket for one resolved address, close-on-exec and non-blocking; -1 with
// `error` set to last_socket_error_text() when it cannot be made.
int open_nonblocking_socket(const addrinfo* address, std::string& error);

// A network path that went away without a word (no FIN, no RST: a dropped
// link, a suspended laptop, a NAT that forgot us) leaves a connection that
// looks open for as long as the kernel retransmits, a quarter of an hour. The
// kernel's keep-alive probes, at the saved host's keep-alive interval, turn
// such a silence into a socket error after a few unanswered intervals; the
// same bound holds for data the peer never acknowledges (the probes wait
// while data is in flight). Nothing for an interval of 0 or less.
void watch_for_silent_drop(int fd, int interval_seconds);

// The last error of a connect ended by its cancel test.
inline constexpr const char* kConnectCanceled = "connect canceled";

// Waits for a pending non-blocking connect until `deadline`, in slices of at
// most kConnectSliceMs between asks of `cancel` (empty: never cancels). Time
// the program was stopped moves the deadline out, and the socket is asked once
// more before a passed deadline counts. True when connected; else `error` is
// "connect canceled", "connect timed out" or a socket error text.
bool wait_for_connect(int fd, std::chrono::steady_clock::time_point deadline, std::string& error,
                      const std::function<bool()>& cancel);

// How the address loop treats a spent budget or a cancel.
enum class ConnectBudget {
  // Every address still gets its socket and one immediate connect attempt.
  TryEveryAddress,
  // A cancel or a spent budget before an address ends the loop, and a cancel
  // right after a connect drops that socket.
  StopWhenSpent,
};

// The one connect loop: tries the addresses in resolver order until one
// connects before `deadline` and hands it back in blocking mode; -1 otherwise,
// with `last` holding the last address's failure.
int connect_first_address(const addrinfo* list, std::chrono::steady_clock::time_point deadline,
                          ConnectBudget budget, const std::function<bool()>& cancel,
                          std::string& last);

// Ends the network waits of a connect that runs on another thread, for a
// window that closes while a server has accepted the connection and then
// says nothing: the connecting thread would otherwise sit out its time-outs
// (10 to 30 seconds) while the closed window waits for it.
//
// While a thread runs inside a ConnectCancelScope of a token, every socket
// that tcp_connect or ssh_tcp_connect hands it is noted in the token (as a
// duplicate descriptor, so that the number cannot name another socket after
// the connecting code closed its own). cancel() shuts each of them down:
// whatever waits on one (a handshake, a greeting, a TLS read) sees the end
// of the connection at once. A connect of the scope that starts or ends
// after the cancel fails as cancelled.
//
// Threads: cancel() and cancelled() on any thread; reset() while no scope
// uses the token.
class ConnectCancel {
 public:
  ConnectCancel() = default;
  ~ConnectCancel() { release(); }
  ConnectCancel(const ConnectCancel&) = delete;
  ConnectCancel& operator=(const ConnectCancel&) = delete;

  void cancel();
  bool cancelled() const;
  // Clears the cancel for the next connect.
  void reset();
  // Notes a connected socket; false (nothing noted) once cancelled.
  bool adopt(int fd);
  // Lets go of the noted sockets (what the connect made stays its owner's).
  void release();

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<int> held_;
};

// Makes `token` the calling thread's connect cancel while it lives; the
// token's noted sockets are let go at its end.
class ConnectCancelScope {
 public:
  explicit ConnectCancelScope(ConnectCancel& token);
  ~ConnectCancelScope();
  ConnectCancelScope(const ConnectCancelScope&) = delete;
  ConnectCancelScope& operator=(const ConnectCancelScope&) = delete;

 private:
  ConnectCancel& token_;
  ConnectCancel* previous_;
};

// The calling thread's connect cancel; null outside every scope.
ConnectCancel* current_connect_cancel();

// Connects to `host`:`port` within `timeout_ms` (one budget for every resolved
// address, counted after name resolution). Returns a connected socket in
// blocking mode, or -1 with `error` set:
//   "resolve <host> failed: <resolver text>"
//   "TCP connect to <host>:<port> failed: <last error>"
// where the last error is "connect timed out" or socket_error_text(errno), or
// "connect canceled" when the thread's connect cancel ended it.
// No socket options are set; the caller owns and closes the socket.
int tcp_connect(const std::string& host, std::uint16_t port, int timeout_ms, std::string& error);

// "socket error <code> (<strerror text>)": a socket failure with its errno value.
std::string socket_error_text(int code);

// socket_error_text of the calling thread's errno.
std::string last_socket_error_text();

// Milliseconds a tcp_connect to host:port took (resolution included), or -1.
// An empty host gives -1 without touching the network.
int tcp_ping_ms(const std::string& host, std::uint16_t port, int timeout_ms);

}  // namespace korvel::ssh
