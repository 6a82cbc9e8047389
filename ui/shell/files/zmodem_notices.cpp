/*
 * Carries ZMODEM results from the threads that finish transfers to the status line. Posting
 * replaces the single stored message and raises a flag; draining lowers the flag and shows the
 * text. Two results between drains therefore leave just the later one.
 */
#include "ui/shell/files/zmodem_notices.h"

#include <atomic>
#include <mutex>

#include "app/core/ui_language.h"

namespace korvel::ui {

namespace {

struct ZmodemNotice {
  std::mutex mutex;
  std::string message;
  // Atomic so that a drain with nothing new returns without taking the mutex.
  std::atomic<bool> fresh{false};
};

ZmodemNotice& notice() {
  static ZmodemNotice n;
  return n;
}

void post(const std::string& text) {
  ZmodemNotice& n = notice();
  std::lock_guard<std::mutex> lock(n.mutex);
  n.message = text;
  n.fresh.store(true);
}

}  // namespace

void zmodem_upload_notice(const std::string& path, bool ok) {
  const bool zh = core::ui_language_is_chinese();
  post((ok ? (zh ? "已上传：" : "Uploaded: ") : (zh ? "上传失败：" : "Upload failed: ")) + path);
}

void zmodem_download_notice(const std::string& path, bool ok) {
  const bool zh = core::ui_language_is_chinese();
  post((ok ? (zh ? "已下载：" : "Downloaded: ") : (zh ? "下载失败：" : "Download failed: ")) +
       path);
}

void register_zmodem_download(terminal::ShellTerminalSession& session,
                              const std::vector<core::SettingRow>& settings) {
  for (const core::SettingRow& row : settings) {
    // rfind with position 0 tests for a prefix. The first matching row ends the search, even if
    // its value is empty.
    if (row.label.rfind("ZMODEM", 0) != 0 && row.label.rfind("Download dir", 0) != 0) continue;
    if (!row.value.empty()) session.set_zmodem_download(row.value, zmodem_download_notice);
    return;
  }
}

void drain_zmodem_notice(UiShellModel& model) {
  ZmodemNotice& n = notice();
  // A post landing between this exchange and the lock raises the flag again, so its text may show
  // twice but is not lost.
  if (!n.fresh.exchange(false)) return;
  std::lock_guard<std::mutex> lock(n.mutex);
  if (!n.message.empty()) model.set_status(n.message);
}

}  // namespace korvel::ui
