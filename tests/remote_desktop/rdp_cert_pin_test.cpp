// The RDP certificate pin file: trust on first use, a changed key refused,
// and a file that exists but cannot be read failing closed without being
// rewritten (root reads every file, so the permission case runs in a child
// that dropped to "nobody").

#include "remote_desktop/rdp_cert_pin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_home.h"
#include "tests/support/unprivileged.h"

namespace rd = korvel::remote_desktop;

namespace {

constexpr const char* kOthers = "desk.example:3389 SHA256:first\nlab.example:3390 SHA256:second\n";
constexpr const char* kHost = "127.0.0.1:3389";
constexpr const char* kKey = "SHA256:offered";

}  // namespace

TEST(RdpCertPin, FirstUseStoresThenTheSameKeyPassesAndAnotherIsRefused) {
  qmtest::TempHome home;
  const std::string path = home.file("pins/rdp_known_certs");
  std::string error;
  bool pinned = true;
  std::string stored;
  ASSERT_TRUE(rd::find_rdp_cert_pin(path, kHost, pinned, stored, error)) << error;
  EXPECT_FALSE(pinned);
  ASSERT_TRUE(rd::check_rdp_cert_pin(path, kHost, kKey, error)) << error;
  EXPECT_EQ(qmtest::read_file(path), std::string(kHost) + " " + kKey + "\n");
  EXPECT_EQ(qmtest::file_mode(path), 0600);
  EXPECT_TRUE(rd::check_rdp_cert_pin(path, kHost, kKey, error)) << error;
  ASSERT_TRUE(rd::find_rdp_cert_pin(path, kHost, pinned, stored, error)) << error;
  EXPECT_TRUE(pinned);
  EXPECT_EQ(stored, kKey);
  EXPECT_FALSE(rd::check_rdp_cert_pin(path, kHost, "SHA256:other", error));
  EXPECT_EQ(error, std::string("the certificate of ") + kHost + " has changed (stored " + kKey +
                       ", offered SHA256:other); if the server's certificate was replaced on "
                       "purpose, delete line 1 of " +
                       path);
}

// A pin file that exists but cannot be read is not "no pins": the key is not
// accepted, the file keeps every pin it holds, and the text names the reason.
TEST(RdpCertPin, UnreadableFileFailsClosedAndKeepsItsPins) {
  qmtest::TempHome home;
  const std::string dir = home.file("pins");
  const std::string path = dir + "/rdp_known_certs";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);

  // Something that is not a regular file at the path: a FIFO (which a plain
  // read would also hang on) and a folder.
  for (const bool fifo : {true, false}) {
    ASSERT_EQ(fifo ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
    std::string error, stored;
    bool pinned = false;
    EXPECT_FALSE(rd::check_rdp_cert_pin(path, kHost, kKey, error)) << fifo;
    EXPECT_EQ(error, "cannot read the RDP certificate pins in " + path + ": " + path +
                         " is not a regular file; the connection was refused");
    EXPECT_FALSE(rd::find_rdp_cert_pin(path, kHost, pinned, stored, error)) << fifo;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode)) << "replaced";
    ASSERT_EQ(fifo ? ::unlink(path.c_str()) : ::rmdir(path.c_str()), 0);
  }

  // A file its user may not read, in a folder that user may write (so a
  // rewrite would succeed): the child sees "Permission denied".
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  qmtest::write_file(path, kOthers);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  const int status = qmtest::as_unprivileged_user([&] {
    std::string error;
    if (rd::check_rdp_cert_pin(path, kHost, kKey, error)) return 1;
    const std::string want = "cannot read the RDP certificate pins in " + path + ": ";
    if (error.rfind(want, 0) != 0 || error.find("Permission denied") == std::string::npos) return 2;
    std::string stored;
    bool pinned = false;
    if (rd::find_rdp_cert_pin(path, kHost, pinned, stored, error)) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(qmtest::read_file(path), kOthers);  // root reads it: every pin still there
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
}
