#include "platform/fs.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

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

// Every store reads through read_whole_file: a symbolic link to a regular file
// still reads, anything else at the path is refused at once instead of blocking.
TEST(ReadWholeFile, OnlyRegularFilesAreReadAndNothingBlocks) {
  qmtest::TempHome home;
  ::alarm(60);  // a reader stuck on the FIFO ends the test instead of hanging it
  qmtest::write_file(home.file("real"), "bytes");
  ASSERT_EQ(::symlink(home.file("real").c_str(), home.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(home.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/null", home.file("device").c_str()), 0);
  ASSERT_EQ(::mkdir(home.file("dir").c_str(), 0700), 0);
  struct Case {
    const char* name;
    bool ok;
    int code;
    const char* error_end;
  } cases[] = {
      {"real", true, 0, ""},
      {"link", true, 0, ""},
      {"fifo", false, EINVAL, " is not a regular file"},
      {"device", false, EINVAL, " is not a regular file"},
      {"dir", false, EINVAL, " is not a regular file"},
      {"missing", false, ENOENT, "No such file or directory (errno 2)"},
  };
  for (const Case& c : cases) {
    std::string out = "stale", error;
    int code = 0;
    EXPECT_EQ(read_whole_file(home.file(c.name), out, error, &code), c.ok) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(out, c.ok ? "bytes" : "") << c.name;
    if (!c.ok) {
      EXPECT_NE(error.find(home.file(c.name)), std::string::npos) << error;
      const std::string end = c.error_end;
      EXPECT_EQ(error.substr(error.size() - std::min(error.size(), end.size())), end) << error;
    }
  }
  ::alarm(0);
}

// A bounded read takes a file up to its limit whole and refuses a larger one
// from its size: a sparse 1 GiB file is never read (this would take seconds
// and a gigabyte otherwise), and a failure that is not the size stays an error.
TEST(ReadFileAtMost, RefusesALargerFileWithoutReadingIt) {
  qmtest::TempHome home;
  qmtest::write_file(home.file("five"), "bytes");
  {
    const int fd = ::open(home.file("huge").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  struct Case {
    const char* name;
    std::size_t limit;
    bool ok, too_large;
  } cases[] = {
      {"five", 5, true, false},
      {"five", 4, false, true},
      {"huge", 1024, false, true},
      {"missing", 1024, false, false},
  };
  for (const Case& c : cases) {
    std::string out = "stale", error;
    bool too_large = !c.too_large;
    EXPECT_EQ(read_file_at_most(home.file(c.name), c.limit, out, error, too_large), c.ok)
        << c.name << " " << c.limit;
    EXPECT_EQ(too_large, c.too_large) << c.name << " " << c.limit;
    EXPECT_EQ(out, c.ok ? "bytes" : "") << c.name;
    EXPECT_EQ(error.empty(), c.ok || c.too_large) << error;
  }
}

TEST(SecretDir, OwnWideFolderIsNarrowedOthersAreLeftAlone) {
  qmtest::TempHome home;
  std::string err;
  const std::string own = home.file("own");
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
  ASSERT_TRUE(ensure_secret_dir(own, err)) << err;
  EXPECT_EQ(qmtest::file_mode(own), 0700);

  ASSERT_TRUE(ensure_secret_dir(home.file("new/deeper"), err)) << err;
  EXPECT_EQ(qmtest::file_mode(home.file("new/deeper")), 0700);

  // A folder of another owner is not ours to change (tests run as root, so
  // "another owner" is made with chown).
  const std::string foreign = home.file("foreign");
  ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(foreign.c_str(), 0755), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(ensure_secret_dir(foreign, err)) << err;
    EXPECT_EQ(qmtest::file_mode(foreign), 0755);
  }
  EXPECT_FALSE(ensure_secret_dir("", err));
}

TEST(UniqueFd, ClosesOnceWhicheverWayItIsLeft) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed when the last owner left

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd d(raw);
  EXPECT_EQ(d.close(), 0);
  EXPECT_FALSE(d);
  EXPECT_EQ(d.close(), 0);  // nothing left to close
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  UniqueFd e(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int kept = e.release();
  EXPECT_FALSE(e);
  EXPECT_EQ(::close(kept), 0);
}
