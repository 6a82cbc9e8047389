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
    head_ = 0;
  }
  changed_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool QueuedInput::push_locked(const std::uint8_t* data, std::size_t length) {
  if (!open_) return false;
  if (length == 0) return true;
  if (!data || length > limit_ || waiting_bytes() + in_flight_ > limit_ - length) return false;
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
    changed_.wait(lock, [&] { return stopping_ || waiting_bytes() > 0; });
    if (stopping_) return;
    const std::size_t n = std::min(waiting_bytes(), kBatch);
    const auto first = waiting_.begin() + static_cast<long>(head_);
    std::vector<std::uint8_t> batch(first, first + static_cast<long>(n));
    head_ += n;
    if (head_ == waiting_.size()) {
      waiting_.clear();
      head_ = 0;
    } else if (head_ > waiting_.size() / 2) {
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<long>(head_));
      head_ = 0;
    }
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
      head_ = 0;
    }
    changed_.notify_all();
  }
}

}  // namespace korvel::terminal
