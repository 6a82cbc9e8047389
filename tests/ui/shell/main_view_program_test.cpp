// The built program under its own Xvfb (llvmpipe), driven with xdotool as a
// person would: the chrome of the Hosts page and of a page with the status bar
// in light and dark, English and Chinese (compared with small goldens); sidebar
// clicks switch the page and its title; the language toggle swaps the texts
// and is saved in the preferences; the theme toggle swaps the palette.

#include <gtest/gtest.h>

#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/ui/shell/window_test_util.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Shot {
  std::vector<std::uint8_t> rgba;
  int w = 0, h = 0;
  qmtest::Rgba at(int x, int y) const { return qmtest::pixel_at(rgba, w, x, y); }
  // The part (x, y, cw, ch) as its own picture.
  std::vector<std::uint8_t> crop(int x, int y, int cw, int ch) const {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch) * 4);
    for (int row = y; row < y + ch; ++row) {
      const auto* begin = rgba.data() + (static_cast<std::size_t>(row) * w + x) * 4;
      out.insert(out.end(), begin, begin + static_cast<std::size_t>(cw) * 4);
    }
    return out;
  }
};

bool near(const qmtest::Rgba& p, std::uint32_t rgb) {
  const int r = static_cast<int>((rgb >> 16) & 0xFF), g = static_cast<int>((rgb >> 8) & 0xFF),
            b = static_cast<int>(rgb & 0xFF);
  return std::abs(p.r - r) <= 2 && std::abs(p.g - g) <= 2 && std::abs(p.b - b) <= 2;
}

class MainViewProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    env = qmtest::program_env(home, server.display());
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      qmtest::finish_program(home, pid);
    }
  }

  Shot shot() {
    Shot s;
    const std::string path = home.file("shot.png");
    qmtest::run_tool(server.display(), {"import", "-window", "root", path});
    std::string error;
    qmtest::read_png(path, s.rgba, s.w, s.h, error);
    return s;
  }
  // Waits until the screen shows `ready` and then holds still for one more shot.
  Shot settled(const std::function<bool(const Shot&)>& ready, bool* settled_in_time = nullptr,
               std::chrono::seconds limit = 30s) {
    Shot last;
    const bool ok = qmtest::wait_until(
        [&] {
          Shot now = shot();
          const bool same = now.w > 0 && now.rgba == last.rgba;
          last = std::move(now);
          return same && ready(last);
        },
        limit);
    if (settled_in_time) *settled_in_time = ok;
    else EXPECT_TRUE(ok) << "the screen did not settle";
    return last;
  }
  // Clicks and waits until the part (x, y, w, h) of the screen differs from
  // `before` and holds still. Under the full suite's load on the sanitizer
  // build a click sent by xdotool was once not seen at all (the screen stayed
  // as it was for the whole wait): when nothing changed for 20 s, it clicks
  // once more.
  Shot click_until_changed(int cx, int cy, const Shot& before, int x, int y, int w, int h) {
    const auto changed = [&](const Shot& s) {
      return s.crop(x, y, w, h) != before.crop(x, y, w, h);
    };
    click(cx, cy);
    bool ok = false;
    Shot s = settled(changed, &ok, 20s);
    if (ok || changed(s)) return ok ? s : settled(changed);
    click(cx, cy);
    return settled(changed);
  }
  void click(int x, int y) {
    qmtest::run_tool(server.display(),
                     {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1",
                      "mousemove", "700", "500"});
  }
  void start() {
    pid = qmtest::spawn_program(home, env);
    ASSERT_GT(pid, 0);
  }
  void quit() {
    qmtest::run_tool(server.display(), {"xdotool", "key", "ctrl+shift+q"});
    const qmtest::ProgramRun r = qmtest::finish_program(home, pid);
    pid = -1;
    EXPECT_TRUE(r.exited_zero()) << r.err;
  }
  // The sidebar's header, first rows and the page title; the status bar.
  static ::testing::AssertionResult chrome(const Shot& s, const std::string& name) {
    return qmtest::matches_golden(qmtest::golden_dir("ui/screens"), name, s.crop(0, 0, 440, 110),
                                  440, 110, 16);
  }
  static ::testing::AssertionResult status(const Shot& s, const std::string& name) {
    return qmtest::matches_golden(qmtest::golden_dir("ui/screens"), name, s.crop(212, 764, 400, 36),
                                  400, 36, 16);
  }
  std::string prefs() const {
    return qmtest::read_file(home.file(".config/Quillmere/ui_preferences.conf"));
  }

  qmtest::XServer server{{"-screen", "0", "1280x800x24", "-noreset"}};
  qmtest::TempHome home;
  std::map<std::string, std::string> env;
  pid_t pid = -1;
};

// Light and dark sidebar (grouped_bg) and window backgrounds.
constexpr std::uint32_t kLightSidebar = 0xE9E9EC, kDarkSidebar = 0x2A2A2D;
constexpr std::uint32_t kDarkWindow = 0x1E1E20;

TEST_F(MainViewProgram, SidebarThemeAndLanguageInEnglishThenChinese) {
  start();
  Shot s = settled([](const Shot& s) { return near(s.at(100, 500), kLightSidebar); });
  EXPECT_TRUE(chrome(s, "chrome_hosts_light_en"));
  // The Hosts page has no status bar: the window's background runs to the bottom.
  EXPECT_TRUE(near(s.at(700, 790), 0xF5F5F7));

  s = click_until_changed(100, 189, s, 212, 0, 228, 44);  // Snippets: the title changes
  EXPECT_TRUE(chrome(s, "chrome_snippets_light_en"));
  EXPECT_TRUE(status(s, "status_light_en"));

  click(1172, 22);  // theme
  s = settled([](const Shot& s) { return near(s.at(700, 400), kDarkWindow); });
  EXPECT_TRUE(near(s.at(100, 500), kDarkSidebar));
  EXPECT_TRUE(chrome(s, "chrome_snippets_dark_en"));
  EXPECT_TRUE(status(s, "status_dark_en"));

  EXPECT_EQ(prefs().find("language=zh"), std::string::npos);
  s = click_until_changed(1232, 22, s, 0, 0, 440, 110);  // language
  EXPECT_TRUE(
      qmtest::wait_until([&] { return prefs().find("language=zh") != std::string::npos; }, 10s))
      << prefs();
  EXPECT_TRUE(chrome(s, "chrome_snippets_dark_zh"));
  EXPECT_TRUE(status(s, "status_dark_zh"));

  s = click_until_changed(100, 93, s, 212, 0, 228, 44);  // Hosts
  EXPECT_TRUE(chrome(s, "chrome_hosts_dark_zh"));
  quit();
  EXPECT_NE(prefs().find("language=zh"), std::string::npos);
}

TEST_F(MainViewProgram, ChineseFromTheStartInLight) {
  env["KORVEL_LANG"] = "zh";
  start();
  Shot s = settled([](const Shot& s) { return near(s.at(100, 500), kLightSidebar); });
  EXPECT_TRUE(chrome(s, "chrome_hosts_light_zh"));
  s = click_until_changed(100, 253, s, 212, 0, 228, 44);  // Command history
  EXPECT_TRUE(chrome(s, "chrome_history_light_zh"));
  EXPECT_TRUE(status(s, "status_light_zh"));
  quit();
}

}  // namespace
