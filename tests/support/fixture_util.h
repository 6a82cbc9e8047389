#pragma once
// Small pieces shared by the real-server fixtures and the tests that talk to
// loopback sockets: temporary folders, stopping a child process, free ports.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qmtest {

// A new folder "<$TMPDIR or /tmp>/<prefix>-XXXXXX" (mode 0700); empty when it
// cannot be made.
std::string make_temp_dir(const std::string& prefix);

// Writes `data` to `path` (replacing it) and gives it `mode`; false on failure.
bool write_text_file(const std::string& path, const std::string& data, unsigned mode = 0600);

// The whole content of a file; empty when it cannot be read.
std::string slurp(const std::string& path);

// Ends a child: SIGTERM (to its whole process group when `group`), up to two
// seconds for it to exit, then SIGKILL; it is always reaped. pid <= 0 does
// nothing.
void stop_process(int pid, bool group = false);

// A free TCP port on 127.0.0.1 (bound once, then released), picked at random
// below the ephemeral range; 0 when none.
std::uint16_t free_loopback_port();

// True when something accepts TCP connections on 127.0.0.1:port.
bool loopback_accepts(std::uint16_t port);

// True when this machine has the IPv6 loopback ::1 (a container may lack it:
// tests over ::1 skip there).
bool ipv6_loopback_available();

// True when something accepts TCP connections on [::1]:port.
bool loopback6_accepts(std::uint16_t port);

// The interpreter for the scripted peers (standard library only): Debian's
// /usr/bin/python3 where it is, else "python3" from PATH. A python3 found first
// on PATH can be a version manager's shim that takes over a second to start.
std::string system_python();

// The lock every fixture that creates or removes system users holds meanwhile
// (useradd, chpasswd and userdel race otherwise): a locked descriptor, or -1.
int lock_test_users();
void unlock_test_users(int fd);

// True when `user`'s shadow entry already holds a hash of `password` made by
// set_test_password, so that a fixture can skip chpasswd (a process start and
// a rewrite of /etc/shadow under the users' lock) for a user an earlier test
// set up. Call it with the users' lock held.
bool password_already_set(const std::string& user, const std::string& password);

// Gives `user` `password` as a SHA-512 crypt hash of the fewest rounds
// (chpasswd -e). The system's default hash (yescrypt) is made slow on
// purpose, and every password login of a test server checks it again: with
// hundreds of logins per test run that was most of the servers' time. The
// password of a test user is in the tests' source anyway. Call it with the
// users' lock held; false with `error` filled on failure.
bool set_test_password(const std::string& user, const std::string& password, std::string& error);

// Starts argv (no shell; the program is looked up on PATH) with stdin from
// `stdin_path` and stdout+stderr to `out_fd` (/dev/null when -1). `env`
// entries are added to (or replace in) the current environment. The child's
// pid (the caller reaps it), or -1 when it could not be started.
pid_t spawn_command(const std::vector<std::string>& argv, int out_fd,
                    const std::map<std::string, std::string>& env = {},
                    const std::string& stdin_path = "/dev/null");

// Runs argv as spawn_command does, stdout+stderr captured into `out`, killed
// after `timeout_ms`. Returns the exit status (or -1 when it could not run /
// was killed).
int run_command(const std::vector<std::string>& argv, std::string* out = nullptr,
                const std::map<std::string, std::string>& env = {}, int timeout_ms = 30000,
                const std::string& stdin_path = "/dev/null");

// A loopback socket bound to a free port: listening, or closed again at once
// so that the port refuses connections.
struct LocalPort {
  int fd = -1;
  std::uint16_t port = 0;
  explicit LocalPort(bool listening);
  ~LocalPort();
  LocalPort(const LocalPort&) = delete;
  LocalPort& operator=(const LocalPort&) = delete;
};

}  // namespace qmtest
