#pragma once
// The remote desktop of a tab, whatever the protocol. A tab owns its screen
// through a std::unique_ptr<RemoteScreen>; a successful connect replaces the held
// object (the previous one is then destroyed). The VNC and RDP screens derive
// from this.
//
// Threads: every operation is called on the UI thread; an implementation's
// receive thread only hands data over through records guarded by a mutex and
// stamped with a serial. Operations never fail visibly: input sent to a screen
// that is not connected is dropped.
//
// Frames are 4 bytes a pixel in the order R, G, B, A, rows from the top down, no
// gap between rows (width x height x 4 bytes). A pixel the server has drawn has
// A = 255; a pixel not drawn since the picture was last cleared is all zero.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvel::remote_desktop {

// A rectangle of a frame, in frame pixels.
struct FrameRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
};

// The most rectangles a changed region keeps apart; past it they become their
// bounding box (copying a little more beats a long list of small copies).
inline constexpr std::size_t kMaxFrameRects = 32;

// Adds `rect`, clipped to a frame of width x height, to `region`: nothing for
// an empty rectangle or one inside a rectangle already held; rectangles the new
// one covers are dropped; past kMaxFrameRects the region becomes its bounding
// box. A region is a list of rectangles that may overlap.
void add_frame_rect(std::vector<FrameRect>& region, FrameRect rect, std::int32_t width,
                    std::int32_t height);

// Copies the rectangles of `region` from `from` into `to`, both frames of
// width x height in the frame format below.
void copy_frame_rects(const std::vector<FrameRect>& region, const std::uint8_t* from,
                      std::uint8_t* to, std::int32_t width);

// The frame a screen's receive thread hands over to the window: the copy, its
// size and serial, and what changed in it since the window took it last. Not
// locked itself: the screen guards it with its own mutex.
class FrameHandover {
 public:
  // A delivered frame of width x height (frame format): only `changed` is
  // copied while the size stays, the whole frame otherwise. The serial grows
  // by one.
  void store(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
             const std::vector<FrameRect>& changed);
  // The take_frame and take_frame_changes rules of RemoteScreen.
  bool take(std::vector<std::uint8_t>& pixels, int& width, int& height, std::uint64_t& serial);
  bool take_changes(std::vector<std::uint8_t>& pixels, int& width, int& height,
                    std::uint64_t& serial, std::vector<FrameRect>& changed);

 private:
  std::vector<std::uint8_t> frame_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::uint64_t serial_ = 0;
  // The serial last handed out and what changed in the frame since.
  std::uint64_t taken_serial_ = 0;
  std::vector<FrameRect> changed_since_taken_;
};

// The remote pointer as the window draws it: `rgba` (straight alpha, top row
// first) blended over the frame with the hotspot at (x, y), only while `visible`
// and not `system_default`.
struct RemoteCursor {
  std::vector<std::uint8_t> rgba;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = true;
  // The server asked for the default system pointer: there is no shape to draw.
  bool system_default = false;
};

class RemoteScreen {
 public:
  // Stops the connection and joins the receive thread.
  virtual ~RemoteScreen() = default;

  virtual bool is_connected() const = 0;
  // Why the connection ended ("server closed connection", ...), once it has;
  // empty while it is up (or for a screen that does not say).
  virtual std::string close_reason() const { return {}; }
  // Size of the remote desktop in pixels (0 until the server has told it).
  virtual int width() const = 0;
  virtual int height() const = 0;

  // `width` and `height` always receive the stored frame's size. False, with
  // `pixels` and `serial` left alone, when no frame has been stored yet or the
  // stored serial equals `serial`; otherwise copies the whole frame into
  // `pixels`, sets `serial` to the stored serial and returns true. The stored
  // serial starts at 0 and grows by one with every delivered frame.
  virtual bool take_frame(std::vector<std::uint8_t>& pixels, int& width, int& height,
                          std::uint64_t& serial) = 0;

  // take_frame for a caller that keeps the frame it took last: when `pixels`
  // still holds the frame of `serial` (the one this screen handed out last, at
  // the stored size), only what changed since is copied into it and `changed`
  // lists those rectangles; otherwise the whole frame is copied and `changed`
  // holds one rectangle covering it. `changed` is left alone on false. The
  // default copies the whole frame every time.
  virtual bool take_frame_changes(std::vector<std::uint8_t>& pixels, int& width, int& height,
                                  std::uint64_t& serial, std::vector<FrameRect>& changed) {
    if (!take_frame(pixels, width, height, serial)) return false;
    changed.assign(1, FrameRect{0, 0, width, height});
    return true;
  }

  // x and y in remote-desktop pixels; `buttons` is the whole button state after
  // the event: 1 left, 2 middle, 4 right, 8 wheel up, 16 wheel down.
  virtual void send_pointer(int x, int y, std::uint8_t buttons) = 0;
  // An X keysym (a character up to 0xFF is its own keysym, above it 0x1000000 +
  // the code point).
  virtual void send_key(std::uint32_t keysym, bool down) = 0;

  // The serial rule of take_frame, for the pointer record.
  virtual bool take_cursor(RemoteCursor& cursor, std::uint64_t& serial) = 0;

  // Asks the server for a desktop of this size (a protocol may ignore it).
  virtual void resize(int width, int height) = 0;

  // Local clipboard text (UTF-8) for the remote side.
  virtual void send_clipboard(const std::string& text) = 0;
  // True at most once per text the server sent (UTF-8); a newer text replaces
  // one not yet taken.
  virtual bool take_clipboard(std::string& text) = 0;
};

}  // namespace korvel::remote_desktop
