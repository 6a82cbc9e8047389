#include "app/core/known_hosts_list.h"

#include "app/core/paths.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace korvel {

using ui::KnownHostItem;
using ui::ListItem;

namespace {
constexpr std::string_view kJoin = " \xC2\xB7 ";  // space, U+00B7, space

bool is_token_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view display_text(std::string_view field) {
  if (!field.empty() && field[0] == '|') return "(hashed)";
  return field.substr(0, field.find(','));
}

// Merges rows of any two-string record. The index maps a host text to its output
// row; each row also remembers the key types it already lists, so the common
// repeat is answered without scanning the joined text.
template <typename Row, typename HostOf, typename TypeOf>
std::vector<Row> merge_rows(const std::vector<Row>& rows, HostOf host_of, TypeOf type_of) {
  std::vector<Row> out;
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<std::unordered_set<std::string_view>> seen;
  index.reserve(rows.size());
  for (const Row& r : rows) {
    const std::string& host = host_of(r);
    auto [it, inserted] = index.try_emplace(host, out.size());
    if (inserted) {
      out.push_back(r);
      seen.emplace_back();
      if (!type_of(r).empty()) seen.back().insert(type_of(r));
      continue;
    }
    const std::string& type = type_of(r);
    if (type.empty()) continue;
    std::size_t i = it->second;
    if (seen[i].count(type)) continue;
    std::string& joined = type_of(out[i]);
    // A type contained anywhere in the joined text (e.g. "rsa" in "ssh-rsa") is
    // not added again.
    if (joined.find(type) == std::string::npos) {
      joined += kJoin;
      joined += type;
    }
    seen[i].insert(type);
  }
  return out;
}
}  // namespace

std::string known_host_display_text(const std::string& host_field) {
  return std::string(display_text(host_field));
}

std::vector<KnownHostItem> parse_known_hosts(const std::string& text) {
  std::vector<KnownHostItem> rows;
  std::string_view all(text);
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t nl = all.find('\n', start);
    if (nl == std::string_view::npos) nl = all.size();
    std::string_view line = all.substr(start, nl - start);
    start = nl + 1;

    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i == line.size() || line[i] == '#') continue;

    std::string_view tok[4];
    int n = 0;
    while (n < 4) {
      while (i < line.size() && is_token_space(line[i])) ++i;
      if (i == line.size()) break;
      std::size_t b = i;
      while (i < line.size() && !is_token_space(line[i])) ++i;
      tok[n++] = line.substr(b, i - b);
    }
    int host = (n > 0 && tok[0][0] == '@') ? 1 : 0;
    if (n < host + 2) continue;
    rows.push_back({std::string(display_text(tok[host])), std::string(tok[host + 1])});
  }
  return rows;
}

std::vector<KnownHostItem> merge_known_host_entries(const std::vector<KnownHostItem>& rows) {
  return merge_rows(
      rows, [](const KnownHostItem& r) -> const std::string& { return r.host; },
      [](auto& r) -> auto& { return r.key_type; });
}

std::vector<ListItem> merge_known_host_entries(const std::vector<ListItem>& rows) {
  return merge_rows(
      rows, [](const ListItem& r) -> const std::string& { return r.title; },
      [](auto& r) -> auto& { return r.detail; });
}

std::vector<ListItem> known_host_list_items(const std::vector<KnownHostItem>& rows) {
  std::vector<ListItem> out;
  out.reserve(rows.size());
  for (const KnownHostItem& r : rows) out.push_back({r.host, r.key_type});
  return out;
}

std::string known_hosts_list_path() { return resolve_known_hosts_list_path(); }

bool load_known_hosts(std::vector<KnownHostItem>& rows, std::string& /*error*/) {
  std::string text;
  read_text_file(known_hosts_list_path(), text);
  rows = merge_known_host_entries(parse_known_hosts(text));
  return true;
}

bool load_known_hosts(std::vector<ListItem>& rows, std::string& error) {
  std::vector<KnownHostItem> items;
  load_known_hosts(items, error);
  rows = known_host_list_items(items);
  return true;
}

}  // namespace korvel
