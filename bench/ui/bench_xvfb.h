#pragma once
// A private Xvfb for the window benchmarks that compare with other programs on
// the same display: started on a free display number, stopped (and reaped) by
// the destructor, and told to end with the benchmark should it die first.
// It keeps running as it is when its last client leaves (-noreset), as a
// desktop's server does: otherwise it starts over after every program that
// ran alone on it, and the next program to start waits for that (the keymap
// is compiled anew), which added some 60 ms to each `xterm -e true`.

#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/background_process.h"

namespace qmbench {

struct BenchXvfb {
  // `screen` as Xvfb's -screen takes it (WIDTHxHEIGHTxDEPTH).
  explicit BenchXvfb(const std::string& screen = "1280x800x24") {
    std::string error;
    process = qmtest::start_x_server(
        {"Xvfb", "-nolisten", "tcp", "-noreset", "-screen", "0", screen}, "", display, error);
    if (!process) std::fprintf(stderr, "%s\n", error.c_str());
  }

  std::unique_ptr<qmtest::BackgroundProcess> process;
  std::string display;  // ":N"; empty when Xvfb did not start
};

}  // namespace qmbench
