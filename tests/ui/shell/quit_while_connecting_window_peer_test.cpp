// Quitting the real window (this process, its own Xvfb) while its connect
// thread waits on a loopback server that accepted the connection and then
// says nothing: for every kind of connect (an SSH terminal, a files tab's SFTP
// channel, RDP, VNC, FTP, SMB) the window ends long before that connect's own
// time-out, and the connect ends because it was cut, not because it timed out.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "app/host/host_callbacks.h"
#include "native/keychain.h"
#include "tests/support/fixture_util.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/terminal_window_test_util.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel;
using namespace korvel::ui;
using namespace termtest;
using Clock = std::chrono::steady_clock;

// What the window's connect callback gave back, kept for after the run.
struct ConnectEnd {
  std::mutex mutex;
  bool ended = false;
  bool ok = false;
  std::string error;
  std::chrono::steady_clock::time_point ended_at{};
  void note(bool result, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    ended_at = std::chrono::steady_clock::now();
    ok = result;
    error = text;
  }
};

struct Held {
  const char* name;
  const char* protocol;
  const char* address;  // an SMB host names its share
  bool files_tab;  // opened as a files tab: its SFTP channel connects
  // The connect's own limit on a silent server (handshake, greeting or
  // connection sequence), which the quit must not wait out.
  std::chrono::seconds time_out;
};

void PrintTo(const Held& held, std::ostream* out) { *out << held.name; }

class QuitWhileConnectingWindow : public qmtest::WindowSuite,
                                  public ::testing::WithParamInterface<Held> {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    ::unsetenv("KORVEL_PASS");
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    options.frame_limit = 4000;  // an upper bound; the test quits by itself
  }

  qmtest::TempHome home;
  UiShellWindowOptions options;
  app::HostCallbackContext context;
};

TEST_P(QuitWhileConnectingWindow, QuitCutsTheConnectInsteadOfWaitingItOut) {
  const Held& held = GetParam();
  qmtest::LocalPort silent(true);  // the kernel accepts; nothing is ever said
  ASSERT_GT(silent.port, 0);
  core::SavedSession host;
  host.id = "HOST-held";
  host.name = "held";
  host.host = held.address;
  host.port = silent.port;
  host.username = "nobody";
  host.connectionProtocol = held.protocol;
  UiShellState state = saved_hosts_state(home, {host}, options, context);
  std::string error;
  ASSERT_TRUE(native::keychain_store(host.host + ":" + std::to_string(silent.port), "pw", error))
      << error;

  auto end = std::make_shared<ConnectEnd>();
  const auto connect = options.on_connect;
  options.on_connect = [connect, end](int index, terminal::ShellTerminalSession& session,
                                      files::ShellSftpSession& sftp,
                                      std::unique_ptr<files::RemoteBrowse>& browse,
                                      std::unique_ptr<remote_desktop::RemoteScreen>& screen,
                                      std::uint16_t w, std::uint16_t h, std::string& err,
                                      terminal::ConnectionCredentialRequest& request) {
    const bool ok = connect(index, session, sftp, browse, screen, w, h, err, request);
    end->note(ok, err);
    return ok;
  };
  const auto connect_sftp = options.on_connect_sftp;
  options.on_connect_sftp = [connect_sftp, end](int index, files::ShellSftpSession& sftp,
                                                std::string& err,
                                                terminal::ConnectionCredentialRequest& request) {
    const bool ok = connect_sftp(index, sftp, err, request);
    end->note(ok, err);
    return ok;
  };

  bool asked = false, quit = false;
  Clock::time_point quit_at{};
  // Frames shown since the connect was asked for. The first frame of its tab
  // builds the terminal's renderers, and software GL compiles their shaders:
  // seconds on a loaded machine, which a quit pushed before that frame would
  // wait for (the connect's own time-out running meanwhile) before the window
  // even sees it. A connect that ended by itself meanwhile is asked for again,
  // now that those frames are behind the window.
  int presents_since_asked = 0;
  ShellWindowHooks hooks;
  hooks.after_present = [&](std::int32_t, bool, int, int, int, int) {
    if (asked) ++presents_since_asked;
  };
  hooks.before_requests = [&](UiShellModel& m, TerminalWindow& t, std::int32_t) {
    pollfd p{silent.fd, POLLIN, 0};
    if (!asked) {
      // The latency thread's first probe of the host (none for VNC) comes and
      // goes first; the next one is 20 s away.
      if (std::string(held.protocol) != "vnc" && m.state.hosts[0].latency.empty()) return;
      while (::poll(&p, 1, 0) == 1) ::close(::accept4(silent.fd, nullptr, nullptr, SOCK_CLOEXEC));
      asked = true;
      if (held.files_tab) {
        m.pending_open_files_tab = 0;
      } else {
        m.state.page = static_cast<UiPage>(kPageTerminal);
        m.pending_connect_host = 0;
      }
      return;
    }
    if (!quit && presents_since_asked >= 2 && !t.connect_running()) {
      std::lock_guard<std::mutex> lock(end->mutex);
      if (end->ended) {
        end->ended = false;
        asked = false;
        presents_since_asked = 0;
        return;
      }
    }
    // The connection waits in the silent server's queue: the connect now
    // waits for the server's first word.
    if (quit || presents_since_asked < 2 || !t.connect_running() || ::poll(&p, 1, 0) != 1) return;
    quit = true;
    quit_at = Clock::now();
    push_quit();
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_TRUE(quit) << "the connect never reached the server";
  const auto took = Clock::now() - quit_at;

  std::lock_guard<std::mutex> lock(end->mutex);
  ASSERT_TRUE(end->ended);
  EXPECT_FALSE(end->ok);
  EXPECT_EQ(end->error.find("timed out"), std::string::npos) << end->error;
  EXPECT_EQ(end->error.find("did not answer in time"), std::string::npos) << end->error;
  // The connect is cut at once; the window's own teardown after it (its
  // renderers, the GL context) is slow on a loaded machine, but it too ends
  // before the connect's time-out would have.
  const auto cut_after = end->ended_at - quit_at;
  EXPECT_LT(cut_after, held.time_out / 2)
      << std::chrono::duration_cast<std::chrono::milliseconds>(cut_after).count() << " ms, "
      << end->error;
  EXPECT_LT(took, held.time_out)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
      << end->error;
}

INSTANTIATE_TEST_SUITE_P(
    EveryConnect, QuitWhileConnectingWindow,
    ::testing::Values(Held{"ssh_terminal", "ssh", "127.0.0.1", false, std::chrono::seconds(10)},
                      Held{"sftp_files_tab", "ssh", "127.0.0.1", true, std::chrono::seconds(10)},
                      Held{"rdp", "rdp", "127.0.0.1", false, std::chrono::seconds(30)},
                      Held{"vnc", "vnc", "127.0.0.1", false, std::chrono::seconds(15)},
                      Held{"ftp", "ftp", "127.0.0.1", false, std::chrono::seconds(30)},
                      Held{"smb", "smb", "127.0.0.1/share", false, std::chrono::seconds(30)}),
    [](const ::testing::TestParamInfo<Held>& info) { return std::string(info.param.name); });

}  // namespace
