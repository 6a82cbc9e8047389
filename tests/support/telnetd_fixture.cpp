/*
 * Starts telnetd behind socat and reports the outcome in ok and error. The constructor writes the
 * login script into a fresh temporary directory, picks a port, spawns socat as leader of its own
 * process group and waits until the port accepts or socat ends. A failed step fills error and
 * returns with ok still false. The destructor copes with such a half-built object, since it skips
 * an empty temp_dir.
 */
#include "tests/support/telnetd_fixture.h"

#include "tests/support/fixture_util.h"
#include "tests/support/wait_until.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

extern char** environ;

namespace qmtest {

namespace {

// The final exec turns the script's shell into the interactive one, and the PS1 assignment on that
// line reaches it through the environment.
const char* const kLoginScript =
    "#!/bin/sh\n"
    "printf 'login: '\n"
    "read name\n"
    "echo \"welcome $name\"\n"
    "PS1='$ ' exec /bin/sh -i\n";

}  // namespace

TelnetdFixture::TelnetdFixture(const std::string& address) : host(address) {
  if (::access("/usr/sbin/telnetd", X_OK) != 0) {
    error = "/usr/sbin/telnetd missing (package inetutils-telnetd)";
    return;
  }
  temp_dir = make_temp_dir("qmtest-telnetd");
  if (temp_dir.empty()) {
    error = "mkdtemp failed";
    return;
  }
  ::chmod(temp_dir.c_str(), 0755);
  const std::string script = temp_dir + "/login.sh";
  {
    std::ofstream out(script, std::ios::binary);
    out << kLoginScript;
  }
  ::chmod(script.c_str(), 0755);

  port = free_loopback_port();
  if (port == 0) {
    error = "no free port";
    return;
  }
  // A colon tells an IPv6 address from an IPv4 one. "::1" becomes "bind=[::1]", because socat
  // itself uses colons as separators.
  const bool v6 = host.find(':') != std::string::npos;
  const std::string listen = (v6 ? "TCP6-LISTEN:" : "TCP-LISTEN:") + std::to_string(port) +
                             ",bind=" + (v6 ? "[" + host + "]" : host) + ",reuseaddr,fork";
  // nofork: telnetd gets the TCP socket itself as stdin/stdout, as under inetd.
  const std::string exec = "EXEC:/usr/sbin/telnetd -h -E " + script + ",nofork";
  std::vector<std::string> argv = {"socat", listen, exec};
  // The pointers lead into the strings of argv, so argv must stay alive and unchanged until the
  // spawn.
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  const std::string log_path = temp_dir + "/socat.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child's pid its group id. The children that socat forks per connection
  // belong to that group too, so the destructor's group stop reaches them.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t child = -1;
  int rc = ::posix_spawnp(&child, "socat", &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = "spawn socat failed";
    return;
  }
  pid = child;
  bool exited = false;
  // Ends the wait on either outcome, so an early exit of socat doesn't cost the full five seconds.
  const auto settled = [&] {
    if (v6 ? loopback6_accepts(port) : loopback_accepts(port)) return true;
    int status = 0;
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    return exited;
  };
  if (!wait_until(settled, std::chrono::seconds(5))) {
    error = "telnet server did not start listening: " + log();
  } else if (exited) {
    // waitpid has already reaped the child, so its pid may be reused; -1 keeps the destructor from
    // signalling it.
    pid = -1;
    error = "socat exited: " + log();
  } else {
    ok = true;
  }
}

TelnetdFixture::~TelnetdFixture() {
  stop_process(pid, /*group=*/true);
  pid = -1;
  if (!temp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir, ec);
  }
}

std::string TelnetdFixture::log() const { return slurp(temp_dir + "/socat.log"); }

}  // namespace qmtest
