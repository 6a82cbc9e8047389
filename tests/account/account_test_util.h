#pragma once
// What the account tests share: the scripted service with its certificate
// trusted, short time-outs, no proxy, and a private home.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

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
