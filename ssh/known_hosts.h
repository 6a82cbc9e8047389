#pragma once
// Host-key check against an OpenSSH known_hosts file.

#include <libssh2.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/ssh_config.h"

namespace korvel::ssh {

// Held for the whole of every check, read to append, within the process.
extern std::mutex known_hosts_mutex;

// Before the handshake: asks first for the host-key types already recorded for
// the host (as OpenSSH does), so that a host known by one key type is not met
// with another; an unknown host keeps the library's order. Nothing when off.
void ssh_set_hostkey_prefs(LIBSSH2_SESSION* session, const core::SshConfig& config);

// After the handshake: true when the connection may go on. A key marked
// "@revoked" for the host is refused under every policy (off included, as
// OpenSSH does). Otherwise off checks nothing; an unknown key is recorded
// under accept-new and refused when strict; a key that differs from a
// recorded one is always refused, and so is a key of an unrecorded type from
// a host recorded with keys of other types. A host covered by an
// "@cert-authority" line is not new: without a recorded key of its own it is
// refused (certificates are not checked here), never recorded. Entries apply
// to the host as OpenSSH applies them (names in any case, * and ? patterns,
// negations, hashed names), not only where the library's lookup finds them.
bool ssh_verify_host_key(LIBSSH2_SESSION* session, const core::SshConfig& config,
                         std::string& error);

// $HOME (else $USERPROFILE)/.ssh/known_hosts; empty when neither is set.
std::filesystem::path default_known_hosts_path();

// A line of known_hosts that starts with a marker, which the library cannot
// read: "@revoked" (a key that must never be accepted for the hosts) or
// "@cert-authority" (the hosts prove themselves with certificates that CA
// signed).
struct KnownHostMarker {
  enum class Kind { Revoked, CertAuthority };
  Kind kind = Kind::Revoked;
  std::string patterns;  // the host field: comma-separated patterns, hashed names, negations
  std::string key;  // the decoded key blob (empty when the key field is not base64)
};

// Parses one known_hosts line that starts with a marker; false for any other
// line (no marker, an unknown one, or too few fields).
bool parse_known_host_marker(const std::string& line, KnownHostMarker& out);

// Whether a known_hosts host field covers `host` at `port`, as OpenSSH reads
// it: the name looked up is the host for port 22, else "[host]:port"; each
// comma-separated pattern may use * and ?, be hashed ("|1|salt|hash"), or be
// negated with "!" (a matching negation means the line does not apply).
bool known_host_patterns_match(const std::string& patterns, const std::string& host, int port);

// A known_hosts line without a marker, as OpenSSH reads it: the host field
// and the decoded key blob (empty when the key field is not base64).
struct KnownHostLine {
  std::string patterns;
  std::string key;
};

// Parses one known_hosts line of host patterns, key type and key; false for a
// comment, a marker line or too few fields.
bool parse_known_host_line(const std::string& line, KnownHostLine& out);

// Feeds every line of the file to the collection, except marker lines, which
// go to `markers` when given; every other entry also goes to `lines` when
// given. A missing file is fine; false when an existing path cannot be read or
// is not a regular file.
bool known_hosts_load(LIBSSH2_KNOWNHOSTS* hosts, const std::filesystem::path& path,
                      std::vector<KnownHostMarker>* markers = nullptr,
                      std::vector<KnownHostLine>* lines = nullptr);

// Appends one entry as a whole line (the file only ever grows).
bool known_hosts_append(LIBSSH2_KNOWNHOSTS* hosts, struct libssh2_knownhost* entry,
                        const std::filesystem::path& path);

}  // namespace korvel::ssh
