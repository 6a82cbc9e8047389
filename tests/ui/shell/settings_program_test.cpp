// The settings window of the built program under its own Xvfb (llvmpipe),
// driven with xdotool as a person would: Ctrl+, opens "设置" at its size times
// the display scale with its minimum size, and a click on a toggle rewrites
// settings.conf.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/core/settings_store.h"
#include "app/host/shell_state.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/ui/shell/window_test_util.h"

namespace {

using namespace std::chrono_literals;

class SettingsProgramOn : public ::testing::Test {
 protected:
  explicit SettingsProgramOn(const char* screen) : server{{"-screen", "0", screen, "-noreset"}} {}
  void SetUp() override {
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    env = qmtest::program_env(home, server.display());
  }
  std::string tool(const std::vector<std::string>& args, const std::string& input = {}) {
    return qmtest::run_tool(server.display(), args, input);
  }
  // The first window id with this exact name, waiting up to 60 s.
  std::string find_window(const std::string& name) {
    std::string id;
    qmtest::wait_until(
        [&] {
          id = tool({"xdotool", "search", "--name", "^" + name + "$"});
          id = id.substr(0, id.find('\n'));
          return !id.empty();
        },
        std::chrono::steady_clock::now() + 60s);
    return id;
  }
  // The id of a top-level window with this exact title, from the window tree
  // (xdotool's name search does not match every UTF-8 title); empty when none.
  std::string named_window(const std::string& title) {
    const std::string tree = tool({"xwininfo", "-root", "-tree"});
    const std::size_t at = tree.find("\"" + title + "\"");
    if (at == std::string::npos) return {};
    const std::size_t line = tree.rfind('\n', at) + 1;
    const std::size_t start = tree.find("0x", line);
    return start < at ? tree.substr(start, tree.find(' ', start) - start) : std::string();
  }
  void quit() {
    int status = -1;
    const bool ended = qmtest::wait_until(
        [&] {
          // Focused again each time: a click of the test on the settings
          // window that a loaded program handles only now gives that window
          // the keyboard, and the chord would go there.
          tool({"xdotool", "windowfocus", "--sync", main_id});
          tool({"xdotool", "key", "ctrl+shift+q"});
          return ::waitpid(pid, &status, WNOHANG) == pid;
        },
        std::chrono::steady_clock::now() + 30s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Ctrl+, in the main window until "设置" is there; its id, empty after 60 s.
  std::string open_settings() {
    std::string id;
    qmtest::wait_until(
        [&] {
          tool({"xdotool", "windowfocus", "--sync", main_id});
          tool({"xdotool", "key", "ctrl+comma"});
          id = named_window("设置");
          return !id.empty();
        },
        std::chrono::steady_clock::now() + 60s);
    return id;
  }

  // The program at display scale 1.5 with its settings window open; `pid`,
  // `main_id` and `settings_id` stay unset from the step that failed.
  void start_scaled_with_settings() {
    tool({"xrdb", "-merge"}, "Xft.dpi: 144");
    pid = qmtest::spawn_program(home, env);
    if (pid <= 0) return;
    main_id = find_window("Quillmere");
    if (!main_id.empty()) settings_id = open_settings();
  }

  qmtest::XServer server;
  qmtest::TempHome home;
  std::map<std::string, std::string> env;
  pid_t pid = -1;
  std::string main_id;
  std::string settings_id;
};

class SettingsProgram : public SettingsProgramOn {
 protected:
  SettingsProgram() : SettingsProgramOn("1920x1200x24") {}
};

// A screen of 1400 x 900 lines: the settings window's size at 1.5 (1440 x 1020)
// does not fit on it.
class SettingsProgramSmallScreen : public SettingsProgramOn {
 protected:
  SettingsProgramSmallScreen() : SettingsProgramOn("1400x900x24") {}
};

TEST_F(SettingsProgram, CtrlCommaOpensItScaledAndAToggleRewritesTheFile) {
  start_scaled_with_settings();
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(main_id.empty());
  ASSERT_FALSE(settings_id.empty());
  const std::string info = tool({"xwininfo", "-id", settings_id});
  EXPECT_NE(info.find("Width: 1440"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 1020"), std::string::npos) << info;
  const std::string hints = tool({"xprop", "-id", settings_id, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("minimum size: 1140 by 840"), std::string::npos) << hints;

  // The first Terminal row's toggle ("自动补全", off): logical (900, 105) x 1.5.
  const std::string conf = home.file(".config/quillmere/settings.conf");
  bool saved = false;
  qmtest::wait_until(
      [&] {
        tool({"xdotool", "mousemove", "--window", settings_id, "1350", "157", "click", "1"});
        std::vector<korvel::core::SettingRow> rows = korvel::app::make_settings_table();
        if (std::filesystem::exists(conf)) korvel::core::load_settings(rows);
        saved = !rows.empty() && rows[0].toggle;
        return saved;
      },
      std::chrono::steady_clock::now() + 60s);
  EXPECT_TRUE(saved) << qmtest::read_file(conf);
  quit();
}

// The settings window left behind the main window comes to the front again on
// Ctrl+, (it would otherwise stay hidden while the shortcut seems to do nothing).
TEST_F(SettingsProgram, CtrlCommaBringsTheOpenWindowToTheFront) {
  start_scaled_with_settings();
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(main_id.empty());
  ASSERT_FALSE(settings_id.empty());
  // The tree lists the top-level windows from the top of the stack down.
  auto settings_on_top = [&] {
    const std::string tree = tool({"xwininfo", "-root", "-tree"});
    return tree.find("\"设置\"") < tree.find("\"Quillmere\"");
  };
  // Raised again until it shows: a raise sent before the settings window was
  // first mapped is undone by that mapping.
  ASSERT_TRUE(qmtest::wait_until(
      [&] {
        tool({"xdotool", "windowraise", main_id});
        return !settings_on_top();
      },
      std::chrono::steady_clock::now() + 30s));
  const bool raised = qmtest::wait_until(
      [&] {
        tool({"xdotool", "windowfocus", "--sync", main_id});
        tool({"xdotool", "key", "ctrl+comma"});
        return settings_on_top();
      },
      std::chrono::steady_clock::now() + 30s);
  EXPECT_TRUE(raised);
  EXPECT_EQ(named_window("设置"), settings_id);  // the same window, not a second one
  quit();
}

// Opened at 1.5 on a screen smaller than its scaled size, the window is cut to
// the screen and lies on it whole, header and close button included; its
// minimum does not grow it back.
TEST_F(SettingsProgramSmallScreen, ScaledSizeIsCutToTheScreen) {
  start_scaled_with_settings();
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(main_id.empty());
  ASSERT_FALSE(settings_id.empty());
  // The size settles once the window is mapped: read until it is the cut one.
  std::string info;
  const bool cut = qmtest::wait_until(
      [&] {
        info = tool({"xwininfo", "-id", settings_id});
        return info.find("Width: 1400\n") != std::string::npos &&
               info.find("Height: 900\n") != std::string::npos;
      },
      std::chrono::steady_clock::now() + 30s);
  EXPECT_TRUE(cut) << info;
  EXPECT_NE(info.find("Absolute upper-left X:  0\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  0\n"), std::string::npos) << info;
  const std::string hints = tool({"xprop", "-id", settings_id, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("minimum size: 1140 by 840"), std::string::npos) << hints;
  quit();
}

}  // namespace
