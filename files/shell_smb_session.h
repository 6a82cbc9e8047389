#pragma once
// The file channel over SMB2: one share of one server, browsed and changed
// through an SmbClient. Paths are "/"-separated and rooted at the share; the
// channel keeps its own current directory and resolves relative paths against
// it. No transfer queue and no background delete: every operation runs on the
// caller's thread and waits for the server.
//
// Messages: the client's (smb_client.h), plus
//   "SMB 需要共享名：请在主机填 服务器/共享名" (no share in the configuration),
//   "cannot open local file: <local path>",
//   "SMB rename not implemented yet", "SMB 不支持 chmod（权限由 ACL 管理）".

#include <string>
#include <vector>

#include "app/core/saved_session.h"
#include "files/remote_browse.h"
#include "files/smb_client.h"

namespace korvel::files {

// Server and share from the saved host text ("server/share" or
// "server\share"; anything after the share is dropped), port 445 when the saved
// one is not above 0, domain ".", connect time-out 15 s and, once the share is
// connected, kWindowStepTimeoutMs without progress per read or write, and as
// the longest wait for a final answer after an interim STATUS_PENDING.
SmbConfig smb_config_from_session(const core::SavedSession& host, const std::string& password);

// Rows of an SMB listing: "." and ".." dropped, ordered, optionally led by "..";
// negative times become 0, mode is always 0.
std::vector<FileEntry> smb_entries_to_file_entries(const std::vector<SmbDirEntry>& entries,
                                                   bool with_parent_row);

class ShellSmbSession : public RemoteBrowse {
 public:
  ShellSmbSession() = default;
  ~ShellSmbSession() override = default;
  ShellSmbSession(const ShellSmbSession&) = delete;
  ShellSmbSession& operator=(const ShellSmbSession&) = delete;

  // Refuses a configuration without a share before contacting the server; on
  // success the channel is at "/" of the share.
  bool connect(const SmbConfig& config, std::string& error);
  // "" and "." give the current directory, ".." its parent, an absolute path
  // stays, anything else is joined to the current directory.
  std::string resolve_path(const std::string& path) const;

  bool is_connected() const override { return client_.connected; }
  std::vector<FileEntry> list(const std::string& path, std::string& error) override;
  // The data goes to a private sibling of `local_path` that replaces it only
  // once complete, so a failed download leaves an existing file as it was.
  bool download(const std::string& remote_path, const std::string& local_path,
                std::string& error) override;
  bool upload(const std::string& local_path, const std::string& remote_path,
              std::string& error) override;
  bool make_directory(const std::string& path, std::string& error) override;
  bool remove_file(const std::string& path, std::string& error) override;
  // The folder and everything below it (channel_tree_delete.h). An entry
  // the server marks as a link (reparse point), and a folder whose ".." is
  // not the folder it was listed in (a link the server follows), stop the
  // walk before anything in them is removed: "Refusing to delete through a
  // link: <path>".
  bool remove_directory(const std::string& path, std::string& error) override;
  bool rename(const std::string& from, const std::string& to, std::string& error) override;
  bool chmod(const std::string& path, std::int32_t mode, std::string& error) override;
  const std::string& current_path() const override { return current_path_; }
  const core::SshConfig* ssh_config() const override { return nullptr; }

  // Whether the server opens an entry under `path`; it matches names whatever
  // their case. False with `error` when the server did not say.
  bool exists(const std::string& path, bool& found, std::string& error) {
    return client_.exists(resolve_path(path), found, error);
  }
  SmbClient& client() { return client_; }

 private:
  SmbClient client_;
  std::string current_path_ = "/";
};

}  // namespace korvel::files
