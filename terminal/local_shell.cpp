// Local transports of the terminal session: the user's shell on a pseudo
// terminal and a serial port, their shared reader, and the local close.

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/pty.h"
#include "platform/serial_port.h"
#include "terminal/session.h"
#include "terminal/zmodem_session.h"

namespace korvel::ui {

namespace {
constexpr int kShellGraceMs = 2000;

// Writes wait for room themselves, with a limit (write_local); the reader
// polls before it reads.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}
}  // namespace

bool ShellTerminalSession::start_local_shell(std::string& err) {
  join_closer();
  if (local_transport_ == 1) return true;
  int rows, cols;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rows = rows_;
    cols = cols_;
  }
  platform::PtyShell shell;
  if (!platform::pty_start_shell(rows, cols, shell, err)) return false;
  set_nonblocking(shell.master_fd);
  pty_fd_ = write_fd_ = read_fd_ = shell.master_fd;
  local_pid_ = shell.pid;
  local_transport_ = 1;
  reset_close_state();
  local_reader_running_ = true;
  local_reader_ = std::thread([this] { local_reader_loop(); });
  return true;
}

bool ShellTerminalSession::open_serial(const std::string& port, int baud, std::string& err) {
  join_closer();
  if (local_transport_ == 1) return true;
  const int fd = platform::serial_open(platform::serial_device_path(port), baud);
  if (fd < 0) {
    err = "open " + port + " failed";
    return false;
  }
  set_nonblocking(fd);
  pty_fd_ = -1;
  write_fd_ = read_fd_ = fd;
  local_pid_ = -1;
  local_transport_ = 1;
  reset_close_state();
  local_reader_running_ = true;
  local_reader_ = std::thread([this] { local_reader_loop(); });
  return true;
}

void ShellTerminalSession::local_reader_loop() {
  const ReaderMark mark(this);
  const bool shell = local_pid_ > 0;
  const int fd = read_fd_;
  std::vector<std::uint8_t> buf(8192);
  while (local_reader_running_) {
    pollfd p{fd, POLLIN, 0};
    // A shell is checked for having ended every 30 ms of silence; a port read
    // waits up to 200 ms, like the port's own read time-out.
    const int r = ::poll(&p, 1, shell ? 30 : 200);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      if (shell && platform::pty_child_exited(local_pid_)) {
        local_pid_ = -1;  // reaped: the number may soon belong to another process
        break;
      }
      if (zmodem_busy()) {
        // A quiet line still lets a transfer whose peer has gone be given up.
        std::string replies;
        std::vector<std::uint8_t> zmodem_bytes;
        process_local_output(nullptr, 0, replies, zmodem_bytes);
        if (!zmodem_bytes.empty()) write_local(zmodem_bytes.data(), zmodem_bytes.size(), true);
      }
      continue;
    }
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) break;  // EIO: every holder of the terminal's other side has gone
    if (n == 0) {
      if (shell || (p.revents & POLLHUP)) break;
      continue;
    }
    std::string replies;
    std::vector<std::uint8_t> zmodem_bytes;
    process_local_output(buf.data(), static_cast<std::size_t>(n), replies, zmodem_bytes);
    if (!replies.empty())
      write_local(reinterpret_cast<const std::uint8_t*>(replies.data()), replies.size(), true);
    if (!zmodem_bytes.empty()) write_local(zmodem_bytes.data(), zmodem_bytes.size(), true);
  }
  if (shell && local_reader_running_) {
    // The shell has gone: from now on input fails instead of disappearing into
    // a terminal nobody reads. The descriptor number stays valid for the close.
    const int dead = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dead >= 0) {
      ::dup3(dead, fd, O_CLOEXEC);
      ::close(dead);
    }
  }
  // A transfer cannot go on once its transport has gone (the shell ended, the
  // port went away, or the session disconnects): it ends as cancelled rather
  // than keeping the session busy and swallowing the next connection's output.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string notice;
    if (sending_) {
      notice = zmodem_cancelled_notice(true);
      if (upload_callback_) upload_callback_(upload_path_, false);
      upload_callback_ = nullptr;
      sending_ = false;
    } else if (receiving_) {
      notice = zmodem_cancelled_notice(false);
      receiving_ = false;
      held_back_.clear();
    }
    if (!notice.empty()) {
      zmodem_sender_.reset();
      zmodem_receiver_.reset();
      show_received(notice);  // shown and logged like every other notice
    }
  }
  local_reader_running_ = false;
}

void ShellTerminalSession::close_local_transport() {
  local_reader_running_ = false;
  if (local_reader_.joinable()) local_reader_.join();
  // Closing the master hangs the terminal up; the shell then gets SIGHUP, and
  // SIGKILL when it is still there after the grace time.
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0 && read_fd_ != write_fd_) ::close(read_fd_);
  if (local_pid_ > 0) platform::pty_end_shell(local_pid_, kShellGraceMs);
  pty_fd_ = write_fd_ = read_fd_ = -1;
  local_pid_ = -1;
  local_transport_ = -1;
}

}  // namespace korvel::ui
