#pragma once
// The file channel over FTP and FTPS: one FtpClient, the channel's current
// directory, paths resolved against it, listings turned into pane rows, and
// the local files of downloads and uploads. Every operation blocks its caller
// (the connect thread for connect, the UI thread afterwards).
//
// Messages are the client's (files/ftp_client.h), plus "cannot open local
// file: <path>" when a local file cannot be opened (the server is not
// contacted then), "cannot replace local file: <path>" when a finished
// download cannot take the destination's place, and "Upload kept as
// <sibling>: cannot rename it to <path>" (see upload).

#include <cstdint>
#include <string>
#include <vector>

#include "app/core/saved_session.h"
#include "files/ftp_client.h"
#include "files/remote_browse.h"

namespace korvel::files {

// The default port of a protocol name (exact, case-sensitive): ssh 22, telnet
// 23, ftp 21, ftps 990, vnc 5900, smb 445, rdp 3389, anything else 22.
std::int32_t default_port_for_protocol(const std::string& protocol);

// The settings of a saved "ftp"/"ftps" host: its port (or the protocol's
// default), implicit TLS for "ftps" on port 990 and explicit TLS on any other
// port, no TLS for any other protocol, a 15 s connect time-out and, once
// logged in, kWindowStepTimeoutMs without progress per read or write. Accepting any
// certificate stays off; for FTPS the pin file (ftps_known_certs_path) holds
// the certificates the person accepted for a host and port.
FtpConfig ftp_config_from_session(const core::SavedSession& host, const std::string& password);

// Rows of an FTP listing: "." and ".." dropped, times below 0 as 0, the mode
// text read as octal when it is 1 to 4 octal digits (after one leading 0 of a
// five-character text) or as the nine permission
// letters of a Unix LIST line (s/S and t/T included), ordered, optionally led
// by "..".
std::vector<FileEntry> ftp_entries_to_file_entries(std::vector<FtpListEntry> entries,
                                                   bool with_parent_row);

class ShellFtpSession : public RemoteBrowse {
 public:
  ShellFtpSession() = default;
  // Ends the session with the server ("QUIT").
  ~ShellFtpSession() override = default;
  ShellFtpSession(const ShellFtpSession&) = delete;
  ShellFtpSession& operator=(const ShellFtpSession&) = delete;

  // Connects; on success the current path is the server's working directory
  // ("/" when it gives none). A connection lost on that query fails the
  // connect with the client's words for the loss, and is closed. With `pin_file` set, the
  // certificate pinned there for host:port is trusted besides the system's roots (an unreadable
  // file fails the connect). A pinned host whose server presents another
  // untrusted certificate fails with ftps_changed_certificate_text; an
  // unpinned one leaves the certificate in untrusted_certificate().
  bool connect(const FtpConfig& config, std::string& error);
  // The certificate of the last connect that failed verification and that the
  // person may choose to trust (store_ftps_pin, then connect again); empty
  // otherwise.
  const FtpCertificate& untrusted_certificate() const { return untrusted_; }
  std::string resolve_path(const std::string& path) const {
    return resolve_channel_path(current_path_, path);
  }

  bool is_connected() const override { return client_.logged_in(); }
  // CWD, PWD, then the listing; a refused CWD keeps the old current path, a
  // failed listing after it keeps the new one.
  std::vector<FileEntry> list(const std::string& path, std::string& error) override;
  // Into a temporary file beside `local_path`, renamed over it only after the
  // server confirmed the whole file: a failure leaves an old file as it was.
  bool download(const std::string& remote_path, const std::string& local_path,
                std::string& error) override;
  // Over an existing file (not a link) into a hidden sibling
  // (hidden_upload_sibling) that is given the old file's permissions (SITE
  // CHMOD, where the server has it) and renamed over it (RNFR/RNTO) only after
  // the server confirmed the whole file; on failure the sibling is deleted
  // when the connection still stands, else by the next channel connected to
  // the same server and account (lost_uploads.h), and siblings that earlier
  // uploads of the file left are deleted after a success. A folder that refuses the
  // sibling (550/553) gets the file written in place. A new name is written
  // directly. A sibling complete but not renamed, with the old file gone,
  // stays: "Upload kept as <sibling>: cannot rename it to <path>".
  bool upload(const std::string& local_path, const std::string& remote_path,
              std::string& error) override;
  bool make_directory(const std::string& path, std::string& error) override;
  bool remove_file(const std::string& path, std::string& error) override;
  // The folder and everything below it (channel_tree_delete.h); links are
  // removed, not followed, and a folder whose working path (PWD) is not
  // where its name says is refused: "Refusing to delete through a link:
  // <path>".
  bool remove_directory(const std::string& path, std::string& error) override;
  bool rename(const std::string& from, const std::string& to, std::string& error) override;
  // "SITE CHMOD" with mode & 0xFFF in octal. Refused, unsent, for an entry
  // its folder's listing shows as a symbolic link: "chmod failed: <path>
  // (symbolic link)".
  bool chmod(const std::string& path, std::int32_t mode, std::string& error) override;
  const std::string& current_path() const override { return current_path_; }
  const core::SshConfig* ssh_config() const override { return nullptr; }

  FtpClient& client() { return client_; }

 private:
  // The path's row in its folder's listing (and, when asked for, every row of
  // it); false when the listing fails or has no such row.
  bool listed_entry(const std::string& path, FtpListEntry& entry,
                    std::vector<FtpListEntry>* siblings);
  // True when the listing of the path's folder shows the path as a link; a
  // listing that fails counts as no link.
  bool names_link(const std::string& path);
  // True when `path` names a file an upload should replace through a hidden
  // sibling: it exists as a file (SIZE) and its folder's listing does not show
  // a link or a folder. `mode` is its listed permissions (0 when unknown),
  // `leftovers` the paths of hidden siblings that earlier uploads of it left.
  bool replaceable_file(const std::string& path, std::uint32_t& mode,
                        std::vector<std::string>& leftovers);

  FtpClient client_;
  std::string current_path_ = "/";
  FtpCertificate untrusted_;
  std::string place_;  // the server and account, for lost_uploads.h
};

}  // namespace korvel::files
