#pragma once
// Helpers of the window tests: a private X server with its own arguments, and
// the built program run with a chosen environment.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixture_util.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"
#include "ui/shell/frame_pacing.h"

namespace qmtest {

// The environment of a window run in this process on the given display:
// software GL without worker threads (LeakSanitizer and llvmpipe's threads),
// no update check, no simulated device loss, the display's own scale.
inline void set_window_run_env(const std::string& display) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv("LP_NUM_THREADS", "0", 0);
  ::setenv("KORVEL_NO_UPDATE_CHECK", "1", 1);
  ::unsetenv("KORVEL_SIMULATE_DEVICE_LOST");
  ::unsetenv("KORVEL_UI_SCALE");
}

// SDL_Quit at the end of every in-process run unloads the GL driver; kept
// loaded, its process-lifetime allocations keep their library names for the
// leak check.
inline void keep_gl_driver_loaded() {
  for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
                          "libdbus-1.so.3", "libGLX.so.0", "libGL.so.1", "libOpenGL.so.0"})
    ::dlopen(lib, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
}

// Xvfb on a free display number (-displayfd), killed and reaped by the destructor.
class XServer {
 public:
  explicit XServer(const std::vector<std::string>& extra) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fds[1], 3);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) stop_process(pid_);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

inline std::string quillmere_program() {
  const char* build = std::getenv("QM_BUILD_DIR");
  return std::string(build ? build : ".") + "/app/quillmere";
}

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
  bool exited_zero() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// The environment a window test gives the program: its own home and display,
// software GL, no update check. Leak checks are left to the in-process tests:
// SDL_Quit unloads the GL driver, whose process-lifetime allocations can then
// no longer be told apart by name.
inline std::map<std::string, std::string> program_env(const TempHome& home,
                                                      const std::string& display) {
  std::map<std::string, std::string> env = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", home.path()},
      {"XDG_CONFIG_HOME", home.file(".config")},
      {"XDG_DATA_HOME", home.file(".local/share")},
      {"XDG_RUNTIME_DIR", home.path()},
      {"LANG", "C.UTF-8"},
      {"DISPLAY", display},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"KORVEL_NO_UPDATE_CHECK", "1"},
      {"ASAN_OPTIONS", "detect_leaks=0"},
  };
  return env;
}

// Starts the program; `wait` false returns at once with the pid in `pid`.
inline pid_t spawn_program(const TempHome& home, const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv_s = {quillmere_program()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = home.file("stdout"), err = home.file("stderr");
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline ProgramRun finish_program(const TempHome& home, pid_t pid) {
  ProgramRun r;
  if (pid > 0) ::waitpid(pid, &r.status, 0);
  r.out = read_file(home.file("stdout"));
  r.err = read_file(home.file("stderr"));
  return r;
}

inline ProgramRun run_program(const TempHome& home, const std::map<std::string, std::string>& env,
                              const std::vector<std::string>& args = {}) {
  return finish_program(home, spawn_program(home, env, args));
}

// Runs a tool (xdotool, xprop, xrdb) with DISPLAY set; its standard output.
inline std::string run_tool(const std::string& display, const std::vector<std::string>& args,
                            const std::string& input = {}) {
  std::string cmd = "DISPLAY=" + display;
  for (const auto& a : args) cmd += " '" + a + "'";
  if (!input.empty()) cmd = "printf '%s\\n' '" + input + "' | " + cmd;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A suite whose window runs share one private Xvfb (1280x800) in this process.
class WindowSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before the GL driver is loaded: llvmpipe reads its thread count then.
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("LP_NUM_THREADS", "0", 0);
    server() = new XServer({"-screen", "0", "1280x800x24", "-noreset"});
    keep_gl_driver_loaded();
  }
  static void TearDownTestSuite() {
    delete server();
    server() = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(server()->display().empty()) << "Xvfb did not start";
    set_window_run_env(server()->display());
  }
  static XServer*& server() {
    static XServer* instance = nullptr;
    return instance;
  }
};

// A frame clock that moves only when the test says so.
struct FakeClock {
  std::int64_t ns = 1000000000;
  std::uint64_t ms = 1000;
  korvel::ui::FrameClock clock() {
    korvel::ui::FrameClock c;
    c.now_ns = [this] { return ns; };
    c.ticks_ms = [this] { return ms; };
    c.sleep_ns = [](std::int64_t) {};
    return c;
  }
  void advance_ms(std::uint64_t d) {
    ms += d;
    ns += static_cast<std::int64_t>(d) * 1000000;
  }
};

// The back buffer as the window is about to present it (call from the
// before_present hook).
struct Screenshot {
  std::vector<std::uint8_t> rgba;
  int width = 0, height = 0;
  void take(int w, int h) {
    rgba = read_rgba_top_down(w, h);
    width = w;
    height = h;
  }
};

}  // namespace qmtest
