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
#include "render/font_atlas.h"
#include "render/font_discovery.h"
#include "ui/screens/main_view.h"
#include "ui/shell/ui_shell_model.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace korvel::ui;

korvel::render::FontAtlas& font() {
  static std::unique_ptr<korvel::render::FontAtlas> atlas = [] {
    auto a = std::make_unique<korvel::render::FontAtlas>();
    std::string error;
    if (!a->init(korvel::render::default_ui_font_path(), korvel::render::fallback_font_paths(), 24,
                 error))
      std::fprintf(stderr, "font: %s\n", error.c_str());
    a->set_base_size(1.0f);
    return a;
  }();
  return *atlas;
}

UiShellState hosts_state(int n) {
  UiShellState s;
  s.page = UiPage::Hosts;
  for (int i = 0; i < n; ++i) {
    const std::string name = "Server-" + std::to_string(i);
    s.hosts.push_back({name, "deploy@" + name + ".example.net:22", i % 3 ? "Prod" : "Dev",
                       name + ".example.net", 22, "", "ssh"});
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

void run_frames(benchmark::State& state, UiShellState initial) {
  UiShellModel model(std::move(initial));
  PanelList panels;
  GlyphList glyphs;
  UiFrameInput input;
  input.mouse_x = 700;
  input.mouse_y = 420;
  for (auto _ : state) {
    panels.clear();
    glyphs.clear();
    draw_main_view(model, 1280, 800, input, UiNavKey::None, font(), panels, glyphs);
    benchmark::DoNotOptimize(panels.data());
    benchmark::DoNotOptimize(glyphs.data());
  }
  state.counters["panels"] = static_cast<double>(panels.size());
  state.counters["glyphs"] = static_cast<double>(glyphs.size());
}

void BM_HostsPage1000Hosts(benchmark::State& state) { run_frames(state, hosts_state(1000)); }
void BM_HostsPageNoHostsReference(benchmark::State& state) { run_frames(state, hosts_state(0)); }
void BM_TerminalPage20TabsMenu(benchmark::State& state) {
  run_frames(state, terminal_state(20, true));
}
void BM_TerminalPage1TabReference(benchmark::State& state) {
  run_frames(state, terminal_state(1, false));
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
