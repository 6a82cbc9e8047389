#pragma once
// The file channel of a tab: one interface through which the window lists a
// remote directory, copies single files and changes the remote side, whatever
// the protocol. Also the row of a listing and how rows are ordered.

#include <cstdint>
#include <string>
#include <vector>

#include "app/core/ssh_config.h"
#include "files/sftp_types.h"

namespace korvel::files {

struct FileEntry {
  std::string name;
  std::string size_text;  // "—" for a folder, else format_file_size(size)
  bool is_dir = false;
  std::string mtime_text;  // format_file_time(mtime)
  std::int64_t size = 0;  // -1 for a folder
  std::int64_t mtime = 0;  // Unix seconds, 0 when unknown
  std::uint32_t mode = 0;  // permission bits as the protocol gives them
};

// The longest wait without progress of the steps of a window's file channel
// (FTP, SMB, and the SFTP channel of a tab) once it is connected. The window
// waits for those steps on its UI thread, so a server that stops answering
// stills the whole window until it passes: the same bound as a write of
// typed input to a stalled SSH channel.
inline constexpr std::int32_t kWindowStepTimeoutMs = 5000;

// Every operation blocks; one thread at a time uses a channel. On failure a
// message is written to `error` (callers pass an empty one); on success it is
// left untouched.
class RemoteBrowse {
 public:
  virtual ~RemoteBrowse() = default;
  virtual bool is_connected() const = 0;
  // Failure: non-empty error and no rows. Success moves current_path().
  virtual std::vector<FileEntry> list(const std::string& path, std::string& error) = 0;
  virtual bool download(const std::string& remote_path, const std::string& local_path,
                        std::string& error) = 0;
  virtual bool upload(const std::string& local_path, const std::string& remote_path,
                      std::string& error) = 0;
  virtual bool make_directory(const std::string& path, std::string& error) = 0;
  virtual bool remove_file(const std::string& path, std::string& error) = 0;
  virtual bool remove_directory(const std::string& path, std::string& error) = 0;
  virtual bool rename(const std::string& from, const std::string& to, std::string& error) = 0;
  virtual bool chmod(const std::string& path, std::int32_t mode, std::string& error) = 0;
  virtual const std::string& current_path() const = 0;
  // The configuration of an SFTP channel; null for the other protocols.
  virtual const core::SshConfig* ssh_config() const = 0;
};

// The row that stands for the parent directory.
FileEntry parent_file_entry();

// Row order: folders first, then names as unsigned bytes (a prefix first).
bool file_name_less(const std::string& a, const std::string& b);
bool file_entry_less(const FileEntry& a, const FileEntry& b);
void order_file_entries(std::vector<FileEntry>& rows);

// Rows of an SFTP listing: "." and ".." dropped, ordered, optionally led by "..".
std::vector<FileEntry> sftp_entries_to_file_entries(std::vector<SftpDirEntry> entries,
                                                    bool with_parent_row);

// True when a name from a server can stand for one entry of a folder: not empty,
// not "." or "..", no "/" and no NUL byte.
bool is_plain_entry_name(const std::string& name);

// A path as the FTP and SMB channels resolve it against their current
// directory: "" and "." give the current directory, ".." its parent, an
// absolute path stays, anything else is joined to the current directory.
std::string resolve_channel_path(const std::string& current, const std::string& path);

// Twelve random lower-case hex digits that tell apart the temporary files of
// transfers running at the same time.
std::string random_file_tag();

// A hidden sibling of a remote file, unique to one upload that replaces it:
// ".<name>.<tag>.part", or ".part-<tag>" where the file's own name would pass
// the 255-byte limit. The new data goes there and takes the file's name only
// once complete, so a failed upload leaves the old file as it was.
std::string hidden_upload_sibling(const std::string& path);
// True when `entry` is named as hidden_upload_sibling names one of the file
// `name` in its long form (the short form does not say whose it is).
bool is_hidden_upload_sibling(const std::string& entry, const std::string& name);

}  // namespace korvel::files
