#pragma once
// Time the program did not run is no one's silence. A process that was stopped
// (SIGSTOP, a debugger, a laptop's lid closed while the clock ran on) finds
// every limit on a peer's silence passed when it runs again, although the peer
// may have been answering all along. A wait loop keeps one of these, calls
// next_turn at the top of each turn and says before each wait how long it asks
// to wait; a turn that took longer than its waits by more than kStoppedOverrun
// was time the program did not run, and the loop moves its limits out by it.
// Load seldom holds a thread that long, and then a limit only waits the longer.
//
// Threads: one object per wait loop, used on that loop's thread only.

#include <algorithm>
#include <chrono>

namespace korvel::platform {

// The overrun of a turn beyond its waits past which it counts as stopped time.
inline constexpr std::chrono::milliseconds kStoppedOverrun{2000};

class StoppedTime {
 public:
  using Clock = std::chrono::steady_clock;

  // The first turn begins now.
  StoppedTime() : turn_(Clock::now()) {}

  // Ends the turn begun by the last call (or the construction) and begins the
  // next one now. Returns how far the ended turn overran the waits announced in
  // it when that is more than kStoppedOverrun, else zero.
  Clock::duration next_turn();

  // When the current turn began.
  Clock::time_point turn_start() const { return turn_; }

  // The current turn is about to wait for up to `wait` (a poll's time-out).
  void will_wait(Clock::duration wait) { asked_ += wait; }

 private:
  Clock::time_point turn_;
  Clock::duration asked_{};
};

// A limit on how long a peer may make no progress, counted in time the
// program ran: the time-out of a send that the peer does not take.
class StallLimit {
 public:
  using Clock = StoppedTime::Clock;

  explicit StallLimit(Clock::duration limit)
      : limit_(limit), deadline_(turns_.turn_start() + limit) {}

  // The top of a turn of the wait loop: true once the peer made no progress
  // for the whole limit, the stopped time of the turns not counted.
  bool passed() {
    deadline_ += turns_.next_turn();
    return turns_.turn_start() >= deadline_;
  }
  // The peer made progress: the limit starts again.
  void progress() { deadline_ = Clock::now() + limit_; }
  // How long the turn may wait before the limit passes, at most `slice`.
  std::chrono::milliseconds wait_slice(std::chrono::milliseconds slice) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    const std::chrono::milliseconds wait =
        left < slice ? std::max(left, std::chrono::milliseconds(0)) : slice;
    turns_.will_wait(wait);
    return wait;
  }

 private:
  StoppedTime turns_;
  Clock::duration limit_;
  Clock::time_point deadline_;
};

}  // namespace korvel::platform
