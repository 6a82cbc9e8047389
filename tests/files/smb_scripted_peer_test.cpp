// The SMB2 client against a scripted server (tests/files/scripted_smb_peer.py)
// for what a real server does not do on demand: interim and foreign frames,
// short writes, reads that do not fit, broken frames and stalls; and what the
// client sends in its NTLMv2 response.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/shell_smb_session.h"
#include "tests/support/background_process.h"
#include "tests/support/fixture_util.h"
#include "tests/support/temp_home.h"

using namespace korvel::files;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDataSize = 150000;

// Byte i is (i * 7 + 3) mod 256: byte 0 is 3, byte 36 is 255 and byte 37 wraps to 6. The pattern
// repeats only after 256 bytes, so lost bytes or a shift by anything but a multiple of 256 shows
// in the comparison. The bytes the peer serves for data.bin have to follow the same formula.
std::string expected_data() {
  std::string s(kDataSize, '\0');
  for (std::size_t i = 0; i < kDataSize; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

// Runs one scripted server process for one test. Members are destroyed in reverse order, so the
// process object goes before the temporary home that holds its port file and logs; keep home
// declared first.
struct ScriptedPeer {
  qmtest::TempHome home;
  std::unique_ptr<qmtest::BackgroundProcess> process;
  SmbConfig config;

  explicit ScriptedPeer(const std::string& mode) {
    // A non-empty QM_SOURCE_DIR is the source root and gets /tests/files appended; otherwise
    // QM_FILES_TEST_DIR is used as the script's directory itself.
    const char* src = std::getenv("QM_SOURCE_DIR");
    const std::string script = std::string(src && *src ? std::string(src) + "/tests/files"
                                                       : std::string(QM_FILES_TEST_DIR)) +
                               "/scripted_smb_peer.py";
    const std::string port_file = home.file("port");
    process = std::make_unique<qmtest::BackgroundProcess>(
        std::vector<std::string>{qmtest::system_python(), script, port_file, mode, record_file()},
        home.file("peer.log"));
    // The port is known only once the peer has written it to this file. If none appears within 30
    // seconds the port stays 0, which CONNECT turns into a failure that prints the peer's log.
    qmtest::wait_until([&] { return fs::exists(port_file); }, std::chrono::seconds(30));
    config.host = "127.0.0.1";
    config.port = fs::exists(port_file) ? std::stoi(qmtest::read_file(port_file)) : 0;
    config.user = "tester";
    config.domain = ".";
    config.password = "pw";
    config.share = "pub";
    config.io_timeout_ms = 5000;
    config.pending_timeout_ms = 5000;
  }
  std::string record_file() const { return home.file("auth.log"); }
  // One entry per line of the peer's record file; a file that does not exist yet gives an empty
  // list, not an error.
  std::vector<std::string> records() const {
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(record_file()) ? qmtest::read_file(record_file()) : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string log() const { return qmtest::read_file(home.file("peer.log")); }
};

// A macro because a failed ASSERT returns from the function it stands in: here that ends the test
// itself, where a helper function would return and let the test go on unconnected. The inner
// braces keep connect_error out of the caller's scope.
#define CONNECT(peer, session)                                                                     \
  ASSERT_NE((peer).config.port, 0) << (peer).log();                                                \
  {                                                                                                \
    std::string connect_error;                                                                     \
    ASSERT_TRUE((session).connect((peer).config, connect_error)) << connect_error << (peer).log(); \
  }

}  // namespace

TEST(SmbScriptedPeer, InterimAndForeignFramesAreNotTheAnswer) {
  ScriptedPeer peer("pending");
  ShellSmbSession s;
  CONNECT(peer, s);
  std::string error;
  const auto rows = s.list("/", error);
  // An empty list could also mean an empty directory, so the error text decides whether the
  // listing worked.
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "sub");
  EXPECT_EQ(rows[1].name, "data.bin");
  EXPECT_EQ(rows[1].size, static_cast<std::int64_t>(kDataSize));

  ASSERT_TRUE(s.download("data.bin", peer.home.file("got"), error)) << error;
  EXPECT_EQ(qmtest::read_file(peer.home.file("got")), expected_data());
  qmtest::write_file(peer.home.file("up"), "upload body");
  EXPECT_TRUE(s.upload(peer.home.file("up"), "new.txt", error)) << error;
  EXPECT_TRUE(s.is_connected());
}

TEST(SmbScriptedPeer, ShortWriteCountFailsTheUpload) {
  ScriptedPeer peer("short-write");
  ShellSmbSession s;
  CONNECT(peer, s);
  qmtest::write_file(peer.home.file("up"), std::string(70000, 'u'));
  std::string error;
  EXPECT_FALSE(s.upload(peer.home.file("up"), "new.txt", error));
  EXPECT_EQ(error, "WRITE failed");
  // The failed write costs only this upload; the session stays connected.
  EXPECT_TRUE(s.is_connected());
}

TEST(SmbScriptedPeer, ReadDataOutsideTheAnswerFailsAndKeepsTheLocalFile) {
  ScriptedPeer peer("bad-read");
  ShellSmbSession s;
  CONNECT(peer, s);
  const std::string local = peer.home.file("keep");
  qmtest::write_file(local, "old content");
  std::string error;
  EXPECT_FALSE(s.download("data.bin", local, error));
  EXPECT_EQ(error, "READ failed");
  EXPECT_EQ(qmtest::read_file(local), "old content");
  // rfind with position 0 matches only at the start of the name, so npos means that the entry is
  // not a leftover .part- file.
  for (const auto& e : fs::directory_iterator(peer.home.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".part-", 0), std::string::npos) << e.path();
}

TEST(SmbScriptedPeer, BrokenFramesAndStallsCloseTheConnection) {
  const struct {
    const char* mode;
    const char* message;
  } cases[] = {
      {"zero-frame", "smb frame length invalid"},
      {"truncated", "smb recv truncated"},
      {"stall", "smb timed out"},
      {"stall-pending", "smb timed out"},
      {"flood", "smb timed out"},
  };
  // The mode is fixed when the process starts, so each case needs its own peer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScriptedPeer peer(c.mode);
    // Shortened before CONNECT, which hands the config to the session, so that the stalling cases
    // end quickly.
    peer.config.io_timeout_ms = 300;
    peer.config.pending_timeout_ms = 600;
    ShellSmbSession s;
    CONNECT(peer, s);
    std::string error;
    EXPECT_TRUE(s.list("/", error).empty());
    EXPECT_EQ(error, c.message);
    EXPECT_FALSE(s.is_connected());
    EXPECT_EQ(s.client().socket_fd(), -1);
    // Nothing later is read from the broken stream.
    error.clear();
    // The different message shows that the call is refused for lack of a connection, not by
    // another wait on the peer.
    EXPECT_FALSE(s.make_directory("/x", error));
    EXPECT_EQ(error, "smb not connected");
  }
}

// The window waits for its channel's steps on the UI thread: a server that
// says it is working on a request and then goes silent is given a step's
// time, not the long wait for a final answer.
TEST(SmbScriptedPeer, WindowStepGivesUpOnAPendingAnswerAfterAStepTime) {
  ScriptedPeer peer("stall-pending");
  ASSERT_NE(peer.config.port, 0) << peer.log();
  korvel::core::SavedSession host;
  host.host = "127.0.0.1/pub";
  host.port = peer.config.port;
  host.username = "tester";
  const SmbConfig config = smb_config_from_session(host, "pw");
  // Guards the last check: with a configured limit of 60 seconds or less, finishing within 60
  // seconds would not show that the step ignored it.
  ASSERT_GT(config.pending_timeout_ms, 60000);  // what a step must not wait
  ShellSmbSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config, error)) << error << peer.log();
  // Started after connect, so that only the listing is measured.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.list("/", error).empty());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error, "smb timed out");
  EXPECT_FALSE(s.is_connected());
  // Far below the long pending limit, with room for a loaded machine.
  EXPECT_LT(waited, std::chrono::seconds(60));
}

TEST(SmbScriptedPeer, NtlmResponseCarriesServerTimeAndFreshChallenges) {
  for (const char* mode : {"plain", "no-timestamp"}) {
    SCOPED_TRACE(mode);
    ScriptedPeer peer(mode);
    // The session goes out of scope after each pass, so the second pass authenticates anew with
    // the same peer and adds a second record.
    for (int i = 0; i < 2; ++i) {
      ShellSmbSession s;
      CONNECT(peer, s);
    }
    const auto lines = peer.records();
    ASSERT_EQ(lines.size(), 2u) << peer.log();
    const std::string ts =
        std::string(mode) == "plain" ? "ts=01d9876543210abc" : "ts=0000000000000000";
    // "ts=" and 16 hex digits make 19 characters. Index 19 is skipped as the separator, and the
    // text compared below starts at 20.
    EXPECT_EQ(lines[0].substr(0, 19), ts);
    EXPECT_EQ(lines[1].substr(0, 19), ts);
    // A new random client challenge for every set-up.
    EXPECT_NE(lines[0].substr(20), lines[1].substr(20));
  }
}
