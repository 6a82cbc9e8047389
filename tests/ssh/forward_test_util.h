#pragma once
// Pieces shared by the port-forward tests: loopback clients, whole-stream
// exchanges, digests, and socat peers (an echo server and a reply-after-EOF
// server) on free loopback ports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "app/core/ssh_config.h"
#include "ssh/forward_rule.h"
#include "ssh/forward_runtime.h"
#include "tests/support/background_process.h"
#include "tests/support/fixture_util.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"

#define REQUIRE_SSHD(f) ASSERT_TRUE((f).ok) << (f).error

namespace fwdtest {

using korvel::ssh::ForwardKind;
using korvel::ssh::ForwardRule;
using korvel::ssh::ForwardRuntime;
using qmtest::SshdFixture;

inline korvel::core::SshConfig key_config(const qmtest::SshdFixture& f) {
  korvel::core::SshConfig c = qmtest::fixture_config(f);
  c.private_key_path = f.key_path;
  return c;
}

inline std::size_t open_fds() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A blocking TCP connection to host:port (numeric IPv4 or IPv6), with 30 s
// receive and send time-outs so that a broken relay fails the test instead of
// hanging it; -1 when refused.
inline int connect_to(const std::string& host, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return -1;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int connect_loopback(std::uint16_t port) { return connect_to("127.0.0.1", port); }

inline bool send_all(int fd, std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything until end of stream (or an error or the socket's time-out).
inline std::string recv_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Exactly n bytes, or fewer when the stream ends first.
inline std::string recv_n(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Sends `data` (from another thread), ends the sending side, and returns all
// that comes back until the peer ends: what a half-closing client sees.
inline std::string exchange(int fd, const std::string& data) {
  std::thread writer([fd, &data] {
    send_all(fd, data);
    ::shutdown(fd, SHUT_WR);
  });
  std::string got = recv_all(fd);
  writer.join();
  return got;
}

inline std::string exchange_via(std::uint16_t port, const std::string& data) {
  int fd = connect_loopback(port);
  if (fd < 0) return "<connect refused>";
  std::string got = exchange(fd, data);
  ::close(fd);
  return got;
}

inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// A socat server on 127.0.0.1 (or `bind` for IPv6, e.g. "[::1]") and a free
// port, forking one `program` per connection ("PIPE" echoes).
struct SocatServer {
  std::uint16_t port = 0;
  std::unique_ptr<qmtest::BackgroundProcess> process;
  bool ok = false;

  explicit SocatServer(const std::string& program, bool ipv6 = false) {
    port = qmtest::free_loopback_port();
    // A backlog as deep as a forward's own, so that a burst of clients
    // through a forward is never turned away by the peer behind it.
    const std::string listen =
        ipv6 ? "TCP6-LISTEN:" + std::to_string(port) + ",bind=[::1],reuseaddr,fork,backlog=128"
             : "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=128";
    // -t: how long the other direction may go on after one side's end.
    process = std::make_unique<qmtest::BackgroundProcess>(
        std::vector<std::string>{"socat", "-t", "10", listen, program});
    const std::string host = ipv6 ? "::1" : "127.0.0.1";
    ok = process->pid > 0 && qmtest::wait_until(
                                 [&] {
                                   int fd = connect_to(host, port);
                                   if (fd < 0) return false;
                                   ::close(fd);
                                   return true;
                                 },
                                 std::chrono::seconds(10));
  }
};

// Python's http.server on 127.0.0.1 and a free port, serving `dir`.
struct HttpDirServer {
  std::uint16_t port = 0;
  std::unique_ptr<qmtest::BackgroundProcess> process;
  bool ok = false;

  explicit HttpDirServer(const std::string& dir) {
    port = qmtest::free_loopback_port();
    process = std::make_unique<qmtest::BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", std::to_string(port),
                                 "--bind", "127.0.0.1", "--directory", dir});
    ok = process->pid > 0 && qmtest::wait_until([&] { return qmtest::loopback_accepts(port); },
                                                std::chrono::seconds(20));
  }
};

}  // namespace fwdtest
