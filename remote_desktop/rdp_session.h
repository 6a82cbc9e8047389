#pragma once
// The remote screen of an RDP tab: an RdpClient whose frames and server
// clipboard texts wait here, stamped with a serial, until the window takes
// them; the window's X keysyms and button masks become RDP scancode and mouse
// events.
//
// Threads: the UI thread calls every RemoteScreen operation; the client's
// receive thread calls store_frame (after it released the framebuffer mutex)
// and store_clipboard. The button mask and the keyboard state belong to the UI
// thread. `connect` runs on the connect thread before the tab holds the screen.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/saved_session.h"
#include "remote_desktop/rdp_client.h"
#include "remote_desktop/remote_screen.h"

namespace korvel::remote_desktop {

struct RdpConfig {
  std::string host;
  std::uint16_t port = 3389;
  std::string user;
  std::string password;
  std::string domain;  // always empty: a "DOMAIN\name" user carries it
  std::uint16_t width = 1280, height = 800;
  // Whether to go on with a server that offers no TLS (RdpClientConfig);
  // empty: the prompt installed with set_unencrypted_rdp_prompt.
  std::function<bool(const std::string& host_port)> confirm_unencrypted;
};

// The question the window asks the person before an RDP session without
// encryption starts: called on the connect thread with "host:port", blocks
// until answered; true only when the person chose to connect. One for the
// process; an empty one (the default) refuses.
using UnencryptedRdpPrompt = std::function<bool(const std::string& host_port)>;
void set_unencrypted_rdp_prompt(UnencryptedRdpPrompt prompt);
UnencryptedRdpPrompt installed_unencrypted_rdp_prompt();

// Host, port (3389 unless the saved port is 1 to 65535) and user of the saved
// host, the password as given. The size is 1280 x 800 when either value is 0,
// else bounded to 640..3840 x 640..2160 and rounded down to a multiple of 4.
RdpConfig rdp_config_from_session(const core::SavedSession& host, const std::string& password,
                                  std::uint16_t width, std::uint16_t height);

struct RdpScancode {
  std::uint16_t code = 0;
  bool extended = false;
  bool needs_shift = false;
};
// PC/AT set-1 scancode of an X keysym; false for a keysym without one.
bool keysym_to_scancode(std::uint32_t keysym, RdpScancode& out);

// One RDP mouse event (pointer flags at x, y).
struct RdpMouseEvent {
  int flags = 0, x = 0, y = 0;
};
// The events for one pointer report: a move, the changed buttons against
// `last_buttons` (then updated to buttons & 7), one wheel event per wheel bit.
std::vector<RdpMouseEvent> rdp_pointer_events(int x, int y, std::uint8_t buttons,
                                              std::uint8_t& last_buttons);

struct RdpKeyEvent {
  int scancode = 0;
  bool down = false, extended = false;
};
// What the key translation remembers between reports (UI thread).
struct RdpKeyboardState {
  bool left_shift = false, right_shift = false;  // real Shift keys held
  // Ctrl, Alt or Super keys held (a count: left and right are separate keys).
  int chord_modifiers = 0;
  // Left Shift pressed by us for a character that needs it.
  bool synthetic_shift = false;
  // Real Shift keys let go by us for a character that must not be shifted;
  // pressed again after its release.
  bool lifted_left = false, lifted_right = false;
};

// The events for one key report. Under the US layout the server is told of,
// a character that needs Shift gets Left Shift pressed around it while no
// real Shift is held, and a character that must not be shifted (a typed "/"
// while Shift is down, as other local layouts give it) gets the held Shift
// keys released around it, unless Ctrl, Alt or Super make it a chord.
std::vector<RdpKeyEvent> rdp_key_events(std::uint32_t keysym, bool down, RdpKeyboardState& state);

class ShellRdpSession : public RemoteScreen {
 public:
  ShellRdpSession();
  ~ShellRdpSession() override;

  // Colour depth 16, time-out 15000 ms, clipboard channel on; false with the
  // client's message. `known_certs_path` empty: the default pin file.
  bool connect(const RdpConfig& config, std::string& error,
               const std::string& known_certs_path = "");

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
  bool take_cursor(RemoteCursor& cursor, std::uint64_t& serial) override;
  void resize(int width, int height) override;
  void send_clipboard(const std::string& text) override;
  bool take_clipboard(std::string& text) override;

 private:
  void store_frame(const std::uint8_t* pixels, int width, int height,
                   const std::vector<FrameRect>& changed);
  void store_clipboard(const std::string& text);
  void store_close(const std::string& reason);

  RdpClient client_;
  std::mutex frame_mutex_;
  mutable std::mutex clipboard_mutex_;  // also guards the close reason
  std::string close_reason_;
  std::string clipboard_;
  bool clipboard_pending_ = false;
  FrameHandover frame_;  // the frame copy, its size and serial
  std::uint8_t last_buttons_ = 0;
  RdpKeyboardState keyboard_;
};

}  // namespace korvel::remote_desktop
