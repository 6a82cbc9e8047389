#pragma once
// What the account tests share: the scripted service with its certificate
// trusted, short time-outs, no proxy, and a private home; the digest a feed
// names and the files a download left.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "account/http_client.h"
#include "tests/support/account_service.h"
#include "tests/support/temp_home.h"

namespace qmtest {

// Proxy variables would send the loopback requests elsewhere.
inline void clear_proxy_variables() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                        "all_proxy", "NO_PROXY", "no_proxy", "KORVEL_SYNC_SERVER"})
    ::unsetenv(v);
}

// Lower-case hex SHA-256 of `data`, as an update feed writes it.
inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The sorted names in `dir`; none when it does not exist.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class AccountServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_proxy_variables();
    service = std::make_unique<AccountService>();
    ASSERT_TRUE(service->ok) << service->error;
    korvel::account::HttpSettings s;
    s.ca_file = service->ca_file;
    s.connect_timeout_ms = 5000;
    s.stall_seconds = 1;
    korvel::account::set_http_settings(s);
  }
  void TearDown() override { korvel::account::set_http_settings({}); }

  std::string base() const { return service->base_url(); }

  TempHome home;
  std::unique_ptr<AccountService> service;
};

}  // namespace qmtest
