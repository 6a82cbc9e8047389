#pragma once
// The known-hosts page's view of an OpenSSH known_hosts file: one row per host
// with the key types stored for it. Only a view: nothing here verifies a key or
// writes the file.

#include <string>
#include <vector>

#include "app/core/rows.h"

namespace korvel::core {

struct KnownHostItem {
  std::string host;  // display text of the line's host field
  std::string key_type;  // after merging: the distinct key types joined with " · "
};

// "(hashed)" for a field beginning with "|", else the text before the first ",".
std::string known_host_display_text(const std::string& host_field);

// One row per usable line, in line order, not merged.
std::vector<KnownHostItem> parse_known_hosts(const std::string& text);

// One row per distinct host text (byte for byte), in order of first occurrence; a
// later row's non-empty key type is appended after " · " unless the joined text
// already contains it. Hosts are found by hash, so large files merge in linear time.
std::vector<KnownHostItem> merge_known_host_entries(const std::vector<KnownHostItem>& rows);
// The same merge over two-text rows (title = host, detail = key types).
std::vector<ListItem> merge_known_host_entries(const std::vector<ListItem>& rows);

std::vector<ListItem> known_host_list_items(const std::vector<KnownHostItem>& rows);

// KORVEL_KNOWN_HOSTS, else home + "/.ssh/known_hosts", else "known_hosts".
std::string known_hosts_list_path();

// Reads, parses and merges the file into `rows`; a missing or unreadable file gives
// no rows. Always true; `error` is never written.
bool load_known_hosts(std::vector<KnownHostItem>& rows, std::string& error);
bool load_known_hosts(std::vector<ListItem>& rows, std::string& error);

}  // namespace korvel::core
