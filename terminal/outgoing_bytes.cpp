// Pending output of a terminal transport: non-blocking writes in order.

#include "terminal/outgoing_bytes.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "platform/stopped_time.h"

namespace korvel::terminal {

namespace {

// A buffer that held a large paste is let go once empty, so that an idle
// tab does not keep megabytes for good.
constexpr std::size_t kKeptCapacity = 256 * 1024;
// How far the sent front may grow before it is cut off.
constexpr std::size_t kCompactAfter = 64 * 1024;

}  // namespace

void OutgoingBytes::attach(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_locked();
  fd_ = fd;
  failed_ = false;
  sent_ = 0;
  accepted_ = 0;
}

void OutgoingBytes::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_locked();
  fd_ = -1;
}

void OutgoingBytes::drop_locked() {
  pending_.clear();
  if (pending_.capacity() > kKeptCapacity) pending_.shrink_to_fit();
  head_ = 0;
}

long OutgoingBytes::write_some(const std::uint8_t* data, std::size_t length) {
  for (;;) {
    const ssize_t n = mode_ == Mode::Send ? ::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT)
                                          : ::write(fd_, data, length);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;  // 0 from a write that was given bytes, or a real error
  }
}

bool OutgoingBytes::flush_locked() {
  if (failed_ || fd_ < 0) return false;
  while (head_ < pending_.size()) {
    const long n = write_some(pending_.data() + head_, pending_.size() - head_);
    if (n < 0) {
      // The line is gone: nothing pending can reach it any more, and the
      // reader learns of the end from its own read.
      failed_ = true;
      drop_locked();
      return false;
    }
    if (n == 0) break;
    head_ += static_cast<std::size_t>(n);
    sent_ += static_cast<std::uint64_t>(n);
  }
  if (head_ == pending_.size()) {
    drop_locked();
  } else if (head_ >= kCompactAfter && head_ * 2 >= pending_.size()) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return true;
}

bool OutgoingBytes::push(const std::uint8_t* data, std::size_t length, std::uint64_t* end) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_ || fd_ < 0) return false;
  if (length == 0) {
    if (end) *end = accepted_;
    return true;
  }
  if (!data) return false;
  // Checked before anything goes out, so that a refused write sent nothing.
  const std::size_t waiting = pending_.size() - head_;
  if (length > limit_ || waiting > limit_ - length) return false;
  std::size_t done = 0;
  if (waiting == 0) {
    while (done < length) {
      const long n = write_some(data + done, length - done);
      if (n < 0) {
        failed_ = true;
        // What went out is sent; the caller learns the rest did not.
        sent_ += done;
        accepted_ += done;
        return false;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    sent_ += done;
  }
  pending_.insert(pending_.end(), data + done, data + length);
  accepted_ += length;
  if (end) *end = accepted_;
  return true;
}

bool OutgoingBytes::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  return flush_locked();
}

bool OutgoingBytes::has_pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return head_ < pending_.size();
}

std::uint64_t OutgoingBytes::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

std::uint64_t OutgoingBytes::accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

bool OutgoingBytes::wait_sent(std::uint64_t mark, std::chrono::milliseconds stall,
                              const std::function<bool()>& keep_going) {
  // Counted in time the program ran: a stopped program's sleep is not the
  // other side's.
  platform::StallLimit limit(stall);
  std::uint64_t seen = 0;
  for (;;) {
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!flush_locked()) return false;
      if (sent_ >= mark) return true;
      if (sent_ != seen) {
        seen = sent_;
        limit.progress();
      }
      fd = fd_;
    }
    if (keep_going && !keep_going()) return false;
    if (limit.passed()) return false;  // the other side stopped reading
    // The descriptor stays attached while the reader runs, and only the
    // reader waits here.
    pollfd p{fd, POLLOUT, 0};
    const auto wait = limit.wait_slice(std::chrono::milliseconds(100));
    if (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) return false;
  }
}

bool OutgoingBytes::push_and_wait_sent(const std::uint8_t* data, std::size_t length,
                                       std::chrono::milliseconds stall,
                                       const std::function<bool()>& keep_going) {
  if (!wait_sent(accepted(), stall, keep_going)) return false;
  std::uint64_t end = 0;
  if (!push(data, length, &end)) return false;
  return wait_sent(end, stall, keep_going);
}

}  // namespace korvel::terminal
