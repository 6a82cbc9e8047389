// Updates and the account in the real window (this process, its own Xvfb,
// llvmpipe) against the scripted account service on loopback: check,
// download, verification and the folder-only opener; a bad digest and a
// not-newer check in between; no service; quitting mid-download; sign in by
// typing, sync (a tab whose host was removed elsewhere stops reconnecting, and
// the folders remembered per host follow their hosts' new rows; a result that
// waited for the host editor also waits for the connect its Save starts),
// sign out, the two-step delete, the privacy page; and the sheets drawn in
// light and dark, English and Chinese (PNG files when QM_SCREENSHOT_DIR is set).

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account/account_api.h"
#include "account/account_worker.h"
#include "account/http_client.h"
#include "app/core/host_rows.h"
#include "app/core/saved_session.h"
#include "app/core/sessions_file.h"
#include "app/core/settings_store.h"
#include "app/core/ui_language.h"
#include "tests/account/account_test_util.h"
#include "tests/support/account_service.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/ui/shell/window_events.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_tab.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_palette.h"

namespace {

using namespace korvel::ui;
namespace fs = std::filesystem;

using qmtest::sha256_hex;

bool download_ended(const UiShellModel& m) {
  return !m.state.update_downloading && !m.state.update_download_status.empty();
}

// One step of a window script: taken in the first frame in which `ready`
// holds; `act` may change the model and queue input events.
struct Step {
  std::function<bool(const UiShellModel&)> ready;
  std::function<void()> act;
};

class AccountUpdateWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    qmtest::clear_proxy_variables();
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    use_dark_palette(false);
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    service = std::make_unique<qmtest::AccountService>();
    ASSERT_TRUE(service->ok) << service->error;
    korvel::account::HttpSettings http;
    http.ca_file = service->ca_file;
    http.connect_timeout_ms = 5000;
    http.stall_seconds = 5;
    korvel::account::set_http_settings(http);
    // A fake opener first on PATH: it records its arguments, one per line.
    fs::create_directories(home.file("bin"));
    opener_log = home.file("opener.log");
    qmtest::write_file(home.file("bin/xdg-open"),
                       "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + opener_log + "'\n");
    fs::permissions(home.file("bin/xdg-open"), fs::perms::owner_all);
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (home.file("bin") + ":" + saved_path).c_str(), 1);
    for (const auto& [var, name] : {std::pair{"KORVEL_SESSIONS", "sessions.json"},
                                    {"KORVEL_SNIPPETS", "snippets.json"},
                                    {"KORVEL_HISTORY", "history.json"},
                                    {"KORVEL_SETTINGS", "settings.conf"}})
      ::setenv(var, home.file(name).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    for (const char* v : {"KORVEL_SYNC_SERVER", "KORVEL_SESSIONS", "KORVEL_SNIPPETS",
                          "KORVEL_HISTORY", "KORVEL_SETTINGS"})
      ::unsetenv(v);
    korvel::account::set_http_settings({});
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    use_dark_palette(false);
  }

  static UiShellState state_with_account_rows() {
    UiShellState s;
    korvel::core::SettingRow server, email, token;
    server.label = "同步服务器";
    email.label = "账号邮箱";
    token.label = korvel::core::kAccountTokenLabel;
    s.settings = {server, email, token};
    return s;
  }

  // Runs the window until every step was taken (then quits), or the frame
  // limit ends it.
  void run(UiShellState state, std::int32_t frame_limit = 6000) {
    options.frame_limit = frame_limit;
    ShellWindowHooks hooks;
    hooks.before_main_view = [&](UiShellModel& m, std::int32_t) { model = &m; };
    hooks.before_requests = [&](UiShellModel&, TerminalWindow& t, std::int32_t) { terminals = &t; };
    hooks.after_events = [&](SDL_Window* w, std::int32_t) {
      window = w;
      if (!queued.empty()) {
        queued.front()();
        queued.pop_front();
        return;
      }
      if (!model) return;
      last_message = model->state.account_sheet_message;
      last_status = model->state.update_download_status;
      if (next < steps.size() && steps[next].ready(*model)) steps[next++].act();
      if (next == steps.size() && queued.empty() && !quit_sent) {
        SDL_Event e{};
        e.type = SDL_QUIT;
        SDL_PushEvent(&e);
        quit_sent = true;
        quit_time = std::chrono::steady_clock::now();
      }
    };
    hooks.before_present = [&](std::int32_t, int w, int h) {
      if (!shot_name.empty() && w == 1280 && h == 800) {
        shots.emplace_back(shot_name, qmtest::read_rgba_top_down(w, h));
        shot_name.clear();
      }
    };
    ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
    EXPECT_EQ(next, steps.size()) << "the script stopped at step " << next
                                  << "; sheet message: " << last_message;
    model = nullptr;
    terminals = nullptr;
  }

  void then(std::function<bool(const UiShellModel&)> ready, std::function<void()> act) {
    steps.push_back({std::move(ready), std::move(act)});
  }
  void click(int x, int y) {
    queued.push_back([=, this] {
      qmtest::push_motion(window, x, y);
      qmtest::push_button(window, true, SDL_BUTTON_LEFT, x, y);
    });
    queued.push_back([=, this] { qmtest::push_button(window, false, SDL_BUTTON_LEFT, x, y); });
    queued.push_back([] {});  // a frame to act on the click
  }
  void type(const std::string& text) {
    queued.push_back([=, this] { qmtest::push_text(window, text.c_str()); });
  }
  void key(SDL_Keycode code) {
    queued.push_back([=, this] { qmtest::push_key(window, code); });
  }
  void shoot(const std::string& name) {
    queued.push_back([=, this] { shot_name = name; });
    queued.push_back([] {});
  }
  void save_shots() {
    const char* dir = std::getenv("QM_SCREENSHOT_DIR");
    for (const auto& [name, pixels] : shots) {
      EXPECT_FALSE(pixels.empty());
      if (!dir) continue;
      std::string error;
      EXPECT_TRUE(
          qmtest::write_png(std::string(dir) + "/" + name + ".png", pixels, 1280, 800, error))
          << error;
    }
  }

  // Feed naming `version` with the package `name` of `content` (digest of
  // `digest_of`).
  void feed(const std::string& version, const std::string& name, const std::string& content,
            const std::string& digest_of) {
    const std::string path = service->add_file(name, content);
    service->set_feed(nlohmann::json{
        {"version", version},
        {"notes", "Faster sync\nSmaller package"},
        {"url", path},
        {"sha256", sha256_hex(digest_of)},
        {"size",
         content.size()}}.dump());
  }
  std::size_t requests_to(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : service->requests())
      if (r.path.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  // The update sheet under a bell at the top right; its primary button.
  void open_update_sheet(UiShellModel& m) {
    m.state.update_sheet_open = true;
    m.state.update_sheet_anchor = {1200, 8, 28, 28};
  }
  static constexpr int kDownloadX = 1228 - 320 + 302 - 12;  // the sheet's right button
  static constexpr int kDownloadY = 44 + 150 - 50 + 17;

  qmtest::TempHome home;
  std::unique_ptr<qmtest::AccountService> service;
  UiShellWindowOptions options;
  std::string opener_log, saved_path;
  SDL_Window* window = nullptr;
  UiShellModel* model = nullptr;
  TerminalWindow* terminals = nullptr;
  std::vector<Step> steps;
  std::size_t next = 0;
  std::deque<std::function<void()>> queued;
  bool quit_sent = false;
  // When the script's last step was taken and the quit went out.
  std::chrono::steady_clock::time_point quit_time;
  std::string shot_name, last_message, last_status;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> shots;
};

TEST_F(AccountUpdateWindow, CheckDownloadVerifyAndOpenOnlyTheFolder) {
  const std::string package(200000, 'q');
  feed("9.1.0", "quillmere-9.1.0.tar.gz", package, package);
  ::setenv("KORVEL_SYNC_SERVER", service->base_url().c_str(), 1);
  const std::string downloads = home.file("Downloads");

  then([](const UiShellModel&) { return true; },
       [this] {
         model->request_update_check();
         open_update_sheet(*model);
       });
  then([](const UiShellModel& m) { return m.state.update_check_state == 3; },
       [this] {
         EXPECT_TRUE(model->state.update_available);
         EXPECT_EQ(model->state.update_version, "9.1.0");
         shoot("update_sheet_available_light_en");
         click(kDownloadX, kDownloadY);
       });
  then(download_ended, [] {});
  run(UiShellState{});
  save_shots();

  EXPECT_EQ(qmtest::read_file(downloads + "/quillmere-9.1.0.tar.gz"), package);
  EXPECT_EQ(qmtest::names_in(downloads), std::vector<std::string>{"quillmere-9.1.0.tar.gz"});
  std::string log;
  ASSERT_TRUE(qmtest::wait_until([&] { return !(log = qmtest::read_file(opener_log)).empty(); },
                                 std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(log, "1\n" + downloads + "\n");  // one argument: the folder
  EXPECT_EQ(requests_to("/api/updates/latest?platform=linux"), 1u);
}

TEST_F(AccountUpdateWindow, FirstCheckAtStartAndAZipPackageIsOnlyShown) {
  const std::string package(3000, 'z');
  feed("9.3.0", "Quillmere-9.3.0.zip", package, package);
  ::setenv("KORVEL_SYNC_SERVER", service->base_url().c_str(), 1);
  ::unsetenv("KORVEL_NO_UPDATE_CHECK");
  // Nobody asks: the check at start finds the update.
  then([](const UiShellModel& m) { return m.state.update_available; },
       [this] {
         EXPECT_EQ(model->state.update_check_state, 3);
         open_update_sheet(*model);
         click(kDownloadX, kDownloadY);
       });
  then(download_ended, [] {});
  run(UiShellState{});
  ::setenv("KORVEL_NO_UPDATE_CHECK", "1", 1);
  EXPECT_EQ(requests_to("/api/updates/latest?platform=linux"), 1u);
  EXPECT_EQ(qmtest::read_file(home.file("Downloads/Quillmere-9.3.0.zip")), package);
  std::string log;
  ASSERT_TRUE(qmtest::wait_until([&] { return !(log = qmtest::read_file(opener_log)).empty(); },
                                 std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(log, "1\n" + home.file("Downloads") + "\n");
  EXPECT_EQ(last_status, "Auto-install failed: App bundle installation is only available on macOS");
}

TEST_F(AccountUpdateWindow, BadDigestLeavesNoFileAndAnOlderCheckBetweenStillVerifies) {
  const std::string package(50000, 'p');
  feed("9.1.0", "bad.deb", package, "something else");
  ::setenv("KORVEL_SYNC_SERVER", service->base_url().c_str(), 1);
  const std::string downloads = home.file("Downloads");
  std::string status_after_bad;

  then([](const UiShellModel&) { return true; },
       [this] {
         model->request_update_check();
         open_update_sheet(*model);
       });
  then([](const UiShellModel& m) { return m.state.update_check_state == 3; },
       [this] { click(kDownloadX, kDownloadY); });
  then(download_ended, [&, this] {
    status_after_bad = model->state.update_download_status;
    EXPECT_TRUE(qmtest::names_in(downloads).empty());
    // The good package, then a check whose feed names an older version.
    feed("9.2.0", "good.deb", package, package);
    model->state.update_check_state = 0;
    model->request_update_check();
  });
  then([](const UiShellModel& m) { return m.state.update_check_state == 3; },
       [&, this] {
         EXPECT_EQ(model->state.update_version, "9.2.0");
         service->set_feed(nlohmann::json{
             {"version", "1.0.0"},
             {"url", "/files/none"},
             {"sha256", std::string(64, '0')},
             {"size", 1}}.dump());
         model->state.update_check_state = 0;
         model->request_update_check();
       });
  then([](const UiShellModel& m) { return m.state.update_check_state == 3; },
       [this] {
         // Not newer: the shown update stays, and the download verifies against it.
         EXPECT_EQ(model->state.update_version, "9.2.0");
         model->set_update_download_status({}, false);
         shoot("update_sheet_ready_light_en");
         click(kDownloadX, kDownloadY);
       });
  then(download_ended, [] {});
  run(UiShellState{});
  EXPECT_EQ(status_after_bad,
            "Download failed: Update package SHA-256 mismatch; installation stopped");
  EXPECT_EQ(qmtest::names_in(downloads), std::vector<std::string>{"good.deb"});
  EXPECT_EQ(qmtest::read_file(downloads + "/good.deb"), package);
}

TEST_F(AccountUpdateWindow, NoServiceFailsTheCheckWithoutARequest) {
  std::string error;
  then([](const UiShellModel&) { return true; }, [this] { model->request_update_check(); });
  then([](const UiShellModel& m) { return m.state.update_check_state == 4; },
       [&, this] { error = model->state.update_check_error; });
  run(UiShellState{});
  EXPECT_EQ(error, korvel::account::kNoServiceMessage);
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(AccountUpdateWindow, QuitMidDownloadEndsPromptlyAndLeavesNothing) {
  const std::string package(100000, 'z');
  feed("9.1.0", "slow.deb", package, package);
  // The package request is held by the service far longer than the test waits.
  service->set_faults(R"([{"path": "/files/slow.deb", "hold": true}])");
  korvel::account::HttpSettings http = korvel::account::http_settings();
  http.stall_seconds = 600;
  korvel::account::set_http_settings(http);
  ::setenv("KORVEL_SYNC_SERVER", service->base_url().c_str(), 1);
  then([](const UiShellModel&) { return true; },
       [this] {
         model->request_update_check();
         open_update_sheet(*model);
       });
  then([](const UiShellModel& m) { return m.state.update_check_state == 3; },
       [this] { click(kDownloadX, kDownloadY); });
  then(
      [this](const UiShellModel& m) {
        return m.state.update_downloading && requests_to("/files/slow.deb") == 1;
      },
      [] {});
  run(UiShellState{});
  // The service holds the request for 20 s from its arrival, just before the
  // quit; a cancelled download does not wait for it. Counted from the quit:
  // the window's start on a loaded machine is no part of it.
  ASSERT_TRUE(quit_sent);
  EXPECT_LT(std::chrono::steady_clock::now() - quit_time, std::chrono::seconds(15));
  service->release();
  EXPECT_TRUE(qmtest::names_in(home.file("Downloads")).empty());
}

// A service that stops answering in the middle of a sync must not keep the
// window on screen, frozen, after the user quit: nobody takes that job's
// result any more.
TEST_F(AccountUpdateWindow, QuitMidSyncEndsPromptly) {
  std::string token, error;
  ASSERT_TRUE(korvel::account::request_account_token(service->base_url(), true, "me@example.org",
                                                     "pw-1", token, error))
      << error;
  UiShellState state = state_with_account_rows();
  state.settings[0].value = service->base_url();
  state.settings[1].value = "me@example.org";
  state.settings[2].value = token;
  // The first fetch is held by the service far longer than the test waits.
  service->set_faults(R"([{"path": "/api/user/sync/sessions", "hold": true}])");
  korvel::account::HttpSettings http = korvel::account::http_settings();
  http.stall_seconds = 600;
  korvel::account::set_http_settings(http);
  service->clear_requests();
  then([](const UiShellModel&) { return true; },
       [this] {
         model->pending_account_action =
             static_cast<std::int32_t>(korvel::account::AccountAction::Sync);
       });
  then(
      [this](const UiShellModel& m) {
        return m.state.account_busy && requests_to("/api/user/sync/sessions") == 1;
      },
      [] {});
  run(std::move(state));
  // The service holds the request for 20 s from its arrival, just before the
  // quit; a cancelled sync does not wait for it (counted from the quit).
  ASSERT_TRUE(quit_sent);
  EXPECT_LT(std::chrono::steady_clock::now() - quit_time, std::chrono::seconds(15));
  service->release();
  EXPECT_EQ(requests_to("/api/user/sync/snippets"), 0u);
}

// The sync engine stops for review when a host is missing only on the
// service (an ambiguous deletion), so the host here goes away the way the
// engine accepts: deleted from the sessions file by another program, while
// another device renamed the other host on the service.
TEST_F(AccountUpdateWindow, SignInSyncSignOutDeleteAndPrivacy) {
  // Two saved hosts; the first tab belongs to beta, the first row.
  std::vector<korvel::core::SavedSession> hosts(2);
  hosts[0].id = "host-b";
  hosts[0].name = "beta";
  hosts[0].host = "127.0.0.1";
  hosts[0].port = 2202;
  hosts[1].id = "host-a";
  hosts[1].name = "alpha";
  hosts[1].host = "127.0.0.1";
  hosts[1].port = 2201;
  std::string error;
  ASSERT_TRUE(korvel::core::save_saved_sessions(home.file("sessions.json"), hosts, error)) << error;
  options.on_reload_sessions = [this] {
    std::vector<korvel::core::SavedSession> saved;
    std::string e;
    korvel::core::load_saved_sessions(home.file("sessions.json"), saved, e);
    auto rows = korvel::core::make_session_items(saved);
    for (auto& r : rows) r.saved = true;
    return rows;
  };
  UiShellState state = state_with_account_rows();
  state.hosts = options.on_reload_sessions();
  state.settings[0].value = service->base_url();
  // Registered beforehand; the window signs in.
  std::string token;
  ASSERT_TRUE(korvel::account::request_account_token(service->base_url(), true, "me@example.org",
                                                     "pw-1", token, error))
      << error;
  service->clear_requests();

  const auto message = [](const char* text) {
    return [text](const UiShellModel& m) { return m.state.account_sheet_message == text; };
  };
  const auto sync_ended = [](const UiShellModel& m) {
    const std::string& text = m.state.account_sheet_message;
    return text.rfind("Synced", 0) == 0 || text.rfind("Sync failed", 0) == 0;
  };
  // The sheet at (730, 136) under an anchor at (1000, 100).
  then([](const UiShellModel&) { return true; },
       [this] {
         model->state.account_sheet_open = true;
         model->state.account_sheet_anchor = {1000, 100, 30, 30};
         model->state.account_sheet_tab = 0;
         type("me@example.org");
         key(SDLK_TAB);
         type("pw-1");
         shoot("account_sheet_signed_out_light_en");
         click(800, 328);  // Sign in
       });
  then(message("Signed in"), [this] {
    EXPECT_EQ(model->account_token().rfind("tok-", 0), 0u);
    EXPECT_EQ(model->account_email(), "me@example.org");
    EXPECT_TRUE(model->state.account_password.empty());
    shoot("account_sheet_signed_in_light_en");
    click(800, 244);  // Sync now: uploads both hosts
  });
  then(sync_ended, [&, this] {
    EXPECT_EQ(model->state.account_sheet_message, "Synced · 2 hosts · backed up");
    // Another device renames alpha on the service...
    std::string body, tag, e;
    std::int64_t at = 0;
    bool missing = false;
    ASSERT_TRUE(korvel::account::fetch_sync_document(service->base_url(), model->account_token(),
                                                     "sessions", body, at, missing, e, &tag))
        << e;
    nlohmann::json doc = nlohmann::json::parse(body);
    for (auto& record : doc)
      if (record["id"] == "host-a") record["name"] = "alpha-2";
    ASSERT_TRUE(korvel::account::upload_sync_document(service->base_url(), model->account_token(),
                                                      "sessions", doc.dump(2) + "\n", at + 60000, e,
                                                      tag))
        << e;
    // ...and another program deletes beta from the sessions file.
    ASSERT_TRUE(korvel::core::save_saved_sessions(home.file("sessions.json"), {hosts[1]}, e)) << e;
    // The first tab belongs to beta and waits to reconnect.
    ASSERT_NE(terminals, nullptr);
    TerminalTab& tab = *terminals->tabs.front();
    tab.saved_host = 0;
    tab.reconnect_pending = true;
    tab.reconnect_attempts = 2;
    tab.reconnect_due_ns = INT64_MAX;
    model->state.snippet_run_host = 1;
    model->state.snippet_run_host_key = host_identity_key(model->state.hosts[1]);
    model->state.selected_host = 1;
    // The folders a later file-transfer connect of each host starts in.
    terminals->remember_dir(0, "/srv/beta");
    terminals->remember_dir(1, "/srv/alpha");
    model->state.account_sheet_message.clear();
    click(800, 244);
  });
  then(sync_ended, [this] {
    EXPECT_EQ(model->state.account_sheet_message, "Synced · 1 hosts · backed up");
    ASSERT_EQ(model->state.hosts.size(), 1u);
    EXPECT_EQ(model->state.hosts[0].id, "host-a");
    EXPECT_EQ(model->state.hosts[0].title, "alpha-2");
    TerminalTab& tab = *terminals->tabs.front();
    EXPECT_EQ(tab.saved_host, -1);
    EXPECT_FALSE(tab.reconnect_pending);
    EXPECT_EQ(tab.reconnect_attempts, 0);
    // Renamed and renumbered, the chosen host is still alpha.
    EXPECT_EQ(model->state.snippet_run_host, 0);
    EXPECT_EQ(model->state.snippet_run_host_key, host_identity_key(model->state.hosts[0]));
    EXPECT_EQ(model->state.selected_host, 0);
    // Alpha keeps its folder under its new row; beta's went with it.
    EXPECT_EQ(terminals->remembered_dir(0), "/srv/alpha");
    EXPECT_EQ(terminals->remembered_dir(1), "");
    click(800, 290);  // Sign out
  });
  then(message("Signed out"), [this] {
    EXPECT_TRUE(model->account_token().empty());
    type("pw-1");  // the e-mail is still there, the password field keeps the focus
    click(800, 328);
  });
  then(message("Signed in"), [this] {
    click(800, 350);  // Delete account, armed
    click(800, 350);  // and confirmed
  });
  then(message("Account and synced data deleted"), [this] {
    EXPECT_TRUE(model->account_token().empty());
    EXPECT_TRUE(model->account_email().empty());
    service->clear_requests();
    click(800, 374);  // Privacy policy
  });
  then(message("This build has no account service of its own"), [this] {
    shoot("account_sheet_privacy_light_en");
    key(SDLK_ESCAPE);
  });
  then([](const UiShellModel& m) { return !m.state.account_sheet_open; }, [] {});
  run(std::move(state));
  save_shots();
  EXPECT_TRUE(service->requests().empty());  // the privacy page sent nothing
  EXPECT_TRUE(qmtest::read_file(opener_log).empty());  // and opened nothing
  std::vector<korvel::core::SavedSession> after;
  ASSERT_TRUE(korvel::core::load_saved_sessions(home.file("sessions.json"), after, error));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, "host-a");
  EXPECT_EQ(after[0].name, "alpha-2");
}

// A sync result that waited for the host editor is not applied in the frame
// in which the editor's Save starts the connect it was opened for: that
// connect's tab must end on its own host, not on the row its old index names
// in the synced list.
TEST_F(AccountUpdateWindow, SyncWaitsForTheConnectThatTheEditorsSaveStarts) {
  korvel::core::SavedSession alpha;
  alpha.id = "host-a";
  alpha.name = "alpha";
  alpha.host = "127.0.0.1";
  alpha.port = 2201;
  korvel::core::SavedSession beta = alpha;
  beta.id = "host-b";
  beta.name = "beta";
  beta.port = 2202;
  std::string error;
  // Another program has deleted beta from the file; the window still shows it first.
  ASSERT_TRUE(korvel::core::save_saved_sessions(home.file("sessions.json"), {alpha}, error))
      << error;
  options.on_reload_sessions = [this] {
    std::vector<korvel::core::SavedSession> saved;
    std::string e;
    korvel::core::load_saved_sessions(home.file("sessions.json"), saved, e);
    return korvel::core::make_session_items(saved);
  };
  std::atomic<int> connects{0};
  options.on_connect =
      [&](int, korvel::terminal::ShellTerminalSession&, korvel::files::ShellSftpSession&,
          std::unique_ptr<korvel::files::RemoteBrowse>&,
          std::unique_ptr<korvel::remote_desktop::RemoteScreen>&, std::uint16_t, std::uint16_t,
          std::string&, korvel::terminal::ConnectionCredentialRequest&) {
        ++connects;
        return true;
      };
  UiShellState state = state_with_account_rows();
  state.hosts = korvel::core::make_session_items({beta, alpha});
  std::string token;
  ASSERT_TRUE(korvel::account::request_account_token(service->base_url(), true, "me@example.org",
                                                     "pw-1", token, error))
      << error;
  state.settings[0].value = service->base_url();
  state.settings[1].value = "me@example.org";
  state.settings[2].value = token;
  // The service holds both hosts, alpha renamed later: the sync rewrites the
  // list as alpha, beta.
  korvel::core::SavedSession renamed = alpha;
  renamed.name = "alpha-2";
  ASSERT_TRUE(korvel::core::save_saved_sessions(home.file("remote.json"), {renamed, beta}, error))
      << error;
  ASSERT_TRUE(korvel::account::upload_sync_document(service->base_url(), token, "sessions",
                                                    qmtest::read_file(home.file("remote.json")),
                                                    4102444800000, error, "*"))
      << error;

  std::uint64_t tab_id = 0;
  int frames_after_backup = 0;
  then([](const UiShellModel&) { return true; },
       [this] {
         model->pending_account_action =
             static_cast<std::int32_t>(korvel::account::AccountAction::Sync);
       });
  then([](const UiShellModel& m) { return m.state.account_busy; },
       [&, this] {
         // A connect of alpha asked for its password: the editor is open for
         // it, and its Save connects the tab again.
         TerminalTab& tab = *terminals->tabs.front();
         tab.saved_host = 1;
         tab_id = tab.id;
         model->begin_edit_host(1);
         model->pending_host_reconnect = {1, "host-a", tab.id, false};
       });
  // Frames after the backup of its last document the sync (which uploads
  // nothing) has ended; its result waits for the editor.
  then(
      [&, this](const UiShellModel& m) {
        bool backed_up = false;
        for (const auto& e : fs::directory_iterator(home.path()))
          backed_up =
              backed_up || e.path().filename().string().rfind("history.json.sync-backup-", 0) == 0;
        return backed_up && ++frames_after_backup > 30 && m.state.account_busy;
      },
      [this] { click(943, 609); });  // Save
  then(
      [&](const UiShellModel& m) {
        return connects.load() == 1 && !terminals->connect_running() &&
               m.state.account_sheet_message.rfind("Synced", 0) == 0;
      },
      [&, this] {
        ASSERT_EQ(model->state.hosts.size(), 2u);
        EXPECT_EQ(model->state.hosts[0].id, "host-a");
        const TerminalTab& tab = *terminals->tabs.front();
        ASSERT_EQ(tab.id, tab_id);
        ASSERT_GE(tab.saved_host, 0);
        EXPECT_EQ(model->state.hosts[static_cast<std::size_t>(tab.saved_host)].id, "host-a");
      });
  run(std::move(state));
}

TEST_F(AccountUpdateWindow, SheetsInBothThemesAndLanguages) {
  struct View {
    const char* name;
    bool dark, chinese, signed_in, update;
  } views[] = {
      {"account_signed_out_dark_zh", true, true, false, false},
      {"account_signed_in_dark_en", true, false, true, false},
      {"account_signed_in_light_zh", false, true, true, false},
      {"update_available_dark_en", true, false, false, true},
      {"update_available_light_zh", false, true, false, true},
  };
  for (const View& v : views) {
    korvel::core::set_ui_language(v.chinese ? korvel::core::UiLanguageChinese
                                            : korvel::core::UiLanguageEnglish);
    use_dark_palette(v.dark);
    UiShellState s = state_with_account_rows();
    if (v.dark) {
      korvel::core::SettingRow dark;
      dark.label = "深色模式";
      dark.toggle = true;
      s.settings.push_back(dark);
    }
    if (v.signed_in) {
      s.settings[1].value = "me@example.org";
      s.settings[2].value = "tok-screens";
      s.account_sheet_message = v.chinese
                                    ? "同步完成 · 3 台主机 · 已备份 · 已合并冲突"
                                    : "Synced · 3 hosts · backed up · 1 duplicate hosts merged";
    } else {
      s.account_email = "me@example.org";
      s.account_password = "password";
      s.account_sheet_tab = 1;
      s.account_sheet_message =
          v.chinese ? "失败: wrong e-mail or password" : "Failed: wrong e-mail or password";
    }
    if (v.update) {
      s.update_sheet_open = true;
      s.update_sheet_anchor = {1200, 8, 28, 28};
      s.update_available = true;
      s.update_version = "9.1.0";
      s.update_notes = "Faster sync\nSmaller package\nFixes";
      s.update_show_notes = true;
      s.update_downloading = v.dark;
      if (v.dark) s.update_download_status = "Downloading…";
    } else {
      s.account_sheet_open = true;
      s.account_sheet_anchor = {1000, 100, 30, 30};
    }
    steps.clear();
    next = 0;
    quit_sent = false;
    then([](const UiShellModel&) { return true; }, [&] { shoot(v.name); });
    run(std::move(s));
  }
  save_shots();
  EXPECT_EQ(shots.size(), 5u);
}

}  // namespace
