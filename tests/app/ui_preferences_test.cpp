#include "app/core/ui_preferences.h"

#include "tests/support/small_disk.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

using namespace korvel::core;

namespace {
// Whether a temporary file of a save of `path` is left beside it.
bool temp_left(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string prefix = p.filename().string() + ".tmp";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path(), ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
  return false;
}
}  // namespace

TEST(UiPreferences, DefaultRecordWritesTwentyOneLinesAndRoundTrips) {
  qmtest::TempHome home;
  UiPreferences def;
  std::string err = "x";
  ASSERT_TRUE(save_ui_preferences(def, err)) << err;
  EXPECT_EQ(err, "");
  const std::string path = home.file(".config/Quillmere/ui_preferences.conf");
  EXPECT_EQ(qmtest::read_file(path),
            "version=1\nhost_list_view=0\nhost_sort_mode=0\nknown_host_list_view=0\nlanguage=\n"
            "local_sort_key=0\nlocal_sort_ascending=1\nremote_sort_key=0\nremote_sort_ascending=1\n"
            "sftp_split=0.5\nterm_sftp_ratio=0.550000012\n"
            "main_window_valid=0\nmain_window_x=0\nmain_window_y=0\nmain_window_width=1280\nmain_"
            "window_height=800\n"
            "settings_window_valid=0\nsettings_window_x=0\nsettings_window_y=0\nsettings_window_"
            "width=960\n"
            "settings_window_height=680\n");
  UiPreferences back;
  back.host_sort_mode = HostSortMode::NewestFirst;
  ASSERT_TRUE(load_ui_preferences(back, err));
  EXPECT_TRUE(back == def);

  UiPreferences p;
  p.host_list_view = true;
  p.host_sort_mode = static_cast<HostSortMode>(9);  // clamped on output
  p.language = "zh";
  p.remote_sort_ascending = false;
  p.sftp_split = 0.3f;
  p.main_window = {true, -5, 40, 1600, 900};
  ASSERT_TRUE(save_ui_preferences(p, err));
  ASSERT_TRUE(load_ui_preferences(back, err));
  p.host_sort_mode = HostSortMode::OldestFirst;
  EXPECT_TRUE(back == p);
}

TEST(UiPreferences, ParsesTolerantlyAndClamps) {
  struct Case {
    const char* text;
    std::function<bool(const UiPreferences&)> check;
  };
  const Case cases[] = {
      {"host_sort_mode=7\n", [](auto& p) { return p.host_sort_mode == HostSortMode::OldestFirst; }},
      {"host_sort_mode=-2\n",
       [](auto& p) { return p.host_sort_mode == HostSortMode::NameAscending; }},
      {"host_sort_mode=2\nhost_sort_mode=2x\n",
       [](auto& p) { return p.host_sort_mode == HostSortMode::NewestFirst; }},
      {"host_sort_mode=\n",
       [](auto& p) { return p.host_sort_mode == HostSortMode::NameAscending; }},
      {"host_sort_mode=+2\nlocal_sort_key= 1\n",
       [](auto& p) {
         return p.host_sort_mode == HostSortMode::NameAscending &&
                p.local_sort_key == FileSortKey::Name;
       }},
      {"remote_sort_key=99999999999\n",
       [](auto& p) { return p.remote_sort_key == FileSortKey::Name; }},
      {"sftp_split=0.1\n", [](auto& p) { return p.sftp_split == 0.18f; }},
      {"sftp_split=word\n", [](auto& p) { return p.sftp_split == 0.5f; }},
      {"sftp_split=nan\n", [](auto& p) { return p.sftp_split == 0.82f; }},
      {"sftp_split=1e99\n", [](auto& p) { return p.sftp_split == 0.5f; }},  // range error
      {"sftp_split= 6e-1\n", [](auto& p) { return p.sftp_split == 0.6f; }},
      {"sftp_split=0.4 \n", [](auto& p) { return p.sftp_split == 0.5f; }},
      {"term_sftp_ratio=0.9\n", [](auto& p) { return p.term_sftp_ratio == 0.8f; }},
      {"language=zh\nlanguage=fr\n", [](auto& p) { return p.language.empty(); }},
      {"language=en\r\n", [](auto& p) { return p.language == "en"; }},
      {"main_window_width=100\nsettings_window_width=100\n",
       [](auto& p) { return p.main_window.width == 720 && p.settings_window.width == 760; }},
      {"main_window_x=-40000\nmain_window_y=40000\n",
       [](auto& p) { return p.main_window.x == -32768 && p.main_window.y == 32768; }},
      {"settings_window_height=9999\nmain_window_height=1\n",
       [](auto& p) { return p.settings_window.height == 2160 && p.main_window.height == 480; }},
      {"main_window_valid=yes\n", [](auto& p) { return !p.main_window.valid; }},
      {"main_window_valid=true\n", [](auto& p) { return p.main_window.valid; }},
      {"main_window_depth=3\nMAIN_WINDOW_X=5\n", [](auto& p) { return p == UiPreferences{}; }},
      {"version=2\n", [](auto& p) { return p.version == 1; }},
      {"host_list_view=1\r\nknown_host_list_view=true\r\nlocal_sort_ascending=false\r\n",
       [](auto& p) {
         return p.host_list_view && p.known_host_list_view && !p.local_sort_ascending;
       }},
      {"no equals sign\n=1\n\n\xff\xfe=\x00", [](auto& p) { return p == UiPreferences{}; }},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.check(parse_ui_preferences(c.text))) << c.text;
  EXPECT_NE(format_ui_preferences(UiPreferences{}).find("version=1\n"), std::string::npos);
}

TEST(UiPreferences, ReadFailuresAndMissingFile) {
  qmtest::TempHome home;
  UiPreferences p;
  p.host_sort_mode = HostSortMode::OldestFirst;
  std::string err = "stale";
  ASSERT_TRUE(read_preferences_file(home.file("missing/ui.conf"), p, err));
  EXPECT_TRUE(p == UiPreferences{});
  EXPECT_EQ(err, "");
  // A directory at the path exists but cannot be read as preferences.
  ::mkdir(home.file("dir.conf").c_str(), 0700);
  EXPECT_FALSE(read_preferences_file(home.file("dir.conf"), p, err));
  EXPECT_EQ(err, "could not open preferences for reading: " + home.file("dir.conf"));
  // A FIFO likewise, without waiting for a writer.
  ::alarm(60);
  ASSERT_EQ(::mkfifo(home.file("fifo.conf").c_str(), 0600), 0);
  EXPECT_FALSE(read_preferences_file(home.file("fifo.conf"), p, err));
  EXPECT_EQ(err, "could not open preferences for reading: " + home.file("fifo.conf"));
  ::alarm(0);
}

TEST(UiPreferences, WriteCreatesDirectoryAndFailedRenameKeepsOldState) {
  qmtest::TempHome home;
  std::string err;
  const std::string nested = home.file("a/b/prefs.conf");
  ASSERT_TRUE(write_preferences_file(nested, UiPreferences{}, err)) << err;
  EXPECT_EQ(qmtest::file_mode(home.file("a/b")) & 0777, 0700);

  // The target is a non-empty directory: the rename fails, the temporary file goes.
  const std::string target = home.file("occupied");
  qmtest::write_file(target + "/keep", "x");
  EXPECT_FALSE(write_preferences_file(target, UiPreferences{}, err));
  // Renaming a file over a non-empty directory fails with EISDIR; the number is the detail.
  EXPECT_EQ(err, "could not replace preferences file: " + std::to_string(EISDIR));
  EXPECT_FALSE(temp_left(target));
  EXPECT_EQ(qmtest::read_file(target + "/keep"), "x");

  // A parent that is a file cannot be created.
  qmtest::write_file(home.file("plainfile"), "x");
  EXPECT_FALSE(write_preferences_file(home.file("plainfile/sub/p.conf"), UiPreferences{}, err));
  EXPECT_EQ(err.rfind("could not create preferences directory: ", 0), 0u) << err;
}

// Saving what the file already holds leaves the file alone (no new file is
// renamed over it); anything else replaces it.
TEST(UiPreferences, SavingUnchangedPreferencesLeavesTheFileAlone) {
  qmtest::TempHome home;
  std::string err;
  const std::string path = home.file("prefs.conf");
  UiPreferences p;
  p.language = "zh";
  ASSERT_TRUE(write_preferences_file(path, p, err)) << err;
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);

  ASSERT_TRUE(write_preferences_file(path, p, err)) << err;
  struct stat again {};
  ASSERT_EQ(::stat(path.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino) << "the same file, not a replacement";

  p.language = "en";
  ASSERT_TRUE(write_preferences_file(path, p, err)) << err;
  struct stat changed {};
  ASSERT_EQ(::stat(path.c_str(), &changed), 0);
  EXPECT_NE(changed.st_ino, first.st_ino);
  UiPreferences back;
  ASSERT_TRUE(read_preferences_file(path, back, err)) << err;
  EXPECT_EQ(back.language, "en");
}

// A preferences file that is a link (into a dotfiles folder) stays a link: the
// new text goes to the file it points to.
TEST(UiPreferences, SavingThroughALinkKeepsTheLink) {
  qmtest::TempHome home;
  std::string err;
  const std::string real = home.file("dotfiles/ui_preferences.conf");
  ASSERT_TRUE(write_preferences_file(real, UiPreferences{}, err)) << err;
  const std::string link = home.file("app/ui_preferences.conf");
  ASSERT_EQ(::mkdir(home.file("app").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

  UiPreferences p;
  p.language = "zh";
  ASSERT_TRUE(write_preferences_file(link, p, err)) << err;
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  UiPreferences back;
  ASSERT_TRUE(read_preferences_file(real, back, err)) << err;
  EXPECT_EQ(back.language, "zh");
}

TEST(UiPreferences, SavingOntoAFullDiskKeepsTheOldFileAndLeavesNoTemporary) {
  qmtest::SmallDisk disk(8);
  QM_REQUIRE_SMALL_DISK(disk);
  const std::string path = disk.file("prefs.conf");
  std::string err;
  UiPreferences p;
  p.language = "zh";
  ASSERT_TRUE(write_preferences_file(path, p, err)) << err;
  const std::string before = qmtest::read_file(path);
  qmtest::write_file(disk.file("filler"), std::string(4096, 'f'));

  p.language = "en";
  EXPECT_FALSE(write_preferences_file(path, p, err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(qmtest::read_file(path), before);
  // What was written of the new text would stay on the full disk for nothing.
  EXPECT_FALSE(temp_left(path));
}

// Two windows of the program on one home: the one that closes last writes its
// record at exit, and must not put back the language or sort order that the
// other window saved meanwhile; its own changes are written.
TEST(UiPreferences, ASaveKeepsWhatAnotherWindowSavedMeanwhile) {
  qmtest::TempHome home;
  const std::string path = home.file("ui_preferences.conf");
  ::setenv("KORVEL_UI_PREFERENCES", path.c_str(), 1);
  std::string err;
  UiPreferences ours;
  ASSERT_TRUE(load_ui_preferences(ours, err)) << err;  // no file: the defaults

  UiPreferences theirs;
  theirs.language = "en";
  theirs.host_sort_mode = HostSortMode::NewestFirst;
  theirs.main_window = {true, 10, 20, 900, 700};
  ASSERT_TRUE(write_preferences_file(path, theirs, err)) << err;

  ours.host_list_view = true;
  ours.main_window = {true, 300, 200, 1280, 800};
  ASSERT_TRUE(save_ui_preferences(ours, err)) << err;
  UiPreferences back;
  ASSERT_TRUE(read_preferences_file(path, back, err)) << err;
  EXPECT_EQ(back.language, "en");
  EXPECT_EQ(back.host_sort_mode, HostSortMode::NewestFirst);
  EXPECT_TRUE(back.host_list_view);
  EXPECT_EQ(back.main_window, ours.main_window);

  // A later change of this window to the same field is its own and is written.
  ours.language = "zh";
  ASSERT_TRUE(save_ui_preferences(ours, err)) << err;
  ASSERT_TRUE(read_preferences_file(path, back, err)) << err;
  EXPECT_EQ(back.language, "zh");
  EXPECT_EQ(back.host_sort_mode, HostSortMode::NewestFirst);
}
