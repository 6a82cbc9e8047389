// The four transfers of the SFTP engine: one file down or up, one folder tree
// down or up, each over one SFTP channel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "files/local_file_reader.h"
#include "files/local_file_writer.h"
#include "files/remote_browse.h"
#include "files/sftp_channel.h"
#include "files/sftp_engine.h"
#include "files/sftp_transfer.h"
#include "files/speed_limiter.h"
#include "files/upload_leftovers.h"
#include "platform/fs.h"

namespace korvel::files {

using ssh::SshStepEnd;

namespace {

using sftp_detail::Clock;
using sftp_detail::LocalFileReader;
using sftp_detail::LocalFileWriter;
using sftp_detail::ms_since;
using sftp_detail::SftpChannel;
using sftp_detail::SftpHandle;
using sftp_detail::write_all;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Sums the bytes and counts the files of a folder transfer's plan.
void plan_totals(const std::vector<TransferPlanItem>& plan, std::int64_t& total, int& count) {
  total = 0;
  count = 0;
  for (const auto& item : plan)
    if (item.kind == TransferItemKind::File) {
      total += item.size;
      ++count;
    }
}

std::size_t buffer_size(std::int64_t chunk) {
  if (chunk <= 0) return 0x100000;
  return static_cast<std::size_t>(std::min<std::int64_t>(chunk, 64LL * 1024 * 1024));
}

// Control bytes and NUL become \xNN so a hostile name cannot shape a message.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...) {
  if (!xfer_trace_enabled()) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

// mkstemp template of a download in progress, beside its destination.
constexpr char kPartialDownloadName[] = ".part-XXXXXX";

std::string base_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Frame

SshStepEnd SftpEngine::block_transfer(const std::function<ssize_t()>& call, ssize_t& n) {
  int rc = 0;
  return block(
      [&] {
        n = call();
        return n < 0 ? static_cast<int>(n) : 0;
      },
      rc, /*cancellable=*/true);
}

bool SftpEngine::begin_transfer(const Completion& completion) {
  if (state() == SftpEngineState::Running) {
    if (completion) completion(false, "Transfer already in progress");
    return false;
  }
  set_state(SftpEngineState::Starting);
  cancel_requested_ = false;
  pause_requested_ = false;
  bytes_done = 0;
  bytes_total = 0;
  return true;
}

bool SftpEngine::finish_transfer(bool ok, const Completion& completion, const std::string& notice) {
  // A body that succeeded has put its file in place: a cancel that came after
  // that has nothing left to stop, and calling the copy cancelled would tell
  // the user the old file was kept.
  if (ok) {
    set_state(SftpEngineState::Completed);
    if (completion) completion(true, notice);
    return true;
  }
  if (cancelled()) {
    set_state(SftpEngineState::Cancelled);
    if (completion) completion(false, "Transfer cancelled");
    return false;
  }
  const std::string message = last_error();
  set_state(SftpEngineState::Failed);
  if (completion) completion(false, message);
  return false;
}

SftpChannel SftpEngine::open_transfer_channel(const Completion& completion) {
  SftpChannel ch = open_sftp();
  if (ch) return ch;
  if (!session_) set_error("not connected");
  const std::string message = last_error();
  set_state(SftpEngineState::Failed);
  if (completion) completion(false, message);
  return ch;
}

void SftpEngine::clear_skipped() {
  std::lock_guard<std::mutex> lock(error_mutex_);
  skipped_.clear();
}

bool SftpEngine::transfer_single_file(const Progress& progress, const Completion& completion,
                                      const FileBody& body) {
  if (!begin_transfer(completion)) return false;
  SftpChannel ch = open_transfer_channel(completion);
  if (!ch) return false;
  set_state(SftpEngineState::Running);
  const Progress report = [this, &progress](std::int64_t d, std::int64_t t, double s) {
    bytes_done = d;
    bytes_total = t;
    if (progress) progress(d, t, s);
  };
  const bool ok = body(ch.get(), report);
  ch.reset();
  return finish_transfer(ok, completion);
}

namespace {
struct ProgressStep {
  const SftpEngine::Progress& fn;
  Clock::time_point last = Clock::now();
  std::int64_t last_bytes = 0;
  void step(std::int64_t done, std::int64_t total) {
    if (!fn) return;
    const long long ms = ms_since(last);
    if (ms < 100) return;
    const double speed = static_cast<double>(done - last_bytes) / static_cast<double>(ms) * 1000.0;
    fn(done, total, speed);
    last = Clock::now();
    last_bytes = done;
  }
};
}  // namespace

bool SftpEngine::download_file(const std::string& remote, const std::string& local,
                               const Progress& progress, const Completion& completion) {
  return transfer_single_file(progress, completion, [&](LIBSSH2_SFTP* sftp, const Progress& p) {
    return download_file_body(sftp, remote, local, p);
  });
}

bool SftpEngine::upload_file(const std::string& local, const std::string& remote,
                             const Progress& progress, const Completion& completion) {
  return transfer_single_file(progress, completion, [&](LIBSSH2_SFTP* sftp, const Progress& p) {
    ReplacedUploads replaced;
    if (!upload_file_body(sftp, local, remote, p, replaced)) return false;
    clear_upload_leftovers(sftp, replaced);
    return true;
  });
}

void SftpEngine::clear_upload_leftovers(LIBSSH2_SFTP* sftp, const ReplacedUploads& replaced) {
  if (replaced.empty() || cancelled()) return;
  remove_upload_leftovers(session_, sftp, replaced, [this](const ssh::SshStep& step) {
    int rc = 0;
    return block(step, rc) == SshStepEnd::Returned && rc == 0;
  });
}

// ---------------------------------------------------------------------------
// Bodies

namespace {

// A file that grew is taken to have been appended to (a log being written):
// what it held when the copy began came out whole. Any other change of size
// or time means it was written to while it was copied.
bool grown_or_same(const struct stat& now, const struct stat& before) {
  return now.st_size > before.st_size ||
         (now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
          now.st_mtim.tv_nsec == before.st_mtim.tv_nsec);
}

}  // namespace

bool SftpEngine::source_unchanged(LIBSSH2_SFTP_HANDLE* handle,
                                  const LIBSSH2_SFTP_ATTRIBUTES& before) {
  LIBSSH2_SFTP_ATTRIBUTES now{};
  int rc = 0;
  // A server that cannot say leaves the copy as it is.
  if (block([&] { return libssh2_sftp_fstat_ex(handle, &now, 0); }, rc) != SshStepEnd::Returned ||
      rc != 0)
    return true;
  if (now.filesize != before.filesize) return now.filesize > before.filesize;
  return !(before.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) || now.mtime == before.mtime;
}

bool SftpEngine::download_file_body(LIBSSH2_SFTP* sftp, const std::string& remote,
                                    const std::string& local, const Progress& progress) {
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (!stat_remote(sftp, remote, attrs, /*record_error=*/true)) return false;
  const bool perms_known = (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0;
  const std::uint32_t perms = static_cast<std::uint32_t>(attrs.permissions);
  // Opening a FIFO or a device would stall the server; a folder gives no data.
  if (perms_known && (perms & 0xF000u) != 0 && !sftp_mode_is_regular(perms)) {
    set_error("Not a regular file: " + remote);
    return false;
  }
  const std::int64_t size = static_cast<std::int64_t>(attrs.filesize);
  bytes_total = size;
  bytes_done = 0;

  SftpHandle handle = open_remote(sftp, remote, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE,
                                  "Open remote file timeout");
  if (!handle) return false;

  // The data goes to a private sibling that replaces the destination only when
  // complete, so a failed or cancelled download never destroys an existing file.
  // Its name has a fixed length: one built from the file's own name would pass
  // the 255-byte name limit for long names (85 CJK characters fill it).
  const std::string dir = platform::parent_dir(local);
  std::string temp = (dir == "/" ? std::string("/") : dir + "/") + kPartialDownloadName;
  Fd out;
  out.fd = base_of(local).empty() ? -1 : ::mkstemp(temp.data());
  if (out.fd < 0) {
    handle.reset();
    set_error("Cannot create local file: " + local);
    return false;
  }
  ::fcntl(out.fd, F_SETFD, FD_CLOEXEC);
  // Never wider than the source: what fopen would make, narrowed by the
  // remote permissions (a 0600 key stays 0600).
  mode_t mode = 0666 & ~static_cast<mode_t>(current_umask());
  if (perms_known) mode &= static_cast<mode_t>(perms & 0777);
  ::fchmod(out.fd, mode);

  trace("[xfer] download data: %s (%lld bytes)\n", remote.c_str(), static_cast<long long>(size));

  // Received data fills one buffer after another; each full buffer goes to
  // the writer thread while this thread goes on reading. A few buffers only,
  // fewer when the chunk size makes them large.
  const std::size_t chunk = buffer_size(options.chunk_size);
  LocalFileWriter writer(out.fd, chunk, chunk <= 2 * 1024 * 1024 ? 4 : 2);
  char* cur = nullptr;
  std::size_t fill = 0;
  files::SpeedLimiter limiter(options.speed_limit);
  ProgressStep step{progress};
  std::int64_t done = 0;
  bool ok = true;
  bool eof = false;
  while (!eof) {
    if (cancelled()) break;
    while (paused() && !cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (cancelled()) break;
    if (!cur) {
      cur = writer.acquire(cancel_requested_);
      fill = 0;
      if (!cur) {
        if (cancelled()) break;
        ok = false;
        set_error("Write to local file failed");
        break;
      }
    }
    // The stall limit starts again with every answer.
    ssize_t n = 0;
    const SshStepEnd end = block_transfer(
        [&] { return libssh2_sftp_read(handle.get(), cur + fill, chunk - fill); }, n);
    if (end == SshStepEnd::Cancelled) break;
    if (end != SshStepEnd::Returned) {
      set_error("Read stalled (timeout waiting for data/EOF)");
      ok = false;
      break;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (n < 0) {
      capture_error(sftp);
      ok = false;
      break;
    }
    fill += static_cast<std::size_t>(n);
    if (fill == chunk) {
      writer.submit(cur, fill);
      cur = nullptr;
    }
    if (writer.failed()) {
      ok = false;
      set_error("Write to local file failed");
      break;
    }
    done += n;
    bytes_done = done;
    limiter.account(n, [this] { return cancelled(); });
    step.step(done, size);
  }
  // Everything received is written before the outcome is settled, so a local
  // write failure on earlier data is reported ahead of a later network error;
  // a cancel drops what is still queued.
  const bool stopped = cancelled();
  bool written = writer.finish(!stopped);
  if (written && !stopped && cur && fill > 0) written = write_all(out.fd, cur, fill);
  if (!written && !stopped) {
    ok = false;
    set_error("Write to local file failed");
  }
  // Asking costs a round trip, which a folder of many small files would feel;
  // a file of one buffer is read in one go, which leaves a rewrite little
  // time to fall into.
  if (ok && eof && !cancelled() && done > static_cast<std::int64_t>(chunk) &&
      !source_unchanged(handle.get(), attrs)) {
    ok = false;
    set_error("Remote file changed during download: " + remote);
  }
  if (ok && progress) progress(done, size, 0.0);

  const bool complete = ok && eof && !cancelled();
  bool placed = false;
  if (complete) {
    if (::fsync(out.fd) != 0) {
      set_error("Write to local file failed");
    } else {
      out.close();
      if (::rename(temp.c_str(), local.c_str()) != 0) {
        set_error("Cannot create local file: " + local + " (" + std::strerror(errno) + ")");
      } else {
        placed = true;
        platform::sync_dir(dir);
      }
    }
  }
  out.close();
  if (!placed) ::unlink(temp.c_str());
  trace("[xfer] download data done (ok=%d), closing handle\n", placed ? 1 : 0);
  handle.reset();
  trace("[xfer] download handle closed\n");
  return placed;
}

bool SftpEngine::upload_file_body(LIBSSH2_SFTP* sftp, const std::string& local,
                                  const std::string& remote, const Progress& progress,
                                  ReplacedUploads& replaced) {
  Fd in;
  // Only regular files go: a FIFO cannot hang the open.
  struct stat st {};
  in.fd = platform::open_regular_file(local, &st).release();
  if (in.fd < 0) {
    set_error("Cannot open local file: " + local);
    return false;
  }
  const std::int64_t size = static_cast<std::int64_t>(st.st_size);
  bytes_total = size;
  bytes_done = 0;

  // A new remote file is never wider than its source (0600 stays 0600).
  const long mode = static_cast<long>(0644 & (st.st_mode & 0777));
  const unsigned long flags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;
  // Over an existing file the data goes to a hidden sibling that takes its
  // place only once complete, so a failed, cut or cancelled upload leaves the
  // old file as it was. A link is written through as before: renaming over it
  // would replace the link itself.
  LIBSSH2_SFTP_ATTRIBUTES old{};
  int rc = 0;
  const bool exists =
      block(
          [&] {
            return libssh2_sftp_stat_ex(sftp, remote.data(), static_cast<unsigned>(remote.size()),
                                        LIBSSH2_SFTP_LSTAT, &old);
          },
          rc) == SshStepEnd::Returned &&
      rc == 0;
  std::string temp;
  SftpHandle handle;
  // Marked before it exists, so that no other upload of the file ever takes
  // it for a leftover while this one writes it.
  UploadInFlight writing;
  if (exists && (old.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) &&
      sftp_mode_is_regular(static_cast<std::uint32_t>(old.permissions))) {
    temp = hidden_upload_sibling(remote);
    writing.reset(temp);
    handle = open_remote(sftp, temp, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, 0600,
                         LIBSSH2_SFTP_OPENFILE, "Open remote file timeout");
    if (!handle) {
      // A folder the user may not write to, holding a file they may: that
      // file is written in place, the only way there is.
      if (libssh2_sftp_last_error(sftp) != LIBSSH2_FX_PERMISSION_DENIED) return false;
      temp.clear();
    } else if (replaced.started == 0) {
      // The server's time as the transfer begins: a sibling written to after
      // it is not a leftover.
      LIBSSH2_SFTP_ATTRIBUTES made{};
      if (block([&] { return libssh2_sftp_fstat_ex(handle.get(), &made, 0); }, rc) ==
              SshStepEnd::Returned &&
          rc == 0 && (made.flags & LIBSSH2_SFTP_ATTR_ACMODTIME))
        replaced.started = made.mtime;
    }
  }
  if (!handle)
    handle =
        open_remote(sftp, remote, flags, mode, LIBSSH2_SFTP_OPENFILE, "Open remote file timeout");
  if (!handle) return false;

  // The file is read ahead by a thread of its own (by this one for a file of a
  // chunk or two) into a ring that keeps the data written but not yet
  // acknowledged in front of the fresh data, as libssh2 wants it. Up to
  // chunk_size bytes go per call; keeping the ring ahead keeps the server busy
  // instead of waiting for every acknowledgement.
  const std::size_t chunk = buffer_size(options.chunk_size);
  LocalFileReader reader(in.fd, chunk, size > static_cast<std::int64_t>(2 * chunk));
  files::SpeedLimiter limiter(options.speed_limit);
  ProgressStep step{progress};
  std::int64_t done = 0;
  bool ok = true;
  while (!cancelled()) {
    while (paused() && !cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (cancelled()) break;
    const char* data = nullptr;
    std::size_t len = 0;
    const LocalFileReader::State got = reader.data(cancel_requested_, data, len);
    if (got == LocalFileReader::State::Failed) {
      ok = false;
      set_error("Read from local file failed: " + local);
      break;
    }
    if (got != LocalFileReader::State::Data)
      break;  // everything read has been written, or cancelled
    // The stall limit starts again with every write that got through.
    ssize_t n = 0;
    const SshStepEnd end =
        block_transfer([&] { return libssh2_sftp_write(handle.get(), data, len); }, n);
    if (end == SshStepEnd::Cancelled) break;
    if (end != SshStepEnd::Returned) {
      set_error("Write stalled (timeout)");
      ok = false;
      break;
    }
    if (n < 0) {
      capture_error(sftp);
      ok = false;
      break;
    }
    reader.consume(static_cast<std::size_t>(n));
    done += n;
    bytes_done = done;
    limiter.account(n, [this] { return cancelled(); });
    step.step(done, size);
  }
  reader.stop();
  // Read while it was written to, the copy could hold two versions of it.
  struct stat now {};
  if (ok && !cancelled() && ::fstat(in.fd, &now) == 0 && !grown_or_same(now, st)) {
    ok = false;
    set_error("Local file changed during upload: " + local);
  }
  if (ok && progress) progress(done, size, 0.0);
  in.close();
  bool complete = ok && !cancelled();
  if (complete && !temp.empty()) {
    // The new file keeps the old one's permissions; where the server refuses
    // it stays private (0600), never wider.
    LIBSSH2_SFTP_ATTRIBUTES keep{};
    keep.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    keep.permissions = old.permissions & 07777;
    block([&] { return libssh2_sftp_fsetstat(handle.get(), &keep); }, rc);
  }
  if (!handle.close() && complete) {
    complete = false;
    set_error("Write to remote file failed: " + remote);
  }
  if (temp.empty()) return complete;
  const auto call = [&](const ssh::SshStep& step) {
    return block(step, rc) == SshStepEnd::Returned && rc == 0;
  };
  if (!complete) {
    call([&] {
      return libssh2_sftp_unlink_ex(sftp, temp.data(), static_cast<unsigned>(temp.size()));
    });
    return false;
  }
  switch (sftp_detail::replace_remote_file(sftp, temp, remote, call)) {
    case sftp_detail::ReplaceOutcome::Replaced: replaced.add(remote); return true;
    case sftp_detail::ReplaceOutcome::Failed:
      set_error("Cannot replace remote file: " + remote);
      return false;
    case sftp_detail::ReplaceOutcome::KeptTemp: break;
  }
  set_error("Upload kept as " + temp + ": cannot rename it to " + remote);
  return false;
}

// ---------------------------------------------------------------------------
// Folders

bool SftpEngine::list_remote_tree(LIBSSH2_SFTP* sftp, const std::string& root,
                                  const std::string& relative, int depth,
                                  std::vector<TreeEntry>& entries, WalkBudget& budget) {
  const std::string dir = join_transfer_path(root, relative);
  SftpHandle handle =
      open_remote(sftp, dir, 0, 0, LIBSSH2_SFTP_OPENDIR, "Open remote directory timeout: " + dir);
  if (!handle) {
    // A folder inside the tree that the server refuses to open for this user
    // is left out and named, as an unreadable local folder is on upload: one
    // such folder no longer keeps the rest of the tree from coming.
    const bool refused = libssh2_session_last_errno(session_) == LIBSSH2_ERROR_SFTP_PROTOCOL &&
                         libssh2_sftp_last_error(sftp) == LIBSSH2_FX_PERMISSION_DENIED;
    if (relative.empty() || !refused) return false;
    clear_error();
    add_skipped(printable(relative) + ": cannot read folder (" +
                sftp_status_text(LIBSSH2_FX_PERMISSION_DENIED) + ")");
    return true;
  }
  // Read the whole folder and close it before descending, so a deep tree does
  // not hold one server handle per level.
  std::vector<std::pair<std::string, LIBSSH2_SFTP_ATTRIBUTES>> names;
  std::vector<char> name(4096), longentry(4096);
  std::size_t dir_bytes = 0;
  for (;;) {
    if (cancelled()) return false;
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    int n = 0;
    const SshStepEnd end = block(
        [&] {
          return libssh2_sftp_readdir_ex(handle.get(), name.data(), name.size(), longentry.data(),
                                         longentry.size(), &attrs);
        },
        n, /*cancellable=*/true);
    if (end == SshStepEnd::Cancelled) return false;
    if (end != SshStepEnd::Returned) {
      set_error("Directory read stalled (timeout)");
      return false;
    }
    if (n < 0) {
      capture_error(sftp);
      return false;
    }
    if (n == 0) break;
    // Every name read counts, also those of folders still waiting to be
    // entered: that is what the walk holds.
    const auto length = static_cast<std::size_t>(n);
    dir_bytes += length;
    std::string too_large = directory_limit_error(limits, dir, names.size() + 1, dir_bytes);
    if (too_large.empty())
      too_large = walk_limit_error(limits, budget, root, relative.size() + 1 + length);
    if (!too_large.empty()) {
      set_error(too_large);
      return false;
    }
    names.emplace_back(std::string(name.data(), length), attrs);
  }
  handle.reset();
  if (cancelled()) return false;

  for (auto& [entry, attrs] : names) {
    if (entry == "." || entry == "..") continue;
    const std::string child = relative.empty() ? entry : relative + "/" + entry;
    const std::string shown = printable(child);
    if (!plain_name(entry)) {
      // A name that is not one plain folder entry never becomes a local path.
      add_skipped(printable(join_transfer_path(root, relative)) + ": unsafe name \"" +
                  printable(entry) + "\" refused");
      continue;
    }
    if (depth + 1 > kRemoteTreeDepthLimit) {
      set_error("Directory nesting limit exceeded: " + join_transfer_path(root, child));
      return false;
    }
    const std::uint32_t perms = static_cast<std::uint32_t>(attrs.permissions);
    if (sftp_mode_is_dir(perms)) {
      entries.push_back({child, 0, true, perms & 07777});
      if (!list_remote_tree(sftp, root, child, depth + 1, entries, budget)) return false;
    } else if (sftp_mode_is_regular(perms) || (perms & 0xF000u) == 0) {
      entries.push_back({child, static_cast<std::int64_t>(attrs.filesize), false});
    } else if (sftp_mode_is_link(perms)) {
      const std::string path = join_transfer_path(root, child);
      LIBSSH2_SFTP_ATTRIBUTES target{};
      const bool found = stat_remote(sftp, path, target, /*record_error=*/false);
      const std::uint32_t tp = static_cast<std::uint32_t>(target.permissions);
      if (found && sftp_mode_is_regular(tp))
        entries.push_back({child, static_cast<std::int64_t>(target.filesize), false});
      else if (found && sftp_mode_is_dir(tp))
        add_skipped(shown + ": link to a folder, not followed");
      else if (found) add_skipped(shown + ": link to a special file");
      else add_skipped(shown + ": broken link");
    } else {
      add_skipped(shown + ": not a regular file or folder");
    }
  }
  return true;
}

bool SftpEngine::ensure_remote_directory(LIBSSH2_SFTP* sftp, const std::string& path,
                                         unsigned mode) {
  if (path.empty() || path == ".") return true;
  auto stat_dir = [&](bool& is_dir) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    const bool found = stat_remote(sftp, path, attrs, /*record_error=*/false);
    is_dir = found && sftp_mode_is_dir(static_cast<std::uint32_t>(attrs.permissions));
    return found;
  };
  bool is_dir = false;
  if (stat_dir(is_dir)) {
    if (is_dir) return true;
    set_error("Remote path exists and is not a directory: " + path);
    return false;
  }
  int rc = 0;
  const SshStepEnd end = block(
      [&] {
        return libssh2_sftp_mkdir_ex(sftp, path.data(), static_cast<unsigned>(path.size()), mode);
      },
      rc);
  if (end != SshStepEnd::Returned) {
    set_error("SFTP metadata operation timed out: " + path);
    return false;
  }
  if (rc == 0) return true;
  capture_error(sftp);
  const std::string failure = last_error();
  if (stat_dir(is_dir) && is_dir) return true;
  set_error(failure);
  return false;
}

namespace {
template <typename Body, typename Dir>
bool run_plan(SftpEngine& e, const std::vector<TransferPlanItem>& plan, std::int64_t total,
              int count, const SftpEngine::FileProgress& file_progress,
              const SftpEngine::Progress& progress, Body body, Dir make_dir) {
  std::int64_t base = 0;
  int number = 0;
  // The speed is measured over the folder's bytes: each file's own measure
  // ends at 0 and a file shorter than one measuring step has none, so a folder
  // of small files showed no speed at all.
  Clock::time_point last = Clock::now();
  std::int64_t last_bytes = 0;
  double speed = 0;
  const auto report = [&](std::int64_t done) {
    e.bytes_done = done;
    e.bytes_total = total;
    const long long ms = ms_since(last);
    if (ms >= 200) {
      speed = static_cast<double>(done - last_bytes) / static_cast<double>(ms) * 1000.0;
      last = Clock::now();
      last_bytes = done;
    }
    if (progress) progress(done, total, speed);
  };
  for (const auto& item : plan) {
    while (e.paused() && !e.cancelled())
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (e.cancelled()) return false;
    if (item.kind == TransferItemKind::File) {
      ++number;
      if (file_progress) file_progress(number, count);
      const SftpEngine::Progress per_file = [&](std::int64_t d, std::int64_t, double) {
        report(base + d);
      };
      if (!body(item, per_file)) return false;
      base += item.size;
      report(base);
    } else if (!make_dir(item)) {
      return false;
    }
  }
  return true;
}
}  // namespace

bool SftpEngine::download_directory(const std::string& remote, const std::string& local,
                                    const Progress& progress, const Completion& completion) {
  if (!begin_transfer(completion)) return false;
  clear_error();
  clear_skipped();
  SftpChannel ch = open_transfer_channel(completion);
  if (!ch) return false;
  std::vector<TreeEntry> entries;
  std::uint32_t root_mode = 0;
  {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (stat_remote(ch.get(), remote, attrs, /*record_error=*/false) &&
        (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS))
      root_mode = attrs.permissions & 07777;
  }
  WalkBudget budget;
  if (!list_remote_tree(ch.get(), remote, std::string(), 0, entries, budget)) {
    ch.reset();
    const bool stopped = cancelled();
    const std::string message = stopped ? std::string("Transfer cancelled") : last_error();
    set_state(stopped ? SftpEngineState::Cancelled : SftpEngineState::Failed);
    if (completion) completion(false, message);
    return false;
  }
  const auto plan =
      plan_directory_transfer(TransferDirection::Download, local, remote, entries, root_mode);
  std::int64_t total = 0;
  int count = 0;
  plan_totals(plan, total, count);
  set_state(SftpEngineState::Running);
  bytes_total = total;
  bytes_done = 0;
  const bool ok = run_plan(
      *this, plan, total, count, file_progress_, progress,
      [&](const TransferPlanItem& item, const Progress& p) {
        if (download_file_body(ch.get(), item.remote_path, item.local_path, p)) return true;
        // A folder holds many files: its job's error says which one failed,
        // or an unreadable file deep in the tree could not be found.
        const std::string failure = last_error();
        const std::string shown = printable(item.remote_path);
        if (!cancelled() && failure.find(shown) == std::string::npos)
          set_error(failure + ": " + shown);
        return false;
      },
      [&](const TransferPlanItem& item) {
        // Where a folder is made, another user's link would carry the files
        // into a folder of that user's choosing, whose files they replace.
        if (link_of_another_user(item.local_path)) {
          set_error("Refused to follow a link of another user: " + item.local_path);
          return false;
        }
        std::error_code ec;
        // A folder made here is never wider than its source (a private
        // folder stays private); an existing one keeps its mode.
        const bool made = std::filesystem::create_directories(item.local_path, ec);
        if (made && !ec)
          ::chmod(item.local_path.c_str(),
                  folder_mode_from(item.mode) & ~static_cast<mode_t>(current_umask()));
        if (!ec && !std::filesystem::is_directory(item.local_path, ec))
          ec = std::make_error_code(std::errc::not_a_directory);
        if (ec) {
          set_error("Cannot create local directory: " + item.local_path + ": " + ec.message());
          return false;
        }
        return true;
      });
  ch.reset();
  return finish_transfer(ok, completion, skipped_notice());
}

bool SftpEngine::upload_directory(const std::string& local, const std::string& remote,
                                  const Progress& progress, const Completion& completion) {
  if (state() == SftpEngineState::Running) {
    if (completion) completion(false, "Transfer already in progress");
    return false;
  }
  clear_error();
  LocalScan scan = scan_local_tree(local);
  if (!scan.error.empty()) {
    set_error(scan.error);
    if (completion) completion(false, scan.error);
    return false;
  }
  clear_skipped();
  for (const auto& s : scan.skipped) add_skipped(s);
  const auto plan = plan_directory_transfer(TransferDirection::Upload, local, remote, scan.entries,
                                            scan.root_mode);
  std::int64_t total = 0;
  int count = 0;
  plan_totals(plan, total, count);
  if (!begin_transfer(completion)) return false;
  bytes_total = total;
  bytes_done = 0;
  SftpChannel ch = open_transfer_channel(completion);
  if (!ch) return false;
  set_state(SftpEngineState::Running);
  ReplacedUploads replaced;
  const bool ok = run_plan(
      *this, plan, total, count, file_progress_, progress,
      [&](const TransferPlanItem& item, const Progress& p) {
        if (upload_file_body(ch.get(), item.local_path, item.remote_path, p, replaced)) return true;
        // As for a folder download: the error says which file failed. A
        // local fault already names the local file.
        const std::string failure = last_error();
        const std::string shown = printable(item.remote_path);
        if (!cancelled() && failure.find(shown) == std::string::npos &&
            failure.find(item.local_path) == std::string::npos)
          set_error(failure + ": " + shown);
        return false;
      },
      [&](const TransferPlanItem& item) {
        return ensure_remote_directory(ch.get(), item.remote_path, folder_mode_from(item.mode));
      });
  // Once for the whole tree: one listing of each folder that had files replaced.
  if (ok) clear_upload_leftovers(ch.get(), replaced);
  ch.reset();
  return finish_transfer(ok, completion, skipped_notice());
}

}  // namespace korvel::files
