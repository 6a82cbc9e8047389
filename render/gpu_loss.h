#pragma once
// Noticing a lost GPU device and pacing its rebuild, once per frame.
//
// The device counts as lost when it reports a reset (gpu_device_removed_reason),
// when a present failed (`mark_lost`), or when the simulated loss is due:
// KORVEL_SIMULATE_DEVICE_LOST set to an integer of 1 or more simulates one loss
// that many seconds after the watch was made (its reason reads 0). A due rebuild
// logs "[ui-shell-window] GL device lost (reason 0x%08lx); rebuilding\n" to
// standard error and runs the caller's rebuild (which tears down and recreates
// the device, the surfaces and the renderers, in the caller's order); a failed
// rebuild is tried again no sooner than one second later.
//
// Threads: UI thread only. Times are the caller's millisecond tick count
// (SDL_GetTicks64 in the window), so tests drive it without sleeping.

#include "render/gpu_device.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace korvel::render {

// Seconds of KORVEL_SIMULATE_DEVICE_LOST when it holds an integer of 1 or more.
std::optional<std::uint64_t> simulated_device_loss_seconds();

class GpuLossWatch {
 public:
  // Schedules the simulated loss (if any) relative to `start_ms`.
  explicit GpuLossWatch(std::uint64_t start_ms);

  // A present failed: the device is lost.
  void mark_lost() { lost_ = true; }
  bool lost() const { return lost_; }

  // The frame's check. Returns true when the device can be drawn with this frame:
  // it was not lost, or it was and `rebuild` succeeded now. False while it stays lost.
  bool check(const GpuDevice& device, std::uint64_t now_ms, const std::function<bool()>& rebuild);

 private:
  bool lost_ = false;
  std::optional<std::uint64_t> simulated_at_ms_;
  std::uint64_t rebuild_not_before_ms_ = 0;
};

}  // namespace korvel::render
