#pragma once
// Local files that are not regular ones, as a local pane lists them beside
// ordinary files: a FIFO no one writes to, a character device and a folder.
// An upload from one of them must be refused at once; one that blocks on the
// FIFO instead is freed by writing nothing to it, so the test fails rather
// than hangs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

namespace qmtest {

struct SpecialSource {
  std::string what;
  std::string path;
};

// Makes the FIFO "fifo" and the folder "folder" inside `dir`.
inline std::vector<SpecialSource> make_special_sources(const std::string& dir) {
  ::mkfifo((dir + "/fifo").c_str(), 0644);
  ::mkdir((dir + "/folder").c_str(), 0755);
  return {{"fifo", dir + "/fifo"}, {"device", "/dev/null"}, {"folder", dir + "/folder"}};
}

// Runs `upload` on a thread and returns its result. Should it still be
// waiting after a generous while, `fifo` is opened for writing and closed
// again until it returns, so a reader stuck on it sees an empty file.
inline bool run_freeing_fifo(const std::string& fifo, const std::function<bool()>& upload) {
  std::atomic<bool> done{false};
  bool result = false;
  std::thread runner([&] {
    result = upload();
    done = true;
  });
  if (!wait_until([&] { return done.load(); }, std::chrono::seconds(30))) {
    while (!done) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      wait_until([&] { return done.load(); }, std::chrono::milliseconds(200));
    }
  }
  runner.join();
  return result;
}

}  // namespace qmtest
