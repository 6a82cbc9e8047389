#pragma once
// Plain TCP connector shared by telnet, FTP, SMB, VNC and RDP, and the
// latency probe of the host list; its address loop also serves the cancellable
// connector of the SSH stack. Sockets are POSIX descriptors; -1 is "none".

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

struct addrinfo;

namespace korvel::ssh {

inline constexpr int kInvalidSocket = -1;

// Longest single wait of a connect, so that a cancel test is asked that often.
inline constexpr int kConnectSliceMs = 50;

// Switches O_NONBLOCK on or off; false when the flags cannot be read or set.
bool set_socket_nonblocking(int fd, bool on);

// The stream addresses of host:port, any family. On failure nullptr, and
// `reason` gets the resolver's text. The caller frees the list (freeaddrinfo).
addrinfo* resolve_tcp_addresses(const std::string& host, const std::string& port,
                                std::string& reason);

// A socket for one resolved address, close-on-exec and non-blocking; -1 with
// `error` set to last_socket_error_text() when it cannot be made.
int open_nonblocking_socket(const addrinfo* address, std::string& error);

// The last error of a connect ended by its cancel test.
inline constexpr const char* kConnectCanceled = "connect canceled";

// Waits for a pending non-blocking connect until `deadline`, in slices of at
// most kConnectSliceMs between asks of `cancel` (empty: never cancels). True
// when connected; else `error` is "connect canceled", "connect timed out" or a
// socket error text.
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

// Connects to `host`:`port` within `timeout_ms` (one budget for every resolved
// address, counted after name resolution). Returns a connected socket in
// blocking mode, or -1 with `error` set:
//   "resolve <host> failed: <resolver text>"
//   "TCP connect to <host>:<port> failed: <last error>"
// where the last error is "connect timed out" or socket_error_text(errno).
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
