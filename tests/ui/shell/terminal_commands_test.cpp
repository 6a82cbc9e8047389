// Terminal commands without a window: the macro recorder fed as the input
// dispatch feeds it, stopped into the New snippet sheet; the guards of a
// ZMODEM upload; "+ Add SSH session for this host"; the host editor opened
// on a connect that missed its secret; and the search and the selection as
// output, a full scroll-back, full-screen programs and resizes change the
// rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/core/ui_language.h"
#include "app/host/shell_state.h"
#include "native/keychain.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/terminal_pane.h"
#include "ui/shell/terminal/terminal_text.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel;
using namespace korvel::ui;

core::SessionItem host_row(const std::string& title, const std::string& host) {
  core::SessionItem r;
  r.title = title;
  r.host = host;
  r.port = 2222;
  r.subtitle = "alice@" + host + ":2222";
  r.protocol = "telnet";
  r.id = "id-" + title;
  r.saved = true;
  return r;
}

class TerminalCommands : public ::testing::Test {
 protected:
  TerminalCommands() {
    core::set_ui_language(core::UiLanguageEnglish);
    tabs.push_back(make_terminal_tab(24, 80));
    model.state.hosts = {host_row("router", "10.9.8.7"), host_row("nas", "10.9.8.8")};
    term = std::make_unique<TerminalWindow>(model, options, tabs, active, [this] { return now; });
  }

  // The terminal page at 24 x 80 cells of 8 x 16, drawn into `target`
  // without a renderer (everything but the GPU upload).
  void show_terminal_page() {
    model.state.page = UiPage::Terminal;
    model.terminal_rect = {0, 44, 640, 384};
    term->cell_w = 8;
    term->cell_h = 16;
    target.primary = &pass;
  }
  // Copies land in `clipboard` instead of the system clipboard.
  void capture_clipboard() {
    term->set_clipboard = [this](const std::string& text) { clipboard = text; };
  }

  qmtest::TempHome home;
  UiShellModel model{UiShellState{}};
  UiShellWindowOptions options;
  std::vector<std::unique_ptr<TerminalTab>> tabs;
  std::int32_t active = 0;
  std::int64_t now = 1000000000;
  std::unique_ptr<TerminalWindow> term;
  render::TextGridPass pass;
  PaneTarget target;
  std::string clipboard;
};

TEST_F(TerminalCommands, MacroStepsBecomeTheNewSnippetScript) {
  model.pending_start_macro = true;
  term->take_terminal_commands();
  EXPECT_TRUE(term->macros.recording);
  EXPECT_EQ(model.state.status_text,
            "Recording macro — Enter ends each command; stop via the right-click menu");

  // Text and keys as the dispatch hands them over.
  now += 1500000000;  // 1.5 s later the first command ends
  term->macro_text("ls -l");
  term->macro_key(SDLK_RETURN);
  term->macro_key(SDLK_RETURN);  // an empty line records nothing
  now += 250000000;
  term->macro_text("cat x");
  term->macro_key(SDLK_UP);  // history recall: the line is no longer what was typed
  term->macro_text("pwx");
  term->macro_key(SDLK_BACKSPACE);
  term->macro_key(SDLK_TAB);  // completion: nothing known about it
  term->macro_text("d");
  // Stopped with "pwd" still on the line: it is recorded with delay 0.
  model.pending_stop_macro = true;
  term->take_terminal_commands();

  EXPECT_FALSE(term->macros.recording);
  ASSERT_EQ(term->macros.macros.size(), 1u);
  const core::RecordedMacro& m = term->macros.macros.back();
  EXPECT_EQ(m.name, "macro");
  ASSERT_EQ(m.steps.size(), 2u);
  EXPECT_EQ(m.steps[0].command, "ls -l");
  EXPECT_EQ(m.steps[0].delay, 1500);
  EXPECT_EQ(m.steps[1].command, "pwd");
  EXPECT_EQ(m.steps[1].delay, 0);
  EXPECT_EQ(model.state.page, UiPage::Snippets);
  EXPECT_TRUE(model.state.snippet_sheet_open);
  EXPECT_EQ(model.state.snippet_script, "ls -l\npwd");
  EXPECT_EQ(model.state.snippet_label, "");
  EXPECT_EQ(model.state.status_text, "Recorded 2 command(s) — name it to save as a snippet");
}

TEST_F(TerminalCommands, MacroStopWithoutStepsAndCancel) {
  struct Case {
    const char* name;
    bool zh;
    bool cancel;
    const char* typed;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"nothing typed", false, false, "", "No commands were recorded"},
      {"nothing typed, Chinese", true, false, "", "未录制到任何命令"},
      {"cancel drops a typed line", false, true, "rm -rf /tmp/x", "Macro recording cancelled"},
      {"cancel, Chinese", true, true, "", "已取消宏录制"},
  };
  for (const Case& c : cases) {
    core::set_ui_language(c.zh ? core::UiLanguageChinese : core::UiLanguageEnglish);
    model.pending_start_macro = true;
    term->take_terminal_commands();
    term->macro_text(c.typed);
    if (c.cancel) model.pending_cancel_macro = true;
    else model.pending_stop_macro = true;
    term->take_terminal_commands();
    EXPECT_EQ(model.state.status_text, c.status) << c.name;
    EXPECT_FALSE(term->macros.recording) << c.name;
    EXPECT_TRUE(term->macro_line.empty()) << c.name;
    EXPECT_TRUE(term->macros.macros.empty()) << c.name;
    EXPECT_FALSE(model.state.snippet_sheet_open) << c.name;
    EXPECT_FALSE(model.pending_cancel_macro) << c.name;
  }
  // Idle, typed text is not collected.
  term->macro_text("ls");
  EXPECT_TRUE(term->macro_line.empty());
}

TEST_F(TerminalCommands, UploadNeedsAConnectedSession) {
  bool asked = false;
  term->choose_upload_file = [&](const std::string&) {
    asked = true;
    return std::string();
  };
  model.pending_zmodem_upload = true;
  term->take_terminal_commands();
  EXPECT_EQ(model.state.status_text, "Connect a session before uploading");
  EXPECT_FALSE(asked);
  EXPECT_FALSE(model.pending_zmodem_upload);
}

TEST_F(TerminalCommands, AddSshSessionPrefillsFromTheTabsHost) {
  // Without a saved host the request is dropped.
  model.pending_add_ssh_host_for_tab = true;
  term->take_requests();
  EXPECT_FALSE(model.state.host_editor_open);

  tabs[0]->saved_host = 1;
  tabs[0]->in_use = true;
  model.pending_add_ssh_host_for_tab = true;
  term->take_requests();
  EXPECT_FALSE(model.pending_add_ssh_host_for_tab);
  ASSERT_TRUE(model.state.host_editor_open);
  EXPECT_EQ(model.state.host_editor_index, -1);  // a new host
  EXPECT_EQ(model.state.host_form.name, "nas-SSH");
  EXPECT_EQ(model.state.host_form.host, "10.9.8.8");
  EXPECT_EQ(model.state.host_form.username, "alice");
  EXPECT_EQ(model.state.host_form.port, "22");
  EXPECT_EQ(model.state.host_form.protocol, "ssh");
}

TEST_F(TerminalCommands, AMissingSecretOpensTheEditorOnItsField) {
  struct Case {
    terminal::ConnectionCredentialKind kind;
    native::CredentialLoadStatus status;
    bool opens;
    std::int32_t focus;
    const char* notice;
  };
  using K = terminal::ConnectionCredentialKind;
  using S = native::CredentialLoadStatus;
  const std::vector<Case> cases = {
      {K::Password, S::NotFound, true, 4, "No password on this device; enter it to reconnect"},
      {K::KeyPassphrase, S::NotFound, true, 6, "Enter the key passphrase, then save to reconnect"},
      {K::PrivateKeyFile, S::NotFound, true, 5,
       "Choose a local private key, then save to reconnect"},
      {K::Password, S::AccessDenied, false, -1, ""},
  };
  int loads = 0;
  options.on_load_host_draft = [&](std::int32_t index, HostDraft& draft) {
    ++loads;
    draft.name = index == 0 ? "router" : "?";
    draft.host = "10.9.8.7";
    draft.auth_method = "publicKey";
    draft.uses_passphrase = true;
    return true;
  };
  for (const Case& c : cases) {
    model.close_host_editor();
    model.pending_host_reconnect = {};
    loads = 0;
    tabs[0]->reconnect_pending = true;
    term->job.tab = tabs[0].get();
    term->job.host_index = 0;
    term->job.ok = false;
    term->job.error = "no secret";
    term->job.request.kind = c.kind;
    term->job.request.status = c.status;
    term->job.done = true;
    term->job.running = true;
    term->complete_connect();
    const int id = static_cast<int>(c.kind);
    EXPECT_FALSE(tabs[0]->reconnect_pending) << id;
    EXPECT_EQ(model.state.status_text, "no secret") << id;
    EXPECT_EQ(model.state.host_editor_open, c.opens) << id;
    if (!c.opens) continue;
    EXPECT_EQ(loads, 1) << id;
    EXPECT_EQ(model.pending_load_host_draft, -1) << id;  // loaded once, not again
    EXPECT_EQ(model.state.host_editor_index, 0) << id;
    EXPECT_EQ(model.state.host_form.auth_method, "publicKey") << id;
    EXPECT_EQ(model.state.host_editor_tab, 1) << id;
    EXPECT_EQ(model.state.host_editor_focus, c.focus) << id;
    EXPECT_EQ(model.state.host_editor_notice, c.notice) << id;
    EXPECT_TRUE(model.state.host_editor_connect_after_save) << id;
    // A port the sheet refuses keeps it asking for the credential.
    model.state.host_form.port = "70000";
    model.submit_host_editor();
    EXPECT_TRUE(model.state.host_editor_open) << id;
    EXPECT_TRUE(model.state.host_editor_connect_after_save) << id;
    model.state.host_form.port = "22";
    EXPECT_EQ(model.pending_host_reconnect.host, 0) << id;
    EXPECT_EQ(model.pending_host_reconnect.host_id, "id-router") << id;
    EXPECT_EQ(model.pending_host_reconnect.tab_id, tabs[0]->id) << id;
  }
}

// A reconnect the server refused (its host key, the login), or one of a host
// whose saved route no connect here takes, ends the series and says why in
// the terminal it cleared; a network failure is retried
// quietly. A quick reconnect's failure shows there as well as on the status line.
TEST_F(TerminalCommands, AReconnectTheServerRefusedEndsAndSaysWhy) {
  struct Case {
    bool automatic;
    const char* error;
    bool retried;
  };
  const std::string mitm =
      "host key verification failed: key for 10.9.8.7:2222 does not match known_hosts "
      "(/h/.ssh/known_hosts; possible man-in-the-middle)";
  const std::string login =
      "Password authentication failed: Authentication failed (username/password); "
      "Keyboard-interactive authentication failed: Authentication failed "
      "(keyboard-interactive) (server accepts: publickey,password,keyboard-interactive)";
  const std::string down = "TCP connect to 10.9.8.7:2222 failed: Connection refused";
  const std::string slow = "Password authentication failed: SSH operation timed out";
  // Names of hosts and folders that hold words of network failures.
  const std::string named =
      "host key verification failed: key for socket-gw.example:22 does not match known_hosts "
      "(/home/disconnect/.ssh/known_hosts; possible man-in-the-middle)";
  const std::string unreadable =
      "host key check failed: cannot read known_hosts (/srv/timed out/.ssh/known_hosts)";
  // A host saved to go through a proxy or jump host after its tab connected.
  const std::string routed = "Proxy / jump-host connections are not supported in this build yet";
  const Case cases[] = {
      {true, mitm.c_str(), false},   {true, login.c_str(), false},
      {true, down.c_str(), true},    {true, slow.c_str(), true},
      {false, mitm.c_str(), false},  {false, down.c_str(), false},
      {true, named.c_str(), false},  {true, unreadable.c_str(), false},
      {true, routed.c_str(), false},
  };
  options.on_connect = [](std::int32_t, terminal::ShellTerminalSession&, files::ShellSftpSession&,
                          std::unique_ptr<files::RemoteBrowse>&,
                          std::unique_ptr<remote_desktop::RemoteScreen>&, std::uint16_t,
                          std::uint16_t, std::string&,
                          terminal::ConnectionCredentialRequest&) { return false; };
  for (const Case& c : cases) {
    TerminalTab& tab = *tabs[0];
    tab.session.reset_screen();
    tab.saved_host = 0;
    tab.reconnect_pending = false;
    tab.reconnect_attempts = 3;
    model.state.status_text.clear();
    term->job.tab = &tab;
    term->job.host_index = 0;
    term->job.ok = false;
    term->job.error = c.error;
    term->job.request = {};
    term->job.reconnect = term->job.quiet_failure = true;
    term->job.automatic = c.automatic;
    term->job.manual = !c.automatic;
    term->job.done = true;
    term->job.running = true;
    term->complete_connect();
    std::string screen;
    tab.session.with_snapshot([&](const KorvelSnapshot& snap) {
      for (int r = 0; r < snap.rows; ++r) screen += snapshot_row_text(snap, r, 0, snap.cols);
    });
    const std::string head = std::string(c.error).substr(0, 30);
    EXPECT_EQ(tab.reconnect_pending, c.retried) << c.error;
    EXPECT_EQ(screen.find("[connect failed] " + head) != std::string::npos, !c.retried)
        << c.error << "\n"
        << screen;
    if (c.automatic && !c.retried) { EXPECT_EQ(tab.reconnect_attempts, 0) << c.error; }
    if (!c.automatic) {
      EXPECT_EQ(model.state.status_text, std::string("Quick reconnect failed: ") + c.error);
    }
  }
}

// A dropped host's tab that the local terminal is started in (from a local
// row of the connection history) becomes the local shell's alone: the host's
// pending reconnect, its log and its file channel end there. A reconnect left
// pending on a tab of no host was due every frame and held up the reconnect
// of every other tab for good, and the shell wrote into the host's log.
TEST_F(TerminalCommands, ALocalShellStartedInADroppedHostsTabEndsItsReconnect) {
  const char* old_shell = std::getenv("SHELL");
  const std::string saved_shell = old_shell ? old_shell : "";
  ::setenv("SHELL", "/bin/sh", 1);
  int connects = 0;
  options.on_connect = [&](std::int32_t, terminal::ShellTerminalSession&, files::ShellSftpSession&,
                           std::unique_ptr<files::RemoteBrowse>&,
                           std::unique_ptr<remote_desktop::RemoteScreen>&, std::uint16_t,
                           std::uint16_t, std::string& error,
                           terminal::ConnectionCredentialRequest&) {
    ++connects;
    error = "TCP connect to 10.9.8.8:2222 failed: Connection refused";
    return false;
  };
  tabs.push_back(make_terminal_tab(24, 80));
  const std::string host_log = home.file("router.log");
  for (std::int32_t i = 0; i < 2; ++i) {
    TerminalTab& t = *tabs[static_cast<std::size_t>(i)];
    t.in_use = true;
    t.saved_host = i;
    t.name = model.state.hosts[static_cast<std::size_t>(i)].title;
    t.reconnect_pending = true;
    t.reconnect_due_ns = now + 1000000000;
  }
  ASSERT_TRUE(tabs[0]->session.set_session_log(host_log));
  active = 0;
  model.pending_focus_local_terminal = true;
  term->take_requests();

  TerminalTab& local = *tabs[0];
  EXPECT_TRUE(local.session.is_connected());
  EXPECT_EQ(local.saved_host, -1);
  EXPECT_EQ(local.name, "Local");
  EXPECT_FALSE(local.reconnect_pending);
  EXPECT_NE(local.session.session_log_path(), host_log);

  // The other host's reconnect falls due and starts.
  now += 2000000000;
  term->handle_closed_sessions();
  EXPECT_FALSE(tabs[1]->reconnect_pending);
  EXPECT_TRUE(qmtest::wait_until([&] { return term->job.done.load(); }, std::chrono::seconds(10)));
  term->complete_connect();
  EXPECT_EQ(connects, 1);
  local.session.disconnect();
  if (old_shell) ::setenv("SHELL", saved_shell.c_str(), 1);
  else ::unsetenv("SHELL");
}

TEST(TerminalSearch, ScreenAtATimeFindsWhatTheSnapshotFinds) {
  struct Case {
    const char* name;
    int lines;  // fed lines; the screen is 5 x 20 with 100 lines of scroll-back
    const char* extra;  // fed after them
  };
  const std::vector<Case> cases = {
      {"screen only", 3, ""},
      {"one screen of scroll-back", 5, ""},
      {"rows not a multiple of the screen", 37, ""},
      {"scroll-back full", 150, ""},
      {"alternate screen", 40, "\x1b[?1049h\x1b[Hab ab\r\nxab"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<KorvelTerminal, void (*)(KorvelTerminal*)> emu(korvel_create(5, 20, 100),
                                                                   korvel_destroy);
    std::string text;
    for (int i = 0; i < c.lines; ++i)
      text +=
          (i % 3 == 0 ? "ab line " : "line ") + std::to_string(i) + (i % 4 ? " AB" : "") + "\r\n";
    text += c.extra;
    korvel_feed(emu.get(), reinterpret_cast<const std::uint8_t*>(text.data()),
                static_cast<int>(text.size()));
    const std::vector<TerminalMatch> want = find_matches(korvel_snapshot(emu.get()), "ab");
    const std::vector<TerminalMatch> got =
        find_matches_in_emulator(emu.get(), korvel_total_rows(emu.get()), "ab");
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].row, want[i].row) << c.name << " " << i;
      EXPECT_EQ(got[i].col, want[i].col) << c.name << " " << i;
    }
    EXPECT_FALSE(want.empty()) << c.name;
  }
}

TEST_F(TerminalCommands, SearchMatchesFollowTheContentAndTheQuery) {
  show_terminal_page();
  TerminalTab& tab = *tabs[0];
  tab.session.feed_local("alpha beta\r\nbeta\r\n");
  term->find.open = true;
  term->find.query = "beta";
  const auto frame = [&] {
    draw_terminal_panes(*term, target);
    return term->find.count;
  };
  EXPECT_EQ(frame(), 2);
  EXPECT_EQ(frame(), 2);  // unchanged: the kept matches
  tab.session.feed_local("BETA again\r\n");  // new output
  EXPECT_EQ(frame(), 3);
  term->find.query = "alpha";
  EXPECT_EQ(frame(), 1);
  tab.session.reset_screen();
  EXPECT_EQ(frame(), 0);
  // Another tab with the same query and content generation is searched anew.
  tabs.push_back(make_terminal_tab(24, 80));
  tabs[1]->session.feed_local("alpha alpha\r\n");
  active = 1;
  EXPECT_EQ(frame(), 2);
}

// The current match stays on its line while output arrives, also once the
// scroll-back is full and the matches on the lines it gives up leave the
// front of the list; when its own line is given up the first match is the
// current one.
TEST_F(TerminalCommands, TheCurrentMatchStaysOnItsLineAsOutputArrives) {
  show_terminal_page();
  TerminalTab& tab = *tabs[0];
  int next = 0;
  const auto feed_lines = [&](int count) {
    std::string text;
    for (int end = next + count; next < end; ++next)
      text += (next % 10 == 0 ? "needle " : "line ") + std::to_string(next) + "\r\n";
    tab.session.feed_local(text);
  };
  const auto current_line = [&] {
    draw_terminal_panes(*term, target);
    const auto& matches = term->find.cache_matches;
    if (term->find.index < 0 || static_cast<std::size_t>(term->find.index) >= matches.size())
      return std::string("(none)");
    std::string line;
    tab.session.with_snapshot([&](const KorvelSnapshot& s) {
      line =
          snapshot_row_text(s, matches[static_cast<std::size_t>(term->find.index)].row, 0, s.cols);
    });
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
  };
  struct Case {
    const char* name;
    int before;  // lines fed before the search (the scroll-back keeps 1000)
    std::int32_t index;  // the current match then
    int after;  // lines fed after it
    const char* want;  // the current match's line at the end
  };
  const std::vector<Case> cases = {
      {"scroll-back filling", 200, 5, 35, "needle 50"},
      {"scroll-back full", 1200, 40, 35, "needle 580"},
      {"scroll-back becoming full", 1000, 40, 60, "needle 400"},
      {"its line given up", 1200, 0, 35, "needle 220"},
  };
  term->find.open = true;
  term->find.query = "needle";
  for (const Case& c : cases) {
    tab.session.reset_screen();
    tab.scrollback_offset = 0;
    next = 0;
    feed_lines(c.before);
    draw_terminal_panes(*term, target);
    term->find.index = c.index;
    const std::string before = current_line();
    feed_lines(c.after);
    EXPECT_EQ(current_line(), c.want) << c.name << " (was " << before << ")";
  }
}

// A view scrolled back, and a selection, stay on their lines while output
// arrives, also once the scroll-back is full and gives up a line for each new
// one (its row count no longer grows), and after ED 3 empties it.
TEST_F(TerminalCommands, ScrolledViewAndSelectionStayOnTheirLinesAsOutputArrives) {
  show_terminal_page();
  capture_clipboard();
  TerminalTab& tab = *tabs[0];
  const auto feed_lines = [&](int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i) text += "line " + std::to_string(i) + "\r\n";
    tab.session.feed_local(text);
  };
  // The text at the top of the pane, and the selection's snapshot rows
  // pointed at the row shown there.
  const auto top_line = [&] {
    std::string line;
    tab.session.with_emulator([&](KorvelTerminal* emu, int) {
      const KorvelSnapshot view = korvel_view(emu, tab.scrollback_offset);
      line = snapshot_row_text(view, 0, 0, view.cols);
    });
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
  };
  const auto select_top_line = [&] {
    const int rows = tab.session.rows(), cols = tab.session.cols();
    tab.session.with_emulator([&](KorvelTerminal* emu, int total) {
      const int row = total - tab.scrollback_offset - rows;
      term->selection = TerminalSelection{};
      term->selection.anchor = {row, 0};
      term->selection.end = {row, cols};
      term->selection.active = true;
      term->selection.dropped = korvel_dropped_lines(emu);
    });
  };
  struct Case {
    const char* name;
    int before;  // lines fed before scrolling back
    int after;  // lines fed while scrolled back
  };
  const std::vector<Case> cases = {
      {"scroll-back filling", 100, 40},
      {"scroll-back full", 1200, 40},
      {"scroll-back becoming full", 990, 40},
  };
  int next = 0;
  for (const Case& c : cases) {
    tab.session.reset_screen();
    tab.scrollback_offset = 0;
    feed_lines(next, c.before);
    next += c.before;
    draw_terminal_panes(*term, target);
    tab.scrollback_offset = 10;
    draw_terminal_panes(*term, target);
    const std::string shown = top_line();
    select_top_line();
    ASSERT_TRUE(term->copy_selection_to_clipboard()) << c.name;
    EXPECT_EQ(clipboard, shown) << c.name;
    feed_lines(next, c.after);
    next += c.after;
    draw_terminal_panes(*term, target);
    EXPECT_EQ(top_line(), shown) << c.name;
    EXPECT_EQ(tab.scrollback_offset, 10 + c.after) << c.name;
    clipboard.clear();
    ASSERT_TRUE(term->copy_selection_to_clipboard()) << c.name;
    EXPECT_EQ(clipboard, shown) << c.name;
  }
  // ED 3 empties the scroll-back: a selection there is gone with its lines.
  tab.session.feed_local("\x1b[3J");
  draw_terminal_panes(*term, target);
  EXPECT_FALSE(term->selection.active);
  EXPECT_FALSE(term->copy_selection_to_clipboard());
}

// Full-screen programs (less, vim, top) draw on the alternate screen, whose
// rows count from another start than the main screen's with its scroll-back:
// a selection made on one screen is dropped once the other is shown, instead
// of standing over (and copying) that screen's text; on its own screen it
// stays.
TEST_F(TerminalCommands, ASelectionIsDroppedWhenTheOtherScreenIsShown) {
  show_terminal_page();
  capture_clipboard();
  TerminalTab& tab = *tabs[0];
  struct Case {
    const char* name;
    const char* before;  // fed before the selection
    const char* after;  // fed after it
    bool drawn;  // a frame is drawn before the copy
    const char* copied;  // nullptr: nothing to copy
  };
  const std::string main_lines = "main 1\r\nmain 2\r\nmain 3\r\n";
  const std::vector<Case> cases = {
      {"main, then a program starts", "", "\x1b[?1049h\x1b[Hpager line 1\r\n", true, nullptr},
      {"main, then a program starts, no frame", "", "\x1b[?1049h\x1b[Hpager 1\r\n", false, nullptr},
      {"in a program, then it quits", "\x1b[?1049h\x1b[Hpager line 1\r\n", "\x1b[?1049l", true,
       nullptr},
      {"in a program, then it quits, no frame", "\x1b[?1049h\x1b[Hpager line 1\r\n", "\x1b[?1049l",
       false, nullptr},
      {"in a program that goes on", "\x1b[?1049h\x1b[Hpager line 1\r\n", "more\r\n", true,
       "pager line 1"},
      {"main that goes on", "", "main 4\r\n", true, "main 1"},
  };
  for (const Case& c : cases) {
    tab.session.reset_screen();
    tab.scrollback_offset = 0;
    tab.session.feed_local(main_lines + c.before);
    draw_terminal_panes(*term, target);
    // The first row of the screen shown, selected whole.
    const int rows = tab.session.rows(), cols = tab.session.cols();
    tab.session.with_emulator([&](KorvelTerminal* emu, int total) {
      const int row = total - rows;
      term->selection = TerminalSelection{};
      term->selection.anchor = {row, 0};
      term->selection.end = {row, cols};
      term->selection.active = true;
      selection_count_from(term->selection, emu);
    });
    tab.session.feed_local(c.after);
    if (c.drawn) draw_terminal_panes(*term, target);
    clipboard.clear();
    EXPECT_EQ(term->copy_selection_to_clipboard(), c.copied != nullptr) << c.name;
    EXPECT_EQ(clipboard, c.copied ? c.copied : "") << c.name;
    EXPECT_EQ(term->selection.active, c.copied != nullptr) << c.name;
  }
}

// A view scrolled back keeps the text at its bottom when a resize wraps the
// lines anew: the rows that rewrapping adds or takes away are no new output,
// so they must not move the view towards older or newer lines.
TEST_F(TerminalCommands, AScrolledViewKeepsItsTextWhenAResizeRewrapsTheLines) {
  show_terminal_page();
  TerminalTab& tab = *tabs[0];
  const auto bottom_row = [&] {
    std::string line;
    tab.session.with_emulator([&](KorvelTerminal* emu, int) {
      const KorvelSnapshot view = korvel_view(emu, tab.scrollback_offset);
      line = snapshot_row_text(view, view.rows - 1, 0, view.cols);
    });
    if (line.rfind("line ", 0) != 0) return std::string();
    return line.substr(0, line.find(' ', 5) + 1);  // "line N "
  };
  struct Case {
    const char* name;
    int lines;  // of 100 characters, two rows each at 80 columns
    std::int32_t offset;  // before the resize
    UiRect pane;
    const char* want;  // the start of the view's bottom row after it
  };
  const std::vector<Case> cases = {
      {"narrower", 60, 40, {0, 44, 320, 384}, "line 40 "},
      {"wider", 60, 40, {0, 44, 1000, 384}, "line 40 "},
      {"shorter over a full scroll-back", 1200, 40, {0, 44, 640, 192}, "line 1180 "},
      {"narrower at the bottom", 60, 0, {0, 44, 320, 384}, ""},
  };
  for (const Case& c : cases) {
    model.terminal_rect = {0, 44, 640, 384};
    draw_terminal_panes(*term, target);
    tab.session.reset_screen();
    std::string text;
    for (int i = 0; i < c.lines; ++i) {
      const std::string head = "line " + std::to_string(i) + " ";
      text += head + std::string(100 - head.size(), 'x') + "\r\n";
    }
    tab.session.feed_local(text);
    draw_terminal_panes(*term, target);
    tab.scrollback_offset = c.offset;
    draw_terminal_panes(*term, target);
    model.terminal_rect = c.pane;
    draw_terminal_panes(*term, target);
    EXPECT_EQ(bottom_row(), c.want) << c.name << " at offset " << tab.scrollback_offset;
  }
}

// A resize that lays the lines out anew (another width rewraps them, fewer
// rows over a full scroll-back leave its oldest lines out) drops the
// selection instead of leaving it over parts of other lines, which a copy
// would take; a resize that keeps every line on its row keeps it.
TEST_F(TerminalCommands, ASelectionIsDroppedWhenAResizeMovesItsText) {
  show_terminal_page();
  capture_clipboard();
  TerminalTab& tab = *tabs[0];
  struct Case {
    const char* name;
    int lines;  // of 100 characters, two rows each at 80 columns
    UiRect pane;  // the terminal page after the selection
    bool kept;
  };
  const std::vector<Case> cases = {
      {"narrower", 30, {0, 44, 320, 384}, false},
      {"wider", 30, {0, 44, 1000, 384}, false},
      {"shorter over a full scroll-back", 1200, {0, 44, 640, 192}, false},
      {"shorter", 30, {0, 44, 640, 192}, true},
      {"taller", 30, {0, 44, 640, 600}, true},
  };
  for (const Case& c : cases) {
    model.terminal_rect = {0, 44, 640, 384};
    draw_terminal_panes(*term, target);
    tab.session.reset_screen();
    tab.scrollback_offset = 0;
    std::string text;
    for (int i = 0; i < c.lines; ++i) {
      const std::string head = "line " + std::to_string(i) + " ";
      text += head + std::string(100 - head.size(), 'x') + "\r\n";
    }
    tab.session.feed_local(text);
    draw_terminal_panes(*term, target);
    // The first row of the line fed 20th from the end, selected whole.
    const std::string line = "line " + std::to_string(c.lines - 20) + " ";
    const std::string want = line + std::string(80 - line.size(), 'x');
    tab.session.with_emulator([&](KorvelTerminal* emu, int total) {
      const int row = total - 41;
      term->selection = TerminalSelection{};
      term->selection.anchor = {row, 0};
      term->selection.end = {row, 80};
      term->selection.active = true;
      selection_count_from(term->selection, emu);
    });
    clipboard.clear();
    ASSERT_TRUE(term->copy_selection_to_clipboard()) << c.name;
    ASSERT_EQ(clipboard, want) << c.name;
    model.terminal_rect = c.pane;
    draw_terminal_panes(*term, target);
    clipboard.clear();
    EXPECT_EQ(term->copy_selection_to_clipboard(), c.kept) << c.name;
    EXPECT_EQ(clipboard, c.kept ? want : "") << c.name;
    EXPECT_EQ(term->selection.active, c.kept) << c.name;
  }
}

// Output can leave code points in cells that are no text (control characters
// through overlong UTF-8 forms, DEL, C1 controls, surrogates, values past
// U+10FFFF). The pane shows a blank or a box there; a copied line never
// carries them as the bytes the remote side chose, only as U+FFFD.
TEST_F(TerminalCommands, CopiedTextCarriesNoControlCharactersFromTheOutput) {
  capture_clipboard();
  TerminalTab& tab = *tabs[0];
  struct Case {
    const char* name;
    std::string output;
    std::string copied;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::vector<Case> cases = {
      {"overlong line feed", "ls\xC0\x8Arm -rf x", "ls" + r + "rm -rf x"},
      {"overlong carriage return and escape",
       "a\xC0\x8D"
       "b\xC0\x9B[201~c",
       "a" + r + "b" + r + "[201~c"},
      {"overlong backspace and tab",
       "a\xC0\x88"
       "b\xC0\x89"
       "c",
       "a" + r + "b" + r + "c"},
      {"delete",
       "ab\x7F\x7F"
       "cd",
       "ab" + r + r + "cd"},
      {"C1 controls",
       "x\xC2\x9B"
       "31my\xC2\x85z",
       "x" + r + "31my" + r + "z"},
      {"surrogate", "s\xED\xA0\x80t", "s" + r + "t"},
      {"past U+10FFFF", "u\xF7\xBF\xBF\xBFv", "u" + r + "v"},
      {"text stays as it is", "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    tab.session.reset_screen();
    tab.session.feed_local(c.output);
    const int rows = tab.session.rows(), cols = tab.session.cols();
    tab.session.with_emulator([&](KorvelTerminal* emu, int total) {
      term->selection = TerminalSelection{};
      term->selection.anchor = {total - rows, 0};
      term->selection.end = {total - rows, cols};
      term->selection.active = true;
      term->selection.dropped = korvel_dropped_lines(emu);
    });
    clipboard.clear();
    ASSERT_TRUE(term->copy_selection_to_clipboard()) << c.name;
    EXPECT_EQ(clipboard, c.copied) << c.name;
  }
}

// The open find bar asks for the hand over its three buttons and the text
// cursor over the rest of it; elsewhere the pointer keeps what it had.
TEST(FindBarCursor, HandOverButtonsTextCursorOverTheBar) {
  const UiRect content{0, 44, 1280, 700};
  const UiRect bar = find_bar_rect(content);
  struct Case {
    float x, y;
    UiCursor want;
  };
  std::vector<Case> cases = {
      {bar.x + 60, bar.y + 20, UiCursor::IBeam},
      {bar.x + 2, bar.y + 2, UiCursor::IBeam},
      {bar.x - 5, bar.y + 20, UiCursor::Move},
      {bar.x + 60, bar.y + bar.h + 3, UiCursor::Move},
  };
  for (int i = 0; i < 3; ++i) {
    const UiRect b = find_bar_button(content, i);
    cases.push_back({b.x + b.w / 2, b.y + b.h / 2, UiCursor::Hand});
  }
  for (const Case& c : cases)
    EXPECT_EQ(find_bar_cursor(content, c.x, c.y, UiCursor::Move), c.want) << c.x << "," << c.y;
}

}  // namespace
