// The real window, in this process under its own Xvfb, with an FTP (vsftpd),
// SMB (smbd) or SSH (sshd, the file pane of its terminal tab over SFTP) host
// whose server stops answering once the file pane shows its folder: a refresh
// of the pane then waits for the silent server on the UI thread, but only for
// the channel's step time-out, not the 30 s of a transfer; the frames come
// again after it, and the status line gives the listing's failure with the
// time-out's words.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/core/saved_session.h"
#include "files/shell_ftp_session.h"
#include "files/shell_smb_session.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/process_table.h"
#include "tests/support/smbd_fixture.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel::ui;
namespace files = korvel::files;
using Clock = std::chrono::steady_clock;

enum class Proto { Ftp, Smb, Sftp };

// The processes whose command line names `marker` (a fixture's own folder):
// the server and every session it forked.
std::vector<pid_t> processes_naming(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(marker) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Holds the processes stopped until it is released or leaves its scope.
struct Silence {
  std::vector<pid_t> pids;
  void start(std::vector<pid_t> stopped) {
    pids = std::move(stopped);
    for (pid_t p : pids) ::kill(p, SIGSTOP);
  }
  void end() {
    for (pid_t p : pids) ::kill(p, SIGCONT);
    pids.clear();
  }
  ~Silence() { end(); }
};

class StalledServerWindow : public ::testing::TestWithParam<Proto> {};

TEST_P(StalledServerWindow, RefreshWaitsOnlyTheStepTimeOutAndSaysWhy) {
  const bool ftp_host = GetParam() == Proto::Ftp;
  const bool ssh_host = GetParam() == Proto::Sftp;
  std::unique_ptr<qmtest::FtpFixture> ftp;
  std::unique_ptr<qmtest::SmbdFixture> smb;
  std::unique_ptr<qmtest::SshdFixture> sshd;
  korvel::core::SavedSession saved;
  std::string password, marker, folder;
  std::set<std::string> timed_out;  // the words of the channel's time-out
  if (ssh_host) {
    // A server of this test alone: every session below its listener stops.
    sshd = std::make_unique<qmtest::SshdFixture>();
    ASSERT_TRUE(sshd->ok) << sshd->error;
    saved.host = sshd->host;
    saved.port = sshd->port;
    saved.username = sshd->user;
    saved.connectionProtocol = "ssh";
    folder = sshd->user_home;
    // The SFTP subsystem of the listing's own channel gets no answer: the
    // engine's limit or libssh2's own, lowered to it, ends the wait first.
    timed_out = {"SFTP init timeout", "Timed out waiting on socket"};
  } else if (ftp_host) {
    ftp = std::make_unique<qmtest::FtpFixture>(qmtest::FtpFixture::Kind::VsftpdPlain);
    ASSERT_TRUE(ftp->ok) << ftp->error;
    saved.host = ftp->host;
    saved.port = ftp->port;
    saved.username = ftp->user;
    saved.connectionProtocol = "ftp";
    password = ftp->password;
    marker = ftp->temp_dir;
    folder = ftp->work_dir;
    timed_out = {"control connection timed out"};
  } else {
    smb = std::make_unique<qmtest::SmbdFixture>();
    ASSERT_TRUE(smb->ok) << smb->error;
    saved.host = smb->host + "/" + smb->share;
    saved.port = smb->port;
    saved.username = smb->user;
    saved.connectionProtocol = "smb";
    password = smb->password;
    marker = smb->conf_path;
    folder = "/";
    timed_out = {"smb timed out"};
  }
  qmtest::TempHome home;
  qmtest::XServer server({"-screen", "0", "1280x800x24", "-noreset"});
  ASSERT_FALSE(server.display().empty());
  qmtest::set_window_run_env(server.display());
  qmtest::keep_gl_driver_loaded();

  UiShellState state;
  korvel::core::SessionItem host;
  host.title = "stalled";
  host.host = saved.host;
  host.port = saved.port;
  host.protocol = saved.connectionProtocol;
  state.hosts.push_back(host);

  UiShellWindowOptions options;
  options.panel_shader_path = "ui_panel.glsl";
  options.text_shader_path = "ui_text.glsl";
  // The channel the program's own connect makes for such a host.
  options.on_connect =
      [&](int index, korvel::terminal::ShellTerminalSession& terminal,
          files::ShellSftpSession& sftp, std::unique_ptr<files::RemoteBrowse>& browse,
          std::unique_ptr<korvel::remote_desktop::RemoteScreen>&, std::uint16_t, std::uint16_t,
          std::string& error, korvel::terminal::ConnectionCredentialRequest&) {
        if (index != 0) return false;
        if (ssh_host) {
          // As the program's own connect: the shell, then the tab's file channel
          // with the same configuration.
          korvel::core::SshConfig c = qmtest::fixture_config(*sshd);
          c.password = sshd->password;
          return terminal.connect_ssh(c, error) && sftp.connect(c, error);
        } else if (ftp_host) {
          auto channel = std::make_unique<files::ShellFtpSession>();
          if (!channel->connect(files::ftp_config_from_session(saved, password), error))
            return false;
          browse = std::move(channel);
        } else {
          auto channel = std::make_unique<files::ShellSmbSession>();
          if (!channel->connect(files::smb_config_from_session(saved, password), error))
            return false;
          browse = std::move(channel);
        }
        return true;
      };

  enum Stage { Open, WaitConnected, Waiting, After, End };
  Stage stage = Open;
  Silence silence;
  std::string status;
  Clock::duration longest_gap{}, waited{};
  Clock::time_point asked, last_frame = Clock::now();
  int frames_after = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(150);

  ShellWindowHooks hooks;
  hooks.after_main_view = [&](UiShellModel& model, std::int32_t) {
    UiShellState& s = model.state;
    switch (stage) {
      case Open:
        model.pending_connect_host = 0;
        stage = WaitConnected;
        break;
      case WaitConnected:
        if (s.remote_pane_connected && !s.remote_path.empty() &&
            (!ssh_host || s.remote_path == folder)) {
          // An SSH tab shows its terminal: the person turns to its files.
          if (ssh_host) s.page = UiPage::FileTransfer;
          const std::set<pid_t> sessions =
              ssh_host ? qmtest::descendants(sshd->pid) : std::set<pid_t>();
          silence.start(ssh_host ? std::vector<pid_t>(sessions.begin(), sessions.end())
                                 : processes_naming(marker));
          model.set_status("");
          model.pending_right_pane_path = folder;
          asked = last_frame = Clock::now();
          stage = Waiting;
        }
        break;
      case Waiting: break;
      case After:
        // The window goes on drawing once the step gave up.
        if (++frames_after >= 10) stage = End;
        break;
      case End: break;
    }
  };
  // Right after the file panes acted, before the next frame's notices of
  // the lost connection take the status line.
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow&, std::int32_t) {
    if (stage != Waiting || model.state.status_text.rfind("List failed: ", 0) != 0) return;
    waited = Clock::now() - asked;
    status = model.state.status_text;
    silence.end();
    stage = After;
  };
  hooks.after_events = [&](SDL_Window*, std::int32_t) {
    const Clock::time_point now = Clock::now();
    if (stage == Waiting || stage == After) longest_gap = std::max(longest_gap, now - last_frame);
    last_frame = now;
    if (stage == End || now > deadline) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  };

  EXPECT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  silence.end();
  ASSERT_EQ(stage, End) << "stage " << stage << " status: " << status;
  const std::string failed = "List failed: " + folder + " — ";
  EXPECT_EQ(status.rfind(failed, 0), 0u) << status;
  EXPECT_EQ(timed_out.count(status.substr(std::min(status.size(), failed.size()))), 1u) << status;
  const auto step = std::chrono::milliseconds(files::kWindowStepTimeoutMs);
  // The server was silent: the listing waited its time-out out.
  EXPECT_GE(waited, step);
  // The window stood still for that step alone, not for a transfer's time-out.
  EXPECT_LT(longest_gap, step + std::chrono::seconds(3))
      << std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Channels, StalledServerWindow,
                         ::testing::Values(Proto::Ftp, Proto::Smb, Proto::Sftp),
                         [](const ::testing::TestParamInfo<Proto>& info) {
                           return info.param == Proto::Ftp   ? std::string("Ftp")
                                  : info.param == Proto::Smb ? std::string("Smb")
                                                             : std::string("Sftp");
                         });

}  // namespace
