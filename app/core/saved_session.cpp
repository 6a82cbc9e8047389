/*
 * Converts saved hosts between records and JSON objects. Reading goes through small typed member
 * readers that give a fallback instead of failing, with two special readers that also understand
 * the older protocol and authentication members. Writing appends keys in ascending order to a
 * sorted map through a private builder. The list functions apply the record functions to each
 * array element, and sessions_file.cpp relies on a written record reading back to an equivalent
 * one.
 */
#include "app/core/saved_session.h"

#include <climits>
#include <utility>

#include "app/core/text_util.h"

namespace korvel::core {

using nlohmann::json;

namespace {

// The member `key` of `value`, or null when `value` is not an object or lacks it.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // The pointer refers into `value` itself, so it must not outlive that document or a change to
  // it.
  return it == value.end() ? nullptr : &*it;
}

// The integer held by `v` when it fits an int64; unsigned values beyond that
// range cannot match any code and are reported as not fitting.
bool integer_value(const json& v, std::int64_t& out) {
  // Unsigned must be tested first, because is_number_integer is also true for unsigned values and
  // the signed get would wrap: 18446744073709551615 would come out as -1.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  // Floating-point numbers end here, even whole ones such as 22.0.
  return false;
}

}  // namespace

std::string read_string_or(const json& value, const char* key, const std::string& fallback) {
  const json* m = member(value, key);
  if (m && m->is_string()) return m->get_ref<const std::string&>();
  return fallback;
}

bool read_bool_or(const json& value, const char* key, bool fallback) {
  const json* m = member(value, key);
  // Only JSON true and false count; 1 or "true" gives the fallback.
  if (m && m->is_boolean()) return m->get<bool>();
  return fallback;
}

int read_int_or(const json& value, const char* key, int fallback) {
  const json* m = member(value, key);
  std::int64_t v = 0;
  if (!m || !integer_value(*m, v)) return fallback;
  // Out of range is rejected rather than narrowed: a wrapped port or interval
  // would be a plausible-looking wrong value.
  if (v < INT_MIN || v > INT_MAX) return fallback;
  // Only the int range has been checked, so a port of 70000 or -1 passes through; judging what the
  // number means is left to the callers.
  return static_cast<int>(v);
}

std::string read_protocol(const json& session) {
  std::string text = read_string_or(session, "connectionProtocol", "");
  // An empty text counts as missing and falls through to the legacy member. The text is
  // lower-cased but not compared with a list of known protocols, so an unfamiliar name is kept.
  if (!text.empty()) return ascii_lower(std::move(text));
  const json* legacy = member(session, "protocol");
  if (!legacy) return "ssh";
  if (legacy->is_string()) return ascii_lower(legacy->get<std::string>());
  std::int64_t code = 0;
  if (integer_value(*legacy, code)) {
    // These codes are a stored format and must keep their numbers: a file holding "protocol": 4
    // has to go on reading as telnet.
    switch (code) {
      case 0: return "ssh";
      case 1: return "rdp";
      case 2: return "smb";
      case 3: return "vnc";
      case 4: return "telnet";
      case 5: return "ftp";
      case 6: return "ftps";
      default: return "ssh";
    }
  }
  return "ssh";
}

std::string read_auth_method(const json& session) {
  std::string text = read_string_or(session, "authMethod", "");
  // Unlike the protocol, this text keeps its letter case. The legacy branches below give only
  // "publicKey" or "password".
  if (!text.empty()) return text;
  const json* legacy = member(session, "authType");
  if (!legacy) return "password";
  if (legacy->is_string()) {
    const std::string t = ascii_lower(legacy->get<std::string>());
    // Comparison is on the lower-cased text, so "PrivateKey" and "PUBLIC_KEY" both match.
    if (t == "privatekey" || t == "private_key" || t == "publickey" || t == "public_key")
      return "publicKey";
    return "password";
  }
  std::int64_t code = 0;
  if (integer_value(*legacy, code) && code == 1) return "publicKey";
  return "password";
}

SavedJumpHost read_jump_host(const json& value) {
  SavedJumpHost jump;
  if (!value.is_object()) return jump;
  // Each fallback is the field's own initialiser, so the defaults live in SavedJumpHost alone;
  // read_proxy works the same way.
  jump.isEnabled = read_bool_or(value, "isEnabled", jump.isEnabled);
  jump.host = read_string_or(value, "host", jump.host);
  jump.port = read_int_or(value, "port", jump.port);
  jump.username = read_string_or(value, "username", jump.username);
  jump.authMethod = read_string_or(value, "authMethod", jump.authMethod);
  jump.keyPath = read_string_or(value, "keyPath", jump.keyPath);
  return jump;
}

SavedProxy read_proxy(const json& value) {
  SavedProxy proxy;
  if (!value.is_object()) return proxy;
  proxy.type = read_string_or(value, "type", proxy.type);
  proxy.host = read_string_or(value, "host", proxy.host);
  proxy.port = read_int_or(value, "port", proxy.port);
  return proxy;
}

// A value that is not an object yields a record of defaults, which normalize_session_item relies
// on. The literal fallbacks here (22, 30, 5, 15 and the texts) repeat the initialisers of
// SavedSession, so change both together.
SavedSession read_saved_session(const json& value) {
  SavedSession s;
  s.id = read_string_or(value, "id", "");
  s.name = read_string_or(value, "name", "");
  s.host = read_string_or(value, "host", "");
  s.port = read_int_or(value, "port", 22);
  s.connectionProtocol = read_protocol(value);
  s.username = read_string_or(value, "username", "");
  s.authMethod = read_auth_method(value);
  s.usesPassphrase = read_bool_or(value, "usesPassphrase", false);
  s.useSSHAgent = read_bool_or(value, "useSSHAgent", false);

  // Older files carry the key path under either name; whichever is present
  // fills both, so neither reader of the record sees an empty path.
  s.keyPath = read_string_or(value, "keyPath", read_string_or(value, "privateKeyPath", ""));
  s.keychainItemID = read_string_or(value, "keychainItemID", "");
  s.privateKeyPath = read_string_or(value, "privateKeyPath", s.keyPath);
  // The fallbacks above cover an absent member only; these two lines cover one that is present but
  // empty. With keyPath "" and privateKeyPath "k", keyPath becomes "k" here. Two different
  // non-empty paths are both kept.
  if (s.keyPath.empty()) s.keyPath = s.privateKeyPath;
  if (s.privateKeyPath.empty()) s.privateKeyPath = s.keyPath;

  s.group = read_string_or(value, "group", "");
  s.notes = read_string_or(value, "notes", "");
  s.terminalType = read_string_or(value, "terminalType", "xterm-256color");
  s.encoding = read_string_or(value, "encoding", "UTF-8");
  s.autoLoginCommand = read_string_or(value, "autoLoginCommand", "");
  s.keepaliveInterval = read_int_or(value, "keepaliveInterval", 30);
  s.autoReconnect = read_bool_or(value, "autoReconnect", true);
  s.maxReconnectAttempts = read_int_or(value, "maxReconnectAttempts", 5);
  s.heartbeatInterval = read_int_or(value, "heartbeatInterval", 15);
  if (const json* j = member(value, "jumpHost")) s.jumpHost = read_jump_host(*j);
  if (const json* p = member(value, "proxy")) s.proxy = read_proxy(*p);
  s.lastConnectedAt = read_string_or(value, "lastConnectedAt", "");
  // Empty and non-string ids are dropped; order and duplicates are kept.
  if (const json* ids = member(value, "mergedSessionIds"); ids && ids->is_array()) {
    for (const json& e : *ids) {
      if (e.is_string() && !e.get_ref<const std::string&>().empty())
        s.mergedSessionIds.push_back(e.get<std::string>());
    }
  }
  return s;
}

json optional_string_to_json(const std::string& text) {
  // Null reads back as the empty string, because read_string_or falls back on anything that is not
  // a string.
  return text.empty() ? json(nullptr) : json(text);
}

namespace {

// Appends members whose keys arrive in ascending order: each insertion lands
// at the end of the sorted map, so building a record costs no key searches.
class SortedObject {
 public:
  SortedObject() : value_(json::object()), members_(value_.get_ref<json::object_t&>()) {}
  template <typename T>
  SortedObject& add(const char* key, T&& v) {
    // The hint affects speed only: a key out of order is still sorted into place, at the cost of a
    // search. A key added twice keeps its first value.
    members_.emplace_hint(members_.end(), key, std::forward<T>(v));
    return *this;
  }
  // Call this last: afterwards members_ refers to a map that this object no longer owns.
  json take() { return std::move(value_); }

 private:
  // value_ must stay declared before members_, since members are initialised in this order and the
  // reference binds to the map inside value_.
  json value_;
  json::object_t& members_;
};

}  // namespace

json write_jump_host(const SavedJumpHost& jump) {
  SortedObject o;
  o.add("authMethod", jump.authMethod)
      .add("host", jump.host)
      .add("isEnabled", jump.isEnabled)
      .add("keyPath", jump.keyPath)
      .add("port", jump.port)
      .add("username", jump.username);
  return o.take();
}

json write_proxy(const SavedProxy& proxy) {
  SortedObject o;
  o.add("host", proxy.host).add("port", proxy.port).add("type", proxy.type);
  return o.take();
}

// SessionsWriter in sessions_file.cpp writes the same bytes without building this tree. A new
// member has to be added at the same place there, and in read_saved_session, or it is lost on a
// save or a reload.
json write_saved_session(const SavedSession& s) {
  // Whichever path is filled serves for both members, so a record with only one of them set is
  // written with both.
  const std::string& key_path = s.keyPath.empty() ? s.privateKeyPath : s.keyPath;
  // Keys in ascending byte order, as the object type keeps them.
  SortedObject o;
  // Byte order puts capitals before small letters: keyPath precedes keychainItemID, and
  // useSSHAgent precedes username.
  o.add("authMethod", s.authMethod)
      .add("autoLoginCommand", s.autoLoginCommand)
      .add("autoReconnect", s.autoReconnect)
      .add("connectionProtocol", s.connectionProtocol)
      .add("encoding", s.encoding)
      .add("group", s.group)
      .add("heartbeatInterval", s.heartbeatInterval)
      .add("host", s.host)
      .add("id", s.id)
      .add("jumpHost", write_jump_host(s.jumpHost))
      .add("keepaliveInterval", s.keepaliveInterval)
      .add("keyPath", key_path)
      .add("keychainItemID", optional_string_to_json(s.keychainItemID))
      .add("lastConnectedAt", optional_string_to_json(s.lastConnectedAt))
      .add("maxReconnectAttempts", s.maxReconnectAttempts);
  // Left out when empty, which reads back as an empty list. The chain is split here so that the
  // key still lands between maxReconnectAttempts and name.
  if (!s.mergedSessionIds.empty()) o.add("mergedSessionIds", s.mergedSessionIds);
  o.add("name", s.name)
      .add("notes", s.notes)
      .add("port", s.port)
      .add("privateKeyPath", s.privateKeyPath.empty() ? key_path : s.privateKeyPath)
      .add("proxy", write_proxy(s.proxy))
      .add("terminalType", s.terminalType)
      .add("useSSHAgent", s.useSSHAgent)
      .add("username", s.username)
      .add("usesPassphrase", s.usesPassphrase);
  return o.take();
}

std::vector<SavedSession> read_saved_sessions(const json& array) {
  std::vector<SavedSession> out;
  if (!array.is_array()) return out;
  out.reserve(array.size());
  for (const json& e : array) {
    // The result can be shorter than the array: [{}, 3, null] gives one record, made of defaults.
    if (e.is_object()) out.push_back(read_saved_session(e));
  }
  return out;
}

json write_saved_sessions(const std::vector<SavedSession>& sessions) {
  // Starting from an explicit array makes an empty list [] rather than null, which
  // find_sessions_array would reject.
  json a = json::array();
  for (const SavedSession& s : sessions) a.push_back(write_saved_session(s));
  return a;
}

}  // namespace korvel::core
