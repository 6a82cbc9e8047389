/*
 * Runs the account requests (sign-in, sync and the like), the update check and the package
 * download on worker threads and brings their results back into the model. A start function copies
 * what the worker needs into its job, raises `busy` and starts the thread; a later call sees the
 * done flag, joins the thread, and only then reads the job's plain fields and lowers `busy`. The
 * check and the download share one job, so they exclude each other. A sync's local files are
 * written on the taking side, one document after another, and the lists shown are reloaded from
 * them. All workers watch one cancel flag, raised at shutdown before the joins.
 */
#include "ui/shell/requests/account_requests.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "account/credential_cleanup.h"
#include "account/sync_data.h"
#include "account/sync_files.h"
#include "account/sync_merge.h"
#include "app/core/command_history.h"
#include "app/core/paths.h"
#include "app/core/snippets.h"
#include "app/core/ui_language.h"
#include "native/keychain.h"
#include "native/system_tools.h"
#include "platform/known_folders.h"
#include "ui/dialogs/about_section.h"
#include "ui/shell/files/file_panes.h"
#include "ui/shell/requests/host_requests.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/text_fields.h"

namespace korvel::ui {

namespace {

using account::AccountAction;

// Returns a std::string, not the pointer, so that callers can append an error text with `+`.
std::string pick(const char* en, const char* zh) {
  return core::ui_language_is_chinese() ? zh : en;
}

// clear() alone only resets the length and leaves the characters in the buffer. OPENSSL_cleanse
// overwrites them first, in a way the compiler does not drop as it may drop a plain memset.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// [SECTION] Account actions

void start_account_job(AccountRequestContext& c, AccountAction kind) {
  // The job's fields are filled without a lock, so this may run only while no worker uses them and
  // no result waits; take_account_action checks both flags before calling.
  UiShellModel& m = c.model;
  account::AccountJob& job = c.workers.account;
  job.kind = kind;
  job.email = kind == AccountAction::Sync ? m.account_email() : m.state.account_email;
  // Wiped before the assignment, which may move to a new buffer or write a shorter text and so
  // leave old characters behind in memory.
  wipe(job.password);
  job.password = m.state.account_password;
  job.base_url = m.resolve_sync_server_url();
  job.token = m.account_token();
  // Documents are appended below, so those of an earlier sync must go first or they would be
  // applied a second time.
  job.documents.clear();
  job.message.clear();
  job.response.clear();
  job.ok = false;
  job.cancel = &c.workers.cancel;
  if (kind == AccountAction::Sync) {
    // Both arrays are read with the same index, so their order must match. It is also the order in
    // which apply_sync writes the documents: sessions first, history last.
    const std::string paths[3] = {core::resolve_sessions_path(), core::resolve_snippets_path(),
                                  core::resolve_history_path()};
    const char* kinds[3] = {"sessions", "snippets", "history"};
    for (int i = 0; i < 3; ++i) {
      account::SyncDocument doc;
      doc.kind = kinds[i];
      doc.data_path = paths[i];
      doc.state_path = paths[i] + core::kSyncStateSuffix;
      // A read error is left in the message: the worker then ends at once and
      // it is reported as the sync's failure.
      if (!account::read_sync_file(doc.data_path, doc.local, job.message) ||
          !account::read_sync_file(doc.state_path, doc.state, job.message))
        break;
      // Reached only when both files of the document were read. If reading the history fails, the
      // list holds just the sessions and the snippets.
      job.documents.push_back(std::move(doc));
    }
  }
  m.set_account_status(
      kind == AccountAction::Sync ? pick("Syncing…", "同步中…") : pick("Working…", "请求中…"),
      true);
  // Assigning to a std::thread that is still joinable ends the program, even when its function has
  // already returned.
  if (job.thread.joinable()) job.thread.join();
  job.busy.exchange(true);
  // The worker holds a reference to the job, so the job must outlive the thread;
  // stop_account_update_workers joins it for that reason.
  job.thread = std::thread([&job] { account::account_sync_worker(job); });
}

// [SECTION] Applying a sync

void reload_sessions(AccountRequestContext& c, const std::string& proposed) {
  // `on_reload_sessions` must be set, which reload_lists checks: calling an empty std::function
  // throws.
  UiShellModel& m = c.model;
  std::vector<core::SessionItem> rows = c.options.on_reload_sessions();
  const auto survivor = surviving_host_ids(proposed);
  std::unordered_map<std::string, std::int32_t> position;
  // Rows without an id cannot be followed and are left out. If two rows share an id, emplace keeps
  // the first one's position.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!rows[i].id.empty()) position.emplace(rows[i].id, static_cast<std::int32_t>(i));
  // New row of an old host id, or -1 when it has none. With "b" merged into "a" and "a" now in row
  // 0, both ids give 0; an id the merge does not know is looked up as itself.
  const auto follow = [&](const std::string& id) -> std::int32_t {
    if (id.empty()) return -1;
    const auto s = survivor.find(id);
    const auto p = position.find(s == survivor.end() ? id : s->second);
    return p == position.end() ? -1 : p->second;
  };

  // `map[i]` is the new row of old row i, so it must be built while the model still has the old
  // hosts. Old rows a, b, c and new rows c, a, with b merged into a, give 1, 1, 0.
  std::vector<std::int32_t> map(m.state.hosts.size());
  for (std::size_t i = 0; i < map.size(); ++i) map[i] = follow(m.state.hosts[i].id);
  m.pending_host_reconnect = UiShellModel::PendingHostReconnect{};
  m.state.host_menu_open = false;
  take_reloaded_hosts(m, c.tabs, c.remote_dirs, c.ping, std::move(rows), map);
}

void reload_lists(AccountRequestContext& c, const account::SyncDocument& doc) {
  // A list that fails to load stays as it was in the model, and the load error is not reported.
  UiShellModel& m = c.model;
  std::vector<core::ListItem> rows;
  std::string error;
  if (doc.kind == "snippets") {
    if (core::load_snippets(rows, error)) m.set_snippet_items(std::move(rows));
  } else if (doc.kind == "history") {
    if (core::load_command_history(rows, error)) {
      m.state.history = std::move(rows);
      // The selection is an index into the old list. When the history shrinks from 5 rows to 3, a
      // selection of 4 becomes -1, while 2 is kept.
      if (m.state.history_selected >= static_cast<std::int32_t>(m.state.history.size()))
        m.state.history_selected = -1;
    }
  } else if (doc.kind == "sessions" && c.options.on_reload_sessions) {
    reload_sessions(c, doc.plan.proposed);
  }
}

// Writes one document; false stops the sync with `error` set. `failed` says
// that the document was written but the state was not.
bool apply_document(AccountRequestContext& c, const account::SyncDocument& doc, bool& failed,
                    std::string& error) {
  const account::SyncPlan& plan = doc.plan;
  if (doc.kind == "sessions") {
    const auto remove = [](const std::string& key) { return native::keychain_delete(key); };
    // Comes before the write on purpose: when a password cannot be removed, the function returns
    // before apply_sync_plan has put the new sessions in place.
    if (!account::clear_rebound_passwords(plan.proposed, plan.rebind_ids, remove, error))
      return false;
  }
  if (!account::apply_sync_plan(doc.data_path, doc.state_path, doc.local, doc.state, plan, error)) {
    // Reading the file back tells which step failed. If it holds exactly the proposed text, the
    // data was written and only the state is missing, so the lists are still reloaded to match the
    // disk, though the result stays false. `error` keeps the first failure; that of this read is
    // dropped.
    account::SyncSnapshot now;
    std::string ignored;
    if (!plan.write_local || !account::read_sync_file(doc.data_path, now, ignored) ||
        now.data != plan.proposed)
      return false;
    failed = true;
  }
  if (plan.write_local) reload_lists(c, doc);
  return !failed;
}

// Stops at the first document that fails; those before it stay written and reloaded. Conflicts are
// summed over the documents (1, 0 and 2 give 3), while the host and duplicate counts come from the
// sessions alone.
void apply_sync(AccountRequestContext& c) {
  account::AccountJob& job = c.workers.account;
  std::uint64_t hosts = 0, duplicates = 0, conflicts = 0;
  for (const account::SyncDocument& doc : job.documents) {
    if (doc.kind == "sessions") {
      hosts = doc.plan.merged_count;
      duplicates = doc.plan.duplicates;
    }
    conflicts += doc.plan.conflicts;
    bool failed = false;
    std::string error;
    if (!apply_document(c, doc, failed, error)) {
      c.model.set_account_status(
          pick("Remote synced; local save incomplete: ", "云端已同步，本机写入未完成：") + error,
          false);
      return;
    }
  }
  c.model.set_account_status(
      account::format_sync_summary(hosts, duplicates, conflicts, core::ui_language_is_chinese()),
      false);
}

// [SECTION] Updates

bool update_result_waiting(const account::UpdateJob& job) {
  // True from the start of a check or download until its result is taken, not merely until the
  // thread ends. This keeps a new start from overwriting a result nobody has read.
  return job.busy.load() || job.check_done.load() || job.download_done.load();
}

void take_check_result(AccountRequestContext& c) {
  account::UpdateJob& job = c.workers.update;
  if (!job.check_done.load()) return;
  job.check_done.store(false);
  // The join comes before `ok`, `info` and `error` are read, and `busy` falls only after it, so no
  // new job can start on a thread still finishing.
  if (job.thread.joinable()) job.thread.join();
  job.busy.store(false);
  // A version that is not newer leaves the model's update info alone, but finish_update_check is
  // still told that the check succeeded.
  if (job.ok && is_newer_version(job.info.version, current_version()))
    c.model.set_update_info(true, job.info);
  if (!job.ok) std::fprintf(stderr, "[update] check failed: %s\n", job.error.c_str());
  c.model.finish_update_check(job.ok, job.error);
}

void start_download(AccountRequestContext& c) {
  account::UpdateJob& job = c.workers.update;
  UiShellModel& m = c.model;
  // Copied, and captured by value below, so the thread never reads the model.
  const std::string url = m.state.update_url;
  if (url.empty()) {
    m.set_update_download_status(pick("Feed has no download URL", "更新源缺少下载地址"), false);
    return;
  }
  m.set_update_download_status(pick("Downloading…", "下载中…"), true);
  const std::string dir = c.downloads_dir.empty() ? update_downloads_dir() : c.downloads_dir;
  ensure_directory(dir);
  job.package_path = dir + "/" + account::update_package_file_name(url);
  // The package must be the one the user was shown, whatever a later check said.
  job.info = m.stored_update_info();
  job.ok = false;
  job.error.clear();
  if (job.thread.joinable()) job.thread.join();
  job.busy.store(true);
  const std::atomic<bool>* cancel = &c.workers.cancel;
  job.thread = std::thread([&job, url, cancel] {
    // The package never replaces a file: package_path becomes the name it got.
    job.ok = account::download_update_package(url, job.info, job.package_path, job.error, cancel,
                                              &job.package_path);
    // Must stay the last store: whoever sees it true takes `ok`, `error` and `package_path` as
    // final.
    job.download_done.store(true);
  });
}

void take_download_result(AccountRequestContext& c) {
  account::UpdateJob& job = c.workers.update;
  UiShellModel& m = c.model;
  if (!job.download_done.load()) return;
  job.download_done.store(false);
  if (job.thread.joinable()) job.thread.join();
  job.busy.store(false);
  if (!job.ok) {
    m.set_update_download_status(pick("Download failed: ", "下载失败: ") + job.error, false);
    return;
  }
  const std::string& path = job.package_path;
  std::string error;
  // The length test asks for at least one character before ".zip" and keeps `size() - 4` from
  // wrapping on shorter paths. For "/d/a.zip", 8 characters, the comparison starts at index 4.
  // Other package types skip the install and get the message to install by hand.
  if (path.size() >= 5 && path.compare(path.size() - 4, 4, ".zip") == 0 &&
      !account::install_app_bundle(path, job.info, error)) {
    m.set_update_download_status(pick("Auto-install failed: ", "自动安装失败: ") + error, false);
  } else {
    m.set_update_download_status(
        pick("Downloaded — install it, then relaunch", "已下载安装包 — 安装后重新启动应用"), false);
  }
  // Only the folder is shown; the package itself is never opened or run.
  const std::string folder = path.substr(0, path.rfind('/'));
  std::string ignored;
  if (c.open_folder) c.open_folder(folder, ignored);
  else open_folder_with_xdg(folder, ignored);
}

}  // namespace

// Maps each host id in the sessions text, and each id merged into a host, to the host that
// remains. Text that does not parse, or is not an array, gives an empty map without throwing.
std::unordered_map<std::string, std::string> surviving_host_ids(const std::string& sessions_json) {
  std::unordered_map<std::string, std::string> out;
  const nlohmann::json doc = nlohmann::json::parse(sessions_json, nullptr, false);
  if (!doc.is_array()) return out;
  for (const nlohmann::json& record : doc) {
    if (!record.is_object()) continue;
    const auto id = record.find("id");
    if (id == record.end() || !id->is_string()) continue;
    const std::string self = id->get<std::string>();
    // A host's own record wins over a mention in another's merged list, in either order: this
    // assignment overwrites, while the emplace below never does. If a lists b and c as merged and
    // b also has a record, the result is a to a, b to b, c to a.
    out[self] = self;
    const auto merged = record.find("mergedSessionIds");
    if (merged == record.end() || !merged->is_array()) continue;
    for (const nlohmann::json& other : *merged)
      if (other.is_string()) out.emplace(other.get<std::string>(), self);
  }
  return out;
}

std::string update_downloads_dir() {
  return platform::xdg_user_dir("DOWNLOAD", native::find_home_dir(), "Downloads");
}

void start_account_update_workers(AccountUpdateWorkers& workers, UiShellModel& model,
                                  std::int64_t now_ns) {
  workers.next_check_ns = now_ns + kUpdateCheckIntervalNs;
  // Only the variable's presence counts, so an empty value also turns automatic checks off. Checks
  // the user asks for still run.
  workers.automatic_checks = std::getenv("KORVEL_NO_UPDATE_CHECK") == nullptr;
  if (workers.automatic_checks && !model.resolve_sync_server_url().empty())
    start_update_check(workers, model, now_ns);
}

void start_update_check(AccountUpdateWorkers& workers, UiShellModel& model, std::int64_t now_ns) {
  account::UpdateJob& job = workers.update;
  if (update_result_waiting(job)) return;
  if (job.thread.joinable()) job.thread.join();
  // Set for requested checks too, which puts the next automatic one a full interval away. When the
  // job was busy the time stays unchanged, so a due check is tried again on the next call.
  workers.next_check_ns = now_ns + kUpdateCheckIntervalNs;
  job.busy.store(true);
  const std::string base = model.resolve_sync_server_url();
  const std::atomic<bool>* cancel = &workers.cancel;
  job.thread = std::thread([&job, base, cancel] {
    job.ok = account::fetch_update_feed(base, job.info, job.error, cancel);
    job.check_done.store(true);
  });
}

void take_account_action(AccountRequestContext& c) {
  UiShellModel& m = c.model;
  // The request leaves the model here, so one refused further down is dropped, not queued.
  const auto kind = static_cast<AccountAction>(m.take_account_action());
  if (static_cast<std::int32_t>(kind) == 0) return;
  if (kind == AccountAction::OpenPrivacyPage) {
    // No operator, no address: there is nothing to open.
    m.set_account_status(
        pick("This build has no account service of its own", "本程序不提供账号服务"), false);
    return;
  }
  if (kind == AccountAction::Sync && (c.connect_running || m.state.host_editor_open)) {
    m.set_account_status(
        pick("Finish connecting or editing before syncing", "请完成当前连接或主机编辑后再同步"),
        false);
    return;
  }
  const account::AccountJob& job = c.workers.account;
  // `done` counts as occupied as well: the finished job's fields are still to be read by
  // take_account_result.
  if (job.busy.load() || job.done.load()) return;
  if (static_cast<std::int32_t>(kind) < 1 || static_cast<std::int32_t>(kind) > 5) return;
  start_account_job(c, kind);
}

void take_account_result(AccountRequestContext& c) {
  UiShellModel& m = c.model;
  // Runs on every call, with or without a result, so a typed password does not outlive the closed
  // sheet.
  if (!m.state.account_sheet_open) m.wipe_account_password();
  account::AccountJob& job = c.workers.account;
  // A finished result waits while a connection is being made or a host is edited, since applying a
  // sync replaces the host list. Until then `done` stays set and new actions are refused.
  if (!job.done.load() || c.connect_running || m.state.host_editor_open) return;
  job.done.store(false);
  if (job.thread.joinable()) job.thread.join();
  job.busy.store(false);
  wipe(job.password);
  switch (job.kind) {
    case AccountAction::SignIn:
    case AccountAction::Register:
      if (job.ok) {
        m.set_account_rows(job.email, job.response);
        m.wipe_account_password();
        m.set_account_status(pick("Signed in", "已登录"), false);
      } else {
        std::fprintf(stderr, "[account] failed: %s\n", job.message.c_str());
        m.set_account_status(pick("Failed: ", "失败: ") + job.message, false);
      }
      // Wiped after success and failure alike, but only once set_account_rows has read it.
      wipe(job.response);
      break;
    case AccountAction::SignOut:
    case AccountAction::DeleteAccount:
      if (job.ok) {
        m.clear_account_rows();
        m.set_account_status(
            job.kind == AccountAction::SignOut
                ? pick("Signed out", "已退出登录")
                : pick("Account and synced data deleted", "账号及云端同步数据已永久删除"),
            false);
      } else {
        m.set_account_status(pick("Request failed: ", "请求失败: ") + job.message, false);
      }
      break;
    case AccountAction::Sync:
      if (job.ok) apply_sync(c);
      else m.set_account_status(pick("Sync failed: ", "同步失败: ") + job.message, false);
      break;
    default: m.set_account_status({}, false); break;
  }
  wipe(job.token);
}

void run_update_requests(AccountRequestContext& c) {
  AccountUpdateWorkers& w = c.workers;
  UiShellModel& m = c.model;
  // Without a service an automatic check could only fail: none is started.
  if (w.automatic_checks && c.now_ns >= w.next_check_ns) {
    if (m.resolve_sync_server_url().empty()) w.next_check_ns = c.now_ns + kUpdateCheckIntervalNs;
    else start_update_check(w, m, c.now_ns);
  }
  if (m.take_check_updates()) start_update_check(w, m, c.now_ns);
  // Taken before a download may start: this frees the shared job for a download asked for in the
  // same call, and start_download overwrites the `info` read here.
  take_check_result(c);
  // A request that meets a busy job is lost; the user asks again.
  if (m.take_download_update() && !update_result_waiting(w.update)) start_download(c);
  take_download_result(c);
}

void stop_account_update_workers(AccountUpdateWorkers& workers) {
  // Raised before the joins so that workers watching it can end early. Nothing here lowers it
  // again, so a worker started afterwards would find it already set.
  workers.cancel.store(true);
  if (workers.account.thread.joinable()) workers.account.thread.join();
  if (workers.update.thread.joinable()) workers.update.thread.join();
  // The secrets are wiped after the joins because a running worker may still be using them.
  wipe(workers.account.password);
  wipe(workers.account.token);
  wipe(workers.account.response);
}

// True means the event was taken. While the sheet is on top, each key press except the quit chord
// is taken, even one with no effect, so it does not reach what lies beneath; other events, such as
// key releases, pass through.
bool route_account_sheet_event(UiShellModel& model, const SDL_Event& event) {
  if (!model.state.account_sheet_open || model.active_overlay() != 14) return false;
  // Signed in, the sheet has no fields: typing there must not fill the hidden
  // sign-in form (a password kept unseen, an e-mail shown after sign-out).
  const bool form_shown = model.account_token().empty();
  if (event.type == SDL_TEXTINPUT) {
    if (!form_shown) return true;
    model.account_field_insert(event.text.text);
    return true;
  }
  if (event.type != SDL_KEYDOWN) return false;
  const SDL_Keycode key = event.key.keysym.sym;
  const Uint16 mods = event.key.keysym.mod;
  const bool ctrl = (mods & KMOD_CTRL) != 0;
  if (key == SDLK_q && ctrl && (mods & KMOD_SHIFT)) return false;  // the quit chord
  if (key == SDLK_ESCAPE) {
    model.state.account_sheet_open = false;
    // Disarmed along with closing, so the sheet does not open again with the deletion already
    // armed.
    model.state.account_delete_armed = false;
    model.wipe_account_password();
  } else if (!form_shown) {
    // Nothing to edit.
  } else if (ctrl && key == SDLK_v) {
    // The pasted text may be a password, so this local copy is wiped once it has been inserted.
    std::string text = clipboard_text();
    model.account_field_insert(text);
    wipe(text);
  } else if (key == SDLK_BACKSPACE) {
    model.account_field_backspace();
  } else if (key == SDLK_TAB) {
    model.account_next_field();
  }
  return true;
}

}  // namespace korvel::ui
