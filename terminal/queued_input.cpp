#include "terminal/queued_input.h"

#include <algorithm>

namespace korvel::terminal {

namespace {
// The most handed to one sink call: a write that waits for room is limited
// in time as a whole, and a large paste into a slow but reading program
// should not run into that limit only because it was handed over at once.
constexpr std::size_t kBatch = 256 * 1024;
}  // namespace

void QueuedInput::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  open_ = true;
  thread_ = std::thread([this] { run(); });
}

void QueuedInput::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    stopping_ = true;
    waiting_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool QueuedInput::push_locked(const std::uint8_t* data, std::size_t length) {
  if (!open_) return false;
  if (length == 0) return true;
  if (!data || length > limit_ || waiting_.size() + in_flight_ > limit_ - length) return false;
  waiting_.insert(waiting_.end(), data, data + length);
  accepted_ += length;
  return true;
}

bool QueuedInput::push(const std::uint8_t* data, std::size_t length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!push_locked(data, length)) return false;
  }
  changed_.notify_all();
  return true;
}

bool QueuedInput::push_and_wait_sent(const std::uint8_t* data, std::size_t length) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!push_locked(data, length)) return false;
  const std::uint64_t end = accepted_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return sent_ >= end || !open_; });
  return sent_ >= end;
}

void QueuedInput::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    const std::size_t n = std::min(waiting_.size(), kBatch);
    std::vector<std::uint8_t> batch(waiting_.begin(), waiting_.begin() + static_cast<long>(n));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<long>(n));
    in_flight_ = n;
    lock.unlock();
    const bool ok = sink_(batch.data(), batch.size());
    lock.lock();
    in_flight_ = 0;
    if (ok) {
      sent_ += n;
    } else {
      open_ = false;
      waiting_.clear();
    }
    changed_.notify_all();
  }
}

}  // namespace korvel::terminal
