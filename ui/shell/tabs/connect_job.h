#pragma once
// The one connect of the window: session connects of saved hosts and the SFTP
// file channels of remote-desktop and files tabs share this record and its
// thread, so only one connect runs at a time and every guard (close,
// duplicate, quick reconnect, local and serial requests, the file panes'
// listing and deletes) asks the same record whether a tab is being connected.
//
// Threads: the UI thread writes every field before it sets `running` and reads
// the results only after it saw `done` and joined. `running` and `tab` are read
// without a lock by the guards on the UI thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files/remote_browse.h"
#include "remote_desktop/remote_screen.h"
#include "ssh/tcp_connect.h"
#include "terminal/connection_prep.h"

namespace korvel::ui {

struct TerminalTab;

struct ConnectJob {
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> done{false};
  std::int32_t host_index = -1;
  TerminalTab* tab = nullptr;
  bool ok = false;
  std::string error;
  std::string current_path;
  terminal::ConnectionCredentialRequest request{};
  std::string start_path;
  std::vector<files::FileEntry> listing;
  // A remote screen the connect made. The UI thread calls into the tab's
  // screen every frame, so the connect thread never replaces it: the new one
  // waits here and the UI thread installs it with the result (destroying the
  // old one on its own thread).
  std::unique_ptr<remote_desktop::RemoteScreen> screen;
  // An FTP or SMB channel the connect made, held here for the same reason:
  // the UI thread asks the tab's channel every frame, so it is installed (and
  // the old one closed) by the UI thread with the result.
  std::unique_ptr<files::RemoteBrowse> browse;
  bool reconnect = false, quiet_failure = false, automatic = false, manual = false;
  std::uint16_t width = 0, height = 0;
  std::string command_after_connect;
  // The automatic session log this connect started (empty when none).
  std::string auto_log_path;
  bool file_channel = false;
  // What the file pane says while this file channel connects.
  std::string pane_message;
  // The thread runs inside a scope of it: a closing window cuts the
  // connect's sockets instead of waiting out a silent server's time-outs.
  ssh::ConnectCancel cancel;

  // On the connect thread, after a channel connected: lists the host's
  // remembered directory, or the channel's own start directory when there is
  // none or it has gone, into `listing` and `current_path`.
  void list_start(files::RemoteBrowse& channel) {
    const std::string dir = start_path.empty() ? std::string(".") : start_path;
    std::string list_error;
    listing = channel.list(dir, list_error);
    if (!list_error.empty() && dir != ".") {
      std::string ignored;
      listing = channel.list(".", ignored);
    }
    current_path = channel.current_path();
  }

  // The connect thread works on this tab (its session or its file channel).
  bool holds(const TerminalTab* t) const { return t && running.load() && tab == t; }
};

}  // namespace korvel::ui
