#include "ssh/ssh_shell.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "ssh/known_hosts.h"
#include "ssh/ssh_auth.h"
#include "ssh/ssh_core.h"

namespace korvel {

std::mutex libssh2_shell_mutex;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdle = static_cast<int>(SshShellState::Idle);
constexpr int kConnecting = static_cast<int>(SshShellState::Connecting);
constexpr int kConnected = static_cast<int>(SshShellState::Connected);
constexpr int kClosing = static_cast<int>(SshShellState::Closing);

constexpr unsigned kChannelWindow = 2097152;
constexpr unsigned kChannelPacket = 32768;
constexpr size_t kReadChunk = 32768;
constexpr int kReaderIdleMs = 10;
constexpr auto kWriteStallLimit = std::chrono::seconds(5);
constexpr auto kWriteTotalLimit = std::chrono::seconds(30);

const char* const kWriteFailedText = "input write failed; remote may have received part of the input";
const char* const kWriteTimedOutText = "input write timed out; remote may have received part of the input";

}  // namespace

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

void SshShellClient::set_idle_unless_closing() {
  int cur = state_.load();
  while (cur != kClosing && !state_.compare_exchange_weak(cur, kIdle)) {
  }
}

bool SshShellClient::connect(const SshConfig& config, std::string& error) {
  std::lock_guard<std::mutex> lock(connect_mutex_);
  teardown();
  int expected = kIdle;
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
  if (!ssh_open_session(config, socket_, session_, error, cancel)) return fail();
  std::string step_error;
  libssh2_session_set_blocking(session_, 0);
  if (keepalive_interval_ > 0) libssh2_keepalive_config(session_, 1, static_cast<unsigned>(keepalive_interval_));

  LIBSSH2_SESSION* s = session_;
  auto open_step = [this, s]() -> int {
    static const char kType[] = "session";
    channel_ = libssh2_channel_open_ex(s, kType, sizeof kType - 1, kChannelWindow, kChannelPacket, nullptr, 0);
    if (channel_) return 0;
    int rc = libssh2_session_last_errno(s);
    return rc != 0 ? rc : LIBSSH2_ERROR_CHANNEL_FAILURE;
  };
  if (!ssh_run_step(s, open_step, kSshStepTimeoutMs, step_error, cancel)) {
    error = "Failed to open channel: " + step_error;
    return fail();
  }
  LIBSSH2_CHANNEL* ch = channel_;
  const std::string term = config.terminal_type;
  const int cols = config.cols, rows = config.rows;
  auto pty_step = [ch, &term, cols, rows]() {
    return libssh2_channel_request_pty_ex(ch, term.data(), static_cast<unsigned>(term.size()), nullptr, 0, cols,
                                          rows, 0, 0);
  };
  if (!ssh_run_step(s, pty_step, kSshStepTimeoutMs, step_error, cancel)) {
    error = "PTY request failed: " + step_error;
    return fail();
  }
  auto shell_step = [ch]() { return libssh2_channel_process_startup(ch, "shell", 5, nullptr, 0); };
  if (!ssh_run_step(s, shell_step, kSshStepTimeoutMs, step_error, cancel)) {
    error = "Shell request failed: " + step_error;
    return fail();
  }

  libssh2_session_set_blocking(s, 0);
  const char* cipher = libssh2_session_methods(s, LIBSSH2_METHOD_CRYPT_CS);
  cipher_ = cipher ? cipher : "";
  bytes_received_.store(0);
  bytes_sent_.store(0);
  write_failure_.store(0);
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
  // Waits on the socket instead of sleeping blind, so that output and echo
  // are handed on as soon as they arrive.
  auto wait_socket = [this]() {
    short events = POLLIN;
    {
      std::lock_guard<std::mutex> lock(libssh2_shell_mutex);
      int dirs = libssh2_session_block_directions(session_);
      if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
    }
    pollfd p{socket_, events, 0};
    ::poll(&p, 1, kReaderIdleMs);
  };
  while (state_.load() == kConnected) {
    if (keepalive_interval_ > 0 &&
        Clock::now() - last_keepalive >= std::chrono::seconds(keepalive_interval_)) {
      int next = 0;
      {
        std::lock_guard<std::mutex> lock(libssh2_shell_mutex);
        libssh2_keepalive_send(session_, &next);
      }
      last_keepalive = Clock::now();
    }
    int pending = pending_size_.load();
    if (pending != 0) {
      int rc;
      {
        std::lock_guard<std::mutex> lock(libssh2_shell_mutex);
        rc = libssh2_channel_request_pty_size_ex(channel_, pending & 0xffff, (pending >> 16) & 0xffff, 0, 0);
      }
      if (rc != LIBSSH2_ERROR_EAGAIN) pending_size_.compare_exchange_strong(pending, 0);
    }
    ssize_t n;
    {
      std::lock_guard<std::mutex> lock(libssh2_shell_mutex);
      n = libssh2_channel_read_ex(channel_, 0, buf.data(), buf.size());
    }
    if (n > 0) {
      bytes_received_.fetch_add(static_cast<uint64_t>(n));
      if (on_data) on_data(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
      continue;
    }
    if (n == LIBSSH2_ERROR_EAGAIN) {
      wait_socket();
      continue;
    }
    if (n < 0) {
      std::lock_guard<std::mutex> lock(libssh2_shell_mutex);
      reason = "read error: " + ssh_session_error_text(session_);
      break;
    }
    int eof;
    {
      std::lock_guard<std::mutex> lock(libssh2_shell_mutex);
      eof = libssh2_channel_eof(channel_);
    }
    if (eof) {
      reason = "remote closed connection";
      break;
    }
    wait_socket();
  }
  set_idle_unless_closing();
  int wf = write_failure_.load();
  if (wf == 1) reason = kWriteFailedText;
  if (wf == 2) reason = kWriteTimedOutText;
  if (on_closed) on_closed(reason);
}

bool SshShellClient::write_input(const uint8_t* data, size_t len) {
  if (state_.load() != kConnected || (!data && len != 0)) return false;
  const uint64_t number = connection_number_.load();
  std::lock_guard<std::mutex> io(io_mutex_);
  if (state_.load() != kConnected || connection_number_.load() != number || !channel_) return false;
  if (len == 0) return true;
  const auto start = Clock::now();
  auto progress_deadline = start + kWriteStallLimit;
  size_t written = 0;
  while (state_.load() == kConnected) {
    const auto now = Clock::now();
    if (now - start >= kWriteTotalLimit || now >= progress_deadline) {
      write_failure_.store(2);
      set_idle_unless_closing();
      break;
    }
    ssize_t n;
    {
      std::lock_guard<std::mutex> lock(libssh2_shell_mutex);
      n = libssh2_channel_write_ex(channel_, 0, reinterpret_cast<const char*>(data + written), len - written);
    }
    if (n > 0) {
      written += static_cast<size_t>(n);
      bytes_sent_.fetch_add(static_cast<uint64_t>(n));
      progress_deadline = Clock::now() + kWriteStallLimit;
      if (written >= len) return true;
    } else if (n == LIBSSH2_ERROR_EAGAIN || n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      write_failure_.store(1);
      set_idle_unless_closing();
      break;
    }
  }
  discard_failed_write(data + written, len - written);
  return false;
}

void SshShellClient::discard_failed_write(const uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> lock(libssh2_shell_mutex);
  if (!session_) return;
  ssh_detach_io(session_);
  if (!channel_ || len == 0) return;
  for (int i = 0; i < 16; ++i)
    if (libssh2_channel_write_ex(channel_, 0, reinterpret_cast<const char*>(data), len) != LIBSSH2_ERROR_EAGAIN)
      break;
}

void SshShellClient::request_resize(int rows, int cols) {
  if (state_.load() != kConnected) return;
  if (rows < 1 || rows > 65535 || cols < 1 || cols > 65535) return;
  // cols in the low 16 bits, rows in the high 16 bits (wraps into the sign bit
  // for rows above 32767, which the reader masks off again).
  const uint32_t packed = static_cast<uint32_t>(cols) | (static_cast<uint32_t>(rows) << 16);
  pending_size_.store(static_cast<int32_t>(packed));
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
  ssh_detach_io(session_);
  if (channel_) {
    libssh2_channel_close(channel_);
    libssh2_channel_free(channel_);
    channel_ = nullptr;
  }
  ssh_close_session(socket_, session_);
}

}  // namespace korvel
