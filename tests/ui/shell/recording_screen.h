/*
 * Splits a fake screen into two sides. What the window sends ends up in a shared Calls, which
 * outlives the screen while the test holds its own pointer, so the log stays readable after the
 * tab is closed. What the window fetches comes from public fields the test sets: frames and
 * cursors are handed out by serial number, clipboard text by a one-shot flag. Nothing here takes a
 * lock.
 */
#pragma once
// A remote screen without a network for the window tests: it records every
// call and serves the frame, cursor and clipboard text a test puts in it.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "remote_desktop/remote_screen.h"

namespace qmtest {

struct Calls {
  std::vector<std::string> log;
  int resizes = 0;
  std::vector<std::pair<int, int>> resize_sizes;
  std::function<void(int, int)> on_resize;
  std::vector<std::string> clipboard_sent;
};

class RecordingScreen : public korvel::remote_desktop::RemoteScreen {
 public:
  explicit RecordingScreen(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  bool connected = true;
  int w = 800, h = 600;
  std::vector<std::uint8_t> frame;
  std::uint64_t serial = 0;
  std::string clipboard;
  bool clipboard_pending = false;
  korvel::remote_desktop::RemoteCursor cursor;
  std::uint64_t cursor_serial = 0;

  bool is_connected() const override { return connected; }
  int width() const override { return w; }
  int height() const override { return h; }
  // The size is reported even when no frame is due. The caller's s is the serial it last saw: with
  // serial 2 and s 1 the pixels are copied and s becomes 2, so the next call returns false. Serial
  // 0 means no frame yet.
  bool take_frame(std::vector<std::uint8_t>& pixels, int& width, int& height,
                  std::uint64_t& s) override {
    width = w;
    height = h;
    if (serial == 0 || serial == s) return false;
    pixels = frame;
    s = serial;
    return true;
  }
  void send_pointer(int x, int y, std::uint8_t buttons) override {
    calls_->log.push_back("p " + std::to_string(x) + "," + std::to_string(y) + " " +
                          std::to_string(buttons));
  }
  void send_key(std::uint32_t keysym, bool down) override {
    char text[32];
    std::snprintf(text, sizeof text, "k %X %s", keysym, down ? "down" : "up");
    calls_->log.push_back(text);
  }
  bool take_cursor(korvel::remote_desktop::RemoteCursor& out, std::uint64_t& s) override {
    if (cursor_serial == 0 || cursor_serial == s) return false;
    out = cursor;
    s = cursor_serial;
    return true;
  }
  void resize(int width, int height) override {
    ++calls_->resizes;
    calls_->resize_sizes.emplace_back(width, height);
    // w and h stay as they were; a test whose desktop should follow the request changes them from
    // this callback.
    if (calls_->on_resize) calls_->on_resize(width, height);
  }
  // A new w x h frame of one colour.
  void solid(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Filling with 255 sets the alpha, which the loop below leaves alone.
    frame.assign(static_cast<std::size_t>(w) * h * 4, 255);
    for (std::size_t i = 0; i < frame.size(); i += 4) {
      frame[i] = r;
      frame[i + 1] = g;
      frame[i + 2] = b;
    }
    ++serial;
  }
  void send_clipboard(const std::string& text) override { calls_->clipboard_sent.push_back(text); }
  bool take_clipboard(std::string& text) override {
    if (!clipboard_pending) return false;
    // Each raised flag delivers the text once; the text itself stays in the field.
    clipboard_pending = false;
    text = clipboard;
    return true;
  }

 private:
  std::shared_ptr<Calls> calls_;
};

}  // namespace qmtest
