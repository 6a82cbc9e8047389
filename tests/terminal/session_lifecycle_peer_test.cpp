// Sessions opened and closed over and over, as tabs are: every kind gives back
// its descriptors, threads and child processes, also when closed mid-output.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "terminal/connection_prep.h"
#include "terminal/session.h"
#include "tests/support/process_table.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/telnetd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/terminal/session_test_util.h"

using korvel::terminal::ShellTerminalSession;

namespace {

// Detects leaks by comparing this process's open descriptors, threads and direct children before
// and after repeated session cycles. Each test hands expect_no_growth a lambda that builds a
// session, starts one kind of connection and disconnects; odd cycle numbers first start an endless
// printing loop in the shell. Servers and configs are set up outside the lambda, so what they hold
// is already in the baseline.
int count_entries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Children of this process that are still there (zombies included).
int count_children() {
  int n = 0;
  for (const qmtest::ProcessEntry& p : qmtest::process_table())
    if (p.ppid == ::getpid()) ++n;
  return n;
}

// The three counts are process-wide, so whatever else runs in the test process during a
// measurement counts too.
struct Usage {
  int fds = 0, threads = 0, children = 0;
};

Usage usage() {
  // Listing the fd directory itself takes a descriptor; it is open in both measurements, so it
  // cancels out in the comparison.
  return {count_entries("/proc/self/fd"), count_entries("/proc/self/task"), count_children()};
}

// Runs `cycle` a few times to settle, then many more; nothing may grow.
void expect_no_growth(const std::function<void(int)>& cycle) {
  // Cycles 0 and 1 take both the idle and the streaming path, so anything set up once on either is
  // in the baseline.
  for (int i = 0; i < 2; ++i) cycle(i);
  const Usage before = usage();
  // Twelve more cycles, six of each path: one descriptor lost per cycle would show as a growth of
  // 12.
  for (int i = 0; i < 12; ++i) cycle(i);
  Usage after{};
  // Children go on their own time: allow them to be reaped.
  qmtest::wait_until(
      [&] {
        // The last poll's counts stay in `after`, so on a timeout the checks below name which one
        // grew and by how much.
        after = usage();
        return after.fds <= before.fds && after.threads <= before.threads &&
               after.children <= before.children;
      },
      std::chrono::seconds(10));
  EXPECT_LE(after.fds, before.fds);
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.children, before.children);
}

}  // namespace

TEST(SessionLifecycle, LocalShellOpenedAndClosedLeavesNothing) {
  qmtest::TempHome home;
  ::setenv("SHELL", "/bin/sh", 1);
  expect_no_growth([](int i) {
    ShellTerminalSession session(24, 80);
    std::string err;
    // A failed ASSERT returns from the lambda only; the remaining cycles still run.
    ASSERT_TRUE(session.start_local_shell(err)) << err;
    if (i % 2) {
      ASSERT_TRUE(session.send_input("while :; do echo streaming; done\r"));
      ASSERT_TRUE(qmtest::wait_screen(session, "streaming"));
    }
    session.disconnect();
  });
}

TEST(SessionLifecycle, TelnetOpenedAndClosedLeavesNothing) {
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error;
  expect_no_growth([&](int i) {
    ShellTerminalSession session(24, 80);
    std::string err;
    ASSERT_TRUE(session.connect_telnet(server.host, server.port, "xterm-256color", err)) << err;
    if (i % 2) {
      // Each step waits for the server's text before typing, so the name answers the login prompt
      // and the loop reaches the shell.
      ASSERT_TRUE(qmtest::wait_screen(session, "login:")) << i << qmtest::screen_text(session);
      ASSERT_TRUE(session.send_input("bob\r"));
      ASSERT_TRUE(qmtest::wait_screen(session, "welcome bob"));
      ASSERT_TRUE(session.send_input("while :; do echo streaming; done\r"));
      ASSERT_TRUE(qmtest::wait_screen(session, "streaming"));
    }
    session.disconnect();
  });
}

TEST(SessionLifecycle, SshOpenedAndClosedLeavesNothing) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error;
  qmtest::TempHome home;
  const auto host = qmtest::fixture_saved_host(f);
  const auto config = korvel::terminal::make_ssh_config(host, 24, 80, f.password, "");
  expect_no_growth([&](int i) {
    ShellTerminalSession session(24, 80);
    std::string err;
    ASSERT_TRUE(session.connect_ssh(config, err)) << err;
    if (i % 2) {
      ASSERT_TRUE(session.send_input("while :; do echo streaming; done\r"));
      ASSERT_TRUE(qmtest::wait_screen(session, "streaming"));
    }
    session.disconnect();
  });
}
