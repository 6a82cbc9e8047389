// ZMODEM codecs and state machines driven directly with bytes.
#include "terminal/zmodem.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

using namespace korvel::terminal;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds ZMODEM traffic byte by byte and checks the codec functions, then ZmodemReceiver and
// ZmodemSender, with no process or terminal involved. Helpers write headers and subpackets as a
// peer would; a test joins them into one input, passes it to feed(), and decodes the engine's
// answers from the output buffer with headers_in(). The engines keep their state between calls, so
// order matters: a sender is started before it is fed, and output buffers are cleared wherever a
// test wants only the newest answers. The last test connects the two engines directly to each
// other.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes hex_header(uint8_t type, uint32_t v) {
  Bytes out;
  zmodem_write_header(zm::ZHEX, type, v, out);
  return out;
}

// One decoded header: the frame type and its four value bytes joined low byte first, so D2 04 00
// 00 reads as 1234.
struct Header {
  uint8_t type;
  uint32_t value;
};

// Every header in a byte run, in order.
std::vector<Header> headers_in(const Bytes& b) {
  // Relies on the parser skipping text and damaged headers by itself, so only intact headers are
  // listed. Each success moves on by the bytes used; the first failure, which includes an empty or
  // incomplete rest, ends the list.
  std::vector<Header> r;
  size_t at = 0;
  for (;;) {
    uint8_t h[5];
    size_t used = 0;
    bool c32 = false;
    if (!zmodem_parse_header(b.data() + at, b.size() - at, h, used, c32)) break;
    r.push_back({h[0], static_cast<uint32_t>(h[1] | h[2] << 8 | h[3] << 16 | h[4] << 24)});
    at += used;
  }
  return r;
}

// A whole file offer: a binary ZFILE header, then a subpacket holding the name and, when `rest` is
// given, a zero byte and `rest`. Without `rest` the offer is the bare name, which leaves the
// receiver without an announced length.
Bytes file_info(const std::string& name, const std::string& rest, bool crc32) {
  Bytes out;
  zmodem_write_header(crc32 ? zm::ZBIN32 : zm::ZBIN, zm::ZFILE, 0, out);
  Bytes info = B(name);
  if (!rest.empty()) {
    info.push_back(0);
    info.insert(info.end(), rest.begin(), rest.end());
  }
  for (uint8_t c : info) zmodem_put_escaped(c, out);
  out.push_back(zm::ZDLE);
  out.push_back(zm::ZCRCW);
  // The CRC covers the unescaped bytes plus the end mark. The mark joins `info` only after the
  // escaping loop, so it is counted in the CRC but not sent a second time.
  info.push_back(zm::ZCRCW);
  if (crc32) {
    const uint32_t c = zmodem_crc32(info.data(), info.size());
    // The 32-bit CRC goes out low byte first and the 16-bit one below high byte first. CRC bytes
    // are escaped like data, so the CRC may take more than four bytes on the line.
    for (int i = 0; i < 4; ++i) zmodem_put_escaped(static_cast<uint8_t>(c >> (8 * i)), out);
  } else {
    const uint16_t c = zmodem_crc16(info.data(), info.size());
    zmodem_put_escaped(c >> 8, out);
    zmodem_put_escaped(c & 0xFF, out);
  }
  return out;
}

// A data subpacket: escaped bytes, ZDLE with the end mark, then the CRC over raw data and mark.
// Empty data is valid and gives a CRC over the mark alone. The mark decides what the receiver does
// next: ZCRCG goes on silently, ZCRCQ and ZCRCW draw a ZACK, ZCRCE closes the frame.
Bytes subpacket(const Bytes& data, uint8_t end, bool crc32) {
  Bytes out;
  for (uint8_t c : data) zmodem_put_escaped(c, out);
  out.push_back(zm::ZDLE);
  out.push_back(end);
  Bytes covered = data;
  covered.push_back(end);
  if (crc32) {
    const uint32_t c = zmodem_crc32(covered.data(), covered.size());
    for (int i = 0; i < 4; ++i) zmodem_put_escaped(static_cast<uint8_t>(c >> (8 * i)), out);
  } else {
    const uint16_t c = zmodem_crc16(covered.data(), covered.size());
    zmodem_put_escaped(c >> 8, out);
    zmodem_put_escaped(c & 0xFF, out);
  }
  return out;
}

void append(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }

// Repeatable test data in which a shifted block shows. i * 131 alone would repeat every 256 bytes;
// the i >> 7 term changes that, so index 0 gives 0 but index 256 gives 2, and a 1024-byte block
// lost or sent twice puts every later byte off by 8.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + (i >> 7)) & 0xFF);
  return b;
}

}  // namespace

TEST(ZmodemCodec, StartMarkerAndCrcs) {
  const uint8_t m[6] = {'*', '*', 0x18, 'B', '0', '0'};
  // The result is the index just past the six marker bytes, not the index of the first star. Five
  // bytes of the marker are not yet a match.
  EXPECT_EQ(zmodem_find_start(m, 6), 6);
  EXPECT_EQ(zmodem_find_start(m, 5), -1);
  const Bytes text =
      B("hello **\x18"
        "B00000000000000");
  // Six characters of "hello " and six of marker give 12. The literal is split after \x18 because
  // a hex escape would otherwise swallow the B and the zeros behind it.
  EXPECT_EQ(zmodem_find_start(text.data(), text.size()), 12);

  const Bytes check = B("123456789");
  EXPECT_EQ(zmodem_crc16(check.data(), check.size()), 0x31C3);
  EXPECT_EQ(zmodem_crc32(check.data(), check.size()), 0xCBF43926u);
  const uint8_t h = 'h';
  EXPECT_EQ(zmodem_crc32(&h, 1), 0x916B06E7u);
  // The running form starts from 0 and needs no closing step: after the ninth byte it equals the
  // one-shot result.
  uint16_t bitwise = 0;
  for (uint8_t c : check) bitwise = zmodem_crc16_update(bitwise, c);
  EXPECT_EQ(bitwise, 0x31C3);
}

TEST(ZmodemCodec, EscapingTable) {
  for (int b = 0; b < 256; ++b) {
    Bytes out;
    zmodem_put_escaped(static_cast<uint8_t>(b), out);
    // Just seven values are escaped, each as ZDLE and the value XOR 0x40: 0x11 becomes 0x18 0x51.
    // All the others, 0x0D and 0x98 among them, must pass unchanged, as the output is compared in
    // full.
    const bool esc =
        b == 0x10 || b == 0x11 || b == 0x13 || b == 0x18 || b == 0x90 || b == 0x91 || b == 0x93;
    if (esc) EXPECT_EQ(out, (Bytes{0x18, static_cast<uint8_t>(b ^ 0x40)})) << b;
    else EXPECT_EQ(out, Bytes{static_cast<uint8_t>(b)}) << b;
  }
}

TEST(ZmodemCodec, HexHeaderBytesAndRoundTrip) {
  const Bytes h = hex_header(zm::ZRINIT, 0x20000000);
  // The value goes out low byte first, so 0x20000000 ends in the digits 20 after the type 01. The
  // digits 8e33 are the CRC, and CR, LF and XON close the header.
  EXPECT_EQ(h, B("**\x18"
                 "B0100000020"
                 "8e33\r\n\x11"));
  uint8_t hdr[5];
  size_t used = 0;
  bool c32 = true;
  ASSERT_TRUE(zmodem_parse_header(h, hdr, used, c32));
  EXPECT_EQ(hdr[0], zm::ZRINIT);
  EXPECT_EQ(hdr[4], 0x20);
  // The closing CR, LF and XON count as part of the header; left behind, they would be taken for
  // the start of whatever follows.
  EXPECT_EQ(used, h.size());
  EXPECT_FALSE(c32);

  // Binary forms with bytes that need escaping, behind text that is skipped.
  for (char fmt : {zm::ZBIN, zm::ZBIN32}) {
    // The junk holds a lone star and a star with ZDLE followed by a letter that names no header
    // format. The parser must step over both and still report every byte as used.
    Bytes b = B("junk * *\x18Z text ");
    // Low byte first the value is 10 13 91 18, four bytes that all need escaping, so they fill
    // eight on the line and must come back as four.
    zmodem_write_header(fmt, zm::ZDATA, 0x18911310, b);
    ASSERT_TRUE(zmodem_parse_header(b, hdr, used, c32)) << fmt;
    EXPECT_EQ(used, b.size());
    EXPECT_EQ(c32, fmt == zm::ZBIN32);
    EXPECT_EQ(hdr[0], zm::ZDATA);
    EXPECT_EQ(hdr[1], 0x10);
    EXPECT_EQ(hdr[4], 0x18);
  }
}

TEST(ZmodemCodec, SplitDamagedAndUpperCaseHeaders) {
  const Bytes h = hex_header(zm::ZACK, 1234);
  // A hex header has 4 lead bytes and 14 digits, so every cut from 1 to 17 is incomplete. The
  // parser must neither use nor discard anything then, or the rest arriving in the next read could
  // not complete it. `used` starts at 99 to prove that the parser sets it to 0.
  for (size_t cut = 1; cut < 18; ++cut) {
    const Bytes part(h.begin(), h.begin() + static_cast<long>(cut));
    uint8_t hdr[5];
    size_t used = 99, discard = 0;
    bool c32 = false;
    EXPECT_FALSE(zmodem_parse_header(part.data(), part.size(), hdr, used, c32, &discard));
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(discard, 0u) << cut;
  }
  // A damaged header is dropped and the one behind it is found.
  Bytes damaged = h;
  // 1234 is 0x04D2, so index 6 holds the digit 'd', and the flip makes it 'e'. That is still a hex
  // digit, which leaves the CRC as the one thing that can reject this header.
  damaged[6] ^= 1;
  append(damaged, hex_header(zm::ZFIN, 0));
  auto hs = headers_in(damaged);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].type, zm::ZFIN);
  // Upper-case digits are read.
  std::string up(h.begin(), h.end());
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  up[3] = 'B';
  hs = headers_in(B(up));
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].value, 1234u);
}

TEST(ZmodemCodec, SubpacketCases) {
  const Bytes data = {1, 0x18, 0x0D, 0x98, 0x11, 0x91};
  for (bool c32 : {false, true}) {
    const Bytes sp = subpacket(data, zm::ZCRCE, c32);
    Bytes got;
    uint8_t end = 0;
    size_t used = 0;
    // The parser answers 1 for a complete subpacket, 0 when more bytes are needed and -1 for a bad
    // one. A caller has to keep 0 and -1 apart: the first means wait, the second means ask for a
    // resend.
    ASSERT_EQ(zmodem_parse_subpacket(sp, 0, c32, got, end, used), 1);
    EXPECT_EQ(got, data);
    EXPECT_EQ(end, zm::ZCRCE);
    EXPECT_EQ(used, sp.size());
    const Bytes cut(sp.begin(), sp.end() - 1);
    EXPECT_EQ(zmodem_parse_subpacket(cut, 0, c32, got, end, used), 0);
    Bytes bad = sp;
    // The first byte 1 becomes 5, which is not escaped either, so the framing stays intact and
    // only the CRC is wrong.
    bad[0] ^= 4;
    EXPECT_EQ(zmodem_parse_subpacket(bad, 0, c32, got, end, used), -1);
  }
  // 0x0D and 0x98 go out as they are; 0x18 becomes ZDLE 'X'.
  const Bytes sp = subpacket({0x18, 0x0D, 0x98}, zm::ZCRCG, false);
  // The escaped 0x18 takes two bytes and the others one each, so the three data bytes fill the
  // first four.
  EXPECT_EQ(Bytes(sp.begin(), sp.begin() + 4), (Bytes{0x18, 'X', 0x0D, 0x98}));
  // Over 1 MiB without an end mark is bad.
  Bytes huge(zm::kMaxSubpacket + 2, 'a');
  Bytes got;
  uint8_t end;
  size_t used;
  // The answer must be -1 and not 0, since 0 would have the caller keep collecting for an end mark
  // that never comes.
  EXPECT_EQ(zmodem_parse_subpacket(huge, 0, true, got, end, used), -1);
}

TEST(ZmodemReceiver, FullExchangeByteByByteAndFileInfo) {
  // The cases vary the offer: a length with two more fields, a bare name, and a length with time
  // and mode. For the bare name the reported size is 0 while ten bytes are sent, so the announced
  // size must not limit what is accepted.
  struct Case {
    std::string info_rest;
    bool crc32;
    int64_t size;
  };
  for (const Case& c :
       {Case{"123 0 0", false, 123}, Case{"", true, 0}, Case{"2500 1447 100644", true, 2500}}) {
    const Bytes content = pattern(c.size ? static_cast<size_t>(c.size) : 10);
    Bytes in = hex_header(zm::ZRQINIT, 0);
    append(in, file_info("a.txt", c.info_rest, c.crc32));
    Bytes data_hdr;
    zmodem_write_header(c.crc32 ? zm::ZBIN32 : zm::ZBIN, zm::ZDATA, 0, data_hdr);
    append(in, data_hdr);
    // The data is split into 5 bytes and the rest. ZCRCG keeps the frame open and ZCRCE closes it,
    // and neither asks for an answer, so the expected answers below hold no ZACK.
    append(in, subpacket(Bytes(content.begin(), content.begin() + 5), zm::ZCRCG, c.crc32));
    append(in, subpacket(Bytes(content.begin() + 5, content.end()), zm::ZCRCE, c.crc32));
    append(in, hex_header(zm::ZEOF, static_cast<uint32_t>(content.size())));
    ZmodemReceiver r;
    Bytes out;
    // One byte per call puts a read boundary at every possible place, inside escapes, CRCs and
    // headers, so nothing may depend on a unit arriving whole.
    for (uint8_t b : in) r.feed(&b, 1, out);
    EXPECT_EQ(r.state(), korvel::terminal::ZmodemReceiverState::WaitingForHeader);
    // What follows the end in the same read is handed back.
    in = hex_header(zm::ZFIN, 0);
    // The receiver stops at ZFIN. Even the sender's closing "OO" is not consumed by feed() but
    // handed back with the prompt, for the caller to deal with.
    append(in, B("OO$ prompt"));
    r.feed(in.data(), in.size(), out);
    ASSERT_EQ(r.state(), korvel::terminal::ZmodemReceiverState::Finished);
    EXPECT_FALSE(r.cancelled());
    ASSERT_EQ(r.received().size(), 1u);
    EXPECT_EQ(r.received()[0].name, "a.txt");
    EXPECT_EQ(r.received()[0].size, c.size);
    EXPECT_EQ(r.received()[0].data, content);
    EXPECT_EQ(r.take_leftover(), B("OO$ prompt"));
    std::vector<uint8_t> types;
    for (auto h : headers_in(out)) types.push_back(h.type);
    // The first ZRINIT is the receiver's own opening, and the second answers ZRQINIT. ZRPOS then
    // answers the offer, ZRINIT the end of the file and ZFIN the sender's ZFIN.
    EXPECT_EQ(types,
              (std::vector<uint8_t>{zm::ZRINIT, zm::ZRINIT, zm::ZRPOS, zm::ZRINIT, zm::ZFIN}));
  }
}

TEST(ZmodemReceiver, AcksResyncsAndRefusesWrongPositions) {
  ZmodemReceiver r;
  Bytes out;
  // No ZRQINIT comes first: the receiver opens with its ZRINIT anyway and takes the offer straight
  // away.
  Bytes in = file_info("f", "8", true);
  Bytes h;
  zmodem_write_header(zm::ZBIN32, zm::ZDATA, 0, h);
  append(in, h);
  append(in, subpacket(B("ab"), zm::ZCRCG, true));
  // ZCRCQ asks for an acknowledgement without closing the frame. The answer carries the total
  // received so far, "ab" plus "cd", so 4.
  append(in, subpacket(B("cd"), zm::ZCRCQ, true));
  r.feed(in.data(), in.size(), out);
  auto hs = headers_in(out);
  ASSERT_EQ(hs.size(), 3u);  // ZRINIT, ZRPOS 0, ZACK 4 (nothing for ZCRCG)
  EXPECT_EQ(hs[2].type, zm::ZACK);
  EXPECT_EQ(hs[2].value, 4u);

  // A damaged subpacket asks for a resend from 4; data sent for 6 is refused
  // the same way; the ZEOF that was in flight is ignored.
  out.clear();
  Bytes bad = subpacket(B("ef"), zm::ZCRCW, true);
  // 'e' becomes 'd' and the CRC no longer fits. None of this subpacket may be kept, so the
  // position stays at 4.
  bad[0] ^= 1;
  r.feed(bad.data(), bad.size(), out);
  in.clear();
  h.clear();
  // Data starting at 6 would leave a hole at 4 and 5. `out` is not cleared between the two feeds,
  // so the two ZRPOS counted below are one for the damage and one for this header; the "gh" and
  // the ZEOF draw no answer.
  zmodem_write_header(zm::ZBIN32, zm::ZDATA, 6, h);
  append(in, h);
  append(in, subpacket(B("gh"), zm::ZCRCE, true));
  append(in, hex_header(zm::ZEOF, 8));
  r.feed(in.data(), in.size(), out);
  hs = headers_in(out);
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].type, zm::ZRPOS);
  EXPECT_EQ(hs[0].value, 4u);
  EXPECT_EQ(hs[1].type, zm::ZRPOS);
  EXPECT_EQ(hs[1].value, 4u);
  EXPECT_TRUE(r.received().empty());

  // The resend from 4 completes the file.
  in.clear();
  h.clear();
  zmodem_write_header(zm::ZBIN32, zm::ZDATA, 4, h);
  append(in, h);
  // "abcd" and these four bytes make 8, the position the ZEOF names, so the file is accepted.
  // ZCRCW draws the ZACK and the matching ZEOF the ZRINIT.
  append(in, subpacket(B("efgh"), zm::ZCRCW, true));
  append(in, hex_header(zm::ZEOF, 8));
  out.clear();
  r.feed(in.data(), in.size(), out);
  ASSERT_EQ(r.received().size(), 1u);
  EXPECT_EQ(r.received()[0].data, B("abcdefgh"));
  hs = headers_in(out);
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].type, zm::ZACK);
  EXPECT_EQ(hs[1].type, zm::ZRINIT);
}

TEST(ZmodemReceiver, EofAtWrongPlaceIsNeverACompleteFile) {
  ZmodemReceiver r;
  Bytes out, in = file_info("f", "10", false), h;
  zmodem_write_header(zm::ZBIN, zm::ZDATA, 0, h);
  append(in, h);
  append(in, subpacket(B("abc"), zm::ZCRCE, false));
  // Three bytes have arrived in a cleanly closed frame, yet the end is announced at 10. With no
  // resend under way that explains the gap, the receiver gives up with a reason rather than
  // deliver a short file.
  append(in, hex_header(zm::ZEOF, 10));
  r.feed(in.data(), in.size(), out);
  EXPECT_TRUE(r.cancelled());
  EXPECT_FALSE(r.failure().empty());
  EXPECT_TRUE(r.received().empty());
  EXPECT_EQ(headers_in(out).back().type, zm::ZABORT);
}

TEST(ZmodemReceiver, CancelStringRefusalAndAbort) {
  {  // the sender's Ctrl-X string in the middle of the data
    ZmodemReceiver r;
    Bytes out, in = file_info("f", "100", true), h;
    zmodem_write_header(zm::ZBIN32, zm::ZDATA, 0, h);
    append(in, h);
    append(in, subpacket(B("abc"), zm::ZCRCG, true));
    // The run of 0x18 cancels although a subpacket is still open with its 'x'. The backspaces
    // behind it belong to the cancel string and are swallowed, so only the prompt is left over.
    append(in, Bytes{'x', 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 8, 8, 8});
    append(in, B("$ "));
    r.feed(in.data(), in.size(), out);
    EXPECT_TRUE(r.cancelled());
    EXPECT_TRUE(r.received().empty());
    EXPECT_EQ(r.take_leftover(), B("$ "));
  }
  {  // an accept callback that refuses
    int calls = 0;
    // The callback runs once, at ZEOF, with the complete data. Returning false turns a transfer
    // that was fine so far into a cancelled one, and the sender is told with ZABORT.
    ZmodemReceiver r([&](const ZmodemFile& f) {
      ++calls;
      EXPECT_EQ(f.data, B("xy"));
      return false;
    });
    Bytes out, in = file_info("f", "2", false), h;
    zmodem_write_header(zm::ZBIN, zm::ZDATA, 0, h);
    append(in, h);
    append(in, subpacket(B("xy"), zm::ZCRCE, false));
    append(in, hex_header(zm::ZEOF, 2));
    r.feed(in.data(), in.size(), out);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(r.cancelled());
    EXPECT_EQ(headers_in(out).back().type, zm::ZABORT);
  }
  {  // ZCAN header as the very first thing
    ZmodemReceiver r;
    Bytes out, in = hex_header(zm::ZCAN, 0);
    r.feed(in.data(), in.size(), out);
    EXPECT_TRUE(r.cancelled());
    EXPECT_EQ(r.state(), korvel::terminal::ZmodemReceiverState::Finished);
  }
}

// A sender that stops mid-data (sz on a cancel) sends its cancel string and
// then closes the frame with an empty subpacket; none of that is terminal
// output, however the reads cut it, while a prompt right after the cancel
// string (one that starts with a frame-end letter too) is.
TEST(ZmodemReceiver, CancellingSendersLastBytesAreNotOutput) {
  for (const bool crc32 : {false, true}) {
    for (const bool frame_end : {false, true}) {
      Bytes close(10, 0x18);
      close.insert(close.end(), 10, 0x08);
      // An empty subpacket is ZDLE, the end mark and the CRC of that mark. Its length depends on
      // the CRC width, which is why both widths are tried.
      if (frame_end) append(close, subpacket({}, zm::ZCRCE, crc32));
      // The prompt begins with 'h', the same byte as ZCRCE. It must be kept as text, since no ZDLE
      // stands before it.
      append(close, B("host$ "));
      // Both ends are included: cut 0 makes the first read empty and the last cut makes the second
      // one empty, and neither may upset the result.
      for (size_t cut = 0; cut <= close.size(); ++cut) {
        SCOPED_TRACE(std::string(crc32 ? "CRC-32" : "CRC-16") +
                     (frame_end ? " frame end" : " no frame end") + ", cut at " +
                     std::to_string(cut));
        ZmodemReceiver r;
        Bytes out, in = file_info("f", "100", crc32), h;
        zmodem_write_header(crc32 ? zm::ZBIN32 : zm::ZBIN, zm::ZDATA, 0, h);
        append(in, h);
        append(in, subpacket(B("abc"), zm::ZCRCG, crc32));
        r.feed(in.data(), in.size(), out);
        ASSERT_FALSE(r.done());
        // What the session does with each read: the engine while the
        // transfer runs, then the trailer, then output.
        std::string shown;
        bool over = false;
        const auto read = [&](Bytes chunk) {
          if (!r.done()) {
            r.feed(chunk.data(), chunk.size(), out);
            if (!r.done()) return;
            chunk = r.take_leftover();
          }
          // trailer_length() tells how many leading bytes still belong to the sender's goodbye and
          // sets `over` once no more can follow. It may need several reads for that; from then on
          // everything is output, or later text that looks alike would be lost.
          const size_t skip = over ? 0 : r.trailer_length(chunk.data(), chunk.size(), over);
          shown.append(chunk.begin() + static_cast<std::ptrdiff_t>(skip), chunk.end());
        };
        read(Bytes(close.begin(), close.begin() + static_cast<std::ptrdiff_t>(cut)));
        read(Bytes(close.begin() + static_cast<std::ptrdiff_t>(cut), close.end()));
        EXPECT_TRUE(r.cancelled());
        EXPECT_EQ(shown, "host$ ");
      }
    }
  }
}

TEST(ZmodemReceiver, SubpacketCutShortByHeader) {
  ZmodemReceiver r;
  Bytes out, in = file_info("f", "4", true), h;
  zmodem_write_header(zm::ZBIN32, zm::ZDATA, 0, h);
  append(in, h);
  // Twelve bytes with no end mark and no CRC: the receiver has to hold them and stay in its data
  // state. The ZFIN that comes instead of the end mark finishes the session, and the unfinished
  // file is not reported.
  append(in, B("partial data"));
  r.feed(in.data(), in.size(), out);
  EXPECT_EQ(r.state(), korvel::terminal::ZmodemReceiverState::ReceivingData);
  in = hex_header(zm::ZFIN, 0);
  r.feed(in.data(), in.size(), out);
  EXPECT_EQ(r.state(), korvel::terminal::ZmodemReceiverState::Finished);
  EXPECT_TRUE(r.received().empty());
}

TEST(ZmodemSender, FileLayoutForSizes) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  // An empty file still needs one subpacket, of length 0, to carry the closing ZCRCE. 2500 bytes
  // split into 1024 + 1024 + 452.
  for (const Case& c : {Case{0, {0}}, Case{2500, {1024, 1024, 452}}}) {
    ZmodemFile f;
    f.name = "x.bin";
    f.data = pattern(c.size);
    ZmodemSender s(f);
    Bytes out;
    s.start(out);
    EXPECT_EQ(out, hex_header(zm::ZRQINIT, 0));
    out.clear();
    Bytes in = hex_header(zm::ZRINIT, 0x20000000);
    s.feed(in.data(), in.size(), out);
    EXPECT_EQ(s.state(), korvel::terminal::ZmodemSenderState::FileOffered);
    // The offer carries the name, the length and " 0 0".
    Bytes dec;
    uint8_t end;
    size_t used;
    uint8_t hdr[5];
    bool c32;
    ASSERT_TRUE(zmodem_parse_header(out, hdr, used, c32));
    EXPECT_EQ(hdr[0], zm::ZFILE);
    // The offer is checked with a 16-bit CRC, while the data header and subpackets further down
    // must use the 32-bit one.
    ASSERT_EQ(zmodem_parse_subpacket(out, used, false, dec, end, used), 1);
    EXPECT_EQ(dec, B(std::string("x.bin") + '\0' + std::to_string(c.size) + " 0 0"));
    EXPECT_EQ(end, zm::ZCRCW);

    out.clear();
    in = hex_header(zm::ZRPOS, 0);
    s.feed(in.data(), in.size(), out);
    EXPECT_EQ(s.state(), korvel::terminal::ZmodemSenderState::FileSent);
    ASSERT_TRUE(zmodem_parse_header(out, hdr, used, c32));
    EXPECT_EQ(hdr[0], zm::ZDATA);
    EXPECT_TRUE(c32);
    std::vector<size_t> sizes;
    Bytes all;
    for (;;) {
      // `used` comes back as a position in the buffer, not as a length, so it serves as the start
      // of the next call and, after the loop, marks where the ZEOF begins.
      ASSERT_EQ(zmodem_parse_subpacket(out, used, true, dec, end, used), 1);
      sizes.push_back(dec.size());
      append(all, dec);
      if (end == zm::ZCRCE) break;
      EXPECT_EQ(end, zm::ZCRCG);
    }
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_EQ(all, f.data);
    const auto tail = headers_in(Bytes(out.begin() + static_cast<long>(used), out.end()));
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].type, zm::ZEOF);
    EXPECT_EQ(tail[0].value, c.size);

    out.clear();
    in = hex_header(zm::ZRINIT, 0x20000000);
    // The ZRINIT confirms the file and makes the sender answer ZFIN; the peer's ZFIN then draws
    // the closing "OO". Both come in one read, so feed() must go on through the state change and
    // stop before the prompt.
    append(in, hex_header(zm::ZFIN, 0));
    append(in, B("$ "));
    s.feed(in.data(), in.size(), out);
    EXPECT_TRUE(s.succeeded());
    EXPECT_EQ(headers_in(out).front().type, zm::ZFIN);
    EXPECT_EQ(Bytes(out.end() - 2, out.end()), B("OO"));
    EXPECT_EQ(s.take_leftover(), B("$ "));
  }
}

TEST(ZmodemSender, EarlyFinSkipAndCancel) {
  ZmodemFile f;
  f.name = "a";
  f.data = B("abc");
  {
    ZmodemSender s(f);
    Bytes out;
    s.start(out);
    // A receiver that says ZFIN before any offer ends the session in an orderly way: the sender
    // answers "OO" and is finished, though not cancelled.
    Bytes in = hex_header(zm::ZFIN, 0);
    out.clear();
    s.feed(in.data(), in.size(), out);
    EXPECT_EQ(s.state(), korvel::terminal::ZmodemSenderState::Finished);
    EXPECT_FALSE(s.cancelled());
    EXPECT_EQ(out, B("OO"));
  }
  {
    ZmodemSender s(f);
    Bytes out;
    s.start(out);
    Bytes in = hex_header(zm::ZRINIT, 0x20000000);
    // ZSKIP turns down the offered file. The sender closes the session normally, so it ends done
    // and skipped but not succeeded.
    append(in, hex_header(zm::ZSKIP, 0));
    s.feed(in.data(), in.size(), out);
    EXPECT_EQ(s.state(), korvel::terminal::ZmodemSenderState::FinSent);
    EXPECT_TRUE(s.skipped());
    in = hex_header(zm::ZFIN, 0);
    s.feed(in.data(), in.size(), out);
    EXPECT_TRUE(s.done());
    EXPECT_FALSE(s.succeeded());
  }
  {
    ZmodemSender s(f);
    Bytes out;
    s.start(out);
    Bytes in = {0x18, 0x18, 0x18, 0x18, 0x18, 8, 8};
    // Five 0x18 cancel. Three in this read are too few, and the next read brings the other two, so
    // the count has to survive between calls.
    s.feed(in.data(), 3, out);
    EXPECT_FALSE(s.done());
    s.feed(in.data() + 3, 4, out);
    EXPECT_TRUE(s.cancelled());
  }
}

// A receiver that asks for a file again has lost the offer: it is made again,
// unless the ask comes right after the offer (a reply to something else).
TEST(ZmodemSender, RepeatedReceiverInitAfterAWhileRepeatsTheOffer) {
  ZmodemFile f;
  f.name = "a";
  f.data = B("abc");
  const Bytes init = hex_header(zm::ZRINIT, 0x20000000);
  // With 0 ms every repeated ZRINIT counts as late, and the very same offer goes out again. With
  // 60000 ms the repeat comes too early and is ignored.
  for (const int reoffer_ms : {0, 60000}) {
    ZmodemSender s(f, std::chrono::milliseconds(reoffer_ms));
    Bytes out;
    s.start(out);
    out.clear();
    s.feed(init.data(), init.size(), out);
    ASSERT_EQ(s.state(), korvel::terminal::ZmodemSenderState::FileOffered);
    const Bytes offer = out;
    ASSERT_FALSE(offer.empty());
    out.clear();
    s.feed(init.data(), init.size(), out);
    EXPECT_EQ(s.state(), korvel::terminal::ZmodemSenderState::FileOffered);
    if (reoffer_ms == 0) EXPECT_EQ(out, offer);
    else EXPECT_TRUE(out.empty());
  }
}

// Our sender against our receiver, which is not full duplex: the sender ends
// each window with ZCRCW and waits, so no answer grows beyond a window.
TEST(ZmodemSender, WindowsAgainstOwnReceiver) {
  ZmodemFile f;
  f.name = "big.bin";
  f.data = pattern(1000000);
  ZmodemSender s(f);
  ZmodemReceiver r;
  Bytes to_r, to_s;
  s.start(to_r);
  size_t largest = 0;
  // Each round passes the sender's bytes to the receiver and the answers back. The limit of 1000
  // rounds turns a deadlock into a failed check instead of a hang.
  for (int round = 0; round < 1000 && !(s.done() && r.done()); ++round) {
    Bytes a;
    r.feed(to_r.data(), to_r.size(), a);
    to_r.clear();
    s.feed(a.data(), a.size(), to_r);
    largest = std::max(largest, to_r.size());
  }
  EXPECT_TRUE(s.succeeded());
  ASSERT_EQ(r.received().size(), 1u);
  EXPECT_EQ(r.received()[0].data, f.data);
  // The extra eighth leaves room for overhead: 7 of 256 byte values double when escaped, about 3%
  // on evenly spread data, and headers, end marks and CRCs come on top.
  EXPECT_LT(largest, ZmodemSender::kWindow + ZmodemSender::kWindow / 8);
}
