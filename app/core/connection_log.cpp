#include "app/core/connection_log.h"

#include "app/core/paths.h"
#include "app/core/store_io.h"
#include "platform/process.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace korvel::core {

namespace {
// The format has no escaping: "|" and line feeds in texts become "/" for good.
void append_text(std::string& out, const std::string& s) {
  for (char c : s) out += (c == '|' || c == '\n') ? '/' : c;
}
}  // namespace

std::string format_connection_log(const std::vector<ConnectionLogEntry>& entries) {
  std::string out;
  for (const ConnectionLogEntry& e : entries) {
    out += std::to_string(e.started_at) + '|' + std::to_string(e.ended_at) + '|';
    append_text(out, e.protocol);
    out += '|';
    append_text(out, e.host);
    out += '|';
    append_text(out, e.user);
    out += '|' + std::to_string(e.port) + '|';
    append_text(out, e.name);
    out += '|' + std::to_string(e.bytes_received) + '|' + std::to_string(e.bytes_sent) + '|' +
           std::to_string(static_cast<std::int32_t>(e.status));
    // An eleventh field, which older builds read past.
    if (!e.owner.empty()) {
      out += '|';
      append_text(out, e.owner);
    }
    out += '\n';
  }
  return out;
}

std::vector<ConnectionLogEntry> parse_connection_log(const std::string& text) {
  using namespace store_detail;
  std::vector<ConnectionLogEntry> out;
  for (std::string_view line : split_lines(text)) {
    std::vector<std::string_view> f = split_fields(line, '|');
    if (f.size() < 5) continue;
    ConnectionLogEntry e;
    e.started_at = leading_int64(f[0]);
    e.ended_at = leading_int64(f[1]);
    e.protocol = std::string(f[2]);
    e.host = std::string(f[3]);
    e.user = std::string(f[4]);
    if (f.size() > 5) e.port = leading_int32(f[5]);
    if (f.size() > 6) e.name = std::string(f[6]);
    if (f.size() > 7) e.bytes_received = leading_int64(f[7]);
    if (f.size() > 8) e.bytes_sent = leading_int64(f[8]);
    e.status = f.size() >= 10   ? static_cast<ConnectionStatus>(leading_int32(f[9]))
               : e.ended_at > 0 ? ConnectionStatus::Closed
                                : ConnectionStatus::Live;
    if (f.size() > 10) e.owner = std::string(f[10]);
    if (e.started_at > 0) out.push_back(std::move(e));
  }
  return out;
}

namespace {
// A row's identity across saves: what does not change while it is live.
std::string row_key(const ConnectionLogEntry& e) {
  return std::to_string(e.started_at) + '|' + e.protocol + '|' + e.host + '|' + e.user + '|' +
         std::to_string(e.port) + '|' + e.name;
}

// Keys of the rows this process has loaded or written. A stored row outside
// it was written by another window of the program; one inside it that the
// window no longer has was removed there (cleared, or trimmed as the oldest).
// Only start-up and the UI thread load and save the log.
std::unordered_set<std::string>& known_rows() {
  static std::unordered_set<std::string> keys;
  return keys;
}

}  // namespace

bool load_connection_log(std::vector<ConnectionLogEntry>& entries, std::string& /*error*/) {
  std::string text;
  read_text_file(resolve_conn_log_path(), text);
  entries = parse_connection_log(text);
  for (const ConnectionLogEntry& e : entries) known_rows().insert(row_key(e));
  return true;
}

void close_rows_of_ended_run(std::vector<ConnectionLogEntry>& entries) {
  // A window starting owns no row yet, so one of this very process is stale
  // too (a window run before in the same process).
  const std::string self = platform::process_owner_tag();
  for (ConnectionLogEntry& e : entries)
    if (e.status == ConnectionStatus::Live &&
        (e.owner == self || !platform::process_owner_alive(e.owner)))
      e.status = ConnectionStatus::Closed;
}

void keep_newest_connection_rows(std::vector<ConnectionLogEntry>& entries) {
  if (entries.size() > kConnectionLogRowsKept) entries.resize(kConnectionLogRowsKept);
}

bool save_connection_log(const std::vector<ConnectionLogEntry>& entries) {
  const std::string path = resolve_conn_log_path();
  std::string text;
  read_text_file(path, text);
  std::unordered_set<std::string> ours;
  for (const ConnectionLogEntry& e : entries) ours.insert(row_key(e));
  std::vector<ConnectionLogEntry> others;
  std::unordered_map<std::string, ConnectionLogEntry> stored;
  for (ConnectionLogEntry& e : parse_connection_log(text)) {
    const std::string key = row_key(e);
    if (!known_rows().count(key) && !ours.count(key)) others.push_back(std::move(e));
    else stored.emplace(key, std::move(e));
  }
  // Newest first, as the window keeps its own rows. A row of another window
  // still running is that window's to update: this one's copy of it was
  // taken when it loaded and knows neither its end nor its bytes.
  const std::string self = platform::process_owner_tag();
  std::unordered_map<std::string, bool> alive;  // one look per owner, not per row
  std::vector<ConnectionLogEntry> all = entries;
  for (ConnectionLogEntry& e : all) {
    if (e.owner.empty() || e.owner == self) continue;
    const auto it = stored.find(row_key(e));
    if (it == stored.end()) continue;
    const auto [seen, added] = alive.try_emplace(e.owner, false);
    if (added) seen->second = platform::process_owner_alive(e.owner);
    if (seen->second) e = it->second;
  }
  for (ConnectionLogEntry& e : others) {
    auto at = std::find_if(all.begin(), all.end(), [&](const ConnectionLogEntry& mine) {
      return mine.started_at < e.started_at;
    });
    all.insert(at, std::move(e));
  }
  const std::size_t keep = std::max(kConnectionLogRowsKept, entries.size());
  if (all.size() > keep) all.resize(keep);
  if (!store_detail::replace_file(path, format_connection_log(all))) return false;
  known_rows().insert(ours.begin(), ours.end());
  return true;
}

}  // namespace korvel::core
