// The transfer queue, its workers and the chunked transfers against a real
// OpenSSH server (internal-sftp) on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "files/chunked_transfer.h"
#include "files/connection_key.h"
#include "files/resume_manifest.h"
#include "files/sftp_engine.h"
#include "files/transfer_queue.h"
#include "tests/files/queue_test_util.h"
#include "tests/files/remote_dir.h"
#include "tests/support/fixture_util.h"
#include "tests/support/process_table.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using korvel::core::SshConfig;
using korvel::files::chunked_download;
using korvel::files::chunked_upload;
using korvel::files::ChunkedTransferOptions;
using korvel::files::ResumeManifest;
using korvel::files::TransferCommand;
using korvel::files::TransferCommandType;
using korvel::files::TransferDirection;
using korvel::files::TransferJobView;
using korvel::files::TransferOptions;
using korvel::files::TransferQueue;
using korvel::files::TransferState;

namespace {

qmtest::SshdFixture& server() { return qmtest::SshdFixture::shared(); }

SshConfig config_for(const qmtest::SshdFixture& f) {
  SshConfig c = qmtest::fixture_config(f);
  c.password = f.password;
  c.host_key_policy = korvel::core::HostKeyPolicy::Strict;
  return c;
}
SshConfig config() { return config_for(server()); }

using qmtest::random_bytes;

using qmtest::job_of;
using qmtest::wait_until;

bool finished(TransferQueue& q, std::uint64_t id) {
  return korvel::files::transfer_finished(job_of(q, id).state);
}

std::string describe(const TransferJobView& j) {
  return "state " + std::to_string(static_cast<int>(j.state)) + " error \"" + j.error + "\"";
}

// Logins the server has accepted so far ("Accepted password for ...",
// "Accepted publickey for ..."; not the "Accepted key ..." notes before them).
int accepted_logins(const qmtest::SshdFixture& f) {
  std::istringstream log(f.log());
  int n = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find("Accepted ") != std::string::npos &&
        line.find("Accepted key ") == std::string::npos)
      ++n;
  return n;
}

// Kills every process below the server's listener: the sshd processes that
// serve the open connections. The listener stays, so new connections work.
void kill_sessions(const qmtest::SshdFixture& f) {
  std::map<int, std::vector<int>> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
        children[ppid].push_back(pid);
    }
    ::closedir(d);
  }
  std::vector<int> todo = children[f.pid], below;
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    below.push_back(p);
    for (int c : children[p]) todo.push_back(c);
  }
  for (int p : below) ::kill(p, SIGKILL);
}

std::vector<std::string> partial_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".part-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// Writes a file as the fixture's user would own it.
void put_remote(const std::string& path, const std::string& data) {
  qmtest::write_file(path, data);
  qmtest::chown_tree(server(), path);
}

void set_mtime(const std::string& path, std::time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A loopback relay to the server that holds every connection until opened:
// a connect through it stands still in the middle, as a slow network would.
// Connections whose number (from 1) is in `refused` are closed at once, as a
// server's MaxStartups turns connections away.
class GatedRelay {
 public:
  explicit GatedRelay(std::uint16_t target, std::set<int> refused = {})
      : target_(target), refused_(std::move(refused)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(listener_, 16);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~GatedRelay() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listener_);
  }
  void open() { open_ = true; }
  int connections() const { return accepted_; }

  std::uint16_t port = 0;

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (refused_.count(++accepted_)) {
        ::close(c);
        continue;
      }
      pumps_.emplace_back([this, c] { pump(c); });
    }
  }
  void pump(int client) {
    while (!open_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (!stop_ && ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[65536];
      pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      while (!stop_) {
        if (::poll(p, 2, 20) <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
          if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
            done = true;
        }
        if (done) break;
      }
    }
    ::close(up);
    ::close(client);
  }

  std::uint16_t target_;
  const std::set<int> refused_;
  int listener_ = -1;
  std::atomic<bool> open_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched by the acceptor only until it is joined
};

// The configuration that reaches the server through a relay, trusting the
// server's host key under the relay's port.
SshConfig config_through(const GatedRelay& relay, const std::string& dir) {
  SshConfig c = config();
  const std::string line = server().host_pub_line;
  const std::string known = dir + "/relay_known_hosts";
  qmtest::write_file(
      known, "[127.0.0.1]:" + std::to_string(relay.port) + line.substr(line.find(' ')) + "\n");
  c.port = relay.port;
  c.known_hosts_path = known;
  return c;
}

class QueuePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().ok) << server().error;
    ::unsetenv("KORVEL_CHUNK_FAIL_AFTER");
  }
  qmtest::TempHome home;
};

constexpr std::size_t kMiB = 1024 * 1024;

// An upload on a thread of its own, slowed and paused at its first progress,
// so that a test can look at what it has written so far; resumed and joined
// on every way out, a failed assertion included.
struct PausedUpload {
  PausedUpload(korvel::files::SftpClient& c, const std::string& src, const std::string& dst)
      : client(c) {
    client.engine.options.speed_limit = 256 * 1024;
    thread = std::thread([this, src, dst] {
      ok = client.upload_file(
          src, dst,
          [this](std::int64_t, std::int64_t, double) {
            if (!paused_once.exchange(true)) client.engine.pause();
          },
          err);
    });
  }
  ~PausedUpload() { finish(); }
  PausedUpload(const PausedUpload&) = delete;
  PausedUpload& operator=(const PausedUpload&) = delete;

  bool paused() {
    return wait_until(
        [&] { return client.engine.state() == korvel::files::SftpEngineState::Paused; });
  }
  void finish() {
    client.engine.resume();
    if (thread.joinable()) thread.join();
  }

  korvel::files::SftpClient& client;
  std::thread thread;
  std::atomic<bool> paused_once{false};
  bool ok = false;
  std::string err;
};

}  // namespace

// ---------------------------------------------------------------------------
// Queue and workers

TEST_F(QueuePeer, FilesAndFoldersArriveIdentical) {
  qmtest::RemoteDir w(server());
  const std::string small = random_bytes(300000, 1), other = random_bytes(70000, 2);
  qmtest::write_file(home.file("up.bin"), small);
  put_remote(w / "down.bin", other);
  fs::create_directories(home.file("tree/a/b"));
  fs::create_directories(home.file("tree/empty"));
  qmtest::write_file(home.file("tree/top.txt"), "top");
  qmtest::write_file(home.file("tree/a/b/deep.bin"), random_bytes(200000, 3));
  fs::create_directories(w / "rtree/x");
  put_remote(w / "rtree/one", "1");
  put_remote(w / "rtree/x/two", random_bytes(150000, 4));
  qmtest::chown_tree(server(), w / "rtree");

  TransferQueue q;
  q.set_max_concurrent(4);
  const auto up = q.enqueue(config(), home.file("up.bin"), w / "up.bin", TransferDirection::Upload,
                            false, "up");
  const auto down = q.enqueue(config(), w / "down.bin", home.file("down.bin"),
                              TransferDirection::Download, false, "down");
  const auto up_dir =
      q.enqueue(config(), home.file("tree"), w / "tree", TransferDirection::Upload, true, "tree");
  const auto down_dir = q.enqueue(config(), w / "rtree", home.file("rtree"),
                                  TransferDirection::Download, true, "rtree");
  EXPECT_EQ(up, 1u);
  EXPECT_EQ(down_dir, 4u);
  for (auto id : {up, down, up_dir, down_dir}) {
    ASSERT_TRUE(wait_until([&] { return finished(q, id); }));
    EXPECT_EQ(job_of(q, id).state, TransferState::Done) << id << " " << describe(job_of(q, id));
  }
  EXPECT_EQ(qmtest::read_file(w / "up.bin"), small);
  EXPECT_EQ(qmtest::read_file(home.file("down.bin")), other);
  EXPECT_EQ(qmtest::read_file(w / "tree/a/b/deep.bin"),
            qmtest::read_file(home.file("tree/a/b/deep.bin")));
  EXPECT_EQ(qmtest::read_file(w / "tree/top.txt"), "top");
  EXPECT_TRUE(fs::is_directory(w / "tree/empty"));
  EXPECT_EQ(qmtest::read_file(home.file("rtree/x/two")), qmtest::read_file(w / "rtree/x/two"));
  EXPECT_EQ(qmtest::read_file(home.file("rtree/one")), "1");
  const TransferJobView folder = job_of(q, up_dir);
  EXPECT_EQ(folder.file_count, 2);
  EXPECT_EQ(folder.file_index, 2);
  EXPECT_EQ(job_of(q, up).transferred, 300000);
  EXPECT_EQ(job_of(q, up).total, 300000);
  EXPECT_EQ(job_of(q, up).speed, 0.0);
  EXPECT_TRUE(q.pending_jobs().empty());
}

// A folder download that meets a file the server's user may not read fails
// naming that file: a bare "permission denied" left the person searching the
// whole tree for it.
TEST_F(QueuePeer, AFolderDownloadFailingOnAnUnreadableFileNamesIt) {
  qmtest::RemoteDir w(server());
  fs::create_directories(w / "rtree/deep");
  put_remote(w / "rtree/one", "1");
  put_remote(w / "rtree/deep/closed", "secret");
  qmtest::chown_tree(server(), w / "rtree");
  ::chmod((w / "rtree/deep/closed").c_str(), 0);
  TransferQueue q;
  const auto id = q.enqueue(config(), w / "rtree", home.file("rtree"), TransferDirection::Download,
                            true, "rtree");
  ASSERT_TRUE(wait_until([&] { return finished(q, id); }));
  const TransferJobView job = job_of(q, id);
  EXPECT_EQ(job.state, TransferState::Failed);
  EXPECT_EQ(job.error,
            "Failed opening remote file: permission denied: " + (w / "rtree/deep/closed"));
  ::chmod((w / "rtree/deep/closed").c_str(), 0600);
}

// The same for a folder upload: a file the server's user may not create
// fails the job with that file's remote path.
TEST_F(QueuePeer, AFolderUploadFailingOnAnUnwritableFileNamesIt) {
  qmtest::RemoteDir w(server());
  fs::create_directories(w / "tree");
  qmtest::chown_tree(server(), w / "tree");
  // Left to root: the server's user can list it but not create in it.
  fs::create_directories(w / "tree/deep");
  fs::create_directories(home.file("tree/deep"));
  qmtest::write_file(home.file("tree/one"), "1");
  qmtest::write_file(home.file("tree/deep/closed"), "secret");
  TransferQueue q;
  const auto id =
      q.enqueue(config(), home.file("tree"), w / "tree", TransferDirection::Upload, true, "tree");
  ASSERT_TRUE(wait_until([&] { return finished(q, id); }));
  const TransferJobView job = job_of(q, id);
  EXPECT_EQ(job.state, TransferState::Failed);
  EXPECT_EQ(job.error,
            "Failed opening remote file: permission denied: " + (w / "tree/deep/closed"));
}

TEST_F(QueuePeer, LargeFilesGoInChunksAndArriveIdentical) {
  qmtest::RemoteDir w(server());
  const std::string big = random_bytes(10 * kMiB + 12345, 5);
  qmtest::write_file(home.file("big.bin"), big);
  put_remote(w / "big-src.bin", big);
  TransferQueue q;
  q.set_max_concurrent(2);
  const auto up = q.enqueue(config(), home.file("big.bin"), w / "big.bin",
                            TransferDirection::Upload, false, "up");
  const auto down = q.enqueue(config(), w / "big-src.bin", home.file("copy.bin"),
                              TransferDirection::Download, false, "down");
  for (auto id : {up, down}) {
    ASSERT_TRUE(wait_until([&] { return finished(q, id); }));
    EXPECT_EQ(job_of(q, id).state, TransferState::Done) << describe(job_of(q, id));
    EXPECT_EQ(job_of(q, id).transferred, static_cast<std::int64_t>(big.size()));
  }
  EXPECT_TRUE(qmtest::read_file(w / "big.bin") == big);
  EXPECT_TRUE(qmtest::read_file(home.file("copy.bin")) == big);
  EXPECT_FALSE(fs::exists(home.file("big.bin.korvelresume")));
  EXPECT_FALSE(fs::exists(home.file("copy.bin.korvelresume")));
  EXPECT_TRUE(partial_files(home.path()).empty());
  // Planner and four chunk connections per file, besides the workers' own.
  EXPECT_GE(accepted_logins(server()), 2 + 2 * 5);
}

TEST_F(QueuePeer, ChunkedJobsPauseResumeAndCancelBetweenChunks) {
  qmtest::RemoteDir w(server());
  const std::string big = random_bytes(10 * kMiB, 14);
  put_remote(w / "big.bin", big);
  put_remote(w / "next", "next");
  qmtest::write_file(home.file("kept.bin"), "old");
  TransferQueue q;
  TransferOptions options;
  options.speed_limit = 4 * kMiB;  // the limit holds for the chunk connections together
  q.set_options(options);
  q.set_max_concurrent(1);
  const auto id = q.enqueue(config(), w / "big.bin", home.file("big.bin"),
                            TransferDirection::Download, false, "b");
  ASSERT_TRUE(wait_until([&] { return job_of(q, id).transferred > 0; }));
  EXPECT_EQ(job_of(q, id).total, static_cast<std::int64_t>(big.size()));
  q.apply_command({TransferCommandType::Pause, id});
  // The chunks in hand finish, then nothing moves while paused.
  std::int64_t still = -1;
  ASSERT_TRUE(wait_until([&] {
    const std::int64_t now = job_of(q, id).transferred;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const bool same = job_of(q, id).transferred == now && now == still;
    still = now;
    return same;
  }));
  EXPECT_LT(still, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(job_of(q, id).state, TransferState::Paused);
  q.apply_command({TransferCommandType::Resume, id});
  ASSERT_TRUE(wait_until([&] { return finished(q, id); }));
  EXPECT_EQ(job_of(q, id).state, TransferState::Done) << describe(job_of(q, id));
  EXPECT_TRUE(qmtest::read_file(home.file("big.bin")) == big);

  // Cancelled while paused: the job ends, the old file stays.
  const auto kept = q.enqueue(config(), w / "big.bin", home.file("kept.bin"),
                              TransferDirection::Download, false, "k");
  const auto next =
      q.enqueue(config(), w / "next", home.file("next"), TransferDirection::Download, false, "n");
  ASSERT_TRUE(wait_until([&] { return job_of(q, kept).transferred > 0; }));
  q.apply_command({TransferCommandType::Pause, kept});
  q.apply_command({TransferCommandType::Cancel, kept});
  EXPECT_EQ(job_of(q, kept).state, TransferState::Cancelled);
  ASSERT_TRUE(wait_until([&] { return finished(q, next); }));
  EXPECT_EQ(job_of(q, kept).state, TransferState::Cancelled);
  EXPECT_EQ(qmtest::read_file(home.file("kept.bin")), "old");
}

TEST_F(QueuePeer, SizeThresholdConnectionsAndChunkSizeChooseThePath) {
  // The simulated interruption tells the chunked path from the single stream.
  ::setenv("KORVEL_CHUNK_FAIL_AFTER", "1", 1);
  qmtest::RemoteDir w(server());
  put_remote(w / "under.bin", random_bytes(10485759, 6));
  put_remote(w / "at.bin", random_bytes(10485760, 7));
  TransferQueue q;
  TransferOptions options;
  options.chunk_size = 256 * 1024;
  q.set_options(options);
  q.set_max_concurrent(1);
  const auto under = q.enqueue(config(), w / "under.bin", home.file("under.bin"),
                               TransferDirection::Download, false, "under");
  const auto at = q.enqueue(config(), w / "at.bin", home.file("at.bin"),
                            TransferDirection::Download, false, "at");
  ASSERT_TRUE(wait_until([&] { return finished(q, under) && finished(q, at); }));
  EXPECT_EQ(job_of(q, under).state, TransferState::Done) << describe(job_of(q, under));
  const TransferJobView chunked = job_of(q, at);
  EXPECT_EQ(chunked.state, TransferState::Failed);
  EXPECT_EQ(chunked.error, "simulated interruption after 1 chunks");
  EXPECT_EQ(chunked.total, 10485760);
  // Chunks are never below 512 KiB, whatever the single-stream block is.
  const std::string manifest = qmtest::read_file(home.file("at.bin.korvelresume"));
  ASSERT_GE(manifest.size(), 24u);
  EXPECT_EQ(manifest.substr(4, 4), std::string("\0\0\x08\0", 4));  // 0x80000
  EXPECT_FALSE(fs::exists(home.file("at.bin")));

  // One connection per file: everything goes in one stream.
  q.set_chunk_connections(1);
  q.apply_command({TransferCommandType::Retry, at});
  EXPECT_NE(job_of(q, at).state, TransferState::Failed);
  EXPECT_EQ(job_of(q, at).total, 10485760);
  EXPECT_EQ(job_of(q, at).error, "");
  ASSERT_TRUE(wait_until([&] { return finished(q, at); }));
  EXPECT_EQ(job_of(q, at).state, TransferState::Done) << describe(job_of(q, at));
  EXPECT_TRUE(qmtest::read_file(home.file("at.bin")) == qmtest::read_file(w / "at.bin"));
}

// A chunk size typed far too large (the setting is in KiB) still moves the
// file both ways, in chunks the memory can hold.
TEST_F(QueuePeer, AHugeChunkSizeSettingStillTransfers) {
  qmtest::RemoteDir w(server());
  const std::string data = random_bytes(10485760 + 5, 8);
  put_remote(w / "big.bin", data);
  qmtest::write_file(home.file("up.bin"), data);
  TransferQueue q;
  TransferOptions options;
  options.chunk_size = std::int64_t{99999999} * 1024;
  q.set_options(options);
  const auto down = q.enqueue(config(), w / "big.bin", home.file("big.bin"),
                              TransferDirection::Download, false, "down");
  const auto up = q.enqueue(config(), home.file("up.bin"), w / "up.bin", TransferDirection::Upload,
                            false, "up");
  ASSERT_TRUE(wait_until([&] { return finished(q, down) && finished(q, up); }));
  EXPECT_EQ(job_of(q, down).state, TransferState::Done) << describe(job_of(q, down));
  EXPECT_EQ(job_of(q, up).state, TransferState::Done) << describe(job_of(q, up));
  EXPECT_TRUE(qmtest::read_file(home.file("big.bin")) == data);
  EXPECT_TRUE(qmtest::read_file(w / "up.bin") == data);
}

TEST_F(QueuePeer, ConnectionIsReusedOnlyForTheSameMachineAndIdentity) {
  qmtest::RemoteDir w(server());
  put_remote(w / "a", "aaa");
  put_remote(w / "b", "bbb");
  TransferQueue q;
  q.set_max_concurrent(1);
  const int before = accepted_logins(server());
  const auto a =
      q.enqueue(config(), w / "a", home.file("a"), TransferDirection::Download, false, "a");
  const auto b =
      q.enqueue(config(), w / "b", home.file("b"), TransferDirection::Download, false, "b");
  ASSERT_TRUE(wait_until([&] { return finished(q, a) && finished(q, b); }));
  EXPECT_EQ(job_of(q, b).state, TransferState::Done) << describe(job_of(q, b));
  EXPECT_EQ(accepted_logins(server()) - before, 1);

  // The same host, port and user with another identity is another connection.
  SshConfig by_key = config();
  by_key.password.clear();
  by_key.private_key_path = server().key_path;
  const auto c =
      q.enqueue(by_key, w / "a", home.file("c"), TransferDirection::Download, false, "c");
  ASSERT_TRUE(wait_until([&] { return finished(q, c); }));
  EXPECT_EQ(job_of(q, c).state, TransferState::Done) << describe(job_of(q, c));
  EXPECT_EQ(accepted_logins(server()) - before, 2);
  // And a job for the first identity again finds its connection warm.
  const auto d =
      q.enqueue(config(), w / "b", home.file("d"), TransferDirection::Download, false, "d");
  ASSERT_TRUE(wait_until([&] { return finished(q, d); }));
  EXPECT_EQ(accepted_logins(server()) - before, 2);
}

TEST_F(QueuePeer, JobsRunInQueueOrderWithinTheConcurrencyLimit) {
  qmtest::RemoteDir w(server());
  put_remote(w / "f", random_bytes(200 * 1024, 13));
  TransferQueue q;
  TransferOptions options;
  options.chunk_size = 32 * 1024;
  options.speed_limit = 400 * 1024;  // about half a second per job
  q.set_options(options);
  for (int limit : {1, 3}) {
    SCOPED_TRACE(limit);
    q.set_max_concurrent(limit);
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 6; ++i)
      ids.push_back(q.enqueue(config(), w / "f",
                              home.file("f" + std::to_string(limit) + std::to_string(i)),
                              TransferDirection::Download, false, "f"));
    int most = 0;
    ASSERT_TRUE(wait_until([&] {
      const auto jobs = q.snapshot();
      int running = 0;
      bool unfinished_before = false;
      for (const auto& j : jobs) {
        if (j.state == TransferState::Running) ++running;
        // One at a time, in queue order: after a job that is not done yet
        // every job still waits.
        if (limit == 1 && unfinished_before) {
          EXPECT_EQ(j.state, TransferState::Queued) << "job " << j.id;
        }
        if (j.state != TransferState::Done) unfinished_before = true;
      }
      most = std::max(most, running);
      EXPECT_LE(running, limit);
      for (auto id : ids)
        if (!finished(q, id)) return false;
      return true;
    }));
    for (auto id : ids)
      EXPECT_EQ(job_of(q, id).state, TransferState::Done) << describe(job_of(q, id));
    EXPECT_GE(most, 1);
    q.apply_command({TransferCommandType::ClearFinished, 0});
  }
}

// A worker that holds a warm connection takes the first of two new jobs to
// its host; the second goes to another worker at once, whichever of them
// looked at the queue first. Which order the threads wake in is up to the
// system, so the case runs on a fresh queue several times.
TEST_F(QueuePeer, TwoNewJobsToAWarmHostRunSideBySide) {
  qmtest::RemoteDir w(server());
  put_remote(w / "warm", "w");
  put_remote(w / "slow.bin", random_bytes(kMiB, 21));
  TransferOptions slow;
  slow.chunk_size = 32 * 1024;
  slow.speed_limit = 64 * 1024;  // far longer than a wake-up
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    TransferQueue q;
    const auto warm =
        q.enqueue(config(), w / "warm", home.file("warm"), TransferDirection::Download, false, "w");
    ASSERT_TRUE(wait_until([&] { return finished(q, warm); }));
    ASSERT_EQ(job_of(q, warm).state, TransferState::Done) << describe(job_of(q, warm));
    q.set_options(slow);
    const auto a = q.enqueue(config(), w / "slow.bin", home.file("a"), TransferDirection::Download,
                             false, "a");
    const auto b = q.enqueue(config(), w / "slow.bin", home.file("b"), TransferDirection::Download,
                             false, "b");
    ASSERT_TRUE(
        wait_until([&] { return job_of(q, b).state != TransferState::Queued || finished(q, a); }));
    EXPECT_EQ(job_of(q, a).state, TransferState::Running) << describe(job_of(q, a));
    EXPECT_EQ(job_of(q, b).state, TransferState::Running) << describe(job_of(q, b));
    if (HasFailure()) break;
  }
}

TEST_F(QueuePeer, PauseAndResumeARunningJobOnTheSameConnection) {
  qmtest::RemoteDir w(server());
  const std::string data = random_bytes(3 * kMiB / 2, 8);
  put_remote(w / "slow.bin", data);
  TransferQueue q;
  TransferOptions options;
  options.chunk_size = 32 * 1024;
  options.speed_limit = 512 * 1024;
  q.set_options(options);
  const int before = accepted_logins(server());
  const auto id = q.enqueue(config(), w / "slow.bin", home.file("slow.bin"),
                            TransferDirection::Download, false, "s");
  ASSERT_TRUE(wait_until([&] { return job_of(q, id).transferred > 0; }));
  q.apply_command({TransferCommandType::Pause, id});
  EXPECT_EQ(job_of(q, id).state, TransferState::Paused);
  EXPECT_EQ(q.pending_jobs().size(), 1u);
  q.apply_command({TransferCommandType::Remove, id});  // a paused job stays
  EXPECT_EQ(q.snapshot().size(), 1u);
  q.apply_command({TransferCommandType::Resume, id});
  EXPECT_EQ(job_of(q, id).state, TransferState::Running);
  ASSERT_TRUE(wait_until([&] { return finished(q, id); }));
  EXPECT_EQ(job_of(q, id).state, TransferState::Done) << describe(job_of(q, id));
  EXPECT_TRUE(qmtest::read_file(home.file("slow.bin")) == data);
  EXPECT_EQ(accepted_logins(server()) - before, 1);
}

// A job that would write what a running job writes or reads, or read what it
// writes, waits for it. Another file sent onto a name whose upload still runs
// (the conflict dialog answered Overwrite) ends as the file sent last, whole,
// and not as a mix of both that each called done; so does one sent into a
// folder that a folder upload is writing; a download of a file being uploaded
// gets all of it.
TEST_F(QueuePeer, JobsOnOnePlaceRunOneAfterTheOther) {
  struct Case {
    const char* name;
    bool first_is_dir;
    const char* first_destination;  // remote, of the first upload
    bool second_upload;
    const char* second_remote;  // destination of an upload, source of a download
  };
  const Case cases[] = {
      {"same file", false, "same.bin", true, "same.bin"},
      {"file inside a folder being sent", true, "tree", true, "tree/big.bin"},
      {"download of the file being sent", false, "same.bin", false, "same.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::RemoteDir w(server());
    const std::string first = random_bytes(3 * kMiB / 2, 50);
    const std::string second = random_bytes(kMiB / 8, 51);
    ASSERT_EQ(::mkdir(home.file("tree").c_str(), 0755), 0);
    qmtest::write_file(home.file("tree/big.bin"), first);
    qmtest::write_file(home.file("second.bin"), second);
    TransferQueue q;
    TransferOptions options;
    options.chunk_size = 32 * 1024;
    options.speed_limit = 512 * 1024;
    q.set_options(options);
    const auto a =
        q.enqueue(config(), home.file(c.first_is_dir ? "tree" : "tree/big.bin"),
                  w / c.first_destination, TransferDirection::Upload, c.first_is_dir, "a");
    ASSERT_TRUE(wait_until([&] { return job_of(q, a).transferred > 0; }));
    q.apply_command({TransferCommandType::Pause, a});
    const auto b = c.second_upload
                       ? q.enqueue(config(), home.file("second.bin"), w / c.second_remote,
                                   TransferDirection::Upload, false, "b")
                       : q.enqueue(config(), w / c.second_remote, home.file("got.bin"),
                                   TransferDirection::Download, false, "b");
    // Held while b is given the chance to run: b would finish in the pause
    // if it did not wait for a.
    wait_until([&] { return finished(q, b); }, 3000);
    q.apply_command({TransferCommandType::Resume, a});
    ASSERT_TRUE(wait_until([&] { return finished(q, a) && finished(q, b); }));
    EXPECT_EQ(job_of(q, a).state, TransferState::Done) << describe(job_of(q, a));
    EXPECT_EQ(job_of(q, b).state, TransferState::Done) << describe(job_of(q, b));
    const std::string got =
        qmtest::read_file(c.second_upload ? w / c.second_remote : home.file("got.bin"));
    EXPECT_EQ(got.size(), (c.second_upload ? second : first).size());
    EXPECT_TRUE(got == (c.second_upload ? second : first));
    fs::remove_all(home.file("tree"));
    fs::remove(home.file("got.bin"));
  }
}

TEST_F(QueuePeer, CancelOfARunningJobKeepsTheOldFile) {
  qmtest::RemoteDir w(server());
  put_remote(w / "slow.bin", random_bytes(2 * kMiB, 9));
  put_remote(w / "next", "next");
  qmtest::write_file(home.file("slow.bin"), "old contents");
  TransferQueue q;
  TransferOptions options;
  options.chunk_size = 32 * 1024;
  options.speed_limit = 256 * 1024;
  q.set_options(options);
  q.set_max_concurrent(1);
  const auto id = q.enqueue(config(), w / "slow.bin", home.file("slow.bin"),
                            TransferDirection::Download, false, "s");
  const auto next =
      q.enqueue(config(), w / "next", home.file("next"), TransferDirection::Download, false, "n");
  ASSERT_TRUE(wait_until([&] { return job_of(q, id).transferred > 0; }));
  q.apply_command({TransferCommandType::Cancel, id});
  EXPECT_EQ(job_of(q, id).state, TransferState::Cancelled);
  // The next job runs only once the worker has let go of the cancelled one.
  ASSERT_TRUE(wait_until([&] { return finished(q, next); }));
  EXPECT_EQ(job_of(q, id).state, TransferState::Cancelled);
  EXPECT_EQ(job_of(q, id).speed, 0.0);
  EXPECT_EQ(qmtest::read_file(home.file("slow.bin")), "old contents");
  EXPECT_TRUE(partial_files(home.path()).empty());
  q.apply_command({TransferCommandType::Retry, id});  // only failed jobs are retried
  EXPECT_EQ(job_of(q, id).state, TransferState::Cancelled);
  q.apply_command({TransferCommandType::ClearFinished, 0});
  EXPECT_TRUE(q.snapshot().empty());
}

// A job cancelled while its server has gone silent lets its worker go at once
// instead of after the server's time-outs, whichever way its data moves.
TEST_F(QueuePeer, CancelOfAJobWhoseServerWentSilentFreesItsWorkerAtOnce) {
  qmtest::RemoteDir w(server());
  put_remote(w / "next", "next");
  const std::string big = random_bytes(12 * kMiB, 31);
  put_remote(w / "big.bin", big);
  qmtest::write_file(home.file("up.bin"), big);
  struct Case {
    const char* name;
    TransferDirection direction;
    std::int32_t connections;  // 1: one stream over the worker's own connection
  };
  for (const Case& c : {Case{"chunked download", TransferDirection::Download, 4},
                        Case{"chunked upload", TransferDirection::Upload, 4},
                        Case{"single download", TransferDirection::Download, 1},
                        Case{"single upload", TransferDirection::Upload, 1}}) {
    SCOPED_TRACE(c.name);
    const bool up = c.direction == TransferDirection::Upload;
    TransferQueue q;
    TransferOptions options;
    options.speed_limit = 2 * kMiB;  // the server falls silent in the middle
    options.timeout_ms = 60000;
    q.set_options(options);
    q.set_max_concurrent(1);
    q.set_chunk_connections(c.connections);
    const auto id = q.enqueue(config(), up ? home.file("up.bin") : w / "big.bin",
                              up ? w / "up.bin" : home.file("big.bin"), c.direction, false, "b");
    const auto next =
        q.enqueue(config(), w / "next", home.file("next"), TransferDirection::Download, false, "n");
    ASSERT_TRUE(wait_until([&] { return job_of(q, id).transferred > 0; }));
    const auto start = std::chrono::steady_clock::now();
    {
      qmtest::StoppedProcesses silent(server().pid);
      ASSERT_FALSE(silent.pids.empty());
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      q.apply_command({TransferCommandType::Cancel, id});
      // The next job waits for the worker: it must not wait for the silent
      // server's time-outs.
      ASSERT_TRUE(wait_until([&] { return finished(q, next); }, 150000));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    // The next job's own login takes seconds on a loaded machine; waiting
    // out a time-out would take the whole minute.
    EXPECT_LT(took, options.timeout_ms / 3);
    EXPECT_EQ(job_of(q, id).state, TransferState::Cancelled);
    EXPECT_EQ(job_of(q, next).state, TransferState::Done) << describe(job_of(q, next));
    ::unlink(home.file("next").c_str());
  }
}

TEST_F(QueuePeer, PauseGivenWhileConnectingHoldsTheTransfer) {
  qmtest::RemoteDir w(server());
  const std::string data = random_bytes(2 * kMiB, 10);
  put_remote(w / "f.bin", data);
  GatedRelay relay(server().port);
  TransferQueue q;
  const auto id = q.enqueue(config_through(relay, home.path()), w / "f.bin", home.file("f.bin"),
                            TransferDirection::Download, false, "f");
  ASSERT_TRUE(wait_until([&] { return relay.connections() == 1; }));
  EXPECT_EQ(job_of(q, id).state, TransferState::Running);
  q.apply_command({TransferCommandType::Pause, id});
  EXPECT_EQ(job_of(q, id).state, TransferState::Paused);
  const int logins = accepted_logins(server());
  relay.open();
  // The connection is made, and then the transfer waits for the resume.
  ASSERT_TRUE(wait_until([&] { return accepted_logins(server()) > logins; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(job_of(q, id).state, TransferState::Paused);
  EXPECT_FALSE(fs::exists(home.file("f.bin")));
  q.apply_command({TransferCommandType::Resume, id});
  ASSERT_TRUE(wait_until([&] { return finished(q, id); }));
  EXPECT_EQ(job_of(q, id).state, TransferState::Done) << describe(job_of(q, id));
  EXPECT_TRUE(qmtest::read_file(home.file("f.bin")) == data);
}

TEST_F(QueuePeer, CancelGivenWhileConnectingIsNotLost) {
  qmtest::RemoteDir w(server());
  put_remote(w / "f.bin", random_bytes(kMiB, 11));
  put_remote(w / "next", "next");
  GatedRelay relay(server().port);
  TransferQueue q;
  q.set_max_concurrent(1);
  const SshConfig through = config_through(relay, home.path());
  const auto id =
      q.enqueue(through, w / "f.bin", home.file("f.bin"), TransferDirection::Download, false, "f");
  const auto next =
      q.enqueue(through, w / "next", home.file("next"), TransferDirection::Download, false, "n");
  ASSERT_TRUE(wait_until([&] { return relay.connections() == 1; }));
  q.apply_command({TransferCommandType::Cancel, id});
  EXPECT_EQ(job_of(q, id).state, TransferState::Cancelled);
  relay.open();
  ASSERT_TRUE(wait_until([&] { return finished(q, next); }));
  EXPECT_EQ(job_of(q, next).state, TransferState::Done) << describe(job_of(q, next));
  EXPECT_EQ(job_of(q, id).state, TransferState::Cancelled);
  EXPECT_FALSE(fs::exists(home.file("f.bin")));
}

TEST_F(QueuePeer, BrokenConnectionFailsTheJobAndRetryConnectsAfresh) {
  qmtest::RemoteDir w(server());
  const std::string data = random_bytes(2 * kMiB, 12);
  put_remote(w / "f.bin", data);
  TransferQueue q;
  TransferOptions options;
  options.chunk_size = 32 * 1024;
  options.speed_limit = 512 * 1024;
  q.set_options(options);
  const auto id =
      q.enqueue(config(), w / "f.bin", home.file("f.bin"), TransferDirection::Download, false, "f");
  ASSERT_TRUE(wait_until([&] { return job_of(q, id).transferred > 0; }));
  kill_sessions(server());
  ASSERT_TRUE(wait_until([&] { return finished(q, id); }));
  EXPECT_EQ(job_of(q, id).state, TransferState::Failed);
  EXPECT_NE(job_of(q, id).error, "");
  options.speed_limit = 0;
  q.set_options(options);
  q.apply_command({TransferCommandType::Retry, id});
  ASSERT_TRUE(wait_until([&] { return finished(q, id); }));
  EXPECT_EQ(job_of(q, id).state, TransferState::Done) << describe(job_of(q, id));
  EXPECT_TRUE(qmtest::read_file(home.file("f.bin")) == data);
}

TEST_F(QueuePeer, RestoredJobsWaitForResumeAndAConnectedHost) {
  qmtest::RemoteDir w(server());
  put_remote(w / "r", "restored");
  TransferQueue q;
  std::vector<korvel::core::SavedTransfer> saved(1);
  saved[0].host = server().host;
  saved[0].port = server().port;
  saved[0].user = server().user;
  saved[0].upload = false;
  saved[0].source = w / "r";
  saved[0].destination = home.file("r");
  saved[0].label = "restored";
  korvel::files::restore_transfers(q, saved);
  const auto fresh =
      q.enqueue(config(), w / "r", home.file("r2"), TransferDirection::Download, false, "new");
  EXPECT_EQ(fresh, 2u);
  ASSERT_TRUE(wait_until([&] { return finished(q, fresh); }));
  EXPECT_EQ(job_of(q, 1).state, TransferState::Paused);
  const auto pending = korvel::files::saved_transfers(q.pending_jobs());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].source, w / "r");
  EXPECT_EQ(pending[0].port, server().port);
  EXPECT_FALSE(pending[0].upload);

  q.apply_command({TransferCommandType::Resume, 1});
  ASSERT_TRUE(wait_until([&] { return finished(q, 1); }));
  EXPECT_EQ(job_of(q, 1).state, TransferState::Failed);
  EXPECT_EQ(job_of(q, 1).error,
            "主机未连接，无法恢复传输 — 连接 " + server().user + "@127.0.0.1 后点重试");

  q.set_config_resolver([](const std::string& host, int port, const std::string& user,
                           const std::string&, SshConfig& out) {
    if (host != server().host || port != server().port || user != server().user) return false;
    out = config();
    return true;
  });
  q.apply_command({TransferCommandType::RetryAll, 0});
  ASSERT_TRUE(wait_until([&] { return finished(q, 1); }));
  EXPECT_EQ(job_of(q, 1).state, TransferState::Done) << describe(job_of(q, 1));
  EXPECT_EQ(qmtest::read_file(home.file("r")), "restored");
}

// A restored job whose host is not connected fails at once when Retry all
// puts it back; a job behind it, to a host a worker holds warm, still runs.
// That worker first saw the restored job at the head of the queue and left it
// to a worker without a connection, which then failed it. Which worker looks
// first is up to the system, so the case is run several times.
TEST_F(QueuePeer, AJobBehindARestoredJobThatCannotRunStillRuns) {
  qmtest::RemoteDir w(server());
  put_remote(w / "slow.bin", random_bytes(256 * 1024, 31));
  TransferQueue q;
  TransferOptions slow;
  slow.chunk_size = 32 * 1024;
  slow.speed_limit = 512 * 1024;
  q.set_options(slow);
  const auto restored =
      q.enqueue_restored(server().host, server().port, server().user, w / "absent",
                         home.file("restored"), TransferDirection::Download, false, "restored");
  q.apply_command({TransferCommandType::Resume, restored});
  ASSERT_TRUE(wait_until([&] { return finished(q, restored); }));
  ASSERT_EQ(job_of(q, restored).state, TransferState::Failed);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    // One worker holds a warm connection once this slow job is done; a job
    // given meanwhile goes to another worker and fails for want of its file.
    const auto warm = q.enqueue(config(), w / "slow.bin", home.file("warm" + n),
                                TransferDirection::Download, false, "warm");
    const auto behind = q.enqueue(config(), w / ("later" + n), home.file("later" + n),
                                  TransferDirection::Download, false, "later");
    ASSERT_TRUE(wait_until([&] { return finished(q, warm) && finished(q, behind); }));
    ASSERT_EQ(job_of(q, warm).state, TransferState::Done) << describe(job_of(q, warm));
    ASSERT_EQ(job_of(q, behind).state, TransferState::Failed) << describe(job_of(q, behind));
    put_remote(w / ("later" + n), "later");
    q.apply_command({TransferCommandType::RetryAll, 0});
    ASSERT_TRUE(wait_until([&] { return finished(q, behind); }, 30000))
        << describe(job_of(q, behind));
    EXPECT_EQ(job_of(q, behind).state, TransferState::Done) << describe(job_of(q, behind));
    EXPECT_EQ(job_of(q, restored).state, TransferState::Failed);
  }
}

// ---------------------------------------------------------------------------
// Chunked transfers

namespace {

ChunkedTransferOptions small_chunks(int connections = 2) {
  ChunkedTransferOptions o;
  o.chunk_size = 256 * 1024;
  o.connections = connections;
  return o;
}

const std::size_t kChunk = 256 * 1024;

}  // namespace

namespace {

// The done flags of a manifest file.
std::vector<bool> manifest_flags(const std::string& manifest_path) {
  const std::string m = qmtest::read_file(manifest_path);
  std::vector<bool> out;
  if (m.size() < 24) return out;
  std::uint64_t count = 0;
  for (int i = 7; i >= 0; --i)
    count = (count << 8) | static_cast<unsigned char>(m[16 + static_cast<std::size_t>(i)]);
  for (std::uint64_t i = 0; i < count && 24 + i < m.size(); ++i) out.push_back(m[24 + i] != 0);
  return out;
}

std::size_t count_done(const std::vector<bool>& flags) {
  std::size_t n = 0;
  for (bool f : flags) n += f;
  return n;
}

// Overwrites one byte in place and puts the file's times back as they were.
void spoil_byte_keeping_time(const std::string& path, std::size_t offset) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const int fd = ::open(path.c_str(), O_RDWR);
  char c = 0;
  EXPECT_EQ(::pread(fd, &c, 1, static_cast<off_t>(offset)), 1);
  c = static_cast<char>(c ^ 0x5A);
  EXPECT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST_F(QueuePeer, ChunkedDownloadCutByTheTestVariableResumesOnlyTheMissingChunks) {
  qmtest::RemoteDir w(server());
  const std::string data = random_bytes(16 * kChunk + 100, 20);
  put_remote(w / "src", data);
  const std::string local = home.file("dst");
  const std::string manifest = korvel::files::resume_manifest_path(local);
  qmtest::write_file(local, "previous version");
  std::string err;
  ::setenv("KORVEL_CHUNK_FAIL_AFTER", "3", 1);
  EXPECT_FALSE(chunked_download(config(), w / "src", local, small_chunks(), err));
  EXPECT_EQ(err, "simulated interruption after 3 chunks");
  ::unsetenv("KORVEL_CHUNK_FAIL_AFTER");
  EXPECT_EQ(qmtest::read_file(local), "previous version");
  const auto partials = partial_files(home.path());
  ASSERT_EQ(partials.size(), 1u);
  EXPECT_EQ(fs::file_size(partials[0]), data.size());
  const auto flags = manifest_flags(manifest);
  ASSERT_EQ(flags.size(), 17u);
  EXPECT_GE(count_done(flags), 3u);
  EXPECT_LT(count_done(flags), 17u);

  // Spoil a chunk the manifest marks done, keeping the partial file's size
  // and time: a resume that moved that chunk again would mend it.
  std::size_t spoiled = 0;
  while (!flags[spoiled]) ++spoiled;
  const std::size_t at = spoiled * kChunk + 7;
  spoil_byte_keeping_time(partials[0], at);

  std::int64_t last_done = 0;
  ChunkedTransferOptions o = small_chunks();
  o.progress = [&](std::int64_t done, std::int64_t total) {
    EXPECT_EQ(total, static_cast<std::int64_t>(data.size()));
    last_done = std::max(last_done, done);
  };
  ASSERT_TRUE(chunked_download(config(), w / "src", local, o, err)) << err;
  EXPECT_EQ(last_done, static_cast<std::int64_t>(data.size()));
  const std::string got = qmtest::read_file(local);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_NE(got[at], data[at]);
  std::string mended = got;
  mended[at] = data[at];
  EXPECT_TRUE(mended == data);
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_TRUE(partial_files(home.path()).empty());
}

TEST_F(QueuePeer, ChunkedUploadCutByTheTestVariableResumes) {
  qmtest::RemoteDir w(server());
  const std::string data = random_bytes(12 * kChunk + 1, 21);
  const std::string local = home.file("src");
  qmtest::write_file(local, data);
  std::string err;
  ::setenv("KORVEL_CHUNK_FAIL_AFTER", "2", 1);
  EXPECT_FALSE(chunked_upload(config(), local, w / "dst", small_chunks(3), err));
  EXPECT_EQ(err, "simulated interruption after 2 chunks");
  ::unsetenv("KORVEL_CHUNK_FAIL_AFTER");
  EXPECT_GE(count_done(manifest_flags(korvel::files::resume_manifest_path(local))), 2u);
  ASSERT_TRUE(chunked_upload(config(), local, w / "dst", small_chunks(3), err)) << err;
  EXPECT_TRUE(qmtest::read_file(w / "dst") == data);
  EXPECT_FALSE(fs::exists(korvel::files::resume_manifest_path(local)));
}

TEST_F(QueuePeer, ChunkedUploadOverAFileCutResumesAndOnlyThenReplacesIt) {
  // The second attempt goes on with the hidden partial file, or, when that
  // was changed meanwhile, clears it away and starts afresh.
  for (const bool touch_partial : {false, true}) {
    SCOPED_TRACE(touch_partial);
    qmtest::RemoteDir w(server());
    put_remote(w / "dst", "old");
    const std::string data = random_bytes(12 * kChunk + 1, 23);
    const std::string local = home.file("src");
    qmtest::write_file(local, data);
    std::string err;
    ::setenv("KORVEL_CHUNK_FAIL_AFTER", "2", 1);
    EXPECT_FALSE(chunked_upload(config(), local, w / "dst", small_chunks(3), err));
    ::unsetenv("KORVEL_CHUNK_FAIL_AFTER");
    EXPECT_TRUE(qmtest::read_file(w / "dst") == "old");
    EXPECT_GE(count_done(manifest_flags(korvel::files::resume_manifest_path(local))), 2u);
    const auto partial = partial_files(w.path);
    ASSERT_EQ(partial.size(), 1u);
    if (touch_partial) set_mtime(partial[0], std::time(nullptr) + 10);
    ASSERT_TRUE(chunked_upload(config(), local, w / "dst", small_chunks(3), err)) << err;
    EXPECT_TRUE(qmtest::read_file(w / "dst") == data);
    EXPECT_TRUE(partial_files(w.path).empty());
  }
}

// A cancelled upload of a new file leaves the file as far as it got (empty
// when cancelled before the first chunk) and the manifest beside the source:
// together they are what the next upload of the file goes on with. That
// upload, resuming or not, puts the whole file in their place and leaves
// nothing else behind.
TEST_F(QueuePeer, ACancelledUploadOfANewFileIsGoneOnWithOrReplacedByTheNext) {
  struct Case {
    const char* name;
    int chunks_before_cancel;  // cancel tests answered "go on" first
    bool resume_next;
  };
  const Case cases[] = {
      {"before the first chunk, resumed", 0, true},
      {"after some chunks, resumed", 3, true},
      {"before the first chunk, then without resuming", 0, false},
      {"after some chunks, then without resuming", 3, false},
  };
  const std::string data = random_bytes(12 * kChunk + 1, 24);
  const std::string local = home.file("src");
  qmtest::write_file(local, data);
  const std::string manifest = korvel::files::resume_manifest_path(local);
  const auto names = [](const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::RemoteDir w(server());
    ChunkedTransferOptions o = small_chunks(1);
    std::atomic<int> asked{0};
    o.cancel = [&] { return ++asked > c.chunks_before_cancel; };
    std::string err;
    EXPECT_FALSE(chunked_upload(config(), local, w / "dst", o, err));
    EXPECT_EQ(err, "cancelled");
    ASSERT_TRUE(fs::exists(manifest));
    ASSERT_TRUE(fs::exists(w / "dst"));
    EXPECT_LT(fs::file_size(w / "dst"), data.size());
    ChunkedTransferOptions next = small_chunks();
    next.resume = c.resume_next;
    ASSERT_TRUE(chunked_upload(config(), local, w / "dst", next, err)) << err;
    EXPECT_TRUE(qmtest::read_file(w / "dst") == data);
    EXPECT_EQ(names(w.path), std::vector<std::string>{"dst"});
    EXPECT_FALSE(fs::exists(manifest));
    ::unlink(manifest.c_str());
  }
}

TEST_F(QueuePeer, ChunkedTransfersCutByKillingTheServerResume) {
  qmtest::RemoteDir w(server());
  const std::string data = random_bytes(16 * kChunk, 22);
  put_remote(w / "src", data);
  const std::string up_src = home.file("up");
  qmtest::write_file(up_src, data);
  for (bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    // Before the fifth chunk the server's session processes die. The other
    // worker waits at its next chunk until they have: on a busy machine the
    // walk of /proc can take long enough for it to move every chunk left.
    int asked = 0;
    std::mutex asking;
    ChunkedTransferOptions o = small_chunks();
    o.cancel = [&] {
      std::lock_guard<std::mutex> hold(asking);
      if (++asked == 5) kill_sessions(server());
      return false;
    };
    std::string err;
    const bool ok = download ? chunked_download(config(), w / "src", home.file("dst"), o, err)
                             : chunked_upload(config(), up_src, w / "up", o, err);
    EXPECT_FALSE(ok);
    EXPECT_NE(err, "");
    std::string again;
    ASSERT_TRUE(download
                    ? chunked_download(config(), w / "src", home.file("dst"), small_chunks(), again)
                    : chunked_upload(config(), up_src, w / "up", small_chunks(), again))
        << again;
    EXPECT_TRUE(qmtest::read_file(download ? home.file("dst") : w / "up") == data);
  }
  EXPECT_TRUE(partial_files(home.path()).empty());
}

TEST_F(QueuePeer, ChangedFilesAreNeverResumedInto) {
  struct Case {
    const char* name;
    bool download;
    // Changes one end between the attempts.
    std::function<void(const std::string& remote, const std::string& local)> change;
    bool resume_again = true;  // the second attempt keeps a manifest
  };
  const Case cases[] = {
      {"remote source rewritten", true,
       [](const std::string& remote, const std::string&) {
         put_remote(remote, random_bytes(fs::file_size(remote), 99));
         set_mtime(remote, std::time(nullptr) + 10);
       }},
      {"remote source grown", true,
       [](const std::string& remote, const std::string&) {
         put_remote(remote, random_bytes(fs::file_size(remote) + kChunk, 96));
         set_mtime(remote, std::time(nullptr) + 10);
       }},
      {"resume turned off", true, [](const std::string&, const std::string&) {}, false},
      {"partial download deleted", true,
       [](const std::string&, const std::string& local) {
         for (const auto& p : partial_files(fs::path(local).parent_path().string())) fs::remove(p);
       }},
      {"partial download cut short", true,
       [](const std::string&, const std::string& local) {
         for (const auto& p : partial_files(fs::path(local).parent_path().string()))
           fs::resize_file(p, kChunk);
       }},
      {"local source rewritten", false,
       [](const std::string&, const std::string& local) {
         qmtest::write_file(local, random_bytes(fs::file_size(local), 98));
         set_mtime(local, std::time(nullptr) + 10);
       }},
      {"remote partial rewritten", false,
       [](const std::string& remote, const std::string&) {
         put_remote(remote, random_bytes(fs::file_size(remote), 97));
         set_mtime(remote, std::time(nullptr) + 10);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::RemoteDir w(server());
    const std::string remote = w / "file",
                      local = home.file(std::string("file-") + (c.download ? "d" : "u"));
    if (c.download) put_remote(remote, random_bytes(10 * kChunk + 3, 30));
    else qmtest::write_file(local, random_bytes(10 * kChunk + 3, 31));
    auto run = [&](std::string& err, bool resume) {
      ChunkedTransferOptions o = small_chunks();
      o.resume = resume;
      return c.download ? chunked_download(config(), remote, local, o, err)
                        : chunked_upload(config(), local, remote, o, err);
    };
    std::string err;
    ::setenv("KORVEL_CHUNK_FAIL_AFTER", "3", 1);
    ASSERT_FALSE(run(err, true));
    ::unsetenv("KORVEL_CHUNK_FAIL_AFTER");
    c.change(remote, local);
    ASSERT_TRUE(run(err, c.resume_again)) << err;
    EXPECT_TRUE(qmtest::read_file(local) == qmtest::read_file(remote));
    EXPECT_FALSE(fs::exists(korvel::files::resume_manifest_path(local)));
    EXPECT_TRUE(partial_files(home.path()).empty());
  }
}

// In a folder other users may write to, the manifest and the partial file
// of a cut download can be theirs: another user can make both, with the
// contents and times this program would have left. Resuming trusted them: a
// manifest of theirs marking every chunk done gave a download that was never
// fetched, and a partial file of theirs became the downloaded file, still
// theirs to read and change. Only files of the user's own are resumed.
TEST_F(QueuePeer, AManifestOrPartialFileOfAnotherUserIsNeverResumed) {
  struct Case {
    const char* name;
    bool manifest;  // the manifest is the other user's
    bool partial;  // the partial file is the other user's
  };
  const Case cases[] = {
      {"manifest claiming every chunk", true, false},
      {"partial file", false, true},
      {"both", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::RemoteDir w(server());
    const std::string data = random_bytes(10 * kChunk + 3, 40);
    put_remote(w / "src", data);
    const std::string local = home.file("dst");
    const std::string manifest = korvel::files::resume_manifest_path(local);
    std::string err;
    ::setenv("KORVEL_CHUNK_FAIL_AFTER", "3", 1);
    ASSERT_FALSE(chunked_download(config(), w / "src", local, small_chunks(), err));
    ::unsetenv("KORVEL_CHUNK_FAIL_AFTER");
    const auto partials = partial_files(home.path());
    ASSERT_EQ(partials.size(), 1u);
    const std::string connection = korvel::files::transfer_connection_key(config());
    korvel::files::ResumeProgress progress;
    ASSERT_TRUE(korvel::files::read_resume_progress(false, w / "src", local, connection, progress));
    if (c.manifest) {
      const int fd = ::open(manifest.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      const std::string all_done(11, '\x01');
      EXPECT_EQ(::pwrite(fd, all_done.data(), all_done.size(), 24), 11);
      ::close(fd);
      ASSERT_EQ(::chown(manifest.c_str(), 65534, 65534), 0);
    }
    if (c.partial) {
      // chown keeps the file's time, so it still looks like the one left.
      ASSERT_EQ(::chown(partials[0].c_str(), 65534, 65534), 0);
    }
    // Nor is what they hold shown as progress to go on from.
    EXPECT_FALSE(
        korvel::files::read_resume_progress(false, w / "src", local, connection, progress));
    ASSERT_TRUE(chunked_download(config(), w / "src", local, small_chunks(), err)) << err;
    EXPECT_TRUE(qmtest::read_file(local) == data);
    struct stat st {};
    ASSERT_EQ(::stat(local.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    fs::remove(local);
    for (const auto& p : partial_files(home.path())) fs::remove(p);
    fs::remove(manifest);
  }
}

TEST_F(QueuePeer, ASourceWrittenToDuringAChunkedTransferFailsIt) {
  // The chunks are read at different times: a source rewritten in the middle
  // would give a copy made of two versions, one that never existed. The
  // transfer fails instead of reporting it done, and a download leaves the
  // file that was there as it was. (A source that only grew, a log being
  // written, still copies what it held at the start.)
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    qmtest::RemoteDir w(server());
    const std::string remote = w / "file", local = home.file(download ? "file-d" : "file-u");
    const std::string source = download ? remote : local;
    const std::string first = random_bytes(8 * kChunk, 40), second = random_bytes(8 * kChunk, 41);
    if (download) {
      put_remote(remote, first);
      qmtest::write_file(local, "kept");
    } else {
      qmtest::write_file(local, first);
    }
    std::atomic<bool> rewritten{false};
    ChunkedTransferOptions o = small_chunks();
    o.progress = [&](std::int64_t, std::int64_t) {
      if (rewritten.exchange(true)) return;
      // Written in place, as an editor or a program that rewrites its
      // output does; a second later, so the time tells it too.
      std::fstream f(source, std::ios::binary | std::ios::in | std::ios::out);
      f.write(second.data(), static_cast<std::streamsize>(second.size()));
      f.close();
      set_mtime(source, std::time(nullptr) + 10);
    };
    std::string err;
    EXPECT_FALSE(download ? chunked_download(config(), remote, local, o, err)
                          : chunked_upload(config(), local, remote, o, err));
    EXPECT_EQ(err, download ? "remote file changed during download: " + remote
                            : "local file changed during upload: " + local);
    if (download) { EXPECT_EQ(qmtest::read_file(local), "kept"); }

    // The next attempt starts afresh and copies the new version whole.
    o.progress = nullptr;
    ASSERT_TRUE(download ? chunked_download(config(), remote, local, o, err)
                         : chunked_upload(config(), local, remote, o, err))
        << err;
    EXPECT_TRUE(qmtest::read_file(download ? local : remote) == second);
    EXPECT_FALSE(fs::exists(korvel::files::resume_manifest_path(local)));
    EXPECT_TRUE(partial_files(home.path()).empty());
  }
}

// The same large file asked for twice at once (two clicks on it): the second
// transfer leaves the first one's manifest and partial file alone, and both
// end with the whole file.
TEST_F(QueuePeer, TwoTransfersOfOneFileAtOnceLeaveEachOthersPartsAlone) {
  qmtest::RemoteDir w(server());
  const std::string data = random_bytes(16 * kChunk + 9, 41);
  put_remote(w / "src", data);
  const std::string local = home.file("dst");
  ChunkedTransferOptions slow = small_chunks();
  slow.speed_limit = 512 * 1024;
  std::atomic<std::int64_t> first_done{0};
  slow.progress = [&](std::int64_t done, std::int64_t) { first_done = done; };
  std::string first_err;
  bool first_ok = false;
  std::thread first(
      [&] { first_ok = chunked_download(config(), w / "src", local, slow, first_err); });
  ASSERT_TRUE(wait_until([&] { return first_done > 0; }));
  std::string err;
  EXPECT_TRUE(chunked_download(config(), w / "src", local, small_chunks(), err)) << err;
  first.join();
  EXPECT_TRUE(first_ok) << first_err;
  EXPECT_TRUE(qmtest::read_file(local) == data);
  EXPECT_FALSE(fs::exists(korvel::files::resume_manifest_path(local)));
  EXPECT_TRUE(partial_files(home.path()).empty());
}

TEST_F(QueuePeer, ChunkedTransferGoesOnWithTheConnectionsThatOpened) {
  qmtest::RemoteDir w(server());
  const std::string data = random_bytes(24 * kChunk, 40);
  put_remote(w / "src", data);
  for (bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    // The planner's connection is the first; five of the eight chunk
    // connections are turned away.
    GatedRelay relay(server().port, {2, 3, 5, 6, 8});
    relay.open();
    const SshConfig c = config_through(relay, home.path());
    std::string err;
    ASSERT_TRUE(download ? chunked_download(c, w / "src", home.file("dst"), small_chunks(8), err)
                         : chunked_upload(c, home.file("dst"), w / "up", small_chunks(8), err))
        << err;
    EXPECT_TRUE(qmtest::read_file(download ? home.file("dst") : w / "up") == data);
  }
  // When no chunk connection opens at all, that is the error.
  GatedRelay none(server().port, {2, 3, 4, 5, 6, 7, 8, 9});
  none.open();
  std::string err;
  EXPECT_FALSE(chunked_download(config_through(none, home.path()), w / "src", home.file("none"),
                                small_chunks(8), err));
  EXPECT_NE(err.find("SSH handshake failed"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(home.file("none")));
}

TEST_F(QueuePeer, UploadFromAFolderWithoutWriteAccessGoesWithoutManifest) {
  qmtest::RemoteDir w(server());
  // A folder the unprivileged user may read but not write.
  const std::string dir = home.file("readonly");
  fs::create_directories(dir);
  const std::string data = random_bytes(6 * kChunk + 5, 50);
  qmtest::write_file(dir + "/src", data);
  ::chmod(home.path().c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir + "/src").c_str(), 0644);
  const passwd* pw = ::getpwnam(server().user.c_str());
  ASSERT_NE(pw, nullptr);
  SshConfig c = config();
  c.known_hosts_path = home.file("known_hosts");  // one the user can read
  qmtest::write_file(c.known_hosts_path, server().host_pub_line + "\n");
  ::chmod(c.known_hosts_path.c_str(), 0644);
  const std::string remote = w / "dst";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(3);
    std::string err;
    const bool ok = chunked_upload(c, dir + "/src", remote, small_chunks(), err);
    if (!ok) std::fprintf(stderr, "upload failed: %s\n", err.c_str());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(qmtest::read_file(remote) == data);
  EXPECT_FALSE(fs::exists(dir + "/src.korvelresume"));
}

TEST_F(QueuePeer, ChunkedEdgeCases) {
  qmtest::RemoteDir w(server());
  std::string err;
  // An empty remote file: an empty local file and no manifest.
  put_remote(w / "empty", "");
  ASSERT_TRUE(chunked_download(config(), w / "empty", home.file("empty"), small_chunks(), err))
      << err;
  EXPECT_TRUE(fs::exists(home.file("empty")));
  EXPECT_EQ(fs::file_size(home.file("empty")), 0u);
  EXPECT_FALSE(fs::exists(home.file("empty.korvelresume")));

  // Exactly two chunks, and two chunks and one byte.
  for (std::size_t size : {2 * kChunk, 2 * kChunk + 1}) {
    put_remote(w / "two", random_bytes(size, 60));
    ASSERT_TRUE(chunked_download(config(), w / "two", home.file("two"), small_chunks(4), err))
        << err;
    EXPECT_TRUE(qmtest::read_file(home.file("two")) == qmtest::read_file(w / "two"));
  }

  // A cancel stops before the next chunk and leaves the old file.
  put_remote(w / "big", random_bytes(8 * kChunk, 61));
  qmtest::write_file(home.file("big"), "old");
  ChunkedTransferOptions o = small_chunks();
  std::atomic<int> asked{0};
  o.cancel = [&] { return ++asked > 2; };
  EXPECT_FALSE(chunked_download(config(), w / "big", home.file("big"), o, err));
  EXPECT_EQ(err, "cancelled");
  EXPECT_EQ(qmtest::read_file(home.file("big")), "old");

  // Without resume nothing is kept: no manifest, no partial file.
  ::setenv("KORVEL_CHUNK_FAIL_AFTER", "1", 1);
  o = small_chunks();
  o.resume = false;
  EXPECT_FALSE(chunked_download(config(), w / "big", home.file("nr"), o, err));
  ::unsetenv("KORVEL_CHUNK_FAIL_AFTER");
  EXPECT_FALSE(fs::exists(home.file("nr.korvelresume")));
  EXPECT_FALSE(fs::exists(home.file("nr")));

  // A missing remote file and a missing local file.
  EXPECT_FALSE(chunked_download(config(), w / "missing", home.file("m"), small_chunks(), err));
  EXPECT_EQ(err, "remote stat failed for " + (w / "missing"));
  EXPECT_FALSE(chunked_upload(config(), home.file("missing"), w / "m", small_chunks(), err));
  EXPECT_EQ(err, "cannot stat local file: " + home.file("missing"));

  // A server that cannot be reached at all.
  SshConfig nowhere = config();
  qmtest::LocalPort closed(false);
  nowhere.port = closed.port;
  EXPECT_FALSE(chunked_download(nowhere, w / "big", home.file("x"), small_chunks(), err));
  EXPECT_NE(err.find("TCP connect"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// Leftovers of uploads cut off

namespace {

// Every name in a folder.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// What `after` holds that `before` did not.
std::set<std::string> added(const std::set<std::string>& before,
                            const std::set<std::string>& after) {
  std::set<std::string> out;
  for (const auto& n : after)
    if (!before.count(n)) out.insert(n);
  return out;
}

// An hour ago, as an upload cut off long since left its file.
void age(const std::string& path) { set_mtime(path, std::time(nullptr) - 3600); }

}  // namespace

// A successful upload of a file removes what earlier uploads of it left when
// their connection was lost, whichever way they went (one stream, or chunks
// without a manifest), and the stale partial file of a chunked upload whose
// source has changed since. It leaves alone what can still go on: a chunked
// upload's partial file that its manifest can resume, an upload of this
// process that is paused, and a sibling another client is writing.
TEST_F(QueuePeer, AnUploadClearsWhatCutUploadsOfTheFileLeftButNothingThatCanGoOn) {
  using korvel::files::SftpClient;
  qmtest::RemoteDir w(server());
  const std::string dst = w / "dst";
  put_remote(dst, "old");
  const std::string data = random_bytes(12 * kChunk + 1, 70);
  const std::string src = home.file("src");
  qmtest::write_file(src, data);
  std::string err;
  std::set<std::string> before = names_in(w.path);

  // One stream, cut by the death of the server's session: the lost
  // connection cannot remove its hidden sibling.
  {
    SftpClient cut;
    ASSERT_TRUE(cut.connect(config(), err)) << err;
    cut.engine.options.speed_limit = 512 * 1024;
    EXPECT_FALSE(cut.upload_file(
        src, dst, [](std::int64_t, std::int64_t, double) { kill_sessions(server()); }, err));
  }
  // Chunks without a manifest, cut after two of them; the connection that
  // would remove the partial file is turned away.
  {
    GatedRelay relay(server().port, {4});
    relay.open();
    ChunkedTransferOptions o = small_chunks();
    o.resume = false;
    ::setenv("KORVEL_CHUNK_FAIL_AFTER", "2", 1);
    EXPECT_FALSE(chunked_upload(config_through(relay, home.path()), src, dst, o, err));
    ::unsetenv("KORVEL_CHUNK_FAIL_AFTER");
    EXPECT_EQ(relay.connections(), 4);
  }
  const std::set<std::string> cut_off = added(before, names_in(w.path));
  ASSERT_EQ(cut_off.size(), 2u);
  for (const auto& n : cut_off) age(w / n);
  EXPECT_EQ(qmtest::read_file(dst), "old");

  // Chunks with a manifest, cut: the partial file that a retry resumes.
  const std::string data2 = random_bytes(12 * kChunk + 5, 71);
  const std::string src2 = home.file("src2");
  qmtest::write_file(src2, data2);
  before = names_in(w.path);
  ::setenv("KORVEL_CHUNK_FAIL_AFTER", "2", 1);
  EXPECT_FALSE(chunked_upload(config(), src2, dst, small_chunks(), err));
  ::unsetenv("KORVEL_CHUNK_FAIL_AFTER");
  const std::set<std::string> resumable = added(before, names_in(w.path));
  ASSERT_EQ(resumable.size(), 1u);

  // Another client's upload under way (written to a moment from now), and an
  // old leftover of another file.
  const std::string foreign = ".dst.0123456789ab.part", other = ".other.0123456789ab.part";
  put_remote(w / foreign, "theirs");
  set_mtime(w / foreign, std::time(nullptr) + 600);
  put_remote(w / other, "other");
  age(w / other);

  // An upload of this process, paused for long.
  const std::string data3 = random_bytes(3 * kChunk, 72);
  const std::string src3 = home.file("src3");
  qmtest::write_file(src3, data3);
  before = names_in(w.path);
  SftpClient paused;
  ASSERT_TRUE(paused.connect(config(), err)) << err;
  PausedUpload pausing(paused, src3, dst);
  ASSERT_TRUE(pausing.paused());
  const std::set<std::string> in_flight = added(before, names_in(w.path));
  ASSERT_EQ(in_flight.size(), 1u);
  age(w / *in_flight.begin());

  // The next upload of the file succeeds and clears exactly the two leftovers.
  const std::set<std::string> kept = names_in(w.path);
  {
    SftpClient next;
    ASSERT_TRUE(next.connect(config(), err)) << err;
    ASSERT_TRUE(next.upload_file(src, dst, nullptr, err)) << err;
  }
  EXPECT_TRUE(qmtest::read_file(dst) == data);
  std::set<std::string> want = kept;
  for (const auto& n : cut_off) want.erase(n);
  EXPECT_EQ(names_in(w.path), want);

  // What was kept goes on: the paused upload ends whole, the chunked one
  // resumes from its partial file.
  pausing.finish();
  EXPECT_TRUE(pausing.ok) << pausing.err;
  EXPECT_TRUE(qmtest::read_file(dst) == data3);
  const std::string manifest2 = korvel::files::resume_manifest_path(src2);
  const std::size_t done_before = count_done(manifest_flags(manifest2));
  EXPECT_GE(done_before, 2u);
  ASSERT_TRUE(chunked_upload(config(), src2, dst, small_chunks(), err)) << err;
  EXPECT_TRUE(qmtest::read_file(dst) == data2);
  EXPECT_FALSE(fs::exists(manifest2));
  EXPECT_EQ(names_in(w.path), (std::set<std::string>{"dst", foreign, other}));

  // With resuming turned off, an attempt keeps the partial file a manifest
  // records for as long as it has not put the whole file in place itself.
  const std::string data5 = random_bytes(12 * kChunk + 9, 75);
  const std::string src5 = home.file("src5");
  qmtest::write_file(src5, data5);
  ::setenv("KORVEL_CHUNK_FAIL_AFTER", "2", 1);
  EXPECT_FALSE(chunked_upload(config(), src5, dst, small_chunks(), err));
  const std::set<std::string> recorded = names_in(w.path);
  EXPECT_EQ(recorded.size(), 4u);
  ChunkedTransferOptions no_resume = small_chunks();
  no_resume.resume = false;
  EXPECT_FALSE(chunked_upload(config(), src5, dst, no_resume, err));
  ::unsetenv("KORVEL_CHUNK_FAIL_AFTER");
  EXPECT_EQ(names_in(w.path), recorded);
  EXPECT_TRUE(fs::exists(korvel::files::resume_manifest_path(src5)));
  ASSERT_TRUE(chunked_upload(config(), src5, dst, no_resume, err)) << err;
  EXPECT_TRUE(qmtest::read_file(dst) == data5);
  EXPECT_EQ(names_in(w.path), (std::set<std::string>{"dst", foreign, other}));
  EXPECT_FALSE(fs::exists(korvel::files::resume_manifest_path(src5)));

  // A chunked upload cut with a manifest whose source then changes cannot be
  // resumed: the next upload of the file starts afresh and removes the
  // partial file the first one left.
  const std::string src4 = home.file("src4");
  qmtest::write_file(src4, random_bytes(12 * kChunk, 73));
  ::setenv("KORVEL_CHUNK_FAIL_AFTER", "2", 1);
  EXPECT_FALSE(chunked_upload(config(), src4, dst, small_chunks(), err));
  ::unsetenv("KORVEL_CHUNK_FAIL_AFTER");
  EXPECT_EQ(names_in(w.path).size(), 4u);
  const std::string data4 = random_bytes(12 * kChunk, 74);
  qmtest::write_file(src4, data4);
  set_mtime(src4, std::time(nullptr) + 10);
  ASSERT_TRUE(chunked_upload(config(), src4, dst, small_chunks(), err)) << err;
  EXPECT_TRUE(qmtest::read_file(dst) == data4);
  EXPECT_EQ(names_in(w.path), (std::set<std::string>{"dst", foreign, other}));

  // A folder upload clears the leftovers of the files it replaced, one
  // listing per folder.
  const std::string tree = home.file("tree");
  fs::create_directories(tree + "/sub");
  qmtest::write_file(tree + "/sub/a", "new a");
  fs::create_directories(w / "tree/sub");
  put_remote(w / "tree/sub/a", "old a");
  put_remote(w / "tree/sub/.a.00000000abcd.part", "cut");
  qmtest::chown_tree(server(), w / "tree");
  age(w / "tree/sub/.a.00000000abcd.part");
  {
    SftpClient folder;
    ASSERT_TRUE(folder.connect(config(), err)) << err;
    ASSERT_TRUE(folder.upload_directory(tree, w / "tree", nullptr, err)) << err;
  }
  EXPECT_EQ(qmtest::read_file(w / "tree/sub/a"), "new a");
  EXPECT_EQ(names_in(w / "tree/sub"), (std::set<std::string>{"a"}));
}

// The hidden sibling of an upload under way removed from outside (by another
// client, or by hand): the finished upload has nothing to put in the file's
// place, and the old file stays.
TEST_F(QueuePeer, AnUploadWhoseSiblingWasRemovedMeanwhileKeepsTheOldFile) {
  using korvel::files::SftpClient;
  qmtest::RemoteDir w(server());
  const std::string dst = w / "dst";
  put_remote(dst, "old");
  const std::string src = home.file("src");
  qmtest::write_file(src, random_bytes(3 * kChunk, 76));
  const std::set<std::string> before = names_in(w.path);
  SftpClient c;
  std::string err;
  ASSERT_TRUE(c.connect(config(), err)) << err;
  PausedUpload uploading(c, src, dst);
  ASSERT_TRUE(uploading.paused());
  const std::set<std::string> sibling = added(before, names_in(w.path));
  ASSERT_EQ(sibling.size(), 1u);
  fs::remove(w / *sibling.begin());
  uploading.finish();
  EXPECT_FALSE(uploading.ok);
  EXPECT_EQ(uploading.err, "Cannot replace remote file: " + dst);
  EXPECT_EQ(qmtest::read_file(dst), "old");
}

// ---------------------------------------------------------------------------
// After a restart

namespace {

// Bytes of the chunks a manifest marks done, for a file of `size` bytes in
// chunks of `chunk`.
std::int64_t done_bytes(const std::vector<bool>& flags, std::uint64_t size, std::uint64_t chunk) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (flags[i]) n += static_cast<std::int64_t>(std::min<std::uint64_t>(chunk, size - i * chunk));
  return n;
}

// A queue that moves large files slowly, so that a test can stop or cancel
// one part of the way.
TransferOptions slow_chunked() {
  TransferOptions o;
  o.chunk_size = 512 * 1024;
  o.speed_limit = 3 * kMiB;
  return o;
}

// Runs a chunked transfer until at least 2 MiB have moved, then ends the
// queue as the program's exit does; what the exit saves.
std::vector<korvel::core::SavedTransfer> stop_part_way(bool upload, const std::string& src,
                                                       const std::string& dst) {
  TransferQueue q;
  q.set_options(slow_chunked());
  const auto id =
      q.enqueue(config(), src, dst,
                upload ? TransferDirection::Upload : TransferDirection::Download, false, "big.bin");
  EXPECT_TRUE(wait_until([&] {
    return job_of(q, id).transferred >= 2 * static_cast<std::int64_t>(kMiB);
  })) << describe(job_of(q, id));
  const auto saved = korvel::files::saved_transfers(q.pending_jobs());
  q.stop();
  return saved;
}

}  // namespace

// The program ends during a large transfer; at the next start the job is back,
// paused, showing the bytes its resume manifest marks done, and resumed it
// moves only the rest and ends identical.
TEST_F(QueuePeer, AJobStoppedByTheExitComesBackWithItsProgressAndMovesOnlyTheRest) {
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    qmtest::RemoteDir w(server());
    const std::string data = random_bytes(10 * kMiB + 4321, upload ? 41 : 42);
    const std::string local = home.file(upload ? "up.bin" : "down.bin");
    const std::string remote = w / "big.bin";
    if (upload) {
      qmtest::write_file(local, data);
    } else {
      put_remote(remote, data);
    }
    const std::string src = upload ? local : remote;
    const std::string dst = upload ? remote : local;
    const auto saved = stop_part_way(upload, src, dst);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].connection, korvel::files::transfer_connection_key(config()));
    const auto flags = manifest_flags(korvel::files::resume_manifest_path(local));
    ASSERT_EQ(flags.size(), 21u);
    const std::size_t done = count_done(flags);
    ASSERT_GE(done, 2u);
    ASSERT_LT(done, flags.size());

    TransferQueue q;
    q.set_options(TransferOptions{});
    std::string asked;
    q.set_config_resolver([&](const std::string& host, int port, const std::string& user,
                              const std::string& connection, SshConfig& out) {
      asked = connection;
      if (host != server().host || port != server().port || user != server().user ||
          connection != korvel::files::transfer_connection_key(config()))
        return false;
      out = config();
      return true;
    });
    const auto ids = korvel::files::restore_transfers(q, saved);
    ASSERT_EQ(ids.size(), 1u);
    const TransferJobView back = job_of(q, ids[0]);
    EXPECT_EQ(back.state, TransferState::Paused);
    EXPECT_EQ(back.total, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(back.transferred, done_bytes(flags, data.size(), 512 * 1024));

    // A run that moved the done chunks again would reach this limit.
    ::setenv("KORVEL_CHUNK_FAIL_AFTER", std::to_string(flags.size() - done + 1).c_str(), 1);
    q.apply_command({TransferCommandType::Resume, ids[0]});
    ASSERT_TRUE(wait_until([&] { return finished(q, ids[0]); }));
    ::unsetenv("KORVEL_CHUNK_FAIL_AFTER");
    EXPECT_EQ(asked, korvel::files::transfer_connection_key(config()));
    ASSERT_EQ(job_of(q, ids[0]).state, TransferState::Done) << describe(job_of(q, ids[0]));
    EXPECT_TRUE(qmtest::read_file(dst) == data);
    EXPECT_FALSE(fs::exists(korvel::files::resume_manifest_path(local)));
    EXPECT_TRUE(partial_files(home.path()).empty());
    EXPECT_TRUE(partial_files(w.path).empty());
  }
}
