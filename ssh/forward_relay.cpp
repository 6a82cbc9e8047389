#include "ssh/forward_relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
                       const std::atomic<bool>& running) {
  const SshCancel stopping = [&running] { return !running.load(); };
  RelayBuffer to_socket, to_channel;
  bool channel_eof = false, socket_eof = false, socket_closed = false;
  bool eof_sent = false, socket_write_shut = false;
  std::string err;
  while (running.load()) {
    bool moved = false;
    if (!channel_eof && !to_socket.full())
      moved |= relay_read_channel(channel, to_socket, channel_eof, err, link, stopping);
    if (!to_socket.empty()) moved |= relay_write_socket(client, to_socket, socket_closed, err);
    if (!socket_eof && !to_channel.full())
      moved |= relay_read_socket(client, to_channel, socket_eof, err);
    if (!to_channel.empty()) moved |= relay_write_channel(channel, to_channel, err, link, stopping);
    if (socket_eof && to_channel.empty() && !eof_sent) {
      // Repeated in later passes while the session would block, so that a
      // client that half-closes always gets its EOF through.
      const long rc = shared_session_call(
          link, [&] { return static_cast<long>(libssh2_channel_send_eof(channel)); }, stopping);
      if (rc != LIBSSH2_ERROR_EAGAIN) {
        eof_sent = true;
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
    if ((socket_write_shut && eof_sent) || socket_closed || !err.empty()) break;
    if (moved) continue;

    // Nothing moved: wait for either side. On a shared session another relay
    // may read our channel's data off the socket into libssh2's queue, which
    // no poll would see, so that wait stays as short as a plain pause.
    pollfd fds[2] = {{client, 0, 0}, {link.socket, POLLIN, 0}};
    if (!socket_eof && !to_channel.full()) fds[0].events |= POLLIN;
    if (!to_socket.empty()) fds[0].events |= POLLOUT;
    // A socket we want nothing from is left out: its hang-up would wake
    // every wait.
    if (fds[0].events == 0) fds[0].fd = -1;
    const int dirs = link.lock ? 0 : libssh2_session_block_directions(link.session);
    if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) fds[1].events |= POLLOUT;
    ::poll(fds, 2, link.lock ? kRelaySharedIdleWaitMs : kRelayIdleWaitMs);
  }
  return err;
}

}  // namespace korvel::ssh
