// The facts the window shows about an SSH tab, in the real window against a
// real sshd (in process, under its own Xvfb): the status bar's user slot holds
// the connection's user name, the connection log row holds the negotiated
// client-to-server cipher (cut before its "@"), and the speed texts are the
// decimal transfer rates of the file panes. The window's clock is a fake one,
// so the one-second speed sample is exact.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/host_rows.h"
#include "app/core/sessions_file.h"
#include "app/core/ui_language.h"
#include "app/host/host_callbacks.h"
#include "app/host/shell_state.h"
#include "native/keychain.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/terminal_window_test_util.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/files/pane_paths.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel;
using namespace korvel::ui;

class StatusTextsWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    ::unsetenv("KORVEL_SESSION_LOG");
    ::unsetenv("KORVEL_PASS");
    core::set_ui_language(core::UiLanguageEnglish);
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    options.frame_limit = 6000;
  }

  qmtest::TempHome home;
  UiShellWindowOptions options;
  app::HostCallbackContext context;
};

TEST_F(StatusTextsWindow, UserCipherAndSpeedOfAnSshTab) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  const core::SavedSession host = qmtest::fixture_saved_host(f);
  std::string error;
  ASSERT_TRUE(native::keychain_store(f.host + ":" + std::to_string(f.port), f.password, error))
      << error;
  UiShellState state = termtest::saved_hosts_state(home, {host}, options, context);
  ASSERT_FALSE(::testing::Test::HasFailure());

  qmtest::FakeClock clock;
  enum class Step { Connect, WaitConnected, WaitOutput, Sample, Sheet, Done } step = Step::Connect;
  qmtest::Screenshot sheet;
  std::string user, cipher, logged, tab_name, screen, rate, expected_rate;
  std::uint64_t received_before = 0;
  std::int64_t sampled_before = 0;
  ShellWindowHooks hooks;
  hooks.clock = clock.clock();
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? termtest::screen_text(tab->session) : "";
    switch (step) {
      case Step::Connect:
        model.state.page = static_cast<UiPage>(kPageTerminal);
        model.pending_connect_host = 0;
        step = Step::WaitConnected;
        break;
      case Step::WaitConnected:
        if (tab && tab->session.is_connected() && !model.state.connection_log.empty() &&
            !tab->download_rate.empty() && screen.find("$") != std::string::npos) {
          user = model.state.status_info.user;
          cipher = tab->session.cipher_name();
          logged = model.state.connection_log.front().name;
          tab_name = tab->name;
          tab->session.send_input("seq 1 30000; echo seq-$((40+2))\r");
          step = Step::WaitOutput;
        }
        break;
      case Step::WaitOutput:
        if (screen.find("seq-42") != std::string::npos) {
          received_before = tab->sample_received;
          sampled_before = tab->speed_sample_ns;
          clock.advance_ms(1000);  // the next frame takes the sample
          step = Step::Sample;
        }
        break;
      case Step::Sample: {
        rate = tab->download_rate;
        const double seconds = static_cast<double>(tab->speed_sample_ns - sampled_before) / 1e9;
        const auto bytes = static_cast<double>(tab->sample_received - received_before);
        EXPECT_GE(bytes, 100000.0);  // far above 1000: kB and KiB read apart
        expected_rate = format_transfer_rate(bytes / seconds, "↓");
        // The connection detail sheet of the row, shot in the next frame.
        model.state.connection_log_selected = 0;
        model.state.connection_detail_open = true;
        step = Step::Sheet;
        break;
      }
      case Step::Sheet:
        step = Step::Done;
        termtest::push_quit();
        break;
      default: break;
    }
  };
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (step == Step::Done && sheet.rgba.empty()) sheet.take(w, h);
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << screen;
  ASSERT_FALSE(sheet.rgba.empty());
  if (const char* dir = std::getenv("QM_SHOT_DIR")) {
    std::string png_error;
    qmtest::write_png(std::string(dir) + "/connection_detail.png", sheet.rgba, sheet.width,
                      sheet.height, png_error);
  }
  EXPECT_EQ(user, f.user);
  ASSERT_FALSE(cipher.empty());
  EXPECT_EQ(logged, cipher.substr(0, cipher.find('@')));
  EXPECT_NE(logged, tab_name);
  EXPECT_EQ(rate, expected_rate);
}

}  // namespace
