#include "files/shell_sftp_session.h"

#include "files/channel_tree_delete.h"
#include "files/file_text.h"
#include "platform/net_socket.h"

namespace korvel::files {

using core::SshConfig;

namespace {
const char kNotConnected[] = "not connected";

// False, with "not connected" in `error`, when the client has no connection.
bool require_connection(const SftpClient& client, std::string& error) {
  if (client.connected()) return true;
  error = kNotConnected;
  return false;
}

// After a failed step: a connection whose server has gone (killed, restarted,
// cut off) is closed, and so is one that left a step unanswered for its whole
// time-out (a dropped link, a suspended laptop: nothing closes it). Left open
// it would count as connected for good: the pane showed it so and failed every
// action, each after the full time-out on a silent network, and the file page
// never opened a new channel in its place.
void close_if_peer_gone(SftpClient& client) {
  const int fd = client.socket();
  if (client.connected() && (client.engine.timed_out() || (fd >= 0 && platform::peer_closed(fd))))
    client.disconnect();
}

// A metadata step's result; a failure leaves the formatted reason in `error`.
bool step_result(SftpClient& client, bool ok, const std::string& step, const std::string& detail,
                 std::string& error) {
  if (ok) return true;
  error = format_sftp_failure(client, step, detail);
  close_if_peer_gone(client);
  return false;
}
}  // namespace

ShellSftpSession::~ShellSftpSession() { client_.disconnect(); }

bool ShellSftpSession::connect(const SshConfig& config, std::string& error) {
  config_ = config;
  return client_.connect(config, error);
}

bool ShellSftpSession::is_connected() const { return client_.connected(); }

bool ShellSftpSession::read_listing(const std::string& path, std::vector<SftpDirEntry>& out,
                                    std::string& error) {
  out = client_.list_directory(path);
  const std::string engine_error = client_.engine.last_error();
  // A listing that broke off part-way is a failure, not a short folder.
  if (!engine_error.empty()) {
    out.clear();
    error = engine_error;
    return false;
  }
  for (const auto& e : out) {
    // Only a hostile or broken server sends such a name; rows made of it would
    // later become paths outside the folder shown.
    if (!is_plain_entry_name(e.name)) {
      out.clear();
      error = "Invalid directory entry: " + path;
      return false;
    }
  }
  return true;
}

std::vector<FileEntry> ShellSftpSession::list(const std::string& path, std::string& error) {
  if (!require_connection(client_, error)) return {};
  std::vector<SftpDirEntry> raw;
  if (!read_listing(path, raw, error)) {
    close_if_peer_gone(client_);
    return {};
  }
  current_path_ = path;
  if (path.empty() || path[0] != '/' || path_has_dot_part(path)) {
    std::string resolved;
    if (client_.real_path(path.empty() ? std::string(".") : path, resolved))
      current_path_ = resolved;
  }
  return sftp_entries_to_file_entries(std::move(raw), current_path_ != "/");
}

std::vector<std::string> ShellSftpSession::list_names(const std::string& path, std::string& error) {
  if (!require_connection(client_, error)) return {};
  std::vector<SftpDirEntry> raw;
  if (!read_listing(path, raw, error)) {
    close_if_peer_gone(client_);
    return {};
  }
  std::vector<std::string> names;
  for (auto& row : sftp_entries_to_file_entries(std::move(raw), false))
    names.push_back(row.is_dir ? row.name + "/" : row.name);
  return names;
}

bool ShellSftpSession::download(const std::string& remote_path, const std::string& local_path,
                                std::string& error) {
  if (!require_connection(client_, error)) return false;
  if (client_.download_file(remote_path, local_path, SftpEngine::Progress(), error)) return true;
  close_if_peer_gone(client_);
  return false;
}

bool ShellSftpSession::upload(const std::string& local_path, const std::string& remote_path,
                              std::string& error) {
  if (!require_connection(client_, error)) return false;
  if (client_.upload_file(local_path, remote_path, SftpEngine::Progress(), error)) return true;
  close_if_peer_gone(client_);
  return false;
}

bool ShellSftpSession::make_directory(const std::string& path, std::string& error) {
  return require_connection(client_, error) &&
         step_result(client_, client_.make_directory(path), "mkdir", path, error);
}

bool ShellSftpSession::remove_file(const std::string& path, std::string& error) {
  return require_connection(client_, error) &&
         step_result(client_, client_.remove_file(path), "remove", path, error);
}

bool ShellSftpSession::remove_directory(const std::string& path, std::string& error) {
  std::string message;
  if (remove_tree(path, message, std::function<bool()>(), std::function<void()>())) return true;
  error = message;
  close_if_peer_gone(client_);
  return false;
}

bool ShellSftpSession::rename(const std::string& from, const std::string& to, std::string& error) {
  return require_connection(client_, error) &&
         step_result(client_, client_.rename(from, to), "rename", from + " -> " + to, error);
}

bool ShellSftpSession::chmod(const std::string& path, std::int32_t mode, std::string& error) {
  if (!require_connection(client_, error)) return false;
  // The server sets permissions through a link on the file it points to, while
  // the pane lists and shows the link's own bits (rwxrwxrwx): an unchanged
  // Apply on a link would make its target world-writable.
  SftpDirEntry entry;
  if (client_.engine.stat(path, entry, false) && (entry.permissions & 0xF000) == 0xA000) {
    error = "chmod failed: " + path + " (symbolic link)";
    return false;
  }
  return step_result(client_, client_.chmod(path, mode), "chmod", path, error);
}

// ---------------------------------------------------------------------------
// Guarded recursive delete

namespace {
const char kCancelText[] = "Deletion cancelled; some entries may already have been removed";
}  // namespace

bool ShellSftpSession::remove_tree(const std::string& path, std::string& error,
                                   const std::function<bool()>& cancel,
                                   const std::function<void()>& progress) {
  error.clear();
  if (!require_connection(client_, error)) return false;
  std::string normalised;
  if (!recursive_delete_start(path, normalised, error)) return false;
  WalkBudget budget;
  return remove_tree_step(normalised, 0, error, cancel, progress, normalised, budget);
}

bool ShellSftpSession::remove_tree_step(const std::string& path, int depth, std::string& error,
                                        const std::function<bool()>& cancel,
                                        const std::function<void()>& progress,
                                        const std::string& top, WalkBudget& budget) {
  if (cancel && cancel()) {
    error = kCancelText;
    return false;
  }
  if (depth > kRemoteTreeDepthLimit) {
    error = "Directory nesting limit exceeded: " + path;
    return false;
  }
  SftpDirEntry info;
  if (!client_.engine.stat(path, info, false)) {
    error = format_sftp_failure(client_, "lstat", path);
    return false;
  }
  if (cancel && cancel()) {
    error = kCancelText;
    return false;
  }
  if (!info.is_dir) {
    // Files and links of every kind are removed, never followed.
    if (!remove_file(path, error)) return false;
    if (progress) progress();
    return true;
  }
  const auto entries = client_.list_directory(path);
  if (!client_.engine.last_error().empty()) {
    error = format_sftp_failure(client_, "list", path);
    return false;
  }
  for (const auto& e : entries) {
    if (e.name == "." || e.name == "..") continue;
    if (e.name.empty() || e.name.find('/') != std::string::npos ||
        e.name.find('\0') != std::string::npos) {
      error = "Invalid directory entry: " + path;
      return false;
    }
    // The lists of every folder on the way down are held at once.
    error = walk_limit_error(client_.engine.limits, budget, top, path.size() + 1 + e.name.size());
    if (!error.empty()) return false;
  }
  for (const auto& e : entries) {
    if (e.name == "." || e.name == "..") continue;
    if (!remove_tree_step(path + "/" + e.name, depth + 1, error, cancel, progress, top, budget))
      return false;
  }
  if (cancel && cancel()) {
    error = kCancelText;
    return false;
  }
  if (!client_.remove_directory(path)) {
    error = format_sftp_failure(client_, "rmdir", path);
    return false;
  }
  if (progress) progress();
  return true;
}

// ---------------------------------------------------------------------------

std::string format_sftp_failure(SftpClient& client, const std::string& step,
                                const std::string& detail) {
  std::string text = step + " failed: " + detail;
  const std::string engine_error = client.engine.last_error();
  if (!engine_error.empty()) text += " (" + engine_error + ")";
  return text;
}

std::string make_copy_name(const std::string& path,
                           const std::function<bool(const std::string&)>& taken) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  std::string stem = name, ext;
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = dir + stem + " (" + std::to_string(n) + ")" + ext;
    if (!taken || !taken(candidate)) return candidate;
  }
  return dir + stem + " (copy)" + ext;
}

}  // namespace korvel::files
