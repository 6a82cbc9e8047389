#pragma once
// A throwaway xrdp server for the RDP client tests: Debian's xrdp (0.9.x) on
// 127.0.0.1 and a free high port with a copy of /etc/xrdp/xrdp.ini, its own
// self-signed certificate and its log in a temporary folder. With no sesman or
// X server it serves its login screen: enough for the connection sequence,
// bitmaps, pointer shapes and input. Stopped (process group, reaped, folder
// removed) by the destructor; `stop()` ends it earlier (a server killed in
// the middle of a session) and `start()` brings it back on the same port.

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/background_process.h"
#include "tests/support/fixture_util.h"

namespace qmtest {

struct XrdpFixture {
  // `security_layer` "negotiate" (TLS) or "rdp" (standard RDP security with
  // `crypt_level` "none" or "high").
  explicit XrdpFixture(const std::string& security_layer = "negotiate",
                       const std::string& crypt_level = "high");
  ~XrdpFixture();
  XrdpFixture(const XrdpFixture&) = delete;
  XrdpFixture& operator=(const XrdpFixture&) = delete;

  // Makes a new key pair for the next start (a replaced server certificate).
  bool new_certificate();
  bool start();
  void stop();

  bool ok = false;
  std::string error;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string temp_dir;

  std::string log() const;

 private:
  std::string security_layer_, crypt_level_;
  std::unique_ptr<BackgroundProcess> server_;
};

// Writes a self-signed RSA certificate and its key (PEM) with openssl.
bool make_test_certificate(const std::string& cert_path, const std::string& key_path,
                           std::string& error);

}  // namespace qmtest
