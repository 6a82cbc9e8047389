/*
 * Decides how long the UI loop sleeps between frames and what may cut that sleep short. FramePacer
 * turns recent activity into a deadline and a sleep length, and sleep_until_woken spends that
 * length while asking whether news has come. FrameWaiter supplies a blocking wait on the X
 * connection and an eventfd that other threads can signal. PreferenceSaver separately delays
 * writes until changes settle.
 */
#include "ui/shell/frame_pacing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include <SDL2/SDL.h>
// Xlib last: its macros clash with other names.
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

namespace korvel::ui {

// wait_ns is left empty here, so sleep_until_woken polls in slices unless the caller fills it in.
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

// From a start at 0 with the default interval, a frame ending at 5 ms moves the deadline to
// 16666667 and sleeps 11666667 ns. If the next ends at 20 ms, the deadline is 33333334 and the
// sleep 13333334.
std::int64_t FramePacer::end_frame(std::int64_t now_ns, bool event_arrived, bool presented) {
  if (event_arrived) last_event_ = now_ns;
  if (event_arrived || presented) last_change_ = now_ns;
  if (now_ns - last_event_ <= kActiveWindowNs) deadline_ += display_interval_;
  else if (now_ns - last_change_ < kRestAfterNs) deadline_ += kIdleIntervalNs;
  else deadline_ += kRestIntervalNs;
  // Dropping the missed time keeps a long stall from being followed by a burst of frames without
  // sleep.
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

// With ns 16 ms, min_ns 4 ms and 2 ms slices, news seen after 2 ms leads to 2 ms more sleep and a
// return of 4 ms.
std::int64_t sleep_until_woken(const FrameClock& clock, std::int64_t ns, std::int64_t min_ns,
                               const std::function<bool()>& woken) {
  std::int64_t slept = 0;
  bool wake = false;
  while (slept < ns) {
    // Once true, the answer is kept: a callback that takes the wake would say false if asked
    // again.
    if (!wake) wake = woken();
    if (wake && slept >= min_ns) break;
    std::int64_t step = ns - slept;
    if (wake) {
      step = std::min(step, min_ns - slept);
      if (!clock.wait_ns) step = std::min(step, kWakeSliceNs);
      clock.sleep_ns(step);
      slept += step;
    } else if (clock.wait_ns) {
      // wait_ns may return 0 at once for a queued event. `woken` must then report that event, or
      // the loop repeats without progress. The clamp keeps the count within the step.
      slept += std::clamp<std::int64_t>(clock.wait_ns(step), 0, step);
    } else {
      step = std::min(step, kWakeSliceNs);
      clock.sleep_ns(step);
      slept += step;
    }
  }
  return slept;
}

FrameWaiter::~FrameWaiter() { close(); }

bool FrameWaiter::open(SDL_Window* window) {
  close();
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11 &&
      info.info.x11.display)
    x_fd_ = XConnectionNumber(info.info.x11.display);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  pending_ = false;
  return x_fd_ >= 0 && wake_fd_ >= 0;
}

void FrameWaiter::close() {
  // The exchange takes the descriptor out first, so a repeated close finds -1 and does nothing.
  const int fd = wake_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  x_fd_ = -1;
}

void FrameWaiter::wake() {
  // Only the caller that raises pending_ writes; further wakes before the drain return here.
  if (pending_.exchange(true)) return;
  const int fd = wake_fd_.load();
  const std::uint64_t one = 1;
  // A failed write clears the flag so that a later wake can try again.
  if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) pending_ = false;
}

bool FrameWaiter::drain() {
  // Cleared before the read: a wake that lands in between writes again (at
  // worst one spurious wake) instead of being folded into the one read here.
  pending_ = false;
  const int fd = wake_fd_.load();
  std::uint64_t count = 0;
  // The eventfd is nonblocking, so with no wake the read fails at once. A successful read resets
  // the counter, taking all earlier writes together.
  return fd >= 0 && ::read(fd, &count, sizeof count) == sizeof count;
}

std::int64_t FrameWaiter::wait_ns(std::int64_t ns) {
  const auto start = std::chrono::steady_clock::now();
  // Xlib may already have read input off the socket, where poll would no longer see it, so the
  // queue is filled and checked first.
  SDL_PumpEvents();
  if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) || ns <= 0) return 0;
  // poll counts milliseconds, so the wait rounds up: 1.5 ms becomes 2 rather than 1, and a tiny
  // rest does not become 0. One call waits at most a second.
  const int ms = static_cast<int>(std::min<std::int64_t>((ns + 999999) / 1000000, 1000));
  // poll ignores negative descriptors, so either one may be absent. A wake is not read here and
  // stays for drain.
  pollfd fds[2] = {{x_fd_, POLLIN, 0}, {wake_fd_.load(), POLLIN, 0}};
  if (fds[0].fd >= 0 || fds[1].fd >= 0) {
    ::poll(fds, 2, ms);
  } else {
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  }
  const std::int64_t waited =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return std::min(waited, ns);
}

bool FrameWaiter::wait_wake_ns(std::int64_t ns) {
  const int fd = wake_fd_.load();
  if (fd < 0 || ns <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  // ppoll keeps nanosecond precision; 1500000000 splits into 1 s and 500000000 ns.
  const timespec limit{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  if (::ppoll(&p, 1, &limit, nullptr) <= 0) return false;
  return drain();
}

void PreferenceSaver::mark_changed(std::int64_t now_ns) {
  dirty_ = true;
  // Each change restarts the delay: changes at 0 and 200 ms are saved from 500 ms on.
  changed_at_ = now_ns;
}

bool PreferenceSaver::save_if_due(std::int64_t now_ns, bool force, const core::UiPreferences& prefs,
                                  const SaveFn& save) {
  // A forced call saves even when nothing is marked as changed.
  if (!force && !(dirty_ && now_ns - changed_at_ >= kDelayNs)) return false;
  dirty_ = false;
  if (!save) return false;
  save(prefs);
  return true;
}

}  // namespace korvel::ui
