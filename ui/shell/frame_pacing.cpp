#include "ui/shell/frame_pacing.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <SDL2/SDL.h>

namespace korvel::ui {

FrameClock real_frame_clock() {
  FrameClock clock;
  clock.now_ns = [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
  };
  clock.ticks_ms = [] { return static_cast<std::uint64_t>(SDL_GetTicks64()); };
  clock.sleep_ns = [](std::int64_t ns) {
    if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  };
  return clock;
}

void FramePacer::start(std::int64_t now_ns, std::int64_t display_interval_ns) {
  deadline_ = now_ns;
  last_event_ = now_ns;
  last_change_ = now_ns;
  display_interval_ = display_interval_ns > 0 ? display_interval_ns : kDefaultDisplayIntervalNs;
}

std::int64_t FramePacer::end_frame(std::int64_t now_ns, bool event_arrived, bool presented) {
  if (event_arrived) last_event_ = now_ns;
  if (event_arrived || presented) last_change_ = now_ns;
  if (now_ns - last_event_ <= kActiveWindowNs) deadline_ += display_interval_;
  else if (now_ns - last_change_ < kRestAfterNs) deadline_ += kIdleIntervalNs;
  else deadline_ += kRestIntervalNs;
  if (now_ns >= deadline_) {
    deadline_ = now_ns;
    return 0;
  }
  return deadline_ - now_ns;
}

std::int64_t display_interval_ns(double refresh_hz) {
  if (refresh_hz > 1.0) return static_cast<std::int64_t>(1e9 / refresh_hz);
  return FramePacer::kDefaultDisplayIntervalNs;
}

std::int64_t sleep_until_woken(const FrameClock& clock, std::int64_t ns, std::int64_t min_ns,
                               const std::function<bool()>& woken) {
  std::int64_t slept = 0;
  bool wake = false;
  while (slept < ns) {
    if (!wake) wake = woken();
    if (wake && slept >= min_ns) break;
    std::int64_t step = ns - slept;
    if (wake) {
      step = std::min(step, min_ns - slept);
      if (!clock.wait_ns) step = std::min(step, kWakeSliceNs);
      clock.sleep_ns(step);
      slept += step;
    } else if (clock.wait_ns) {
      slept += std::clamp<std::int64_t>(clock.wait_ns(step), 0, step);
    } else {
      step = std::min(step, kWakeSliceNs);
      clock.sleep_ns(step);
      slept += step;
    }
  }
  return slept;
}

void PreferenceSaver::mark_changed(std::int64_t now_ns) {
  dirty_ = true;
  changed_at_ = now_ns;
}

bool PreferenceSaver::save_if_due(std::int64_t now_ns, bool force, const core::UiPreferences& prefs,
                                  const SaveFn& save) {
  if (!force && !(dirty_ && now_ns - changed_at_ >= kDelayNs)) return false;
  dirty_ = false;
  if (!save) return false;
  save(prefs);
  return true;
}

}  // namespace korvel::ui
