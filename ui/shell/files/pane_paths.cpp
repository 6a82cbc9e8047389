/*
 * Lists local folders as pane rows and handles the slash-separated text of pane paths. The listing
 * collects folders and files separately, sorts each group and joins them behind a ".." row. The
 * path functions work on strings without touching the disk; typed remote paths are made absolute
 * against the current folder before normalization. No state is kept between calls.
 */
#include "ui/shell/files/pane_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "files/file_text.h"

namespace korvel::ui {

std::vector<files::FileEntry> list_local_directory(const std::string& path) {
  std::vector<files::FileEntry> dirs, regular;
  // opendir/readdir plus one stat per entry: the iterator of <filesystem>
  // stats twice for the same answers, and this listing is on the UI thread.
  // Each entry is stat'ed relative to the open folder: no walk of the whole
  // path per entry (a folder of 50 000 files), and the entries of "/" listed
  // for an empty path are not looked up in the working folder instead.
  if (DIR* d = ::opendir(path.empty() ? "/" : path.c_str())) {
    const int dfd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      files::FileEntry row;
      row.name = name;
      struct stat st {};
      // When stat fails, as for a dangling link, the entry is still listed as a file with size,
      // time and mode 0.
      const bool ok = ::fstatat(dfd, name.c_str(), &st, 0) == 0;  // links followed, as stat
      row.is_dir = ok && S_ISDIR(st.st_mode);
      row.mtime = ok ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
      row.mode = ok ? static_cast<std::uint32_t>(st.st_mode & 07777) : 0;
      row.mtime_text = files::format_file_time(row.mtime);
      if (row.is_dir) {
        row.size = -1;
        row.size_text = "\xE2\x80\x94";
        dirs.push_back(std::move(row));
      } else {
        row.size = ok ? static_cast<std::int64_t>(st.st_size) : 0;
        row.size_text = files::format_file_size(row.size);
        regular.push_back(std::move(row));
      }
    }
    ::closedir(d);
  }
  // Names compare by bytes, so "Zeta" sorts before "alpha".
  auto by_name = [](const files::FileEntry& a, const files::FileEntry& b) {
    return a.name < b.name;
  };
  std::sort(dirs.begin(), dirs.end(), by_name);
  std::sort(regular.begin(), regular.end(), by_name);
  std::vector<files::FileEntry> out;
  // One extra place for the ".." row, so the moves below need no reallocation.
  out.reserve(dirs.size() + regular.size() + 1);
  files::FileEntry up;
  up.name = "..";
  up.is_dir = true;
  up.size = -1;
  out.push_back(std::move(up));
  std::move(dirs.begin(), dirs.end(), std::back_inserter(out));
  std::move(regular.begin(), regular.end(), std::back_inserter(out));
  return out;
}

std::string remote_parent_path(const std::string& path) {
  // "/srv/data" gives "/srv" and "/srv" gives "/", while "/srv/" gives "/srv" because the final
  // slash is the one found.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join_pane_path(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory == "/") return "/" + name;
  return directory + "/" + name;
}

std::string normalize_remote_path(const std::string& path) {
  return files::collapse_dot_parts(path);
}

// With current_dir "/var", "log/ap" gives folder "/var/log" and name "ap"; "/et" gives "/" and
// "et"; "log/" gives an empty name. name_out is already written when a relative path fails for
// lack of a current folder, so callers must check the result first.
bool split_typed_remote_path(const std::string& typed, const std::string& current_dir,
                             std::string& dir_out, std::string& name_out) {
  if (typed.empty()) return false;
  const auto slash = typed.rfind('/');
  const std::string dir_part = slash == std::string::npos ? std::string() : typed.substr(0, slash);
  name_out = slash == std::string::npos ? typed : typed.substr(slash + 1);
  std::string dir;
  if (typed[0] == '/') {
    dir = dir_part.empty() ? "/" : dir_part;
  } else {
    if (current_dir.empty()) return false;
    dir = current_dir;
    if (!dir_part.empty()) {
      // Removing the trailing slash avoids a doubled one. For "/" it stays, and "//log" is left to
      // the normalization below.
      if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      dir += "/" + dir_part;
    }
  }
  dir_out = normalize_remote_path(dir);
  return !dir_out.empty();
}

bool local_path_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Steps are decimal: 1500 prints as 1.5 kB/s. snprintf cuts at the buffer size and still
// terminates, so an overlong prefix costs the number and unit at the end.
std::string format_transfer_rate(double rate, const std::string& prefix) {
  char buf[32];
  if (rate < 1000.0) std::snprintf(buf, sizeof buf, "%s %.0f B/s", prefix.c_str(), rate);
  else if (rate < 1000000.0)
    std::snprintf(buf, sizeof buf, "%s %.1f kB/s", prefix.c_str(), rate / 1000.0);
  else std::snprintf(buf, sizeof buf, "%s %.1f MB/s", prefix.c_str(), rate / 1000000.0);
  return buf;
}

// A path ending in a slash gives an empty name.
std::string last_path_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace korvel::ui
