/*
 * Checks that the last local directory and the local and remote path lists survive a save and a
 * load through a tab-separated text file, and that lines the loader does not know do no harm. The
 * fixture points KORVEL_SFTP_PATHS at a temporary file before each test; save_sftp_paths and
 * load_sftp_paths take no path, so both reach the file through that variable. Raw file bytes are
 * compared as well as loaded values, which pins the format itself.
 */
#include "app/core/sftp_paths.h"

#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace korvel::core;

namespace {
struct SftpPaths : ::testing::Test {
  qmtest::TempHome home;
  // Must stay declared after home: members initialise in declaration order, and this one calls
  // home.file().
  std::string path = home.file("sftp_paths.conf");
  void SetUp() override { ::setenv("KORVEL_SFTP_PATHS", path.c_str(), 1); }
};
using Paths = std::vector<std::string>;
}  // namespace

TEST_F(SftpPaths, RoundTrip) {
  ASSERT_TRUE(save_sftp_paths("/home/u/src", {"/a", "/b\twith tab", "/a"}, {"/srv/www", "/tmp"}));
  EXPECT_EQ(qmtest::read_file(path),
            "last-local\t/home/u/src\nlocal\t/a\nlocal\t/b\twith "
            "tab\nlocal\t/a\nremote\t/srv/www\nremote\t/tmp\n");
  // The outputs start out filled to show that a load replaces what they hold instead of adding to
  // it.
  std::string last = "stale";
  Paths local = {"x"}, remote = {"y"};
  load_sftp_paths(last, local, remote);
  EXPECT_EQ(last, "/home/u/src");
  EXPECT_EQ(local, (Paths{"/a", "/b\twith tab", "/a"}));
  EXPECT_EQ(remote, (Paths{"/srv/www", "/tmp"}));

  // An empty last directory writes no line at all, yet the load must still reset last, which holds
  // /home/u/src at this point.
  ASSERT_TRUE(save_sftp_paths("", {}, {"/r"}));
  EXPECT_EQ(qmtest::read_file(path), "remote\t/r\n");
  load_sftp_paths(last, local, remote);
  EXPECT_EQ(last, "");
  ASSERT_TRUE(save_sftp_paths("", {}, {}));
  EXPECT_EQ(qmtest::read_file(path), "");
}

TEST_F(SftpPaths, ToleratesForeignLines) {
  struct Case {
    const char* name;
    const char* text;
    const char* last;
    Paths local, remote;
  };
  const Case cases[] = {
      {"remote first", "remote\t/r1\nlocal\t/l1\nremote\t/r2\n", "", {"/l1"}, {"/r1", "/r2"}},
      {"upper-case key", "LOCAL\t/x\nRemote\t/y\n", "", {}, {}},
      {"empty path", "local\t\nlast-local\t\n", "", {}, {}},
      {"later last-local wins", "last-local\t/one\nlast-local\t/two\n", "/two", {}, {}},
      {"no tab and unknown key", "local /x\nbookmark\t/y\n\n", "", {}, {}},
      {"CR kept at the end", "local\t/c\r\n", "", {"/c\r"}, {}},
  };
  for (const Case& c : cases) {
    qmtest::write_file(path, c.text);
    std::string last;
    Paths local, remote;
    load_sftp_paths(last, local, remote);
    EXPECT_EQ(last, c.last) << c.name;
    EXPECT_EQ(local, c.local) << c.name;
    EXPECT_EQ(remote, c.remote) << c.name;
  }
}

// Written raw, the local entry here would read back as two, /a and /etc.
TEST_F(SftpPaths, UnstorablePathIsLeftOutAndDirectoryNotCreated) {
  // A line feed would turn "/a\nb" into "/a" at the next load; the entry is dropped.
  ASSERT_TRUE(save_sftp_paths("/x\ny", {"/a\nlocal\t/etc"}, {"/ok"}));
  std::string last;
  Paths local, remote;
  load_sftp_paths(last, local, remote);
  EXPECT_EQ(last, "");
  EXPECT_TRUE(local.empty());
  EXPECT_EQ(remote, (Paths{"/ok"}));

  ::setenv("KORVEL_SFTP_PATHS", home.file("none/sftp_paths.conf").c_str(), 1);
  EXPECT_FALSE(save_sftp_paths("/a", {}, {}));
  EXPECT_EQ(qmtest::file_mode(home.file("none")), -1);
}
