/*
 * Starts helper programs with fork and exec and ties their lifetime to an object. start_x_server()
 * builds on that class, adding a pipe through which the server reports its display number.
 */
#include "tests/support/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "tests/support/fixture_util.h"

namespace qmtest {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::string& log_path) {
  if (argv.empty()) return;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string out = log_path.empty() ? "/dev/null" : log_path;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0) ::dup2(in, 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // A positive pid proves only that fork worked: a failed exec shows up later as exit status 127.
  pid = child;
}

BackgroundProcess::~BackgroundProcess() { stop_process(pid, true); }

std::unique_ptr<BackgroundProcess> start_x_server(std::vector<std::string> argv,
                                                  const std::string& log_path, std::string& display,
                                                  std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return nullptr;
  }
  // Only the writing end is inherited by the server.
  ::fcntl(fds[1], F_SETFD, 0);
  // Needs the program name in argv already; {"Xvfb"} becomes {"Xvfb", "-displayfd", "4"} when the
  // writing end is descriptor 4.
  argv.insert(argv.begin() + 1, {"-displayfd", std::to_string(fds[1])});
  auto server = std::make_unique<BackgroundProcess>(argv, log_path);
  ::close(fds[1]);
  // With the parent's writing end closed, a server that exits early gives end of file here instead
  // of blocking the read forever.
  std::string number;
  char c;
  while (server->pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) {
    error = argv[0] + " did not start: " + slurp(log_path);
    return nullptr;
  }
  display = ":" + number;
  return server;
}

}  // namespace qmtest
