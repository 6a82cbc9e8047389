#pragma once
// The connection settings that reach the test server of SshdFixture: its
// address, its user and a known_hosts file that already trusts it. The
// credential is left to each test.

#include "app/core/ssh_config.h"
#include "tests/support/sshd_fixture.h"

inline korvel::SshConfig base_config(const qmtest::SshdFixture& f) {
  korvel::SshConfig c;
  c.host = f.host;
  c.port = f.port;
  c.user = f.user;
  c.known_hosts_path = f.known_hosts_path;
  return c;
}
