#include "ui/shell/tabs/terminal_tab.h"

#include <atomic>

namespace korvel::ui {

namespace {
std::atomic<std::uint64_t> next_tab_id{1};
}  // namespace

TerminalTab::TerminalTab(int rows, int cols) : id(next_tab_id.fetch_add(1)), session(rows, cols) {
  // The window waits for its file channel's steps on the UI thread: a server
  // that stops answering holds it for one step's limit, not a transfer's 30 s.
  // The SSH login keeps its own limits.
  sftp.client().engine.options.timeout_ms = files::kWindowStepTimeoutMs;
}

// The remote screen and the file channel close their connections first, then
// the SFTP session, then the terminal session (its transport and session log).
TerminalTab::~TerminalTab() {
  cached_entries.clear();
  screen.reset();
  browse.reset();
}

std::unique_ptr<TerminalTab> make_terminal_tab(int rows, int cols) {
  return std::make_unique<TerminalTab>(rows, cols);
}

}  // namespace korvel::ui
