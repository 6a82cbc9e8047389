/*
 * Runs SFTP work over an SSH session the engine borrows: listings and metadata calls here, plus
 * the connect and transfer wrappers of the client that owns the connection. An operation opens its
 * own SFTP channel with open_sftp(), sends its libssh2 steps through block(), which applies the
 * time limit and cancellation, and leaves a failure's text in last_error_. A step that times out
 * sets timed_out_, which the channel and handle owners consult when they release. The client must
 * attach the engine after the connection opens and detach it before the connection closes.
 */
#include "files/sftp_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "files/sftp_channel.h"
#include "files/sftp_transfer.h"
#include "ssh/ssh_core.h"

namespace korvel::files {

using core::SshConfig;
using ssh::ssh_block_step;
using ssh::SshCancel;
using ssh::SshStep;
using ssh::SshStepEnd;

namespace {

using sftp_detail::Clock;
using sftp_detail::SftpChannel;
using sftp_detail::SftpHandle;

// Lowers libssh2's own time-out of the session for one operation.
class SessionTimeoutGuard {
 public:
  SessionTimeoutGuard(LIBSSH2_SESSION* s, int timeout_ms) : s_(s) {
    if (!s_) return;
    saved_ = libssh2_session_get_timeout(s_);
    // libssh2 reads 0 as no limit, so a saved value of 0 takes timeout_ms, while a shorter
    // existing limit is kept. With timeout_ms 15000, a saved 0 gives 15000, a saved 60000 gives
    // 15000 and a saved 5000 stays 5000.
    const long want = saved_ <= 0 ? timeout_ms : std::min<long>(saved_, timeout_ms);
    libssh2_session_set_timeout(s_, want);
  }
  ~SessionTimeoutGuard() {
    // Puts back the exact saved value, including 0, so the session's other users see no change.
    // The session must still exist at this point.
    if (s_) libssh2_session_set_timeout(s_, saved_);
  }
  SessionTimeoutGuard(const SessionTimeoutGuard&) = delete;
  SessionTimeoutGuard& operator=(const SessionTimeoutGuard&) = delete;

 private:
  LIBSSH2_SESSION* s_;
  long saved_ = 0;
};

// "/a/b" gives "b", a path without a slash comes back whole, and "/a/" gives an empty name.
std::string name_after_slash(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

SftpDirEntry dir_entry(std::string name, const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
  SftpDirEntry e;
  e.name = std::move(name);
  e.size = static_cast<std::int64_t>(attrs.filesize);
  // SFTP version 3 carries times as unsigned 32-bit seconds. Passing through uint32 keeps times
  // from 2038 on positive instead of letting them turn negative.
  e.mtime = static_cast<std::int64_t>(static_cast<std::uint32_t>(attrs.mtime));
  e.permissions = static_cast<std::uint32_t>(attrs.permissions);
  e.is_dir = sftp_mode_is_dir(e.permissions);
  return e;
}

void trace_list(const std::string& path) {
  if (!xfer_trace_enabled()) return;
  std::fprintf(stderr, "[xfer] list reading: %s\n", path.c_str());
  std::fflush(stderr);
}

}  // namespace

// The table is indexed by the status code itself, so its order must not change. Slot 0 is null
// because 0 means success; the range check keeps it from reaching the std::string constructor,
// which must not be given null. A new text needs the upper bound 21 raised with it.
std::string sftp_status_text(unsigned long code) {
  static const char* const kTexts[] = {
      nullptr,
      "end of file",
      "no such file",
      "permission denied",
      "server refused (already exists / not permitted)",
      "bad message",
      "no connection",
      "connection lost",
      "operation unsupported",
      "invalid handle",
      "no such path",
      "file already exists",
      "write protected",
      "no media",
      "no space on filesystem",
      "quota exceeded",
      "unknown principal",
      "lock conflict",
      "directory not empty",
      "not a directory",
      "invalid filename",
      "link loop",
  };
  if (code >= 1 && code <= 21) return kTexts[code];
  return "unknown SFTP status";
}

bool xfer_trace_enabled() {
  // The environment is read once, on the first call; changing the variable later in the process
  // has no effect.
  static const bool on = std::getenv("KORVEL_XFER_TRACE") != nullptr;
  return on;
}

// ---------------------------------------------------------------------------
// Engine basics

SftpEngine::~SftpEngine() { cancel(); }

bool SftpEngine::attach(LIBSSH2_SESSION* session, int socket) {
  if (!session || socket == -1) {
    set_error("Invalid session or socket");
    return false;
  }
  session_ = session;
  socket_ = socket;
  // A stall belongs to the connection it happened on. Left set, it would make the first channel
  // released on the new session cut that session from its socket.
  timed_out_ = false;
  set_state(SftpEngineState::Idle);
  return true;
}

// Only forgets the session; freeing it is left to its owner.
void SftpEngine::detach() {
  session_ = nullptr;
  socket_ = -1;
}

std::string SftpEngine::last_error() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return last_error_;
}

void SftpEngine::clear_error() {
  std::lock_guard<std::mutex> lock(error_mutex_);
  last_error_.clear();
}

void SftpEngine::set_error(const std::string& text) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  last_error_ = text;
}

void SftpEngine::add_skipped(const std::string& text) {
  // The log line is written before the mutex is taken, so slow stderr output does not hold up
  // readers of the error text.
  std::fprintf(stderr, "[xfer] left out: %s\n", text.c_str());
  std::fflush(stderr);
  std::lock_guard<std::mutex> lock(error_mutex_);
  skipped_.push_back(text);
}

std::vector<std::string> SftpEngine::skipped_entries() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return skipped_;
}

// One entry "a" gives "Left out 1 entry: a"; two give "Left out 2 entries: a; b". Empty when
// nothing was skipped.
std::string SftpEngine::skipped_notice() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  if (skipped_.empty()) return {};
  std::string text = "Left out " + std::to_string(skipped_.size()) + " entr" +
                     (skipped_.size() == 1 ? "y" : "ies") + ": ";
  for (std::size_t i = 0; i < skipped_.size(); ++i) {
    if (i) text += "; ";
    text += skipped_[i];
  }
  return text;
}

void SftpEngine::capture_error(LIBSSH2_SFTP* sftp) {
  if (!session_) return;
  char* msg = nullptr;
  int len = 0;
  // The last argument 0 leaves the message in libssh2's own buffer: it must not be freed here, and
  // it is copied at once because a later call on the session may replace it.
  const int code = libssh2_session_last_error(session_, &msg, &len, 0);
  if (code == LIBSSH2_ERROR_TIMEOUT) timed_out_ = true;
  std::string text =
      (msg && len > 0) ? std::string(msg, static_cast<std::size_t>(len)) : std::string();
  if (text.empty()) text = "Unknown error";
  // For a protocol error the session's message is generic; the server's actual reason is the
  // channel's status code. Status 3, for example, appends ": permission denied". Callers without a
  // channel pass null and get the session's message alone.
  if (sftp && code == LIBSSH2_ERROR_SFTP_PROTOCOL)
    text += ": " + sftp_status_text(libssh2_sftp_last_error(sftp));
  set_error(text);
}

// Runs one step to its end under a fresh deadline, so the limit applies per step and not to a
// whole operation. `rc` is the step's result only when Returned comes back; the other ends mean it
// did not finish.
SshStepEnd SftpEngine::block(const SshStep& step, int& rc, bool cancellable) {
  const SshCancel cancel = cancellable ? SshCancel([this] { return cancelled(); }) : SshCancel();
  const SshStepEnd end =
      ssh_block_step(link(), step, Clock::now() + std::chrono::milliseconds(timeout()), cancel, rc);
  // A time-out shows up in two ways: the wait here ran out, or libssh2 gave up by itself and
  // returned its own code. Both mark the connection as stalled, so that later releases do not wait
  // again. A cancelled step does not set the mark.
  if (end == SshStepEnd::TimedOut || (end == SshStepEnd::Returned && rc == LIBSSH2_ERROR_TIMEOUT))
    timed_out_ = true;
  return end;
}

SftpChannel SftpEngine::open_sftp() {
  if (!session_) return {};
  LIBSSH2_SFTP* sftp = nullptr;
  int rc = 0;
  const SshStepEnd end = block(
      [&] {
        sftp = libssh2_sftp_init(session_);
        if (sftp) return 0;
        const int code = libssh2_session_last_errno(session_);
        // A null channel with no recorded error must not look like success, so 0 is replaced by an
        // error code. A would-block code passes through unchanged.
        return code != 0 ? code : LIBSSH2_ERROR_SFTP_PROTOCOL;
      },
      rc);
  // The channel is tested before `end`, so one that was created always gets an owner. That owner
  // keeps a pointer to timed_out_, and the engine must therefore outlive it.
  if (sftp) return SftpChannel(sftp, link(), timeout(), &timed_out_);
  if (end == SshStepEnd::TimedOut) set_error("SFTP init timeout");
  else if (end == SshStepEnd::WaitFailed) set_error("Socket wait failed during SFTP init");
  else capture_error(nullptr);
  return {};
}

SftpHandle SftpEngine::open_remote(LIBSSH2_SFTP* sftp, const std::string& path, unsigned long flags,
                                   long mode, int open_type, const std::string& timeout_message) {
  LIBSSH2_SFTP_HANDLE* handle = nullptr;
  int rc = 0;
  const SshStepEnd end = block(
      [&] {
        handle = libssh2_sftp_open_ex(sftp, path.data(), static_cast<unsigned>(path.size()), flags,
                                      mode, open_type);
        // Keeps "would block, call again" apart from a real failure, since both give a null
        // handle. The -1 carries no detail; capture_error() fetches the real code from the session
        // afterwards, and also notes a libssh2 time-out there.
        return handle                                                         ? 0
               : libssh2_session_last_errno(session_) == LIBSSH2_ERROR_EAGAIN ? LIBSSH2_ERROR_EAGAIN
                                                                              : -1;
      },
      rc);
  if (handle) return SftpHandle(handle, link(), timeout(), &timed_out_);
  if (end == SshStepEnd::Returned) capture_error(sftp);
  else set_error(timeout_message);
  return {};
}

// Follows links. With record_error false a failed probe leaves last_error_ as it was, though a
// time-out still marks the connection as stalled.
bool SftpEngine::stat_remote(LIBSSH2_SFTP* sftp, const std::string& path,
                             LIBSSH2_SFTP_ATTRIBUTES& attrs, bool record_error) {
  int rc = 0;
  const SshStepEnd end = block(
      [&] {
        return libssh2_sftp_stat_ex(sftp, path.data(), static_cast<unsigned>(path.size()),
                                    LIBSSH2_SFTP_STAT, &attrs);
      },
      rc);
  if (end == SshStepEnd::Returned && rc == 0) return true;
  if (record_error) {
    if (end == SshStepEnd::Returned) capture_error(sftp);
    else set_error("SFTP metadata operation timed out: " + path);
  }
  return false;
}

// The request flag is set in every state, but only a starting, running or paused engine moves to
// Cancelled; an idle or finished one keeps its state. Dropping the pause request keeps a cancelled
// transfer from still counting as paused.
void SftpEngine::cancel() {
  const auto s = state();
  cancel_requested_ = true;
  pause_requested_ = false;
  if (s == SftpEngineState::Starting || s == SftpEngineState::Running ||
      s == SftpEngineState::Paused)
    set_state(SftpEngineState::Cancelled);
}

// Not a plain query: it may set the flag. Once latched, the request stays even if the job's own
// flag is cleared again.
bool SftpEngine::cancelled() {
  // A job's cancel is latched into the engine's own flag, which the local
  // reader and writer threads wait on.
  if (job_cancel_ && *job_cancel_) cancel_requested_ = true;
  return cancel_requested_;
}

// Acts only on a running engine, as resume() acts only on a paused one, so a late call cannot
// revive a cancelled or finished transfer.
void SftpEngine::pause() {
  if (state() != SftpEngineState::Running) return;
  pause_requested_ = true;
  set_state(SftpEngineState::Paused);
}

void SftpEngine::resume() {
  if (state() != SftpEngineState::Paused) return;
  pause_requested_ = false;
  set_state(SftpEngineState::Running);
}

void SftpEngine::set_file_progress_callback(FileProgress fn) { file_progress_ = std::move(fn); }

// ---------------------------------------------------------------------------
// Listings and metadata

std::string directory_limit_error(const ListingLimits& limits, const std::string& path,
                                  std::size_t entries, std::size_t bytes) {
  // Reaching a limit is still allowed; only going past it is an error. An empty string means
  // within limits.
  if (entries <= limits.directory_entries && bytes <= limits.directory_bytes) return {};
  return "Directory listing too large: " + path + " (more than " +
         std::to_string(limits.directory_entries) + " entries)";
}

std::string walk_limit_error(const ListingLimits& limits, WalkBudget& budget,
                             const std::string& top, std::size_t path_bytes) {
  // The entry is charged before the test, and the budget is the caller's, so one budget passed
  // through a whole walk adds up across its folders. With a limit of 100 entries, the 100th passes
  // and the 101st fails.
  budget.entries += 1;
  budget.bytes += path_bytes;
  if (budget.entries <= limits.walk_entries && budget.bytes <= limits.walk_bytes) return {};
  return "Folder tree too large: " + top + " (more than " + std::to_string(limits.walk_entries) +
         " entries)";
}

// Entries read before a stall, an error or a limit are still returned, so a caller must check
// last_error() to tell a cut list from a complete one.
std::vector<SftpDirEntry> SftpEngine::list_directory(const std::string& path) {
  std::vector<SftpDirEntry> out;
  clear_error();
  if (!session_) return out;
  // Declared before the channel and the folder handle, so it is destroyed after them: the handle
  // closes first, then the channel, both still under the lowered time-out.
  SessionTimeoutGuard guard(session_, timeout());
  SftpChannel ch = open_sftp();
  if (!ch) return out;

  SftpHandle dir =
      open_remote(ch.get(), path, 0, 0, LIBSSH2_SFTP_OPENDIR, "Open directory timeout");
  if (!dir) return out;
  trace_list(path);

  char name[512];
  std::size_t bytes = 0;
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    int n = 0;
    // The stall limit starts again with every answer.
    const SshStepEnd end = block(
        [&] { return libssh2_sftp_readdir_ex(dir.get(), name, sizeof name, nullptr, 0, &attrs); },
        n);
    if (end != SshStepEnd::Returned) {
      set_error("Directory read stalled (timeout)");
      break;
    }
    if (n < 0) {
      capture_error(ch.get());
      break;
    }
    if (n == 0) break;
    std::string entry(name, static_cast<std::size_t>(n));
    if (entry == "." || entry == "..") continue;
    bytes += entry.size();
    // Counts the entry about to be added, so the list never grows past the limit. "." and ".."
    // were skipped above and cost nothing.
    const std::string too_large = directory_limit_error(limits, path, out.size() + 1, bytes);
    if (!too_large.empty()) {
      set_error(too_large);
      break;
    }
    out.push_back(dir_entry(std::move(entry), attrs));
  }
  return out;
}

bool SftpEngine::stat(const std::string& path, SftpDirEntry& out, bool follow_links) {
  clear_error();
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  // `out` is written only on success; a failed call leaves the caller's entry untouched.
  const bool ok = metadata_call(path, /*guarded=*/true, [&](LIBSSH2_SFTP* s) {
    return libssh2_sftp_stat_ex(s, path.data(), static_cast<unsigned>(path.size()),
                                follow_links ? LIBSSH2_SFTP_STAT : LIBSSH2_SFTP_LSTAT, &attrs);
  });
  if (!ok) return false;
  out = dir_entry(name_after_slash(path), attrs);
  return true;
}

// Gives each call a channel of its own and closes it on return. `call` must return 0 for success,
// and it may run more than once when libssh2 would block, so it must be repeatable.
bool SftpEngine::metadata_call(const std::string& path, bool guarded,
                               const std::function<int(LIBSSH2_SFTP*)>& call) {
  if (!session_) return false;
  std::unique_ptr<SessionTimeoutGuard> guard;
  // As in list_directory(), the guard comes before the channel so that the channel's shutdown also
  // runs under the lowered limit.
  if (guarded) guard = std::make_unique<SessionTimeoutGuard>(session_, timeout());
  SftpChannel ch = open_sftp();
  if (!ch) return false;
  int rc = 0;
  const SshStepEnd end = block([&] { return call(ch.get()); }, rc);
  if (end == SshStepEnd::Returned && rc == 0) return true;
  // libssh2's own time-out counts as one where the session's limit was lowered.
  if (end != SshStepEnd::Returned || (guarded && rc == LIBSSH2_ERROR_TIMEOUT)) {
    set_error("SFTP metadata operation timed out: " + path);
    return false;
  }
  // The channel must still be open here, because the server's status code is read from it. An
  // unguarded call that hit libssh2's own time-out also ends here and gets libssh2's message.
  capture_error(ch.get());
  return false;
}

#define QM_METADATA(deadline, path, call) metadata_call(path, deadline, call)
// Whether a call lowers the session's own time-out while it runs. Either way block() applies the
// engine's limit to the step.
static constexpr bool kGuarded = true;
static constexpr bool kUnguarded = false;

bool SftpEngine::make_directory(const std::string& path) {
  return QM_METADATA(kUnguarded, path, [&](LIBSSH2_SFTP* s) {
    return libssh2_sftp_mkdir_ex(s, path.data(), static_cast<unsigned>(path.size()), 0755);
  });
}

bool SftpEngine::remove_directory(const std::string& path) {
  return QM_METADATA(kGuarded, path, [&](LIBSSH2_SFTP* s) {
    return libssh2_sftp_rmdir_ex(s, path.data(), static_cast<unsigned>(path.size()));
  });
}

bool SftpEngine::remove_file(const std::string& path) {
  return QM_METADATA(kGuarded, path, [&](LIBSSH2_SFTP* s) {
    return libssh2_sftp_unlink_ex(s, path.data(), static_cast<unsigned>(path.size()));
  });
}

// A time-out message names only the source path. The overwrite flags are a request: on a server
// that renames only onto a free name, an existing target makes this fail, and unlike
// replace_remote_file() nothing is removed to make room.
bool SftpEngine::rename(const std::string& from, const std::string& to) {
  return QM_METADATA(kUnguarded, from, [&](LIBSSH2_SFTP* s) {
    return libssh2_sftp_rename_ex(
        s, from.data(), static_cast<unsigned>(from.size()), to.data(),
        static_cast<unsigned>(to.size()),
        LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE);
  });
}

bool SftpEngine::chmod(const std::string& path, int mode) {
  return QM_METADATA(kUnguarded, path, [&](LIBSSH2_SFTP* s) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    // Only the fields flagged here are sent, so size, owner and times stay as they are.
    attrs.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    // Keeps the nine permission bits plus setuid, setgid and sticky, and drops file type bits:
    // 0100644 becomes 0644.
    attrs.permissions = static_cast<unsigned long>(mode) & 0xFFFu;
    return libssh2_sftp_stat_ex(s, path.data(), static_cast<unsigned>(path.size()),
                                LIBSSH2_SFTP_SETSTAT, &attrs);
  });
}

bool SftpEngine::real_path(const std::string& path, std::string& out) {
  char buf[1024];
  int len = 0;
  const bool ok = QM_METADATA(kUnguarded, path, [&](LIBSSH2_SFTP* s) {
    // Cleared inside the step, so a repeated attempt starts from an empty buffer.
    std::memset(buf, 0, sizeof buf);
    const int rc = libssh2_sftp_symlink_ex(s, path.data(), static_cast<unsigned>(path.size()), buf,
                                           sizeof buf - 1, LIBSSH2_SFTP_REALPATH);
    // REALPATH returns the length of the path, but metadata_call() takes anything except 0 as
    // failure. The length is therefore kept aside and 0 is returned.
    if (rc >= 0) {
      len = rc;
      return 0;
    }
    return rc;
  });
  if (!ok) return false;
  // The length is capped at 1023, the room offered to libssh2, so the copy stays inside the
  // buffer. An empty answer counts as a failure.
  out.assign(buf, static_cast<std::size_t>(std::min<int>(len, sizeof buf - 1)));
  return !out.empty();
}

#undef QM_METADATA

// ---------------------------------------------------------------------------
// Client

SftpClient::~SftpClient() { disconnect(); }

bool SftpClient::connect(const SshConfig& config, std::string& err, const SshCancel& cancel) {
  // A second connect must not leak the first connection's socket and session.
  disconnect();
  if (!connection_.open(config, err, cancel)) return false;
  if (!engine.attach(connection_.session(), connection_.socket())) {
    // The engine's text is copied before the connection closes; after a failure the client is left
    // disconnected and can connect again.
    err = "SFTP init failed: " + engine.last_error();
    connection_.close();
    return false;
  }
  return true;
}

void SftpClient::disconnect() {
  // The engine lets go first, so it never holds a pointer to a session that close() has ended.
  // Harmless when nothing is connected.
  engine.detach();
  connection_.close();
}

namespace {
// The returned callback keeps references to both strings, so it must not be called after the
// transfer call that received it has returned.
SftpEngine::Completion copy_failure(std::string& err, std::string& notice) {
  return [&err, &notice](bool ok, const std::string& message) {
    if (!ok) err = message;
    else notice = message;
  };
}
}  // namespace

// On success `err` may still hold text, the notice the engine reported, so callers must judge by
// the returned bool and not by an empty `err`. Pass `err` in empty: last_error() is used only when
// nothing else filled it.
#define QM_CLIENT_TRANSFER(op, a, b)                                    \
  std::string notice;                                                   \
  const bool ok = engine.op(a, b, progress, copy_failure(err, notice)); \
  if (!ok && err.empty()) err = engine.last_error();                    \
  if (ok && !notice.empty()) err = notice;                              \
  return ok

bool SftpClient::download_file(const std::string& remote, const std::string& local,
                               const SftpEngine::Progress& progress, std::string& err) {
  QM_CLIENT_TRANSFER(download_file, remote, local);
}
bool SftpClient::upload_file(const std::string& local, const std::string& remote,
                             const SftpEngine::Progress& progress, std::string& err) {
  QM_CLIENT_TRANSFER(upload_file, local, remote);
}
bool SftpClient::download_directory(const std::string& remote, const std::string& local,
                                    const SftpEngine::Progress& progress, std::string& err) {
  QM_CLIENT_TRANSFER(download_directory, remote, local);
}
bool SftpClient::upload_directory(const std::string& local, const std::string& remote,
                                  const SftpEngine::Progress& progress, std::string& err) {
  QM_CLIENT_TRANSFER(upload_directory, local, remote);
}

#undef QM_CLIENT_TRANSFER

}  // namespace korvel::files
