#pragma once
// The text that says whether two SSH configurations reach the same machine as
// the same identity: a transfer worker reuses its open connection only for a
// job whose key equals the one it connected with, and a resume manifest is
// tied to the connection its partial file came from.

#include <string>

#include "app/core/ssh_config.h"

namespace korvel::files {

// Covers the target (host, port, user), the whole route to it (proxy kind,
// host and port, every jump hop's host, port, user and key files), the
// identity it logs in with (key files, agent use; never a secret) and the
// host-key check (policy and known_hosts file). Fields are length-prefixed, so no choice of names
// can make two different configurations give the same text.
std::string transfer_connection_key(const core::SshConfig& config);

}  // namespace korvel::files
