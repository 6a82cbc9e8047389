// The RFB byte side over scripted streams: version answers, the handshake's
// security paths and limits, the decoders at the framebuffer's edges, server
// messages and the client messages.

#include "remote_desktop/rfb_codec.h"

#include <gtest/gtest.h>

#include "tests/remote_desktop/rfb_test_util.h"

using namespace korvel::remote_desktop;
using korvel::RfbFramebuffer;
using qmtest::px;
using qmtest::rect;
using qmtest::ScriptedStream;
using qmtest::u16;
using qmtest::u32;
using qmtest::u8;

namespace {

// The parser gets a bare pointer and no length, so the text must hold at least the twelve bytes of
// an RFB version line.
int version_of(const std::string& text) {
  return parse_rfb_version(reinterpret_cast<const std::uint8_t*>(text.data()));
}

// What the client sends after the security step: ClientInit, SetPixelFormat,
// SetEncodings.
std::string client_tail() {
  // The tail is 45 bytes: 1 for ClientInit with its shared flag set, 20 for SetPixelFormat and 24
  // for SetEncodings (a 4-byte head and five 4-byte encodings). The handshake cases compare these
  // bytes exactly, so a message added to or reordered in the client's opening must be changed here
  // too.
  const auto pf = rfb_set_pixel_format(RfbPixelFormat{});
  const auto enc = rfb_set_encodings();
  return "\x01" + std::string(pf.begin(), pf.end()) + std::string(enc.begin(), enc.end());
}

// The challenge must be 16 bytes long, since only its pointer is passed on. The answer has the
// same length: two DES blocks of 8 bytes.
std::string des_response(const std::string& password, const std::string& challenge) {
  std::uint8_t out[16];
  std::string error;
  // This is an EXPECT because gtest's ASSERT macros return without a value and so cannot be used
  // in a function that returns a string.
  EXPECT_TRUE(vnc_auth_response(password, reinterpret_cast<const std::uint8_t*>(challenge.data()),
                                out, error))
      << error;
  return std::string(reinterpret_cast<char*>(out), 16);
}

// A new framebuffer reads 0,0,0,0, while painted pixels have alpha 255. The tests below use this
// to tell an untouched pixel from one painted black.
RfbFramebuffer framebuffer(int w, int h) {
  RfbFramebuffer fb;
  fb.resize(w, h);
  return fb;
}

}  // namespace

TEST(RfbVersion, AnswersTheVersionItSpeaks) {
  struct Case {
    const char* text;
    int want;
  };
  // Minor versions above 8 and a higher major version are answered with 3.8. 3.5 and 3.6 drop to
  // 3.3, not to the nearest lower number. So do malformed lines: a wrong separator, a shifted
  // digit field, or letters between the digits.
  for (const Case& c :
       {Case{"RFB 003.008\n", 3008}, Case{"RFB 003.889\n", 3008}, Case{"RFB 004.001\n", 3008},
        Case{"RFB 003.007\n", 3007}, Case{"RFB 003.005\n", 3003}, Case{"RFB 003.003\n", 3003},
        Case{"RFB 003.006\n", 3003}, Case{"RFB_003.008\n", 3003}, Case{"RFB003.008 \n", 3003},
        Case{"RFB 0x3.0y8\n", 3003}}) {
    EXPECT_EQ(version_of(std::string(c.text, 12)), c.want) << c.text;
  }
}

TEST(RfbDes, KeyReversesBitsAndKeepsEightBytes) {
  std::uint8_t key[8];
  // VNC uses each password byte with its bits mirrored: 0x01 becomes 0x80 and 0x80 becomes 0x01.
  // The password here has 13 bytes, and the 8-byte one below is its beginning, so equal keys show
  // that the rest is ignored.
  vnc_des_key("\x01\x80pqrstuvwxyz", key);
  EXPECT_EQ(key[0], 0x80);
  EXPECT_EQ(key[1], 0x01);
  std::uint8_t key8[8];
  vnc_des_key("\x01\x80pqrstu", key8);
  EXPECT_EQ(std::string(key, key + 8), std::string(key8, key8 + 8));
  // The key buffer is reused on purpose. It still holds the bytes of the longer password, so the
  // zeros at positions 2 and 7 show that a short password is padded and leaves nothing of the old
  // key behind.
  vnc_des_key("ab", key);
  EXPECT_EQ(key[2], 0);
  EXPECT_EQ(key[7], 0);
  // A longer password answers like its first eight bytes.
  const std::string challenge = "0123456789abcdef";
  EXPECT_EQ(des_response("password-and-more", challenge), des_response("password", challenge));
}

TEST(RfbDes, EncryptsBothHalvesWithSingleDes) {
  // The classic DES example: key 133457799BBCDFF1, 0123456789ABCDEF gives
  // 85E813540F0AB405. The password is that key with each byte's bits reversed.
  const std::uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  std::string password;
  for (std::uint8_t k : key) {
    // Mirrors one byte: 0x13 has bits 0, 1 and 4 set, which become 0x80, 0x40 and 0x08, together
    // 0xC8. The codec mirrors it again, so DES runs with the key from the example.
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
      if (k & (1 << i)) r |= static_cast<std::uint8_t>(0x80 >> i);
    password += static_cast<char>(r);
  }
  const std::string plain = "\x01\x23\x45\x67\x89\xAB\xCD\xEF";
  const std::string cipher = "\x85\xE8\x13\x54\x0F\x0A\xB4\x05";
  // The same block is sent twice and must give the same cipher twice. With chaining between the
  // blocks, the second half would differ from the first.
  EXPECT_EQ(des_response(password, plain + plain), cipher + cipher);
}

// One scripted handshake. The server's bytes are laid out in full beforehand, so a client that
// reads too much or too little shows up as a wrong error or as bytes left over.
struct HandshakeCase {
  const char* name;
  std::string server;
  std::string password;
  bool ok;
  std::string error;
  std::string client;  // what the client must have sent (empty: not checked)
};

TEST(RfbHandshake, SecurityPathsAndLimits) {
  const std::string init = qmtest::server_init(640, 480);
  const std::string challenge = "chal-chal-chal-c";
  // The expected answer comes from the same DES code the handshake uses, so these cases check
  // where the answer is sent. The cipher itself is checked against fixed numbers in the test
  // above.
  const std::string answer = des_response("secret", challenge);
  const std::string v8 = "RFB 003.008\n";
  const std::string v7 = "RFB 003.007\n";
  const std::string v3 = "RFB 003.003\n";
  // From 3.7 on the server sends a count byte and a list of types, and the client answers with one
  // byte. In 3.3 the server dictates the type as 32 bits and no choice is sent back, so those rows
  // expect none. After None, only the 3.8 row has a 32-bit result before ServerInit. Type 0x102
  // has 2 in its low byte: a reader that narrowed it to 8 bits would take it for VNC
  // authentication.
  const HandshakeCase cases[] = {
      {"3.8 None reads the result", v8 + u8(1) + u8(1) + u32(0) + init, "", true, "",
       v8 + "\x01" + client_tail()},
      {"3.7 None reads no result", v7 + u8(1) + u8(1) + init, "", true, "",
       v7 + "\x01" + client_tail()},
      {"2 then 1 picks None", v7 + u8(2) + u8(2) + u8(1) + init, "pw", true, "",
       v7 + "\x01" + client_tail()},
      {"3.8 VNC auth", v8 + u8(2) + u8(16) + u8(2) + challenge + u32(0) + init, "secret", true, "",
       v8 + "\x02" + answer + client_tail()},
      {"3.3 VNC auth", v3 + u32(2) + challenge + u32(0) + init, "secret", true, "",
       v3 + answer + client_tail()},
      {"3.3 None", v3 + u32(1) + init, "", true, "", v3 + client_tail()},
      {"3.3 type 16", v3 + u32(16) + init, "", false, "no supported VNC security type", ""},
      {"3.3 type 0x102", v3 + u32(0x102) + init, "", false, "no supported VNC security type", ""},
      {"3.3 rejects", v3 + u32(0) + u32(3) + "bad", "", false, "server rejected connection", ""},
      {"3.8 rejects", v8 + u8(0) + u32(3) + "bad", "", false, "server rejected connection", ""},
      {"no known type", v8 + u8(2) + u8(5) + u8(16), "", false, "no supported VNC security type",
       v8},
      {"empty password", v8 + u8(1) + u8(2), "", false, "VNC password required", ""},
      {"wrong password", v8 + u8(1) + u8(2) + challenge + u32(1) + u32(4) + "nope", "x", false,
       "VNC authentication failed (wrong password?)", ""},
      {"too large", v8 + u8(1) + u8(1) + u32(0) + qmtest::server_init(65535, 65535), "", false,
       "desktop size too large", ""},
      {"not vnc", "SSH-2.0-xxxxx", "", false, "not a VNC server", ""},
      {"short version", "RFB 003", "", false, "no RFB version", ""},
      {"no count", v8, "", false, "security negotiation failed", v8},
      {"short list", v8 + u8(3) + u8(1), "", false, "security list read failed", ""},
      {"3.3 short type", v3 + "\0\0", "", false, "security read failed", ""},
      {"no challenge", v8 + u8(1) + u8(2) + "12345", "pw", false, "auth challenge read failed", ""},
      {"no result", v8 + u8(1) + u8(2) + challenge, "pw", false, "auth result read failed", ""},
      {"no ServerInit", v8 + u8(1) + u8(1) + u32(0) + "abc", "", false, "ServerInit read failed",
       ""},
  };
  for (const HandshakeCase& c : cases) {
    ScriptedStream s;
    s.in = c.server;
    RfbServerInit result;
    std::string error;
    // These are EXPECTs, so one failing row does not hide the ones after it; the row's name is
    // printed with each failure.
    EXPECT_EQ(rfb_handshake(s.reader(), s.writer(), c.password, RfbPixelFormat{}, result, error),
              c.ok)
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // The whole output is compared. In the "no known type" row it must be the version line alone:
    // the client gives up without choosing a type.
    if (!c.client.empty()) { EXPECT_EQ(s.out, c.client) << c.name; }
    if (c.ok) {
      EXPECT_EQ(result.width, 640) << c.name;
      EXPECT_EQ(result.height, 480) << c.name;
      EXPECT_EQ(result.name, "nnnn") << c.name;
      // After a good handshake the next byte belongs to the first server message, so nothing of
      // the handshake may be left in the stream.
      EXPECT_TRUE(s.consumed()) << c.name;
    }
  }
}

TEST(RfbHandshake, LongDesktopNameIsSkippedInStep) {
  // The lengths sit on both sides of the limit: 4095 bytes are kept, 4096 and 70000 give an empty
  // name. The long names must still be read off the stream, otherwise their bytes would be taken
  // for server messages.
  for (std::uint32_t length : {4095u, 4096u, 70000u}) {
    ScriptedStream s;
    s.in = "RFB 003.008\n" + u8(1) + u8(1) + u32(0) + qmtest::server_init(10, 20, length) + "\x02";
    RfbServerInit result;
    std::string error;
    ASSERT_TRUE(rfb_handshake(s.reader(), s.writer(), "", RfbPixelFormat{}, result, error))
        << error;
    EXPECT_EQ(result.name.size(), length == 4095u ? 4095u : 0u);
    // The next message (a Bell) is where the stream now stands.
    ASSERT_EQ(s.at + 1, s.in.size());
  }
}

TEST(RfbDecoders, RawIsClippedToTheFramebuffer) {
  RfbFramebuffer fb = framebuffer(4, 4);
  ScriptedStream s;
  // Four pixels for a 2 x 2 rectangle at 3,3 of a 4 x 4 framebuffer. Just the first one lands
  // inside, but the other three must be read as well to keep the stream in step.
  s.in = px(1, 2, 3) + px(4, 5, 6) + px(7, 8, 9) + px(10, 11, 12);
  ASSERT_TRUE(rfb_decode_raw(s.reader(), fb, 3, 3, 2, 2, RfbPixelFormat{}));
  EXPECT_TRUE(s.consumed());
  EXPECT_EQ(qmtest::pixel(fb, 3, 3), "1,2,3,255");
  EXPECT_EQ(qmtest::pixel(fb, 2, 3), "0,0,0,0");
  EXPECT_EQ(qmtest::pixel(fb, 3, 2), "0,0,0,0");
  // Wholly outside: read, nothing written.
  s.in += px(9, 9, 9);
  // The pixel was appended to the same stream, which goes on from where the last decode stopped.
  // After this call it is used up, so the next decode finds no bytes and must fail.
  ASSERT_TRUE(rfb_decode_raw(s.reader(), fb, 60000, 0, 1, 1, RfbPixelFormat{}));
  EXPECT_TRUE(s.consumed());
  // A short stream fails.
  EXPECT_FALSE(rfb_decode_raw(s.reader(), fb, 0, 0, 1, 1, RfbPixelFormat{}));
}

TEST(RfbDecoders, CopyRectCopiesOldPixelsAndClipsItsSource) {
  struct Case {
    const char* name;
    int dst_x, w;
    // The source position travels in the rectangle's payload, while the destination comes from its
    // header and is passed as arguments.
    unsigned src_x;
    const char* want;  // the row after the copy, one letter per pixel (0 = black)
  };
  // Row colours A..E are pixels (10,0,0) .. (50,0,0).
  for (const Case& c :
       {Case{"right by one", 1, 3, 0, "AABCE"}, Case{"left by one", 0, 3, 1, "BCDDE"},
        Case{"source partly outside", 2, 3, 3, "ABDE0"},
        Case{"source far outside", 0, 2, 65000, "00CDE"},
        Case{"destination partly outside", 3, 4, 0, "ABCAB"}}) {
    // Each case starts from a fresh row ABCDE. In "right by one" the pixels 0 to 2 go to 1 to 3
    // and overlap themselves: a plain forward copy would read the A it had just written and give
    // AAAAE instead of AABCE. In "source partly outside" D and E are copied and the third pixel
    // has no source, so it turns black.
    RfbFramebuffer fb = framebuffer(5, 1);
    ScriptedStream fill;
    for (int i = 1; i <= 5; ++i) fill.in += px(static_cast<std::uint8_t>(i * 10), 0, 0);
    ASSERT_TRUE(rfb_decode_raw(fill.reader(), fb, 0, 0, 5, 1, RfbPixelFormat{}));
    ScriptedStream s;
    s.in = u16(c.src_x) + u16(0);
    ASSERT_TRUE(rfb_decode_copy_rect(s.reader(), fb, c.dst_x, 0, c.w, 1)) << c.name;
    std::string row;
    for (int x = 0; x < 5; ++x) {
      const int r = fb.pixels[x * 4];
      // Alpha must be 255 for the black pixels too: a missing source paints opaque black and does
      // not leave the pixel unpainted.
      EXPECT_EQ(fb.pixels[x * 4 + 3], 255) << c.name;
      // Turns red back into its letter: 10 / 10 - 1 is 0, an A, and 50 gives an E.
      row += r == 0 ? '0' : static_cast<char>('A' + r / 10 - 1);
    }
    EXPECT_EQ(row, c.want) << c.name;
  }
}

TEST(RfbDecoders, RreFillsBackgroundThenSubrectangles) {
  RfbFramebuffer fb = framebuffer(6, 4);
  ScriptedStream s;
  // Subrectangle positions count from the rectangle's corner at 1,0. The first, at 1,1 and 2 x 1
  // in size, covers framebuffer pixels 2,1 and 3,1. The second, at 3,2 and 10 x 10, starts at 4,2
  // and is cut off at the framebuffer's last pixel, 5,3.
  s.in = u32(2) + px(1, 1, 1) + px(200, 0, 0) + u16(1) + u16(1) + u16(2) + u16(1) + px(0, 200, 0) +
         u16(3) + u16(2) + u16(10) + u16(10);
  ASSERT_TRUE(rfb_decode_rre(s.reader(), fb, 1, 0, 4, 3, RfbPixelFormat{}));
  EXPECT_TRUE(s.consumed());
  EXPECT_EQ(qmtest::pixel(fb, 0, 0), "0,0,0,0");
  EXPECT_EQ(qmtest::pixel(fb, 1, 0), "1,1,1,255");
  EXPECT_EQ(qmtest::pixel(fb, 2, 1), "200,0,0,255");
  EXPECT_EQ(qmtest::pixel(fb, 3, 1), "200,0,0,255");
  EXPECT_EQ(qmtest::pixel(fb, 4, 1), "1,1,1,255");
  // A subrectangle runs past its rectangle: clipped to the framebuffer only.
  EXPECT_EQ(qmtest::pixel(fb, 5, 3), "0,200,0,255");
  EXPECT_EQ(qmtest::pixel(fb, 4, 2), "0,200,0,255");
}

TEST(RfbDecoders, HextileTilesAtTheEdges) {
  // A 20 x 18 rectangle in a 24 x 20 framebuffer: tiles 16x16, 4x16, 16x2, 4x2.
  RfbFramebuffer fb = framebuffer(24, 20);
  // Each tile starts with a flag byte: 1 raw, 2 background, 4 foreground, 8 subrectangles, 16
  // subrectangles with their own colour. A subrectangle is two bytes, x and y, then width - 1 and
  // height - 1, each in four bits. So 0x00 0xF0 is a line at 0,0, 16 wide and 1 high.
  ScriptedStream s;
  // Tile 1: background red, foreground green, two plain subrects.
  s.in += u8(2 | 4 | 8) + px(255, 0, 0) + px(0, 255, 0) + u8(2) + u8(0x00) + u8(0x00) + u8(0xF0) +
          u8(0x00);
  // Tile 2 (4 wide): nothing new: red background carried over, and a
  // subrect at x 2, 4 wide: it reaches past the tile and the rectangle into
  // framebuffer columns 20 and 21.
  s.in += u8(8) + u8(1) + u8(0x20) + u8(0x30);
  // Tile 3 (16 x 2): raw pixels.
  s.in += u8(1);
  // Blue counts the pixels, so a pixel's place can be checked by its value: column 15 of the
  // tile's second row is 16 + 15 = 31.
  for (int i = 0; i < 32; ++i) s.in += px(0, 0, static_cast<std::uint8_t>(i));
  // Tile 4 (4 x 2): the background from before the raw tile, one coloured subrect.
  s.in += u8(8 | 16) + u8(1) + px(9, 8, 7) + u8(0x31) + u8(0x00);
  ASSERT_TRUE(rfb_decode_hextile(s.reader(), fb, 0, 0, 20, 18, RfbPixelFormat{}));
  EXPECT_TRUE(s.consumed());
  EXPECT_EQ(qmtest::pixel(fb, 0, 0), "0,255,0,255");
  EXPECT_EQ(qmtest::pixel(fb, 15, 0), "0,255,0,255");
  EXPECT_EQ(qmtest::pixel(fb, 0, 1), "255,0,0,255");
  EXPECT_EQ(qmtest::pixel(fb, 16, 0), "255,0,0,255");
  EXPECT_EQ(qmtest::pixel(fb, 18, 0), "0,255,0,255");
  EXPECT_EQ(qmtest::pixel(fb, 21, 0), "0,255,0,255");
  EXPECT_EQ(qmtest::pixel(fb, 22, 0), "0,0,0,0");
  EXPECT_EQ(qmtest::pixel(fb, 19, 15), "255,0,0,255");
  EXPECT_EQ(qmtest::pixel(fb, 0, 16), "0,0,0,255");
  EXPECT_EQ(qmtest::pixel(fb, 15, 17), "0,0,31,255");
  EXPECT_EQ(qmtest::pixel(fb, 16, 16), "255,0,0,255");
  // The last tile starts at 16,16 and its subrectangle's 0x31 means x 3, y 1, which gives 19,17.
  EXPECT_EQ(qmtest::pixel(fb, 19, 17), "9,8,7,255");
  EXPECT_EQ(qmtest::pixel(fb, 19, 16), "255,0,0,255");
  EXPECT_EQ(qmtest::pixel(fb, 0, 18), "0,0,0,0");
}

TEST(RfbDecoders, HextileSubrectanglesPastTheirTileReachTheFramebuffer) {
  // One 3 x 2 tile in an 8 x 8 framebuffer; coloured subrectangles: A runs
  // right of and below the tile, B lies wholly right of it, D paints over A
  // inside the tile, E lies wholly below it. B and E cover only their own
  // pixels, not the gap between the tile's edge and their start.
  RfbFramebuffer fb = framebuffer(8, 8);
  ScriptedStream s;
  // A is 0x11 0x32: at 1,1, 4 wide and 3 high, so columns 1 to 4 and rows 1 to 3. B is one pixel
  // at 5,0, D one at 2,1, and E one at 0,5. They are painted in the order sent, which is why D
  // shows on top of A.
  s.in = u8(2 | 8 | 16) + px(1, 1, 1) + u8(4) + px(9, 9, 9) + u8(0x11) + u8(0x32) + px(7, 7, 7) +
         u8(0x50) + u8(0x00) + px(5, 5, 5) + u8(0x21) + u8(0x00) + px(3, 3, 3) + u8(0x05) +
         u8(0x00);
  ASSERT_TRUE(rfb_decode_hextile(s.reader(), fb, 0, 0, 3, 2, RfbPixelFormat{}));
  EXPECT_TRUE(s.consumed());
  struct Case {
    int x, y;
    const char* want;
  };
  // Besides the painted pixels, the cases check the gaps: 3,0 and 4,0 lie between the tile and B,
  // 0,2 to 0,4 between the tile and E, and 5,1 and 1,4 just past A's edges.
  for (const Case& c : {Case{0, 0, "1,1,1,255"}, Case{2, 0, "1,1,1,255"}, Case{1, 1, "9,9,9,255"},
                        Case{2, 1, "5,5,5,255"}, Case{3, 1, "9,9,9,255"}, Case{4, 1, "9,9,9,255"},
                        Case{5, 1, "0,0,0,0"}, Case{1, 3, "9,9,9,255"}, Case{4, 3, "9,9,9,255"},
                        Case{0, 2, "0,0,0,0"}, Case{1, 4, "0,0,0,0"}, Case{5, 0, "7,7,7,255"},
                        Case{3, 0, "0,0,0,0"}, Case{4, 0, "0,0,0,0"}, Case{0, 5, "3,3,3,255"},
                        Case{0, 3, "0,0,0,0"}, Case{0, 4, "0,0,0,0"}}) {
    EXPECT_EQ(qmtest::pixel(fb, c.x, c.y), c.want) << c.x << "," << c.y;
  }
}

TEST(RfbDecoders, HextileColoursStartBlackForEachRectangle) {
  RfbFramebuffer fb = framebuffer(2, 1);
  ScriptedStream s;
  // Two rectangles of one tile each share the stream. The second tile's flags are 0, so it brings
  // no colour of its own and must not inherit the 50,50,50 of the rectangle before it.
  s.in = u8(2) + px(50, 50, 50) + u8(0);
  ASSERT_TRUE(rfb_decode_hextile(s.reader(), fb, 0, 0, 1, 1, RfbPixelFormat{}));
  ASSERT_TRUE(rfb_decode_hextile(s.reader(), fb, 1, 0, 1, 1, RfbPixelFormat{}));
  EXPECT_EQ(qmtest::pixel(fb, 0, 0), "50,50,50,255");
  EXPECT_EQ(qmtest::pixel(fb, 1, 0), "0,0,0,255");
}

TEST(RfbDecoders, OtherPixelFormatsConvertByShiftAndMax) {
  RfbPixelFormat be;
  // Byte order and the places of red and blue all differ from the default format, where red is at
  // shift 16 and blue at 0. A decoder that ignored the format would return other colours.
  be.big_endian = 1;
  be.red_shift = 0;
  be.blue_shift = 16;
  RfbFramebuffer fb = framebuffer(1, 1);
  ScriptedStream s;
  s.in = u32(0x00112233);  // big-endian: blue 0x11, green 0x22, red 0x33
  ASSERT_TRUE(rfb_decode_raw(s.reader(), fb, 0, 0, 1, 1, be));
  EXPECT_EQ(qmtest::pixel(fb, 0, 0), "51,34,17,255");
}

struct MessageCase {
  const char* name;
  std::string bytes;  // type byte first
  bool ok;
  std::string reason;
};

TEST(RfbServerMessages, UpdatesAndTheirFailures) {
  // The "too large" size has just 90,000 pixels, fewer than the 640 x 480 desktop the handshake
  // accepts, so a single side can break the limit. In "truncated header" the count promises two
  // rectangles, but the stream ends after an empty first one. The colour map's 12 bytes are two
  // entries of three 16-bit values, which must be read although the picture is true colour.
  const MessageCase cases[] = {
      {"no rectangles", u8(0) + u8(0) + u16(0), true, ""},
      {"unknown encoding", u8(0) + u8(0) + u16(1) + rect(0, 0, 1, 1, 7), false,
       "unsupported encoding"},
      {"too large", u8(0) + u8(0) + u16(1) + rect(0, 0, 9000, 10, -223), false,
       "desktop size too large"},
      {"truncated raw", u8(0) + u8(0) + u16(1) + rect(0, 0, 2, 1, 0) + px(1, 1, 1), false,
       "connection closed"},
      {"truncated header", u8(0) + u8(0) + u16(2) + rect(0, 0, 0, 0, 0), false,
       "connection closed"},
      {"colour map", u8(1) + u8(0) + u16(0) + u16(2) + std::string(12, 'c'), true, ""},
      {"bell", u8(2), true, ""},
      {"unknown type", u8(9), false, "unknown server message"},
      {"short cut text", u8(3) + std::string(3, '\0') + u32(5) + "abc", false, "connection closed"},
  };
  for (const MessageCase& c : cases) {
    RfbFramebuffer fb = framebuffer(4, 4);
    ScriptedStream s;
    // The type byte is passed as an argument, as the reader expects its caller to have taken it
    // off the stream already. For a message of one byte this leaves an empty stream.
    s.in = c.bytes.substr(1);
    RfbServerMessage message;
    std::string reason;
    EXPECT_EQ(rfb_read_server_message(static_cast<std::uint8_t>(c.bytes[0]), s.reader(), fb,
                                      RfbPixelFormat{}, message, reason),
              c.ok)
        << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    if (c.ok) { EXPECT_TRUE(s.consumed()) << c.name; }
  }
}

TEST(RfbServerMessages, DesktopSizeClearsThePictureBeforeLaterRectangles) {
  RfbFramebuffer fb = framebuffer(2, 2);
  ScriptedStream paint;
  paint.in = px(1, 2, 3) + px(1, 2, 3) + px(1, 2, 3) + px(1, 2, 3);
  ASSERT_TRUE(rfb_decode_raw(paint.reader(), fb, 0, 0, 2, 2, RfbPixelFormat{}));
  ScriptedStream s;
  // The bytes start after the type: padding, then a count of two. The second rectangle, at 2,1,
  // lies outside the old 2 x 2 picture, so it shows up just when the new size took effect before
  // it was decoded.
  s.in = u8(0) + u16(2) + rect(0, 0, 3, 2, -223) + rect(2, 1, 1, 1, 0) + px(7, 7, 7);
  RfbServerMessage message;
  std::string reason;
  ASSERT_TRUE(rfb_read_server_message(0, s.reader(), fb, RfbPixelFormat{}, message, reason))
      << reason;
  EXPECT_EQ(fb.width, 3);
  EXPECT_EQ(fb.height, 2);
  EXPECT_EQ(fb.pixels.size(), 3u * 2 * 4);
  // This pixel was 1,2,3 before. The resize must clear it and not keep the old picture's corner.
  EXPECT_EQ(qmtest::pixel(fb, 0, 0), "0,0,0,0");
  EXPECT_EQ(qmtest::pixel(fb, 2, 1), "7,7,7,255");
}

TEST(RfbServerMessages, CutTextLimitsAndLatin1) {
  struct Case {
    std::uint32_t length;
    bool delivered;
  };
  // An empty text is not reported, the longest allowed one is, and one byte more is dropped. The
  // dropped text is still read to its end.
  for (const Case& c :
       {Case{0, false}, Case{kRfbMaxCutText, true}, Case{kRfbMaxCutText + 1, false}}) {
    ScriptedStream s;
    s.in = std::string(3, '\0') + u32(c.length) + std::string(c.length, 'a') + u8(2);
    RfbFramebuffer fb;
    RfbServerMessage message;
    std::string reason;
    ASSERT_TRUE(rfb_read_server_message(3, s.reader(), fb, RfbPixelFormat{}, message, reason));
    EXPECT_EQ(message.has_cut_text, c.delivered) << c.length;
    EXPECT_EQ(message.cut_text.size(), c.delivered ? c.length : 0u) << c.length;
    // The stream is in step: the Bell that follows comes next.
    EXPECT_EQ(s.at + 1, s.in.size()) << c.length;
  }
  ScriptedStream s;
  // The text has five bytes in Latin-1 and six in UTF-8, because 0xE9 becomes 0xC3 0xA9. The
  // length on the wire counts the Latin-1 bytes.
  s.in = std::string(3, '\0') + u32(5) + "caf\xE9?";
  RfbFramebuffer fb;
  RfbServerMessage message;
  std::string reason;
  ASSERT_TRUE(rfb_read_server_message(3, s.reader(), fb, RfbPixelFormat{}, message, reason));
  EXPECT_EQ(message.cut_text, "caf\xC3\xA9?");
}

TEST(RfbClientMessages, Bytes) {
  auto str = [](const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); };
  EXPECT_EQ(str(rfb_update_request(true, 800, 600)),
            u8(3) + u8(1) + u16(0) + u16(0) + u16(800) + u16(600));
  // A width or height of zero or less gives an empty message, so a caller without a desktop size
  // has nothing to send.
  EXPECT_EQ(str(rfb_update_request(false, 0, 600)), "");
  EXPECT_EQ(str(rfb_update_request(false, 10, -1)), "");
  EXPECT_EQ(str(rfb_key_event(0xFF0D, true)), u8(4) + u8(1) + u16(0) + u32(0xFF0D));
  // The key symbol needs more than 16 bits, which shows that the whole 32-bit field is filled.
  EXPECT_EQ(str(rfb_key_event(0x10020AC, false)), u8(4) + u8(0) + u16(0) + u32(0x10020AC));
  // The order is the client's preference: Hextile, RRE, CopyRect, Raw. The last value, 0xFFFFFF21,
  // is -223 as 32 bits, the DesktopSize pseudo-encoding that lets the server announce a new size.
  EXPECT_EQ(str(rfb_set_encodings()),
            u8(2) + u8(0) + u16(5) + u32(5) + u32(2) + u32(1) + u32(0) + u32(0xFFFFFF21));
  EXPECT_EQ(str(rfb_set_pixel_format(RfbPixelFormat{})),
            u8(0) + std::string(3, '\0') + u8(32) + u8(24) + u8(0) + u8(1) + u16(255) + u16(255) +
                u16(255) + u8(16) + u8(8) + u8(0) + std::string(3, '\0'));
  // The length is 6, counted after the conversion: the UTF-8 input has 9 bytes, its é shrinks to
  // one byte and the euro sign, which Latin-1 lacks, becomes a question mark.
  EXPECT_EQ(str(rfb_client_cut_text("caf\xC3\xA9 \xE2\x82\xAC")),
            u8(6) + std::string(3, '\0') + u32(6) + "caf\xE9 ?");
}

TEST(RfbClientMessages, PointerPositionsAreClampedIntoTheFramebuffer) {
  struct Case {
    int x, y, fb_w, fb_h;
    unsigned want_x, want_y;
  };
  // Positions are limited to 0 up to size - 1 before they are narrowed to 16 bits: 70000 cut to 16
  // bits first would arrive as 4464 and pass as a valid position. With an empty framebuffer size -
  // 1 is -1, and the result must still be 0 and not 65535.
  for (const Case& c : {Case{10, 20, 800, 600, 10, 20}, Case{-5, -1, 800, 600, 0, 0},
                        Case{900, 700, 800, 600, 799, 599}, Case{70000, 5, 8192, 8192, 8191, 5},
                        Case{3, 3, 0, 0, 0, 0}}) {
    const auto bytes = rfb_pointer_event(c.x, c.y, 5, c.fb_w, c.fb_h);
    // The first 5 is the message type, the second the button mask, passed through unchanged.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              u8(5) + u8(5) + u16(c.want_x) + u16(c.want_y))
        << c.x << "," << c.y;
  }
}

TEST(RfbText, Latin1AndUtf8) {
  // Bytes up to 0x7F stay as they are; from 0x80 on each becomes two bytes.
  EXPECT_EQ(latin1_to_utf8(std::string("a\x7F\x80\xFF", 4)), "a\x7F\xC2\x80\xC3\xBF");
  struct Case {
    const char* in;
    const char* want;
  };
  // A character or broken sequence gives one question mark, not one per byte: the four-byte emoji
  // becomes a single one. A cut-off lead byte does not swallow what follows, so the x after 0xC3
  // survives, while two stray continuation bytes count separately. The overlong form 0xC0 0xA9,
  // the surrogate 0xED 0xA0 0x80 and a value above U+10FFFF are refused as one sequence each.
  for (const Case& c :
       {Case{"plain", "plain"}, Case{"\xC3\xA9", "\xE9"}, Case{"\xC3\xBF", "\xFF"},
        Case{"\xC4\x80", "?"}, Case{"\xF0\x9F\x98\x80!", "?!"}, Case{"\xC3", "?"},
        Case{"\xC3x", "?x"}, Case{"\x80\x80", "??"}, Case{"\xC0\xA9", "?"},
        Case{"\xED\xA0\x80", "?"}, Case{"\xF4\x90\x80\x80", "?"}, Case{"\xFF", "?"}}) {
    EXPECT_EQ(utf8_to_latin1(c.in), c.want) << c.in;
  }
}
