// The saved-host requests of the frame loop with stand-in callbacks, the
// latency probes against loopback sockets, and the known_hosts removal
// compared with what `ssh-keygen -R` leaves on a copy of the same file.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "app/core/sessions_file.h"
#include "app/core/ui_language.h"
#include "app/host/host_callbacks.h"
#include "native/system_tools.h"
#include "platform/process.h"
#include "ssh/known_hosts.h"
#include "ssh/tcp_connect.h"
#include "tests/support/fixture_util.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "ui/shell/host_latency.h"
#include "ui/shell/requests/host_requests.h"

namespace {

using namespace korvel::ui;
using namespace std::chrono_literals;

// The id is built from the title, so rows with different titles have different ids, and a test can
// name a row by id: the row titled "b" is "id-b". The subtitle is host:port without a user name.
korvel::core::SessionItem saved_row(const std::string& title, const std::string& host, int port,
                                    bool routed = false) {
  korvel::core::SessionItem r;
  r.title = title;
  r.host = host;
  r.port = port;
  r.subtitle = host + ":" + std::to_string(port);
  r.protocol = "ssh";
  r.id = "id-" + title;
  r.saved = true;
  r.routed = routed;
  return r;
}

// Starts with no row selected, so a selected_host other than -1 seen later was set by the request
// under test.
UiShellState state_with(std::vector<korvel::core::SessionItem> rows) {
  UiShellState s;
  s.hosts = std::move(rows);
  s.selected_host = -1;
  return s;
}

// The tests compare whole status texts and notices, so the language is set to English before each
// one. The options begin without callbacks; a test fills in those its request will reach.
class HostRequests : public ::testing::Test {
 protected:
  void SetUp() override { korvel::core::set_ui_language(korvel::core::UiLanguageEnglish); }
  qmtest::TempHome home;
  UiShellWindowOptions options;
  // Contexts hold the address of this flag, not a copy, so a test can change it between two calls
  // with the same context, as the delete test does.
  std::atomic<bool> connecting{false};
};

// The editor only queues the draft; handle_host_requests passes it to on_add_host and then appends
// the row. The name was left blank, so the title falls back to the host, "h2", and the subtitle
// becomes user@host:port. The password has to reach the callback but be gone from the form
// afterwards.
TEST_F(HostRequests, AddAppendsTheRowAndLeavesNoSecretInTheState) {
  UiShellModel model(state_with({saved_row("a", "10.9.0.1", 22)}));
  std::string seen_password;
  options.on_add_host = [&](const HostDraft& d, std::string&) {
    seen_password = d.password;
    return true;
  };
  model.begin_new_host();
  model.state.host_form.host = "h2";
  model.state.host_form.port = "2200";
  model.state.host_form.username = "me";
  model.state.host_form.password = "pw";
  model.submit_host_editor();
  HostRequestContext c(model, options);
  c.connect_running = &connecting;
  handle_host_requests(c);
  EXPECT_EQ(seen_password, "pw");
  ASSERT_EQ(model.state.hosts.size(), 2u);
  EXPECT_EQ(model.state.hosts[1].title, "h2");
  EXPECT_EQ(model.state.hosts[1].subtitle, "me@h2:2200");
  EXPECT_EQ(model.state.hosts[1].port, 2200);
  EXPECT_EQ(model.state.selected_host, 1);
  EXPECT_EQ(model.state.host_form.password, "");
}

// A save during a running connect is put back instead of being carried out: the callback is not
// reached, the editor opens again with the draft, and the notice also becomes the status text.
TEST_F(HostRequests, AddWhileConnectingReopensTheEditor) {
  UiShellModel model(state_with({}));
  bool called = false;
  // The assignment is also the return value: a call would set the flag and report success.
  options.on_add_host = [&](const HostDraft&, std::string&) { return called = true; };
  connecting = true;
  model.begin_new_host();
  model.state.host_form.host = "h2";
  model.state.host_form.password = "pw";
  model.submit_host_editor();
  HostRequestContext c(model, options);
  c.connect_running = &connecting;
  handle_host_requests(c);
  EXPECT_FALSE(called);
  EXPECT_TRUE(model.state.host_editor_open);
  EXPECT_EQ(model.state.host_form.host, "h2");
  // What was typed comes back for the next Save, the password too.
  EXPECT_EQ(model.state.host_form.password, "pw");
  EXPECT_EQ(model.state.host_editor_notice, "Connection is running; save again shortly");
  EXPECT_EQ(model.state.status_text, model.state.host_editor_notice);
  EXPECT_TRUE(model.state.hosts.empty());
}

// Saving an edited host whose tab waits for it does two things in one pass: the row is rebuilt
// from the draft under its old id, and the waiting tab is reconnected to the same row index.
TEST_F(HostRequests, SaveReplacesTheRowAndReconnectsTheWaitingTab) {
  UiShellModel model(state_with({saved_row("a", "10.9.0.1", 22), saved_row("b", "10.9.0.2", 22)}));
  options.on_edit_host = [](int, const HostDraft&, std::string&) { return true; };
  std::vector<std::unique_ptr<TerminalTab>> tabs;
  tabs.push_back(make_terminal_tab(24, 80));
  std::vector<std::pair<std::uint64_t, int>> reconnects;
  // The waiting reconnect names its host by index and id, and both must describe the row being
  // edited: index 1 is the row with "id-b". The third value is the id of the tab to reconnect.
  model.pending_host_reconnect = {1, "id-b", tabs[0]->id, false};
  model.begin_edit_host(1);
  model.state.host_form.port = "2022";
  model.submit_host_editor();
  HostRequestContext c(model, options);
  c.connect_running = &connecting;
  c.tabs = &tabs;
  c.reconnect_tab = [&](std::uint64_t tab, std::int32_t host, bool) {
    reconnects.emplace_back(tab, host);
  };
  handle_host_requests(c);
  EXPECT_EQ(model.state.hosts[1].port, 2022);
  EXPECT_EQ(model.state.hosts[1].id, "id-b");
  ASSERT_EQ(reconnects.size(), 1u);
  EXPECT_EQ(reconnects[0].first, tabs[0]->id);
  EXPECT_EQ(reconnects[0].second, 1);
  // The host goes back to -1 once the reconnect has been handed over, so a later frame finds
  // nothing left to reconnect.
  EXPECT_EQ(model.pending_host_reconnect.host, -1);
}

// When the store refuses an edit, the old row stays, the text the callback wrote into its error
// argument becomes the notice, and the editor opens again on tab 1 with what was typed. The wish
// to connect after saving survives the failure.
TEST_F(HostRequests, FailedSaveReopensOnAuthentication) {
  UiShellModel model(state_with({saved_row("a", "10.9.0.1", 22)}));
  options.on_edit_host = [](int, const HostDraft&, std::string& e) {
    e = "store refused";
    return false;
  };
  model.pending_host_reconnect = {0, "id-a", 7, false};
  model.begin_edit_host(0);
  // begin_edit_host asks for the stored draft to be loaded into the form. Taking that request here
  // keeps the load from overwriting the values typed next. The -1 checked at the end shows that
  // opening the editor again asks for no second load, which would lose them too.
  model.take_load_host_draft();
  model.state.host_form.name = "renamed";
  model.state.host_form.passphrase = "typed-phrase";
  model.submit_host_editor();
  HostRequestContext c(model, options);
  c.connect_running = &connecting;
  handle_host_requests(c);
  EXPECT_TRUE(model.state.host_editor_open);
  EXPECT_EQ(model.state.host_editor_tab, 1);
  EXPECT_EQ(model.state.host_form.name, "renamed");
  EXPECT_EQ(model.state.host_form.passphrase, "typed-phrase");
  EXPECT_EQ(model.state.host_editor_notice, "store refused");
  EXPECT_TRUE(model.state.host_editor_connect_after_save);
  EXPECT_EQ(model.take_load_host_draft(), -1);
  EXPECT_EQ(model.state.hosts[0].title, "a");
}

// Tabs, remote folders and the open menu refer to hosts by row index, so deleting a row has to
// shift them together. With row 2 gone, index 1 stays, index 2 becomes -1 and index 4 becomes 3.
TEST_F(HostRequests, DeletingHostTwoOfFiveRepairsTheTabs) {
  std::vector<korvel::core::SessionItem> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(saved_row("h" + std::to_string(i), "10.9.0.1", 22));
  UiShellModel model(state_with(rows));
  std::vector<int> deleted;
  options.on_delete_host = [&](int index, std::string&) {
    deleted.push_back(index);
    return true;
  };
  std::vector<std::unique_ptr<TerminalTab>> tabs;
  // One tab below the deleted row, one on it and one above it, each in the middle of reconnecting.
  // Only the tab on the deleted host may lose its pending reconnect and its attempt count.
  for (int host : {1, 2, 4}) {
    tabs.push_back(make_terminal_tab(24, 80));
    tabs.back()->saved_host = host;
    tabs.back()->reconnect_pending = true;
    tabs.back()->reconnect_attempts = 2;
  }
  std::unordered_map<std::int32_t, std::string> dirs = {{1, "/one"}, {2, "/two"}, {4, "/four"}};
  model.state.host_menu_open = true;  // on host 4, by id
  model.state.host_menu_host = 4;
  model.state.host_menu_host_id = "id-h4";

  // The first pass runs with a connect in progress and must be refused with all five rows kept.
  // The request is set again for the second pass, with the flag cleared.
  connecting = true;
  model.pending_delete_host = 2;
  HostRequestContext c(model, options);
  c.connect_running = &connecting;
  c.tabs = &tabs;
  c.remote_dirs = &dirs;
  handle_host_requests(c);
  EXPECT_EQ(model.state.status_text, "Finish connecting before deleting a host");
  EXPECT_EQ(model.state.hosts.size(), 5u);

  connecting = false;
  model.pending_delete_host = 2;
  handle_host_requests(c);
  // A single entry shows that the refused pass did not reach the callback.
  EXPECT_EQ(deleted, std::vector<int>{2});
  ASSERT_EQ(model.state.hosts.size(), 4u);
  EXPECT_EQ(model.state.hosts[2].title, "h3");
  EXPECT_EQ(tabs[0]->saved_host, 1);
  EXPECT_TRUE(tabs[0]->reconnect_pending);
  EXPECT_EQ(tabs[1]->saved_host, -1);
  EXPECT_FALSE(tabs[1]->reconnect_pending);
  EXPECT_EQ(tabs[1]->reconnect_attempts, 0);
  EXPECT_EQ(tabs[2]->saved_host, 3);
  // The folder of the deleted host is dropped and "/four" moves from key 4 to key 3. If the keys
  // stayed as they were, a host would be shown with another host's folder.
  EXPECT_EQ(dirs, (std::unordered_map<std::int32_t, std::string>{{1, "/one"}, {3, "/four"}}));
  EXPECT_EQ(model.state.host_menu_host, 3);
  EXPECT_EQ(model.state.status_text, "Host deleted");
}

// The sessions file changed behind the window (another running copy of the
// program removed a host): after the next edit, add or import the rows are the
// file's list again, so the host the person deletes is the one removed, and a
// tab keeps pointing at its host.
TEST_F(HostRequests, RowsFollowASessionsFileChangedBehindTheWindow) {
  using korvel::core::SavedSession;
  // This test installs the program's own callbacks, so requests go through the shared host list to
  // a real sessions file.
  korvel::app::HostCallbackContext context;
  context.hosts = std::make_shared<korvel::app::SharedHostList>();
  context.live = std::make_shared<korvel::app::LiveState>();
  korvel::app::install_host_callbacks(options, context);
  // Id, name and user name are the same word, so a host can be recognised by its name in the file,
  // in the rows and in the shared list.
  const auto host = [](const char* name) {
    SavedSession s;
    s.id = s.name = s.username = name;
    s.host = "127.0.0.1";
    return s;
  };
  const std::string import_path = home.file("other-sessions.json");
  std::string error;
  ASSERT_TRUE(korvel::core::save_saved_sessions(import_path, {host("e")}, error)) << error;

  // Each way of changing the list gets a file of its own, so every round starts from a, b, c, d
  // and not from the result of the round before.
  for (const std::string first : {"edit", "add", "import"}) {
    SCOPED_TRACE(first);
    const std::string path = home.file(first + "-sessions.json");
    ::setenv("KORVEL_SESSIONS", path.c_str(), 1);
    std::vector<SavedSession> file = {host("a"), host("b"), host("c"), host("d")};
    ASSERT_TRUE(korvel::core::save_saved_sessions(path, file, error)) << error;
    // The shared list has to hold the four hosts before the file changes below; otherwise there
    // would be no outdated list to bring up to date.
    korvel::app::reload_saved_sessions(*context.hosts);
    UiShellModel model(state_with(korvel::core::make_session_items(file)));
    std::vector<std::unique_ptr<TerminalTab>> tabs;
    tabs.push_back(make_terminal_tab(24, 80));
    tabs.back()->saved_host = 3;  // d
    HostRequestContext c(model, options);
    c.connect_running = &connecting;
    c.tabs = &tabs;
    c.choose_file = [&](const std::string&, const std::string&) { return import_path; };
    const auto row_of = [&](const std::string& title) {
      for (std::size_t i = 0; i < model.state.hosts.size(); ++i)
        if (model.state.hosts[i].title == title) return static_cast<std::int32_t>(i);
      return -1;
    };
    // Reads the file from disk again, so the comparison doesn't depend on what the window or the
    // shared list believes.
    const auto titles_in_file = [&] {
      std::vector<SavedSession> now;
      std::string load_error;
      EXPECT_TRUE(korvel::core::load_saved_sessions(path, now, load_error)) << load_error;
      std::vector<std::string> names;
      for (const SavedSession& s : now) names.push_back(s.name);
      return names;
    };
    // What a connect of the tab would reach: the shared list at the tab's index.
    const auto host_on_tab = [&] {
      SavedSession s;
      return context.hosts->copy_at(tabs[0]->saved_host, s) ? s.name : std::string("(none)");
    };

    // The file now holds a, c, d while the rows and the shared list still hold a, b, c, d. From
    // here on an index means different hosts: 2 is c in the window and d in the file.
    file.erase(file.begin() + 1);  // b, removed by the other copy
    ASSERT_TRUE(korvel::core::save_saved_sessions(path, file, error)) << error;

    std::vector<std::string> expected = {"a", "c", "d"};
    if (first == "edit") {
      // An edit takes two passes: the first fills the form from the stored host, the second, after
      // the switch below, saves it. Typing the name before the first pass would let the load
      // overwrite it.
      model.begin_edit_host(row_of("a"));
      handle_host_requests(c);  // loads the full form
      model.state.host_form.name = "a2";
      model.submit_host_editor();
      expected[0] = "a2";
    } else if (first == "add") {
      model.begin_new_host();
      model.state.host_form.name = model.state.host_form.host = "e";
      model.submit_host_editor();
      expected.push_back("e");
    } else {
      model.pending_import_sessions = 5;
      expected.push_back("e");
    }
    handle_host_requests(c);
    EXPECT_EQ(titles_in_file(), expected);
    // Nobody deleted b in this window; its row goes because the rows were replaced by the file's
    // list.
    EXPECT_EQ(row_of("b"), -1);
    EXPECT_EQ(host_on_tab(), "d");

    // This is where an outdated index would do harm: c was row 2 in the old list, and row 2 of the
    // file is d. After the rows have followed the file, c is row 1 in both.
    model.pending_delete_host = row_of("c");
    handle_host_requests(c);
    expected.erase(expected.begin() + 1);
    EXPECT_EQ(titles_in_file(), expected);
    EXPECT_EQ(host_on_tab(), "d");
    // The tab began at index 3 and has moved twice, once for b and once for c, so it now stands at
    // 1 and still means d. The shared list is asked above and the rows here, since both must agree
    // on that index.
    EXPECT_EQ(tabs[0]->saved_host, row_of("d"));
  }
}

// A delete or an edit on a list of thousands must not parse the sessions file
// once per step (find the host, change the list, reload, follow the rows): it
// parses only bytes it has not seen, and still follows what another window
// saved meanwhile.
TEST_F(HostRequests, HostChangesParseTheSessionsFileOnlyWhenItChangedBehindTheWindow) {
  using korvel::core::SavedSession;
  korvel::app::HostCallbackContext context;
  context.hosts = std::make_shared<korvel::app::SharedHostList>();
  context.live = std::make_shared<korvel::app::LiveState>();
  korvel::app::install_host_callbacks(options, context);
  const std::string path = home.file("sessions.json");
  ::setenv("KORVEL_SESSIONS", path.c_str(), 1);
  std::vector<SavedSession> file;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    SavedSession s;
    s.id = s.name = s.username = name;
    s.host = "127.0.0.1";
    file.push_back(s);
  }
  std::string error;
  ASSERT_TRUE(korvel::core::save_saved_sessions(path, file, error)) << error;
  // Reads the file once before counting starts, so its present bytes are already known when the
  // first request runs.
  korvel::app::reload_saved_sessions(*context.hosts);
  UiShellModel model(state_with(korvel::core::make_session_items(file)));
  HostRequestContext c(model, options);
  c.connect_running = &connecting;
  const auto titles = [&] {
    std::string t;
    for (const auto& row : model.state.hosts) t += row.title;
    return t;
  };
  // Returns how many parses a request caused, as the difference of a running counter, so parses
  // from the setup don't matter. The request and the pass that carries it out both lie inside the
  // measured span.
  const auto parses_of = [&](const std::function<void()>& request) {
    const std::uint64_t before = korvel::core::sessions_file_parse_count();
    request();
    handle_host_requests(c);
    return korvel::core::sessions_file_parse_count() - before;
  };
  // The row is captured by value because the returned function runs after this call has ended,
  // when a reference to the parameter would dangle. The model outlives it and can be held by
  // reference.
  const auto delete_row = [&](int row) { return [&, row] { model.pending_delete_host = row; }; };
  // The pass that loads the form runs inside the returned function, so its parses count as well:
  // loading and saving together must need none while the file is unchanged.
  const auto edit_row = [&](int row, const char* name) {
    return [&, row, name] {
      model.begin_edit_host(row);
      handle_host_requests(c);  // loads the full form
      model.state.host_form.name = name;
      model.submit_host_editor();
    };
  };

  EXPECT_EQ(parses_of(delete_row(0)), 0u);
  EXPECT_EQ(titles(), "bcdef");
  EXPECT_EQ(parses_of(edit_row(0, "B")), 0u);
  EXPECT_EQ(titles(), "Bcdef");

  // Another window removes c.
  std::vector<SavedSession> other;
  // The test's own load also parses the file, but it stands outside parses_of and isn't counted.
  ASSERT_TRUE(korvel::core::load_saved_sessions(path, other, error)) << error;
  other.erase(other.begin() + 1);
  ASSERT_TRUE(korvel::core::save_saved_sessions(path + ".other", other, error)) << error;
  // The new list is written beside the file and renamed over it, so the path switches to the other
  // window's version in one step.
  ASSERT_EQ(::rename((path + ".other").c_str(), path.c_str()), 0);
  // The rows still read B, c, d, e, f, so row 3 is e, while index 3 of the file is already f. The
  // one parse takes in the changed bytes, and the host is then found in the new list: e goes, f
  // stays.
  EXPECT_EQ(parses_of(delete_row(3)), 1u);  // e
  EXPECT_EQ(titles(), "Bdf");
  // The file was last written by the deletion above, so its bytes are known again and the next
  // edit needs no parse. Row 1 is now d.
  EXPECT_EQ(parses_of(edit_row(1, "D")), 0u);
  EXPECT_EQ(titles(), "BDf");
}

TEST_F(HostRequests, SessionImportOutcomes) {
  UiShellModel model(state_with({}));
  int calls = 0;
  std::string last_path;
  // The callback answers in three ways: -1 with an error text, 0 with a notice, or the number of
  // imported hosts with their rows filled in. The status text is checked for each.
  options.on_import_sessions = [&](int kind, const std::string& path,
                                   std::vector<korvel::core::SessionItem>& rows, std::string& error,
                                   std::string& notice) {
    ++calls;
    last_path = path;
    if (kind == 3) {
      error = "bad file";
      return -1;
    }
    if (kind == 6) {
      notice = "found 2 files";
      return 0;
    }
    rows = {saved_row("x", "10.9.0.3", 22), saved_row("y", "10.9.0.4", 22)};
    return 2;
  };
  HostRequestContext c(model, options);
  c.connect_running = &connecting;
  // An empty path is how a picker reports that it was cancelled.
  c.choose_file = [](const std::string&, const std::string&) { return std::string(); };
  model.pending_import_sessions = 1;  // cancelled picker: nothing at all
  handle_host_requests(c);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(model.state.status_text, "");

  // Kind 0 asks for no file: the picker still returns nothing, yet the import runs, with the ssh
  // config under the home directory as its path.
  model.pending_import_sessions = 0;
  handle_host_requests(c);
  EXPECT_EQ(last_path, home.path() + "/.ssh/config");
  EXPECT_EQ(model.state.hosts.size(), 2u);
  // The selection lands on the last imported row.
  EXPECT_EQ(model.state.selected_host, 1);
  EXPECT_EQ(model.state.status_text, "Imported 2 host(s)");

  // Kind 6 also runs without a chosen file. It imports nothing here, and its notice is shown
  // instead of a count.
  model.pending_import_sessions = 6;
  handle_host_requests(c);
  EXPECT_EQ(model.state.status_text, "found 2 files");

  c.choose_file = [](const std::string&, const std::string&) { return std::string("/x.ini"); };
  model.pending_import_sessions = 3;
  handle_host_requests(c);
  EXPECT_EQ(model.state.status_text, "Import failed: bad file");
}

// With no picker able to run (no zenity on PATH, none injected), each import
// kind that needs a file asks with the window's path field; the path given
// there reaches the import, a cancelled field reaches nothing.
TEST_F(HostRequests, SessionImportWithoutAPickerAsksWithThePathField) {
  // An empty directory becomes the whole PATH, so no picker program can be found. The old value is
  // put back at the end because the environment belongs to the whole process.
  const std::string bin = home.file("bin");
  ::mkdir(bin.c_str(), 0755);
  // getenv returns null when PATH is unset, and a std::string must not be built from null, hence
  // the test before the use.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.c_str(), 1);
  korvel::platform::set_file_picker({});
  UiShellModel model(state_with({}));
  std::vector<std::pair<int, std::string>> imports;
  options.on_import_sessions = [&](int kind, const std::string& path,
                                   std::vector<korvel::core::SessionItem>& rows, std::string&,
                                   std::string&) {
    imports.emplace_back(kind, path);
    // Each kind returns one row with its own title and address. The five imports leave five rows,
    // so returned rows join the list and don't replace it.
    rows = {saved_row("k" + std::to_string(kind), "10.9.1." + std::to_string(kind), 22)};
    return 1;
  };
  HostRequestContext c(model, options);
  c.connect_running = &connecting;
  // The name ends in none of the extensions the titles mention, yet it is accepted for each kind:
  // the path field doesn't filter by extension.
  const std::string file = home.file("export.any");
  qmtest::write_file(file, "x");
  const struct {
    int kind;
    const char* title;
  } kinds[] = {{1, "Choose a PuTTY registry export (.reg)"},
               {2, "Choose an Xshell session (.xsh)"},
               {3, "Choose a SecureCRT session (.ini)"},
               {4, "Choose your MobaXterm.ini"},
               {5, "Choose Quillmere sessions.json"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    imports.clear();
    model.pending_import_sessions = k.kind;
    // This pass only opens the field, starting in the home directory; the import must not have run
    // yet.
    handle_host_requests(c);
    ASSERT_TRUE(model.path_prompt.open);
    EXPECT_EQ(model.path_prompt.title, k.title);
    EXPECT_EQ(model.path_prompt.text, home.path() + "/");
    EXPECT_TRUE(imports.empty());
    // Typed over the start, given with Enter; the import runs in the frame
    // that takes the answer.
    model.path_prompt.text.clear();
    model.path_prompt_insert(file);
    model.submit_path_prompt();
    EXPECT_FALSE(model.path_prompt.open);
    std::string path;
    std::function<void(const std::string&)> chosen;
    // Submitting closes the field and keeps the answer. Taking it yields the path together with
    // the function to call with it, and that call runs the import.
    ASSERT_TRUE(model.take_path_prompt_choice(path, chosen));
    chosen(path);
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0], std::make_pair(k.kind, file));
  }
  EXPECT_EQ(model.state.hosts.size(), 5u);

  // A folder is entered, not imported; Esc gives nothing.
  imports.clear();
  model.pending_import_sessions = 2;
  handle_host_requests(c);
  // "~" stands for the home directory. Submitting a directory keeps the field open, writes the
  // full path with a final slash and lists what is inside, among it the export file written above.
  model.path_prompt.text = "~";
  model.submit_path_prompt();
  EXPECT_TRUE(model.path_prompt.open);
  EXPECT_EQ(model.path_prompt.text, home.path() + "/");
  EXPECT_NE(
      std::find(model.path_prompt.matches.begin(), model.path_prompt.matches.end(), "export.any"),
      model.path_prompt.matches.end());
  // Closing the overlay leaves no answer behind, so the take below returns false and the import
  // isn't reached.
  EXPECT_TRUE(model.close_top_overlay());
  EXPECT_FALSE(model.path_prompt.open);
  std::string path;
  std::function<void(const std::string&)> chosen;
  EXPECT_FALSE(model.take_path_prompt_choice(path, chosen));
  EXPECT_TRUE(imports.empty());
  ::setenv("PATH", old_path.c_str(), 1);
}

// Tab in the path field completes to what the matching names share, in whole
// characters: 报告 and 报名 share 报 and the first byte of their second
// character, and the field must not end in that byte.
TEST_F(HostRequests, PathFieldCompletionStopsAtACharacterBoundary) {
  const std::string dir = home.file("docs");
  ::mkdir(dir.c_str(), 0755);
  // The names in a case part inside a character. In UTF-8, 告 is E5 91 8A and 名 is E5 90 8D, so
  // they share E5; é and è share C3, and 一 and 二 share E4. Comparing bytes alone would leave that
  // first byte at the end of the field. A single match, as in the last case, completes to the
  // whole name.
  const struct {
    std::vector<const char*> names;
    const char* typed;
    const char* completed;
  } cases[] = {
      {{"报告.txt", "报名.txt"}, "", "报"},
      {{"报告.txt", "报名.txt"}, "报", "报"},
      {{"日志-一.log", "日志-二.log"}, "日", "日志-"},
      {{"café.txt", "cafè.txt"}, "c", "caf"},
      {{"only-一.txt"}, "o", "only-一.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.completed);
    // Each case completes in a folder holding just its own names, since other files would change
    // the shared beginning. The first two cases come to the same folder, "报2", which does no harm
    // because their names are the same.
    const std::string sub = dir + "/" + c.completed + std::to_string(c.names.size());
    ::mkdir(sub.c_str(), 0755);
    for (const char* name : c.names) qmtest::write_file(sub + "/" + name, "x");
    UiShellModel model(state_with({}));
    model.open_path_prompt("Pick", sub, nullptr);
    model.path_prompt_insert(c.typed);
    model.path_prompt_complete();
    EXPECT_EQ(model.path_prompt.text, sub + "/" + c.completed);
    // The caret counts bytes, not characters: it must stand at the end of the text, after all
    // three bytes of 报.
    EXPECT_EQ(model.path_prompt.edit.caret,
              static_cast<std::int32_t>(model.path_prompt.text.size()));
  }
}

TEST_F(HostRequests, KeyFileImportsAndTheRevealIsLeftAlone) {
  UiShellModel model(state_with({saved_row("a", "10.9.0.1", 22)}));
  model.begin_edit_host(0);
  model.pending_import_key_for_host = 1;
  HostRequestContext c(model, options);
  // A cancelled key-file dialog says nothing (the imports: key_requests_test).
  korvel::platform::set_file_picker([](const std::string&, const std::string&) { return ""; });
  // The cancelled dialog still uses up the request: the take below returns 0, so the dialog won't
  // come up again in the next frame.
  handle_host_requests(c);
  // The picker is global to the process, so it is cleared again for the tests that follow.
  korvel::platform::set_file_picker({});
  EXPECT_EQ(model.state.host_editor_notice, "");
  EXPECT_EQ(model.take_import_key_for_host(), 0);
  // The reveal belongs to the window's PasswordReveal.
  model.pending_reveal_password = true;
  // The reveal request must still be there after this pass, or the part of the window that handles
  // it would not see it.
  handle_host_requests(c);
  EXPECT_TRUE(model.take_reveal_password());
}

// [SECTION] Latency

TEST_F(HostRequests, LatencyProbesOnlySavedDirectHosts) {
  qmtest::LocalPort listener(true);
  qmtest::LocalPort refusing(false);
  qmtest::LocalPort route_target(true);  // stands in for a jump host and a proxy
  // The demo row has an address in 10.x and isn't saved. The check on the recorded targets below
  // looks for that prefix to show that it was not probed.
  korvel::core::SessionItem demo = saved_row("demo", "10.0.0.1", 22);
  demo.saved = false;
  UiShellModel model(state_with({saved_row("up", "127.0.0.1", listener.port),
                                 saved_row("down", "127.0.0.1", refusing.port),
                                 saved_row("jump", "127.0.0.1", route_target.port, true), demo}));
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  HostLatency latency;
  // Each target is recorded before it is dialled, under a lock because probes run off the test's
  // thread. The ping itself is real, so the sockets above decide the result.
  latency.shared().probe = [&](const std::string& host, std::uint16_t port) {
    {
      std::lock_guard<std::mutex> lock(seen_mutex);
      seen.push_back(host + ":" + std::to_string(port));
    }
    return korvel::ssh::tcp_ping_ms(host, port, 2000);
  };
  // Shortens the wait between rounds to steps of a millisecond.
  latency.shared().pause_step = [] { std::this_thread::sleep_for(1ms); };
  latency.start(model);
  ASSERT_TRUE(qmtest::wait_until(
      [&] {
        copy_ping_texts(model, latency.shared());
        return !model.state.hosts[0].latency.empty() && !model.state.hosts[1].latency.empty();
      },
      30s));
  const std::string up = model.state.hosts[0].latency;
  // A loopback connect can take less than a millisecond, and 0 is shown as "online", so both forms
  // are accepted. The length check makes sure that something stands before " ms".
  EXPECT_TRUE(up == "online" || (up.size() > 3 && up.substr(up.size() - 3) == " ms")) << up;
  EXPECT_EQ(model.state.hosts[1].latency, "—");
  EXPECT_EQ(model.state.hosts[2].latency, "");
  EXPECT_EQ(model.state.hosts[3].latency, "");

  // A manual refresh ends once every probed host has a text again.
  model.state.latency_refreshing = true;
  // The old texts are cleared before the refresh starts. If they stayed, every probed host would
  // still have a text and the refresh would count as finished at once.
  model.clear_host_latency();
  refresh_latency(model, latency.shared());
  ASSERT_TRUE(qmtest::wait_until(
      [&] {
        copy_ping_texts(model, latency.shared());
        return !model.state.latency_refreshing;
      },
      30s));
  EXPECT_EQ(model.state.status_text, "Host latency refreshed");
  // The list of targets is read below without its lock, which requires that probing has ended by
  // then.
  latency.stop();

  for (const std::string& target : seen) EXPECT_NE(target.rfind("10.", 0), 0u) << target;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "127.0.0.1:" + std::to_string(route_target.port)),
            0);
  // A listening socket polls readable when a connection waits to be accepted. Asking it directly,
  // with no waiting time, also catches a connection that didn't go through the recording probe.
  pollfd p{route_target.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the jump/proxy stand-in saw a connection";
}

// The first probe is held open while the host list changes, so the rebuild is certain to fall
// within a running round. That round was started for two hosts and must not bring back its two
// texts.
TEST_F(HostRequests, RebuildDropsTheRoundInFlight) {
  UiShellModel model(state_with({saved_row("a", "127.0.0.1", 1), saved_row("b", "127.0.0.1", 2)}));
  auto shared = std::make_shared<PingShared>();
  std::promise<void> first_probe_started, release_first;
  std::shared_future<void> released = release_first.get_future().share();
  std::atomic<int> probes{0};
  shared->probe = [&](const std::string&, std::uint16_t) {
    // Only the first probe signals and waits; the later ones return 5 at once. Without the counter
    // the second call would set the promise again, which throws.
    if (probes.fetch_add(1) == 0) {
      first_probe_started.set_value();
      released.wait();
    }
    return 5;
  };
  shared->pause_step = [] { std::this_thread::sleep_for(1ms); };
  // The targets are filled before the worker starts, so its first round has something to probe.
  rebuild_ping_targets(model, *shared);
  std::thread worker([shared] { ping_worker(shared); });
  first_probe_started.get_future().wait();
  model.remove_host_row(0);  // the host list changed during the round
  rebuild_ping_targets(model, *shared);
  release_first.set_value();
  {
    // The worker is running again and may write texts at this moment, so their size is read under
    // the lock.
    std::lock_guard<std::mutex> lock(shared->mutex);
    ASSERT_EQ(shared->texts.size(), 1u);
  }
  ASSERT_TRUE(qmtest::wait_until(
      [&] {
        copy_ping_texts(model, *shared);
        return !model.state.hosts[0].latency.empty();
      },
      30s));
  EXPECT_EQ(model.state.hosts[0].latency, "5 ms");
  // The worker runs until this flag is set, so it has to be set before the join, which would
  // otherwise wait forever.
  shared->stop = true;
  worker.join();
}

TEST_F(HostRequests, ChangedRowsMoveTheProbeTargets) {
  UiShellModel model(
      state_with({saved_row("a", "127.0.0.1", 2000), saved_row("b", "10.9.0.2", 22)}));
  PingShared shared;
  rebuild_ping_targets(model, shared);
  // No worker runs in this test. The texts are written by hand, as a finished round would leave
  // them.
  shared.texts = {"3 ms", "4 ms"};
  copy_ping_texts(model, shared);
  EXPECT_EQ(model.state.hosts[0].latency, "3 ms");
  // An edited port: the row is rebuilt and the target follows before any text is copied.
  korvel::core::SessionItem edited = saved_row("a", "127.0.0.1", 2001);
  model.replace_host(0, edited);
  // The copy compares the rows with the targets first. Copying by index alone would show "3 ms",
  // measured on port 2000, for a row that now means port 2001. Both texts are dropped, that of the
  // unchanged host too.
  copy_ping_texts(model, shared);
  ASSERT_EQ(shared.targets.size(), 2u);
  EXPECT_EQ(shared.targets[0].port, 2001);
  EXPECT_EQ(shared.texts, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(model.state.hosts[0].latency, "");
  // A replaced list (a reload) too.
  model.set_hosts({saved_row("c", "127.0.0.1", 2002)});
  copy_ping_texts(model, shared);
  ASSERT_EQ(shared.targets.size(), 1u);
  EXPECT_EQ(shared.targets[0].port, 2002);
}

// An SMB host is saved as "server/share": its probe goes to the server. A VNC
// server is never probed (a VNC server counts a probe as a failed login).
TEST_F(HostRequests, ProbeTargetsFollowTheProtocol) {
  // The share is cut off at the first separator, slash or backslash: "files\docs\2024" gives
  // "files".
  std::vector<korvel::core::SessionItem> rows = {
      saved_row("a", "127.0.0.1/pub", 445), saved_row("b", "files\\docs\\2024", 445),
      saved_row("c", "127.0.0.1", 22), saved_row("d", "127.0.0.1", 5901)};
  rows[0].protocol = rows[1].protocol = "smb";
  rows[3].protocol = "vnc";
  UiShellModel model(state_with(rows));
  PingShared shared;
  rebuild_ping_targets(model, shared);
  ASSERT_EQ(shared.targets.size(), 4u);
  EXPECT_EQ(shared.targets[0].host, "127.0.0.1");
  EXPECT_EQ(shared.targets[0].port, 445);
  EXPECT_EQ(shared.targets[1].host, "files");
  EXPECT_EQ(shared.targets[2].host, "127.0.0.1");
  // The VNC row keeps its slot with an empty host instead of being left out, so target 3 still
  // belongs to row 3.
  EXPECT_EQ(shared.targets[3].host, "");
  // The rows are unchanged, so the next copy keeps the targets.
  copy_ping_texts(model, shared);
  // The generation was raised by the first rebuild; still being 1 shows that the copy didn't
  // rebuild again. Comparing a saved "server/share" with the shortened target host would see a
  // change in each copy and start over each time.
  EXPECT_EQ(shared.generation, 1u);
}

// With nothing to probe, no text would arrive to end the refresh, so the request itself clears the
// refreshing flag and doesn't wake the probing.
TEST_F(HostRequests, RefreshWithoutHosts) {
  UiShellModel model(state_with({}));
  PingShared shared;
  model.pending_refresh_latency = true;
  model.state.latency_refreshing = true;
  HostRequestContext c(model, options);
  c.connect_running = &connecting;
  c.ping = &shared;
  handle_host_requests(c);
  EXPECT_FALSE(model.state.latency_refreshing);
  EXPECT_FALSE(shared.refresh_now.load());
  EXPECT_EQ(model.state.status_text, "No hosts to refresh");
  EXPECT_EQ(latency_text(0), "online");
  EXPECT_EQ(latency_text(12), "12 ms");
  EXPECT_EQ(latency_text(-1), "—");
}

// [SECTION] known_hosts removal

std::string run(const std::vector<std::string>& command) {
  std::string out;
  korvel::native::run_and_capture_output(command, out);
  return out;
}

// Makes a key pair with no passphrase and an empty comment and returns the public line without
// trailing blanks. The key is then the last word of a line, which remaining_keys depends on.
std::string public_key(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path});
  std::string key = qmtest::read_file(path + ".pub");
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  return key;
}

// The key blobs of the entry lines of a file, in order.
std::multiset<std::string> remaining_keys(const std::string& text) {
  // A multiset counts repeated keys but ignores the order of lines, so two files compare equal
  // when they keep the same keys.
  std::multiset<std::string> keys;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    // Taking the last word works for plain, hashed and marked lines alike: a leading "@revoked"
    // shifts the other words but not the key.
    if (w.size() >= 2) keys.insert(w[w.size() - 1]);
  }
  return keys;
}

TEST_F(HostRequests, KnownHostsRemovalMatchesSshKeygen) {
  const std::string dir = home.path();
  std::vector<std::string> k;
  for (int i = 0; i < 9; ++i) k.push_back(public_key(dir, "k" + std::to_string(i)));
  // One hashed entry, made by ssh-keygen itself.
  qmtest::write_file(dir + "/hashed", "hashed.example " + k[6] + "\n");
  run({"ssh-keygen", "-H", "-f", dir + "/hashed"});
  const std::string hashed_line = qmtest::read_file(dir + "/hashed");
  // A hashed entry begins with "|1|"; without it the file below would lack the hashed case.
  ASSERT_EQ(hashed_line.rfind("|1|", 0), 0u) << hashed_line;

  // Each line stands for a form the removal must tell apart: a comment, a plain name, a name with
  // port, a list of names, CRLF endings, the two markers, a hashed name and a last line without
  // newline.
  const std::string text =
      "# comment\n"
      "plain.example " +
      k[0] +
      "\n"
      "[plain.example]:2222 " +
      k[1] +
      "\r\n"
      "alias.example,plain.example " +
      k[2] +
      "\n"
      "other.example " +
      k[3] +
      "\r\n"
      "@revoked plain.example " +
      k[4] +
      "\n"
      "@cert-authority plain.example " +
      k[5] + "\n" + hashed_line +
      "\n"
      "last.example " +
      k[7];  // no final newline
  const std::vector<std::string> hosts = {"plain.example", "[plain.example]:2222",
                                          "alias.example", "hashed.example",
                                          "last.example",  "absent.example"};
  for (const std::string& host : hosts) {
    const std::string ours = dir + "/ours", theirs = dir + "/theirs";
    // Both copies are written anew for each host, so one removal doesn't affect the next.
    qmtest::write_file(ours, text);
    qmtest::write_file(theirs, text);
    ::chmod(ours.c_str(), 0600);
    run({"ssh-keygen", "-R", host, "-f", theirs});
    const std::int32_t removed = remove_known_host_entries(ours, host);
    const std::string after = qmtest::read_file(ours);
    EXPECT_EQ(remaining_keys(after), remaining_keys(qmtest::read_file(theirs))) << host;
    EXPECT_EQ(qmtest::file_mode(ours), 0600) << host;
    // For plain.example two lines go: its own and the one it shares with alias.example. The lines
    // marked @revoked and @cert-authority stay, and so does the entry for port 2222, which is a
    // different name.
    EXPECT_EQ(removed, host == "plain.example" ? 2 : host == "absent.example" ? 0 : 1) << host;
    if (host != "other.example") {
      // A line that isn't removed keeps its CRLF ending. remaining_keys strips the \r, so the
      // comparison above would not notice a change.
      EXPECT_NE(after.find(k[3] + "\r\n"), std::string::npos) << host;
    }
  }
}

TEST_F(HostRequests, KnownHostsLineRules) {
  std::int32_t removed = 0;
  EXPECT_EQ(remove_known_host_lines("a k1\r\nb k2\r\n", "a", removed), "b k2\r\n");
  EXPECT_EQ(removed, 1);
  // Nothing matches, yet the last line gains its missing newline, so an entry appended later
  // starts on a line of its own.
  EXPECT_EQ(remove_known_host_lines("b k2", "a", removed), "b k2\n");
  // Blank lines and comments stay, and so does the bare "a": a name without a key isn't an entry.
  EXPECT_EQ(remove_known_host_lines("\n\n# a k\na\n", "a", removed), "\n\n# a k\na\n");
  // The count was 1 after the first call, so each call sets it afresh and doesn't add to it.
  EXPECT_EQ(removed, 0);
  // A missing file isn't an error; there is just nothing to remove.
  EXPECT_EQ(remove_known_host_entries(home.file("missing"), "a"), 0);
}

// The page folds every hashed entry, of any number of hosts, into one
// "(hashed)" row. A removal request for that row names no host: it must leave
// every hashed entry in the file (removing them dropped the keys of hosts the
// user never chose), while a named host still takes its own hashed entry.
TEST_F(HostRequests, TheHashedRowRemovesNoHashedEntry) {
  const std::string path = home.file("known_hosts");
  ::setenv("KORVEL_KNOWN_HOSTS", path.c_str(), 1);
  const std::string words = public_key(home.path(), "k");
  std::string text = "plain.example " + words + "\n";
  for (const char* host : {"one.example", "two.example"})
    text += std::string(host) + " " + words + "\n";
  qmtest::write_file(path, text);
  run({"ssh-keygen", "-H", "-f", path});  // hashes every line
  ::unlink((path + ".old").c_str());
  const std::string hashed = qmtest::read_file(path);
  // A hashed entry has the form |1|salt|hash, with three bars, and base64 contains none, so nine
  // bars mean that all three lines are hashed.
  ASSERT_EQ(std::count(hashed.begin(), hashed.end(), '|'), 9) << hashed;

  UiShellModel model(state_with({}));
  model.state.known_hosts = {{"(hashed)", "ssh-ed25519"}};
  model.pending_remove_known_host = "(hashed)";
  HostRequestContext c(model, options);
  c.connect_running = &connecting;
  handle_host_requests(c);
  // The whole file is compared, so even a rewrite that changed only the spacing would show.
  EXPECT_EQ(qmtest::read_file(path), hashed);
  EXPECT_EQ(model.state.status_text, "Removed 0 entries for (hashed)");

  EXPECT_EQ(remove_known_host_entries(path, "two.example"), 1);
  const std::string after = qmtest::read_file(path);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2);
  std::int32_t removed = 0;
  // Hashed names can't be read back, so the two remaining hosts are shown to be present by
  // removing them from the text in memory and looking at the count. The file itself isn't touched.
  remove_known_host_lines(after, "one.example", removed);
  EXPECT_EQ(removed, 1);
  remove_known_host_lines(after, "plain.example", removed);
  EXPECT_EQ(removed, 1);
}

// A known_hosts kept as a link (into a dotfiles folder) stays a link: the
// removal is written to its target, with the target's mode.
TEST_F(HostRequests, KnownHostsRemovalWritesThroughALink) {
  const std::string target = home.file("dotfiles_known_hosts");
  const std::string link = home.file("known_hosts_link");
  qmtest::write_file(target, "a ssh-ed25519 K1\nb ssh-rsa K2\n");
  ::chmod(target.c_str(), 0600);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(remove_known_host_entries(link, "a"), 1);
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and report a regular file. Renaming
  // a new file over the path would have replaced the link.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(qmtest::read_file(target), "b ssh-rsa K2\n");
  EXPECT_EQ(qmtest::file_mode(target), 0600);
}

// A reload keeps the selection on the host that was selected, wherever the new
// list puts it, and drops it when that host is gone: neither a removed row
// above it nor a shorter file lights up a row nobody chose.
TEST_F(HostRequests, KnownHostsReloadKeepsTheSelectionOnItsHost) {
  const std::string path = home.file("known_hosts");
  ::setenv("KORVEL_KNOWN_HOSTS", path.c_str(), 1);
  const std::string three = "a ssh-ed25519 K1\nb ssh-rsa K2\nc ssh-ed25519 K3\n";
  // The last three numbers are the row selected before the request, the number of rows expected
  // after it and the row expected to be selected then, with -1 for none.
  struct Case {
    const char* what;
    std::string file;
    std::string remove;  // empty: the Import button
    std::int32_t selected, rows, after;
  };
  const Case cases[] = {
      {"import, shorter file", "a ssh-ed25519 K1\n", "", 2, 1, -1},
      {"import, row still there", "a ssh-ed25519 K1\nb ssh-rsa K2\n", "", 1, 2, 1},
      {"import, the selected host moved up", "c ssh-ed25519 K3\na ssh-ed25519 K1\n", "", 2, 2, 0},
      {"remove the selected row", three, "b", 1, 2, -1},
      {"remove the last row", three, "c", 2, 2, -1},
      {"remove a row above the selection", three, "a", 1, 2, 0},
      {"remove a row below the selection", three, "c", 1, 2, 1},
      {"nothing removed", three, "z", 2, 3, 2},
  };
  for (const Case& k : cases) {
    qmtest::write_file(path, k.file);
    UiShellModel model(state_with({}));
    // The page shows a, b, c in each case, whatever the file holds, as if it had been loaded
    // before the file changed. With c selected and a new file that lists c first, the selection
    // has to go from 2 to 0.
    model.state.known_hosts = {{"a", ""}, {"b", ""}, {"c", ""}};
    model.state.known_host_selected = k.selected;
    if (k.remove.empty()) model.pending_import_known_hosts = true;
    else model.pending_remove_known_host = k.remove;
    HostRequestContext c(model, options);
    c.connect_running = &connecting;
    handle_host_requests(c);
    EXPECT_EQ(static_cast<std::int32_t>(model.state.known_hosts.size()), k.rows) << k.what;
    EXPECT_EQ(model.state.known_host_selected, k.after) << k.what;
  }
}

// A removal reads the whole file and writes it back, so a line appended between the two steps
// would be lost. Both sides have to hold known_hosts_mutex for their whole step; the appender
// takes it here, and the removal must take it by itself.
TEST_F(HostRequests, KnownHostsRemovalKeepsConcurrentAppends) {
  const std::string path = home.file("known_hosts");
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "h" + std::to_string(i) + " ssh-ed25519 AAAA" + std::to_string(i) + "\n";
  qmtest::write_file(path, text);
  std::atomic<bool> done{false};
  std::thread appender([&] {
    for (int i = 0; i < 100; ++i) {
      std::lock_guard<std::mutex> lock(korvel::ssh::known_hosts_mutex);
      FILE* f = std::fopen(path.c_str(), "a");
      ASSERT_NE(f, nullptr);
      std::fprintf(f, "new%d ssh-ed25519 BBBB%d\n", i, i);
      std::fclose(f);
    }
    done = true;
  });
  for (int i = 0; i < 200; ++i) remove_known_host_entries(path, "h" + std::to_string(i));
  // The file is read after both sides are done, so a missing line is a lost one and not one still
  // to come.
  appender.join();
  const std::string after = qmtest::read_file(path);
  // The blank after the number ends the name; without it "new1" would also be found in "new10".
  // The check for "h1 " below uses it in the same way.
  for (int i = 0; i < 100; ++i)
    EXPECT_NE(after.find("new" + std::to_string(i) + " "), std::string::npos) << i;
  EXPECT_EQ(after.find("h1 "), std::string::npos);
}

}  // namespace
