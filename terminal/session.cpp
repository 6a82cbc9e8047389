#include "terminal/session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "terminal/session_log.h"

namespace korvel::ui {

namespace {

// Larger than anything the emulator keeps pending (it holds at most 64 KiB of
// whole replies), so one take never cuts a reply.
constexpr int kReplyChunk = 64 * 1024 + 1;

// How long a write to a local transport may go without any byte going out
// before it fails, as for input written over SSH.
constexpr auto kLocalWriteStall = std::chrono::seconds(5);

// The session whose transport reader the calling thread is, while it runs the
// session's data handling (and so the ZMODEM callbacks); null elsewhere.
thread_local const ShellTerminalSession* t_reader_of = nullptr;

}  // namespace

ShellTerminalSession::ReaderMark::ReaderMark(const ShellTerminalSession* session)
    : previous_(t_reader_of) {
  t_reader_of = session;
}

ShellTerminalSession::ReaderMark::~ReaderMark() { t_reader_of = previous_; }

ShellTerminalSession::ShellTerminalSession(int rows, int cols) {
  rows_ = rows <= 0 ? 24 : rows;
  cols_ = cols <= 0 ? 80 : cols;
  emulator_ = korvel_create(rows_, cols_, 1000);
  reply_buffer_.resize(kReplyChunk);
}

ShellTerminalSession::~ShellTerminalSession() {
  join_closer();
  disconnect();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (log_file_) std::fclose(log_file_);
    log_file_ = nullptr;
    korvel_destroy(emulator_);
    emulator_ = nullptr;
  }
}

bool ShellTerminalSession::connect_ssh(const SshConfig& config, std::string& err) {
  join_closer();
  suppress_close_ = true;
  ssh_.close();
  reset_close_state();
  suppress_close_ = false;

  ssh_.on_data = [this](const std::uint8_t* d, std::size_t n) { on_ssh_data(d, n); };
  ssh_.on_closed = [this](const std::string& reason) { on_transport_closed(reason); };

  if (!ssh_.connect(config, err)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  ssh_.request_resize(rows_, cols_);  // the pane may have changed size meanwhile
  return true;
}

bool ShellTerminalSession::connect_telnet(const std::string& host, int port,
                                          const std::string& terminal_type, std::string& err) {
  // A still-running earlier telnet reader must be gone before its callbacks
  // are replaced; its close report belongs to this call and is dropped.
  join_closer();
  suppress_close_ = true;
  telnet_.close();
  reset_close_state();
  suppress_close_ = false;

  telnet_.on_data = [this](const std::uint8_t* d, std::size_t n) { on_telnet_data(d, n); };
  telnet_.on_closed = [this](const std::string& reason) { on_transport_closed(reason); };

  TelnetOptions options;
  options.host = host;
  options.port = static_cast<std::uint16_t>(port);
  options.terminal_type = terminal_type.empty() ? std::string("xterm-256color") : terminal_type;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    options.rows = rows_ < 1 ? 24 : rows_;
    options.cols = cols_ < 1 ? 80 : cols_;
  }
  options.connect_timeout_ms = 15000;
  return telnet_.connect(options, err);
}

void ShellTerminalSession::disconnect() {
  if (t_reader_of == this) {
    // Called from inside the transport's own reader (a ZMODEM callback, say):
    // that thread cannot join itself, and it holds the session mutex. A helper
    // thread does the close once the reader has returned; until then the
    // session already counts as disconnected.
    closing_ = true;
    std::lock_guard<std::mutex> lock(closer_mutex_);
    if (!closer_.joinable()) closer_ = std::thread([this] { close_transports(); });
    return;
  }
  join_closer();
  close_transports();
}

void ShellTerminalSession::join_closer() {
  std::thread closer;
  {
    std::lock_guard<std::mutex> lock(closer_mutex_);
    closer.swap(closer_);
  }
  if (closer.joinable()) closer.join();
}

void ShellTerminalSession::close_transports() {
  if (local_transport_ == 1) close_local_transport();
  suppress_close_ = true;
  telnet_.close();
  ssh_.close();
  reset_close_state();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (log_file_) std::fflush(log_file_);
  }
  closing_ = false;
}

bool ShellTerminalSession::is_connected() const {
  if (closing_) return false;
  return ssh_.state() == SshShellState::Connected || local_transport_ == 1 ||
         telnet_.is_connected();
}

bool ShellTerminalSession::send_input(const std::string& bytes) {
  if (bytes.empty()) return true;
  if (closing_) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (local_transport_ == 1) return write_local(p, bytes.size(), false);
  if (telnet_.is_connected()) return telnet_.write_input(p, bytes.size());
  return ssh_.write_input(p, bytes.size());
}

bool ShellTerminalSession::write_local(const std::uint8_t* data, std::size_t length,
                                       bool from_reader) {
  const int fd = write_fd_;
  if (fd < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + kLocalWriteStall;
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      deadline = std::chrono::steady_clock::now() + kLocalWriteStall;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    // The terminal's buffer is full: wait for room in short slices.
    if (from_reader && !local_reader_running_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;  // no progress: the other side stopped reading
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100))) < 0 &&
        errno != EINTR)
      return false;
  }
  return true;
}

void ShellTerminalSession::resize(int rows, int cols) {
  if (rows <= 0 || cols <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_ = rows;
    cols_ = cols;
    korvel_resize(emulator_, rows, cols);
  }
  if (local_transport_ != 1) {
    if (telnet_.is_connected())
      telnet_.resize(rows, cols);
    else if (ssh_.state() == SshShellState::Connected)
      ssh_.request_resize(rows, cols);
  } else if (pty_fd_ >= 0) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(pty_fd_, TIOCSWINSZ, &ws);  // the kernel tells the shell (SIGWINCH)
  }
}

void ShellTerminalSession::with_snapshot(const std::function<void(const KorvelSnapshot&)>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  const KorvelSnapshot snap = korvel_snapshot(emulator_);
  fn(snap);
}

void ShellTerminalSession::feed_local(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  korvel_feed(emulator_, reinterpret_cast<const std::uint8_t*>(text.data()),
              static_cast<int>(text.size()));
}

void ShellTerminalSession::clear_screen() {
  std::lock_guard<std::mutex> lock(mutex_);
  korvel_clear(emulator_);
}

void ShellTerminalSession::reset_screen() {
  std::lock_guard<std::mutex> lock(mutex_);
  korvel_reset(emulator_);
}

std::uint64_t ShellTerminalSession::bell_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return korvel_bell_count(emulator_);
}

int ShellTerminalSession::rows() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rows_;
}

int ShellTerminalSession::cols() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cols_;
}

bool ShellTerminalSession::take_close_reason(std::string& out) {
  if (!closed_.exchange(false)) return false;
  std::lock_guard<std::mutex> lock(close_mutex_);
  out = std::move(close_reason_);
  close_reason_.clear();
  return true;
}

void ShellTerminalSession::reset_close_state() {
  closed_ = false;
  std::lock_guard<std::mutex> lock(close_mutex_);
  close_reason_.clear();
}

void ShellTerminalSession::on_transport_closed(const std::string& reason) {
  if (suppress_close_.exchange(false)) return;  // a close this session asked for
  {
    std::lock_guard<std::mutex> lock(close_mutex_);
    close_reason_ = reason.empty() ? std::string("connection closed") : reason;
  }
  closed_ = true;
}

void ShellTerminalSession::show_received(const std::string& display) {
  if (display.empty()) return;
  const auto* shown = reinterpret_cast<const std::uint8_t*>(display.data());
  korvel_feed(emulator_, shown, static_cast<int>(display.size()));
  if (log_file_) {
    std::string text;
    strip_terminal_escapes(log_filter_state_, shown, display.size(), text);
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), log_file_);
  }
}

void ShellTerminalSession::process_received(const std::uint8_t* data, std::size_t length,
                                            std::string& replies,
                                            std::vector<std::uint8_t>& zmodem_bytes) {
  std::string display;
  filter_zmodem(data, length, display, zmodem_bytes);
  show_received(display);
  // Drain every pending reply so a burst of answers is never cut mid-sequence.
  for (;;) {
    const int n = korvel_take_replies(emulator_, reply_buffer_.data(), kReplyChunk);
    if (n <= 0) break;
    replies.append(reply_buffer_.data(), static_cast<std::size_t>(n));
    if (n < kReplyChunk) break;
  }
}

namespace {
// Sends back what processing received bytes produced: the emulator's replies,
// then the bytes for a ZMODEM peer. Outside the session mutex, since a write
// may wait for the network.
template <typename Transport>
void answer_peer(Transport& transport, const std::string& replies, const std::vector<std::uint8_t>& zmodem_bytes) {
  if (!replies.empty())
    transport.write_input(reinterpret_cast<const std::uint8_t*>(replies.data()), replies.size());
  if (!zmodem_bytes.empty()) transport.write_input(zmodem_bytes.data(), zmodem_bytes.size());
}
}  // namespace

void ShellTerminalSession::on_ssh_data(const std::uint8_t* data, std::size_t length) {
  const ReaderMark mark(this);
  std::string replies;
  std::vector<std::uint8_t> zmodem_bytes;
  process_local_output(data, length, replies, zmodem_bytes);
  answer_peer(ssh_, replies, zmodem_bytes);
}

void ShellTerminalSession::on_telnet_data(const std::uint8_t* data, std::size_t length) {
  const ReaderMark mark(this);
  std::string replies;
  std::vector<std::uint8_t> zmodem_bytes;
  process_local_output(data, length, replies, zmodem_bytes);
  // A transfer's bytes never pass through the Enter-key translation of typed input.
  if (!replies.empty())
    telnet_.write_input(reinterpret_cast<const std::uint8_t*>(replies.data()), replies.size());
  if (!zmodem_bytes.empty()) telnet_.write_transfer(zmodem_bytes.data(), zmodem_bytes.size());
}

void ShellTerminalSession::process_local_output(const std::uint8_t* data, std::size_t length,
                                                std::string& replies,
                                                std::vector<std::uint8_t>& zmodem_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  process_received(data, length, replies, zmodem_bytes);
}

bool ShellTerminalSession::set_session_log(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (log_file_) std::fclose(log_file_);
  log_file_ = nullptr;
  log_path_.clear();
  if (path.empty()) return true;
  std::string error;
  std::FILE* f = open_session_log_file(path, error);
  if (!f) return false;
  log_file_ = f;
  log_filter_state_ = 0;
  log_path_ = path;
  return true;
}

bool ShellTerminalSession::is_logging() {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_file_ != nullptr;
}

std::string ShellTerminalSession::session_log_path() {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_path_;
}

}  // namespace korvel::ui
