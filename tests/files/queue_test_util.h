#pragma once
// Waiting on a transfer queue in tests: a poll with a generous limit (it only
// keeps a broken test from hanging; nothing is timed) and a job's copy by id.

#include <chrono>
#include <functional>
#include <thread>

#include "files/transfer_queue.h"

namespace qmtest {

inline bool wait_until(const std::function<bool()>& pred, int limit_ms = 120000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The job's copy; a default one (id 0) when the queue has no such job.
inline korvel::files::TransferJobView job_of(korvel::files::TransferQueue& q, std::uint64_t id) {
  for (const auto& j : q.snapshot())
    if (j.id == id) return j;
  return {};
}

}  // namespace qmtest
