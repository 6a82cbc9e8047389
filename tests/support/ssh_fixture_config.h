#pragma once
// The client settings that reach SshdFixture's server: its address, its user
// and a known_hosts file that already trusts it. The credential and anything
// else are left to each caller.

#include "app/core/ssh_config.h"
#include "tests/support/sshd_fixture.h"

namespace qmtest {

inline korvel::core::SshConfig fixture_config(const SshdFixture& f) {
  korvel::core::SshConfig c;
  c.host = f.host;
  c.port = f.port;
  c.user = f.user;
  c.known_hosts_path = f.known_hosts_path;
  return c;
}

}  // namespace qmtest
