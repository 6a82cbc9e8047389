#include "terminal/session.h"

#include <algorithm>

#include "platform/frame_wake.h"
#include "terminal/session_log.h"
#include "terminal/zmodem_session.h"

namespace korvel::terminal {

using core::SshConfig;

namespace {

// Larger than anything the emulator keeps pending (it holds at most 64 KiB of
// whole replies), so one take never cuts a reply.
constexpr int kReplyChunk = 64 * 1024 + 1;

// CAN: cancels whatever escape sequence or string the emulator has open.
constexpr std::uint8_t kCancelSequence = 0x18;

// The session whose transport reader the calling thread is, while it runs the
// session's data handling (and so the ZMODEM callbacks); null elsewhere.
thread_local const ShellTerminalSession* t_reader_of = nullptr;

bool is_local(TransportKind kind) {
  return kind == TransportKind::LocalShell || kind == TransportKind::Serial;
}

}  // namespace

ShellTerminalSession::ReaderMark::ReaderMark(const ShellTerminalSession* session)
    : previous_(t_reader_of) {
  t_reader_of = session;
}

ShellTerminalSession::ReaderMark::~ReaderMark() { t_reader_of = previous_; }

ShellTerminalSession::ShellTerminalSession(int rows, int cols) {
  rows_ = rows <= 0 ? 24 : rows;
  cols_ = cols <= 0 ? 80 : cols;
  emulator_.reset(korvel_create(rows_, cols_, 1000));
  reply_buffer_.resize(kReplyChunk);
}

ShellTerminalSession::~ShellTerminalSession() {
  join_closer();
  disconnect();
  std::lock_guard<std::mutex> lock(mutex_);
  log_file_.reset();
  note_session_log_in_use(log_path_, false);
  emulator_.reset();
}

std::shared_ptr<TerminalTransport> ShellTerminalSession::transport() const {
  std::lock_guard<std::mutex> lock(transport_mutex_);
  return transport_;
}

bool ShellTerminalSession::start_transport(std::shared_ptr<TerminalTransport> next,
                                           std::string& err) {
  join_closer();
  // A still-running earlier reader must be gone before the new transport
  // takes over; its close report belongs to this call and is dropped.
  std::shared_ptr<TerminalTransport> old;
  {
    std::lock_guard<std::mutex> lock(transport_mutex_);
    old = std::move(transport_);
  }
  if (old) {
    suppress_close_ = true;
    old->close();
    old.reset();
  }
  reset_close_state();
  suppress_close_ = false;

  TerminalTransport* via = next.get();
  const TransportKind kind = next->kind();
  // A new connection starts its own conversion: nothing the earlier one left
  // unfinished is joined to the new output.
  const TextEncoding encoding = is_local(kind) ? TextEncoding::Utf8 : host_encoding_.load();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    decoder_.reset();
    held_back_.clear();
    if (encoding != TextEncoding::Utf8) decoder_ = std::make_unique<PeerTextDecoder>(encoding);
  }
  send_encoding_ = encoding;
  next->on_output = [this, via](const std::uint8_t* d, std::size_t n) { on_output(*via, d, n); };
  next->on_closed = [this, kind](const std::string& reason) { on_transport_closed(kind, reason); };
  {
    std::lock_guard<std::mutex> lock(transport_mutex_);
    transport_ = next;
  }
  return next->start(err);
}

void ShellTerminalSession::set_encoding(const std::string& name) {
  host_encoding_ = text_encoding_from_name(name);
}

bool ShellTerminalSession::connect_ssh(const SshConfig& config, std::string& err) {
  if (!start_transport(make_ssh_transport(config), err)) return false;
  const auto t = transport();
  std::lock_guard<std::mutex> lock(mutex_);
  if (t) t->resize(rows_, cols_);  // the pane may have changed size meanwhile
  return true;
}

bool ShellTerminalSession::connect_telnet(const std::string& host, int port,
                                          const std::string& terminal_type, std::string& err) {
  int rows, cols;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rows = rows_;
    cols = cols_;
  }
  if (!start_transport(make_telnet_transport(host, port, terminal_type, rows, cols), err))
    return false;
  // A resize while the server had not answered yet found no connection to
  // tell: the server learns the pane's size as it is now, with its NAWS.
  const auto t = transport();
  std::lock_guard<std::mutex> lock(mutex_);
  if (t) t->resize(rows_, cols_);
  return true;
}

bool ShellTerminalSession::local_transport_open() const {
  const auto t = transport();
  return t && is_local(t->kind()) && t->state() == TransportState::Connected;
}

bool ShellTerminalSession::start_local_shell(std::string& err) {
  join_closer();
  if (local_transport_open()) return true;
  int rows, cols;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rows = rows_;
    cols = cols_;
  }
  return start_transport(make_local_shell_transport(rows, cols), err);
}

bool ShellTerminalSession::open_serial(const std::string& port, int baud, std::string& err) {
  join_closer();
  if (local_transport_open()) return true;
  return start_transport(make_serial_transport(port, baud), err);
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
  std::shared_ptr<TerminalTransport> old;
  {
    std::lock_guard<std::mutex> lock(transport_mutex_);
    old = std::move(transport_);
  }
  suppress_close_ = true;
  if (old) old->close();
  old.reset();
  reset_close_state();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (log_file_) std::fflush(log_file_.get());
  }
  closing_ = false;
}

bool ShellTerminalSession::is_connected() const {
  if (closing_) return false;
  const auto t = transport();
  return t && t->state() == TransportState::Connected;
}

bool ShellTerminalSession::connected_kind(TransportKind& out) const {
  if (closing_) return false;
  const auto t = transport();
  if (!t || t->state() != TransportState::Connected) return false;
  out = t->kind();
  return true;
}

std::uint64_t ShellTerminalSession::bytes_received() const {
  const auto t = transport();
  return t ? t->bytes_received() : 0;
}

std::uint64_t ShellTerminalSession::bytes_sent() const {
  const auto t = transport();
  return t ? t->bytes_sent() : 0;
}

std::string ShellTerminalSession::cipher_name() const {
  const auto t = transport();
  return t ? t->cipher() : std::string();
}

int ShellTerminalSession::input_modes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return korvel_input_modes(emulator_.get());
}

void ShellTerminalSession::with_emulator(
    const std::function<void(KorvelTerminal* term, int total_rows)>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  fn(emulator_.get(), korvel_total_rows(emulator_.get()));
}

bool ShellTerminalSession::send_input(const std::string& bytes) {
  if (bytes.empty()) return true;
  if (closing_) return false;
  const std::uint64_t cancelled = note_typed_cancel(bytes);
  const auto t = transport();
  if (!t) return false;
  // Keys typed while our upload streams (the first Ctrl-X of a cancel among
  // them) would land inside the file's data: rz finds it garbled, asks for it
  // again while much more of it is already on the way, gives up on the
  // garbage and exits, and what was still on the way reaches the shell behind
  // it as typed lines. They are not sent; the cancel goes out whole below.
  if (cancelled == 0 && upload_streaming()) return true;
  // Typed text in the host's encoding; key sequences are ASCII and stay as
  // they are. A UTF-8 host's input is written as it came.
  const TextEncoding encoding = send_encoding_.load();
  std::string converted;
  if (encoding != TextEncoding::Utf8) converted = encode_for_peer(encoding, bytes);
  const std::string& out = encoding == TextEncoding::Utf8 ? bytes : converted;
  std::lock_guard<std::mutex> lock(transfer_write_mutex_);
  if (cancelled == 0)
    return t->write(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
  // The user's cancel goes out right after the last transfer byte sent, with
  // the rest of a cancel in the same write: a peer that took the first
  // Ctrl-X as the start of an answer counts five more before it stops, one
  // that reads on to our next header drops Ctrl-X until then, and a peer that
  // stops at the user's own fifth Ctrl-X throws away what it has not read
  // yet, which a later write would leave to the shell behind it. The rest
  // holds no CR, so the typed path carries it exactly.
  stopped_transfer_ = cancelled;
  std::vector<std::uint8_t> cancel(out.begin(), out.end());
  zmodem_append_cancel_rest(cancel);
  return t->write(cancel.data(), cancel.size());
}

void ShellTerminalSession::resize(int rows, int cols) {
  if (rows <= 0 || cols <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_ = rows;
    cols_ = cols;
    korvel_resize(emulator_.get(), rows, cols);
    note_content_changed();
  }
  if (const auto t = transport()) t->resize(rows, cols);
}

void ShellTerminalSession::with_snapshot(const std::function<void(const KorvelSnapshot&)>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  const KorvelSnapshot snap = korvel_snapshot(emulator_.get());
  fn(snap);
}

void ShellTerminalSession::feed_local(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  korvel_feed(emulator_.get(), reinterpret_cast<const std::uint8_t*>(text.data()),
              static_cast<int>(text.size()));
  note_content_changed();
}

void ShellTerminalSession::clear_screen() {
  std::lock_guard<std::mutex> lock(mutex_);
  korvel_clear(emulator_.get());
  note_content_changed();
}

void ShellTerminalSession::reset_screen() {
  std::lock_guard<std::mutex> lock(mutex_);
  korvel_reset(emulator_.get());
  note_content_changed();
}

void ShellTerminalSession::note_content_changed() {
  bell_count_.store(korvel_bell_count(emulator_.get()), std::memory_order_release);
  content_generation_.fetch_add(1, std::memory_order_release);
}

bool ShellTerminalSession::take_close_reason(std::string& out) {
  bool ended = false;
  return take_close_reason(out, ended);
}

bool ShellTerminalSession::take_close_reason(std::string& out, bool& ended) {
  if (!closed_.exchange(false)) return false;
  std::lock_guard<std::mutex> lock(close_mutex_);
  out = std::move(close_reason_);
  close_reason_.clear();
  ended = close_ended_;
  return true;
}

void ShellTerminalSession::reset_close_state() {
  closed_ = false;
  std::lock_guard<std::mutex> lock(close_mutex_);
  close_reason_.clear();
}

void ShellTerminalSession::on_transport_closed(TransportKind kind, const std::string& reason) {
  {
    const ReaderMark mark(this);  // the upload callback may disconnect
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing more arrives on this connection, so an escape sequence or string
    // it left open never ends: on screen (with CAN, as a peer would cancel it)
    // and in the log it is dropped here. Left open, it would swallow the
    // notices written next and everything a new connection sends, the screen
    // up to some BEL and a restarted local shell's screen for good. A
    // character it left unfinished is shown as what it is, a broken one.
    std::string unfinished;
    // Bytes held back as the possible start of a transfer are this
    // connection's last output now that nothing follows them: shown and
    // logged, not lost nor joined to the next connection's first read.
    if (!zmodem_busy()) append_peer_text(unfinished, held_back_.data(), held_back_.size());
    held_back_.clear();
    if (decoder_) decoder_->finish(unfinished);
    show_received(unfinished);
    korvel_feed(emulator_.get(), &kCancelSequence, 1);
    note_content_changed();
    log_filter_state_ = LogFilterState::Text;
    // A transfer cannot go on without its transport, whatever kind it was: it
    // ends as cancelled rather than keeping the session busy, swallowing the
    // next connection's banner and answering it with cancel bytes.
    cancel_transfer();
    // Nothing more arrives: the session's log is whole now and goes to disk,
    // not when the tab is closed or reconnected (or never, if the program
    // dies first) while the ended tab stays open.
    if (log_file_) std::fflush(log_file_.get());
  }
  if (suppress_close_.exchange(false)) return;  // a close this session asked for
  // The far side ended the session in order: the local shell exited or the
  // line went away, the SSH server closed the channel after the remote shell
  // ended (EOF), the telnet server closed the connection after its logout.
  // Read and write errors and time-outs are connections that failed.
  const bool ended = is_local(kind) ||
                     (kind == TransportKind::Ssh && reason == "remote closed connection") ||
                     (kind == TransportKind::Telnet && reason == "server closed connection");
  {
    std::lock_guard<std::mutex> lock(close_mutex_);
    close_reason_ = reason.empty() ? std::string("connection closed") : reason;
    close_ended_ = ended;
  }
  closed_ = true;
}

void ShellTerminalSession::show_received(const std::string& display) {
  if (display.empty()) return;
  const auto* shown = reinterpret_cast<const std::uint8_t*>(display.data());
  korvel_feed(emulator_.get(), shown, static_cast<int>(display.size()));
  note_content_changed();
  if (log_file_) {
    std::string text;
    strip_terminal_escapes(log_filter_state_, shown, display.size(), text);
    // Each piece goes to disk as it is shown: a log is read while its session
    // runs (a device's console followed as it boots), and a program that dies
    // must not take the last kilobytes of it along.
    if (!text.empty()) {
      std::fwrite(text.data(), 1, text.size(), log_file_.get());
      std::fflush(log_file_.get());
    }
  }
}

void ShellTerminalSession::append_peer_text(std::string& display, const std::uint8_t* data,
                                            std::size_t length) {
  if (decoder_) decoder_->decode(data, length, display);
  else display.append(reinterpret_cast<const char*>(data), length);
}

void ShellTerminalSession::append_notice(std::string& display, const std::string& text) {
  if (decoder_) decoder_->finish(display);
  display += text;
}

void ShellTerminalSession::process_received(const std::uint8_t* data, std::size_t length,
                                            std::string& replies,
                                            std::vector<std::uint8_t>& zmodem_bytes) {
  std::string display;
  std::string typed;
  filter_zmodem(data, length, display, typed, zmodem_bytes);
  show_received(display);
  // Drain every pending reply so a burst of answers is never cut mid-sequence.
  for (;;) {
    const int n = korvel_take_replies(emulator_.get(), reply_buffer_.data(), kReplyChunk);
    if (n <= 0) break;
    replies.append(reply_buffer_.data(), static_cast<std::size_t>(n));
    if (n < kReplyChunk) break;
  }
  replies += typed;
}

void ShellTerminalSession::on_output(TerminalTransport& via, const std::uint8_t* data,
                                     std::size_t length) {
  // A quiet line matters only to a transfer whose peer may have gone; the
  // transport is told under the session mutex, so that a transfer starting
  // meanwhile on another thread is never left without them.
  if (length == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!zmodem_busy()) {
      via.set_quiet_ticks(false);
      return;
    }
  }
  const ReaderMark mark(this);
  std::string replies;
  std::vector<std::uint8_t> zmodem_bytes;
  std::function<void()> upload_outcome;
  const std::uint64_t generation = content_generation();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    process_received(data, length, replies, zmodem_bytes);
    upload_outcome.swap(upload_outcome_);
    if (zmodem_busy()) via.set_quiet_ticks(true);  // a download may just have begun
  }
  // The window draws it without waiting out its sleep (also the notice of a
  // transfer given up on a quiet line).
  if (wakes_frame() && (length > 0 || content_generation() != generation)) platform::frame_wake();
  // Outside the session mutex, since a write may wait for the peer: the
  // emulator's replies, then the bytes for a ZMODEM peer, which never pass
  // through the Enter-key translation of typed input.
  if (!replies.empty())
    via.write(reinterpret_cast<const std::uint8_t*>(replies.data()), replies.size());
  if (!zmodem_bytes.empty()) write_transfer_bytes(via, zmodem_bytes.data(), zmodem_bytes.size());
  if (upload_outcome) upload_outcome();
}

bool ShellTerminalSession::set_session_log(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_file_.reset();
  note_session_log_in_use(log_path_, false);
  log_path_.clear();
  if (path.empty()) return true;
  std::string error;
  std::FILE* f = open_session_log_file(path, error);
  if (!f) return false;
  log_file_.reset(f);
  log_filter_state_ = LogFilterState::Text;
  log_path_ = path;
  note_session_log_in_use(log_path_, true);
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

}  // namespace korvel::terminal
