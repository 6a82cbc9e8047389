#pragma once
// The frame loop's side of the list pages: typing a snippet or a history
// command into the active terminal, running a snippet on a saved host once its
// new tab has connected, saving snippets, adding and switching forward rules,
// bringing a connection-log row's tab to front, and the keyboard of the list
// pages' sheets and search field.
//
// Threads: UI thread only, inside the frame loop.

#include "app/host/window_options.h"
#include "ui/shell/tabs/connect_job.h"
#include "ui/shell/tabs/terminal_tab.h"
#include "ui/shell/ui_shell_model.h"

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::ui {

// Text that came from another device (snippets, history) before it is typed
// into a shell: ESC, DEL, the C0 controls other than TAB, LF and CR, the C1
// controls (U+0080..U+009F) and invalid UTF-8 are dropped, and CR LF becomes
// LF; nothing else changes.
std::string clean_typed_text(std::string_view text);

// A script waiting for the tab that "Run on" connects: the idle active tab or
// a new one, whichever the window's connect took; only that tab runs it.
struct PendingHostRun {
  std::string command;
  std::int32_t host = -1;
  std::uint64_t tab_id = 0;  // 0 until the connect for the run has started
  bool active = false;
};

struct ListRequestContext {
  UiShellModel& model;
  const UiShellWindowOptions& options;
  std::vector<std::unique_ptr<TerminalTab>>& tabs;
  std::int32_t active_tab = -1;
  PendingHostRun& host_run;
  const ConnectJob* connect = nullptr;  // the window's one connect
};

// Carries out the list pages' requests of this frame. Called after the main
// view, before the frame loop takes the connect request (a Run on host leaves
// one).
void run_list_requests(ListRequestContext& ctx);

// Keyboard of the New snippet sheet, the New port forward sheet and the Known
// hosts search field while one of them owns it (its page is shown and nothing
// modal is open). True when the event was used.
bool route_list_text(UiShellModel& model, const char* typed);
bool route_list_key(UiShellModel& model, const SDL_Keysym& key);

}  // namespace korvel::ui
