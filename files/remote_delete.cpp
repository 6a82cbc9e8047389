/*
 * Runs one deletion at a time on a worker thread and hands its result back through atomic flags.
 * start() resets the state and launches the thread, which fills `result` and sets `done` last;
 * take_result() then joins it and moves the result out. `running` stays set until the result is
 * taken, so a finished job must be collected before the next start.
 */
#include "files/remote_delete.h"

#include <exception>

#include "files/shell_sftp_session.h"

namespace korvel::files {

using core::SshConfig;

// Joining waits for the worker, which holds a pointer to this job.
RemoteDeleteJob::~RemoteDeleteJob() {
  cancel = true;
  if (thread.joinable()) thread.join();
}

bool RemoteDeleteJob::start(const SshConfig& config, std::vector<RemoteDeleteItem> items,
                            const std::string& refresh_directory) {
  if (running || items.empty()) return false;
  if (thread.joinable()) thread.join();
  result = RemoteDeleteResult();
  done = false;
  cancel = false;
  removed = 0;
  running = true;
  RemoteDeleteTask task;
  task.job = this;
  task.config = config;
  task.items = std::move(items);
  task.refresh_directory = refresh_directory;
  try {
    // If no thread can be created, `running` is cleared again so that a later start is possible.
    thread = std::thread(run_remote_delete_job, std::move(task));
  } catch (...) {
    running = false;
    return false;
  }
  return true;
}

bool RemoteDeleteJob::take_result(RemoteDeleteResult& out) {
  if (!done) return false;
  if (thread.joinable()) thread.join();
  out = std::move(result);
  result = RemoteDeleteResult();
  done = false;
  running = false;
  return true;
}

void run_remote_delete_job(RemoteDeleteTask task) {
  RemoteDeleteJob& job = *task.job;
  RemoteDeleteResult& r = job.result;
  {
    ShellSftpSession channel;
    channel.client().engine.options.timeout_ms = 5000;
    try {
      if (job.cancel) {
        r.error = "Deletion cancelled";
      } else if (channel.connect(task.config, r.error)) {
        for (const auto& item : task.items) {
          if (job.cancel) {
            r.error = "Deletion cancelled; some entries may already have been removed";
            break;
          }
          r.current_item = item.path;
          bool ok;
          if (item.is_dir) {
            // `removed` goes up through the callback during the tree removal, while `items_done`
            // counts whole selected items.
            ok = channel.remove_tree(
                item.path, r.error, [&job] { return job.cancel.load(); },
                [&job] { job.removed += 1; });
          } else {
            ok = channel.client().remove_file(item.path);
            if (ok) job.removed += 1;
            else r.error = format_sftp_failure(channel.client(), "remove", item.path);
          }
          // Stops at the first failure, leaving `current_item` naming the entry concerned.
          if (!ok) break;
          r.items_done += 1;
          r.current_item.clear();
        }
        if (!job.cancel) {
          // Also runs after a failed removal, with an error string of its own so that the
          // deletion's error is kept.
          r.listing = channel.list(task.refresh_directory, r.list_error);
          r.listing_ok = r.list_error.empty();
        }
      }
    } catch (const std::exception& e) { r.error = e.what(); } catch (...) {
      r.error = "Unexpected deletion failure";
    }
    channel.client().disconnect();
  }
  // Set only after the session is gone and `result` is complete, since the polling thread may move
  // it from here on.
  job.done = true;
}

}  // namespace korvel::files
