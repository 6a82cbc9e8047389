// A real OpenSSH server that goes silent in the middle of a folder listing,
// seen through a relay on loopback that stops passing the server's bytes at a
// chosen point: the listing gives up after one step time-out, and closing the
// folder handle and the SFTP channel of that listing waits no further limit
// (each waited the whole limit again, freezing the pane three times as long).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "files/shell_sftp_session.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"

namespace {

namespace files = korvel::files;
using Clock = std::chrono::steady_clock;

// Passes one TCP connection between a client and `port` on 127.0.0.1. The
// server's bytes stop being passed once `server_budget` of them went through
// (the client's still go): to the client the server has gone silent.
class SilencingRelay {
 public:
  explicit SilencingRelay(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SilencingRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::uint16_t port = 0;
  std::atomic<std::int64_t> server_bytes{0};  // passed to the client so far
  std::atomic<std::int64_t> server_budget{INT64_MAX};

 private:
  void run() {
    int client = -1, server = -1;
    while (!stop_ && client < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client >= 0) {
      server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) stop_ = true;
    }
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0 || ::send(server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        // What the budget leaves out is dropped: the silence never ends.
        const std::int64_t room = server_budget.load() - server_bytes.load();
        const std::int64_t pass = std::max<std::int64_t>(0, std::min<std::int64_t>(n, room));
        if (pass > 0 && ::send(client, buf, static_cast<std::size_t>(pass), MSG_NOSIGNAL) != pass)
          break;
        server_bytes += pass;
      }
    }
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }

  std::uint16_t target_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SftpStall, ASilentServerMidListingCostsOneStepTimeOutNotThree) {
  qmtest::SshdFixture& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error;
  qmtest::TempHome home;
  SilencingRelay relay(f.port);
  ASSERT_NE(relay.port, 0);

  korvel::core::SshConfig config = qmtest::fixture_config(f);
  config.password = f.password;
  // The server's own key under the relay's address.
  config.port = relay.port;
  config.known_hosts_path = home.file("known_hosts");
  {
    const std::string line = f.host_pub_line;
    std::ofstream(config.known_hosts_path)
        << "[127.0.0.1]:" << relay.port << line.substr(line.find(' ')) << "\n";
  }

  // Enough names for several answers of the server to one listing, made
  // here as the server's machine is this one.
  const std::string dir = f.user_home + "/qm-stall-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  for (int i = 0; i < 400; ++i)
    std::ofstream(dir + "/entry-with-a-longish-name-" + std::to_string(i)) << "";

  constexpr int kStepMs = 2000;
  std::string error;
  files::ShellSftpSession channel;
  channel.client().engine.options.timeout_ms = kStepMs;
  ASSERT_TRUE(channel.connect(config, error)) << error;
  // How many of the server's bytes a whole listing takes.
  const std::int64_t before = relay.server_bytes;
  ASSERT_EQ(channel.list(dir, error).size(), 401u) << error;  // with ".."
  const std::int64_t whole = relay.server_bytes - before;
  ASSERT_GT(whole, 0);

  // The same listing again, the server silent from its middle on.
  relay.server_budget = relay.server_bytes + whole / 2;
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(channel.list(dir, error).empty());
  const auto took = Clock::now() - start;
  // The engine's limit or libssh2's own, lowered to it, ends the wait first.
  EXPECT_TRUE(error == "Directory read stalled (timeout)" || error == "Timed out waiting on socket")
      << error;
  EXPECT_FALSE(channel.is_connected());
  EXPECT_GE(took, std::chrono::milliseconds(kStepMs));
  // One step limit and some slack for a loaded machine, far from the three
  // limits of a wait for each close as well.
  EXPECT_LT(took, std::chrono::milliseconds(2 * kStepMs))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  std::filesystem::remove_all(dir);
}

}  // namespace
