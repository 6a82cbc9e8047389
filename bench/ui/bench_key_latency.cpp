// Echoed-key latency as a person sees it, on one Xvfb (llvmpipe, 1280x800):
// a key pressed through XTest until the window's pixels change, the median of
// 200 keys, with `cat` running in a local shell so that the terminal's echo
// is what appears. Ours is the window run in this process with its normal
// frame pacing; the reference is `xterm -e cat` on the same display.
// The second case does the same while another tab prints a text file in a
// loop without pause: a burst of output elsewhere must not hold the keys
// back. For xterm the other tab is a second xterm of the same size running the
// same loop, mapped first and so lying wholly under the measured one: like a
// tab in the background it reads and handles all that output, and nothing of
// it is seen (the server clips its drawing away).
// The meter must not be what it measures: it reads back only the band of rows
// where the echo appears (the rows the previous key changed, with room for
// the line feed), and pauses briefly between reads. Reading the whole window
// in a tight loop kept the X server busy with the meter itself, so that the
// figures followed the server's scheduling of its clients (xterm took 40 ms
// alone and 5 ms with a second busy xterm beside it) rather than the terminal.
// Prints "ratio key_latency" and "ratio key_latency_cat_in_another_tab"
// (xterm's median over ours: higher is better).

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
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/host/shell_state.h"
#include "bench/ui/bench_xvfb.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

// Xlib's macros (None, Bool) clash with our names: its headers come last.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

constexpr int kKeys = 200;

// Rows [y0, y1) of the window's pixels.
std::vector<char> grab(Display* dpy, Window w, int width, int y0, int y1) {
  XImage* img = XGetImage(dpy, w, 0, y0, static_cast<unsigned>(width),
                          static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
  std::vector<char> out;
  if (img) {
    out.assign(img->data, img->data + static_cast<std::size_t>(img->bytes_per_line) * (y1 - y0));
    XDestroyImage(img);
  }
  return out;
}

// The first and one-past-last rows in which two grabs of the same rows differ
// ({0, 0} when they are equal).
std::pair<int, int> changed_rows(const std::vector<char>& a, const std::vector<char>& b, int rows) {
  if (rows <= 0 || a.size() != b.size()) return {0, rows};
  const std::size_t stride = a.size() / static_cast<std::size_t>(rows);
  int first = -1, last = -1;
  for (int r = 0; r < rows; ++r) {
    if (std::memcmp(a.data() + r * stride, b.data() + r * stride, stride) == 0) continue;
    if (first < 0) first = r;
    last = r;
  }
  return first < 0 ? std::pair<int, int>{0, 0} : std::pair<int, int>{first, last + 1};
}

// Milliseconds from each XTest key press to the first changed pixel, median.
double measure(const std::string& display, Window w) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return 0;
  XWindowAttributes attrs{};
  XGetWindowAttributes(dpy, w, &attrs);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSync(dpy, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int width = attrs.width, height = attrs.height;
  // The band read while waiting: the whole window until a key has shown
  // where the echo lands.
  int band0 = 0, band1 = height;
  std::vector<double> ms;
  const KeyCode keys[] = {XKeysymToKeycode(dpy, XK_a), XKeysymToKeycode(dpy, XK_b)};
  for (int i = 0; i < kKeys; ++i) {
    const std::vector<char> before = grab(dpy, w, width, 0, height);
    const std::vector<char> before_band(
        before.begin() + static_cast<std::ptrdiff_t>(before.size() / height * band0),
        before.begin() + static_cast<std::ptrdiff_t>(before.size() / height * band1));
    // Every 60 keys a Return keeps the line short (not timed).
    const KeyCode key = keys[i % 2];
    const auto t0 = Clock::now();
    XTestFakeKeyEvent(dpy, key, True, CurrentTime);
    XTestFakeKeyEvent(dpy, key, False, CurrentTime);
    XFlush(dpy);
    bool changed = false;
    while (!changed && Clock::now() - t0 < std::chrono::seconds(2)) {
      changed = grab(dpy, w, width, band0, band1) != before_band;
      if (!changed) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (changed) {
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // Not timed: where this key's echo landed gives the next band, with a
      // few lines below it for the line feeds.
      const auto rows = changed_rows(before, grab(dpy, w, width, 0, height), height);
      if (rows.second > rows.first) {
        band0 = std::max(0, rows.first - 16);
        band1 = std::min(height, rows.second + 64);
      }
    } else {
      band0 = 0;
      band1 = height;
    }
    if (i % 60 == 59) {
      const KeyCode ret = XKeysymToKeycode(dpy, XK_Return);
      XTestFakeKeyEvent(dpy, ret, True, CurrentTime);
      XTestFakeKeyEvent(dpy, ret, False, CurrentTime);
      XFlush(dpy);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  XCloseDisplay(dpy);
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The largest viewable top-level window of at least 100 x 100 on the display,
// once at least `want` of them are there (else 0). Of equal ones the topmost
// (the query lists them bottom to top).
Window find_top_level(Display* dpy, unsigned want = 1) {
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned count = 0, seen = 0;
  Window found = 0;
  long best = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable &&
          a.width >= 100 && a.height >= 100) {
        ++seen;
        if (static_cast<long>(a.width) * a.height >= best) {
          best = static_cast<long>(a.width) * a.height;
          found = children[i];
        }
      }
    }
    if (children) XFree(children);
  }
  return seen >= want ? found : 0;
}

// Endless output: the corpus printed again and again.
std::string cat_loop_command() {
  const std::string corpus = std::string(std::getenv("HOME")) + "/corpus.txt";
  return "while :; do cat " + corpus + "; done";
}

void write_cat_corpus() {
  const std::string corpus = std::string(std::getenv("HOME")) + "/corpus.txt";
  std::FILE* f = std::fopen(corpus.c_str(), "w");
  if (!f) return;
  for (int i = 0; i < 60000; ++i)
    std::fprintf(f, "line %d: the quick brown fox jumps over the lazy dog 0123456789\n", i);
  std::fclose(f);
}

double xterm_median(const std::string& display, bool cat_beside) {
  std::vector<std::string> env_s = {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The printing xterm has the measured one's size and place and is mapped
  // first, so the measured one covers it whole.
  pid_t busy = -1;
  Display* dpy = XOpenDisplay(display.c_str());
  if (cat_beside) {
    const std::string loop = cat_loop_command();
    const char* busy_argv[] = {"xterm", "-geometry", "160x48+0+0", "-e",
                               "sh",    "-c",        loop.c_str(), nullptr};
    if (posix_spawnp(&busy, "xterm", nullptr, nullptr, const_cast<char**>(busy_argv),
                     envp.data()) != 0)
      busy = -1;
    for (int i = 0; i < 100 && dpy && busy > 0 && !find_top_level(dpy, 1); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const char* argv[] = {"xterm", "-geometry", "160x48+0+0", "-e", "cat", nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xterm", nullptr, nullptr, const_cast<char**>(argv), envp.data()) != 0)
    pid = -1;
  Window w = 0;
  for (int i = 0; i < 100 && dpy && pid > 0 && !w; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w = find_top_level(dpy, busy > 0 ? 2 : 1);
  }
  if (dpy) XCloseDisplay(dpy);
  const double median = w ? measure(display, w) : 0;
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  if (busy > 0) {
    ::kill(busy, SIGTERM);
    ::waitpid(busy, nullptr, 0);
  }
  return median;
}

double ours_median(bool cat_in_another_tab) {
  ui::UiShellWindowOptions options;
  options.panel_shader_path = "ui_panel.glsl";
  options.text_shader_path = "ui_text.glsl";
  std::atomic<Window> window{0};
  std::atomic<bool> ready{false}, done{false};
  double median = 0;
  std::thread meter([&] {
    while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    median = measure(std::getenv("DISPLAY"), window.load());
    done = true;
  });
  enum class Step { Open, Cat, Busy, Back, Wait } step = Step::Open;
  int frames = 0;
  ui::ShellWindowHooks hooks;
  hooks.after_events = [&](SDL_Window* w, std::int32_t) {
    if (window.load() == 0) {
      SDL_SysWMinfo info;
      SDL_VERSION(&info.version);
      if (SDL_GetWindowWMInfo(w, &info)) window = info.info.x11.window;
    }
    if (done.load()) {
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
        step = Step::Cat;
        break;
      case Step::Cat:
        if (tab && tab->session.is_connected()) {
          tab->session.send_input("exec cat\r");
          step = cat_in_another_tab ? Step::Busy : Step::Wait;
        }
        break;
      case Step::Busy: {
        // A second tab printing without pause, then back to the first.
        ui::TerminalTab& busy = t.open_new_tab();
        t.start_local_shell_in_tab(busy);
        busy.session.send_input(cat_loop_command() + "\r");
        step = Step::Back;
        break;
      }
      case Step::Back:
        t.active = 0;
        step = Step::Wait;
        break;
      case Step::Wait:
        if (++frames == 30) ready = true;  // cat is reading by now
        break;
    }
  };
  // The demonstration hosts point at the loopback: the window pings them.
  app::UiShellState state = app::make_demo_shell_state({});
  for (auto& host : state.hosts) host.host = "127.0.0.1";
  ui::run_ui_shell_window(std::move(state), options, hooks);
  ready = true;
  meter.join();
  return median;
}

double g_ours = 0, g_xterm = 0, g_ours_busy = 0, g_xterm_busy = 0;

// A run that saw no echo (or no window) has no figure: it says so instead of
// reporting a time of 0.
void report_median(benchmark::State& state, double ms) {
  if (ms <= 0) {
    state.SkipWithError("no key's echo was seen");
    return;
  }
  for (auto _ : state) state.SetIterationTime(ms / 1000.0);
  state.counters["median_ms"] = ms;
}
void BM_KeyLatencyOurs(benchmark::State& state) { report_median(state, g_ours); }
void BM_KeyLatencyXterm(benchmark::State& state) { report_median(state, g_xterm); }
void BM_KeyLatencyOursCatInAnotherTab(benchmark::State& state) {
  report_median(state, g_ours_busy);
}
void BM_KeyLatencyXtermCatBeside(benchmark::State& state) { report_median(state, g_xterm_busy); }
BENCHMARK(BM_KeyLatencyOurs)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyLatencyXterm)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyLatencyOursCatInAnotherTab)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyLatencyXtermCatBeside)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const qmbench::BenchXvfb xvfb;
  const std::string& display = xvfb.display;
  if (display.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv("KORVEL_NO_UPDATE_CHECK", "1", 1);
  ::setenv("SHELL", "/bin/sh", 1);
  char home[] = "/tmp/qm_bench_keys_XXXXXX";
  if (::mkdtemp(home)) {
    ::setenv("HOME", home, 1);
    ::setenv("XDG_CONFIG_HOME", home, 1);
  }
  write_cat_corpus();
  g_xterm = xterm_median(display, false);
  g_ours = ours_median(false);
  g_xterm_busy = xterm_median(display, true);
  g_ours_busy = ours_median(true);
  const int rc = qmbench::run_with_ratios(
      argc, argv,
      {{"key_latency", "BM_KeyLatencyOurs", "BM_KeyLatencyXterm"},
       {"key_latency_cat_in_another_tab", "BM_KeyLatencyOursCatInAnotherTab",
        "BM_KeyLatencyXtermCatBeside"}});
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
