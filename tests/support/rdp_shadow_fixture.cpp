#include "tests/support/rdp_shadow_fixture.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tests/support/sshd_fixture.h"  // run_command
#include "tests/support/wait_until.h"

namespace qmtest {

RdpShadowFixture::RdpShadowFixture() {
  if (::access("/usr/bin/freerdp-shadow-cli", X_OK) != 0) {
    error = "freerdp-shadow-cli missing (package freerdp2-shadow-x11)";
    return;
  }
  temp_dir = make_temp_dir("qmtest-rdp-shadow");
  port = free_loopback_port();
  if (temp_dir.empty() || port == 0) {
    error = "no temp dir or no free port";
    return;
  }
  // A display number no other server holds: the free port spreads the tests.
  int n = 300 + port % 600;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
         std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
    ++n;
  display = ":" + std::to_string(n);
  xvfb_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
      temp_dir + "/xvfb.log");
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
  if (!wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10))) {
    error = "Xvfb did not start: " + slurp(temp_dir + "/xvfb.log");
    return;
  }
  server_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"env", "DISPLAY=" + display, "freerdp-shadow-cli",
                               "/bind-address:127.0.0.1", "/port:" + std::to_string(port),
                               "/sec:tls", "-auth"},
      temp_dir + "/shadow.log");
  if (!wait_until([&] { return loopback_accepts(port); }, std::chrono::seconds(15))) {
    error = "freerdp-shadow-cli did not start: " + log();
    return;
  }
  ok = true;
}

RdpShadowFixture::~RdpShadowFixture() {
  server_.reset();
  xvfb_.reset();
  if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir);
}

bool RdpShadowFixture::paint_root(const std::string& colour) {
  std::string out;
  return run_command({"env", "DISPLAY=" + display, "xsetroot", "-solid", colour}, &out) == 0;
}

std::string RdpShadowFixture::log() const { return slurp(temp_dir + "/shadow.log"); }

}  // namespace qmtest
