/*
 * Keeps one callback in an atomic; release and acquire ordering shows callers what was written
 * before it was installed.
 */
#include "platform/frame_wake.h"

#include <atomic>

namespace korvel::platform {

namespace {
std::atomic<FrameWakeFn> g_wake{nullptr};
}  // namespace

void set_frame_wake(FrameWakeFn fn) { g_wake.store(fn, std::memory_order_release); }

void frame_wake() {
  if (const FrameWakeFn fn = g_wake.load(std::memory_order_acquire)) fn();
}

}  // namespace korvel::platform
