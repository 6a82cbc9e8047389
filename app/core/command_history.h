#pragma once
// command_history.json: the commands run on saved hosts, shown as two-text rows on
// the history page. Read only; the file is written by the synchronisation.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/rows.h"

namespace korvel::core {

struct CommandHistoryEntry {
  std::string id;
  std::string command;
  std::string session_id;
  std::string session_name;
  std::int64_t executed_at = 0;
  std::int32_t exit_code = 0;
  std::int64_t duration_ms = -1;  // negative: no duration recorded
  std::string working_directory;

  // "unknown", "NNNms" below a second, else seconds with two decimals ("1.50s").
  std::string duration_text() const;
};

// A member of the wrong type takes the field's default.
CommandHistoryEntry read_history_entry(const nlohmann::json& object);
bool parse_command_history(const std::string& text, std::vector<CommandHistoryEntry>& entries,
                           std::string& error);
std::vector<ListItem> make_history_items(const std::vector<CommandHistoryEntry>& entries);
// Replaces `rows` on success; on failure the rows are left as they were.
bool load_command_history(std::vector<ListItem>& rows, std::string& error);

}  // namespace korvel::core
