#pragma once
// Input for a transport whose own write blocks until the peer has room (the
// SSH channel, with its window and time limits): the window hands the bytes
// over and goes on drawing, and a thread of this queue writes them, in the
// order they were handed over from any thread. A paste into a program that
// does not read then no longer holds the window until the write gives up.
//
// Threads: push and push_and_wait_sent on any thread; start and stop by the
// owner. The sink runs on the queue's thread only, one call at a time.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::terminal {

class QueuedInput {
 public:
  // Writes every byte or fails; a failure ends the queue (what is still
  // waiting is dropped and later pushes fail), as the line is then gone.
  using Sink = std::function<bool(const std::uint8_t* data, std::size_t length)>;
  // The most bytes waiting at once. A paste larger than what is still free is
  // refused whole rather than kept without bound.
  static constexpr std::size_t kDefaultLimit = 8u << 20;

  explicit QueuedInput(Sink sink, std::size_t limit = kDefaultLimit)
      : sink_(std::move(sink)), limit_(limit) {}
  QueuedInput(const QueuedInput&) = delete;
  QueuedInput& operator=(const QueuedInput&) = delete;
  ~QueuedInput() { stop(); }

  // Starts the thread and takes bytes from then on. Once only.
  void start();
  // Takes no more bytes, drops what waits, and joins the thread. The owner
  // first makes a running sink call return (by closing the line). Safe
  // repeatedly.
  void stop();

  // True: every byte was taken and goes out behind everything taken before.
  // False: none was — not started, stopped, the line failed, or the bytes
  // would take what waits past the limit.
  bool push(const std::uint8_t* data, std::size_t length);
  // Pushes and waits until these bytes have been written. False when they
  // could not be pushed, the line failed or the queue stopped first.
  bool push_and_wait_sent(const std::uint8_t* data, std::size_t length);

 private:
  bool push_locked(const std::uint8_t* data, std::size_t length);
  void run();
  std::size_t waiting_bytes() const { return waiting_.size() - head_; }

  const Sink sink_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  bool open_ = false;  // taking bytes: started, not stopped, not failed
  bool stopping_ = false;
  // Bytes from head_ on wait; the front is dropped only once it is the larger
  // part, so a full queue is not moved down for every batch taken off it.
  std::vector<std::uint8_t> waiting_;
  std::size_t head_ = 0;
  std::size_t in_flight_ = 0;  // bytes the sink is writing now
  std::uint64_t accepted_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace korvel::terminal
