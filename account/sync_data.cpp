/*
 * Turns one side of a sync document from bytes into checked, indexed records. read_sync_file takes
 * a snapshot of a local file; parse_sync_side then passes the text through the depth check, the
 * parser, the credential check, the record rules and, for sessions, the normaliser, before it
 * fills the list and the id index that the merge works on. Each stage relies on the ones before
 * it: the merge reads ids without testing them again because validation has already passed. A
 * refusal is a false return with a message, while a syntax error leaves as an exception for the
 * caller to catch.
 */
#include "account/sync_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "app/core/sessions_file.h"
#include "platform/fs.h"

namespace korvel::account {

namespace {

using json = nlohmann::json;

bool fail(std::string& error, const char* message) {
  error = message;
  return false;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Folds the name to lower-case letters and digits before the lookup, so "private_key" and
// "Private-Key" both become "privatekey". The whole folded name must match: "usesPassphrase" gives
// "usespassphrase", which is not in the set, and passes.
bool is_sensitive_name(const std::string& name) {
  static const std::set<std::string> kNames = {
      "password",      "passphrase",  "keypassphrase",  "passwordref",       "secretref",
      "credentialref", "privatekey",  "privatekeydata", "privatekeycontent", "credentials",
      "secret",        "accesstoken", "refreshtoken",   "authorization"};
  std::string folded;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') folded += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) folded += c;
  }
  return kNames.count(folded) > 0;
}

// Both markers of a format must occur, so a certificate block or a note that merely mentions one
// of them does not count as a key.
bool string_has_key_material(const std::string& s) {
  const bool pem =
      s.find("-----BEGIN ") != std::string::npos && s.find("PRIVATE KEY-----") != std::string::npos;
  const bool putty = s.find("PuTTY-User-Key-File-") != std::string::npos &&
                     s.find("Private-Lines:") != std::string::npos;
  return pem || putty;
}

}  // namespace

bool read_sync_file(const std::string& path, SyncSnapshot& snapshot, std::string& error) {
  snapshot = SyncSnapshot{};
  error.clear();
  struct stat before;
  // lstat looks at the name itself, so a symbolic link is seen as a link and fails the S_ISREG
  // test below.
  if (::lstat(path.c_str(), &before) != 0) {
    // ENOTDIR means that a parent in the path is not a directory, which also leaves no file to
    // read; both cases give an empty side with exists false.
    if (errno == ENOENT || errno == ENOTDIR) return true;
    return fail(error, "同步数据文件不可访问或不是普通文件");
  }
  if (!S_ISREG(before.st_mode)) return fail(error, "同步数据文件不可访问或不是普通文件");
  if (static_cast<std::uint64_t>(before.st_size) > kSyncFileLimit)
    return fail(error, "同步数据文件不可读取或超过大小限制");
  // The name may lead to something else by now: O_NOFOLLOW refuses a link put there since lstat,
  // and O_NONBLOCK keeps the open from hanging on a FIFO.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(error, "同步数据文件存在但无法读取");
  std::string data;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error, "同步数据文件读取不完整，已停止同步");
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    // Keeps a growing file from filling memory. The size comparison after the loop then refuses
    // it, because before.st_size was within the limit.
    if (data.size() > kSyncFileLimit) break;
  }
  if (data.size() != static_cast<std::size_t>(before.st_size))
    return fail(error, "同步数据文件读取不完整，已停止同步");
  struct stat after;
  // The length alone misses a rewrite of equal size, so the modification time is compared as well,
  // in nanoseconds.
  if (::lstat(path.c_str(), &after) != 0 || mtime_ns(after) != mtime_ns(before))
    return fail(error, "读取期间本地数据已变化，请重新同步");
  snapshot.exists = true;
  snapshot.data = std::move(data);
  snapshot.modified_at_ms = mtime_ns(before) / 1000000;
  return true;
}

bool check_field_type(const json& record, const char* name, json::value_t type, bool allow_null) {
  const auto it = record.find(name);
  if (it == record.end()) return true;
  if (it->is_null()) return allow_null;
  // The reader stores non-negative integers as number_unsigned, so a plain type comparison would
  // refuse a port of 22. is_number_integer accepts both storage forms and still refuses 22.0.
  if (type == json::value_t::number_integer) return it->is_number_integer();
  return it->type() == type;
}

bool validate_sync_record(const std::string& kind, const json& record, std::string& error) {
  using vt = json::value_t;
  if (!record.is_object() || !record.contains("id") || !record["id"].is_string() ||
      record["id"].get_ref<const std::string&>().empty())
    return fail(error, "同步数据包含缺少有效 ID 的记录，已停止同步");
  if (kind == "sessions") {
    const auto host = record.find("host");
    if (host == record.end() || !host->is_string() || host->get_ref<const std::string&>().empty())
      return fail(error, "主机同步数据缺少有效地址，已停止同步");
    for (const char* name : {"name", "username", "authMethod", "keyPath", "privateKeyPath",
                             "connectionProtocol", "group", "notes", "terminalType", "encoding",
                             "autoLoginCommand", "keychainItemID", "lastConnectedAt"})
      if (!check_field_type(record, name, vt::string, true))
        return fail(error, "主机同步数据字段类型不正确，已停止同步");
    for (const char* name : {"usesPassphrase", "useSSHAgent", "autoReconnect"})
      if (!check_field_type(record, name, vt::boolean, true))
        return fail(error, "主机同步数据布尔字段不正确，已停止同步");
    for (const char* name :
         {"port", "keepaliveInterval", "heartbeatInterval", "maxReconnectAttempts"})
      if (!check_field_type(record, name, vt::number_integer, true))
        return fail(error, "主机同步数据数值字段不正确，已停止同步");
    const auto port = record.find("port");
    if (port != record.end() && !port->is_null()) {
      // Each storage form is read in its own type, so no conversion changes the value before the
      // test: 0, -1 and 70000 are refused, 1 and 65535 pass.
      const bool in_range =
          port->is_number_unsigned()
              ? port->get<std::uint64_t>() >= 1 && port->get<std::uint64_t>() <= 65535
              : port->get<std::int64_t>() >= 1 && port->get<std::int64_t>() <= 65535;
      if (!in_range) return fail(error, "主机同步数据端口无效，已停止同步");
    }
    // Unlike the optional fields above, null is refused here: fold_merged_sessions walks this list
    // and reads each entry as a string without checking.
    const auto merged = record.find("mergedSessionIds");
    if (merged != record.end()) {
      if (!merged->is_array()) return fail(error, "主机合并编号列表格式不正确，已停止同步");
      for (const json& id : *merged)
        if (!id.is_string() || id.get_ref<const std::string&>().empty())
          return fail(error, "主机合并编号无效，已停止同步");
    }
    for (const char* name : {"jumpHost", "proxy"})
      if (!check_field_type(record, name, vt::object, true))
        return fail(error, "主机同步数据嵌套字段不正确，已停止同步");
    return true;
  }
  // Snippets and history share the rules from here on. Optional members may be absent but, unlike
  // those of a session, not null.
  const auto command = record.find("command");
  if (command == record.end() || !command->is_string() ||
      command->get_ref<const std::string&>().empty())
    return fail(error, "同步数据包含缺少命令内容的记录，已停止同步");
  for (const char* name : {"name", "description", "sessionId", "sessionName", "workingDirectory"})
    if (!check_field_type(record, name, vt::string, false))
      return fail(error, "同步数据文本字段类型不正确，已停止同步");
  for (const char* name :
       {"createdAt", "lastUsedAt", "useCount", "executedAt", "exitCode", "durationMs"})
    if (!check_field_type(record, name, vt::number_integer, false))
      return fail(error, "同步数据数值字段类型不正确，已停止同步");
  const auto tags = record.find("tags");
  if (tags != record.end()) {
    if (!tags->is_array()) return fail(error, "代码片段标签类型不正确，已停止同步");
    for (const json& tag : *tags)
      if (!tag.is_string()) return fail(error, "代码片段标签内容不正确，已停止同步");
  }
  return true;
}

bool contains_credential_content(const json& value) {
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json& v = *pending.back();
    pending.pop_back();
    if (v.is_string()) {
      if (string_has_key_material(v.get_ref<const std::string&>())) return true;
    } else if (v.is_array()) {
      for (const json& element : v) pending.push_back(&element);
    } else if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        const json& member = it.value();
        // A null or empty "password" holds nothing and passes; another value counts as a
        // credential, even false or an empty object.
        const bool blank = member.is_null() ||
                           (member.is_string() && member.get_ref<const std::string&>().empty());
        if (is_sensitive_name(it.key()) && !blank) return true;
        pending.push_back(&member);
      }
    }
  }
  return false;
}

bool parse_sync_json(std::string_view text, json& out, std::string& error) {
  // Counted on the text, outside strings, before the reader builds anything:
  // a deep document never exists in memory.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped byte, so in "a\"[" the inner quote does not end the string and the
      // bracket is not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kSyncMaxDepth) return fail(error, kSyncTooDeepMessage);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 is ignored here and left for the parser to reject.
      --depth;
    }
  }
  out = json::parse(text);
  return true;
}

bool parse_sync_side(const std::string& kind, const SyncSnapshot& side, SyncSide& out,
                     std::uint64_t& duplicates, std::string& error) {
  out = SyncSide{};
  if (!side.exists) {
    if (side.data.empty()) return true;
    return fail(error, "不存在的数据源却包含内容，已停止同步");
  }
  if (side.data.empty()) return fail(error, "同步数据为空文件，已保留原数据并停止同步");
  if (side.data.size() > kSyncSideLimit)
    return fail(error, "同步数据超过服务器 2 MB 限制，已停止同步");
  json root;
  if (!parse_sync_json(side.data, root, error)) return false;  // a syntax error throws
  if (contains_credential_content(root))
    return fail(error, "同步数据包含凭据内容或未知凭据引用，请先在本机迁移后再同步");
  if (kind == "sessions" && root.is_object()) {
    const auto sessions = root.find("sessions");
    if (sessions == root.end()) return fail(error, "同步数据必须是 JSON 数组，已停止同步");
    if (sessions->is_array()) {
      // The wrapper {"sessions": [...]} is reduced to its array. Another root member would be lost
      // by that, so it is refused instead of dropped silently.
      if (root.size() != 1) return fail(error, "旧格式包含额外根字段，请先导出标准会话文件再同步");
      // Copied out first: `sessions` points into root, so assigning through it directly would read
      // from the value being replaced.
      json inner = *sessions;
      root = std::move(inner);
    }
  }
  if (!root.is_array()) return fail(error, "同步数据必须是 JSON 数组，已停止同步");
  for (const json& record : root)
    if (!validate_sync_record(kind, record, error)) return false;
  // Runs before the indexing below, so that all three views in SyncSide hold the same normalised
  // form.
  if (kind == "sessions") {
    std::string normalized, reason;
    if (!core::normalize_sessions_document(root.dump(), normalized, reason))
      return fail(error, "主机同步数据无法规范化，已停止同步");
    root = json::parse(normalized);
  }
  // Keeps the repeats that `records` drops. merge_sync_document compares its result with this
  // list, so a file with repeated ids is seen as different and gets rewritten.
  out.all_records = root;
  for (const json& record : root) {
    const std::string& id = record["id"].get_ref<const std::string&>();
    const auto it = out.by_id.find(id);
    if (it == out.by_id.end()) {
      out.by_id.emplace(id, record);
      out.records.push_back(record);
    } else if (it->second != record) {
      // With two contents under one id there is no telling which one is meant, so neither is
      // picked and the sync stops.
      return fail(error, "同一数据源存在 ID 相同但内容不同的记录，请先处理冲突");
    } else {
      ++duplicates;
    }
  }
  return true;
}

}  // namespace korvel::account
