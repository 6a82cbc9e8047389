#include "platform/pty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fs.h"

extern char** environ;

namespace korvel::platform {

namespace {

bool executable(const char* path) { return path && *path == '/' && ::access(path, X_OK) == 0; }

// Whether a variable may pass to the shell: TERM is replaced, and the secret a
// start-up may have been given is never handed on.
bool keep_variable(const char* entry) {
  return std::strncmp(entry, "TERM=", 5) != 0 && std::strncmp(entry, "KORVEL_PASS=", 12) != 0;
}

}  // namespace

bool pty_start_shell(int rows, int cols, PtyShell& out, std::string& err) {
  const char* env_shell = std::getenv("SHELL");
  const std::string shell = executable(env_shell) ? env_shell : "/bin/sh";
  // Everything the child needs is built before the fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e)
    if (keep_variable(*e)) env_text.emplace_back(*e);
  env_text.emplace_back("TERM=xterm-256color");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = shell;
  char* argv[] = {arg0.data(), nullptr};

  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows > 0 ? rows : 24);
  ws.ws_col = static_cast<unsigned short>(cols > 0 ? cols : 80);
  // The master is close-on-exec from the moment it exists: a child another
  // thread spawns meanwhile must never inherit it (it would keep the terminal
  // open after we close it, and could read and type into the shell).
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) {
    err = std::string("forkpty failed: ") + std::strerror(errno);
    return false;
  }
  char slave_name[128];
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), slave_name, sizeof slave_name) != 0) {
    err = std::string("forkpty failed: ") + std::strerror(errno);
    return false;
  }
  ::ioctl(master.get(), TIOCSWINSZ, &ws);
  const pid_t pid = ::fork();
  if (pid < 0) {
    err = std::string("forkpty failed: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // A session of its own, whose controlling terminal is the slave side
    // (opened by the session leader, so it becomes the controlling terminal).
    ::setsid();
    const int slave = ::open(slave_name, O_RDWR);
    if (slave < 0) _exit(127);
    ::ioctl(slave, TIOCSCTTY, 0);
    // The terminal speaks UTF-8 only, so the kernel's line editing must erase
    // whole characters: without IUTF8 a Backspace in a cooked-mode read (read,
    // cat, a password prompt) took one byte of a multi-byte character and left
    // the rest of it in the line the program received.
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
      tio.c_iflag |= IUTF8;
      ::tcsetattr(slave, TCSANOW, &tio);
    }
    if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) _exit(127);
    // Signals the program ignores or blocks (SIGPIPE) must not stay so for the shell.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
      ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close_range(3, ~0U, 0);
    ::execve(shell.c_str(), argv, envp.data());
    _exit(127);
  }
  out.master_fd = master.release();
  out.pid = pid;
  return true;
}

bool pty_child_exited(pid_t pid) {
  if (pid <= 0) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

int pty_child_exit_fd(pid_t pid) {
  if (pid <= 0) return -1;
#ifdef SYS_pidfd_open
  // Always close-on-exec.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

pid_t pty_foreground_group(int master_fd) {
  if (master_fd < 0) return -1;
  const pid_t group = ::tcgetpgrp(master_fd);
  return group > 0 ? group : -1;
}

namespace {

void hang_up(pid_t pid) {
  ::kill(-pid, SIGHUP);
  ::kill(pid, SIGHUP);
}

// After the hangup: the grace time, the kill, the reaping.
void finish_ending(pid_t pid, int grace_ms, pid_t foreground);

// The shells that are ending on threads of their own. A finished thread is
// joined when the next one starts or when someone waits for them all; the
// list is also waited for when the program exits, so no shell is left behind.
class ShellEndings {
 public:
  ~ShellEndings() { wait_all(); }

  void start(pid_t pid, int grace_ms, pid_t foreground) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> finished;
    bool started = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = endings_.begin(); it != endings_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(it->thread));
          it = endings_.erase(it);
        } else {
          ++it;
        }
      }
      try {
        endings_.push_back({std::thread([=] {
                              finish_ending(pid, grace_ms, foreground);
                              done->store(true);
                            }),
                            done});
      } catch (const std::system_error&) { started = false; }
    }
    for (std::thread& t : finished) t.join();
    // No thread to be had: the caller waits, as it would have before.
    if (!started) finish_ending(pid, grace_ms, foreground);
  }

  void wait_all() {
    for (;;) {
      std::vector<Ending> waiting;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting.swap(endings_);
      }
      if (waiting.empty()) return;
      for (Ending& e : waiting) e.thread.join();
    }
  }

 private:
  struct Ending {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Ending> endings_;
};

ShellEndings& shell_endings() {
  static ShellEndings endings;
  return endings;
}

}  // namespace

void pty_end_shell(pid_t pid, int grace_ms, pid_t foreground) {
  if (pid <= 0) return;
  if (pty_child_exited(pid)) return;
  hang_up(pid);
  finish_ending(pid, grace_ms, foreground);
}

void pty_end_shell_in_background(pid_t pid, int grace_ms, pid_t foreground) {
  if (pid <= 0) return;
  if (pty_child_exited(pid)) return;
  hang_up(pid);
  shell_endings().start(pid, grace_ms, foreground);
}

void pty_wait_ended_shells() { shell_endings().wait_all(); }

namespace {

void finish_ending(pid_t pid, int grace_ms, pid_t foreground) {
  for (int waited = 0; waited < grace_ms; waited += 10) {
    if (pty_child_exited(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A shell that ignores the hangup passes the ignoring on to every program
  // it starts, so the job it runs in front would live on without a terminal
  // once the shell is gone. It is killed too, but only while its leader is
  // still of the shell's session: the shell is not reaped yet, so its pid
  // (the session's id) cannot have been given to anything else, and a group
  // number that has meanwhile passed to another program is left alone.
  if (foreground > 0 && foreground != pid && ::getsid(foreground) == pid)
    ::kill(-foreground, SIGKILL);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

}  // namespace

}  // namespace korvel::platform
