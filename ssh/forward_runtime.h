#pragma once
// Runs one port-forward rule over SSH: the listening socket (local and
// dynamic forwards) or the listener on the server (remote forwards), an accept
// thread, and one relay thread per forwarded connection.
//
// Threads: start_* and stop() run on the caller's thread (the registry's); the
// accept thread and the relay threads belong to the runtime and have all ended
// when stop() returns. stop() never waits on a peer: it wakes every thread
// (shuts the listener and every client and target socket down, and the SSH
// waits ask `running`) before joining them.
//
// Sessions: every SSH session is opened with ssh_open_session from the
// configuration the rule was started with; these are separate from the
// terminal's connection. A local or dynamic forward opens one session per
// connection, owned by its relay thread. A remote forward keeps one session
// for its listener and all its channels; every libssh2 call on it is made under
// the session mutex.
//
// A dynamic forward speaks SOCKS5 to each client (RFC 1928: no
// authentication, CONNECT to an IPv4 address, a name or an IPv6 address; names
// go to the server unresolved). The greeting and request must arrive within
// kSocksExchangeTimeoutMs. Replies: 00 channel open; 01 the client's SSH
// session failed; 04 the server refused the channel, or the port is 0, the
// name empty or holding a NUL byte; 07 a request that is not a whole
// VER 5 / CONNECT / RSV 0 header; 08 an address type other than 1, 3, 4.
// Other malformed input closes the connection without a reply, and a client
// offering no "no authentication" method gets 05 FF.
//
// Data moves with relay_loop (forward_relay.h): each side's end of stream
// reaches the other after its data, and a connection ends when both sides
// have ended.
//
// Error texts of the starts:
//   "port forwarding runtime is already running"
//   the rule's validation texts (forward_rule_error_text)
//   "only local port forwarding is implemented"            start_local, other kind
//   "only remote port forwarding can start the remote runtime"
//   "only dynamic port forwarding can start the SOCKS runtime"
//   "SSH validation failed: " + the SSH error
//   "remote listen failed: " + the SSH error
//   the texts of open_local_listener
// Failures of single connections end that connection only and are not shown.

#include <libssh2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core/ssh_config.h"
#include "platform/stopped_time.h"
#include "ssh/forward_relay.h"
#include "ssh/forward_rule.h"

namespace korvel::ssh {

inline constexpr int kForwardListenBacklog = 128;
// Connections the server has handed over and the accept loop has not taken
// yet. Any relay's read of the shared session takes in every channel the
// server opened so far, and libssh2 refuses (and the server then drops) those
// beyond this queue: a burst of clients needs as much room here as a local
// listener's backlog gives.
inline constexpr int kRemoteListenQueue = kForwardListenBacklog;
// Connecting a remote forward's local target, over every resolved address.
inline constexpr int kLocalTargetConnectTimeoutMs = 10000;
// The whole SOCKS greeting and request of one client.
inline constexpr int kSocksExchangeTimeoutMs = 10000;
// SSH sessions of local and dynamic forwards being opened to one server at a
// time, over all rules: from the TCP connect until the server answers the
// channel request, or kForwardLoginSettleMs after the login when it is slower.
// sshd drops connections beyond its MaxStartups (10 by default) that are still
// starting, so a burst of clients, each opening its own session, would
// otherwise lose some of its connections; this leaves room for the window's
// own sessions beside it.
inline constexpr int kForwardLoginsPerServer = 8;
inline constexpr int kForwardLoginSettleMs = 1000;

// Resolves the rule's local host (passive, any family) and binds and listens
// (SO_REUSEADDR, IPV6_V6ONLY for IPv6, backlog 128) on the first address that
// works, close-on-exec. `bound_port` is read back (0 when it cannot be). Texts:
//   "resolve local listener <host>:<port> failed: <resolver text>"
//   "bind local listener <host>:<port> failed: <last socket error>"
//     ("no local address" when there was no address to try)
bool open_local_listener(const ForwardRule& rule, int& listener, int& bound_port, std::string& err);

// Connects to host:port (any family, every address in turn, within
// `timeout_ms` in all, `cancel` asked every 50 ms); the socket is returned in
// blocking mode, or -1 with:
//   "resolve local target <host>:<port> failed: <resolver text>"
//   "connect local target <host>:<port> failed: <last error>"
//     ("no local target address" when there was no address to try)
int connect_local_target(const std::string& host, int port, std::string& err,
                         int timeout_ms = kLocalTargetConnectTimeoutMs,
                         const SshCancel& cancel = {});

// Receives exactly n bytes from a blocking or non-blocking socket, waiting
// until `limit` passes (one limit may bound several calls; time the program
// was stopped does not count); `stop` (empty: never) is asked every 50 ms.
// False on end of stream, error, time-out or stop.
bool recv_exact(int s, char* buffer, std::size_t n, platform::StallLimit& limit,
                const SshCancel& stop = {});

// Sends the 10-byte SOCKS5 reply 05 <rep> 00 01 0.0.0.0:0, repeating after
// EINTR and partial sends; false on any other failure.
bool send_socks_reply(int s, std::uint8_t rep);

class ForwardRuntime {
 public:
  ForwardRuntime() = default;
  ~ForwardRuntime();
  ForwardRuntime(const ForwardRuntime&) = delete;
  ForwardRuntime& operator=(const ForwardRuntime&) = delete;

  // Start a local, dynamic (SOCKS5) or remote forward; block for the SSH
  // connection that tests the server (and, for a remote forward, is kept).
  bool start_local(const core::SshConfig& config, const ForwardRule& rule, std::string& err);
  bool start_dynamic(const core::SshConfig& config, const ForwardRule& rule, std::string& err);
  bool start_remote(const core::SshConfig& config, const ForwardRule& rule, std::string& err);

  // Stops everything and joins every thread; safe to repeat and on a runtime
  // that never started.
  void stop();

  bool running() const { return running_.load(); }
  // A remote forward whose SSH session died (the server went away or dropped
  // the connection, or, with a keep-alive interval in the configuration, the
  // network left a few intervals' keep-alive probes unanswered): the server's
  // listener went with it, so the rule forwards nothing any more although it
  // has not been stopped yet.
  bool session_lost() const { return session_lost_.load(); }
  int bound_local_port() const { return bound_local_port_.load(); }
  int bound_remote_port() const { return bound_remote_port_.load(); }
  const ForwardRule& rule() const { return rule_; }

 private:
  struct Relay {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  bool start_listening(const core::SshConfig& config, const ForwardRule& rule, ForwardKind kind,
                       std::string& err);
  bool begin_start(const ForwardRule& rule, ForwardKind kind, const char* wrong_kind_text,
                   ForwardRule& normalized, std::string& err) const;
  void accept_loop();
  void remote_accept_loop();
  // Starts a relay thread running `body`, reaping relays that have finished;
  // false when no thread could be started.
  template <class Body>
  bool spawn_relay(Body body);
  void serve_local_client(int client);
  void serve_socks_client(int client);
  void serve_remote_channel(LIBSSH2_CHANNEL* channel);
  // Opens this connection's own session and a direct-tcpip channel to
  // host:port; false (nothing left open) on failure, `refused` set when the
  // session opened but the server refused the channel. The session's packets
  // come from the PacketPool current on this thread, if any.
  bool open_direct_channel(const std::string& host, int port, SshConnection& connection,
                           LIBSSH2_CHANNEL*& channel, bool& refused);
  // Relays on an open direct channel of the connection's own session, then
  // ends the channel and the session. `pool` is the one serving the session.
  void relay_direct(int client, SshConnection& connection, LIBSSH2_CHANNEL* channel,
                    PacketPool& pool);
  static void end_direct_channel(SshConnection& connection, LIBSSH2_CHANNEL* channel);
  // Client and target sockets are recorded while they live so that stop() can
  // shut them down; a socket recorded after stop began is refused.
  bool track_socket(int fd);
  void close_tracked_socket(int& fd);
  void cancel_remote_listener();
  void close_session();
  SshLink server_link() { return server_.link(&session_mutex_); }
  SshCancel stopping() const {
    return [this] { return !running_.load(); };
  }

  core::SshConfig config_;
  ForwardRule rule_;
  int listener_ = -1;
  SshConnection server_;  // the remote forward's session and its socket
  LIBSSH2_LISTENER* server_listener_ = nullptr;
  std::atomic<int> bound_local_port_{0};
  std::atomic<int> bound_remote_port_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> session_lost_{false};
  std::thread accept_thread_;
  std::mutex threads_mutex_;  // relays_ and live_sockets_
  std::mutex session_mutex_;  // every libssh2 call on the remote forward's session
  std::vector<Relay> relays_;
  std::set<int> live_sockets_;
};

}  // namespace korvel::ssh
