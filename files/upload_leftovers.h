#pragma once
// What SFTP uploads over an existing file leave beside it when their
// connection is lost: the hidden sibling they were writing
// (hidden_upload_sibling), which no later upload goes on with. The next
// successful upload of the same file removes them, but never the sibling of
// an upload that is still under way in this process (running or paused), nor
// one written to since that upload began (another client's upload under
// way), nor the partial file of a chunked upload that a resume manifest
// records: that one is named ".part-<tag>", which does not say whose it is
// and so is never taken for a leftover.

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "ssh/ssh_core.h"

namespace korvel::files {

// Marks a remote temporary path as the one an upload of this process is
// writing, from construction to destruction. Any thread; an empty path marks
// nothing.
class UploadInFlight {
 public:
  UploadInFlight() = default;
  explicit UploadInFlight(std::string path);
  ~UploadInFlight();
  UploadInFlight(const UploadInFlight&) = delete;
  UploadInFlight& operator=(const UploadInFlight&) = delete;
  // Marks `path` instead of what was marked before.
  void reset(std::string path = {});

 private:
  std::string path_;
};

// The path of the sibling `name` of `target` as marks and the removal below
// spell it: `target` up to its own name, then `name`.
std::string upload_sibling_path(const std::string& target, const std::string& name);

// True while an UploadInFlight marks `path`.
bool upload_in_flight(const std::string& path);

// Runs one SFTP step to its end (waiting out would-block) and says whether it
// returned 0.
using SftpCall = std::function<bool(const ssh::SshStep& step)>;

// The files one transfer replaced through hidden siblings, whose leftovers
// are to go once it has succeeded.
struct ReplacedUploads {
  // When the transfer began, in seconds of the server's clock (the time of
  // its first sibling); 0 while unknown, which clears nothing.
  std::uint64_t started = 0;
  // Folder prefix of each replaced path (up to and with its last '/', empty
  // for a bare name) -> the names replaced in it.
  std::map<std::string, std::set<std::string>> names;

  void add(const std::string& target);
  bool empty() const { return names.empty(); }
};

// Removes the hidden siblings that earlier uploads of the replaced files
// left: regular files named as hidden_upload_sibling names them, last
// written before `replaced.started`, that no upload of this process is
// writing. Lists each folder once. Failures are not reported; what cannot be
// listed or removed stays.
void remove_upload_leftovers(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                             const ReplacedUploads& replaced, const SftpCall& call);

}  // namespace korvel::files
