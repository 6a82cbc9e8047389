#pragma once
// The scripted account, sync and update service (account_service.py) on
// 127.0.0.1: a free port, TLS with a self-signed certificate made for this run
// by `openssl req -x509` (trusted by the client through `ca_file` only), and
// the request record, faults, update feed and package files it shares with
// the test through its folder. Stopped and its folder removed by the
// destructor. See account_service.py for the fault rules.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/background_process.h"

namespace qmtest {

// Runs a program to its end without a shell, stdin and output on /dev/null;
// its exit status, or -1.
int run_quietly(const std::vector<std::string>& argv);

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  // The value of a header (name in any case), or nothing.
  std::optional<std::string> header(const std::string& name) const;
};

class AccountService {
 public:
  // `tls` false: plain HTTP on the same loopback address.
  explicit AccountService(bool tls = true);
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  bool ok = false;
  std::string error;
  std::string dir;  // the service's folder
  std::string ca_file;  // the certificate to trust (empty without TLS)
  std::uint16_t port = 0;

  // "https://127.0.0.1:<port>" (http without TLS).
  std::string base_url() const;
  std::vector<RecordedRequest> requests() const;
  void clear_requests() const;
  // Replaces faults.json (a JSON list of rules; "[]" for none).
  void set_faults(const std::string& json) const;
  void set_feed(const std::string& json) const;
  // Writes files/NAME and gives its URL path "/files/NAME".
  std::string add_file(const std::string& name, const std::string& content) const;
  std::string file_path(const std::string& name) const;
  // Lets requests held by a "hold" rule go on.
  void release() const;
  std::string log() const;

 private:
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace qmtest
