#pragma once
// The only two ways a sync changes local files: a backup folder beside the data
// file holding the merge's inputs and result (written before anything is
// uploaded), and the apply of a plan, which replaces the data file and then its
// sync-state file only when neither changed since the job read them. Every file
// goes through write_file_atomically, so a failure never leaves a cut file.
//
// Threads: the backup on the account and sync thread, the apply on the UI
// thread; the suffix counter is the only shared state (atomic).

#include <string>

#include "account/sync_data.h"
#include "account/sync_merge.h"

namespace korvel::account {

// Milliseconds since the epoch, "-", the process id, "-", a process-wide counter.
std::string make_unique_suffix();

// Writes `bytes` to target + ".sync-tmp-" + suffix (new file, owner read/write),
// flushes it and renames it over the target; on failure the temporary file is
// removed and the target is untouched.
bool write_file_atomically(const std::string& target, const std::string& bytes, std::string& error);

// A new owner-only folder data_path + ".sync-backup-" + suffix with local.json,
// remote.json and state.json (those that exist), proposed.json and, last,
// manifest.json. Refuses inputs or results holding credential content.
bool write_sync_backup(const std::string& data_path, const SyncSnapshot& local,
                       const SyncSnapshot& remote, const SyncSnapshot& state, const SyncPlan& plan,
                       std::string& backup_dir, std::string& error);

// Replaces the data file (when the plan says so) and then the state file (when
// its content differs), after checking that neither changed since the job.
bool apply_sync_plan(const std::string& data_path, const std::string& state_path,
                     const SyncSnapshot& local, const SyncSnapshot& state, const SyncPlan& plan,
                     std::string& error);

}  // namespace korvel::account
