#include "app/core/sessions_file.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "app/core/store_io.h"
#include "platform/fs.h"

namespace korvel::core {

using nlohmann::json;

namespace {

constexpr int kMaxNormalizeDepth = 512;
struct TooDeep {};

constexpr const char* kNoSessionsArray =
    "sessions JSON is not an array or object with sessions array";

// The canonical text of a document: two-space indent, non-ASCII written as
// UTF-8, invalid UTF-8 refused (it throws json::type_error), one final line feed.
std::string serialize(const json& value) {
  std::string text = value.dump(2, ' ', false, json::error_handler_t::strict);
  text += '\n';
  return text;
}

// Writes the list in exactly the bytes of serialize(write_saved_sessions(...))
// without building the JSON tree first: on a large list the tree's allocations
// cost more than the serialising itself. Plain printable ASCII strings are
// copied as they are; every other string is escaped (and its UTF-8 checked) by
// the JSON library itself, so escaping rules and error texts stay the library's.
class SessionsWriter {
 public:
  std::string take() { return std::move(out_); }

  void list(const std::vector<SavedSession>& sessions) {
    if (sessions.empty()) {
      out_ += "[]\n";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < sessions.size(); ++i) {
      out_ += i ? ",\n  " : "\n  ";
      session(sessions[i]);
    }
    out_ += "\n]\n";
  }

 private:
  std::string out_;
  const char* indent_ = "";  // of the members of the object being written
  bool first_ = true;

  void open(const char* member_indent) {
    out_ += '{';
    indent_ = member_indent;
    first_ = true;
  }
  void close(const char* closing_indent, const char* outer_member_indent) {
    out_ += '\n';
    out_ += closing_indent;
    out_ += '}';
    indent_ = outer_member_indent;
    first_ = false;
  }
  void key(const char* name) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_ += indent_;
    out_ += '"';
    out_ += name;
    out_ += "\": ";
  }
  void string(const std::string& s) {
    bool plain = true;
    for (unsigned char ch : s) {
      if (ch < 0x20 || ch >= 0x7F || ch == '"' || ch == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) {
      out_ += '"';
      out_ += s;
      out_ += '"';
    } else {
      out_ += json(s).dump(-1, ' ', false, json::error_handler_t::strict);
    }
  }
  void member(const char* name, const std::string& s) {
    key(name);
    string(s);
  }
  void member(const char* name, std::int32_t v) {
    key(name);
    out_ += std::to_string(v);
  }
  void member(const char* name, bool v) {
    key(name);
    out_ += v ? "true" : "false";
  }
  void optional_member(const char* name, const std::string& s) {
    key(name);
    if (s.empty()) out_ += "null";
    else string(s);
  }

  // Member order is the ascending byte order of the keys, as in write_saved_session.
  void session(const SavedSession& s) {
    const std::string& key_path = s.keyPath.empty() ? s.privateKeyPath : s.keyPath;
    open("    ");
    member("authMethod", s.authMethod);
    member("autoLoginCommand", s.autoLoginCommand);
    member("autoReconnect", s.autoReconnect);
    member("connectionProtocol", s.connectionProtocol);
    member("encoding", s.encoding);
    member("group", s.group);
    member("heartbeatInterval", s.heartbeatInterval);
    member("host", s.host);
    member("id", s.id);
    key("jumpHost");
    open("      ");
    member("authMethod", s.jumpHost.authMethod);
    member("host", s.jumpHost.host);
    member("isEnabled", s.jumpHost.isEnabled);
    member("keyPath", s.jumpHost.keyPath);
    member("port", s.jumpHost.port);
    member("username", s.jumpHost.username);
    close("    ", "    ");
    member("keepaliveInterval", s.keepaliveInterval);
    member("keyPath", key_path);
    optional_member("keychainItemID", s.keychainItemID);
    optional_member("lastConnectedAt", s.lastConnectedAt);
    member("maxReconnectAttempts", s.maxReconnectAttempts);
    if (!s.mergedSessionIds.empty()) {
      key("mergedSessionIds");
      out_ += '[';
      for (size_t i = 0; i < s.mergedSessionIds.size(); ++i) {
        out_ += i ? ",\n      " : "\n      ";
        string(s.mergedSessionIds[i]);
      }
      out_ += "\n    ]";
    }
    member("name", s.name);
    member("notes", s.notes);
    member("port", s.port);
    member("privateKeyPath", s.privateKeyPath.empty() ? key_path : s.privateKeyPath);
    key("proxy");
    open("      ");
    member("host", s.proxy.host);
    member("port", s.proxy.port);
    member("type", s.proxy.type);
    close("    ", "    ");
    member("terminalType", s.terminalType);
    member("useSSHAgent", s.useSSHAgent);
    member("username", s.username);
    member("usesPassphrase", s.usesPassphrase);
    close("  ", "  ");
  }
};

std::string serialize_sessions(const std::vector<SavedSession>& sessions) {
  SessionsWriter writer;
  writer.list(sessions);
  return writer.take();
}

// The list last read, with the exact bytes it came from. One host action
// reads the file several times (find the host, change the list, reload the
// rows, follow the window to them) and on a list of thousands each parse costs
// far more than reading the bytes again. The bytes are always read anew and
// the list is reused only when they are the same, so a change by another
// window or by hand is seen at the next read, whatever its size or timestamps.
// A save keeps the list as a load of its text would give it, which may differ
// from the one given (key path names, protocol and method spellings).
struct ParsedFile {
  std::mutex mutex;
  std::string path;
  std::string bytes;
  std::vector<SavedSession> sessions;
  bool valid = false;
  std::uint64_t parses = 0;
};

ParsedFile& last_parsed() {
  static ParsedFile parsed;
  return parsed;
}

bool reuse_parsed(const std::string& path, const std::string& bytes,
                  std::vector<SavedSession>& sessions) {
  ParsedFile& p = last_parsed();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (!p.valid || p.path != path || p.bytes != bytes) return false;
  sessions = p.sessions;
  return true;
}

// Keeping is an optimisation only: when a copy fails (out of memory) nothing
// is kept and the next load parses.
void keep_parsed(const std::string& path, std::string bytes,
                 const std::vector<SavedSession>& sessions) noexcept {
  ParsedFile& p = last_parsed();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.valid = false;
  try {
    p.path = path;
    p.bytes = std::move(bytes);
    p.sessions = sessions;
    p.valid = true;
  } catch (const std::exception&) {
    p.bytes.clear();
    p.sessions.clear();
  }
}

}  // namespace

std::recursive_mutex& sessions_file_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

const json* find_sessions_array(const json& document, std::string& error) {
  if (document.is_array()) return &document;
  if (document.is_object()) {
    auto it = document.find("sessions");
    if (it != document.end() && it->is_array()) return &*it;
  }
  error = kNoSessionsArray;
  return nullptr;
}

bool load_saved_sessions(const std::string& path, std::vector<SavedSession>& sessions,
                         std::string& error) {
  sessions.clear();
  try {
    // Only a file that is truly absent reads as an empty list: one that exists
    // but cannot be read (a folder without search permission included) must
    // fail, or the next save would replace it.
    std::string content;
    std::string read_error;
    int read_code = 0;
    if (!platform::read_whole_file(path, content, read_error, &read_code)) {
      if (read_code == ENOENT) return true;
      error = "cannot read sessions file: " + read_error;
      return false;
    }
    if (content.empty()) return true;
    if (reuse_parsed(path, content, sessions)) return true;
    {
      ParsedFile& p = last_parsed();
      std::lock_guard<std::mutex> lock(p.mutex);
      ++p.parses;
    }
    json document;
    try {
      document = json::parse(content);
    } catch (const json::parse_error& e) {
      error = std::string("JSON parse error: ") + e.what();
      return false;
    }
    const json* array = find_sessions_array(document, error);
    if (!array) return false;
    sessions = read_saved_sessions(*array);
    keep_parsed(path, std::move(content), sessions);
    return true;
  } catch (const std::exception& e) {  // e.g. out of memory on a huge file
    sessions.clear();
    error = e.what();
    return false;
  }
}

bool save_saved_sessions(const std::string& path, const std::vector<SavedSession>& sessions,
                         std::string& error) {
  std::string text;
  try {
    text = serialize_sessions(sessions);
  } catch (const std::exception& e) {  // a text that is not valid UTF-8
    error = e.what();
    return false;
  }
  // A first save on a new machine finds no configuration directory yet;
  // create it (private) rather than fail to store the first host.
  const std::string dir = platform::parent_dir(path);
  if (!platform::path_exists(dir)) {
    std::string dir_error;
    if (!platform::ensure_private_dir(dir, dir_error)) {
      error = "cannot open for write: " + path + ".tmp (" + dir_error + ")";
      return false;
    }
  }
  if (!replace_file_contents(path, text, error)) return false;
  try {
    // What a load of `text` would give, without parsing it: the written bytes
    // are write_saved_sessions(sessions) in the library's dump, which parses
    // back to the same values, so reading each record from its own JSON
    // object gives the same list.
    std::vector<SavedSession> read_back;
    read_back.reserve(sessions.size());
    for (const SavedSession& s : sessions)
      read_back.push_back(read_saved_session(write_saved_session(s)));
    keep_parsed(path, std::move(text), read_back);
  } catch (const std::exception&) {  // out of memory: the save stands, the next load parses
  }
  return true;
}

std::uint64_t sessions_file_parse_count() {
  ParsedFile& p = last_parsed();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.parses;
}

bool replace_file_contents(const std::string& path, const std::string& text, std::string& error) {
  std::lock_guard<std::recursive_mutex> lock(sessions_file_mutex());
  std::string detail;
  platform::AtomicWriteFailure failure;
  // A sessions file that is a symbolic link is written through it.
  const std::string target = store_detail::write_target(path);
  // A file the user has made private stays private across saves.
  mode_t mode = 0644;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (platform::atomic_write_file(target, text, detail, mode, &failure)) return true;
  const std::string reason = std::strerror(failure.error_code);
  switch (failure.step) {
    case platform::AtomicWriteFailure::Create:
      error = "cannot open for write: " + failure.temp_path + " (" + reason + ")";
      break;
    case platform::AtomicWriteFailure::Write:
      error = "write failed: " + failure.temp_path + " (" + reason + ")";
      break;
    case platform::AtomicWriteFailure::Rename:
      error = "rename failed: " + failure.temp_path + " -> " + path + " (" + reason + ")";
      break;
    default: error = detail; break;
  }
  return false;
}

json normalize_session_item(const json& item) {
  json out = item.is_object() ? item : json::object();
  json canonical = write_saved_session(read_saved_session(item));
  for (auto it = canonical.begin(); it != canonical.end(); ++it)
    out[it.key()] = std::move(it.value());
  return out;
}

json normalize_sessions_array(const json& array) {
  json out = json::array();
  if (!array.is_array()) return out;
  for (const json& e : array) {
    if (e.is_object()) out.push_back(normalize_session_item(e));
  }
  return out;
}

bool copy_normalized_sessions(const json& document, json& normalized, std::string& error) {
  if (document.is_array()) {
    normalized = normalize_sessions_array(document);
    return true;
  }
  if (document.is_object()) {
    auto it = document.find("sessions");
    if (it != document.end() && it->is_array()) {
      json copy = document;
      copy["sessions"] = normalize_sessions_array(*it);
      normalized = std::move(copy);
      return true;
    }
  }
  error = kNoSessionsArray;
  return false;
}

bool normalize_sessions_document(const std::string& input, std::string& output,
                                 std::string& error) {
  try {
    json document;
    try {
      // Copying and serialising a document recurse once per nesting level, so
      // a hostile depth would overflow the stack; sessions documents are a few
      // levels deep.
      auto limit_depth = [](int depth, json::parse_event_t, json&) {
        if (depth > kMaxNormalizeDepth) throw TooDeep();
        return true;
      };
      document = json::parse(input.empty() ? std::string("[]") : input, limit_depth);
    } catch (const json::parse_error& e) {
      error = std::string("JSON parse error: ") + e.what();
      return false;
    } catch (const TooDeep&) {
      error =
          "JSON parse error: nesting deeper than " + std::to_string(kMaxNormalizeDepth) + " levels";
      return false;
    }
    json normalized;
    if (!copy_normalized_sessions(document, normalized, error)) return false;
    output = serialize(normalized);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace korvel::core
