#include "files/speed_limiter.h"

#include <algorithm>
#include <thread>

namespace korvel::files {

namespace {
class SteadyTransferClock : public TransferClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds ms) override { std::this_thread::sleep_for(ms); }
};
}  // namespace

TransferClock& steady_transfer_clock() {
  static SteadyTransferClock clock;
  return clock;
}

SpeedLimiter::SpeedLimiter(std::uint64_t limit, TransferClock& clock)
    : limit_(limit), clock_(clock), window_start_(clock.now()) {}

long long SpeedLimiter::account(std::int64_t bytes, const std::function<bool()>& stop) {
  if (limit_ == 0) return 0;
  long long wait = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ += bytes;
    const auto now = clock_.now();
    const long long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start_).count();
    const double expected =
        static_cast<double>(done_ - window_bytes_) * 1000.0 / static_cast<double>(limit_);
    if (expected > static_cast<double>(elapsed))
      wait = static_cast<long long>(expected - static_cast<double>(elapsed));
    // The new window starts when these bytes are due, not before the wait:
    // starting it at `now` would forgive the wait and let large blocks through
    // at up to half as much again as the limit.
    if (elapsed >= 1000) {
      window_start_ = now + std::chrono::milliseconds(wait);
      window_bytes_ = done_;
    }
  }
  // Sleeping outside the lock lets several workers wait for their own due
  // times at once; each waits for the point the shared total is due.
  long long slept = 0;
  while (wait - slept >= 1 && !(stop && stop())) {
    const long long slice = std::min<long long>(wait - slept, 100);
    clock_.sleep_for(std::chrono::milliseconds(slice));
    slept += slice;
  }
  return slept;
}

}  // namespace korvel::files
