#pragma once
// A saved host and its JSON object form. Reading is tolerant: every missing,
// null or mistyped member falls back to its default, so a hand-edited or
// older file never loses the hosts it can still make sense of. Writing is
// canonical: the same record always gives the same bytes.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel::core {

struct SavedJumpHost {
  bool isEnabled = false;
  std::string host;
  std::int32_t port = 22;
  std::string username;
  std::string authMethod = "password";
  std::string keyPath;
};

struct SavedProxy {
  std::string type = "none";  // "none", "socks5" or "http"
  std::string host;
  std::int32_t port = 0;
};

// Holds no secret: passwords and passphrases live in the credential store
// under the targets of make_credential_targets.
struct SavedSession {
  std::string id;
  std::string name;
  std::string host;
  std::int32_t port = 22;
  std::string connectionProtocol = "ssh";
  std::string username;
  std::string authMethod = "password";
  bool usesPassphrase = false;
  bool useSSHAgent = false;
  std::string keyPath;
  std::string keychainItemID;
  std::string privateKeyPath;  // kept in step with keyPath
  std::string group;
  std::string notes;
  std::string terminalType = "xterm-256color";
  std::string encoding = "UTF-8";
  std::string autoLoginCommand;
  std::int32_t keepaliveInterval = 30;
  bool autoReconnect = true;
  std::int32_t maxReconnectAttempts = 5;
  std::int32_t heartbeatInterval = 15;
  SavedJumpHost jumpHost;
  SavedProxy proxy;
  std::string lastConnectedAt;
  std::vector<std::string> mergedSessionIds;
};

// Member readers: the member's value when `value` is an object holding `key`
// with the right JSON type, else `fallback`. None throws.
std::string read_string_or(const nlohmann::json& value, const char* key,
                           const std::string& fallback);
bool read_bool_or(const nlohmann::json& value, const char* key, bool fallback);
// Only JSON integers count; a number with a fraction part, or an integer that
// does not fit an int, gives the fallback rather than a truncated value.
int read_int_or(const nlohmann::json& value, const char* key, int fallback);

// "connectionProtocol", else the legacy "protocol" (text or numeric code).
std::string read_protocol(const nlohmann::json& session);
// "authMethod" as written, else the legacy "authType" (text or numeric code).
std::string read_auth_method(const nlohmann::json& session);

SavedJumpHost read_jump_host(const nlohmann::json& value);
SavedProxy read_proxy(const nlohmann::json& value);
SavedSession read_saved_session(const nlohmann::json& value);

nlohmann::json write_jump_host(const SavedJumpHost& jump);
nlohmann::json write_proxy(const SavedProxy& proxy);
nlohmann::json write_saved_session(const SavedSession& session);

// A JSON string, or null for the empty string.
nlohmann::json optional_string_to_json(const std::string& text);

// One record per object element, in order; other elements are skipped.
std::vector<SavedSession> read_saved_sessions(const nlohmann::json& array);
nlohmann::json write_saved_sessions(const std::vector<SavedSession>& sessions);

}  // namespace korvel::core
