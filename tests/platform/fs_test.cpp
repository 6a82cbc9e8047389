#include "platform/fs.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvel::platform;

TEST(AtomicWrite, ReplacesContentAndKeepsOldFileOnFailure) {
  qmtest::TempHome home;
  std::string err;
  const std::string p = home.file("data.json");
  ASSERT_TRUE(atomic_write_file(p, "first", err)) << err;
  ASSERT_TRUE(atomic_write_file(p, "second", err)) << err;
  EXPECT_EQ(qmtest::read_file(p), "second");

  // A directory that cannot be written to makes the write fail and leaves the old file.
  const std::string dir = home.file("ro");
  ASSERT_TRUE(ensure_private_dir(dir, err));
  const std::string q = dir + "/f";
  ASSERT_TRUE(atomic_write_file(q, "old", err));
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  if (::geteuid() != 0) {  // root ignores directory permissions
    EXPECT_FALSE(atomic_write_file(q, "new", err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(qmtest::read_file(q), "old");
  }
  ::chmod(dir.c_str(), 0700);
  // A missing directory fails without creating anything.
  EXPECT_FALSE(atomic_write_file(home.file("missing/f"), "x", err));
  EXPECT_FALSE(path_exists(home.file("missing")));
}

TEST(AtomicWrite, AppliesRequestedModeWhateverTheUmask) {
  qmtest::TempHome home;
  std::string err;
  mode_t old = ::umask(0);
  ASSERT_TRUE(atomic_write_file(home.file("secret"), "s", err, 0600)) << err;
  ::umask(old);
  EXPECT_EQ(qmtest::file_mode(home.file("secret")), 0600);
}

TEST(PrivateFiles, DirectoryIs0700AndNewFileRefusesExistingOrSymlink) {
  qmtest::TempHome home;
  std::string err;
  const std::string dir = home.file("a/b/c");
  ASSERT_TRUE(ensure_private_dir(dir, err)) << err;
  EXPECT_EQ(qmtest::file_mode(dir), 0700);
  ASSERT_TRUE(write_new_private_file(dir + "/k", "key", err)) << err;
  EXPECT_EQ(qmtest::file_mode(dir + "/k"), 0600);
  EXPECT_FALSE(write_new_private_file(dir + "/k", "other", err));
  EXPECT_EQ(qmtest::read_file(dir + "/k"), "key");
  ASSERT_EQ(::symlink((dir + "/target").c_str(), (dir + "/link").c_str()), 0);
  EXPECT_FALSE(write_new_private_file(dir + "/link", "x", err));
  EXPECT_FALSE(path_exists(dir + "/target"));
  qmtest::write_file(home.file("plain"), "x");
  EXPECT_FALSE(ensure_private_dir(home.file("plain"), err));
}
