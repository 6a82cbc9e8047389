#include "ssh/ssh_shell.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "ssh/known_hosts.h"
#include "ssh/ssh_auth.h"
#include "ssh/ssh_core.h"
#include "ssh/tcp_connect.h"

namespace korvel::ssh {

using core::SshConfig;

std::mutex libssh2_shell_mutex;

namespace {

using Clock = std::chrono::steady_clock;

constexpr SshShellState kIdle = SshShellState::Idle;
constexpr SshShellState kConnecting = SshShellState::Connecting;
constexpr SshShellState kConnected = SshShellState::Connected;
constexpr SshShellState kClosing = SshShellState::Closing;

constexpr unsigned kChannelWindow = 2097152;
constexpr unsigned kChannelPacket = 32768;
constexpr size_t kReadChunk = 32768;
constexpr int kReaderIdleMs = 10;
// The longest a quiet reader sleeps without being woken. Everything that gives
// it work wakes it at once; this only bounds what a missed wake could cost.
constexpr int kReaderIdleCapMs = 250;
// How often a quiet channel is reported while quiet ticks are on.
constexpr auto kQuietTick = std::chrono::milliseconds(200);
constexpr auto kWriteStallLimit = std::chrono::seconds(5);
constexpr auto kWriteTotalLimit = std::chrono::seconds(30);

const char* const kWriteFailedText =
    "input write failed; remote may have received part of the input";
const char* const kWriteTimedOutText =
    "input write timed out; remote may have received part of the input";

}  // namespace

SshShellClient::SshShellClient() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SshShellClient::~SshShellClient() {
  state_.store(kClosing);
  {
    std::lock_guard<std::mutex> lock(connect_mutex_);
    teardown();
    state_.store(kIdle);
  }
  on_closed = nullptr;
  on_data = nullptr;
  cipher_.clear();
}

SshLink SshShellClient::shared_link() const { return connection_.link(&libssh2_shell_mutex); }

void SshShellClient::set_idle_unless_closing() {
  SshShellState cur = state_.load();
  while (cur != kClosing && !state_.compare_exchange_weak(cur, kIdle)) {}
  wake_reader();
}

void SshShellClient::wake_reader() {
  const std::uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
}

void SshShellClient::set_quiet_ticks(bool on) {
  if (!quiet_ticks_.exchange(on) && on) wake_reader();
}

void SshShellClient::wait_idle(const SshLink& link, int ms) {
  if (!wake_) {
    // Without a wake descriptor nobody can shorten the wait: keep it short.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, kReaderIdleMs)));
    return;
  }
  const int dirs = [&] {
    std::lock_guard<std::mutex> lock(libssh2_shell_mutex);
    return libssh2_session_block_directions(link.session);
  }();
  short events = POLLIN;
  if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
  pollfd p[2] = {{link.socket, events, 0}, {wake_.get(), POLLIN, 0}};
  if (::poll(p, 2, ms) > 0 && p[1].revents != 0) {
    std::uint64_t count = 0;
    (void)!::read(wake_.get(), &count, sizeof count);
  }
}

bool SshShellClient::connect(const SshConfig& config, std::string& error) {
  std::lock_guard<std::mutex> lock(connect_mutex_);
  teardown();
  SshShellState expected = kIdle;
  if (!state_.compare_exchange_strong(expected, kConnecting)) {
    error = "SSH connect canceled";
    return false;
  }
  const SshCancel cancel = [this] { return state_.load() == kClosing; };
  keepalive_interval_ = config.keepalive_seconds;

  auto fail = [&]() {
    teardown();
    return false;
  };
  // The fields are set only once the session is authenticated; a close from
  // another thread cancels through `cancel` and waits for connect_mutex_.
  if (!connection_.open(config, error, cancel)) return fail();
  std::string step_error;
  LIBSSH2_SESSION* s = connection_.session();
  const SshLink link = connection_.link();
  libssh2_session_set_blocking(s, 0);
  if (keepalive_interval_ > 0)
    libssh2_keepalive_config(s, 1, static_cast<unsigned>(keepalive_interval_));
  // The library sends keep-alives but never counts the unanswered ones: on a
  // link that went silent the session would look connected, and typed input
  // would vanish, for as long as the kernel retransmits. The kernel ends it
  // after a few silent intervals instead, and the reader reports the loss.
  watch_for_silent_drop(connection_.socket(), keepalive_interval_);

  auto open_step = [this, s]() -> int {
    static const char kType[] = "session";
    channel_.reset(libssh2_channel_open_ex(s, kType, sizeof kType - 1, kChannelWindow,
                                           kChannelPacket, nullptr, 0));
    if (channel_) return 0;
    int rc = libssh2_session_last_errno(s);
    return rc != 0 ? rc : LIBSSH2_ERROR_CHANNEL_FAILURE;
  };
  if (!ssh_run_step(link, open_step, kSshStepTimeoutMs, step_error, cancel)) {
    error = "Failed to open channel: " + step_error;
    return fail();
  }
  LIBSSH2_CHANNEL* ch = channel_.get();
  const std::string term = config.terminal_type;
  const int cols = config.cols, rows = config.rows;
  // One terminal mode: IUTF8 on (opcode 42, a 32-bit value of 1), then the
  // end mark. The terminal speaks UTF-8 only, so the server's line editing
  // must erase whole characters: without it a Backspace in a cooked-mode read
  // took one byte of a multi-byte character and left the rest in the line.
  static constexpr char kModes[] = {42, 0, 0, 0, 1, 0};
  auto pty_step = [ch, &term, cols, rows]() {
    return libssh2_channel_request_pty_ex(ch, term.data(), static_cast<unsigned>(term.size()),
                                          kModes, sizeof kModes, cols, rows, 0, 0);
  };
  if (!ssh_run_step(link, pty_step, kSshStepTimeoutMs, step_error, cancel)) {
    error = "PTY request failed: " + step_error;
    return fail();
  }
  auto shell_step = [ch]() { return libssh2_channel_process_startup(ch, "shell", 5, nullptr, 0); };
  if (!ssh_run_step(link, shell_step, kSshStepTimeoutMs, step_error, cancel)) {
    error = "Shell request failed: " + step_error;
    return fail();
  }

  libssh2_session_set_blocking(s, 0);
  const char* cipher = libssh2_session_methods(s, LIBSSH2_METHOD_CRYPT_CS);
  cipher_ = cipher ? cipher : "";
  bytes_received_.store(0);
  bytes_sent_.store(0);
  write_failure_.store(SshWriteFailure::None);
  connection_number_.fetch_add(1);
  expected = kConnecting;
  if (!state_.compare_exchange_strong(expected, kConnected)) {
    error = "SSH connect canceled";
    return fail();
  }
  reader_ = std::thread([this] { reader_loop(); });
  return true;
}

void SshShellClient::reader_loop() {
  std::string reason = "channel closed";
  auto last_keepalive = Clock::now();
  std::vector<char> buf(kReadChunk);
  LIBSSH2_SESSION* const session = connection_.session();
  LIBSSH2_CHANNEL* const channel = channel_.get();
  const SshLink link = shared_link();
  auto locked = [](auto&& call) {
    std::lock_guard<std::mutex> lock(libssh2_shell_mutex);
    return call();
  };
  auto last_heard = Clock::now();
  // Until the next pass that has something to do on its own.
  auto idle_wait_ms = [&](Clock::time_point keepalive_at, Clock::time_point heard_at) {
    auto until = [](Clock::time_point due) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
      return static_cast<int>(std::clamp<long long>(left, 1, kReaderIdleCapMs));
    };
    int ms = kReaderIdleCapMs;
    if (keepalive_interval_ > 0)
      ms = std::min(ms, until(keepalive_at + std::chrono::seconds(keepalive_interval_)));
    if (quiet_ticks_.load()) ms = std::min(ms, until(heard_at + kQuietTick));
    return ms;
  };
  while (state_.load() == kConnected) {
    if (quiet_ticks_.load() && Clock::now() - last_heard >= kQuietTick) {
      last_heard = Clock::now();
      if (on_data) on_data(nullptr, 0);  // a quiet channel
    }
    if (keepalive_interval_ > 0 &&
        Clock::now() - last_keepalive >= std::chrono::seconds(keepalive_interval_)) {
      int next = 0;
      locked([&] { return libssh2_keepalive_send(session, &next); });
      last_keepalive = Clock::now();
    }
    int pending = pending_size_.load();
    if (pending != 0) {
      const int rc = locked([&] {
        return libssh2_channel_request_pty_size_ex(channel, pending & 0xffff,
                                                   (pending >> 16) & 0xffff, 0, 0);
      });
      // A request that would block is sent again on the next pass.
      if (rc != LIBSSH2_ERROR_EAGAIN) pending_size_.compare_exchange_strong(pending, 0);
    }
    const ssize_t n =
        locked([&] { return libssh2_channel_read_ex(channel, 0, buf.data(), buf.size()); });
    if (n > 0) {
      last_heard = Clock::now();
      bytes_received_.fetch_add(static_cast<uint64_t>(n));
      if (on_data) on_data(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
      reason = "read error: " + locked([&] { return ssh_session_error_text(session); });
      break;
    }
    if (n == 0 && locked([&] { return libssh2_channel_eof(channel); })) {
      reason = "remote closed connection";
      break;
    }
    // Nothing to read: sleep until the socket has something, a writer or a
    // close wakes the reader, or the next keep-alive or quiet tick is due, so
    // that an idle tab costs nothing while output and echo are still handed
    // on as soon as they arrive.
    if (state_.load() != kConnected) break;
    wait_idle(link, idle_wait_ms(last_keepalive, last_heard));
  }
  set_idle_unless_closing();
  const SshWriteFailure wf = write_failure_.load();
  if (wf == SshWriteFailure::Failed) reason = kWriteFailedText;
  if (wf == SshWriteFailure::TimedOut) reason = kWriteTimedOutText;
  if (on_closed) on_closed(reason);
}

bool SshShellClient::write_input(const uint8_t* data, size_t len) {
  if (state_.load() != kConnected || (!data && len != 0)) return false;
  const uint64_t number = connection_number_.load();
  std::lock_guard<std::mutex> io(io_mutex_);
  if (state_.load() != kConnected || connection_number_.load() != number || !channel_) return false;
  if (len == 0) return true;
  LIBSSH2_CHANNEL* const channel = channel_.get();
  const SshLink link = shared_link();
  const SshCancel closing = [this] { return state_.load() != kConnected; };
  auto give_up = Clock::now() + kWriteTotalLimit;
  size_t written = 0;
  while (written < len) {
    // Each call may wait up to 5 s for progress, all of them 30 s together;
    // the time the program was stopped in a call counts in neither.
    ssize_t n = 0;
    int rc = 0;
    Clock::duration stopped{};
    const SshStepEnd end = ssh_block_step(
        link,
        [&] {
          n = libssh2_channel_write_ex(channel, 0, reinterpret_cast<const char*>(data + written),
                                       len - written);
          // Nothing taken (a full window) is waited out like a write that would block.
          return n > 0 ? 0 : n == 0 ? LIBSSH2_ERROR_EAGAIN : static_cast<int>(n);
        },
        std::min(Clock::now() + kWriteStallLimit, give_up), closing, rc, &stopped);
    give_up += stopped;
    if (end == SshStepEnd::Cancelled) break;
    if (end != SshStepEnd::Returned) {
      write_failure_.store(SshWriteFailure::TimedOut);
      set_idle_unless_closing();
      break;
    }
    if (rc != 0) {
      write_failure_.store(SshWriteFailure::Failed);
      set_idle_unless_closing();
      break;
    }
    written += static_cast<size_t>(n);
    bytes_sent_.fetch_add(static_cast<uint64_t>(n));
  }
  // A write may have taken in packets of the channel too, which then wait
  // inside the session while the socket is quiet.
  wake_reader();
  if (written >= len) return true;
  discard_failed_write(data + written, len - written);
  return false;
}

void SshShellClient::discard_failed_write(const uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> lock(libssh2_shell_mutex);
  if (!connection_.is_open()) return;
  ssh_detach_io(connection_.session());
  if (!channel_ || len == 0) return;
  LIBSSH2_CHANNEL* const channel = channel_.get();
  ssh_drain_step([&] {
    const ssize_t n =
        libssh2_channel_write_ex(channel, 0, reinterpret_cast<const char*>(data), len);
    return n < 0 ? static_cast<int>(n) : 0;
  });
}

void SshShellClient::request_resize(int rows, int cols) {
  if (state_.load() != kConnected) return;
  if (rows < 1 || rows > 65535 || cols < 1 || cols > 65535) return;
  // cols in the low 16 bits, rows in the high 16 bits (wraps into the sign bit
  // for rows above 32767, which the reader masks off again).
  const uint32_t packed = static_cast<uint32_t>(cols) | (static_cast<uint32_t>(rows) << 16);
  pending_size_.store(static_cast<int32_t>(packed));
  wake_reader();
}

void SshShellClient::close() {
  state_.store(kClosing);
  std::lock_guard<std::mutex> lock(connect_mutex_);
  teardown();
  state_.store(kIdle);
}

void SshShellClient::teardown() {
  set_idle_unless_closing();
  if (reader_.joinable()) reader_.join();
  std::lock_guard<std::mutex> io(io_mutex_);
  std::lock_guard<std::mutex> lock(libssh2_shell_mutex);
  pending_size_.store(0);
  // Detached first, so that none of the close messages waits on the peer.
  ssh_detach_io(connection_.session());
  channel_.reset();
  connection_.close();
}

}  // namespace korvel::ssh
