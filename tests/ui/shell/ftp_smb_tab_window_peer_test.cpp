// The real window in this process under its own Xvfb, with the program's own
// connect callbacks, against an FTP server (vsftpd) and an SMB server (smbd)
// on loopback: the hosts toolbar's Terminal button pressed while the host's
// file tab is the active one asks first, over the tab's panes; Cancel keeps
// the channel; Disconnect logs the channel out at the server and starts the
// local shell in the tab, which shows that shell (not the old panes) when
// chosen again. And a tab whose FTP or SMB channel the server ended is
// connected anew, in the folder it showed, when its host is opened again from
// the hosts page or from the connection history, which bring the open tab
// back instead of opening a second one.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "app/core/connection_log.h"
#include "files/remote_browse.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/server_end.h"
#include "tests/support/smbd_fixture.h"
#include "tests/ui/shell/remote_window_peer_util.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/screens/hosts_toolbar.h"
#include "ui/screens/main_layout.h"
#include "ui/screens/tab_bar.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel;
using namespace korvel::ui;
using qmtest::point_at_widget;
using qmtest::push_click;
using qmtest::push_motion;
using qmtest::push_quit;

// Established TCP connections from this machine to `port` on IPv4 loopback:
// the client ends of the channel, as the kernel sees them.
int connections_to(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state;
    row >> slot >> local >> remote >> state;
    const std::size_t colon = remote.find(':');
    if (colon == std::string::npos || state != "01") continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++count;
  }
  return count;
}

// The server ends every established connection on its `port`: the
// processes holding its ends are killed, as a server that went away.
void end_server_connections(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, skip, inode;
    row >> slot >> local >> remote >> state;
    for (int i = 0; i < 5; ++i) row >> skip;  // queues, timer, retransmits, uid, timeout
    row >> inode;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || state != "01") continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    for (pid_t pid : qmtest::socket_holders(inode)) qmtest::kill_tree(pid);
  }
}

// A double-click at (x, y), one mouse event a frame (press, release, press
// again, release) as the window's input takes them; call once a frame until
// it returns true.
class DoubleClick {
 public:
  bool step(int x, int y) {
    if (step_ >= 4) return true;
    SDL_Event e{};
    const bool down = step_ % 2 == 0;
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = static_cast<Uint8>(step_ < 2 ? 1 : 2);
    e.button.x = x;
    e.button.y = y;
    SDL_PushEvent(&e);
    return ++step_ >= 4;
  }

 private:
  int step_ = 0;
};

enum class Proto { Ftp, Smb };

void PrintTo(Proto p, std::ostream* os) { *os << (p == Proto::Ftp ? "FTP" : "SMB"); }

// The parameter's server on loopback (vsftpd or smbd) and the port and user of
// its host.
struct FileServer {
  std::unique_ptr<qmtest::FtpFixture> ftp;
  std::unique_ptr<qmtest::SmbdFixture> smb;
  std::uint16_t port = 0;
  std::string user;
  std::string log() const { return ftp ? ftp->log() : smb->log(); }
};

class FtpSmbTab : public qmtest::RemoteWindowPeerSuite,
                  public ::testing::WithParamInterface<Proto> {
 protected:
  // Starts the parameter's server and makes it saved host 0 of `state`;
  // `sub_folder` makes "sub folder" in the SMB share, so that the pane's first
  // row is a folder (the share's root has no "..").
  void start(FileServer& server, UiShellState& state, bool sub_folder) {
    if (GetParam() == Proto::Ftp) {
      server.ftp = std::make_unique<qmtest::FtpFixture>(qmtest::FtpFixture::Kind::VsftpdPlain);
      const qmtest::FtpFixture& f = *server.ftp;
      ASSERT_TRUE(f.ok) << f.error;
      server.port = f.port;
      server.user = f.user;
      state = host_state("ftp", f.port, f.user, f.password);
    } else {
      server.smb = std::make_unique<qmtest::SmbdFixture>();
      const qmtest::SmbdFixture& f = *server.smb;
      ASSERT_TRUE(f.ok) << f.error;
      if (sub_folder) { ASSERT_EQ(::mkdir((f.share_dir + "/sub folder").c_str(), 0777), 0); }
      server.port = f.port;
      server.user = f.user;
      state = host_state("smb", f.port, f.user, f.password, f.host + "/" + f.share);
    }
  }
};

TEST_P(FtpSmbTab, AsksOverThePanesThenEndsTheChannelAndShowsTheLocalShell) {
  FileServer server;
  UiShellState state;
  ASSERT_NO_FATAL_FAILURE(start(server, state, false));
  const std::uint16_t port = server.port;

  enum class Step {
    Connect,
    FindPlus,
    WaitHosts,
    FindTerminal,
    WaitSheet,
    Answer,
    WaitAnswered,
    WaitShell,
    WaitLoggedOut,
    FindPlusAgain,
    WaitHostsAgain,
    FindTab,
    WaitChosen,
    Done
  } step = Step::Connect;
  TerminalTab* files_tab = nullptr;
  files::RemoteBrowse* channel = nullptr;
  int x = 0, frames = 0, round = 0;  // round 0 answers Cancel, round 1 Disconnect
  bool asked[2] = {false, false};
  std::int32_t page_while_asked[2] = {-1, -1};
  bool kept_after_cancel = false, channel_gone = false, dot_lit = false, logged_out = false;
  std::int32_t page_after_cancel = -1, page_after_restart = -1, page_after_choose = -1;
  std::string name, status_after_restart;
  qmtest::Screenshot shot;
  bool want_shot = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    if (std::chrono::steady_clock::now() > deadline) push_quit();
    const int toolbar_y = static_cast<int>(
        compute_main_layout({0, 0, t.layout_w, t.layout_h}, false, true, 880.0f).toolbar.y + 22);
    const int sheet_left = static_cast<int>(t.layout_w / 2 - 200);
    const int sheet_button_y = static_cast<int>(t.layout_h / 2 - 92 + 126 + 19);
    switch (step) {
      case Step::Connect:
        if (model.pending_connect_host < 0 && !(tab && tab->browse) && !t.connect_running())
          model.pending_connect_host = 0;
        if (tab && tab->browse && tab->browse->is_connected() && !t.connect_running() &&
            t.page() == kPageFiles && connections_to(port) == 1) {
          files_tab = tab;
          channel = tab->browse.get();
          x = 0;
          step = Step::FindPlus;
        }
        break;
      case Step::FindPlus:
      case Step::FindPlusAgain:
        if (point_at_widget(model, kTabPlusId, x, 22)) {
          push_click(x, 22);
          step = step == Step::FindPlus ? Step::WaitHosts : Step::WaitHostsAgain;
        }
        break;
      case Step::WaitHosts:
        if (t.page() == kPageHosts) {
          x = 0;
          step = Step::FindTerminal;
        }
        break;
      case Step::FindTerminal:
        if (point_at_widget(model, hosts_toolbar_chip_id(0), x, toolbar_y)) {
          push_click(x, toolbar_y);
          frames = 0;
          step = Step::WaitSheet;
        }
        break;
      case Step::WaitSheet:
        if (model.state.close_confirm_open && model.state.close_confirm_restart == 1) {
          asked[round] = true;
          page_while_asked[round] = t.page();
          frames = 0;
          step = Step::Answer;
        } else if (tab->session.is_connected()) {
          step = Step::WaitShell;  // restarted without a word
        } else if (++frames > 200) {
          step = Step::Done;
        }
        break;
      case Step::Answer:
        // Cancel the first time, Disconnect the second, once the sheet has
        // been up a few frames.
        if (++frames == 4) push_click(sheet_left + (round == 0 ? 225 : 284 + 46), sheet_button_y);
        if (frames > 4 && !model.state.close_confirm_open) {
          frames = 0;
          step = round == 0 ? Step::WaitAnswered : Step::WaitShell;
        }
        break;
      case Step::WaitAnswered:
        // A few frames for anything the answer would set off.
        if (++frames < 5) break;
        kept_after_cancel = tab == files_tab && tab->browse.get() == channel &&
                            channel->is_connected() && !tab->session.is_connected();
        page_after_cancel = t.page();
        round = 1;
        x = 0;
        step = Step::FindPlus;
        break;
      case Step::WaitShell:
        if (tab == files_tab && tab->session.is_connected() && !model.state.tabs.empty()) {
          channel_gone = !tab->browse;
          page_after_restart = t.page();
          name = tab->name;
          dot_lit = model.state.tabs[0].connected;
          frames = 0;
          step = Step::WaitLoggedOut;
        }
        break;
      case Step::WaitLoggedOut:
        // The server's side of the channel is gone too, not only our object.
        // A few frames first for the status line to follow the shell.
        if (++frames > 5 && connections_to(port) == 0) {
          status_after_restart = model.state.status_text;
          logged_out = true;
          x = 0;
          step = Step::FindPlusAgain;
        }
        break;
      case Step::WaitHostsAgain:
        if (t.page() == kPageHosts) {
          x = 0;
          step = Step::FindTab;
        }
        break;
      case Step::FindTab:
        if (point_at_widget(model, tab_row_id(0), x, 22)) {
          push_click(x, 22);
          frames = 0;
          step = Step::WaitChosen;
        }
        break;
      case Step::WaitChosen:
        if (t.page() != kPageHosts && ++frames > 5) {
          page_after_choose = t.page();
          want_shot = true;
        }
        break;
      case Step::Done: push_quit(); break;
    }
  };
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (!want_shot) return;
    shot.take(w, h);
    want_shot = false;
    step = Step::Done;
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  save_shot(shot, GetParam() == Proto::Ftp ? "file_tab_terminal_button_ftp.png"
                                           : "file_tab_terminal_button_smb.png");

  EXPECT_TRUE(asked[0]) << "the file channel was ended without asking";
  EXPECT_EQ(page_while_asked[0], kPageFiles);
  EXPECT_TRUE(kept_after_cancel);
  EXPECT_EQ(page_after_cancel, kPageFiles);
  EXPECT_TRUE(asked[1]);
  EXPECT_TRUE(channel_gone);
  EXPECT_TRUE(logged_out);
  EXPECT_EQ(name, "Local");
  // Not the host's ready text: that connection was ended.
  EXPECT_EQ(status_after_restart, "Connected: Local");
  EXPECT_TRUE(dot_lit);
  EXPECT_EQ(page_after_restart, kPageTerminal);
  EXPECT_EQ(page_after_choose, kPageTerminal);
  EXPECT_EQ(step, Step::Done) << server.log();
}

// The server ends the channel of the host's tab while the pane shows a folder
// of it; a double-click in the pane finds it gone. Opening the host again from
// the hosts page (a double-click on its card, which shows the host's tab)
// connects that tab anew, in the folder the pane showed. Only the "+ Add SSH
// session" text was left, and no way back but closing the tab.
TEST_P(FtpSmbTab, OpeningTheHostAgainConnectsItsDroppedChannelAnew) {
  FileServer server;
  UiShellState state;
  ASSERT_NO_FATAL_FAILURE(start(server, state, true));
  const std::uint16_t port = server.port;

  enum class Step { Connect, Drop, WaitDropped, FindPlus, WaitHosts, Open, WaitBack, Done };
  Step step = Step::Connect;
  TerminalTab* files_tab = nullptr;
  std::string folder, folder_after;
  int x = 0, frames = 0;
  bool dropped_seen = false, same_tab = false, pane_up = false;
  DoubleClick row_click, card_click;
  std::size_t tabs_after = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    if (std::chrono::steady_clock::now() > deadline) push_quit();
    const MainLayout layout =
        compute_main_layout({0, 0, t.layout_w, t.layout_h}, false, true, 880.0f);
    switch (step) {
      case Step::Connect:
        if (model.pending_connect_host < 0 && !(tab && tab->browse) && !t.connect_running())
          model.pending_connect_host = 0;
        if (tab && tab->browse && tab->browse->is_connected() && !t.connect_running() &&
            t.page() == kPageFiles && model.state.remote_pane_connected &&
            !model.state.remote_entries.empty()) {
          files_tab = tab;
          folder = model.state.remote_path;
          frames = 0;
          step = Step::Drop;
        }
        break;
      case Step::Drop: {
        // The pane's first row: ".." of the FTP user's home, the SMB share's
        // folder; the pointer goes there first, as a hand's does.
        const int rx = static_cast<int>(t.layout_w / 2 + 80), ry = 44 + 72 + 15;
        if (++frames == 1) {
          end_server_connections(port);
          push_motion(rx, ry);
        }
        if (frames >= 4 && row_click.step(rx, ry)) {
          frames = 0;
          step = Step::WaitDropped;
        }
        break;
      }
      case Step::WaitDropped:
        if (!tab->browse->is_connected() && !model.state.remote_pane_connected) {
          dropped_seen = true;
          x = 0;
          step = Step::FindPlus;
        } else if (++frames > 600) {
          step = Step::Done;
        }
        break;
      case Step::FindPlus:
        if (point_at_widget(model, kTabPlusId, x, 22)) {
          push_click(x, 22);
          step = Step::WaitHosts;
        }
        break;
      case Step::WaitHosts:
        if (t.page() == kPageHosts) {
          frames = 0;
          step = Step::Open;
        }
        break;
      case Step::Open: {
        // The host's card, the first of the grid: the pointer goes there once
        // the page has settled, then double-clicks.
        const int cx = static_cast<int>(layout.content.x + 190);
        const int cy = static_cast<int>(layout.content.y + 95);
        if (++frames == 2) push_motion(cx, cy);
        if (frames >= 5) card_click.step(cx, cy);
        if (frames > 9 && t.page() != kPageHosts) {
          frames = 0;
          step = Step::WaitBack;
        } else if (frames > 600) {
          step = Step::Done;  // the card was not found
        }
        break;
      }
      case Step::WaitBack:
        if (tab && tab->browse && tab->browse->is_connected() && !t.connect_running() &&
            model.state.remote_pane_connected) {
          same_tab = tab == files_tab;
          pane_up = t.page() == kPageFiles;
          folder_after = model.state.remote_path;
          tabs_after = t.tabs.size();
          step = Step::Done;
        } else if (++frames > 1200) {
          step = Step::Done;  // not connected again
        }
        break;
      case Step::Done: push_quit(); break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);

  EXPECT_TRUE(dropped_seen);
  EXPECT_TRUE(same_tab) << "the host's tab was not connected again";
  EXPECT_TRUE(pane_up);
  EXPECT_FALSE(folder.empty());
  EXPECT_EQ(folder_after, folder);
  EXPECT_EQ(tabs_after, 1u);
  EXPECT_EQ(step, Step::Done) << server.log();
}

// A row of the connection history names the host of the open file tab. A
// click on it while a local shell is in front brings that tab back to the
// front, its channel untouched, instead of opening a second tab of the host;
// once the server has ended the channel, the same click connects that tab
// anew, as opening the host from the hosts page does.
TEST_P(FtpSmbTab, OpeningTheHostFromTheHistoryShowsItsTab) {
  ::setenv("SHELL", "/bin/sh", 1);
  FileServer server;
  UiShellState state;
  ASSERT_NO_FATAL_FAILURE(start(server, state, true));
  const std::uint16_t port = server.port;
  const std::string user = server.user;
  // A closed row of an earlier run of this host.
  core::ConnectionLogEntry row;
  row.started_at = 1700000000;
  row.ended_at = 1700000100;
  row.host = state.hosts[0].host;
  row.port = static_cast<std::int32_t>(state.hosts[0].port);
  row.user = user;
  row.protocol = GetParam() == Proto::Ftp ? "ftp" : "smb";
  row.status = core::ConnectionStatus::Closed;
  state.connection_log = {row};

  enum class Step {
    Connect,
    OpenLocal,
    ToHistory,
    ClickRow,
    WaitShown,
    Drop,
    WaitDropped,
    ToHistoryAgain,
    ClickRowAgain,
    WaitBack,
    Done
  } step = Step::Connect;
  TerminalTab* files_tab = nullptr;
  files::RemoteBrowse* channel = nullptr;
  int frames = 0;
  bool shown = false, same_channel = false, dropped_seen = false, back = false;
  std::int32_t page_shown = -1, page_back = -1;
  std::size_t tabs_shown = 0, tabs_back = 0;
  int connections_shown = -1;
  DoubleClick row_click;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    if (std::chrono::steady_clock::now() > deadline) push_quit();
    // The host's row of the history; the local shell's own row is above it.
    int row_index = 0;
    for (std::size_t i = 0; i < model.state.connection_log.size(); ++i)
      if (model.state.connection_log[i].protocol == row.protocol) row_index = static_cast<int>(i);
    const int hx = 400, hy = 140 + 56 * row_index + 28;
    switch (step) {
      case Step::Connect:
        if (model.pending_connect_host < 0 && !(tab && tab->browse) && !t.connect_running())
          model.pending_connect_host = 0;
        if (tab && tab->browse && tab->browse->is_connected() && !t.connect_running() &&
            t.page() == kPageFiles && model.state.remote_pane_connected &&
            !model.state.remote_entries.empty() && connections_to(port) == 1) {
          files_tab = tab;
          channel = tab->browse.get();
          model.pending_focus_local_terminal = true;  // a local shell in a tab of its own
          step = Step::OpenLocal;
        }
        break;
      case Step::OpenLocal:
        if (tab && tab != files_tab && tab->session.is_connected()) step = Step::ToHistory;
        break;
      case Step::ToHistory:
      case Step::ToHistoryAgain:
        model.state.page = UiPage::ConnectionLog;
        frames = 0;
        step = step == Step::ToHistory ? Step::ClickRow : Step::ClickRowAgain;
        break;
      case Step::ClickRow:
      case Step::ClickRowAgain:
        // The pointer goes over the row once the page has settled, then clicks.
        if (++frames == 2) push_motion(hx, hy);
        if (frames == 5) push_click(hx, hy);
        if (frames > 5 && model.state.page != UiPage::ConnectionLog) {
          frames = 0;
          step = step == Step::ClickRow ? Step::WaitShown : Step::WaitBack;
        } else if (frames > 600) {
          step = Step::Done;  // the row did not open
        }
        break;
      case Step::WaitShown:
        // A few frames for a connect the click would have started.
        if (++frames < 10 || t.connect_running()) break;
        shown = tab == files_tab;
        same_channel = tab && tab->browse.get() == channel && channel->is_connected();
        page_shown = t.page();
        tabs_shown = t.tabs.size();
        connections_shown = connections_to(port);
        frames = 0;
        step = Step::Drop;
        break;
      case Step::Drop: {
        // The server ends the channel; a double-click on the pane's first row
        // finds it gone.
        const int rx = static_cast<int>(t.layout_w / 2 + 80), ry = 44 + 72 + 15;
        if (tab != files_tab || t.page() != kPageFiles) {
          step = Step::Done;
          break;
        }
        if (++frames == 1) {
          end_server_connections(port);
          push_motion(rx, ry);
        }
        if (frames >= 4 && row_click.step(rx, ry)) {
          frames = 0;
          step = Step::WaitDropped;
        }
        break;
      }
      case Step::WaitDropped:
        if (!tab->browse->is_connected() && !model.state.remote_pane_connected) {
          dropped_seen = true;
          step = Step::ToHistoryAgain;
        } else if (++frames > 600) {
          step = Step::Done;
        }
        break;
      case Step::WaitBack:
        if (tab && tab->browse && tab->browse->is_connected() && !t.connect_running() &&
            model.state.remote_pane_connected) {
          back = tab == files_tab;
          page_back = t.page();
          tabs_back = t.tabs.size();
          step = Step::Done;
        } else if (++frames > 1200) {
          tabs_back = t.tabs.size();
          step = Step::Done;  // not connected again
        }
        break;
      case Step::Done: push_quit(); break;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);

  EXPECT_TRUE(shown) << "the host's open tab was not brought to the front";
  EXPECT_TRUE(same_channel);
  EXPECT_EQ(page_shown, kPageFiles);
  EXPECT_EQ(tabs_shown, 2u) << "a second tab of the host was opened";
  EXPECT_EQ(connections_shown, 1);
  EXPECT_TRUE(dropped_seen);
  EXPECT_TRUE(back) << "the host's tab was not connected again";
  EXPECT_EQ(page_back, kPageFiles);
  EXPECT_EQ(tabs_back, 2u);
  EXPECT_EQ(step, Step::Done) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Protocols, FtpSmbTab, ::testing::Values(Proto::Ftp, Proto::Smb),
                         [](const ::testing::TestParamInfo<Proto>& p) {
                           return std::string(p.param == Proto::Ftp ? "Ftp" : "Smb");
                         });

}  // namespace
