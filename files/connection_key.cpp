/*
 * Turns an SSH configuration into one string by appending its fields in a fixed order, so two
 * configurations can be compared as plain text.
 */
#include "files/connection_key.h"

namespace korvel::files {

using core::SshConfig;
using core::SshJumpHop;

namespace {
void field(std::string& out, const std::string& value) {
  // The byte count marks where a value ends: "ab" becomes "2:ab" and port 22 becomes "2:22", while
  // an empty value still leaves "0:" in its place.
  out += std::to_string(value.size());
  out += ':';
  out += value;
}
void field(std::string& out, long long value) { field(out, std::to_string(value)); }
}  // namespace

std::string transfer_connection_key(const SshConfig& c) {
  std::string key;
  field(key, c.host);
  field(key, c.port);
  field(key, c.user);
  field(key, c.private_key_path);
  field(key, c.public_key_path);
  field(key, c.use_agent ? 1 : 0);
  field(key, static_cast<int>(c.host_key_policy));
  field(key, c.known_hosts_path);
  field(key, static_cast<int>(c.proxy_kind));
  field(key, c.proxy_host);
  field(key, c.proxy_port);
  field(key, static_cast<long long>(c.jump_hops.size()));
  for (const SshJumpHop& hop : c.jump_hops) {
    field(key, hop.host);
    field(key, hop.port);
    field(key, hop.user);
    field(key, hop.private_key_path);
    field(key, hop.public_key_path);
  }
  return key;
}

}  // namespace korvel::files
