// Local transports of the terminal session: the user's shell on a pseudo
// terminal and a serial port, sharing one reader and one write path.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/pty.h"
#include "platform/serial_port.h"
#include "terminal/outgoing_bytes.h"
#include "terminal/terminal_transport.h"

namespace korvel::terminal {

namespace {

constexpr int kShellGraceMs = 2000;

// Once the shell has ended, its terminal is read until it has been quiet this
// long, so that its last words are shown before the session ends; this is
// also how often the shell is checked on where the kernel cannot tell of its
// end.
constexpr int kShellQuietMs = 30;
// The most bytes handed to the session at once.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// How often a quiet line is reported while the session wants to know.
constexpr int kQuietTickMs = 200;

// How long the reader may wait for a transfer's bytes to go out without any
// byte going out before the write fails, as for input written over SSH.
constexpr auto kLocalWriteStall = std::chrono::seconds(5);

// Writes never wait for room: what the line cannot take now is kept and sent
// by the reader, which polls before it reads.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A pseudo terminal with the user's shell, or a serial port: one descriptor
// read by the reader thread and written by everyone. A shell that exits, or a
// port that goes away, ends the transport like any other close: the state
// becomes Closed, the close is reported, the shell is reaped at once (no
// zombie waits for the tab to close), and input fails from then on.
//
// Writes from the window never wait for the other side: a program that does
// not read its terminal, or a slow line, would stop the window drawing until
// the bytes drained. What cannot go out at once waits in out_, in order, and
// the reader sends it as room comes; everything written later, from any
// thread, goes behind it.
class LocalTransport final : public TerminalTransport {
 public:
  // The shell on a new pseudo terminal of rows x cols.
  LocalTransport(int rows, int cols)
      : kind_(TransportKind::LocalShell), rows_(rows), cols_(cols), wake_(make_wake_fd()) {}
  // A serial port.
  LocalTransport(std::string port, int baud)
      : kind_(TransportKind::Serial), port_(std::move(port)), baud_(baud), wake_(make_wake_fd()) {}
  ~LocalTransport() override { close(); }

  TransportKind kind() const override { return kind_; }
  bool start(std::string& err) override;
  bool write(const std::uint8_t* data, std::size_t length) override;
  bool write_transfer(const std::uint8_t* data, std::size_t length) override;
  void resize(int rows, int cols) override;
  void close() override;
  TransportState state() const override { return state_.load(); }
  void set_quiet_ticks(bool on) override {
    if (!quiet_ticks_.exchange(on) && on) wake_reader();  // it may be asleep for good
  }

 private:
  static int make_wake_fd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  bool shell() const { return kind_ == TransportKind::LocalShell; }
  bool on_reader() const { return reader_id_.load() == std::this_thread::get_id(); }
  void reader_loop();
  int reader_wait_ms(bool shell_checked_by_kernel, bool shell_ended) const;
  void wake_reader() {
    const std::uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
  }

  const TransportKind kind_;
  int rows_ = 24, cols_ = 80;  // shell only
  std::string port_;  // serial only
  int baud_ = 0;
  std::atomic<TransportState> state_{TransportState::Idle};
  // The pseudo-terminal master or the port. Written by any thread and read by
  // the reader; reset only by close, after the reader has been joined.
  platform::UniqueFd fd_;
  pid_t pid_ = -1;  // the shell; -1 for a serial port or once reaped
  std::atomic<bool> running_{false};
  std::atomic<bool> quiet_ticks_{false};
  // Wakes the reader, which otherwise sleeps until the line has bytes (for the
  // close, and when quiet ticks are asked for). Lives as long as the object,
  // so that no caller ever writes to a descriptor closed meanwhile.
  const platform::UniqueFd wake_;
  std::thread reader_;
  // Set by the reader itself, so that it knows its own writes even before
  // reader_ has been assigned.
  std::atomic<std::thread::id> reader_id_{};
  // Bytes not yet taken by the descriptor; attached while the descriptor is.
  OutgoingBytes out_{OutgoingBytes::Mode::Write};
};

bool LocalTransport::start(std::string& err) {
  if (shell()) {
    platform::PtyShell pty;
    if (!platform::pty_start_shell(rows_, cols_, pty, err)) return false;
    fd_.reset(pty.master_fd);
    pid_ = pty.pid;
  } else {
    fd_.reset(platform::serial_open(platform::serial_device_path(port_), baud_));
    if (!fd_) {
      err = "open " + port_ + " failed";
      return false;
    }
  }
  set_nonblocking(fd_.get());
  out_.attach(fd_.get());
  state_ = TransportState::Connected;
  running_ = true;
  reader_ = std::thread([this] { reader_loop(); });
  return true;
}

bool LocalTransport::write(const std::uint8_t* data, std::size_t length) {
  if (!out_.push(data, length)) return false;
  // The reader sends the rest as room comes; it may be asleep until the line
  // has bytes for it.
  if (!on_reader() && out_.has_pending()) wake_reader();
  return true;
}

// On the reader a transfer's bytes go out before it reads on, as they always
// did: a cancel the user types meanwhile then follows at most the piece being
// written instead of a whole transfer window still waiting here, which on a
// slow line would take minutes. What was pending goes first, so nothing
// overtakes it.
bool LocalTransport::write_transfer(const std::uint8_t* data, std::size_t length) {
  if (!on_reader()) return write(data, length);
  return out_.push_and_wait_sent(data, length, kLocalWriteStall,
                                 [this] { return running_.load(); });
}

void LocalTransport::resize(int rows, int cols) {
  if (!shell() || !fd_) return;
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ::ioctl(fd_.get(), TIOCSWINSZ, &ws);  // the kernel tells the shell (SIGWINCH)
}

// An idle reader sleeps until something happens, so that an idle terminal
// costs nothing: without a wake descriptor it has to look at running_ now and
// then, and without the kernel's word on the shell's end it has to ask.
int LocalTransport::reader_wait_ms(bool shell_checked_by_kernel, bool shell_ended) const {
  int ms = -1;
  if (!wake_) ms = shell() ? kShellQuietMs : kQuietTickMs;
  if (shell() && (!shell_checked_by_kernel || shell_ended)) ms = kShellQuietMs;
  if (quiet_ticks_ && (ms < 0 || ms > kQuietTickMs)) ms = kQuietTickMs;
  return ms;
}

void LocalTransport::reader_loop() {
  reader_id_ = std::this_thread::get_id();
  const int fd = fd_.get();
  // Readable once the shell has ended: a job it left in the background may
  // keep the terminal open, so the terminal alone need not tell.
  const platform::UniqueFd shell_exit(shell() ? platform::pty_child_exit_fd(pid_) : -1);
  bool shell_ended = false;
  std::vector<std::uint8_t> buf(kReadBufferBytes);
  while (running_) {
    // Room for pending output is waited for together with input.
    const short out_events = out_.has_pending() ? POLLOUT : 0;
    pollfd p[3] = {{fd, static_cast<short>(POLLIN | out_events), 0},
                   {wake_ ? wake_.get() : -1, POLLIN, 0},
                   {shell_exit && !shell_ended ? shell_exit.get() : -1, POLLIN, 0}};
    const int r = ::poll(p, 3, reader_wait_ms(static_cast<bool>(shell_exit), shell_ended));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    if (p[2].revents != 0) shell_ended = true;  // read on until the terminal is quiet
    // A line that fails here is gone: the read below tells.
    if ((p[0].revents & (POLLOUT | POLLERR)) != 0) (void)out_.flush();
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      if (r != 0) continue;  // woken: running_ and the wait are looked at again
      if (shell() && (!shell_exit || shell_ended) && platform::pty_child_exited(pid_)) {
        pid_ = -1;  // reaped: the number may soon belong to another process
        break;
      }
      if (quiet_ticks_ && on_output) on_output(nullptr, 0);  // a quiet line
      continue;
    }
    // While output streams the line holds more than one read's worth: read
    // on until it is empty or the buffer full, then hand the bytes over in
    // one piece (one lock of the session, one wake of the window) instead of
    // a poll, a read and a hand-over for every few KiB.
    std::size_t have = 0;
    bool end = false;
    while (have < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
      if (n > 0) {
        have += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // EIO: every holder of the terminal's other side has gone; 0: the end
      // of a shell's terminal or of a port that hung up.
      end = n < 0 || shell() || (p[0].revents & POLLHUP);
      break;
    }
    if (have > 0 && on_output) on_output(buf.data(), have);
    if (end) break;
  }
  const bool by_itself = running_;
  if (by_itself) {
    // The shell or the line has gone: from now on input fails instead of
    // disappearing into a terminal nobody reads, and the terminal is let go
    // now. A port still held would keep its device number taken, so an
    // adapter plugged in again would come back under another name. The
    // descriptor number stays valid for the close. What was still pending
    // can no longer arrive.
    out_.detach();
    if (!shell()) platform::serial_release(fd);
    const platform::UniqueFd dead(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dead) ::dup3(dead.get(), fd, O_CLOEXEC);
  }
  if (shell() && by_itself) {
    // Reaped here, not when the tab closes: the terminal's other side has
    // gone, so the shell has exited or is about to (SIGHUP, then SIGKILL).
    if (pid_ > 0) platform::pty_end_shell(pid_, kShellGraceMs);
    pid_ = -1;
  }
  if (by_itself) state_ = TransportState::Closed;
  running_ = false;
  if (on_closed) on_closed(shell() ? "shell exited" : "serial port closed");
}

void LocalTransport::close() {
  running_ = false;
  wake_reader();
  if (reader_.joinable()) reader_.join();
  // Closing the master hangs the terminal up; the shell then gets SIGHUP, and
  // SIGKILL when it is still there after the grace time, together with the
  // job it runs in front, which only the terminal can name. That wait runs
  // in the background: the caller is the window closing a tab, which must
  // not stop drawing for it, and the program waits for it before it exits.
  // A port is handed back open to others.
  const pid_t foreground = shell() ? platform::pty_foreground_group(fd_.get()) : -1;
  if (!shell()) platform::serial_release(fd_.get());
  // Whatever was still pending goes with the line.
  out_.detach();
  fd_.reset();
  if (pid_ > 0) platform::pty_end_shell_in_background(pid_, kShellGraceMs, foreground);
  pid_ = -1;
  if (state_ != TransportState::Idle) state_ = TransportState::Closed;
}

}  // namespace

std::shared_ptr<TerminalTransport> make_local_shell_transport(int rows, int cols) {
  return std::make_shared<LocalTransport>(rows, cols);
}

std::shared_ptr<TerminalTransport> make_serial_transport(const std::string& port, int baud) {
  return std::make_shared<LocalTransport>(port, baud);
}

void wait_local_shells_ended() { platform::pty_wait_ended_shells(); }

}  // namespace korvel::terminal
