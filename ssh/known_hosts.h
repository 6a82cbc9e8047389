#pragma once
// Host-key check against an OpenSSH known_hosts file.

#include <libssh2.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "app/core/ssh_config.h"

namespace korvel::ssh {

// Held for the whole of every check, read to append, within the process.
extern std::mutex known_hosts_mutex;

// Before the handshake: asks first for the host-key types already recorded for
// the host (as OpenSSH does), so that a host known by one key type is not met
// with another; an unknown host keeps the library's order. Nothing when off.
void ssh_set_hostkey_prefs(LIBSSH2_SESSION* session, const core::SshConfig& config);

// After the handshake: true when the connection may go on. Off checks
// nothing; an unknown key is recorded under accept-new and refused when strict; a key that differs
// from a recorded one is always refused, and so is a key of an unrecorded type from a host recorded
// with keys of other types.
bool ssh_verify_host_key(LIBSSH2_SESSION* session, const core::SshConfig& config,
                         std::string& error);

// $HOME (else $USERPROFILE)/.ssh/known_hosts; empty when neither is set.
std::filesystem::path default_known_hosts_path();

// Feeds every line of the file to the collection. A missing file is fine;
// false when an existing path cannot be read or is not a regular file.
bool known_hosts_load(LIBSSH2_KNOWNHOSTS* hosts, const std::filesystem::path& path);

// Appends one entry as a whole line (the file only ever grows).
bool known_hosts_append(LIBSSH2_KNOWNHOSTS* hosts, struct libssh2_knownhost* entry,
                        const std::filesystem::path& path);

}  // namespace korvel::ssh
