#pragma once
// The SFTP side of one SSH connection. `SftpEngine` is a blocking layer over
// libssh2's SFTP calls (listings, metadata operations and transfers); every
// operation opens its own SFTP channel and shuts it down before it returns.
// `SftpClient` owns the connection (socket and session) and one engine.
//
// One thread at a time runs operations on an engine; other threads may call
// cancel(), pause(), resume() and read state(), bytes_done and bytes_total.

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/ssh_config.h"
#include "files/sftp_channel.h"
#include "files/sftp_types.h"
#include "ssh/ssh_core.h"

namespace korvel::files {

struct TreeEntry;
struct ReplacedUploads;

// Text of an SFTP status code ("unknown SFTP status" for anything unknown).
std::string sftp_status_text(unsigned long code);

// True when KORVEL_XFER_TRACE is set (read once per process).
bool xfer_trace_enabled();

class SftpEngine {
 public:
  using Progress = std::function<void(std::int64_t done, std::int64_t total, double speed)>;
  using Completion = std::function<void(bool ok, const std::string& message)>;
  using FileProgress = std::function<void(int file_number, int file_count)>;

  SftpEngine() = default;
  ~SftpEngine();
  SftpEngine(const SftpEngine&) = delete;
  SftpEngine& operator=(const SftpEngine&) = delete;

  // Takes a connection; false with "Invalid session or socket" without one.
  bool attach(LIBSSH2_SESSION* session, int socket);
  // Forgets the connection (its owner closes it).
  void detach();
  bool attached() const { return session_ != nullptr; }

  std::string last_error() const;
  void clear_error();
  // True once a step of this connection went unanswered for its time-out (our
  // own limit or libssh2's); a new connection starts clear.
  bool timed_out() const { return timed_out_; }

  // Listings and metadata. A failed listing returns what was read before the
  // failure and leaves the reason in last_error(); one that passes the limits
  // of `limits` fails that way too.
  std::vector<SftpDirEntry> list_directory(const std::string& path);
  bool stat(const std::string& path, SftpDirEntry& out, bool follow_links);
  bool make_directory(const std::string& path);
  bool remove_directory(const std::string& path);
  bool remove_file(const std::string& path);
  bool rename(const std::string& from, const std::string& to);
  bool real_path(const std::string& path, std::string& out);
  bool chmod(const std::string& path, int mode);

  // Transfers. A download goes to a temporary sibling of the local file that
  // replaces it only once complete; a failed download leaves the old file alone.
  bool download_file(const std::string& remote, const std::string& local, const Progress& progress,
                     const Completion& completion);
  bool upload_file(const std::string& local, const std::string& remote, const Progress& progress,
                   const Completion& completion);
  bool download_directory(const std::string& remote, const std::string& local,
                          const Progress& progress, const Completion& completion);
  bool upload_directory(const std::string& local, const std::string& remote,
                        const Progress& progress, const Completion& completion);

  // Entries the last folder transfer left out, each "path: reason".
  std::vector<std::string> skipped_entries() const;

  void cancel();
  void pause();
  void resume();
  // The pause and cancel flags of the queued job this engine runs (null:
  // none). The transfer loops obey them besides pause() and cancel(), so a
  // command given before the transfer started (while connecting) is not lost.
  // They must outlive the transfers; the owner sets them between transfers.
  void set_job_flags(const std::atomic<bool>* pause, const std::atomic<bool>* cancel) {
    job_pause_ = pause;
    job_cancel_ = cancel;
  }
  // The running transfer has been asked to stop (by cancel() or the job).
  bool cancelled();
  // The running transfer is held (by pause() or the job).
  bool paused() const { return pause_requested_ || (job_pause_ && *job_pause_); }
  void set_file_progress_callback(FileProgress fn);
  void set_state(SftpEngineState s) { state_.store(s); }
  SftpEngineState state() const { return state_.load(); }

  // Read at the moment of use; the owner may change them between operations.
  TransferOptions options;
  ListingLimits limits;
  std::atomic<std::int64_t> bytes_total{0};
  std::atomic<std::int64_t> bytes_done{0};

 private:
  LIBSSH2_SESSION* session_ = nullptr;  // the owner's connection, borrowed
  int socket_ = -1;
  std::atomic<SftpEngineState> state_{SftpEngineState::Idle};
  std::atomic<bool> cancel_requested_{false};
  std::atomic<bool> pause_requested_{false};
  std::atomic<bool> timed_out_{false};
  const std::atomic<bool>* job_pause_ = nullptr;
  const std::atomic<bool>* job_cancel_ = nullptr;
  mutable std::mutex error_mutex_;
  std::string last_error_;
  std::vector<std::string> skipped_;
  FileProgress file_progress_;

  using SftpChannel = sftp_detail::SftpChannel;
  using SftpHandle = sftp_detail::SftpHandle;

  void set_error(const std::string& text);
  void add_skipped(const std::string& text);
  std::string skipped_notice() const;
  ssh::SshLink link() const { return ssh::SshLink{session_, socket_, nullptr}; }
  // Runs one SFTP call through the one blocking step on this connection, with
  // the deadline timeout() from now; `cancellable` lets a transfer's cancel end
  // the wait. `rc` gets the call's result when it returned.
  ssh::SshStepEnd block(const ssh::SshStep& step, int& rc, bool cancellable = false);
  // A read or write of a transfer through block(), which a cancel also ends:
  // `n` gets the call's count or error code.
  ssh::SshStepEnd block_transfer(const std::function<ssize_t()>& call, ssize_t& n);
  // A new SFTP channel; empty (with the reason in last_error()) on failure.
  SftpChannel open_sftp();
  void capture_error(LIBSSH2_SFTP* sftp);
  // Opens a remote file or folder; on failure empty, with the reason (or
  // `timeout_message`) in last_error().
  SftpHandle open_remote(LIBSSH2_SFTP* sftp, const std::string& path, unsigned long flags,
                         long mode, int open_type, const std::string& timeout_message);
  // libssh2's stat (links followed). With `record_error` a failure leaves its
  // reason in last_error().
  bool stat_remote(LIBSSH2_SFTP* sftp, const std::string& path, LIBSSH2_SFTP_ATTRIBUTES& attrs,
                   bool record_error);
  bool metadata_call(const std::string& path, bool guarded,
                     const std::function<int(LIBSSH2_SFTP*)>& call);
  int timeout() const { return options.timeout_ms > 0 ? options.timeout_ms : 30000; }
  bool begin_transfer(const Completion& completion);
  bool finish_transfer(bool ok, const Completion& completion, const std::string& notice = {});
  // The channel of a transfer; without one the transfer fails through `completion`.
  SftpChannel open_transfer_channel(const Completion& completion);
  void clear_skipped();
  using FileBody = std::function<bool(LIBSSH2_SFTP* sftp, const Progress& progress)>;
  bool transfer_single_file(const Progress& progress, const Completion& completion,
                            const FileBody& body);
  // False when the remote file behind `handle` has been written to since
  // `before` was read, other than by growing.
  bool source_unchanged(LIBSSH2_SFTP_HANDLE* handle, const LIBSSH2_SFTP_ATTRIBUTES& before);
  bool download_file_body(LIBSSH2_SFTP* sftp, const std::string& remote, const std::string& local,
                          const Progress& progress);
  // A file replaced through a hidden sibling is added to `replaced`, whose
  // start time the first such sibling sets.
  bool upload_file_body(LIBSSH2_SFTP* sftp, const std::string& local, const std::string& remote,
                        const Progress& progress, ReplacedUploads& replaced);
  // After a successful upload: what earlier uploads of the replaced files left.
  void clear_upload_leftovers(LIBSSH2_SFTP* sftp, const ReplacedUploads& replaced);
  bool ensure_remote_directory(LIBSSH2_SFTP* sftp, const std::string& path, unsigned mode);
  bool list_remote_tree(LIBSSH2_SFTP* sftp, const std::string& root, const std::string& relative,
                        int depth, std::vector<TreeEntry>& entries, WalkBudget& budget);
};

class SftpClient {
 public:
  SftpClient() = default;
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // Opens an authenticated connection. A client that is still connected closes
  // its old connection first. `cancel` (may be empty) can stop the attempt.
  bool connect(const core::SshConfig& config, std::string& err, const ssh::SshCancel& cancel = {});
  void disconnect();
  bool connected() const { return connection_.is_open(); }

  std::vector<SftpDirEntry> list_directory(const std::string& path) {
    return engine.list_directory(path);
  }
  bool make_directory(const std::string& path) { return engine.make_directory(path); }
  bool real_path(const std::string& path, std::string& out) { return engine.real_path(path, out); }
  bool remove_file(const std::string& path) { return engine.remove_file(path); }
  bool rename(const std::string& from, const std::string& to) { return engine.rename(from, to); }
  bool remove_directory(const std::string& path) { return engine.remove_directory(path); }
  bool stat(const std::string& path, SftpDirEntry& out) { return engine.stat(path, out, true); }
  bool chmod(const std::string& path, int mode) { return engine.chmod(path, mode); }

  // On failure err gets the message. A folder transfer that left entries out
  // succeeds and puts the notice of what it left out into err.
  bool download_file(const std::string& remote, const std::string& local,
                     const SftpEngine::Progress& progress, std::string& err);
  bool upload_file(const std::string& local, const std::string& remote,
                   const SftpEngine::Progress& progress, std::string& err);
  bool download_directory(const std::string& remote, const std::string& local,
                          const SftpEngine::Progress& progress, std::string& err);
  bool upload_directory(const std::string& local, const std::string& remote,
                        const SftpEngine::Progress& progress, std::string& err);

  int socket() const { return connection_.socket(); }
  LIBSSH2_SESSION* session() const { return connection_.session(); }

  SftpEngine engine;

 private:
  ssh::SshConnection connection_;
};

}  // namespace korvel::files
