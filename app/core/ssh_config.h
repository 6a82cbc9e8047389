#pragma once
// Everything one SSH connection needs. A plain value that carries secrets and
// lives in memory only.

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::core {

struct SshJumpHop {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::string password;
  std::string public_key_path;
  std::string private_key_path;
  std::string passphrase;
};

struct SshConfig {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::string password;
  std::string public_key_path;
  std::string private_key_path;
  std::string passphrase;
  bool use_agent = false;
  std::string terminal_type = "xterm-256color";
  std::int32_t rows = 24;
  std::int32_t cols = 80;
  // 0 accept new (record it), 1 strict (refuse unknown), 2 off (no check).
  std::int32_t host_key_policy = 0;
  std::string known_hosts_path;
  std::int32_t keepalive_seconds = 0;
  // 0 none, 1 SOCKS5, 2 HTTP.
  std::int32_t proxy_kind = 0;
  std::string proxy_host;
  std::uint16_t proxy_port = 0;
  std::vector<SshJumpHop> jump_hops;
};

}  // namespace korvel::core
