#include "files/transfer_queue.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "files/chunked_transfer.h"
#include "files/connection_key.h"
#include "files/sftp_engine.h"

namespace korvel::files {

using core::SavedTransfer;
using core::SshConfig;

namespace {

std::int32_t clamp_count(std::int32_t n) { return n < 2 ? 1 : n > 8 ? 8 : n; }

std::string restore_refused_text(const std::string& user, const std::string& host) {
  return "主机未连接，无法恢复传输 — 连接 " + user + "@" + host + " 后点重试";
}

// The speed of a chunked transfer, sampled at most every 400 ms; several
// chunk workers report at once.
struct SpeedCalc {
  std::mutex mutex;
  std::chrono::steady_clock::time_point last_time = std::chrono::steady_clock::now();
  std::int64_t last_bytes = 0;
  double speed = 0;

  double sample(std::int64_t done) {
    std::lock_guard<std::mutex> hold(mutex);
    const auto now = std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_time).count();
    if (ms >= 400) {
      speed = static_cast<double>(done - last_bytes) * 1000.0 / static_cast<double>(ms);
      last_time = now;
      last_bytes = done;
    }
    return speed;
  }
};

// True when one path is the other or lies inside it (a folder and a file in it).
bool paths_overlap(const std::string& a, const std::string& b) {
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  if (shorter.empty() || longer.compare(0, shorter.size(), shorter) != 0) return false;
  return longer.size() == shorter.size() || shorter.back() == '/' || longer[shorter.size()] == '/';
}

// Cuts a connection a second after its job was cancelled. A server that went
// silent keeps a worker waiting inside libssh2 for its time-outs, again on
// the way out, and the exit with it; one that still answers has ended the
// transfer in order by then. A cancelled job's connection is dropped anyway.
class CutWhenCancelled {
 public:
  CutWhenCancelled(const std::atomic<bool>& cancel, int socket)
      : thread_([this, &cancel, socket] { watch(cancel, socket); }) {}
  ~CutWhenCancelled() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  CutWhenCancelled(const CutWhenCancelled&) = delete;
  CutWhenCancelled& operator=(const CutWhenCancelled&) = delete;

  bool happened() {
    std::lock_guard<std::mutex> hold(mutex_);
    return cut_;
  }

 private:
  void watch(const std::atomic<bool>& cancel, int socket) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> since;
    while (!done_) {
      const auto now = std::chrono::steady_clock::now();
      if (!since && cancel) since = now;
      if (since && now - *since >= std::chrono::seconds(1)) {
        ::shutdown(socket, SHUT_RDWR);
        cut_ = true;
        return;
      }
      wake_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool cut_ = false;
  std::thread thread_;  // last: it starts once the fields above exist
};

}  // namespace

// What one worker thread owns for its whole life.
struct TransferQueue::Worker {
  SftpClient client;
  std::string key;  // transfer_connection_key of the connected configuration; empty when none
};

TransferQueue::TransferQueue() {
  workers_.reserve(kWorkers);
  try {
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (...) {
    stop();
    throw;
  }
}

TransferQueue::~TransferQueue() {
  stop();
  config_resolver_ = nullptr;
  workers_.clear();
  jobs_.clear();
}

TransferQueue::Job TransferQueue::new_job(const std::string& source, const std::string& destination,
                                          TransferDirection direction, bool is_dir,
                                          const std::string& label) {
  Job job;
  job.id = next_id_.fetch_add(1);
  job.label = label;
  job.source = source;
  job.destination = destination;
  job.direction = direction;
  job.is_dir = is_dir;
  job.ctl = std::make_shared<Ctl>();
  return job;
}

std::uint64_t TransferQueue::enqueue(const SshConfig& config, const std::string& source,
                                     const std::string& destination, TransferDirection direction,
                                     bool is_dir, const std::string& label) {
  // The id is taken before the lock.
  Job job = new_job(source, destination, direction, is_dir, label);
  job.config = config;
  job.key = transfer_connection_key(config);
  const std::uint64_t id = job.id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_all();
  return id;
}

std::uint64_t TransferQueue::enqueue_restored(const std::string& host, std::int32_t port,
                                              const std::string& user, const std::string& source,
                                              const std::string& destination,
                                              TransferDirection direction, bool is_dir,
                                              const std::string& label,
                                              const std::string& connection) {
  Job job = new_job(source, destination, direction, is_dir, label);
  job.state = TransferState::Paused;
  job.config.host = host;
  job.config.port = static_cast<std::uint16_t>(port);
  job.config.user = user;
  job.key = connection;
  job.needs_credentials = true;
  job.ctl->pause = true;
  const std::uint64_t id = job.id;
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.push_back(std::move(job));
  return id;
}

bool TransferQueue::touches_what_other_writes(const Job& a, const Job& b) {
  const bool a_up = a.direction == TransferDirection::Upload;
  const bool b_up = b.direction == TransferDirection::Upload;
  // An upload writes its remote end, a download its local end.
  const std::string& a_local = a_up ? a.source : a.destination;
  const std::string& b_local = b_up ? b.source : b.destination;
  if ((!a_up || !b_up) && paths_overlap(a_local, b_local)) return true;
  // Another user of the same server still reaches the same files.
  if (!a_up && !b_up) return false;
  if (a.config.host != b.config.host || a.config.port != b.config.port) return false;
  return paths_overlap(a_up ? a.destination : a.source, b_up ? b.destination : b.source);
}

TransferQueue::Job* TransferQueue::find(std::uint64_t id) {
  for (Job& j : jobs_)
    if (j.id == id) return &j;
  return nullptr;
}

bool TransferQueue::apply_to(Job& job, TransferCommandType type) {
  Ctl& ctl = *job.ctl;
  switch (type) {
    case TransferCommandType::Pause:
      if (job.state == TransferState::Running) {
        ctl.pause = true;
        job.state = TransferState::Paused;
        if (ctl.engine) ctl.engine->pause();
      } else if (job.state == TransferState::Queued) {
        job.state = TransferState::Paused;
      }
      return false;
    case TransferCommandType::Resume:
      if (job.state != TransferState::Paused) return false;
      if (job.attached) {
        ctl.pause = false;
        job.state = TransferState::Running;
        if (ctl.engine) ctl.engine->resume();
        return false;
      }
      job.state = TransferState::Queued;
      return true;
    case TransferCommandType::Cancel:
      if (job.state == TransferState::Running || job.state == TransferState::Paused) {
        ctl.cancel = true;
        ctl.pause = false;
        job.state = TransferState::Cancelled;
        if (ctl.engine) ctl.engine->cancel();
      } else if (job.state == TransferState::Queued) {
        job.state = TransferState::Cancelled;
      }
      return false;
    case TransferCommandType::Retry:
      if (job.state != TransferState::Failed) return false;
      job.state = TransferState::Queued;
      job.automatic_runs = 0;
      job.transferred = 0;
      job.speed = 0;
      job.error.clear();
      return true;
    default: return false;
  }
}

void TransferQueue::apply_command(const TransferCommand& command) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (command.type) {
      case TransferCommandType::Pause:
      case TransferCommandType::Resume:
      case TransferCommandType::Cancel:
      case TransferCommandType::Retry:
        if (Job* job = find(command.job_id)) wake = apply_to(*job, command.type);
        break;
      case TransferCommandType::Remove: {
        const auto it = std::find_if(jobs_.begin(), jobs_.end(),
                                     [&](const Job& j) { return j.id == command.job_id; });
        if (it != jobs_.end() && it->state != TransferState::Running &&
            it->state != TransferState::Paused)
          jobs_.erase(it);
        break;
      }
      case TransferCommandType::ClearFinished:
        jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                                   [](const Job& j) { return transfer_finished(j.state); }),
                    jobs_.end());
        break;
      case TransferCommandType::PauseAll:
        for (Job& j : jobs_) apply_to(j, TransferCommandType::Pause);
        break;
      case TransferCommandType::ResumeAll:
        for (Job& j : jobs_) wake = apply_to(j, TransferCommandType::Resume) || wake;
        break;
      case TransferCommandType::RetryAll:
        for (Job& j : jobs_) wake = apply_to(j, TransferCommandType::Retry) || wake;
        break;
    }
  }
  if (wake) wake_all();
}

void TransferQueue::clear_finished() { apply_command({TransferCommandType::ClearFinished, 0}); }

void TransferQueue::update_progress(std::uint64_t id, std::int64_t transferred, std::int64_t total,
                                    double speed) {
  std::lock_guard<std::mutex> lock(mutex_);
  Job* job = find(id);
  if (!job) return;
  job->transferred = transferred;
  job->speed = speed;
  if (total > 0) job->total = total;
}

void TransferQueue::set_max_concurrent(std::int32_t n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    max_concurrent_ = clamp_count(n);
  }
  wake_all();
}

void TransferQueue::set_chunk_connections(std::int32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  chunk_connections_ = clamp_count(n);
}

void TransferQueue::set_retries(std::int32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  retries_ = std::clamp(n, 0, 100);
}

std::int32_t TransferQueue::retries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return retries_;
}

std::int32_t TransferQueue::max_concurrent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_concurrent_;
}

std::int32_t TransferQueue::chunk_connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return chunk_connections_;
}

void TransferQueue::set_options(const TransferOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_ = options;
}

void TransferQueue::set_config_resolver(TransferConfigResolver resolver) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_resolver_ = std::move(resolver);
}

std::vector<TransferJobView> TransferQueue::snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<TransferJobView>(jobs_.begin(), jobs_.end());
}

bool TransferQueue::job_endpoint(std::uint64_t id, std::string& host, std::int32_t& port,
                                 std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Job* j = find(id);
  if (!j) return false;
  host = j->config.host;
  port = j->config.port;
  user = j->config.user;
  return true;
}

std::vector<PendingTransfer> TransferQueue::pending_jobs() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PendingTransfer> out;
  for (const Job& j : jobs_) {
    if (transfer_finished(j.state)) continue;
    out.push_back(PendingTransfer{j.config.host, j.config.port, j.config.user, j, j.key});
  }
  return out;
}

void TransferQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (Job& j : jobs_) {
      j.ctl->cancel = true;
      j.ctl->pause = false;
      if (j.ctl->engine) j.ctl->engine->cancel();
    }
  }
  wake_all();
  const auto self = std::this_thread::get_id();
  for (std::thread& t : workers_)
    if (t.joinable() && t.get_id() != self) t.join();
  workers_.clear();
}

void TransferQueue::worker_loop() {
  Worker worker;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The first queued job is this worker's unless another idle worker holds
    // a connection for it: a warm connection is used before a new one is made.
    // A job nobody holds a connection for goes to a worker without one while
    // there is such a worker, so that no warm connection is given up for it.
    // A job that would write where a held job writes or reads, or read where
    // it writes, waits for it: two uploads truncating one remote file at once
    // leave a mix of both, and a download of a file being uploaded gets a part
    // of it, each reported done. The jobs behind it go on meanwhile.
    auto mine = [&] {
      std::vector<const Job*> held;
      for (const Job& j : jobs_)
        if (j.attached) held.push_back(&j);
      const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) {
        if (j.state != TransferState::Queued) return false;
        return std::none_of(held.begin(), held.end(),
                            [&](const Job* h) { return touches_what_other_writes(*h, j); });
      });
      if (it == jobs_.end()) return it;
      if (it->key == worker.key) return it;
      if (idle_keys_.count(it->key) != 0) return jobs_.end();
      if (!worker.key.empty() && idle_keys_.count(std::string()) != 0) return jobs_.end();
      return it;
    };
    idle_keys_.insert(worker.key);
    wake_.wait(lock,
               [&] { return stopping_ || (running_ < max_concurrent_ && mine() != jobs_.end()); });
    idle_keys_.erase(idle_keys_.find(worker.key));
    if (stopping_) break;
    Job& job = *mine();
    if (job.needs_credentials) {
      SshConfig resolved;
      if (config_resolver_ &&
          config_resolver_(job.config.host, job.config.port, job.config.user, job.key, resolved)) {
        job.config = resolved;
        job.key = transfer_connection_key(resolved);
        job.needs_credentials = false;
      } else {
        job.state = TransferState::Failed;
        job.error = restore_refused_text(job.config.user, job.config.host);
        // The job was the head of the queue: a worker that left it to this
        // one, holding a warm connection for the job behind it, looks again.
        wake_all();
        continue;
      }
    }
    job.state = TransferState::Running;
    job.attached = true;
    // A pause or cancel from before the job was taken belongs to an earlier
    // run; from here on the worker obeys the job's flags in every loop.
    job.ctl->pause = false;
    job.ctl->cancel = false;
    ++running_;
    const Job taken = job;
    worker.client.engine.options = options_;
    worker.client.engine.set_job_flags(&taken.ctl->pause, &taken.ctl->cancel);
    taken.ctl->engine = &worker.client.engine;
    // Workers that left the next job to this one while it was idle with a warm
    // connection look again: it is busy now.
    const bool more = std::any_of(jobs_.begin(), jobs_.end(),
                                  [](const Job& j) { return j.state == TransferState::Queued; });
    lock.unlock();
    if (more) wake_all();

    std::string error;
    const bool ok = run_job(worker, taken, error);
    // A connection that failed is not trusted with the next job or a retry.
    if (!ok) {
      worker.client.disconnect();
      worker.key.clear();
    }

    lock.lock();
    taken.ctl->engine = nullptr;
    worker.client.engine.set_job_flags(nullptr, nullptr);
    if (Job* j = find(taken.id)) {
      j->attached = false;
      if (ok) {
        j->state = TransferState::Done;
        if (j->total >= 1) j->transferred = j->total;
      } else if (taken.ctl->cancel) {
        j->state = TransferState::Cancelled;
      } else if (j->state == TransferState::Running && j->automatic_runs < retries_ && !stopping_) {
        // Runs again from where the retried transfer's resume takes it.
        ++j->automatic_runs;
        j->state = TransferState::Queued;
        j->transferred = 0;
        j->error.clear();
      } else if (j->state != TransferState::Cancelled) {
        j->state = TransferState::Failed;
        j->error = error;
      }
      j->speed = 0;
    }
    --running_;
    // The lock stays held into the next pass, so this worker, whose
    // connection is warm, looks at the next job before any other.
    wake_all();
  }
  lock.unlock();
  worker.client.disconnect();
}

bool TransferQueue::run_job(Worker& worker, const Job& job, std::string& error) {
  Ctl& ctl = *job.ctl;
  const std::string key = transfer_connection_key(job.config);
  if (!worker.client.connected() || key != worker.key) {
    worker.client.disconnect();
    worker.key.clear();
    if (!worker.client.connect(job.config, error, [&ctl] { return ctl.cancel.load(); }))
      return false;
    worker.key = key;
  }
  if (ctl.cancel) return false;
  CutWhenCancelled cut(ctl.cancel, worker.client.socket());
  const bool ok = move_data(worker, job, error);
  // A transfer that ended well just as its connection was cut leaves the
  // connection of no use to the next job.
  if (ok && cut.happened()) {
    worker.client.disconnect();
    worker.key.clear();
  }
  return ok;
}

bool TransferQueue::move_data(Worker& worker, const Job& job, std::string& error) {
  Ctl& ctl = *job.ctl;
  const std::uint64_t id = job.id;
  const SftpEngine::Progress progress = [this, id](std::int64_t done, std::int64_t total,
                                                   double speed) {
    update_progress(id, done, total, speed);
  };
  SftpClient& client = worker.client;
  const bool upload = job.direction == TransferDirection::Upload;
  if (job.is_dir) {
    client.engine.set_file_progress_callback([this, id](int number, int count) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (Job* j = find(id)) {
        j->file_index = number;
        j->file_count = count;
      }
    });
    const bool ok = upload
                        ? client.upload_directory(job.source, job.destination, progress, error)
                        : client.download_directory(job.source, job.destination, progress, error);
    client.engine.set_file_progress_callback(nullptr);
    return ok;
  }

  TransferOptions options;
  std::int32_t connections = 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    options = options_;
    connections = chunk_connections_;
  }
  std::int64_t size = -1;
  if (upload) {
    struct stat st {};
    if (::stat(job.source.c_str(), &st) == 0) size = static_cast<std::int64_t>(st.st_size);
  } else {
    SftpDirEntry entry;
    if (client.stat(job.source, entry)) size = entry.size;
  }

  if (size >= kChunkedTransferMinSize && connections > 1) {
    ChunkedTransferOptions chunked;
    chunked.chunk_size =
        static_cast<std::uint64_t>(std::max<std::int64_t>(options.chunk_size, kMinChunkSize));
    chunked.connections = connections;
    chunked.resume = options.resume;
    chunked.speed_limit = options.speed_limit;
    chunked.timeout_ms = options.timeout_ms;
    auto meter = std::make_shared<SpeedCalc>();
    chunked.progress = [this, id, meter](std::int64_t done, std::int64_t total) {
      update_progress(id, done, total, meter->sample(done));
    };
    chunked.cancel = [&ctl] {
      while (ctl.pause && !ctl.cancel) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return ctl.cancel.load();
    };
    chunked.given_up = [&ctl] { return ctl.cancel.load(); };
    update_progress(id, 0, size, 0);
    return upload ? chunked_upload(job.config, job.source, job.destination, chunked, error)
                  : chunked_download(job.config, job.source, job.destination, chunked, error);
  }
  return upload ? client.upload_file(job.source, job.destination, progress, error)
                : client.download_file(job.source, job.destination, progress, error);
}

std::vector<SavedTransfer> saved_transfers(const std::vector<PendingTransfer>& pending) {
  std::vector<SavedTransfer> out;
  for (const PendingTransfer& p : pending) {
    SavedTransfer t;
    t.host = p.host;
    t.port = p.port;
    t.user = p.user;
    t.upload = p.job.direction == TransferDirection::Upload;
    t.is_dir = p.job.is_dir;
    t.source = p.job.source;
    t.destination = p.job.destination;
    t.label = p.job.label;
    t.connection = p.connection;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::uint64_t> restore_transfers(TransferQueue& queue,
                                             const std::vector<SavedTransfer>& saved) {
  std::vector<std::uint64_t> ids;
  ids.reserve(saved.size());
  for (const SavedTransfer& t : saved) {
    const TransferDirection direction =
        t.upload ? TransferDirection::Upload : TransferDirection::Download;
    const std::uint64_t id = queue.enqueue_restored(t.host, t.port, t.user, t.source, t.destination,
                                                    direction, t.is_dir, t.label, t.connection);
    ids.push_back(id);
    if (t.is_dir) continue;
    // Shown as soon as the job is back, not first when it runs again.
    ResumeProgress progress;
    if (read_resume_progress(direction == TransferDirection::Upload, t.source, t.destination,
                             t.connection, progress)) {
      queue.update_progress(id, progress.done, progress.total, 0);
    } else if (direction == TransferDirection::Upload) {
      struct stat st {};
      if (::stat(t.source.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        queue.update_progress(id, 0, static_cast<std::int64_t>(st.st_size), 0);
    }
  }
  return ids;
}

}  // namespace korvel::files
