#pragma once
// The SSH transport of a terminal tab: a pseudo terminal and a shell on one
// session channel, a reader thread that hands received bytes to the owner,
// keep-alives and window-size changes, and input written by the caller's thread.

#include <libssh2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/ssh_config.h"
#include "platform/fs.h"
#include "ssh/ssh_core.h"

namespace korvel::ssh {

// Serialises every libssh2 call on established shell connections, process-wide.
// Lock order: connect mutex, I/O mutex, libssh2_shell_mutex.
extern std::mutex libssh2_shell_mutex;

enum class SshShellState : std::int32_t { Idle = 0, Connecting = 1, Connected = 2, Closing = 3 };

// Why the last input write gave up; reported as the reader's close reason.
enum class SshWriteFailure : std::int32_t { None = 0, Failed = 1, TimedOut = 2 };

class SshShellClient {
 public:
  SshShellClient();
  ~SshShellClient();
  SshShellClient(const SshShellClient&) = delete;
  SshShellClient& operator=(const SshShellClient&) = delete;

  // Connects, authenticates, opens the shell and starts the reader thread.
  // Replaces any earlier connection. On false `error` says why.
  bool connect(const core::SshConfig& config, std::string& error);
  // Writes all bytes (blocking up to 5 s without progress, 30 s in all).
  bool write_input(const uint8_t* data, size_t len);
  // Records a new window size for the reader thread to send (1..65535 each).
  void request_resize(int rows, int cols);
  // Ends the connection and joins the reader; safe at any time, repeatedly.
  void close();
  // While on, on_data is also called with no bytes when nothing has arrived
  // for a moment, so that a waiting file transfer can act on the silence.
  // Any thread.
  void set_quiet_ticks(bool on);

  SshShellState state() const { return state_.load(); }
  std::uint64_t bytes_received() const { return bytes_received_.load(); }
  std::uint64_t bytes_sent() const { return bytes_sent_.load(); }
  std::uint64_t connection_number() const { return connection_number_.load(); }
  // Negotiated client-to-server cipher of the last connect (empty if unknown).
  // Read it from the thread that connects, or after connect returned.
  const std::string& cipher() const { return cipher_; }

  // Installed by the owner before connect. Both run on the reader thread and
  // must not call connect or close.
  std::function<void(const uint8_t*, size_t)> on_data;
  std::function<void(const std::string&)> on_closed;

 private:
  void teardown();
  void reader_loop();
  void discard_failed_write(const uint8_t* data, size_t len);
  void set_idle_unless_closing();
  // Wakes the reader from its idle wait: something for it to send, or data
  // another thread's libssh2 call may have left queued inside the session.
  void wake_reader();
  // The reader's wait on a quiet channel, at most `ms`.
  void wait_idle(const SshLink& link, int ms);

  // The shell's link, under libssh2_shell_mutex: for every call once connected.
  SshLink shared_link() const;

  SshConnection connection_;
  std::unique_ptr<LIBSSH2_CHANNEL, SshChannelClose> channel_;
  std::thread reader_;
  std::atomic<SshShellState> state_{SshShellState::Idle};
  std::atomic<std::uint64_t> bytes_received_{0};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> connection_number_{0};
  std::atomic<SshWriteFailure> write_failure_{SshWriteFailure::None};
  std::atomic<std::int32_t> pending_size_{0};
  std::atomic<bool> quiet_ticks_{false};
  const platform::UniqueFd wake_;
  std::string cipher_;
  std::mutex connect_mutex_;
  std::mutex io_mutex_;
  std::int32_t keepalive_interval_ = 0;
};

}  // namespace korvel::ssh
