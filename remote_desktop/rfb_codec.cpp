// RFB messages and decoders over a reader and a writer; see rfb_codec.h.

#include "remote_desktop/rfb_codec.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace korvel {

// Drops the old picture even when the size stays the same: each byte becomes zero, so a pixel
// keeps alpha 0 until something is drawn on it. Negative sizes count as 0, and the product is
// formed in size_t so that a large desktop does not overflow int.
void RfbFramebuffer::resize(std::int32_t new_width, std::int32_t new_height) {
  width = std::max<std::int32_t>(new_width, 0);
  height = std::max<std::int32_t>(new_height, 0);
  pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
}

}  // namespace korvel

namespace korvel::remote_desktop {

namespace {

// Skipped data (over-long names and cut texts) is read in pieces of this size.
constexpr std::size_t kSkipChunk = 64 * 1024;
// Edge of a hextile tile in pixels; tiles in the last column or row of a rectangle may be smaller.
constexpr int kHextileTile = 16;
// Bounds the RRE buffer whatever count the server announces: with 4-byte pixels a subrectangle
// takes 12 bytes, so a batch is at most 49152 bytes.
constexpr std::uint32_t kRreBatch = 4096;
// A single row longer than this is still read whole, since the row count per read never drops
// below one.
constexpr std::size_t kRowChunk = 64 * 1024;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The casts come before the shifts because a top byte of 0x80 or more, promoted to int, would be
// shifted into the sign bit.
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Writes the high byte first and drops anything above 16 bits, so values that can be larger must
// be clamped by the caller.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

// Consumes unwanted bytes so that the next read starts at the next field. A count of 150000 is
// read as 65536, 65536 and 18928 bytes; a count of 0 reads nothing and succeeds.
bool skip(const RfbReader& read, std::uint64_t count) {
  std::vector<std::uint8_t> sink(
      static_cast<std::size_t>(std::min<std::uint64_t>(count, kSkipChunk)));
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kSkipChunk));
    if (!read(sink.data(), n)) return false;
    count -= n;
  }
  return true;
}

// Turns pixels of a pixel format into RGBA.
class PixelConverter {
 public:
  // The pixel size is held to 1 to 4 bytes, which keeps read_pixel's buffer large enough and row
  // sizes above zero. The fast path needs little-endian 32-bit pixels with blue in the lowest
  // byte, then green, then red, each using all eight bits.
  explicit PixelConverter(const RfbPixelFormat& f)
      : f_(f),
        bytes_(std::clamp<std::size_t>(f.bits_per_pixel / 8, 1, 4)),
        fast_(bytes_ == 4 && !f.big_endian && f.red_shift == 16 && f.green_shift == 8 &&
              f.blue_shift == 0 && (f.red_max & 0xFF) == 0xFF && (f.green_max & 0xFF) == 0xFF &&
              (f.blue_max & 0xFF) == 0xFF) {}

  std::size_t bytes() const { return bytes_; }

  void convert(const std::uint8_t* p, std::uint8_t* rgba) const {
    if (fast_) {
      rgba[0] = p[2];
      rgba[1] = p[1];
      rgba[2] = p[0];
      rgba[3] = 255;
      return;
    }
    // Collects the bytes from most to least significant: a big-endian pixel is walked forwards, a
    // little-endian one backwards. The little-endian bytes 34 12 (hex) give 0x1234.
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes_; ++i) {
      const std::size_t at = f_.big_endian ? i : bytes_ - 1 - i;
      v = v << 8 | p[at];
    }
    // Masking the shifts with 31 keeps them defined, because shifting a 32-bit value by 32 or more
    // is not.
    rgba[0] = static_cast<std::uint8_t>((v >> (f_.red_shift & 31)) & (f_.red_max & 0xFF));
    rgba[1] = static_cast<std::uint8_t>((v >> (f_.green_shift & 31)) & (f_.green_max & 0xFF));
    rgba[2] = static_cast<std::uint8_t>((v >> (f_.blue_shift & 31)) & (f_.blue_max & 0xFF));
    rgba[3] = 255;
  }

  // Converts `count` pixels in a row; the fixed client format is a plain
  // byte swizzle that the compiler can vectorise.
  void convert_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) const {
    if (!fast_) {
      for (std::size_t i = 0; i < count; ++i, src += bytes_, dst += 4) convert(src, dst);
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      // Going through memcpy avoids any alignment demand on the two buffers. On a little-endian
      // host the bytes 10 20 30 00 (hex; blue, green, red, unused) load as 0x00302010, become
      // 0xFF102030 and are stored as 30 20 10 FF.
      std::uint32_t v;
      std::memcpy(&v, src + i * 4, 4);
      const std::uint32_t out =
          ((v >> 16) & 0xFFu) | (v & 0xFF00u) | ((v & 0xFFu) << 16) | 0xFF000000u;
      std::memcpy(dst + i * 4, &out, 4);
    }
  }

  // Reads one pixel and converts it.
  bool read_pixel(const RfbReader& read, std::uint8_t* rgba) const {
    std::uint8_t raw[4];
    if (!read(raw, bytes_)) return false;
    convert(raw, rgba);
    return true;
  }

 private:
  RfbPixelFormat f_;
  std::size_t bytes_;
  bool fast_;
};

// A rectangle clipped to the framebuffer; empty when nothing of it is inside.
struct Clip {
  // Half-open range: x0 and y0 are inside, x1 and y1 are just past the end, so a width is x1 - x0.
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Works in 64 bits so that adding a size to a position cannot overflow. In a frame 100 wide, x =
// 90 with w = 20 gives columns 90 to 100, while x = 120 gives 100 to 100, which is empty. A
// negative size counts as zero.
Clip clip(const RfbFramebuffer& fb, std::int64_t x, std::int64_t y, std::int64_t w,
          std::int64_t h) {
  Clip c;
  c.x0 = static_cast<int>(std::clamp<std::int64_t>(x, 0, fb.width));
  c.y0 = static_cast<int>(std::clamp<std::int64_t>(y, 0, fb.height));
  c.x1 = static_cast<int>(std::clamp<std::int64_t>(x + std::max<std::int64_t>(w, 0), 0, fb.width));
  c.y1 = static_cast<int>(std::clamp<std::int64_t>(y + std::max<std::int64_t>(h, 0), 0, fb.height));
  return c;
}

// Does no bounds check; callers pass coordinates that have already been through clip.
std::uint8_t* pixel_at(RfbFramebuffer& fb, int x, int y) {
  return fb.pixels.data() + (static_cast<std::size_t>(y) * fb.width + x) * 4;
}

void fill(RfbFramebuffer& fb, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
          const std::uint8_t rgba[4]) {
  const Clip c = clip(fb, x, y, w, h);
  if (c.empty()) return;
  std::uint32_t value;
  std::memcpy(&value, rgba, 4);
  for (int row = c.y0; row < c.y1; ++row) {
    std::uint8_t* p = pixel_at(fb, c.x0, row);
    for (int col = c.x0; col < c.x1; ++col, p += 4) std::memcpy(p, &value, 4);
  }
}

// Reads `height` rows of `width` pixels and writes the visible part at (x, y).
bool read_pixel_rows(const RfbReader& read, RfbFramebuffer& fb, int x, int y, int width, int height,
                     const PixelConverter& pc, std::vector<std::uint8_t>& row) {
  // An empty rectangle has no pixel bytes on the wire, and a zero width would make the division by
  // row_bytes below divide by zero.
  if (width <= 0 || height <= 0) return true;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * pc.bytes();
  // As many whole rows as fit in a bounded chunk are read at once (a whole
  // hextile tile, a few rows of a wide rectangle).
  const int rows_per_read =
      static_cast<int>(std::clamp<std::size_t>(kRowChunk / row_bytes, 1, height));
  // With 4-byte pixels a row 1920 wide takes 7680 bytes, so 8 rows are read at a time; a 16 by 16
  // tile needs 1024 bytes and comes in one read. The caller's buffer is reused from call to call.
  row.resize(row_bytes * rows_per_read);
  const Clip c = clip(fb, x, y, width, height);
  for (int r = 0; r < height; r += rows_per_read) {
    const int n = std::min(rows_per_read, height - r);
    // Whole rows are read even where they fall outside the framebuffer, because the server sends
    // those bytes anyway and the next field follows them.
    if (!read(row.data(), row_bytes * n)) return false;
    for (int i = 0; i < n; ++i) {
      const int fy = y + r + i;
      // The empty test also guards the source offset: for a rectangle starting at x = 120 in a
      // frame 100 wide, c.x0 - x would be -20 and point before the row.
      if (c.empty() || fy < c.y0 || fy >= c.y1) continue;
      const std::uint8_t* src =
          row.data() + row_bytes * i + static_cast<std::size_t>(c.x0 - x) * pc.bytes();
      pc.convert_row(src, pixel_at(fb, c.x0, fy), static_cast<std::size_t>(c.x1 - c.x0));
    }
  }
  return true;
}

// Single DES lives in OpenSSL's legacy provider. It is loaded into a library
// context of our own, so the rest of the process keeps the default algorithms.
struct DesProvider {
  OSSL_LIB_CTX* context = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  EVP_CIPHER* des_ecb = nullptr;
};

// Built once, on the first call, and kept for the life of the process; the initialisation of a
// local static is thread-safe. If a step fails, des_ecb stays null for every later call too, so
// callers test it before use.
const DesProvider& des_provider() {
  static DesProvider provider = [] {
    DesProvider p;
    p.context = OSSL_LIB_CTX_new();
    if (!p.context) return p;
    p.legacy = OSSL_PROVIDER_load(p.context, "legacy");
    if (p.legacy) p.des_ecb = EVP_CIPHER_fetch(p.context, "DES-ECB", nullptr);
    return p;
  }();
  return provider;
}

// Mirrors the bits of a byte: 0x61 becomes 0x86.
std::uint8_t reverse_bits(std::uint8_t b) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1u << i)) r |= static_cast<std::uint8_t>(0x80u >> i);
  return r;
}

bool write_message(const RfbWriter& write, const std::vector<std::uint8_t>& bytes) {
  return write(bytes.data(), bytes.size());
}

// Returns false so that a caller can set the message and leave in one statement.
bool fail(std::string& error, const char* message) {
  error = message;
  return false;
}

// Settles the security type in one of two ways. In version 3.3 the server dictates it as a 32-bit
// number and expects no answer; from 3.7 on it sends a counted list of bytes and the client
// replies with its choice. A zero number or an empty list means the server refused the connection.
bool read_security(const RfbReader& read, const RfbWriter& write, int version, int& type,
                   std::string& error) {
  std::uint8_t b[4];
  if (version == 3003) {
    // The whole number decides: a value whose low byte happens to be 1 or 2 is
    // not None or VNC authentication.
    if (!read(b, 4)) return fail(error, "security read failed");
    const std::uint32_t t = be32(b);
    if (t == 0) return fail(error, "server rejected connection");
    if (t != 1 && t != 2) return fail(error, "no supported VNC security type");
    type = static_cast<int>(t);
    return true;
  }
  if (!read(b, 1)) return fail(error, "security negotiation failed");
  const std::size_t count = b[0];
  if (count == 0) return fail(error, "server rejected connection");
  // The count is a single byte, so 255 entries hold the longest possible list.
  std::array<std::uint8_t, 255> types{};
  if (!read(types.data(), count)) return fail(error, "security list read failed");
  type = 0;
  // Type 1, which needs no password, wins wherever it stands in the list, so the loop stops there;
  // type 2 is only remembered. The list {2, 1} gives 1, {16, 2} gives 2, and a list with neither
  // leaves 0.
  for (std::size_t i = 0; i < count; ++i) {
    if (types[i] == 1) {
      type = 1;
      break;
    }
    if (types[i] == 2) type = 2;
  }
  if (type == 0) return fail(error, "no supported VNC security type");
  const std::uint8_t chosen = static_cast<std::uint8_t>(type);
  if (!write(&chosen, 1)) return fail(error, "security select failed");
  return true;
}

// Reads the 12-byte header (position, size, signed encoding number) and hands the body to the
// matching decoder. The area joins `changed` only after the body was decoded completely. An
// unknown encoding ends the connection, because the length of its body is unknown and the next
// header could not be found.
bool decode_rectangle(const RfbReader& read, RfbFramebuffer& fb, const RfbPixelFormat& format,
                      std::vector<remote_desktop::FrameRect>& changed, std::string& reason) {
  std::uint8_t h[12];
  if (!read(h, sizeof h)) return fail(reason, "connection closed");
  const int x = be16(h), y = be16(h + 2), w = be16(h + 4), ht = be16(h + 6);
  const std::int32_t encoding = static_cast<std::int32_t>(be32(h + 8));
  bool ok = true;
  switch (encoding) {
    // Here the width and height are the new desktop size and no body follows. The limit is checked
    // before resize allocates the pixels.
    case kRfbEncodingDesktopSize:
      if (w > kRfbMaxDimension || ht > kRfbMaxDimension)
        return fail(reason, "desktop size too large");
      fb.resize(w, ht);
      // The whole picture was cleared: what came before is gone with it.
      changed.assign(1, remote_desktop::FrameRect{0, 0, fb.width, fb.height});
      return true;
    case kRfbEncodingRaw: ok = rfb_decode_raw(read, fb, x, y, w, ht, format); break;
    case kRfbEncodingCopyRect: ok = rfb_decode_copy_rect(read, fb, x, y, w, ht); break;
    case kRfbEncodingRre: ok = rfb_decode_rre(read, fb, x, y, w, ht, format); break;
    case kRfbEncodingHextile: ok = rfb_decode_hextile(read, fb, x, y, w, ht, format); break;
    default: return fail(reason, "unsupported encoding");
  }
  if (!ok) return fail(reason, "connection closed");
  // The rectangle goes in as the server sent it; add_frame_rect clips it to the size the
  // framebuffer has now, which an earlier rectangle of the same update may have changed.
  remote_desktop::add_frame_rect(changed, {x, y, w, ht}, fb.width, fb.height);
  return true;
}

}  // namespace

// Reduces the server's 12-byte greeting to one of the three versions the handshake knows: 3003,
// 3007 or 3008. "RFB 003.008" gives 3 * 1000 + 8 = 3008, a 3.889 server is also treated as 3008,
// and 3.5 falls back to 3003.
int parse_rfb_version(const std::uint8_t* bytes) {
  const std::uint8_t* end = bytes + 12;
  const std::uint8_t* space = std::find(bytes, end, static_cast<std::uint8_t>(' '));
  // Eight bytes from the space on, as in " 003.008", are what the two number calls below read;
  // with fewer they would run past the greeting.
  if (space == end || end - space < 8) return 3003;
  auto number = [](const std::uint8_t* p) {
    int v = 0;
    for (int i = 0; i < 3; ++i) {
      if (p[i] < '0' || p[i] > '9') break;
      v = v * 10 + (p[i] - '0');
    }
    return v;
  };
  const int v = number(space + 1) * 1000 + number(space + 5);
  if (v >= 3008) return 3008;
  if (v < 3007) return 3003;
  return 3007;
}

// VNC uses the password itself as the DES key, with the bits of each byte mirrored. Bytes after
// the eighth are ignored and a shorter password is filled up with zeros.
void vnc_des_key(const std::string& password, std::uint8_t key[8]) {
  for (std::size_t i = 0; i < 8; ++i)
    key[i] = i < password.size() ? reverse_bits(static_cast<std::uint8_t>(password[i])) : 0;
}

bool vnc_auth_response(const std::string& password, const std::uint8_t challenge[16],
                       std::uint8_t response[16], std::string& error) {
  const DesProvider& des = des_provider();
  if (!des.des_ecb) return fail(error, "DES unavailable for VNC authentication");
  std::uint8_t key[8];
  vnc_des_key(password, key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out_len = 0;
  int final_len = 0;
  // The challenge is exactly two 8-byte DES blocks. With padding left on, OpenSSL would add a
  // third block and write past the 16 bytes of `response`. The chain stops at the first failing
  // step, including a null context.
  const bool ok = ctx && EVP_EncryptInit_ex2(ctx, des.des_ecb, key, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, response, &out_len, challenge, 16) == 1 &&
                  EVP_EncryptFinal_ex(ctx, response + out_len, &final_len) == 1 &&
                  out_len + final_len == 16;
  EVP_CIPHER_CTX_free(ctx);
  // OPENSSL_cleanse is used because the compiler may drop an ordinary memset on a buffer that is
  // not read again.
  OPENSSL_cleanse(key, sizeof key);
  return ok || fail(error, "DES unavailable for VNC authentication");
}

// Runs the opening exchange in the order the protocol fixes: version, security, optional password,
// result, ClientInit, ServerInit, then the client's pixel format and encodings. Each step consumes
// exactly its own bytes, so none may be moved or left out. On failure `error` says which step
// ended it, and `init` may be partly filled.
bool rfb_handshake(const RfbReader& read, const RfbWriter& write, const std::string& password,
                   const RfbPixelFormat& format, RfbServerInit& init, std::string& error) {
  init = RfbServerInit{};
  std::uint8_t version_text[12];
  if (!read(version_text, sizeof version_text)) return fail(error, "no RFB version");
  if (std::memcmp(version_text, "RFB ", 4) != 0) return fail(error, "not a VNC server");
  init.version = parse_rfb_version(version_text);
  char answer[16];
  // The answer is 12 characters, for instance "RFB 003.008" and a newline; the terminating zero
  // that snprintf adds is not sent.
  std::snprintf(answer, sizeof answer, "RFB 003.%03d\n", init.version % 1000);
  if (!write(reinterpret_cast<const std::uint8_t*>(answer), 12))
    return fail(error, "version send failed");

  int type = 0;
  if (!read_security(read, write, init.version, type, error)) return false;

  if (type == 2) {
    if (password.empty()) return fail(error, "VNC password required");
    std::uint8_t challenge[16];
    if (!read(challenge, sizeof challenge)) return fail(error, "auth challenge read failed");
    std::uint8_t response[16];
    if (!vnc_auth_response(password, challenge, response, error)) return false;
    if (!write(response, sizeof response)) return fail(error, "auth response send failed");
  }
  // Version 3.8 sends a result even when no authentication took place; older versions send one
  // only after the password exchange. Waiting for it in the other cases would swallow the first
  // bytes of ServerInit.
  if (init.version == 3008 || type == 2) {
    std::uint8_t result[4];
    if (!read(result, sizeof result)) return fail(error, "auth result read failed");
    if (be32(result) != 0) return fail(error, "VNC authentication failed (wrong password?)");
  }

  // A shared flag of 1 asks the server to leave other connected clients in place.
  const std::uint8_t shared = 1;
  if (!write(&shared, 1)) return fail(error, "ClientInit failed");

  // Holds width, height, the server's 16-byte pixel format and, at offset 20, the length of the
  // name that follows. The server's format is not used, since SetPixelFormat below replaces it.
  std::uint8_t server_init[24];
  if (!read(server_init, sizeof server_init)) return fail(error, "ServerInit read failed");
  const std::uint32_t name_length = be32(server_init + 20);
  if (name_length > 0 && name_length <= kRfbMaxDesktopName) {
    std::string name(name_length, '\0');
    if (read(reinterpret_cast<std::uint8_t*>(name.data()), name_length)) init.name = name;
  } else if (name_length > kRfbMaxDesktopName && !skip(read, name_length)) {
    return fail(error, "ServerInit read failed");
  }
  const int width = be16(server_init);
  const int height = be16(server_init + 2);
  if (width > kRfbMaxDimension || height > kRfbMaxDimension)
    return fail(error, "desktop size too large");
  init.width = width;
  init.height = height;

  // Sent before the handshake returns, so that updates requested afterwards arrive in the format
  // the decoders are given.
  if (!write_message(write, rfb_set_pixel_format(format)))
    return fail(error, "SetPixelFormat failed");
  if (!write_message(write, rfb_set_encodings())) return fail(error, "SetEncodings failed");
  return true;
}

bool rfb_decode_raw(const RfbReader& read, RfbFramebuffer& fb, int x, int y, int width, int height,
                    const RfbPixelFormat& format) {
  const PixelConverter pc(format);
  std::vector<std::uint8_t> row;
  return read_pixel_rows(read, fb, x, y, width, height, pc, row);
}

// Moves a block within the framebuffer; the body holds only the source position. Those four bytes
// are read before the early return for an invisible destination, since they are on the wire either
// way.
bool rfb_decode_copy_rect(const RfbReader& read, RfbFramebuffer& fb, int x, int y, int width,
                          int height) {
  std::uint8_t b[4];
  if (!read(b, 4)) return false;
  const int src_x = be16(b);
  const int src_y = be16(b + 2);
  const Clip dst = clip(fb, x, y, width, height);
  if (dst.empty()) return true;
  // Only the part of the source that lands inside the destination's visible
  // part matters; of that, only what lies inside the framebuffer is copied out,
  // and the rest is black.
  const std::int64_t dx = static_cast<std::int64_t>(src_x) - x;
  const std::int64_t dy = static_cast<std::int64_t>(src_y) - y;
  // Adding (dx, dy) to a destination pixel gives its source pixel. In a frame 100 wide, a 20-wide
  // copy from column 90 to column 10 has dx = 80: columns 10 to 19 come from 90 to 99, and 20 to
  // 29 have no source and turn black.
  const Clip src = clip(fb, dst.x0 + dx, dst.y0 + dy, dst.x1 - dst.x0, dst.y1 - dst.y0);
  const int src_w = src.empty() ? 0 : src.x1 - src.x0;
  // The source is copied out first because the two areas may overlap, and writing directly could
  // overwrite pixels that are still to be read.
  std::vector<std::uint8_t> copy(
      src.empty() ? 0 : static_cast<std::size_t>(src_w) * (src.y1 - src.y0) * 4);
  for (int row = src.y0; !src.empty() && row < src.y1; ++row)
    std::memcpy(copy.data() + static_cast<std::size_t>(row - src.y0) * src_w * 4,
                pixel_at(fb, src.x0, row), static_cast<std::size_t>(src_w) * 4);
  for (int row = dst.y0; row < dst.y1; ++row) {
    std::uint8_t* out = pixel_at(fb, dst.x0, row);
    const std::int64_t sy = row + dy;
    for (int col = dst.x0; col < dst.x1; ++col, out += 4) {
      const std::int64_t sx = col + dx;
      if (src.empty() || sy < src.y0 || sy >= src.y1 || sx < src.x0 || sx >= src.x1) {
        out[0] = out[1] = out[2] = 0;
      } else {
        std::memcpy(out,
                    copy.data() + (static_cast<std::size_t>(sy - src.y0) * src_w +
                                   static_cast<std::size_t>(sx - src.x0)) *
                                      4,
                    3);
      }
      // Alpha is set here rather than copied, so the destination counts as drawn even where the
      // source had not been.
      out[3] = 255;
    }
  }
  return true;
}

// Fills the rectangle with a background colour, then paints single-colour subrectangles over it in
// the order received, so later ones win. Their positions are relative to the rectangle, but they
// are clipped to the framebuffer only.
bool rfb_decode_rre(const RfbReader& read, RfbFramebuffer& fb, int x, int y, int width, int height,
                    const RfbPixelFormat& format) {
  const PixelConverter pc(format);
  std::uint8_t b[4];
  if (!read(b, 4)) return false;
  std::uint32_t count = be32(b);
  std::uint8_t colour[4];
  if (!pc.read_pixel(read, colour)) return false;
  fill(fb, x, y, width, height, colour);
  // Subrectangles are read in bounded batches: one read per batch instead of
  // two per subrectangle.
  const std::size_t each = pc.bytes() + 8;
  // Sized for the first batch, which is the largest: 10000 subrectangles are read as 4096, 4096
  // and 1808.
  std::vector<std::uint8_t> batch(
      each * static_cast<std::size_t>(std::min<std::uint32_t>(count, kRreBatch)));
  while (count > 0) {
    const std::uint32_t n = std::min<std::uint32_t>(count, kRreBatch);
    if (!read(batch.data(), each * n)) return false;
    for (const std::uint8_t* p = batch.data(); p < batch.data() + each * n; p += each) {
      pc.convert(p, colour);
      const std::uint8_t* g = p + pc.bytes();
      fill(fb, static_cast<std::int64_t>(x) + be16(g), static_cast<std::int64_t>(y) + be16(g + 2),
           be16(g + 4), be16(g + 6), colour);
    }
    count -= n;
  }
  return true;
}

// Decodes the rectangle in tiles, left to right and top to bottom, each led by a byte of flags: 1
// raw pixels, 2 new background, 4 new foreground, 8 subrectangles follow, 16 each has its own
// colour. The fields come in that order. Background and foreground carry over to later tiles that
// do not set them, so tiles cannot be decoded independently.
bool rfb_decode_hextile(const RfbReader& read, RfbFramebuffer& fb, int x, int y, int width,
                        int height, const RfbPixelFormat& format) {
  const PixelConverter pc(format);
  std::uint8_t background[4] = {0, 0, 0, 255};
  std::uint8_t foreground[4] = {0, 0, 0, 255};
  std::vector<std::uint8_t> row;
  std::vector<std::uint8_t> subrects;
  // Rows are packed tw entries apart, not 16, so a narrower edge tile uses only the first tw * th
  // entries.
  std::uint32_t tile[kHextileTile * kHextileTile];
  for (int ty = 0; ty < height; ty += kHextileTile) {
    const int th = std::min(kHextileTile, height - ty);
    for (int tx = 0; tx < width; tx += kHextileTile) {
      const int tw = std::min(kHextileTile, width - tx);
      const int ox = x + tx;
      const int oy = y + ty;
      std::uint8_t sub;
      if (!read(&sub, 1)) return false;
      // A raw tile ignores the other flags and leaves the carried colours as they are.
      if (sub & 1) {
        if (!read_pixel_rows(read, fb, ox, oy, tw, th, pc, row)) return false;
        continue;
      }
      if ((sub & 2) && !pc.read_pixel(read, background)) return false;
      if ((sub & 4) && !pc.read_pixel(read, foreground)) return false;
      // The tile is painted in a small buffer that stays in the cache and then
      // copied to the framebuffer row by row. A subrectangle may reach past its
      // tile (it is clipped to the framebuffer only): that part is written to
      // the framebuffer directly, in order, and touches no pixel of the tile.
      std::uint32_t bg;
      std::memcpy(&bg, background, 4);
      std::fill_n(tile, tw * th, bg);
      std::size_t count = 0;
      if (sub & 8) {
        std::uint8_t n;
        if (!read(&n, 1)) return false;
        count = n;
      }
      const bool coloured = (sub & 16) != 0;
      const std::size_t each = (coloured ? pc.bytes() : 0) + 2;
      subrects.resize(each * count);
      if (count > 0 && !read(subrects.data(), subrects.size())) return false;
      // A working copy: coloured subrectangles overwrite it, while `foreground` must survive for
      // later tiles.
      std::uint8_t colour[4];
      std::memcpy(colour, foreground, 4);
      for (const std::uint8_t* p = subrects.data(); p < subrects.data() + subrects.size();
           p += each) {
        if (coloured) pc.convert(p, colour);
        const std::uint8_t* g = p + (coloured ? pc.bytes() : 0);
        // Each byte packs two 4-bit values, with sizes stored less one. The bytes 0x21 0x30 mean
        // position (2, 1) and size 4 by 1.
        const int sx = g[0] >> 4, sy = g[0] & 15, sw = (g[1] >> 4) + 1, sh = (g[1] & 15) + 1;
        std::uint32_t c;
        std::memcpy(&c, colour, 4);
        // Either value can be zero or negative when the subrectangle starts beyond the edge of a
        // narrow tile; then nothing is painted inside it.
        const int in_w = std::min(sw, tw - sx), in_h = std::min(sh, th - sy);
        if (in_w > 0)
          for (int r = 0; r < in_h; ++r) std::fill_n(tile + (sy + r) * tw + sx, in_w, c);
        // Right of the tile (rows of the tile), then below it (full width);
        // each part starts where the subrectangle does when that lies beyond
        // the tile's edge.
        if (sx + sw > tw && in_h > 0) {
          // In a tile 5 wide, a subrectangle at column 3 with width 4 paints two columns in the
          // buffer and the other two, from column 5, here.
          const int from = std::max(sx, tw);
          fill(fb, ox + from, oy + sy, sx + sw - from, in_h, colour);
        }
        if (sy + sh > th) {
          const int from = std::max(sy, th);
          fill(fb, ox + sx, oy + from, sw, sy + sh - from, colour);
        }
      }
      // The tile buffer is complete only now, after its last subrectangle, and just the part
      // inside the framebuffer is copied.
      const Clip c = clip(fb, ox, oy, tw, th);
      for (int r = c.y0; r < c.y1; ++r)
        std::memcpy(pixel_at(fb, c.x0, r), tile + (r - oy) * tw + (c.x0 - ox),
                    static_cast<std::size_t>(c.x1 - c.x0) * 4);
    }
  }
  return true;
}

// Handles one message whose type byte the caller has already read. After true the stream stands at
// the next type byte; after false it may have stopped inside a message, so reading cannot go on.
bool rfb_read_server_message(std::uint8_t type, const RfbReader& read, RfbFramebuffer& fb,
                             const RfbPixelFormat& format, RfbServerMessage& message,
                             std::string& reason) {
  message = RfbServerMessage{};
  std::uint8_t b[7];
  switch (type) {
    case 0: {
      message.kind = RfbServerMessageKind::FramebufferUpdate;
      if (!read(b, 3)) return fail(reason, "connection closed");
      // The first byte read is padding. Rectangles are applied in the order sent, because a
      // CopyRect may use pixels an earlier rectangle has just drawn.
      for (int count = be16(b + 1); count > 0; --count)
        if (!decode_rectangle(read, fb, format, message.changed, reason)) return false;
      return true;
    }
    case 1:
      message.kind = RfbServerMessageKind::SetColourMapEntries;
      // The palette is read and discarded: six bytes an entry, 16 bits for each of three colours.
      if (!read(b, 5) || !skip(read, static_cast<std::uint64_t>(be16(b + 3)) * 6))
        return fail(reason, "connection closed");
      return true;
    case 2: message.kind = RfbServerMessageKind::Bell; return true;
    case 3: {
      message.kind = RfbServerMessageKind::ServerCutText;
      if (!read(b, 7)) return fail(reason, "connection closed");
      const std::uint32_t length = be32(b + 3);
      // Text over the limit is skipped without failing the connection; has_cut_text stays false,
      // as it does for an empty text.
      if (length > kRfbMaxCutText) {
        if (!skip(read, length)) return fail(reason, "connection closed");
        return true;
      }
      if (length == 0) return true;
      std::string text(length, '\0');
      if (!read(reinterpret_cast<std::uint8_t*>(text.data()), length))
        return fail(reason, "connection closed");
      message.cut_text = latin1_to_utf8(text);
      message.has_cut_text = true;
      return true;
    }
    default: return fail(reason, "unknown server message");
  }
}

// Asks for the whole desktop from (0, 0). With no area to ask for, the result is an empty vector
// rather than a message.
std::vector<std::uint8_t> rfb_update_request(bool incremental, std::int32_t width,
                                             std::int32_t height) {
  if (width <= 0 || height <= 0) return {};
  std::vector<std::uint8_t> out{3, static_cast<std::uint8_t>(incremental ? 1 : 0)};
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(std::min(width, 65535)));
  put16(out, static_cast<std::uint32_t>(std::min(height, 65535)));
  return out;
}

std::vector<std::uint8_t> rfb_key_event(std::uint32_t keysym, bool down) {
  std::vector<std::uint8_t> out{4, static_cast<std::uint8_t>(down ? 1 : 0), 0, 0};
  put32(out, keysym);
  return out;
}

std::vector<std::uint8_t> rfb_pointer_event(int x, int y, std::uint8_t buttons,
                                            std::int32_t fb_width, std::int32_t fb_height) {
  // A negative position would wrap to 65535 on the wire: the far edge.
  x = std::clamp(x, 0, std::max(fb_width - 1, 0));
  // The largest valid coordinate is size - 1: on a desktop 1920 wide, x = 2500 is sent as 1919. A
  // size of 0 gives position 0.
  y = std::clamp(y, 0, std::max(fb_height - 1, 0));
  std::vector<std::uint8_t> out{5, buttons};
  put16(out, static_cast<std::uint32_t>(std::min(x, 65535)));
  put16(out, static_cast<std::uint32_t>(std::min(y, 65535)));
  return out;
}

// The length must count the converted bytes, not the UTF-8 ones: an e with an acute accent is two
// bytes in `text` but one on the wire.
std::vector<std::uint8_t> rfb_client_cut_text(const std::string& text) {
  const std::string latin1 = utf8_to_latin1(text);
  std::vector<std::uint8_t> out{6, 0, 0, 0};
  put32(out, static_cast<std::uint32_t>(latin1.size()));
  out.insert(out.end(), latin1.begin(), latin1.end());
  return out;
}

// Builds 20 bytes: the type, three of padding, and the 16-byte format, which itself ends in three
// bytes of padding.
std::vector<std::uint8_t> rfb_set_pixel_format(const RfbPixelFormat& f) {
  std::vector<std::uint8_t> out{0, 0, 0, 0, f.bits_per_pixel, f.depth, f.big_endian, f.true_colour};
  put16(out, f.red_max);
  put16(out, f.green_max);
  put16(out, f.blue_max);
  out.insert(out.end(), {f.red_shift, f.green_shift, f.blue_shift, 0, 0, 0});
  return out;
}

// Listed in order of preference, which the server may take as a hint. Each entry needs a case in
// decode_rectangle, since a server may use any encoding announced here.
std::vector<std::uint8_t> rfb_set_encodings() {
  std::vector<std::uint8_t> out{2, 0};
  const std::int32_t encodings[] = {kRfbEncodingHextile, kRfbEncodingRre, kRfbEncodingCopyRect,
                                    kRfbEncodingRaw, kRfbEncodingDesktopSize};
  put16(out, std::size(encodings));
  for (std::int32_t e : encodings) put32(out, static_cast<std::uint32_t>(e));
  return out;
}

// A Latin-1 byte is its own code point, so two UTF-8 bytes are enough for the upper half: 0xE9
// becomes C3 A9.
std::string latin1_to_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Characters above U+00FF and malformed sequences each become one question mark, so the conversion
// loses text but never fails. The bytes C3 A9 give E9, while the euro sign, three bytes long,
// gives a single '?'.
std::string utf8_to_latin1(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  auto continuation = [&](const unsigned char* q) { return q < end && (*q & 0xC0) == 0x80; };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // The smallest code point that needs this many bytes; anything lower is an overlong form, such
    // as C0 80 for zero.
    std::uint32_t least = 0;
    if ((c & 0xE0) == 0xC0) {
      length = 2, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, cp = c & 0x07, least = 0x10000;
    }
    // Counts the bytes consumed. A byte that breaks a sequence is not counted and is read again as
    // the start of the next character: E2 82 41 gives '?' and then 'A'.
    std::size_t used = 1;
    bool valid = length > 0;
    for (; valid && used < length; ++used) {
      if (!continuation(p + used)) {
        valid = false;
        break;
      }
      cp = cp << 6 | (p[used] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are malformed too.
    if (valid && (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    out.push_back(valid && cp <= 0xFF ? static_cast<char>(cp) : '?');
    p += std::max<std::size_t>(used, 1);
  }
  return out;
}

}  // namespace korvel::remote_desktop
