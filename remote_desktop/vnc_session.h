#pragma once
// The remote screen of a VNC tab: a VncClient whose frames and server clipboard
// texts wait here, under the session mutex and stamped with a serial, until the
// window takes them.
//
// Threads: the UI thread calls every RemoteScreen operation; the client's
// receive thread calls store_frame and store_clipboard. Lock order: the
// client's framebuffer mutex (held around store_frame), then the session
// mutex; the UI thread never calls into the client while holding the session
// mutex. `connect` runs on the connect thread before the screen is handed to
// the tab.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/saved_session.h"
#include "remote_desktop/remote_screen.h"
#include "remote_desktop/vnc_client.h"

namespace korvel::remote_desktop {

// What the host operations hand to a VNC session.
struct VncConfig {
  std::string host;
  std::uint16_t port = 5900;
  std::string password;  // may be empty
};

// Host and port of the saved host (5900 unless the port is 1 to 65535) and the
// password as given.
VncConfig vnc_config_from_session(const core::SavedSession& host, const std::string& password);

class ShellVncSession : public RemoteScreen {
 public:
  // Idle, with the frame, clipboard and close callbacks installed.
  ShellVncSession();
  ~ShellVncSession() override;

  // Connects with a time-out of 15000 ms; false with the client's message.
  bool connect(const VncConfig& config, std::string& error);

  bool is_connected() const override;
  std::string close_reason() const override;
  int width() const override;
  int height() const override;
  bool take_frame(std::vector<std::uint8_t>& pixels, int& width, int& height,
                  std::uint64_t& serial) override;
  bool take_frame_changes(std::vector<std::uint8_t>& pixels, int& width, int& height,
                          std::uint64_t& serial, std::vector<FrameRect>& changed) override;
  void send_pointer(int x, int y, std::uint8_t buttons) override;
  void send_key(std::uint32_t keysym, bool down) override;
  // Always false: the server draws its pointer into the frame.
  bool take_cursor(RemoteCursor& cursor, std::uint64_t& serial) override;
  // Does nothing: a VNC server keeps its own desktop size.
  void resize(int width, int height) override;
  void send_clipboard(const std::string& text) override;
  bool take_clipboard(std::string& text) override;

 private:
  void store_frame(const RfbFramebuffer& framebuffer, const std::vector<FrameRect>& changed);
  void store_clipboard(const std::string& text);
  void store_close(const std::string& reason);

  VncClient client_;
  mutable std::mutex mutex_;
  FrameHandover frame_;  // the frame copy, its size and serial
  std::string clipboard_;
  bool clipboard_pending_ = false;
  std::string close_reason_;  // the receive thread's last word
};

}  // namespace korvel::remote_desktop
