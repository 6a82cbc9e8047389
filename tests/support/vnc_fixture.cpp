/*
 * Runs a real VNC server, either Xvnc alone or x11vnc on top of Xvfb, and X clients on its
 * display. The constructor makes the password file, picks a port, starts the processes and sets ok
 * once the port accepts; an earlier return leaves the reason in error. The processes are held by
 * owning pointers, so stop() ends them by dropping those, and the destructor calls it before it
 * removes the folder that holds their log.
 */
#include "tests/support/vnc_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "tests/support/fixture_util.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/wait_until.h"

namespace qmtest {

namespace {

// The result points into the strings of argv and ends with the null that exec expects. The caller
// must keep argv alive and unchanged while it uses the pointers.
std::vector<char*> c_args(std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  return args;
}

// Runs argv with `input` on its stdin and its stdout in `out_path`; exit status
// or -1.
int run_with_input(std::vector<std::string> argv, const std::string& input,
                   const std::string& out_path) {
  int in[2];
  // Close-on-exec matters for the write end: a child that kept a copy of it would never see the
  // end of its own input. The copies made by dup2 don't carry the flag and survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  std::vector<char*> args = c_args(argv);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out, 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out);
  // The input goes out in one write, which suits short data such as a password line. Closing the
  // pipe afterwards gives the child its end of input, so it must come before the wait.
  if (pid > 0) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  if (pid < 0) return -1;
  int status = 0;
  // A signal may interrupt the wait, which is then repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// SIGPIPE is ignored for the whole process from here on, so writing to a child that has already
// ended returns an error instead of killing the test program.
VncServerFixture::VncServerFixture(VncServerKind kind, const std::string& pw, int width, int height)
    : password(pw) {
  ::signal(SIGPIPE, SIG_IGN);
  temp_dir = make_temp_dir("qmtest-vnc");
  if (temp_dir.empty()) {
    error = "mkdtemp failed";
    return;
  }
  const std::string passwd_file = temp_dir + "/passwd";
  // vncpasswd -f reads the password from stdin and writes the password file to stdout. A program
  // that can't be executed gives status 127 and ends up in this branch too.
  if (!password.empty() && run_with_input({"vncpasswd", "-f"}, password + "\n", passwd_file) != 0) {
    error = "vncpasswd -f failed (package tigervnc-tools)";
    return;
  }
  port = free_loopback_port();
  if (port == 0) {
    error = "no free port";
    return;
  }
  const std::string geometry = std::to_string(width) + "x" + std::to_string(height);
  const std::string log_path = temp_dir + "/server.log";
  if (kind == VncServerKind::Xvnc) {
    // The port was free when picked, but another process (a test running
    // beside this one) may bind it before Xvnc does: Xvnc then ends at once,
    // and another free port is tried.
    for (int attempt = 0;; ++attempt) {
      // Built anew for each attempt, because the port may have changed.
      std::vector<std::string> argv = {"Xvnc",       "-rfbport",  std::to_string(port),
                                       "-interface", "127.0.0.1", "-nolisten",
                                       "tcp",        "-geometry", geometry,
                                       "-depth",     "24"};
      if (password.empty()) {
        argv.insert(argv.end(), {"-SecurityTypes", "None"});
      } else {
        argv.insert(argv.end(), {"-SecurityTypes", "VncAuth", "-rfbauth", passwd_file});
      }
      x_server_ = start_x_server(argv, log_path, display, error);
      if (x_server_) break;
      // Attempts count from 0, so the fifth failed start gives up. Failures other than a taken
      // address return at once, with the error left by start_x_server.
      if (attempt >= 4 || error.find("Address already in use") == std::string::npos) return;
      port = free_loopback_port();
      if (port == 0) {
        error = "no free port";
        return;
      }
    }
  } else {
    // Xvfb takes the colour depth as part of the screen size, so 800 by 600 becomes "800x600x24".
    x_server_ = start_x_server({"Xvfb", "-screen", "0", geometry + "x24", "-nolisten", "tcp"},
                               log_path, display, error);
    if (!x_server_) return;
    std::vector<std::string> argv = {
        "x11vnc",     "-display", display,   "-rfbport", std::to_string(port),
        "-localhost", "-forever", "-shared", "-quiet"};
    if (password.empty()) {
      argv.push_back("-nopw");
    } else {
      argv.insert(argv.end(), {"-rfbauth", passwd_file});
    }
    // x11vnc needs a running X server, so it starts after Xvfb and uses its display. Both write to
    // the same log.
    x11vnc_ = std::make_unique<BackgroundProcess>(argv, log_path);
    if (x11vnc_->pid <= 0) {
      error = "x11vnc did not start (package x11vnc)";
      return;
    }
  }
  if (!wait_until([&] { return loopback_accepts(port); }, std::chrono::seconds(20))) {
    error = "VNC server does not accept on port " + std::to_string(port) + ": " + log();
    return;
  }
  ok = true;
}

VncServerFixture::~VncServerFixture() {
  stop();
  if (!temp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir, ec);
  }
}

void VncServerFixture::stop() {
  // Clients and x11vnc are connected to the X server, so they go first. A second call finds
  // nothing left to end and does no harm.
  clients_.clear();
  x11vnc_.reset();
  x_server_.reset();
}

int VncServerFixture::run_x(const std::vector<std::string>& argv, std::string* out,
                            int timeout_ms) const {
  return run_command(argv, out, {{"DISPLAY", display}}, timeout_ms);
}

void VncServerFixture::start_x(const std::vector<std::string>& argv) {
  // The display is passed through env: {"xclip"} on display :5 runs as "env DISPLAY=:5 xclip". env
  // then executes the program in its own process, so the recorded pid is the client's.
  std::vector<std::string> with_display = {"env", "DISPLAY=" + display};
  with_display.insert(with_display.end(), argv.begin(), argv.end());
  clients_.push_back(std::make_unique<BackgroundProcess>(with_display));
}

std::string VncServerFixture::log() const { return slurp(temp_dir + "/server.log"); }

}  // namespace qmtest
