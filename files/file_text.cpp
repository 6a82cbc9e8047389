/*
 * Builds and checks remote paths purely as text and formats the size and time shown for a file. No
 * server is asked, so a symbolic link is not followed when ".." is resolved. join_remote_path
 * moves by one entry, while collapse_dot_parts resolves a whole path in one pass. The functions
 * share no state.
 */
#include "files/file_text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace korvel::files {

std::string join_remote_path(const std::string& directory, const std::string& name) {
  if (name.empty() || name == ".") return directory.empty() ? std::string("/") : directory;
  if (name == "..") {
    if (directory.empty() || directory == "/") return "/";
    std::string dir = directory;
    // Without this, the parent of "/a/b/" would come out as "/a/b" instead of "/a".
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const auto slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return dir.substr(0, slash);
  }
  std::string base = directory.empty() ? std::string("/") : directory;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

bool path_has_dot_part(const std::string& path) {
  std::size_t start = 0;
  // The bound includes path.size(), so a path ending in "/" gets one last empty part, which
  // matches neither form.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::size_t n = slash - start;
    if ((n == 1 && path[start] == '.') || (n == 2 && path.compare(start, 2, "..") == 0))
      return true;
    start = slash + 1;
  }
  return false;
}

std::string collapse_dot_parts(const std::string& path) {
  if (path.empty() || path[0] != '/') return {};
  std::vector<std::string> kept;
  std::size_t i = 1;
  while (i <= path.size()) {
    const std::size_t next = std::min(path.find('/', i), path.size());
    const std::string part = path.substr(i, next - i);
    if (part == "..") {
      // Dropping the last kept part is the step up: "/a/b/../c" keeps a, drops b and ends as
      // "/a/c".
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    i = next + 1;
  }
  std::string out;
  for (const std::string& part : kept) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string format_file_size(std::int64_t bytes) {
  if (bytes < 0) return "\xE2\x80\x94";
  char buf[64];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
    return buf;
  }
  static const char* const kUnits[] = {"K", "M", "G", "T", "P"};
  double x = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // Stops at index 4, the last unit, so larger values stay in P; 1536 bytes leave x at 1.5 and
  // unit at 0, giving "1.5K".
  while (x >= 1024.0 && unit < 4) {
    x /= 1024.0;
    ++unit;
  }
  std::snprintf(buf, sizeof buf, "%.1f%s", x, kUnits[unit]);
  return buf;
}

std::string format_file_time(std::int64_t unix_seconds) {
  if (unix_seconds == 0) return {};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return {};
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

}  // namespace korvel::files
