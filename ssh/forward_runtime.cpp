#include "ssh/forward_runtime.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <system_error>
#include <utility>

#include "app/core/text_util.h"
#include "platform/net_socket.h"
#include "ssh/tcp_connect.h"

namespace korvel::ssh {

using core::SshConfig;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAcceptRetryMs = 10;
constexpr int kRemoteAcceptErrorRetryMs = 25;
constexpr int kRemoteAcceptWaitMs = 1000;  // one ssh_block_step of the accept loop
constexpr int kListenerCancelTimeoutMs = 2000;
constexpr int kLoginWaitSliceMs = 50;  // a relay waiting to log in asks `running` this often

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Binds and listens on one resolved address; -1 with `last` set on failure.
int listen_on(const addrinfo* ai, std::string& last) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    last = last_socket_error_text();
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // An IPv6 listener never takes IPv4 connections as mapped addresses.
  if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, kForwardListenBacklog) != 0) {
    last = last_socket_error_text();
    ::close(fd);
    return -1;
  }
  return fd;
}

// The forward sessions being opened to each server ("host:port"), held to
// kForwardLoginsPerServer at a time over every rule of the process.
class LoginGate {
 public:
  // Waits for a place at `server`; false when `cancel` says stop first.
  bool enter(const std::string& server, const SshCancel& cancel) {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      if (cancel && cancel()) return false;
      auto it = opening_.find(server);
      if (it == opening_.end()) {
        opening_.emplace(server, 1);
        return true;
      }
      if (it->second < kForwardLoginsPerServer) {
        ++it->second;
        return true;
      }
      freed_.wait_for(hold, std::chrono::milliseconds(kLoginWaitSliceMs));
    }
  }

  void leave(const std::string& server) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto it = opening_.find(server);
      if (it != opening_.end() && --it->second <= 0) opening_.erase(it);
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::map<std::string, int> opening_;
};

LoginGate& login_gate() {
  // Never destroyed: a relay may still leave it while the process exits.
  static LoginGate* const gate = new LoginGate;
  return *gate;
}

// One place at the gate, held while a session is being opened.
class LoginPlace {
 public:
  LoginPlace(std::string server, const SshCancel& cancel) : server_(std::move(server)) {
    entered_ = held_ = login_gate().enter(server_, cancel);
  }
  ~LoginPlace() { leave(); }
  LoginPlace(const LoginPlace&) = delete;
  LoginPlace& operator=(const LoginPlace&) = delete;
  bool entered() const { return entered_; }
  // Gives the place up before the end of the scope; harmless when repeated.
  void leave() {
    if (held_) login_gate().leave(server_);
    held_ = false;
  }

 private:
  std::string server_;
  bool entered_ = false;
  bool held_ = false;
};

int bound_port_of(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

}  // namespace

bool open_local_listener(const ForwardRule& rule, int& listener, int& bound_port,
                         std::string& err) {
  platform::ignore_sigpipe_once();
  listener = -1;
  bound_port = 0;
  const std::string where = core::host_and_port(rule.local_host, rule.local_port);
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(rule.local_host.c_str(), std::to_string(rule.local_port).c_str(),
                               &hints, &list);
  if (rc != 0) {
    err = "resolve local listener " + where + " failed: " + platform::resolver_error_text(rc);
    return false;
  }
  std::string last = "no local address";
  for (const addrinfo* ai = list; ai && listener < 0; ai = ai->ai_next)
    listener = listen_on(ai, last);
  ::freeaddrinfo(list);
  if (listener < 0) {
    err = "bind local listener " + where + " failed: " + last;
    return false;
  }
  bound_port = bound_port_of(listener);
  return true;
}

int connect_local_target(const std::string& host, int port, std::string& err, int timeout_ms,
                         const SshCancel& cancel) {
  platform::ignore_sigpipe_once();
  const std::string where = core::host_and_port(host, port);
  std::string reason;
  addrinfo* list = resolve_tcp_addresses(host, std::to_string(port), reason);
  if (!list) {
    err = "resolve local target " + where + " failed: " + reason;
    return -1;
  }
  std::string last = "no local target address";
  const int fd = connect_first_address(list, Clock::now() + std::chrono::milliseconds(timeout_ms),
                                       ConnectBudget::StopWhenSpent, cancel, last);
  ::freeaddrinfo(list);
  if (fd < 0) err = "connect local target " + where + " failed: " + last;
  return fd;
}

ForwardRuntime::~ForwardRuntime() { stop(); }

bool ForwardRuntime::begin_start(const ForwardRule& rule, ForwardKind kind,
                                 const char* wrong_kind_text, ForwardRule& normalized,
                                 std::string& err) const {
  if (running_.load()) {
    err = "port forwarding runtime is already running";
    return false;
  }
  int code = kForwardRuleOk;
  if (!rule.validate(normalized, code)) {
    err = forward_rule_error_text(code);
    return false;
  }
  if (normalized.kind != kind) {
    err = wrong_kind_text;
    return false;
  }
  return true;
}

bool ForwardRuntime::start_local(const SshConfig& config, const ForwardRule& rule,
                                 std::string& err) {
  return start_listening(config, rule, ForwardKind::Local, err);
}

bool ForwardRuntime::start_dynamic(const SshConfig& config, const ForwardRule& rule,
                                   std::string& err) {
  return start_listening(config, rule, ForwardKind::Dynamic, err);
}

bool ForwardRuntime::start_listening(const SshConfig& config, const ForwardRule& rule,
                                     ForwardKind kind, std::string& err) {
  ForwardRule normalized;
  const char* wrong = kind == ForwardKind::Local
                          ? "only local port forwarding is implemented"
                          : "only dynamic port forwarding can start the SOCKS runtime";
  if (!begin_start(rule, kind, wrong, normalized, err)) return false;
  {
    // Each connection opens its own session later; this one only proves that
    // the server takes us now.
    SshConnection probe;
    std::string ssh_err;
    if (!probe.open(config, ssh_err, {})) {
      err = "SSH validation failed: " + ssh_err;
      return false;
    }
  }
  int listener = -1;
  int port = 0;
  if (!open_local_listener(normalized, listener, port, err)) return false;
  config_ = config;
  rule_ = normalized;
  listener_ = listener;
  bound_local_port_.store(port);
  running_.store(true);
  accept_thread_ = std::thread([this] { accept_loop(); });
  return true;
}

bool ForwardRuntime::start_remote(const SshConfig& config, const ForwardRule& rule,
                                  std::string& err) {
  ForwardRule normalized;
  if (!begin_start(rule, ForwardKind::Remote,
                   "only remote port forwarding can start the remote runtime", normalized, err))
    return false;
  SshConnection connection;
  std::string ssh_err;
  if (!connection.open(config, ssh_err, {})) {
    err = "SSH validation failed: " + ssh_err;
    return false;
  }
  // A remote forward's session carries nothing while no client connects, so
  // a network path that went away without a word would never be noticed and
  // the rule would look alive while its listener on the server is gone.
  watch_for_silent_drop(connection.socket(), config.keepalive_seconds);
  LIBSSH2_SESSION* session = connection.session();
  libssh2_session_set_blocking(session, 0);
  LIBSSH2_LISTENER* listener = nullptr;
  int bound = 0;
  const SshStep listen = [&] {
    listener =
        libssh2_channel_forward_listen_ex(session, normalized.remote_host.c_str(),
                                          normalized.remote_port, &bound, kRemoteListenQueue);
    return listener ? 0 : libssh2_session_last_errno(session);
  };
  if (!ssh_run_step(connection.link(), listen, kSshStepTimeoutMs, ssh_err, {})) {
    err = "remote listen failed: " + ssh_err;
    return false;  // the connection closes itself, the listener with it
  }
  config_ = config;
  rule_ = normalized;
  server_ = std::move(connection);
  server_listener_ = listener;
  bound_remote_port_.store(bound >= 1 ? bound : normalized.remote_port);
  running_.store(true);
  accept_thread_ = std::thread([this] { remote_accept_loop(); });
  return true;
}

template <class Body>
bool ForwardRuntime::spawn_relay(Body body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> hold(threads_mutex_);
  // Relays that have ended are joined here rather than kept until stop(), so a
  // long-lived rule does not collect one dead thread per connection. Their
  // bodies have returned, so these joins do not wait on anything.
  for (auto it = relays_.begin(); it != relays_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = relays_.erase(it);
    } else {
      ++it;
    }
  }
  try {
    relays_.push_back(Relay{std::thread([body = std::move(body), done] {
                              body();
                              done->store(true);
                            }),
                            done});
  } catch (const std::system_error&) {
    return false;  // no thread to be had now: this connection is refused
  }
  return true;
}

bool ForwardRuntime::track_socket(int fd) {
  std::lock_guard<std::mutex> hold(threads_mutex_);
  if (!running_.load()) return false;
  live_sockets_.insert(fd);
  return true;
}

void ForwardRuntime::close_tracked_socket(int& fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> hold(threads_mutex_);
  live_sockets_.erase(fd);
  platform::shutdown_and_close(fd);
}

void ForwardRuntime::accept_loop() {
  const bool socks = rule_.kind == ForwardKind::Dynamic;
  while (running_.load()) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (!running_.load()) break;
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptRetryMs));
      continue;
    }
    set_nodelay(fd);
    if (!track_socket(fd)) {
      platform::shutdown_and_close(fd);
      break;
    }
    const bool started = socks ? spawn_relay([this, fd] { serve_socks_client(fd); })
                               : spawn_relay([this, fd] { serve_local_client(fd); });
    if (!started) close_tracked_socket(fd);
  }
}

void ForwardRuntime::remote_accept_loop() {
  const SshLink link = server_link();
  const SshLink held{link.session, link.socket, nullptr};
  const SshCancel stop_test = stopping();
  while (running_.load()) {
    LIBSSH2_CHANNEL* channel = nullptr;
    bool gone = false;
    // ssh_block_step holds the session mutex around each attempt.
    const SshStep accept = [&] {
      if (!server_listener_ || !server_.is_open()) {
        gone = true;
        return 0;
      }
      return static_cast<int>(held_session_call(
          held,
          [&] {
            channel = libssh2_channel_forward_accept(server_listener_);
            return channel ? 0L : static_cast<long>(libssh2_session_last_errno(link.session));
          },
          stop_test));
    };
    int rc = 0;
    const SshStepEnd end = ssh_block_step(
        link, accept, Clock::now() + std::chrono::milliseconds(kRemoteAcceptWaitMs), stop_test, rc);
    if (end == SshStepEnd::Cancelled || gone) break;
    if (end == SshStepEnd::TimedOut) continue;
    if (channel) {
      if (!spawn_relay([this, channel] { serve_remote_channel(channel); }))
        shared_session_call(
            link, [&] { return static_cast<long>(libssh2_channel_free(channel)); }, stop_test);
      continue;
    }
    if (!running_.load()) break;
    if (platform::peer_closed(link.socket)) {
      // libssh2 reports the read failure of a closed connection to a forward
      // accept as an unknown channel, as it does a transient failure, so the
      // socket is asked. Nothing will ever arrive on this session again;
      // retrying would leave the rule looking alive while its listener is gone
      // with the server.
      session_lost_.store(true);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRemoteAcceptErrorRetryMs));
  }
}

bool ForwardRuntime::open_direct_channel(const std::string& host, int port,
                                         SshConnection& connection, LIBSSH2_CHANNEL*& channel,
                                         bool& refused) {
  refused = false;
  channel = nullptr;
  std::string err;
  // The server counts the session as starting until its logged-in side runs,
  // a while after it has told us the login succeeded; that side is the one
  // that answers the channel request.
  LoginPlace place(core::host_and_port(config_.host, config_.port), stopping());
  if (!place.entered() || !connection.open(config_, err, stopping(), &PacketPool::memory()))
    return false;
  // An idle connection carries nothing either: its client would wait for good
  // on a path that went silent.
  watch_for_silent_drop(connection.socket(), config_.keepalive_seconds);
  const auto settled = Clock::now() + std::chrono::milliseconds(kForwardLoginSettleMs);
  LIBSSH2_SESSION* session = connection.session();
  libssh2_session_set_blocking(session, 0);
  const SshStep open = [&] {
    channel = libssh2_channel_direct_tcpip_ex(session, host.c_str(), port, rule_.local_host.c_str(),
                                              rule_.local_port);
    // A target slow to answer keeps the next connections waiting no longer.
    if (!channel && Clock::now() >= settled) place.leave();
    return channel ? 0 : libssh2_session_last_errno(session);
  };
  const SshStepOutcome outcome =
      ssh_run_step_outcome(connection.link(), open, kSshStepTimeoutMs, err, stopping());
  if (outcome == SshStepOutcome::Done) return true;
  refused = outcome == SshStepOutcome::Failed;
  channel = nullptr;
  connection.close();
  return false;
}

void ForwardRuntime::relay_direct(int client, SshConnection& connection, LIBSSH2_CHANNEL* channel,
                                  PacketPool& pool) {
  set_socket_nonblocking(client, true);
  relay_loop(client, channel, connection.link(), running_, &pool);
  close_tracked_socket(client);
  end_direct_channel(connection, channel);
}

void ForwardRuntime::end_direct_channel(SshConnection& connection, LIBSSH2_CHANNEL* channel) {
  // The session ends right after: nothing here waits for the server's answer.
  ssh_detach_io(connection.session());
  libssh2_channel_free(channel);
  connection.close();
}

void ForwardRuntime::serve_local_client(int client) {
  PacketPool pool;  // outlives the session it serves
  const PacketPool::Use use(pool);
  SshConnection connection;
  LIBSSH2_CHANNEL* channel = nullptr;
  bool refused = false;
  if (!open_direct_channel(rule_.remote_host, rule_.remote_port, connection, channel, refused)) {
    close_tracked_socket(client);
    return;
  }
  relay_direct(client, connection, channel, pool);
}

void ForwardRuntime::serve_remote_channel(LIBSSH2_CHANNEL* channel) {
  const SshLink link = server_link();
  const SshLink held{link.session, link.socket, nullptr};
  const SshCancel stop_test = stopping();
  std::string err;
  int target = connect_local_target(rule_.local_host, rule_.local_port, err,
                                    kLocalTargetConnectTimeoutMs, stop_test);
  if (target >= 0 && !track_socket(target)) platform::shutdown_and_close(target);
  if (target >= 0) {
    set_nodelay(target);
    set_socket_nonblocking(target, true);
    relay_loop(target, channel, link, running_);
    close_tracked_socket(target);
  }
  // Close and free under the mutex, finishing our own packets; when the
  // runtime stops first, closing the session frees the channel instead.
  int rc = 0;
  ssh_block_step(
      link,
      [&] {
        if (!server_.is_open()) return 0;
        return static_cast<int>(held_session_call(
            held, [&] { return static_cast<long>(libssh2_channel_free(channel)); }, stop_test));
      },
      Clock::now() + std::chrono::milliseconds(kSshStepTimeoutMs), stop_test, rc);
}

void ForwardRuntime::cancel_remote_listener() {
  std::lock_guard<std::mutex> hold(session_mutex_);
  if (!server_listener_) return;
  const SshLink held{server_.session(), server_.socket(), nullptr};
  int rc = 0;
  ssh_block_step(
      held,
      [&] {
        return static_cast<int>(held_session_call(
            held,
            [&] { return static_cast<long>(libssh2_channel_forward_cancel(server_listener_)); },
            {}));
      },
      Clock::now() + std::chrono::milliseconds(kListenerCancelTimeoutMs), {}, rc);
  // A cancel cut short is finished by the session's own clean-up.
  server_listener_ = nullptr;
}

void ForwardRuntime::close_session() {
  std::lock_guard<std::mutex> hold(session_mutex_);
  server_.close();
}

void ForwardRuntime::stop() {
  running_.store(false);
  // Shut down, not closed: closing a socket another thread is blocked in
  // accept on does not wake it on Linux. Closed once the thread is joined.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  {
    // Wakes relays waiting on their client or target, and SOCKS exchanges.
    std::lock_guard<std::mutex> hold(threads_mutex_);
    for (int fd : live_sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  cancel_remote_listener();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<Relay> relays;
  {
    std::lock_guard<std::mutex> hold(threads_mutex_);
    relays.swap(relays_);
  }
  for (auto& relay : relays) relay.thread.join();
  close_session();
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
  bound_local_port_.store(0);
  bound_remote_port_.store(0);
}

}  // namespace korvel::ssh
