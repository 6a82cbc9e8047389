#pragma once
// The small POSIX socket layer under the connection code: the process-wide
// SIGPIPE setting, the "try again" test after a failed send or receive, and the one
// way a connection is ended. Sockets are POSIX descriptors; -1 means none.
// Every function may be called from any thread.

#include <cstddef>
#include <string>

namespace korvel::platform {

// Once per process, on the first call from any thread (concurrent first calls
// wait for it): SIGPIPE is ignored, so a write to a closed peer fails with
// EPIPE instead of ending the program. Later calls do nothing.
void ignore_sigpipe_once();

// True when the calling thread's errno says the last send or receive may simply
// be tried again (EAGAIN, EWOULDBLOCK or EINTR). Changes nothing.
bool is_transient_socket_error();

// Sends every byte without blocking in send itself (MSG_NOSIGNAL |
// MSG_DONTWAIT): while the socket's buffer is full it waits for room, and it
// gives up when no byte could be sent for `stall_ms`, so a peer that stops
// reading cannot hold the calling thread for good. Time the program was
// stopped is not counted (platform/stopped_time.h). False on any other failure
// or a send of 0 bytes.
bool send_all_with_stall_limit(int fd, const void* bytes, std::size_t count, int stall_ms);

// Whether the peer has closed or broken the connection, asked without taking
// anything from it (a peek that does not wait): end of stream or a hard error.
// False while the connection is open, whether or not bytes are waiting.
bool peer_closed(int fd);

// Ends a connection: shutdown in both directions, then close; the descriptor
// becomes -1. Harmless on -1.
void shutdown_and_close(int& fd);

// The text of a getaddrinfo failure code (for EAI_SYSTEM the errno text), on
// one line.
std::string resolver_error_text(int code);

}  // namespace korvel::platform
