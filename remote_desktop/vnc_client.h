#pragma once
// The VNC (RFB 3.3, 3.7, 3.8) client: one TCP connection, the handshake on the
// connect thread, then a receive thread that decodes updates into an RGBA
// framebuffer and hands over server cut text. Input and clipboard messages are
// sent by the UI thread.
//
// Threads: `connect` runs on the connect thread; the receive thread runs the
// loop, the decoders and the callbacks; any thread sends input, reads the size
// and disconnects (the destructor disconnects). Whole messages are written
// under the send mutex. The framebuffer mutex is held by the receive thread for
// a whole update while it waits on the network, so nothing on the UI thread
// takes it: the size is published in atomics.
//
// Errors of `connect` are the handshake texts of rfb_codec.h, the connector's
// texts of tcp_connect ("vnc connect failed" when it gave none), and a
// handshake that did not end within the connect time-out: "VNC server did not
// answer in time: " followed by the text of the step it stopped at.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote_desktop/rfb_codec.h"

namespace korvel::remote_desktop {

struct VncClientConfig {
  std::string host;
  std::uint16_t port = 5900;
  std::string password;
  std::int32_t connect_timeout_ms = 15000;
};

class VncClient {
 public:
  VncClient() = default;
  ~VncClient();
  VncClient(const VncClient&) = delete;
  VncClient& operator=(const VncClient&) = delete;

  // Set before connect; any may be empty. on_frame and on_clipboard run on the
  // receive thread, on_frame while the framebuffer mutex is held, with the
  // part of the picture the update drew (possibly none); on_closed is
  // the receive thread's last action, with the reason ("server closed
  // connection", "connection closed", "unsupported encoding", "unknown server
  // message", "desktop size too large", or after a send that failed "sending
  // to the server failed (it stopped reading, or the connection broke)").
  // None of them may call connect.
  std::function<void(const RfbFramebuffer&, const std::vector<FrameRect>&)> on_frame;
  std::function<void(const std::string&)> on_clipboard;  // UTF-8
  std::function<void(const std::string&)> on_closed;

  // Disconnects whatever was open, connects, runs the handshake, asks for a
  // full update and starts the receive thread. False with `error`; the client
  // is then idle.
  bool connect(const VncClientConfig& config, std::string& error);
  // Stops and joins the receive thread and closes the socket; safe at any time
  // and more than once.
  void disconnect();

  // Input messages; dropped unless connected, send failures ignored.
  void send_pointer_event(int x, int y, std::uint8_t buttons);
  void send_key_event(std::uint32_t keysym, bool down);
  // UTF-8 text, sent as Latin-1 ("?" for what Latin-1 cannot hold).
  void send_client_cut_text(const std::string& text);
  // A FramebufferUpdateRequest for the whole desktop (nothing while it has no
  // size).
  void request_update(bool incremental);

  // True from the end of a successful handshake until disconnect or the end of
  // the receive thread.
  bool is_connected() const { return connected_.load(); }
  int width() const { return width_.load(); }
  int height() const { return height_.load(); }

 private:
  bool send_all(const std::uint8_t* bytes, std::size_t count);
  bool send_message(const std::vector<std::uint8_t>& bytes);
  bool recv_exact(std::uint8_t* destination, std::size_t count);
  // The first byte of the next message; waits in slices while running.
  bool recv_message_type(std::uint8_t& type);
  // What one receive gives (waiting in slices while running); 0 on close,
  // error or when running turned false.
  std::size_t receive_some(std::uint8_t* into, std::size_t capacity);
  bool handshake(std::string& error);
  void receive_loop();
  void publish_size(std::int32_t width, std::int32_t height);

  int socket_ = -1;  // guarded by send_mutex_
  std::atomic<int> shutdown_fd_{-1};  // the same descriptor, for disconnect's shutdown
  std::atomic<bool> connected_{false};
  std::atomic<bool> running_{false};
  // A send failed (the server stopped reading, or the connection broke) and
  // ended the session: the receive thread's close reason says so.
  std::atomic<bool> send_failed_{false};
  std::thread receive_thread_;
  std::mutex send_mutex_;
  std::mutex framebuffer_mutex_;
  RfbFramebuffer framebuffer_;  // guarded by framebuffer_mutex_
  std::atomic<std::int32_t> width_{0};
  std::atomic<std::int32_t> height_{0};
  const RfbPixelFormat pixel_format_{};
  std::string desktop_name_;  // written by connect only
  // The handshake must end by this time (the connect time-out again): a server
  // that accepts and then says nothing would otherwise hold the connect thread,
  // and with it every later connect of the window, for good. Connect thread only.
  bool handshaking_ = false;
  bool handshake_timed_out_ = false;
  std::chrono::steady_clock::time_point handshake_deadline_{};
  std::string password_;
  // Received bytes not yet consumed; used by one thread at a time (the connect
  // thread during the handshake, then the receive thread).
  std::vector<std::uint8_t> rx_buffer_;
  std::size_t rx_start_ = 0;
  std::size_t rx_end_ = 0;
};

}  // namespace korvel::remote_desktop
