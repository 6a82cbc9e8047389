/*
 * Translates between the local window and a remote desktop: keys, text and wheel turns on the way
 * out, the picture, pointer position and cursor on the way in, and clipboard changes both ways.
 * The functions keep no state of their own; what must last between calls sits in objects the
 * caller holds, such as ResizeSettle, ClipboardCounter and `seen`. For the size,
 * remote_desktop_size measures the content area in pixels and resize_settle_step decides when to
 * ask for it. fit_remote_picture places the picture, in the logical units that the pointer
 * functions take for their rectangle.
 */
#include "ui/shell/remote/remote_input.h"

#include <algorithm>
#include <cmath>

#include "ui/screens/main_layout.h"

namespace korvel::ui {

// [SECTION] Keys and text

std::uint32_t sdl_key_to_keysym(SDL_Keycode key) {
  // Results are X11 keysyms. The function keys are consecutive on both sides, so F5 gives 0xFFBE +
  // 4 = 0xFFC2. A key without an entry gives 0.
  if (key >= SDLK_F1 && key <= SDLK_F12) return 0xFFBE + static_cast<std::uint32_t>(key - SDLK_F1);
  switch (key) {
    case SDLK_BACKSPACE: return 0xFF08;
    case SDLK_TAB: return 0xFF09;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return 0xFF0D;
    case SDLK_ESCAPE: return 0xFF1B;
    case SDLK_DELETE: return 0xFFFF;
    case SDLK_INSERT: return 0xFF63;
    case SDLK_HOME: return 0xFF50;
    case SDLK_PAGEUP: return 0xFF55;
    case SDLK_END: return 0xFF57;
    case SDLK_PAGEDOWN: return 0xFF56;
    case SDLK_LEFT: return 0xFF51;
    case SDLK_UP: return 0xFF52;
    case SDLK_RIGHT: return 0xFF53;
    case SDLK_DOWN: return 0xFF54;
    case SDLK_LSHIFT: return 0xFFE1;
    case SDLK_RSHIFT: return 0xFFE2;
    case SDLK_LCTRL: return 0xFFE3;
    case SDLK_RCTRL: return 0xFFE4;
    case SDLK_LALT: return 0xFFE9;
    case SDLK_RALT: return 0xFFEA;
    case SDLK_LGUI: return 0xFFEB;
    case SDLK_RGUI: return 0xFFEC;
    default: return 0;
  }
}

// Tells whether a key-down is expected to bring text as well. With Ctrl held, the keys that make a
// control byte bring none: Ctrl+C and Ctrl+2 give false, while Ctrl+1 and Ctrl+, give true. Only
// printable ASCII key codes count.
bool chord_types_text(SDL_Keycode key, std::uint16_t mods) {
  if (key < 32 || key > 126) return false;
  if (!(mods & KMOD_CTRL)) return true;
  return !((key >= '@' && key <= '~') || key == ' ' || (key >= '2' && key <= '8') || key == '/');
}

SDL_Keycode keypad_editing_key(SDL_Keycode key, std::uint16_t& mods) {
  SDL_Keycode editing = 0;
  switch (key) {
    case SDLK_KP_0: editing = SDLK_INSERT; break;
    case SDLK_KP_1: editing = SDLK_END; break;
    case SDLK_KP_2: editing = SDLK_DOWN; break;
    case SDLK_KP_3: editing = SDLK_PAGEDOWN; break;
    case SDLK_KP_4: editing = SDLK_LEFT; break;
    case SDLK_KP_5: editing = kKeypadBegin; break;
    case SDLK_KP_6: editing = SDLK_RIGHT; break;
    case SDLK_KP_7: editing = SDLK_HOME; break;
    case SDLK_KP_8: editing = SDLK_UP; break;
    case SDLK_KP_9: editing = SDLK_PAGEUP; break;
    case SDLK_KP_PERIOD: editing = SDLK_DELETE; break;
    default: return 0;
  }
  const bool num = (mods & KMOD_NUM) != 0, shift = (mods & KMOD_SHIFT) != 0;
  // Shift reverses NumLock. The keypad types digits when exactly one of them is on, and then 0
  // leaves the key to its normal handling.
  if (num != shift) return 0;
  // Here Shift has only selected the editing key; left in the modifiers it would turn a plain Left
  // into Shift+Left.
  if (shift) mods = static_cast<std::uint16_t>(mods & ~KMOD_SHIFT);
  return editing;
}

std::vector<std::uint32_t> text_keysyms(const std::string& utf8) {
  std::vector<std::uint32_t> out;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i++];
    std::uint32_t cp = lead;
    int follow = 0;
    if (lead >= 0xF0) {
      cp = lead & 0x07u;
      follow = 3;
    } else if (lead >= 0xE0) {
      cp = lead & 0x0Fu;
      follow = 2;
    } else if (lead >= 0xC0) {
      cp = lead & 0x1Fu;
      follow = 1;
    }
    // Each following byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9. The check against n
    // stops a sequence cut off at the end of the text from reading past it.
    for (; follow > 0 && i < n; --follow) cp = (cp << 6) | (s[i++] & 0x3Fu);
    // Code points below 256 are their own keysym; the rest are offset by 0x1000000, so the euro
    // sign U+20AC becomes 0x10020AC.
    out.push_back(cp < 256 ? cp : 0x1000000u + cp);
  }
  return out;
}

// [SECTION] Wheel

std::int32_t remote_wheel_clicks(float y, float min_step) {
  // Gives a count without direction, so the caller has to take that from the sign of y. Any real
  // movement makes at least one click, even y = 0.2, and at most five.
  if (y == 0.0f || !std::isfinite(y)) return 0;
  const float whole = std::min(std::trunc(std::fabs(y)), 1000.0f);
  const float n = std::max(1.0f, whole);
  const float step = std::isfinite(min_step) ? min_step : 3.0f;
  // A min_step of 3 gives one click per notch; with 6, y = 2 gives 2 * 6 / 3 = 4 clicks.
  const long clicks = std::lround(n * step / 3.0f);
  return static_cast<std::int32_t>(std::clamp(clicks, 1L, 5L));
}

// [SECTION] Desktop size

bool remote_desktop_size(float logical_w, float logical_h, int pixel_w, int pixel_h,
                         std::int32_t& width, std::int32_t& height) {
  const MainLayout layout =
      compute_main_layout(UiRect{0, 0, logical_w, logical_h}, true, true, 880.0f);
  // Each axis has its own ratio of pixels to logical units: 2880 pixels over 1440 units is 2.0, so
  // a content area 1000 units wide asks for 2000 pixels. The fallback of 1.0 avoids dividing by a
  // width of zero.
  const double sx = logical_w > 1.0f ? pixel_w / static_cast<double>(logical_w) : 1.0;
  const double sy = logical_h > 1.0f ? pixel_h / static_cast<double>(logical_h) : 1.0;
  const double w = std::round(sx * layout.content.w);
  const double h = std::round(sy * layout.content.h);
  // Written as a negated "in range" so that NaN, which fails each comparison, is refused too. The
  // outputs are left untouched on refusal.
  if (!(w >= 200.0 && h >= 200.0 && w < 65536.0 && h < 65536.0)) return false;
  // Clearing the lowest bit makes the width even: 1367 becomes 1366.
  width = static_cast<std::int32_t>(w) & ~1;
  height = static_cast<std::int32_t>(h);
  return width >= 200;
}

bool resize_settle_step(ResizeSettle& s, std::int32_t w, std::int32_t h, std::int64_t now_ns,
                        std::int32_t remote_w, std::int32_t remote_h) {
  constexpr std::int64_t kSettleNs = 350'000'000;
  // Each change of size restarts the wait, so dragging a window edge asks for nothing until the
  // size has held for more than 350 ms. Nothing fires by itself: the caller has to keep calling
  // with the current size.
  if (w != s.want_w || h != s.want_h) {
    s.want_w = w;
    s.want_h = h;
    s.changed_ns = now_ns;
    return false;
  }
  if ((w == s.asked_w && h == s.asked_h) || now_ns - s.changed_ns <= kSettleNs) return false;
  // Already that size (a server that picked it itself, or rounded by a pixel).
  if (std::abs(remote_w - w) <= 2 && std::abs(remote_h - h) <= 2) return false;
  // Remembering the size asked for makes this return true once per size, even if the remote side
  // never takes it on.
  s.asked_w = w;
  s.asked_h = h;
  return true;
}

// [SECTION] Pointer and picture

bool remote_point_in_picture(float window_x, float window_y, float ui_scale, const UiRect& v,
                             std::int32_t remote_w, std::int32_t remote_h, std::int32_t& rx,
                             std::int32_t& ry) {
  if (!(v.w > 0.0f) || !(v.h > 0.0f) || !(ui_scale > 0.0f)) return false;
  const float lx = window_x / ui_scale, ly = window_y / ui_scale;
  // The left and top edges belong to the picture, the right and bottom ones don't. Outside it this
  // returns false, where remote_point_nearest_picture would give the closest edge pixel.
  if (!(lx >= v.x && lx < v.x + v.w && ly >= v.y && ly < v.y + v.h)) return false;
  return remote_point_nearest_picture(window_x, window_y, ui_scale, v, remote_w, remote_h, rx, ry);
}

bool remote_point_nearest_picture(float window_x, float window_y, float ui_scale, const UiRect& v,
                                  std::int32_t remote_w, std::int32_t remote_h, std::int32_t& rx,
                                  std::int32_t& ry) {
  if (!(v.w > 0.0f) || !(v.h > 0.0f) || !(ui_scale > 0.0f)) return false;
  if (remote_w <= 0 || remote_h <= 0) return false;
  // Window coordinates are brought into the units of v first. With a scale of 2, window_x 300 is
  // 150; in a picture at x 50, 200 wide, showing 1920 remote pixels, that is 100 / 200 * 1920 =
  // 960.
  const float lx = window_x / ui_scale, ly = window_y / ui_scale;
  // Far outside (a pointer dragged off the window) the float may exceed any
  // integer: clamped before the conversion.
  const double fx = std::clamp<double>(std::floor((lx - v.x) / v.w * static_cast<float>(remote_w)),
                                       -1.0, remote_w);
  const double fy = std::clamp<double>(std::floor((ly - v.y) / v.h * static_cast<float>(remote_h)),
                                       -1.0, remote_h);
  // Infinite values were already clamped above, but NaN passes through std::clamp and must not
  // reach the integer conversion.
  if (!std::isfinite(fx) || !std::isfinite(fy)) return false;
  // Brings the one-off values at both ends onto real pixels: for a width of 1920, -1 becomes 0 and
  // 1920 becomes 1919.
  rx = std::clamp(static_cast<std::int32_t>(fx), 0, remote_w - 1);
  ry = std::clamp(static_cast<std::int32_t>(fy), 0, remote_h - 1);
  return true;
}

UiRect fit_remote_picture(const UiRect& r, std::int32_t remote_w, std::int32_t remote_h,
                          float pixels_x, float pixels_y) {
  if (!(r.w > 1.0f) || !(r.h > 1.0f) || remote_w <= 0 || remote_h <= 0) return {};
  const double kx = pixels_x > 0.0f && std::isfinite(pixels_x) ? pixels_x : 1.0;
  const double ky = pixels_y > 0.0f && std::isfinite(pixels_y) ? pixels_y : 1.0;
  // In device pixels, where the picture's texels meet the screen's pixels.
  const double ax = r.x * kx, ay = r.y * ky, aw = r.w * kx, ah = r.h * ky;
  const double w = remote_w, h = remote_h;
  // The smaller ratio keeps the whole picture inside the area with its proportions; the other axis
  // gets the empty margin.
  double s = std::min(ah / h, aw / w);
  // An enlargement of less than 3 pixels per axis is dropped so that texels meet pixels one to
  // one. 1920x1080 in 1922x1082 would grow by about 2 and 1 pixels, so it is drawn at its own size
  // with a margin of 1. Shrinking is never skipped, as the picture would then overflow its area.
  if (s > 1.0 && (s - 1.0) * w < 3.0 && (s - 1.0) * h < 3.0) s = 1.0;
  // The corner is rounded to a whole device pixel; a half-pixel margin would put every texel
  // between two pixels.
  const double x = std::round(ax + (aw - w * s) / 2.0);
  const double y = std::round(ay + (ah - h * s) / 2.0);
  return UiRect{static_cast<float>(x / kx), static_cast<float>(y / ky),
                static_cast<float>(w * s / kx), static_cast<float>(h * s / ky)};
}

bool picture_hides_pixels(const UiRect& picture, float pixels_x, float pixels_y, int left, int top,
                          int right, int bottom) {
  if (right <= left || bottom <= top) return false;
  if (!(picture.w > 0.0f) || !(picture.h > 0.0f)) return false;
  // In the float steps the picture is drawn with.
  const float x = picture.x * pixels_x, y = picture.y * pixels_y;
  const float w = picture.w * pixels_x, h = picture.h * pixels_y;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h))
    return false;
  // Only pixels covered completely count, hence ceil at the near edges and floor at the far ones:
  // a picture starting at 10.4 covers pixels from 11 on, so a `left` of 10 gives false.
  return std::ceil(static_cast<double>(x)) <= left && std::ceil(static_cast<double>(y)) <= top &&
         right <= std::floor(static_cast<double>(x) + w) &&
         bottom <= std::floor(static_cast<double>(y) + h);
}

// The exact size of 4 bytes per pixel is what lets blend_cursor index the image without further
// checks.
bool cursor_drawable(const remote_desktop::RemoteCursor& c) {
  if (!c.visible || c.system_default || c.width <= 0 || c.height <= 0) return false;
  return c.rgba.size() ==
         static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height) * 4;
}

void blend_cursor(std::vector<std::uint8_t>& frame, std::int32_t width, std::int32_t height,
                  const remote_desktop::RemoteCursor& c) {
  if (!cursor_drawable(c) || width <= 0 || height <= 0 ||
      frame.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return;
  // The hotspot is the image pixel that lies on the pointer position: x 100 with hotspot 5 starts
  // at 95. 64 bits keep the subtraction from overflowing, and a start off the frame is clipped
  // pixel by pixel below.
  const std::int64_t left = static_cast<std::int64_t>(c.x) - c.hotspot_x;
  const std::int64_t top = static_cast<std::int64_t>(c.y) - c.hotspot_y;
  for (std::int32_t cy = 0; cy < c.height; ++cy) {
    const std::int64_t fy = top + cy;
    if (fy < 0 || fy >= height) continue;
    for (std::int32_t cx = 0; cx < c.width; ++cx) {
      const std::int64_t fx = left + cx;
      if (fx < 0 || fx >= width) continue;
      const std::uint8_t* src = &c.rgba[(static_cast<std::size_t>(cy) * c.width + cx) * 4];
      const unsigned a = src[3];
      if (a == 0) continue;
      std::uint8_t* dst = &frame[(static_cast<std::size_t>(fy) * width + fx) * 4];
      // Plain alpha blending, with colours not multiplied by alpha beforehand: 200 over 100 at
      // alpha 128 gives (25600 + 12700) / 255 = 150. Channels are paired by position, so frame and
      // cursor must share one channel order.
      for (int k = 0; k < 3; ++k)
        dst[k] =
            a == 255 ? src[k] : static_cast<std::uint8_t>((src[k] * a + dst[k] * (255 - a)) / 255);
      dst[3] = 255;
    }
  }
}

// Condenses what the uploaded picture depends on into one number to compare. Position and serial
// of the cursor enter only while it is drawn, so moving an undrawn cursor leaves the key alone.
std::uint64_t remote_upload_key(std::uint64_t frame_serial, bool cursor_drawn,
                                std::int32_t cursor_x, std::int32_t cursor_y,
                                std::uint64_t cursor_serial) {
  std::uint64_t key = frame_serial * 0x9E3779B97F4A7C15ull;
  if (cursor_drawn) {
    key ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(cursor_x)) << 20;
    // The added constant makes a drawn cursor with serial 0 at position 0,0 differ from no cursor
    // at all.
    key ^= cursor_serial * 0x100000001B3ull + 0x100000001B3ull;
    key ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(cursor_y));
  }
  return key;
}

// [SECTION] Clipboard

void ClipboardCounter::own_write(const std::string& text) {
  // Counted at once, so the sequence is current before the system reports the change; the kept
  // text lets update_event recognise that report.
  ++sequence;
  own_text = text;
  own_pending = true;
}

void ClipboardCounter::update_event(const std::string& text_now) {
  // The update of our own write was counted by the write itself.
  if (own_pending && text_now == own_text) {
    // One report is swallowed per write. A second report with the same text counts as a new copy.
    own_pending = false;
    return;
  }
  // Other text on the clipboard ends the wait, so our old text copied again later is counted.
  own_pending = false;
  ++sequence;
}

// True when the local clipboard changed for a reason other than our own write of remote text. With
// `seen` 4 and the sequence now 5 the result is true, but false if wrote_remote is set. A negative
// `seen` means nothing was recorded yet: that call only notes the sequence.
bool remote_clipboard_step(std::int32_t& seen, bool wrote_remote, std::int32_t sequence_now) {
  const std::int32_t reference = wrote_remote ? sequence_now : seen;
  seen = sequence_now;
  return reference >= 0 && reference != sequence_now;
}

}  // namespace korvel::ui
