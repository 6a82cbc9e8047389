// The registry of running forward rules, keyed by rule index.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "ssh/forward_registry.h"
#include "tests/ssh/forward_test_util.h"
#include "tests/support/private_network.h"
#include "tests/support/process_table.h"
#include "tests/support/wait_until.h"

namespace {

using korvel::ssh::ForwardRuntimeMap;
using namespace fwdtest;

ForwardRule rule(ForwardKind kind, int local_port, int remote_port) {
  ForwardRule r;
  r.kind = kind;
  r.local_port = local_port;
  r.remote_port = remote_port;
  return r;
}

TEST(ForwardRegistryPeer, StartingAnIndexTwiceKeepsTheFirstRule) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  ForwardRuntimeMap rules;
  const ForwardRule first = rule(ForwardKind::Local, qmtest::free_loopback_port(), echo.port);
  std::string err;
  ASSERT_TRUE(rules.start(3, key_config(f), first, err)) << err;
  EXPECT_TRUE(rules.is_active(3));
  EXPECT_FALSE(rules.is_active(0));
  EXPECT_FALSE(rules.start(3, key_config(f),
                           rule(ForwardKind::Dynamic, qmtest::free_loopback_port(), 0), err));
  EXPECT_EQ(err, "rule already active");
  ASSERT_NE(rules.find(3), nullptr);
  EXPECT_EQ(rules.find(3)->rule().kind, ForwardKind::Local);
  EXPECT_EQ(exchange_via(static_cast<std::uint16_t>(first.local_port), "first"), "first");
}

TEST(ForwardRegistryPeer, FailedStartsLeaveTheMapAsItWas) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  ForwardRule disabled = rule(ForwardKind::Local, qmtest::free_loopback_port(), 22);
  disabled.enabled = false;
  const struct {
    const char* name;
    ForwardRule rule;
    const char* error;
  } cases[] = {
      {"unknown kind", rule(static_cast<ForwardKind>(7), 1080, 22),
       "port forwarding type is invalid"},
      {"disabled", disabled, "port forwarding rule is disabled"},
      {"local port 0", rule(ForwardKind::Local, 0, 22), "local port must be between 1 and 65535"},
      {"remote port 0", rule(ForwardKind::Remote, 0, 22), "local port must be between 1 and 65535"},
      {"dynamic port 70000", rule(ForwardKind::Dynamic, 70000, 0),
       "local port must be between 1 and 65535"},
  };
  ForwardRuntimeMap rules;
  for (const auto& c : cases) {
    std::string err = "untouched";
    EXPECT_FALSE(rules.start(1, key_config(f), c.rule, err)) << c.name;
    EXPECT_EQ(err, c.error) << c.name;
    EXPECT_FALSE(rules.is_active(1)) << c.name;
  }
}

TEST(ForwardRegistryPeer, StopAndStopAll) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  ForwardRuntimeMap rules;
  rules.stop(9);  // not running: nothing happens
  const ForwardRule local = rule(ForwardKind::Local, qmtest::free_loopback_port(), echo.port);
  const ForwardRule remote = rule(ForwardKind::Remote, echo.port, qmtest::free_loopback_port());
  const ForwardRule dynamic = rule(ForwardKind::Dynamic, qmtest::free_loopback_port(), 0);
  std::string err;
  ASSERT_TRUE(rules.start(0, key_config(f), local, err)) << err;
  ASSERT_TRUE(rules.start(1, key_config(f), remote, err)) << err;
  ASSERT_TRUE(rules.start(2, key_config(f), dynamic, err)) << err;
  const std::uint16_t ports[] = {static_cast<std::uint16_t>(local.local_port),
                                 static_cast<std::uint16_t>(remote.remote_port),
                                 static_cast<std::uint16_t>(dynamic.local_port)};
  for (auto p : ports) EXPECT_TRUE(qmtest::loopback_accepts(p)) << p;
  rules.stop(1);
  EXPECT_FALSE(rules.is_active(1));
  EXPECT_TRUE(rules.is_active(0));
  // The server closes its listener on its own time after the cancel.
  auto closed = [](std::uint16_t p) {
    return qmtest::wait_until([p] { return !qmtest::loopback_accepts(p); },
                              std::chrono::seconds(10));
  };
  EXPECT_TRUE(closed(ports[1])) << "the server stopped listening";
  rules.stop_all();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(rules.is_active(i)) << i;
  for (auto p : ports) EXPECT_TRUE(closed(p)) << p;
  // An index is free again after its rule stopped.
  ASSERT_TRUE(rules.start(0, key_config(f), local, err)) << err;
  EXPECT_EQ(exchange_via(ports[0], "again"), "again");
}

// The server side of a remote forward's session dies (its sshd process is
// killed): the rule no longer forwards anything, so it stops being active.
// Local and dynamic rules open a session per connection and keep running.
TEST(ForwardRegistryPeer, ARemoteRuleWhoseSessionDiedIsDropped) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer echo("PIPE");
  ASSERT_TRUE(echo.ok);
  ForwardRuntimeMap rules;
  const ForwardRule local = rule(ForwardKind::Local, qmtest::free_loopback_port(), echo.port);
  const ForwardRule remote = rule(ForwardKind::Remote, echo.port, qmtest::free_loopback_port());
  std::string err;
  ASSERT_TRUE(rules.start(0, key_config(f), local, err)) << err;
  EXPECT_TRUE(rules.drop_lost().empty());
  const std::set<pid_t> before = qmtest::descendants(f.pid);
  ASSERT_TRUE(rules.start(1, key_config(f), remote, err)) << err;
  const auto remote_port = static_cast<std::uint16_t>(remote.remote_port);
  ASSERT_EQ(exchange_via(remote_port, "alive"), "alive");
  EXPECT_TRUE(rules.drop_lost().empty());

  // Only the server processes of the remote rule's session are new.
  std::set<pid_t> session;
  for (pid_t p : qmtest::descendants(f.pid))
    if (!before.count(p)) session.insert(p);
  ASSERT_FALSE(session.empty());
  for (pid_t p : session) ::kill(p, SIGKILL);

  std::vector<int> lost;
  EXPECT_TRUE(qmtest::wait_until(
      [&] {
        for (int i : rules.drop_lost()) lost.push_back(i);
        return !lost.empty();
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(lost, std::vector<int>{1});
  EXPECT_FALSE(rules.is_active(1));
  EXPECT_TRUE(rules.is_active(0));
  EXPECT_EQ(exchange_via(static_cast<std::uint16_t>(local.local_port), "still"), "still");
  // The rule starts again on a fresh session.
  ASSERT_TRUE(rules.start(1, key_config(f), remote, err)) << err;
  EXPECT_EQ(exchange_via(remote_port, "again"), "again");
}

// A connection of a local rule whose target has answered and closed, while
// its client keeps its own side open; then the server processes of the
// connection's session die. Nothing the client sends could reach the target
// any more, so the relay lets go of the dead session and of the client at
// once instead of waiting for the client (and waking for the dead session's
// socket all that while).
TEST(ForwardRegistryPeer, ALocalConnectionWhoseSessionDiedAfterTheTargetEndedLetsGo) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SocatServer hello("SYSTEM:printf hello");
  ASSERT_TRUE(hello.ok);
  ForwardRuntime rt;
  std::string err;
  ASSERT_TRUE(rt.start_local(
      key_config(f), rule(ForwardKind::Local, qmtest::free_loopback_port(), hello.port), err))
      << err;
  const std::set<pid_t> before = qmtest::descendants(f.pid);
  const int client = connect_loopback(static_cast<std::uint16_t>(rt.bound_local_port()));
  ASSERT_GE(client, 0);
  // The target's answer and its end both reached the client.
  EXPECT_EQ(recv_all(client), "hello");
  const std::size_t relaying = open_fds();

  std::set<pid_t> session;
  for (pid_t p : qmtest::descendants(f.pid))
    if (!before.count(p)) session.insert(p);
  ASSERT_FALSE(session.empty());
  for (pid_t p : session) ::kill(p, SIGKILL);

  // The relay's client socket and its session's socket are closed.
  EXPECT_TRUE(
      qmtest::wait_until([&] { return open_fds() + 2 <= relaying; }, std::chrono::seconds(10)));
  ::close(client);
}

// How the child of the silent-network test ended.
enum SilentNetworkEnd {
  kLetGo = 0,
  kNoPrivateNetwork = 10,
  kNoServer,
  kNoStart,
  kNoRelay,
  kDroppedWhileAnswering,
  kNoSilence,
  kStillHeld,
};

const char* silent_network_end_text(int end) {
  switch (end) {
    case kLetGo: return "let go of the silent session";
    case kNoPrivateNetwork: return "no private network (unshare or loopback up failed)";
    case kNoServer: return "sshd did not start in the private network";
    case kNoStart: return "the rule did not start";
    case kNoRelay: return "the rule did not relay";
    case kDroppedWhileAnswering: return "the rule was dropped while the server answered";
    case kNoSilence: return "loopback could not be taken down";
    case kStillHeld:
      return "still held after the network went silent (rule running or relay alive)";
    default: return "child ended otherwise";
  }
}

// Runs in a child with a network of its own: sshd and the echo target on its
// loopback, a remote rule whose host keep-alive is 1 s; then the loopback
// goes down, so every packet of the rule's session vanishes and nothing
// closes it.
int silent_network_child() {
  if (!qmtest::enter_private_network()) return kNoPrivateNetwork;
  SshdFixture f;
  if (!f.ok) return kNoServer;
  SocatServer echo("PIPE");
  if (!echo.ok) return kNoServer;
  korvel::core::SshConfig config = key_config(f);
  config.keepalive_seconds = 1;
  const ForwardRule remote = rule(ForwardKind::Remote, echo.port, qmtest::free_loopback_port());
  ForwardRuntimeMap rules;
  std::string err;
  if (!rules.start(0, config, remote, err)) return kNoStart;
  const auto remote_port = static_cast<std::uint16_t>(remote.remote_port);
  if (exchange_via(remote_port, "alive") != "alive") return kNoRelay;
  // Several keep-alive intervals of an idle session whose server answers.
  const bool dropped_early = qmtest::wait_until([&] { return !rules.drop_lost().empty(); },
                                                std::chrono::milliseconds(3500));
  if (dropped_early) return kDroppedWhileAnswering;
  if (!qmtest::set_loopback(false)) return kNoSilence;
  std::vector<int> lost;
  qmtest::wait_until(
      [&] {
        for (int i : rules.drop_lost()) lost.push_back(i);
        return !lost.empty();
      },
      std::chrono::seconds(30));
  const int end = lost == std::vector<int>{0} && !rules.is_active(0) ? kLetGo : kStillHeld;
  // The server's side of the session waits on a network that is gone and
  // would outlive the test: stopping sshd ends only its listener.
  for (pid_t p : qmtest::descendants(f.pid)) ::kill(p, SIGKILL);
  return end;
}

// Runs in a child with a network of its own, as above, with a local rule
// instead: one client connection is relayed and left idle, then the loopback
// goes down. True when the relay let go of its session and its client (two
// sockets fewer) within 30 s.
int silent_network_local_child() {
  if (!qmtest::enter_private_network()) return kNoPrivateNetwork;
  SshdFixture f;
  if (!f.ok) return kNoServer;
  SocatServer echo("PIPE");
  if (!echo.ok) return kNoServer;
  korvel::core::SshConfig config = key_config(f);
  config.keepalive_seconds = 1;
  ForwardRuntime rt;
  std::string err;
  if (!rt.start_local(config, rule(ForwardKind::Local, qmtest::free_loopback_port(), echo.port),
                      err))
    return kNoStart;
  const int client = connect_loopback(static_cast<std::uint16_t>(rt.bound_local_port()));
  if (client < 0 || !send_all(client, "alive") || recv_n(client, 5) != "alive") return kNoRelay;
  const std::size_t relaying = open_fds();
  if (!qmtest::set_loopback(false)) return kNoSilence;
  const bool ended =
      qmtest::wait_until([&] { return open_fds() + 2 <= relaying; }, std::chrono::seconds(30));
  for (pid_t p : qmtest::descendants(f.pid)) ::kill(p, SIGKILL);
  ::close(client);
  return ended ? kLetGo : kStillHeld;
}

// The network under a remote rule's session goes silent (no FIN, no RST:
// a dropped link): the rule forwards nothing any more, so after a few
// unanswered keep-alive intervals it stops being active, as when the server
// closes the session. The child's destructors stop sshd and socat before it
// ends.
TEST(ForwardRegistryPeer, ARemoteRuleWhoseNetworkWentSilentIsDropped) {
  const int end = qmtest::exit_code_in_child(silent_network_child);
  EXPECT_EQ(end, kLetGo) << silent_network_end_text(end);
}

// The same for a connection of a local rule, each of which has a session of
// its own: left idle, it would wait for the server for good; it ends after a
// few unanswered keep-alive intervals, so its client learns that it is gone.
TEST(ForwardRegistryPeer, ALocalConnectionWhoseNetworkWentSilentEnds) {
  const int end = qmtest::exit_code_in_child(silent_network_local_child);
  EXPECT_EQ(end, kLetGo) << silent_network_end_text(end);
}

}  // namespace
