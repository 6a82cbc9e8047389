// CPU time of one main-view frame of the list pages (draw lists only, no
// GPU), each against the same page empty, in the same run:
//  - Known Hosts with 20,000 rows in list view, in grid view, and in list view
//    with a query (the filtered rows are cached per query and list);
//  - the Connection log with 500 rows;
//  - Command history with 10,000 rows.
// Each must stay far below a frame (1 ms) and grow only with the visible rows.
// Prints "ratio list_pages_<case> = X.XX" (the empty page's time over ours;
// higher is better).

#include "bench/app/ratio_reporter.h"
#include "bench/ui/main_view_frames.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace korvel::ui;

UiShellState known_hosts(int n, bool list, const std::string& query) {
  UiShellState s;
  s.page = UiPage::KnownHosts;
  s.known_host_list_view = list;
  s.known_host_query = query;
  for (int i = 0; i < n; ++i)
    s.known_hosts.push_back({"host-" + std::to_string(i) + ".example.net",
                             i % 2 ? "ssh-ed25519" : "ssh-rsa · ecdsa-sha2-nistp256"});
  // Scrolled to the middle, so the visible rows are not the first ones.
  s.known_host_scroll = s.known_host_scroll_target = static_cast<float>(n / 4);
  return s;
}

UiShellState connection_log(int n) {
  UiShellState s;
  s.page = UiPage::ConnectionLog;
  for (int i = 0; i < n; ++i) {
    korvel::core::ConnectionLogEntry e;
    e.started_at = 1700000000 + i * 60;
    e.ended_at = i % 5 ? e.started_at + 300 : 0;
    e.host = "server-" + std::to_string(i) + ".example.net";
    e.user = "deploy";
    e.protocol = "ssh";
    e.port = 22;
    e.status =
        i % 5 ? korvel::core::ConnectionStatus::Closed : korvel::core::ConnectionStatus::Live;
    s.connection_log.push_back(e);
  }
  s.connection_log_scroll = s.connection_log_scroll_target = static_cast<float>(n / 2);
  return s;
}

UiShellState history(int n) {
  UiShellState s;
  s.page = UiPage::CommandHistory;
  for (int i = 0; i < n; ++i)
    s.history.push_back({"make -j8 target-" + std::to_string(i),
                         "server  ·  " + std::string(i % 7 ? "ok" : "exit 2") + "  ·  3s"});
  s.history_scroll = s.history_scroll_target = static_cast<float>(n / 2);
  return s;
}

using qmbench::run_main_view_frames;

void BM_KnownHostsList20000(benchmark::State& s) {
  run_main_view_frames(s, known_hosts(20000, true, ""));
}
void BM_KnownHostsListEmpty(benchmark::State& s) {
  run_main_view_frames(s, known_hosts(0, true, ""));
}
void BM_KnownHostsGrid20000(benchmark::State& s) {
  run_main_view_frames(s, known_hosts(20000, false, ""));
}
void BM_KnownHostsGridEmpty(benchmark::State& s) {
  run_main_view_frames(s, known_hosts(0, false, ""));
}
void BM_KnownHostsQuery20000(benchmark::State& s) {
  run_main_view_frames(s, known_hosts(20000, true, "HOST-1"));
}
void BM_KnownHostsQueryEmpty(benchmark::State& s) {
  run_main_view_frames(s, known_hosts(0, true, "HOST-1"));
}
void BM_ConnectionLog500(benchmark::State& s) { run_main_view_frames(s, connection_log(500)); }
void BM_ConnectionLogEmpty(benchmark::State& s) { run_main_view_frames(s, connection_log(0)); }
void BM_History10000(benchmark::State& s) { run_main_view_frames(s, history(10000)); }
void BM_HistoryEmpty(benchmark::State& s) { run_main_view_frames(s, history(0)); }

BENCHMARK(BM_KnownHostsList20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KnownHostsListEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KnownHostsGrid20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KnownHostsGridEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KnownHostsQuery20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KnownHostsQueryEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectionLog500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectionLogEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_History10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryEmpty)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return qmbench::run_with_ratios(
      argc, argv,
      {{"list_pages_known_hosts_list", "BM_KnownHostsList20000", "BM_KnownHostsListEmpty"},
       {"list_pages_known_hosts_grid", "BM_KnownHostsGrid20000", "BM_KnownHostsGridEmpty"},
       {"list_pages_known_hosts_query", "BM_KnownHostsQuery20000", "BM_KnownHostsQueryEmpty"},
       {"list_pages_connection_log", "BM_ConnectionLog500", "BM_ConnectionLogEmpty"},
       {"list_pages_history", "BM_History10000", "BM_HistoryEmpty"}});
}
