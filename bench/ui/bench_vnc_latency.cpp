// How long a colour painted on the remote desktop takes to show in the
// window: Xvnc's root window is painted (Xlib, a known time), and the pixel in
// the middle of the viewer's window on a private Xvfb is read back until it
// shows that colour. Median of 50 paints each, in one run:
//  - ours: the shell window (run_ui_shell_window, its own frame pacing, Mesa's
//    llvmpipe) with a VNC tab on the remote-screen page;
//  - reference: TigerVNC's viewer (xtigervncviewer) on the same display and
//    server.
// Prints "ratio vnc_latency = X.XX" (reference time over ours: higher is
// better).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/app/ratio_reporter.h"
#include "bench/ui/bench_xvfb.h"
#include "remote_desktop/vnc_session.h"
#include "tests/support/vnc_fixture.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"

// Xlib last: its macros (None, Bool) clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 50;

struct Setup {
  qmbench::BenchXvfb xvfb;  // 1280x800
  std::unique_ptr<qmtest::VncServerFixture> server;
  double ours_ms = 0, reference_ms = 0;
};

Setup& setup() {
  static Setup s;
  return s;
}

// The root pixel at (x, y) as 0xRRGGBB.
unsigned long root_pixel(Display* d, int x, int y) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0;
  const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
  XDestroyImage(image);
  return p;
}

// Paints Xvnc's root kSamples times, alternating two colours, and waits each
// time for the viewer's pixel; the median in milliseconds (-1 on a time-out).
double measure(const std::string& viewer_display, int x, int y) {
  Display* remote = XOpenDisplay(setup().server->display.c_str());
  Display* local = XOpenDisplay(viewer_display.c_str());
  if (!remote || !local) return -1;
  const Window root = DefaultRootWindow(remote);
  std::vector<double> samples;
  const unsigned long colours[2] = {0xC83264, 0x1E8C3C};
  // Until the viewer shows the first colour, nothing is timed.
  for (int i = -1; i < kSamples; ++i) {
    const unsigned long colour = colours[(i + 2) % 2];
    XSetWindowBackground(remote, root, colour);
    XClearWindow(remote, root);
    XSync(remote, False);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(i < 0 ? 60 : 5);
    bool seen = false;
    while (Clock::now() < deadline) {
      if (root_pixel(local, x, y) == colour) {
        seen = true;
        break;
      }
    }
    if (!seen) break;
    if (i >= 0)
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Off the beat of either viewer's frame pacing.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + (i * 7) % 30));
  }
  XCloseDisplay(remote);
  XCloseDisplay(local);
  if (samples.size() != kSamples) return -1;
  std::sort(samples.begin(), samples.end());
  return (samples[kSamples / 2 - 1] + samples[kSamples / 2]) / 2.0;
}

void BM_VncLatency_Ours(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    ::setenv("DISPLAY", s.xvfb.display.c_str(), 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("KORVEL_NO_UPDATE_CHECK", "1", 1);
    auto vnc = std::make_unique<remote_desktop::ShellVncSession>();
    std::string error;
    remote_desktop::VncConfig config{s.server->host, s.server->port, ""};
    if (!vnc->connect(config, error)) {
      state.SkipWithError(("vnc connect: " + error).c_str());
      return;
    }
    std::atomic<int> cx{-1}, cy{-1};
    std::thread probe;
    std::atomic<double> median{-1};
    ui::UiShellWindowOptions options;
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    ui::ShellWindowHooks hooks;
    // Without a frame limit the hooks' frame number stays 0: count here.
    int frames = 0;
    hooks.before_requests = [&](ui::UiShellModel&, ui::TerminalWindow& t, std::int32_t) {
      if (!vnc) return;
      ui::TerminalTab* tab = t.active_tab();
      tab->screen = std::move(vnc);
      tab->in_use = true;
      t.set_page(ui::kPageRemoteScreen);
    };
    hooks.after_events = [&](SDL_Window* window, std::int32_t) {
      if (++frames != 3) return;
      int x = 0, y = 0, w = 0, h = 0;
      SDL_GetWindowPosition(window, &x, &y);
      SDL_GetWindowSize(window, &w, &h);
      cx = x + w / 2;
      cy = y + h / 2;
      probe = std::thread([&] {
        median = measure(s.xvfb.display, cx, cy);
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
      });
    };
    ui::run_ui_shell_window(ui::UiShellState{}, options, hooks);
    if (probe.joinable()) probe.join();
    if (median < 0) {
      state.SkipWithError("the window never showed the colour");
      return;
    }
    s.ours_ms = median;
    state.SetIterationTime(median / 1000.0);
  }
}
BENCHMARK(BM_VncLatency_Ours)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_VncLatency_TigerVncViewer(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    const pid_t viewer = ::fork();
    if (viewer == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setenv("DISPLAY", s.xvfb.display.c_str(), 1);
      const std::string target = s.server->host + "::" + std::to_string(s.server->port);
      ::execlp("xtigervncviewer", "xtigervncviewer", "-geometry", "+0+0", target.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The desktop is 800 x 600 at the top left.
    const double median = measure(s.xvfb.display, 400, 300);
    ::kill(viewer, SIGTERM);
    ::waitpid(viewer, nullptr, 0);
    if (median < 0) {
      state.SkipWithError("the viewer never showed the colour");
      return;
    }
    s.reference_ms = median;
    state.SetIterationTime(median / 1000.0);
  }
}
BENCHMARK(BM_VncLatency_TigerVncViewer)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  XInitThreads();
  Setup& s = setup();
  if (s.xvfb.display.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  s.server = std::make_unique<qmtest::VncServerFixture>(qmtest::VncServerKind::Xvnc, "", 800, 600);
  if (!s.server->ok) {
    std::fprintf(stderr, "Xvnc: %s\n", s.server->error.c_str());
    return 1;
  }
  const int rc = qmbench::run_with_ratios(
      argc, argv, {{"vnc_latency", "BM_VncLatency_Ours", "BM_VncLatency_TigerVncViewer"}});
  std::printf("median ms: ours %.1f, xtigervncviewer %.1f\n", s.ours_ms, s.reference_ms);
  return rc;
}
