/*
 * Starts an X server and then an RDP server on its display, and ends them in reverse order. The
 * constructor does the whole start and returns at the first setup failure with `error` set and
 * `ok` still false. The server's arguments are built before either process runs, because the
 * account list decides between open and authenticated mode. The display name that start_x_server
 * fills in then serves both the RDP server and paint_root.
 */
#include "tests/support/rdp_shadow_fixture.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/sshd_fixture.h"  // run_command
#include "tests/support/wait_until.h"

namespace qmtest {

RdpShadowFixture::RdpShadowFixture(const std::vector<RdpShadowAccount>& accounts) {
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
  std::vector<std::string> argv{"freerdp-shadow-cli", "/bind-address:127.0.0.1",
                                "/port:" + std::to_string(port)};
  if (accounts.empty()) {
    argv.insert(argv.end(), {"/sec:tls", "-auth"});
  } else {
    // "USER:DOMAIN::NTHASH:::" lines; without /sam-file the server would read
    // /etc/winpr/SAM.
    std::string sam;
    for (const RdpShadowAccount& a : accounts) {
      std::vector<std::string> hash{"winpr-hash", "-u", a.user, "-p", a.password, "-f", "sam"};
      if (!a.domain.empty()) hash.insert(hash.end(), {"-d", a.domain});
      std::string line;
      if (run_command(hash, &line) != 0) {
        error = "winpr-hash failed (package winpr-utils): " + line;
        return;
      }
      sam += line;
    }
    const std::string sam_path = temp_dir + "/SAM";
    if (!write_text_file(sam_path, sam, 0600)) {
      error = "cannot write " + sam_path;
      return;
    }
    argv.insert(argv.end(), {"/sec:nla", "/sam-file:" + sam_path});
  }
  xvfb_ = start_x_server({"Xvfb", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                         temp_dir + "/xvfb.log", display, error);
  if (!xvfb_) return;
  // While many X servers come and go on the machine, the shadow server now
  // and then fails to open a display that has just announced itself; started
  // again a moment later on the same display it runs.
  std::vector<std::string> command{"env", "DISPLAY=" + display};
  // `env` sets DISPLAY for the server alone, so the test process keeps its own environment.
  command.insert(command.end(), argv.begin(), argv.end());
  // Five tries of up to 15 s with four pauses of 300 ms: a server that never comes up costs about
  // 76 s.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Ends the previous try before its log goes and its port is bound again; an old failure line
    // left in the log would make failed() true at once.
    server_.reset();
    ::unlink((temp_dir + "/shadow.log").c_str());  // the log is appended to
    server_ = std::make_unique<BackgroundProcess>(command, temp_dir + "/shadow.log");
    const auto failed = [&] { return log().find("Failed to initialize") != std::string::npos; };
    // The failure text cuts the wait short, so a true result does not yet mean a listening server:
    // the port is asked once more.
    if (wait_until([&] { return loopback_accepts(port) || failed(); }, std::chrono::seconds(15)) &&
        loopback_accepts(port)) {
      // Drops the text an earlier failed try left behind.
      error.clear();
      ok = true;
      return;
    }
    error = "freerdp-shadow-cli did not start: " + log();
  }
}

RdpShadowFixture::~RdpShadowFixture() {
  // The RDP server is a client of the X server, so it goes first; the folder with both logs goes
  // last.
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
