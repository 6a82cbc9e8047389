#include "files/chunked_transfer.h"

#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "files/connection_key.h"
#include "files/remote_browse.h"
#include "files/resume_manifest.h"
#include "files/sftp_channel.h"
#include "files/sftp_transfer.h"
#include "files/sftp_types.h"
#include "files/speed_limiter.h"
#include "files/upload_leftovers.h"
#include "platform/fs.h"
#include "ssh/ssh_core.h"

namespace korvel::files {

using core::SshConfig;
using ssh::ssh_block_step;
using ssh::ssh_last_error_text;
using ssh::SshCancel;
using ssh::SshConnection;
using ssh::SshLink;
using ssh::SshStep;
using ssh::SshStepEnd;

namespace {

using sftp_detail::Clock;
using sftp_detail::replace_remote_file;
using sftp_detail::ReplaceOutcome;
using sftp_detail::SftpChannel;
using sftp_detail::SftpHandle;

// mkstemp template of a chunked download in progress, beside its destination.
constexpr char kPartialTemplate[] = ".part-XXXXXX";
constexpr char kPartialPrefix[] = ".part-";

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

std::string sibling(const std::string& local, const std::string& name) {
  const std::string dir = platform::parent_dir(local);
  return (dir == "/" ? std::string("/") : dir + "/") + name;
}

// A fresh name for a partial file beside the destination.
std::string random_partial_name() { return kPartialPrefix + random_file_tag(); }

// A partial file's name from a manifest: only one of our own siblings.
bool partial_name_ok(const std::string& name) {
  return name.size() > std::strlen(kPartialPrefix) && name.rfind(kPartialPrefix, 0) == 0 &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// What the planner and its workers share for one transfer.
struct ChunkedTransferState {
  std::atomic<std::uint64_t> next_chunk{0};
  std::atomic<std::int32_t> chunks_completed{
      0};  // moved by this run (the test variable counts these)
  std::atomic<std::uint64_t> chunks_finished{0};  // moved or found done: all of them on success
  std::uint64_t chunk_count = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t file_size = 0;
  std::atomic<bool> failed{false};
  std::atomic<std::int64_t> bytes_done{0};
  std::mutex error_lock;
  std::string first_error;
  std::atomic<int> connected{0};
  std::string connect_error;  // under error_lock

  void record_error(const std::string& message) {
    if (failed.exchange(true)) return;
    std::lock_guard<std::mutex> hold(error_lock);
    first_error = message;
  }
  std::string error() {
    std::lock_guard<std::mutex> hold(error_lock);
    return first_error;
  }
};

// One connection with its SFTP channel. The channel is shut down before the
// connection closes.
struct ChunkConnection {
  SshConnection connection;
  SftpChannel sftp;
  int timeout_ms = 30000;

  SshLink link() const { return connection.link(); }
  LIBSSH2_SESSION* session() const { return connection.session(); }

  bool open(const SshConfig& config, int timeout, std::string& err) {
    timeout_ms = timeout > 0 ? timeout : 30000;
    if (!connection.open(config, err, SshCancel())) return false;
    LIBSSH2_SFTP* s = nullptr;
    int rc = 0;
    ssh_block_step(
        link(),
        [&] {
          s = libssh2_sftp_init(connection.session());
          if (s) return 0;
          const int code = libssh2_session_last_errno(connection.session());
          return code != 0 ? code : LIBSSH2_ERROR_SFTP_PROTOCOL;
        },
        deadline(), {}, rc);
    if (!s) {
      err = "libssh2_sftp_init failed: " + ssh_last_error_text(connection.session());
      connection.close();
      return false;
    }
    sftp = SftpChannel(s, link(), timeout_ms);
    return true;
  }

  Clock::time_point deadline() const {
    return Clock::now() + std::chrono::milliseconds(timeout_ms);
  }

  // One SFTP call through the blocking step; its result, or an error code when
  // it timed out.
  int call(const SshStep& step) const {
    int rc = 0;
    const SshStepEnd end = ssh_block_step(link(), step, deadline(), {}, rc);
    return end == SshStepEnd::Returned ? rc : LIBSSH2_ERROR_TIMEOUT;
  }

  SftpHandle open_file(const std::string& path, unsigned long flags, long mode) const {
    LIBSSH2_SFTP_HANDLE* h = nullptr;
    call([&] {
      h = libssh2_sftp_open_ex(sftp.get(), path.data(), static_cast<unsigned>(path.size()), flags,
                               mode, LIBSSH2_SFTP_OPENFILE);
      if (h) return 0;
      return libssh2_session_last_errno(session()) == LIBSSH2_ERROR_EAGAIN ? LIBSSH2_ERROR_EAGAIN
                                                                           : -1;
    });
    return h ? SftpHandle(h, link(), timeout_ms) : SftpHandle();
  }

  bool stat(const std::string& path, LIBSSH2_SFTP_ATTRIBUTES& attrs,
            int how = LIBSSH2_SFTP_STAT) const {
    return call([&] {
             return libssh2_sftp_stat_ex(sftp.get(), path.data(),
                                         static_cast<unsigned>(path.size()), how, &attrs);
           }) == 0;
  }
  // The same for the path itself when it is a link.
  bool lstat(const std::string& path, LIBSSH2_SFTP_ATTRIBUTES& attrs) const {
    return stat(path, attrs, LIBSSH2_SFTP_LSTAT);
  }

  void close() {
    sftp.reset();
    connection.close();
  }
};

// How long a given-up transfer waits for its connections to end on their own
// before they are cut.
constexpr std::chrono::milliseconds kGivenUpGrace{1000};

int chunk_fail_after() {
  const char* v = std::getenv("KORVEL_CHUNK_FAIL_AFTER");
  if (!v) return -1;
  return static_cast<int>(std::strtol(v, nullptr, 10));
}

// Everything one transfer's workers share.
struct ChunkedRun {
  const SshConfig& config;
  const ChunkedTransferOptions& options;
  ChunkedTransferState state;
  ResumeManifest manifest;
  std::unique_ptr<SpeedLimiter> limiter;
  int fail_after = -1;

  ChunkedRun(const SshConfig& c, const ChunkedTransferOptions& o) : config(c), options(o) {
    if (o.speed_limit > 0)
      limiter = std::make_unique<SpeedLimiter>(o.speed_limit,
                                               o.clock ? *o.clock : steady_transfer_clock());
  }

  std::uint64_t chunk_size() const {
    return options.chunk_size > 0 ? std::min(options.chunk_size, kMaxChunkSize) : kMinChunkSize;
  }

  // True to go on; a cancel is recorded as the transfer's error.
  bool check_cancel() {
    if (options.cancel && options.cancel()) {
      state.record_error("cancelled");
      return false;
    }
    return true;
  }

  // After `n` more bytes of a chunk: keeps the speed limit. A cancel during
  // the wait stops the transfer.
  void throttle(std::int64_t n) {
    if (!limiter) return;
    limiter->account(n, [this] { return state.failed.load() || !check_cancel(); });
  }

  // A chunk is done (moved, or already done by an earlier attempt).
  void chunk_finished(std::uint64_t length) {
    state.chunks_finished.fetch_add(1);
    const std::int64_t done = state.bytes_done.fetch_add(static_cast<std::int64_t>(length)) +
                              static_cast<std::int64_t>(length);
    if (options.progress) options.progress(done, static_cast<std::int64_t>(state.file_size));
  }

  // After a chunk moved by this run: the simulated interruption.
  bool count_moved() {
    if (fail_after < 0) return true;
    const int c = state.chunks_completed.fetch_add(1) + 1;
    if (c >= fail_after) {
      state.record_error("simulated interruption after " + std::to_string(fail_after) + " chunks");
      return false;
    }
    return true;
  }

  // A worker claims a stretch of consecutive chunks at a time and moves the
  // ones not yet done with one seek each, so that the requests libssh2 keeps
  // in flight run on across the chunk boundaries inside it instead of
  // draining at every chunk (which costs a round trip per chunk).
  struct Stretch {
    std::uint64_t first = 0;  // index of its first chunk
    std::uint64_t count = 0;  // chunks in it
    std::uint64_t offset = 0;  // byte offset of its first chunk
    std::uint64_t length = 0;  // bytes in it
  };
  // Called by a mover as chunk `first + c` of its stretch is complete; false
  // stops the mover (the reason is recorded already).
  using ChunkDone = std::function<bool(std::uint64_t c)>;
  using StretchMover = std::function<bool(const Stretch& stretch, const ChunkDone& chunk_done)>;
  using WorkerBody = std::function<void(ChunkConnection& conn)>;

  std::uint64_t chunk_length(std::uint64_t index) const {
    return std::min(state.file_size - index * state.chunk_size, state.chunk_size);
  }

  // Chunks per claim: up to 4 MiB of them, while every worker still gets
  // several claims.
  std::uint64_t stretch_chunks() const {
    const std::uint64_t by_size = std::max<std::uint64_t>(1, (4u << 20) / state.chunk_size);
    const std::uint64_t workers = static_cast<std::uint64_t>(std::max(options.connections, 1));
    const std::uint64_t by_count = std::max<std::uint64_t>(1, state.chunk_count / (workers * 2));
    return std::min(by_size, by_count);
  }

  // The chunk loop of one worker: claims stretches until none is left or the
  // transfer stops. The cancel test is asked before every chunk.
  void claim_chunks(const StretchMover& move) {
    const std::uint64_t k = stretch_chunks();
    for (std::uint64_t first = state.next_chunk.fetch_add(k); first < state.chunk_count;
         first = state.next_chunk.fetch_add(k)) {
      const std::uint64_t end = std::min(first + k, state.chunk_count);
      for (std::uint64_t i = first; i < end;) {
        if (state.failed || !check_cancel()) return;
        if (manifest.is_done(i)) {
          chunk_finished(chunk_length(i));
          ++i;
          continue;
        }
        std::uint64_t j = i + 1;
        while (j < end && !manifest.is_done(j)) ++j;
        Stretch stretch;
        stretch.first = i;
        stretch.count = j - i;
        stretch.offset = i * state.chunk_size;
        stretch.length = std::min(state.file_size, j * state.chunk_size) - stretch.offset;
        const ChunkDone done = [&](std::uint64_t c) {
          const std::uint64_t index = stretch.first + c;
          manifest.mark_done(index);
          chunk_finished(chunk_length(index));
          if (!count_moved()) return false;
          return c + 1 >= stretch.count || (!state.failed && check_cancel());
        };
        if (!move(stretch, done)) return;
        i = j;
      }
    }
  }

  // Starts the workers, each with its own connection, and joins them. A
  // worker that cannot connect (a server's MaxStartups may refuse some) leaves
  // the chunks to the others; only when none connects is that the error.
  void run_workers(const WorkerBody& body) {
    fail_after = chunk_fail_after();
    const std::uint64_t n = std::min<std::uint64_t>(
        state.chunk_count, static_cast<std::uint64_t>(std::max(options.connections, 0)));
    // The sockets of the workers' open connections, for the cut below; a
    // worker takes its own out before it closes it.
    std::mutex open_lock;
    std::vector<int> open_sockets;
    std::atomic<std::size_t> finished{0};
    std::vector<std::thread> workers;
    for (std::uint64_t i = 0; i < n; ++i) {
      workers.emplace_back([this, &body, &open_lock, &open_sockets, &finished] {
        struct Finished {
          std::atomic<std::size_t>& count;
          ~Finished() { count.fetch_add(1); }
        } finish{finished};
        ChunkConnection conn;
        std::string err;
        if (!conn.open(config, options.timeout_ms, err)) {
          std::lock_guard<std::mutex> hold(state.error_lock);
          if (state.connect_error.empty()) state.connect_error = err;
          return;
        }
        const int socket = conn.link().socket;
        {
          std::lock_guard<std::mutex> hold(open_lock);
          open_sockets.push_back(socket);
        }
        state.connected.fetch_add(1);
        body(conn);
        {
          std::lock_guard<std::mutex> hold(open_lock);
          std::erase(open_sockets, socket);
        }
        conn.close();
      });
    }
    cut_when_given_up(workers.size(), finished, open_lock, open_sockets);
    for (auto& t : workers) t.join();
    if (n > 0 && state.connected == 0) state.record_error(state.connect_error);
  }

  // A worker waits inside libssh2 for as long as a silent server keeps it
  // there (the whole time-out, more than once on the way out): once the
  // transfer has been given up for a moment, its connections are cut, which
  // ends every such wait at once. The moment lets a server that answers see
  // the transfer end in order. Returns when the workers are done.
  void cut_when_given_up(std::size_t workers, const std::atomic<std::size_t>& finished,
                         std::mutex& open_lock, const std::vector<int>& open_sockets) {
    if (workers == 0 || !options.given_up) return;
    using std::chrono::steady_clock;
    std::optional<steady_clock::time_point> since;
    for (;;) {
      if (finished.load() >= workers) return;
      {
        std::lock_guard<std::mutex> hold(open_lock);
        if (since && steady_clock::now() - *since >= kGivenUpGrace) {
          for (int s : open_sockets) ::shutdown(s, SHUT_RDWR);
          return;
        }
      }
      if (!since && options.given_up()) since = steady_clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // What moves one stretch between the two open files.
  using FileMover = bool (*)(ChunkedRun& run, const ChunkConnection& conn, LIBSSH2_SFTP_HANDLE* h,
                             int fd, char* buffer, const Stretch& stretch,
                             const ChunkDone& chunk_done);

  // Asked by each worker after its last stretch: false when the source has
  // changed since the transfer began (the reason is recorded already).
  using SourceCheck =
      std::function<bool(const ChunkConnection& conn, LIBSSH2_SFTP_HANDLE* h, int fd)>;

  // run_workers with each worker's own remote handle and local descriptor
  // (neither created here: the planner made both files). The chunks are read
  // at different times, so a source written to meanwhile would give a copy
  // made of two versions; `unchanged` is asked after the last read of every
  // worker, which the last one to finish makes after every chunk was read.
  void run_file_workers(const std::string& remote, unsigned long remote_flags,
                        const std::string& local, int local_flags, FileMover move,
                        const SourceCheck& unchanged) {
    run_workers([&](ChunkConnection& conn) {
      SftpHandle remote_file = conn.open_file(remote, remote_flags, 0644);
      const int fd = remote_file ? open_utf8_path(local, local_flags, 0) : -1;
      if (!remote_file || fd < 0) {
        state.record_error(remote_file ? "local open failed" : "remote open failed");
        return;
      }
      std::vector<char> buffer(stretch_chunks() * state.chunk_size);
      claim_chunks([&](const Stretch& stretch, const ChunkDone& chunk_done) {
        return move(*this, conn, remote_file.get(), fd, buffer.data(), stretch, chunk_done);
      });
      if (!state.failed) unchanged(conn, remote_file.get(), fd);
      ::close(fd);
    });
  }

  // The outcome after the workers: true only when every chunk is there.
  bool complete(std::string& err) {
    if (state.failed) {
      err = state.error();
      return false;
    }
    if (state.chunks_finished != state.chunk_count) {
      err = "transfer incomplete: " + std::to_string(state.chunks_finished.load()) + " of " +
            std::to_string(state.chunk_count) + " chunks";
      return false;
    }
    return true;
  }

  void set_size(std::uint64_t size) {
    state.file_size = size;
    state.chunk_size = chunk_size();
    state.chunk_count = (size + state.chunk_size - 1) / state.chunk_size;
  }

  ResumeManifestKey key() const {
    return ResumeManifestKey{state.file_size, static_cast<std::uint32_t>(state.chunk_size),
                             state.chunk_count};
  }
};

std::string transfer_text(const char* direction, const std::string& connection,
                          const std::string& remote, const std::string& local) {
  return std::string(direction) + "\n" + connection + "\n" + remote + "\n" + local;
}

std::string transfer_text(const char* direction, const SshConfig& config, const std::string& remote,
                          const std::string& local) {
  return transfer_text(direction, transfer_connection_key(config), remote, local);
}

// Moves a stretch through repeated SFTP reads or writes from its offset;
// `call` moves what it can from `done` bytes in and gives the count or a
// libssh2 error; `moved` hears of every advance and may stop the stretch by
// answering false. A failure records "<failure> at offset <chunk offset>".
bool move_stretch(ChunkedRun& run, const ChunkConnection& conn, LIBSSH2_SFTP_HANDLE* h,
                  const ChunkedRun::Stretch& stretch, const char* failure,
                  const std::function<ssize_t(std::uint64_t done)>& call,
                  const std::function<bool(std::uint64_t done)>& moved) {
  libssh2_sftp_seek64(h, stretch.offset);
  std::uint64_t done = 0;
  while (done < stretch.length && !run.state.failed) {
    ssize_t n = 0;
    const int rc = conn.call([&] {
      n = call(done);
      return n < 0 ? static_cast<int>(n) : 0;
    });
    if (rc != 0 || n <= 0) break;
    done += static_cast<std::uint64_t>(n);
    run.throttle(n);
    if (!moved(done)) return false;
  }
  if (done == stretch.length) return true;
  const std::uint64_t at = stretch.offset + done / run.state.chunk_size * run.state.chunk_size;
  run.state.record_error(std::string(failure) + " at offset " + std::to_string(at));
  return false;
}

// Reports each chunk of a stretch whose last byte has been moved; false when
// the transfer is to stop.
struct ChunkBoundaries {
  const ChunkedRun& run;
  const ChunkedRun::Stretch& stretch;
  std::uint64_t reported = 0;  // chunks of the stretch reported so far

  // Calls `complete(c)` for every chunk c that `done` bytes now cover.
  bool advance(std::uint64_t done, const std::function<bool(std::uint64_t c)>& complete) {
    while (reported < stretch.count &&
           done >= std::min(stretch.length, (reported + 1) * run.state.chunk_size)) {
      if (!complete(reported++)) return false;
    }
    return true;
  }
};

// Reads a stretch from the remote file into `buffer` and writes each chunk to
// the local file at its offset as soon as it is complete.
bool download_stretch(ChunkedRun& run, const ChunkConnection& conn, LIBSSH2_SFTP_HANDLE* h, int out,
                      char* buffer, const ChunkedRun::Stretch& stretch,
                      const ChunkedRun::ChunkDone& chunk_done) {
  ChunkBoundaries bounds{run, stretch};
  return move_stretch(
      run, conn, h, stretch, "sftp read short/error",
      [&](std::uint64_t got) {
        // libssh2 keeps four times the size asked for in read requests ahead
        // of the position; asking for a quarter of what is left keeps those
        // requests inside this stretch instead of fetching chunks that belong
        // to other workers, only to throw them away at the next seek.
        const std::size_t ask =
            static_cast<std::size_t>(std::max<std::uint64_t>((stretch.length - got) / 4, 1));
        return libssh2_sftp_read(h, buffer + got, ask);
      },
      [&](std::uint64_t done) {
        return bounds.advance(done, [&](std::uint64_t c) {
          const std::uint64_t at = c * run.state.chunk_size;
          const std::uint64_t len = std::min(stretch.length - at, run.state.chunk_size);
          if (!pwrite_all_at(out, buffer + at, len,
                             static_cast<std::int64_t>(stretch.offset + at))) {
            run.state.record_error("local pwrite failed at offset " +
                                   std::to_string(stretch.offset + at));
            return false;
          }
          return chunk_done(c);
        });
      });
}

// Reads a stretch from the local file into `buffer` and writes it to the
// remote file; a chunk is complete once the server has acknowledged it.
bool upload_stretch(ChunkedRun& run, const ChunkConnection& conn, LIBSSH2_SFTP_HANDLE* h, int in,
                    char* buffer, const ChunkedRun::Stretch& stretch,
                    const ChunkedRun::ChunkDone& chunk_done) {
  std::uint64_t got = 0;
  while (got < stretch.length) {
    const std::int64_t n = pread_at(in, buffer + got, stretch.length - got,
                                    static_cast<std::int64_t>(stretch.offset + got));
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  if (got != stretch.length) {
    const std::uint64_t at = stretch.offset + got / run.state.chunk_size * run.state.chunk_size;
    run.state.record_error("local pread short/error at offset " + std::to_string(at));
    return false;
  }
  ChunkBoundaries bounds{run, stretch};
  return move_stretch(
      run, conn, h, stretch, "sftp write failed",
      [&](std::uint64_t sent) {
        return libssh2_sftp_write(h, buffer + sent,
                                  static_cast<std::size_t>(stretch.length - sent));
      },
      [&](std::uint64_t done) { return bounds.advance(done, chunk_done); });
}

// The partial download a manifest names is trusted only when it is the very
// file the last attempt left: the user's own (in a folder others may write
// to, another user can leave a file of that name, length and time, and the
// download would become that user's file), full length and the recorded time.
bool partial_download_ok(const std::string& local, const ResumeManifest& m, std::uint64_t size) {
  const ResumeIdentity& id = m.stored();
  if (!partial_name_ok(id.partial_name)) return false;
  struct stat st {};
  if (::lstat(sibling(local, id.partial_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid())
    return false;
  return static_cast<std::uint64_t>(st.st_size) == size && id.partial_size == st.st_size &&
         id.partial_mtime == mtime_ns(st);
}

void remove_partial(const std::string& local, const std::string& name) {
  if (!partial_name_ok(name)) return;
  const std::string path = sibling(local, name);
  struct stat st {};
  // Another user's file of that name is not ours to remove.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
    ::unlink(path.c_str());
}

// Mode of a new local file: what a plain create makes, never wider than the
// remote file (a 0600 key stays 0600).
mode_t local_mode(const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
  mode_t mode = 0666 & ~static_cast<mode_t>(current_umask());
  if (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)
    mode &= static_cast<mode_t>(attrs.permissions & 0777);
  return mode;
}

}  // namespace

namespace {

// Whether a manifest's transfer text is this transfer's. Without the
// connection (a record of an earlier version) its direction and both paths
// must still be this job's.
bool same_transfer_text(const std::string& recorded, const char* direction,
                        const std::string& connection, const std::string& remote,
                        const std::string& local) {
  if (!connection.empty()) return recorded == transfer_text(direction, connection, remote, local);
  const std::string head = std::string(direction) + "\n";
  const std::string tail = "\n" + remote + "\n" + local;
  return recorded.size() >= head.size() + tail.size() && recorded.rfind(head, 0) == 0 &&
         recorded.compare(recorded.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool read_resume_progress(bool upload, const std::string& source, const std::string& destination,
                          const std::string& connection, ResumeProgress& out) {
  const std::string& local = upload ? source : destination;
  const std::string& remote = upload ? destination : source;
  ResumeManifestKey key;
  std::vector<std::uint8_t> flags;
  ResumeIdentity id;
  if (!peek_resume_manifest(resume_manifest_path(local), key, flags, id)) return false;
  if (!same_transfer_text(id.transfer, upload ? "upload" : "download", connection, remote, local))
    return false;
  struct stat st {};
  if (upload) {
    // The chunks marked done are of this version of the file only.
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != key.file_size || mtime_ns(st) != id.source_mtime)
      return false;
  } else {
    // Only the very partial file the last attempt left is gone on with.
    if (!partial_name_ok(id.partial_name) ||
        ::lstat(sibling(local, id.partial_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || static_cast<std::uint64_t>(st.st_size) != key.file_size ||
        id.partial_size != st.st_size || id.partial_mtime != mtime_ns(st))
      return false;
  }
  std::uint64_t done = 0;
  for (std::uint64_t i = 0; i < flags.size(); ++i)
    if (flags[i] != 0)
      done += std::min<std::uint64_t>(key.chunk_size, key.file_size - i * key.chunk_size);
  out.done = static_cast<std::int64_t>(done);
  out.total = static_cast<std::int64_t>(key.file_size);
  return true;
}

bool chunked_download(const SshConfig& config, const std::string& remote, const std::string& local,
                      const ChunkedTransferOptions& options, std::string& err) {
  ChunkedRun run(config, options);
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  {
    ChunkConnection planner;
    if (!planner.open(config, options.timeout_ms, err)) return false;
    if (!planner.stat(remote, attrs)) {
      err = "remote stat failed for " + remote;
      return false;
    }
  }
  if ((attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (attrs.permissions & 0xF000u) != 0 &&
      (attrs.permissions & 0xF000u) != 0x8000u) {
    err = "Not a regular file: " + remote;
    return false;
  }
  run.set_size(attrs.filesize);
  const std::string manifest_path = resume_manifest_path(local);
  ResumeIdentity identity;
  identity.transfer = transfer_text("download", config, remote, local);
  // Without the remote time a changed source cannot be told apart: no resume.
  identity.source_mtime =
      (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) ? static_cast<std::int64_t>(attrs.mtime) : -1;
  const bool keep_manifest = options.resume && run.state.chunk_count > 0;

  std::string partial_name;
  bool resumed = false;
  // Read even when this attempt keeps no manifest: what an earlier attempt
  // left is either continued or cleared away.
  const bool loaded = run.manifest.load(manifest_path, run.key(), identity);
  // Another download to the same place is under way: its parts are its own,
  // and this one goes without a manifest.
  const bool busy = run.manifest.busy();
  if (keep_manifest && identity.source_mtime >= 0 && loaded &&
      partial_download_ok(local, run.manifest, run.state.file_size)) {
    resumed = true;
    partial_name = run.manifest.stored().partial_name;
    // Until this attempt ends the partial file is in flux.
    run.manifest.record_partial(-1, -1);
  } else if (!busy) {
    // A partial file left by an attempt that cannot be continued is of no use.
    remove_partial(local, run.manifest.stored().partial_name);
    run.manifest.discard();
    if (!keep_manifest) ::unlink(manifest_path.c_str());
  }
  if (!resumed) {
    std::string temp = sibling(local, kPartialTemplate);
    const int fd = platform::parent_dir(local).empty() ? -1 : ::mkstemp(temp.data());
    if (fd < 0) {
      err = "cannot create local file: " + local;
      return false;
    }
    ::fchmod(fd, local_mode(attrs));
    const bool sized =
        attrs.filesize == 0 || ::ftruncate(fd, static_cast<off_t>(attrs.filesize)) == 0;
    ::close(fd);
    if (!sized) {
      ::unlink(temp.c_str());
      err = "ftruncate failed: " + local;
      return false;
    }
    partial_name = temp.substr(temp.rfind('/') + 1);
    identity.partial_name = partial_name;
    if (keep_manifest && !busy && !run.manifest.create(manifest_path, run.key(), identity, err)) {
      ::unlink(temp.c_str());
      return false;
    }
  }
  const std::string partial = sibling(local, partial_name);

  run.run_file_workers(
      remote, LIBSSH2_FXF_READ, partial, O_WRONLY | O_NOFOLLOW, download_stretch,
      [&](const ChunkConnection& conn, LIBSSH2_SFTP_HANDLE* h, int) {
        LIBSSH2_SFTP_ATTRIBUTES now{};
        if (conn.call([&] { return libssh2_sftp_fstat_ex(h, &now, 0); }) != 0) return true;
        // A file that grew is taken to have been appended to (a log being
        // written): what was there when the copy began is a whole copy.
        // Without a time to compare only the size tells a change.
        if (now.filesize > attrs.filesize ||
            (now.filesize == attrs.filesize &&
             (!(attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) || now.mtime == attrs.mtime)))
          return true;
        run.state.record_error("remote file changed during download: " + remote);
        return false;
      });

  if (!run.complete(err)) {
    if (run.manifest.active()) {
      // The chunks marked done must be on disk before the partial file is
      // recorded as the one to resume onto.
      const int fd = open_utf8_path(partial, O_RDONLY | O_NOFOLLOW, 0);
      struct stat st {};
      if (fd >= 0 && ::fsync(fd) == 0 && ::fstat(fd, &st) == 0)
        run.manifest.record_partial(st.st_size, mtime_ns(st));
      if (fd >= 0) ::close(fd);
    } else {
      ::unlink(partial.c_str());
    }
    return false;
  }
  const int fd = open_utf8_path(partial, O_RDONLY | O_NOFOLLOW, 0);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced || ::rename(partial.c_str(), local.c_str()) != 0) {
    err = "Cannot create local file: " + local + " (" + std::strerror(errno) + ")";
    if (!run.manifest.active()) ::unlink(partial.c_str());
    return false;
  }
  platform::sync_dir(platform::parent_dir(local));
  run.manifest.finish();
  return true;
}

bool chunked_upload(const SshConfig& config, const std::string& local, const std::string& remote,
                    const ChunkedTransferOptions& options, std::string& err) {
  ChunkedRun run(config, options);
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) {
    err = "cannot stat local file: " + local;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = "Not a regular file: " + local;
    return false;
  }
  run.set_size(static_cast<std::uint64_t>(st.st_size));
  const std::string manifest_path = resume_manifest_path(local);
  ResumeIdentity identity;
  identity.transfer = transfer_text("upload", config, remote, local);
  identity.source_mtime = mtime_ns(st);
  const bool keep_manifest = options.resume && run.state.chunk_count > 0;

  bool resumed = false;
  // Over an existing file the chunks go to a hidden sibling that takes its
  // place only once complete (and is what a resume goes on with), so a failed
  // upload leaves the old file as it was. The old file's permissions and
  // whether it is there at all are read at the start of every attempt.
  std::string partial_name, stale;
  LIBSSH2_SFTP_ATTRIBUTES old{};
  bool replacing = false;
  // When this attempt began, by the server's clock: a sibling written to
  // since is no leftover. 0 while unknown.
  std::uint64_t started = 0;
  UploadInFlight writing;
  // With resuming off for this attempt, the manifest an earlier attempt of
  // this transfer left, held until this one has put the whole file in place:
  // should it fail, the earlier partial file can still be gone on with.
  ResumeManifest earlier;
  std::string superseded;  // that attempt's remote partial file
  {
    ChunkConnection planner;
    // Read even when this attempt keeps no manifest: what an earlier attempt
    // of this transfer left is either gone on with or cleared away.
    ResumeManifest& found = keep_manifest ? run.manifest : earlier;
    const bool loaded = found.load(manifest_path, run.key(), identity);
    // Another upload of the same file is under way: its parts are its own.
    const bool busy = found.busy();
    const ResumeIdentity stored = found.stored();
    const bool named = stored.partial_name.empty() || partial_name_ok(stored.partial_name);
    if (keep_manifest && loaded) {
      // The remote partial file must be the one the last attempt left.
      LIBSSH2_SFTP_ATTRIBUTES attrs{};
      if (named && planner.open(config, options.timeout_ms, err) &&
          planner.stat(stored.partial_name.empty() ? remote : sibling(remote, stored.partial_name),
                       attrs) &&
          (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) && stored.partial_size >= 0 &&
          static_cast<std::int64_t>(attrs.filesize) == stored.partial_size &&
          static_cast<std::int64_t>(attrs.mtime) == stored.partial_mtime) {
        resumed = true;
        partial_name = stored.partial_name;
        started = static_cast<std::uint64_t>(stored.partial_mtime);
        run.manifest.record_partial(-1, -1);
      }
      err.clear();
    }
    if (!resumed && !busy) {
      // A hidden partial file of this very transfer that cannot be gone on
      // with (the source changed, resuming is off, the partial file was
      // touched) is of no use. One of another transfer lies beside another
      // remote file, which is not this attempt's to clear.
      const bool ours = stored.transfer == identity.transfer;
      const std::string left = ours && !stored.partial_name.empty() && named
                                   ? sibling(remote, stored.partial_name)
                                   : std::string();
      if (loaded && !keep_manifest) {
        superseded = left;
      } else {
        stale = left;
        found.discard();
        if (ours && !keep_manifest) ::unlink(manifest_path.c_str());
      }
    }
    if (!planner.connection.is_open() && !planner.open(config, options.timeout_ms, err))
      return false;
    if (!stale.empty())
      planner.call([&] {
        return libssh2_sftp_unlink_ex(planner.sftp.get(), stale.data(),
                                      static_cast<unsigned>(stale.size()));
      });
    replacing = planner.lstat(remote, old) && (old.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) &&
                sftp_mode_is_regular(static_cast<std::uint32_t>(old.permissions));
    if (!resumed) {
      // A source folder the program cannot write to only costs the resume;
      // so does another upload of the same file under way.
      const bool with_manifest = keep_manifest && !busy;
      bool recorded = false;
      SftpHandle h;
      if (replacing) {
        // A partial file that a manifest records is named ".part-<tag>" and
        // found again through the manifest; one that none records bears the
        // file's own name, so that a later upload of the file knows it for a
        // leftover once a lost connection has left it behind.
        if (with_manifest) {
          partial_name = random_partial_name();
          identity.partial_name = partial_name;
          std::string ignored;
          recorded = run.manifest.create(manifest_path, run.key(), identity, ignored);
        }
        if (!recorded) {
          const std::string temp = hidden_upload_sibling(remote);
          partial_name = temp.substr(temp.rfind('/') + 1);
        }
        writing.reset(upload_sibling_path(remote, partial_name));
        h = planner.open_file(sibling(remote, partial_name),
                              LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, 0600);
        // A folder the user may not write to, holding a file they may: that
        // file is written in place, the only way there is.
        if (!h && libssh2_sftp_last_error(planner.sftp.get()) != LIBSSH2_FX_PERMISSION_DENIED) {
          err = "remote open failed: " + ssh_last_error_text(planner.session());
          run.manifest.discard();
          return false;
        }
        if (!h) {
          partial_name.clear();
          writing.reset();
        } else {
          LIBSSH2_SFTP_ATTRIBUTES made{};
          if (planner.call([&] { return libssh2_sftp_fstat_ex(h.get(), &made, 0); }) == 0 &&
              (made.flags & LIBSSH2_SFTP_ATTR_ACMODTIME))
            started = made.mtime;
        }
      }
      // Never wider than the source (0600 stays 0600).
      if (!h)
        h = planner.open_file(remote, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC,
                              static_cast<long>(0644 & (st.st_mode & 0777)));
      if (!h) {
        err = "remote open (truncate) failed: " + ssh_last_error_text(planner.session());
        run.manifest.discard();
        return false;
      }
      h.reset();
      if (with_manifest && (!replacing || (recorded && partial_name.empty()))) {
        identity.partial_name = partial_name;
        std::string ignored;
        run.manifest.create(manifest_path, run.key(), identity, ignored);
      }
    }
  }
  const std::string target = partial_name.empty() ? remote : sibling(remote, partial_name);

  run.run_file_workers(target, LIBSSH2_FXF_WRITE, local, O_RDONLY, upload_stretch,
                       [&](const ChunkConnection&, LIBSSH2_SFTP_HANDLE*, int fd) {
                         struct stat now {};
                         // Grown: appended to, as in the download above.
                         if (::fstat(fd, &now) != 0 || now.st_size > st.st_size ||
                             (now.st_size == st.st_size && mtime_ns(now) == mtime_ns(st)))
                           return true;
                         run.state.record_error("local file changed during upload: " + local);
                         return false;
                       });

  const bool complete = run.complete(err);
  // Written in place (a new file): only a failure with a manifest, or what an
  // earlier attempt left, has more to do.
  if (partial_name.empty() && (complete ? superseded.empty() : !run.manifest.active())) {
    if (complete) {
      run.manifest.finish();
      earlier.discard();
    }
    return complete;
  }
  ChunkConnection after;
  std::string ignored;
  const bool connected = after.open(config, options.timeout_ms, ignored);
  const auto call = [&](const ssh::SshStep& step) { return after.call(step) == 0; };
  if (!complete) {
    if (run.manifest.active()) {
      // Record the remote partial file as it is now, so that the next attempt
      // resumes only onto this very file.
      LIBSSH2_SFTP_ATTRIBUTES attrs{};
      if (connected && after.stat(target, attrs) && (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME))
        run.manifest.record_partial(static_cast<std::int64_t>(attrs.filesize),
                                    static_cast<std::int64_t>(attrs.mtime));
    } else if (connected) {
      call([&] {
        return libssh2_sftp_unlink_ex(after.sftp.get(), target.data(),
                                      static_cast<unsigned>(target.size()));
      });
    }
    return false;
  }
  if (!partial_name.empty()) {
    if (!connected) {
      err = "cannot replace remote file: " + remote + " (" + ignored + ")";
      return false;
    }
    // The new file keeps the old one's permissions (a new file's when the old
    // one went meanwhile); where the server refuses it stays private (0600).
    LIBSSH2_SFTP_ATTRIBUTES keep{};
    keep.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    keep.permissions = replacing ? old.permissions & 07777 : 0644 & (st.st_mode & 0777);
    call([&] {
      return libssh2_sftp_stat_ex(after.sftp.get(), target.data(),
                                  static_cast<unsigned>(target.size()), LIBSSH2_SFTP_SETSTAT,
                                  &keep);
    });
    switch (replace_remote_file(after.sftp.get(), target, remote, call)) {
      case ReplaceOutcome::Replaced: {
        ReplacedUploads replaced;
        replaced.started = started;
        replaced.add(remote);
        remove_upload_leftovers(after.session(), after.sftp.get(), replaced, call);
        break;
      }
      case ReplaceOutcome::Failed:
        err = "cannot replace remote file: " + remote;
        run.manifest.discard();
        return false;
      case ReplaceOutcome::KeptTemp:
        err = "upload kept as " + target + ": cannot rename it to " + remote;
        run.manifest.discard();
        return false;
    }
  }
  // What an earlier attempt left to resume from is of no use once the whole
  // file is in place.
  if (!superseded.empty() && connected)
    call([&] {
      return libssh2_sftp_unlink_ex(after.sftp.get(), superseded.data(),
                                    static_cast<unsigned>(superseded.size()));
    });
  run.manifest.finish();
  earlier.discard();
  return true;
}

}  // namespace korvel::files
