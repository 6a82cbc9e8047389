// Updates and the account without a window: version comparison, package
// names, the model's update and account-field operations, the account flow
// with a job record filled by hand (and one real job without a service), the
// id map a sync follows, and the account sheet, update sheet and About section
// drawn with scripted pointer frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "account/update_download.h"
#include "app/core/settings_store.h"
#include "app/core/ui_language.h"
#include "tests/support/temp_home.h"
#include "tests/ui/ui_test_util.h"
#include "ui/dialogs/about_section.h"
#include "ui/screens/account_sheet.h"
#include "ui/screens/update_sheet.h"
#include "ui/shell/requests/account_requests.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel::ui;
using korvel::account::AccountAction;
using korvel::account::UpdateInfo;

// [SECTION] Versions and package names

TEST(Versions, CompareAsTheFeedAndTheProgramWriteThem) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.8.18", "1.8.17", true},
      {"1.9", "1.8.17", true},
      {"1.8.17", "1.8.17", false},
      {"1.8.17.0", "1.8.17", false},
      {"1.8.17", "1.8.17-beta", true},
      {"1.8.17-beta", "1.8.17", false},
      {"1.9.0-beta", "1.8.17", true},
      {"v1.9.0", "1.8.17", false},
      {"1.8.9", "1.8.17", false},
      {"", "1.8.17", false},
      // Digit runs past 64 bits stay at the largest value instead of wrapping.
      {"99999999999999999999999999.1", "18446744073709551615.0", true},
      {"99999999999999999999999999", "18446744073709551615", false},
      {"18446744073709551616", "1.8.17", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << c.a << " " << c.b;
}

TEST(Versions, ParseSkipsDotsAndStopsAtOtherCharacters) {
  ParsedVersion v = parse_version("1..9");
  EXPECT_EQ(v.parts, (std::vector<std::uint64_t>{1, 9}));
  EXPECT_FALSE(v.prerelease);
  v = parse_version("2.0-rc1");
  EXPECT_EQ(v.parts, (std::vector<std::uint64_t>{2, 0}));
  EXPECT_TRUE(v.prerelease);
  v = parse_version("99999999999999999999");
  EXPECT_EQ(v.parts, (std::vector<std::uint64_t>{UINT64_MAX}));
  EXPECT_EQ(current_version(), "1.8.17");
}

TEST(Versions, PackageNameFromTheUrl) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://h/dl/quillmere-9.0.tar.gz", "quillmere-9.0.tar.gz"},
      {"https://h/dl/pkg.deb?token=1&x=y", "pkg.deb"},
      {"https://h/dl/", "Quillmere-update"},
      {"?only=query", "Quillmere-update"},
      {"https://h/dl/..", "Quillmere-update"},
  };
  for (const Case& c : cases) EXPECT_EQ(korvel::account::update_package_file_name(c.url), c.name);
}

// [SECTION] The model

UiShellState account_state(const std::string& token) {
  UiShellState s;
  korvel::core::SettingRow email, tok;
  email.label = "账号邮箱";
  tok.label = korvel::core::kAccountTokenLabel;
  tok.value = token;
  s.settings = {email, tok};
  return s;
}

// Signed in, the sheet shows buttons only: what is typed there must not fill
// the hidden sign-in fields (a password would sit unseen in memory and the
// e-mail field would show it after the next sign-out), yet Escape still closes.
TEST(AccountSheetKeys, SignedInSheetTakesNoTyping) {
  const auto text = [](const char* typed) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", typed);
    return e;
  };
  const auto key = [](SDL_Keycode sym) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = sym;
    return e;
  };
  for (const bool signed_in : {false, true}) {
    SCOPED_TRACE(signed_in);
    UiShellModel m{account_state(signed_in ? "tok" : "")};
    m.state.account_sheet_open = true;
    EXPECT_TRUE(route_account_sheet_event(m, text("用户@例")));
    EXPECT_TRUE(route_account_sheet_event(m, key(SDLK_TAB)));
    EXPECT_TRUE(route_account_sheet_event(m, text("secret")));
    EXPECT_EQ(m.state.account_email, signed_in ? "" : "用户@例");
    EXPECT_EQ(m.state.account_password, signed_in ? "" : "secret");
    EXPECT_TRUE(route_account_sheet_event(m, key(SDLK_ESCAPE)));
    EXPECT_FALSE(m.state.account_sheet_open);
    EXPECT_TRUE(m.state.account_password.empty());
  }
}

TEST(UpdateModel, StoredInfoIsAvailableOnlyWhenNewer) {
  UiShellModel m{UiShellState{}};
  UpdateInfo info{"1.8.17", "notes", "https://h/p.deb", std::string(64, 'a'), 10};
  m.set_update_info(true, info);
  EXPECT_FALSE(m.state.update_available);
  EXPECT_EQ(m.state.update_version, "1.8.17");
  info.version = "1.9.0";
  m.set_update_info(true, info);
  EXPECT_TRUE(m.state.update_available);
  const UpdateInfo back = m.stored_update_info();
  EXPECT_EQ(back.sha256, info.sha256);
  EXPECT_EQ(back.size, 10);
  EXPECT_EQ(back.url, info.url);
}

TEST(UpdateModel, CheckRequestAndResultStates) {
  UiShellModel m{UiShellState{}};
  m.state.update_check_error = "old";
  m.request_update_check();
  EXPECT_EQ(m.state.update_check_state, 1);
  EXPECT_TRUE(m.state.update_check_error.empty());
  EXPECT_TRUE(m.take_check_updates());
  m.request_update_check();  // already checking
  EXPECT_FALSE(m.take_check_updates());
  m.finish_update_check(false, "HTTP 500");
  EXPECT_EQ(m.state.update_check_state, 4);
  EXPECT_EQ(m.state.update_check_error, "HTTP 500");
  // An automatic failure after a result leaves the card alone.
  m.state.update_check_state = 2;
  m.finish_update_check(false, "later");
  EXPECT_EQ(m.state.update_check_state, 2);
  m.finish_update_check(true, "");
  EXPECT_EQ(m.state.update_check_state, 2);
  m.state.update_available = true;
  m.finish_update_check(true, "");
  EXPECT_EQ(m.state.update_check_state, 3);
  // A download running or an installed update waiting blocks a new check.
  m.state.update_downloading = true;
  m.request_update_check();
  EXPECT_FALSE(m.take_check_updates());
  m.state.update_downloading = false;
  m.state.installed_update_version = "9.0";
  m.request_update_check();
  EXPECT_FALSE(m.take_check_updates());
  m.state.update_check_state = 0;
  m.finish_update_check(false, "x");
  EXPECT_EQ(m.state.update_check_state, 3);
}

TEST(AccountModel, FieldsAppendFilterAndRemoveWholeCharacters) {
  UiShellModel m{UiShellState{}};
  m.account_field_insert("a b@c.d\n\t");
  EXPECT_EQ(m.state.account_email, "ab@c.d");
  m.account_next_field();
  m.account_field_insert("pa ss中");
  EXPECT_EQ(m.state.account_password, "pa ss中");
  m.account_field_backspace();
  EXPECT_EQ(m.state.account_password, "pa ss");
  m.account_field_insert(std::string(300, 'x'));  // past the limit: refused whole
  EXPECT_EQ(m.state.account_password, "pa ss");
  m.account_next_field();
  m.account_field_backspace();
  EXPECT_EQ(m.state.account_email, "ab@c.");
  m.wipe_account_password();
  EXPECT_TRUE(m.state.account_password.empty());
}

// [SECTION] The account flow

struct Flow {
  explicit Flow(const std::string& token = {}) : model(account_state(token)) {}
  UiShellModel model;
  UiShellWindowOptions options;
  AccountUpdateWorkers workers;
  AccountRequestContext context{model, options, workers};
  ~Flow() { stop_account_update_workers(workers); }

  // A finished job as the worker would leave it.
  void finish(AccountAction kind, bool ok, const std::string& message = {},
              const std::string& response = {}) {
    workers.account.kind = kind;
    workers.account.ok = ok;
    workers.account.message = message;
    workers.account.response = response;
    workers.account.email = model.state.account_email;
    workers.account.busy = true;
    workers.account.done = true;
  }
};

TEST(AccountFlow, SignInStoresTheRowsAndWipesThePassword) {
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
  Flow f;
  f.model.state.account_sheet_open = true;
  f.model.state.account_email = "me@example.org";
  f.model.state.account_password = "secret";
  f.finish(AccountAction::SignIn, true, {}, "tok123");
  take_account_result(f.context);
  EXPECT_EQ(f.model.account_token(), "tok123");
  EXPECT_EQ(f.model.account_email(), "me@example.org");
  EXPECT_TRUE(f.model.settings_dirty);
  EXPECT_TRUE(f.model.state.account_password.empty());
  EXPECT_EQ(f.model.state.account_sheet_message, "Signed in");
  EXPECT_FALSE(f.model.state.account_busy);
  EXPECT_FALSE(f.workers.account.busy);
}

TEST(AccountFlow, ResultsWaitForTheEditorAndAConnect) {
  Flow f("tok");
  f.finish(AccountAction::SignOut, true);
  f.model.state.host_editor_open = true;
  take_account_result(f.context);
  EXPECT_EQ(f.model.account_token(), "tok");
  f.model.state.host_editor_open = false;
  f.context.connect_running = true;
  take_account_result(f.context);
  EXPECT_EQ(f.model.account_token(), "tok");
  f.context.connect_running = false;
  take_account_result(f.context);
  EXPECT_TRUE(f.model.account_token().empty());
  EXPECT_EQ(f.model.state.account_sheet_message, "Signed out");
}

TEST(AccountFlow, FailureTexts) {
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
  struct Case {
    AccountAction kind;
    const char* text;
  } cases[] = {{AccountAction::Register, "Failed: nope"},
               {AccountAction::DeleteAccount, "Request failed: nope"},
               {AccountAction::Sync, "Sync failed: nope"}};
  for (const Case& c : cases) {
    Flow f("tok");
    f.finish(c.kind, false, "nope");
    take_account_result(f.context);
    EXPECT_EQ(f.model.state.account_sheet_message, c.text);
    EXPECT_EQ(f.model.account_token(), "tok");
  }
}

TEST(AccountFlow, SyncWhileEditingAndASecondPressAreRefused) {
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
  Flow f("tok");
  f.model.state.host_editor_open = true;
  f.model.pending_account_action = 3;
  take_account_action(f.context);
  EXPECT_EQ(f.model.state.account_sheet_message, "Finish connecting or editing before syncing");
  EXPECT_FALSE(f.workers.account.busy);
  // A busy job drops the action without a word.
  f.model.state.host_editor_open = false;
  f.workers.account.busy = true;
  f.model.set_account_status("Syncing…", true);
  f.model.pending_account_action = 3;
  take_account_action(f.context);
  EXPECT_EQ(f.model.state.account_sheet_message, "Syncing…");
  f.workers.account.busy = false;
}

TEST(AccountFlow, PrivacyOpensNothingAndNoServiceFailsAtOnce) {
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
  qmtest::TempHome home;
  ::unsetenv("KORVEL_SYNC_SERVER");
  Flow f;
  f.model.pending_account_action = 6;
  take_account_action(f.context);
  EXPECT_EQ(f.model.state.account_sheet_message, "This build has no account service of its own");
  EXPECT_FALSE(f.workers.account.thread.joinable());

  f.model.state.account_sheet_open = true;
  f.model.state.account_email = "me@example.org";
  f.model.state.account_password = "secret";
  f.model.pending_account_action = 1;
  take_account_action(f.context);
  EXPECT_TRUE(f.model.state.account_busy);
  EXPECT_EQ(f.model.state.account_sheet_message, "Working…");
  while (!f.workers.account.done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(f.workers.account.password.empty());  // the job wiped its copy
  take_account_result(f.context);
  EXPECT_EQ(f.model.state.account_sheet_message,
            std::string("Failed: ") + korvel::account::kNoServiceMessage);
  // A failed sign-in keeps the typed password for another try, until the sheet closes.
  EXPECT_EQ(f.model.state.account_password, "secret");
  f.model.state.account_sheet_open = false;
  take_account_result(f.context);
  EXPECT_TRUE(f.model.state.account_password.empty());
}

TEST(UpdateFlow, DownloadWithoutAUrlAndRequestsThatMeetABusyJob) {
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
  ::unsetenv("KORVEL_SYNC_SERVER");
  Flow f;
  f.model.pending_download_update = true;
  run_update_requests(f.context);
  EXPECT_EQ(f.model.state.update_download_status, "Feed has no download URL");
  EXPECT_FALSE(f.model.state.update_downloading);
  // A download asked for while a check runs is dropped, not kept.
  f.model.state.update_url = "https://127.0.0.1:9/p.deb";
  f.workers.update.busy = true;
  f.model.pending_download_update = true;
  f.model.set_update_download_status({}, false);
  run_update_requests(f.context);
  EXPECT_FALSE(f.model.pending_download_update);
  EXPECT_TRUE(f.model.state.update_download_status.empty());
  f.workers.update.busy = false;
  // No automatic check without a service; the next one is six hours on.
  f.workers.automatic_checks = true;
  f.workers.next_check_ns = 0;
  f.context.now_ns = 5;
  run_update_requests(f.context);
  EXPECT_FALSE(f.workers.update.thread.joinable());
  EXPECT_EQ(f.workers.next_check_ns, 5 + kUpdateCheckIntervalNs);
}

TEST(AccountFlow, SyncFollowsHostsByIdIncludingMergedOnes) {
  const auto ids = surviving_host_ids(
      R"([{"id":"a","name":"x"},{"id":"b","mergedSessionIds":["c","d"]},{"name":"no id"}])");
  EXPECT_EQ(ids.at("a"), "a");
  EXPECT_EQ(ids.at("b"), "b");
  EXPECT_EQ(ids.at("c"), "b");
  EXPECT_EQ(ids.at("d"), "b");
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_TRUE(surviving_host_ids("not json").empty());
}

// [SECTION] Drawn sheets and the About section

class Sheets : public uitest::ToolkitState {
 protected:
  void SetUp() override {
    uitest::ToolkitState::SetUp();
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    atlas = uitest::make_mono_atlas();
  }
  // One frame of the account sheet (top overlay) with this pointer input.
  void account_frame(UiShellModel& m, const UiFrameInput& in) {
    panels.clear();
    glyphs.clear();
    m.input.begin_frame(in, UiNavKey::None);
    draw_account_sheet(m, window, *atlas, panels, glyphs, true);
  }
  void click_account(UiShellModel& m, float x, float y) {
    account_frame(m, uitest::at(x, y));
    account_frame(m, uitest::press(x, y));
    account_frame(m, uitest::release(x, y));
  }
  void update_frame(UiShellModel& m, const UiFrameInput& in) {
    panels.clear();
    glyphs.clear();
    m.input.begin_frame(in, UiNavKey::None);
    draw_update_sheet(m, window, *atlas, panels, glyphs, true);
  }
  std::unique_ptr<korvel::render::FontAtlas> atlas;
  UiRect window{0, 0, 1000, 700};
  PanelList panels;
  GlyphList glyphs;
};

TEST_F(Sheets, SignedOutFormNeedsBothTextsAndKeepsInsideTheWindow) {
  UiShellModel m{account_state({})};
  m.state.account_sheet_open = true;
  m.state.account_sheet_anchor = {990, 40, 30, 30};  // near the right edge
  m.state.account_email = "me@example.org";
  // Sheet at x = 1000 - 308 = 692, y = 76; Sign in at (708, 250, 129, 36).
  click_account(m, 720, 260);
  EXPECT_EQ(m.pending_account_action, 0);
  m.state.account_password = "pw";
  click_account(m, 720, 260);
  EXPECT_EQ(m.take_account_action(), 1);
  click_account(m, 860, 260);
  EXPECT_EQ(m.take_account_action(), 2);
  click_account(m, 720, 310);  // Privacy policy, always enabled
  EXPECT_EQ(m.take_account_action(), 6);
  click_account(m, 720, 200);  // the password field takes the focus
  EXPECT_EQ(m.state.account_sheet_tab, 1);
  m.state.account_busy = true;
  click_account(m, 720, 260);
  EXPECT_EQ(m.pending_account_action, 0);
  // A click outside closes it.
  click_account(m, 100, 600);
  EXPECT_FALSE(m.state.account_sheet_open);
}

TEST_F(Sheets, DeleteTakesTwoClicksAndSignOutDisarms) {
  UiShellModel m{account_state("tok")};
  m.set_account_rows("me@example.org", "tok");
  m.state.account_sheet_open = true;
  m.state.account_sheet_anchor = {400, 40, 30, 30};
  // x = 130, y = 76, one message line: b = 76 + 64 + 16 + 10 = 166.
  // Points that hit their button whether the message takes one line or two.
  const float x = 150, sign_out = 166 + 46 + 26, del = 166 + 92 + 20, sync = 166 + 20;
  click_account(m, x, del);
  EXPECT_EQ(m.pending_account_action, 0);
  EXPECT_TRUE(m.state.account_delete_armed);
  EXPECT_EQ(m.state.account_sheet_message, "This permanently deletes the account and synced data");
  click_account(m, x, sign_out);
  EXPECT_EQ(m.take_account_action(), 4);
  EXPECT_FALSE(m.state.account_delete_armed);
  m.state.account_sheet_message.clear();
  click_account(m, x, del);
  click_account(m, x, del);
  EXPECT_EQ(m.take_account_action(), 5);
  EXPECT_FALSE(m.state.account_delete_armed);
  click_account(m, x, sync);
  EXPECT_EQ(m.take_account_action(), 3);
}

// Signed in, whatever the last answer was (a proxy's page of error text makes a
// long message): the sheet stays in the window, every text stays in the sheet,
// and Sign out can still be pressed.
TEST_F(Sheets, SignedInSheetKeepsItsTextsAndButtonsInTheWindow) {
  std::string page;
  for (int i = 0; i < 60; ++i) page += "<p>line " + std::to_string(i) + " of a bad gateway</p> ";
  // Text at the program's own size (about 5 px a letter at .52), so that what
  // is too wide for the sheet shows.
  atlas->set_base_size(1);
  for (const std::string& message : {std::string("Synced · 1 hosts · backed up"), page}) {
    SCOPED_TRACE(message.size());
    UiShellModel m{account_state("tok")};
    m.set_account_rows("me@example.org", "tok");
    m.state.account_sheet_open = true;
    m.state.account_sheet_anchor = {400, 40, 30, 30};
    m.state.account_sheet_message = "Sync failed: " + message;
    account_frame(m, uitest::at(0, 0));
    ASSERT_FALSE(panels.empty());
    const float fx = panels[0].rect[0], fy = panels[0].rect[1];
    const float fw = panels[0].rect[2], fh = panels[0].rect[3];
    EXPECT_GE(fy, window.y + 8);
    EXPECT_LE(fy + fh, window.y + window.h - 8);
    float panel_bottom = 0, left = fx + fw, right = 0, bottom = 0;
    for (const auto& p : panels) panel_bottom = std::max(panel_bottom, p.rect[1] + p.rect[3]);
    for (const auto& g : glyphs) {
      left = std::min(left, g.dest[0]);
      right = std::max(right, g.dest[0] + g.dest[2]);
      bottom = std::max(bottom, g.dest[1] + g.dest[3]);
    }
    EXPECT_LE(panel_bottom, fy + fh);
    EXPECT_GE(left, fx + 16);
    EXPECT_LE(right, fx + fw - 16);
    EXPECT_LE(bottom, fy + fh);
    // Sign out is the second of the four buttons that end the sheet.
    click_account(m, fx + 150, fy + fh - 138);
    EXPECT_EQ(m.take_account_action(), 4);
  }
}

TEST_F(Sheets, UpdateSheetHeightsNotesAndTheDownloadButton) {
  UiShellModel m{UiShellState{}};
  m.state.update_sheet_open = true;
  m.state.update_sheet_anchor = {600, 8, 28, 28};
  update_frame(m, uitest::at(0, 0));
  // The frame is the only panel: 66 high, no buttons.
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_FLOAT_EQ(panels[0].rect[3], 66.0f);

  m.state.update_available = true;
  m.state.update_version = "9.0.0";
  m.state.update_show_notes = true;
  m.state.update_notes = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10";
  update_frame(m, uitest::at(0, 0));
  EXPECT_FLOAT_EQ(panels[0].rect[3], 264.0f);
  EXPECT_EQ(update_note_lines("", false), std::vector<std::string>{"(no changelog)"});
  EXPECT_EQ(update_note_lines("one", true), std::vector<std::string>{"one"});

  m.state.update_show_notes = false;
  // x = 628 - 320 = 308, y = 44, height 150: the buttons' row at y = 144.
  const float bx = 308 + 302 - 10, by = 44 + 150 - 50 + 17;
  update_frame(m, uitest::at(bx, by));
  update_frame(m, uitest::press(bx, by));
  update_frame(m, uitest::release(bx, by));
  EXPECT_TRUE(m.take_download_update());
  m.state.update_downloading = true;
  update_frame(m, uitest::at(bx, by));
  update_frame(m, uitest::press(bx, by));
  update_frame(m, uitest::release(bx, by));
  EXPECT_FALSE(m.take_download_update());
  update_frame(m, uitest::press(10, 600));
  update_frame(m, uitest::release(10, 600));
  EXPECT_FALSE(m.state.update_sheet_open);
}

TEST_F(Sheets, AboutCardChecksThenOffersTheUpdate) {
  UiShellModel m{UiShellState{}};
  const UiRect content{201, 77, 759, 587};
  AboutSectionResult r;
  // The card: (225, 275, 711, 56); its button's right edge at 924, centred at y 303.
  const auto frame = [&](const UiFrameInput& in) {
    panels.clear();
    glyphs.clear();
    m.input.begin_frame(in, UiNavKey::None);
    r = draw_about_section(m, content, *atlas, m.input, panels, glyphs);
    apply_about_section_result(m, r);
  };
  const auto click = [&] {
    frame(uitest::at(915, 303));
    frame(uitest::press(915, 303));
    frame(uitest::release(915, 303));
  };
  click();
  EXPECT_EQ(m.state.update_check_state, 1);
  EXPECT_TRUE(m.take_check_updates());
  click();  // disabled while checking
  EXPECT_FALSE(m.take_check_updates());
  m.state.update_available = true;
  m.state.update_version = "9.0.0";
  m.finish_update_check(true, "");
  click();
  EXPECT_TRUE(m.take_download_update());
  EXPECT_FALSE(m.take_check_updates());
  // A short section shows only the changes that fit.
  const UiRect short_content{201, 77, 759, 298 + 28 * 2 + 24};
  panels.clear();
  glyphs.clear();
  m.input.begin_frame(uitest::at(0, 0), UiNavKey::None);
  draw_about_section(m, short_content, *atlas, m.input, panels, glyphs);
  std::size_t dots = 0;
  for (const auto& p : panels)
    if (p.rect[2] == 5.0f && p.rect[3] == 5.0f) ++dots;
  EXPECT_EQ(dots, 3u);
}

}  // namespace
