#pragma once
// Deletes a selection of SFTP entries on a thread of its own, with its own
// connection, and then lists the folder they were in again. The window polls
// take_result() each frame and may read `running` and `removed` at any time.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "app/core/ssh_config.h"
#include "files/remote_browse.h"

namespace korvel::files {

struct RemoteDeleteItem {
  std::string path;  // absolute remote path
  bool is_dir = false;
};

struct RemoteDeleteResult {
  std::int32_t items_done = 0;
  std::string error;
  std::string current_item;
  std::string list_error;
  std::vector<FileEntry> listing;
  bool listing_ok = false;
};

class RemoteDeleteJob;

struct RemoteDeleteTask {
  RemoteDeleteJob* job = nullptr;
  core::SshConfig config;
  std::vector<RemoteDeleteItem> items;
  std::string refresh_directory;
};

class RemoteDeleteJob {
 public:
  RemoteDeleteJob() = default;
  ~RemoteDeleteJob();
  RemoteDeleteJob(const RemoteDeleteJob&) = delete;
  RemoteDeleteJob& operator=(const RemoteDeleteJob&) = delete;

  // False while a deletion runs or for an empty list.
  bool start(const core::SshConfig& config, std::vector<RemoteDeleteItem> items,
             const std::string& refresh_directory);
  // False until the thread has finished; then the result moves out.
  bool take_result(RemoteDeleteResult& out);

  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> done{false};
  std::atomic<bool> cancel{false};
  std::atomic<std::int64_t> removed{0};
  RemoteDeleteResult result;  // written by the thread only
};

// The body of the deleting thread.
void run_remote_delete_job(RemoteDeleteTask task);

}  // namespace korvel::files
