#pragma once
// One tab of the shell window: a terminal session with its transport, the file
// channel and the remote desktop a connect may attach, and the per-tab state the
// rest of the window keeps. The window owns the tabs in tab-bar order.
//
// `id` names the tab across frames (requests, connection-log rows) and is never
// reused within a run, so a record naming a closed tab cannot reach a new tab
// that happens to live at the same address; 0 means none.
//
// Threads: UI thread, except while the connect thread holds the tab for a
// connect (the window then keeps it alive and leaves it alone).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/remote_browse.h"
#include "files/shell_sftp_session.h"
#include "remote_desktop/remote_screen.h"
#include "terminal/connection_prep.h"
#include "terminal/session.h"

namespace korvel::ui {

struct TerminalTab {
  TerminalTab(int rows, int cols);
  ~TerminalTab();
  TerminalTab(const TerminalTab&) = delete;
  TerminalTab& operator=(const TerminalTab&) = delete;

  const std::uint64_t id;
  terminal::ShellTerminalSession session;
  // Always present; the tab's file channel while `browse` is empty. Its
  // steps wait files::kWindowStepTimeoutMs without progress at most.
  files::ShellSftpSession sftp;
  std::unique_ptr<files::RemoteBrowse> browse;  // an FTP or SMB channel of a connect
  std::unique_ptr<remote_desktop::RemoteScreen> screen;  // an RDP or VNC session
  // Grows with every screen a connect installs: a new session's frame and
  // cursor serials start again from 0, so what was taken from the old one
  // must not be mistaken for the new one's.
  std::uint64_t screen_generation = 0;
  // The clipboard sequence the screen was last offered the local clipboard
  // at; -1 until the window first looks at it.
  std::int32_t screen_clipboard_seen = -1;
  // The file channel's directory and entries after its last successful listing.
  std::string cached_dir;
  std::vector<files::FileEntry> cached_entries;
  bool files_tab = false;  // opened for the file-transfer page, no terminal of its own
  bool auto_file_channel_tried = false;
  // The embedded file channel was connected when the window last looked at
  // this tab in front (outside a connect): a drop since is seen as one.
  bool file_channel_was_up = false;
  // Remote-screen size: wanted and requested, and when the wanted size last changed.
  std::int32_t screen_want_w = 0, screen_want_h = 0;
  std::int32_t screen_asked_w = 0, screen_asked_h = 0;
  std::int64_t screen_size_changed_ns = 0;
  std::int32_t scrollback_offset = 0;
  float smooth_scroll = -1.0f;
  float scroll_target = -1.0f;  // where the easing of `smooth_scroll` heads, as of the last draw
  std::int32_t rows_seen = 0;
  std::uint64_t dropped_seen = 0;  // korvel_dropped_lines of the session at the last draw
  std::uint64_t relayouts_seen = 0;  // korvel_relayouts of the session at the last draw
  std::string ime_text;  // being composed in the input method
  bool shown_connected = false;
  bool logged_connected = false;
  // Traffic counters (steady clock) and the speed texts of the status bar.
  std::int64_t connected_at_ns = 0;
  std::int64_t speed_sample_ns = 0;
  std::uint64_t sample_received = 0;
  std::uint64_t sample_sent = 0;
  std::string download_rate;
  std::string upload_rate;
  std::uint64_t bell_count_seen = 0;
  std::int32_t saved_host = -1;  // row of the host list; -1 for none
  bool in_use = false;  // only tabs in use appear in the tab bar
  std::string name;
  std::string typed_line;  // typed at the shell prompt since the last Enter
  // Keys went out in this frame: the session's content generation before the
  // first of them, so the frame can look for their echo before it presents.
  bool echo_awaited = false;
  std::uint64_t typed_generation = 0;
  bool typed_line_valid = false;
  bool reconnect_pending = false;
  std::int32_t reconnect_attempts = 0;
  std::int64_t reconnect_due_ns = 0;
  // When the window took the current connection's result (steady clock): a
  // connection cut soon after never stood and backs off its reconnect.
  std::int64_t connection_taken_ns = 0;
  std::string last_close_reason;
  // A connect of this tab stopped for a missing secret while another tab was
  // in front (a reconnect in the background): the host editor asks for it
  // once this tab comes to the front, not over the other tab, whose typing it
  // would take. None when nothing waits.
  terminal::ConnectionCredentialKind secret_wanted = terminal::ConnectionCredentialKind::None;
  bool secret_wanted_for_file_channel = false;

  // The file channel: `browse` when set, else the embedded SFTP session.
  files::RemoteBrowse& file_channel() {
    return browse ? *browse : static_cast<files::RemoteBrowse&>(sftp);
  }
};

std::unique_ptr<TerminalTab> make_terminal_tab(int rows, int cols);

}  // namespace korvel::ui
