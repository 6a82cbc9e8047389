// The list pages' requests in the frame loop's terms: the cleaner of text
// typed into a shell, "Run"/"Run again" into the active tab (recorded by a
// transport of the test's own), Run on host after the new tab connects,
// snippet saves and the forward rule requests with their callbacks.

#include "ui/shell/requests/list_requests.h"

#include "app/core/snippets.h"
#include "app/core/ui_language.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace korvel::ui;
using korvel::terminal::TerminalTransport;
using korvel::terminal::TransportKind;
using korvel::terminal::TransportState;

TEST(CleanTypedText, DropsControlsAndInvalidUtf8AndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"ls -la", "ls -la"},
      {"printf 'a\tb'", "printf 'a\tb'"},  // TAB stays
      {"echo a\r\necho b\n", "echo a\necho b\n"},  // CR LF -> LF
      {"a\rb", "a\rb"},  // a lone CR stays
      {"\x1b]0;pwned\x07ok", "]0;pwnedok"},  // OSC: ESC and BEL go
      {"\x1b[2Jclear", "[2Jclear"},  // CSI
      {"del\x7f", "del"},
      {"x\xc2\x9b"
       "31m",
       "x31m"},  // C1 CSI (U+009B)
      {"\xc3\xa9t\xc3\xa9 \xe4\xb8\xad", "\xc3\xa9t\xc3\xa9 \xe4\xb8\xad"},
      {"bad\xff\xc3", "bad"},  // invalid bytes and a cut sequence
      {"\xc0\xaf", ""},  // overlong "/"
      {"\xed\xa0\x80", ""},  // surrogate
      {std::string("nul\0x", 5), "nulx"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_typed_text(c.in), c.out) << c.in;
}

// A transport that keeps what was written.
class RecordingTransport : public TerminalTransport {
 public:
  TransportKind kind() const override { return TransportKind::LocalShell; }
  bool start(std::string&) override {
    state_ = TransportState::Connected;
    return true;
  }
  bool write(const std::uint8_t* data, std::size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    written_.append(reinterpret_cast<const char*>(data), length);
    return true;
  }
  void resize(int, int) override {}
  void close() override { state_ = TransportState::Closed; }
  TransportState state() const override { return state_; }
  std::string written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::string written_;
  TransportState state_ = TransportState::Idle;
};

class ListRequests : public ::testing::Test {
 protected:
  void SetUp() override { korvel::core::set_ui_language(korvel::core::UiLanguageEnglish); }
  std::shared_ptr<RecordingTransport> connect(TerminalTab& tab) {
    auto t = std::make_shared<RecordingTransport>();
    std::string err;
    EXPECT_TRUE(tab.session.start_transport(t, err)) << err;
    return t;
  }
  void run(std::int32_t active) {
    ListRequestContext ctx{model, options, tabs, active, host_run, &job};
    run_list_requests(ctx);
  }
  qmtest::TempHome home;
  UiShellModel model{UiShellState{}};
  UiShellWindowOptions options;
  std::vector<std::unique_ptr<TerminalTab>> tabs;
  PendingHostRun host_run;
  ConnectJob job;  // the window's connect, played by the test
};

TEST_F(ListRequests, RunCommandTypesTheCleanedTextIntoTheActiveConnectedTab) {
  tabs.push_back(make_terminal_tab(24, 80));
  tabs.push_back(make_terminal_tab(24, 80));
  auto first = connect(*tabs[0]);
  auto second = connect(*tabs[1]);
  model.pending_run_command = "printf 'a\tb'\r\nls\x1b[2J";
  run(1);
  EXPECT_EQ(second->written(), "printf 'a\tb'\nls[2J\n");
  EXPECT_EQ(first->written(), "");

  // A disconnected tab gets nothing, and the request is gone.
  tabs[1]->session.disconnect();
  model.pending_run_command = "uptime";
  run(1);
  EXPECT_EQ(second->written(), "printf 'a\tb'\nls[2J\n");
  EXPECT_EQ(model.take_run_command(), "");
}

// "Run on" a host with a connected tab types the script there at once and
// brings that tab to the front. Without one it leaves a connect request; the
// run belongs to the tab the window's connect then takes (here the idle active
// tab) and is typed there once, after that connect has ended connected.
TEST_F(ListRequests, RunOnHostTypesIntoTheHostsConnectedTabOrTheTabItsConnectTook) {
  tabs.push_back(make_terminal_tab(24, 80));
  tabs[0]->saved_host = 3;
  auto old_tab = connect(*tabs[0]);
  tabs.push_back(make_terminal_tab(24, 80));  // idle and active
  model.pending_snippet_run = SnippetRunRequest{3, "whoami"};
  model.pending_snippet_run_set = true;
  run(1);
  EXPECT_EQ(old_tab->written(), "whoami\n");
  EXPECT_EQ(model.take_focus_tab(), tabs[0]->id);
  EXPECT_EQ(model.take_connect_host(), -1);
  EXPECT_FALSE(host_run.active);

  tabs[0]->session.disconnect();  // no connected tab of the host is left
  model.pending_snippet_run = SnippetRunRequest{3, "id"};
  model.pending_snippet_run_set = true;
  run(1);
  EXPECT_EQ(model.take_connect_host(), 3);
  EXPECT_FALSE(model.take_connect_reuse_tab());
  job.tab = tabs[1].get();  // the window connects the idle tab
  job.host_index = 3;
  job.running = true;
  run(1);
  EXPECT_TRUE(host_run.active);
  auto fresh = connect(*tabs[1]);
  run(1);  // connected, but the window has not taken the result yet
  EXPECT_EQ(fresh->written(), "");
  job.running = false;
  job.tab = nullptr;
  run(1);
  EXPECT_EQ(fresh->written(), "id\n");
  EXPECT_EQ(old_tab->written(), "whoami\n");
  EXPECT_FALSE(host_run.active);

  // While a connect runs the request is refused aloud; a request whose
  // connect never started (nothing took it) runs nowhere later.
  job.running = true;
  model.pending_snippet_run = SnippetRunRequest{3, "uptime"};
  model.pending_snippet_run_set = true;
  run(1);
  EXPECT_EQ(model.state.status_text, "A connection is already in progress");
  EXPECT_FALSE(host_run.active);
  job.running = false;
  model.pending_snippet_run = SnippetRunRequest{3, "uptime"};
  model.pending_snippet_run_set = true;
  run(1);
  EXPECT_EQ(model.take_connect_host(), 3);
  run(1);
  EXPECT_FALSE(host_run.active);
  EXPECT_EQ(fresh->written(), "id\n");
}

TEST_F(ListRequests, SnippetSaveAppendsWritesAndReports) {
  setenv("KORVEL_SNIPPETS", home.file("snippets.json").c_str(), 1);
  model.pending_save_snippet = true;
  model.pending_snippet_command = "df -h";
  run(-1);
  ASSERT_EQ(model.state.snippets.size(), 1u);
  EXPECT_EQ(model.state.snippets[0].title, "df -h");
  EXPECT_EQ(model.state.status_text, "Snippet saved");
  std::vector<korvel::core::ListItem> stored;
  std::string error;
  ASSERT_TRUE(korvel::core::load_snippets(stored, error)) << error;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].detail, "df -h");

  // Bytes that are no UTF-8 (a paste from a Latin-1 clipboard) become U+FFFD:
  // kept, the row could never be written and every later save would fail.
  model.pending_save_snippet = true;
  model.pending_snippet_label = "caf\xe9 \xe4\xb8\xad";
  model.pending_snippet_command = "echo caf\xe9\xff";
  run(-1);
  ASSERT_EQ(model.state.snippets.size(), 2u);
  EXPECT_EQ(model.state.snippets[1].title, "caf\xef\xbf\xbd \xe4\xb8\xad");
  EXPECT_EQ(model.state.snippets[1].detail, "echo caf\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(model.state.status_text, "Snippet saved");
  model.pending_save_snippet = true;
  model.pending_snippet_command = "uptime";
  run(-1);
  EXPECT_EQ(model.state.status_text, "Snippet saved");
  ASSERT_TRUE(korvel::core::load_snippets(stored, error)) << error;
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1].detail, "echo caf\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(stored[2].detail, "uptime");

  // A failed write keeps the row and says so.
  setenv("KORVEL_SNIPPETS", home.file("missing/snippets.json").c_str(), 1);
  model.pending_save_snippet = true;
  model.pending_snippet_label = "disk";
  model.pending_snippet_command = "du -sh";
  run(-1);
  EXPECT_EQ(model.state.snippets.size(), 4u);
  EXPECT_EQ(model.state.status_text, "Snippet save failed");
  unsetenv("KORVEL_SNIPPETS");
}

TEST_F(ListRequests, SnippetSaveKeepsWhatAnotherWindowSavedMeanwhile) {
  const std::string path = home.file("snippets.json");
  setenv("KORVEL_SNIPPETS", path.c_str(), 1);
  // Both windows started on one stored snippet; the other one has added one
  // since, and this one shows a row twice (two stored records alike).
  model.state.snippets = {{"disk", "df -h"}, {"disk", "df -h"}};
  std::vector<korvel::core::ListItem> other = {
      {"disk", "df -h"}, {"disk", "df -h"}, {"mem", "free -m"}};
  ASSERT_TRUE(korvel::core::save_snippets(other));
  model.pending_save_snippet = true;
  model.pending_snippet_label = "up";
  model.pending_snippet_command = "uptime";
  run(-1);
  EXPECT_EQ(model.state.status_text, "Snippet saved");
  std::vector<korvel::core::ListItem> stored;
  std::string error;
  ASSERT_TRUE(korvel::core::load_snippets(stored, error)) << error;
  std::vector<std::string> commands;
  for (const auto& row : stored) commands.push_back(row.detail);
  EXPECT_EQ(commands, (std::vector<std::string>{"df -h", "df -h", "free -m", "uptime"}));
  ASSERT_EQ(model.state.snippets.size(), 4u);
  EXPECT_EQ(model.state.snippets[2].title, "mem");

  // A file that does not read as snippets adds nothing (it is kept aside by the save).
  korvel::core::ListItem kept = model.state.snippets[0];
  qmtest::write_file(path, "[{,]");
  std::vector<korvel::core::ListItem> rows = {kept};
  EXPECT_EQ(korvel::core::add_stored_snippet_rows(rows), 0u);
  EXPECT_EQ(rows.size(), 1u);
  unsetenv("KORVEL_SNIPPETS");
}

TEST_F(ListRequests, ForwardAddAndToggle) {
  std::vector<std::string> calls;
  options.on_add_forward = [&](int kind, int lp, const std::string& host, int rp) {
    calls.push_back(std::to_string(kind) + " " + std::to_string(lp) + " " + host + " " +
                    std::to_string(rp));
  };
  bool succeed = true;
  options.on_toggle_forward = [&](int rule, bool& now_active, std::string& error) {
    calls.push_back("toggle " + std::to_string(rule));
    now_active = true;
    error = "port 0";
    return succeed;
  };
  model.pending_forward_rule = ForwardRuleRequest{7, 1080, "", 0};
  model.pending_add_forward_rule = true;
  run(-1);
  ASSERT_EQ(model.state.forward_rows.size(), 1u);
  EXPECT_EQ(model.state.forward_rows[0].text, "1080 (SOCKS5)");
  EXPECT_EQ(model.state.forward_rows[0].kind, korvel::core::ForwardKind::Dynamic);
  EXPECT_FALSE(model.state.forward_rows[0].active);
  EXPECT_EQ(model.state.status_text, "Port-forward rule added");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "7 1080  0");  // the kind as asked, not folded

  model.pending_toggle_forward_rule = 0;
  run(-1);
  EXPECT_TRUE(model.state.forward_rows[0].active);

  // A rule whose session died shows as stopped, and says why; indices beyond
  // the rows are ignored.
  std::vector<int> lost;
  options.on_take_lost_forwards = [&] { return std::exchange(lost, {}); };
  run(-1);
  EXPECT_TRUE(model.state.forward_rows[0].active);
  lost = {0, 9};
  run(-1);
  EXPECT_FALSE(model.state.forward_rows[0].active);
  EXPECT_EQ(model.state.status_text, "Port forward failed: SSH session lost");

  succeed = false;
  model.pending_toggle_forward_rule = 5;  // beyond the rows: called, nothing changes
  run(-1);
  EXPECT_EQ(calls.back(), "toggle 5");
  EXPECT_EQ(model.state.status_text, "Port forward failed: port 0");
  model.pending_toggle_forward_rule = -1;
  const std::size_t before = calls.size();
  run(-1);
  EXPECT_EQ(calls.size(), before);
}

TEST_F(ListRequests, LogRowOfAClosedTabSaysSo) {
  tabs.push_back(make_terminal_tab(24, 80));
  model.pending_focus_log_tab = tabs[0].get();
  run(0);
  EXPECT_EQ(model.take_focus_tab(), tabs[0]->id);
  int gone = 0;
  model.pending_focus_log_tab = &gone;
  run(0);
  EXPECT_EQ(model.take_focus_tab(), 0u);
  EXPECT_EQ(model.state.status_text, "That session is closed");
}

}  // namespace

namespace {

SDL_Keysym keysym(SDL_Keycode code, Uint16 mod = KMOD_NONE) {
  SDL_Keysym k{};
  k.sym = code;
  k.mod = mod;
  return k;
}

TEST(ListKeyboard, SheetsAndTheSearchFieldOwnTheKeyboardOnlyOnTheirPage) {
  UiShellModel model{UiShellState{}};
  UiShellState& s = model.state;
  EXPECT_FALSE(route_list_text(model, "x"));  // nothing open

  s.page = UiPage::Snippets;
  model.begin_new_snippet();
  EXPECT_TRUE(route_list_text(model,
                              "a\tb\x1b"
                              "c"));  // the label drops bytes below 32
  EXPECT_EQ(s.snippet_label, "abc");
  EXPECT_TRUE(route_list_key(model, keysym(SDLK_TAB)));
  EXPECT_TRUE(route_list_text(model, "ls\n\xc3\xa9"));  // the script keeps everything
  EXPECT_TRUE(route_list_key(model, keysym(SDLK_BACKSPACE)));  // one code point
  EXPECT_EQ(s.snippet_script, "ls\n");
  s.snippet_pack_menu_open = true;  // an inline popup of the page: the sheet lets go
  EXPECT_FALSE(route_list_text(model, "x"));
  s.snippet_pack_menu_open = false;
  s.known_host_menu_open = true;  // one left open on another page does not
  EXPECT_TRUE(route_list_text(model, "x"));
  EXPECT_TRUE(route_list_key(model, keysym(SDLK_BACKSPACE)));
  EXPECT_EQ(s.snippet_script, "ls\n");
  s.known_host_menu_open = false;
  EXPECT_TRUE(route_list_key(model, keysym(SDLK_ESCAPE)));
  EXPECT_FALSE(s.snippet_sheet_open);

  s.page = UiPage::PortForwarding;
  model.open_forward_dialog(0);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(route_list_key(model, keysym(SDLK_BACKSPACE)));
  EXPECT_TRUE(route_list_text(model, "80 80"));  // the space is dropped
  EXPECT_EQ(s.forward_draft_local_port, "8080");
  EXPECT_TRUE(route_list_text(model, "a"));  // letters are refused
  EXPECT_TRUE(route_list_text(model, "1"));
  EXPECT_TRUE(route_list_text(model, "2"));  // a sixth digit is refused
  EXPECT_EQ(s.forward_draft_local_port, "80801");
  EXPECT_TRUE(route_list_key(model, keysym(SDLK_TAB)));
  EXPECT_EQ(s.forward_focus, 1);
  s.forward_draft_kind = 2;  // dynamic: Tab stays on the local port
  EXPECT_TRUE(route_list_key(model, keysym(SDLK_TAB)));
  EXPECT_EQ(s.forward_focus, 0);
  EXPECT_TRUE(route_list_key(model, keysym(SDLK_RETURN)));  // 80801 is no port
  EXPECT_TRUE(s.forward_dialog_open);
  EXPECT_FALSE(s.forward_notice.empty());
  EXPECT_TRUE(route_list_key(model, keysym(SDLK_BACKSPACE)));
  EXPECT_TRUE(route_list_key(model, keysym(SDLK_RETURN)));
  EXPECT_FALSE(s.forward_dialog_open);
  ForwardRuleRequest rule;
  EXPECT_TRUE(model.take_add_forward_rule(rule));
  EXPECT_EQ(rule.local_port, 8080);

  s.page = UiPage::KnownHosts;
  s.known_host_search_focused = true;
  EXPECT_TRUE(route_list_text(model, "GIT"));
  EXPECT_TRUE(route_list_key(model, keysym(SDLK_BACKSPACE)));
  EXPECT_EQ(s.known_host_query, "GI");
  EXPECT_TRUE(route_list_key(model, keysym(SDLK_ESCAPE)));
  EXPECT_EQ(s.known_host_query, "");
  EXPECT_FALSE(s.known_host_search_focused);
  EXPECT_FALSE(route_list_key(model, keysym(SDLK_ESCAPE)));
}

}  // namespace
