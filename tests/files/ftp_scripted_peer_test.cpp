// The FTP client against a scripted peer that does what no real server does:
// a PASV reply naming a public address, listing names that are no plain
// entries, replies too short or without end, and a stall after 150. The test
// process runs in a network namespace of its own with only loopback up, so a
// connect aimed elsewhere cannot leave the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "files/shell_ftp_session.h"
#include "tests/support/background_process.h"
#include "tests/support/fixture_util.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

namespace fs = std::filesystem;
using korvel::files::FtpConfig;
using korvel::files::ShellFtpSession;

namespace {

// Once per test process: a private network with loopback only.
bool enter_private_network(std::string& error) {
  static bool done = false;
  static std::string failure;
  if (!done) {
    done = true;
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare(CLONE_NEWNET) failed";
    } else {
      std::string out;
      if (qmtest::run_command({"ip", "link", "set", "lo", "up"}, &out) != 0)
        failure = "ip link set lo up failed: " + out;
    }
  }
  error = failure;
  return failure.empty();
}

class ScriptedPeer {
 public:
  ScriptedPeer(const qmtest::TempHome& home, const std::string& mode) {
    const char* src = std::getenv("QM_SOURCE_DIR");
    const std::string script = src && *src
                                   ? std::string(src) + "/tests/files/scripted_ftp_peer.py"
                                   : std::string(QM_FILES_TEST_DIR) + "/scripted_ftp_peer.py";
    port_file_ = home.file("peer-port");
    log_file_ = home.file("peer.log");
    std::error_code ec;
    fs::remove(port_file_, ec);
    fs::remove(log_file_, ec);
    process_ = std::make_unique<qmtest::BackgroundProcess>(
        std::vector<std::string>{qmtest::system_python(), script, mode, port_file_, log_file_},
        home.file("peer.stderr"));
    qmtest::wait_until([&] { return fs::exists(port_file_); }, std::chrono::seconds(20));
    if (fs::exists(port_file_))
      port = static_cast<std::uint16_t>(std::stoi(qmtest::read_file(port_file_)));
  }
  std::string commands() const {
    return fs::exists(log_file_) ? qmtest::read_file(log_file_) : std::string();
  }
  std::uint16_t port = 0;

 private:
  std::string port_file_, log_file_;
  std::unique_ptr<qmtest::BackgroundProcess> process_;
};

class FtpScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(enter_private_network(error)) << error;
  }
  // A channel logged in to a peer in `mode`.
  void start(const std::string& mode) {
    peer_ = std::make_unique<ScriptedPeer>(home_, mode);
    ASSERT_NE(peer_->port, 0) << "peer did not start";
    FtpConfig c;
    c.host = "127.0.0.1";
    c.port = peer_->port;
    c.user = "tester";
    c.password = "pw";
    c.io_timeout_ms = 500;
    std::string error;
    ASSERT_TRUE(session_.connect(c, error)) << error;
  }
  qmtest::TempHome home_;
  std::unique_ptr<ScriptedPeer> peer_;
  ShellFtpSession session_;
};

TEST_F(FtpScripted, PasvAddressIsNotFollowed) {
  start("pasv_public");
  std::string error;
  const auto rows = session_.list("/", error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(rows.size(), 1u);  // only "ok name" is a plain entry
  EXPECT_NE(peer_->commands().find("PASV"), std::string::npos);
}

TEST_F(FtpScripted, NamesThatAreNoPlainEntryAreLeftOut) {
  for (const char* mode : {"names_mlsd", "names_list"}) {
    SCOPED_TRACE(mode);
    session_.client().quit();
    start(mode);
    std::string error;
    const auto rows = session_.list("/", error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "ok name");
    EXPECT_EQ(rows[0].size, 3);
  }
}

TEST_F(FtpScripted, TwoCharacterReplyIsMalformed) {
  start("short_reply");
  std::string error;
  EXPECT_FALSE(session_.client().change_directory("/x", error));
  EXPECT_EQ(error, "malformed reply");
  // The line was read whole: the connection is still in step.
  EXPECT_TRUE(session_.is_connected());
  EXPECT_EQ(session_.client().working_directory(), "/");
}

TEST_F(FtpScripted, EndlessReplyIsCutOffAndBreaksTheConnection) {
  start("endless");
  std::string error;
  EXPECT_FALSE(session_.client().change_directory("/x", error));
  EXPECT_EQ(error, "reply too long");
  EXPECT_FALSE(session_.is_connected());
}

TEST_F(FtpScripted, RefusalsCarryTheServersWords) {
  start("wordy");
  std::string error;
  EXPECT_FALSE(session_.make_directory("/d", error));
  EXPECT_EQ(error, "MKD failed: 550 Cannot create [2Jfolder exists Giving up.");
  const std::string local = home_.file("up");
  qmtest::write_file(local, "data");
  std::string e2;
  EXPECT_FALSE(session_.upload(local, "/f", e2));
  EXPECT_EQ(e2, "STOR rejected: 553 Quota exceeded for tester");
  EXPECT_TRUE(session_.is_connected());
}

TEST_F(FtpScripted, StallAfterPreliminaryReplyTimesOut) {
  start("stall");
  const std::string target = home_.file("download");
  qmtest::write_file(target, "old");
  std::string error;
  EXPECT_FALSE(session_.download("/f", target, error));
  EXPECT_EQ(error, "download read error (timed out)");
  // No final reply came: the connection counts as broken.
  EXPECT_FALSE(session_.is_connected());
  EXPECT_EQ(qmtest::read_file(target), "old");
}

// The working-directory query ends a channel's connect: a server that is
// lost on it has given no channel, though it took the login.
TEST_F(FtpScripted, ConnectionLostOnTheFirstWorkingDirectoryFailsTheConnect) {
  const struct {
    const char* mode;
    const char* says;
  } cases[] = {
      {"pwd_hangup", "control connection closed"},
      {"pwd_421", "control connection closed"},
      {"pwd_mute", "control connection timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScriptedPeer peer(home_, c.mode);
    ASSERT_NE(peer.port, 0);
    FtpConfig config;
    config.host = "127.0.0.1";
    config.port = peer.port;
    config.user = "tester";
    config.password = "pw";
    config.io_timeout_ms = 500;
    ShellFtpSession s;
    std::string error;
    EXPECT_FALSE(s.connect(config, error));
    EXPECT_EQ(error, c.says);
    EXPECT_FALSE(s.is_connected());
    EXPECT_NE(peer.commands().find("PWD\n"), std::string::npos) << peer.commands();
  }
}

// A server that stops answering is waited for once per step: the step's
// later commands (SITE CHMOD after the folder's listing) and the steps after
// it are not sent on the broken connection, and fail at once with the same
// words.
TEST_F(FtpScripted, SilentServerIsWaitedForOncePerBrokenConnection) {
  start("mute");
  const std::string after_login = peer_->commands();
  std::string error;
  EXPECT_FALSE(session_.chmod("/f", 0644, error));
  EXPECT_EQ(error, "control connection timed out");
  EXPECT_FALSE(session_.is_connected());
  std::string second;
  EXPECT_FALSE(session_.client().make_directory("/d", second));
  EXPECT_EQ(second, "control connection timed out");
  // Only the listing's first command went out after the login.
  ASSERT_EQ(peer_->commands().rfind(after_login, 0), 0u);
  const std::string sent = peer_->commands().substr(after_login.size());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), 1) << sent;
  EXPECT_EQ(sent.find("SITE"), std::string::npos) << sent;
}

// Closing a channel (a tab that closes, a window that quits) says goodbye
// but does not wait out the transfer time-out for a server that has stopped
// answering.
TEST_F(FtpScripted, QuitDoesNotWaitOutTheTimeOutForAnUnansweredGoodbye) {
  ScriptedPeer peer(home_, "silent_quit");
  ASSERT_NE(peer.port, 0);
  FtpConfig config;
  config.host = "127.0.0.1";
  config.port = peer.port;
  config.user = "tester";
  config.password = "pw";
  config.io_timeout_ms = 60000;
  auto channel = std::make_unique<ShellFtpSession>();
  std::string error;
  ASSERT_TRUE(channel->connect(config, error)) << error;
  const auto start = std::chrono::steady_clock::now();
  channel.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(peer.commands().find("QUIT\n"), std::string::npos) << peer.commands();
}

}  // namespace

namespace {

TEST_F(FtpScripted, LoginNamesAndChmodText) {
  struct Case {
    const char* user;
    const char* password;
    const char* user_line;
    const char* pass_line;
  };
  const Case cases[] = {
      {"", "", "USER anonymous\n", "PASS guestuser@\n"},
      {"ann", "", "USER ann\n", "PASS \n"},
      {"", "secret", "USER anonymous\n", "PASS secret\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_line);
    ScriptedPeer peer(home_, "plain");
    ASSERT_NE(peer.port, 0);
    FtpConfig config;
    config.host = "127.0.0.1";
    config.port = peer.port;
    config.user = c.user;
    config.password = c.password;
    config.io_timeout_ms = 2000;
    ShellFtpSession s;
    std::string error;
    ASSERT_TRUE(s.connect(config, error)) << error;
    const std::string log = peer.commands();
    EXPECT_NE(log.find(std::string(c.user_line) + c.pass_line), std::string::npos) << log;
    // No UTF8 in the features: no OPTS.
    EXPECT_EQ(log.find("OPTS"), std::string::npos) << log;
  }

  start("plain");
  std::string error;
  EXPECT_FALSE(session_.chmod("/f", 0x81A4, error));
  EXPECT_EQ(error, "SITE CHMOD failed: 502 not here");
  EXPECT_NE(peer_->commands().find("SITE CHMOD 644 /f\n"), std::string::npos);
}

}  // namespace
