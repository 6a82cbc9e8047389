#pragma once
// A throwaway telnet server for tests: inetutils telnetd behind socat on
// 127.0.0.1 (or ::1) and a free high port. Instead of the system login it runs a small
// script that shows "login: ", reads a name, prints "welcome <name>" and starts
// an interactive /bin/sh with the prompt "$ ", so no real account is involved.
// Stopped (process group killed, reaped, directory removed) by the destructor.

#include <cstdint>
#include <string>

#include "tests/support/fixture_util.h"  // free_loopback_port, for the tests

namespace qmtest {

struct TelnetdFixture {
  // `address`: "127.0.0.1", or "::1" for a server on the IPv6 loopback only.
  explicit TelnetdFixture(const std::string& address = "127.0.0.1");
  ~TelnetdFixture();
  TelnetdFixture(const TelnetdFixture&) = delete;
  TelnetdFixture& operator=(const TelnetdFixture&) = delete;

  bool ok = false;
  std::string error;
  std::string host;
  std::uint16_t port = 0;
  std::string temp_dir;
  int pid = -1;  // socat, leader of its own process group

  // socat's stderr so far (for failure messages).
  std::string log() const;
};

}  // namespace qmtest
