// The real window in a child of this process under an Xvfb of its own: when
// the X server goes away under it, the process ends at once with status 1,
// without the exit-time teardown of the libraries. Xlib's own answer, exit(),
// ran that teardown (OpenSSL's cleanup among it) while a session thread was
// still decrypting, which crashed the program.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/host/shell_state.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/shell_window.h"

namespace {

using namespace std::chrono_literals;

std::string g_torn_down;  // written by the child's exit-time handler

TEST(DisplayLossWindow, TheProcessEndsAtOnceWithoutTheLibrariesTeardown) {
  qmtest::TempHome home;
  auto server =
      std::make_unique<qmtest::XServer>(std::vector<std::string>{"-screen", "0", "1280x800x24"});
  ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
  const std::string shown = home.file("shown");
  g_torn_down = home.file("torn_down");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atexit([] {
      if (std::FILE* f = std::fopen(g_torn_down.c_str(), "w")) std::fclose(f);
    });
    qmtest::set_window_run_env(server->display());
    korvel::ui::UiShellWindowOptions options;
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    korvel::ui::ShellWindowHooks hooks;
    hooks.after_present = [&shown](std::int32_t, bool, int, int, int, int) {
      if (!std::filesystem::exists(shown))
        if (std::FILE* f = std::fopen(shown.c_str(), "w")) std::fclose(f);
    };
    korvel::app::UiShellState state = korvel::app::make_demo_shell_state({});
    for (auto& host : state.hosts) host.host = "127.0.0.1";
    korvel::ui::run_ui_shell_window(std::move(state), options, hooks);
    std::_Exit(0);  // the window closed as if nothing had happened
  }
  const bool up = qmtest::wait_until([&] { return std::filesystem::exists(shown); },
                                     std::chrono::steady_clock::now() + 60s);
  EXPECT_TRUE(up) << "the window presented no frame";
  server.reset();  // the X server goes away
  int status = -1;
  const bool ended = qmtest::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                        std::chrono::steady_clock::now() + 60s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the window outlived its display";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_FALSE(std::filesystem::exists(g_torn_down)) << "the exit-time teardown ran";
}

}  // namespace
