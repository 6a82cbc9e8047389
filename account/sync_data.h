#pragma once
// The sync engine's view of one document ("sessions", "snippets" or "history"):
// one side read from a local file or the service as bytes (SyncSnapshot), and
// parsed, validated and indexed by record id (SyncSide). Nothing that breaks a
// rule goes further: the sync stops with a Chinese message and every file stays
// as it was. Passwords, private keys and tokens never travel: a side holding
// any is refused.
//
// Threads: reentrant, no shared state.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvel::account {

// The largest local data or state file a sync reads, and the largest side text.
inline constexpr std::uint64_t kSyncFileLimit = 4194304;
inline constexpr std::uint64_t kSyncSideLimit = 2097152;

// The deepest nesting of arrays and objects a sync document may have. Real
// documents are three or four levels deep; the limit keeps every recursive walk
// of a parsed document (comparison, copy, dump) far from the stack's end.
inline constexpr int kSyncMaxDepth = 512;

// The refusal of a document nested deeper than kSyncMaxDepth.
inline constexpr const char* kSyncTooDeepMessage = "同步数据嵌套层级超过 512 层，已停止同步";

struct SyncSnapshot {
  bool exists = false;
  std::string data;  // UTF-8 JSON text; empty when missing
  std::int64_t modified_at_ms = 0;
};

struct SyncSide {
  nlohmann::json records = nlohmann::json::array();  // each id once, first occurrence order
  nlohmann::json all_records = nlohmann::json::array();  // as read (normalised for sessions)
  std::map<std::string, nlohmann::json> by_id;
};

// Reads a local file without following a link. A missing file is a
// non-existing side (true). False with the message when it is not a regular
// file, too large, unreadable, cut short, or changed while it was read.
bool read_sync_file(const std::string& path, SyncSnapshot& snapshot, std::string& error);

// Parses a sync document. A text nested deeper than kSyncMaxDepth is refused
// before anything is built (false with kSyncTooDeepMessage); text that is not
// JSON throws the JSON reader's exception.
bool parse_sync_json(std::string_view text, nlohmann::json& out, std::string& error);

// Parses, validates and indexes one side; `duplicates` grows by the exact
// duplicates dropped. Text that is not JSON throws the JSON reader's exception.
bool parse_sync_side(const std::string& kind, const SyncSnapshot& side, SyncSide& out,
                     std::uint64_t& duplicates, std::string& error);

// The record rules of the kind ("sessions", else the command rules).
bool validate_sync_record(const std::string& kind, const nlohmann::json& record,
                          std::string& error);

// An absent member passes, null passes when allowed; the integer type takes
// signed and unsigned integers but no floating-point number.
bool check_field_type(const nlohmann::json& record, const char* name, nlohmann::json::value_t type,
                      bool allow_null);

// True when any part holds a private key, a PuTTY key file, or a member with a
// password-like name and a value other than null or "". Walks the document with
// a heap stack, so any depth is safe.
bool contains_credential_content(const nlohmann::json& value);

}  // namespace korvel::account
