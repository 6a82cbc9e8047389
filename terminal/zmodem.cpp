/*
 * Runs both ends of a ZMODEM transfer as state machines that take the peer's bytes through feed
 * and append their answers to an output buffer, without touching the line themselves. Each feed
 * looks for the peer's cancel string, buffers the bytes up to it and works through them as headers
 * and, on the receiving side, data subpackets. settle_feed then drops what was used and hands
 * bytes that are not part of the transfer back as leftover. The receiver steers by the position it
 * holds, and the sender moves its position on ZRPOS and its window on ZACK. The sender needs start
 * before its first feed; the receiver opens with a ZRINIT on its own first feed.
 */
#include "terminal/zmodem.h"

#include <algorithm>
#include <cstring>

namespace korvel::terminal {

namespace {

using Bytes = std::vector<uint8_t>;

// Lookup tables indexed by one byte: the CRC step for that byte, and whether it must be sent
// behind a ZDLE.
struct Tables {
  uint16_t crc16[256];
  uint32_t crc32[256];
  bool escape[256];
};

// Table forms of the two CRCs; they give the same values as the bit-by-bit
// definitions, at a fraction of the cost on large transfers.
const Tables& tables() {
  // A function-local static is built once, on first use, even when several threads get here
  // together.
  static const Tables t = [] {
    Tables r{};
    for (int i = 0; i < 256; ++i) {
      // CRC-16 shifts out of the top bit, so the byte starts in the high half; the CRC-32 below is
      // the reflected form and shifts out of the bottom bit. Entry 1 of crc16 moves up seven times
      // to 0x8000, and the eighth step leaves 0x1021.
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int k = 0; k < 8; ++k)
        c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
      r.crc16[i] = c;
      uint32_t d = static_cast<uint32_t>(i);
      for (int k = 0; k < 8; ++k) d = (d & 1) ? (d >> 1) ^ 0xEDB88320u : d >> 1;
      r.crc32[i] = d;
      r.escape[i] = false;
    }
    // 0x18 is ZDLE itself, so a raw one can only open an escape or a subpacket end. 0x11 and 0x13
    // are XON and XOFF, which software flow control on the line may swallow. The last three are
    // 0x10, 0x11 and 0x13 with the high bit set.
    for (uint8_t b : {0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93}) r.escape[b] = true;
    return r;
  }();
  return t;
}

inline uint16_t crc16_step(const Tables& t, uint16_t crc, uint8_t b) {
  return static_cast<uint16_t>((crc << 8) ^ t.crc16[((crc >> 8) ^ b) & 0xFF]);
}

// Raw (not inverted) CRC-32 register update.
inline uint32_t crc32_raw(const Tables& t, uint32_t reg, const uint8_t* p, size_t n) {
  // Leaving the inversion to the caller lets one register run over the data and then over the
  // frame end byte, as the subpacket checks need.
  for (size_t i = 0; i < n; ++i) reg = t.crc32[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
  return reg;
}

// Appends n bytes with their escapes: 0x11 goes out as 0x18 0x51. `p` must not point into `out`,
// because the resize may move its storage.
void put_escaped_run(const uint8_t* p, size_t n, Bytes& out) {
  const Tables& t = tables();
  const size_t base = out.size();
  // Room for the worst case, where every byte is escaped; the resize at the end trims it to what
  // was written.
  out.resize(base + 2 * n);
  uint8_t* o = out.data() + base;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    if (t.escape[b]) {
      *o++ = zm::ZDLE;
      *o++ = b ^ 0x40;
    } else {
      *o++ = b;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

void put_le32(uint32_t v, uint8_t* b) {
  b[0] = v & 0xFF;
  b[1] = (v >> 8) & 0xFF;
  b[2] = (v >> 16) & 0xFF;
  b[3] = (v >> 24) & 0xFF;
}

// h[0] is the frame type and the value follows low byte first: 00 04 00 00 is 1024. The same four
// bytes carry flags in some headers, with h[4] as the top byte, which is why CANFC32 is shifted by
// 24 when it is sent.
uint32_t header_value(const uint8_t h[5]) {
  return static_cast<uint32_t>(h[1]) | (static_cast<uint32_t>(h[2]) << 8) |
         (static_cast<uint32_t>(h[3]) << 16) | (static_cast<uint32_t>(h[4]) << 24);
}

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that may trail a hex header: CR, LF and XON, also with the high bit
// set (senders commonly end hex headers with CR and LF|0x80).
bool hex_trailer(uint8_t c) {
  return c == 0x0D || c == 0x0A || c == 0x11 || c == 0x91 || c == 0x8D || c == 0x8A;
}

constexpr size_t kNone = static_cast<size_t>(-1);

// The peer's cancel string is a run of at least five 0x18 bytes, which never
// occurs in a well-formed stream (0x18 is always escaped). Returns the index
// just after the fifth one, or kNone; `run` carries a run across calls.
size_t find_cancel(const uint8_t* p, size_t n, int& run) {
  // With three 0x18 at the end of one feed and two at the start of the next, `run` enters the
  // second call as 3 and the result is 2.
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == zm::ZDLE) {
      if (++run >= 5) return i + 1;
    } else {
      run = 0;
    }
  }
  return kNone;
}

// Ends one feed of either side: a cancel that came before the transfer was
// done marks it cancelled (through `cancel`) and keeps what follows the cancel
// bytes for the terminal; a finished transfer hands its unread input on too.
// Consumed input is dropped, by offset, so the buffer never grows unbounded.
template <class Done, class Cancel>
void settle_feed(std::vector<uint8_t>& in, size_t& pos, std::vector<uint8_t>& leftover,
                 const uint8_t* data, size_t len, size_t take, size_t cancel_at, Done done,
                 Cancel cancel) {
  // The caller has already processed the input, so a transfer that finished on a header ahead of
  // the cancel bytes stays finished and is not marked cancelled.
  if (!done() && cancel_at != kNone) {
    cancel();
    // `cancel_at` lies just after the fifth 0x18. Of the string write_cancel sends, three more
    // 0x18 and eight backspaces are left to skip, so that they don't reach the terminal.
    size_t k = cancel_at;
    while (k < len && (data[k] == 0x18 || data[k] == 0x08)) ++k;
    leftover.assign(data + k, data + len);
  } else if (done()) {
    // Unread buffered bytes come first, then what was never buffered, which keeps the order of the
    // line. Without a cancel `take` equals `len` and the second part is empty.
    leftover.assign(in.begin() + static_cast<std::ptrdiff_t>(pos), in.end());
    leftover.insert(leftover.end(), data + take, data + len);
  }
  if (done() || pos >= in.size()) {
    in.clear();
    pos = 0;
  } else if (pos > 65536 && pos * 2 > in.size()) {
    // Compacting waits until the used part is over 64 KiB and more than half of the buffer, so an
    // erase moves fewer bytes than it frees. At 70000 used of 100000, it moves 30000.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
    pos = 0;
  }
}

// The header tells a peer that is parsing frames; the eight 0x18 reach one that is in the middle
// of data, and are more than the five find_cancel asks for.
void write_cancel(Bytes& out) {
  zmodem_write_header(zm::ZHEX, zm::ZABORT, 0, out);
  for (int i = 0; i < 8; ++i) out.push_back(0x18);
  for (int i = 0; i < 8; ++i) out.push_back(0x08);
}

// The receiver's limit on errors in a row: a good data subpacket sets the count back to 0, and the
// 21st error without one ends the transfer.
constexpr int kMaxErrors = 20;

}  // namespace

// Returns the index just after the start of a hex header whose type digits are 00, or -1. Nothing
// is carried between calls, so the marker must lie wholly inside `data`.
int zmodem_find_start(const uint8_t* data, size_t len) {
  static const uint8_t marker[6] = {'*', '*', zm::ZDLE, 'B', '0', '0'};
  if (len < 6) return -1;
  for (size_t i = 0; i + 6 <= len;) {
    // Only a star with five bytes after it is looked for, which keeps the memcmp in bounds. With 8
    // bytes and i at 0, positions 0 to 2 are searched.
    const void* s = std::memchr(data + i, '*', len - i - 5);
    if (!s) return -1;
    i = static_cast<size_t>(static_cast<const uint8_t*>(s) - data);
    if (std::memcmp(data + i, marker, 6) == 0) return static_cast<int>(i + 6);
    // Moving on by a single byte matters for a run of three stars: the first fails on the third
    // star, the second matches.
    ++i;
  }
  return -1;
}

uint16_t zmodem_crc16_update(uint16_t crc, uint8_t byte) { return crc16_step(tables(), crc, byte); }

// Passing an earlier result as `crc` continues it over the next piece.
uint16_t zmodem_crc16(const uint8_t* data, size_t len, uint16_t crc) {
  const Tables& t = tables();
  for (size_t i = 0; i < len; ++i) crc = crc16_step(t, crc, data[i]);
  return crc;
}

uint32_t zmodem_crc32(const uint8_t* data, size_t len) {
  // The register starts at all ones and is inverted at the end, so empty input gives 0 and the
  // ASCII digits 1 to 9 give 0xCBF43926.
  return ~crc32_raw(tables(), 0xFFFFFFFFu, data, len);
}

void zmodem_put_escaped(uint8_t byte, Bytes& out) {
  if (tables().escape[byte]) {
    out.push_back(zm::ZDLE);
    out.push_back(byte ^ 0x40);
  } else {
    out.push_back(byte);
  }
}

// Appends a whole header: the type, the value low byte first, and a CRC over those five bytes
// before any escaping. A format that is neither ZHEX nor ZBIN32 gets the binary form with a 16-bit
// CRC.
void zmodem_write_header(char format, uint8_t type, uint32_t value, Bytes& out) {
  uint8_t h[5] = {type, 0, 0, 0, 0};
  put_le32(value, h + 1);
  if (format == zm::ZHEX) {
    static const char digits[] = "0123456789abcdef";
    out.push_back('*');
    out.push_back('*');
    out.push_back(zm::ZDLE);
    out.push_back('B');
    // Hex digits are never bytes that need an escape, so this form has a fixed length: ten digits
    // here and four for the CRC.
    for (uint8_t b : h) {
      out.push_back(static_cast<uint8_t>(digits[b >> 4]));
      out.push_back(static_cast<uint8_t>(digits[b & 15]));
    }
    const uint16_t crc = zmodem_crc16(h, 5);
    for (uint8_t b : {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc & 0xFF)}) {
      out.push_back(static_cast<uint8_t>(digits[b >> 4]));
      out.push_back(static_cast<uint8_t>(digits[b & 15]));
    }
    out.push_back(0x0D);
    out.push_back(0x0A);
    out.push_back(0x11);
    return;
  }
  out.push_back('*');
  out.push_back(zm::ZDLE);
  if (format == zm::ZBIN32) {
    out.push_back('C');
    put_escaped_run(h, 5, out);
    uint8_t c[4];
    // The 32-bit CRC goes out low byte first, the 16-bit one high byte first; zmodem_parse_header
    // compares them in the same orders.
    put_le32(zmodem_crc32(h, 5), c);
    put_escaped_run(c, 4, out);
  } else {
    out.push_back('A');
    put_escaped_run(h, 5, out);
    const uint16_t crc = zmodem_crc16(h, 5);
    zmodem_put_escaped(static_cast<uint8_t>(crc >> 8), out);
    zmodem_put_escaped(static_cast<uint8_t>(crc & 0xFF), out);
  }
}

bool zmodem_parse_header(const Bytes& in, uint8_t header[5], size_t& consumed, bool& crc32) {
  return zmodem_parse_header(in.data(), in.size(), header, consumed, crc32, nullptr);
}

// Finds the first intact header, skipping whatever stands before it; `consumed` then counts the
// skipped bytes too. On false, `consumed` is 0, `header` and `crc32` are untouched, and
// `discardable` says how many leading bytes cannot belong to a header still arriving. For three
// letters and a star that is 3.
bool zmodem_parse_header(const uint8_t* p, size_t n, uint8_t header[5], size_t& consumed,
                         bool& crc32, size_t* discardable) {
  consumed = 0;
  size_t i = 0;
  size_t keep_from = n;  // start of a lead-in the buffer ends inside
  while (i < n) {
    const void* s = std::memchr(p + i, '*', n - i);
    if (!s) break;
    i = static_cast<size_t>(static_cast<const uint8_t*>(s) - p);
    size_t j = i + 1;
    if (j < n && p[j] == '*') ++j;
    if (j >= n) {
      keep_from = i;
      break;
    }
    if (p[j] != zm::ZDLE) {
      // Only the star is given up, as the next byte may be the star of the real header.
      ++i;
      continue;
    }
    if (++j >= n) {
      keep_from = i;
      break;
    }
    const uint8_t fmt = p[j++];
    if (fmt == 'A' || fmt == 'C') {
      uint8_t raw[9];
      // Five header bytes plus a CRC of two or four, counted after unescaping; on the wire there
      // may be twice as many.
      const int need = fmt == 'A' ? 7 : 9;
      bool short_read = false;
      for (int k = 0; k < need; ++k) {
        if (j >= n) {
          short_read = true;
          break;
        }
        uint8_t b = p[j++];
        if (b == zm::ZDLE) {
          if (j >= n) {
            short_read = true;
            break;
          }
          b = p[j++] ^ 0x40;
        }
        raw[k] = b;
      }
      if (short_read) {
        // No partial state is kept: the caller holds on to the bytes from this star and the header
        // is parsed again from there once more have come.
        keep_from = i;
        break;
      }
      bool good;
      if (fmt == 'A') {
        const uint16_t crc = zmodem_crc16(raw, 5);
        good = raw[5] == (crc >> 8) && raw[6] == (crc & 0xFF);
      } else {
        uint8_t c[4];
        put_le32(zmodem_crc32(raw, 5), c);
        good = std::memcmp(c, raw + 5, 4) == 0;
      }
      if (!good) {
        // The search goes on right after the star and not after the damaged header, so an intact
        // header that starts inside it is still found.
        ++i;
        continue;
      }
      std::memcpy(header, raw, 5);
      crc32 = fmt == 'C';
      consumed = j;
      return true;
    }
    if (fmt == 'B') {
      // Seven bytes as two digits each. Nothing is judged until all 14 are there.
      if (j + 14 > n) {
        keep_from = i;
        break;
      }
      uint8_t raw[7];
      bool good = true;
      for (int k = 0; k < 7 && good; ++k) {
        const int hi = hex_digit(p[j + 2 * k]), lo = hex_digit(p[j + 2 * k + 1]);
        if (hi < 0 || lo < 0) good = false;
        else raw[k] = static_cast<uint8_t>(hi << 4 | lo);
      }
      if (good) {
        const uint16_t crc = zmodem_crc16(raw, 5);
        good = raw[5] == (crc >> 8) && raw[6] == (crc & 0xFF);
      }
      if (!good) {
        ++i;
        continue;
      }
      j += 14;
      while (j < n && hex_trailer(p[j])) ++j;
      std::memcpy(header, raw, 5);
      crc32 = false;
      consumed = j;
      return true;
    }
    ++i;
  }
  if (discardable) *discardable = keep_from;
  return false;
}

// Needed before each subpacket. feed leaves the data in place when it returns 1, so that the
// caller can read it, and would append to it without a reset.
void ZmodemSubpacketDecoder::reset(bool crc32) {
  crc32_ = crc32;
  escape_ = false;
  in_crc_ = false;
  end_ = 0;
  crc_have_ = 0;
  data_.clear();
}

// Returns 1 for a whole subpacket with a matching CRC, -1 for a damaged or too long one and 0 when
// more bytes are needed; `used` is how much of `p` was taken. The state lives in the members, so
// input may be split anywhere, even between a ZDLE and the byte it escapes.
int ZmodemSubpacketDecoder::feed(const uint8_t* p, size_t n, size_t& used) {
  size_t i = 0;
  const int crc_len = crc32_ ? 4 : 2;
  while (i < n) {
    if (!in_crc_) {
      if (escape_) {
        const uint8_t c = p[i++];
        escape_ = false;
        // After a ZDLE these four letters end the data and the CRC follows; anything else is an
        // escaped data byte.
        if (c == zm::ZCRCE || c == zm::ZCRCG || c == zm::ZCRCQ || c == zm::ZCRCW) {
          end_ = c;
          in_crc_ = true;
          continue;
        }
        data_.push_back(c ^ 0x40);
      } else {
        // Copy the plain run up to the next ZDLE in one go.
        const void* z = std::memchr(p + i, zm::ZDLE, n - i);
        const size_t stop = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - p) : n;
        data_.insert(data_.end(), p + i, p + stop);
        i = stop;
        if (i < n) {
          escape_ = true;
          ++i;
        }
      }
      // Without this limit a lost frame end would make the decoder collect the rest of the stream
      // as data.
      if (data_.size() > zm::kMaxSubpacket) {
        used = i;
        return -1;
      }
      continue;
    }
    // CRC bytes, each possibly escaped.
    uint8_t c = p[i++];
    if (escape_) {
      escape_ = false;
      c ^= 0x40;
    } else if (c == zm::ZDLE) {
      escape_ = true;
      continue;
    }
    crc_bytes_[crc_have_++] = c;
    if (crc_have_ == crc_len) {
      used = i;
      const Tables& t = tables();
      if (crc32_) {
        uint32_t reg = crc32_raw(t, 0xFFFFFFFFu, data_.data(), data_.size());
        // The CRC also covers the frame end byte, which is not in data_, so the same register
        // takes one more step before it is inverted.
        reg = ~crc32_raw(t, reg, &end_, 1);
        uint8_t want[4];
        put_le32(reg, want);
        return std::memcmp(want, crc_bytes_, 4) == 0 ? 1 : -1;
      }
      uint16_t crc = zmodem_crc16(data_.data(), data_.size());
      crc = crc16_step(t, crc, end_);
      return (crc_bytes_[0] == (crc >> 8) && crc_bytes_[1] == (crc & 0xFF)) ? 1 : -1;
    }
  }
  used = n;
  return 0;
}

// The one-shot form. The decoder is local, so after a 0 the caller must come back with a longer
// buffer and the same `start`. Unless the result is 1, `data` is empty and `consumed` is 0.
int zmodem_parse_subpacket(const Bytes& in, size_t start, bool crc32, Bytes& data,
                           uint8_t& frame_end, size_t& consumed) {
  data.clear();
  consumed = 0;
  if (start > in.size()) return 0;
  ZmodemSubpacketDecoder dec;
  dec.reset(crc32);
  size_t used = 0;
  const int r = dec.feed(in.data() + start, in.size() - start, used);
  if (r == 1) {
    data = std::move(dec.data());
    frame_end = dec.frame_end();
    consumed = start + used;
  }
  return r;
}

// ---------------------------------------------------------------- receiver

ZmodemReceiver::ZmodemReceiver(std::function<bool(const ZmodemFile&)> accept)
    : accept_(std::move(accept)) {}

// With a sink the file's bytes go straight to it; without one they gather in current_.data until
// the file ends.
ZmodemReceiver::ZmodemReceiver(std::unique_ptr<ZmodemFileSink> sink) : sink_(std::move(sink)) {}

ZmodemReceiver::~ZmodemReceiver() = default;

std::vector<uint8_t> ZmodemReceiver::take_leftover() {
  // The swap empties the member, so the same bytes are not handed out twice.
  std::vector<uint8_t> r;
  r.swap(leftover_);
  return r;
}

// Says how many bytes at `p` still belong to the ended transfer; `over` turns true once what
// follows is the terminal's. The trailer_ members carry the position across reads. After a normal
// end, CR LF O O and a prompt give 4 with `over` true.
size_t ZmodemReceiver::trailer_length(const uint8_t* p, size_t n, bool& over) {
  over = false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    if (cancelled_) {
      // A sender that stops (sz does) ends its data frame after its cancel
      // string: ZDLE, an end letter and the CRC of that empty subpacket in
      // the frame's form, a ZDLE-escaped CRC byte counting once.
      if (trailer_crc_left_ > 0) {
        if (b == zm::ZDLE && !trailer_escaped_) {
          trailer_escaped_ = true;
          continue;
        }
        trailer_escaped_ = false;
        --trailer_crc_left_;
        continue;
      }
      // A negative count means no end letter has been seen. It becomes 4 or 2 here and counts down
      // to 0, so only one such frame end is taken.
      if (trailer_crc_left_ < 0 && trailer_prev_ == zm::ZDLE && b >= zm::ZCRCE && b <= zm::ZCRCW) {
        trailer_crc_left_ = crc32_ ? 4 : 2;
        trailer_prev_ = b;
        continue;
      }
      if (b == 0x18 || b == 0x08) {
        trailer_prev_ = b;
        continue;
      }
    } else if (trailer_os_ < 2) {
      if (b == 'O') {
        ++trailer_os_;
        continue;
      }
      // Line ends are skipped only before the first O; after it they are terminal output.
      if (trailer_os_ == 0 && hex_trailer(b)) continue;
    }
    over = true;
    return i;
  }
  if (!cancelled_ && trailer_os_ == 2) over = true;
  return n;
}

void ZmodemReceiver::fail(const std::string& why, Bytes& out) {
  // file_open_ is set after the sink's begin succeeds, so a file the sink refused is not
  // discarded.
  if (sink_ && file_open_) sink_->discard();
  file_open_ = false;
  failure_ = why;
  cancelled_ = true;
  state_ = ZmodemReceiverState::Finished;
  write_cancel(out);
}

void ZmodemReceiver::feed(const uint8_t* data, size_t len, Bytes& out) {
  if (state_ == ZmodemReceiverState::Finished || cancelled_) return;
  if (state_ == ZmodemReceiverState::Idle) {
    // The flags sit in the top byte of the value. The low bytes, where a receiver states its
    // buffer size, stay 0, which the sender here takes as no limit.
    zmodem_write_header(zm::ZHEX, zm::ZRINIT, static_cast<uint32_t>(zm::CANFC32) << 24, out);
    state_ = ZmodemReceiverState::WaitingForHeader;
  }
  const size_t cancel_at = find_cancel(data, len, can_run_);
  const size_t take = cancel_at == kNone ? len : cancel_at;
  // The bytes up to the cancel are still processed, so headers that came before it take effect.
  in_.insert(in_.end(), data, data + take);
  process(out);
  // Must be worked out before settle_feed, which ends the transfer itself when it finds the
  // cancel.
  const bool cancelled_here = !done() && cancel_at != kNone;
  settle_feed(
      in_, pos_, leftover_, data, len, take, cancel_at, [this] { return done(); },
      [this] {
        cancelled_ = true;
        state_ = ZmodemReceiverState::Finished;
      });
  // The trailer goes on from the last byte of the cancel string taken here.
  if (cancelled_here) trailer_prev_ = data[len - leftover_.size() - 1];
}

// Alternates between headers and subpackets until the transfer is over or the buffer holds nothing
// complete.
void ZmodemReceiver::process(Bytes& out) {
  while (!done()) {
    if (state_ == ZmodemReceiverState::ReadingFileInfo ||
        state_ == ZmodemReceiverState::ReceivingData) {
      const size_t start = pos_;
      size_t used = 0;
      const int r = dec_.feed(in_.data() + pos_, in_.size() - pos_, used);
      // The decoder takes its bytes at once, even from an unfinished subpacket, which is why
      // header_inside_partial has to look back at them.
      pos_ += used;
      if (r == 1) {
        raw_tail_.clear();
        on_subpacket(out);
        continue;
      }
      if (r < 0) {
        // What is buffered behind the damage belongs to the same broken frame and is dropped; the
        // sender starts again from the ZRPOS.
        pos_ = in_.size();
        raw_tail_.clear();
        reading_sinit_ = false;
        if (state_ == ZmodemReceiverState::ReceivingData) {
          if (++errors_ > kMaxErrors) {
            fail("too many damaged data subpackets", out);
            return;
          }
          // count_ covers intact subpackets only, so the resend begins exactly at the damaged one.
          zmodem_write_header(zm::ZHEX, zm::ZRPOS, count_, out);
          resyncing_ = true;
        }
        state_ = ZmodemReceiverState::WaitingForHeader;
        return;
      }
      if (header_inside_partial(start, pos_, out)) continue;
      return;
    }
    uint8_t h[5];
    size_t consumed = 0, discard = 0;
    bool c32 = false;
    if (!zmodem_parse_header(in_.data() + pos_, in_.size() - pos_, h, consumed, c32, &discard)) {
      // A header cut off at the end of the buffer is not part of `discard` and stays for the next
      // feed.
      pos_ += discard;
      return;
    }
    pos_ += consumed;
    on_header(h, c32, out);
  }
}

// A subpacket still in progress may in fact have been cut short by a header
// (the sender gave the frame up); look for one among the raw bytes just taken.
bool ZmodemReceiver::header_inside_partial(size_t from, size_t to, Bytes& out) {
  Bytes scan;
  scan.reserve(raw_tail_.size() + (to - from));
  scan.insert(scan.end(), raw_tail_.begin(), raw_tail_.end());
  scan.insert(scan.end(), in_.begin() + static_cast<std::ptrdiff_t>(from),
              in_.begin() + static_cast<std::ptrdiff_t>(to));
  uint8_t h[5];
  size_t consumed = 0;
  bool c32 = false;
  if (zmodem_parse_header(scan.data(), scan.size(), h, consumed, c32, nullptr) &&
      consumed > raw_tail_.size()) {
    // The end of the header is counted from the start of the tail. With a tail of 10 bytes and a
    // header ending at 25, reading resumes 15 bytes after `from`. The check above requires the
    // header to end in the new bytes.
    pos_ = from + (consumed - raw_tail_.size());
    raw_tail_.clear();
    state_ = ZmodemReceiverState::WaitingForHeader;
    on_header(h, c32, out);
    return true;
  }
  constexpr size_t kTail = 32;
  // The longest escaped header has two stars, ZDLE, the format letter and nine escaped bytes, 22
  // in all, so 32 bytes keep any header that is still incomplete.
  if (scan.size() > kTail) scan.erase(scan.begin(), scan.end() - kTail);
  raw_tail_.swap(scan);
  return false;
}

// Handles an intact subpacket by what was awaited: a ZSINIT string, the file's name and size, or
// file data.
void ZmodemReceiver::on_subpacket(Bytes& out) {
  last_progress_ = std::chrono::steady_clock::now();
  Bytes& d = dec_.data();
  const uint8_t end = dec_.frame_end();
  if (state_ == ZmodemReceiverState::ReadingFileInfo && reading_sinit_) {
    // The sender's attention string is of no use here; the acknowledgement
    // lets a sender that insists on ZSINIT go on.
    reading_sinit_ = false;
    zmodem_write_header(zm::ZHEX, zm::ZACK, 1, out);
    state_ = ZmodemReceiverState::WaitingForHeader;
    return;
  }
  if (state_ == ZmodemReceiverState::ReadingFileInfo) {
    current_ = ZmodemFile{};
    const auto nul = std::find(d.begin(), d.end(), uint8_t{0});
    current_.name.assign(d.begin(), nul);
    if (nul != d.end()) {
      int64_t size = 0;
      // The name ends at the first NUL and the decimal size follows: a name, a NUL and "1024 0 0"
      // give 1024, as the space ends the digits. Past 2^50 further digits are ignored, which keeps
      // the result far below the int64_t limit.
      for (auto it = nul + 1; it != d.end() && *it >= '0' && *it <= '9'; ++it) {
        if (size < (int64_t{1} << 50)) size = size * 10 + (*it - '0');
      }
      current_.size = size;
    }
    count_ = 0;
    errors_ = 0;
    resyncing_ = false;
    if (current_.size > static_cast<int64_t>(zm::kMaxReceiveFile)) {
      fail("file too large: " + current_.name, out);
      return;
    }
    if (sink_) {
      std::string why;
      if (!sink_->begin(current_, why)) {
        fail(why, out);
        return;
      }
    }
    // From here on ZDATA and ZEOF are heeded; until then on_header skips them.
    file_open_ = true;
    zmodem_write_header(zm::ZHEX, zm::ZRPOS, 0, out);
    state_ = ZmodemReceiverState::WaitingForHeader;
    return;
  }
  // Checked on the bytes that really arrive, since the announced size may be missing or too small.
  // The sum is 64-bit so that it cannot wrap.
  if (uint64_t{count_} + d.size() > zm::kMaxReceiveFile) {
    fail("file too large: " + current_.name, out);
    return;
  }
  if (sink_) sink_->write(d.data(), d.size());
  else current_.data.insert(current_.data.end(), d.begin(), d.end());
  count_ += static_cast<uint32_t>(d.size());
  errors_ = 0;
  // ZCRCQ and ZCRCW ask for an acknowledgement; ZCRCE and ZCRCW end the frame. After ZCRCG or
  // ZCRCQ another subpacket of the same frame follows, with the same CRC form.
  if (end == zm::ZCRCQ || end == zm::ZCRCW) zmodem_write_header(zm::ZHEX, zm::ZACK, count_, out);
  if (end == zm::ZCRCE || end == zm::ZCRCW) state_ = ZmodemReceiverState::WaitingForHeader;
  else dec_.reset(crc32_);
}

void ZmodemReceiver::on_header(const uint8_t h[5], bool crc32, Bytes& out) {
  last_progress_ = std::chrono::steady_clock::now();
  const uint32_t value = header_value(h);
  switch (h[0]) {
    case zm::ZRQINIT:
      zmodem_write_header(zm::ZHEX, zm::ZRINIT, static_cast<uint32_t>(zm::CANFC32) << 24, out);
      break;
    case zm::ZSINIT:
      // The ZSINIT string is read in the file info state, and reading_sinit_ tells the two apart.
      // During an open file it would disturb the transfer and is ignored.
      if (file_open_) break;
      reading_sinit_ = true;
      dec_.reset(crc32);
      raw_tail_.clear();
      state_ = ZmodemReceiverState::ReadingFileInfo;
      break;
    case zm::ZFILE:
      reading_sinit_ = false;
      file_open_ = false;
      current_ = ZmodemFile{};
      count_ = 0;
      crc32_ = crc32;
      dec_.reset(crc32);
      // The tail belongs to the frame before; kept, it could join with new bytes into a header
      // that was never sent.
      raw_tail_.clear();
      state_ = ZmodemReceiverState::ReadingFileInfo;
      break;
    case zm::ZDATA:
      if (!file_open_) break;  // stray data after the file ended
      if (value != count_) {
        // Data for another position than the one we hold: ask for a resend
        // from ours instead of splicing it in at the wrong place.
        if (++errors_ > kMaxErrors) {
          fail("sender keeps sending data at the wrong position", out);
          return;
        }
        zmodem_write_header(zm::ZHEX, zm::ZRPOS, count_, out);
        resyncing_ = true;
        state_ = ZmodemReceiverState::WaitingForHeader;
        break;
      }
      resyncing_ = false;
      crc32_ = crc32;
      dec_.reset(crc32);
      raw_tail_.clear();
      state_ = ZmodemReceiverState::ReceivingData;
      break;
    case zm::ZEOF: {
      if (!file_open_) break;
      // The end position must equal the bytes held: an end at 5000 with 4096 held fails, unless a
      // resend is pending.
      if (value != count_) {
        // While a resend is pending the sender answers our ZRPOS next; else
        // the data cannot be made whole and the file is not kept.
        if (resyncing_ && value > count_) break;
        fail("file " + current_.name + " ended at " + std::to_string(value) + " after " +
                 std::to_string(count_) + " bytes",
             out);
        return;
      }
      std::string why;
      // The sink decides if there is one, else the accept callback; with neither, the file is
      // kept.
      const bool accepted =
          sink_ ? sink_->end(current_, count_, why) : (!accept_ || accept_(current_));
      if (!accepted) {
        file_open_ = false;
        failure_ = why;
        cancelled_ = true;
        zmodem_write_header(zm::ZHEX, zm::ZABORT, 0, out);
        return;
      }
      ZmodemFile kept;
      kept.name = current_.name;
      kept.size = current_.size;
      // The bytes are kept only when no callback has had them. With a sink there are none here,
      // just the name and size.
      if (!accept_) kept.data = std::move(current_.data);
      received_.push_back(std::move(kept));
      current_ = ZmodemFile{};
      count_ = 0;
      file_open_ = false;
      // Tells the sender that the file was taken and that another one, or ZFIN, may follow.
      zmodem_write_header(zm::ZHEX, zm::ZRINIT, static_cast<uint32_t>(zm::CANFC32) << 24, out);
      state_ = ZmodemReceiverState::WaitingForHeader;
      break;
    }
    case zm::ZFIN:
      zmodem_write_header(zm::ZHEX, zm::ZFIN, 0, out);
      state_ = ZmodemReceiverState::Finished;
      break;
    case zm::ZABORT:
    case zm::ZCAN:
      cancelled_ = true;
      state_ = ZmodemReceiverState::Finished;
      break;
    default: break;
  }
}

// ---------------------------------------------------------------- sender

ZmodemSender::ZmodemSender(ZmodemFile file, std::chrono::milliseconds reoffer_after)
    : file_(std::move(file)), reoffer_after_(reoffer_after) {}

std::vector<uint8_t> ZmodemSender::take_leftover() {
  std::vector<uint8_t> r;
  r.swap(leftover_);
  return r;
}

// After a cancel, skips the rest of the cancel bytes, else the line ends behind the last hex
// header. `over` stays false while all n bytes are of that kind.
size_t ZmodemSender::trailer_length(const uint8_t* p, size_t n, bool& over) {
  over = false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    if (cancelled_ ? (b == 0x18 || b == 0x08) : hex_trailer(b)) continue;
    over = true;
    return i;
  }
  return n;
}

void ZmodemSender::abandon(Bytes& out) {
  write_cancel(out);
  cancelled_ = true;
  state_ = ZmodemSenderState::Finished;
}

// Must come first: the offer goes out on a ZRINIT only in the Started state.
void ZmodemSender::start(Bytes& out) {
  zmodem_write_header(zm::ZHEX, zm::ZRQINIT, 0, out);
  state_ = ZmodemSenderState::Started;
  if (file_.data.size() > 0xFFFFFFFFu) {  // positions are 32-bit
    cancelled_ = true;
    state_ = ZmodemSenderState::Finished;
  }
}

void ZmodemSender::feed(const uint8_t* data, size_t len, Bytes& out) {
  if (state_ == ZmodemSenderState::Finished || cancelled_) return;
  const size_t cancel_at = find_cancel(data, len, can_run_);
  const size_t take = cancel_at == kNone ? len : cancel_at;
  in_.insert(in_.end(), data, data + take);
  while (!done()) {
    uint8_t h[5];
    size_t consumed = 0, discard = 0;
    bool c32 = false;
    if (!zmodem_parse_header(in_.data() + pos_, in_.size() - pos_, h, consumed, c32, &discard)) {
      pos_ += discard;
      break;
    }
    pos_ += consumed;
    last_progress_ = std::chrono::steady_clock::now();
    const uint32_t value = header_value(h);
    const uint32_t size = static_cast<uint32_t>(file_.data.size());
    switch (h[0]) {
      case zm::ZRINIT:
        crc32_ = (h[4] & zm::CANFC32) != 0;
        full_duplex_ = (h[4] & zm::CANFDX) != 0;
        rx_buflen_ = static_cast<uint32_t>(h[1]) | (static_cast<uint32_t>(h[2]) << 8);
        // What a ZRINIT means depends on the state: an invitation to offer the file, a repeat
        // while the offer is under way, or the receipt of a sent file. A repeat brings a new offer
        // only after reoffer_after_, so a second ZRINIT already on its way does not double it.
        if (state_ == ZmodemSenderState::Started) {
          send_file_offer(out);
        } else if (state_ == ZmodemSenderState::FileOffered &&
                   std::chrono::steady_clock::now() - offered_at_ >= reoffer_after_) {
          send_file_offer(out);
        } else if (state_ == ZmodemSenderState::FileSent || state_ == ZmodemSenderState::FinSent) {
          zmodem_write_header(zm::ZHEX, zm::ZFIN, 0, out);
          state_ = ZmodemSenderState::FinSent;
        }
        break;
      case zm::ZRPOS:
        // Relies on the order of the enumerators from FileOffered to FileSent. After ZEOF the
        // receiver may still ask for a resend.
        if (state_ >= ZmodemSenderState::FileOffered && state_ <= ZmodemSenderState::FileSent) {
          // The clamp keeps a position past the end from reading outside the data. Setting acked_
          // to the same place opens the full window again.
          position_ = std::min(value, size);
          acked_ = position_;
          send_file_data(out, true);
        }
        break;
      case zm::ZACK:
        if (state_ == ZmodemSenderState::SendingData) {
          // Only an acknowledgement between acked_ and position_ counts, so acked_ never passes
          // position_ and their unsigned difference cannot wrap.
          if (value > acked_ && value <= position_) acked_ = value;
          // A frame closed by ZCRCW needs a new ZDATA header; one left open after ZCRCQ goes on
          // with its next subpacket.
          send_file_data(out, !frame_open_);
        }
        break;
      case zm::ZSKIP:
        if (state_ >= ZmodemSenderState::FileOffered && state_ <= ZmodemSenderState::FileSent) {
          skipped_ = true;
          zmodem_write_header(zm::ZHEX, zm::ZFIN, 0, out);
          state_ = ZmodemSenderState::FinSent;
        }
        break;
      case zm::ZNAK:
        if (state_ == ZmodemSenderState::FileOffered) send_file_offer(out);
        break;
      case zm::ZFIN:
        out.push_back('O');
        out.push_back('O');
        state_ = ZmodemSenderState::Finished;
        break;
      case zm::ZABORT:
      case zm::ZCAN:
        cancelled_ = true;
        state_ = ZmodemSenderState::Finished;
        break;
      default: break;
    }
  }
  settle_feed(
      in_, pos_, leftover_, data, len, take, cancel_at, [this] { return done(); },
      [this] {
        cancelled_ = true;
        state_ = ZmodemSenderState::Finished;
      });
}

void ZmodemSender::send_file_offer(Bytes& out) {
  // The offer uses the 16-bit form even when crc32_ is set, so the subpacket below carries a
  // 16-bit CRC too: the header's form fixes that of its subpackets.
  zmodem_write_header(zm::ZBIN, zm::ZFILE, 0, out);
  std::string info = file_.name;
  info.push_back('\0');
  info += std::to_string(file_.data.size());
  info += " 0 0";
  const auto* p = reinterpret_cast<const uint8_t*>(info.data());
  put_escaped_run(p, info.size(), out);
  out.push_back(zm::ZDLE);
  out.push_back(zm::ZCRCW);
  uint16_t crc = zmodem_crc16(p, info.size());
  // The CRC takes in the end letter but not the ZDLE before it, just as the decoder counts it.
  crc = zmodem_crc16_update(crc, zm::ZCRCW);
  zmodem_put_escaped(static_cast<uint8_t>(crc >> 8), out);
  zmodem_put_escaped(static_cast<uint8_t>(crc & 0xFF), out);
  state_ = ZmodemSenderState::FileOffered;
  offered_at_ = std::chrono::steady_clock::now();
}

// Writes what ZmodemSubpacketDecoder reads: escaped data, ZDLE and end letter, then the CRC.
// crc32_ must match the format of the frame's header. With n at 0 only the end and the CRC go out.
void ZmodemSender::put_subpacket(const uint8_t* p, size_t n, uint8_t end, Bytes& out) {
  put_escaped_run(p, n, out);
  out.push_back(zm::ZDLE);
  out.push_back(end);
  if (crc32_) {
    const Tables& t = tables();
    uint32_t reg = crc32_raw(t, 0xFFFFFFFFu, p, n);
    reg = ~crc32_raw(t, reg, &end, 1);
    uint8_t c[4];
    put_le32(reg, c);
    put_escaped_run(c, 4, out);
  } else {
    uint16_t crc = zmodem_crc16(p, n);
    crc = zmodem_crc16_update(crc, end);
    zmodem_put_escaped(static_cast<uint8_t>(crc >> 8), out);
    zmodem_put_escaped(static_cast<uint8_t>(crc & 0xFF), out);
  }
}

// Sends from the current position until the end of the file or until a window
// of unacknowledged data is in flight. A full-duplex receiver is asked for an
// acknowledgement (ZCRCQ) every kAckEvery bytes and the frame goes on; any
// other receiver gets a frame that ends with ZCRCW at the window's end.
void ZmodemSender::send_file_data(Bytes& out, bool new_frame) {
  const uint32_t size = static_cast<uint32_t>(file_.data.size());
  const uint8_t* base = file_.data.data();
  const uint32_t window = rx_buflen_ ? std::min<uint32_t>(kWindow, rx_buflen_) : kWindow;
  // A receiver with a buffer under 1024 bytes gets blocks no larger than that buffer.
  const uint32_t block = std::min<uint32_t>(1024, window);
  if (position_ < size && position_ - acked_ >= window) {
    state_ = ZmodemSenderState::SendingData;  // nothing may go out before the next acknowledgement
    return;
  }
  if (new_frame) {
    zmodem_write_header(crc32_ ? zm::ZBIN32 : zm::ZBIN, zm::ZDATA, position_, out);
    frame_open_ = true;
  }
  if (position_ >= size) {
    // An empty file, or a ZRPOS at the very end, still gets a complete frame, with one empty
    // subpacket, before the ZEOF.
    put_subpacket(base, 0, zm::ZCRCE, out);
    frame_open_ = false;
    position_ = size;
    zmodem_write_header(zm::ZHEX, zm::ZEOF, size, out);
    state_ = ZmodemSenderState::FileSent;
    return;
  }
  out.reserve(out.size() + std::min<size_t>(size - position_, window) * 2 + 64);
  for (;;) {
    // Reached after a ZCRCQ at the window's end: the frame stays open and the next ZACK resumes
    // it.
    if (position_ - acked_ >= window) {
      state_ = ZmodemSenderState::SendingData;
      return;
    }
    const uint32_t n = std::min(block, size - position_);
    const uint32_t end_pos = position_ + n;
    uint8_t end;
    // The end of the file goes before the window. With a window of 2048, no full duplex and
    // nothing acknowledged, a longer file's block ending at 1024 gets ZCRCG and the one ending at
    // 2048 ZCRCW. The division finds the block that crosses a multiple of kAckEvery.
    if (end_pos == size) end = zm::ZCRCE;
    else if (end_pos - acked_ >= window) end = full_duplex_ ? zm::ZCRCQ : zm::ZCRCW;
    else if (full_duplex_ && end_pos / kAckEvery != position_ / kAckEvery) end = zm::ZCRCQ;
    else end = zm::ZCRCG;
    put_subpacket(base + position_, n, end, out);
    position_ = end_pos;
    if (end == zm::ZCRCE) {
      frame_open_ = false;
      zmodem_write_header(zm::ZHEX, zm::ZEOF, size, out);
      state_ = ZmodemSenderState::FileSent;
      return;
    }
    if (end == zm::ZCRCW) {
      // The receiver expects a header after ZCRCW, so the next ZACK must start a new frame at
      // position_.
      frame_open_ = false;
      state_ = ZmodemSenderState::SendingData;
      return;
    }
  }
}

}  // namespace korvel::terminal
