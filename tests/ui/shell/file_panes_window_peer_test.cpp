// The File transfer page in the real window, in this process under its own
// Xvfb, against the sshd fixture: a files tab opens its SFTP channel, the right
// pane lists the fixture's home, a double-clicked local file goes up through
// the transfer queue, a double-clicked remote file comes back, the transfer
// panel shows both done, and the bytes match. A screenshot of the page is
// written to the build folder. A host whose connect makes the tab's file
// channel (SMB against smbd) shows its share once connected, even when the
// share is empty, and not the words the pane said while the connect ran. The
// folder a host's next connect starts in stays with that host when an earlier
// host is deleted. An SSH tab whose file channel its server ended gets a new
// one by the pane's Refresh or as the pane comes into view again.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "files/shell_sftp_session.h"
#include "files/shell_smb_session.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/server_end.h"
#include "tests/support/smbd_fixture.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/screens/file_table.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_tab.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel::ui;
namespace files = korvel::files;

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(1234);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// The on-screen row of an entry of a pane (content starts 44 px down).
float row_center_y(const std::vector<files::FileEntry>& entries, const std::string& name,
                   std::int32_t sort_key, bool ascending) {
  const std::vector<std::int32_t> order = sorted_file_order(entries, sort_key, ascending);
  for (std::size_t p = 0; p < order.size(); ++p)
    if (entries[static_cast<std::size_t>(order[p])].name == name)
      return 44.0f + 72.0f + 30.0f * static_cast<float>(p) + 15.0f;
  return -1.0f;
}

bool has_entry(const std::vector<files::FileEntry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.name == name) return true;
  return false;
}

// Mouse events of one click at (x, y); `clicks` 2 for the second of a double-click.
void push_press(float x, float y, int clicks, bool down) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = static_cast<Uint8>(clicks);
  e.button.x = static_cast<Sint32>(x);
  e.button.y = static_cast<Sint32>(y);
  SDL_PushEvent(&e);
}

TEST(FilePanesWindow, UploadAndDownloadThroughTheQueueWithThePanel) {
  qmtest::SshdFixture& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error;
  qmtest::TempHome home;
  qmtest::XServer server({"-screen", "0", "1280x800x24", "-noreset"});
  ASSERT_FALSE(server.display().empty());
  qmtest::set_window_run_env(server.display());
  qmtest::keep_gl_driver_loaded();

  const std::string up_dir = home.file("up");
  const std::string down_dir = home.file("down");
  ASSERT_EQ(::mkdir(up_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(down_dir.c_str(), 0755), 0);
  const std::string name = "qm-pane-roundtrip.bin";
  const std::string payload = random_bytes(300000);
  qmtest::write_file(up_dir + "/" + name, payload);

  UiShellState state;
  korvel::core::SessionItem host;
  host.title = "fixture";
  host.host = f.host;
  host.port = f.port;
  host.protocol = "ssh";
  state.hosts.push_back(host);

  UiShellWindowOptions options;
  options.panel_shader_path = "ui_panel.glsl";
  options.text_shader_path = "ui_text.glsl";
  int sftp_connects = 0;
  options.on_connect_sftp = [&](int index, files::ShellSftpSession& sftp, std::string& error,
                                korvel::terminal::ConnectionCredentialRequest&) {
    ++sftp_connects;
    if (index != 0) return false;
    korvel::core::SshConfig c = qmtest::fixture_config(f);
    c.password = f.password;
    return sftp.connect(c, error);
  };

  enum Stage {
    Open,
    WaitRemote,
    ShowUp,
    ClickUp,
    WaitUp,
    ShowDown,
    ClickDown,
    WaitDown,
    Shot,
    Menu,
    MenuShot,
    MenuEsc,
    Clash,
    ClashShot,
    ClashEsc,
    End
  };
  Stage stage = Open;
  int step = 0;  // mouse steps of a double-click
  float click_x = 0, click_y = 0;
  std::string remote_home;
  std::vector<files::TransferJobView> rows_at_end;
  std::string status_at_end;
  int shots_taken = 0;
  bool menu_seen = false, clash_seen = false, clash_closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  int frames = 0;
  std::size_t queued_after_clash = 0;

  ShellWindowHooks hooks;
  hooks.after_main_view = [&](UiShellModel& model, std::int32_t) {
    ++frames;
    UiShellState& s = model.state;
    // One double-click, one step per frame: press, release, press again, release.
    auto double_click = [&]() {
      if (step == 0) push_press(click_x, click_y, 1, true);
      if (step == 1) push_press(click_x, click_y, 1, false);
      if (step == 2) push_press(click_x, click_y, 2, true);
      if (step == 3) push_press(click_x, click_y, 2, false);
      return ++step > 4;
    };
    switch (stage) {
      case Open:
        model.pending_open_files_tab = 0;
        stage = WaitRemote;
        break;
      case WaitRemote:
        if (!s.remote_entries.empty() && !s.remote_path.empty()) {
          remote_home = s.remote_path;
          model.pending_left_pane_path = up_dir;
          stage = ShowUp;
        }
        break;
      case ShowUp:
        if (s.local_path == up_dir && has_entry(s.local_entries, name) && s.remote_pane_connected) {
          click_x = 200;
          click_y = row_center_y(s.local_entries, name, s.local_sort_key, s.local_sort_ascending);
          step = 0;
          stage = ClickUp;
        }
        break;
      case ClickUp:
        if (double_click()) stage = WaitUp;
        break;
      case WaitUp:
        if (!model.transfer_rows.empty() &&
            model.transfer_rows.back().state == files::TransferState::Done &&
            has_entry(s.remote_entries, name)) {
          model.pending_left_pane_path = down_dir;
          stage = ShowDown;
        }
        if (!model.transfer_rows.empty() &&
            model.transfer_rows.back().state == files::TransferState::Failed)
          stage = End;
        break;
      case ShowDown:
        if (s.local_path == down_dir) {
          click_x = 1280 * s.sftp_split + 3 + 120;
          click_y =
              row_center_y(s.remote_entries, name, s.remote_sort_key, s.remote_sort_ascending);
          step = 0;
          stage = ClickDown;
        }
        break;
      case ClickDown:
        if (double_click()) stage = WaitDown;
        break;
      case WaitDown:
        if (model.transfer_rows.size() >= 2 &&
            files::transfer_finished(model.transfer_rows.back().state) &&
            has_entry(s.local_entries, name)) {
          rows_at_end = model.transfer_rows;
          stage = Shot;
        }
        break;
      case Shot:
      case MenuShot:
      case ClashShot: break;  // the picture is taken before the frame is shown
      case Menu: {
        // A right-click on the remote file opens the context menu. The remote
        // listing may still be refreshed after the download: aim at the row
        // where the file is now.
        if (!has_entry(s.remote_entries, name)) break;
        click_y = row_center_y(s.remote_entries, name, s.remote_sort_key, s.remote_sort_ascending);
        SDL_Event e{};
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.button = SDL_BUTTON_RIGHT;
        e.button.state = SDL_PRESSED;
        e.button.clicks = 1;
        e.button.x = static_cast<Sint32>(click_x);
        e.button.y = static_cast<Sint32>(click_y);
        SDL_PushEvent(&e);
        e.type = SDL_MOUSEBUTTONUP;
        e.button.state = SDL_RELEASED;
        SDL_PushEvent(&e);
        stage = MenuShot;
        break;
      }
      case MenuEsc: {
        menu_seen = s.file_menu_open && s.file_menu_name == name;
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = SDLK_ESCAPE;
        SDL_PushEvent(&e);
        // The same file uploaded again clashes with the one on the server.
        click_x = 200;
        click_y = row_center_y(s.local_entries, name, s.local_sort_key, s.local_sort_ascending);
        step = 0;
        stage = Clash;
        break;
      }
      case Clash:
        if (step < 5 && double_click()) step = 5;
        if (step == 5 && s.conflict_dialog_open && !s.file_menu_open) stage = ClashShot;
        break;
      case ClashEsc:
        if (!clash_seen) {
          clash_seen = s.conflict_name == name && s.conflict_remaining == 0;
          SDL_Event e{};
          e.type = SDL_KEYDOWN;
          e.key.keysym.sym = SDLK_ESCAPE;
          SDL_PushEvent(&e);
        } else if (!s.conflict_dialog_open) {
          clash_closed = true;
          stage = End;
        }
        break;
      case End: break;
    }
    if (stage < Shot) rows_at_end = model.transfer_rows;
    status_at_end = s.status_text;
    queued_after_clash = model.transfer_rows.size();
  };
  hooks.before_present = [&](std::int32_t, int w, int h) {
    const char* file = stage == Shot        ? "file_transfer_page.png"
                       : stage == MenuShot  ? "file_transfer_menu.png"
                       : stage == ClashShot ? "file_transfer_conflict.png"
                                            : nullptr;
    if (!file) return;
    const std::vector<std::uint8_t> rgba = qmtest::read_rgba_top_down(w, h);
    const char* build = std::getenv("QM_BUILD_DIR");
    std::string png_error;
    if (qmtest::write_png(std::string(build ? build : ".") + "/" + file, rgba, w, h, png_error))
      ++shots_taken;
    stage = stage == Shot ? Menu : (stage == MenuShot ? MenuEsc : ClashEsc);
  };
  hooks.after_events = [&](SDL_Window*, std::int32_t) {
    if (stage == End || std::chrono::steady_clock::now() > deadline) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  };

  EXPECT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_EQ(sftp_connects, 1);
  ASSERT_EQ(rows_at_end.size(), 2u) << "status: " << status_at_end;
  EXPECT_EQ(rows_at_end[0].state, files::TransferState::Done) << rows_at_end[0].error;
  EXPECT_EQ(rows_at_end[0].direction, files::TransferDirection::Upload);
  EXPECT_EQ(rows_at_end[1].state, files::TransferState::Done) << rows_at_end[1].error;
  EXPECT_EQ(rows_at_end[1].direction, files::TransferDirection::Download);
  EXPECT_EQ(qmtest::read_file(down_dir + "/" + name), payload);
  EXPECT_EQ(shots_taken, 3);
  EXPECT_TRUE(menu_seen);  // right-click opened the menu on the file, Esc closed it
  EXPECT_TRUE(clash_seen);  // the second upload asked
  EXPECT_TRUE(clash_closed);  // Esc skipped it
  EXPECT_EQ(queued_after_clash, 2u);
  // Both jobs ended: nothing is left to save for the next start.
  EXPECT_NE(::access((home.file(".config/quillmere/transfer_queue.tsv")).c_str(), F_OK), 0);

  files::ShellSftpSession cleanup;
  korvel::core::SshConfig c = qmtest::fixture_config(f);
  c.password = f.password;
  std::string error;
  ASSERT_TRUE(cleanup.connect(c, error)) << error;
  EXPECT_TRUE(cleanup.remove_file(remote_home + "/" + name, error)) << error;
}

// Three saved hosts on the fixture. Beta's files tab goes into a folder, which
// its next connect would start in; then alpha, the first row, is deleted.
// Gamma, now on beta's old row, opens where its channel starts, not in beta's
// folder, and beta keeps its folder under its new row.
TEST(FilePanesWindow, DeletingAnEarlierHostKeepsEachRememberedFolderWithItsHost) {
  qmtest::SshdFixture& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error;
  qmtest::TempHome home;
  qmtest::XServer server({"-screen", "0", "1280x800x24", "-noreset"});
  ASSERT_FALSE(server.display().empty());
  qmtest::set_window_run_env(server.display());
  qmtest::keep_gl_driver_loaded();

  const std::string folder = f.user_home + "/qm-remembered-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);

  UiShellState state;
  for (const char* name : {"alpha", "beta", "gamma"}) {
    korvel::core::SessionItem host;
    host.id = name;
    host.title = name;
    host.host = f.host;
    host.port = f.port;
    host.protocol = "ssh";
    host.saved = true;
    state.hosts.push_back(host);
  }

  UiShellWindowOptions options;
  options.panel_shader_path = "ui_panel.glsl";
  options.text_shader_path = "ui_text.glsl";
  options.on_connect_sftp = [&](int, files::ShellSftpSession& sftp, std::string& error,
                                korvel::terminal::ConnectionCredentialRequest&) {
    korvel::core::SshConfig c = qmtest::fixture_config(f);
    c.password = f.password;
    return sftp.connect(c, error);
  };

  enum Stage { OpenBeta, WaitBeta, WaitFolder, WaitDeleted, WaitGamma, End };
  Stage stage = OpenBeta;
  std::string beta_start, gamma_start, beta_kept, status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& terminals, std::int32_t) {
    UiShellState& s = model.state;
    const TerminalTab* tab = terminals.active_tab();
    status = s.status_text;
    switch (stage) {
      case OpenBeta:
        model.pending_open_files_tab = 1;
        stage = WaitBeta;
        break;
      case WaitBeta:
        if (tab && tab->saved_host == 1 && !tab->cached_dir.empty() && s.remote_pane_connected) {
          beta_start = tab->cached_dir;
          model.pending_right_pane_path = folder;
          stage = WaitFolder;
        }
        break;
      case WaitFolder:
        if (s.remote_path == folder) {
          model.pending_delete_host = 0;  // what the confirmed Delete of the host menu asks
          stage = WaitDeleted;
        }
        break;
      case WaitDeleted:
        if (s.hosts.size() == 2) {
          beta_kept = terminals.remembered_dir(0);
          model.pending_open_files_tab = 1;
          stage = WaitGamma;
        }
        break;
      case WaitGamma:
        if (tab && tab->saved_host == 1 && !tab->cached_dir.empty() && s.remote_pane_connected) {
          gamma_start = tab->cached_dir;
          stage = End;
        }
        break;
      case End: break;
    }
  };
  hooks.after_events = [&](SDL_Window*, std::int32_t) {
    if (stage == End || std::chrono::steady_clock::now() > deadline) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  };

  EXPECT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ::rmdir(folder.c_str());
  ASSERT_EQ(stage, End) << "status: " << status;
  EXPECT_FALSE(beta_start.empty());
  EXPECT_EQ(beta_kept, folder);
  EXPECT_EQ(gamma_start, beta_start);  // the channel's own start, as beta's first connect
}

TEST(FilePanesWindow, ConnectedEmptyShareShowsItsListingNotTheNoChannelText) {
  qmtest::SmbdFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  qmtest::TempHome home;
  qmtest::XServer server({"-screen", "0", "1280x800x24", "-noreset"});
  ASSERT_FALSE(server.display().empty());
  qmtest::set_window_run_env(server.display());
  qmtest::keep_gl_driver_loaded();

  UiShellState state;
  korvel::core::SessionItem host;
  host.title = "share";
  host.host = f.host + "/" + f.share;
  host.port = f.port;
  host.protocol = "smb";
  state.hosts.push_back(host);

  UiShellWindowOptions options;
  options.panel_shader_path = "ui_panel.glsl";
  options.text_shader_path = "ui_text.glsl";
  std::atomic<int> connected{0};
  options.on_connect = [&](int index, korvel::terminal::ShellTerminalSession&,
                           files::ShellSftpSession&, std::unique_ptr<files::RemoteBrowse>& browse,
                           std::unique_ptr<korvel::remote_desktop::RemoteScreen>&, std::uint16_t,
                           std::uint16_t, std::string& error,
                           korvel::terminal::ConnectionCredentialRequest&) {
    if (index != 0) return false;
    files::SmbConfig c;
    c.host = f.host;
    c.port = f.port;
    c.user = f.user;
    c.domain = ".";
    c.password = f.password;
    c.share = f.share;
    auto smb = std::make_unique<files::ShellSmbSession>();
    if (!smb->connect(c, error)) return false;
    browse = std::move(smb);
    ++connected;
    return true;
  };

  enum Stage { Open, WaitConnected, Settle, End };
  Stage stage = Open;
  int settle_frames = 0;
  std::string path, message;
  std::size_t rows = 99;
  bool pane_connected = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  ShellWindowHooks hooks;
  hooks.after_main_view = [&](UiShellModel& model, std::int32_t) {
    UiShellState& s = model.state;
    switch (stage) {
      case Open:
        model.pending_connect_host = 0;
        stage = WaitConnected;
        break;
      case WaitConnected:
        if (connected == 1 && s.remote_pane_connected && s.remote_path == "/") stage = Settle;
        break;
      case Settle:
        // A few frames more: whatever the pane shows now it keeps showing.
        if (++settle_frames < 5) break;
        path = s.remote_path;
        rows = s.remote_entries.size();
        message = s.remote_pane_message;
        pane_connected = s.remote_pane_connected;
        stage = End;
        break;
      case End: break;
    }
  };
  hooks.after_events = [&](SDL_Window*, std::int32_t) {
    if (stage == End || std::chrono::steady_clock::now() > deadline) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  };

  EXPECT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(stage, End) << "stage " << stage << "\n" << f.log();
  EXPECT_TRUE(pane_connected);
  EXPECT_EQ(path, "/");
  EXPECT_EQ(rows, 0u);  // the share's root is empty and has no ".." row
  EXPECT_EQ(message, "");
}

// Mouse events of one button at (x, y), pressed or released.
void push_button(Uint8 button, float x, float y, bool down) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.button = button;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = 1;
  e.button.x = static_cast<Sint32>(x);
  e.button.y = static_cast<Sint32>(y);
  SDL_PushEvent(&e);
}

// The server ends the file channel of an SSH tab whose shell stays up, while
// the pane shows a folder. The pane then says it has no file channel; the
// next listing opens a new channel for the tab's host in that folder: a
// Refresh from the menu of the empty pane (right-click, then Refresh), or the
// file pane coming into view again (the file page, or the pane under the
// terminal). So for each kind of SSH tab: opened for the host, a split pane,
// a copy of a tab, and a tab reconnected by hand. The shell is left as it is.
TEST(FilePanesWindow, ADroppedFileChannelOfAShellTabOpensAgainOnRefreshOrInView) {
  qmtest::SshdFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  qmtest::TempHome home;
  qmtest::XServer server({"-screen", "0", "1280x800x24", "-noreset"});
  ASSERT_FALSE(server.display().empty());
  qmtest::set_window_run_env(server.display());
  qmtest::keep_gl_driver_loaded();

  const std::string folder = f.user_home + "/qm-reopen-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  qmtest::write_file(folder + "/inside.txt", "x");
  korvel::core::SshConfig config = qmtest::fixture_config(f);
  config.password = f.password;
  const std::string no_channel = "No file channel connected";

  enum class Kind { Opened, Split, Copy, Reconnected };
  enum class Ask { Refresh, InView };
  struct Case {
    const char* what;
    Kind kind;
    Ask ask;
  };
  const Case cases[] = {
      {"opened, refresh", Kind::Opened, Ask::Refresh},
      {"opened, file page", Kind::Opened, Ask::InView},
      {"split pane, pane under the terminal", Kind::Split, Ask::InView},
      {"copy, refresh", Kind::Copy, Ask::Refresh},
      {"reconnected, file page", Kind::Reconnected, Ask::InView},
  };
  int shots_taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Pictures of the first case's pane: without its channel, and back.
    const char* shot = nullptr;
    UiShellState state;
    korvel::core::SessionItem host;
    host.title = "fixture";
    host.host = f.host;
    host.port = f.port;
    host.protocol = "ssh";
    host.saved = true;
    state.hosts.push_back(host);

    UiShellWindowOptions options;
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    std::atomic<int> shell_connects{0}, channel_connects{0};
    // As the program's own connect: the shell, then the tab's file channel.
    options.on_connect = [&](int index, korvel::terminal::ShellTerminalSession& terminal,
                             files::ShellSftpSession& sftp, std::unique_ptr<files::RemoteBrowse>&,
                             std::unique_ptr<korvel::remote_desktop::RemoteScreen>&, std::uint16_t,
                             std::uint16_t, std::string& error,
                             korvel::terminal::ConnectionCredentialRequest&) {
      ++shell_connects;
      return index == 0 && terminal.connect_ssh(config, error) && sftp.connect(config, error);
    };
    options.on_connect_sftp = [&](int index, files::ShellSftpSession& sftp, std::string& error,
                                  korvel::terminal::ConnectionCredentialRequest&) {
      ++channel_connects;
      return index == 0 && sftp.connect(config, error);
    };

    enum Stage {
      Connect,
      WaitShell,
      WaitKind,
      WaitFolder,
      Drop,
      WaitDropped,
      Request,
      Menu,
      Pick,
      WaitBack,
      End
    };
    Stage stage = Connect;
    TerminalTab* target = nullptr;
    bool dropped = false, shell_up = false, listed = false;
    std::string status, message_after_drop;
    int channels_before = 0;
    float pick_x = 0, pick_y = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto ready = [&](const TerminalWindow& t, const TerminalTab* tab) {
      return tab && tab->session.is_connected() && tab->sftp.is_connected() && !t.connect_running();
    };

    ShellWindowHooks hooks;
    hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
      UiShellState& s = model.state;
      TerminalTab* tab = t.active_tab();
      status = s.status_text;
      switch (stage) {
        case Connect:
          model.pending_connect_host = 0;
          stage = WaitShell;
          break;
        case WaitShell:
          if (!ready(t, tab)) break;
          stage = WaitKind;
          if (c.kind == Kind::Split) model.pending_split = 1;
          else if (c.kind == Kind::Copy) model.pending_duplicate_tab = 0;
          else if (c.kind == Kind::Reconnected) model.pending_quick_reconnect = true;
          break;
        case WaitKind:
          if (c.kind == Kind::Split) {
            if (t.split.second < 0) break;
            TerminalTab* pane = t.tabs[static_cast<std::size_t>(t.split.second)].get();
            if (!ready(t, pane)) break;
            // The person clicks into the new pane.
            t.active = t.split.second;
            tab = pane;
          } else if (c.kind == Kind::Copy) {
            if (t.tabs.size() < 2 || tab != t.tabs.back().get() || !ready(t, tab)) break;
          } else if (c.kind == Kind::Reconnected) {
            if (shell_connects < 2 || !ready(t, tab)) break;
          }
          target = tab;
          s.page = UiPage::FileTransfer;
          model.pending_right_pane_path = folder;
          stage = WaitFolder;
          break;
        case WaitFolder:
          if (s.remote_path != folder) break;
          // Out of view while the channel drops: the file pane comes back later.
          if (c.ask == Ask::InView) s.page = UiPage::Terminal;
          stage = Drop;
          break;
        case Drop:
          channels_before = channel_connects;
          dropped = qmtest::end_server_side(target->sftp.client().socket(), f.pid);
          stage = dropped ? WaitDropped : End;
          break;
        case WaitDropped:
          if (target->sftp.is_connected() || !s.remote_path.empty()) break;
          message_after_drop = s.remote_pane_message;
          if (&c == &cases[0]) shot = "file_channel_dropped.png";
          stage = Request;
          break;
        case Request:
          if (c.ask == Ask::Refresh) {
            // A right-click on the empty pane opens its menu.
            push_button(SDL_BUTTON_RIGHT, 1000, 300, true);
            push_button(SDL_BUTTON_RIGHT, 1000, 300, false);
            stage = Menu;
          } else {
            if (c.kind == Kind::Split) s.terminal_files_split = true;
            else s.page = UiPage::FileTransfer;
            stage = WaitBack;
          }
          break;
        case Menu: {
          if (!s.file_menu_open) break;
          // Refresh is the fourth item of a menu without a target (201 high).
          const float menu_y = std::max(8.0f, std::min(s.file_menu_y, 800.0f - 8 - 201));
          const float menu_x = std::max(8.0f, std::min(s.file_menu_x, 1280.0f - 8 - 196));
          pick_x = menu_x + 60;
          pick_y = menu_y + 6 + 3 * 36 + 18;
          push_button(SDL_BUTTON_LEFT, pick_x, pick_y, true);
          stage = Pick;
          break;
        }
        case Pick:
          push_button(SDL_BUTTON_LEFT, pick_x, pick_y, false);
          stage = WaitBack;
          break;
        case WaitBack:
          if (s.remote_path != folder || !ready(t, target)) break;
          shell_up = target->session.is_connected();
          listed = has_entry(s.remote_entries, "inside.txt") && s.remote_pane_message.empty();
          if (&c == &cases[0]) shot = "file_channel_reopened.png";
          stage = End;
          break;
        case End: break;
      }
    };
    hooks.before_present = [&](std::int32_t, int w, int h) {
      if (!shot) return;
      const char* build = std::getenv("QM_BUILD_DIR");
      std::string png_error;
      if (qmtest::write_png(std::string(build ? build : ".") + "/" + shot,
                            qmtest::read_rgba_top_down(w, h), w, h, png_error))
        ++shots_taken;
      shot = nullptr;
    };
    hooks.after_events = [&](SDL_Window*, std::int32_t) {
      // The last picture is taken before the window closes.
      if ((stage == End && !shot) || std::chrono::steady_clock::now() > deadline) {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
      }
    };

    EXPECT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(stage, End) << "stage " << stage << ", status: " << status;
    EXPECT_EQ(message_after_drop.rfind(no_channel, 0), 0u) << message_after_drop;
    EXPECT_EQ(channel_connects, channels_before + 1);
    EXPECT_TRUE(shell_up);
    EXPECT_TRUE(listed);
  }
  EXPECT_EQ(shots_taken, 2);
  ::unlink((folder + "/inside.txt").c_str());
  ::rmdir(folder.c_str());
}

}  // namespace
