/*
 * Checks the helpers that the text stores build on: number parsing, field escaping and file
 * replacement. It then feeds random text to the stores' parsers. These are called on strings in
 * memory, so only the replacement test touches the disk. The random test compares no results; it
 * fails only if a parser crashes, throws or trips a sanitizer.
 */
#include "app/core/store_io.h"

#include "app/core/command_history.h"
#include "app/core/connection_log.h"
#include "app/core/known_hosts_list.h"
#include "app/core/settings_store.h"
#include "app/core/sftp_paths.h"
#include "app/core/snippets.h"
#include "app/core/transfer_records.h"
#include "app/core/ui_preferences.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <random>

using namespace korvel::core;
using namespace korvel::core::store_detail;

// Leading blanks are skipped and one sign may stand directly before the digits; parsing stops at
// the first other character. No digits gives 0, and values out of range stick at the nearest limit
// instead of wrapping.
TEST(StoreIo, LeadingDecimals) {
  const std::pair<const char*, std::int64_t> cases[] = {{"", 0},
                                                        {"abc", 0},
                                                        {"  42", 42},
                                                        {"\t-7x", -7},
                                                        {"+5", 5},
                                                        {"- 5", 0},
                                                        {"12 34", 12},
                                                        {"--1", 0},
                                                        {"9223372036854775807", INT64_MAX},
                                                        {"9223372036854775808", INT64_MAX},
                                                        {"-9223372036854775808", INT64_MIN},
                                                        {"-99999999999999999999999", INT64_MIN}};
  for (auto [text, want] : cases) EXPECT_EQ(leading_int64(text), want) << text;
  // 4294967296 is 2 to the power of 32, so a plain cast to 32 bits would give 0.
  EXPECT_EQ(leading_int32("4294967296"), INT32_MAX);
  EXPECT_EQ(leading_int32("-4294967296"), INT32_MIN);
}

TEST(StoreIo, EscapingRoundTripsAndReadsOldText) {
  // In C:\new\tab a backslash stands before n and t. Unless the backslash itself is escaped,
  // reading it back would turn those pairs into a line feed and a tab.
  const std::string samples[] = {"",   "plain", "a\tb", "a\nb", "C:\\new\\tab",
                                 "\\", "\\\\t", "end\\"};
  for (const std::string& s : samples) {
    const std::string e = escape_field(s);
    EXPECT_EQ(e.find('\t'), std::string::npos);
    EXPECT_EQ(e.find('\n'), std::string::npos);
    EXPECT_EQ(unescape_field(e), s) << s;
  }
  EXPECT_EQ(unescape_field("C:\\Users\\x"), "C:\\Users\\x");  // unknown escapes stay
  EXPECT_EQ(unescape_field("a\\"), "a\\");
}

TEST(StoreIo, ReplaceKeepsModeFollowsLinksAndNeverCreatesDirectories) {
  qmtest::TempHome home;
  const std::string f = home.file("f");
  qmtest::write_file(f, "old");
  ::chmod(f.c_str(), 0640);
  ASSERT_TRUE(replace_file(f, "new"));
  EXPECT_EQ(qmtest::read_file(f), "new");
  EXPECT_EQ(qmtest::file_mode(f), 0640);
  // A mode passed by the caller overrides the one the file had, so an existing 0640 file is
  // tightened to 0600.
  ASSERT_TRUE(replace_file(f, "secret", 0600));
  EXPECT_EQ(qmtest::file_mode(f), 0600);

  const std::string real = home.file("dotfiles/store.conf");
  qmtest::write_file(real, "a");
  const std::string link = home.file("link.conf");
  // Renaming a new file over the link would replace the link and leave the real file stale. The
  // content must arrive at the target with the link still in place.
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ASSERT_TRUE(replace_file(link, "b"));
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the regular file.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(qmtest::read_file(real), "b");

  EXPECT_FALSE(replace_file(home.file("missing/x"), "x"));
  EXPECT_EQ(qmtest::file_mode(home.file("missing")), -1);
}

// Random bytes, and random mixes of the formats' own separators, never upset a
// reader (the sanitizers watch for the rest).
TEST(StoreIo, ReadersSurviveRandomInput) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(20261214);
  const char alphabet[] = "\t\n\r|=,@#[]:\\ \"{}01UDTSX-.e\xC2\xB7\xff";
  for (int i = 0; i < 3000; ++i) {
    std::string text(rng() % 200, '\0');
    // Odd rounds use arbitrary bytes; even rounds draw from the separators, which get deeper into
    // the parsers. The alphabet's closing zero byte is left out by the -1.
    for (char& c : text)
      c = (i % 2) ? static_cast<char>(rng()) : alphabet[rng() % (sizeof alphabet - 1)];
    parse_settings_text(text);
    parse_connection_log(text);
    std::string last;
    std::vector<std::string> a, b;
    parse_sftp_paths(text, last, a, b);
    parse_transfer_history(text);
    parse_transfer_queue(text);
    merge_known_host_entries(parse_known_hosts(text));
    parse_ui_preferences(text);
    std::vector<CommandHistoryEntry> h;
    std::vector<Snippet> s;
    std::string err;
    parse_command_history(text, h, err);
    parse_snippets(text, s, err);
    // Random text alone seldom forms a JSON array, so here it is placed inside a name, where it
    // can reach the string handling.
    parse_snippets("[{\"name\":\"" + text + "\"}]", s, err);
  }
  SUCCEED();
}
