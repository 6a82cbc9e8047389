// An FTPS host whose server certificate the system does not trust, opened in
// the real window (this process, its own Xvfb, llvmpipe) with the program's
// own host callbacks against vsftpd: the window asks, showing the subject and
// the SHA-256 fingerprint; a click on "Trust and connect" pins the certificate
// and the tab connects; a second connect does not ask; a pin that no longer
// matches is refused with its reason and nothing is asked. A picture of the
// question is written to the build folder.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/sessions_file.h"
#include "app/core/ui_language.h"
#include "app/host/host_callbacks.h"
#include "files/ftp_cert_pin.h"
#include "native/keychain.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/window_events.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/dialogs/certificate_sheet.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel;
using namespace korvel::ui;

// RTLD_NODELETE keeps each library mapped even after a later dlclose by other code in the process.
// The returned handles are ignored, so a name that this machine does not have is passed over.
void keep_gl_driver_loaded() {
  for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
                          "libdbus-1.so.3", "libGLX.so.0", "libGL.so.1", "libOpenGL.so.0"})
    ::dlopen(lib, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
}

// "Trust and connect" on the 600 x 300 sheet centred in 1280 x 800.
constexpr int kTrust[2] = {640 + 300 - 24 - 80, 400 + 150 - 58 + 19};

// One run of the window makes four connects, driven by the stages below: the first ends in the
// question, the second follows the click and succeeds, the third succeeds on the stored pin, and
// the fourth fails on a replaced pin. The counters are compared with these numbers both to move
// between stages and in the final expectations.
TEST(FtpsCertificateWindow, UntrustedServerIsAskedAboutPinnedAndChecked) {
  qmtest::FtpFixture f(qmtest::FtpFixture::Kind::VsftpdExplicit);
  ASSERT_TRUE(f.ok) << f.error;
  qmtest::TempHome home;
  // The screen size has to stay in step with kTrust, which works out to the point (836, 511) for a
  // sheet centred in 1280 x 800.
  qmtest::XServer server({"-screen", "0", "1280x800x24", "-noreset"});
  ASSERT_FALSE(server.display().empty());
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv("LP_NUM_THREADS", "0", 0);
  ::setenv("KORVEL_NO_UPDATE_CHECK", "1", 1);
  ::setenv("SSL_CERT_FILE", f.other_ca_path.c_str(), 1);
  // The expected line prefixes and the refusal text further down are in English.
  core::set_ui_language(core::UiLanguageEnglish);
  keep_gl_driver_loaded();

  core::SavedSession saved;
  saved.id = "FTPS-W";
  saved.name = "ftps fixture";
  saved.host = f.host;
  saved.port = f.port;
  saved.connectionProtocol = "ftps";
  saved.username = f.user;
  const std::string sessions = home.file("sessions.json");
  ::setenv("KORVEL_SESSIONS", sessions.c_str(), 1);
  std::string error;
  ASSERT_TRUE(core::save_saved_sessions(sessions, {saved}, error)) << error;
  // The same "host:port" string is the key for the keychain password, the pin file and the
  // endpoint shown in the question, so all three must be built alike.
  const std::string endpoint = f.host + ":" + std::to_string(f.port);
  ASSERT_TRUE(native::keychain_store(endpoint, f.password, error)) << error;
  app::HostCallbackContext context = app::make_host_callback_context(
      std::make_shared<app::SharedHostList>(), std::make_shared<app::LiveState>());
  // Has to follow the save above, so that the callbacks' host list holds the same session that
  // state.hosts gets as index 0.
  app::reload_saved_sessions(*context.hosts);

  UiShellState state;
  state.hosts = core::make_session_items({saved});
  UiShellWindowOptions options;
  options.panel_shader_path = "ui_panel.glsl";
  options.text_shader_path = "ui_text.glsl";
  app::install_host_callbacks(options, context);
  // Atomic because the connect thread raises them while the window's hooks read them.
  std::atomic<int> connects{0}, connected{0};
  // What the last connect said, written by the connect thread before `settled`.
  std::string last_error;
  std::atomic<int> settled{0};
  // Copied before on_connect is replaced; the wrapper calls this copy, not itself.
  const auto real_connect = options.on_connect;
  options.on_connect =
      [&](int index, terminal::ShellTerminalSession& t, files::ShellSftpSession& sftp,
          std::unique_ptr<files::RemoteBrowse>& browse,
          std::unique_ptr<remote_desktop::RemoteScreen>& screen, std::uint16_t w, std::uint16_t h,
          std::string& e, terminal::ConnectionCredentialRequest& request) {
        // Counted on entry, so the stages that repeat their request stop as soon as a connect has
        // begun, not when it ends.
        ++connects;
        const bool ok = real_connect(index, t, sftp, browse, screen, w, h, e, request);
        connected += ok;
        last_error = e;
        // Raised last: a hook that reads the new count can then read last_error without a lock, as
        // the string is already complete.
        settled.fetch_add(1);
        return ok;
      };

  enum Stage {
    Open,
    WaitQuestion,
    Shot,
    Click,
    WaitConnect,
    Again,
    WaitAgain,
    Stale,
    WaitStale,
    End
  };
  Stage stage = Open;
  const std::string pins = files::ftps_known_certs_path();
  UiShellModel::CertificateQuestion asked;
  std::vector<std::string> lines;
  int questions = 0;
  bool was_open = false;
  std::string stale_status;
  std::string stale_pin = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  SDL_Window* window = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);

  ShellWindowHooks hooks;
  hooks.after_main_view = [&](UiShellModel& model, std::int32_t) {
    const bool open = model.certificate_question.open;
    // Counts only the change from closed to open, so a question that stays up for many frames
    // counts once.
    if (open && !was_open) ++questions;
    was_open = open;
    switch (stage) {
      case Open:
        model.pending_connect_host = 0;
        stage = WaitQuestion;
        break;
      case WaitQuestion:
        if (open) {
          // Copied while the question is up, because the expectations run after the window has
          // ended.
          asked = model.certificate_question;
          lines = certificate_question_lines(asked);
          stage = Shot;
        }
        break;
      case Shot: break;  // the picture is taken before the frame is shown
      case Click:
        qmtest::push_motion(window, kTrust[0], kTrust[1]);
        qmtest::push_button(window, true, SDL_BUTTON_LEFT, kTrust[0], kTrust[1]);
        qmtest::push_button(window, false, SDL_BUTTON_LEFT, kTrust[0], kTrust[1]);
        stage = WaitConnect;
        break;
      case WaitConnect:
        // The first connect ended in the question without success, so one success means that the
        // connect after the click has gone through.
        if (connected == 1) stage = Again;
        break;
      case Again:
        // Asked until a connect starts: a request made while the last connect
        // is still winding down is dropped.
        if (connects >= 3) stage = WaitAgain;
        else model.pending_connect_host = 0;
        break;
      case WaitAgain:
        if (connected == 2) {
          std::string e;
          // Replaces the pin that the click stored, under the same endpoint. The error text is not
          // looked at here; the pin file's content is checked at the end.
          files::store_ftps_pin(pins, endpoint, stale_pin, e);
          stage = Stale;
        }
        break;
      case Stale:
        if (connects >= 4) stage = WaitStale;
        else model.pending_connect_host = 0;
        break;
      case WaitStale:
        // Waits on settled, not connected: the fourth connect is meant to fail and would never
        // raise the success count.
        if (settled == 4) {
          stale_status = last_error;
          stage = End;
        }
        break;
      case End: break;
    }
  };
  // Only this hook leaves the Shot stage, so the click cannot be sent before the picture of the
  // question has been read.
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (stage != Shot) return;
    const std::vector<std::uint8_t> rgba = qmtest::read_rgba_top_down(w, h);
    const char* build = std::getenv("QM_BUILD_DIR");
    std::string png_error;
    qmtest::write_png(std::string(build ? build : ".") + "/ftps_certificate_question.png", rgba, w,
                      h, png_error);
    stage = Click;
  };
  hooks.after_events = [&](SDL_Window* w, std::int32_t) {
    // Kept for the Click stage, whose hook is not handed the window.
    window = w;
    // Past the deadline the window is closed from whatever stage it is in, and the stage check
    // after the run reports where it stopped.
    if (stage == End || std::chrono::steady_clock::now() > deadline) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  };

  EXPECT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_EQ(stage, End) << "stage " << stage << ", connects " << connects.load() << "\n" << f.log();
  EXPECT_EQ(questions, 1);  // only the first connect asked
  EXPECT_EQ(asked.endpoint, endpoint);
  EXPECT_EQ(asked.fingerprint.rfind("SHA256:", 0), 0u);
  EXPECT_NE(asked.subject.find("qmtest-ftp-server"), std::string::npos) << asked.subject;
  // Stops the test here if lines are missing, since the next two checks index up to 3.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "Subject: " + asked.subject);
  EXPECT_EQ(lines[3], "Fingerprint: " + asked.fingerprint);
  EXPECT_EQ(connects, 4);
  EXPECT_EQ(connected, 2);
  // The whole file is compared: one line for the endpoint, still with the stale pin, so the
  // refused connect did not store the offered certificate.
  EXPECT_EQ(qmtest::read_file(pins), endpoint + " " + stale_pin + "\n");
  EXPECT_EQ(stale_status.rfind("the certificate of " + endpoint + " has changed (trusted " +
                                   stale_pin + ", offered " + asked.fingerprint + ")",
                               0),
            0u)
      << stale_status;
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("KORVEL_SESSIONS");
}

}  // namespace
