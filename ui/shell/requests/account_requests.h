#pragma once
// The frame loop's side of the account and of updates: the account sheet's
// actions become jobs of the one account and sync thread, and their results
// are applied on the UI thread (account rows, the merged local files, the
// lists that changed, the host indices held by tabs); update checks (at
// start-up, every 6 hours and on request) and the package download run on the
// one update thread.
//
// Linux decisions:
// - The feed is asked for platform=linux. A package is stored in the XDG
//   Downloads folder (else ~/Downloads), verified against the update the model
//   shows (the one the user chose), and only its folder is opened (xdg-open,
//   an argument vector). Nothing downloaded is ever opened or run; a package
//   that fails verification is never stored under its name.
// - There is no account service of our own: without a configured one the
//   privacy page says so and opens nothing, automatic checks do not run, and
//   every other action fails at once without sending anything.
// - The typed password is wiped by the job when it ends, and in the sheet
//   after a successful sign-in or register and whenever the sheet is closed.
// - A sync follows tabs and the snippet sheet's chosen host by host id
//   (a host merged into another follows that one); a tab whose host is gone
//   stops reconnecting.
// - Closing the window cancels a running check, download or account job
//   (within about a second) instead of waiting for it; no temporary file
//   stays, and a cancelled sync has written nothing locally.
//
// Sheet messages (English / Chinese):
//   "Finish connecting or editing before syncing" / "请完成当前连接或主机编辑后再同步"
//   "Syncing…" / "同步中…", "Working…" / "请求中…"
//   "Signed in" / "已登录", "Failed: " / "失败: " + reason
//   "Signed out" / "已退出登录", "Account and synced data deleted" / "账号及云端同步数据已永久删除"
//   "Request failed: " / "请求失败: " + reason, "Sync failed: " / "同步失败: " + reason
//   "Remote synced; local save incomplete: " / "云端已同步，本机写入未完成：" + reason
//   "Synced · N hosts · backed up[ · D duplicate hosts merged]" /
//   "同步完成 · N 台主机 · 已备份[ · 合并 D 条重复主机][ · 已合并冲突]"
//   "This build has no account service of its own" / "本程序不提供账号服务"
// Download status: "Feed has no download URL" / "更新源缺少下载地址",
//   "Downloading…" / "下载中…", "Download failed: " / "下载失败: " + reason,
//   "Auto-install failed: " / "自动安装失败: " + reason,
//   "Downloaded — install it, then relaunch" / "已下载安装包 — 安装后重新启动应用".
// Standard error: "[update] check failed: %s\n", "[account] failed: %s\n".
//
// Threads: UI thread, except the two job records' worker sides.

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "account/account_worker.h"
#include "account/update_download.h"
#include "app/host/window_options.h"
#include "ui/shell/host_latency.h"
#include "ui/shell/tabs/terminal_tab.h"
#include "ui/shell/ui_shell_model.h"

namespace korvel::ui {

inline constexpr std::int64_t kUpdateCheckIntervalNs = 6ll * 3600 * 1000000000;

// The window's two worker records, owned for the whole run.
struct AccountUpdateWorkers {
  account::AccountJob account;
  account::UpdateJob update;
  std::atomic<bool> cancel{false};  // set when the window closes
  std::int64_t next_check_ns = 0;
  bool automatic_checks = true;  // false with KORVEL_NO_UPDATE_CHECK
};

struct AccountRequestContext {
  AccountRequestContext(UiShellModel& m, const UiShellWindowOptions& o, AccountUpdateWorkers& w)
      : model(m), options(o), workers(w) {}

  UiShellModel& model;
  const UiShellWindowOptions& options;
  AccountUpdateWorkers& workers;
  std::int64_t now_ns = 0;  // steady clock
  bool connect_running = false;
  std::vector<std::unique_ptr<TerminalTab>>* tabs = nullptr;
  PingShared* ping = nullptr;
  // Last remote directory per saved-host row; may be null.
  std::unordered_map<std::int32_t, std::string>* remote_dirs = nullptr;
  // Opens a folder in the file manager; empty: xdg-open with the folder as
  // its one argument.
  std::function<bool(const std::string& folder, std::string& error)> open_folder;
  // Where packages go; empty: update_downloads_dir().
  std::string downloads_dir;
};

// The XDG Downloads folder, else home + "/Downloads".
std::string update_downloads_dir();

// Start-up: the next automatic check 6 hours on, and the first check now
// unless KORVEL_NO_UPDATE_CHECK is set (any value) or no service is set.
void start_account_update_workers(AccountUpdateWorkers& workers, UiShellModel& model,
                                  std::int64_t now_ns);

// Starts a check unless the job is busy or holds an untaken result.
void start_update_check(AccountUpdateWorkers& workers, UiShellModel& model, std::int64_t now_ns);

// The account action of the frame (taken first among the host requests).
void take_account_action(AccountRequestContext& context);
// The finished account job, applied unless a connect runs or the host editor
// is open; and the password wipe of a closed sheet.
void take_account_result(AccountRequestContext& context);
// The automatic check, the manual check, the check result, the download
// request and the download result, in that order.
void run_update_requests(AccountRequestContext& context);

// Window close: cancels a check, download or account job in flight and joins
// both threads.
void stop_account_update_workers(AccountUpdateWorkers& workers);

// The account sheet's keyboard while it is the top overlay: typed text into
// the focused field, Ctrl+V pastes, Backspace, Tab switches fields, Escape
// closes; other keys are used up (the quit chord is left alone). True when
// the event was used.
bool route_account_sheet_event(UiShellModel& model, const SDL_Event& event);

// Each id of a merged sessions document (and each id merged into one) to the
// id of the record that now holds it.
std::unordered_map<std::string, std::string> surviving_host_ids(const std::string& sessions_json);

}  // namespace korvel::ui
