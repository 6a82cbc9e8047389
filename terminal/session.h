#pragma once
// The terminal core of one tab: one emulator fed by one byte transport at a
// time (SSH shell, telnet, a local shell in a pseudo terminal or a serial
// port; see terminal_transport.h), with the session log and the ZMODEM layer
// in the received stream.
//
// Threads: the UI thread (input, resize, drawing, logs, disconnect, close
// polling), the connect thread (connect_ssh, connect_telnet, feed_local) and
// the reader thread of the active transport. The session mutex guards the
// emulator, the log fields and the ZMODEM fields; replies are written to the
// transport only after it is released. The transport pointer has a mutex of
// its own, held only to copy or swap it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/ssh_config.h"
#include "platform/stopped_time.h"
#include "terminal/emu/korvel_term.h"
#include "terminal/session_log.h"
#include "terminal/terminal_transport.h"
#include "terminal/text_encoding.h"

namespace korvel::terminal {

struct ZmodemFile;
class ZmodemReceiver;
class ZmodemSender;

class ShellTerminalSession {
 public:
  // rows <= 0 become 24 and cols <= 0 become 80; 1000 lines of scroll-back.
  ShellTerminalSession(int rows, int cols);
  ~ShellTerminalSession();
  ShellTerminalSession(const ShellTerminalSession&) = delete;
  ShellTerminalSession& operator=(const ShellTerminalSession&) = delete;

  // Connect thread. Closes an earlier SSH connection itself; the pane size at
  // the end of the connect is sent right after it.
  bool connect_ssh(const core::SshConfig& config, std::string& err);
  // Connect thread. An empty terminal type means "xterm-256color".
  bool connect_telnet(const std::string& host, int port, const std::string& terminal_type,
                      std::string& err);
  // Local transports (UI thread); see the local-transport unit.
  bool start_local_shell(std::string& err);
  bool open_serial(const std::string& port, int baud, std::string& err);
  // Makes `next` the session's transport and starts it (on the calling
  // thread): the earlier transport is closed first, its close report dropped.
  // The connect functions above end here; tests hand in their own transport.
  bool start_transport(std::shared_ptr<TerminalTransport> next, std::string& err);
  // The host's character encoding (its saved name) for the SSH and telnet
  // connects that follow: their output is shown, and typed text sent, in it.
  // Local shells and serial lines are always UTF-8. Each connect starts with
  // a fresh converter, so nothing half-read of an earlier one leaks in.
  void set_encoding(const std::string& name);
  // UI thread: closes every transport; the log is flushed, not closed. Also
  // allowed on the transport's reader thread (from a ZMODEM callback): the
  // session stops counting as connected at once, and a helper thread closes
  // the transport after the reader has returned.
  void disconnect();

  bool is_connected() const;
  // The kind of the transport while it is connected; false when none is.
  bool connected_kind(TransportKind& out) const;
  // The SSH transport's traffic since its connect and its negotiated cipher;
  // 0 and empty for other transports and while none is connected.
  std::uint64_t bytes_received() const;
  std::uint64_t bytes_sent() const;
  std::string cipher_name() const;
  // KORVEL_MODE_* bits the host has set (application cursor keys, bracketed
  // paste), read under the session mutex.
  int input_modes();
  // Calls `fn` with the emulator and the row count a snapshot would have now,
  // under the session mutex, so that a pane can read only the rows it shows
  // (korvel_view). The handle must not be kept past the call.
  void with_emulator(const std::function<void(KorvelTerminal* term, int total_rows)>& fn);
  // Counts every change of the emulator's content (output, local text, clear,
  // reset, resize): equal values mean an unchanged screen and scroll-back, so
  // what was computed from it (search matches) can be kept, and a new value
  // means something new to draw. Any thread, without the session mutex (read
  // inside with_emulator it matches the content seen there).
  std::uint64_t content_generation() const {
    return content_generation_.load(std::memory_order_acquire);
  }
  // Whether new output wakes the window's frame loop (on by default). A
  // session that no pane shows has nothing to draw until it is shown again,
  // and a wake for each of its reads would only take the loop out of its
  // sleep to find nothing to do, hundreds of times a second while it prints.
  // Any thread.
  void set_wakes_frame(bool on) { wakes_frame_.store(on, std::memory_order_relaxed); }
  bool wakes_frame() const { return wakes_frame_.load(std::memory_order_relaxed); }
  // UI thread. Empty input is true without touching a transport. The bytes
  // are UTF-8 text or keys and go out in the connection's encoding.
  bool send_input(const std::string& bytes);
  // Ignored when either value is <= 0.
  void resize(int rows, int cols);
  // Calls `fn` with a snapshot while holding the session mutex.
  void with_snapshot(const std::function<void(const KorvelSnapshot&)>& fn);
  // Text written by the window itself (banners, errors): shown, not logged.
  void feed_local(const std::string& text);
  void clear_screen();
  void reset_screen();
  // The bells heard and the size, readable from any thread without the
  // session mutex: the window asks every tab each frame, and a tab printing
  // in the background holds that mutex for most of the time it reads.
  std::uint64_t bell_count() const { return bell_count_.load(std::memory_order_acquire); }
  int rows() const { return rows_.load(std::memory_order_relaxed); }
  int cols() const { return cols_.load(std::memory_order_relaxed); }

  // True once after a transport closed by itself, with its reason; `ended`
  // tells a session the far side ended in order (a shell that exited, the
  // server's close after the remote shell ended, a serial line gone) from a
  // connection that failed or was cut.
  bool take_close_reason(std::string& out);
  bool take_close_reason(std::string& out, bool& ended);
  void reset_close_state();

  // Session log: an empty path turns logging off; false when the file can't
  // be opened (logging stays off).
  bool set_session_log(const std::string& path);
  bool is_logging();
  std::string session_log_path();

  // ZMODEM inside the stream; see the ZMODEM session unit.
  void set_zmodem_download(const std::string& dir,
                           std::function<void(const std::string& path, bool ok)> on_done);
  bool zmodem_upload(const std::string& path,
                     std::function<void(const std::string& path, bool ok)> on_done,
                     std::string& err);
  bool zmodem_busy() const;
  // The clock the ZMODEM layer measures its waits on (a silent peer, an
  // unanswered upload); the steady clock unless a test gives its own. Set
  // before the session is connected.
  void set_zmodem_clock(std::function<std::chrono::steady_clock::time_point()> now);

 private:
  // Emulator and log file owners: released once, whichever path ends them.
  struct EmulatorDeleter {
    void operator()(KorvelTerminal* t) const { korvel_destroy(t); }
  };
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };

  // The current transport (null when none), copied under its mutex.
  std::shared_ptr<TerminalTransport> transport() const;
  // A local shell or serial port is the transport and still open.
  bool local_transport_open() const;
  // Data handler of every transport, on its reader thread: the received bytes
  // go through process_received under the session mutex, then the replies and
  // the ZMODEM answers go back through `via`.
  void on_output(TerminalTransport& via, const std::uint8_t* data, std::size_t length);
  void on_transport_closed(TransportKind kind, const std::string& reason);
  // Under the session mutex: ends a running transfer as cancelled (its
  // transport has gone), showing and logging the notice.
  void cancel_transfer();
  // Under the session mutex: feeds bytes to show to the emulator and appends
  // them to the session log when one is open.
  void show_received(const std::string& display);
  // Under the session mutex: appends bytes received from the peer to what is
  // shown, in UTF-8.
  void append_peer_text(std::string& display, const std::uint8_t* data, std::size_t length);
  // Under the session mutex: appends the window's own notice (UTF-8) to what
  // is shown, after ending a character the peer left unfinished before it.
  void append_notice(std::string& display, const std::string& text);
  // The common step of every data handler, under the session mutex: ZMODEM
  // layer, emulator, log, then every pending emulator reply.
  void process_received(const std::uint8_t* data, std::size_t length, std::string& replies,
                        std::vector<std::uint8_t>& zmodem_bytes);
  // Under the session mutex: splits received bytes into what is shown and what
  // goes back to a ZMODEM peer.
  // `typed` gets what is to be typed at the remote shell (an upload's "rz"
  // typed again, or the cancel for an rz that started only after the user's
  // cancel), written before the ZMODEM bytes.
  void filter_zmodem(const std::uint8_t* data, std::size_t length, std::string& display,
                     std::string& typed, std::vector<std::uint8_t>& zmodem_bytes);
  // UI thread: typed input that holds the ZMODEM cancel (five Ctrl-X in a
  // row, also typed one key at a time) while a transfer runs marks the
  // transfer as cancelled by the user. Returns the number of the transfer
  // the input cancelled (0 for none): the caller stops that transfer's writes
  // and sends the rest of a cancel with the input.
  std::uint64_t note_typed_cancel(const std::string& bytes);
  // UI thread: our upload's data is streaming to a receiver that answered, so
  // anything typed now would land inside that data.
  bool upload_streaming();
  // Writes a transfer's bytes in pieces under transfer_write_mutex_, each
  // only while the running transfer is not one the user cancelled.
  void write_transfer_bytes(TerminalTransport& via, const std::uint8_t* data, std::size_t length);
  // Under the session mutex: whether a transfer's peer has brought it no
  // further for too long; `progress` is the engine's last progress.
  bool transfer_stalled(std::chrono::steady_clock::time_point progress);
  // Under the session mutex, at each turn of a running transfer: the limits
  // on the peer's silence move out by the time the program was stopped since
  // the last turn (none with a test's clock, which moves only as told).
  void discount_stopped_time();
  // Under the session mutex: keeps what the peer sent after the user's
  // cancel, and hands on the text at its end once the transfer is given up.
  void keep_after_user_cancel(const std::uint8_t* data, std::size_t length);
  std::vector<std::uint8_t> take_text_after_user_cancel();
  // Marks the calling thread as this session's reader while it lives.
  class ReaderMark {
   public:
    explicit ReaderMark(const ShellTerminalSession* session);
    ~ReaderMark();
    ReaderMark(const ReaderMark&) = delete;
    ReaderMark& operator=(const ReaderMark&) = delete;

   private:
    const ShellTerminalSession* previous_;
  };
  // Under the session mutex, after every change of the emulator: its
  // generation moves on and its bell count is copied out.
  void note_content_changed();
  // The body of disconnect on a thread that is no reader of this session.
  void close_transports();
  // Waits for a close that disconnect handed to the helper thread.
  void join_closer();

  std::unique_ptr<KorvelTerminal, EmulatorDeleter> emulator_;
  std::mutex mutex_;  // the session mutex
  std::atomic<std::uint64_t> content_generation_{0};  // changed under mutex_
  std::atomic<std::uint64_t> bell_count_{0};  // the emulator's, copied under mutex_
  std::atomic<bool> wakes_frame_{true};
  std::atomic<std::int32_t> rows_{24};  // changed under mutex_
  std::atomic<std::int32_t> cols_{80};
  std::unique_ptr<std::FILE, FileCloser> log_file_;
  LogFilterState log_filter_state_ = LogFilterState::Text;
  std::string log_path_;
  std::vector<char> reply_buffer_;  // emulator replies are taken into it
  // What set_encoding chose (any thread), and the converter of the peer's
  // output for the current connection (null: UTF-8), under the session mutex.
  std::atomic<TextEncoding> host_encoding_{TextEncoding::Utf8};
  std::unique_ptr<PeerTextDecoder> decoder_;
  // The encoding typed text goes out in for the current connection.
  std::atomic<TextEncoding> send_encoding_{TextEncoding::Utf8};

  std::atomic<bool> suppress_close_{false};
  std::atomic<bool> closing_{false};  // a close handed to closer_ has not finished
  std::mutex closer_mutex_;
  std::thread closer_;
  std::atomic<bool> closed_{false};
  std::mutex close_mutex_;
  std::string close_reason_;
  bool close_ended_ = false;  // under close_mutex_

  // ZMODEM.
  std::function<std::chrono::steady_clock::time_point()> zmodem_clock_;
  // The engine's last progress as last seen, and when (on zmodem_clock_) it
  // was seen; under the session mutex.
  std::chrono::steady_clock::time_point seen_progress_{};
  std::chrono::steady_clock::time_point seen_progress_at_{};
  // When the upload's "rz" was last typed, and how often it was typed again.
  std::chrono::steady_clock::time_point upload_opened_at_{};
  int upload_reopens_ = 0;
  // Ctrl-X typed in a row while a transfer runs (UI thread only), and whether
  // and when the user cancelled the running transfer that way (under the
  // session mutex).
  int typed_cancels_ = 0;
  bool user_cancelled_ = false;
  std::chrono::steady_clock::time_point user_cancelled_at_{};
  // What the peer sent since the user's cancel (its last 64 KiB): once the
  // transfer is given up, the text at its end (the shell's prompt behind a
  // sender that stopped without a word) is shown. Under the session mutex.
  std::vector<std::uint8_t> since_user_cancel_;
  // The reader's turns during a transfer, which tell the time the program
  // was stopped; under the session mutex.
  platform::StoppedTime zmodem_turns_;
  // The user cancelled an upload that no receiver had answered yet: the
  // shell may have taken the cancel, and an rz that starts after it is told
  // once it shows itself. Under the session mutex.
  bool cancel_unanswered_upload_ = false;
  // A transfer's bytes go out in pieces under this lock and typed input
  // between them, never inside one; the user's cancel is written under it
  // too, and nothing of the cancelled transfer after it: a peer that stops
  // at the cancel would leave the rest to the shell behind it.
  std::mutex transfer_write_mutex_;
  // The number of the running (or last) transfer, counted up under the
  // session mutex when one starts, and the number of the one the user
  // cancelled (0: none), under transfer_write_mutex_.
  std::atomic<std::uint64_t> transfer_number_{0};
  std::uint64_t stopped_transfer_ = 0;
  std::string zmodem_download_dir_;
  std::function<void(const std::string& path, bool ok)> download_callback_;
  // Shared pointers so that this header needs only the engine's names; the
  // ZMODEM unit that makes them owns the only reference.
  std::shared_ptr<ZmodemReceiver> zmodem_receiver_;
  std::vector<std::uint8_t> held_back_;
  std::atomic<bool> receiving_{false};
  std::shared_ptr<ZmodemSender> zmodem_sender_;
  std::function<void(const std::string& path, bool ok)> upload_callback_;
  std::string upload_path_;
  std::atomic<bool> sending_{false};
  // An upload's outcome waits here until the transfer's closing bytes have
  // been written: a caller that types as soon as it hears "done" must not
  // reach the peer's receiver before they do. Under the session mutex.
  std::function<void()> upload_outcome_;

  // Declared last so that it goes (its reader joined) before the fields its
  // callbacks use.
  mutable std::mutex transport_mutex_;
  std::shared_ptr<TerminalTransport> transport_;
};

}  // namespace korvel::terminal
