#pragma once
// Bytes on their way to the descriptor of a terminal transport, written from
// several threads (typed input and pastes from the window, emulator replies
// and transfer bytes from the reader) in the order they were handed over,
// without the writer waiting for the other side to read: what the descriptor
// cannot take now is kept, and the transport's reader thread sends it as room
// comes (it polls for POLLOUT while has_pending() and calls flush).
//
// Ownership: the transport owns the descriptor and attaches it; this keeps
// only its number, between attach and detach.
//
// Threads: push, has_pending, sent and accepted on any thread; flush and
// wait_sent on the reader thread; attach and detach by the owner while the
// reader is not running (detach also at the reader's own end). Every write to
// the descriptor happens under one lock, so no two writes interleave.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace korvel::terminal {

class OutgoingBytes {
 public:
  // How the descriptor is written: write(2) on a non-blocking terminal or
  // port, or send(2) on a socket, never blocking and never raising SIGPIPE.
  enum class Mode { Write, Send };
  // The most bytes kept at once. A paste larger than what is still free is
  // refused whole rather than kept without bound.
  static constexpr std::size_t kDefaultLimit = 8u << 20;

  explicit OutgoingBytes(Mode mode, std::size_t limit = kDefaultLimit)
      : mode_(mode), limit_(limit) {}
  OutgoingBytes(const OutgoingBytes&) = delete;
  OutgoingBytes& operator=(const OutgoingBytes&) = delete;

  // Starts writing to `fd`, with nothing pending.
  void attach(int fd);
  // Drops what is still pending (the line is gone) and lets go of the
  // descriptor; pushes fail from then on. Safe repeatedly.
  void detach();

  // Sends what the descriptor takes now, behind anything still pending, and
  // keeps the rest. True: every byte was accepted, in order. False: nothing
  // was accepted — no descriptor, the line failed, or the bytes would take
  // the pending ones past the limit. `end`, when given, is set to accepted()
  // after these bytes; sent() reaches it once they have gone out.
  bool push(const std::uint8_t* data, std::size_t length, std::uint64_t* end = nullptr);
  // Sends what the descriptor takes now. False when the line failed: the
  // pending bytes are dropped and later pushes fail.
  bool flush();
  bool has_pending() const;
  // Bytes handed to the descriptor, and bytes accepted, since attach.
  std::uint64_t sent() const;
  std::uint64_t accepted() const;
  // Flushes as room comes until sent() reaches `mark`. False when the line
  // failed, when no byte went out for `stall` (time the program was stopped
  // not counted), or when `keep_going` (asked about every 100 ms) says no;
  // what is still pending stays pending.
  bool wait_sent(std::uint64_t mark, std::chrono::milliseconds stall,
                 const std::function<bool()>& keep_going);
  // On the reader: waits until what is pending has gone out, then sends these
  // bytes and waits until they have, as wait_sent does for each.
  bool push_and_wait_sent(const std::uint8_t* data, std::size_t length,
                          std::chrono::milliseconds stall, const std::function<bool()>& keep_going);

 private:
  // Under mutex_: writes from the front of the pending bytes.
  bool flush_locked();
  // Under mutex_: one non-blocking write; the count, 0 for no room now, -1
  // for a failed line.
  long write_some(const std::uint8_t* data, std::size_t length);
  void drop_locked();

  const Mode mode_;
  const std::size_t limit_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  bool failed_ = false;
  // The pending bytes are pending_[head_..]; the front is cut off when it
  // grows large, not on every write.
  std::vector<std::uint8_t> pending_;
  std::size_t head_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t accepted_ = 0;
};

}  // namespace korvel::terminal
