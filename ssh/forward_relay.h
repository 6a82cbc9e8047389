#pragma once
// Moving bytes both ways between a TCP socket and an SSH channel, for every
// kind of port forward. One loop per connection, on that connection's thread,
// over a non-blocking socket and a non-blocking session.
//
// A channel's session is either the relay's own (no lock) or shared by several
// relays (SshLink::lock set): then every libssh2 call is made under that lock,
// and a call that leaves one of its packets half-written to the socket finishes
// it before the lock is released. Otherwise another channel's next call would
// complete that packet as if it were its own, and libssh2 would report the
// other channel's data as sent while it was lost.

#include <libssh2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ssh/ssh_core.h"

namespace korvel::ssh {

using ByteVector = std::vector<std::uint8_t>;

inline constexpr std::size_t kRelayPendingCapBytes = 262144;  // per direction
inline constexpr int kRelayIdleWaitMs = 50;  // longest wait between running checks
inline constexpr int kRelaySharedIdleWaitMs = 2;  // ... on a shared session (see .cpp)

// The bytes of one direction on their way: read into the free room at the
// end, written from the front. Its storage is made once, and what is left
// moves to the start only when the room at the end runs short, so a pass
// neither clears nor shifts memory per read.
class RelayBuffer {
 public:
  RelayBuffer() : data_(kRelayPendingCapBytes) {}
  bool empty() const { return head_ == tail_; }
  std::size_t size() const { return tail_ - head_; }
  bool full() const { return size() >= data_.size(); }
  const std::uint8_t* front() const { return data_.data() + head_; }
  void consume(std::size_t n);
  // The free room at the end, made as large as it can be.
  std::uint8_t* room(std::size_t& len);
  void commit(std::size_t n) { tail_ += n; }

 private:
  ByteVector data_;
  std::size_t head_ = 0, tail_ = 0;
};

// Memory for the packets of relays' own sessions. Each data packet the server
// sends arrives in a fresh buffer of a little over 32 KiB, kept until the relay
// reads it: a burst fills the channel window with them and frees them all
// again, and the C heap hands those pages back to the system each time, only
// to fault them in again on the next burst, which costs more than the copy of
// the data itself. A pool keeps its thread's packet-sized buffers for reuse
// and lets them go when asked (the relay does when its connection has been
// idle for a while). Buffers of other sizes come from the C heap.
//
// Buffers are taken from the pool made current on the calling thread (Use),
// and return to the pool they came from, so a session served by a pool must be
// used and freed on that pool's thread and freed before the pool ends.
class PacketPool {
 public:
  PacketPool() = default;
  ~PacketPool();
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  // The session callbacks (ssh_open_session's `memory`).
  static const SshMemory& memory();

  // Makes `pool` the current one of this thread while alive.
  class Use {
   public:
    explicit Use(PacketPool& pool);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    PacketPool* previous_;
  };

  // Frees the buffers kept for reuse.
  void release_cached();
  std::size_t cached() const { return free_.size(); }
  // Buffers handed out by this pool and not yet returned.
  std::size_t outstanding() const { return outstanding_; }

  static constexpr std::size_t kBlockBytes = 40 * 1024;  // holds one full packet
  static constexpr std::size_t kSmallestPooledBytes = 8 * 1024;
  static constexpr std::size_t kMaxCached = 96;  // a 2 MiB window's worth and more

  // The callbacks themselves (also for tests).
  static void* allocate(std::size_t count);
  static void release(void* block);
  static void* reallocate(void* block, std::size_t count);

 private:
  std::vector<void*> free_;  // raw blocks, header included
  std::size_t outstanding_ = 0;
};

// Calls `call` (a libssh2 call returning its usual int/ssize_t) on `link`'s
// session: under link.lock when set, and then, should the call block with a
// packet of its own half-written, repeats it (lock still held) until that
// packet is out, the call answers something else, `cancel` says stop or 10 s
// have passed. Returns the call's last result.
long shared_session_call(const SshLink& link, const std::function<long()>& call,
                         const SshCancel& cancel);
// The same with the session's lock already held by the caller (link.lock is
// not taken).
long held_session_call(const SshLink& link, const std::function<long()>& call,
                       const SshCancel& cancel);

// Reads stream 0 of the channel into the buffer's free room until it would
// block, reads 0 bytes (then `at_eof` is libssh2_channel_eof) or the buffer
// is full. Another failure sets `err` to "direct-tcpip read failed". True
// when bytes arrived.
bool relay_read_channel(LIBSSH2_CHANNEL* channel, RelayBuffer& pending, bool& at_eof,
                        std::string& err, const SshLink& link, const SshCancel& cancel);

// Receives into the buffer's free room until recv would block, the buffer is
// full, or the peer ends its sending side (`at_eof`). A hard error sets
// `at_eof` and `err` ("read from local client failed: " and the socket error
// text). True when bytes arrived.
bool relay_read_socket(int s, RelayBuffer& pending, bool& at_eof, std::string& err);

// Sends from the front of `pending`, dropping what went out, until it is empty
// or send stops. A send of 0 bytes sets `closed`; a failure that is not
// transient sets `closed` and `err` ("write to local client failed: " and the
// socket error text). True when bytes went out.
bool relay_write_socket(int s, RelayBuffer& pending, bool& closed, std::string& err);

// Writes `pending` to stream 0 of the channel until it is empty or the channel
// would block; another failure sets `err` to "direct-tcpip write failed". True
// when bytes went out.
bool relay_write_channel(LIBSSH2_CHANNEL* channel, RelayBuffer& pending, std::string& err,
                         const SshLink& link, const SshCancel& cancel);

inline constexpr int kRelayIdleReleaseMs = 1000;  // idle time before `pool` lets go

// Relays between `client` (non-blocking) and `channel` on the non-blocking
// session of `link` while `running` is set. `pool`, when given, is the one
// serving the session: its cached buffers are freed once the connection has
// been idle for kRelayIdleReleaseMs. Each side's end of stream reaches
// the other after all the data before it: the client's as a channel EOF (asked
// again while libssh2 would block), the channel's as a shutdown of the
// client's sending direction; the other direction goes on until it ends too.
// Ends when both directions have ended, when the client can no longer be
// written to, when the server closed the channel or the session's connection
// died after the channel's end (once all that came before the end is out to
// the client), or on an error (returned, "" otherwise; it is not shown to
// anyone). Waits with poll on both sockets when a pass moved nothing. Closes
// nothing.
std::string relay_loop(int client, LIBSSH2_CHANNEL* channel, const SshLink& link,
                       const std::atomic<bool>& running, PacketPool* pool = nullptr);

}  // namespace korvel::ssh
