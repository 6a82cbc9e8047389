// Throughput as a person sees it: `cat` of a 32 MiB corpus in a local shell of
// a 200 x 60 terminal under one Xvfb + llvmpipe, from the command to the
// prompt's marker on the screen, for five corpora (plain ASCII, SGR-dense,
// CJK, full-width lines, random writes on the alternate screen). Ours is the
// window run in this process; the references are alacritty and kitty started
// on the same display with `sh -c 'cat FILE'`, timed by that shell from
// before cat to after it. QM_CAT_MIB sets another size.
// Prints "ratio cat_vs_alacritty_<corpus>" and "ratio cat_vs_kitty_<corpus>"
// (the reference's time over ours: higher is better).

#include "bench/app/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/host/shell_state.h"
#include "bench/ui/bench_xvfb.h"
#include "terminal/emu/korvel_term.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/terminal_text.h"
#include "ui/shell/ui_shell_model.h"

#include <SDL2/SDL.h>

extern char** environ;

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

constexpr int kCols = 200, kRows = 60;

const char* const kCorpora[] = {"plain", "sgr", "cjk", "fullwidth", "altscreen"};

// Writes `bytes` of the named corpus.
void write_corpus(const std::string& path, const std::string& kind, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 rng(7);
  std::string chunk;
  std::size_t written = 0;
  int line = 0;
  if (kind == "altscreen") out << "\x1b[?1049h";
  while (written < bytes) {
    chunk.clear();
    if (kind == "plain") {
      chunk = "line " + std::to_string(line) +
              ": the quick brown fox jumps over the lazy dog 0123456789\n";
    } else if (kind == "sgr") {
      for (int w = 0; w < 8; ++w)
        chunk += "\x1b[1;3" + std::to_string(w % 8) + ";4" + std::to_string((w + 3) % 8) + "mword" +
                 std::to_string(w) + "\x1b[0m ";
      chunk += "\n";
    } else if (kind == "cjk") {
      for (int w = 0; w < 30; ++w) chunk += w % 3 ? "终端" : "渲染";
      chunk += "\n";
    } else if (kind == "fullwidth") {
      chunk.assign(kCols, static_cast<char>('a' + line % 26));
      chunk += "\r\n";
    } else {
      chunk = "\x1b[" + std::to_string(rng() % kRows + 1) + ";" +
              std::to_string(rng() % (kCols - 10) + 1) + "H\x1b[3" + std::to_string(rng() % 8) +
              "mrandom" + std::to_string(rng() % 1000);
    }
    out << chunk;
    written += chunk.size();
    ++line;
  }
  if (kind == "altscreen") out << "\x1b[0m\x1b[?1049l";
}

std::vector<char*> env_block(std::vector<std::string>& storage) {
  std::vector<char*> envp;
  for (auto& e : storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  return envp;
}

// Seconds from spawn to exit of argv on the display.
double run_to_exit(const std::vector<std::string>& args, const std::string& display) {
  std::vector<std::string> env_s = {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                    "LIBGL_ALWAYS_SOFTWARE=1",
                                    "HOME=" + std::string(std::getenv("HOME"))};
  std::vector<char*> envp = env_block(env_s);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  const bool ok = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!ok) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<std::string> alacritty_args(const std::string& command) {
  return {"alacritty",
          "-o",
          "window.dimensions.columns=" + std::to_string(kCols),
          "-o",
          "window.dimensions.lines=" + std::to_string(kRows),
          "-e",
          "sh",
          "-c",
          command};
}
std::vector<std::string> kitty_args(const std::string& command) {
  return {"kitty",
          "-o",
          "initial_window_width=" + std::to_string(kCols) + "c",
          "-o",
          "initial_window_height=" + std::to_string(kRows) + "c",
          "sh",
          "-c",
          command};
}

// The reference's cat time, taken by the shell inside it: from just before
// cat starts to just after it ends (cat ends once the terminal has read all
// but a pty buffer's worth), so the terminal's own start is left out.
double reference_seconds(bool kitty, const std::string& file, const std::string& display) {
  const std::string t0 = file + ".t0", t1 = file + ".t1";
  const std::string command = "date +%s%N > " + t0 + "; cat " + file + "; date +%s%N > " + t1;
  run_to_exit(kitty ? kitty_args(command) : alacritty_args(command), display);
  const auto read_ns = [](const std::string& path) {
    std::ifstream in(path);
    long long v = 0;
    in >> v;
    return v;
  };
  const long long a = read_ns(t0), b = read_ns(t1);
  std::remove(t0.c_str());
  std::remove(t1.c_str());
  return a > 0 && b > a ? static_cast<double>(b - a) / 1e9 : 0.0;
}

// The bottom rows of the active tab as text (the view only, not the scroll-back).
std::string visible_text(ui::TerminalTab& tab) {
  std::string out;
  tab.session.with_emulator([&out](KorvelTerminal* emu, int) {
    const KorvelSnapshot v = korvel_view(emu, 0);
    for (int r = 0; r < v.rows; ++r) out += ui::snapshot_row_text(v, r, 0, v.cols) + "\n";
  });
  return out;
}

// Our seconds per corpus, in one run of the window.
std::map<std::string, double> ours_seconds(const std::map<std::string, std::string>& files) {
  std::map<std::string, double> seconds;
  ui::UiShellWindowOptions options;
  options.panel_shader_path = "ui_panel.glsl";
  options.text_shader_path = "ui_text.glsl";
  enum class Step { Open, Size, Next, Wait, Quit } step = Step::Open;
  std::size_t index = 0;
  Clock::time_point started;
  bool sized = false;
  int settle = 0, cell_w = 0, cell_h = 0;
  ui::ShellWindowHooks hooks;
  hooks.after_events = [&](SDL_Window* w, std::int32_t) {
    if (cell_w > 0 && !sized) {
      sized = true;
      // 200 x 60 cells below the 44-pixel top bar, with a little room for the
      // pane's padding.
      SDL_SetWindowSize(w, kCols * cell_w + 16, kRows * cell_h + 44 + 16);
    }
    if (step == Step::Quit) {
      SDL_Event e{};
      e.type = SDL_QUIT;
      SDL_PushEvent(&e);
    }
  };
  hooks.before_requests = [&](ui::UiShellModel& model, ui::TerminalWindow& t, std::int32_t) {
    ui::TerminalTab* tab = t.active_tab();
    switch (step) {
      case Step::Open:
        model.state.page = ui::UiPage::Terminal;
        model.pending_focus_local_terminal = true;
        step = Step::Size;
        break;
      case Step::Size:
        if (tab && tab->session.is_connected() && cell_w == 0) {
          cell_w = t.cell_w / std::max(t.terminal_scale, 1);
          cell_h = t.cell_h / std::max(t.terminal_scale, 1);
        }
        if (tab && tab->session.is_connected() && ++settle > 20) {
          std::fprintf(stderr, "[bench] terminal %dx%d (cell %dx%d)\n", tab->session.cols(),
                       tab->session.rows(), t.cell_w, t.cell_h);
          step = Step::Next;
        }
        break;
      case Step::Next:
        if (index >= std::size(kCorpora)) {
          step = Step::Quit;
          break;
        }
        // A marker of its own per corpus: the last one may still be on the
        // screen until the shell runs `clear`.
        tab->session.send_input("clear; cat " + files.at(kCorpora[index]) + "; echo QM''DONE" +
                                std::to_string(index) + "\r");
        started = Clock::now();
        step = Step::Wait;
        break;
      case Step::Wait:
        if (visible_text(*tab).find("QMDONE" + std::to_string(index)) != std::string::npos) {
          seconds[kCorpora[index]] = std::chrono::duration<double>(Clock::now() - started).count();
          ++index;
          step = Step::Next;
        }
        break;
      case Step::Quit: break;
    }
  };
  // The demonstration hosts point at the loopback: the window pings them.
  app::UiShellState state = app::make_demo_shell_state({});
  for (auto& host : state.hosts) host.host = "127.0.0.1";
  ui::run_ui_shell_window(std::move(state), options, hooks);
  return seconds;
}

std::map<std::string, double> g_ours, g_alacritty, g_kitty;

void report(benchmark::State& state, double seconds) {
  for (auto _ : state) state.SetIterationTime(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const qmbench::BenchXvfb xvfb("2400x1400x24");
  const std::string& display = xvfb.display;
  if (display.empty()) return 1;
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv("KORVEL_NO_UPDATE_CHECK", "1", 1);
  ::setenv("SHELL", "/bin/sh", 1);
  char home[] = "/tmp/qm_bench_cat_XXXXXX";
  if (!::mkdtemp(home)) return 1;
  ::setenv("HOME", home, 1);
  ::setenv("XDG_CONFIG_HOME", home, 1);
  std::size_t mib = 32;
  if (const char* v = std::getenv("QM_CAT_MIB")) mib = std::strtoul(v, nullptr, 10);
  std::map<std::string, std::string> files;
  for (const char* kind : kCorpora) {
    files[kind] = std::string(home) + "/" + kind + ".txt";
    write_corpus(files[kind], kind, mib << 20);
  }
  for (const char* kind : kCorpora) {
    g_alacritty[kind] = reference_seconds(false, files[kind], display);
    g_kitty[kind] = reference_seconds(true, files[kind], display);
  }
  g_ours = ours_seconds(files);

  for (const char* kind : kCorpora) {
    const std::string k = kind;
    benchmark::RegisterBenchmark(("BM_CatOurs_" + k).c_str(),
                                 [k](benchmark::State& s) { report(s, g_ours[k]); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_CatAlacritty_" + k).c_str(),
                                 [k](benchmark::State& s) { report(s, g_alacritty[k]); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_CatKitty_" + k).c_str(),
                                 [k](benchmark::State& s) { report(s, g_kitty[k]); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  qmbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* kind : kCorpora) {
    const std::string k = kind;
    reporter.print_ratio(("cat_vs_alacritty_" + k).c_str(), "BM_CatOurs_" + k,
                         "BM_CatAlacritty_" + k);
    reporter.print_ratio(("cat_vs_kitty_" + k).c_str(), "BM_CatOurs_" + k, "BM_CatKitty_" + k);
  }
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
