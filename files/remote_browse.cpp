/*
 * Turns SFTP listings into ordered rows, resolves remote paths as plain text, and makes and
 * recognises the temporary names of uploads. Listing entries are filtered and sorted first and
 * converted afterwards, so an optional parent row can simply go in front. The upload name
 * functions share one layout, so a change to the tag length or suffix in one must be made in the
 * other.
 */
#include "files/remote_browse.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "files/file_text.h"

namespace korvel::files {

namespace {
const char kEmDash[] = "\xE2\x80\x94";
}

FileEntry parent_file_entry() {
  FileEntry e;
  e.name = "..";
  e.size_text = kEmDash;
  e.is_dir = true;
  e.size = -1;
  e.mtime = 0;
  e.mode = 0;
  return e;
}

// Byte order, not alphabetical order: "Z" (0x5A) comes before "a" (0x61), and names starting with
// a non-ASCII UTF-8 character follow both.
bool file_name_less(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;  // memcmp compares unsigned bytes
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

bool file_entry_less(const FileEntry& a, const FileEntry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return file_name_less(a.name, b.name);
}

void order_file_entries(std::vector<FileEntry>& rows) {
  std::stable_sort(rows.begin(), rows.end(), file_entry_less);
}

std::vector<FileEntry> sftp_entries_to_file_entries(std::vector<SftpDirEntry> entries,
                                                    bool with_parent_row) {
  entries.erase(
      std::remove_if(entries.begin(), entries.end(),
                     [](const SftpDirEntry& e) { return e.name == "." || e.name == ".."; }),
      entries.end());
  // Must give the same order as file_entry_less, which takes the other row type.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SftpDirEntry& a, const SftpDirEntry& b) {
                     if (a.is_dir != b.is_dir) return a.is_dir;
                     return file_name_less(a.name, b.name);
                   });
  std::vector<FileEntry> rows;
  rows.reserve(entries.size() + 1);
  if (with_parent_row) rows.push_back(parent_file_entry());
  for (auto& e : entries) {
    FileEntry r;
    r.name = std::move(e.name);
    r.is_dir = e.is_dir;
    r.size = e.is_dir ? -1 : e.size;
    r.mtime = e.mtime;
    r.mode = e.permissions;
    r.size_text = r.is_dir ? std::string(kEmDash) : format_file_size(r.size);
    r.mtime_text = format_file_time(r.mtime);
    rows.push_back(std::move(r));
  }
  return rows;
}

bool is_plain_entry_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A std::string can hold a NUL in the middle, where a C string function would cut the name
  // short.
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Purely textual: ".." is handled only as the whole path, so "../x" from "/a" gives "/a/../x". The
// parent of "/a/b" is "/a", that of "/a" is "/".
std::string resolve_channel_path(const std::string& current, const std::string& path) {
  if (path.empty() || path == ".") return current;
  if (path == "..") {
    if (current.empty() || current == "/") return "/";
    const std::size_t slash = current.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return current.substr(0, slash);
  }
  if (path[0] == '/') return path;
  if (current.empty() || current == "/") return "/" + path;
  return current + "/" + path;
}

std::string random_file_tag() {
  std::random_device random;
  char tag[24];
  // Zero padding keeps the length at 8 + 4 digits, which is_hidden_upload_sibling relies on.
  std::snprintf(tag, sizeof tag, "%08x%04x", random(), random() & 0xFFFFu);
  return tag;
}

std::string hidden_upload_sibling(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string tag = random_file_tag();
  std::string temp = "." + name + "." + tag + ".part";
  // The long form adds 19 bytes, so names of up to 236 bytes keep it.
  if (temp.size() > 255) temp = ".part-" + tag;
  return path.substr(0, path.size() - name.size()) + temp;
}

bool is_hidden_upload_sibling(const std::string& entry, const std::string& name) {
  constexpr std::size_t kTag = 12;
  const std::size_t fixed = 1 + name.size() + 1 + kTag + 5;
  // The size is compared first, so the later positions are in range; for "b.txt" it must be 1 + 5
  // + 1 + 12 + 5 = 24.
  if (name.empty() || entry.size() != fixed || entry[0] != '.' ||
      entry.compare(1, name.size(), name) != 0 || entry[1 + name.size()] != '.' ||
      entry.compare(fixed - 5, 5, ".part") != 0)
    return false;
  const std::string tag = entry.substr(name.size() + 2, kTag);
  return tag.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace korvel::files
