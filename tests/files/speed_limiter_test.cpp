// The speed limit of transfers, on a clock the test advances: the bytes let
// through per tick, never real time.
#include <gtest/gtest.h>

#include <vector>

#include "files/speed_limiter.h"

using korvel::files::SpeedLimiter;
using korvel::files::TransferClock;

namespace {

// Time moves only when someone sleeps on it, or when the test moves it.
class FakeClock : public TransferClock {
 public:
  time_point now() override { return t_; }
  void sleep_for(std::chrono::milliseconds ms) override { t_ += ms; }
  void advance(std::chrono::milliseconds ms) { t_ += ms; }
  long long ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t_.time_since_epoch()).count();
  }

 private:
  time_point t_{};
};

// Bytes let through in each 1-second tick when `block`-byte pieces arrive as
// fast as the limiter allows.
std::vector<long long> bytes_per_tick(std::uint64_t limit, long long block, int ticks) {
  FakeClock clock;
  SpeedLimiter limiter(limit, clock);
  std::vector<long long> per_tick(static_cast<std::size_t>(ticks), 0);
  while (clock.ms() < ticks * 1000LL) {
    // A block counts in the tick in which it is let through (after its wait).
    limiter.account(block);
    const long long tick = clock.ms() / 1000;
    if (tick < ticks) per_tick[static_cast<std::size_t>(tick)] += block;
  }
  return per_tick;
}

}  // namespace

TEST(SpeedLimiter, BytesPerTickStayAtTheLimit) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    long long block;
  };
  const Case cases[] = {
      {"small blocks", 1 << 20, 32768},
      {"one block per second", 1 << 20, 1 << 20},
      {"blocks of two seconds", 1 << 20, 2 << 20},
      {"odd sizes", 300000, 70001},
  };
  for (const Case& c : cases) {
    const auto ticks = bytes_per_tick(c.limit, c.block, 20);
    long long total = 0;
    for (std::size_t i = 1; i < ticks.size(); ++i) total += ticks[i];
    // Over 19 ticks the average is the limit within one block; no tick
    // carries more than a second's worth plus one block.
    const double average = static_cast<double>(total) / 19.0;
    EXPECT_LE(average, static_cast<double>(c.limit) + static_cast<double>(c.block) / 19.0)
        << c.name;
    EXPECT_GE(average, static_cast<double>(c.limit) - static_cast<double>(c.block) / 19.0 - 1)
        << c.name;
    for (std::size_t i = 1; i < ticks.size(); ++i)
      EXPECT_LE(ticks[i], static_cast<long long>(c.limit) + c.block) << c.name << " tick " << i;
  }
}

TEST(SpeedLimiter, NoLimitNeverWaits) {
  FakeClock clock;
  SpeedLimiter limiter(0, clock);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(limiter.account(1 << 20), 0);
  EXPECT_EQ(clock.ms(), 0);
}

TEST(SpeedLimiter, IdleTimeIsNotSavedForABurst) {
  FakeClock clock;
  SpeedLimiter limiter(1000, clock);
  limiter.account(1000);  // waits a second
  clock.advance(std::chrono::milliseconds(10000));  // paused for ten seconds
  limiter.account(1000);  // a new window starts here
  const long long before = clock.ms();
  limiter.account(1000);
  limiter.account(1000);
  // Two more seconds' worth take about two seconds, not nothing.
  EXPECT_GE(clock.ms() - before, 1900);
}

TEST(SpeedLimiter, StopEndsTheWait) {
  FakeClock clock;
  SpeedLimiter limiter(1000, clock);
  int asked = 0;
  const long long slept = limiter.account(100000, [&] { return ++asked > 3; });
  // Slices of at most 100 ms between the questions.
  EXPECT_EQ(slept, 300);
  EXPECT_EQ(asked, 4);
}
