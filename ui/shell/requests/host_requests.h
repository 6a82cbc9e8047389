#pragma once
// The frame loop's handling of the saved-host requests the screens leave in
// the model: known_hosts import and removal, latency refresh, session import,
// add, load, save and delete of a host. The stores are reached through the
// window options' callbacks; this adds the guard against a running connect,
// the update of the visible host list, the repair of indices held by tabs, the
// reconnect of a tab that waited for the host editor, and the messages.
//
// Threads: UI thread only (the known_hosts removal holds
// ssh::known_hosts_mutex, which SSH connects take to append).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/host/window_options.h"
#include "ui/shell/host_latency.h"
#include "ui/shell/tabs/terminal_tab.h"
#include "ui/shell/ui_shell_model.h"

namespace korvel::ui {

struct HostRequestContext {
  HostRequestContext(UiShellModel& m, const UiShellWindowOptions& o) : model(m), options(o) {}

  UiShellModel& model;
  const UiShellWindowOptions& options;
  // Set while a connect thread (session or file channel) works; may be null.
  const std::atomic<bool>* connect_running = nullptr;
  std::vector<std::unique_ptr<TerminalTab>>* tabs = nullptr;
  // Last remote directory per saved-host index; may be null.
  std::unordered_map<std::int32_t, std::string>* remote_dirs = nullptr;
  PingShared* ping = nullptr;
  // The file picker of the import kinds 1 to 5 (title, folder relative to home);
  // empty: native::choose_file_to_open.
  std::function<std::string(const std::string&, const std::string&)> choose_file;
  // Connects the tab again after the host editor supplied a credential.
  std::function<void(std::uint64_t tab_id, std::int32_t host, bool file_channel)> reconnect_tab;
};

// Makes `rows` (the host list as the sessions file now holds it) the window's
// rows, and moves every saved-host index that tabs, remembered folders, the
// selection and the open views hold: `map` gives each current row's position
// in `rows`, -1 for a host that is gone. A tab whose host is gone stops
// waiting to reconnect.
void take_reloaded_hosts(UiShellModel& model, std::vector<std::unique_ptr<TerminalTab>>* tabs,
                         std::unordered_map<std::int32_t, std::string>* remote_dirs,
                         PingShared* ping, std::vector<core::SessionItem> rows,
                         const std::vector<std::int32_t>& map);

// Carries out every pending host request once, in the window's fixed order.
// The host editor's key-file request is the key import of key_requests.h; its
// password reveal is left to PasswordReveal.
void handle_host_requests(HostRequestContext& context);

// KORVEL_KNOWN_HOSTS when set and not empty, else home + "/.ssh/known_hosts".
std::string known_hosts_removal_path();

// The lines of a known_hosts text that stay after removing the entries of
// `host`: plain lines naming it (any of their comma-separated names), hashed
// lines whose HMAC-SHA1 of the host text matches ("(hashed)", the page's one row
// for all hashed lines, removes none of them). Comments, blank lines and marker lines (@revoked,
// @cert-authority) always stay; a kept line keeps its CR. `removed` counts
// the dropped lines.
std::string remove_known_host_lines(const std::string& text, const std::string& host,
                                    std::int32_t& removed);

// Rewrites the file without the host's lines (temporary sibling, fsync, rename,
// mode kept) under ssh::known_hosts_mutex. Returns the number removed; an
// unreadable file removes nothing.
std::int32_t remove_known_host_entries(const std::string& path, const std::string& host);

// A host row built from a submitted draft.
core::SessionItem session_item_from_draft(const HostDraft& draft);

}  // namespace korvel::ui
