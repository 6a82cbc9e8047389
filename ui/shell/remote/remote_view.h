#pragma once
// The remote screen in the window: the active tab's RDP or VNC desktop on the
// remote-screen page. Keys, text, pointer and wheel become the screen's key
// and pointer calls; clipboard text goes both ways (never echoed back); each
// new frame is uploaded with the remote cursor drawn in and drawn
// letter-boxed into the page; the desktop is asked for a new size once the
// window's size has settled.
//
// Keys and buttons held on the remote side are released when the window
// loses focus or the screen stops being the active one (another page, another
// tab, a disconnect), so the remote side never keeps a Ctrl pressed.
//
// Threads: UI thread only. The screens' own threads fill their frames, cursors
// and clipboards behind their locks.

#include <SDL2/SDL.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "remote_desktop/remote_screen.h"
#include "render/framebuffer_renderer.h"
#include "ui/shell/remote/remote_input.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

class UiShellModel;
struct TerminalTab;

// The process's clipboard counter (UI thread).
ClipboardCounter& clipboard_counter();
// SDL_SetClipboardText of non-empty text, counted as our own write.
void write_clipboard_counted(const std::string& text);
// An SDL_CLIPBOARDUPDATE, or a new owner of the clipboard, reached the window.
void note_clipboard_update();
// On X11, asks the X server to report every new owner of the clipboard: SDL
// reports only the loss of our own ownership, so a copy made in another
// program while we did not own the clipboard (or one after another in other
// programs) would never count as a change. Every other X event SDL would pass
// on is dropped. Nothing happens on other systems or without XFixes.
void watch_clipboard_owner(SDL_Window* window);
// The X server's report of a new clipboard owner (an SDL_SYSWMEVENT).
bool is_clipboard_owner_change(const SDL_Event& event);
// The X window given to watch_clipboard_owner; 0 before, or off X11.
std::uint32_t clipboard_x_window();

class RemoteView {
 public:
  RemoteView();

  // Clipboard access; the defaults are SDL's clipboard and the counter above.
  std::function<std::string()> get_clipboard;
  std::function<void(const std::string&)> set_clipboard;  // counted write
  std::function<std::int32_t()> clipboard_sequence;

  // Start of the frame's input: the active tab's screen when the page is the
  // remote-screen page and it is connected, else none. A change releases what
  // the previous screen holds (when its tab still has it).
  void choose(const std::vector<std::unique_ptr<TerminalTab>>& tabs, TerminalTab* active_tab,
              bool remote_page);
  remote_desktop::RemoteScreen* active() const { return active_; }

  // One main-window event; true when the remote screen took it. The quit
  // chord (Ctrl+Shift+Q) and keys with Super held are never taken.
  bool handle_event(const SDL_Event& event, UiShellModel& model, float ui_scale,
                    std::uint64_t ticks_ms);
  // After the frame's events: the pending motion once its interval passed.
  void flush_pointer_motion(bool force, std::uint64_t ticks_ms);
  // After the frame's events: a right-Alt chord whose text never came goes
  // out as the chord.
  void end_of_events();
  // Window focus lost: keys and buttons held on the remote side go up.
  void release_held();

  // Desktop size of the active tab (connected screen) once the size settled.
  void resize_step(TerminalTab* tab, float logical_w, float logical_h, int pixel_w, int pixel_h,
                   std::int64_t now_ns);

  // Before the main view draws the page: the remote desktop size the picture
  // of this frame is fitted to, into `w` x `h` (0 x 0 when no picture will be
  // drawn over the page). The next update fits the picture to the same size.
  void plan_picture(TerminalTab* tab, bool remote_page,
                    const std::unique_ptr<render::FramebufferRenderer>& renderer, std::int32_t& w,
                    std::int32_t& h);

  // Drawing step, part one (before the present decision): frame, cursor and
  // clipboard of the active tab's screen, the upload and the picture
  // rectangle. True when a picture was uploaded (the frame changed).
  // `pixels_x` and `pixels_y`: device pixels per logical pixel, as `draw`
  // will scale the picture.
  bool update(TerminalTab* tab, bool remote_page, const UiRect& page_rect, float mouse_lx,
              float mouse_ly, const std::unique_ptr<render::FramebufferRenderer>& renderer,
              float pixels_x = 1.0f, float pixels_y = 1.0f);
  // While the frame loop sleeps: takes a new frame of the tab shown last, so
  // the loop can wake for it. True when one arrived.
  bool poll_frame(TerminalTab* tab);
  // Part two: the picture into the back buffer, keeping what is there.
  void draw(const std::unique_ptr<render::FramebufferRenderer>& renderer,
            const render::GpuTarget* target, int pixel_w, int pixel_h, float logical_w,
            float logical_h) const;
  // The system cursor is hidden over a picture with the remote cursor in it.
  bool hide_system_cursor(bool remote_page, float mouse_lx, float mouse_ly) const;
  // After a device rebuild the picture is uploaded again, whole.
  void reset_upload() {
    upload_key_ = ~0ull;
    upload_whole_ = true;
  }

  const UiRect& picture() const { return picture_; }

  // The picture, drawn opaque over the page, hides every pixel of `rect`
  // (window pixels, top left origin) in this frame: what lies beneath it
  // there need not be drawn. False without a picture to draw.
  bool hides(const render::ScissorRect& rect,
             const std::unique_ptr<render::FramebufferRenderer>& renderer, int pixel_w, int pixel_h,
             float logical_w, float logical_h) const;

  // After an update that uploaded a part of the picture (not the whole of
  // it): the window pixels (top left origin) that part covers in the picture
  // as drawn, widened for the texture's filtering, and true. False after an
  // update that uploaded the whole picture, or nothing, or when there is no
  // picture: the picture must be drawn whole.
  bool changed_window_rect(int pixel_w, int pixel_h, float logical_w, float logical_h,
                           render::ScissorRect& out) const;

 private:
  bool key_event(const SDL_KeyboardEvent& key, bool down, bool modal);
  void send_key(std::uint32_t keysym, bool down);
  // Presses on the remote side the Shift, Ctrl and Alt keys that `mods` holds
  // and that side has not been told of: keys pressed before this screen took
  // the keyboard (on another tab or page) that still modify the key now typed.
  void press_held_modifiers(std::uint16_t mods);
  void send_pending_chord();
  void release_screen(remote_desktop::RemoteScreen* screen);
  struct UiRectI {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
  };
  // The part of the frame the cursor covers; its pixels kept aside and back.
  UiRectI cursor_area() const;
  void save_area(const UiRectI& area);
  void restore_area(const UiRectI& area);
  // Takes a new frame, if there is one, noting what changed in it.
  bool take_frame(remote_desktop::RemoteScreen& screen);
  bool holds_frame_of(const TerminalTab& tab) const;

  remote_desktop::RemoteScreen* active_ = nullptr;
  // The screen keys or buttons were pressed on, and its tab.
  remote_desktop::RemoteScreen* held_screen_ = nullptr;
  std::uint64_t held_tab_ = 0;
  std::set<std::uint32_t> held_keys_;
  // The text of the chord just sent is not typed a second time.
  bool swallow_text_ = false;
  // A key pressed with only the right Alt held, until its text tells whether
  // that Alt is the layout's AltGr (0: none).
  std::uint32_t pending_chord_ = 0;

  UiRect picture_{};
  // The desktop size plan_picture read, for the update that follows it.
  bool planned_ = false;
  std::int32_t planned_w_ = 0, planned_h_ = 0;
  std::int32_t pointer_x_ = 0, pointer_y_ = 0;
  bool pointer_pending_ = false;
  std::uint8_t buttons_ = 0;
  std::uint64_t last_pointer_send_ = 0;

  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> scratch_;  // the pixels under the blended cursor
  std::int32_t frame_w_ = 0, frame_h_ = 0;
  std::uint64_t frame_serial_ = 0, cursor_serial_ = 0;
  remote_desktop::RemoteCursor cursor_;
  bool cursor_drawn_ = false;
  std::uint64_t upload_key_ = ~0ull;
  // The bounds of the last update's upload in frame pixels; w 0 when that
  // update uploaded nothing or the whole frame.
  UiRectI uploaded_part_;
  // What of frame_ differs from the texture (cursor aside), and whether the
  // texture must be filled whole.
  std::vector<remote_desktop::FrameRect> changed_;
  std::vector<remote_desktop::FrameRect> taken_;  // scratch of take_frame
  bool upload_whole_ = true;
  // The part of the texture that holds the cursor blended in (w 0: none).
  UiRectI cursor_uploaded_{};
  std::uint64_t upload_count_ = 0;
  // The clipboard sequence at the remote page's first look of the run (-1
  // before); each tab keeps the sequence its screen was offered last.
  std::int32_t clipboard_base_ = -1;
  // The tab (and its screen's generation) whose frame is held, so another
  // tab's frame, or a new session's, is taken afresh.
  std::uint64_t frame_tab_ = 0;
  std::uint64_t frame_generation_ = 0;
};

}  // namespace korvel::ui
