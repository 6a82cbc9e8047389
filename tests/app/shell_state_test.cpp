/*
 * Checks the settings table, the demonstration shell state, the exchange of preferences with the
 * shell state, and a helper that reads a file without its trailing line ends. Preferences enter
 * through apply_preferences, which brings them into range, and leave through collect_preferences,
 * which starts from a base record and overlays what the state holds. The interface language is
 * shared by the whole process and feeds into the collected record, so the test that changes it
 * sets it again at its end.
 */
#include "app/host/shell_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/core/paths.h"
#include "app/core/ui_language.h"
#include "app/host/live_state.h"
#include "tests/support/temp_home.h"

using namespace korvel;
using core::SettingKind;

// Rows are addressed by position, so adding or moving a row shifts the indexes here. The count of
// 35, the block in section 99 and the slider rows must then be changed together.
TEST(SettingsTable, RowsPagesAndDefaults) {
  qmtest::TempHome home;
  const auto rows = app::make_settings_table();
  ASSERT_EQ(rows.size(), 35u);
  EXPECT_EQ(rows[0].label, "自动补全");
  EXPECT_EQ(rows[0].description, "BETA · 输入路径时自动补全");
  EXPECT_TRUE(rows[1].toggle);
  EXPECT_EQ(rows[12].label, "同步服务器");
  EXPECT_EQ(rows[12].value, "");  // no account service of our own
  EXPECT_EQ(rows[14].label, "终端字体大小");
  EXPECT_EQ(rows[14].value, "14");
  EXPECT_EQ(rows[22].value, core::resolve_session_log_dir());
  EXPECT_EQ(rows[23].value, core::resolve_download_dir());
  EXPECT_EQ(rows[28].label, core::kAccountTokenLabel);
  EXPECT_EQ(rows[34].label, "传输限速 (KB/s)");
  // Checks both directions at once: rows 24 to 28 must be in section 99, and no other row may be.
  for (int i = 0; i < 35; ++i) EXPECT_EQ(rows[i].section == 99, i >= 24 && i <= 28) << i;

  struct Slider {
    int row;
    const char* value;
    float min, max, step;
    int decimals;
  };
  // Values are text already formatted to the row's decimals: two decimals give "2.00", one gives
  // "3.0".
  for (const Slider& s : {Slider{18, "3.0", 1, 10, 0.1f, 1}, Slider{19, "2.00", 1, 5, 0.05f, 2},
                          Slider{20, "3.00", 1, 10, 0.05f, 2}}) {
    const auto& row = rows[s.row];
    EXPECT_EQ(row.kind, SettingKind::Slider);
    EXPECT_EQ(row.section, 6);
    EXPECT_EQ(row.value, s.value);
    EXPECT_FLOAT_EQ(row.slider_min, s.min);
    EXPECT_FLOAT_EQ(row.slider_max, s.max);
    EXPECT_FLOAT_EQ(row.slider_step, s.step);
    EXPECT_EQ(row.decimals, s.decimals);
  }
  // Every label is a key: no two rows share one.
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = i + 1; j < rows.size(); ++j) EXPECT_NE(rows[i].label, rows[j].label);
}

TEST(DemoShellState, ContentAndForwardRowsFromTheLiveRules) {
  qmtest::TempHome home;
  // The forward rows are derived from the rules passed in, while the rest of the content is the
  // fixed demonstration set.
  const app::UiShellState s = app::make_demo_shell_state(app::make_builtin_forward_rules());
  ASSERT_EQ(s.hosts.size(), 4u);
  EXPECT_EQ(s.hosts[1].title, "db-主库");
  EXPECT_EQ(s.hosts[3].subtitle, "backup@10.0.0.9:22");
  EXPECT_EQ(s.selected_host, 1);
  EXPECT_EQ(s.page, app::UiPage::Hosts);
  EXPECT_EQ(s.remote_path, "/var/www/项目");
  ASSERT_EQ(s.remote_entries.size(), 6u);
  EXPECT_EQ(s.remote_entries[5].name, "README 说明.md");
  EXPECT_EQ(s.remote_entries[5].size, -1);
  EXPECT_EQ(s.selected_remote_entry, 2);
  EXPECT_EQ(s.settings.size(), 35u);
  EXPECT_EQ(s.snippets.size(), 4u);
  EXPECT_EQ(s.history[2].detail, "db-主库  ·  exit 1  ·  1.2s");
  EXPECT_EQ(s.known_hosts.size(), 3u);
  EXPECT_EQ(s.status_text, "未连接 — 选择会话连接  ·  Not connected");
  EXPECT_TRUE(s.tabs.empty());
  EXPECT_EQ(s.active_tab, -1);
  EXPECT_EQ(s.host_form.port, "22");

  ASSERT_EQ(s.forward_rows.size(), 3u);
  const char* texts[] = {"8080 → 10.0.0.5:80", "9000 → localhost:3000", "1080 (SOCKS5)"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.forward_rows[i].text, texts[i]);
    // Ties the numeric order of the kinds to the order of the built-in rules: 0, 1, 2.
    EXPECT_EQ(static_cast<int>(s.forward_rows[i].kind), i);
    EXPECT_FALSE(s.forward_rows[i].active);  // nothing runs at start
  }
}

TEST(ShellStatePreferences, ApplyClampsAndCollectKeepsPlacements) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int mode;
    float split, ratio;
    int want_mode;
    float want_split, want_ratio;
  };
  // The wanted values give the limits: modes 0 to 3, split 0.18 to 0.82, ratio 0.25 to 0.8. So
  // mode 7 becomes 3, mode -2 becomes 0, and a split of 0.1 becomes 0.18. NaN ends at the upper
  // limit of each fraction, so it never reaches the layout.
  for (const Case& c : {Case{2, 0.4f, 0.6f, 2, 0.4f, 0.6f}, Case{7, 0.1f, 0.1f, 3, 0.18f, 0.25f},
                        Case{-2, 0.9f, 0.95f, 0, 0.82f, 0.8f}, Case{1, nan, nan, 1, 0.82f, 0.8f}}) {
    core::UiPreferences p;
    // One mode number drives all three sort fields, so each is shown to be clamped by itself. The
    // casts let values outside the enumerators in, as a damaged preferences file might.
    p.host_sort_mode = static_cast<core::HostSortMode>(c.mode);
    p.local_sort_key = static_cast<core::FileSortKey>(c.mode);
    p.remote_sort_key = static_cast<core::FileSortKey>(c.mode);
    p.sftp_split = c.split;
    p.term_sftp_ratio = c.ratio;
    p.host_list_view = true;
    p.remote_sort_ascending = false;
    app::UiShellState s;
    s.apply_preferences(p);
    EXPECT_EQ(s.host_sort_mode, c.want_mode);
    EXPECT_EQ(s.local_sort_key, c.want_mode);
    EXPECT_EQ(s.remote_sort_key, c.want_mode);
    EXPECT_FLOAT_EQ(s.sftp_split, c.want_split);
    EXPECT_FLOAT_EQ(s.term_sftp_ratio, c.want_ratio);
    EXPECT_TRUE(s.host_list_view);
    EXPECT_FALSE(s.remote_sort_ascending);
  }

  core::set_ui_language(core::UiLanguageChinese);
  app::UiShellState s;
  s.known_host_list_view = true;
  s.term_sftp_ratio = 0.7f;
  core::UiPreferences base;
  // The shell state has no say over the window placement, so it must come through from the base
  // unchanged. The language "en" differs on purpose from the current one: the result "zh" shows
  // that it is taken from the running interface.
  base.main_window = {true, 10, 20, 900, 700};
  base.language = "en";
  const core::UiPreferences out = s.collect_preferences(base);
  EXPECT_EQ(out.main_window, base.main_window);
  EXPECT_EQ(out.language, "zh");
  EXPECT_TRUE(out.known_host_list_view);
  EXPECT_FLOAT_EQ(out.term_sftp_ratio, 0.7f);
  EXPECT_TRUE(app::preferences_differ(out, base));
  EXPECT_FALSE(app::preferences_differ(out, s.collect_preferences(base)));
  core::UiPreferences with_nan;
  with_nan.sftp_split = nan;
  // NaN is unequal to itself, so a record holding one counts as different even from itself.
  EXPECT_TRUE(app::preferences_differ(with_nan, with_nan));
  // The language outlives this test; left at Chinese it would leak into later tests in the same
  // process.
  core::set_ui_language(core::UiLanguageEnglish);
}

TEST(ReadFileTrimmed, StripsOnlyTrailingLineEnds) {
  qmtest::TempHome home;
  // Long content with a line feed in the middle shows that the whole file is read, not just its
  // first line or a first block.
  std::string big(10000, 'x');
  big[5000] = '\n';
  struct Case {
    std::string content, want;
  };
  // Only the run of CR and LF at the very end goes; inner line ends stay. The last case passes
  // explicit lengths because a plain literal would stop at the zero byte.
  for (const Case& c :
       {Case{"abc\r\n\n", "abc"}, Case{"a\r\nb\n", "a\r\nb"}, Case{"\n\r\n", ""},
        Case{big + "\r\n", big}, Case{std::string("a\0b\n", 4), std::string("a\0b", 3)}}) {
    qmtest::write_file(home.file("f"), c.content);
    EXPECT_EQ(app::read_file_trimmed(home.file("f")), c.want);
  }
  // A missing file gives the same empty string as a file of nothing but line ends, so callers
  // cannot tell them apart by the result.
  EXPECT_EQ(app::read_file_trimmed(home.file("missing")), "");
}
