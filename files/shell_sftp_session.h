#pragma once
// The file channel over SFTP: browsing, single-file copies and changes of the
// remote side through one SftpClient, plus the guarded recursive delete.

#include <functional>
#include <string>
#include <vector>

#include "app/core/ssh_config.h"
#include "files/remote_browse.h"
#include "files/sftp_engine.h"

namespace korvel::files {

class ShellSftpSession : public RemoteBrowse {
 public:
  ShellSftpSession() = default;
  ~ShellSftpSession() override;
  ShellSftpSession(const ShellSftpSession&) = delete;
  ShellSftpSession& operator=(const ShellSftpSession&) = delete;

  // Stores `config` (even when the connection then fails) and connects. A
  // channel that is still connected closes its old connection first.
  bool connect(const core::SshConfig& config, std::string& error);

  bool is_connected() const override;
  // A relative path, or one with "." or ".." parts, leaves the server's
  // resolved form of the folder as the current path.
  std::vector<FileEntry> list(const std::string& path, std::string& error) override;
  bool download(const std::string& remote_path, const std::string& local_path,
                std::string& error) override;
  bool upload(const std::string& local_path, const std::string& remote_path,
              std::string& error) override;
  bool make_directory(const std::string& path, std::string& error) override;
  bool remove_file(const std::string& path, std::string& error) override;
  bool remove_directory(const std::string& path, std::string& error) override;
  bool rename(const std::string& from, const std::string& to, std::string& error) override;
  bool chmod(const std::string& path, std::int32_t mode, std::string& error) override;
  const std::string& current_path() const override { return current_path_; }
  const core::SshConfig* ssh_config() const override { return &config_; }

  // Names of a folder for path completion: folders first with "/" appended.
  std::vector<std::string> list_names(const std::string& path, std::string& error);

  // Deletes `path` and everything below it, refusing root, relative and
  // ambiguous paths, names that are not plain entries, trees deeper than the
  // nesting limit and trees that list more than the engine's walk limits.
  // `error` is emptied first.
  bool remove_tree(const std::string& path, std::string& error, const std::function<bool()>& cancel,
                   const std::function<void()>& progress);

  SftpClient& client() { return client_; }

 private:
  bool remove_tree_step(const std::string& path, int depth, std::string& error,
                        const std::function<bool()>& cancel, const std::function<void()>& progress,
                        const std::string& top, WalkBudget& budget);
  // Raw listing; false (with the message in error) when the engine reported a
  // failure, even after some entries arrived, or a name is not a plain entry.
  bool read_listing(const std::string& path, std::vector<SftpDirEntry>& out, std::string& error);

  SftpClient client_;
  std::string current_path_ = "/";
  core::SshConfig config_;
};

// step + " failed: " + detail, then " (" + the engine's last error + ")" when any.
std::string format_sftp_failure(SftpClient& client, const std::string& step,
                                const std::string& detail);

// A free name for a copy of `path`: "name (N).ext" for the first N in 1..999
// that `taken` refuses, else "name (copy).ext".
std::string make_copy_name(const std::string& path,
                           const std::function<bool(const std::string&)>& taken);

}  // namespace korvel::files
