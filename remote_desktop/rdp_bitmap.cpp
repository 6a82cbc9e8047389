/*
 * Turns the bytes of an RDP bitmap update into RGBA pixels in the framebuffer. parse_bitmap_update
 * splits the update into rectangles that still point into its bytes, so that buffer must outlive
 * the calls to blit_bitmap_rect. The blit decodes each rectangle, through rle_decompress and
 * RleDecoder if it is compressed, turns the bottom-up rows over and copies the part that lies
 * inside the framebuffer. Sizes from the wire are checked before they are used to allocate or
 * index.
 */
#include "remote_desktop/rdp_bitmap.h"

#include <algorithm>

namespace korvel::remote_desktop {

namespace {

// Little-endian and without a bounds check: 34 12 reads as 0x1234. Callers make sure two bytes are
// there.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Repeating the top bits spreads 0..31 over the full 0..255: 31 gives 248 | 7 = 255, 16 gives 128
// | 4 = 132. The input must already be masked to 5 bits.
std::uint8_t widen5(std::uint32_t v) { return static_cast<std::uint8_t>((v << 3) | (v >> 2)); }

// The decoder's state over one rectangle.
class RleDecoder {
 public:
  // Allocates the whole rectangle up front, so width and height must have been range-checked, as
  // rle_decompress does. Pixels start at 0 and the foreground colour at white.
  RleDecoder(const std::uint8_t* data, std::size_t length, int bpp, int width, int height)
      : in_(data),
        end_(data + length),
        pixel_bytes_(bpp <= 8    ? 1
                     : bpp <= 16 ? 2
                                 : 3),
        white_(bpp <= 8    ? 0xFFu
               : bpp <= 16 ? 0xFFFFu
                           : 0xFFFFFFu),
        width_(static_cast<std::size_t>(width)),
        pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0),
        foreground_(white_) {}

  // Carries out one order per turn until the input is used up. False means an unknown code,
  // missing bytes or a run that would leave the rectangle. Input that ends early between orders is
  // accepted, and the pixels not reached stay 0.
  bool run() {
    while (in_ < end_) {
      // Checked only between orders, so an order that starts on the first row treats the row above
      // as 0 to its end, even if it runs into the second. Dropping the background flag keeps the
      // first background run of the next row from starting with a foreground pixel.
      if (first_line_ && pos_ >= width_) {
        first_line_ = false;
        after_background_run_ = false;
      }
      const std::uint8_t h = *in_;
      // Three header forms: from 0xF0 the whole byte is the code, from 0xC0 the high four bits,
      // below that the high three. 0xC5 is code 0xC with 5 left for the length; 0x65 is code 0x3,
      // also with 5. The ranges do not overlap, so one switch serves them all.
      const std::uint32_t code = h >= 0xF0 ? h : h >= 0xC0 ? h >> 4 : h >> 5;
      bool background_run = false;
      switch (code) {
        case 0x0:
        case 0xF0: {
          std::uint32_t n = 0;
          if (!run_header(code, n) || !room(n)) return false;
          std::uint32_t i = 0;
          // Two background runs in a row could have been sent as one, so the boundary between them
          // carries meaning: the second starts with one foreground pixel, which counts towards n.
          if (after_background_run_ && n > 0) {
            put(above() ^ foreground_);
            ++i;
          }
          for (; i < n; ++i) put(above());
          background_run = true;
          break;
        }
        case 0x1:
        case 0xF1:
        case 0xC:
        case 0xF6: {
          std::uint32_t n = 0;
          if (!run_header(code, n)) return false;
          // These codes bring a new foreground colour, placed after the run length. It stays in
          // force for the later orders too, not just this one.
          if ((code == 0xC || code == 0xF6) && !read_pixel(foreground_)) return false;
          if (!room(n)) return false;
          for (std::uint32_t i = 0; i < n; ++i) put(above() ^ foreground_);
          break;
        }
        case 0x2:
        case 0xF2:
        case 0xD:
        case 0xF7: {
          std::uint32_t n = 0;
          if (!run_header(code, n)) return false;
          if ((code == 0xD || code == 0xF7) && !read_pixel(foreground_)) return false;
          if (!room(n)) return false;
          // One mask byte serves up to 8 pixels. With n = 11 the second mask supplies only 3, and
          // its upper bits are ignored.
          for (std::uint32_t i = 0; i < n; i += 8) {
            if (in_ >= end_) return false;
            const std::uint8_t mask = *in_++;
            image_bits(mask, std::min<std::uint32_t>(8, n - i));
          }
          break;
        }
        case 0x3:
        case 0xF3: {
          std::uint32_t n = 0, colour = 0;
          if (!run_header(code, n) || !read_pixel(colour) || !room(n)) return false;
          for (std::uint32_t i = 0; i < n; ++i) put(colour);
          break;
        }
        case 0x4:
        case 0xF4: {
          std::uint32_t n = 0;
          if (!run_header(code, n) || !room(n)) return false;
          for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t colour = 0;
            if (!read_pixel(colour)) return false;
            put(colour);
          }
          break;
        }
        case 0xE:
        case 0xF8: {
          std::uint32_t n = 0, a = 0, b = 0;
          if (!run_header(code, n) || !read_pixel(a) || !read_pixel(b)) return false;
          // n counts pairs, so 2n pixels are written; the 64-bit product cannot wrap.
          if (!room(static_cast<std::uint64_t>(n) * 2)) return false;
          for (std::uint32_t i = 0; i < n; ++i) {
            put(a);
            put(b);
          }
          break;
        }
        case 0xF9:
        case 0xFA:
          ++in_;
          if (!room(8)) return false;
          // Fixed masks without a mask byte in the stream: 0x03 puts the foreground on the first
          // two of 8 pixels, 0x05 on the first and third.
          image_bits(code == 0xF9 ? 0x03 : 0x05, 8);
          break;
        case 0xFD:
        case 0xFE:
          ++in_;
          if (!room(1)) return false;
          put(code == 0xFD ? white_ : 0);
          break;
        default: return false;
      }
      // Set after each order, so only an order directly following a background run sees true.
      after_background_run_ = background_run;
    }
    return true;
  }

  const std::vector<std::uint32_t>& pixels() const { return pixels_; }

 private:
  // Moves in_ past the header. Success is judged by header and not by n, because a three-byte
  // header may hold a run length of 0.
  bool run_header(std::uint32_t code, std::uint32_t& n) {
    std::size_t header = 0;
    n = rle_run_length(code, in_, static_cast<std::size_t>(end_ - in_), header);
    if (header == 0) return false;
    in_ += header;
    return true;
  }
  // put and above do no checks of their own, so each order has to pass this before it writes. The
  // 64-bit n keeps the sum from wrapping.
  bool room(std::uint64_t n) const { return pos_ + n <= pixels_.size(); }
  // The previous row in the stream. As rows arrive bottom first, on the screen it lies one below.
  std::uint32_t above() const { return first_line_ ? 0 : pixels_[pos_ - width_]; }
  void put(std::uint32_t v) { pixels_[pos_++] = v; }
  // Takes the lowest bit first: a set bit gives the pixel above XOR the foreground, a clear bit
  // repeats the pixel above.
  void image_bits(std::uint8_t mask, std::uint32_t count) {
    for (std::uint32_t bit = 0; bit < count; ++bit)
      put((mask >> bit) & 1 ? above() ^ foreground_ : above());
  }
  // Little-endian, 1 to 3 bytes; on missing bytes neither in_ nor v changes.
  bool read_pixel(std::uint32_t& v) {
    if (end_ - in_ < pixel_bytes_) return false;
    v = 0;
    for (int i = 0; i < pixel_bytes_; ++i) v |= static_cast<std::uint32_t>(in_[i]) << (8 * i);
    in_ += pixel_bytes_;
    return true;
  }

  const std::uint8_t* in_;
  const std::uint8_t* end_;
  const int pixel_bytes_;
  // Must stay declared before foreground_, which is initialised from it: members are initialised
  // in declaration order.
  const std::uint32_t white_;
  const std::size_t width_;
  // Raw pixel values in the stream's own depth, since the XOR orders work on those; conversion to
  // RGBA waits until the decoder is done.
  std::vector<std::uint32_t> pixels_;
  std::size_t pos_ = 0;
  std::uint32_t foreground_;
  bool first_line_ = true;
  bool after_background_run_ = false;
};

void put_rgba(std::uint8_t* out, std::uint32_t value, int bpp) {
  unpack_pixel(value, bpp, out[0], out[1], out[2]);
  out[3] = 255;
}

}  // namespace

void unpack_pixel(std::uint32_t v, int bpp, std::uint8_t& r, std::uint8_t& g, std::uint8_t& b) {
  if (bpp == 15) {
    r = widen5((v >> 10) & 0x1F);
    g = widen5((v >> 5) & 0x1F);
    b = widen5(v & 0x1F);
  } else if (bpp == 16) {
    // Green has six bits, so it is widened by its top two: 32 gives 128 | 2 = 130, 63 gives 255.
    const std::uint32_t g6 = (v >> 5) & 0x3F;
    r = widen5((v >> 11) & 0x1F);
    g = static_cast<std::uint8_t>((g6 << 2) | (g6 >> 4));
    b = widen5(v & 0x1F);
  } else {
    b = static_cast<std::uint8_t>(v & 0xFF);
    g = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    r = static_cast<std::uint8_t>((v >> 16) & 0xFF);
  }
}

std::uint32_t rle_run_length(std::uint32_t code, const std::uint8_t* at, std::size_t left,
                             std::size_t& header) {
  header = 0;
  if (left < 1) return 0;
  const std::uint8_t h = at[0];
  // For lengths kept in the byte after the header. The added amount continues where the short form
  // stops: a colour run holds 1..31 in the header byte, and 32..287 with a second byte.
  auto next_plus = [&](std::uint32_t add) -> std::uint32_t {
    if (left < 2) return 0;
    header = 2;
    return at[1] + add;
  };
  switch (code) {
    case 0x0:
    case 0x1:
    case 0x3:
    case 0x4:
      if (h & 0x1F) {
        header = 1;
        return h & 0x1F;
      }
      return next_plus(32);
    case 0x2:
      if (h & 0x1F) {
        header = 1;
        // The short form counts mask bytes, so 3 means 24 pixels. The long form below counts
        // pixels and starts at 1, which is how lengths that are not a multiple of 8 are expressed.
        return (h & 0x1Fu) * 8;
      }
      return next_plus(1);
    case 0xC:
    case 0xE:
      if (h & 0x0F) {
        header = 1;
        return h & 0x0F;
      }
      return next_plus(16);
    case 0xD:
      if (h & 0x0F) {
        header = 1;
        return (h & 0x0Fu) * 8;
      }
      return next_plus(1);
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF3:
    case 0xF4:
    case 0xF6:
    case 0xF7:
    case 0xF8:
      if (left < 3) return 0;
      header = 3;
      return u16(at + 1);
    default: return 0;
  }
}

bool rle_decompress(const std::uint8_t* data, std::size_t length, int bpp, int width, int height,
                    std::vector<std::uint8_t>& rgba) {
  rgba.clear();
  // Has to precede the decoder, which allocates four bytes per pixel: at the limit of 8192 x 8192
  // that is already 256 MiB.
  if (width < 1 || height < 1 || width > kRdpMaxSurfaceSide || height > kRdpMaxSurfaceSide)
    return false;
  // Planar (32-bit) rectangles are another codec; reading them as 24-bit RLE
  // would only paint garbage.
  if (bpp < 1 || bpp > 24) return false;
  // A null data counts as an empty stream, which decodes to pixels that are all 0.
  RleDecoder decoder(data, data ? length : 0, bpp, width, height);
  if (!decoder.run()) return false;
  const std::vector<std::uint32_t>& pixels = decoder.pixels();
  rgba.resize(pixels.size() * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) put_rgba(&rgba[i * 4], pixels[i], bpp);
  return true;
}

bool parse_bitmap_update(const std::uint8_t* bytes, std::size_t length,
                         std::vector<RdpBitmapRect>& out) {
  out.clear();
  if (length < 2) return false;
  const std::uint16_t count = u16(bytes);
  std::size_t at = 2;
  std::vector<RdpBitmapRect> rects;
  for (std::uint16_t i = 0; i < count; ++i) {
    // `at` never passes length, because each advance is checked first; that keeps the unsigned
    // subtraction from wrapping here and below.
    if (length - at < 18) return false;
    const std::uint8_t* h = bytes + at;
    RdpBitmapRect r;
    r.dest_left = u16(h);
    r.dest_top = u16(h + 2);
    r.dest_right = u16(h + 4);
    r.dest_bottom = u16(h + 6);
    r.width = u16(h + 8);
    r.height = u16(h + 10);
    r.bits_per_pixel = u16(h + 12);
    r.flags = u16(h + 14);
    const std::uint16_t bitmap_length = u16(h + 16);
    at += 18;
    if (r.width == 0 || r.height == 0) return false;
    r.compressed = (r.flags & 0x0001) != 0;
    std::size_t data_length = bitmap_length;
    // Compressed data starts with an 8-byte header of its own unless flag 0x0400 says it was left
    // out. With it, the size comes from that header; without it, bitmap_length counts.
    if (r.compressed && !(r.flags & 0x0400)) {
      if (length - at < 8) return false;
      data_length = u16(bytes + at + 2);  // cbCompMainBodySize
      at += 8;
    }
    if (length - at < data_length) return false;
    r.data = data_length ? bytes + at : nullptr;
    r.data_length = data_length;
    at += data_length;
    rects.push_back(r);
  }
  // `out` is filled only once every rectangle has parsed, so a bad one at the end leaves it empty.
  // A count of 0 succeeds with no rectangles.
  out = std::move(rects);
  return true;
}

bool blit_bitmap_rect(std::vector<std::uint8_t>& framebuffer, int fb_width, int fb_height,
                      const RdpBitmapRect& rect) {
  const int w = rect.width, h = rect.height;
  if (w == 0 || h == 0 || w > kRdpMaxSurfaceSide || h > kRdpMaxSurfaceSide) return false;
  // The exact size match is what makes the index arithmetic in the final copy valid.
  if (fb_width < 0 || fb_height < 0 ||
      framebuffer.size() !=
          static_cast<std::size_t>(fb_width) * static_cast<std::size_t>(fb_height) * 4)
    return false;
  std::vector<std::uint8_t> pixels;  // top row first
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
  if (rect.compressed) {
    std::vector<std::uint8_t> stream;
    if (!rle_decompress(rect.data, rect.data_length, rect.bits_per_pixel, w, h, stream))
      return false;
    pixels.resize(stream.size());
    // Row 0 of the result is taken from the last row of the stream; with h = 4, y = 0 reads row 3.
    for (int y = 0; y < h; ++y)
      std::copy_n(&stream[static_cast<std::size_t>(h - 1 - y) * row_bytes], row_bytes,
                  &pixels[static_cast<std::size_t>(y) * row_bytes]);
  } else {
    const int bpp = rect.bits_per_pixel;
    if (bpp < 8) return false;
    // 15-bit pixels take two bytes like 16-bit ones.
    const std::size_t pixel_bytes = static_cast<std::size_t>((bpp + 7) / 8);
    const std::size_t src_row = static_cast<std::size_t>(w) * pixel_bytes;
    // Proves that the loops below stay inside rect.data, and refuses depths above 32 bits.
    if (pixel_bytes > 4 || rect.data_length < src_row * static_cast<std::size_t>(h)) return false;
    pixels.resize(row_bytes * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* src = rect.data + static_cast<std::size_t>(h - 1 - y) * src_row;
      std::uint8_t* dst = &pixels[static_cast<std::size_t>(y) * row_bytes];
      for (int x = 0; x < w; ++x, src += pixel_bytes, dst += 4) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < pixel_bytes; ++k)
          v |= static_cast<std::uint32_t>(src[k]) << (8 * k);
        put_rgba(dst, v, bpp);
      }
    }
  }
  // The destination edges are inclusive: left 10 and right 19 make 10 columns. When right or
  // bottom lies before its opposite edge, the bitmap's own size is used.
  int rows = rect.dest_bottom >= rect.dest_top ? rect.dest_bottom - rect.dest_top + 1 : h;
  int cols = rect.dest_right >= rect.dest_left ? rect.dest_right - rect.dest_left + 1 : w;
  // The destination may be smaller than the bitmap, which drops the surplus columns and rows, but
  // it must not be larger, or the copy would read past pixels.
  rows = std::min(rows, h);
  cols = std::min(cols, w);
  for (int r = 0; r < rows; ++r) {
    const int y = rect.dest_top + r;
    if (y >= fb_height) break;
    const int x0 = rect.dest_left;
    if (x0 >= fb_width) break;
    // Clips at the right edge: 10 columns at x0 = 96 in a framebuffer 100 wide copy 4. Since x0 <
    // fb_width here, n is at least 1; left and top come from unsigned fields and need no clipping.
    const int n = std::min(cols, fb_width - x0);
    std::copy_n(&pixels[static_cast<std::size_t>(r) * row_bytes], static_cast<std::size_t>(n) * 4,
                &framebuffer[(static_cast<std::size_t>(y) * fb_width + x0) * 4]);
  }
  return true;
}

}  // namespace korvel::remote_desktop
