#pragma once
// The scripted RDP server (tests/support/rdp_peer.py) as a test object: one
// client, one scenario, its observations in a log.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_process.h"
#include "tests/support/fixture_util.h"
#include "tests/support/wait_until.h"
#include "tests/support/xrdp_fixture.h"

namespace qmtest {

inline constexpr auto kPeerWait = std::chrono::seconds(20);

// One RSA certificate serves every scripted peer of a test process: making a
// 2048-bit key takes about half a second, and the peers of one process never
// need told-apart keys (each has its own port, each test case its own home
// and pins). Removed when the process ends.
class PeerCertificate {
 public:
  static bool copy_to(const std::string& cert_path, const std::string& key_path,
                      std::string& error) {
    static PeerCertificate made;
    if (!made.ok_) {
      error = made.error_;
      return false;
    }
    std::error_code ec;
    namespace fs = std::filesystem;
    fs::copy_file(made.dir_ + "/cert.pem", cert_path, fs::copy_options::overwrite_existing, ec);
    if (!ec)
      fs::copy_file(made.dir_ + "/key.pem", key_path, fs::copy_options::overwrite_existing, ec);
    if (ec) error = "cannot copy the peer certificate: " + ec.message();
    return !ec;
  }

 private:
  PeerCertificate() : dir_(make_temp_dir("qmtest-rdp-cert")) {
    if (dir_.empty()) error_ = "mkdtemp failed";
    else ok_ = make_test_certificate(dir_ + "/cert.pem", dir_ + "/key.pem", error_);
  }
  ~PeerCertificate() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_, error_;
  bool ok_ = false;
};

struct ScriptPeer {
  // `env`: "NAME=value" entries for the peer (QM_NT_HASH for the CredSSP
  // scenarios).
  ScriptPeer(const std::string& scenario, bool tls, const std::vector<std::string>& env = {}) {
    dir = make_temp_dir("qmtest-rdp-peer");
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(
        argv.end(),
        {system_python(), std::string(std::getenv("QM_SOURCE_DIR")) + "/tests/support/rdp_peer.py",
         dir + "/port", dir + "/log", scenario});
    if (tls) {
      if (!PeerCertificate::copy_to(dir + "/cert.pem", dir + "/key.pem", error)) return;
      argv.push_back(dir + "/cert.pem");
      argv.push_back(dir + "/key.pem");
    }
    process = std::make_unique<BackgroundProcess>(argv, dir + "/stderr");
    if (!wait_until([&] { return !slurp(dir + "/port").empty(); }, kPeerWait)) {
      error = "peer did not start: " + slurp(dir + "/stderr");
      return;
    }
    port = static_cast<std::uint16_t>(std::stoi(slurp(dir + "/port")));
    ok = true;
  }
  std::string log() const { return slurp(dir + "/log"); }
  bool wait_log(const std::string& text) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, kPeerWait);
  }
  std::string stderr_text() const { return slurp(dir + "/stderr"); }

  std::string dir, error;
  std::uint16_t port = 0;
  bool ok = false;
  std::unique_ptr<BackgroundProcess> process;
};

}  // namespace qmtest
