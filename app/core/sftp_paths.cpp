/*
 * Turns the last local directory and two path lists into tab-separated lines and back. Loading
 * reads the text and hands it to the parser; saving formats the three values and replaces the file
 * with the result. Nothing is kept between calls, so a save writes just what its caller passes,
 * and list order survives the round trip.
 */
#include "app/core/sftp_paths.h"

#include "app/core/paths.h"
#include "app/core/store_io.h"

namespace korvel::core {

void parse_sftp_paths(const std::string& text, std::string& last_local,
                      std::vector<std::string>& local_paths,
                      std::vector<std::string>& remote_paths) {
  last_local.clear();
  local_paths.clear();
  remote_paths.clear();
  for (std::string_view line : store_detail::split_lines(text)) {
    std::size_t tab = line.find('\t');
    // A line with no tab or nothing after it is skipped: "local\t" has its tab at 5 and size 6, so
    // no empty path reaches the lists.
    if (tab == std::string_view::npos || tab + 1 == line.size()) continue;
    std::string_view key = line.substr(0, tab);
    // Only the first tab separates, so a path that itself contains tabs comes back whole.
    std::string path(line.substr(tab + 1));
    if (key == "last-local") {
      // If the key is repeated, the last line wins.
      last_local = std::move(path);
    } else if (key == "local") {
      local_paths.push_back(std::move(path));
    } else if (key == "remote") {
      remote_paths.push_back(std::move(path));
    }
  }
}

std::string format_sftp_paths(const std::string& last_local,
                              const std::vector<std::string>& local_paths,
                              const std::vector<std::string>& remote_paths) {
  // A line feed would split the entry and make a different, shorter path out of
  // its first half at the next load; such an entry is dropped instead.
  auto storable = [](const std::string& p) { return p.find('\n') == std::string::npos; };
  std::string out;
  if (!last_local.empty() && storable(last_local)) out += "last-local\t" + last_local + '\n';
  for (const std::string& p : local_paths)
    if (storable(p)) out += "local\t" + p + '\n';
  for (const std::string& p : remote_paths)
    if (storable(p)) out += "remote\t" + p + '\n';
  return out;
}

void load_sftp_paths(std::string& last_local, std::vector<std::string>& local_paths,
                     std::vector<std::string>& remote_paths) {
  std::string text;
  read_text_file(resolve_sftp_paths_path(), text);
  parse_sftp_paths(text, last_local, local_paths, remote_paths);
}

bool save_sftp_paths(const std::string& last_local, const std::vector<std::string>& local_paths,
                     const std::vector<std::string>& remote_paths) {
  return store_detail::replace_file(resolve_sftp_paths_path(),
                                    format_sftp_paths(last_local, local_paths, remote_paths));
}

}  // namespace korvel::core
