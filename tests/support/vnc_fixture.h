#pragma once
// Real VNC servers for tests, on 127.0.0.1, a free port and a free X display:
// - Xvnc (TigerVNC): an X server that is its own VNC server; offers RFB 3.8,
//   also serves 3.3 and 3.7 clients.
// - x11vnc on an Xvfb display; it sends Hextile.
// With a password the server asks for VNC authentication from a password
// file made at start (vncpasswd -f) in the fixture's temporary folder; with
// an empty one it offers None. X clients (xsetroot, xdotool, xclip) reach the
// display through run_x and start_x. Stopped (process groups killed, reaped,
// folder removed) by stop() or the destructor.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_process.h"

namespace qmtest {

enum class VncServerKind { Xvnc, X11vnc };

struct VncServerFixture {
  VncServerFixture(VncServerKind kind, const std::string& password, int width = 800,
                   int height = 600);
  ~VncServerFixture();
  VncServerFixture(const VncServerFixture&) = delete;
  VncServerFixture& operator=(const VncServerFixture&) = delete;

  bool ok = false;
  std::string error;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string display;  // ":N"
  std::string password;
  std::string temp_dir;

  // Runs an X client on the display (no shell); exit status or -1.
  int run_x(const std::vector<std::string>& argv, std::string* out = nullptr,
            int timeout_ms = 10000) const;
  // Starts an X client that keeps running (xclip serving a selection); it is
  // stopped with the fixture.
  void start_x(const std::vector<std::string>& argv);
  // Ends the servers now (a server that goes away in mid-session).
  void stop();
  // The servers' output so far.
  std::string log() const;

 private:
  std::unique_ptr<BackgroundProcess> x_server_;  // Xvnc or Xvfb
  std::unique_ptr<BackgroundProcess> x11vnc_;
  std::vector<std::unique_ptr<BackgroundProcess>> clients_;
};

}  // namespace qmtest
