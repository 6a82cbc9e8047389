// The SFTP engine, file channel and deletes against a real OpenSSH server
// (internal-sftp) on loopback; a channel whose network goes silent, in a
// network of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

#include "files/remote_delete.h"
#include "files/sftp_transfer.h"
#include "files/shell_sftp_session.h"
#include "tests/files/remote_dir.h"
#include "tests/support/private_network.h"
#include "tests/support/process_table.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/unprivileged.h"
#include "tests/support/wait_until.h"

namespace fs = std::filesystem;
using korvel::core::HostKeyPolicy;
using korvel::core::SshConfig;
using korvel::files::FileEntry;
using korvel::files::RemoteDeleteItem;
using korvel::files::RemoteDeleteJob;
using korvel::files::RemoteDeleteResult;
using korvel::files::ShellSftpSession;

namespace {

qmtest::SshdFixture& server() { return qmtest::SshdFixture::shared(); }

SshConfig config() {
  SshConfig c = qmtest::fixture_config(server());
  c.password = server().password;
  c.host_key_policy = HostKeyPolicy::Strict;
  return c;
}

void chown_tree(const std::string& path) { qmtest::chown_tree(server(), path); }

struct RemoteDir : qmtest::RemoteDir {
  RemoteDir() : qmtest::RemoteDir(server()) {}
};

using qmtest::random_bytes;

void make_fifo(const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p; }

int bind_socket(const std::string& p) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return s;
}

// Regular files with their contents and folders, by relative path.
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    const auto st = fs::symlink_status(e.path());
    if (fs::is_directory(st)) out[rel] = "<dir>";
    else if (fs::is_regular_file(st)) out[rel] = qmtest::read_file(e.path().string());
  }
  return out;
}

std::vector<std::string> names(const std::vector<FileEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

const FileEntry* row(const std::vector<FileEntry>& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r.name == name) return &r;
  return nullptr;
}

class SftpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().ok) << server().error;
    std::string err;
    ASSERT_TRUE(sftp.connect(config(), err)) << err << "\n" << server().log();
  }
  qmtest::TempHome home;
  ShellSftpSession sftp;
};

// Every process below `root`: sshd's per-connection processes.
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const qmtest::ProcessEntry& p : qmtest::process_table()) parent[p.pid] = p.ppid;
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent)
    for (pid_t p = ppid; p > 1; p = parent.count(p) ? parent[p] : 0)
      if (p == root) {
        out.push_back(pid);
        break;
      }
  return out;
}

// How the child of the silent-network test ended.
enum SilentEnd { kLost = 0, kNoNetwork = 10, kNoServer, kNoListing, kNoSilence, kListed, kKept };

const char* silent_end_text(int end) {
  switch (end) {
    case kLost: return "lost";
    case kNoNetwork: return "no private network (unshare or loopback up failed)";
    case kNoServer: return "sshd did not start in the private network";
    case kNoListing: return "the channel did not list before the network went silent";
    case kNoSilence: return "loopback could not be taken down";
    case kListed: return "a listing came back over a silent network";
    case kKept: return "the channel still counts as connected after its listing timed out";
    default: return "child ended otherwise";
  }
}

// In a network of its own: a channel lists, the loopback goes down (every
// packet vanishes, nothing closes the connection), and it lists again.
int silent_listing_child() {
  if (!qmtest::enter_private_network()) return kNoNetwork;
  qmtest::SshdFixture f;
  if (!f.ok) return kNoServer;
  ShellSftpSession channel;
  channel.client().engine.options.timeout_ms = 2000;
  SshConfig c = qmtest::fixture_config(f);
  c.password = f.password;
  std::string error;
  int end = kNoListing;
  if (channel.connect(c, error) && !channel.list("/", error).empty()) {
    if (!qmtest::set_loopback(false)) end = kNoSilence;
    else if (!channel.list("/", error).empty()) end = kListed;
    else end = channel.is_connected() ? kKept : kLost;
  }
  channel.client().disconnect();
  // The server's side waits on a network that is gone: stopping sshd ends
  // only its listener.
  for (pid_t p : descendants(f.pid)) ::kill(p, SIGKILL);
  return end;
}

const std::string kUtf8 =
    "donn\xC3\xA9"
    "es \xE4\xB8\xAD\xE6\x96\x87";

}  // namespace

TEST_F(SftpPeer, ListingOrderParentRowAndTypes) {
  RemoteDir w;
  fs::create_directories(w / "zeta");
  fs::create_directories(w / "b dir");
  ::chmod((w / "zeta").c_str(), 0755);
  for (const char* f : {"alpha", "Zeta", "ab", "abc", "a:b", "back\\slash"})
    qmtest::write_file(w / f, "x");
  qmtest::write_file(w / kUtf8, "utf");
  make_fifo(w / "pipe");
  const int sock = bind_socket(w / "sock");
  fs::create_directory_symlink(w / "zeta", w / "link-dir");
  chown_tree(w.path);

  std::string err;
  auto rows = sftp.list(w.path, err);
  ::close(sock);
  ASSERT_EQ(err, "");
  EXPECT_EQ(names(rows),
            (std::vector<std::string>{"..", "b dir", "zeta", "Zeta", "a:b", "ab", "abc", "alpha",
                                      "back\\slash", kUtf8, "link-dir", "pipe", "sock"}));
  EXPECT_EQ(sftp.current_path(), w.path);
  EXPECT_EQ(row(rows, "zeta")->mode, 0x41EDu);
  EXPECT_EQ(row(rows, "zeta")->size, -1);
  for (const char* special : {"pipe", "sock", "link-dir"})
    EXPECT_FALSE(row(rows, special)->is_dir) << special;
  EXPECT_EQ(row(rows, "pipe")->mode & 0xF000u, 0x1000u);
  EXPECT_EQ(row(rows, "sock")->mode & 0xF000u, 0xC000u);
  EXPECT_EQ(row(rows, "link-dir")->mode & 0xF000u, 0xA000u);
  EXPECT_EQ(row(rows, "alpha")->size_text, "1 B");
  EXPECT_EQ(row(rows, "alpha")->mtime_text.size(), 16u);

  EXPECT_EQ(names(sftp.list(w / "zeta", err)), std::vector<std::string>{".."});
  EXPECT_EQ(sftp.list_names(w.path, err).front(), "b dir/");
  EXPECT_EQ(sftp.list_names(w.path, err)[1], "zeta/");

  rows = sftp.list(".", err);
  EXPECT_EQ(sftp.current_path(), server().user_home);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].name, "..");
  rows = sftp.list("/", err);
  EXPECT_EQ(sftp.current_path(), "/");
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(rows[0].name, "..");
  EXPECT_EQ(row(rows, "."), nullptr);
  rows = sftp.list("/tmp/", err);
  EXPECT_EQ(sftp.current_path(), "/tmp/");
  EXPECT_EQ(rows[0].name, "..");
  ASSERT_EQ(err, "");

  rows = sftp.list(w / "missing", err);
  EXPECT_TRUE(rows.empty());
  EXPECT_NE(err.find(": no such file"), std::string::npos) << err;
  EXPECT_EQ(sftp.current_path(), "/tmp/");

  std::string real;
  EXPECT_TRUE(sftp.client().real_path(".", real));
  EXPECT_EQ(real, server().user_home);
}

TEST_F(SftpPeer, MetadataOperationsAndTheirFailureTexts) {
  RemoteDir w;
  fs::create_directories(w / "locked");  // owned by root: the test user may not write
  qmtest::write_file(w / "f", "data");
  chown_tree(w / "f");
  std::string err;
  EXPECT_TRUE(sftp.make_directory(w / "new", err)) << err;
  EXPECT_TRUE(fs::is_directory(w / "new"));
  EXPECT_FALSE(sftp.make_directory(w / "new", err));
  EXPECT_EQ(err, "mkdir failed: " + (w / "new") +
                     " (SFTP Protocol Error: server refused (already exists / not permitted))");
  err.clear();
  EXPECT_FALSE(sftp.make_directory(w / "locked/x", err));
  EXPECT_EQ(err, "mkdir failed: " + (w / "locked/x") + " (SFTP Protocol Error: permission denied)");

  err.clear();
  EXPECT_TRUE(sftp.chmod(w / "f", 0100640, err)) << err;  // type bits are not sent
  EXPECT_EQ(qmtest::file_mode(w / "f"), 0640);
  EXPECT_FALSE(sftp.chmod(w / "nope", 0600, err));
  EXPECT_EQ(err, "chmod failed: " + (w / "nope") + " (SFTP Protocol Error: no such file)");
  // A link lists with its own bits (0777); they never reach the file it names.
  fs::create_symlink(w / "f", w / "link");
  chown_tree(w / "link");
  err.clear();
  EXPECT_FALSE(sftp.chmod(w / "link", 0777, err));
  EXPECT_EQ(err, "chmod failed: " + (w / "link") + " (symbolic link)");
  EXPECT_EQ(qmtest::file_mode(w / "f"), 0640);

  err.clear();
  EXPECT_TRUE(sftp.rename(w / "f", w / "g", err)) << err;
  EXPECT_EQ(qmtest::read_file(w / "g"), "data");
  EXPECT_FALSE(sftp.rename(w / "f", w / "h", err));
  EXPECT_EQ(err, "rename failed: " + (w / "f") + " -> " + (w / "h") +
                     " (SFTP Protocol Error: no such file)");

  err.clear();
  EXPECT_TRUE(sftp.remove_file(w / "g", err)) << err;
  EXPECT_FALSE(fs::exists(w / "g"));
  EXPECT_FALSE(sftp.remove_file(w / "g", err));
  EXPECT_EQ(err, "remove failed: " + (w / "g") + " (SFTP Protocol Error: no such file)");

  err.clear();
  EXPECT_FALSE(sftp.remove_directory(w / "gone", err));
  EXPECT_EQ(err, "lstat failed: " + (w / "gone") + " (SFTP Protocol Error: no such file)");

  korvel::files::SftpDirEntry st;
  EXPECT_TRUE(sftp.client().stat(w / "new", st));
  EXPECT_TRUE(st.is_dir);
  EXPECT_EQ(st.name, "new");

  ShellSftpSession idle;
  std::string e1, e2, e3;
  EXPECT_TRUE(idle.list("/", e1).empty());
  EXPECT_FALSE(idle.make_directory("/x", e2));
  EXPECT_FALSE(idle.download("/x", home.file("x"), e3));
  EXPECT_EQ(e1 + "|" + e2 + "|" + e3, "not connected|not connected|not connected");
  EXPECT_EQ(idle.current_path(), "/");
}

TEST_F(SftpPeer, FilesTravelByteIdenticalAndKeepPrivateModes) {
  RemoteDir w;
  const std::string big = random_bytes(3 * 1024 * 1024 + 17, 1);
  qmtest::write_file(home.file("big.bin"), big);
  qmtest::write_file(home.file("empty"), "");
  qmtest::write_file(home.file("id_key"), "PRIVATE KEY\n");
  ::chmod(home.file("id_key").c_str(), 0600);

  std::string err;
  for (const char* name : {"big.bin", "empty", "id_key"}) {
    ASSERT_TRUE(sftp.upload(home.file(name), w / name, err)) << name << ": " << err;
    EXPECT_EQ(qmtest::read_file(w / name), qmtest::read_file(home.file(name))) << name;
    ASSERT_TRUE(sftp.download(w / name, home.file(std::string("back-") + name), err))
        << name << ": " << err;
    EXPECT_EQ(qmtest::read_file(home.file(std::string("back-") + name)),
              qmtest::read_file(home.file(name)));
  }
  EXPECT_EQ(qmtest::file_mode(w / "id_key"), 0600);
  EXPECT_EQ(qmtest::file_mode(home.file("back-id_key")), 0600);
  // An empty file gives exactly one report, the final one.
  std::vector<std::tuple<std::int64_t, std::int64_t, double>> empty_reports;
  ASSERT_TRUE(sftp.client().download_file(
      w / "empty", home.file("empty-again"),
      [&](std::int64_t d, std::int64_t t, double v) { empty_reports.emplace_back(d, t, v); }, err))
      << err;
  EXPECT_EQ(empty_reports,
            (std::vector<std::tuple<std::int64_t, std::int64_t, double>>{{0, 0, 0.0}}));
  EXPECT_EQ(qmtest::read_file(home.file("empty-again")), "");
  // A buffer much smaller than the file and than libssh2's packets.
  sftp.client().engine.options.chunk_size = 10007;
  ASSERT_TRUE(sftp.upload(home.file("big.bin"), w / "small-chunks", err)) << err;
  ASSERT_TRUE(sftp.download(w / "small-chunks", home.file("small-chunks"), err)) << err;
  EXPECT_TRUE(qmtest::read_file(w / "small-chunks") == big);
  EXPECT_TRUE(qmtest::read_file(home.file("small-chunks")) == big);
  sftp.client().engine.options = korvel::files::TransferOptions();

  // A download replaces an existing file only with complete data.
  qmtest::write_file(home.file("keep"), "old contents");
  EXPECT_FALSE(sftp.download(w / "missing", home.file("keep"), err));
  EXPECT_NE(err.find("no such file"), std::string::npos) << err;
  EXPECT_EQ(qmtest::read_file(home.file("keep")), "old contents");
  err.clear();
  ASSERT_TRUE(sftp.download(w / "big.bin", home.file("keep"), err)) << err;
  EXPECT_EQ(qmtest::read_file(home.file("keep")), big);

  // Cancelled half-way: the old file stays and no temporary file is left.
  qmtest::write_file(home.file("keep2"), "old");
  auto& engine = sftp.client().engine;
  engine.options.chunk_size = 64 * 1024;
  engine.options.speed_limit = 1024 * 1024;
  std::string cerr;
  int reports = 0;
  EXPECT_FALSE(sftp.client().download_file(
      w / "big.bin", home.file("keep2"),
      [&](std::int64_t, std::int64_t total, double) {
        ++reports;
        EXPECT_EQ(total, static_cast<std::int64_t>(big.size()));
        engine.cancel();
      },
      cerr));
  EXPECT_EQ(cerr, "Transfer cancelled");
  EXPECT_GE(reports, 1);
  EXPECT_EQ(engine.state(), korvel::files::SftpEngineState::Cancelled);
  EXPECT_EQ(qmtest::read_file(home.file("keep2")), "old");
  engine.options = korvel::files::TransferOptions();
  for (const auto& e : fs::directory_iterator(home.path()))
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();

  // The local disk refusing data part-way fails the download with the write
  // error (also when the data was received well before the disk refused it),
  // keeps the old file and leaves no temporary file. A file size limit of the
  // test process stands in for a full disk.
  qmtest::write_file(home.file("keep3"), "old");
  for (const std::int64_t chunk : {std::int64_t{0}, std::int64_t{64 * 1024}}) {
    engine.options.chunk_size = chunk;
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 1024 * 1024 + 5;
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    cerr.clear();
    const bool downloaded =
        sftp.client().download_file(w / "big.bin", home.file("keep3"), nullptr, cerr);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(downloaded) << chunk;
    EXPECT_EQ(cerr, "Write to local file failed") << chunk;
    EXPECT_EQ(engine.state(), korvel::files::SftpEngineState::Failed);
    EXPECT_EQ(qmtest::read_file(home.file("keep3")), "old");
  }
  engine.options = korvel::files::TransferOptions();
  for (const auto& e : fs::directory_iterator(home.path()))
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();

  // Paused from the first report and resumed by another thread: the data
  // still arrives whole.
  engine.options.chunk_size = 64 * 1024;
  engine.options.speed_limit = 4 * 1024 * 1024;
  std::thread resumer;
  bool paused_once = false;
  cerr.clear();
  ASSERT_TRUE(sftp.client().download_file(
      w / "big.bin", home.file("paused"),
      [&](std::int64_t, std::int64_t, double) {
        if (paused_once) return;
        paused_once = true;
        engine.pause();
        EXPECT_EQ(engine.state(), korvel::files::SftpEngineState::Paused);
        resumer = std::thread([&] {
          qmtest::wait_until(
              [&] { return engine.state() == korvel::files::SftpEngineState::Paused; },
              std::chrono::seconds(20));
          engine.resume();
        });
      },
      cerr))
      << cerr;
  resumer.join();
  EXPECT_TRUE(paused_once);
  EXPECT_EQ(engine.state(), korvel::files::SftpEngineState::Completed);
  EXPECT_TRUE(qmtest::read_file(home.file("paused")) == big);
  engine.options = korvel::files::TransferOptions();

  // Special files are refused at once instead of stalling either side.
  make_fifo(w / "pipe");
  chown_tree(w / "pipe");
  err.clear();
  EXPECT_FALSE(sftp.download(w / "pipe", home.file("pipe"), err));
  EXPECT_EQ(err, "Not a regular file: " + (w / "pipe"));
  make_fifo(home.file("lpipe"));
  err.clear();
  EXPECT_FALSE(sftp.upload(home.file("lpipe"), w / "lpipe", err));
  EXPECT_EQ(err, "Cannot open local file: " + home.file("lpipe"));
  err.clear();
  EXPECT_FALSE(sftp.download(w / "big.bin", home.file("no/such/dir/x"), err));
  EXPECT_EQ(err, "Cannot create local file: " + home.file("no/such/dir/x"));
  EXPECT_EQ(engine.state(), korvel::files::SftpEngineState::Failed);
}

TEST_F(SftpPeer, AFileWrittenToWhileItIsCopiedFailsTheCopy) {
  // Rewritten in place half-way through, the copy would hold the start of one
  // version and the end of the other: the transfer fails instead of
  // reporting it done, and a download keeps the file that was there.
  RemoteDir w;
  auto& engine = sftp.client().engine;
  engine.options.chunk_size = 64 * 1024;
  engine.options.speed_limit = 1024 * 1024;
  const std::string first = random_bytes(2 * 1024 * 1024, 50);
  const std::string second = random_bytes(first.size(), 51);
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    const std::string remote = w / (download ? "down" : "up");
    const std::string local = home.file(download ? "down" : "up");
    const std::string source = download ? remote : local;
    qmtest::write_file(source, first);
    if (download) {
      qmtest::chown_tree(server(), remote);
      qmtest::write_file(local, "kept");
    }
    bool rewritten = false;
    const auto rewrite = [&](std::int64_t, std::int64_t, double) {
      if (std::exchange(rewritten, true)) return;
      std::fstream f(source, std::ios::binary | std::ios::in | std::ios::out);
      f.write(second.data(), static_cast<std::streamsize>(second.size()));
      f.close();
      // A second later, so that the server's whole-second time tells it too.
      const timespec later[2] = {{std::time(nullptr) + 10, 0}, {std::time(nullptr) + 10, 0}};
      ::utimensat(AT_FDCWD, source.c_str(), later, 0);
    };
    std::string err;
    EXPECT_FALSE(download ? sftp.client().download_file(remote, local, rewrite, err)
                          : sftp.client().upload_file(local, remote, rewrite, err));
    EXPECT_TRUE(rewritten);
    EXPECT_EQ(err, download ? "Remote file changed during download: " + remote
                            : "Local file changed during upload: " + local);
    if (download) { EXPECT_EQ(qmtest::read_file(local), "kept"); }
  }
  engine.options = korvel::files::TransferOptions();
  // A file that only grew (a log being written) copies what it held.
  const std::string log = w / "log";
  qmtest::write_file(log, first);
  qmtest::chown_tree(server(), log);
  std::string err;
  ASSERT_TRUE(sftp.client().download_file(
      log, home.file("log"),
      [&](std::int64_t, std::int64_t, double) {
        std::ofstream(log, std::ios::binary | std::ios::app) << "one more line\n";
      },
      err))
      << err;
  EXPECT_EQ(qmtest::read_file(home.file("log")).substr(0, first.size()), first);
}

// A folder of small files reports the speed of the folder as it goes, both
// ways: before, each file's end reported no speed and a file shorter than one
// measuring step none at all, so the transfer panel showed 0 B/s throughout.
TEST_F(SftpPeer, AFolderOfSmallFilesReportsItsSpeedThroughout) {
  RemoteDir w;
  const std::string src = home.file("small");
  for (int i = 0; i < 12; ++i)
    qmtest::write_file(src + "/f" + std::to_string(i), random_bytes(16 * 1024, i));
  auto& engine = sftp.client().engine;
  engine.options.speed_limit = 128 * 1024;  // 125 ms a file, 1.5 s in all
  struct Way {
    const char* name;
    std::function<bool(const korvel::files::SftpEngine::Progress&, std::string&)> run;
  };
  const Way ways[] = {
      {"upload",
       [&](const auto& p, std::string& err) {
         return sftp.client().upload_directory(src, w / "up", p, err);
       }},
      {"download",
       [&](const auto& p, std::string& err) {
         return sftp.client().download_directory(w / "up", home.file("back"), p, err);
       }},
  };
  for (const Way& way : ways) {
    // Until its first measuring step has passed the folder has no speed yet;
    // from the first report with a speed on, every report carries one, file
    // ends too. A loaded machine may hold the transfer still for a whole step
    // (a file's open waiting for the CPU): a speed of 0 measured over such a
    // step is true, and excused when the reports show the standstill.
    using Clock = std::chrono::steady_clock;
    constexpr auto kStill = std::chrono::milliseconds(150), kHeld = std::chrono::milliseconds(400);
    int reports = 0, without_speed = 0;
    std::int64_t last_done = -1;
    Clock::time_point changed = Clock::now(), still_seen{};
    std::string err;
    ASSERT_TRUE(way.run(
        [&](std::int64_t done, std::int64_t, double speed) {
          const auto now = Clock::now();
          if (now - changed >= kStill) still_seen = now;
          if (done != last_done) changed = now;
          last_done = done;
          if (reports == 0 && speed <= 0) return;
          ++reports;
          if (speed <= 0 && now - still_seen > kHeld) ++without_speed;
        },
        err))
        << way.name << ": " << err;
    EXPECT_GE(reports, 5) << way.name;
    EXPECT_EQ(without_speed, 0) << way.name << ": " << reports << " reports";
  }
  engine.options = korvel::files::TransferOptions();
  EXPECT_EQ(tree_of(home.file("back")), tree_of(src));
}

TEST_F(SftpPeer, FoldersTravelBothWaysAndSpecialEntriesAreReported) {
  RemoteDir w;
  const std::string src = home.file("src");
  qmtest::write_file(src + "/a b/x.txt", "blank name");
  qmtest::write_file(src + "/" + kUtf8 + "/u.bin", random_bytes(200000, 2));
  qmtest::write_file(src + "/c:d\\e", "colon and backslash");
  qmtest::write_file(src + "/n1/n2/n3/deep", random_bytes(70000, 3));
  qmtest::write_file(src + "/empty-file", "");
  qmtest::write_file(src + "/id_key", "secret");
  ::chmod((src + "/id_key").c_str(), 0600);
  fs::create_directories(src + "/empty-dir");
  qmtest::write_file(src + "/private/inside", "p");
  ::chmod((src + "/private").c_str(), 0700);
  make_fifo(src + "/local-pipe");

  auto& engine = sftp.client().engine;
  std::vector<std::pair<int, int>> files;
  engine.set_file_progress_callback([&](int n, int count) { files.emplace_back(n, count); });
  std::string err;
  ASSERT_TRUE(sftp.client().upload_directory(src, w / "up", nullptr, err)) << err;
  EXPECT_NE(err.find("local-pipe"), std::string::npos) << err;
  EXPECT_EQ(files.size(), 7u);
  EXPECT_EQ(files.back(), std::make_pair(7, 7));
  engine.set_file_progress_callback(nullptr);
  EXPECT_EQ(engine.bytes_done.load(), engine.bytes_total.load());
  auto want = tree_of(src);
  want.erase("local-pipe");
  EXPECT_EQ(tree_of(w / "up"), want);
  EXPECT_EQ(qmtest::file_mode(w / "up/id_key"), 0600);
  EXPECT_EQ(qmtest::file_mode(w / "up/private"), 0700);

  // Remote-only entries that are not files or folders are left out and named.
  make_fifo(w / "up/remote-pipe");
  fs::create_directory_symlink(w / "up/n1", w / "up/link-dir");
  fs::create_symlink(w / "up/c:d\\e", w / "up/link-file");
  chown_tree(w / "up");
  err.clear();
  ASSERT_TRUE(sftp.client().download_directory(w / "up", home.file("down"), nullptr, err)) << err;
  EXPECT_NE(err.find("remote-pipe: not a regular file or folder"), std::string::npos) << err;
  EXPECT_NE(err.find("link-dir: link to a folder, not followed"), std::string::npos) << err;
  want["link-file"] = "colon and backslash";
  EXPECT_EQ(tree_of(home.file("down")), want);
  EXPECT_EQ(qmtest::file_mode(home.file("down/id_key")), 0600);
  EXPECT_EQ(qmtest::file_mode(home.file("down/private")), 0700);
  EXPECT_EQ(engine.skipped_entries().size(), 2u);

  // Control bytes in the names of a notice are shown escaped, folders included.
  const std::string ctl = w / "ctl";
  fs::create_directories(ctl + "/e\x1b]x");
  make_fifo(ctl + "/e\x1b]x/pipe");
  chown_tree(ctl);
  err.clear();
  ASSERT_TRUE(sftp.client().download_directory(ctl, home.file("ctl-down"), nullptr, err)) << err;
  EXPECT_NE(err.find("e\\x1B]x/pipe: not a regular file or folder"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;

  // An empty remote folder: the local folder is made, nothing to move.
  err.clear();
  ASSERT_TRUE(
      sftp.client().download_directory(w / "up/empty-dir", home.file("empty-copy"), nullptr, err))
      << err;
  EXPECT_TRUE(fs::is_directory(home.file("empty-copy")));
  EXPECT_EQ(engine.bytes_total.load(), 0);

  // Into an existing local folder: the transfer fills it.
  err.clear();
  ASSERT_TRUE(sftp.client().download_directory(w / "up/n1", home.file("down"), nullptr, err))
      << err;
  EXPECT_EQ(qmtest::read_file(home.file("down/n2/n3/deep")),
            qmtest::read_file(src + "/n1/n2/n3/deep"));

  err.clear();
  EXPECT_FALSE(sftp.client().upload_directory(home.file("nowhere"), w / "x", nullptr, err));
  EXPECT_EQ(err, "Local path is not a directory: " + home.file("nowhere"));
  qmtest::write_file(w / "plainfile", "f");
  chown_tree(w / "plainfile");
  err.clear();
  EXPECT_FALSE(sftp.client().upload_directory(src, w / "plainfile", nullptr, err));
  EXPECT_EQ(err, "Remote path exists and is not a directory: " + (w / "plainfile"));
}

// A link that another local user put where a folder download makes a folder
// carried the files into whatever it pointed at: someone else's folder, whose
// files the download replaced. Such a link is refused and nothing outside the
// chosen folder changes; an upload leaves such links out. A link of the
// user's own is still followed.
TEST_F(SftpPeer, AFolderTransferDoesNotFollowALinkAnotherUserPlanted) {
  RemoteDir w;
  qmtest::write_file(w / "tree/keep", "from the server");
  qmtest::write_file(w / "tree/sub/keep", "from the server");
  chown_tree(w / "tree");
  // A folder every user may write into, not sticky (the kernel's own link
  // protection covers sticky ones only), reachable by the other user.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  const std::string shared = home.file("shared");
  fs::create_directories(shared + "/made");
  for (const std::string& d : {shared, shared + "/made"}) ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  const std::string victim = home.file("victim");
  qmtest::write_file(victim + "/keep", "original");
  const std::map<std::string, std::string> untouched = {{"keep", "original"}};

  struct Case {
    const char* what;
    std::string link;  // planted by the other user, pointing at `victim`
    std::string into;  // where the folder is downloaded to
  };
  const Case cases[] = {
      {"the downloaded folder itself", shared + "/tree", shared + "/tree"},
      {"a folder inside it", shared + "/made/sub", shared + "/made"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(qmtest::as_unprivileged_user(
                  [&] { return ::symlink(victim.c_str(), c.link.c_str()) == 0 ? 0 : 1; }),
              0)
        << c.what;
    std::string err;
    EXPECT_FALSE(sftp.client().download_directory(w / "tree", c.into, nullptr, err)) << c.what;
    EXPECT_NE(err.find("link of another user"), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(tree_of(victim), untouched) << c.what;
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.what;
  }

  // Uploading a folder: a link of that user's to a file of the uploader's
  // would send the file (a private key) to the server; it is left out.
  const std::string up = shared + "/up";
  qmtest::write_file(up + "/plain", "plain");
  ASSERT_EQ(::chmod(up.c_str(), 0777), 0);
  qmtest::write_file(home.file("id_key"), "private key");
  ASSERT_EQ(qmtest::as_unprivileged_user([&] {
              return ::symlink(home.file("id_key").c_str(), (up + "/notes").c_str()) == 0 ? 0 : 1;
            }),
            0);
  {
    std::string err;
    ASSERT_TRUE(sftp.client().upload_directory(up, w / "up", nullptr, err)) << err;
    EXPECT_NE(err.find("notes: link of another user, not followed"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(w / "up/notes"))) << err;
    EXPECT_EQ(qmtest::read_file(w / "up/plain"), "plain");
  }

  // The user's own link to a folder of theirs is followed as before.
  const std::string mine = home.file("mine");
  fs::create_directories(mine);
  fs::create_directory_symlink(mine, home.file("via-link"));
  std::string err;
  ASSERT_TRUE(sftp.client().download_directory(w / "tree", home.file("via-link"), nullptr, err))
      << err;
  EXPECT_EQ(qmtest::read_file(mine + "/sub/keep"), "from the server");
}

TEST_F(SftpPeer, AFolderTheServerWillNotOpenIsLeftOutOfAFolderDownload) {
  // One folder of mode 0 deep inside the tree failed the whole download with
  // nothing copied; the rest of the tree now comes and the folder is named.
  RemoteDir w;
  qmtest::write_file(w / "tree/a.txt", "a");
  qmtest::write_file(w / "tree/sub/b.txt", "b");
  qmtest::write_file(w / "tree/sub/locked/secret", "s");
  chown_tree(w / "tree");
  ::chmod((w / "tree/sub/locked").c_str(), 0);
  std::string err;
  ASSERT_TRUE(sftp.client().download_directory(w / "tree", home.file("got"), nullptr, err)) << err;
  EXPECT_NE(err.find("sub/locked: cannot read folder (permission denied)"), std::string::npos)
      << err;
  const std::map<std::string, std::string> want = {
      {"a.txt", "a"}, {"sub", "<dir>"}, {"sub/b.txt", "b"}, {"sub/locked", "<dir>"}};
  EXPECT_EQ(tree_of(home.file("got")), want);
  // The folder the server will not open at all still fails, naming it.
  err.clear();
  EXPECT_FALSE(
      sftp.client().download_directory(w / "tree/sub/locked", home.file("none"), nullptr, err));
  EXPECT_NE(err.find("permission denied"), std::string::npos) << err;
  ::chmod((w / "tree/sub/locked").c_str(), 0700);
}

// Names up to the 255-byte limit of a file name download alone and inside a
// folder: the temporary file of a download must not grow with the name.
TEST_F(SftpPeer, LongNamesDownloadAloneAndInAFolder) {
  // n bytes: all ASCII, or as many three-byte CJK characters as fit, padded.
  auto name_of = [](std::size_t n, bool cjk) {
    std::string s;
    while (cjk && s.size() + 3 <= n) s += "\xE4\xB8\xAD";
    return s + std::string(n - s.size(), 'n');
  };
  RemoteDir w;
  std::map<std::string, std::string> want;
  for (const std::size_t n : {200, 242, 243, 255}) {
    for (const bool cjk : {false, true}) {
      const std::string name = name_of(n, cjk);
      ASSERT_EQ(name.size(), n);
      want[name] = "bytes of " + std::to_string(n) + (cjk ? " cjk" : " ascii");
      qmtest::write_file(w / ("tree/" + name), want[name]);
    }
  }
  chown_tree(w.path);
  std::string err;
  fs::create_directories(home.file("single"));
  for (const auto& [name, data] : want) {
    err.clear();
    EXPECT_TRUE(sftp.download(w / ("tree/" + name), home.file("single/" + name), err))
        << name.size() << " bytes: " << err;
    EXPECT_EQ(qmtest::read_file(home.file("single/" + name)), data) << name.size() << " bytes";
  }
  err.clear();
  ASSERT_TRUE(sftp.client().download_directory(w / "tree", home.file("folder"), nullptr, err))
      << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(tree_of(home.file("folder")), want);
  for (const char* dir : {"single", "folder"})
    for (const auto& e : fs::directory_iterator(home.file(dir)))
      EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
}

TEST_F(SftpPeer, NestingLimitOfDeleteAndOfFolderTransfers) {
  RemoteDir w;
  std::string deepest = w / "deep";
  for (int i = 0; i < 129; ++i) deepest += "/d";  // levels 0..129: 130 in all
  fs::create_directories(deepest);
  qmtest::write_file(w / "deep/first.txt", "1");
  chown_tree(w / "deep");

  std::string err;
  EXPECT_FALSE(sftp.client().download_directory(w / "deep", home.file("deep"), nullptr, err));
  EXPECT_EQ(err, "Directory nesting limit exceeded: " + deepest);

  EXPECT_FALSE(sftp.remove_tree(w / "deep", err, nullptr, nullptr));
  EXPECT_EQ(err, "Directory nesting limit exceeded: " + deepest);
  EXPECT_TRUE(fs::exists(deepest));

  fs::remove(deepest);  // 129 levels: within the limit
  // The walk may have removed the file already when it came before the folder.
  const int file_left = fs::exists(w / "deep/first.txt") ? 1 : 0;
  int notices = 0;
  EXPECT_TRUE(sftp.remove_tree(w / "deep", err, nullptr, [&] { ++notices; })) << err;
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(w / "deep"));
  EXPECT_EQ(notices, 129 + file_left);  // 129 folders and the file
}

TEST_F(SftpPeer, RemoveTreeRefusesAndNeverFollowsLinks) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/", "Refusing recursive delete of root or a relative path"},
      {"", "Refusing recursive delete of root or a relative path"},
      {"docs", "Refusing recursive delete of root or a relative path"},
      {"//", "Refusing recursive delete of root or a relative path"},
      {"/home/u/../etc", "Refusing recursive delete of an ambiguous path: /home/u/../etc"},
      {"/home/u/./x", "Refusing recursive delete of an ambiguous path: /home/u/./x"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(sftp.remove_tree(c.path, err, nullptr, nullptr));
    EXPECT_EQ(err, c.want) << c.path;
  }

  RemoteDir w;
  qmtest::write_file(w / "target/keep.txt", "keep");
  qmtest::write_file(w / "holder/f1", "1");
  qmtest::write_file(w / "holder/f2", "2");
  fs::create_directories(w / "holder/sub");
  fs::create_directory_symlink(w / "target", w / "holder/link");
  make_fifo(w / "holder/pipe");
  chown_tree(w.path);
  int notices = 0;
  std::string err;
  // Repeated and trailing slashes are accepted.
  const std::string messy = w.path + "//holder/";
  EXPECT_TRUE(sftp.remove_tree(messy, err, nullptr, [&] { ++notices; })) << err;
  EXPECT_FALSE(fs::exists(w / "holder"));
  EXPECT_EQ(qmtest::read_file(w / "target/keep.txt"), "keep");
  EXPECT_EQ(notices, 6);  // two files, link, FIFO, subfolder, folder

  qmtest::write_file(w / "c/f", "x");
  chown_tree(w / "c");
  EXPECT_FALSE(sftp.remove_tree(
      w / "c", err, [] { return true; }, nullptr));
  EXPECT_EQ(err, "Deletion cancelled; some entries may already have been removed");
  EXPECT_TRUE(fs::exists(w / "c/f"));
}

TEST_F(SftpPeer, BackgroundDeleteReportsAndRefreshes) {
  RemoteDir w;
  qmtest::write_file(w / "bg/f1", "1");
  qmtest::write_file(w / "bg/f2", "2");
  fs::create_directories(w / "bg/sub");
  qmtest::write_file(w / "single", "s");
  qmtest::write_file(w / "stays", "s");
  chown_tree(w.path);

  RemoteDeleteJob job;
  EXPECT_FALSE(job.start(config(), {}, w.path));
  EXPECT_FALSE(job.running);
  auto wait = [&](RemoteDeleteResult& r) {
    qmtest::wait_until([&] { return job.take_result(r); }, std::chrono::seconds(60));
  };
  ASSERT_TRUE(job.start(config(), {{w / "bg", true}, {w / "single", false}}, w.path));
  EXPECT_FALSE(job.start(config(), {{w / "stays", false}}, w.path));
  RemoteDeleteResult r;
  wait(r);
  EXPECT_FALSE(job.running);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.items_done, 2);
  EXPECT_EQ(r.current_item, "");
  EXPECT_EQ(job.removed.load(), 5);
  EXPECT_TRUE(r.listing_ok);
  EXPECT_EQ(names(r.listing), (std::vector<std::string>{"..", "stays"}));
  EXPECT_TRUE(fs::exists(w / "stays"));

  ASSERT_TRUE(job.start(config(), {{w / "missing", false}, {w / "stays", false}}, w.path));
  RemoteDeleteResult r2;
  wait(r2);
  EXPECT_EQ(r2.items_done, 0);
  EXPECT_EQ(r2.current_item, w / "missing");
  EXPECT_EQ(r2.error, "remove failed: " + (w / "missing") + " (SFTP Protocol Error: no such file)");
  EXPECT_TRUE(r2.listing_ok);
  EXPECT_TRUE(fs::exists(w / "stays"));

  SshConfig bad = config();
  bad.password = "wrong";
  bad.port = 1;  // nothing listens there
  ASSERT_TRUE(job.start(bad, {{w / "stays", false}}, w.path));
  RemoteDeleteResult r3;
  wait(r3);
  EXPECT_NE(r3.error, "");
  EXPECT_FALSE(r3.listing_ok);

  // Cancelled right after the start: no refresh listing is made.
  ASSERT_TRUE(job.start(config(), {{w / "stays", false}}, w.path));
  job.cancel = true;
  RemoteDeleteResult r4;
  wait(r4);
  EXPECT_TRUE(r4.error == "Deletion cancelled" ||
              r4.error == "Deletion cancelled; some entries may already have been removed")
      << r4.error;
  EXPECT_FALSE(r4.listing_ok);
  EXPECT_TRUE(r4.listing.empty());
  EXPECT_TRUE(fs::exists(w / "stays"));

  // Destroying a job that works stops it and waits for the thread.
  for (int i = 0; i < 50; ++i) qmtest::write_file(w / ("many/f" + std::to_string(i)), "x");
  chown_tree(w / "many");
  {
    RemoteDeleteJob busy;
    ASSERT_TRUE(busy.start(config(), {{w / "many", true}}, w.path));
  }
}

TEST_F(SftpPeer, ReconnectClosesTheOldConnection) {
  auto open_fds = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const int before = open_fds();
  std::string err;
  ASSERT_TRUE(sftp.connect(config(), err)) << err;
  ASSERT_TRUE(sftp.connect(config(), err)) << err;
  EXPECT_EQ(open_fds(), before);
  EXPECT_FALSE(sftp.list("/", err).empty());

  SshConfig bad = config();
  bad.user = "nobody-here";
  bad.port = 1;  // nothing listens there
  EXPECT_FALSE(sftp.connect(bad, err));
  EXPECT_FALSE(sftp.is_connected());
  EXPECT_EQ(sftp.ssh_config()->user, "nobody-here");
  EXPECT_EQ(open_fds(), before - 1);  // the connection made by SetUp is gone too
}

// A dropped link or a suspended laptop leaves the connection open with
// nobody answering: the listing that timed out lets go of the channel, so the
// pane says it is gone and the file page can open a new one, instead of the
// channel counting as connected for good and every later click freezing the
// window for the whole time-out again.
TEST(SftpSilentNetwork, AListingThatTimedOutLetsGoOfTheChannel) {
  const int end = qmtest::exit_code_in_child(silent_listing_child);
  EXPECT_EQ(end, kLost) << silent_end_text(end);
}
