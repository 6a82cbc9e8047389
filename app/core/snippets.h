#pragma once
// snippets.json: named commands kept to send to a terminal again. The window holds
// snippets only as (name, command) rows; a save matches each row with the record
// it came from, so existing snippets keep their id, description, tags, times and
// use count, and only new rows get new records.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/rows.h"

namespace korvel::core {

struct Snippet {
  std::string id;
  std::string name;
  std::string command;
  std::string description;
  std::vector<std::string> tags;
  std::int64_t created_at = 0;
  std::int64_t last_used_at = 0;
  std::int32_t use_count = 0;
};

// A member of the wrong type takes the field's default.
Snippet read_snippet(const nlohmann::json& object);
nlohmann::json write_snippet(const Snippet& snippet);
bool parse_snippets(const std::string& text, std::vector<Snippet>& snippets, std::string& error);
std::vector<ListItem> make_snippet_items(const std::vector<Snippet>& snippets);
// Two-space indented array; empty when a text is not valid UTF-8.
std::string format_snippets_json(const std::vector<Snippet>& snippets);

// The records a save writes for `rows` at Unix time `now`: every row takes the
// first still unused record of `existing` that shows as the same row; the others
// become new records "snip-<now>-<position>" (another free number when that id is
// already taken).
std::vector<Snippet> merge_snippet_rows(const std::vector<ListItem>& rows,
                                        const std::vector<Snippet>& existing, std::int64_t now);

bool load_snippets(std::vector<ListItem>& rows, std::string& error);
// Appends to `rows` the snippets of the stored file that `rows` does not show
// (each stored row is matched at most once, by title and command): another
// window of the program on the same file may have saved them since `rows` was
// read. A file that is missing or does not read as snippets adds nothing.
// Returns the number of rows added.
std::size_t add_stored_snippet_rows(std::vector<ListItem>& rows);
// Replaces the file as a whole (the directory is not created); true when it was
// written completely. A stored file that does not read as snippets is first
// copied to "<file>.unreadable-<Unix time>" (0600); when that copy cannot be
// made nothing is written and the result is false.
bool save_snippets(const std::vector<ListItem>& rows);

}  // namespace korvel::core
