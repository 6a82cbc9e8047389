// Static-channel chunks, clipboard messages and text, dynamic channels and the
// display-control layout.

#include "remote_desktop/rdp_channels.h"

#include <gtest/gtest.h>

#include <utility>

namespace rd = korvel::remote_desktop;
using rd::RdpBytes;

namespace {

// The header is 8 bytes, both numbers little-endian. `total` is the size of the whole message, not
// of this chunk; in `flags`, 1 marks the first chunk, 2 the last, and 3 a message that fits in
// one.
RdpBytes chunk(std::uint32_t total, std::uint32_t flags, const RdpBytes& data) {
  RdpBytes b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(total >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(flags >> (8 * i)));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// There is no bounds check: the buffer must hold four bytes from `at` on. The top byte is cast
// before the shift because as a promoted int it could run into the sign bit.
std::uint32_t u32le(const RdpBytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

TEST(RdpChannels, ReassemblyAcrossChunks) {
  rd::RdpChannel ch;
  RdpBytes msg;
  EXPECT_FALSE(rd::reassemble_channel_chunk(ch, chunk(3, 0, {9}).data(), 9, msg));  // no first
  // One message of 3 bytes in three chunks: first, middle (no flags) and last. Only the last call
  // returns true and hands the message over.
  RdpBytes a = chunk(3, 1, {1}), b = chunk(3, 0, {2}), c = chunk(3, 2, {3});
  EXPECT_FALSE(rd::reassemble_channel_chunk(ch, a.data(), a.size(), msg));
  EXPECT_FALSE(rd::reassemble_channel_chunk(ch, b.data(), b.size(), msg));
  ASSERT_TRUE(rd::reassemble_channel_chunk(ch, c.data(), c.size(), msg));
  EXPECT_EQ(msg, (RdpBytes{1, 2, 3}));
  // Completion closes the message, so a later chunk without the first flag has nothing to join.
  EXPECT_FALSE(ch.started);

  // One byte more than 8 MiB is announced while one byte is sent, so the refusal rests on the
  // announced total and comes before the data has piled up.
  RdpBytes huge = chunk(8388609, 1, {1});
  EXPECT_FALSE(rd::reassemble_channel_chunk(ch, huge.data(), huge.size(), msg));
  EXPECT_FALSE(ch.started);
  EXPECT_FALSE(rd::reassemble_channel_chunk(ch, c.data(), c.size(), msg));  // reset: dropped
  // Shorter than the 8-byte chunk header.
  RdpBytes tiny{1, 2, 3};
  EXPECT_FALSE(rd::reassemble_channel_chunk(ch, tiny.data(), tiny.size(), msg));
}

// The 1600 limits the data of a chunk and leaves out its 8-byte header. 1601 bytes thus make two
// chunks, the second of 8 + 1 = 9 bytes, and both flags land on the same chunk when everything
// fits in one.
TEST(RdpChannels, SplitIntoChunks) {
  auto one = rd::split_channel_chunks(RdpBytes(1600, 7), 0, 1600);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(u32le(one[0], 4), 3u);
  auto two = rd::split_channel_chunks(RdpBytes(1601, 7), 0, 1600);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(u32le(two[0], 4), 1u);
  EXPECT_EQ(u32le(two[1], 4), 2u);
  EXPECT_EQ(two[1].size(), 9u);
  // The last chunk repeats the total of the whole message, not its own single byte.
  EXPECT_EQ(u32le(two[1], 0), 1601u);
  // An empty message still has to be sent, as one bare header that is both first and last.
  auto none = rd::split_channel_chunks({}, 0, 1600);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].size(), 8u);
  EXPECT_EQ(u32le(none[0], 4), 3u);
}

TEST(RdpChannels, ClipboardTextBothWays) {
  EXPECT_EQ(rd::clip_text_to_utf16le("\xF0\x9F\x98\x80"), (RdpBytes{0x3D, 0xD8, 0x00, 0xDE}));
  // A zero unit in the middle is dropped and does not end the text: the "b" behind it is kept.
  const RdpBytes ab{'a', 0, 0, 0, 'b', 0};
  EXPECT_EQ(rd::clip_text_from_utf16le(ab.data(), ab.size()), "ab");
  // The lone surrogate becomes U+FFFD, and the single byte at the end, half a unit, is ignored.
  const RdpBytes lone{0x00, 0xD8, 'x', 0, 0x7};  // lone high surrogate, odd byte
  EXPECT_EQ(rd::clip_text_from_utf16le(lone.data(), lone.size()), "\xEF\xBF\xBDx");

  // Format 1 is 8-bit text: Latin-1, "?" for anything above U+00FF.
  EXPECT_EQ(rd::clip_text_to_latin1("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"),
            (RdpBytes{0xE9, '?', '?', 'z'}));
  const RdpBytes latin{0xE9, 'a', 0};
  // The expected text is split into two literals because an "a" right after \xA9 would be read as
  // another hex digit of the escape.
  EXPECT_EQ(rd::clip_text_from_latin1(latin.data(), latin.size()),
            "\xC3\xA9"
            "a");
  // The first 8 bytes are the clipboard message header. The text after it ends in a zero of the
  // format's own width: one byte for Latin-1, two for UTF-16LE.
  const RdpBytes r1 = rd::build_format_data_response("\xC3\xA9", rd::kClipFormatText);
  EXPECT_EQ(RdpBytes(r1.begin() + 8, r1.end()), (RdpBytes{0xE9, 0}));
  const RdpBytes r13 = rd::build_format_data_response("\xC3\xA9", rd::kClipFormatUnicode);
  EXPECT_EQ(RdpBytes(r13.begin() + 8, r13.end()), (RdpBytes{0xE9, 0, 0, 0}));
  std::string text;
  ASSERT_TRUE(rd::parse_format_data_response(1, latin.data(), latin.size(), 1, text));
  EXPECT_EQ(text,
            "\xC3\xA9"
            "a");
  // The same bytes with response flag 2 in place of 1 are refused: the flag decides, whatever data
  // comes along.
  EXPECT_FALSE(rd::parse_format_data_response(2, latin.data(), latin.size(), 1, text));
}

TEST(RdpChannels, FormatListsAndChoice) {
  // Long names: id, name "X", zero unit; id, empty name.
  const RdpBytes lng{1, 0, 0, 0, 'X', 0, 0, 0, 13, 0, 0, 0, 0, 0};
  const auto ids = rd::parse_format_list(lng.data(), lng.size(), true);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 13}));
  // Unicode wins although format 1 comes first in the list. Format 1 is the fallback, and 0 means
  // that no text format was offered.
  EXPECT_EQ(rd::choose_text_format(ids), 13u);
  EXPECT_EQ(rd::choose_text_format({1, 49000}), 1u);
  EXPECT_EQ(rd::choose_text_format({49000}), 0u);
  // Short names have a fixed size: 4 bytes of id and 32 of name make 36, so the second entry
  // starts at byte 36.
  RdpBytes shrt(72, 0);
  shrt[0] = 1;
  shrt[36] = 7;
  EXPECT_EQ(rd::parse_format_list(shrt.data(), shrt.size(), false),
            (std::vector<std::uint32_t>{1, 7}));
  rd::RdpClipHeader h;
  // The header announces 100 bytes but only 2 follow it. `usable` is cut to what is there, so that
  // readers of the body stay inside the buffer.
  const RdpBytes msg{5, 0, 1, 0, 100, 0, 0, 0, 'a', 0};
  ASSERT_TRUE(rd::parse_cliprdr_header(msg.data(), msg.size(), h));
  EXPECT_EQ(h.usable, 2u);
  EXPECT_FALSE(rd::parse_cliprdr_header(msg.data(), 7, h));
}

TEST(RdpChannels, DynamicChannelMessages) {
  std::uint16_t version = 0;
  // The version is the little-endian number at byte 2.
  const RdpBytes caps{0x50, 0, 3, 0};
  ASSERT_TRUE(rd::parse_dvc_caps_request(caps.data(), caps.size(), version));
  EXPECT_EQ(version, 3);
  // Answered with the offer up to 2: a server that takes 2 and 3 only
  // (xrdp) opens its channels, and none sends compressed data.
  const std::pair<std::uint16_t, std::uint16_t> replies[] = {{1, 1}, {2, 2}, {3, 2}, {9, 2}};
  for (const auto& [offer, reply] : replies) {
    EXPECT_EQ(rd::dvc_caps_reply_version(offer), reply) << offer;
    EXPECT_EQ(rd::build_dvc_caps_response(rd::dvc_caps_reply_version(offer)),
              (RdpBytes{0x50, 0x00, static_cast<std::uint8_t>(reply), 0x00}))
        << offer;
  }
  std::uint32_t id = 0;
  std::string name;
  RdpBytes create{0x11, 0x2C, 0x01};  // cbChId 1: id 300
  for (char c : std::string(rd::kDisplayControlChannel)) create.push_back(c);
  create.push_back(0);
  ASSERT_TRUE(rd::parse_dvc_create_request(create.data(), create.size(), id, name));
  EXPECT_EQ(id, 300u);
  EXPECT_EQ(name, rd::kDisplayControlChannel);
  // Without its closing zero the name has no end inside the message, and the request is refused.
  create.pop_back();
  EXPECT_FALSE(rd::parse_dvc_create_request(create.data(), create.size(), id, name));
  // The low two bits of the first byte give the width of the channel id: 0 for one byte, 1 for
  // two, 2 for four. Id 300 gives 0x11, id 7 gives 0x40, and 70000, too large for two bytes, gives
  // 0x32. The status follows the id in little-endian order.
  EXPECT_EQ(rd::build_dvc_create_response(300, 0xC0000001),
            (RdpBytes{0x11, 0x2C, 0x01, 0x01, 0x00, 0x00, 0xC0}));
  EXPECT_EQ(rd::build_dvc_close_response(7), (RdpBytes{0x40, 7}));
  EXPECT_EQ(rd::build_dvc_data(70000, {9})[0], 0x32);

  rd::RdpDvcData d;
  const RdpBytes first{0x24, 5, 0x10, 0x00, 1, 2};  // Sp 1: total in 2 bytes
  ASSERT_TRUE(rd::parse_dvc_data(first.data(), first.size(), d));
  EXPECT_TRUE(d.first);
  EXPECT_EQ(d.channel_id, 5u);
  EXPECT_EQ(d.total_length, 16u);
  // One header byte, one for the id and two for the total come to 4, which leaves 2 of the 6 bytes
  // as data. The total of 16 covers the whole message, so more fragments are expected.
  EXPECT_EQ(d.offset, 4u);
  EXPECT_EQ(d.length, 2u);

  rd::RdpDisplayControlCaps dc;
  RdpBytes dcaps{5, 0, 0, 0, 20, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
  ASSERT_TRUE(rd::parse_display_control_caps(dcaps.data(), dcaps.size(), dc));
  EXPECT_EQ(dc.max_monitors, 1u);
  // Byte 4 starts the length field; it now announces 40 bytes where 20 are held.
  dcaps[4] = 40;
  EXPECT_FALSE(rd::parse_display_control_caps(dcaps.data(), dcaps.size(), dc));
}

// An odd width is rounded down to an even one (1921 to 1920), and both sides are held between 200
// and 8192.
TEST(RdpChannels, MonitorLayoutBounds) {
  struct Case {
    int w, h;
    std::uint32_t sent_w, sent_h;
  } cases[] = {{1921, 1080, 1920, 1080}, {100, 100, 200, 200}, {9000, 9000, 8192, 8192}};
  for (const auto& c : cases) {
    const RdpBytes pdu = rd::build_monitor_layout_pdu(c.w, c.h);
    // 8 bytes of header, 8 for the entry size and monitor count, and 40 for the one monitor. Its
    // entry starts at byte 16 with the flags, where 1 marks the primary monitor; width and height
    // follow at 28 and 32, after the left and top position.
    ASSERT_EQ(pdu.size(), 56u);
    EXPECT_EQ(u32le(pdu, 28), c.sent_w);
    EXPECT_EQ(u32le(pdu, 32), c.sent_h);
    EXPECT_EQ(u32le(pdu, 16), 1u);
  }
}
