#include "ssh/forward_relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/net_socket.h"
#include "ssh/tcp_connect.h"

namespace korvel::ssh {

long held_session_call(const SshLink& link, const std::function<long()>& call,
                       const SshCancel& cancel) {
  long rc = call();
  if (rc != LIBSSH2_ERROR_EAGAIN ||
      !(libssh2_session_block_directions(link.session) & LIBSSH2_SESSION_BLOCK_OUTBOUND))
    return rc;
  const SshLink held{link.session, link.socket, nullptr};
  int step_rc = 0;
  ssh_block_step(
      held,
      [&] {
        rc = call();
        // Blocked only on reading now: our packet is out, the others may go on.
        if (rc == LIBSSH2_ERROR_EAGAIN &&
            !(libssh2_session_block_directions(link.session) & LIBSSH2_SESSION_BLOCK_OUTBOUND))
          return 0;
        return rc == LIBSSH2_ERROR_EAGAIN ? LIBSSH2_ERROR_EAGAIN : 0;
      },
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kSshStepTimeoutMs), cancel,
      step_rc);
  return rc;
}

long shared_session_call(const SshLink& link, const std::function<long()>& call,
                         const SshCancel& cancel) {
  if (!link.lock) return call();
  std::lock_guard<std::mutex> hold(*link.lock);
  return held_session_call(link, call, cancel);
}

namespace {

// Each buffer starts with this header, which keeps the C heap's alignment:
// the pool it returns to (null: the C heap) and how many bytes it can hold.
struct alignas(16) BlockHeader {
  PacketPool* pool;
  std::size_t usable;
};
static_assert(sizeof(BlockHeader) == 16);

thread_local PacketPool* t_current_pool = nullptr;

BlockHeader* header_of(void* block) { return static_cast<BlockHeader*>(block) - 1; }

void* heap_block(std::size_t count) {
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + count));
  if (!h) return nullptr;
  h->pool = nullptr;
  h->usable = count;
  return h + 1;
}

}  // namespace

PacketPool::~PacketPool() { release_cached(); }

PacketPool::Use::Use(PacketPool& pool) : previous_(t_current_pool) { t_current_pool = &pool; }

PacketPool::Use::~Use() { t_current_pool = previous_; }

void PacketPool::release_cached() {
  for (void* raw : free_) std::free(raw);
  free_.clear();
  free_.shrink_to_fit();
}

void* PacketPool::allocate(std::size_t count) {
  PacketPool* pool = t_current_pool;
  if (!pool || count < kSmallestPooledBytes || count > kBlockBytes) return heap_block(count);
  void* raw = nullptr;
  if (!pool->free_.empty()) {
    raw = pool->free_.back();
    pool->free_.pop_back();
  } else {
    raw = std::malloc(sizeof(BlockHeader) + kBlockBytes);
    if (!raw) return nullptr;
  }
  auto* h = static_cast<BlockHeader*>(raw);
  h->pool = pool;
  h->usable = kBlockBytes;
  ++pool->outstanding_;
  return h + 1;
}

void PacketPool::release(void* block) {
  if (!block) return;
  BlockHeader* h = header_of(block);
  PacketPool* pool = h->pool;
  if (!pool) {
    std::free(h);
    return;
  }
  --pool->outstanding_;
  if (pool->free_.size() < kMaxCached) {
    pool->free_.push_back(h);
  } else {
    std::free(h);
  }
}

void* PacketPool::reallocate(void* block, std::size_t count) {
  if (!block) return allocate(count);
  BlockHeader* h = header_of(block);
  if (count <= h->usable && h->pool) return block;
  if (!h->pool) {
    auto* grown = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + count));
    if (!grown) return nullptr;
    grown->usable = count;
    return grown + 1;
  }
  void* moved = allocate(count);
  if (!moved) return nullptr;
  std::memcpy(moved, block, std::min(h->usable, count));
  release(block);
  return moved;
}

const SshMemory& PacketPool::memory() {
  static const SshMemory callbacks{
      [](std::size_t count, void**) { return allocate(count); },
      [](void* block, void**) { release(block); },
      [](void* block, std::size_t count, void**) { return reallocate(block, count); }};
  return callbacks;
}

void RelayBuffer::consume(std::size_t n) {
  head_ += n;
  if (head_ == tail_) head_ = tail_ = 0;
}

std::uint8_t* RelayBuffer::room(std::size_t& len) {
  // Move what is left to the start once the free room at the end is less
  // than what already went out: a move of at most half the buffer, seldom.
  if (head_ > 0 && data_.size() - tail_ < head_) {
    std::memmove(data_.data(), data_.data() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  len = data_.size() - tail_;
  return data_.data() + tail_;
}

namespace {

// Appends what `read` (into, room → bytes read, or 0/negative to stop) gives
// until it stops or the buffer is full. True when bytes arrived.
template <class Read>
bool fill_tail(RelayBuffer& pending, Read&& read) {
  bool moved = false;
  while (!pending.full()) {
    std::size_t len = 0;
    std::uint8_t* into = pending.room(len);
    const long n = read(into, len);
    if (n <= 0) break;
    pending.commit(static_cast<std::size_t>(n));
    moved = true;
  }
  return moved;
}

// Hands the front of `pending` to `write` (from, count → bytes taken, or
// 0/negative to stop) until it is empty or the write stops, and drops what was
// taken. True when bytes went out.
template <class Write>
bool drain_front(RelayBuffer& pending, Write&& write) {
  bool moved = false;
  while (!pending.empty()) {
    const long n = write(pending.front(), pending.size());
    if (n <= 0) break;
    pending.consume(static_cast<std::size_t>(n));
    moved = true;
  }
  return moved;
}

}  // namespace

bool relay_read_channel(LIBSSH2_CHANNEL* channel, RelayBuffer& pending, bool& at_eof,
                        std::string& err, const SshLink& link, const SshCancel& cancel) {
  return fill_tail(pending, [&](std::uint8_t* into, std::size_t room) {
    const long n = shared_session_call(
        link,
        [&] {
          return static_cast<long>(
              libssh2_channel_read_ex(channel, 0, reinterpret_cast<char*>(into), room));
        },
        cancel);
    if (n == 0) {
      at_eof =
          shared_session_call(
              link, [&] { return static_cast<long>(libssh2_channel_eof(channel)); }, cancel) == 1;
    } else if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
      err = "direct-tcpip read failed";
    }
    return n;
  });
}

bool relay_read_socket(int s, RelayBuffer& pending, bool& at_eof, std::string& err) {
  return fill_tail(pending, [&](std::uint8_t* into, std::size_t room) {
    const long n = static_cast<long>(::recv(s, into, room, 0));
    if (n == 0) {
      at_eof = true;
    } else if (n < 0 && !platform::is_transient_socket_error()) {
      at_eof = true;
      err = "read from local client failed: " + last_socket_error_text();
    }
    return n;
  });
}

bool relay_write_socket(int s, RelayBuffer& pending, bool& closed, std::string& err) {
  return drain_front(pending, [&](const std::uint8_t* from, std::size_t count) {
    const long n = static_cast<long>(::send(s, from, count, MSG_NOSIGNAL));
    if (n == 0) {
      closed = true;
    } else if (n < 0 && !platform::is_transient_socket_error()) {
      closed = true;
      err = "write to local client failed: " + last_socket_error_text();
    }
    return n;
  });
}

bool relay_write_channel(LIBSSH2_CHANNEL* channel, RelayBuffer& pending, std::string& err,
                         const SshLink& link, const SshCancel& cancel) {
  return drain_front(pending, [&](const std::uint8_t* from, std::size_t count) {
    const long n = shared_session_call(
        link,
        [&] {
          return static_cast<long>(
              libssh2_channel_write_ex(channel, 0, reinterpret_cast<const char*>(from), count));
        },
        cancel);
    if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) err = "direct-tcpip write failed";
    return n;
  });
}

std::string relay_loop(int client, LIBSSH2_CHANNEL* channel, const SshLink& link,
                       const std::atomic<bool>& running, PacketPool* pool) {
  const SshCancel stopping = [&running] { return !running.load(); };
  RelayBuffer to_socket, to_channel;
  bool channel_eof = false, socket_eof = false, socket_closed = false;
  bool eof_sent = false, socket_write_shut = false;
  // The server closed the channel after its end (its target went away), or
  // the connection under the session died: what is still due to the client
  // goes out, nothing goes the other way any more. A closed channel takes no
  // more data and opens no more window, so a client still sending would
  // otherwise fill our buffer and wait on it, with its connection, this
  // thread and the session kept, for good.
  bool channel_gone = false;
  std::string err;
  auto idle_since = std::chrono::steady_clock::now();
  while (running.load()) {
    bool moved = false;
    if (!channel_eof && !to_socket.full())
      moved |= relay_read_channel(channel, to_socket, channel_eof, err, link, stopping);
    if (!to_socket.empty()) moved |= relay_write_socket(client, to_socket, socket_closed, err);
    if (!channel_gone && !socket_eof && !to_channel.full())
      moved |= relay_read_socket(client, to_channel, socket_eof, err);
    if (!channel_gone && !to_channel.empty())
      moved |= relay_write_channel(channel, to_channel, err, link, stopping);
    if (!channel_gone && socket_eof && to_channel.empty() && !eof_sent) {
      // Repeated in later passes while the session would block, so that a
      // client that half-closes always gets its EOF through.
      const long rc = shared_session_call(
          link, [&] { return static_cast<long>(libssh2_channel_send_eof(channel)); }, stopping);
      if (rc != LIBSSH2_ERROR_EAGAIN) {
        eof_sent = true;
        moved = true;
      }
    }
    if (channel_eof && !channel_gone && !eof_sent) {
      // Only a server that is done with both directions closes the channel;
      // after its end alone the client may still send (a half-close).
      const long rc = shared_session_call(
          link, [&] { return static_cast<long>(libssh2_channel_wait_closed(channel)); }, stopping);
      if (rc != LIBSSH2_ERROR_EAGAIN) {
        channel_gone = true;
        moved = true;
      }
    }
    if (channel_eof && to_socket.empty() && !socket_write_shut) {
      // The other half-close: the socket side sees the end after all the
      // data, and may still send (a remote forward's client is the channel).
      ::shutdown(client, SHUT_WR);
      socket_write_shut = true;
      moved = true;
    }
    if (!moved && !to_channel.empty() && !channel_eof && !to_socket.full() && err.empty()) {
      // A channel write that found the server's window closed still drained
      // the session's socket into libssh2's queues, our own channel's data
      // included; that data is where no poll sees it, so take it now rather
      // than sleep on an empty socket.
      moved |= relay_read_channel(channel, to_socket, channel_eof, err, link, stopping);
    }
    if ((socket_write_shut && (eof_sent || channel_gone)) || socket_closed || !err.empty()) break;
    if (moved) {
      idle_since = std::chrono::steady_clock::now();
      continue;
    }
    if (pool && pool->cached() > 0 &&
        std::chrono::steady_clock::now() - idle_since >=
            std::chrono::milliseconds(kRelayIdleReleaseMs))
      pool->release_cached();

    // Nothing moved: wait for either side. On a shared session another relay
    // may read our channel's data off the socket into libssh2's queue, which
    // no poll would see, so that wait stays as short as a plain pause.
    pollfd fds[2] = {{client, 0, 0}, {link.socket, 0, 0}};
    if (!channel_gone && !socket_eof && !to_channel.full()) fds[0].events |= POLLIN;
    if (!to_socket.empty()) fds[0].events |= POLLOUT;
    // The session is waited on only when a pass will read it. While the
    // client is too slow to take the channel's data, what the server sends
    // meanwhile stays unread on the socket and would end every wait at once.
    if (!channel_gone && (!to_socket.full() || !to_channel.empty() || channel_eof))
      fds[1].events |= POLLIN;
    const int dirs = link.lock ? 0 : libssh2_session_block_directions(link.session);
    if (!channel_gone && (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND)) fds[1].events |= POLLOUT;
    // A socket we want nothing from is left out: its hang-up would wake
    // every wait.
    for (pollfd& p : fds)
      if (p.events == 0) p.fd = -1;
    const int ready = ::poll(fds, 2, link.lock ? kRelaySharedIdleWaitMs : kRelayIdleWaitMs);
    if (ready > 0 && channel_eof && !channel_gone && !link.lock &&
        (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      // Past the channel's end no pass reads the session, so whatever still
      // arrives there, or the end of a connection that died, would wake every
      // wait from now on: libssh2 takes it in here. The server sends no data
      // after the end, so the scratch room holds nothing of the stream.
      char scratch[256];
      const long n = libssh2_channel_read_ex(channel, 0, scratch, sizeof scratch);
      if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) channel_gone = true;
    }
  }
  return err;
}

}  // namespace korvel::ssh
