#pragma once
// FreeRDP's shadow server for the RDP client tests: a private Xvfb
// (1280x1024x24, no TCP) whose screen `freerdp-shadow-cli` serves over TLS on
// 127.0.0.1 and a free high port. Tests paint the X screen with `paint_root`
// and look for the colour in the frames the client receives. Given accounts,
// the server demands network-level authentication (`/sec:nla`) against a SAM
// file of them made with `winpr-hash`. The shadow server keeps its generated
// certificate under $HOME: create it after a TempHome. Both are stopped
// (process groups, reaped) by the destructor.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_process.h"
#include "tests/support/fixture_util.h"

namespace qmtest {

// One SAM entry; an empty domain makes a local account.
struct RdpShadowAccount {
  std::string user, password, domain;
};

struct RdpShadowFixture {
  // No accounts: TLS without authentication.
  explicit RdpShadowFixture(const std::vector<RdpShadowAccount>& accounts = {});
  ~RdpShadowFixture();
  RdpShadowFixture(const RdpShadowFixture&) = delete;
  RdpShadowFixture& operator=(const RdpShadowFixture&) = delete;

  // Fills the X root window with a colour such as "#00c000".
  bool paint_root(const std::string& colour);

  bool ok = false;
  std::string error;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string display;  // ":N"
  std::string temp_dir;

  std::string log() const;

 private:
  std::unique_ptr<BackgroundProcess> xvfb_, server_;
};

}  // namespace qmtest
