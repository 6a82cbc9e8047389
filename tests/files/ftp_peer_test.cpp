// The FTP file channel end to end against real servers on loopback: vsftpd
// with explicit and implicit TLS, and pure-ftpd (TLS optional, MLSD).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "files/file_text.h"
#include "files/ftp_cert_pin.h"
#include "files/shell_ftp_session.h"
#include "tests/files/special_sources.h"
#include "tests/files/upload_leftovers.h"
#include "tests/support/fixture_util.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/process_table.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using korvel::files::FileEntry;
using korvel::files::FtpClient;
using korvel::files::FtpConfig;
using korvel::files::ShellFtpSession;
using qmtest::FtpFixture;

std::string sha256_of(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The server's address and its test user's login; plain FTP.
FtpConfig login_of(const FtpFixture& server) {
  FtpConfig c;
  c.host = server.host;
  c.port = server.port;
  c.user = server.user;
  c.password = server.password;
  return c;
}

// CA bundle and a temporary home for one test; SSL_CERT_FILE names the test CA.
class FtpPeer : public ::testing::TestWithParam<FtpFixture::Kind> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<FtpFixture>(GetParam());
    ASSERT_TRUE(server_->ok) << server_->error;
    ::setenv("SSL_CERT_FILE", server_->ca_path.c_str(), 1);
    local_ = qmtest::make_temp_dir("qmtest-ftp-local");
    ASSERT_FALSE(local_.empty());
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    std::error_code ec;
    if (!local_.empty()) fs::remove_all(local_, ec);
  }

  FtpConfig config() const {
    FtpConfig c = login_of(*server_);
    c.tls_mode = GetParam() == FtpFixture::Kind::VsftpdImplicit ? 2 : 1;
    c.io_timeout_ms = 20000;
    return c;
  }

  // A connected channel; the test fails when it is not.
  std::unique_ptr<ShellFtpSession> connected() {
    auto s = std::make_unique<ShellFtpSession>();
    std::string error;
    EXPECT_TRUE(s->connect(config(), error)) << error << "\n" << server_->log();
    return s;
  }

  std::string remote(const std::string& name) const { return server_->work_dir + "/" + name; }

  qmtest::TempHome home_;
  std::unique_ptr<FtpFixture> server_;
  std::string local_;
};

TEST_P(FtpPeer, LogsInOverTlsAndListsTheWorkingFolder) {
  write_file(remote("plain.txt"), "hello");
  write_file(remote("with blank.txt"), std::string(2048, 'x'));
  write_file(remote("\xC3\xA4rger \xE6\x96\x87.bin"), "u");
  fs::create_directory(remote("sub dir"));
  ::chmod(remote("plain.txt").c_str(), 0640);
  // 2024-01-02 03:04:05 UTC, a time no test run happens at.
  constexpr std::int64_t kChanged = 1704164645;
  const timespec changed[2] = {{kChanged, 0}, {kChanged, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, remote("plain.txt").c_str(), changed, 0), 0);
  for (const char* n : {"plain.txt", "with blank.txt", "\xC3\xA4rger \xE6\x96\x87.bin", "sub dir"})
    server_->give_to_user(remote(n));

  auto s = connected();
  ASSERT_TRUE(s->is_connected());
  EXPECT_TRUE(s->client().tls_active());
  EXPECT_TRUE(s->client().protect_data());
  EXPECT_EQ(s->client().mlsd_supported(), GetParam() == FtpFixture::Kind::PureFtpd);
  EXPECT_EQ(s->ssh_config(), nullptr);

  std::string error;
  std::vector<FileEntry> rows = s->list(server_->work_dir, error);
  ASSERT_TRUE(error.empty()) << error << "\n" << server_->log();
  EXPECT_EQ(s->current_path(), server_->work_dir);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  const std::vector<std::string> want = {"..", "sub dir", "plain.txt", "with blank.txt",
                                         "\xC3\xA4rger \xE6\x96\x87.bin"};
  EXPECT_EQ(names, want);
  ASSERT_EQ(rows.size(), want.size());
  EXPECT_TRUE(rows[1].is_dir);
  EXPECT_EQ(rows[1].size, -1);
  EXPECT_EQ(rows[2].size, 5);
  EXPECT_EQ(rows[3].size, 2048);
  EXPECT_EQ(rows[3].size_text, "2.0K");
  EXPECT_EQ(rows[2].mode, 0640u);  // MLSD's unix.mode, or LIST's letters
  // MLSD's modify fact is the time of the last change, in UTC; the date
  // columns of a LIST line are not read, so a vsftpd row has no time.
  const std::int64_t time = GetParam() == FtpFixture::Kind::PureFtpd ? kChanged : 0;
  EXPECT_EQ(rows[2].mtime, time);
  EXPECT_EQ(rows[2].mtime_text, korvel::files::format_file_time(time));

  // "." relists the same folder; ".." climbs; a relative name descends.
  rows = s->list("sub dir", error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(s->current_path(), remote("sub dir"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "..");
  s->list("..", error);
  EXPECT_EQ(s->current_path(), server_->work_dir);
}

TEST_P(FtpPeer, WrongPasswordIsRefused) {
  FtpConfig c = config();
  c.password = "not-the-password";
  ShellFtpSession s;
  std::string error;
  EXPECT_FALSE(s.connect(c, error));
  EXPECT_EQ(error, "login failed (bad username or password)");
  EXPECT_FALSE(s.is_connected());
}

TEST_P(FtpPeer, FileCommandsAndTheirFailures) {
  auto s = connected();
  std::string error;
  ASSERT_TRUE(s->make_directory(remote("new dir"), error)) << error;
  EXPECT_TRUE(fs::is_directory(remote("new dir")));
  write_file(remote("f.txt"), "data");
  server_->give_to_user(remote("f.txt"));

  s->list(server_->work_dir, error);
  ASSERT_TRUE(error.empty()) << error;
  // Relative names resolve against the folder listed last.
  ASSERT_TRUE(s->rename("f.txt", "g.txt", error)) << error;
  EXPECT_TRUE(fs::exists(remote("g.txt")));
  ASSERT_TRUE(s->chmod("g.txt", 0100600, error)) << error;  // file-type bits are dropped
  struct stat st {};
  ASSERT_EQ(::stat(remote("g.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Refusals keep the code and add the server's own reason after it.
  const auto refused = [](const std::string& error, const std::string& message) {
    return error.rfind(message + " ", 0) == 0 && error.size() > message.size() + 3;
  };
  std::string e1, e2, e3;
  EXPECT_FALSE(s->remove_file(remote("missing"), e1));
  EXPECT_PRED2(refused, e1, "DELE failed: 550");
  // A folder the user may not remove (in a folder made by root).
  fs::create_directories(remote("root's/dir"));
  ::chmod(remote("root's").c_str(), 0755);
  server_->give_to_user(remote("root's/dir"));
  EXPECT_FALSE(s->remove_directory(remote("root's/dir"), e2));
  EXPECT_PRED2(refused, e2, "RMD failed: 550");
  fs::remove_all(remote("root's"));
  write_file(remote("new dir/inner"), "x");
  EXPECT_FALSE(s->rename(remote("missing"), remote("other"), e3));
  EXPECT_PRED2(refused, e3, "RNFR failed: 550");
  std::string e5;
  EXPECT_FALSE(s->make_directory(remote("new dir"), e5));
  EXPECT_PRED2(refused, e5, "MKD failed: 550");

  // A folder the server refuses to enter: no rows, its message, the old path.
  std::string e6;
  EXPECT_TRUE(s->list(remote("no such dir"), e6).empty());
  EXPECT_PRED2(refused, e6, "CWD failed: 550");
  EXPECT_EQ(s->current_path(), server_->work_dir);

  // A folder the user may not write to (made by root).
  fs::create_directory(remote("locked"));
  ::chmod(remote("locked").c_str(), 0755);
  write_file(local_ + "/up", "data");
  std::string e7;
  EXPECT_FALSE(s->upload(local_ + "/up", remote("locked/f"), e7));
  EXPECT_PRED2(refused, e7, "STOR rejected: 553") << server_->log();
  std::string e8;
  EXPECT_FALSE(s->make_directory(remote("locked/d"), e8));
  EXPECT_PRED2(refused, e8, "MKD failed: 550");
  EXPECT_FALSE(fs::exists(remote("locked/f")));
  fs::remove(remote("locked"));

  ASSERT_TRUE(s->remove_file(remote("new dir/inner"), error)) << error;
  ASSERT_TRUE(s->remove_directory(remote("new dir"), error)) << error;
  ASSERT_TRUE(s->remove_file("g.txt", error)) << error;
  EXPECT_FALSE(fs::exists(remote("new dir")));
  EXPECT_FALSE(fs::exists(remote("g.txt")));
  EXPECT_TRUE(s->is_connected());
}

// A folder the user may enter but not read (mode 0311): vsftpd answers its
// listing with the folder's own entry, which the pane showed as the folder's
// one child (opening that went one level deeper into the same listing). It is
// a failed listing; a folder whose only entry really is a namesake lists.
TEST_P(FtpPeer, AFolderThatCannotBeReadIsAFailedListing) {
  auto s = connected();
  fs::create_directories(remote("sealed"));
  write_file(remote("sealed/secret.txt"), "s");
  fs::create_directories(remote("solo/solo"));
  for (const char* path : {"sealed", "sealed/secret.txt", "solo", "solo/solo"})
    server_->give_to_user(remote(path));
  ASSERT_EQ(::chmod(remote("sealed").c_str(), 0311), 0);

  std::string error;
  const std::vector<FileEntry> sealed = s->list(remote("sealed"), error);
  EXPECT_FALSE(error.empty());
  std::vector<std::string> names;
  for (const FileEntry& e : sealed) names.push_back(e.name);
  EXPECT_TRUE(names.empty()) << ::testing::PrintToString(names);

  std::string e2;
  names.clear();
  for (const FileEntry& e : s->list(remote("solo"), e2)) names.push_back(e.name);
  ASSERT_TRUE(e2.empty()) << e2;
  EXPECT_EQ(names, (std::vector<std::string>{"..", "solo"}));
  EXPECT_EQ(s->current_path(), remote("solo"));
  // Relative names still resolve against the folder listed.
  std::string e3;
  EXPECT_TRUE(s->make_directory("made", e3)) << e3;
  EXPECT_TRUE(fs::is_directory(remote("solo/made")));
  ::chmod(remote("sealed").c_str(), 0755);
}

// The permissions sheet opens with the listed mode: applied unchanged, it must
// leave every entry as it was, and a link's own bits never reach its target.
TEST_P(FtpPeer, ListedPermissionsAppliedUnchangedKeepTheEntries) {
  struct Entry {
    const char* name;
    bool dir;
    mode_t mode;
  };
  // vsftpd's SITE CHMOD drops the set-id and sticky bits, so the folders that
  // carry them are only listed.
  const Entry entries[] = {{"plain", false, 0640},   {"script", false, 0755},
                           {"private", false, 0600}, {"folder", true, 0750},
                           {"shared", true, 02775},  {"drop", true, 01733}};
  for (const Entry& e : entries) {
    if (e.dir) fs::create_directory(remote(e.name));
    else write_file(remote(e.name), "x");
    server_->give_to_user(remote(e.name));
    ::chmod(remote(e.name).c_str(), e.mode);
  }
  fs::create_symlink("plain", remote("link"));
  const passwd* pw = ::getpwnam(server_->user.c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::lchown(remote("link").c_str(), pw->pw_uid, pw->pw_gid), 0);

  auto s = connected();
  std::string error;
  const std::vector<FileEntry> rows = s->list(server_->work_dir, error);
  ASSERT_TRUE(error.empty()) << error;
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const FileEntry& r) { return r.name == e.name; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->mode & 07777, e.mode);
    if ((e.mode & 07000) != 0) continue;
    std::string chmod_error;
    EXPECT_TRUE(s->chmod(remote(e.name), static_cast<std::int32_t>(row->mode & 07777), chmod_error))
        << chmod_error;
    EXPECT_EQ(qmtest::mode_of(remote(e.name)), e.mode);
  }

  std::string link_error;
  EXPECT_FALSE(s->chmod(remote("link"), 0777, link_error));
  EXPECT_EQ(link_error, "chmod failed: " + remote("link") + " (symbolic link)");
  EXPECT_EQ(qmtest::mode_of(remote("plain")), 0640u);
  EXPECT_TRUE(s->is_connected());
}

TEST_P(FtpPeer, TransfersAreByteIdentical) {
  auto s = connected();
  struct Case {
    std::string name;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"empty", 0},
      {"one byte", 1},
      {"exact block", 131072},
      {"block plus one", 131073},
      {"\xE6\x96\x87\xE4\xBB\xB6 five MiB.bin", 5u << 20},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = random_bytes(c.size, seed++);
    const std::string up = local_ + "/up " + std::to_string(seed);
    const std::string down = local_ + "/down " + c.name;
    write_file(up, data);
    std::string error;
    ASSERT_TRUE(s->upload(up, remote(c.name), error)) << error << "\n" << server_->log();
    EXPECT_EQ(sha256_of(qmtest::slurp(remote(c.name))), sha256_of(data));
    ASSERT_TRUE(s->download(remote(c.name), down, error)) << error;
    EXPECT_EQ(sha256_of(qmtest::slurp(down)), sha256_of(data));
  }
  // Nothing but the downloads themselves is left beside them.
  int files = 0;
  for (const auto& e : fs::directory_iterator(local_)) files += e.is_regular_file();
  EXPECT_EQ(files, static_cast<int>(2 * cases.size()));
}

TEST_P(FtpPeer, SixtyFourMebibytesBothWays) {
  auto s = connected();
  const std::string data = random_bytes(64u << 20, 64);
  write_file(local_ + "/big", data);
  std::string error;
  ASSERT_TRUE(s->upload(local_ + "/big", remote("big"), error)) << error;
  ASSERT_TRUE(s->download(remote("big"), local_ + "/big back", error)) << error;
  EXPECT_EQ(sha256_of(qmtest::slurp(local_ + "/big back")), sha256_of(data));
  EXPECT_EQ(sha256_of(qmtest::slurp(remote("big"))), sha256_of(data));
}

TEST_P(FtpPeer, CancelledTransfersLeaveAWorkingConnection) {
  write_file(remote("src"), random_bytes(3u << 20, 7));
  server_->give_to_user(remote("src"));
  auto s = connected();
  FtpClient& client = s->client();
  std::string error;
  int blocks = 0;
  EXPECT_FALSE(client.download(
      remote("src"), [&](const std::uint8_t*, std::size_t) { return ++blocks < 2; }, nullptr,
      error));
  EXPECT_EQ(error, "download aborted");
  EXPECT_TRUE(client.logged_in());

  std::string e2;
  int calls = 0;
  EXPECT_FALSE(client.upload(
      remote("partial"),
      [&](std::uint8_t* buffer, std::size_t capacity, std::size_t& n) {
        n = capacity;
        std::memset(buffer, 'p', n);
        return ++calls < 3;
      },
      nullptr, e2));
  EXPECT_EQ(e2, "upload aborted");

  std::string e3;
  EXPECT_FALSE(client.download(
      remote("src"), [](const std::uint8_t*, std::size_t) { return true; },
      [](std::int64_t done, std::int64_t total) { return done < total / 2; }, e3));
  EXPECT_EQ(e3, "download aborted");

  // The next commands get their own replies.
  std::string e4;
  const auto rows = s->list(server_->work_dir, e4);
  EXPECT_TRUE(e4.empty()) << e4;
  EXPECT_GE(rows.size(), 2u);
  EXPECT_TRUE(s->download(remote("src"), local_ + "/whole", e4)) << e4;
  EXPECT_EQ(qmtest::slurp(local_ + "/whole"), qmtest::slurp(remote("src")));
  EXPECT_TRUE(s->is_connected());
}

TEST_P(FtpPeer, FailedDownloadKeepsTheOldFile) {
  auto s = connected();
  const std::string target = local_ + "/keep.txt";
  write_file(target, "old content");
  std::string error;
  EXPECT_FALSE(s->download(remote("missing"), target, error));
  EXPECT_EQ(error.rfind("RETR rejected: 550 ", 0), 0u) << error;
  EXPECT_EQ(qmtest::slurp(target), "old content");
  int files = 0;
  for (const auto& e : fs::directory_iterator(local_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);

  std::string e2;
  EXPECT_FALSE(s->download(remote("missing"), local_ + "/no/such/dir/x", e2));
  EXPECT_EQ(e2, "cannot open local file: " + local_ + "/no/such/dir/x");
  std::string e3;
  EXPECT_FALSE(s->upload(local_ + "/absent", remote("x"), e3));
  EXPECT_EQ(e3, "cannot open local file: " + local_ + "/absent");
  EXPECT_FALSE(fs::exists(remote("x")));
}

TEST_P(FtpPeer, NamesOfTheLongestLengthDownload) {
  // 255 bytes is the longest name a folder can hold; the file in progress
  // beside the target must not need a longer one.
  auto s = connected();
  const std::vector<std::string> names = {
      std::string(255, 'n'),
      std::string(243, 'm') + ".tar.gz.part",
      "\xE6\x96\x87" + std::string(252, 'u'),
  };
  unsigned seed = 40;
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    ASSERT_EQ(name.size(), 255u);
    const std::string data = random_bytes(200000, seed++);
    write_file(remote(name), data);
    server_->give_to_user(remote(name));
    const std::string down = local_ + "/" + name;
    std::string error;
    ASSERT_TRUE(s->download(remote(name), down, error)) << error << "\n" << server_->log();
    EXPECT_EQ(sha256_of(qmtest::slurp(down)), sha256_of(data));
    // Replacing an existing file of that name works the same way.
    ASSERT_TRUE(s->download(remote(name), down, error)) << error;
    EXPECT_EQ(sha256_of(qmtest::slurp(down)), sha256_of(data));
  }
  int files = 0;
  for (const auto& e : fs::directory_iterator(local_)) files += e.is_regular_file();
  EXPECT_EQ(files, static_cast<int>(names.size()));
}

TEST_P(FtpPeer, NamesWithBlanksAtTheirEndsListAndDownloadAsThemselves) {
  // "  lead" is listed as such, not as its neighbour "lead" whose contents a
  // download of the shortened name would bring.
  auto s = connected();
  const std::vector<std::string> names = {"lead", "  lead", " both ", "trail  ", "in  side"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    write_file(remote(names[i]), "file " + std::to_string(i));
    server_->give_to_user(remote(names[i]));
  }
  std::string error;
  const std::vector<FileEntry> rows = s->list(server_->work_dir, error);
  ASSERT_TRUE(error.empty()) << error;
  std::vector<std::string> listed;
  for (const FileEntry& row : rows)
    if (row.name != "..") listed.push_back(row.name);
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE("'" + names[i] + "'");
    const std::string down = local_ + "/copy-" + std::to_string(i);
    ASSERT_TRUE(s->download(remote(names[i]), down, error)) << error;
    EXPECT_EQ(qmtest::slurp(down), "file " + std::to_string(i));
  }
}

TEST_P(FtpPeer, FoldersWithQuotesInTheirNamesListWhatTheyHold) {
  // The server writes a quote inside the name of its current folder twice;
  // read as it stands, the folder became one that does not exist, listed as
  // empty, and the pane's copies went to that path.
  auto s = connected();
  for (const std::string name : {"q\"uote dir", "\"\"twin\"\"", "end\""}) {
    SCOPED_TRACE(name);
    fs::create_directory(remote(name));
    write_file(remote(name) + "/in.txt", "inside " + name);
    server_->give_to_user(remote(name));
    server_->give_to_user(remote(name) + "/in.txt");
    std::string error;
    const std::vector<FileEntry> rows = s->list(remote(name), error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(s->current_path(), remote(name));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].name, "in.txt");
    const std::string down = local_ + "/in.txt";
    ASSERT_TRUE(s->download("in.txt", down, error)) << error;
    EXPECT_EQ(qmtest::slurp(down), "inside " + name);
  }
}

TEST_P(FtpPeer, ANameHoldingALineBreakIsOneEntry) {
  // vsftpd writes such a name as it is inside its CR LF lines: its first part
  // was listed as an entry of its own ("new", with the other file's size), and
  // a download of that row fetched the file really called "new".
  auto s = connected();
  const std::vector<std::string> names = {"new", "new\nline"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    write_file(remote(names[i]), std::string(i + 3, 'x'));
    server_->give_to_user(remote(names[i]));
  }
  std::string error;
  std::vector<std::string> listed;
  for (const FileEntry& row : s->list(server_->work_dir, error))
    if (row.name != "..") listed.push_back(row.name);
  ASSERT_TRUE(error.empty()) << error;
  std::sort(listed.begin(), listed.end());
  // pure-ftpd leaves such a name out of its listings.
  if (GetParam() == FtpFixture::Kind::PureFtpd) EXPECT_EQ(listed, std::vector<std::string>{"new"});
  else EXPECT_EQ(listed, names);
  EXPECT_FALSE(s->download(remote("new\nline"), local_ + "/copy", error));
  EXPECT_EQ(error, "command refused: line break or NUL in argument");
  EXPECT_FALSE(fs::exists(local_ + "/copy"));
  error.clear();
  ASSERT_TRUE(s->download(remote("new"), local_ + "/new", error)) << error;
  EXPECT_EQ(qmtest::slurp(local_ + "/new"), "xxx");
}

TEST_P(FtpPeer, LineBreaksInNamesAreRefusedUnsent) {
  auto s = connected();
  std::string error;
  EXPECT_FALSE(s->make_directory(remote("a\r\nDELE x"), error));
  EXPECT_EQ(error, "command refused: line break or NUL in argument");
  std::string e2;
  EXPECT_FALSE(s->rename(remote("a"), remote(std::string("b\0c", 3)), e2));
  EXPECT_EQ(e2, "command refused: line break or NUL in argument");
  std::string e3;
  EXPECT_FALSE(s->download(remote("x\ny"), local_ + "/z", e3));
  EXPECT_EQ(e3, "command refused: line break or NUL in argument");
  EXPECT_TRUE(s->is_connected());
  std::string e4;
  s->list(server_->work_dir, e4);
  EXPECT_TRUE(e4.empty()) << e4;
}

TEST_P(FtpPeer, CertificatesOfAnotherCaOrNameAreRefused) {
  ::setenv("SSL_CERT_FILE", server_->other_ca_path.c_str(), 1);
  std::string error;
  {
    ShellFtpSession s;
    EXPECT_FALSE(s.connect(config(), error));
    EXPECT_EQ(error.rfind("TLS handshake failed: ", 0), 0u) << error;
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
  }
  ::setenv("SSL_CERT_FILE", server_->ca_path.c_str(), 1);
  {
    FtpConfig c = config();
    c.host = "localhost";  // the certificate names 127.0.0.1 only
    ShellFtpSession s;
    std::string e2;
    EXPECT_FALSE(s.connect(c, e2));
    EXPECT_NE(e2.find("certificate verify failed"), std::string::npos) << e2;
  }
  ::setenv("SSL_CERT_FILE", server_->other_ca_path.c_str(), 1);
  {
    FtpConfig c = config();
    c.accept_any_certificate = true;
    ShellFtpSession s;
    std::string e3;
    ASSERT_TRUE(s.connect(c, e3)) << e3;
    std::string e4;
    s.list(server_->work_dir, e4);
    EXPECT_TRUE(e4.empty()) << e4;
  }
}

// The fingerprint of the certificate the fixture's server presents.
std::string server_fingerprint(const FtpFixture& f) {
  std::FILE* in = std::fopen((f.temp_dir + "/server.pem").c_str(), "r");
  if (!in) return {};
  X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  const std::string fingerprint = korvel::files::ftp_certificate_fingerprint(cert);
  X509_free(cert);
  return fingerprint;
}

// A server the system does not trust is described, not connected to; once its
// certificate is pinned for the host and port it connects (data connections
// too), another certificate at that place is refused with a clear text, and an
// unreadable pin file trusts nothing.
TEST_P(FtpPeer, UntrustedCertificateIsDescribedPinnedAndChecked) {
  namespace kf = korvel::files;
  ::setenv("SSL_CERT_FILE", server_->other_ca_path.c_str(), 1);
  const std::string pins = local_ + "/pins";
  FtpConfig c = config();
  c.pin_file = pins;
  const std::string endpoint = "127.0.0.1:" + std::to_string(server_->port);
  const std::string fingerprint = server_fingerprint(*server_);
  ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u);
  {
    ShellFtpSession s;
    std::string error;
    EXPECT_FALSE(s.connect(c, error));
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    const kf::FtpCertificate& seen = s.untrusted_certificate();
    EXPECT_EQ(seen.fingerprint, fingerprint);
    EXPECT_NE(seen.subject.find("qmtest-ftp-server"), std::string::npos) << seen.subject;
    EXPECT_FALSE(seen.reason.empty());
    EXPECT_FALSE(fs::exists(pins));  // nothing is trusted unless the person says so
  }
  std::string error;
  ASSERT_TRUE(kf::store_ftps_pin(pins, endpoint, fingerprint, error)) << error;
  EXPECT_EQ(qmtest::slurp(pins), endpoint + " " + fingerprint + "\n");
  EXPECT_EQ(qmtest::file_mode(pins), 0600);
  {
    ShellFtpSession s;
    ASSERT_TRUE(s.connect(c, error)) << error;
    EXPECT_FALSE(s.untrusted_certificate().present());
    write_file(remote("pinned.txt"), "through the pin");
    server_->give_to_user(remote("pinned.txt"));
    EXPECT_EQ(s.list(server_->work_dir, error).size(), 2u) << error;
    ASSERT_TRUE(s.download(remote("pinned.txt"), local_ + "/got", error)) << error;
    EXPECT_EQ(qmtest::slurp(local_ + "/got"), "through the pin");
  }
  // The pin belongs to this host and port only.
  {
    FtpConfig other = c;
    other.host = "localhost";
    ShellFtpSession s;
    std::string e2;
    EXPECT_FALSE(s.connect(other, e2));
    EXPECT_TRUE(s.untrusted_certificate().present());
  }
  // Another certificate where one is pinned: refused, nothing asked.
  const std::string stale = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  write_file(pins, "other:21 " + fingerprint + "\n" + endpoint + " " + stale + "\n");
  {
    ShellFtpSession s;
    std::string e3;
    EXPECT_FALSE(s.connect(c, e3));
    EXPECT_EQ(e3, "the certificate of " + endpoint + " has changed (trusted " + stale +
                      ", offered " + fingerprint +
                      "); if the server's certificate was replaced on purpose, delete line 2 "
                      "of " +
                      pins + " and connect again");
    EXPECT_FALSE(s.untrusted_certificate().present());
  }
  // Accepting again replaces the stale line and keeps the others.
  ASSERT_TRUE(kf::store_ftps_pin(pins, endpoint, fingerprint, error)) << error;
  EXPECT_EQ(qmtest::slurp(pins),
            "other:21 " + fingerprint + "\n" + endpoint + " " + fingerprint + "\n");
  // A pin file that cannot be read trusts nothing and is left alone.
  fs::remove(pins);
  fs::create_directory(pins);
  {
    ShellFtpSession s;
    std::string e4;
    EXPECT_FALSE(s.connect(c, e4));
    EXPECT_EQ(e4.rfind("cannot read the trusted FTPS certificates in " + pins, 0), 0u) << e4;
    EXPECT_FALSE(s.untrusted_certificate().present());
    std::string e5;
    EXPECT_FALSE(kf::store_ftps_pin(pins, endpoint, fingerprint, e5));
    EXPECT_TRUE(fs::is_directory(pins));
  }
  // A server the system trusts needs no pin.
  ::setenv("SSL_CERT_FILE", server_->ca_path.c_str(), 1);
  fs::remove(pins);
  {
    ShellFtpSession s;
    std::string e6;
    EXPECT_TRUE(s.connect(c, e6)) << e6;
  }
}

// Every server of the suite, over TLS: the new file takes the old one's
// place and permissions, and a failed upload leaves the old file whole.
TEST_P(FtpPeer, UploadOverAFileReplacesItOrKeepsIt) {
  auto s = connected();
  write_file(remote("f.txt"), "old contents, longer than the new");
  ASSERT_EQ(::chmod(remote("f.txt").c_str(), 0640), 0);
  server_->give_to_user(remote("f.txt"));
  write_file(local_ + "/new", "new");
  std::string error;
  ASSERT_TRUE(s->upload(local_ + "/new", remote("f.txt"), error)) << error << "\n"
                                                                  << server_->log();
  EXPECT_EQ(qmtest::slurp(remote("f.txt")), "new");
  EXPECT_EQ(qmtest::mode_of(remote("f.txt")), 0640u);
  EXPECT_TRUE(qmtest::upload_leftovers(server_->work_dir).empty());

  // A folder opens as a file but cannot be read.
  ASSERT_TRUE(fs::create_directory(local_ + "/folder"));
  EXPECT_FALSE(s->upload(local_ + "/folder", remote("f.txt"), error));
  EXPECT_EQ(qmtest::slurp(remote("f.txt")), "new");
  EXPECT_TRUE(qmtest::upload_leftovers(server_->work_dir).empty());
  EXPECT_TRUE(s->is_connected());
}

// Everything below `path` (itself included, links not followed) owned by the
// server's user, as if that user had made it.
void own_tree(const FtpFixture& server, const std::string& path) {
  const passwd* pw = ::getpwnam(server.user.c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::lchown(path.c_str(), pw->pw_uid, pw->pw_gid), 0);
  for (const auto& e : fs::recursive_directory_iterator(path))
    ASSERT_EQ(::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0) << e.path();
}

// Deleting a folder takes everything in it, as the confirmation promises;
// links in it go, never what they point to.
TEST_P(FtpPeer, DeletingAFolderTakesItsContentsButNotWhatLinksPointTo) {
  const FtpFixture& server = *server_;
  const std::string tree = server.work_dir + "/tree";
  const std::string outside = server.work_dir + "/outside";
  fs::create_directories(tree + "/sub/deeper");
  fs::create_directories(tree + "/empty");
  fs::create_directories(outside + "/inner");
  write_file(tree + "/a.txt", "a");
  write_file(tree + "/.hidden", "h");
  write_file(tree + "/sub/deeper/c.bin", "c");
  write_file(outside + "/inner/keep.txt", "keep");
  fs::create_directory_symlink(outside, tree + "/folder-link");
  fs::create_symlink(outside + "/inner/keep.txt", tree + "/sub/file-link");
  own_tree(server, tree);
  own_tree(server, outside);

  auto channel = connected();
  ShellFtpSession& s = *channel;
  std::string error;
  ASSERT_TRUE(s.list(server.work_dir, error).size() > 0) << error;
  // A link given as the folder itself is not walked: the server's working
  // path inside it is the folder it points to.
  EXPECT_FALSE(s.remove_directory(tree + "/folder-link", error));
  EXPECT_EQ(error, "Refusing to delete through a link: " + tree + "/folder-link");
  EXPECT_EQ(qmtest::read_file(outside + "/inner/keep.txt"), "keep");
  error.clear();
  ASSERT_TRUE(s.remove_directory(tree, error)) << error << server.log();
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(qmtest::read_file(outside + "/inner/keep.txt"), "keep");
  // The channel still browses where it was.
  EXPECT_EQ(s.current_path(), server.work_dir);
  const auto rows = s.list(".", error);
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_EQ(rows.size(), 2u);  // ".." and outside

  // A folder whose contents the server's user may not remove stops the
  // delete there, and the message names that entry.
  fs::create_directories(tree + "/locked");
  write_file(tree + "/locked/f", "root's");
  own_tree(server, tree);
  ASSERT_EQ(::chown((tree + "/locked").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((tree + "/locked").c_str(), 0755), 0);
  error.clear();
  EXPECT_FALSE(s.remove_directory(tree, error));
  EXPECT_NE(error.find("DELE failed: 550 "), std::string::npos) << error;
  EXPECT_NE(error.find(tree + "/locked/f"), std::string::npos) << error;
  EXPECT_TRUE(fs::exists(tree + "/locked/f"));
  EXPECT_TRUE(s.is_connected());
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpPeer,
                         ::testing::Values(FtpFixture::Kind::VsftpdExplicit,
                                           FtpFixture::Kind::VsftpdImplicit,
                                           FtpFixture::Kind::PureFtpd),
                         [](const auto& info) {
                           switch (info.param) {
                             case FtpFixture::Kind::VsftpdExplicit: return "VsftpdExplicit";
                             case FtpFixture::Kind::VsftpdImplicit: return "VsftpdImplicit";
                             case FtpFixture::Kind::PureFtpd: return "PureFtpd";
                             default: return "VsftpdPlain";
                           }
                         });

TEST(FtpPlainPeer, PlainFtpListsAndTransfers) {
  qmtest::TempHome home;
  FtpFixture server(FtpFixture::Kind::VsftpdPlain);
  ASSERT_TRUE(server.ok) << server.error;
  ShellFtpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(login_of(server), error)) << error;
  EXPECT_FALSE(s.client().tls_active());
  const std::string local = qmtest::make_temp_dir("qmtest-ftp-plain");
  write_file(local + "/a", "plain data");
  ASSERT_TRUE(s.upload(local + "/a", server.work_dir + "/a", error)) << error;
  const auto rows = s.list(server.work_dir, error);
  ASSERT_EQ(rows.size(), 2u) << error;
  EXPECT_EQ(rows[1].name, "a");
  std::error_code ec;
  fs::remove_all(local, ec);
}

TEST(FtpPlainPeer, UploadsFromAFifoADeviceOrAFolderAreRefused) {
  // The window copies on its own thread: reading a FIFO no one writes to froze
  // it for good, and a device was sent as if it were a file.
  qmtest::TempHome home;
  FtpFixture server(FtpFixture::Kind::VsftpdPlain);
  ASSERT_TRUE(server.ok) << server.error;
  ShellFtpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(login_of(server), error)) << error;
  for (const qmtest::SpecialSource& source : qmtest::make_special_sources(home.path())) {
    SCOPED_TRACE(source.what);
    const std::string target = server.work_dir + "/" + source.what;
    error.clear();
    EXPECT_FALSE(qmtest::run_freeing_fifo(home.file("fifo"),
                                          [&] { return s.upload(source.path, target, error); }));
    EXPECT_EQ(error, "cannot open local file: " + source.path + " (not a regular file)");
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_TRUE(s.is_connected());
}

TEST(FtpPlainPeer, ServerThatClosesAfterItsIdleTimeOutIsSeenAsLost) {
  // 421 is the server's last word before it closes the control connection
  // (here vsftpd's idle time-out): the channel no longer counts as connected
  // and the next command fails without reaching the server.
  qmtest::TempHome home;
  FtpFixture server(FtpFixture::Kind::VsftpdPlain, "idle_session_timeout=1\n");
  ASSERT_TRUE(server.ok) << server.error;
  ShellFtpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(login_of(server), error)) << error;
  ASSERT_TRUE(qmtest::wait_until([&] { return server.log().find("421") != std::string::npos; },
                                 std::chrono::seconds(20)))
      << server.log();
  EXPECT_TRUE(s.list(server.work_dir, error).empty());
  EXPECT_NE(error.find("421"), std::string::npos) << error;
  EXPECT_FALSE(s.is_connected());
}

TEST(FtpPlainPeer, DownloadIntoAFullDiskSaysSoAndKeepsTheOldFile) {
  // The local disk fills up halfway through: the copy fails naming the disk's
  // reason (not as if the user had stopped it), the file that was there stays
  // whole, no partial file is left, and the next download goes through.
  qmtest::SmallDisk disk(256);
  QM_REQUIRE_SMALL_DISK(disk);
  qmtest::TempHome home;
  FtpFixture server(FtpFixture::Kind::VsftpdPlain);
  ASSERT_TRUE(server.ok) << server.error;
  write_file(server.work_dir + "/big.bin", random_bytes(1 << 20, 7));
  write_file(server.work_dir + "/small.txt", "fits");
  server.give_to_user(server.work_dir + "/big.bin");
  server.give_to_user(server.work_dir + "/small.txt");
  ShellFtpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(login_of(server), error)) << error;

  const std::string local = disk.file("big.bin");
  write_file(local, "precious");
  EXPECT_FALSE(s.download(server.work_dir + "/big.bin", local, error));
  EXPECT_EQ(error, "cannot write local file: " + local + " (" + std::strerror(ENOSPC) + ")");
  EXPECT_EQ(qmtest::read_file(local), "precious");
  for (const auto& e : fs::directory_iterator(disk.path))
    EXPECT_EQ(e.path().filename().string().rfind(".part-", 0), std::string::npos) << e.path();

  error.clear();
  ASSERT_TRUE(s.download(server.work_dir + "/small.txt", disk.file("small.txt"), error)) << error;
  EXPECT_EQ(qmtest::read_file(disk.file("small.txt")), "fits");
}

TEST(FtpPlainPeer, UploadOntoAFullServerDiskSaysWhy) {
  qmtest::SmallDisk disk(256);
  QM_REQUIRE_SMALL_DISK(disk);
  qmtest::TempHome home;
  FtpFixture server(FtpFixture::Kind::VsftpdPlain);
  ASSERT_TRUE(server.ok) << server.error;
  ShellFtpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(login_of(server), error)) << error;
  write_file(home.file("big.bin"), random_bytes(8 << 20, 8));
  EXPECT_FALSE(s.upload(home.file("big.bin"), disk.file("big.bin"), error));
  // The server's reason is told, not only that its data connection broke.
  EXPECT_NE(error.find(": 451 "), std::string::npos) << error;
  // The channel goes on: the server's answer was read, not left for the next
  // command to take as its own.
  ASSERT_TRUE(s.make_directory(server.work_dir + "/after", error)) << error;
}

TEST(FtpPlainPeer, FailedUploadOverAFileKeepsTheOldOne) {
  qmtest::SmallDisk disk(256);
  QM_REQUIRE_SMALL_DISK(disk);
  qmtest::TempHome home;
  FtpFixture server(FtpFixture::Kind::VsftpdPlain);
  ASSERT_TRUE(server.ok) << server.error;
  ShellFtpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(login_of(server), error)) << error;
  write_file(home.file("big.bin"), random_bytes(1 << 20, 9));
  // A regular file whose first read fails (this process's own memory at
  // address 0): a local read error after the server has been told to store.
  const std::string unreadable = "/proc/" + std::to_string(::getpid()) + "/mem";
  const struct {
    const char* what;
    std::string local;
    std::string remote_dir;
    const char* says;
  } cases[] = {
      {"server disk full", home.file("big.bin"), disk.path, ": 451 "},
      {"local read error", unreadable, server.work_dir, "upload aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string remote = c.remote_dir + "/keep.bin";
    write_file(remote, "precious");
    ASSERT_EQ(::chmod(remote.c_str(), 0640), 0);
    server.give_to_user(remote);
    error.clear();
    EXPECT_FALSE(s.upload(c.local, remote, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // Compared whole, not printed: a clobbered file holds a megabyte of noise.
    EXPECT_TRUE(qmtest::read_file(remote) == "precious");
    EXPECT_EQ(qmtest::mode_of(remote), 0640u);
    EXPECT_TRUE(qmtest::upload_leftovers(c.remote_dir).empty());
    EXPECT_TRUE(s.is_connected());
  }
}

TEST(FtpPlainPeer, UploadCutOffKeepsTheOldFileAndTheNextOneClearsUp) {
  qmtest::TempHome home;
  // The server takes the upload slowly, so that its session can be killed
  // while the upload is under way.
  FtpFixture server(FtpFixture::Kind::VsftpdPlain, "local_max_rate=65536\n");
  ASSERT_TRUE(server.ok) << server.error;
  const std::string remote = server.work_dir + "/keep.bin";
  write_file(remote, "precious");
  server.give_to_user(remote);
  ShellFtpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(login_of(server), error)) << error;
  const std::string feed = home.file("feed");
  write_file(feed, random_bytes(4 << 20, 10));
  std::thread feeder([&] {
    const auto storing = [&](const std::string& path) {
      return path.rfind(server.work_dir + "/.keep.bin.", 0) == 0 &&
             path.compare(path.size() - 5, 5, ".part") == 0;
    };
    pid_t session = 0;
    qmtest::wait_until([&] { return (session = qmtest::process_holding(storing)) != 0; },
                       std::chrono::seconds(60));
    if (session > 0) ::kill(session, SIGKILL);
  });
  EXPECT_FALSE(s.upload(feed, remote, error));
  feeder.join();
  EXPECT_TRUE(qmtest::read_file(remote) == "precious");
  EXPECT_FALSE(s.is_connected());
  // The lost connection could not remove what it had stored so far.
  EXPECT_EQ(qmtest::upload_leftovers(server.work_dir).size(), 1u);

  // The next connect to the server removes it, before any upload.
  ShellFtpSession again;
  ASSERT_TRUE(again.connect(login_of(server), error)) << error;
  EXPECT_TRUE(qmtest::upload_leftovers(server.work_dir).empty());
  write_file(home.file("new"), "new");
  error.clear();
  ASSERT_TRUE(again.upload(home.file("new"), remote, error)) << error;
  EXPECT_EQ(qmtest::read_file(remote), "new");
  EXPECT_TRUE(qmtest::upload_leftovers(server.work_dir).empty());
}

TEST(FtpPlainPeer, UploadOverAFileReplacesItAndKeepsItsMode) {
  qmtest::TempHome home;
  FtpFixture server(FtpFixture::Kind::VsftpdPlain);
  ASSERT_TRUE(server.ok) << server.error;
  ShellFtpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(login_of(server), error)) << error;
  write_file(home.file("new"), "new");
  enum class Old { File, Link, InFolderOfRoot, None };
  const struct {
    const char* name;
    Old old;
    mode_t old_mode;
    mode_t new_mode;
  } cases[] = {
      {"private", Old::File, 0640, 0640},
      {"program", Old::File, 0755, 0755},
      // Written through, as before: renaming over the link would replace it.
      {"link", Old::Link, 0600, 0600},
      // The server may not create a sibling there: written in place.
      {"locked", Old::InFolderOfRoot, 0644, 0644},
      // vsftpd's own mode for new files (local_umask 022).
      {"fresh", Old::None, 0, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = server.work_dir + "/" + c.name;
    ASSERT_TRUE(fs::create_directory(dir));
    if (c.old != Old::InFolderOfRoot) server.give_to_user(dir);
    const std::string remote = dir + "/f.txt";
    std::string written = remote;
    if (c.old == Old::Link) {
      written = dir + "/target.txt";
      ASSERT_EQ(::symlink("target.txt", remote.c_str()), 0);
    }
    if (c.old != Old::None) {
      write_file(written, "old contents, longer than the new");
      ASSERT_EQ(::chmod(written.c_str(), c.old_mode), 0);
      server.give_to_user(written);
    }
    error.clear();
    ASSERT_TRUE(s.upload(home.file("new"), remote, error)) << error << "\n" << server.log();
    EXPECT_EQ(qmtest::read_file(written), "new");
    EXPECT_EQ(qmtest::mode_of(written), c.new_mode);
    EXPECT_EQ(fs::is_symlink(remote), c.old == Old::Link);
    EXPECT_TRUE(qmtest::upload_leftovers(dir).empty());
  }
}

// A server that refuses names starting with a dot has no room for a hidden
// sibling: the file is written in place, as before.
TEST(FtpPlainPeer, ServerThatRefusesDotFilesStillTakesUploadsOverAFile) {
  qmtest::TempHome home;
  FtpFixture server(FtpFixture::Kind::VsftpdPlain, "deny_file={.*}\n");
  ASSERT_TRUE(server.ok) << server.error;
  ShellFtpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(login_of(server), error)) << error;
  const std::string remote = server.work_dir + "/f.txt";
  write_file(remote, "old contents");
  server.give_to_user(remote);
  write_file(home.file("new"), "new");
  ASSERT_TRUE(s.upload(home.file("new"), remote, error)) << error << "\n" << server.log();
  EXPECT_EQ(qmtest::read_file(remote), "new");
  EXPECT_TRUE(qmtest::upload_leftovers(server.work_dir).empty());
}

}  // namespace
