#pragma once
// Plain TCP connector shared by telnet, FTP, SMB, VNC and RDP, and the
// latency probe of the host list. Sockets are POSIX descriptors; -1 is "none".

#include <cstdint>
#include <string>

struct addrinfo;

namespace korvel {

inline constexpr int kInvalidSocket = -1;

// Connects to `host`:`port` within `timeout_ms` (one budget for every resolved
// address, counted after name resolution). Returns a connected socket in
// blocking mode, or -1 with `error` set:
//   "resolve <host> failed: <resolver text>"
//   "TCP connect to <host>:<port> failed: <last error>"
// where the last error is "connect timed out" or winsock_error_text(errno).
// No socket options are set; the caller owns and closes the socket.
// Switches O_NONBLOCK on or off; false when the flags cannot be read or set.
bool set_socket_nonblocking(int fd, bool on);

// The stream addresses of host:port, any family. On failure nullptr, and
// `reason` gets the resolver's text. The caller frees the list (freeaddrinfo).
addrinfo* resolve_tcp_addresses(const std::string& host, const std::string& port, std::string& reason);

// A socket for one resolved address, close-on-exec and non-blocking; -1 with
// `error` set to last_winsock_error_text() when it cannot be made.
int open_nonblocking_socket(const addrinfo* address, std::string& error);

int tcp_connect(const std::string& host, std::uint16_t port, int timeout_ms, std::string& error);

// "socket error <code> (<strerror text>)": a socket failure with its errno value.
std::string winsock_error_text(int code);

// winsock_error_text of the calling thread's errno.
std::string last_winsock_error_text();

// Milliseconds a tcp_connect to host:port took (resolution included), or -1.
// An empty host gives -1 without touching the network.
int tcp_ping_ms(const std::string& host, std::uint16_t port, int timeout_ms);

}  // namespace korvel
