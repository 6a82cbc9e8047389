#pragma once
// Keeps a transfer under a number of bytes per second. The time comes from a
// clock that tests can replace, so the bytes allowed per tick can be checked
// without waiting for real time to pass.
//
// Thread-safe: the chunk workers of one transfer share one limiter, so the
// limit holds for the file as a whole.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace korvel::files {

class TransferClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TransferClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds ms) = 0;
};

// The steady clock and std::this_thread::sleep_for.
TransferClock& steady_transfer_clock();

class SpeedLimiter {
 public:
  // `limit` bytes per second; 0 lets everything through at once.
  explicit SpeedLimiter(std::uint64_t limit, TransferClock& clock = steady_transfer_clock());

  // `bytes` more have been moved: sleeps until the total is within the limit.
  // The limit works on one-second windows: a block that arrives early waits
  // until the time the window's bytes are due, and once a second has passed
  // the next window starts at that due time (time spent paused or slow is
  // never saved up for a burst). The sleep is cut into slices of at most 100 ms
  // between which `stop` (may be empty) is asked; true ends the wait.
  // Returns the milliseconds slept.
  long long account(std::int64_t bytes, const std::function<bool()>& stop = {});

  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  TransferClock& clock_;
  std::mutex mutex_;
  std::int64_t done_ = 0;
  std::int64_t window_bytes_ = 0;
  TransferClock::time_point window_start_;
};

}  // namespace korvel::files
