// The built program under its own Xvfb (llvmpipe), as a person starts it: the
// start line, the saved preferences, unfinished transfers kept across a run,
// the display scale from Xft.dpi, the window icon and the quit chord.

#include <gtest/gtest.h>

#include "app/core/settings_store.h"
#include "app/core/transfer_records.h"
#include "app/core/ui_preferences.h"
#include "app/host/shell_state.h"
#include "tests/support/fixture_util.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/ui/shell/window_test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Focuses the window and presses the quit chord until the program ends (killed
// after 30 s); true when it ended by itself, with its status.
bool quit_with_chord(const std::string& display, const std::string& id, pid_t pid, int& status) {
  qmtest::run_tool(display, {"xdotool", "windowfocus", "--sync", id});
  const bool ended = qmtest::wait_until(
      [&] {
        qmtest::run_tool(display, {"xdotool", "key", "ctrl+shift+q"});
        return ::waitpid(pid, &status, WNOHANG) == pid;
      },
      std::chrono::steady_clock::now() + 30s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return ended;
}

// The program's window id once it has one; empty after 60 s, the program then
// ended.
std::string wait_for_window(const std::string& display, pid_t pid) {
  std::string id;
  const bool found = qmtest::wait_until(
      [&] {
        id = qmtest::run_tool(display, {"xdotool", "search", "--name", "^Quillmere$"});
        return !id.empty();
      },
      std::chrono::steady_clock::now() + 60s);
  if (!found) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return "";
  }
  return id.substr(0, id.find('\n'));
}

class WindowProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    env = qmtest::program_env(home, server.display());
  }
  qmtest::XServer server{{"-screen", "0", "1280x800x24", "-noreset"}};
  qmtest::TempHome home;
  std::map<std::string, std::string> env;
};

TEST_F(WindowProgram, ThreeFramesExitZeroAndSaveThePreferences) {
  env["KORVEL_SHELL_FRAMES"] = "3";
  const qmtest::ProgramRun r = qmtest::run_program(home, env);
  EXPECT_TRUE(r.exited_zero()) << r.err;
  EXPECT_EQ(r.out, "[korvel-shell] loaded 0 saved session(s)\n");
  EXPECT_NE(
      r.err.find("[ui-shell-window] scale=1.00 window=1280x800 px=1280x800 layout=1280x800\n"),
      std::string::npos)
      << r.err;
  const std::string prefs = qmtest::read_file(home.file(".config/Quillmere/ui_preferences.conf"));
  EXPECT_NE(prefs.find("1280"), std::string::npos) << prefs;
  EXPECT_NE(
      qmtest::read_file(home.file(".config/quillmere/debug.log")).find(" === app start, build "),
      std::string::npos);
}

TEST_F(WindowProgram, UnfinishedTransfersSurviveARun) {
  korvel::core::SavedTransfer t;
  t.host = "127.0.0.1";
  t.user = "me";
  t.source = "/tmp/a.bin";
  t.destination = "/srv/a.bin";
  t.label = "a.bin";
  const std::string path = korvel::core::transfer_queue_path();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(korvel::core::save_transfer_queue({t, t}));
  const std::string before = qmtest::read_file(path);
  env["KORVEL_SHELL_FRAMES"] = "2";
  const qmtest::ProgramRun r = qmtest::run_program(home, env);
  EXPECT_TRUE(r.exited_zero()) << r.err;
  EXPECT_EQ(qmtest::read_file(path), before);
  std::vector<korvel::core::SavedTransfer> rows;
  ASSERT_TRUE(korvel::core::load_transfer_queue(rows));
  EXPECT_EQ(rows.size(), 2u);
}

TEST_F(WindowProgram, XftDpi144GivesScaleOneAndAHalfCutToTheUsableBounds) {
  qmtest::run_tool(server.display(), {"xrdb", "-merge"}, "Xft.dpi: 144");
  ASSERT_NE(qmtest::run_tool(server.display(), {"xrdb", "-query"}).find("144"), std::string::npos);
  env["KORVEL_SHELL_FRAMES"] = "1";
  const qmtest::ProgramRun r = qmtest::run_program(home, env);
  EXPECT_TRUE(r.exited_zero()) << r.err;
  // 1280 x 800 at 1.5 is 1920 x 1200, cut to the 1280 x 800 screen.
  EXPECT_NE(r.err.find("[ui-shell-window] scale=1.50 window=1280x800 px=1280x800 layout=853x533\n"),
            std::string::npos)
      << r.err;
}

TEST_F(WindowProgram, IconIsSetAndCtrlShiftQQuits) {
  const char* source = std::getenv("QM_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  env["KORVEL_APP_ICON_PATH"] = std::string(source) + "/tests/ui/golden/icons_light.png";
  const pid_t pid = qmtest::spawn_program(home, env);
  ASSERT_GT(pid, 0);
  const std::string id = wait_for_window(server.display(), pid);
  ASSERT_FALSE(id.empty());
  const std::string icon = qmtest::run_tool(server.display(), {"xprop", "-id", id, "_NET_WM_ICON"});
  EXPECT_EQ(icon.rfind("_NET_WM_ICON(CARDINAL) = ", 0), 0u) << icon.substr(0, 200);

  int status = -1;
  const bool ended = quit_with_chord(server.display(), id, pid, status);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A window closed by a person leaves every file of the run complete: the
// start line on standard output, the preferences with the window's place,
// read back whole.
TEST_F(WindowProgram, ClosedWindowLeavesItsOutputAndPreferencesComplete) {
  const pid_t pid = qmtest::spawn_program(home, env);
  ASSERT_GT(pid, 0);
  const std::string id = wait_for_window(server.display(), pid);
  ASSERT_FALSE(id.empty());
  int status = -1;
  ASSERT_TRUE(quit_with_chord(server.display(), id, pid, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(qmtest::read_file(home.file("stdout")), "[korvel-shell] loaded 0 saved session(s)\n");
  const std::string text = qmtest::read_file(home.file(".config/Quillmere/ui_preferences.conf"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << text;
  korvel::core::UiPreferences prefs;
  std::string error;
  ASSERT_TRUE(korvel::core::load_ui_preferences(prefs, error)) << error;
  EXPECT_TRUE(prefs.main_window.valid);
  EXPECT_EQ(prefs.main_window.width, 1280);
  EXPECT_EQ(prefs.main_window.height, 800);
}

// Starts `program` with the working directory `cwd`, output into the home.
pid_t spawn_program_in(const std::string& program, const std::string& cwd,
                       const qmtest::TempHome& home,
                       const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program_s = program;
  char* argv[] = {program_s.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = home.file("stdout"), err = home.file("stderr");
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The icon that ships with the program reaches the window without
// KORVEL_APP_ICON_PATH: run from the build tree (found in the checkout above
// the program's folder) and installed with the project's install rules into
// a prefix of its own (found in the prefix's share folder). The working
// directory lies outside the checkout, so only the program's place leads to it.
TEST_F(WindowProgram, ShippedIconReachesTheWindowWithoutTheVariable) {
  const char* build = std::getenv("QM_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  env.erase("KORVEL_APP_ICON_PATH");
  const std::string prefix = home.file("prefix");
  std::string out;
  ASSERT_EQ(qmtest::run_command({"cmake", "--install", build, "--prefix", prefix}, &out), 0) << out;
  ASSERT_TRUE(std::filesystem::exists(prefix + "/share/quillmere/korvel-icon.png")) << out;
  const struct {
    const char* what;
    std::string program;
  } cases[] = {
      {"build tree", qmtest::quillmere_program()},
      {"installed", prefix + "/bin/quillmere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t pid = spawn_program_in(c.program, home.path(), home, env);
    ASSERT_GT(pid, 0);
    const std::string id = wait_for_window(server.display(), pid);
    ASSERT_FALSE(id.empty()) << qmtest::read_file(home.file("stderr"));
    // The icon's first two numbers are its size: the shipped one is 256 x 256
    // (without any, xprop says "not found").
    // The window is named before its icon is set: read until the icon is there.
    std::string icon;
    qmtest::wait_until(
        [&] {
          icon = qmtest::run_tool(server.display(),
                                  {"xprop", "-id", id, "-notype", "-f", "_NET_WM_ICON", "32c",
                                   "$0, $1\\n", "_NET_WM_ICON"});
          return icon.find("not found") == std::string::npos;
        },
        std::chrono::steady_clock::now() + 30s);
    EXPECT_EQ(icon, "_NET_WM_ICON256, 256\n");
    int status = -1;
    ASSERT_TRUE(quit_with_chord(server.display(), id, pid, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// The settings table main builds reaches the window: the dark-mode row saved in
// settings.conf paints the running window dark.
TEST_F(WindowProgram, SavedDarkModeRowPaintsTheWindowDark) {
  std::vector<korvel::core::SettingRow> rows = korvel::app::make_settings_table();
  for (auto& row : rows) {
    if (row.label == "深色模式") row.toggle = true;
  }
  // The program makes its configuration folder at start; here the test is first.
  std::filesystem::create_directories(home.file(".config/quillmere"));
  ASSERT_TRUE(korvel::core::save_settings(rows));
  const pid_t pid = qmtest::spawn_program(home, env);
  ASSERT_GT(pid, 0);
  std::string id;
  std::string pixel;
  const bool drawn = qmtest::wait_until(
      [&] {
        id = qmtest::run_tool(server.display(), {"xdotool", "search", "--name", "^Quillmere$"});
        id = id.substr(0, id.find('\n'));
        if (id.empty()) return false;
        // One pixel low in the window, away from the bars: the window background.
        pixel = qmtest::run_tool(server.display(),
                                 {"import", "-window", id, "-crop", "1x1+640+700", "txt:-"});
        return pixel.find("srgb(") != std::string::npos &&
               pixel.find("#FFFFFF") == std::string::npos &&
               pixel.find("(255,255,255") == std::string::npos;
      },
      std::chrono::steady_clock::now() + 60s);
  int status = -1;
  const bool ended = quit_with_chord(server.display(), id, pid, status);
  ASSERT_TRUE(drawn) << pixel;
  EXPECT_TRUE(ended);
  // A dark background: every channel well below the middle.
  const auto open = pixel.find("srgb(");
  int r = 255, g = 255, b = 255;
  ASSERT_EQ(std::sscanf(pixel.c_str() + open, "srgb(%d,%d,%d", &r, &g, &b), 3) << pixel;
  EXPECT_LT(r, 80) << pixel;
  EXPECT_LT(g, 80) << pixel;
  EXPECT_LT(b, 80) << pixel;
}

// The terminal font opens at the size saved in settings.conf; a saved value
// outside 8..40 or without a number keeps the built-in 16.
TEST_F(WindowProgram, SavedTerminalFontSizeIsTheStartSize) {
  struct Case {
    const char* saved;
    const char* font_px;
  };
  static const Case kCases[] = {
      {"18", "fontPx=18\n"}, {"41", "fontPx=16\n"}, {"abc", "fontPx=16\n"}};
  env["KORVEL_SHELL_FRAMES"] = "1";
  env["KORVEL_DEBUG_SCALE"] = "1";
  std::filesystem::create_directories(home.file(".config/quillmere"));
  for (const Case& c : kCases) {
    std::vector<korvel::core::SettingRow> rows = korvel::app::make_settings_table();
    for (auto& row : rows) {
      if (row.label == "终端字体大小") row.value = c.saved;
    }
    ASSERT_TRUE(korvel::core::save_settings(rows));
    const qmtest::ProgramRun r = qmtest::run_program(home, env);
    EXPECT_TRUE(r.exited_zero()) << c.saved << "\n" << r.err;
    EXPECT_NE(r.err.find(std::string("termScale=1 ") + c.font_px), std::string::npos)
        << c.saved << "\n"
        << r.err;
  }
}

TEST_F(WindowProgram, NoDisplayEndsWithOne) {
  env.erase("DISPLAY");
  env["SDL_VIDEODRIVER"] = "x11";
  const qmtest::ProgramRun r = qmtest::run_program(home, env);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  // Notices of the start (the credential key's place) may come first.
  const std::size_t at = r.err.find("SDL_Init failed: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n') << r.err;
}

}  // namespace
