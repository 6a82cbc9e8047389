// ZMODEM inside the terminal stream: spotting a remote sz, routing the bytes
// of a transfer to the engine, saving received files, and uploads to a remote
// rz. Everything here except zmodem_upload's file reading runs under the
// session mutex.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "terminal/session.h"
#include "terminal/zmodem.h"
#include "terminal/zmodem_session.h"

namespace korvel::terminal {

namespace {

constexpr uint8_t kStart[6] = {'*', '*', 0x18, 'B', '0', '0'};
constexpr int64_t kMaxUpload = 268435456;  // 256 MiB
// A transfer whose peer has brought it no further for this long, whether
// bytes keep coming or the line is quiet, has lost its peer: a sender
// stopped with Ctrl-X, for one, exits without a word, and the shell's output
// after it would otherwise be swallowed for good.
// Longer than a receiver's own wait before it asks again (rz's is 10 s), so
// that a peer about to repeat itself is not given up first.
constexpr auto kStalled = std::chrono::seconds(20);
// An upload's receiver answers its typed "rz" at once. Without an answer for
// this long the line was not taken: an rz of the upload before, still ending,
// read it and threw it away (or the shell was busy). "rz" is typed again, a
// few times, before the quiet gives the upload up.
constexpr auto kReopenAfter = std::chrono::seconds(3);
// After the user typed the cancel (Ctrl-X five times) the peer either stops
// at once or has already gone without a word (sz does): a short quiet then
// ends the transfer instead of the long one for a peer that may still answer.
constexpr auto kQuietAfterUserCancel = std::chrono::seconds(2);
// Every transport reports a quiet line at least this often while a transfer
// runs (each does every 200 ms): a longer gap between two turns of the reader
// was, beyond kStoppedOverrun, time the program did not run.
constexpr auto kLongestQuietTick = std::chrono::seconds(1);
constexpr int kCancelRun = 5;
constexpr int kMaxReopens = 3;
constexpr char kTypedRz[] = "rz\r";

const char kUploadDone[] = "\r\n[ZMODEM 上传完成]\r\n";
const char kUploadCancelled[] = "\r\n[ZMODEM 上传已取消]\r\n";
const char kReceiveDone[] = "\r\n[ZMODEM 接收完成]\r\n";
const char kReceiveCancelled[] = "\r\n[ZMODEM 传输已取消]\r\n";

// The code point of the UTF-8 sequence at `at` and its length; a byte that
// starts no valid sequence is taken alone as U+FFFD.
char32_t decode_at(const std::string& s, size_t at, size_t& len) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(at);
  len = 1;
  if (c < 0x80) return c;
  const size_t need = c >= 0xF8 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (need == 0 || at + need >= s.size()) return 0xFFFD;
  char32_t cp = c & (0x3F >> need);
  for (size_t i = 1; i <= need; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(at + i) & 0x3F);
  }
  len = need + 1;
  return cp;
}

// Control characters (C0, DEL, C1) and the characters that reorder what is
// shown around them (bidirectional marks, embeddings, overrides, isolates).
bool deceiving_code_point(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// What is kept of the peer's bytes after the user's cancel.
constexpr size_t kKeptAfterCancel = 64 * 1024;

// The start of the text at the end of `b`: printable ASCII, tab, CR, LF, BS,
// BEL and ESC (a prompt's colours and title) and UTF-8 sequences, back to the
// last byte that is none of these. A byte of 0x80 or above that starts no
// sequence counts as text when it stands alone: the terminal driver echoes
// what the shell gets of the cancel, its header's check byte 0xD4 among
// printable ones, right after the prompt. A transfer's data and headers end
// before (ZMODEM escapes every Ctrl-X of both); what a sender cut off in the
// middle of a piece of data leaves only the few bytes that happen to read as
// text.
size_t text_tail_start(const std::vector<uint8_t>& b) {
  enum class Kind { Text, Stray, Control };
  std::vector<Kind> kind(b.size(), Kind::Text);
  for (size_t i = 0; i < b.size();) {
    const uint8_t c = b[i];
    if ((c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n' || c == '\b' || c == 0x07 ||
        c == 0x1B) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      kind[i++] = Kind::Control;
      continue;
    }
    const size_t need = c >= 0xF8 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
    size_t k = 1;
    while (need > 0 && k <= need && i + k < b.size() && (b[i + k] & 0xC0) == 0x80) ++k;
    // A sequence cut off by the end of the bytes still counts: its rest may
    // never come.
    if (need > 0 && (k == need + 1 || i + k == b.size())) {
      i += k;
      continue;
    }
    kind[i++] = Kind::Stray;
  }
  for (size_t i = b.size(); i > 0; --i) {
    const size_t at = i - 1;
    if (kind[at] == Kind::Text) continue;
    const bool alone = kind[at] == Kind::Stray && (at == 0 || kind[at - 1] == Kind::Text) &&
                       (at + 1 == b.size() || kind[at + 1] == Kind::Text);
    if (!alone) return at + 1;
  }
  return 0;
}

}  // namespace

std::string zmodem_visible_name(const std::string& sent) {
  std::string out;
  for (size_t at = 0; at < sent.size();) {
    size_t len = 1;
    const char32_t cp = decode_at(sent, at, len);
    if (deceiving_code_point(cp)) {
      char code[16];
      std::snprintf(code, sizeof code, cp < 0x80 ? "\\x%02X" : "<U+%04X>",
                    static_cast<unsigned>(cp));
      out += code;
    } else {
      out.append(sent, at, len);
    }
    at += len;
  }
  return out;
}

bool zmodem_local_name(const std::string& sent, std::string& name, std::string& why) {
  for (size_t at = 0; at < sent.size();) {
    size_t len = 1;
    if (deceiving_code_point(decode_at(sent, at, len))) {
      why = "refused the file name \"" + zmodem_visible_name(sent) +
            "\": it holds control or text-direction characters";
      return false;
    }
    at += len;
  }
  // The part after the last slash or backslash, without leading dots: a
  // received file never lands hidden, and "." or ".." never name the folder.
  const size_t cut = sent.find_last_of("/\\");
  name = cut == std::string::npos ? sent : sent.substr(cut + 1);
  name.erase(0, name.find_first_not_of('.'));
  if (name.empty()) name = "zmodem-download";
  return true;
}

namespace {

// "x.txt", then "x (1).txt", "x (2).txt", ...
std::string numbered_name(const std::string& name, int n) {
  if (n == 0) return name;
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  return stem + " (" + std::to_string(n) + ")" + ext;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Moves a finished temporary file to `target` only when nothing is there yet.
int rename_new(const std::string& from, const std::string& target) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link fails the same way on
  // an existing name.
  if (::link(from.c_str(), target.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

std::string with_slash(const std::string& dir) {
  return dir.empty() ? std::string() : (dir.back() == '/' ? dir : dir + "/");
}

// Creates a private temporary file in the folder of `prefix`; -1 when none can be made.
int create_part_file(const std::string& prefix, std::string& tmp) {
  std::random_device rd;
  for (int tries = 0; tries < 16; ++tries) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
    tmp = prefix + ".zmodem-" + suffix + ".part";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Gives a finished temporary file a name in `dir` that no other file has:
// `name`, else "name (1)", ... Returns whether it got one; `path` is the name
// it got (or the first one tried).
bool publish_new_file(const std::string& dir, const std::string& name, const std::string& tmp,
                      std::string& path) {
  const std::string prefix = with_slash(dir);
  path = prefix + name;
  for (int n = 0; n < 10000; ++n) {
    const std::string target = prefix + numbered_name(name, n);
    const int e = rename_new(tmp, target);
    if (e == 0) {
      path = target;
      // The new name itself must survive a crash, not only the content.
      const platform::UniqueFd d(
          ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (d) ::fsync(d.get());
      return true;
    }
    if (e != EEXIST) break;
  }
  ::unlink(tmp.c_str());
  return false;
}

// The download folder, made (with its missing parents, 0700) when it is not
// there yet. False with the reason when it is not a folder or cannot be made.
bool make_download_folder(const std::string& dir, std::string& why) {
  if (dir.empty()) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    why = "the download folder " + dir + " is not a folder";
    return false;
  }
  if (errno == ENOENT) {
    for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
      const std::string part = dir.substr(0, slash);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) break;
      if (slash == std::string::npos) break;
    }
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  why = "cannot create the download folder " + dir + ": " + std::strerror(errno);
  return false;
}

// Received data is written in pieces of this size, and handed to write-back
// in steps of the other.
constexpr std::size_t kWriteChunk = 256 * 1024;
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

}  // namespace

const char* zmodem_cancelled_notice(bool upload) {
  return upload ? kUploadCancelled : kReceiveCancelled;
}

void zmodem_append_cancel_rest(std::vector<std::uint8_t>& out) {
  // A header first: sz, for one, after a second ZRINIT to its file offer
  // reads on to our next header and drops everything before it, Ctrl-X
  // included. Binary, so that no line end reaches a shell that is back
  // already. Then more Ctrl-X than any peer counts, after a header or in the
  // middle of its data, and Ctrl-U last: should the end of it reach the shell
  // after all, the line it lands in is emptied instead of run with the next
  // command.
  zmodem_write_header(zm::ZBIN, zm::ZABORT, 0, out);
  out.insert(out.end(), 8, 0x18);
  out.push_back(0x15);
}

void ShellTerminalSession::cancel_transfer() {
  std::string notice;
  if (sending_) {
    notice = kUploadCancelled;
    if (upload_callback_) upload_callback_(upload_path_, false);
    upload_callback_ = nullptr;
    sending_ = false;
  } else if (receiving_) {
    notice = kReceiveCancelled;
    receiving_ = false;
    held_back_.clear();
  }
  if (notice.empty()) return;
  since_user_cancel_.clear();
  zmodem_sender_.reset();
  zmodem_receiver_.reset();
  std::string shown;
  append_notice(shown, notice);
  show_received(shown);  // shown and logged like every other notice
}

ZmodemDiskSink::ZmodemDiskSink(std::string dir, Outcome on_saved)
    : dir_(std::move(dir)), on_saved_(std::move(on_saved)) {
  if (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

ZmodemDiskSink::~ZmodemDiskSink() { discard(); }

void ZmodemDiskSink::discard() {
  if (!fd_) return;
  fd_.reset();
  ::unlink(tmp_path_.c_str());
  buffer_.clear();
}

bool ZmodemDiskSink::begin(const ZmodemFile& info, std::string& why) {
  discard();
  failed_ = false;
  written_ = 0;
  started_sync_ = 0;
  buffer_.clear();
  name_.clear();
  std::string name;
  if (!zmodem_local_name(info.name, name, why)) {
    if (on_saved_) on_saved_(with_slash(dir_) + zmodem_visible_name(info.name), false);
    return false;
  }
  if (!make_download_folder(dir_, why)) {
    if (on_saved_) on_saved_(with_slash(dir_) + name, false);
    return false;
  }
  fd_.reset(create_part_file(with_slash(dir_), tmp_path_));
  if (!fd_) {
    why = "cannot write in the download folder " + (dir_.empty() ? "." : dir_) + ": " +
          std::strerror(errno);
    if (on_saved_) on_saved_(with_slash(dir_) + name, false);
    return false;
  }
  name_ = name;
  buffer_.reserve(kWriteChunk);
  return true;
}

void ZmodemDiskSink::write_out(const std::uint8_t* data, std::size_t len) {
  if (failed_ || len == 0) return;
  failed_ = !write_all(fd_.get(), data, len);
  if (failed_) return;
  written_ += len;
  // Start writing back what has piled up without waiting for it, so the sync
  // at the end of the file finds little left to do.
  if (written_ - started_sync_ >= kWritebackStep) {
    ::sync_file_range(fd_.get(), static_cast<off_t>(started_sync_),
                      static_cast<off_t>(written_ - started_sync_), SYNC_FILE_RANGE_WRITE);
    started_sync_ = written_;
  }
}

bool ZmodemDiskSink::flush() {
  write_out(buffer_.data(), buffer_.size());
  buffer_.clear();
  return !failed_;
}

void ZmodemDiskSink::write(const std::uint8_t* data, std::size_t len) {
  if (failed_) return;
  if (buffer_.size() + len > kWriteChunk) flush();
  if (len >= kWriteChunk) write_out(data, len);  // a large piece goes straight to the file
  else buffer_.insert(buffer_.end(), data, data + len);
}

bool ZmodemDiskSink::end(const ZmodemFile&, std::uint64_t received, std::string& why) {
  std::string path = with_slash(dir_) + name_;
  struct stat st {};
  bool ok = fd_ && flush() && written_ == received && ::fsync(fd_.get()) == 0 &&
            ::fstat(fd_.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == received;
  const int error = errno;
  if (fd_) {
    fd_.reset();
    if (ok) ok = publish_new_file(dir_, name_, tmp_path_, path);
    else ::unlink(tmp_path_.c_str());
  }
  if (!ok) why = "could not save " + path + (error ? std::string(": ") + std::strerror(error) : "");
  if (on_saved_) on_saved_(path, ok);
  // A file that could not be kept ends the transfer: it must not read as received.
  return ok;
}

void ShellTerminalSession::set_zmodem_download(
    const std::string& dir, std::function<void(const std::string& path, bool ok)> on_done) {
  std::lock_guard<std::mutex> lock(mutex_);
  zmodem_download_dir_ = dir;
  download_callback_ = std::move(on_done);
}

bool ShellTerminalSession::zmodem_busy() const { return receiving_ || sending_; }

void ShellTerminalSession::set_zmodem_clock(
    std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard<std::mutex> lock(mutex_);
  zmodem_clock_ = std::move(now);
}

bool ShellTerminalSession::transfer_stalled(std::chrono::steady_clock::time_point progress) {
  const auto now = zmodem_clock_ ? zmodem_clock_() : std::chrono::steady_clock::now();
  if (progress != seen_progress_) {
    seen_progress_ = progress;
    seen_progress_at_ = now;
  }
  if (user_cancelled_ &&
      now - std::max(seen_progress_at_, user_cancelled_at_) >= kQuietAfterUserCancel)
    return true;
  return now - seen_progress_at_ > kStalled;
}

void ShellTerminalSession::discount_stopped_time() {
  if (zmodem_clock_) return;
  const auto stopped = zmodem_turns_.next_turn();
  zmodem_turns_.will_wait(kLongestQuietTick);
  // The peer could not be heard while nothing ran: its silence, the quiet
  // after the user's cancel and the waits for an answer to "rz" and to the
  // file's offer all count from the end of the stop.
  seen_progress_at_ += stopped;
  user_cancelled_at_ += stopped;
  upload_opened_at_ += stopped;
  if (sending_ && zmodem_sender_) zmodem_sender_->discount_stopped(stopped);
}

void ShellTerminalSession::keep_after_user_cancel(const std::uint8_t* data, std::size_t length) {
  since_user_cancel_.insert(since_user_cancel_.end(), data, data + length);
  if (since_user_cancel_.size() > kKeptAfterCancel)
    since_user_cancel_.erase(
        since_user_cancel_.begin(),
        since_user_cancel_.end() - static_cast<std::ptrdiff_t>(kKeptAfterCancel));
}

std::vector<std::uint8_t> ShellTerminalSession::take_text_after_user_cancel() {
  // The peer's engine took everything, its shell's prompt behind it as well
  // (a sender stopped by the user's Ctrl-X exits without a word, and the
  // receiver reads on for the end of the data): what is text at the end of
  // it was not the transfer's.
  std::vector<std::uint8_t> text(
      since_user_cancel_.begin() + static_cast<std::ptrdiff_t>(text_tail_start(since_user_cancel_)),
      since_user_cancel_.end());
  since_user_cancel_.clear();
  return text;
}

std::uint64_t ShellTerminalSession::note_typed_cancel(const std::string& bytes) {
  if (!zmodem_busy()) {
    typed_cancels_ = 0;
    return 0;
  }
  bool cancel = false;
  for (const char c : bytes) {
    typed_cancels_ = c == 0x18 ? typed_cancels_ + 1 : 0;
    if (typed_cancels_ >= kCancelRun) cancel = true;
  }
  if (!cancel) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (user_cancelled_ || !zmodem_busy()) return 0;
  user_cancelled_ = true;
  user_cancelled_at_ = zmodem_clock_ ? zmodem_clock_() : std::chrono::steady_clock::now();
  since_user_cancel_.clear();
  cancel_unanswered_upload_ =
      sending_ && zmodem_sender_ && zmodem_sender_->state() == ZmodemSenderState::Started;
  return transfer_number_;
}

bool ShellTerminalSession::upload_streaming() {
  if (!sending_) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return sending_ && zmodem_sender_ && !zmodem_sender_->done() &&
         zmodem_sender_->state() >= ZmodemSenderState::FileOffered;
}

void ShellTerminalSession::write_transfer_bytes(TerminalTransport& via, const std::uint8_t* data,
                                                std::size_t length) {
  // Small enough that typed input waits for one piece at most.
  constexpr std::size_t kPiece = 16 * 1024;
  for (std::size_t at = 0; at < length;) {
    std::size_t end = std::min(length, at + kPiece);
    // No piece ends next to a 0x18 (ZDLE): Ctrl-X typed between two pieces
    // then never joins one into the run of five that stops the peer.
    while (end < length && (data[end - 1] == zm::ZDLE || data[end] == zm::ZDLE)) ++end;
    std::lock_guard<std::mutex> lock(transfer_write_mutex_);
    if (stopped_transfer_ != 0 && stopped_transfer_ == transfer_number_) return;
    if (!via.write_transfer(data + at, end - at)) return;
    at = end;
  }
}

// While a transfer runs its bytes go to the engine and nothing is shown; when
// it ends, the notice is shown and whatever followed it in the same read goes
// on as terminal output (after the transfer's own closing bytes). The engine
// of a finished transfer stays until those closing bytes have passed.
void ShellTerminalSession::filter_zmodem(const std::uint8_t* data, std::size_t length,
                                         std::string& display, std::string& typed,
                                         std::vector<std::uint8_t>& zmodem_bytes) {
  std::vector<uint8_t> rest;
  const uint8_t* p = data;
  size_t n = length;
  for (;;) {
    if (sending_) {
      discount_stopped_time();
      ZmodemSender& s = *zmodem_sender_;
      s.feed(p, n, zmodem_bytes);
      if (cancel_unanswered_upload_ && s.state() != ZmodemSenderState::Started) {
        // The receiver answered only now: it started after the user's cancel,
        // which went to the shell (and the Ctrl-U at its end emptied the line
        // there). It waits for the file, holding the terminal, until it is
        // told too; the transfer's own writes stay stopped.
        cancel_unanswered_upload_ = false;
        std::vector<std::uint8_t> cancel;
        zmodem_append_cancel_rest(cancel);
        typed.append(cancel.begin(), cancel.end());
      }
      const auto now = zmodem_clock_ ? zmodem_clock_() : std::chrono::steady_clock::now();
      if (s.state() == ZmodemSenderState::Started && !s.done() && !user_cancelled_ &&
          upload_reopens_ < kMaxReopens && now - upload_opened_at_ >= kReopenAfter) {
        typed += kTypedRz;
        s.start(zmodem_bytes);
        upload_opened_at_ = now;
        ++upload_reopens_;
      }
      if (user_cancelled_) keep_after_user_cancel(p, n);
      bool given_up = false;
      if (!s.done() && transfer_stalled(s.last_progress())) {
        // The user's own Ctrl-X already told the peer; nothing more goes to
        // a shell that may be back by now.
        std::vector<uint8_t> cancel;
        s.abandon(user_cancelled_ ? cancel : zmodem_bytes);
        given_up = user_cancelled_;
      }
      if (!s.done()) return;
      user_cancelled_ = false;
      const bool ok = s.succeeded();
      append_notice(display, ok ? kUploadDone : kUploadCancelled);
      if (upload_callback_) {
        upload_outcome_ = [cb = std::move(upload_callback_), path = upload_path_, ok] {
          cb(path, ok);
        };
      }
      upload_callback_ = nullptr;
      sending_ = false;
      rest = s.take_leftover();
      if (given_up) rest = take_text_after_user_cancel();
      since_user_cancel_.clear();
      p = rest.data();
      n = rest.size();
    } else if (receiving_) {
      discount_stopped_time();
      ZmodemReceiver& r = *zmodem_receiver_;
      r.feed(p, n, zmodem_bytes);
      if (user_cancelled_) keep_after_user_cancel(p, n);
      bool given_up = false;
      if (!r.done() && transfer_stalled(r.last_progress())) {
        std::vector<uint8_t> cancel;
        if (user_cancelled_) r.abandon("", cancel);  // the user's Ctrl-X told the sender
        else r.abandon("the sender stopped answering", zmodem_bytes);
        given_up = user_cancelled_;
      }
      if (!r.done()) return;
      user_cancelled_ = false;
      if (!r.failure().empty()) append_notice(display, "\r\n[ZMODEM] " + r.failure());
      append_notice(display, r.cancelled() ? kReceiveCancelled : kReceiveDone);
      receiving_ = false;
      held_back_.clear();
      rest = r.take_leftover();
      if (given_up) rest = take_text_after_user_cancel();
      since_user_cancel_.clear();
      p = rest.data();
      n = rest.size();
    }

    // The closing bytes of the transfer that just ended are not output.
    bool over = false;
    size_t skip = 0;
    if (zmodem_sender_) {
      skip = zmodem_sender_->trailer_length(p, n, over);
      if (over) zmodem_sender_.reset();
    } else if (zmodem_receiver_) {
      skip = zmodem_receiver_->trailer_length(p, n, over);
      if (over) zmodem_receiver_.reset();
    }
    p += skip;
    n -= skip;
    if (n == 0) return;

    if (zmodem_download_dir_.empty()) {
      // Bytes held back while detection was on are output, not lost.
      append_peer_text(display, held_back_.data(), held_back_.size());
      held_back_.clear();
      append_peer_text(display, p, n);
      return;
    }
    std::vector<uint8_t> joined;
    joined.reserve(held_back_.size() + n);
    joined.insert(joined.end(), held_back_.begin(), held_back_.end());
    joined.insert(joined.end(), p, p + n);
    held_back_.clear();
    const int end = zmodem_find_start(joined.data(), joined.size());
    if (end < 0) {
      // Keep a tail that may be the beginning of a start sequence split
      // between two reads; show everything before it.
      size_t keep = 0;
      for (size_t k = std::min<size_t>(5, joined.size()); k > 0; --k) {
        if (std::equal(joined.end() - static_cast<long>(k), joined.end(), kStart)) {
          keep = k;
          break;
        }
      }
      append_peer_text(display, joined.data(), joined.size() - keep);
      held_back_.assign(joined.end() - static_cast<long>(keep), joined.end());
      return;
    }
    const size_t begin = static_cast<size_t>(end) - 6;
    append_peer_text(display, joined.data(), begin);
    // The transfer's bytes never pass the text conversion; a character cut
    // off by its start is shown as broken now, not joined to what follows it.
    if (decoder_) decoder_->finish(display);
    zmodem_sender_.reset();
    zmodem_receiver_ = std::make_shared<ZmodemReceiver>(std::make_unique<ZmodemDiskSink>(
        zmodem_download_dir_, [this](const std::string& path, bool ok) {
          if (download_callback_) download_callback_(path, ok);
        }));
    receiving_ = true;
    ++transfer_number_;
    user_cancelled_ = false;
    cancel_unanswered_upload_ = false;
    seen_progress_ = zmodem_receiver_->last_progress();
    seen_progress_at_ = zmodem_clock_ ? zmodem_clock_() : std::chrono::steady_clock::now();
    zmodem_turns_ = platform::StoppedTime();
    rest.assign(joined.begin() + static_cast<long>(begin), joined.end());
    p = rest.data();
    n = rest.size();
  }
}

bool ShellTerminalSession::zmodem_upload(
    const std::string& path, std::function<void(const std::string& path, bool ok)> on_done,
    std::string& err) {
  if (!is_connected()) {
    err = "未连接";
    return false;
  }
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    err = "无法打开文件：" + path;
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? "文件夹无法通过 ZMODEM 发送：" + path : "不是普通文件：" + path;
    return false;
  }
  if (st.st_size > kMaxUpload) {
    err = "文件过大（上限 256 MB）";
    return false;
  }
  ZmodemFile file;
  file.size = st.st_size;
  file.data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < file.data.size()) {
    const ssize_t r = ::read(fd.get(), file.data.data() + got, file.data.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got < file.data.size()) {
    err = "读取文件失败";
    return false;
  }
  const size_t cut = path.find_last_of("/\\");
  file.name = cut == std::string::npos ? path : path.substr(cut + 1);

  std::vector<uint8_t> opening(kTypedRz, kTypedRz + std::strlen(kTypedRz));
  const size_t typed_command = opening.size();
  const auto via = transport();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (receiving_ || sending_) {
      err = "已有 ZMODEM 传输在进行";
      return false;
    }
    upload_path_ = path;
    upload_callback_ = std::move(on_done);
    zmodem_receiver_.reset();
    zmodem_sender_ = std::make_shared<ZmodemSender>(std::move(file));
    sending_ = true;
    ++transfer_number_;
    zmodem_sender_->start(opening);
    upload_opened_at_ = zmodem_clock_ ? zmodem_clock_() : std::chrono::steady_clock::now();
    upload_reopens_ = 0;
    user_cancelled_ = false;
    cancel_unanswered_upload_ = false;
    seen_progress_ = zmodem_sender_->last_progress();
    seen_progress_at_ = upload_opened_at_;
    zmodem_turns_ = platform::StoppedTime();
    // A peer that never answers is given up only if the quiet is reported.
    if (via) via->set_quiet_ticks(true);
  }
  // "rz" and Enter are typed; the transfer's own bytes go exactly as they are.
  if (via) {
    via->write(opening.data(), typed_command);
    write_transfer_bytes(*via, opening.data() + typed_command, opening.size() - typed_command);
  }
  return true;
}

}  // namespace korvel::terminal
