/*
 * Reduces known_hosts text to one row per displayed host with its key types. Loading reads the
 * file, parses each usable line into a row, then merges rows with equal host text through a hash
 * table. Both row types share one merge template, which gets at the fields through the accessors
 * passed in.
 */
#include "app/core/known_hosts_list.h"

#include "app/core/paths.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace korvel::core {

namespace {
constexpr std::string_view kJoin = " \xC2\xB7 ";  // space, U+00B7, space

bool is_token_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view display_text(std::string_view field) {
  // Every hashed field gets this same text, so merging folds all hashed hosts into a single row.
  if (!field.empty() && field[0] == '|') return "(hashed)";
  return field.substr(0, field.find(','));
}

// Merges rows of any two-string record. Output rows are found through an
// open-addressing table of (hash, row index), sized for the worst case of every
// input row being distinct, so each lookup is a probe or two and the whole merge
// is linear in the input.
template <typename Row, typename HostOf, typename TypeOf>
std::vector<Row> merge_rows(const std::vector<Row>& rows, HostOf host_of, TypeOf type_of) {
  std::vector<Row> out;
  // A power of two, so that masking can replace a modulo. With at least twice as many slots as
  // rows (100 rows give 256), an empty slot always remains and the probe loop ends.
  std::size_t cap = 16;
  while (cap < rows.size() * 2) cap <<= 1;
  const std::size_t mask = cap - 1;
  struct Slot {
    std::size_t hash = 0;
    std::size_t row = 0;  // output index + 1; 0 is an empty slot
  };
  std::vector<Slot> slots(cap);
  const std::hash<std::string_view> hasher;
  for (const Row& r : rows) {
    const std::string& host = host_of(r);
    const std::size_t h = hasher(host);
    std::size_t i = h & mask;
    // Equal hashes alone do not prove equal hosts, so the text is compared too; a slot held by
    // another host moves the probe one further, wrapping at the end.
    while (slots[i].row != 0 && !(slots[i].hash == h && host_of(out[slots[i].row - 1]) == host))
      i = (i + 1) & mask;
    if (slots[i].row == 0) {
      out.push_back(r);
      slots[i] = {h, out.size()};
      continue;
    }
    const std::string& type = type_of(r);
    // Refers into the output row itself, so appending below changes the result; nothing is pushed
    // to out while it is in use.
    std::string& joined = type_of(out[slots[i].row - 1]);
    // A type contained anywhere in the joined text (e.g. "rsa" in "ssh-rsa") is
    // not added again.
    if (!type.empty() && joined.find(type) == std::string::npos) {
      joined += kJoin;
      joined += type;
    }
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
  rows.reserve(static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) + 1);
  std::size_t start = 0;
  // With "<=", a last line without a line feed is still read, and empty text ends after one blank
  // line; start then passes the size and the loop stops.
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
    // A leading marker such as "@cert-authority" shifts the fields by one: "@cert-authority
    // *.example.org ssh-rsa KEY" gives host "*.example.org" and type "ssh-rsa". The n > 0 test
    // matters for a line of only vertical tabs or form feeds, which passes the blank check above
    // yet has no token.
    int host = (n > 0 && tok[0][0] == '@') ? 1 : 0;
    if (n < host + 2) continue;
    rows.push_back({std::string(display_text(tok[host])), std::string(tok[host + 1])});
  }
  return rows;
}

std::vector<KnownHostItem> merge_known_host_entries(const std::vector<KnownHostItem>& rows) {
  // The generic second accessor yields a const reference for an input row and a writable one for
  // an output row, which the merge appends to.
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

}  // namespace korvel::core
