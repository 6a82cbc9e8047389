// VNC client: the socket, the handshake on the connect thread and the receive
// thread; the protocol bytes themselves are in rfb_codec.cpp.

#include "remote_desktop/vnc_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net_socket.h"
#include "platform/stopped_time.h"
#include "ssh/tcp_connect.h"

namespace korvel::remote_desktop {

namespace {

// Longest wait of one receive before `running` is asked again.
constexpr int kReceiveSliceMs = 100;
// How long a send may make no progress before it fails: a server that stops
// reading must not hold the UI thread for good.
constexpr int kSendStallMs = 5000;
constexpr std::size_t kReceiveBuffer = 256 * 1024;
constexpr std::size_t kDirectReceive = 16 * 1024;

}  // namespace

VncClient::~VncClient() { disconnect(); }

bool VncClient::connect(const VncClientConfig& config, std::string& error) {
  disconnect();
  platform::ignore_sigpipe_once();
  password_ = config.password;

  std::string connect_error;
  const int fd =
      ssh::tcp_connect(config.host, config.port, config.connect_timeout_ms, connect_error);
  if (fd < 0) {
    error = connect_error.empty() ? "vnc connect failed" : connect_error;
    password_.clear();
    return false;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    socket_ = fd;
    shutdown_fd_ = fd;
  }
  rx_buffer_.resize(kReceiveBuffer);
  rx_start_ = rx_end_ = 0;
  running_ = true;
  send_failed_ = false;

  handshaking_ = config.connect_timeout_ms > 0;
  handshake_timed_out_ = false;
  handshake_deadline_ =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(config.connect_timeout_ms);
  const bool shook = handshake(error);
  handshaking_ = false;
  // The password is needed only for the challenge.
  password_.clear();
  if (!shook) {
    if (handshake_timed_out_) error = "VNC server did not answer in time: " + error;
    disconnect();
    return false;
  }
  connected_ = true;
  request_update(false);
  receive_thread_ = std::thread([this] { receive_loop(); });
  return true;
}

bool VncClient::handshake(std::string& error) {
  const RfbReader read = [this](std::uint8_t* d, std::size_t n) { return recv_exact(d, n); };
  const RfbWriter write = [this](const std::uint8_t* b, std::size_t n) { return send_all(b, n); };
  RfbServerInit init;
  if (!rfb_handshake(read, write, password_, pixel_format_, init, error)) return false;
  desktop_name_ = init.name;
  std::lock_guard<std::mutex> lock(framebuffer_mutex_);
  framebuffer_.resize(init.width, init.height);
  publish_size(framebuffer_.width, framebuffer_.height);
  return true;
}

void VncClient::publish_size(std::int32_t width, std::int32_t height) {
  width_ = width;
  height_ = height;
}

void VncClient::receive_loop() {
  std::string reason = "server closed connection";
  const RfbReader read = [this](std::uint8_t* d, std::size_t n) { return recv_exact(d, n); };
  RfbFramebuffer unused;  // messages other than updates never draw
  while (running_) {
    std::uint8_t type = 0;
    if (!recv_message_type(type)) {
      reason = "server closed connection";
      break;
    }
    RfbServerMessage message;
    bool ok = false;
    if (type == 0) {
      std::lock_guard<std::mutex> lock(framebuffer_mutex_);
      ok = rfb_read_server_message(type, read, framebuffer_, pixel_format_, message, reason);
      publish_size(framebuffer_.width, framebuffer_.height);
      if (ok) {
        if (on_frame) on_frame(framebuffer_, message.changed);
        // The next update is asked for only now that this one is handed over;
        // the size comes from the framebuffer this thread already holds.
        send_message(rfb_update_request(true, framebuffer_.width, framebuffer_.height));
      }
    } else {
      ok = rfb_read_server_message(type, read, unused, pixel_format_, message, reason);
    }
    if (!ok) break;
    if (message.has_cut_text && on_clipboard) on_clipboard(message.cut_text);
  }
  connected_ = false;
  if (send_failed_)
    reason = "sending to the server failed (it stopped reading, or the connection broke)";
  if (on_closed) on_closed(reason);
}

std::size_t VncClient::receive_some(std::uint8_t* into, std::size_t capacity) {
  const int fd = shutdown_fd_.load();
  if (fd < 0) return 0;
  // The handshake's limit is on the server's silence: time the program was
  // stopped moves it out.
  platform::StoppedTime turns;
  while (running_) {
    const ssize_t n = ::recv(fd, into, capacity, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0 || !platform::is_transient_socket_error()) return 0;
    int slice = kReceiveSliceMs;
    const auto stopped = turns.next_turn();
    if (handshaking_) {
      handshake_deadline_ += stopped;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(handshake_deadline_ -
                                                                              turns.turn_start())
                            .count();
      if (left <= 0) {
        handshake_timed_out_ = true;
        return 0;
      }
      slice = static_cast<int>(std::min<long long>(slice, left));
    }
    pollfd p{fd, POLLIN, 0};
    turns.will_wait(std::chrono::milliseconds(slice));
    if (::poll(&p, 1, slice) < 0 && errno != EINTR) return 0;
  }
  return 0;
}

bool VncClient::recv_exact(std::uint8_t* destination, std::size_t count) {
  while (count > 0) {
    if (!running_) return false;
    if (rx_start_ == rx_end_) {
      // Large reads (pixel rows) go straight to their destination.
      if (count >= kDirectReceive) {
        const std::size_t n = receive_some(destination, count);
        if (n == 0) return false;
        destination += n;
        count -= n;
        continue;
      }
      rx_start_ = 0;
      rx_end_ = receive_some(rx_buffer_.data(), rx_buffer_.size());
      if (rx_end_ == 0) return false;
    }
    const std::size_t n = std::min(count, rx_end_ - rx_start_);
    std::memcpy(destination, rx_buffer_.data() + rx_start_, n);
    rx_start_ += n;
    destination += n;
    count -= n;
  }
  return true;
}

bool VncClient::recv_message_type(std::uint8_t& type) { return recv_exact(&type, 1); }

bool VncClient::send_all(const std::uint8_t* bytes, std::size_t count) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  if (socket_ < 0) return false;
  if (platform::send_all_with_stall_limit(socket_, bytes, count, kSendStallMs)) return true;
  // A peer that stopped reading (or a broken connection) ends the session, so
  // the UI thread is held once and the next send returns at once; the shutdown
  // also ends the receive thread.
  send_failed_ = true;
  connected_ = false;
  running_ = false;
  ::shutdown(socket_, SHUT_RDWR);
  return false;
}

bool VncClient::send_message(const std::vector<std::uint8_t>& bytes) {
  return !bytes.empty() && send_all(bytes.data(), bytes.size());
}

void VncClient::send_pointer_event(int x, int y, std::uint8_t buttons) {
  if (!connected_) return;
  send_message(rfb_pointer_event(x, y, buttons, width_.load(), height_.load()));
}

void VncClient::send_key_event(std::uint32_t keysym, bool down) {
  if (!connected_) return;
  send_message(rfb_key_event(keysym, down));
}

void VncClient::send_client_cut_text(const std::string& text) {
  if (!connected_) return;
  send_message(rfb_client_cut_text(text));
}

void VncClient::request_update(bool incremental) {
  send_message(rfb_update_request(incremental, width_.load(), height_.load()));
}

void VncClient::disconnect() {
  running_ = false;
  connected_ = false;
  // The shutdown happens without the send lock: a send stalled on a full window
  // holds it, and the shutdown is what wakes it and a waiting receive.
  const int fd = shutdown_fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (receive_thread_.joinable() && receive_thread_.get_id() != std::this_thread::get_id())
    receive_thread_.join();
  std::lock_guard<std::mutex> lock(send_mutex_);
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
    shutdown_fd_ = -1;
  }
}

}  // namespace korvel::remote_desktop
