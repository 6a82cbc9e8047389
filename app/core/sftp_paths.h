#pragma once
// sftp_paths.conf: the local pane's last directory and the saved path lists of the
// two file panes, one "key<TAB>path" line each.

#include <string>
#include <vector>

namespace korvel::core {

void parse_sftp_paths(const std::string& text, std::string& last_local,
                      std::vector<std::string>& local_paths,
                      std::vector<std::string>& remote_paths);
// Paths holding a line feed cannot be stored in a line and are left out.
std::string format_sftp_paths(const std::string& last_local,
                              const std::vector<std::string>& local_paths,
                              const std::vector<std::string>& remote_paths);

void load_sftp_paths(std::string& last_local, std::vector<std::string>& local_paths,
                     std::vector<std::string>& remote_paths);
// Replaces the file as a whole; the directory is not created.
bool save_sftp_paths(const std::string& last_local, const std::vector<std::string>& local_paths,
                     const std::vector<std::string>& remote_paths);

}  // namespace korvel::core
