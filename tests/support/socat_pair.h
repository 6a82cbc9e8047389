#pragma once
// A socat pair of linked pseudo terminals that stands in for a serial line:
// one end is opened as the port, the test plays the device on the other.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/wait_until.h"

extern char** environ;

namespace qmtest {

// socat linking two pseudo terminals, reachable as <dir>/port and <dir>/device.
class SocatPair {
 public:
  explicit SocatPair(const std::string& dir) : port(dir + "/port"), device(dir + "/device") {
    const std::string a = "pty,raw,echo=0,link=" + port;
    const std::string b = "pty,raw,echo=0,link=" + device;
    const char* argv[] = {"socat", a.c_str(), b.c_str(), nullptr};
    if (posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    const auto linked = [&] {
      struct stat st {};
      return ::lstat(port.c_str(), &st) == 0 && ::lstat(device.c_str(), &st) == 0;
    };
    qmtest::wait_until(linked, std::chrono::seconds(5));  // bounded wait for both links
  }
  ~SocatPair() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string port, device;

 private:
  pid_t pid_ = -1;
};

// The device end, raw, read and written by the test.
inline int open_device(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

}  // namespace qmtest
