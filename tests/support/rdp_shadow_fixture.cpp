#include "tests/support/rdp_shadow_fixture.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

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
  xvfb_ = start_x_server({"Xvfb", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                         temp_dir + "/xvfb.log", display, error);
  if (!xvfb_) return;
  std::vector<std::string> argv{"env", "DISPLAY=" + display, "freerdp-shadow-cli",
                                "/bind-address:127.0.0.1", "/port:" + std::to_string(port)};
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
  server_ = std::make_unique<BackgroundProcess>(argv, temp_dir + "/shadow.log");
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
