#pragma once
// The byte side of the RFB (VNC) protocol, versions 3.3, 3.7 and 3.8: the
// handshake, the server messages with the Raw, CopyRect, RRE and Hextile
// decoders and the DesktopSize pseudo-encoding, and the client messages. Does
// no I/O of its own: everything reads through an RfbReader and writes through
// an RfbWriter, so the client, the tests and the fuzzers drive the same code.
// Multi-byte protocol numbers are big-endian.
//
// Limits that keep a hostile server from costing memory: a desktop is at most
// kRfbMaxDimension pixels each way (a larger ServerInit or DesktopSize is
// refused), decoders stream pixels and never buffer a whole rectangle, desktop
// names and cut texts above their limits are read in bounded pieces and
// dropped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "remote_desktop/remote_screen.h"

namespace korvel {

// The client's RGBA picture of the remote desktop: 4 bytes a pixel (R, G, B, A),
// rows from the top, no gap between rows.
struct RfbFramebuffer {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;

  // Stores the size and makes the whole picture width x height x 4 zero bytes
  // (everything is cleared, not only a new area). Negative sizes count as 0.
  void resize(std::int32_t new_width, std::int32_t new_height);
};

}  // namespace korvel

namespace korvel::remote_desktop {

// The pixel format the client asks for; the defaults are the fixed client
// format (32 bits, little-endian, true colour, 8 bits a channel, R G B at
// shifts 16 8 0).
struct RfbPixelFormat {
  std::uint8_t bits_per_pixel = 32;
  std::uint8_t depth = 24;
  std::uint8_t big_endian = 0;
  std::uint8_t true_colour = 1;
  std::uint16_t red_max = 255;
  std::uint16_t green_max = 255;
  std::uint16_t blue_max = 255;
  std::uint8_t red_shift = 16;
  std::uint8_t green_shift = 8;
  std::uint8_t blue_shift = 0;
};

// Fills exactly `count` bytes at `destination`, or returns false.
using RfbReader = std::function<bool(std::uint8_t* destination, std::size_t count)>;
// Sends `count` bytes as one whole message, or returns false.
using RfbWriter = std::function<bool(const std::uint8_t* bytes, std::size_t count)>;

inline constexpr std::int32_t kRfbMaxDimension = 8192;
// Longest server cut text that is delivered; longer ones are skipped.
inline constexpr std::uint32_t kRfbMaxCutText = 0x9FFFFF;
// Longest desktop name that is kept; longer ones are skipped.
inline constexpr std::uint32_t kRfbMaxDesktopName = 4095;

inline constexpr std::int32_t kRfbEncodingRaw = 0;
inline constexpr std::int32_t kRfbEncodingCopyRect = 1;
inline constexpr std::int32_t kRfbEncodingRre = 2;
inline constexpr std::int32_t kRfbEncodingHextile = 5;
inline constexpr std::int32_t kRfbEncodingDesktopSize = -223;

// The version the client answers to the server's 12-byte ProtocolVersion
// message: 3008 for 3.8 and above, 3007 for 3.7, else 3003 (also for text
// without a space or too short after it).
int parse_rfb_version(const std::uint8_t* bytes);

// The DES key of VNC authentication: the first up to 8 bytes of the password,
// each with its bit order reversed, the rest zero.
void vnc_des_key(const std::string& password, std::uint8_t key[8]);

// The 16-byte answer to a VNC authentication challenge (each half encrypted
// with single DES in ECB mode). False with `error` when DES is unavailable.
bool vnc_auth_response(const std::string& password, const std::uint8_t challenge[16],
                       std::uint8_t response[16], std::string& error);

// What the handshake learnt.
struct RfbServerInit {
  int version = 0;  // 3003, 3007 or 3008: the version the client answered
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string name;  // empty when longer than kRfbMaxDesktopName
};

// The whole client side of the handshake up to and including SetEncodings.
// Each failing step sets its message and returns false:
//   "no RFB version", "not a VNC server", "version send failed",
//   "security read failed", "security negotiation failed",
//   "security list read failed", "server rejected connection",
//   "no supported VNC security type", "security select failed",
//   "VNC password required", "auth challenge read failed",
//   "auth response send failed", "auth result read failed",
//   "VNC authentication failed (wrong password?)", "ClientInit failed",
//   "ServerInit read failed", "desktop size too large",
//   "SetPixelFormat failed", "SetEncodings failed".
bool rfb_handshake(const RfbReader& read, const RfbWriter& write, const std::string& password,
                   const RfbPixelFormat& format, RfbServerInit& init, std::string& error);

// Decoders of one rectangle at (x, y) of width x height. Pixels outside the
// framebuffer are read but not written; every written pixel gets alpha 255.
// False when a read fails.
bool rfb_decode_raw(const RfbReader& read, RfbFramebuffer& fb, int x, int y, int width, int height,
                    const RfbPixelFormat& format);
// The part of the source inside the framebuffer is copied out before it is
// written, so overlapping source and destination are safe; source pixels
// outside the framebuffer read as black.
bool rfb_decode_copy_rect(const RfbReader& read, RfbFramebuffer& fb, int x, int y, int width,
                          int height);
bool rfb_decode_rre(const RfbReader& read, RfbFramebuffer& fb, int x, int y, int width, int height,
                    const RfbPixelFormat& format);
bool rfb_decode_hextile(const RfbReader& read, RfbFramebuffer& fb, int x, int y, int width,
                        int height, const RfbPixelFormat& format);

// What one server message was.
enum class RfbServerMessageKind {
  FramebufferUpdate,
  SetColourMapEntries,
  Bell,
  ServerCutText,
};

struct RfbServerMessage {
  RfbServerMessageKind kind = RfbServerMessageKind::Bell;
  // ServerCutText: the text converted to UTF-8; `has_cut_text` is false for an
  // empty or skipped (too long) text.
  bool has_cut_text = false;
  std::string cut_text;
  // FramebufferUpdate: the part of the picture it drew (all of it after a
  // DesktopSize).
  std::vector<remote_desktop::FrameRect> changed;
};

// Reads the rest of one server message whose type byte was `type` and applies
// a FramebufferUpdate to `fb` (the caller guards `fb` for the whole call).
// False with `reason`: "connection closed" (a read failed), "unsupported
// encoding", "desktop size too large", "unknown server message".
bool rfb_read_server_message(std::uint8_t type, const RfbReader& read, RfbFramebuffer& fb,
                             const RfbPixelFormat& format, RfbServerMessage& message,
                             std::string& reason);

// Client messages. The update request is empty while either size is 0 or less.
std::vector<std::uint8_t> rfb_update_request(bool incremental, std::int32_t width,
                                             std::int32_t height);
std::vector<std::uint8_t> rfb_key_event(std::uint32_t keysym, bool down);
// x and y are clamped into the framebuffer (0 when it has no size) before they
// become 16-bit numbers.
std::vector<std::uint8_t> rfb_pointer_event(int x, int y, std::uint8_t buttons,
                                            std::int32_t fb_width, std::int32_t fb_height);
// `text` is UTF-8; it goes out as Latin-1 (utf8_to_latin1).
std::vector<std::uint8_t> rfb_client_cut_text(const std::string& text);
std::vector<std::uint8_t> rfb_set_pixel_format(const RfbPixelFormat& format);
std::vector<std::uint8_t> rfb_set_encodings();

// RFB cut text is Latin-1. Every byte becomes its code point in UTF-8.
std::string latin1_to_utf8(const std::string& text);
// Every character above U+00FF and every malformed UTF-8 sequence becomes "?".
std::string utf8_to_latin1(const std::string& text);

}  // namespace korvel::remote_desktop
