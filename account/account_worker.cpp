/*
 * Carries out one AccountJob from start to finish and leaves the outcome in the job itself. A sync
 * makes three passes: every document is pulled, merged and backed up, then the local files are
 * read again and compared with the snapshots the merge used, and only then are the merged
 * documents uploaded. The first failure ends the job, so no upload starts unless all documents
 * merged without needing review.
 */
#include "account/account_worker.h"

#include <openssl/crypto.h>

#include <chrono>

#include "account/account_api.h"
#include "account/sync_files.h"

namespace korvel::account {

namespace {

// Records the failure and returns false, so a step can end with "return stop(...)".
bool stop(AccountJob& job, const std::string& message) {
  job.ok = false;
  job.message = message;
  return false;
}

bool pull_and_merge(AccountJob& job, SyncDocument& doc) {
  bool not_found = false;
  std::string error;
  doc.remote = SyncSnapshot{};
  if (!fetch_sync_document(job.base_url, job.token, doc.kind, doc.remote.data,
                           doc.remote.modified_at_ms, not_found, error, &doc.etag, job.cancel))
    return stop(job, error);
  // Without a version tag the push could not be made conditional, and another
  // device's write in between would be lost.
  if (doc.etag.empty()) return stop(job, kSyncNeedsTagMessage);
  doc.remote.exists = !not_found;
  if (!merge_sync_document(doc.kind, sync_scope(job.base_url, job.email), doc.local, doc.remote,
                           doc.state, doc.plan, error, kDefaultHistoryLimit))
    return stop(job, error);
  // The backup comes before the review test, so a plan that stops for review has its backup too.
  if (!write_sync_backup(doc.data_path, doc.local, doc.remote, doc.state, doc.plan, doc.backup_dir,
                         error))
    return stop(job, error);
  if (doc.plan.requires_review) return stop(job, doc.plan.message);
  return true;
}

// Content only: a file touched but unchanged does not stop the sync.
bool same_content(const SyncSnapshot& a, const SyncSnapshot& b) {
  return a.exists == b.exists && a.data == b.data;
}

// The state files are compared as well as the data, since the plans were computed from both.
bool recheck_local_files(AccountJob& job) {
  for (const SyncDocument& doc : job.documents) {
    SyncSnapshot data, state;
    std::string error;
    if (!read_sync_file(doc.data_path, data, error) ||
        !read_sync_file(doc.state_path, state, error))
      return stop(job, error);
    if (!same_content(data, doc.local) || !same_content(state, doc.state))
      return stop(job, kSyncLocalChangedMessage);
  }
  return true;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void run_sync(AccountJob& job) {
  // A message already present is the window's preparation error; the job then ends without any
  // network traffic.
  job.ok = job.message.empty() && job.documents.size() == 3;
  if (!job.ok) return;
  for (SyncDocument& doc : job.documents) {
    if (!pull_and_merge(job, doc)) return;
  }
  if (!recheck_local_files(job)) return;
  // Uploads run one by one. A failure skips the rest, but documents already stored stay stored.
  for (SyncDocument& doc : job.documents) {
    if (!doc.plan.upload) continue;
    std::string error;
    if (!upload_sync_document(job.base_url, job.token, doc.kind, doc.plan.proposed, now_ms(), error,
                              doc.etag, job.cancel)) {
      stop(job, error);
      return;
    }
  }
}

}  // namespace

// The line break keeps the two parts apart, so "a" with "bc" and "ab" with "c" give different
// scopes.
std::string sync_scope(const std::string& base_url, const std::string& email) {
  return base_url + "\n" + email;
}

void account_sync_worker(AccountJob& job) {
  switch (job.kind) {
    case AccountAction::SignIn:
    case AccountAction::Register:
      job.ok = request_account_token(job.base_url, job.kind == AccountAction::Register, job.email,
                                     job.password, job.response, job.message, job.cancel);
      break;
    case AccountAction::SignOut:
      job.ok = logout_account(job.base_url, job.token, job.message, job.cancel);
      break;
    case AccountAction::DeleteAccount:
      job.ok = delete_account(job.base_url, job.token, job.message, job.cancel);
      break;
    case AccountAction::Sync: run_sync(job); break;
    default: break;
  }
  // The password is needed for one request only; it does not stay in memory.
  if (!job.password.empty()) OPENSSL_cleanse(job.password.data(), job.password.size());
  job.password.clear();
  // Must stay last: once done is seen, the writes above are visible to the window.
  job.done.exchange(true);
}

}  // namespace korvel::account
