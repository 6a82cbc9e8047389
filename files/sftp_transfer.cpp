/*
 * Prepares folder transfers in two stages that meet in a list of relative entries. The local walk
 * reads a folder tree from disk and reports what it found, what it left out and whether it failed.
 * The planner takes such entries, cleans each path, adds folders that were only implied, and joins
 * every path to both roots. Its order matters: a parent folder comes before its children and all
 * folders come before files, so steps run in sequence find their target folder made.
 */
#include "files/sftp_transfer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace korvel::files {

// Rebuilds the path from its components, so "a//./b/" comes out as "a/b".
std::pair<bool, std::string> sanitize_relative_path(const std::string& path) {
  if (path.empty() || path == ".") return {true, std::string()};
  if (path[0] == '/') return {false, std::string()};
  if (path.find('\0') != std::string::npos) return {false, std::string()};
  std::string out;
  std::size_t start = 0;
  // After a trailing slash, start equals the size; substr still accepts that and gives an empty
  // part, and the next start lies past the end.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // Refused, not resolved: "a/../b" fails too, although it would stay inside the root.
    if (part == "..") return {false, std::string()};
    if (!out.empty()) out += '/';
    out += part;
  }
  return {true, out};
}

std::string parent_path_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

namespace {
// "" is 0, "a" is 1, "a/b" is 2.
int depth_of(const std::string& p) {
  if (p.empty()) return 0;
  return static_cast<int>(std::count(p.begin(), p.end(), '/')) + 1;
}

// Stops before the root's empty path, which the caller must have put in the set itself.
void add_parent_directories(const std::string& path, std::set<std::string>& dirs) {
  for (std::string p = parent_path_of(path); !p.empty(); p = parent_path_of(p)) dirs.insert(p);
}
}  // namespace

// Depth decides before bytes: "b" (1) sorts ahead of "a/c" (2).
bool directory_depth_less(const std::string& a, const std::string& b) {
  const int da = depth_of(a), db = depth_of(b);
  if (da != db) return da < db;
  return a < b;  // std::string compares as unsigned bytes via char_traits
}

std::string join_transfer_path(const std::string& root, const std::string& relative) {
  if (relative.empty()) return root.empty() ? std::string(".") : root;
  if (root.empty() || root == ".") return relative;
  if (root == "/") return "/" + relative;
  if (root.back() == '/') return root + relative;
  return root + "/" + relative;
}

std::vector<TransferPlanItem> plan_directory_transfer(TransferDirection direction,
                                                      const std::string& local_root,
                                                      const std::string& remote_root,
                                                      const std::vector<TreeEntry>& entries,
                                                      std::uint32_t root_mode) {
  // Seeded with the root, so even an empty entry list plans one folder.
  std::set<std::string> dirs{std::string()};
  std::map<std::string, std::uint32_t> modes{{std::string(), root_mode}};
  std::vector<std::pair<std::string, std::int64_t>> files;
  for (const auto& e : entries) {
    auto [ok, rel] = sanitize_relative_path(e.path);
    // A refused path drops only its own entry; the rest is still planned.
    if (!ok) continue;
    if (e.is_dir) {
      dirs.insert(rel);
      // An unknown mode must not erase a known one; among duplicates the last nonzero mode wins.
      if (e.mode) modes[rel] = e.mode;
      add_parent_directories(rel, dirs);
    } else if (!rel.empty()) {
      files.emplace_back(rel, e.size);
      // Entries may lack their folders: "a/b/c.txt" alone adds "a/b" and "a", planned with mode 0.
      add_parent_directories(rel, dirs);
    }
  }
  std::vector<std::string> dir_list(dirs.begin(), dirs.end());
  std::sort(dir_list.begin(), dir_list.end(), directory_depth_less);
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TransferPlanItem> plan;
  plan.reserve(dir_list.size() + files.size());
  for (const auto& d : dir_list)
    plan.push_back({TransferItemKind::Folder, direction, join_transfer_path(local_root, d),
                    join_transfer_path(remote_root, d), 0, modes.count(d) ? modes[d] : 0u});
  for (const auto& [f, size] : files)
    plan.push_back({TransferItemKind::File, direction, join_transfer_path(local_root, f),
                    join_transfer_path(remote_root, f), size, 0u});
  return plan;
}

namespace {

// rfind from position 0 can match only at the start, which makes it a prefix test.
bool is_mac_metadata_name(const std::string& name) {
  return name == ".DS_Store" || name.rfind("._", 0) == 0;
}

// Reads one folder's names completely and closes it before the caller descends,
// so deep trees never hold one descriptor per level.
bool read_names(const std::string& dir, std::vector<std::string>& names, int& err) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    err = errno;
    return false;
  }
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    const std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(n);
    errno = 0;
  }
  // Saved before closedir, which may change errno. Names read before a failure stay in the list.
  err = errno;
  ::closedir(d);
  return err == 0;
}

void walk(const std::string& abs, const std::string& rel, LocalScan& scan, bool& broken) {
  std::vector<std::string> names;
  int err = 0;
  if (!read_names(abs, names, err)) {
    // A folder that denies access and gave no names is skipped alone. Any other failure, or a
    // listing cut short, ends the whole scan, since a partial folder would pass for a complete
    // one.
    if (names.empty() && (err == EACCES || err == EPERM)) {
      scan.skipped.push_back((rel.empty() ? std::string(".") : rel) + ": cannot read folder (" +
                             std::strerror(err) + ")");
      return;
    }
    scan.error = "Cannot continue local directory scan: " + std::string(std::strerror(err));
    broken = true;
    return;
  }
  for (const auto& name : names) {
    // A failure deeper down sets the flag, and each level stops here on the way back up.
    if (broken) return;
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    const std::string child_abs = abs + "/" + name;
    if (is_mac_metadata_name(name)) {
      scan.skipped.push_back(child_rel + ": system metadata file");
      continue;
    }
    struct stat lst {};
    if (::lstat(child_abs.c_str(), &lst) != 0) {
      scan.skipped.push_back(child_rel + ": " + std::strerror(errno));
      continue;
    }
    // For a link, the stat below replaces this with the target's data, so type, size and mode then
    // describe the target.
    struct stat st = lst;
    const bool is_link = S_ISLNK(lst.st_mode);
    // A link another user put into a folder the user uploads would send
    // whatever it points at, a private key of the user's own, to the server.
    if (is_link && link_of_another_user(child_abs)) {
      scan.skipped.push_back(child_rel + ": link of another user, not followed");
      continue;
    }
    if (is_link && ::stat(child_abs.c_str(), &st) != 0) {
      scan.skipped.push_back(child_rel + ": broken link");
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      scan.entries.push_back({child_rel, 0, true, static_cast<std::uint32_t>(st.st_mode & 07777)});
      // The folder entry stays, but without descending, so a link pointing back up the tree cannot
      // cause endless recursion.
      if (is_link) scan.skipped.push_back(child_rel + ": link to a folder, contents not copied");
      else walk(child_abs, child_rel, scan, broken);
    } else if (S_ISREG(st.st_mode)) {
      scan.entries.push_back({child_rel, static_cast<std::int64_t>(st.st_size), false,
                              static_cast<std::uint32_t>(st.st_mode & 07777)});
    } else {
      scan.skipped.push_back(child_rel + ": not a regular file or folder");
    }
  }
}

}  // namespace

LocalScan scan_local_tree(const std::string& local_root) {
  LocalScan scan;
  struct stat st {};
  // stat follows links, so the root itself may be a link to a folder.
  if (local_root.empty() || ::stat(local_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    scan.error = "Local path is not a directory: " + local_root;
    return scan;
  }
  {
    // Opened only to test access: the walk would merely list an unreadable root as skipped, and
    // the result would look like an empty folder.
    DIR* d = ::opendir(local_root.c_str());
    if (!d) {
      scan.error = "Cannot read local directory: " + std::string(std::strerror(errno));
      return scan;
    }
    ::closedir(d);
  }
  scan.root_mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  bool broken = false;
  walk(local_root, std::string(), scan, broken);
  if (broken) {
    scan.entries.clear();
    scan.skipped.clear();
    return scan;
  }
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(scan.entries.begin(), scan.entries.end(), [](const TreeEntry& a, const TreeEntry& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.is_dir && !b.is_dir;
  });
  return scan;
}

// Group and other lose write, the owner gains full access: 0775 gives 0755, 0550 gives 0750.
unsigned folder_mode_from(std::uint32_t source_mode) {
  if ((source_mode & 0777) == 0) return 0755;
  return (source_mode & 0755) | 0700;
}

unsigned current_umask() {
  // /proc avoids the umask() set-and-restore race between threads.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      unsigned v = 0;
      // The value is octal text, so "0022" reads as 022; %o skips the blanks before it.
      if (std::sscanf(line.c_str() + 6, "%o", &v) == 1) return v & 0777;
    }
  }
  // Used when the file cannot be read or has no such line.
  return 022;
}

// False also covers a failed lstat and anything that is not a link, so it does not show that the
// path exists.
bool link_of_another_user(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != ::geteuid() &&
         st.st_uid != 0;
}

}  // namespace korvel::files
