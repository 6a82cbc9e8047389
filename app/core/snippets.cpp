/*
 * Stores snippets as a JSON array of full records, while callers handle plain rows of title and
 * command. Loading reduces the records to rows; saving reads the file again and pairs the rows
 * with its records, so that fields the rows don't carry, such as tags and use counts, survive.
 * Rows without a record become new snippets with fresh ids.
 */
#include "app/core/snippets.h"

#include "app/core/json_fields.h"
#include "app/core/paths.h"
#include "app/core/store_io.h"

#include <sys/stat.h>

#include <ctime>
#include <unordered_set>

namespace korvel::core {

using store_detail::json_integer;
using store_detail::json_string;

namespace {
// Loading and merging must both use this title: a nameless snippet is shown under its command, and
// the merge finds it again only by the same fallback.
std::string row_title(const Snippet& s) { return s.name.empty() ? s.command : s.name; }

// A file that cannot be read as snippets (a hand edit with a stray comma, say)
// showed the demonstration rows at start; the save that follows would put them
// in its place and the person's own snippets would be gone. Its bytes are kept
// beside it first, under a name no other file has; false when that failed.
bool keep_unreadable_file(const std::string& path, const std::string& text, std::int64_t now) {
  const std::string base = store_detail::write_target(path) + ".unreadable-" + std::to_string(now);
  struct stat st;
  for (int n = 0; n < 100; ++n) {
    const std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
    // lstat also sees a symbolic link whose target is gone, so such a name counts as taken. The
    // names tried end in the time, then the time with "-1" up to "-99".
    if (::lstat(aside.c_str(), &st) == 0) continue;
    return store_detail::replace_file(aside, text, 0600);
  }
  return false;
}
}  // namespace

Snippet read_snippet(const nlohmann::json& o) {
  Snippet s;
  s.id = json_string(o, "id");
  s.name = json_string(o, "name");
  s.command = json_string(o, "command");
  s.description = json_string(o, "description");
  auto tags = o.find("tags");
  if (tags != o.end() && tags->is_array()) {
    // A tag that is not a string is passed over; the rest of the record is still read.
    for (const auto& t : *tags)
      if (t.is_string()) s.tags.push_back(t.get<std::string>());
  }
  s.created_at = json_integer<std::int64_t>(o, "createdAt", 0);
  s.last_used_at = json_integer<std::int64_t>(o, "lastUsedAt", 0);
  s.use_count = json_integer<std::int32_t>(o, "useCount", 0);
  return s;
}

nlohmann::json write_snippet(const Snippet& s) {
  nlohmann::json o = nlohmann::json::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["command"] = s.command;
  o["description"] = s.description;
  o["tags"] = nlohmann::json::array();
  for (const std::string& t : s.tags) o["tags"].push_back(t);
  o["createdAt"] = s.created_at;
  o["lastUsedAt"] = s.last_used_at;
  o["useCount"] = s.use_count;
  return o;
}

bool parse_snippets(const std::string& text, std::vector<Snippet>& snippets, std::string& error) {
  return store_detail::parse_record_array(text, "snippets file", read_snippet, snippets, error);
}

std::vector<ListItem> make_snippet_items(const std::vector<Snippet>& snippets) {
  std::vector<ListItem> rows;
  rows.reserve(snippets.size());
  for (const Snippet& s : snippets) rows.push_back({row_title(s), s.command});
  return rows;
}

std::string format_snippets_json(const std::vector<Snippet>& snippets) {
  nlohmann::json arr = nlohmann::json::array();
  for (const Snippet& s : snippets) arr.push_back(write_snippet(s));
  try {
    // dump throws on text that is not valid UTF-8. Even an empty list gives "[]", so an empty
    // result can only mean failure, which save_snippets relies on.
    return arr.dump(2);
  } catch (const nlohmann::json::exception&) {
    return {};  // invalid UTF-8 in a text
  }
}

// The first pass gives each row the first unused record with the same title and command, so two
// identical rows take two identical records, not one twice. Ids are made only in the second pass,
// once all the kept ones are known.
std::vector<Snippet> merge_snippet_rows(const std::vector<ListItem>& rows,
                                        const std::vector<Snippet>& existing, std::int64_t now) {
  std::vector<bool> used(existing.size(), false);
  std::vector<Snippet> out(rows.size());
  std::vector<bool> is_new(rows.size(), false);
  std::unordered_set<std::string> taken;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    bool found = false;
    for (std::size_t j = 0; j < existing.size() && !found; ++j) {
      if (used[j] || existing[j].command != rows[i].detail ||
          row_title(existing[j]) != rows[i].title)
        continue;
      used[j] = found = true;
      out[i] = existing[j];
      taken.insert(out[i].id);
    }
    is_new[i] = !found;
  }
  const std::string prefix = "snip-" + std::to_string(now) + "-";
  // Spare suffixes start past the last row index, so they can't take the id a later row would get.
  // With 5 rows, if the id ending in "-2" is taken, the new row 2 tries "-5", then "-6".
  std::size_t spare = rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!is_new[i]) continue;
    Snippet s;
    s.id = prefix + std::to_string(i);
    while (taken.count(s.id)) s.id = prefix + std::to_string(spare++);
    taken.insert(s.id);
    s.name = rows[i].title;
    s.command = rows[i].detail;
    s.created_at = now;
    out[i] = std::move(s);
  }
  return out;
}

bool load_snippets(std::vector<ListItem>& rows, std::string& error) {
  std::string text;
  read_text_file(resolve_snippets_path(), text);
  std::vector<Snippet> snippets;  // a missing or empty file gives no rows
  // On failure the caller's rows stay as they were.
  if (!parse_snippets(text, snippets, error)) return false;
  rows = make_snippet_items(snippets);
  return true;
}

std::size_t add_stored_snippet_rows(std::vector<ListItem>& rows) {
  std::vector<ListItem> stored;
  std::string ignored;
  if (!load_snippets(stored, ignored)) return 0;
  std::vector<bool> matched(rows.size(), false);
  // Fixed before anything is appended: it keeps the index within `matched`, and stored rows are
  // compared only with those present at the start. With one shown row and two equal stored ones,
  // the first is matched and the second appended, so the result is 1.
  const std::size_t shown = rows.size();
  for (ListItem& s : stored) {
    bool found = false;
    for (std::size_t i = 0; i < shown && !found; ++i) {
      if (matched[i] || rows[i].title != s.title || rows[i].detail != s.detail) continue;
      matched[i] = found = true;
    }
    if (!found) rows.push_back(std::move(s));
  }
  return rows.size() - shown;
}

bool save_snippets(const std::vector<ListItem>& rows) {
  const std::string path = resolve_snippets_path();
  std::string old_text, ignored;
  std::vector<Snippet> existing;
  read_text_file(path, old_text);
  const bool readable = parse_snippets(old_text, existing, ignored);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::vector<Snippet> records = merge_snippet_rows(rows, existing, now);
  std::string text = format_snippets_json(records);
  // Checked before any file is written, so a list that can't be formatted leaves the stored one
  // alone.
  if (text.empty()) return false;
  // Must come before the replacement, which overwrites the only other copy of these bytes; if they
  // can't be kept, the save is given up.
  if (!readable && !keep_unreadable_file(path, old_text, now)) return false;
  return store_detail::replace_file(path, text);
}

}  // namespace korvel::core
