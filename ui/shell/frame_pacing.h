#pragma once
// The frame loop's timing: one injectable clock, the pacing deadline, and the
// debounced preference save.
//
// Threads: UI thread only.

#include "app/core/ui_preferences.h"

#include <atomic>
#include <cstdint>
#include <functional>

struct SDL_Window;

namespace korvel::ui {

// Monotonic nanoseconds, SDL-style millisecond ticks, a sleep and a wait. The
// window uses the real one; tests drive a fake and never sleep.
struct FrameClock {
  std::function<std::int64_t()> now_ns;
  std::function<std::uint64_t()> ticks_ms;
  std::function<void(std::int64_t)> sleep_ns;
  // Waits at most `ns` for anything that may end a pacing sleep (an event in
  // the window's queue, a frame wake) and returns the nanoseconds waited.
  // Empty: sleep_until_woken looks in slices of kWakeSliceNs instead.
  std::function<std::int64_t(std::int64_t)> wait_ns;
};
FrameClock real_frame_clock();

// Frame pacing: the display interval while an event arrived within the last
// 500 ms, else the idle interval. A window at rest (no event and nothing
// presented for a second) steps further down to the rest interval: its
// frames would only find the picture unchanged, and input, terminal output and
// remote pictures end a pacing sleep anyway. The deadline accumulates, so
// time spent in a frame does not drift the rate; a late frame resets it to now.
class FramePacer {
 public:
  static constexpr std::int64_t kIdleIntervalNs = 30000000;
  static constexpr std::int64_t kActiveWindowNs = 500000000;
  static constexpr std::int64_t kDefaultDisplayIntervalNs = 16666667;
  static constexpr std::int64_t kRestAfterNs = 1000000000;
  static constexpr std::int64_t kRestIntervalNs = 250000000;

  void start(std::int64_t now_ns, std::int64_t display_interval_ns);
  // Advances the deadline for the frame that just ended and returns how long to
  // sleep (0: start the next frame at once). `presented`: the frame showed
  // something new.
  std::int64_t end_frame(std::int64_t now_ns, bool event_arrived, bool presented = true);
  std::int64_t deadline() const { return deadline_; }
  std::int64_t display_interval() const { return display_interval_; }

 private:
  std::int64_t deadline_ = 0;
  std::int64_t last_event_ = 0;
  std::int64_t last_change_ = 0;  // the last event or present
  std::int64_t display_interval_ = kDefaultDisplayIntervalNs;
};

// The display interval for a refresh rate (Hz): 1e9 / rate truncated when the
// rate is above 1, else 16666667 ns.
std::int64_t display_interval_ns(double refresh_hz);

// The pacing sleep of `ns`, with `woken` asked before each wait: once it is
// true, the sleep ends as soon as `min_ns` has been slept, so that news
// (terminal output, a remote picture, input) is drawn without waiting out the
// interval, yet news arriving without pause never starts frames closer together
// than `min_ns` allows. With the clock's wait_ns the sleep blocks until
// something arrives (nothing wakes an idle window); without it, it looks in
// slices of kWakeSliceNs. Counts the time it slept itself, so a fake clock's
// sleep need not advance anything. Returns the nanoseconds slept.
inline constexpr std::int64_t kWakeSliceNs = 2000000;
std::int64_t sleep_until_woken(const FrameClock& clock, std::int64_t ns, std::int64_t min_ns,
                               const std::function<bool()>& woken);

// The window's wait between frames: for its X connection to bring something
// or for a frame wake (platform/frame_wake), whichever comes first. Wakes from
// any thread are coalesced into one until the UI thread drains them.
// Threads: wake from any thread; the rest on the UI thread.
class FrameWaiter {
 public:
  FrameWaiter() = default;
  ~FrameWaiter();
  FrameWaiter(const FrameWaiter&) = delete;
  FrameWaiter& operator=(const FrameWaiter&) = delete;

  // Watches the window's X connection; false (and waits that only sleep)
  // when it cannot.
  bool open(SDL_Window* window);
  void close();
  void wake();
  // Takes the pending wakes; true when there was one.
  bool drain();
  // SDL's queue is filled first: 0 at once when it holds an event; otherwise
  // waits at most `ns` for X input or a wake. Returns the nanoseconds waited.
  std::int64_t wait_ns(std::int64_t ns);
  // Waits at most `ns` for a wake alone (input is left for the next frame)
  // and takes it; true when one came.
  bool wait_wake_ns(std::int64_t ns);

 private:
  int x_fd_ = -1;
  std::atomic<int> wake_fd_{-1};
  std::atomic<bool> pending_{false};
};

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
