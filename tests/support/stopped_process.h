#pragma once
// The whole test program stopped for a while, as a laptop's closed lid stops
// it: SIGSTOP to this process, and a forked child that sends SIGCONT once the
// time is up. Every thread stops at once, wherever it was waiting, while the
// peers on the other side of its sockets (other processes) go on.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace qmtest {

struct StoppedForAWhile {
  // Returns once the program runs again. `after_waking`, when given, runs in
  // the child right after its SIGCONT (a forked child of a threaded program:
  // async-signal-safe calls only, such as open, read, write and nanosleep).
  explicit StoppedForAWhile(std::chrono::milliseconds asleep,
                            const std::function<void()>& after_waking = {}) {
    const pid_t self = ::getpid();
    waker = ::fork();
    if (waker == 0) {
      const timespec t{static_cast<time_t>(asleep.count() / 1000),
                       static_cast<long>(asleep.count() % 1000) * 1000000L};
      ::nanosleep(&t, nullptr);
      ::kill(self, SIGCONT);
      if (after_waking) after_waking();
      ::_exit(0);
    }
    if (waker > 0) ::kill(self, SIGSTOP);
  }
  // Waits for the child (and so for its `after_waking`) to end.
  ~StoppedForAWhile() {
    int status = 0;
    if (waker > 0) ::waitpid(waker, &status, 0);
  }
  StoppedForAWhile(const StoppedForAWhile&) = delete;
  StoppedForAWhile& operator=(const StoppedForAWhile&) = delete;

  // Below 0 when the fork failed (then nothing was stopped).
  pid_t waker = -1;
};

// For `after_waking`: a peer that reads late. Waits `pause_ms`, then reads
// `count` bytes from `fd` and throws them away; gives up after 10 s without a
// byte. Async-signal-safe.
inline void read_late(int fd, std::size_t count, int pause_ms) {
  const timespec pause{pause_ms / 1000, (pause_ms % 1000) * 1000000L};
  ::nanosleep(&pause, nullptr);
  char buffer[65536];
  while (count > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    const ssize_t n = ::read(fd, buffer, count < sizeof buffer ? count : sizeof buffer);
    if (n <= 0) return;
    count -= static_cast<std::size_t>(n);
  }
}

}  // namespace qmtest
