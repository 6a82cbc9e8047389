#include "platform/fs.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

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

namespace {

// A child that runs until its pipe is closed: a window still writing.
struct LiveWriter {
  LiveWriter() {
    int p[2];
    if (::pipe(p) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(p[1]);
      char c;
      while (::read(p[0], &c, 1) != 0) {}
      ::_exit(0);
    }
    ::close(p[0]);
    hold = p[1];
  }
  ~LiveWriter() { end(); }
  void end() {
    if (hold >= 0) ::close(hold);
    hold = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  pid_t pid = -1;
  int hold = -1;
};

void set_mtime(const std::string& path, time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

// A kill between a store's write of its temporary file and the rename leaves
// that file behind; the next start removes it, but never the temporary file
// of a window that is still writing, nor anything the sweep cannot judge.
TEST(StaleTempFiles, OnlyLeftoversOfEndedWritersGo) {
  qmtest::TempHome home;
  const std::string dir = home.file("cfg");
  std::string err;
  ASSERT_TRUE(ensure_private_dir(dir, err)) << err;
  const std::string own_tag = temp_writer_tag(::getpid());
  ASSERT_FALSE(own_tag.empty());
  EXPECT_EQ(temp_writer_tag(-5), "");

  // A writer killed before its rename, with the name the store gave it.
  const pid_t killed = ::fork();
  if (killed == 0) {
    const std::string tmp = atomic_temp_path(dir + "/settings.conf");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ::_exit(fd >= 0 && ::write(fd, "half", 4) == 4 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  LiveWriter live;
  ASSERT_GT(live.pid, 0);
  const std::string live_tag = temp_writer_tag(live.pid);
  ASSERT_FALSE(live_tag.empty());
  const std::string scope = own_tag.substr(0, 8);
  const std::string other_scope = scope == "00000000" ? "00000001" : "00000000";
  const time_t long_ago = 1000;  // before any boot of this machine

  struct Case {
    std::string name;
    bool goes;
    time_t mtime = 0;  // 0: now
    bool directory = false;
    bool foreign_owner = false;
  };
  const std::string reused_pid = own_tag.substr(0, own_tag.rfind('-')) + "-1";
  const std::vector<Case> cases = {
      {"sessions.json.tmp-" + own_tag + "-0a0b0c0d", false},  // this window, writing
      {"hotkeys.conf.tmp-" + live_tag + "-0a0b0c0d", false},  // another window, writing
      {"snippets.json.tmp-" + reused_pid + "-0a0b0c0d", true},  // pid now someone else's
      {"conn_log.txt.tmp-" + other_scope + "-1-1-0a0b0c0d", false},  // other host: not ours
      {"conn_log.txt.tmp-" + other_scope + "-2-1-0a0b0c0d", true, long_ago},
      {"settings.conf.tmp-0123456789abcdef", false},  // an earlier version's, maybe writing
      {"hotkeys.conf.tmp-0123456789abcdef", true, long_ago},
      {"sftp_paths.conf.tmp-" + reused_pid + "-0a0b0c0d", false, 0, true},
      {"identities.tsv.tmp-" + reused_pid + "-0a0b0c0d", false, 0, false, true},
      {"notes.tmp-draft", false, long_ago},
      {"settings.conf", false, long_ago},
      {".tmp-0123456789abcdef", false, long_ago},
  };
  for (const Case& c : cases) {
    const std::string p = dir + "/" + c.name;
    if (c.directory) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    } else {
      qmtest::write_file(p, "x");
    }
    if (c.foreign_owner) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }
    if (c.mtime != 0) set_mtime(p, c.mtime);
  }
  // Only the killed writer's file and the cases that go.
  std::size_t expected = 1;
  for (const Case& c : cases) expected += c.goes;
  EXPECT_EQ(remove_stale_temp_files(dir), static_cast<int>(expected));
  for (const Case& c : cases) EXPECT_EQ(path_exists(dir + "/" + c.name), !c.goes) << c.name;
  EXPECT_EQ(qmtest::read_file(dir + "/settings.conf"), "x");

  // Once the other window has ended, its leftover goes too.
  live.end();
  EXPECT_EQ(remove_stale_temp_files(dir), 1);
  EXPECT_FALSE(path_exists(dir + "/hotkeys.conf.tmp-" + live_tag + "-0a0b0c0d"));
  EXPECT_TRUE(path_exists(dir + "/sessions.json.tmp-" + own_tag + "-0a0b0c0d"));
}

// A folder shared with other programs is swept for the leftovers of one file
// only, including the pid-named form an earlier version wrote, which is
// judged by its age alone (its writer may run on another host).
TEST(StaleTempFiles, ASweepForOneFileLeavesEveryOtherFile) {
  qmtest::TempHome home;
  const std::string dir = home.file("shared");
  std::string err;
  ASSERT_TRUE(ensure_private_dir(dir, err)) << err;
  const std::string own_tag = temp_writer_tag(::getpid());
  const std::string gone = own_tag.substr(0, own_tag.rfind('-')) + "-1";  // pid now someone else's
  const time_t long_ago = 1000;  // before any boot of this machine
  struct Case {
    std::string name;
    bool goes;
    time_t mtime = 0;  // 0: now
  };
  const std::vector<Case> cases = {
      {"prefs.conf.tmp-" + gone + "-0a0b0c0d", true},
      {"prefs.conf.tmp-" + own_tag + "-0a0b0c0d", false},  // being written
      {"prefs.conf.tmp.4242", true, long_ago},
      {"prefs.conf.tmp.4242x", false, long_ago},
      {"prefs.conf.tmp.", false, long_ago},
      {"prefs.conf.tmp.4243", false},  // maybe being written
      {"prefs.conf.tmp-0123456789abcdef", true, long_ago},
      {"other.conf.tmp-" + gone + "-0a0b0c0d", false},
      {"other.conf.tmp.4242", false, long_ago},
      {"xprefs.conf.tmp.4242", false, long_ago},
      {"prefs.conf", false, long_ago},
  };
  for (const Case& c : cases) {
    qmtest::write_file(dir + "/" + c.name, "x");
    if (c.mtime != 0) set_mtime(dir + "/" + c.name, c.mtime);
  }
  int expected = 0;
  for (const Case& c : cases) expected += c.goes;
  EXPECT_EQ(remove_stale_temp_files(dir, "prefs.conf"), expected);
  for (const Case& c : cases) EXPECT_EQ(path_exists(dir + "/" + c.name), !c.goes) << c.name;
}

TEST(StaleTempFiles, AtomicWriteNamesItsTemporaryFileAfterItsWriter) {
  qmtest::TempHome home;
  const std::string p = home.file("store.conf");
  const std::string tmp = atomic_temp_path(p);
  const std::string prefix = p + ".tmp-" + temp_writer_tag(::getpid()) + "-";
  ASSERT_EQ(tmp.compare(0, prefix.size(), prefix), 0) << tmp;
  EXPECT_EQ(tmp.size(), prefix.size() + 8);
  // What a failed write reports is the name it used.
  AtomicWriteFailure failure;
  std::string err;
  EXPECT_FALSE(atomic_write_file(home.file("missing/f"), "x", err, 0644, &failure));
  EXPECT_EQ(
      failure.temp_path.compare(0, home.file("missing/f.tmp-").size(), home.file("missing/f.tmp-")),
      0);
  EXPECT_NE(failure.temp_path.find(temp_writer_tag(::getpid())), std::string::npos);
}
