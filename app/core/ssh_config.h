#pragma once
// Everything one SSH connection needs. A plain value that carries secrets and
// lives in memory only.

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::core {

// What an unknown host key means. The numbers are the ones a configuration
// stores; a value outside them is treated as strict.
enum class HostKeyPolicy : std::int32_t { AcceptNew = 0, Strict = 1, Off = 2 };

enum class ProxyKind : std::int32_t { None = 0, Socks5 = 1, Http = 2 };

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
  // Accept new records an unknown key, strict refuses it, off checks nothing.
  HostKeyPolicy host_key_policy = HostKeyPolicy::AcceptNew;
  std::string known_hosts_path;
  std::int32_t keepalive_seconds = 0;
  ProxyKind proxy_kind = ProxyKind::None;
  std::string proxy_host;
  std::uint16_t proxy_port = 0;
  std::vector<SshJumpHop> jump_hops;
};

}  // namespace korvel::core
