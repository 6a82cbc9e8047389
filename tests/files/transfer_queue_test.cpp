// The transfer queue's jobs, states and commands, with workers that never
// reach a server: restored jobs wait for a resume, a job to a listener that
// never answers holds the one running slot, and a failed job runs again as
// often as the retry count says.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "files/transfer_queue.h"
#include "tests/files/queue_test_util.h"
#include "tests/support/fixture_util.h"
#include "tests/support/temp_home.h"

using korvel::core::SshConfig;
using korvel::files::TransferCommandType;
using korvel::files::TransferDirection;
using korvel::files::TransferJobView;
using korvel::files::TransferQueue;
using korvel::files::TransferState;

namespace {

using qmtest::job_of;
using qmtest::wait_until;

std::uint64_t restored(TransferQueue& q, const std::string& name) {
  return q.enqueue_restored("127.0.0.1", 22, "u", "/src/" + name, "/dst/" + name,
                            TransferDirection::Download, false, name);
}

// A configuration whose connect stands still: the listener accepts but never
// speaks SSH, so the handshake waits until it is cancelled.
SshConfig silent(const qmtest::LocalPort& port) {
  SshConfig c;
  c.host = "127.0.0.1";
  c.port = port.port;
  c.user = "nobody";
  return c;
}

// A loopback listener that takes every connection and closes it at once, so
// each SSH handshake fails; it counts the connections it took.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // Counted before the close, so a client that saw the close finds
        // itself counted.
        accepted.fetch_add(1);
        ::close(c);
      }
    });
  }
  ~ClosingListener() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port = 0;
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(TransferQueue, AFailedJobRunsAgainAsOftenAsTheRetriesSay) {
  qmtest::TempHome home;
  struct Case {
    int retries;
    int runs;  // connections the job makes before it stays failed
  };
  for (const Case c : {Case{0, 1}, Case{1, 2}, Case{3, 4}, Case{-2, 1}}) {
    ClosingListener server;
    ASSERT_NE(server.port, 0);
    SshConfig config;
    config.host = "127.0.0.1";
    config.port = server.port;
    config.user = "nobody";
    TransferQueue q;
    q.set_retries(c.retries);
    const auto id =
        q.enqueue(config, "/r/x", home.file("x"), TransferDirection::Download, false, "x");
    ASSERT_TRUE(wait_until([&] { return job_of(q, id).state == TransferState::Failed; }))
        << c.retries;
    EXPECT_EQ(server.accepted.load(), c.runs) << c.retries;
    EXPECT_FALSE(job_of(q, id).error.empty());
    // A retry from the panel starts the count again.
    q.apply_command({TransferCommandType::Retry, id});
    ASSERT_TRUE(wait_until([&] { return job_of(q, id).state == TransferState::Failed; }))
        << c.retries;
    EXPECT_EQ(server.accepted.load(), 2 * c.runs) << c.retries;
  }
}

TEST(TransferQueue, IdsCountUpAndRestoredJobsWaitPaused) {
  qmtest::TempHome home;
  TransferQueue q;
  const auto a = restored(q, "a");
  const auto b = restored(q, "b");
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  const TransferJobView v = job_of(q, a);
  EXPECT_EQ(v.state, TransferState::Paused);
  EXPECT_EQ(v.label, "a");
  EXPECT_EQ(v.source, "/src/a");
  EXPECT_EQ(v.direction, TransferDirection::Download);
  const auto pending = q.pending_jobs();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].host, "127.0.0.1");
  EXPECT_EQ(pending[0].port, 22);
  EXPECT_EQ(pending[0].user, "u");
  EXPECT_EQ(pending[1].job.id, b);
}

TEST(TransferQueue, SettingsAreClamped) {
  TransferQueue q;
  const std::pair<int, int> cases[] = {{0, 1}, {-5, 1}, {1, 1}, {2, 2}, {8, 8}, {20, 8}};
  for (auto [given, stored] : cases) {
    q.set_max_concurrent(given);
    EXPECT_EQ(q.max_concurrent(), stored) << given;
    q.set_chunk_connections(given);
    EXPECT_EQ(q.chunk_connections(), stored) << given;
  }
}

TEST(TransferQueue, CommandsOnJobsNoWorkerHolds) {
  qmtest::TempHome home;
  qmtest::LocalPort quiet(true);
  TransferQueue q;
  q.set_max_concurrent(1);
  // The first job takes the one slot and hangs in its handshake; the others
  // stay queued.
  const auto busy = q.enqueue(silent(quiet), "/r/busy", home.file("busy"),
                              TransferDirection::Download, false, "busy");
  ASSERT_TRUE(wait_until([&] { return job_of(q, busy).state == TransferState::Running; }));
  const auto a =
      q.enqueue(silent(quiet), "/r/a", home.file("a"), TransferDirection::Download, false, "a");
  const auto b =
      q.enqueue(silent(quiet), "/r/b", home.file("b"), TransferDirection::Download, false, "b");
  const auto c =
      q.enqueue(silent(quiet), "/r/c", home.file("c"), TransferDirection::Download, false, "c");
  EXPECT_EQ(job_of(q, a).state, TransferState::Queued);

  // Pause and resume of a queued job.
  q.apply_command({TransferCommandType::Pause, a});
  EXPECT_EQ(job_of(q, a).state, TransferState::Paused);
  q.apply_command({TransferCommandType::Resume, a});
  EXPECT_EQ(job_of(q, a).state, TransferState::Queued);
  // Retry only acts on failed jobs; unknown ids and types do nothing.
  q.apply_command({TransferCommandType::Retry, a});
  EXPECT_EQ(job_of(q, a).state, TransferState::Queued);
  q.apply_command({TransferCommandType::Cancel, 999});
  q.apply_command({static_cast<TransferCommandType>(42), a});
  EXPECT_EQ(q.snapshot().size(), 4u);
  // Remove erases a queued job before any worker takes it.
  q.apply_command({TransferCommandType::Remove, b});
  EXPECT_EQ(q.snapshot().size(), 3u);
  // Remove does nothing to a running job.
  q.apply_command({TransferCommandType::Remove, busy});
  EXPECT_EQ(q.snapshot().size(), 3u);
  // Cancel of a queued job.
  q.apply_command({TransferCommandType::Cancel, c});
  EXPECT_EQ(job_of(q, c).state, TransferState::Cancelled);
  q.apply_command({TransferCommandType::Cancel, c});
  EXPECT_EQ(job_of(q, c).state, TransferState::Cancelled);
  EXPECT_EQ(q.pending_jobs().size(), 2u);  // busy and a

  // PauseAll and ResumeAll.
  q.apply_command({TransferCommandType::PauseAll, 0});
  EXPECT_EQ(job_of(q, busy).state, TransferState::Paused);
  EXPECT_EQ(job_of(q, a).state, TransferState::Paused);
  EXPECT_EQ(job_of(q, c).state, TransferState::Cancelled);
  q.apply_command({TransferCommandType::ResumeAll, 0});
  EXPECT_EQ(job_of(q, busy).state, TransferState::Running);
  EXPECT_EQ(job_of(q, a).state, TransferState::Queued);

  // Cancelling the hanging job ends its connect at once; the next one takes
  // its place, and is cancelled in its connect too.
  q.apply_command({TransferCommandType::Cancel, busy});
  EXPECT_EQ(job_of(q, busy).state, TransferState::Cancelled);
  ASSERT_TRUE(wait_until([&] { return job_of(q, a).state == TransferState::Running; }));
  EXPECT_EQ(job_of(q, busy).state, TransferState::Cancelled);
  q.apply_command({TransferCommandType::ClearFinished, 0});
  ASSERT_EQ(q.snapshot().size(), 1u);
  EXPECT_EQ(q.snapshot()[0].id, a);

  // stop() cancels what runs and keeps what waits; a second stop does nothing.
  const auto waiting = restored(q, "w");
  q.stop();
  q.stop();
  EXPECT_EQ(job_of(q, a).state, TransferState::Cancelled);
  EXPECT_EQ(job_of(q, waiting).state, TransferState::Paused);
  EXPECT_EQ(q.pending_jobs().size(), 1u);
}

TEST(TransferQueue, FailedJobsRetryWithTheirTotalKept) {
  qmtest::TempHome home;
  qmtest::LocalPort refused(false);
  SshConfig c;
  c.host = "127.0.0.1";
  c.port = refused.port;
  c.user = "nobody";
  TransferQueue q;
  const auto id = q.enqueue(c, "/r/x", home.file("x"), TransferDirection::Download, false, "x");
  ASSERT_TRUE(wait_until([&] { return job_of(q, id).state == TransferState::Failed; }));
  EXPECT_NE(job_of(q, id).error.find("TCP connect to 127.0.0.1:"), std::string::npos)
      << job_of(q, id).error;
  q.update_progress(id, 10, 500, 3.0);
  q.update_progress(id, 20, 0, 4.0);  // a total of 0 is not taken
  EXPECT_EQ(job_of(q, id).total, 500);
  EXPECT_EQ(job_of(q, id).transferred, 20);
  q.update_progress(12345, 1, 1, 1);  // unknown id
  q.apply_command({TransferCommandType::Pause, id});  // nothing for a failed job
  EXPECT_EQ(job_of(q, id).state, TransferState::Failed);
  q.apply_command({TransferCommandType::RetryAll, 0});
  // The retry runs (and fails again at once): its count starts from 0, its
  // total stays.
  ASSERT_TRUE(wait_until([&] { return job_of(q, id).state == TransferState::Failed; }));
  const TransferJobView v = job_of(q, id);
  EXPECT_EQ(v.transferred, 0);
  EXPECT_EQ(v.total, 500);
  EXPECT_EQ(v.speed, 0.0);
}
