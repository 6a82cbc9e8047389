// A scripted SFTP server that lists "../x" and "a/b": such names are refused
// and reported, never turned into local paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "files/shell_sftp_session.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

// Runs a scripted SFTP server as a child process and checks how a session copes with unsafe names,
// listings that break off and listings without end. The child announces its port through a file
// and records requests in a log. SetUp waits for the port file before it connects, and the tests
// then compare three things: what the session returns, what reached the local disk, and what the
// log says was requested.
extern char** environ;
namespace fs = std::filesystem;

namespace {

class HostilePeer : public ::testing::Test {
 protected:
  // Starts the peer, waits until it listens or has exited, then logs in. Every step that fails
  // ends the setup, and TearDown still runs after that, so it must cope with a half-built fixture.
  void SetUp() override {
    const char* src = std::getenv("QM_SOURCE_DIR");
    const std::string script = src && *src
                                   ? std::string(src) + "/tests/files/hostile_sftp_peer.py"
                                   : std::string(QM_FILES_TEST_DIR) + "/hostile_sftp_peer.py";
    port_file = home.file("port");
    log_file = home.file("peer.log");
    // Debian's interpreter, where python3-paramiko is installed.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python, script, port_file, log_file};
    // The pointers lead into the strings held by args, so args must neither change nor go away
    // before the spawn. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&pid, python.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Also ends the wait when the child has died, so a broken script fails at once and not after
    // 30 seconds.
    const auto listening_or_gone = [&] {
      if (fs::exists(port_file)) return true;
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) != pid) return false;
      // This waitpid has reaped the child, so its number may be given to another process. Setting
      // -1 keeps TearDown from signalling or waiting for it.
      pid = -1;
      return true;
    };
    qmtest::wait_until(listening_or_gone, std::chrono::seconds(30));
    ASSERT_TRUE(fs::exists(port_file)) << "peer did not start";
    config.host = "127.0.0.1";
    config.port = static_cast<std::uint16_t>(std::stoi(qmtest::read_file(port_file)));
    config.user = "tester";
    config.password = "pw";
    config.known_hosts_path = home.file("known_hosts");
    // The known_hosts file lies in the test's own temporary home, so the peer's key is new on each
    // run and has to be accepted on first contact.
    config.host_key_policy = korvel::core::HostKeyPolicy::AcceptNew;
    std::string err;
    ASSERT_TRUE(sftp.connect(config, err)) << err;
  }
  void TearDown() override {
    sftp.client().disconnect();
    // The check matters: kill with -1 would signal every process this user may signal. The
    // blocking wait afterwards leaves no zombie behind.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
  std::string log() { return fs::exists(log_file) ? qmtest::read_file(log_file) : std::string(); }

  qmtest::TempHome home;
  pid_t pid = -1;
  std::string port_file, log_file;
  korvel::core::SshConfig config;
  korvel::files::ShellSftpSession sftp;
};

}  // namespace

// One bad name fails the whole listing, and the current path does not move to the refused folder.
// The session stays usable: a subfolder with plain names lists normally right after.
TEST_F(HostilePeer, ListingWithUnsafeNamesFails) {
  std::string err;
  EXPECT_TRUE(sftp.list("/hostile", err).empty());
  EXPECT_EQ(err, "Invalid directory entry: /hostile");
  EXPECT_EQ(sftp.current_path(), "/");
  err.clear();
  EXPECT_TRUE(sftp.list_names("/hostile", err).empty());
  EXPECT_EQ(err, "Invalid directory entry: /hostile");
  err.clear();
  EXPECT_EQ(sftp.list("/hostile/sub", err).size(), 2u) << err;
}

// The session's list drops the entries of a broken listing and reports an error, while the client
// underneath hands back the one entry it had read.
TEST_F(HostilePeer, ListingThatBreaksOffIsAFailure) {
  std::string err;
  EXPECT_TRUE(sftp.list("/broken", err).empty());
  EXPECT_NE(err, "");
  EXPECT_EQ(sftp.current_path(), "/");
  // The engine keeps what it read, with the reason beside it.
  const auto raw = sftp.client().list_directory("/broken");
  EXPECT_EQ(raw.size(), 1u);
  EXPECT_NE(sftp.client().engine.last_error(), "");
}

// The tree is refused before the first removal, so the good files beside the bad names survive as
// well. The peer's log proves that no delete was even asked for.
TEST_F(HostilePeer, RecursiveDeleteRemovesNothing) {
  std::string err;
  EXPECT_FALSE(sftp.remove_tree("/hostile", err, nullptr, nullptr));
  EXPECT_EQ(err, "Invalid directory entry: /hostile");
  const std::string requests = log();
  EXPECT_EQ(requests.find("REMOVE"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("RMDIR"), std::string::npos) << requests;
}

TEST_F(HostilePeer, FolderDownloadRefusesAndReportsUnsafeNames) {
  // The target sits one level below "chosen" so that an escape stays countable: "../x" joined to
  // chosen/dl would land at chosen/x, and "a/b" would create chosen/dl/a.
  const std::string dest = home.file("chosen/dl");
  fs::create_directories(home.file("chosen"));
  std::string err;
  // A folder download skips unsafe names and carries on, so it returns true and err still lists
  // what was refused. Callers have to read err even on success.
  ASSERT_TRUE(sftp.client().download_directory("/hostile", dest, nullptr, err)) << err;
  EXPECT_NE(err.find("unsafe name \"../x\" refused"), std::string::npos) << err;
  EXPECT_NE(err.find("unsafe name \"a/b\" refused"), std::string::npos) << err;
  EXPECT_EQ(qmtest::read_file(dest + "/good.txt"), "good");
  EXPECT_EQ(qmtest::read_file(dest + "/sub/inner.txt"), "inner");
  int count = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(home.file("chosen")))
    ++count;
  EXPECT_EQ(count, 4);  // dl, good.txt, sub, sub/inner.txt
  EXPECT_FALSE(fs::exists(home.file("chosen/x")));
  EXPECT_FALSE(fs::exists(dest + "/a"));
  const std::string requests = log();
  EXPECT_EQ(requests.find("OPEN /hostile/../x"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("OPEN /hostile/a/b"), std::string::npos) << requests;
}

// Listings without end: a folder that never stops listing and a tree whose
// every folder holds more folders. Each stops at its limit with a clear error;
// the limits are lowered here so that the peer reaches them quickly.
TEST_F(HostilePeer, EndlessListingsStopAtTheirLimits) {
  // A reference to the engine's own limits: a copy would leave the running session at its
  // defaults. The defaults are checked on a separate, fresh object.
  korvel::files::ListingLimits& limits = sftp.client().engine.limits;
  const korvel::files::ListingLimits defaults;
  EXPECT_EQ(defaults.directory_entries, 250000u);
  EXPECT_EQ(defaults.walk_entries, 1000000u);
  // The folder limit lies below the tree limit, so one endless folder stops at 3000 entries, while
  // the forest only fails by its total over many folders, at 5000.
  limits.directory_entries = 3000;
  limits.walk_entries = 5000;

  std::string err;
  EXPECT_TRUE(sftp.list("/endless", err).empty());
  EXPECT_EQ(err, "Directory listing too large: /endless (more than 3000 entries)");
  EXPECT_EQ(sftp.current_path(), "/");
  // The client keeps the 3000 entries read up to the limit, whereas the session's list above
  // returns none.
  EXPECT_EQ(sftp.client().list_directory("/endless").size(), 3000u);
  err.clear();
  EXPECT_TRUE(sftp.list_names("/endless", err).empty());
  EXPECT_EQ(err, "Directory listing too large: /endless (more than 3000 entries)");

  // The same limits hold inside folder transfers and deletes.
  fs::create_directories(home.file("chosen"));
  err.clear();
  EXPECT_FALSE(sftp.client().download_directory("/endless", home.file("chosen/e"), nullptr, err));
  EXPECT_EQ(err, "Directory listing too large: /endless (more than 3000 entries)");
  err.clear();
  EXPECT_FALSE(sftp.client().download_directory("/forest", home.file("chosen/f"), nullptr, err));
  EXPECT_EQ(err, "Folder tree too large: /forest (more than 5000 entries)");
  err.clear();
  EXPECT_FALSE(sftp.remove_tree("/forest", err, nullptr, nullptr));
  EXPECT_EQ(err, "Folder tree too large: /forest (more than 5000 entries)");
  err.clear();
  EXPECT_FALSE(sftp.remove_tree("/endless", err, nullptr, nullptr));
  EXPECT_NE(err.find("Directory listing too large: /endless"), std::string::npos) << err;
  const std::string requests = log();
  EXPECT_EQ(requests.find("REMOVE"), std::string::npos);
  EXPECT_EQ(requests.find("RMDIR"), std::string::npos);
  EXPECT_EQ(requests.find("OPEN /endless/"), std::string::npos);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(home.file("chosen")))
    ++files;
  // Folders are counted too, so zero means that not even chosen/e or chosen/f was created before
  // the limit was hit.
  EXPECT_EQ(files, 0);
  EXPECT_TRUE(sftp.is_connected());
}
