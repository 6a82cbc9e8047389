#pragma once
// The background queue of SFTP transfers. The window puts uploads and
// downloads of files and whole folders on it, each with the core::SshConfig of the
// pane's SFTP channel, and goes on at once; eight worker threads started by the
// constructor run the jobs, at most `max_concurrent` at a time. Each worker
// keeps its SFTP connection open between jobs and reuses it for the next job
// to the same machine as the same identity (transfer_connection_key); a
// connection whose job failed is dropped. Files of 10 MiB and more go in
// parallel chunks over `chunk_connections` connections with a resume manifest
// (chunked_transfer.h); folders, smaller files and files whose size cannot be
// read go over the worker's one connection.
//
// Threads: every operation may be called from any thread and takes the
// queue's lock; the engine calls of Pause, Resume and Cancel are made under it.
// Workers release the lock while they connect and transfer, so commands and
// snapshots are answered meanwhile.
//
// Errors left in a job (besides the engine's and the chunked transfer's):
//   "主机未连接，无法恢复传输 — 连接 <user>@<host> 后点重试" (a restored job
//   whose host has no connected tab; the text is Chinese in every language).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core/ssh_config.h"
#include "app/core/transfer_records.h"
#include "files/sftp_transfer.h"
#include "files/sftp_types.h"

namespace korvel::files {

class SftpEngine;

enum class TransferState : std::int32_t {
  Queued = 0,
  Running = 1,
  Paused = 2,  // a running job stays with its worker, a queued one waits
  Done = 3,
  Failed = 4,
  Cancelled = 5,
};

inline bool transfer_finished(TransferState s) {
  return s == TransferState::Done || s == TransferState::Failed || s == TransferState::Cancelled;
}

enum class TransferCommandType : std::int32_t {
  Pause = 1,
  Resume = 2,
  Cancel = 3,
  Remove = 4,
  Retry = 5,
  ClearFinished = 6,
  PauseAll = 7,
  ResumeAll = 8,
  RetryAll = 9,  // every failed job
};

struct TransferCommand {
  TransferCommandType type = TransferCommandType::Pause;
  std::uint64_t job_id = 0;  // ignored by the commands on all jobs
};

// The copy of a job that the window reads.
struct TransferJobView {
  std::uint64_t id = 0;  // from 1 upwards in order of creation
  std::string label;
  std::string source;
  std::string destination;
  TransferDirection direction = TransferDirection::Upload;
  bool is_dir = false;
  std::int64_t transferred = 0;
  std::int64_t total = 0;  // 0 until known
  double speed = 0;  // bytes per second as last reported
  TransferState state = TransferState::Queued;
  std::string error;
  std::int32_t file_index = 0;  // folders: the file being moved
  std::int32_t file_count = 0;  // folders: files in all
};

// One unfinished job for saving.
struct PendingTransfer {
  std::string host;
  std::int32_t port = 22;
  std::string user;
  TransferJobView job;
  // transfer_connection_key of the job's configuration; for a restored job
  // not yet run, the one its record gave (empty for a record without one).
  std::string connection;
};

// What the window's resolver answers for a restored job: the configuration of
// a connected tab to that host, port and user whose transfer_connection_key is
// `connection`, or false. Two saved hosts may share host, port and user and
// still reach other machines (through other jump hosts) or check other host
// keys. For a record of an earlier version (`connection` empty) it answers
// only when every such tab is connected the same way.
using TransferConfigResolver =
    std::function<bool(const std::string& host, int port, const std::string& user,
                       const std::string& connection, core::SshConfig& out)>;

class TransferQueue {
 public:
  // The control block of one job, shared with the worker that runs it.
  struct Ctl {
    std::atomic<bool> pause{false};
    std::atomic<bool> cancel{false};
    SftpEngine* engine = nullptr;  // the running worker's engine; under the queue's lock
  };

  // Starts the eight workers; a thread that cannot start throws std::system_error.
  TransferQueue();
  // stop(), then everything is released.
  ~TransferQueue();
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  std::uint64_t enqueue(const core::SshConfig& config, const std::string& source,
                        const std::string& destination, TransferDirection direction, bool is_dir,
                        const std::string& label);
  // A job saved at the last exit: Paused, and it needs a full configuration
  // from the resolver before it can run; `connection` is the record's
  // connection key, handed to the resolver.
  std::uint64_t enqueue_restored(const std::string& host, std::int32_t port,
                                 const std::string& user, const std::string& source,
                                 const std::string& destination, TransferDirection direction,
                                 bool is_dir, const std::string& label,
                                 const std::string& connection = {});
  void apply_command(const TransferCommand& command);
  void clear_finished();
  // Unknown ids are ignored; `total` is taken only when above 0.
  void update_progress(std::uint64_t id, std::int64_t transferred, std::int64_t total,
                       double speed);
  void set_max_concurrent(std::int32_t n);  // clamped to 1..8
  void set_chunk_connections(std::int32_t n);  // clamped to 1..8
  // How many times a failed job runs again by itself before it stays failed
  // (0..100; none at start). A cancelled job is never run again, and neither is
  // a restored job whose host has no connected tab.
  void set_retries(std::int32_t n);
  std::int32_t retries();
  void set_options(const TransferOptions& options);
  void set_config_resolver(TransferConfigResolver resolver);
  std::vector<TransferJobView> snapshot();
  // Queued, Running and Paused jobs, in queue order.
  std::vector<PendingTransfer> pending_jobs();
  // The server a job moves its file to or from: host, port and user of its
  // configuration. False for an id the queue does not hold.
  bool job_endpoint(std::uint64_t id, std::string& host, std::int32_t& port, std::string& user);
  // Cancels what runs and ends the workers; queued and paused jobs stay.
  // A second call does nothing.
  void stop();

  std::int32_t max_concurrent();
  std::int32_t chunk_connections();

  static constexpr int kWorkers = 8;

 private:
  struct Job : TransferJobView {
    core::SshConfig config;
    std::string key;  // transfer_connection_key of `config`; a restored job's recorded one
    std::shared_ptr<Ctl> ctl;
    bool attached = false;  // a worker holds the job
    bool needs_credentials = false;  // `config` holds only host, port and user
    std::int32_t automatic_runs = 0;  // runs again after a failure since the last start
  };
  struct Worker;

  // A job with a fresh id and control block, in no list yet.
  Job new_job(const std::string& source, const std::string& destination,
              TransferDirection direction, bool is_dir, const std::string& label);
  void worker_loop();
  // Runs one taken job on the worker; the error text is filled on failure.
  bool run_job(Worker& worker, const Job& job, std::string& error);
  // The part of run_job after the connection: moves the job's data.
  bool move_data(Worker& worker, const Job& job, std::string& error);
  Job* find(std::uint64_t id);
  // True when one job writes a place the other reads or writes: the same
  // local path, or the same remote path of one server; a folder counts with
  // everything inside it.
  static bool touches_what_other_writes(const Job& a, const Job& b);
  // The per-job part of a command; true when the job went back to Queued.
  bool apply_to(Job& job, TransferCommandType type);
  void wake_all() { wake_.notify_all(); }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Job> jobs_;
  std::atomic<std::uint64_t> next_id_{1};
  std::int32_t max_concurrent_ = 3;
  std::int32_t running_ = 0;
  TransferOptions options_;
  std::int32_t chunk_connections_ = 4;
  std::int32_t retries_ = 0;
  bool stopping_ = false;
  TransferConfigResolver config_resolver_;
  std::multiset<std::string> idle_keys_;  // connection keys of the waiting workers
  std::vector<std::thread> workers_;
};

// The saved form of the unfinished jobs (transfer_queue.tsv, app/core).
std::vector<core::SavedTransfer> saved_transfers(const std::vector<PendingTransfer>& pending);
// Re-creates saved jobs with enqueue_restored, in file order; their ids, in
// that order. Each job shows at once what an earlier attempt left for it to
// go on from (read_resume_progress), or for an upload the size of its file.
std::vector<std::uint64_t> restore_transfers(TransferQueue& queue,
                                             const std::vector<core::SavedTransfer>& saved);

}  // namespace korvel::files
