#pragma once
// The account and sync thread: sign in, register, sign out, account deletion
// and the network half of a sync (pull each document, merge it three-way, back
// it up, make sure the local files did not change meanwhile, push the merged
// documents with conditional writes). It writes no local data or state file;
// backups are its only local writes. The window applies the plans afterwards.
//
// Threads: the window fills an AccountJob, sets `busy` and starts a thread
// running account_sync_worker; the worker's last action is to set `done`. The
// window reads the outputs only after it has seen `done` and joined the thread,
// so the record needs no mutex.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "account/sync_data.h"
#include "account/sync_merge.h"

namespace korvel::account {

enum class AccountAction : std::int32_t {
  SignIn = 1,
  Register = 2,
  Sync = 3,
  SignOut = 4,
  DeleteAccount = 5,
  OpenPrivacyPage = 6,  // the window's alone; never given to the worker
};

struct SyncDocument {
  std::string kind;  // "sessions", "snippets" or "history"
  std::string data_path;
  std::string state_path;  // data_path + ".sync-state.json"
  std::string backup_dir;  // out: the backup folder written
  std::string etag;  // out: the fetched tag, "*" when the service has none
  SyncSnapshot local;  // read by the window before the job
  SyncSnapshot remote;  // out
  SyncSnapshot state;  // read by the window before the job
  SyncPlan plan;  // out
};

struct AccountJob {
  std::thread thread;
  std::atomic<bool> busy{false};
  std::atomic<bool> done{false};
  AccountAction kind = AccountAction::SignIn;
  std::string email;
  std::string password;  // sign in and register only; wiped by the worker when it ends
  std::string base_url;  // resolve_sync_server_url, taken when the job starts
  std::string token;
  bool ok = false;
  std::string message;  // the reason when !ok; may carry the window's preparation error
  std::string response;  // the new token after sign in or register
  std::vector<SyncDocument> documents;  // sessions, snippets, history
  // Set by the window only when it closes: the running exchange ends and no
  // later step runs, since nobody takes that job's result any more.
  const std::atomic<bool>* cancel = nullptr;
};

// The sync messages of the worker's own steps.
inline constexpr const char* kSyncNeedsTagMessage =
    "同步服务器需要升级才能安全合并数据，请稍后重试";
inline constexpr const char* kSyncLocalChangedMessage =
    "本机数据在同步期间发生变化，已保留，请重新同步";

// The sync scope that binds a state file to one account on one service.
std::string sync_scope(const std::string& base_url, const std::string& email);

// The body of the account and sync thread.
void account_sync_worker(AccountJob& job);

}  // namespace korvel::account
