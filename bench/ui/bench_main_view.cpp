// CPU time of one main-view frame (draw lists only, no GPU), each case against
// the same frame with the smallest content, in the same run:
//  - the Hosts page with 1,000 saved hosts and a query (the search selection
//    walks every host) against the Hosts page with none;
//  - the Terminal page with 20 tabs and the terminal menu open against the
//    Terminal page with one tab.
// Each must stay far below a frame (1 ms) and grow no faster than the counts.
// Prints "ratio main_view_hosts = X.XX" and "ratio main_view_terminal = X.XX"
// (the small frame's time over ours: how many times the small frame's cost a
// full frame takes, inverted; higher is better).

#include "bench/app/ratio_reporter.h"
#include "bench/ui/main_view_frames.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace korvel::ui;

UiShellState hosts_state(int n) {
  UiShellState s;
  s.page = UiPage::Hosts;
  for (int i = 0; i < n; ++i) {
    const std::string name = "Server-" + std::to_string(i);
    s.hosts.push_back({name, "deploy@" + name + ".example.net:22", i % 3 ? "Prod" : "Dev",
                       name + ".example.net", 22, "", "ssh", "", false, false});
  }
  // Only the last host passes, and the selected one does not: the rule walks
  // the whole list every frame.
  s.host_query = n > 0 ? "SERVER-" + std::to_string(n - 1) : "";
  s.selected_host = n > 0 ? 0 : -1;
  return s;
}

UiShellState terminal_state(int tabs, bool menu) {
  UiShellState s;
  s.page = UiPage::Terminal;
  for (int i = 0; i < tabs; ++i)
    s.tabs.push_back({"deploy@server-" + std::to_string(i), i % 2 == 0, "", 0});
  s.active_tab = 0;
  s.terminal_menu_open = menu;
  s.terminal_menu_x = 600;
  s.terminal_menu_y = 300;
  s.hotkeys = {{"Copy", "Copy", "⌘C", "⌘C"}, {"Paste", "Paste", "⌘V", "⌘V"}};
  return s;
}

using qmbench::run_main_view_frames;

void BM_HostsPage1000Hosts(benchmark::State& state) {
  run_main_view_frames(state, hosts_state(1000));
}
void BM_HostsPageNoHostsReference(benchmark::State& state) {
  run_main_view_frames(state, hosts_state(0));
}
void BM_TerminalPage20TabsMenu(benchmark::State& state) {
  run_main_view_frames(state, terminal_state(20, true));
}
void BM_TerminalPage1TabReference(benchmark::State& state) {
  run_main_view_frames(state, terminal_state(1, false));
}

BENCHMARK(BM_HostsPage1000Hosts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostsPageNoHostsReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TerminalPage20TabsMenu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TerminalPage1TabReference)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return qmbench::run_with_ratios(
      argc, argv,
      {{"main_view_hosts", "BM_HostsPage1000Hosts", "BM_HostsPageNoHostsReference"},
       {"main_view_terminal", "BM_TerminalPage20TabsMenu", "BM_TerminalPage1TabReference"}});
}
