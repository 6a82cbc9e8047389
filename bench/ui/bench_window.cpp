// The window as a person meets it, on one Xvfb (llvmpipe, 1280x800), each
// figure the median of 10 runs:
//  - start-up: `quillmere` with KORVEL_SHELL_FRAMES=1 (start, one frame, exit)
//    against `xterm -e true`;
//  - memory at start: peak RSS of that run against a bare SDL2 + GL window
//    presenting one frame;
//  - idle CPU over 10 s of a running window against an idle xterm beside it
//    (CPU ticks of 10 ms; one tick is added to both, so an idle reference does
//    not make the ratio 0); the window's share of a core is printed too;
//  - the same with the settings window open as well (3 runs);
//  - idle CPU of each page over 10 s (median of 3 runs, every thread of the
//    process counted through its scheduler statistics), the window run by this
//    program itself in a child: Hosts; Terminal with one and with eight local
//    shells at their prompts; File transfer with the local pane and an SFTP
//    pane (a loopback sshd) listed; Remote screen on a loopback Xvnc; and an
//    idle xterm running a shell beside each;
//  - CPU per frame over 1,000 frames of the empty main view against the bare
//    window clearing and presenting 1,000 frames.
// Prints "ratio window_startup", "ratio window_startup_budget" ((xterm's
// start-up + 150 ms) over ours: 1.0 or more is within that budget),
// "ratio window_peak_rss", "ratio window_idle_cpu",
// "ratio window_idle_cpu_settings_open" and "ratio window_frame_cpu" (reference
// over ours: higher is better); for the pages "idle_cpu_percent PAGE = X" (ours
// and xterm's, in percent of one core) and "ratio idle_budget_PAGE = 1.0 / X"
// with X at least 0.01, so 1.0 or more means the page stays within 1% of a
// core.

#include "app/host/shell_state.h"
#include "bench/app/ratio_reporter.h"
#include "bench/ui/bench_xvfb.h"
#include "remote_desktop/vnc_session.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/vnc_fixture.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 10;
// What the window may take beyond xterm's start-up, in seconds.
constexpr double kStartupAllowance = 0.150;

std::string bench_dir() { return fs::canonical("/proc/self/exe").parent_path().string(); }
std::string program() { return bench_dir() + "/../../app/quillmere"; }
std::string bare_window() { return bench_dir() + "/window_bare_gl_reference"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2.0;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

struct Finished {
  double seconds = 0;
  double peak_rss_kb = 0;
  double cpu_seconds = 0;
};

Finished run_to_end(const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env = {}) {
  Finished f;
  const auto start = Clock::now();
  const pid_t pid = spawn(args, extra_env);
  if (pid <= 0) return f;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.peak_rss_kb = static_cast<double>(usage.ru_maxrss);
  f.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return f;
}

// utime + stime of a running process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);  // SDL turns it into a quit event
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::map<std::string, double> figures;

void BM_WindowStartup(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> times, rss;
    for (int i = 0; i < kRuns; ++i) {
      const Finished f = run_to_end({program()}, {"KORVEL_SHELL_FRAMES=1"});
      times.push_back(f.seconds);
      rss.push_back(f.peak_rss_kb);
    }
    figures["startup"] = median(times);
    figures["rss"] = median(rss);
    state.SetIterationTime(figures["startup"]);
  }
  state.counters["peak_rss_MB"] = figures["rss"] / 1024.0;
}

void BM_XtermStartupReference(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) times.push_back(run_to_end({"xterm", "-e", "true"}).seconds);
    figures["xterm_startup"] = median(times);
    state.SetIterationTime(figures["xterm_startup"]);
  }
}

void BM_BareWindowMemoryReference(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> rss, times;
    for (int i = 0; i < kRuns; ++i) {
      const Finished f = run_to_end({bare_window(), "1"});
      rss.push_back(f.peak_rss_kb);
      times.push_back(f.seconds);
    }
    figures["bare_rss"] = median(rss);
    state.SetIterationTime(median(times));
  }
  state.counters["peak_rss_MB"] = figures["bare_rss"] / 1024.0;
}

void BM_IdleCpuBesideXterm(benchmark::State& state) {
  const long hz = ::sysconf(_SC_CLK_TCK);
  for (auto _ : state) {
    std::vector<double> ours, xterm;
    for (int i = 0; i < kRuns; ++i) {
      const pid_t window = spawn({program()});
      const pid_t term = spawn({"xterm"});
      std::this_thread::sleep_for(std::chrono::seconds(2));  // both started and drawn
      const long w0 = cpu_ticks(window), x0 = cpu_ticks(term);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      ours.push_back(static_cast<double>(cpu_ticks(window) - w0));
      xterm.push_back(static_cast<double>(cpu_ticks(term) - x0));
      stop(window);
      stop(term);
    }
    figures["idle_ticks"] = median(ours);
    figures["xterm_idle_ticks"] = median(xterm);
    state.SetIterationTime(figures["idle_ticks"] / static_cast<double>(hz));
  }
  state.counters["idle_cpu_percent"] =
      figures["idle_ticks"] / static_cast<double>(hz) / 10.0 * 100.0;
  state.counters["xterm_idle_cpu_percent"] =
      figures["xterm_idle_ticks"] / static_cast<double>(hz) / 10.0 * 100.0;
}

// The same with the settings window open beside the main window (Ctrl+, sent
// with xdotool): an idle second window must cost as little as the first.
void BM_IdleCpuWithSettingsOpen(benchmark::State& state) {
  const long hz = ::sysconf(_SC_CLK_TCK);
  for (auto _ : state) {
    std::vector<double> ours, xterm;
    for (int i = 0; i < 3; ++i) {
      const pid_t window = spawn({program()});
      const pid_t term = spawn({"xterm"});
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::system(
          "id=$(xdotool search --sync --name '^Quillmere$' | head -1); "
          "xdotool windowfocus --sync \"$id\" key ctrl+comma >/dev/null 2>&1");
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the settings window drawn
      const long w0 = cpu_ticks(window), x0 = cpu_ticks(term);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      ours.push_back(static_cast<double>(cpu_ticks(window) - w0));
      xterm.push_back(static_cast<double>(cpu_ticks(term) - x0));
      stop(window);
      stop(term);
    }
    figures["settings_idle_ticks"] = median(ours);
    figures["settings_xterm_idle_ticks"] = median(xterm);
    state.SetIterationTime(figures["settings_idle_ticks"] / static_cast<double>(hz));
  }
  state.counters["idle_cpu_percent"] =
      figures["settings_idle_ticks"] / static_cast<double>(hz) / 10.0 * 100.0;
}

void BM_FrameCpu(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> ours, bare;
    for (int i = 0; i < kRuns; ++i) {
      const double one = run_to_end({program()}, {"KORVEL_SHELL_FRAMES=1"}).cpu_seconds;
      const double many = run_to_end({program()}, {"KORVEL_SHELL_FRAMES=1001"}).cpu_seconds;
      ours.push_back((many - one) / 1000.0);
      const double bare_one = run_to_end({bare_window(), "1"}).cpu_seconds;
      const double bare_many = run_to_end({bare_window(), "1001"}).cpu_seconds;
      bare.push_back((bare_many - bare_one) / 1000.0);
    }
    figures["frame_cpu"] = median(ours);
    figures["bare_frame_cpu"] = median(bare);
    state.SetIterationTime(figures["frame_cpu"]);
  }
  state.counters["us_per_frame"] = figures["frame_cpu"] * 1e6;
  state.counters["bare_us_per_frame"] = figures["bare_frame_cpu"] * 1e6;
}

// [SECTION] Idle pages

// CPU time of every thread of a process so far, in nanoseconds (the first
// field of each thread's schedstat: time on a CPU).
double process_cpu_ns(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  ::closedir(dir);
  return total;
}

const char* const kIdlePages[] = {"hosts", "terminal_1_tab", "terminal_8_tabs", "file_transfer",
                                  "remote_screen"};

struct Servers {
  qmtest::SshdFixture* sshd = nullptr;
  std::unique_ptr<qmtest::VncServerFixture> vnc;
};

Servers& servers() {
  static Servers s;
  return s;
}

// One page run: the window in a child of this program and an xterm with its
// shell, both left alone; their CPU over 10 s once the page is ready, in
// percent of one core.
void idle_page_run(const std::string& page, double& ours, double& xterm) {
  ours = xterm = -1;
  const std::string ready = std::string(std::getenv("HOME")) + "/ready-" + page;
  std::remove(ready.c_str());
  std::vector<std::string> env;
  Servers& s = servers();
  if (s.sshd && s.sshd->ok)
    env = {"QMB_SSH_HOST=" + s.sshd->host, "QMB_SSH_PORT=" + std::to_string(s.sshd->port),
           "QMB_SSH_USER=" + s.sshd->user, "QMB_SSH_PASSWORD=" + s.sshd->password,
           "QMB_SSH_KNOWN_HOSTS=" + s.sshd->known_hosts_path};
  if (s.vnc && s.vnc->ok) {
    env.push_back("QMB_VNC_HOST=" + s.vnc->host);
    env.push_back("QMB_VNC_PORT=" + std::to_string(s.vnc->port));
  }
  const pid_t window =
      spawn({fs::canonical("/proc/self/exe").string(), "--idle-page", page, ready}, env);
  const pid_t term = spawn({"xterm", "-e", "/bin/sh"});
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!fs::exists(ready) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (fs::exists(ready)) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // prompts and listings drawn
    const double w0 = process_cpu_ns(window), x0 = process_cpu_ns(term);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    ours = (process_cpu_ns(window) - w0) / wall * 100.0;
    xterm = (process_cpu_ns(term) - x0) / wall * 100.0;
  } else {
    std::fprintf(stderr, "bench_window: page %s never got ready\n", page.c_str());
  }
  stop(window);
  stop(term);
}

std::map<std::string, double> idle_ours, idle_xterm;

void BM_IdlePages(benchmark::State& state) {
  Servers& s = servers();
  s.sshd = &qmtest::SshdFixture::shared();
  if (!s.sshd->ok) std::fprintf(stderr, "bench_window: sshd: %s\n", s.sshd->error.c_str());
  s.vnc = std::make_unique<qmtest::VncServerFixture>(qmtest::VncServerKind::Xvnc, "", 800, 600);
  if (!s.vnc->ok) std::fprintf(stderr, "bench_window: Xvnc: %s\n", s.vnc->error.c_str());
  int runs = 3;
  if (const char* v = std::getenv("QM_IDLE_RUNS")) runs = std::max(1, std::atoi(v));
  for (auto _ : state) {
    double total = 0;
    for (const char* page : kIdlePages) {
      std::vector<double> ours, xterm;
      for (int i = 0; i < runs; ++i) {
        double o = 0, x = 0;
        idle_page_run(page, o, x);
        if (o >= 0) ours.push_back(o);
        if (x >= 0) xterm.push_back(x);
      }
      idle_ours[page] = ours.empty() ? -1 : median(ours);
      idle_xterm[page] = xterm.empty() ? -1 : median(xterm);
      total += std::max(idle_ours[page], 0.0);
    }
    state.SetIterationTime(total / 100.0);
  }
  s.vnc.reset();
}

// [SECTION] The window of an idle-page run (a child of this program)

int run_idle_page(const std::string& page, const std::string& ready_path) {
  using namespace korvel;
  ui::UiShellWindowOptions options;
  options.panel_shader_path = "ui_panel.glsl";
  options.text_shader_path = "ui_text.glsl";
  app::UiShellState state = app::make_demo_shell_state({});
  // The demonstration hosts point at the loopback: the window pings them.
  for (auto& host : state.hosts) host.host = "127.0.0.1";
  const auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  core::SshConfig ssh;
  ssh.host = env("QMB_SSH_HOST");
  ssh.port = static_cast<std::uint16_t>(std::atoi(env("QMB_SSH_PORT").c_str()));
  ssh.user = env("QMB_SSH_USER");
  ssh.password = env("QMB_SSH_PASSWORD");
  ssh.known_hosts_path = env("QMB_SSH_KNOWN_HOSTS");
  if (page == "file_transfer") {
    core::SessionItem host;
    host.title = "fixture";
    host.host = ssh.host;
    host.port = ssh.port;
    host.protocol = "ssh";
    state.hosts.insert(state.hosts.begin(), host);
    options.on_connect_sftp = [ssh](int index, files::ShellSftpSession& sftp, std::string& error,
                                    terminal::ConnectionCredentialRequest&) {
      return index == 0 && sftp.connect(ssh, error);
    };
  }
  std::unique_ptr<remote_desktop::ShellVncSession> vnc;
  if (page == "remote_screen") {
    vnc = std::make_unique<remote_desktop::ShellVncSession>();
    std::string error;
    remote_desktop::VncConfig config{
        env("QMB_VNC_HOST"), static_cast<std::uint16_t>(std::atoi(env("QMB_VNC_PORT").c_str())),
        ""};
    if (!vnc->connect(config, error)) {
      std::fprintf(stderr, "bench_window: vnc connect: %s\n", error.c_str());
      return 1;
    }
  }
  int step = 0, frames = 0;
  bool ready = false;
  // A page counts as ready one second after its condition first held (frames
  // of a window at rest are far apart).
  Clock::time_point held{};
  const auto settled = [&held](bool condition) {
    if (!condition) return false;
    if (held == Clock::time_point{}) held = Clock::now();
    return Clock::now() - held >= std::chrono::seconds(1);
  };
  ui::ShellWindowHooks hooks;
  hooks.before_requests = [&](ui::UiShellModel& model, ui::TerminalWindow& t, std::int32_t) {
    ++frames;
    if (ready) return;
    bool done = false;
    if (page == "hosts") {
      model.state.page = ui::UiPage::Hosts;
      done = settled(frames > 2);
    } else if (page == "terminal_1_tab" || page == "terminal_8_tabs") {
      const int want = page == "terminal_1_tab" ? 1 : 8;
      if (step == 0) {
        model.state.page = ui::UiPage::Terminal;
        model.pending_focus_local_terminal = true;
        step = 1;
      } else if (step < want) {
        ui::TerminalTab& tab = t.open_new_tab();
        t.start_local_shell_in_tab(tab);
        ++step;
      } else {
        bool all = static_cast<int>(t.tabs.size()) >= want;
        for (const auto& tab : t.tabs) all = all && tab->session.is_connected();
        done = settled(all);
      }
    } else if (page == "file_transfer") {
      if (step == 0) {
        model.pending_open_files_tab = 0;
        step = 1;
      } else {
        done = settled(!model.state.remote_entries.empty() && !model.state.local_entries.empty());
      }
    } else if (page == "remote_screen") {
      if (vnc) {
        ui::TerminalTab* tab = t.active_tab();
        tab->screen = std::move(vnc);
        tab->in_use = true;
        t.set_page(ui::kPageRemoteScreen);
      }
      done = settled(frames > 2);
    }
    if (done) {
      ready = true;
      std::ofstream(ready_path) << "ready\n";
    }
  };
  return ui::run_ui_shell_window(std::move(state), options, hooks);
}

BENCHMARK(BM_WindowStartup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XtermStartupReference)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWindowMemoryReference)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpuBesideXterm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpuWithSettingsOpen)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdlePages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double ratio(double reference, double ours) { return ours > 0 ? reference / ours : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--idle-page") return run_idle_page(argv[2], argv[3]);
  char home[] = "/tmp/qm-bench-window-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  ::setenv("HOME", home, 1);
  ::setenv("XDG_CONFIG_HOME", (std::string(home) + "/.config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home, 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv("KORVEL_NO_UPDATE_CHECK", "1", 1);
  const qmbench::BenchXvfb xvfb;
  if (xvfb.display.empty()) {
    std::fprintf(stderr, "bench_window: Xvfb did not start\n");
    return 1;
  }
  ::setenv("DISPLAY", xvfb.display.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  qmbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(home, ec);

  const double tick = 1.0;
  std::printf("window idle CPU: %.2f%% of a core (xterm %.2f%%)\n",
              figures["idle_ticks"] / static_cast<double>(::sysconf(_SC_CLK_TCK)) * 10.0,
              figures["xterm_idle_ticks"] / static_cast<double>(::sysconf(_SC_CLK_TCK)) * 10.0);
  std::printf("ratio window_startup = %.2f\n", ratio(figures["xterm_startup"], figures["startup"]));
  // The start-up budget: xterm's time plus 150 ms; 1.0 or more is within it.
  std::printf("ratio window_startup_budget = %.2f\n",
              ratio(figures["xterm_startup"] + kStartupAllowance, figures["startup"]));
  std::printf("ratio window_peak_rss = %.2f\n", ratio(figures["bare_rss"], figures["rss"]));
  std::printf("ratio window_idle_cpu = %.2f\n",
              ratio(figures["xterm_idle_ticks"] + tick, figures["idle_ticks"] + tick));
  std::printf(
      "both windows idle CPU: %.2f%% of a core (xterm %.2f%%)\n",
      figures["settings_idle_ticks"] / static_cast<double>(::sysconf(_SC_CLK_TCK)) * 10.0,
      figures["settings_xterm_idle_ticks"] / static_cast<double>(::sysconf(_SC_CLK_TCK)) * 10.0);
  std::printf(
      "ratio window_idle_cpu_settings_open = %.2f\n",
      ratio(figures["settings_xterm_idle_ticks"] + tick, figures["settings_idle_ticks"] + tick));
  std::printf("ratio window_frame_cpu = %.2f\n",
              ratio(figures["bare_frame_cpu"], figures["frame_cpu"]));
  for (const char* page : kIdlePages) {
    if (!idle_ours.count(page)) continue;
    const double ours = idle_ours[page], xterm = idle_xterm[page];
    std::printf("idle_cpu_percent %s = %.2f\n", page, ours);
    std::printf("idle_cpu_percent xterm_beside_%s = %.2f\n", page, xterm);
    std::printf("ratio idle_budget_%s = %.2f\n", page,
                ours >= 0 ? 1.0 / std::max(ours, 0.01) : 0.0);
  }
  return 0;
}
