// The SOCKS5 side of a dynamic forward (RFC 1928, no authentication, CONNECT
// only): one client per relay thread. Names are never resolved here; the SSH
// server resolves them when it opens the channel.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ssh/forward_runtime.h"

namespace korvel::ssh {

namespace {

constexpr std::uint8_t kSocksVersion = 0x05;
constexpr std::uint8_t kMethodNoAuth = 0x00;
constexpr std::uint8_t kMethodNone = 0xFF;
constexpr std::uint8_t kCmdConnect = 0x01;
constexpr std::uint8_t kAtypIpv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIpv6 = 0x04;

constexpr std::uint8_t kRepSucceeded = 0x00;
constexpr std::uint8_t kRepGeneralFailure = 0x01;
constexpr std::uint8_t kRepHostUnreachable = 0x04;
constexpr std::uint8_t kRepCommandNotSupported = 0x07;
constexpr std::uint8_t kRepAddressNotSupported = 0x08;

constexpr int kWaitSliceMs = 50;

bool send_all(int s, const std::uint8_t* data, std::size_t n) {
  std::size_t sent = 0;
  while (sent < n) {
    const ssize_t r = ::send(s, data + sent, n - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool recv_exact(int s, char* buffer, std::size_t n, platform::StallLimit& limit,
                const SshCancel& stop) {
  std::size_t got = 0;
  while (got < n) {
    if (stop && stop()) return false;
    if (limit.passed()) return false;
    pollfd p{s, POLLIN, 0};
    const auto wait = limit.wait_slice(std::chrono::milliseconds(kWaitSliceMs));
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t r = ::recv(s, buffer + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return false;
    }
  }
  return true;
}

bool send_socks_reply(int s, std::uint8_t rep) {
  const std::uint8_t reply[10] = {kSocksVersion, rep, 0x00, kAtypIpv4, 0, 0, 0, 0, 0, 0};
  return send_all(s, reply, sizeof reply);
}

void ForwardRuntime::serve_socks_client(int client) {
  // The exchange before the relay is bounded, so a client that connects and
  // says nothing costs a thread for a while, not for good.
  // Counted in time the program ran: a client that spoke while the program
  // was stopped has not kept silent.
  platform::StallLimit limit{std::chrono::milliseconds(kSocksExchangeTimeoutMs)};
  const SshCancel stop_test = stopping();
  auto recv_n = [&](void* into, std::size_t n) {
    return recv_exact(client, static_cast<char*>(into), n, limit, stop_test);
  };
  auto reply_and_close = [&](std::uint8_t rep) {
    // A client cut off by the rule's stop gets the close alone, not an answer
    // to a request it never finished.
    if (!stop_test()) send_socks_reply(client, rep);
    close_tracked_socket(client);
  };

  std::uint8_t greeting[2];
  if (!recv_n(greeting, 2) || greeting[0] != kSocksVersion || greeting[1] == 0) {
    close_tracked_socket(client);
    return;
  }
  std::uint8_t methods[255];
  if (!recv_n(methods, greeting[1])) {
    close_tracked_socket(client);
    return;
  }
  const bool no_auth =
      std::find(methods, methods + greeting[1], kMethodNoAuth) != methods + greeting[1];
  const std::uint8_t selection[2] = {kSocksVersion, no_auth ? kMethodNoAuth : kMethodNone};
  if (!send_all(client, selection, 2) || !no_auth) {
    close_tracked_socket(client);
    return;
  }

  std::uint8_t header[4];
  if (!recv_n(header, 4) || header[0] != kSocksVersion || header[1] != kCmdConnect ||
      header[2] != 0) {
    reply_and_close(kRepCommandNotSupported);
    return;
  }
  std::string host;
  const std::uint8_t atyp = header[3];
  if (atyp == kAtypIpv4 || atyp == kAtypIpv6) {
    const bool v4 = atyp == kAtypIpv4;
    std::uint8_t addr[16];
    if (!recv_n(addr, v4 ? 4 : 16)) {
      close_tracked_socket(client);
      return;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(v4 ? AF_INET : AF_INET6, addr, text, sizeof text)) {
      reply_and_close(kRepAddressNotSupported);
      return;
    }
    host = text;
  } else if (atyp == kAtypDomain) {
    std::uint8_t len = 0;
    if (!recv_n(&len, 1) || len == 0) {
      close_tracked_socket(client);
      return;
    }
    host.resize(len);
    if (!recv_n(host.data(), len)) {
      close_tracked_socket(client);
      return;
    }
  } else {
    reply_and_close(kRepAddressNotSupported);
    return;
  }
  std::uint8_t port_bytes[2];
  if (!recv_n(port_bytes, 2)) {
    close_tracked_socket(client);
    return;
  }
  const int port = (port_bytes[0] << 8) | port_bytes[1];
  // A name with a NUL byte would reach the server cut short, naming another
  // host than the client asked for.
  if (host.empty() || port == 0 || host.find('\0') != std::string::npos) {
    reply_and_close(kRepHostUnreachable);
    return;
  }

  PacketPool pool;  // outlives the session it serves
  const PacketPool::Use use(pool);
  SshConnection connection;
  LIBSSH2_CHANNEL* channel = nullptr;
  bool refused = false;
  if (!open_direct_channel(host, port, connection, channel, refused)) {
    reply_and_close(refused ? kRepHostUnreachable : kRepGeneralFailure);
    return;
  }
  if (!send_socks_reply(client, kRepSucceeded)) {
    close_tracked_socket(client);
    end_direct_channel(connection, channel);
    return;
  }
  relay_direct(client, connection, channel, pool);
}

}  // namespace korvel::ssh
