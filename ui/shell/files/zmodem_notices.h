#pragma once
// ZMODEM in the window: the download folder a new tab's session receives into,
// and the result notices of uploads and downloads, which the sessions' reader
// threads leave in one shared record and the UI thread puts on the status line.
//
// Threads: the notice functions run on any thread (they lock the record);
// register_zmodem_download and drain_zmodem_notice on the UI thread.

#include <string>
#include <vector>

#include "app/core/rows.h"
#include "terminal/session.h"
#include "ui/shell/ui_shell_model.h"

namespace korvel::ui {

// "Uploaded: <path>" / "Upload failed: <path>" (Chinese by the UI language).
void zmodem_upload_notice(const std::string& path, bool ok);
// "Downloaded: <path>" / "Download failed: <path>".
void zmodem_download_notice(const std::string& path, bool ok);
// The first row whose label begins with "ZMODEM" or "Download dir" names the
// folder; an empty or missing row leaves receiving off for that session.
void register_zmodem_download(terminal::ShellTerminalSession& session,
                              const std::vector<core::SettingRow>& settings);
// A notice left since the last call goes to the status line.
void drain_zmodem_notice(UiShellModel& model);

}  // namespace korvel::ui
