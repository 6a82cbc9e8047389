#pragma once
// The client settings that reach SshdFixture's server: its address, its user
// and a known_hosts file that already trusts it. The credential and anything
// else are left to each caller. Also the saved host that points at it.

#include "app/core/saved_session.h"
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

// A saved host (id "HOST-1", name "fixture") at the server's address and user.
inline korvel::core::SavedSession fixture_saved_host(const SshdFixture& f) {
  korvel::core::SavedSession h;
  h.id = "HOST-1";
  h.name = "fixture";
  h.host = f.host;
  h.port = f.port;
  h.username = f.user;
  return h;
}

}  // namespace qmtest
