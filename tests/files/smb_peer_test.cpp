// The SMB file channel against a real Samba server (smbd on loopback): the
// connection sequence and its refusals, listings with non-ASCII names,
// byte-identical transfers of awkward sizes, folders and deletes.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>

#include "files/shell_smb_session.h"
#include "tests/files/special_sources.h"
#include "tests/files/upload_leftovers.h"
#include "tests/support/process_table.h"
#include "tests/support/small_disk.h"
#include "tests/support/smbd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

using namespace korvel::files;
namespace fs = std::filesystem;

namespace {

#define REQUIRE_SMBD(f) \
  if (!(f).ok) GTEST_FAIL() << "smbd fixture: " << (f).error << (f).log()

SmbConfig config_for(const qmtest::SmbdFixture& f) {
  SmbConfig c;
  c.host = f.host;
  c.port = f.port;
  c.user = f.user;
  c.domain = ".";
  c.password = f.password;
  c.share = f.share;
  c.io_timeout_ms = 10000;
  return c;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string hex;
  char buf[3];
  for (unsigned char c : d) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    hex += buf;
  }
  return hex;
}

std::vector<std::string> names(const std::vector<FileEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// The share the listing tests walk: "alpha.txt" and the folder "zeta" holding
// "inner".
void write_alpha_and_zeta(const qmtest::SmbdFixture& f) {
  qmtest::write_file(f.share_dir + "/alpha.txt", "hello");
  fs::create_directory(f.share_dir + "/zeta");
  qmtest::write_file(f.share_dir + "/zeta/inner", "x");
}

}  // namespace

TEST(SmbPeer, ConnectListAndMessageIds) {
  qmtest::SmbdFixture f;
  REQUIRE_SMBD(f);
  write_alpha_and_zeta(f);

  ShellSmbSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(f), error)) << error << f.log();
  EXPECT_TRUE(s.is_connected());
  EXPECT_EQ(s.current_path(), "/");
  EXPECT_EQ(s.ssh_config(), nullptr);
  // NEGOTIATE 0, two SESSION_SETUP rounds 1 and 2, TREE_CONNECT 3.
  EXPECT_EQ(s.client().next_message_id, 4u);
  EXPECT_NE(s.client().session_id, 0u);

  auto rows = s.list("/", error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(names(rows), (std::vector<std::string>{"zeta", "alpha.txt"}));
  EXPECT_EQ(rows[1].size, 5);
  EXPECT_EQ(rows[1].mode, 0u);
  EXPECT_EQ(rows[0].size, -1);
  // The time shown is the modification time of the file.
  struct stat st {};
  ASSERT_EQ(::stat((f.share_dir + "/alpha.txt").c_str(), &st), 0);
  EXPECT_EQ(rows[1].mtime, st.st_mtime);

  rows = s.list("zeta", error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(s.current_path(), "/zeta");
  EXPECT_EQ(names(rows), (std::vector<std::string>{"..", "inner"}));
  rows = s.list("..", error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(s.current_path(), "/");

  // A missing folder: no rows, the server's refusal, the same place.
  s.list("zeta", error);
  error.clear();
  rows = s.list("missing", error);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(error, "open failed: /zeta/missing (OBJECT_NAME_NOT_FOUND)");
  EXPECT_EQ(s.current_path(), "/zeta");
  EXPECT_TRUE(s.is_connected());
}

// A typed path with "." or ".." parts is the folder it names: the current path
// (the pane's path bar, its ".." row, its entries' paths) is made from that.
TEST(SmbPeer, DotPartsOfAPathAreResolved) {
  qmtest::SmbdFixture f;
  REQUIRE_SMBD(f);
  write_alpha_and_zeta(f);

  ShellSmbSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(f), error)) << error << f.log();
  const struct {
    const char* from;
    const char* path;
    const char* current;
    std::vector<std::string> rows;
  } cases[] = {
      {"/", "/zeta/..", "/", {"zeta", "alpha.txt"}},
      {"/", "/zeta/../zeta/./", "/zeta", {"..", "inner"}},
      {"/zeta", "../zeta/..", "/", {"zeta", "alpha.txt"}},
      {"/zeta", "./.", "/zeta", {"..", "inner"}},
      {"/", "/..", "/", {"zeta", "alpha.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " + " + c.path);
    s.list(c.from, error);
    ASSERT_TRUE(error.empty()) << error;
    const auto rows = s.list(c.path, error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(s.current_path(), c.current);
    EXPECT_EQ(names(rows), c.rows);
    // ".." from there goes up, never back down into the folder typed.
    s.list("..", error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(s.current_path(), "/");
  }
}

TEST(SmbPeer, RefusedLogins) {
  qmtest::SmbdFixture f;
  REQUIRE_SMBD(f);
  const struct {
    const char* what;
    std::function<void(SmbConfig&)> change;
    std::string message;
  } cases[] = {
      {"wrong password", [](SmbConfig& c) { c.password = "wrong"; },
       "SMB authentication failed (bad credentials?)"},
      {"unknown user", [](SmbConfig& c) { c.user = "nobody-here"; },
       "SMB authentication failed (bad credentials?)"},
      {"missing share", [](SmbConfig& c) { c.share = "nosuchshare"; },
       "TREE_CONNECT failed (BAD_NETWORK_NAME)"},
      {"no share", [](SmbConfig& c) { c.share.clear(); },
       "SMB 需要共享名：请在主机填 服务器/共享名"},
  };
  for (const auto& c : cases) {
    SmbConfig config = config_for(f);
    c.change(config);
    ShellSmbSession s;
    std::string error;
    EXPECT_FALSE(s.connect(config, error)) << c.what;
    EXPECT_EQ(error, c.message) << c.what;
    EXPECT_FALSE(s.is_connected());
    EXPECT_EQ(s.client().socket_fd(), -1) << c.what;
    EXPECT_EQ(s.client().next_message_id, 0u);
    EXPECT_EQ(s.client().session_id, 0u);
    EXPECT_EQ(s.client().tree_id, 0u);
  }
}

// A server that maps unknown names to its guest account answers a mistyped
// user name with a guest session: that is a failed login, not access.
TEST(SmbPeer, GuestSessionForANamedUserIsRefused) {
  qmtest::SmbdFixture f("map to guest = bad user\nguest account = nobody\n", "guest ok = yes\n");
  REQUIRE_SMBD(f);
  SmbConfig config = config_for(f);
  config.user = "typo-" + f.user;
  ShellSmbSession s;
  std::string error;
  EXPECT_FALSE(s.connect(config, error));
  EXPECT_EQ(error, "SMB authentication failed (bad credentials?)");
  EXPECT_FALSE(s.is_connected());
  // The real user still gets in.
  error.clear();
  EXPECT_TRUE(s.connect(config_for(f), error)) << error << f.log();
}

TEST(SmbPeer, ServerRequiringSigningIsRefusedBeforeCredentials) {
  qmtest::SmbdFixture f("server signing = mandatory\n");
  REQUIRE_SMBD(f);
  ShellSmbSession s;
  std::string error;
  EXPECT_FALSE(s.connect(config_for(f), error));
  EXPECT_EQ(error, "NEGOTIATE failed: server requires signing, which this client does not support");
  EXPECT_FALSE(s.is_connected());
}

TEST(SmbPeer, TransfersAreByteIdentical) {
  qmtest::SmbdFixture f;
  REQUIRE_SMBD(f);
  qmtest::TempHome home;
  ShellSmbSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(f), error)) << error << f.log();

  const std::size_t sizes[] = {0, 1, 4095, 65535, 65536, 65537, 3 * 65536 + 17, 40 * 65536};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string data = random_bytes(size, static_cast<unsigned>(size));
    const std::string local = home.file("up-" + std::to_string(size));
    qmtest::write_file(local, data);
    const std::string remote = "/f-" + std::to_string(size) + ".bin";
    ASSERT_TRUE(s.upload(local, remote, error)) << error;
    EXPECT_EQ(sha256(qmtest::read_file(f.share_dir + remote)), sha256(data));

    const std::string back = home.file("down-" + std::to_string(size));
    ASSERT_TRUE(s.download(remote, back, error)) << error;
    EXPECT_EQ(sha256(qmtest::read_file(back)), sha256(data));
  }
  // Uploading over an existing, longer file leaves exactly the new bytes.
  qmtest::write_file(home.file("short"), "abc");
  ASSERT_TRUE(s.upload(home.file("short"), "f-65537.bin", error)) << error;
  EXPECT_EQ(qmtest::read_file(f.share_dir + "/f-65537.bin"), "abc");
  EXPECT_TRUE(error.empty());
}

TEST(SmbPeer, FailedDownloadKeepsTheOldFile) {
  qmtest::SmbdFixture f;
  REQUIRE_SMBD(f);
  qmtest::TempHome home;
  ShellSmbSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(f), error)) << error << f.log();
  const std::string local = home.file("keep.txt");
  qmtest::write_file(local, "precious");
  EXPECT_FALSE(s.download("/missing.bin", local, error));
  EXPECT_EQ(error, "open failed: /missing.bin (OBJECT_NAME_NOT_FOUND)");
  EXPECT_EQ(qmtest::read_file(local), "precious");
  // No partial sibling is left behind.
  for (const auto& e : fs::directory_iterator(home.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".part-", 0), std::string::npos) << e.path();

  error.clear();
  EXPECT_FALSE(s.download("/x", home.file("no/such/folder/x"), error));
  EXPECT_EQ(error, "cannot open local file: " + home.file("no/such/folder/x"));
  error.clear();
  EXPECT_FALSE(s.upload(home.file("absent"), "/x", error));
  EXPECT_EQ(error, "cannot open local file: " + home.file("absent"));
}

TEST(SmbPeer, UploadsFromAFifoADeviceOrAFolderAreRefused) {
  // The window copies on its own thread: reading a FIFO no one writes to froze
  // it for good, and a device was sent as if it were a file.
  qmtest::SmbdFixture f;
  REQUIRE_SMBD(f);
  qmtest::TempHome home;
  ShellSmbSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(f), error)) << error << f.log();
  for (const qmtest::SpecialSource& source : qmtest::make_special_sources(home.path())) {
    SCOPED_TRACE(source.what);
    error.clear();
    EXPECT_FALSE(qmtest::run_freeing_fifo(
        home.file("fifo"), [&] { return s.upload(source.path, "/" + source.what, error); }));
    EXPECT_EQ(error, "cannot open local file: " + source.path + " (not a regular file)");
    EXPECT_FALSE(fs::exists(f.share_dir + "/" + source.what));
  }
  EXPECT_TRUE(s.is_connected());
}

TEST(SmbPeer, DownloadIntoAFullDiskSaysSoAndKeepsTheOldFile) {
  // The local disk fills up halfway through: the copy fails naming the disk's
  // reason (not as if the user had stopped it), the file that was there stays
  // whole, no partial file is left, and the next download goes through.
  qmtest::SmallDisk disk(256);
  QM_REQUIRE_SMALL_DISK(disk);
  qmtest::SmbdFixture f;
  REQUIRE_SMBD(f);
  qmtest::TempHome home;
  qmtest::write_file(f.share_dir + "/big.bin", random_bytes(1 << 20, 7));
  qmtest::write_file(f.share_dir + "/small.txt", "fits");
  ShellSmbSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(f), error)) << error << f.log();

  const std::string local = disk.file("big.bin");
  qmtest::write_file(local, "precious");
  EXPECT_FALSE(s.download("/big.bin", local, error));
  EXPECT_EQ(error, "cannot write local file: " + local + " (" + std::strerror(ENOSPC) + ")");
  EXPECT_EQ(qmtest::read_file(local), "precious");
  for (const auto& e : fs::directory_iterator(disk.path))
    EXPECT_EQ(e.path().filename().string().rfind(".part-", 0), std::string::npos) << e.path();

  error.clear();
  ASSERT_TRUE(s.download("/small.txt", disk.file("small.txt"), error)) << error;
  EXPECT_EQ(qmtest::read_file(disk.file("small.txt")), "fits");
}

TEST(SmbPeer, NonAsciiNames) {
  qmtest::SmbdFixture f;
  REQUIRE_SMBD(f);
  qmtest::TempHome home;
  const std::string cjk = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair on the wire
  ShellSmbSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(f), error)) << error << f.log();
  // Made over SMB, so that the share's user may write into it.
  ASSERT_TRUE(s.make_directory("/" + cjk, error)) << error;
  qmtest::write_file(f.share_dir + "/" + cjk + "/" + emoji + ".txt", "smile");
  auto rows = s.list("/" + cjk, error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(names(rows), (std::vector<std::string>{"..", emoji + ".txt"}));
  ASSERT_TRUE(s.download(emoji + ".txt", home.file("got"), error)) << error;
  EXPECT_EQ(qmtest::read_file(home.file("got")), "smile");

  const std::string up = "caf\xC3\xA9-" + emoji;
  ASSERT_TRUE(s.upload(home.file("got"), up, error)) << error;
  EXPECT_EQ(qmtest::read_file(f.share_dir + "/" + cjk + "/" + up), "smile");
  ASSERT_TRUE(s.make_directory(emoji + "-dir", error)) << error;
  EXPECT_TRUE(fs::is_directory(f.share_dir + "/" + cjk + "/" + emoji + "-dir"));
}

// A name holding a backslash (made by a user of the server's own system in
// the shared folder; Samba passes it on when it does not mangle names) is the
// server's separator inside one name: the row is shown, but acting on it
// would reach "b" inside the folder "a". Every such step is refused by name,
// and the other file stays whole.
TEST(SmbPeer, ANameWithABackslashIsShownButNeverActedOnAsAnotherPath) {
  qmtest::SmbdFixture f("", "mangled names = no\n");
  REQUIRE_SMBD(f);
  qmtest::TempHome home;
  ShellSmbSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(f), error)) << error << f.log();
  ASSERT_TRUE(s.make_directory("/a", error)) << error;
  qmtest::write_file(f.share_dir + "/a/b", "the other file");
  qmtest::write_file(f.share_dir + "/a\\b", "shown");
  qmtest::write_file(home.file("up"), "new bytes");
  const auto rows = s.list("/", error);
  ASSERT_TRUE(error.empty()) << error;
  const std::vector<std::string> shown = names(rows);
  ASSERT_NE(std::find(shown.begin(), shown.end(), "a\\b"), shown.end())
      << testing::PrintToString(shown);

  struct Step {
    const char* what;
    std::function<bool(std::string&)> act;
  };
  const Step steps[] = {
      {"download", [&](std::string& e) { return s.download("/a\\b", home.file("got"), e); }},
      {"upload", [&](std::string& e) { return s.upload(home.file("up"), "/a\\b", e); }},
      {"delete", [&](std::string& e) { return s.remove_file("/a\\b", e); }},
      {"delete as a folder", [&](std::string& e) { return s.remove_directory("/a\\b", e); }},
      {"rename", [&](std::string& e) { return s.rename("/a\\b", "/renamed", e); }},
      {"rename onto it", [&](std::string& e) { return s.rename("/a/b", "/a\\b", e); }},
      {"list", [&](std::string& e) { return !s.list("/a\\b", e).empty() && e.empty(); }},
      {"new folder", [&](std::string& e) { return s.make_directory("/a\\c", e); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    error.clear();
    EXPECT_FALSE(step.act(error));
    EXPECT_NE(error.find("backslash"), std::string::npos) << error;
    EXPECT_EQ(qmtest::read_file(f.share_dir + "/a/b"), "the other file");
    EXPECT_EQ(qmtest::read_file(f.share_dir + "/a\\b"), "shown");
  }
  EXPECT_FALSE(fs::exists(home.file("got")));
  EXPECT_FALSE(fs::exists(f.share_dir + "/renamed"));
  EXPECT_FALSE(fs::exists(f.share_dir + "/a/c"));
  // The channel goes on working for every other name.
  ASSERT_TRUE(s.download("/a/b", home.file("got"), error)) << error;
  EXPECT_EQ(qmtest::read_file(home.file("got")), "the other file");
}

TEST(SmbPeer, FoldersAndDeletes) {
  qmtest::SmbdFixture f;
  REQUIRE_SMBD(f);
  ShellSmbSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(f), error)) << error << f.log();

  ASSERT_TRUE(s.make_directory("/made", error)) << error;
  EXPECT_TRUE(fs::is_directory(f.share_dir + "/made"));
  EXPECT_FALSE(s.make_directory("/made", error));
  EXPECT_EQ(error, "open failed: /made (OBJECT_NAME_COLLISION)");

  qmtest::write_file(f.share_dir + "/made/file.txt", "data");
  error.clear();
  // A folder with something in it is refused by the client's own delete.
  EXPECT_FALSE(s.client().remove("/made", true, error));
  EXPECT_EQ(error, "delete failed: directory not empty: /made");
  EXPECT_TRUE(fs::exists(f.share_dir + "/made/file.txt"));
  // Kinds are checked: a file is not removed as a folder, nor a folder as a file.
  error.clear();
  EXPECT_FALSE(s.remove_directory("/made/file.txt", error));
  error.clear();
  EXPECT_FALSE(s.remove_file("/made", error));
  EXPECT_TRUE(fs::exists(f.share_dir + "/made/file.txt"));

  error.clear();
  ASSERT_TRUE(s.remove_file("/made/file.txt", error)) << error;
  EXPECT_FALSE(fs::exists(f.share_dir + "/made/file.txt"));
  ASSERT_TRUE(s.remove_directory("/made", error)) << error;
  EXPECT_FALSE(fs::exists(f.share_dir + "/made"));
  EXPECT_FALSE(s.remove_file("/made", error));
  EXPECT_EQ(error, "open failed: /made (OBJECT_NAME_NOT_FOUND)");

  // What the server refuses says why: a folder the share's user may not
  // write to (made by root) and a file only root may read.
  fs::create_directory(f.share_dir + "/locked");
  ::chmod((f.share_dir + "/locked").c_str(), 0755);
  qmtest::write_file(f.share_dir + "/locked/secret", "root only");
  ::chmod((f.share_dir + "/locked/secret").c_str(), 0600);
  qmtest::TempHome home;
  qmtest::write_file(home.file("up"), "data");
  const struct {
    const char* what;
    std::function<bool(std::string&)> run;
    std::string message;
  } refusals[] = {
      {"upload", [&](std::string& e) { return s.upload(home.file("up"), "/locked/f", e); },
       "open failed: /locked/f (ACCESS_DENIED)"},
      {"folder", [&](std::string& e) { return s.make_directory("/locked/d", e); },
       "open failed: /locked/d (ACCESS_DENIED)"},
      {"download", [&](std::string& e) { return s.download("/locked/secret", home.file("x"), e); },
       "open failed: /locked/secret (ACCESS_DENIED)"},
      {"existing folder", [&](std::string& e) { return s.make_directory("/locked", e); },
       "open failed: /locked (OBJECT_NAME_COLLISION)"},
  };
  for (const auto& r : refusals) {
    std::string e;
    EXPECT_FALSE(r.run(e)) << r.what;
    EXPECT_EQ(e, r.message) << r.what;
  }

  error.clear();
  EXPECT_FALSE(s.rename("/a", "/b", error));
  EXPECT_EQ(error, "SMB rename not implemented yet");
  error.clear();
  EXPECT_FALSE(s.chmod("/a", 0644, error));
  EXPECT_EQ(error, "SMB 不支持 chmod（权限由 ACL 管理）");
  EXPECT_TRUE(s.is_connected());
}

// Deleting a folder takes everything in it, as the confirmation promises,
// and stops, naming the entry, at the first one the server keeps.
TEST(SmbPeer, DeletingAFolderTakesItsContents) {
  qmtest::SmbdFixture f;
  REQUIRE_SMBD(f);
  ShellSmbSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(f), error)) << error << f.log();
  qmtest::TempHome home;
  qmtest::write_file(home.file("up"), "data");
  for (const char* dir : {"/tree", "/tree/sub", "/tree/sub/deeper", "/tree/empty"})
    ASSERT_TRUE(s.make_directory(dir, error)) << dir << ": " << error;
  for (const char* file : {"/tree/a.txt", "/tree/.hidden", "/tree/sub/deeper/c.bin"})
    ASSERT_TRUE(s.upload(home.file("up"), file, error)) << file << ": " << error;
  ASSERT_TRUE(s.remove_directory("/tree", error)) << error;
  EXPECT_FALSE(fs::exists(f.share_dir + "/tree"));

  // Samba follows links and shows a link to a folder as a folder: the walk
  // stops there instead of emptying the folder it points to.
  for (const char* dir : {"/tree", "/outside", "/outside/inner"})
    ASSERT_TRUE(s.make_directory(dir, error)) << dir << ": " << error;
  ASSERT_TRUE(s.upload(home.file("up"), "/outside/inner/keep.txt", error)) << error;
  fs::create_directory_symlink(f.share_dir + "/outside", f.share_dir + "/tree/link");
  error.clear();
  EXPECT_FALSE(s.remove_directory("/tree", error));
  EXPECT_EQ(error, "Refusing to delete through a link: /tree/link");
  EXPECT_EQ(qmtest::read_file(f.share_dir + "/outside/inner/keep.txt"), "data");
  fs::remove(f.share_dir + "/tree/link");
  // A link as the folder to delete is refused the same way.
  fs::create_directory_symlink(f.share_dir + "/outside", f.share_dir + "/tree/top-link");
  error.clear();
  EXPECT_FALSE(s.remove_directory("/tree/top-link", error));
  EXPECT_EQ(error, "Refusing to delete through a link: /tree/top-link");
  EXPECT_EQ(qmtest::read_file(f.share_dir + "/outside/inner/keep.txt"), "data");
  fs::remove(f.share_dir + "/tree/top-link");
  ASSERT_TRUE(s.remove_directory("/tree", error)) << error;

  // A folder the share's user may not change (made by root) keeps its file.
  ASSERT_TRUE(s.make_directory("/tree", error)) << error;
  ASSERT_TRUE(s.upload(home.file("up"), "/tree/a.txt", error)) << error;
  fs::create_directory(f.share_dir + "/tree/locked");
  ::chmod((f.share_dir + "/tree/locked").c_str(), 0755);
  qmtest::write_file(f.share_dir + "/tree/locked/f", "root's");
  error.clear();
  EXPECT_FALSE(s.remove_directory("/tree", error));
  EXPECT_EQ(error, "open failed: /tree/locked/f (ACCESS_DENIED)");
  EXPECT_TRUE(fs::exists(f.share_dir + "/tree/locked/f"));
  EXPECT_TRUE(s.is_connected());
}

// A refused block or a failing source ends the transfer with its own message;
// the request already on its way is answered first, so the connection stays
// in step and the next operation works.
TEST(SmbPeer, SinkAndSourceFailuresLeaveTheClientUsable) {
  qmtest::SmbdFixture f;
  REQUIRE_SMBD(f);
  qmtest::write_file(f.share_dir + "/big.bin", random_bytes(300000, 3));
  SmbClient client;
  std::string error;
  ASSERT_TRUE(client.connect(config_for(f), error)) << error << f.log();

  int blocks = 0;
  EXPECT_FALSE(client.download(
      "/big.bin", [&](const std::uint8_t*, std::size_t) { return ++blocks < 2; }, error));
  EXPECT_EQ(error, "download aborted");
  EXPECT_EQ(blocks, 2);
  std::vector<SmbDirEntry> rows;
  error.clear();
  ASSERT_TRUE(client.list_directory("/", rows, error)) << error;
  EXPECT_EQ(rows.size(), 1u);

  int calls = 0;
  EXPECT_FALSE(client.upload(
      "/part.bin",
      [&](std::uint8_t* buf, std::size_t cap, std::size_t& n) {
        n = cap;
        std::memset(buf, 'p', n);
        return ++calls < 3;
      },
      error));
  EXPECT_EQ(error, "upload source error");
  // What went before the failure is there (the file was truncated at the open).
  EXPECT_EQ(fs::file_size(f.share_dir + "/part.bin"), 2u * 65536);
  error.clear();
  ASSERT_TRUE(client.list_directory("/", rows, error)) << error;
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_TRUE(client.connected);
}

namespace {

// A file the share's user owns, as if uploaded before.
void write_users_file(const qmtest::SmbdFixture& f, const std::string& path,
                      const std::string& data) {
  qmtest::write_file(path, data);
  const passwd* pw = ::getpwnam(f.user.c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0);
}

// `blocks` blocks of 65536 bytes, then the end; false from the call that
// would give block `fail_at` (0: never).
SmbSource block_source(int blocks, int fail_at, const std::function<void(int)>& each = {}) {
  auto calls = std::make_shared<int>(0);
  return [=](std::uint8_t* buffer, std::size_t capacity, std::size_t& n) {
    const int call = ++*calls;
    if (each) each(call);
    if (call == fail_at) return false;
    n = call > blocks ? 0 : std::min<std::size_t>(capacity, 65536);
    std::memset(buffer, 'n', n);
    return true;
  };
}

}  // namespace

TEST(SmbPeer, FailedUploadOverAFileKeepsTheOldOne) {
  qmtest::SmallDisk disk(256);
  QM_REQUIRE_SMALL_DISK(disk);
  const passwd* pw = ::getpwnam("qmtest-smb");
  qmtest::SmbdFixture f("", "path = " + disk.path + "\n");
  REQUIRE_SMBD(f);
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(disk.path.c_str(), pw->pw_uid, pw->pw_gid), 0);
  SmbClient client;
  std::string error;
  ASSERT_TRUE(client.connect(config_for(f), error)) << error << f.log();
  const struct {
    const char* what;
    SmbSource source;
    const char* says;
  } cases[] = {
      {"server disk full", block_source(16, 0), "WRITE failed (DISK_FULL)"},
      {"source error", block_source(16, 3), "upload source error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_users_file(f, disk.file("keep.bin"), "precious");
    error.clear();
    EXPECT_FALSE(client.upload("/keep.bin", c.source, error));
    EXPECT_EQ(error, c.says);
    // Compared whole, not printed: a clobbered file holds a megabyte of noise.
    EXPECT_TRUE(qmtest::read_file(disk.file("keep.bin")) == "precious");
    EXPECT_TRUE(qmtest::upload_leftovers(disk.path).empty());
    EXPECT_TRUE(client.connected);
  }
}

TEST(SmbPeer, UploadCutOffKeepsTheOldFileAndTheNextOneClearsUp) {
  qmtest::SmbdFixture f;
  REQUIRE_SMBD(f);
  write_users_file(f, f.share_dir + "/keep.bin", "precious");
  SmbClient client;
  std::string error;
  ASSERT_TRUE(client.connect(config_for(f), error)) << error << f.log();
  // The server's process for this connection is killed halfway through.
  const auto storing = [&](const std::string& path) {
    return path.rfind(f.share_dir + "/.keep.bin.", 0) == 0 &&
           path.compare(path.size() - 5, 5, ".part") == 0;
  };
  pid_t session = 0;
  const auto cut = [&](int call) {
    if (call == 3 && (session = qmtest::process_holding(storing)) > 0) ::kill(session, SIGKILL);
  };
  EXPECT_FALSE(client.upload("/keep.bin", block_source(16, 0, cut), error));
  EXPECT_GT(session, 0);
  EXPECT_FALSE(client.connected) << error;
  EXPECT_TRUE(qmtest::read_file(f.share_dir + "/keep.bin") == "precious");
  // The server's process ended without closing the sibling: it stays.
  EXPECT_EQ(qmtest::upload_leftovers(f.share_dir).size(), 1u);

  // The next connect to the share removes it, before any upload.
  SmbClient again;
  error.clear();
  ASSERT_TRUE(again.connect(config_for(f), error)) << error << f.log();
  EXPECT_TRUE(qmtest::upload_leftovers(f.share_dir).empty());
  ASSERT_TRUE(again.upload("/keep.bin", block_source(1, 0), error)) << error;
  EXPECT_TRUE(qmtest::read_file(f.share_dir + "/keep.bin") == std::string(65536, 'n'));
  EXPECT_TRUE(qmtest::upload_leftovers(f.share_dir).empty());
}

// The client gives up on a server that stopped answering halfway through an
// upload over a file: once the server goes on and finds the connection gone,
// it drops the partial sibling itself, with no later connect or upload.
TEST(SmbPeer, UploadWhoseConnectionIsLostLeavesNoSibling) {
  qmtest::SmbdFixture f;
  REQUIRE_SMBD(f);
  write_users_file(f, f.share_dir + "/keep.bin", "precious");
  SmbConfig config = config_for(f);
  config.step_timeout_ms = 1000;
  SmbClient client;
  std::string error;
  ASSERT_TRUE(client.connect(config, error)) << error << f.log();
  const auto storing = [&](const std::string& path) {
    return path.rfind(f.share_dir + "/.keep.bin.", 0) == 0 &&
           path.compare(path.size() - 5, 5, ".part") == 0;
  };
  pid_t session = 0;
  const auto stop = [&](int call) {
    if (call == 3 && (session = qmtest::process_holding(storing)) > 0) ::kill(session, SIGSTOP);
  };
  EXPECT_FALSE(client.upload("/keep.bin", block_source(64, 0, stop), error));
  if (session > 0) ::kill(session, SIGCONT);
  ASSERT_GT(session, 0);
  EXPECT_EQ(error, "smb timed out");
  EXPECT_FALSE(client.connected);
  EXPECT_TRUE(qmtest::wait_until([&] { return qmtest::upload_leftovers(f.share_dir).empty(); },
                                 std::chrono::seconds(60)))
      << qmtest::upload_leftovers(f.share_dir).size();
  EXPECT_TRUE(qmtest::read_file(f.share_dir + "/keep.bin") == "precious");
}

TEST(SmbPeer, UploadOverAFileReplacesIt) {
  qmtest::SmbdFixture f;
  REQUIRE_SMBD(f);
  SmbClient client;
  std::string error;
  ASSERT_TRUE(client.connect(config_for(f), error)) << error << f.log();
  // A folder the share's user may not write to, holding a file it may: that
  // file is written in place, the only way there is.
  fs::create_directory(f.share_dir + "/locked");
  ::chmod((f.share_dir + "/locked").c_str(), 0755);
  const char* const files[] = {"/f.bin", "/locked/f.bin"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    write_users_file(f, f.share_dir + name, std::string(200000, 'o'));
    error.clear();
    ASSERT_TRUE(client.upload(name, block_source(2, 0), error)) << error;
    EXPECT_TRUE(qmtest::read_file(f.share_dir + name) == std::string(2 * 65536, 'n'));
    EXPECT_TRUE(qmtest::upload_leftovers(fs::path(f.share_dir + name).parent_path()).empty());
  }
  // The server matches names whatever their case: the file it matched is
  // replaced, not joined by a second one.
  write_users_file(f, f.share_dir + "/case.txt", "old");
  error.clear();
  ASSERT_TRUE(client.upload("/Case.TXT", block_source(1, 0), error)) << error;
  std::vector<std::string> named;
  for (const auto& e : fs::directory_iterator(f.share_dir))
    if (strcasecmp(e.path().filename().c_str(), "case.txt") == 0)
      named.push_back(e.path().filename().string());
  ASSERT_EQ(named.size(), 1u);
  EXPECT_TRUE(qmtest::read_file(f.share_dir + "/" + named[0]) == std::string(65536, 'n'));
  // A folder of that name stays a folder.
  fs::create_directory(f.share_dir + "/dir");
  error.clear();
  EXPECT_FALSE(client.upload("/dir", block_source(1, 0), error));
  EXPECT_EQ(error, "open failed: /dir (FILE_IS_A_DIRECTORY)");
  EXPECT_TRUE(fs::is_directory(f.share_dir + "/dir"));
  EXPECT_TRUE(qmtest::upload_leftovers(f.share_dir).empty());
}

// A share that hides no dot files but refuses them (veto files) has no room
// for a hidden sibling: the file is written in place, as before.
TEST(SmbPeer, ShareThatRefusesDotFilesStillTakesUploadsOverAFile) {
  qmtest::SmbdFixture f("", "veto files = /.*/\n");
  REQUIRE_SMBD(f);
  SmbClient client;
  std::string error;
  ASSERT_TRUE(client.connect(config_for(f), error)) << error << f.log();
  write_users_file(f, f.share_dir + "/f.bin", "old");
  ASSERT_TRUE(client.upload("/f.bin", block_source(1, 0), error)) << error;
  EXPECT_TRUE(qmtest::read_file(f.share_dir + "/f.bin") == std::string(65536, 'n'));
  EXPECT_TRUE(qmtest::upload_leftovers(f.share_dir).empty());
}
