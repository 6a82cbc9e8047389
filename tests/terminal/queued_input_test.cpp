// The queue that writes a blocking transport's input on a thread of its own:
// bytes from several threads go out whole and in order, a transfer write
// waits for its own bytes, and a failed line or a stop ends the queue.
#include "terminal/queued_input.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using korvel::terminal::QueuedInput;

namespace {

// A line that takes bytes only while open, and fails once told to.
struct Line {
  std::mutex m;
  std::condition_variable cv;
  std::string got;
  bool open = true;
  bool fail = false;
  bool write(const std::uint8_t* d, std::size_t n) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return open || fail; });
    if (fail) return false;
    got.append(reinterpret_cast<const char*>(d), n);
    return true;
  }
  void set(bool o, bool f) {
    {
      std::lock_guard<std::mutex> l(m);
      open = o;
      fail = f;
    }
    cv.notify_all();
  }
};

bool push(QueuedInput& q, const std::string& s) {
  return q.push(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

TEST(QueuedInput, BytesFromSeveralThreadsGoOutWholeAndInOrder) {
  Line line;
  QueuedInput q([&](const std::uint8_t* d, std::size_t n) { return line.write(d, n); }, 1 << 20);
  EXPECT_FALSE(push(q, "early"));  // nothing is taken before the start
  q.start();
  line.set(false, false);  // the peer reads nothing for now
  // Each thread's words are numbered: within a thread they must stay in order.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&q, t] {
      for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(push(q, std::string(1, char('a' + t)) + std::to_string(i) + ";"));
    });
  for (auto& w : writers) w.join();
  // Past the limit a push is refused whole; what was taken stays.
  EXPECT_FALSE(push(q, std::string(1 << 20, 'z')));
  line.set(true, false);
  const std::string tail = "end";
  ASSERT_TRUE(q.push_and_wait_sent(reinterpret_cast<const std::uint8_t*>(tail.data()), 3));
  std::lock_guard<std::mutex> l(line.m);
  ASSERT_EQ(line.got.substr(line.got.size() - 3), "end");
  for (int t = 0; t < 4; ++t) {
    std::size_t at = 0;
    for (int i = 0; i < 500; ++i) {
      const std::string w = std::string(1, char('a' + t)) + std::to_string(i) + ";";
      at = line.got.find(w, at);
      ASSERT_NE(at, std::string::npos) << w;
    }
  }
  // Per thread: ten words of 3 bytes, ninety of 4, four hundred of 5.
  EXPECT_EQ(line.got.size(), 4u * (10 * 3 + 90 * 4 + 400 * 5) + 3);
}

TEST(QueuedInput, AFailedLineOrAStopEndsTheQueueAndReleasesAWaitingWriter) {
  for (const bool stop_it : {false, true}) {
    SCOPED_TRACE(stop_it ? "stopped" : "failed");
    Line line;
    line.set(false, false);
    QueuedInput q([&](const std::uint8_t* d, std::size_t n) { return line.write(d, n); });
    q.start();
    bool sent = true;
    std::thread transfer([&] {
      const std::string bytes = "transfer";
      sent = q.push_and_wait_sent(reinterpret_cast<const std::uint8_t*>(bytes.data()), 8);
    });
    ASSERT_TRUE(push(q, "typed"));
    // The owner closes the line (which makes the running write return) and
    // then stops, or the line fails by itself.
    line.set(false, true);
    if (stop_it) q.stop();
    transfer.join();
    EXPECT_FALSE(sent);
    EXPECT_FALSE(push(q, "after"));
    q.stop();
  }
}

TEST(QueuedInput, ALargeBacklogDrainsInBatchesWhileMoreArrivesInOrder) {
  Line line;
  QueuedInput q([&](const std::uint8_t* d, std::size_t n) { return line.write(d, n); }, 4 << 20);
  q.start();
  line.set(false, false);
  std::string expected;
  auto piece = [&](int i) {
    std::string s =
        std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i % 7000), 'x') + ";";
    expected += s;
    return s;
  };
  // Several batches' worth waits before the line takes anything; then more
  // arrives while the backlog drains, so batches are taken from the middle
  // of what waits and the front is dropped between them.
  int i = 0;
  while (expected.size() < (3u << 20)) ASSERT_TRUE(push(q, piece(i++)));
  line.set(true, false);
  for (int k = 0; k < 300; ++k) ASSERT_TRUE(push(q, piece(i++)));
  const std::string tail = piece(i++);
  ASSERT_TRUE(
      q.push_and_wait_sent(reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()));
  std::lock_guard<std::mutex> l(line.m);
  EXPECT_TRUE(line.got == expected) << line.got.size() << " vs " << expected.size();
}
