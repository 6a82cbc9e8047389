// SFTP transfers when a disk fills up, on either end: the local disk under a
// download, the server's disk under an upload (both small tmpfs mounts), with
// a real OpenSSH server (internal-sftp) on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files/chunked_transfer.h"
#include "files/resume_manifest.h"
#include "files/transfer_queue.h"
#include "tests/files/queue_test_util.h"
#include "tests/files/remote_dir.h"
#include "tests/files/upload_leftovers.h"
#include "tests/support/small_disk.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using korvel::core::SshConfig;
using korvel::files::chunked_download;
using korvel::files::chunked_upload;
using korvel::files::ChunkedTransferOptions;
using korvel::files::TransferDirection;
using korvel::files::TransferQueue;
using korvel::files::TransferState;
using qmtest::job_of;
using qmtest::random_bytes;
using qmtest::wait_until;

namespace {

// Fills small disks under SFTP transfers and checks what survives: the old file, its mode, the
// error text and any leftovers. Server and test share one machine, so a path in a RemoteDir or on
// a SmallDisk serves both as the remote name and as a local file to prepare and inspect. The tests
// write the files, hand the tree over with chown_tree, run a transfer through TransferQueue or the
// chunked calls, then read the result straight from disk. All of them use the one shared server,
// while home and the disks belong to a single test.
qmtest::SshdFixture& server() { return qmtest::SshdFixture::shared(); }

SshConfig config() {
  SshConfig c = qmtest::fixture_config(server());
  c.password = server().password;
  c.host_key_policy = korvel::core::HostKeyPolicy::Strict;
  return c;
}

constexpr std::size_t kKiB = 1024;

// Matches the ".part-" prefix only, in this one folder and not below it. A folder that does not
// exist makes the iterator throw, so call it while the disk or RemoteDir is still alive.
std::vector<std::string> partial_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".part-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// Chunks of 262144 bytes over two connections, so that a file of a few megabytes is split and
// written in parallel. The resume flag stays at its default; a test that needs a given value sets
// it on the returned copy.
ChunkedTransferOptions small_chunks() {
  ChunkedTransferOptions o;
  o.chunk_size = 256 * kKiB;
  o.connections = 2;
  return o;
}

// A failed assertion in SetUp keeps the test body from running, so the tests may take a working
// server for granted.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server().ok) << server().error; }
  qmtest::TempHome home;
};

}  // namespace

// A queued download that runs out of room must leave the old file as it was, drop its own partial
// file and free the slot for the next job.
TEST_F(FullDisk, QueuedDownloadFailsKeepsTheOldFileAndTheNextJobRuns) {
  qmtest::SmallDisk disk(256);
  QM_REQUIRE_SMALL_DISK(disk);
  qmtest::RemoteDir w(server());
  qmtest::write_file(w / "big.bin", random_bytes(kKiB * kKiB, 1));
  qmtest::write_file(w / "small.txt", "fits");
  qmtest::chown_tree(server(), w.path);
  qmtest::write_file(disk.file("big.bin"), "precious");

  TransferQueue q;
  // With a single slot the jobs take turns. The test counts on the big job going first: once the
  // small one is Done, the big one has already reached its final state and can be checked without
  // a wait of its own.
  q.set_max_concurrent(1);
  const auto big = q.enqueue(config(), w / "big.bin", disk.file("big.bin"),
                             TransferDirection::Download, false, "big");
  const auto small = q.enqueue(config(), w / "small.txt", disk.file("small.txt"),
                               TransferDirection::Download, false, "small");
  ASSERT_TRUE(wait_until([&] { return job_of(q, small).state == TransferState::Done; }))
      << job_of(q, small).error;
  EXPECT_EQ(job_of(q, big).state, TransferState::Failed);
  EXPECT_EQ(job_of(q, big).error, "Write to local file failed");
  EXPECT_EQ(qmtest::read_file(disk.file("big.bin")), "precious");
  EXPECT_EQ(qmtest::read_file(disk.file("small.txt")), "fits");
  EXPECT_TRUE(partial_files(disk.path).empty());
}

// Unlike the queued download, a chunked one leaves its partial file behind after the failure,
// while the old file keeps its contents.
TEST_F(FullDisk, ChunkedDownloadFailsAndKeepsTheOldFile) {
  qmtest::SmallDisk disk(512);
  QM_REQUIRE_SMALL_DISK(disk);
  qmtest::RemoteDir w(server());
  // 8 * 262144 + 5 = 2097157 bytes: eight full chunks and a ninth of only 5 bytes.
  const std::string data = random_bytes(8 * 256 * kKiB + 5, 2);
  qmtest::write_file(w / "big.bin", data);
  qmtest::chown_tree(server(), w.path);
  const std::string local = disk.file("big.bin");
  qmtest::write_file(local, "precious");
  std::string err;
  EXPECT_FALSE(chunked_download(config(), w / "big.bin", local, small_chunks(), err));
  // Only the start of the message is compared, because the offset depends on which of the two
  // connections meets the full disk first.
  EXPECT_EQ(err.rfind("local pwrite failed at offset ", 0), 0u) << err;
  EXPECT_EQ(qmtest::read_file(local), "precious");
  // The partial file stays hidden beside it, to go on from once there is room.
  EXPECT_EQ(partial_files(disk.path).size(), 1u);
}

// Both upload paths meet a full server disk under a name that did not exist before, so there is no
// old file to protect here.
TEST_F(FullDisk, UploadsToAFullServerDiskFail) {
  qmtest::SmallDisk disk(256);
  QM_REQUIRE_SMALL_DISK(disk);
  qmtest::chown_tree(server(), disk.path);
  qmtest::write_file(home.file("up.bin"), random_bytes(kKiB * kKiB, 3));
  TransferQueue q;
  const auto big = q.enqueue(config(), home.file("up.bin"), disk.file("up.bin"),
                             TransferDirection::Upload, false, "big");
  ASSERT_TRUE(wait_until([&] { return korvel::files::transfer_finished(job_of(q, big).state); }));
  EXPECT_EQ(job_of(q, big).state, TransferState::Failed);
  EXPECT_NE(job_of(q, big).error, "");

  std::string err;
  qmtest::write_file(home.file("up2.bin"), random_bytes(8 * 256 * kKiB + 5, 4));
  // The failed upload leaves up.bin on the disk, and unlink has to succeed. Removing it gives the
  // room back, so the chunked upload starts on an emptied disk and fills it by itself.
  ASSERT_EQ(::unlink(disk.file("up.bin").c_str()), 0);
  EXPECT_FALSE(
      chunked_upload(config(), home.file("up2.bin"), disk.file("up2.bin"), small_chunks(), err));
  EXPECT_EQ(err.rfind("sftp write failed at offset ", 0), 0u) << err;
}

namespace {

// Runs one upload in a queue of its own. If the wait gives up, the result is Running and error
// stays untouched; as that is no finished state, it matches neither the Done nor the Failed a
// caller expects.
TransferState upload_and_wait(const std::string& local, const std::string& remote,
                              std::string& error) {
  TransferQueue q;
  const auto id = q.enqueue(config(), local, remote, TransferDirection::Upload, false, "up");
  if (!wait_until([&] { return korvel::files::transfer_finished(job_of(q, id).state); }))
    return TransferState::Running;
  error = job_of(q, id).error;
  return job_of(q, id).state;
}

}  // namespace

TEST_F(FullDisk, FailedUploadOverAFileKeepsTheOldOne) {
  qmtest::SmallDisk disk(256);
  QM_REQUIRE_SMALL_DISK(disk);
  qmtest::write_file(disk.file("keep.bin"), "precious");
  // The mode is set before the upload so that a file recreated under the same name would show by
  // its permissions, even with the right contents.
  ASSERT_EQ(::chmod(disk.file("keep.bin").c_str(), 0640), 0);
  qmtest::chown_tree(server(), disk.path);
  qmtest::write_file(home.file("keep.bin"), random_bytes(kKiB * kKiB, 5));
  std::string error;
  EXPECT_EQ(upload_and_wait(home.file("keep.bin"), disk.file("keep.bin"), error),
            TransferState::Failed);
  EXPECT_NE(error, "");
  // Compared whole, not printed: a clobbered file holds a megabyte of noise.
  EXPECT_TRUE(qmtest::read_file(disk.file("keep.bin")) == "precious");
  EXPECT_EQ(qmtest::mode_of(disk.file("keep.bin")), 0640u);
  EXPECT_TRUE(qmtest::upload_leftovers(disk.path).empty());
}

// In each case the old mode differs from the local one, so copying the local file's permissions
// would be noticed. The last case is the delicate one: a 0600 file replaced from a 0644 source has
// to stay 0600.
TEST_F(FullDisk, UploadOverAFileReplacesItAndKeepsItsMode) {
  struct Case {
    mode_t old_mode;
    mode_t local_mode;
  };
  for (const Case c : {Case{0640, 0600}, Case{0755, 0644}, Case{0600, 0644}}) {
    SCOPED_TRACE(c.old_mode);
    qmtest::RemoteDir w(server());
    // Being longer than "new", these contents would leave a visible tail if the file were
    // overwritten in place without being cut.
    qmtest::write_file(w / "f.txt", "old contents, longer than the new");
    ASSERT_EQ(::chmod((w / "f.txt").c_str(), c.old_mode), 0);
    qmtest::chown_tree(server(), w.path);
    qmtest::write_file(home.file("f.txt"), "new");
    ASSERT_EQ(::chmod(home.file("f.txt").c_str(), c.local_mode), 0);
    std::string error;
    EXPECT_EQ(upload_and_wait(home.file("f.txt"), w / "f.txt", error), TransferState::Done)
        << error;
    EXPECT_EQ(qmtest::read_file(w / "f.txt"), "new");
    EXPECT_EQ(qmtest::mode_of(w / "f.txt"), c.old_mode);
    EXPECT_TRUE(qmtest::upload_leftovers(w.path).empty());
  }
}

TEST_F(FullDisk, FailedChunkedUploadOverAFileKeepsTheOldOne) {
  // With a resume manifest the partial file stays beside the old one for the
  // next attempt; without one nothing is left behind.
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume);
    // Each round gets a fresh disk: the partial file kept by the resume round would otherwise take
    // up room and be counted in the round without resume.
    qmtest::SmallDisk disk(256);
    QM_REQUIRE_SMALL_DISK(disk);
    qmtest::write_file(disk.file("keep.bin"), "precious");
    qmtest::chown_tree(server(), disk.path);
    qmtest::write_file(home.file("keep.bin"), random_bytes(8 * 256 * kKiB + 5, 6));
    ChunkedTransferOptions options = small_chunks();
    options.resume = resume;
    std::string err;
    EXPECT_FALSE(
        chunked_upload(config(), home.file("keep.bin"), disk.file("keep.bin"), options, err));
    EXPECT_EQ(err.rfind("sftp write failed at offset ", 0), 0u) << err;
    EXPECT_TRUE(qmtest::read_file(disk.file("keep.bin")) == "precious");
    EXPECT_EQ(partial_files(disk.path).size(), resume ? 1u : 0u);
  }
}

// The target gets 0751 and the source 0600, so the final mode can only have come from the file
// that was replaced.
TEST_F(FullDisk, ChunkedUploadOverAFileReplacesItAndKeepsItsMode) {
  qmtest::RemoteDir w(server());
  qmtest::write_file(w / "big.bin", "old");
  ASSERT_EQ(::chmod((w / "big.bin").c_str(), 0751), 0);
  qmtest::chown_tree(server(), w.path);
  // 4 * 262144 + 3 = 1048579 bytes, four full chunks and a last one of 3 bytes, so a lost or
  // misplaced short tail would break the comparison.
  const std::string data = random_bytes(4 * 256 * kKiB + 3, 7);
  qmtest::write_file(home.file("big.bin"), data);
  ASSERT_EQ(::chmod(home.file("big.bin").c_str(), 0600), 0);
  std::string err;
  ASSERT_TRUE(chunked_upload(config(), home.file("big.bin"), w / "big.bin", small_chunks(), err))
      << err;
  EXPECT_TRUE(qmtest::read_file(w / "big.bin") == data);
  EXPECT_EQ(qmtest::mode_of(w / "big.bin"), 0751u);
  EXPECT_TRUE(partial_files(w.path).empty());
}
