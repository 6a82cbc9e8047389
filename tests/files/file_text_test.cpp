/*
 * Checks the helpers that join a remote folder with an entry name and that turn a size or a Unix
 * time into text. The joining and size tests compare tables of inputs with exact strings. The time
 * test first sets the process time zone, on which its result depends, and clears it at the end.
 */
#include "files/file_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tests/support/temp_home.h"

using korvel::files::format_file_size;
using korvel::files::format_file_time;
using korvel::files::join_remote_path;

TEST(JoinRemotePath, Table) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"/home/user", "..", "/home"},
      {"/home/user/", "..", "/home"},
      {"/home", "..", "/"},
      {"plain", "..", "/"},
      {"/", "..", "/"},
      {"", "..", "/"},
      {"/", "x", "/x"},
      {"", "x", "/x"},
      {"/a/", "x", "/a/x"},
      {"/a", "x", "/a/x"},
      {"/a/b", ".", "/a/b"},
      {"", ".", "/"},
      {"/a/b", "", "/a/b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(join_remote_path(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

// The unit is chosen before rounding: 1048575 bytes are just under 1024K and show as "1024.0K",
// not "1.0M". P is the last unit, so 2^60 bytes give "1024.0P".
TEST(FormatFileSize, Table) {
  struct Case {
    std::int64_t bytes;
    const char* want;
  } cases[] = {
      {-1, "\xE2\x80\x94"},   {0, "0 B"},
      {1023, "1023 B"},       {1024, "1.0K"},
      {1536, "1.5K"},         {(1LL << 20) - 1, "1024.0K"},
      {1LL << 20, "1.0M"},    {1LL << 30, "1.0G"},
      {1LL << 40, "1.0T"},    {1LL << 50, "1.0P"},
      {1LL << 60, "1024.0P"}, {std::numeric_limits<std::int64_t>::max(), "8192.0P"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_file_size(c.bytes), c.want) << c.bytes;
}

TEST(FormatFileTime, MinutesInLocalTime) {
  qmtest::TempHome home;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Zero gives empty text, while 59 is a real time with its seconds cut off.
  EXPECT_EQ(format_file_time(0), "");
  EXPECT_EQ(format_file_time(1700000000), "2023-11-14 22:13");
  EXPECT_EQ(format_file_time(59), "1970-01-01 00:00");
  // Out-of-range input gives some text (or none) but never fails.
  (void)format_file_time(std::numeric_limits<std::int64_t>::max());
  (void)format_file_time(std::numeric_limits<std::int64_t>::min());
  ::unsetenv("TZ");
  ::tzset();
}
