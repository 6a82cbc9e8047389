#pragma once
// A helper program running beside a test (socat echo servers, a small HTTP
// server...): started without a shell, stdin /dev/null, output to a log file
// or /dev/null, in its own process group, told to end when the test process
// dies, and stopped (group SIGTERM, then SIGKILL, reaped) by the destructor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/wait_until.h"

namespace qmtest {

class BackgroundProcess {
 public:
  // `log_path` empty: output goes to /dev/null. Check `pid > 0`.
  explicit BackgroundProcess(const std::vector<std::string>& argv,
                             const std::string& log_path = "");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid = -1;
};

// Starts an X server (Xvfb, Xvnc...) with "-displayfd" added after the program
// name and waits for the display number it chose (":N" into `display`), so
// servers started at the same time never collide. Null with `error` when it
// did not start.
std::unique_ptr<BackgroundProcess> start_x_server(std::vector<std::string> argv,
                                                  const std::string& log_path, std::string& display,
                                                  std::string& error);

}  // namespace qmtest
