#include "app/core/settings_store.h"

#include "app/core/ui_language.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

using namespace korvel::core;
using korvel::core::SettingRow;

namespace {

SettingRow row(SettingKind kind, const std::string& label, bool toggle, const std::string& value) {
  SettingRow r;
  r.kind = kind;
  r.label = label;
  r.toggle = toggle;
  r.value = value;
  r.section = 7;
  r.description = "help";
  return r;
}

std::vector<SettingRow> builtin_table() {
  return {
      row(SettingKind::Toggle, "光标闪烁", false, ""),
      row(SettingKind::Text, "终端字体", false, "Menlo"),
      row(SettingKind::Slider, "字号", false, "13.0"),
      row(SettingKind::Text, "同步服务器", false, "https://sync.example.invalid"),
      row(SettingKind::Text, "账号邮箱", false, ""),
      row(SettingKind::Text, kAccountTokenLabel, false, ""),
  };
}

// An in-memory credential store standing in for the keychain.
struct FakeKeychain {
  std::map<std::string, std::string> entries;
  bool fail_store = false;
  bool locked = false;  // entries cannot be read, nor told missing
  SettingsSecretStore api() {
    SettingsSecretStore s;
    s.load = [this](const std::string& a, std::string& out) {
      auto it = entries.find(a);
      if (locked || it == entries.end()) return false;
      out = it->second;
      return true;
    };
    s.store = [this](const std::string& a, const std::string& v, std::string& err) {
      if (fail_store) return err = "locked", false;
      entries[a] = v;
      return true;
    };
    s.remove = [this](const std::string& a) { return entries.erase(a) > 0; };
    s.absent = [this](const std::string& a) { return !locked && entries.count(a) == 0; };
    return s;
  }
};

struct SettingsFiles : ::testing::Test {
  qmtest::TempHome home;
  std::string settings = home.file("settings.conf");
  std::string hotkeys = home.file("hotkeys.conf");
  void SetUp() override {
    ::setenv("KORVEL_SETTINGS", settings.c_str(), 1);
    ::setenv("KORVEL_HOTKEYS", hotkeys.c_str(), 1);
  }
};

}  // namespace

TEST_F(SettingsFiles, RoundTripKeepsValuesAndOnlyValues) {
  auto rows = builtin_table();
  rows[0].toggle = true;
  rows[1].value = "Fira Code";
  rows[2].value = "15.5";
  rows[4].value = "me@example.invalid";
  ASSERT_TRUE(save_settings(rows));
  EXPECT_EQ(qmtest::read_file(settings),
            "T\t1\t光标闪烁\nX\tFira Code\t终端字体\nS\t15.5\t字号\n"
            "X\thttps://"
            "sync.example.invalid\t同步服务器\nX\tme@example.invalid\t账号邮箱\nX\t\t账号令牌\n");
  auto loaded = builtin_table();
  load_settings(loaded);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(loaded[i].toggle, rows[i].toggle) << i;
    EXPECT_EQ(loaded[i].value, rows[i].value) << i;
    EXPECT_EQ(loaded[i].section, 7);  // never from the file
    EXPECT_EQ(loaded[i].description, "help");
  }
}

TEST_F(SettingsFiles, ToleratesDamagedAndForeignLines) {
  struct Case {
    const char* name;
    std::string file;
    bool toggle;  // of row 0 afterwards
    std::string font;  // value of row 1 afterwards
  };
  const std::vector<Case> cases = {
      {"missing file", "", false, "Menlo"},
      {"toggle on", "T\t1\t光标闪烁\n", true, "Menlo"},
      {"kind mismatch ignored", "X\t1\t光标闪烁\nT\tArial\t终端字体\n", false, "Menlo"},
      {"first duplicate wins", "X\tA\t终端字体\nX\tB\t终端字体\n", false, "A"},
      {"windows line ends apply nothing", "T\t1\t光标闪烁\r\nX\tA\t终端字体\r\n", false, "Menlo"},
      {"too few tabs skipped", "X\tA\nT1\t光标闪烁\n\n", false, "Menlo"},
      {"letter word and extra tabs", "Xyz\tA\t终端字体\nT\t1\t光标闪烁\textra\n", false, "A"},
      {"unknown label dropped", "X\tzzz\t没有这一行\n", false, "Menlo"},
      {"value with tab breaks its line", "X\ta\tb\t终端字体\n", false, "Menlo"},
      {"binary junk", std::string("\0\xff\t\xfe\n\t\t\n", 8), false, "Menlo"},
  };
  for (const Case& c : cases) {
    qmtest::write_file(settings, c.file);
    auto rows = builtin_table();
    load_settings(rows);
    EXPECT_EQ(rows[0].toggle, c.toggle) << c.name;
    EXPECT_EQ(rows[1].value, c.font) << c.name;
  }
  // Nothing in a file adds or reorders rows.
  qmtest::write_file(settings, "X\tv\t新行\nT\t1\t光标闪烁\n");
  auto rows = builtin_table();
  load_settings(rows);
  ASSERT_EQ(rows.size(), builtin_table().size());
  EXPECT_EQ(rows[0].label, "光标闪烁");
}

TEST_F(SettingsFiles, LocalDevelopmentSyncAddressNeverReplacesBuiltIn) {
  qmtest::write_file(settings, std::string("X\t") + kLocalSyncDevAddress + "\t同步服务器\n");
  auto rows = builtin_table();
  load_settings(rows);
  EXPECT_EQ(rows[3].value, "https://sync.example.invalid");
  qmtest::write_file(settings, "X\thttps://other.example.invalid\t同步服务器\n");
  load_settings(rows);
  EXPECT_EQ(rows[3].value, "https://other.example.invalid");
}

TEST_F(SettingsFiles, TokenLivesInCredentialStoreNeverInFile) {
  FakeKeychain kc;
  auto rows = builtin_table();
  rows[5].value = "secret-token-123";
  ASSERT_TRUE(save_settings(rows, kc.api()));
  const std::string text = qmtest::read_file(settings);
  EXPECT_EQ(text.find("secret-token-123"), std::string::npos);
  EXPECT_EQ(qmtest::file_mode(settings), 0600);
  EXPECT_EQ(kc.entries[kAccountTokenStoreAccount], "secret-token-123");
  EXPECT_EQ(std::string(kAccountTokenStoreAccount).find(':'), std::string::npos);

  auto loaded = builtin_table();
  load_settings(loaded, kc.api());
  EXPECT_EQ(loaded[5].value, "secret-token-123");

  // Sign-out empties the row: the entry goes.
  loaded[5].value.clear();
  ASSERT_TRUE(save_settings(loaded, kc.api()));
  EXPECT_TRUE(kc.entries.empty());

  // No store wired, or a store that fails: the save reports failure and the
  // file still never holds the token.
  rows[5].value = "tok";
  EXPECT_FALSE(save_settings(rows));
  kc.fail_store = true;
  EXPECT_FALSE(save_settings(rows, kc.api()));
  EXPECT_EQ(qmtest::read_file(settings).find("tok"), std::string::npos);
}

TEST_F(SettingsFiles, ClearTokenFromOlderFileSurvivesAndMovesToStore) {
  qmtest::write_file(settings, "X\told-clear-token\t账号令牌\n");
  ::chmod(settings.c_str(), 0644);
  FakeKeychain kc;
  auto rows = builtin_table();
  load_settings(rows, kc.api());
  EXPECT_EQ(rows[5].value, "old-clear-token");
  ASSERT_TRUE(save_settings(rows, kc.api()));
  EXPECT_EQ(kc.entries[kAccountTokenStoreAccount], "old-clear-token");
  EXPECT_EQ(qmtest::read_file(settings).find("old-clear-token"), std::string::npos);
  EXPECT_EQ(qmtest::file_mode(settings), 0600);
  // The store's value wins over a stale clear one.
  qmtest::write_file(settings, "X\tstale\t账号令牌\n");
  auto again = builtin_table();
  load_settings(again, kc.api());
  EXPECT_EQ(again[5].value, "old-clear-token");
}

TEST_F(SettingsFiles, SaveNeverCreatesDirectoryAndKeepsOldFileOnFailure) {
  ::setenv("KORVEL_SETTINGS", home.file("missing/settings.conf").c_str(), 1);
  EXPECT_FALSE(save_settings(builtin_table()));
  ::setenv("KORVEL_HOTKEYS", home.file("missing/hotkeys.conf").c_str(), 1);
  EXPECT_FALSE(save_hotkeys(make_default_hotkeys()));
  EXPECT_EQ(qmtest::file_mode(home.file("missing")), -1);
}

TEST_F(SettingsFiles, HotkeysRoundTripAndTolerantRead) {
  set_ui_language(UiLanguageChinese);
  auto keys = make_default_hotkeys();
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys[0].label, "复制");
  EXPECT_EQ(keys[5].id, "SplitH");
  EXPECT_EQ(keys[5].keys, "⇧⌘D");
  keys[2].keys = "⌘⇧F";
  ASSERT_TRUE(save_hotkeys(keys));
  EXPECT_EQ(qmtest::read_file(hotkeys),
            "Copy\t⌘C\nPaste\t⌘V\nFind\t⌘⇧F\nClear\t⌘K\nSplitV\t⌘D\nSplitH\t⇧⌘D\n");
  auto loaded = make_default_hotkeys();
  load_hotkeys(loaded);
  EXPECT_EQ(loaded[2].keys, "⌘⇧F");
  EXPECT_EQ(loaded[0].label, "复制");  // labels never come from the file

  qmtest::write_file(hotkeys,
                     "Paste\t\nNope\t⌘X\nno tab line\n\nCopy\tA\tB\r\nClear\t1\nClear\t2\n");
  set_ui_language(UiLanguageEnglish);
  auto d = make_default_hotkeys();
  EXPECT_EQ(d[0].label, "Copy");
  load_hotkeys(d);
  EXPECT_EQ(d[1].keys, "");  // Paste left without keys
  EXPECT_EQ(d[1].default_keys, "⌘V");
  EXPECT_EQ(d[0].keys, "A\tB\r");  // everything after the first TAB
  EXPECT_EQ(d[3].keys, "2");  // last line wins
  EXPECT_EQ(d.size(), 6u);
}

// Two windows of the program on one home: each holds the whole table from its
// start. A save of one changed row must not put back what the other window
// saved meanwhile, nor sign that window's account out.
TEST_F(SettingsFiles, ASaveKeepsWhatAnotherWindowSavedMeanwhile) {
  FakeKeychain kc;
  auto ours = builtin_table();
  load_settings(ours, kc.api());  // nothing stored yet

  // The other window's save, written as it would write it.
  auto theirs = builtin_table();
  theirs[1].value = "Fira Code";
  qmtest::write_file(settings, format_settings_text(theirs));
  kc.entries[kAccountTokenStoreAccount] = "their-token";

  ours[0].toggle = true;
  ours[2].value = "15.0";
  ASSERT_TRUE(save_settings(ours, kc.api()));
  auto back = builtin_table();
  load_settings(back, kc.api());
  EXPECT_TRUE(back[0].toggle);
  EXPECT_EQ(back[1].value, "Fira Code");
  EXPECT_EQ(back[2].value, "15.0");
  EXPECT_EQ(kc.entries[kAccountTokenStoreAccount], "their-token");

  // A row this window changes itself is written, also over the other's value.
  ours = builtin_table();
  load_settings(ours, kc.api());
  ours[1].value = "Iosevka";
  ours[5].value.clear();  // and a sign-out here is one
  ASSERT_TRUE(save_settings(ours, kc.api()));
  back = builtin_table();
  load_settings(back, kc.api());
  EXPECT_EQ(back[1].value, "Iosevka");
  EXPECT_TRUE(kc.entries.empty());
}

// Two windows signed in; one signs out. A later save of the other one for an
// unrelated row must not store the token again: the account would be signed
// in, on disk, at the next start (with a token the service has ended). A store
// that cannot be read now is no sign-out: the token stays.
TEST_F(SettingsFiles, ASignOutInAnotherWindowStaysSignedOut) {
  FakeKeychain kc;
  kc.entries[kAccountTokenStoreAccount] = "tok";
  auto signed_in = builtin_table();
  signed_in[4].value = "me@example.invalid";
  qmtest::write_file(settings, format_settings_text(signed_in));
  auto ours = builtin_table();
  load_settings(ours, kc.api());
  ASSERT_EQ(ours[5].value, "tok");

  kc.locked = true;
  ours[0].toggle = true;
  ASSERT_TRUE(save_settings(ours, kc.api()));
  kc.locked = false;
  EXPECT_EQ(kc.entries[kAccountTokenStoreAccount], "tok");

  // The other window's sign-out, saved as it would save it.
  qmtest::write_file(settings, format_settings_text(builtin_table()));
  kc.entries.clear();
  ours[2].value = "15.0";
  ASSERT_TRUE(save_settings(ours, kc.api()));
  EXPECT_TRUE(kc.entries.empty());
  ours[1].value = "Iosevka";  // and every save after it
  ASSERT_TRUE(save_settings(ours, kc.api()));
  EXPECT_TRUE(kc.entries.empty());
  auto back = builtin_table();
  load_settings(back, kc.api());
  EXPECT_EQ(back[4].value, "");
  EXPECT_EQ(back[5].value, "");
  EXPECT_EQ(back[2].value, "15.0");
}

TEST_F(SettingsFiles, AHotkeySaveKeepsWhatAnotherWindowSavedMeanwhile) {
  auto ours = make_default_hotkeys();
  load_hotkeys(ours);  // nothing stored yet
  qmtest::write_file(hotkeys, "Copy\t⌃⇧C\n");  // the other window's save
  ours[1].keys = "⌃⇧V";
  ASSERT_TRUE(save_hotkeys(ours));
  auto back = make_default_hotkeys();
  load_hotkeys(back);
  EXPECT_EQ(back[0].keys, "⌃⇧C");
  EXPECT_EQ(back[1].keys, "⌃⇧V");
  EXPECT_EQ(back[2].keys, "⌘F");
}
