// The local shell transport: a real /bin/sh on a pseudo terminal.
#include "platform/pty.h"
#include "terminal/session.h"
#include "terminal/terminal_transport.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/terminal/session_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

using korvel::terminal::ShellTerminalSession;

namespace {

class LocalShell : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("SHELL");
    had_shell_ = old != nullptr;
    if (old) old_shell_ = old;
    ::setenv("SHELL", "/bin/sh", 1);
  }
  void TearDown() override {
    if (had_shell_) ::setenv("SHELL", old_shell_.c_str(), 1);
    else ::unsetenv("SHELL");
  }
  qmtest::TempHome home_;
  bool had_shell_ = false;
  std::string old_shell_;
};

}  // namespace

TEST_F(LocalShell, OutputInputResizeAndTerm) {
  ShellTerminalSession s(24, 80);
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  EXPECT_TRUE(s.start_local_shell(err));  // a second start changes nothing
  EXPECT_TRUE(s.is_connected());
  ASSERT_TRUE(s.send_input("echo \"t=$TERM\" 'x'$((6*7))\n"));
  EXPECT_TRUE(qmtest::wait_screen(s, "t=xterm-256color x42")) << qmtest::screen_text(s);
  s.resize(30, 100);
  ASSERT_TRUE(s.send_input("echo size=$(stty size)\n"));
  EXPECT_TRUE(qmtest::wait_screen(s, "size=30 100")) << qmtest::screen_text(s);
  s.disconnect();
  EXPECT_FALSE(s.is_connected());
}

// A line typed into a cooked-mode read loses a whole character to Backspace:
// "中文", Backspace, "a" reaches the program as "中a", not as "中" followed by
// the first two bytes of "文".
TEST_F(LocalShell, BackspaceInCookedModeErasesAWholeUtf8Character) {
  ShellTerminalSession s(24, 80);
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  ASSERT_TRUE(s.send_input("echo RE''ADY; read x; printf '%s|' \"$x\" | od -An -tx1\n"));
  ASSERT_TRUE(qmtest::wait_screen(s, "READY")) << qmtest::screen_text(s);
  ASSERT_TRUE(
      s.send_input("\xe4\xb8\xad\xe6\x96\x87\x7f"
                   "a\n"));
  EXPECT_TRUE(qmtest::wait_screen(s, "e4 b8 ad 61 7c")) << qmtest::screen_text(s);
  s.disconnect();
}

// A shell that exits ends the session like any close: reported as an ended
// session, no longer connected, input fails, and the shell is reaped at once
// rather than left a zombie until the session goes.
TEST_F(LocalShell, ExitEndsTheSessionAndReapsTheShell) {
  ShellTerminalSession s(24, 80);
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  // The quotes keep the echoed command line from reading "pid=".
  ASSERT_TRUE(s.send_input("echo p\"\"id=$$=\n"));
  ASSERT_TRUE(qmtest::wait_screen(s, "pid=")) << qmtest::screen_text(s);
  const std::string text = qmtest::screen_text(s);
  const size_t at = text.find("pid=");
  ASSERT_NE(at, std::string::npos) << text;
  const pid_t pid = std::atoi(text.c_str() + at + 4);
  ASSERT_GT(pid, 1) << text;
  ASSERT_TRUE(s.send_input("exit\n"));
  EXPECT_TRUE(qmtest::wait_until([&] { return !s.is_connected(); }, std::chrono::seconds(10)));
  // The reason is reported by the reader once it has reaped the shell, which
  // may be a moment after the session stops counting as connected.
  std::string reason;
  bool ended = false;
  EXPECT_TRUE(qmtest::wait_until([&] { return s.take_close_reason(reason, ended); },
                                 std::chrono::seconds(10)));
  EXPECT_EQ(reason, "shell exited");
  EXPECT_TRUE(ended);
  EXPECT_FALSE(s.send_input(" "));
  // Reaped before the close was reported: a zombie would still answer.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The session starts a new shell in its place.
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  EXPECT_TRUE(s.is_connected());
  s.disconnect();
  EXPECT_FALSE(s.take_close_reason(reason, ended));
}

// A shell that ends by itself (exit, or killed) leaves its session log whole
// on disk, although the tab and its session stay open: a person reads the log
// of a finished session while the ended tab still shows it.
TEST_F(LocalShell, ShellThatEndsLeavesItsWholeLogOnDisk) {
  for (const char* end : {"exit\n", "kill -9 $$\n"}) {
    SCOPED_TRACE(end);
    ShellTerminalSession s(24, 80);
    const std::string path = home_.file("logs/local-" + std::string(end, 4) + ".log");
    ASSERT_TRUE(s.set_session_log(path));
    std::string err;
    ASSERT_TRUE(s.start_local_shell(err)) << err;
    ASSERT_TRUE(s.send_input("echo LAST\"\"-LINE\n"));
    ASSERT_TRUE(qmtest::wait_screen(s, "LAST-LINE")) << qmtest::screen_text(s);
    ASSERT_TRUE(s.send_input(end));
    std::string reason;
    ASSERT_TRUE(qmtest::wait_close_reason(s, reason));
    EXPECT_NE(qmtest::read_file(path).find("LAST-LINE\n"), std::string::npos)
        << qmtest::read_file(path);
    EXPECT_TRUE(s.is_logging());
  }
}

// A shell that ends inside a title string (an OSC never finished): the notice
// written after it and the shell started again in the same session show, and
// the new shell's text is in the log.
TEST_F(LocalShell, ShellStartedAfterACutSequenceShowsAndIsLogged) {
  ShellTerminalSession s(24, 80);
  const std::string path = home_.file("logs/local-cut.log");
  ASSERT_TRUE(s.set_session_log(path));
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  ASSERT_TRUE(s.send_input("printf '\\033]0;cut'; exit\n"));
  std::string reason;
  ASSERT_TRUE(qmtest::wait_close_reason(s, reason));
  s.feed_local("\r\n[session ended] shell exited\r\n");
  EXPECT_NE(qmtest::screen_text(s).find("[session ended]"), std::string::npos)
      << qmtest::screen_text(s);
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  ASSERT_TRUE(s.send_input("echo AGA\"\"IN\n"));
  EXPECT_TRUE(qmtest::wait_screen(s, "AGAIN")) << qmtest::screen_text(s);
  s.disconnect();
  EXPECT_NE(qmtest::read_file(path).find("AGAIN\n"), std::string::npos) << qmtest::read_file(path);
}

// A job left running in the background keeps the terminal open, so only the
// shell's own end can tell the session that it is over.
TEST_F(LocalShell, ExitWithBackgroundJobStillEndsTheSession) {
  ShellTerminalSession s(24, 80);
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  ASSERT_TRUE(s.send_input("sleep 600 & echo b\"\"g=$!=\n"));
  ASSERT_TRUE(qmtest::wait_screen(s, "bg=")) << qmtest::screen_text(s);
  const std::string text = qmtest::screen_text(s);
  const pid_t job = std::atoi(text.c_str() + text.find("bg=") + 3);
  ASSERT_GT(job, 1) << text;
  ASSERT_TRUE(s.send_input("exit\n"));
  EXPECT_TRUE(qmtest::wait_until([&] { return !s.is_connected(); }, std::chrono::seconds(20)));
  // The reader records the reason just after the transport reads as closed.
  std::string reason;
  EXPECT_TRUE(qmtest::wait_close_reason(s, reason));
  EXPECT_EQ(reason, "shell exited");
  ::kill(job, SIGKILL);
  s.disconnect();
}

// A shell that ignores SIGHUP is killed once the grace time is over, but the
// close does not wait for that: the window closing the tab goes on drawing
// meanwhile. The session's log is whole when the close returns, and quitting
// the program waits for the kill.
TEST_F(LocalShell, ShellIgnoringHangupIsKilledWithoutHoldingTheClose) {
  ShellTerminalSession s(24, 80);
  const std::string log = home_.file("logs/hangup.log");
  ASSERT_TRUE(s.set_session_log(log));
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  // The shell's own process (same pid) ignores SIGHUP and never reads the
  // terminal, so only the kill after the grace time ends it.
  ASSERT_TRUE(s.send_input("trap '' HUP; echo pid=$$=; exec sleep 600\n"));
  ASSERT_TRUE(qmtest::wait_screen(s, "=\n"));
  const std::string text = qmtest::screen_text(s);
  const size_t at = text.rfind("pid=", text.find("=\n"));
  ASSERT_NE(at, std::string::npos) << text;
  const pid_t pid = std::atoi(text.c_str() + at + 4);
  ASSERT_GT(pid, 1) << text;
  // The shell's process shows the name `sleep` once the exec has happened.
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  qmtest::wait_until([&] { return qmtest::read_file(comm) == "sleep\n"; },
                     std::chrono::seconds(10));
  ASSERT_EQ(::kill(pid, 0), 0);
  s.disconnect();
  EXPECT_FALSE(s.is_connected());
  EXPECT_EQ(::kill(pid, 0), 0) << "the close waited for the shell's grace time";
  EXPECT_NE(qmtest::read_file(log).find("pid=" + std::to_string(pid) + "="), std::string::npos)
      << qmtest::read_file(log);
  korvel::terminal::wait_local_shells_ended();  // as the window does when it quits
  EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped
  EXPECT_EQ(errno, ESRCH);
}

// A shell that ignores SIGHUP hands that on to what it runs: the program in
// front of it must end with the tab as well, not run on without a terminal.
TEST_F(LocalShell, ForegroundJobOfAShellIgnoringHangupEndsWithIt) {
  ShellTerminalSession s(24, 80);
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  ASSERT_TRUE(s.send_input("trap '' HUP; sh -c 'echo job=$$=; exec sleep 600'\n"));
  ASSERT_TRUE(qmtest::wait_screen(s, "=\n")) << qmtest::screen_text(s);
  const std::string text = qmtest::screen_text(s);
  const size_t at = text.rfind("job=", text.find("=\n"));
  ASSERT_NE(at, std::string::npos) << text;
  const pid_t job = std::atoi(text.c_str() + at + 4);
  ASSERT_GT(job, 1) << text;
  const std::string comm = "/proc/" + std::to_string(job) + "/comm";
  qmtest::wait_until([&] { return qmtest::read_file(comm) == "sleep\n"; },
                     std::chrono::seconds(10));
  ASSERT_EQ(::kill(job, 0), 0);
  s.disconnect();
  // Reparented and reaped by init once killed, so it is gone soon after.
  EXPECT_TRUE(qmtest::wait_until([&] { return ::kill(job, 0) == -1 && errno == ESRCH; },
                                 std::chrono::seconds(20)))
      << "the job " << job << " outlived its tab";
  ::kill(job, SIGKILL);
}

TEST(PtyLayer, FallsBackToBinShAndDropsSecrets) {
  qmtest::TempHome home;
  const char* old = std::getenv("SHELL");
  const std::string saved = old ? old : "";
  ::setenv("SHELL", "relative-not-a-path", 1);
  ::setenv("KORVEL_PASS", "hunter2", 1);
  korvel::platform::PtyShell sh;
  std::string err;
  ASSERT_TRUE(korvel::platform::pty_start_shell(0, 0, sh, err)) << err;
  const std::string cmd = "echo \"[${KORVEL_PASS:-none}]\" $0; exit\n";
  ASSERT_EQ(::write(sh.master_fd, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(sh.master_fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  korvel::platform::pty_end_shell(sh.pid, 2000);
  ::close(sh.master_fd);
  ::unsetenv("KORVEL_PASS");
  if (old) ::setenv("SHELL", saved.c_str(), 1);
  else ::unsetenv("SHELL");
  EXPECT_NE(out.find("[none] /bin/sh"), std::string::npos) << out;
}

// While shells start, another thread keeps looking for a terminal descriptor
// that a child spawned at that moment would inherit (one without
// close-on-exec): there must never be one, not even between the opening of
// the pseudo terminal and the fork.
TEST_F(LocalShell, PtyMasterIsNeverInheritable) {
  std::atomic<bool> stop{false};
  std::atomic<bool> leaked{false};
  std::thread watcher([&] {
    char link[PATH_MAX];
    while (!stop) {
      for (int fd = 3; fd < 64; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC)) continue;
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        const std::string target(link, static_cast<size_t>(n));
        if (target == "/dev/ptmx" || target.rfind("/dev/pts/", 0) == 0) leaked = true;
      }
    }
  });
  for (int i = 0; i < 40 && !leaked; ++i) {
    korvel::platform::PtyShell shell;
    std::string err;
    ASSERT_TRUE(korvel::platform::pty_start_shell(24, 80, shell, err)) << err;
    EXPECT_TRUE(::fcntl(shell.master_fd, F_GETFD) & FD_CLOEXEC);
    ::close(shell.master_fd);
    korvel::platform::pty_end_shell(shell.pid, 2000);
  }
  stop = true;
  watcher.join();
  EXPECT_FALSE(leaked) << "a pseudo-terminal descriptor was open without close-on-exec";
}

// Output that streams faster than it is read reaches the session whole and in
// order, in pieces of any size, up to the shell's last words: here a long run
// of numbers printed just before the shell exits, so that the last of them
// and the terminal's end arrive together.
TEST_F(LocalShell, StreamedOutputArrivesWholeAndInOrderUpToTheExit) {
  const auto transport = korvel::terminal::make_local_shell_transport(24, 80);
  std::mutex mutex;
  std::string received;
  std::size_t pieces = 0;
  std::atomic<bool> closed{false};
  transport->on_output = [&](const std::uint8_t* data, std::size_t length) {
    std::lock_guard<std::mutex> lock(mutex);
    received.append(reinterpret_cast<const char*>(data), length);
    if (length > 0) ++pieces;
  };
  transport->on_closed = [&](const std::string&) { closed = true; };
  std::string err;
  ASSERT_TRUE(transport->start(err)) << err;
  const std::string command = "stty -echo; echo BE''GIN; seq 1 100000; exit\n";
  ASSERT_TRUE(
      transport->write(reinterpret_cast<const std::uint8_t*>(command.data()), command.size()));
  ASSERT_TRUE(qmtest::wait_until([&] { return closed.load(); }, std::chrono::seconds(60)));
  transport->close();

  std::string expected = "BEGIN\r\n";
  for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\r\n";
  std::lock_guard<std::mutex> lock(mutex);
  const std::size_t at = received.find("BEGIN\r\n");
  ASSERT_NE(at, std::string::npos) << received.substr(0, 200);
  const std::string tail = received.substr(at);
  const auto diff = std::mismatch(expected.begin(), expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(diff.first, expected.end())
      << "differs at byte " << (diff.first - expected.begin()) << " of " << expected.size() << ": "
      << tail.substr(static_cast<std::size_t>(diff.second - tail.begin()), 40);
  EXPECT_GT(pieces, 1u);
}
