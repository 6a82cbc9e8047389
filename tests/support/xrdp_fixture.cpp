/*
 * Runs xrdp in the foreground with a rewritten copy of the system's configuration. The constructor
 * chooses the folder and port once and makes a certificate, then start() writes the configuration,
 * launches the server and waits for the port. Because folder and port stay the same, a test can
 * call stop(), optionally new_certificate(), and start() again to meet the same address. The ok
 * flag tells how construction went; later starts report through their return value and error.
 */
#include "tests/support/xrdp_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/sshd_fixture.h"  // run_command
#include "tests/support/wait_until.h"

namespace qmtest {

// With -nodes the key is written unencrypted, so a server can load it without a passphrase prompt.
// On failure the error carries what openssl printed.
bool make_test_certificate(const std::string& cert_path, const std::string& key_path,
                           std::string& error) {
  std::string out;
  if (run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_path,
                   "-out", cert_path, "-days", "2", "-subj", "/CN=qmtest-rdp"},
                  &out) != 0) {
    error = "openssl req failed: " + out;
    return false;
  }
  return true;
}

XrdpFixture::XrdpFixture(const std::string& security_layer, const std::string& crypt_level)
    : security_layer_(security_layer), crypt_level_(crypt_level) {
  if (::access("/usr/sbin/xrdp", X_OK) != 0) {
    error = "/usr/sbin/xrdp missing (package xrdp)";
    return;
  }
  temp_dir = make_temp_dir("qmtest-xrdp");
  port = free_loopback_port();
  if (temp_dir.empty() || port == 0) {
    error = "no temp dir or no free port";
    return;
  }
  // xrdp keeps its pid and socket files there even in the foreground.
  std::filesystem::create_directories("/run/xrdp");
  if (!new_certificate()) return;
  ok = start();
}

XrdpFixture::~XrdpFixture() {
  stop();
  if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir);
}

bool XrdpFixture::new_certificate() {
  // Writes to the same two paths as before, which the configuration made by start() names.
  return make_test_certificate(temp_dir + "/cert.pem", temp_dir + "/key.pem", error);
}

bool XrdpFixture::start() {
  // Ends a server that is still running, so that the port is free for the new one.
  stop();
  std::ifstream in("/etc/xrdp/xrdp.ini");
  std::ostringstream ini;
  std::string line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') section = line;
    // Without an equals sign find gives npos and the key is the whole line. A commented
    // "#port=3389" has the key "#port", so it is copied unchanged.
    const std::string key = line.substr(0, line.find('='));
    if (section == "[Globals]") {
      // The section check matters, since other sections of the file may have a port key of their
      // own. Settings are replaced where they occur; one that the system's file lacks is not
      // added.
      if (key == "port") line = "port=tcp://127.0.0.1:" + std::to_string(port);
      else if (key == "security_layer") line = "security_layer=" + security_layer_;
      else if (key == "crypt_level") line = "crypt_level=" + crypt_level_;
      else if (key == "certificate") line = "certificate=" + temp_dir + "/cert.pem";
      else if (key == "key_file") line = "key_file=" + temp_dir + "/key.pem";
      else if (key == "fork") line = "fork=false";
    } else if (section == "[Logging]") {
      // A relative log file would land in /var/log.
      if (key == "LogFile") line = "LogFile=" + temp_dir + "/xrdp.log";
      else if (key == "EnableSyslog") line = "EnableSyslog=false";
    }
    ini << line << "\n";
  }
  const std::string ini_path = temp_dir + "/xrdp.ini";
  // The temporary stream closes at the end of this statement, so the file is complete before xrdp
  // reads it.
  std::ofstream(ini_path) << ini.str();
  server_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/xrdp", "--nodaemon", "--config", ini_path},
      temp_dir + "/stdout.log");
  // A failed spawn skips the ten-second wait.
  if (server_->pid <= 0 ||
      !wait_until([&] { return loopback_accepts(port); }, std::chrono::seconds(10))) {
    error = "xrdp did not start: " + log();
    return false;
  }
  return true;
}

void XrdpFixture::stop() { server_.reset(); }

std::string XrdpFixture::log() const {
  // Output printed by the process comes first, then xrdp's own log file.
  return slurp(temp_dir + "/stdout.log") + slurp(temp_dir + "/xrdp.log");
}

}  // namespace qmtest
