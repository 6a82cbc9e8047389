/*
 * Latches a device loss, real or simulated, and runs the caller's rebuild at a limited pace until
 * it succeeds.
 */
#include "render/gpu_loss.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace korvel::render {

std::optional<std::uint64_t> simulated_device_loss_seconds() {
  const char* v = std::getenv("KORVEL_SIMULATE_DEVICE_LOST");
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v, &end, 10);
  // errno catches overflow, and the end test turns down trailing text such as 5s.
  if (errno != 0 || *end != '\0' || n < 1) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

GpuLossWatch::GpuLossWatch(std::uint64_t start_ms) {
  if (auto s = simulated_device_loss_seconds()) simulated_at_ms_ = start_ms + *s * 1000;
}

bool GpuLossWatch::check(const GpuDevice& device, std::uint64_t now_ms,
                         const std::function<bool()>& rebuild) {
  if (!lost_ && gpu_device_removed_reason(device) != 0) lost_ = true;
  if (simulated_at_ms_ && now_ms >= *simulated_at_ms_) {
    // Dropped once due, so a simulated loss fires once.
    simulated_at_ms_.reset();
    lost_ = true;
  }
  if (!lost_) return true;
  if (now_ms < rebuild_not_before_ms_) return false;
  std::fprintf(stderr, "[ui-shell-window] GL device lost (reason 0x%08lx); rebuilding\n",
               static_cast<unsigned long>(gpu_device_removed_reason(device)));
  if (rebuild && rebuild()) {
    lost_ = false;
    return true;
  }
  // A rebuild failing at 5000 is not tried again before 6000, and check returns false meanwhile.
  rebuild_not_before_ms_ = now_ms + 1000;
  return false;
}

}  // namespace korvel::render
