// The window's tabs as one whole, in the real window under its own Xvfb against
// the sshd fixture and local shells: every kind of tab gets the same wiring
// (ZMODEM receives in each), a close waits only for the tab the connect holds,
// a shell that ends stays ended while a cut connection comes back, a restart
// over a live session or a files tab's live channel asks first and leaves a
// terminal tab, "Run on" runs in the tab it connected, nothing of one tab
// (selection, title) shows in another, a failed connect's reason of several
// lines reads as lines, a host's ended tab taken up by the local shell keeps
// nothing of the host, a macro being recorded goes on while another tab is in
// front, and closing a tab whose shell ignores the hangup does not hold the
// window up.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/core/sessions_file.h"
#include "app/core/ui_language.h"
#include "app/host/host_callbacks.h"
#include "native/keychain.h"
#include "tests/support/fixture_util.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/process_table.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/terminal_window_test_util.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/screens/tab_bar.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel;
using namespace korvel::ui;
using namespace termtest;

// One step of a window script: called once per frame (before the frame's
// requests are taken) until it says it is done; the next step starts in the
// frame after. The window quits after the last step.
using Step = std::function<bool(UiShellModel&, TerminalWindow&)>;

struct Script {
  std::vector<std::pair<std::string, Step>> steps;
  std::size_t at = 0;

  void add(std::string name, Step step) { steps.emplace_back(std::move(name), std::move(step)); }
  // `act` runs in the step's first frame, `until` from the next frame on.
  void add(std::string name, std::function<void(UiShellModel&, TerminalWindow&)> act, Step until) {
    auto started = std::make_shared<bool>(false);
    add(std::move(name), [=](UiShellModel& m, TerminalWindow& t) {
      if (!*started) {
        *started = true;
        act(m, t);
        return false;
      }
      return until(m, t);
    });
  }
  void install(ShellWindowHooks& hooks) {
    hooks.before_requests = [this](UiShellModel& m, TerminalWindow& t, std::int32_t) {
      if (at < steps.size() && steps[at].second(m, t) && ++at == steps.size()) push_quit();
    };
  }
  bool finished() const { return at == steps.size(); }
  std::string stuck() const { return at < steps.size() ? steps[at].first : "nothing"; }
};

// The active tab's shell of host `host` shows its prompt ("$ " reads "$").
bool ssh_prompt(TerminalWindow& t) {
  TerminalTab* tab = t.active_tab();
  return tab && tab->session.is_connected() && !t.connect_running() &&
         screen_text(tab->session).find(":~$") != std::string::npos;
}

core::SavedSession ssh_host(const std::string& name, int port) {
  core::SavedSession h;
  h.id = "HOST-" + name;
  h.name = name;
  h.host = "127.0.0.1";
  h.port = port;
  h.username = "nobody";
  return h;
}

// Children of this process that have exited and wait to be reaped.
int zombie_children() {
  int count = 0;
  for (const qmtest::ProcessEntry& p : qmtest::process_table())
    if (p.ppid == ::getpid() && p.state == 'Z') ++count;
  return count;
}

// The window point at the middle of a button of the 400 x 184 confirm sheet:
// Cancel (left) or the action (right), in the window the terminal side laid out.
void sheet_button(const TerminalWindow& t, bool action, int& x, int& y) {
  const float sx = t.layout_w / 2 - 200, sy = t.layout_h / 2 - 92;
  x = static_cast<int>(sx + (action ? 284 : 180) + 46);
  y = static_cast<int>(sy + 126 + 19);
}

class TabWiringWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("KORVEL_SESSION_LOG");
    ::unsetenv("KORVEL_PASS");
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    options.frame_limit = 20000;  // an upper bound; each test quits when its script ends
  }

  // The fixture's host first, then `more`; every one gets its password stored.
  UiShellState hosts_state(const qmtest::SshdFixture& f, std::vector<core::SavedSession> more) {
    std::vector<core::SavedSession> hosts = {qmtest::fixture_saved_host(f)};
    for (auto& h : more) hosts.push_back(std::move(h));
    UiShellState state = saved_hosts_state(home, hosts, options, context);
    for (const core::SavedSession& h : hosts) {
      std::string error;
      const std::string password = h.port == f.port ? f.password : "pw";
      EXPECT_TRUE(native::keychain_store(h.host + ":" + std::to_string(h.port), password, error))
          << error;
    }
    return state;
  }

  qmtest::TempHome home;
  UiShellWindowOptions options;
  app::HostCallbackContext context;
};

// A step that asks to connect saved host `host` and waits for its prompt.
void connect_host(Script& s, const std::string& name, std::int32_t host) {
  s.add(
      name,
      [host](UiShellModel& m, TerminalWindow&) {
        m.state.page = static_cast<UiPage>(kPageTerminal);
        m.pending_connect_host = host;
      },
      [](UiShellModel&, TerminalWindow& t) { return ssh_prompt(t); });
}

void status_is(Script& s, const std::string& name, std::function<void(UiShellModel&)> act,
               const std::string& status, std::function<bool(TerminalWindow&)> also = nullptr) {
  s.add(
      name,
      [act](UiShellModel& m, TerminalWindow&) {
        m.state.status_text.clear();
        act(m);
      },
      [status, also](UiShellModel& m, TerminalWindow& t) {
        return m.state.status_text == status && (!also || also(t));
      });
}

// A files tab's channel connect held in its handshake: that tab alone refuses
// to close, duplicate, reconnect or become a local shell, each time saying so;
// other tabs close meanwhile. Once the connect has ended the tab closes, and a
// channel that connects names its real protocol and port.
TEST_F(TabWiringWindow, ACloseWaitsOnlyForTheTabItsConnectHolds) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  auto silent = std::make_unique<qmtest::LocalPort>(true);  // accepts, never speaks
  UiShellState state = hosts_state(f, {ssh_host("held", silent->port)});
  const std::string busy = "A connection is already in progress";
  auto holds_files_tab = [](TerminalWindow& t) {
    TerminalTab* tab = t.active_tab();
    return tab && tab->files_tab && t.job.file_channel && t.job.holds(tab) && t.tabs.size() == 2;
  };

  Script s;
  connect_host(s, "ssh tab", 0);
  s.add(
      "files tab of the held host connects",
      [](UiShellModel& m, TerminalWindow&) { m.pending_open_files_tab = 1; },
      [=](UiShellModel&, TerminalWindow& t) { return holds_files_tab(t); });
  status_is(
      s, "quick reconnect refused", [](UiShellModel& m) { m.pending_quick_reconnect = true; }, busy,
      holds_files_tab);
  status_is(
      s, "local terminal refused", [](UiShellModel& m) { m.pending_local_terminal = true; }, busy,
      holds_files_tab);
  status_is(
      s, "close of the held tab refused", [](UiShellModel& m) { m.pending_close_tab = 1; },
      "This tab is connecting; it can be closed once the connect ends", holds_files_tab);
  status_is(
      s, "duplicate of a session tab waits", [](UiShellModel& m) { m.pending_duplicate_tab = 0; },
      busy, holds_files_tab);
  s.add(
      "another tab closes meanwhile",
      [](UiShellModel& m, TerminalWindow&) { m.pending_close_tab = 0; },
      [](UiShellModel&, TerminalWindow& t) {
        return t.tabs.size() == 1 && t.tabs[0]->files_tab && t.job.holds(t.tabs[0].get());
      });
  s.add(
      "the held connect fails", [&](UiShellModel&, TerminalWindow&) { silent.reset(); },
      [](UiShellModel& m, TerminalWindow& t) {
        return !t.connect_running() &&
               m.state.remote_pane_message.find("File transfer connection failed") == 0;
      });
  s.add(
      "the files tab closes now", [](UiShellModel& m, TerminalWindow&) { m.pending_close_tab = 0; },
      [](UiShellModel& m, TerminalWindow& t) {
        return t.tabs.size() == 1 && !t.tabs[0]->in_use &&
               m.state.page == static_cast<UiPage>(kPageHosts);
      });
  status_is(
      s, "a channel that connects names its port",
      [](UiShellModel& m) { m.pending_open_files_tab = 0; },
      "File channel ready (SFTP:" + std::to_string(f.port) + ")");

  ShellWindowHooks hooks;
  s.install(hooks);
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_TRUE(s.finished()) << "stuck at: " << s.stuck();
}

// Every kind of tab the window makes receives ZMODEM into the download folder
// of the settings: the start-up tab, a duplicated tab, a new tab, a split pane,
// the tab that replaces the last one closed and a files tab restarted as a
// local shell. A folder chosen for an upload
// is refused as a folder.
TEST_F(TabWiringWindow, EveryKindOfTabReceivesZmodem) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  UiShellState state = hosts_state(f, {});
  const std::string downloads = home.file("zmodem-in");
  ASSERT_TRUE(std::filesystem::create_directory(downloads));
  for (core::SettingRow& row : state.settings)
    if (row.label.rfind("ZMODEM", 0) == 0) row.value = downloads;
  // The files to send, readable by the fixture's user as well.
  const std::string source = qmtest::make_temp_dir("qm-zm-src-");
  ASSERT_EQ(::chmod(source.c_str(), 0755), 0);
  const std::vector<std::string> kinds = {"startup", "duplicate",   "new",
                                          "split",   "replacement", "restarted"};
  for (const std::string& kind : kinds) {
    const std::string path = source + "/" + kind + ".txt";
    qmtest::write_file(path, "sent from the " + kind + " tab\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
  auto received = [&](const std::string& kind) {
    return qmtest::read_file(downloads + "/" + kind + ".txt") == "sent from the " + kind + " tab\n";
  };
  // Sends `kind`'s file from the shell of the tab that `pick` names.
  auto send_from = [&](Script& s, const std::string& kind,
                       std::function<TerminalTab*(TerminalWindow&)> pick) {
    s.add(
        kind + " tab sends",
        [=](UiShellModel&, TerminalWindow& t) {
          pick(t)->session.send_input("cd '" + source + "' && sz " + kind + ".txt\n");
        },
        // Done once the transfer has ended and its notice reached the status
        // line: the file is on disk before the closing exchange, and a notice
        // still on its way would overwrite the next step's status.
        [=](UiShellModel& m, TerminalWindow& t) {
          return received(kind) && !pick(t)->session.zmodem_busy() &&
                 m.state.status_text == "Downloaded: " + downloads + "/" + kind + ".txt";
        });
  };
  auto active = [](TerminalWindow& t) { return t.active_tab(); };
  std::string raw_header_seen;

  Script s;
  connect_host(s, "start-up tab connects", 0);
  send_from(s, "startup", active);
  s.add(
      "duplicate connects", [](UiShellModel& m, TerminalWindow&) { m.pending_duplicate_tab = 0; },
      [](UiShellModel&, TerminalWindow& t) { return t.tabs.size() == 2 && ssh_prompt(t); });
  send_from(s, "duplicate", active);
  s.add(
      "new local tab beside a busy one",
      [](UiShellModel& m, TerminalWindow&) { m.pending_focus_local_terminal = true; },
      [](UiShellModel&, TerminalWindow& t) {
        return t.tabs.size() == 3 && t.active_tab()->session.is_connected();
      });
  send_from(s, "new", active);
  s.add(
      "split pane", [](UiShellModel& m, TerminalWindow&) { m.pending_split = 1; },
      [](UiShellModel&, TerminalWindow& t) {
        return t.split.kind == 1 &&
               t.tabs[static_cast<std::size_t>(t.split.second)]->session.is_connected();
      });
  send_from(s, "split", [](TerminalWindow& t) {
    return t.tabs[static_cast<std::size_t>(t.split.second)].get();
  });
  s.add("every tab closes, one per frame", [&](UiShellModel& m, TerminalWindow& t) {
    for (auto& tab : t.tabs)
      if (screen_text(tab->session).find("**B0") != std::string::npos) raw_header_seen = tab->name;
    if (t.tabs.size() == 1 && !t.tabs[0]->in_use) return true;
    m.pending_close_tab = 0;
    return false;
  });
  s.add(
      "the replacement tab runs a local shell",
      [](UiShellModel& m, TerminalWindow&) {
        m.state.page = static_cast<UiPage>(kPageTerminal);
        m.pending_focus_local_terminal = true;
      },
      [](UiShellModel&, TerminalWindow& t) {
        return t.tabs.size() == 1 && t.active_tab()->session.is_connected();
      });
  send_from(s, "replacement", active);
  s.add(
      "files tab", [](UiShellModel& m, TerminalWindow&) { m.pending_open_files_tab = 0; },
      [](UiShellModel&, TerminalWindow& t) {
        TerminalTab* tab = t.active_tab();
        // The connect thread's channel is looked at once it has finished.
        return !t.connect_running() && tab->files_tab && tab->sftp.is_connected();
      });
  s.add(
      "the Terminal button restarts it",
      [](UiShellModel& m, TerminalWindow&) {
        m.state.page = static_cast<UiPage>(kPageTerminal);
        m.pending_local_terminal = true;
      },
      [](UiShellModel& m, TerminalWindow&) { return m.state.close_confirm_open; });
  auto sheet_frames = std::make_shared<int>(0);
  s.add("disconnect", [=](UiShellModel& m, TerminalWindow& t) {
    if (++*sheet_frames == 4) {
      int x = 0, y = 0;
      sheet_button(t, true, x, y);
      push_click(x, y);
    }
    return *sheet_frames > 4 && !m.state.close_confirm_open &&
           t.active_tab()->session.is_connected();
  });
  send_from(s, "restarted", active);
  status_is(
      s, "a folder is no file to upload", [](UiShellModel& m) { m.pending_zmodem_upload = true; },
      "A folder cannot be sent with ZMODEM; choose a file: " + source);

  ShellWindowHooks hooks;
  s.install(hooks);
  auto script_hook = hooks.before_requests;
  hooks.before_requests = [&](UiShellModel& m, TerminalWindow& t, std::int32_t frame) {
    t.choose_upload_file = [&](const std::string&) { return source; };
    script_hook(m, t, frame);
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_TRUE(s.finished()) << "stuck at: " << s.stuck();
  for (const std::string& kind : kinds) EXPECT_TRUE(received(kind)) << kind;
  EXPECT_EQ(raw_header_seen, "") << "a tab showed the raw ZMODEM header";
  std::filesystem::remove_all(source);
}

// `exit` in a local shell or on an SSH host ends the session for good: the
// status line and the connection log say so, a line in the terminal too, the
// local shell is reaped at once, typing says the tab is disconnected, and no
// automatic reconnect starts; a manual reconnect brings each back. A
// connection cut under the session (its server process killed) is
// reconnected by itself.
TEST_F(TabWiringWindow, AnEndedShellStaysEndedWhileACutConnectionComesBack) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  UiShellState state = hosts_state(f, {});
  std::string local_screen, ssh_screen, log_protocol;
  bool log_closed = false;
  int zombies = -1, quiet_frames = 0;
  auto type_line = [](const std::string& line) {
    push_text(line);
    push_key(SDLK_RETURN);
  };
  auto disconnected = [](TerminalWindow& t) {
    TerminalTab* tab = t.active_tab();
    return tab && !tab->session.is_connected() && !t.connect_running();
  };

  Script s;
  s.add(
      "local shell",
      [](UiShellModel& m, TerminalWindow&) {
        m.state.page = static_cast<UiPage>(kPageTerminal);
        m.pending_focus_local_terminal = true;
      },
      [](UiShellModel&, TerminalWindow& t) {
        return t.active_tab() && t.active_tab()->session.is_connected();
      });
  s.add(
      "local exit", [&](UiShellModel&, TerminalWindow&) { type_line("exit"); },
      [&](UiShellModel& m, TerminalWindow& t) {
        if (!disconnected(t) || m.state.status_text != "Disconnected: Local") return false;
        zombies = zombie_children();
        local_screen = screen_text(t.active_tab()->session);
        if (!m.state.connection_log.empty()) {
          log_closed = m.state.connection_log[0].ended_at > 0;
          log_protocol = m.state.connection_log[0].protocol;
        }
        return true;
      });
  status_is(
      s, "typing into the ended tab", [](UiShellModel&) { push_text("x"); },
      "Session disconnected; input not sent — use Quick reconnect to connect again");
  s.add(
      "manual restart of the local shell",
      [](UiShellModel& m, TerminalWindow&) { m.pending_quick_reconnect = true; },
      [](UiShellModel&, TerminalWindow& t) { return t.active_tab()->session.is_connected(); });
  connect_host(s, "ssh tab", 0);
  s.add(
      "ssh exit", [&](UiShellModel&, TerminalWindow&) { type_line("exit"); },
      [&](UiShellModel& m, TerminalWindow& t) {
        return disconnected(t) && m.state.status_text == "Disconnected: fixture";
      });
  s.add("no reconnect starts by itself", [&](UiShellModel&, TerminalWindow& t) {
    TerminalTab* tab = t.active_tab();
    if (t.connect_running() || tab->reconnect_pending || tab->session.is_connected()) {
      quiet_frames = -1000;  // reported below
      return true;
    }
    ssh_screen = screen_text(tab->session);
    return ++quiet_frames >= 30;
  });
  s.add(
      "quick reconnect", [](UiShellModel& m, TerminalWindow&) { m.pending_quick_reconnect = true; },
      [](UiShellModel&, TerminalWindow& t) { return ssh_prompt(t); });
  s.add(
      "a cut connection", [&](UiShellModel&, TerminalWindow&) { type_line("kill -9 $PPID"); },
      [](UiShellModel&, TerminalWindow& t) { return t.connect_running(); });
  s.add("comes back by itself", [](UiShellModel&, TerminalWindow& t) { return ssh_prompt(t); });

  ShellWindowHooks hooks;
  s.install(hooks);
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_TRUE(s.finished()) << "stuck at: " << s.stuck();
  EXPECT_NE(local_screen.find("[session ended] shell exited"), std::string::npos) << local_screen;
  EXPECT_EQ(zombies, 0);
  EXPECT_TRUE(log_closed);
  EXPECT_EQ(log_protocol, "local");
  EXPECT_EQ(quiet_frames, 30);
  EXPECT_NE(ssh_screen.find("[session ended] remote closed connection"), std::string::npos)
      << ssh_screen;
}

// The hosts toolbar's Terminal button and the serial dialog ask before they
// end a connected session in the active tab: Cancel leaves the session as it
// was, the sheet's action restarts the tab as a local shell.
TEST_F(TabWiringWindow, ARestartOverAConnectedSessionAsksFirst) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  UiShellState state = hosts_state(f, {});
  qmtest::Screenshot shot;
  bool want_shot = false;
  auto asking = [](std::int32_t kind) {
    return [kind](UiShellModel& m, TerminalWindow& t) {
      return m.state.close_confirm_open && m.state.close_confirm_restart == kind &&
             t.active_tab()->session.is_connected();
    };
  };
  // Clicks a button of the sheet once it has been shown for a few frames.
  auto answer = [](bool action) {
    auto frames = std::make_shared<int>(0);
    return [=](UiShellModel& m, TerminalWindow& t) {
      if (++*frames == 4) {
        int x = 0, y = 0;
        sheet_button(t, action, x, y);
        push_click(x, y);
      }
      return *frames > 4 && !m.state.close_confirm_open;
    };
  };
  auto still_ssh = [](UiShellModel&, TerminalWindow& t) {
    TerminalTab* tab = t.active_tab();
    return tab->session.is_connected() && tab->saved_host == 0 && tab->name == "fixture" &&
           t.tabs.size() == 1;
  };

  Script s;
  connect_host(s, "ssh tab", 0);
  s.add(
      "Terminal button asks",
      [&](UiShellModel& m, TerminalWindow&) {
        m.pending_local_terminal = true;
        want_shot = true;
      },
      asking(1));
  s.add("cancel", answer(false));
  s.add("the session stays", still_ssh);
  s.add(
      "serial connect asks",
      [](UiShellModel& m, TerminalWindow&) {
        m.serial_port_name = "/dev/qm-no-such-port";
        m.serial_baud = 9600;
        m.pending_serial_connect = true;
      },
      asking(2));
  s.add("cancel", answer(false));
  s.add("the session stays", still_ssh);
  s.add(
      "Terminal button asks again",
      [](UiShellModel& m, TerminalWindow&) { m.pending_local_terminal = true; }, asking(1));
  s.add("disconnect", answer(true));
  s.add("the tab is a local shell", [](UiShellModel&, TerminalWindow& t) {
    TerminalTab* tab = t.active_tab();
    return tab->session.is_connected() && tab->saved_host == -1 && tab->name == "Local" &&
           t.tabs.size() == 1;
  });

  ShellWindowHooks hooks;
  s.install(hooks);
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (want_shot && s.at == 2) {
      shot.take(w, h);
      want_shot = false;
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_TRUE(s.finished()) << "stuck at: " << s.stuck();
  ASSERT_GT(shot.width, 0);
  if (const char* keep = std::getenv("QM_KEEP_SCREENSHOT")) {
    std::string error;
    qmtest::write_png(keep, shot.rgba, shot.width, shot.height, error);
  }
}

// The hosts toolbar's Terminal button over a files tab whose SFTP channel is
// connected asks before it ends that channel, and the tab it restarts is a
// terminal tab from then on: its dot is lit while its shell runs, and
// choosing it shows its terminal, not the file-transfer page.
TEST_F(TabWiringWindow, AFilesTabRestartedAsALocalShellIsATerminalTab) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  UiShellState state = hosts_state(f, {});
  auto channel_up = [](UiShellModel& m, TerminalWindow& t) {
    TerminalTab* tab = t.active_tab();
    return tab && tab->files_tab && tab->sftp.is_connected() && !t.connect_running() &&
           m.state.page == static_cast<UiPage>(kPageFiles);
  };
  auto frames = std::make_shared<int>(0);
  bool dot_lit = false;
  UiPage page_after_select = UiPage::Hosts;

  Script s;
  s.add(
      "files tab", [](UiShellModel& m, TerminalWindow&) { m.pending_open_files_tab = 0; },
      channel_up);
  s.add(
      "Terminal button asks",
      [](UiShellModel& m, TerminalWindow&) {
        // What the button does.
        m.state.local_terminal_mode = true;
        m.state.page = static_cast<UiPage>(kPageTerminal);
        m.pending_local_terminal = true;
      },
      [](UiShellModel& m, TerminalWindow& t) {
        return m.state.close_confirm_open && m.state.close_confirm_restart == 1 &&
               t.active_tab()->sftp.is_connected();
      });
  s.add("disconnect", [=](UiShellModel& m, TerminalWindow& t) {
    if (++*frames == 4) {
      int x = 0, y = 0;
      sheet_button(t, true, x, y);
      push_click(x, y);
    }
    return *frames > 4 && !m.state.close_confirm_open;
  });
  s.add("the tab runs a local shell", [&](UiShellModel& m, TerminalWindow& t) {
    TerminalTab* tab = t.active_tab();
    if (!tab->session.is_connected() || tab->name != "Local" || m.state.tabs.size() != 1)
      return false;
    dot_lit = m.state.tabs[0].connected;
    return true;
  });
  s.add(
      "chosen from the hosts page",
      [](UiShellModel& m, TerminalWindow&) {
        // What a click on the tab does: the terminal page and the select request.
        m.state.page = static_cast<UiPage>(kPageTerminal);
        m.pending_select_tab = 0;
      },
      [&](UiShellModel& m, TerminalWindow&) {
        if (m.pending_select_tab >= 0) return false;
        page_after_select = m.state.page;
        return true;
      });

  ShellWindowHooks hooks;
  s.install(hooks);
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_TRUE(s.finished()) << "stuck at: " << s.stuck();
  EXPECT_TRUE(dot_lit) << "the running local shell's tab reads as disconnected";
  EXPECT_EQ(page_after_select, static_cast<UiPage>(kPageTerminal));
}

// "Run on" a host while the active tab is idle: the window connects that tab,
// and the script runs there once it is connected, on the host.
TEST_F(TabWiringWindow, RunOnHostRunsInTheIdleTabItConnects) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  UiShellState state = hosts_state(f, {});
  const std::string marker = "qm-run-" + std::to_string(::getpid());
  const std::string marker_path = f.user_home + "/" + marker;
  std::filesystem::remove(marker_path);

  Script s;
  s.add(
      "run on host 0",
      [&](UiShellModel& m, TerminalWindow&) {
        m.state.page = static_cast<UiPage>(kPageTerminal);
        m.pending_snippet_run = SnippetRunRequest{0, "echo ran-$((6*7)) > ~/" + marker};
        m.pending_snippet_run_set = true;
      },
      [&](UiShellModel&, TerminalWindow& t) {
        return t.tabs.size() == 1 && qmtest::read_file(marker_path) == "ran-42\n";
      });

  ShellWindowHooks hooks;
  s.install(hooks);
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_TRUE(s.finished()) << "stuck at: " << s.stuck();
  std::filesystem::remove(marker_path);
}

// A duplicated tab and a split pane belong to their host from the start: when
// their first connect fails, a quick reconnect tries that host again.
TEST_F(TabWiringWindow, ACopiedTabOrPaneWhoseConnectFailedReconnectsItsHost) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  auto refusing = std::make_unique<qmtest::LocalPort>(false);
  UiShellState state = hosts_state(f, {ssh_host("refusing", refusing->port)});
  auto failed = [](TerminalTab* tab) {
    return tab && screen_text(tab->session).find("[connect failed]") != std::string::npos;
  };
  // Asks for a quick reconnect of the active tab and keeps what the status
  // line says once the request has been answered.
  auto quick_reconnect = [](Script& s, const std::string& name, std::string& said) {
    s.add(
        name,
        [](UiShellModel& m, TerminalWindow&) {
          m.state.status_text.clear();
          m.pending_quick_reconnect = true;
        },
        [&said](UiShellModel& m, TerminalWindow& t) {
          const std::string& st = m.state.status_text;
          if (t.connect_running() || (st.rfind("Quick reconnect failed: ", 0) != 0 &&
                                      st != "No SSH host to reconnect in this tab"))
            return false;
          said = st.substr(0, st.find(':'));
          return true;
        });
  };
  std::string duplicate_said, pane_said;

  Script s;
  s.add(
      "the refusing host's tab fails",
      [](UiShellModel& m, TerminalWindow&) {
        m.state.page = static_cast<UiPage>(kPageTerminal);
        m.pending_connect_host = 1;
      },
      [=](UiShellModel&, TerminalWindow& t) {
        return !t.connect_running() && t.job.tab == nullptr && failed(t.active_tab());
      });
  s.add(
      "its duplicate fails too",
      [](UiShellModel& m, TerminalWindow&) { m.pending_duplicate_tab = 0; },
      [=](UiShellModel&, TerminalWindow& t) {
        return t.tabs.size() == 2 && t.active == 1 && !t.connect_running() &&
               t.job.tab == nullptr && failed(t.active_tab());
      });
  quick_reconnect(s, "quick reconnect of the duplicate", duplicate_said);
  s.add(
      "a split pane of it fails too", [](UiShellModel& m, TerminalWindow&) { m.pending_split = 1; },
      [=](UiShellModel&, TerminalWindow& t) {
        return t.split.kind == 1 && !t.connect_running() && t.job.tab == nullptr &&
               failed(t.tabs[static_cast<std::size_t>(t.split.second)].get());
      });
  s.add(
      "a click focuses the pane",
      [](UiShellModel&, TerminalWindow& t) {
        const PaneGeometry& p = t.metrics.pane;
        push_click(static_cast<int>(p.x + p.w + 40), static_cast<int>(p.y + p.h / 2));
      },
      [](UiShellModel&, TerminalWindow& t) { return t.active == t.split.second; });
  quick_reconnect(s, "quick reconnect of the pane", pane_said);

  ShellWindowHooks hooks;
  s.install(hooks);
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_TRUE(s.finished()) << "stuck at: " << s.stuck();
  EXPECT_EQ(duplicate_said, "Quick reconnect failed");
  EXPECT_EQ(pane_said, "Quick reconnect failed");
}

// Nothing of one tab shows in another: a selection stays with its tab (a new
// tab starts without one, the old tab has its own back), and an idle tab
// taken for another host is named after that host at once, whatever the
// connect does.
TEST_F(TabWiringWindow, SelectionAndTitleStayWithTheirTab) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  auto refusing = std::make_unique<qmtest::LocalPort>(false);
  UiShellState state = hosts_state(f, {ssh_host("refusing", refusing->port)});
  bool new_tab_selection = true;
  std::string new_tab_title, reused_title, reused_screen;

  Script s;
  s.add(
      "local shell",
      [](UiShellModel& m, TerminalWindow&) {
        m.state.page = static_cast<UiPage>(kPageTerminal);
        m.pending_focus_local_terminal = true;
      },
      [](UiShellModel&, TerminalWindow& t) { return t.active_tab()->session.is_connected(); });
  s.add(
      "select all", [](UiShellModel& m, TerminalWindow&) { m.pending_select_all = true; },
      [](UiShellModel&, TerminalWindow& t) { return t.selection.active; });
  s.add(
      "a new tab for another host",
      [](UiShellModel& m, TerminalWindow&) { m.pending_connect_host = 1; },
      [&](UiShellModel& m, TerminalWindow& t) {
        if (t.tabs.size() != 2 || t.active != 1) return false;
        new_tab_selection = t.selection.active;
        if (m.state.tabs.size() == 2) new_tab_title = m.state.tabs[1].title;
        return !t.connect_running();
      });
  s.add(
      "back to the first tab", [](UiShellModel& m, TerminalWindow&) { m.pending_select_tab = 0; },
      [](UiShellModel&, TerminalWindow& t) { return t.active == 0 && t.selection.active; });
  s.add(
      "its shell ends",
      [](UiShellModel&, TerminalWindow&) {
        push_text("exit");
        push_key(SDLK_RETURN);
      },
      [](UiShellModel&, TerminalWindow& t) { return !t.active_tab()->session.is_connected(); });
  s.add(
      "the idle tab is taken for the other host",
      [](UiShellModel& m, TerminalWindow&) { m.pending_connect_host = 1; },
      [&](UiShellModel& m, TerminalWindow& t) {
        if (t.tabs.size() != 2 || t.connect_running()) return false;
        reused_title = m.state.tabs.empty() ? "" : m.state.tabs[0].title;
        reused_screen = screen_text(t.tabs[0]->session);
        return reused_screen.find("[connect failed]") != std::string::npos;
      });

  ShellWindowHooks hooks;
  s.install(hooks);
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_TRUE(s.finished()) << "stuck at: " << s.stuck();
  EXPECT_FALSE(new_tab_selection);
  EXPECT_EQ(new_tab_title, "refusing");
  EXPECT_EQ(reused_title, "refusing") << reused_screen;
}

// Moves the pointer along the middle of the tab bar, one step a frame, from
// `x` on until the widget `id` lies under it; true once it does, with `x` the
// point found. The pointer finds the tab and its close glyph where the bar
// drew them, whatever the widths of the texts before them.
bool point_at_bar_widget(UiShellModel& m, std::uint64_t id, int step, int& x) {
  if (m.input.hover_id == id) return true;
  x += step;
  push_motion(x, 22);
  return false;
}

// The start-up tab, which nothing was opened in, stays unseen before the tabs
// opened beside it. Closing the first of these (selected, by its close glyph
// and the sheet's Close) selects the tab that the bar now shows first, with
// its files in the pane; the unseen tab was made active instead, so no tab
// looked selected and the page showed no file channel.
TEST_F(TabWiringWindow, ClosingTheFirstShownTabSelectsTheNextShownOne) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  UiShellState state = hosts_state(f, {});
  auto files_tab_ready = [](TerminalWindow& t, std::size_t count) {
    TerminalTab* tab = t.active_tab();
    // The connect thread's channel is looked at once it has finished.
    return !t.connect_running() && t.tabs.size() == count && tab && tab->files_tab &&
           tab->sftp.is_connected();
  };
  auto x = std::make_shared<int>(0);
  auto frames = std::make_shared<int>(0);
  std::uint64_t shown_id = 0;

  Script s;
  s.add(
      "a files tab beside the unused start-up tab",
      [](UiShellModel& m, TerminalWindow&) { m.pending_open_files_tab = 0; },
      [=](UiShellModel&, TerminalWindow& t) {
        return !t.tabs[0]->in_use && files_tab_ready(t, 2);
      });
  s.add(
      "and a copy of it", [](UiShellModel& m, TerminalWindow&) { m.pending_duplicate_tab = 0; },
      [=](UiShellModel&, TerminalWindow& t) { return t.active == 2 && files_tab_ready(t, 3); });
  s.add("the pointer finds the first tab", [=](UiShellModel& m, TerminalWindow&) {
    return point_at_bar_widget(m, tab_row_id(0), 6, *x);
  });
  s.add(
      "a click selects it", [=](UiShellModel&, TerminalWindow&) { push_click(*x, 22); },
      [&](UiShellModel& m, TerminalWindow& t) {
        shown_id = t.tabs[2]->id;
        return m.state.active_tab == 0 && t.active == 1 &&
               m.state.page == static_cast<UiPage>(kPageFiles);
      });
  s.add("the pointer finds its close glyph", [=](UiShellModel& m, TerminalWindow&) {
    return point_at_bar_widget(m, tab_close_id(0), 2, *x);
  });
  s.add(
      "a click on the glyph asks first",
      [=](UiShellModel&, TerminalWindow&) { push_click(*x, 22); },
      [](UiShellModel& m, TerminalWindow&) { return m.state.close_confirm_open; });
  s.add("Close", [=](UiShellModel& m, TerminalWindow& t) {
    if (++*frames == 4) {
      int bx = 0, by = 0;
      sheet_button(t, true, bx, by);
      push_click(bx, by);
    }
    return *frames > 4 && !m.state.close_confirm_open && t.tabs.size() == 2;
  });
  s.add(
      "the tab the bar shows is selected, with its files", [&](UiShellModel& m, TerminalWindow& t) {
        const bool rows_ok = m.state.tabs.size() == 1 && m.state.active_tab == 0;
        return rows_ok && t.active_tab() && t.active_tab()->id == shown_id &&
               !m.state.remote_entries.empty() && m.state.remote_path == t.active_tab()->cached_dir;
      });

  ShellWindowHooks hooks;
  s.install(hooks);
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_TRUE(s.finished()) << "stuck at: " << s.stuck();
}

// A refused login whose reason takes several lines (a saved password for a
// server that takes keys only is explained first) reads as lines in the tab:
// each one starts at the left edge, not where the line above ended.
TEST_F(TabWiringWindow, AFailedConnectsReasonOfSeveralLinesStartsEachAtTheLeftEdge) {
  qmtest::SshdFixture keys_only("AuthenticationMethods publickey");
  ASSERT_TRUE(keys_only.ok) << keys_only.error << keys_only.log();
  core::set_ui_language(core::UiLanguageEnglish);
  UiShellState state = hosts_state(keys_only, {});
  std::string screen;

  Script s;
  s.add(
      "the password login is refused",
      [](UiShellModel& m, TerminalWindow&) {
        m.state.page = static_cast<UiPage>(kPageTerminal);
        m.pending_connect_host = 0;
      },
      [&screen](UiShellModel&, TerminalWindow& t) {
        TerminalTab* tab = t.active_tab();
        if (t.connect_running() || t.job.tab != nullptr || !tab) return false;
        screen = screen_text(tab->session);
        return screen.find("[connect failed]") != std::string::npos;
      });

  ShellWindowHooks hooks;
  s.install(hooks);
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_TRUE(s.finished()) << "stuck at: " << s.stuck();
  for (const char* line : {"[connect failed] The server does not offer password authentication",
                           "Check the address, port and username.",
                           "a password is configured but the server accepts neither"})
    EXPECT_NE(screen.find(std::string("\n") + line), std::string::npos) << line << "\n" << screen;
}

// A reconnect in the background that stops for a password no longer stored
// does not open the host editor over the tab in front, which would take what
// is typed there (a command into the other host's password field, or a
// password typed for this tab into that editor). The typing stays with the
// tab in front, and the editor asks once its own tab is clicked in the bar.
TEST_F(TabWiringWindow, ASecretMissedInTheBackgroundIsAskedForOverItsOwnTab) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  UiShellState state = hosts_state(f, {});
  const std::string account = f.host + ":" + std::to_string(f.port);
  const std::string pid_file = f.user_home + "/ppid-" + std::to_string(::getpid());
  auto x = std::make_shared<int>(0);
  bool editor_over_front = true;
  auto front_prompt = [](TerminalWindow& t) {
    return t.active == 1 && t.tabs[1]->session.is_connected() &&
           screen_text(t.tabs[1]->session).find_first_of("$#") != std::string::npos;
  };

  Script s;
  connect_host(s, "ssh tab", 0);
  s.add(
      "the shell names its connection's server process",
      [&](UiShellModel&, TerminalWindow&) {
        push_text("echo $PPID > " + pid_file);
        push_key(SDLK_RETURN);
      },
      [&](UiShellModel&, TerminalWindow&) {
        std::ifstream in(pid_file);
        int pid = 0;
        return static_cast<bool>(in >> pid) && pid > 0;
      });
  s.add(
      "a local shell in front",
      [](UiShellModel& m, TerminalWindow&) { m.pending_focus_local_terminal = true; },
      [=](UiShellModel&, TerminalWindow& t) { return front_prompt(t); });
  s.add(
      "the password is forgotten and the connection cut",
      [&](UiShellModel&, TerminalWindow&) {
        native::keychain_delete(account);
        std::ifstream in(pid_file);
        int pid = 0;
        in >> pid;
        ::kill(pid, SIGKILL);
      },
      [](UiShellModel&, TerminalWindow& t) {
        TerminalTab& back = *t.tabs[0];
        // The reconnect has given up on the missing password.
        return !t.connect_running() && !back.session.is_connected() && !back.reconnect_pending &&
               screen_text(back.session).find("此设备尚未保存") != std::string::npos;
      });
  s.add(
      "typing stays with the tab in front",
      [&](UiShellModel& m, TerminalWindow&) {
        editor_over_front = m.state.host_editor_open;
        push_text("echo typed-$((6*7))");
        push_key(SDLK_RETURN);
      },
      [](UiShellModel&, TerminalWindow& t) {
        return screen_text(t.tabs[1]->session).find("typed-42") != std::string::npos;
      });
  s.add("the pointer finds the ended tab", [=](UiShellModel& m, TerminalWindow&) {
    return point_at_bar_widget(m, tab_row_id(0), 6, *x);
  });
  s.add(
      "a click brings it to the front, and the editor asks for its password",
      [=](UiShellModel&, TerminalWindow&) { push_click(*x, 22); },
      [](UiShellModel& m, TerminalWindow& t) {
        return t.active == 0 && m.state.host_editor_open && m.state.host_editor_index == 0;
      });

  ShellWindowHooks hooks;
  s.install(hooks);
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_TRUE(s.finished()) << "stuck at: " << s.stuck();
  EXPECT_FALSE(editor_over_front);
  ::unlink(pid_file.c_str());
}

}  // namespace

// A host's tab whose shell ended is idle and is taken up by the local shell
// that a local row of the connection log opens (clicked there): it keeps
// nothing of the host. The host's session log is not written on by the local
// shell, which gets a log of its own, and the host's file channel goes with
// the host, so the file pane beside the local shell does not go on browsing
// (and uploading to) it.
TEST_F(TabWiringWindow, AnEndedHostTabTakenUpByTheLocalShellKeepsNothingOfTheHost) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  UiShellState state = hosts_state(f, {});
  for (core::SettingRow& row : state.settings) {
    if (row.label == "自动记录会话日志") row.toggle = true;
    if (row.label == "会话日志目录") row.value = home.file("session-logs");
  }
  // An earlier local shell's row, below the rows of this run's sessions.
  core::ConnectionLogEntry local;
  local.started_at = static_cast<std::int64_t>(std::time(nullptr)) - 3600;
  local.ended_at = local.started_at + 60;
  local.host = "本地终端";
  local.protocol = "local";
  local.status = core::ConnectionStatus::Closed;
  state.connection_log.push_back(local);
  std::string host_log, local_log;
  bool host_files = false, local_files = true;
  auto shows = [](TerminalWindow& t, const std::string& text) {
    TerminalTab* tab = t.active_tab();
    return tab && screen_text(tab->session).find(text) != std::string::npos;
  };

  Script s;
  connect_host(s, "the host's shell", 0);
  s.add(
      "its shell writes and ends",
      [&](UiShellModel&, TerminalWindow& t) {
        host_log = t.active_tab()->session.session_log_path();
        host_files = t.active_tab()->sftp.is_connected();
        push_text("echo host-$((6*7)); exit");
        push_key(SDLK_RETURN);
      },
      [](UiShellModel&, TerminalWindow& t) {
        return !t.connect_running() && !t.active_tab()->session.is_connected();
      });
  s.add(
      "the connection log's local row is clicked",
      [](UiShellModel& m, TerminalWindow&) { m.state.page = UiPage::ConnectionLog; },
      [clicked = false](UiShellModel& m, TerminalWindow&) mutable {
        // The host's row first, the earlier local row under it.
        if (!clicked) push_click(600, 224);
        clicked = true;
        return m.state.page == static_cast<UiPage>(kPageTerminal);
      });
  s.add(
      "the local shell runs in the idle tab and writes", [](UiShellModel&, TerminalWindow&) {},
      [&](UiShellModel&, TerminalWindow& t) {
        TerminalTab* tab = t.active_tab();
        if (t.tabs.size() != 1 || !tab->session.is_connected() || tab->name != "Local")
          return false;
        local_log = tab->session.session_log_path();
        local_files = tab->sftp.is_connected();
        push_text("echo local-$((6*7))");
        push_key(SDLK_RETURN);
        return true;
      });
  s.add(
      "its output shows", [](UiShellModel&, TerminalWindow&) {},
      [&](UiShellModel&, TerminalWindow& t) { return shows(t, "local-42"); });

  ShellWindowHooks hooks;
  s.install(hooks);
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_TRUE(s.finished()) << "stuck at: " << s.stuck();
  EXPECT_TRUE(host_files);
  EXPECT_FALSE(local_files);
  ASSERT_FALSE(host_log.empty());
  EXPECT_NE(local_log, host_log);
  EXPECT_EQ(std::filesystem::path(local_log).filename().string().rfind("local-", 0), 0u)
      << local_log;
  const std::string host_text = qmtest::read_file(host_log);
  EXPECT_NE(host_text.find("host-42"), std::string::npos) << host_text;
  EXPECT_EQ(host_text.find("local-42"), std::string::npos) << host_text;
}

// A macro recorded in a host's tab goes on while another tab, one whose
// connect failed, is looked at: bringing that tab to the front is no drop of
// the session being recorded. Back in the recorded tab the recording still
// shows, and stopping it offers the command typed there as a snippet.
TEST_F(TabWiringWindow, AMacroGoesOnWhileATabWithoutASessionIsLookedAt) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error << f.log();
  auto refusing = std::make_unique<qmtest::LocalPort>(false);
  UiShellState state = hosts_state(f, {ssh_host("refusing", refusing->port)});
  bool recording_back = false;
  std::string said;
  auto select = [](Script& s, const std::string& name, std::int32_t row) {
    s.add(
        name, [row](UiShellModel& m, TerminalWindow&) { m.pending_select_tab = row; },
        [row, frames = 0](UiShellModel&, TerminalWindow& t) mutable {
          // A few frames with the tab in front.
          return t.active == row && ++frames > 3;
        });
  };

  Script s;
  connect_host(s, "the host's shell", 0);
  s.add(
      "a tab whose connect fails",
      [](UiShellModel& m, TerminalWindow&) { m.pending_connect_host = 1; },
      [](UiShellModel&, TerminalWindow& t) {
        return t.tabs.size() == 2 && t.active == 1 && !t.connect_running() &&
               screen_text(t.tabs[1]->session).find("[connect failed]") != std::string::npos;
      });
  select(s, "back to the host's tab", 0);
  s.add(
      "recording, a command is typed",
      [](UiShellModel& m, TerminalWindow&) {
        m.pending_start_macro = true;
        m.state.macro_recording = true;
        push_text("echo macro-$((6*7))");
        push_key(SDLK_RETURN);
      },
      [](UiShellModel&, TerminalWindow& t) {
        return screen_text(t.tabs[0]->session).find("\nmacro-42") != std::string::npos;
      });
  select(s, "the failed tab in front", 1);
  select(s, "the recorded tab in front again", 0);
  s.add(
      "stop",
      [&](UiShellModel& m, TerminalWindow&) {
        recording_back = m.state.macro_recording;
        m.state.status_text.clear();
        m.pending_stop_macro = true;
        m.state.macro_recording = false;
      },
      [&](UiShellModel& m, TerminalWindow&) {
        said = m.state.status_text;
        return !said.empty();
      });

  ShellWindowHooks hooks;
  s.install(hooks);
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_TRUE(s.finished()) << "stuck at: " << s.stuck();
  EXPECT_TRUE(recording_back);
  EXPECT_EQ(said, "Recorded 1 command(s) — name it to save as a snippet");
}

// Closing a local tab whose shell ignores the hangup: the window goes on
// drawing while the shell has its grace time, and quitting right after waits
// for the kill, so the program leaves nothing running. The tab is closed as a
// person does it: its close glyph, then the sheet's Close.
TEST_F(TabWiringWindow, ClosingATabWhoseShellIgnoresTheHangupKeepsTheWindowDrawing) {
  UiShellState state = saved_hosts_state(home, {}, options, context);
  auto x = std::make_shared<int>(0);
  auto frames = std::make_shared<int>(0);
  pid_t pid = -1;
  bool drawn_while_shell_ran = false;
  qmtest::Screenshot shot;
  bool want_shot = false;

  Script s;
  bool asked = false;
  s.add("a local shell",
        [&](UiShellModel& m, TerminalWindow& t) { return local_tab_running(m, t, asked); });
  s.add(
      "that ignores the hangup",
      [](UiShellModel&, TerminalWindow& t) {
        // The quotes keep the echoed command line from reading "pid=".
        t.active_tab()->session.send_input("trap '' HUP; echo p\"\"id=$$=; exec sleep 600\r");
      },
      [&](UiShellModel&, TerminalWindow& t) {
        const std::string text = screen_text(t.active_tab()->session);
        const std::size_t at = text.find("pid=");
        if (at == std::string::npos || text.find('=', at + 4) == std::string::npos) return false;
        pid = std::atoi(text.c_str() + at + 4);
        return pid > 1 && qmtest::read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
      });
  s.add("the pointer finds its close glyph", [=](UiShellModel& m, TerminalWindow&) {
    return point_at_bar_widget(m, tab_close_id(0), 2, *x);
  });
  s.add(
      "a click on the glyph asks first",
      [=](UiShellModel&, TerminalWindow&) { push_click(*x, 22); },
      [](UiShellModel& m, TerminalWindow&) { return m.state.close_confirm_open; });
  s.add("Close", [&, frames](UiShellModel& m, TerminalWindow& t) {
    if (++*frames == 4) {
      int bx = 0, by = 0;
      sheet_button(t, true, bx, by);
      push_click(bx, by);
    }
    if (*frames <= 4 || m.state.close_confirm_open || t.tabs[0]->in_use) return false;
    // The first frame after the close: the shell is still within its grace.
    drawn_while_shell_ran = ::kill(pid, 0) == 0;
    want_shot = true;
    return true;
  });

  ShellWindowHooks hooks;
  s.install(hooks);
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (!want_shot) return;
    shot.take(w, h);
    want_shot = false;
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  EXPECT_TRUE(s.finished()) << "stuck at: " << s.stuck();
  ASSERT_GT(pid, 1);
  EXPECT_TRUE(drawn_while_shell_ran) << "the window stood still until the shell was killed";
  EXPECT_EQ(::kill(pid, 0), -1) << "the shell outlived the window";
  EXPECT_EQ(errno, ESRCH);
  ASSERT_GT(shot.width, 0);
  if (const char* keep = std::getenv("QM_KEEP_SCREENSHOT")) {
    std::string error;
    qmtest::write_png(keep, shot.rgba, shot.width, shot.height, error);
  }
}
