// VNC remote screen: hand-over of frames and clipboard text between the
// client's receive thread and the UI thread.

#include "remote_desktop/vnc_session.h"

#include "platform/frame_wake.h"

namespace korvel::remote_desktop {

VncConfig vnc_config_from_session(const core::SavedSession& host, const std::string& password) {
  VncConfig config;
  config.host = host.host;
  // A port past 65535 would otherwise wrap to some other port.
  config.port = host.port > 0 && host.port <= 65535 ? static_cast<std::uint16_t>(host.port) : 5900;
  config.password = password;
  return config;
}

// The callbacks capture `this` and are installed before any connect, so the receive thread finds
// them in place from its first message.
ShellVncSession::ShellVncSession() {
  client_.on_frame = [this](const RfbFramebuffer& fb, const std::vector<FrameRect>& changed) {
    store_frame(fb, changed);
  };
  client_.on_clipboard = [this](const std::string& text) { store_clipboard(text); };
  client_.on_closed = [this](const std::string& reason) { store_close(reason); };
}

// Stops and joins the receive thread while the mutex, frame and strings still exist. Members are
// destroyed in reverse order, so leaving this to the destructor of `client_` would let a late
// callback touch members already gone.
ShellVncSession::~ShellVncSession() { client_.disconnect(); }

bool ShellVncSession::connect(const VncConfig& config, std::string& error) {
  VncClientConfig client_config;
  client_config.host = config.host;
  client_config.port = config.port;
  client_config.password = config.password;
  client_config.connect_timeout_ms = 15000;
  return client_.connect(client_config, error);
}

// Runs on the receive thread with the client's framebuffer mutex held, so the picture cannot
// change during the store. The client requests its next update only after this returns, so slow
// work here lowers the frame rate.
void ShellVncSession::store_frame(const RfbFramebuffer& framebuffer,
                                  const std::vector<FrameRect>& changed) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_.store(framebuffer.pixels.data(), framebuffer.width, framebuffer.height, changed);
  }
  // Called once the block above has released the mutex, so a thread that reacts at once can take
  // the frame without waiting for this one.
  platform::frame_wake();
}

// Only the newest text is kept: if "a" and then "b" arrive before a take, the window gets "b".
void ShellVncSession::store_clipboard(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  clipboard_ = text;
  clipboard_pending_ = true;
}

// The client clears its connected flag before this call, so a reader can briefly see a closed
// session with no reason yet. A local disconnect of a running session also ends here.
void ShellVncSession::store_close(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_reason_ = reason;
}

bool ShellVncSession::is_connected() const { return client_.is_connected(); }

std::string ShellVncSession::close_reason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return close_reason_;
}

// Reads the client's atomic without a lock, so it does not wait for an update in progress.
int ShellVncSession::width() const { return client_.width(); }

int ShellVncSession::height() const { return client_.height(); }

bool ShellVncSession::take_frame(std::vector<std::uint8_t>& pixels, int& width, int& height,
                                 std::uint64_t& serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_.take(pixels, width, height, serial);
}

bool ShellVncSession::take_frame_changes(std::vector<std::uint8_t>& pixels, int& width, int& height,
                                         std::uint64_t& serial, std::vector<FrameRect>& changed) {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_.take_changes(pixels, width, height, serial, changed);
}

// Forwarded without the session mutex: a stalled send can block for seconds, and holding the mutex
// would block store_frame too.
void ShellVncSession::send_pointer(int x, int y, std::uint8_t buttons) {
  client_.send_pointer_event(x, y, buttons);
}

void ShellVncSession::send_key(std::uint32_t keysym, bool down) {
  client_.send_key_event(keysym, down);
}

bool ShellVncSession::take_cursor(RemoteCursor& /*cursor*/, std::uint64_t& /*serial*/) {
  return false;
}

void ShellVncSession::resize(int /*width*/, int /*height*/) {}

void ShellVncSession::send_clipboard(const std::string& text) {
  client_.send_client_cut_text(text);
}

// Hands each stored text over once and leaves `text` alone when nothing is pending.
bool ShellVncSession::take_clipboard(std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!clipboard_pending_) return false;
  text = std::move(clipboard_);
  clipboard_.clear();
  clipboard_pending_ = false;
  return true;
}

}  // namespace korvel::remote_desktop
