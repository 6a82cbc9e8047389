#pragma once
// Pieces shared by the SFTP engine's sources: the clock of its time-outs and
// the owners of an SFTP channel and of a remote file or folder handle.

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "ssh/ssh_core.h"

namespace korvel::files::sftp_detail {

using Clock = std::chrono::steady_clock;

inline long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Owns one libssh2 SFTP object and releases it once, on every path, through
// the one blocking step (it may have to wait for the server's answer), for at
// most the given time. Movable, not copyable.
//
// `stalled` (may be null) tells that a step of this connection already went
// unanswered for its whole limit. A release then waits for nothing: the
// session is cut from its socket (it is only fit to be closed after such a
// silence) and the release runs to its end on it. Waiting instead froze a
// listing's caller for the limit once more for the folder handle and once
// more for the channel.
template <typename T, int (*Release)(T*)>
class SftpOwned {
 public:
  SftpOwned() = default;
  SftpOwned(T* object, const ssh::SshLink& link, int timeout_ms,
            const std::atomic<bool>* stalled = nullptr)
      : object_(object), link_(link), timeout_ms_(timeout_ms), stalled_(stalled) {}
  ~SftpOwned() { reset(); }
  SftpOwned(SftpOwned&& other) noexcept { *this = std::move(other); }
  SftpOwned& operator=(SftpOwned&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
      link_ = other.link_;
      timeout_ms_ = other.timeout_ms_;
      stalled_ = other.stalled_;
    }
    return *this;
  }
  SftpOwned(const SftpOwned&) = delete;
  SftpOwned& operator=(const SftpOwned&) = delete;

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Releases the object now; the outcome is not reported.
  void reset() { close(); }
  // Releases the object now; false when the server refused or did not answer
  // in time (a server may report a failed write only when the file is closed).
  bool close() {
    if (!object_) return true;
    T* object = std::exchange(object_, nullptr);
    if (stalled_ && stalled_->load()) {
      if (link_.lock) link_.lock->lock();
      ssh::ssh_detach_io(link_.session);
      ssh::ssh_drain_step([object] { return Release(object); });
      if (link_.lock) link_.lock->unlock();
      return false;
    }
    int rc = 0;
    const ssh::SshStepEnd end = ssh::ssh_block_step(
        link_, [object] { return Release(object); },
        Clock::now() + std::chrono::milliseconds(timeout_ms_), {}, rc);
    return end == ssh::SshStepEnd::Returned && rc == 0;
  }

 private:
  T* object_ = nullptr;
  ssh::SshLink link_;
  int timeout_ms_ = 0;
  const std::atomic<bool>* stalled_ = nullptr;
};

// An SFTP channel, shut down when the operation leaves.
using SftpChannel = SftpOwned<LIBSSH2_SFTP, libssh2_sftp_shutdown>;
// An open remote file or folder, closed when its user leaves.
using SftpHandle = SftpOwned<LIBSSH2_SFTP_HANDLE, libssh2_sftp_close_handle>;

// What became of a complete upload written under a temporary name.
enum class ReplaceOutcome {
  Replaced,  // it now has the target's name
  Failed,  // the old file stays; the temporary file is removed (or was gone)
  KeptTemp  // the old file is gone and the new one stays under its temporary name
};

// Puts the finished file `temp` in the place of `target`. `call` runs one SFTP
// step and says whether it returned 0. A server of protocol version 3
// (OpenSSH) renames only onto a free name: there the old file goes just
// before the complete new one takes its name.
template <typename Call>
ReplaceOutcome replace_remote_file(LIBSSH2_SFTP* sftp, const std::string& temp,
                                   const std::string& target, const Call& call) {
  const auto rename = [&] {
    return call([&] {
      return libssh2_sftp_rename_ex(
          sftp, temp.data(), static_cast<unsigned>(temp.size()), target.data(),
          static_cast<unsigned>(target.size()),
          LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE);
    });
  };
  const auto remove = [&](const std::string& path) {
    return call([&] {
      return libssh2_sftp_unlink_ex(sftp, path.data(), static_cast<unsigned>(path.size()));
    });
  };
  if (rename()) return ReplaceOutcome::Replaced;
  // The old file goes only while the new one is still there to take its
  // place: a finished file that someone removed meanwhile must not cost the
  // old one too.
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (!call([&] {
        return libssh2_sftp_stat_ex(sftp, temp.data(), static_cast<unsigned>(temp.size()),
                                    LIBSSH2_SFTP_LSTAT, &attrs);
      }))
    return ReplaceOutcome::Failed;
  if (!remove(target)) {
    remove(temp);
    return ReplaceOutcome::Failed;
  }
  return rename() ? ReplaceOutcome::Replaced : ReplaceOutcome::KeptTemp;
}

}  // namespace korvel::files::sftp_detail
