/*
 * Turns the JSON command history into two-text rows for display. Loading reads the file's text,
 * parses each record into an entry, then formats the entries; the caller's rows are assigned only
 * once parsing has succeeded.
 */
#include "app/core/command_history.h"

#include "app/core/json_fields.h"
#include "app/core/paths.h"

#include <cstdio>

namespace korvel::core {

using store_detail::json_integer;
using store_detail::json_string;

std::string CommandHistoryEntry::duration_text() const {
  if (duration_ms < 0) return "unknown";
  if (duration_ms < 1000) return std::to_string(duration_ms) + "ms";
  char buf[64];
  // Reached from 1000 ms up: 1500 gives "1.50s" and 60000 gives "60.00s", as there is no minutes
  // form.
  std::snprintf(buf, sizeof buf, "%.2fs", static_cast<double>(duration_ms) / 1000.0);
  return buf;
}

CommandHistoryEntry read_history_entry(const nlohmann::json& o) {
  CommandHistoryEntry e;
  e.id = json_string(o, "id");
  e.command = json_string(o, "command");
  e.session_id = json_string(o, "sessionId");
  e.session_name = json_string(o, "sessionName");
  e.executed_at = json_integer<std::int64_t>(o, "executedAt", 0);
  e.exit_code = json_integer<std::int32_t>(o, "exitCode", 0);
  // The default is -1 rather than 0, so a record without a duration reads "unknown" instead of
  // "0ms".
  e.duration_ms = json_integer<std::int64_t>(o, "durationMs", -1);
  e.working_directory = json_string(o, "workingDirectory");
  return e;
}

bool parse_command_history(const std::string& text, std::vector<CommandHistoryEntry>& entries,
                           std::string& error) {
  return store_detail::parse_record_array(text, "history file", read_history_entry, entries, error);
}

std::vector<ListItem> make_history_items(const std::vector<CommandHistoryEntry>& entries) {
  static const std::string kSep = "  \xC2\xB7  ";
  std::vector<ListItem> rows;
  rows.reserve(entries.size());
  for (const CommandHistoryEntry& e : entries) {
    std::string detail;
    // A nameless session drops its separator too, so the detail begins with the result: exit code
    // 127 after 20 ms gives "exit 127  ·  20ms".
    if (!e.session_name.empty()) detail = e.session_name + kSep;
    detail += e.exit_code == 0 ? std::string("ok") : "exit " + std::to_string(e.exit_code);
    detail += kSep + e.duration_text();
    rows.push_back({e.command, std::move(detail)});
  }
  return rows;
}

bool load_command_history(std::vector<ListItem>& rows, std::string& error) {
  std::string text;
  // The result is not looked at: text left empty parses as zero records, which counts as success.
  read_text_file(resolve_history_path(), text);
  std::vector<CommandHistoryEntry> entries;  // a missing or empty file gives no rows
  if (!parse_command_history(text, entries, error)) return false;
  rows = make_history_items(entries);
  return true;
}

}  // namespace korvel::core
