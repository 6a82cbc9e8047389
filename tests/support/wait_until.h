#pragma once
// Bounded waits for tests and fixtures: poll a condition instead of sleeping a
// fixed time, so that a test goes on as soon as the awaited thing has happened
// and only a real failure takes the whole time.

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace qmtest {

// Calls `predicate` on the calling thread until it returns true or `deadline`
// has passed; returns whether it became true. It is called at least once, and
// once more at the deadline. Between calls the thread sleeps 1 ms at first,
// doubling up to 20 ms. The predicate may act as well as look (take a result,
// type a line again); gtest's ASSERT_* cannot be used inside it (it returns a
// bool), so keep what it saw and assert after the wait.
template <class Predicate, class Clock, class Duration>
bool wait_until(Predicate&& predicate, std::chrono::time_point<Clock, Duration> deadline) {
  constexpr std::chrono::milliseconds kLongestPause(20);
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (predicate()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = deadline - now;
    if (left < pause) std::this_thread::sleep_for(left);
    else std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

// The same with a time-out counted from now on the steady clock.
template <class Predicate, class Rep, class Period>
bool wait_until(Predicate&& predicate, std::chrono::duration<Rep, Period> timeout) {
  return wait_until(std::forward<Predicate>(predicate), std::chrono::steady_clock::now() + timeout);
}

}  // namespace qmtest
