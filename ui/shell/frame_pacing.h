#pragma once
// The frame loop's timing: one injectable clock, the pacing deadline, and the
// debounced preference save.
//
// Threads: UI thread only.

#include "app/core/ui_preferences.h"

#include <cstdint>
#include <functional>

namespace korvel::ui {

// Monotonic nanoseconds, SDL-style millisecond ticks and a sleep. The window
// uses the real one; tests drive a fake and never sleep.
struct FrameClock {
  std::function<std::int64_t()> now_ns;
  std::function<std::uint64_t()> ticks_ms;
  std::function<void(std::int64_t)> sleep_ns;
};
FrameClock real_frame_clock();

// Frame pacing: the display interval while an event arrived within the last
// 500 ms, else the idle interval. The deadline accumulates, so time spent in a
// frame does not drift the rate; a late frame resets it to now.
class FramePacer {
 public:
  static constexpr std::int64_t kIdleIntervalNs = 30000000;
  static constexpr std::int64_t kActiveWindowNs = 500000000;
  static constexpr std::int64_t kDefaultDisplayIntervalNs = 16666667;

  void start(std::int64_t now_ns, std::int64_t display_interval_ns);
  // Advances the deadline for the frame that just ended and returns how long to
  // sleep (0: start the next frame at once).
  std::int64_t end_frame(std::int64_t now_ns, bool event_arrived);
  std::int64_t deadline() const { return deadline_; }
  std::int64_t display_interval() const { return display_interval_; }

 private:
  std::int64_t deadline_ = 0;
  std::int64_t last_event_ = 0;
  std::int64_t display_interval_ = kDefaultDisplayIntervalNs;
};

// The display interval for a refresh rate (Hz): 1e9 / rate truncated when the
// rate is above 1, else 16666667 ns.
std::int64_t display_interval_ns(double refresh_hz);

// The pacing sleep of `ns`, in slices of kWakeSliceNs with `woken` asked before
// each: once it is true, the sleep ends as soon as `min_ns` has been slept, so
// that news (terminal output, a remote picture) is drawn without waiting out
// the interval, yet news arriving without pause never starts frames closer
// together than `min_ns` allows. Counts the time it slept itself, so a fake
// clock's sleep need not advance anything. Returns the nanoseconds slept.
inline constexpr std::int64_t kWakeSliceNs = 2000000;
std::int64_t sleep_until_woken(const FrameClock& clock, std::int64_t ns, std::int64_t min_ns,
                               const std::function<bool()>& woken);

// Preferences changed by moves, resizes or the main view are saved 300 ms after
// the last change, so a burst is written once.
class PreferenceSaver {
 public:
  static constexpr std::int64_t kDelayNs = 300000000;
  using SaveFn = std::function<void(const core::UiPreferences&)>;

  void mark_changed(std::int64_t now_ns);
  // Saves when dirty and the delay has passed, or when forced. A missing callback
  // skips the save but clears the dirty flag all the same. True when it saved.
  bool save_if_due(std::int64_t now_ns, bool force, const core::UiPreferences& prefs,
                   const SaveFn& save);
  bool dirty() const { return dirty_; }

 private:
  bool dirty_ = false;
  std::int64_t changed_at_ = 0;
};

}  // namespace korvel::ui
