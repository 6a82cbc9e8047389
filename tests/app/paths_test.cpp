/*
 * Checks which paths the program uses for its files, and two helpers that read a file and split a
 * line. Each path test makes a temporary home, changes environment variables and calls the
 * resolvers, which read the environment anew each time, so every expectation depends on the setenv
 * calls before it. A store's own variable comes first, then a place under the home directory, then
 * a bare file name.
 */
#include "app/core/paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include "tests/support/temp_home.h"

namespace {

// An empty HOME counts as missing, so USERPROFILE takes over; with both empty the result is an
// empty string, not a guessed directory.
TEST(HomeDir, HomeThenUserProfile) {
  qmtest::TempHome home;
  EXPECT_EQ(korvel::core::get_home_dir(), home.path());
  ::setenv("HOME", "", 1);
  ::setenv("USERPROFILE", "/profile", 1);
  EXPECT_EQ(korvel::core::get_home_dir(), "/profile");
  EXPECT_EQ(korvel::core::resolve_settings_path(), "/profile/.config/quillmere/settings.conf");
  ::setenv("USERPROFILE", "", 1);
  EXPECT_EQ(korvel::core::get_home_dir(), "");
}

TEST(StorePaths, DefaultsUnderTheConfigurationDirectory) {
  qmtest::TempHome home;
  const std::string cfg = home.path() + "/.config/quillmere/";
  EXPECT_EQ(korvel::core::config_dir(), home.path() + "/.config/quillmere");
  EXPECT_EQ(korvel::core::resolve_sessions_path(), cfg + "native-sessions.json");
  EXPECT_EQ(korvel::core::resolve_snippets_path(), cfg + "snippets.json");
  EXPECT_EQ(korvel::core::resolve_history_path(), cfg + "command_history.json");
  EXPECT_EQ(korvel::core::resolve_settings_path(), cfg + "settings.conf");
  EXPECT_EQ(korvel::core::resolve_hotkeys_path(), cfg + "hotkeys.conf");
  EXPECT_EQ(korvel::core::resolve_conn_log_path(), cfg + "conn_log.txt");
  EXPECT_EQ(korvel::core::resolve_sftp_paths_path(), cfg + "sftp_paths.conf");
  // Takes the name of the overriding variable and the file name to use under the configuration
  // directory.
  EXPECT_EQ(korvel::core::resolve_config_path("KORVEL_XFER_QUEUE", "transfer_queue.tsv"),
            cfg + "transfer_queue.tsv");
  // The known hosts, downloads and session logs have places of their own outside the configuration
  // directory.
  EXPECT_EQ(korvel::core::resolve_known_hosts_list_path(), home.path() + "/.ssh/known_hosts");
  EXPECT_EQ(korvel::core::resolve_download_dir(), home.path() + "/Downloads");
  EXPECT_EQ(korvel::core::resolve_session_log_dir(), home.path() + "/.local/state/quillmere/logs");
}

TEST(StorePaths, NoHomeGivesBareNames) {
  qmtest::TempHome home;
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(korvel::core::config_dir(), "");
  // The bare name is "sessions.json", not the "native-sessions.json" used under a home. None of
  // these names starts with "/", so they are relative to the working directory, not the root.
  EXPECT_EQ(korvel::core::resolve_sessions_path(), "sessions.json");
  EXPECT_EQ(korvel::core::resolve_snippets_path(), "snippets.json");
  EXPECT_EQ(korvel::core::resolve_history_path(), "command_history.json");
  EXPECT_EQ(korvel::core::resolve_settings_path(), "settings.conf");
  EXPECT_EQ(korvel::core::resolve_hotkeys_path(), "hotkeys.conf");
  EXPECT_EQ(korvel::core::resolve_conn_log_path(), "conn_log.txt");
  EXPECT_EQ(korvel::core::resolve_sftp_paths_path(), "sftp_paths.conf");
  EXPECT_EQ(korvel::core::resolve_config_path("KORVEL_XFER_HISTORY", "transfer_history.tsv"),
            "transfer_history.tsv");
  EXPECT_EQ(korvel::core::resolve_known_hosts_list_path(), "known_hosts");
  EXPECT_EQ(korvel::core::resolve_download_dir(), "downloads");
  EXPECT_EQ(korvel::core::resolve_session_log_dir(), "logs");
}

TEST(StorePaths, VariablesNameTheFileItself) {
  qmtest::TempHome home;
  ::setenv("KORVEL_SETTINGS", "", 1);
  // An empty variable counts as unset.
  EXPECT_EQ(korvel::core::resolve_settings_path(),
            home.path() + "/.config/quillmere/settings.conf");
  ::setenv("KORVEL_SETTINGS", "my.conf", 1);
  // The value is used as given; a relative name is not joined to the home directory.
  EXPECT_EQ(korvel::core::resolve_settings_path(), "my.conf");
  ::setenv("KORVEL_SESSIONS", "/tmp/x/s.json", 1);
  EXPECT_EQ(korvel::core::resolve_sessions_path(), "/tmp/x/s.json");
  ::setenv("KORVEL_DOWNLOAD_DIR", "dl", 1);
  ::setenv("KORVEL_SESSION_LOG", "/var/logs", 1);
  ::setenv("KORVEL_KNOWN_HOSTS", "kh", 1);
  EXPECT_EQ(korvel::core::resolve_download_dir(), "dl");
  EXPECT_EQ(korvel::core::resolve_session_log_dir(), "/var/logs");
  EXPECT_EQ(korvel::core::resolve_known_hosts_list_path(), "kh");
  ::unsetenv("HOME");
  EXPECT_EQ(korvel::core::resolve_settings_path(), "my.conf");  // no home does not matter
}

// The home value is kept untouched, and only the part added to it uses "/".
TEST(StorePaths, BackslashHomeGetsForwardSlashTail) {
  qmtest::TempHome home;
  ::setenv("HOME", "C:\\Users\\u", 1);
  EXPECT_EQ(korvel::core::resolve_settings_path(), "C:\\Users\\u/.config/quillmere/settings.conf");
}

// The directory here is "Quillmere" with a capital, unlike the "quillmere" of the other stores,
// and these are two directories on a case-sensitive file system. XDG_CONFIG_HOME already stands
// for the configuration directory, so no ".config" is added after it.
TEST(UiPreferencesPath, VariableThenConfigHomeThenHome) {
  qmtest::TempHome home;
  ::setenv("KORVEL_UI_PREFERENCES", "/p/prefs.conf", 1);
  EXPECT_EQ(korvel::core::resolve_ui_preferences_path(), "/p/prefs.conf");
  ::setenv("KORVEL_UI_PREFERENCES", "", 1);  // empty falls through
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(korvel::core::resolve_ui_preferences_path(), "/xdg/Quillmere/ui_preferences.conf");
  ::setenv("XDG_CONFIG_HOME", "/xdg/", 1);  // no doubled separator
  EXPECT_EQ(korvel::core::resolve_ui_preferences_path(), "/xdg/Quillmere/ui_preferences.conf");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(korvel::core::resolve_ui_preferences_path(),
            home.path() + "/.config/Quillmere/ui_preferences.conf");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(korvel::core::resolve_ui_preferences_path(),
            home.path() + "/.config/Quillmere/ui_preferences.conf");
  ::unsetenv("HOME");
  EXPECT_EQ(korvel::core::resolve_ui_preferences_path(), "ui_preferences.conf");
}

TEST(ReadTextFile, MissingReadsEmptyAndBytesStayAsStored) {
  qmtest::TempHome home;
  // Old content shows that the call empties the string even when the file is missing.
  std::string out = "stale";
  EXPECT_TRUE(korvel::core::read_text_file(home.file("none"), out));
  EXPECT_EQ(out, "");
  // The length of 7 is given because the literal would otherwise end at its NUL byte. The CRLF
  // must come back as it is, too.
  const std::string bytes("a\r\nb\0c\n", 7);
  qmtest::write_file(home.file("f"), bytes);
  EXPECT_TRUE(korvel::core::read_text_file(home.file("f"), out));
  EXPECT_EQ(out, bytes);
  EXPECT_TRUE(korvel::core::read_text_file(home.path(), out));  // a directory reads as empty
  EXPECT_EQ(out, "");
  // So does a FIFO, at once: no store waits for a writer that never comes.
  ::alarm(60);
  // A plain open of a FIFO for reading blocks until a writer appears. If that happened here, the
  // alarm set above would end the process after 60 seconds instead of letting it hang.
  ASSERT_EQ(::mkfifo(home.file("fifo").c_str(), 0600), 0);
  out = "stale";
  EXPECT_TRUE(korvel::core::read_text_file(home.file("fifo"), out));
  EXPECT_EQ(out, "");
  ::alarm(0);
}

// There is always one field more than there are tabs, so an empty line gives one empty field. A
// trailing "\r" stays in the last field.
TEST(SplitTabFields, EmptyFieldsCount) {
  using V = std::vector<std::string>;
  EXPECT_EQ(korvel::core::split_tab_fields(""), V{""});
  EXPECT_EQ(korvel::core::split_tab_fields("a"), V{"a"});
  // The outer parentheses keep the comma within the braces from splitting the macro's arguments.
  EXPECT_EQ(korvel::core::split_tab_fields("\t"), (V{"", ""}));
  EXPECT_EQ(korvel::core::split_tab_fields("a\t\tb\r"), (V{"a", "", "b\r"}));
}

}  // namespace
