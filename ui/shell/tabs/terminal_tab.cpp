#include "ui/shell/tabs/terminal_tab.h"

#include <atomic>

namespace korvel::ui {

namespace {
std::atomic<std::uint64_t> next_tab_id{1};
}  // namespace

TerminalTab::TerminalTab(int rows, int cols) : id(next_tab_id.fetch_add(1)), session(rows, cols) {}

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
