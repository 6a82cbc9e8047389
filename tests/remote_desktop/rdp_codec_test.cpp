// The RDP connection and session PDUs as bytes: negotiation, MCS/GCC, Client
// Info, capabilities and input, checked field by field and against hostile
// input.

#include "remote_desktop/rdp_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rd = korvel::remote_desktop;
using rd::RdpBytes;

namespace {

// Reads a little-endian 16-bit value. The indexing is unchecked, so at + 1 must lie inside b; the
// layout tests assert the block size before they read from it.
std::uint16_t u16le(const RdpBytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// The high half is widened to 32 bits before the shift. Left as a promoted int, a half such as
// 0xC000 would be shifted into the sign bit.
std::uint32_t u32le(const RdpBytes& b, std::size_t at) {
  return u16le(b, at) | (static_cast<std::uint32_t>(u16le(b, at + 2)) << 16);
}

// Builds a 19-byte Connection Confirm: 11 header bytes, then an 8-byte negotiation block of type,
// flags, length 8 and a little-endian value. A matching li is 14, since it counts the bytes after
// itself: 19 - 5.
RdpBytes confirm(std::uint8_t li, std::uint8_t type, std::uint32_t value) {
  RdpBytes b{3, 0, 0, 19, li, 0xD0, 0, 0, 0, 0, 0, type, 0, 8, 0};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return b;
}

// A share control PDU of type Demand Active with the given capability sets.
RdpBytes demand_active(const std::vector<RdpBytes>& sets, std::uint16_t announced,
                       std::uint32_t share_id = 0x103EA) {
  RdpBytes caps;
  for (const auto& s : sets) caps.insert(caps.end(), s.begin(), s.end());
  RdpBytes b;
  const std::size_t source_len = 4;
  const std::size_t combined = 4 + caps.size();
  // The total counts the PDU from its own first byte: 14 bytes of fixed fields, the 4-byte source
  // name and the combined part. With no sets that is 14 + 4 + 4 = 22.
  const std::size_t total = 14 + source_len + combined;
  // Appends the low 16 bits, low byte first; higher bits are dropped, which is why the share id
  // goes out in two halves.
  auto put16 = [&b](std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  put16(total);
  put16(0x11);
  put16(1002);
  put16(share_id & 0xFFFF);
  put16(share_id >> 16);
  put16(source_len);
  put16(combined);
  b.insert(b.end(), {'R', 'D', 'P', 0});
  // The announced count is written as given, not taken from sets.size(), so that a test can
  // promise more sets than it supplies.
  put16(announced);
  put16(0);
  b.insert(b.end(), caps.begin(), caps.end());
  return b;
}

RdpBytes cap_set(std::uint16_t type, std::uint16_t length) {
  RdpBytes s{static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8),
             static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
  // The buffer holds at least the 4 header bytes even if the stated length is smaller: cap_set(1,
  // 3) yields 4 bytes that claim to be 3.
  s.resize(std::max<std::size_t>(length, 4), 0);
  return s;
}

}  // namespace

TEST(RdpCodec, ConnectionRequestCookieAndProtocols) {
  RdpBytes out;
  // An empty user name leaves the cookie line out altogether, so only the 11 header bytes and the
  // 8-byte negotiation request remain.
  ASSERT_TRUE(rd::build_x224_connection_request(1, "", out));
  EXPECT_EQ(out, (RdpBytes{3, 0, 0, 19, 14, 0xE0, 0, 0, 0, 0, 0, 1, 0, 8, 0, 1, 0, 0, 0}));

  ASSERT_TRUE(rd::build_x224_connection_request(3, "CORP\\ann", out));
  // The cookie lies between the 11 header bytes and the 8 trailing negotiation bytes. Here it is
  // 17 + 8 + 2 = 27 characters, so the PDU has 46 bytes and the length byte out[4] is 41.
  const std::string text(out.begin() + 11, out.end() - 8);
  EXPECT_EQ(text, "Cookie: mstshash=CORP\\ann\r\n");
  EXPECT_EQ(out[4], out.size() - 5);
  EXPECT_EQ(u32le(out, out.size() - 4), 3u);

  // A cookie may not end the line early or outgrow the one-byte length.
  EXPECT_FALSE(rd::build_x224_connection_request(3, "ann\r\nX: y", out));
  // The length byte comes to 33 plus the name length: 6 header bytes, 17 of prefix, 2 of line end
  // and 8 of negotiation. A name of 240 would need 273 and is refused, while 200 gives 233 and
  // fits.
  EXPECT_FALSE(rd::build_x224_connection_request(3, std::string(240, 'a'), out));
  EXPECT_TRUE(rd::build_x224_connection_request(3, std::string(200, 'a'), out));
}

TEST(RdpCodec, ConnectionConfirm) {
  struct Case {
    RdpBytes bytes;
    // valid means that the message could be parsed, not that the server agreed: a negotiation
    // failure is valid and failed at once, with its reason in code.
    bool valid, failed;
    std::uint32_t selected, code;
  } cases[] = {
      {confirm(14, 2, 1), true, false, 1, 0},
      {confirm(14, 3, 5), true, true, 0, 5},
      {RdpBytes{3, 0, 0, 11, 6, 0xD0, 0, 0, 0, 0, 0}, true, false, 0, 0},  // no negotiation
      {RdpBytes{3, 0, 0, 11, 6, 0xE0, 0, 0, 0, 0, 0}, false, false, 0, 0},
      {RdpBytes{3, 0, 0, 40, 6, 0xD0, 0, 0, 0, 0, 0}, false, false, 0, 0},  // longer than given
      {RdpBytes{3, 0}, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto r = rd::parse_x224_connection_confirm(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(r.selected_protocol, c.selected);
    EXPECT_EQ(r.failure_code, c.code);
  }
  EXPECT_EQ(rd::negotiation_failure_name(5), "HYBRID_REQUIRED_BY_SERVER");
  // A code without a name still yields a text, which carries the number so that it isn't lost from
  // the error message.
  EXPECT_EQ(rd::negotiation_failure_name(9), "unknown RDP negotiation failure (9)");
}

TEST(RdpCodec, ConnectInitialBlocks) {
  rd::RdpGccSettings s;
  s.width = 1280;
  s.height = 800;
  const RdpBytes core = rd::build_client_core_data(s, 1);
  ASSERT_EQ(core.size(), 216u);
  EXPECT_EQ(u16le(core, 2), 216);
  EXPECT_EQ(u16le(core, 8), 1280);
  EXPECT_EQ(u16le(core, 10), 800);
  // The client name starts at offset 24 in UTF-16LE, so its first letter reads as one 16-bit unit.
  EXPECT_EQ(u16le(core, 24 + 0), 'k');
  // The protocol passed as the second argument is found again in the last four bytes of the block.
  EXPECT_EQ(u16le(core, 212), 1);
  // The block takes 8 bytes of header and count plus 12 for each channel, an 8-byte name field and
  // 4 option bytes: 20 for one channel, 32 for two. The first channel's options therefore sit at 8
  // + 8 = 16.
  EXPECT_EQ(rd::build_client_network_data({{"drdynvc", 0xC0000000}}).size(), 20u);
  const RdpBytes net =
      rd::build_client_network_data({{"cliprdr", 0xC0000000}, {"drdynvc", 0xC0000000}});
  ASSERT_EQ(net.size(), 32u);
  EXPECT_EQ(std::string(net.begin() + 8, net.begin() + 15), "cliprdr");
  EXPECT_EQ(u32le(net, 16), 0xC0000000u);

  const RdpBytes ci = rd::build_mcs_connect_initial(s, {{"drdynvc", 0xC0000000}}, 1);
  // The TPKT length is big-endian, unlike the GCC fields above, and covers the whole packet
  // including its own header.
  EXPECT_EQ((ci[2] << 8) | ci[3], static_cast<int>(ci.size()));
  // After 4 bytes of TPKT and 3 of X.224 comes the two-byte BER tag 7F 65, which marks an MCS
  // Connect-Initial.
  EXPECT_EQ(ci[7], 0x7F);
  EXPECT_EQ(ci[8], 0x65);
  // Maximum MCS PDU size 65535 in the target parameters.
  const RdpBytes big{0x02, 0x03, 0x00, 0xFF, 0xFF};
  EXPECT_NE(std::search(ci.begin(), ci.end(), big.begin(), big.end()), ci.end());
  const RdpBytes duca{'D', 'u', 'c', 'a'};
  EXPECT_NE(std::search(ci.begin(), ci.end(), duca.begin(), duca.end()), ci.end());
}

TEST(RdpCodec, ConnectResponseBlocks) {
  // The byte after the McDn key is the length of what follows: 0x1C = 28, made of two 12-byte
  // blocks and four zero bytes.
  RdpBytes r{0x7F, 0x66, 'M', 'c', 'D', 'n', 0x1C};
  // security block: method 0, level 1; network block: io 1003, two ids.
  for (std::uint8_t b : {0x02, 0x0C, 0x0C, 0x00, 0, 0, 0, 0, 1, 0, 0, 0}) r.push_back(b);
  for (std::uint8_t b : {0x03, 0x0C, 0x0C, 0x00, 0xEB, 0x03, 0x02, 0x00, 0xEC, 0x03, 0xED, 0x03})
    r.push_back(b);
  // Taken as a block header, these zeros have type 0 and length 0. The parse must still end and
  // keep what the two blocks before them gave.
  r.insert(r.end(), 4, 0);
  rd::RdpConnectResponse out;
  ASSERT_TRUE(rd::parse_mcs_connect_response(r.data(), r.size(), out));
  EXPECT_EQ(out.encryption_level, 1u);
  EXPECT_EQ(out.io_channel_id, 1003);
  EXPECT_EQ(out.channel_ids, (std::vector<std::uint16_t>{1004, 1005}));

  // Fewer ids than announced: only those present.
  RdpBytes short_net{'M',  'c',  'D',  'n',  0x0A, 0x03, 0x0C, 0x0A,
                     0x00, 0xEB, 0x03, 0x02, 0x00, 0xEC, 0x03};
  ASSERT_TRUE(rd::parse_mcs_connect_response(short_net.data(), short_net.size(), out));
  // out still held 1004 and 1005 from the first parse, so this also checks that a new parse
  // replaces the old ids instead of adding to them.
  EXPECT_EQ(out.channel_ids, (std::vector<std::uint16_t>{1004}));
  RdpBytes none{'M', 'c', 'D', 'x', 0};
  EXPECT_FALSE(rd::parse_mcs_connect_response(none.data(), none.size(), out));
  // The key is there but nothing follows it, not even a length byte.
  RdpBytes bare{'M', 'c', 'D', 'n'};
  EXPECT_FALSE(rd::parse_mcs_connect_response(bare.data(), bare.size(), out));
}

TEST(RdpCodec, McsUserAndChannelPdus) {
  const RdpBytes aucf{3, 0, 0, 11, 2, 0xF0, 0x80, 0x2E, 0x00, 0x00, 0x06};
  std::uint16_t user = 0;
  ASSERT_TRUE(rd::parse_attach_user_confirm(aucf.data(), aucf.size(), user));
  // MCS sends user ids as an offset from 1001, so 00 06 means 1007.
  EXPECT_EQ(user, 1007);
  RdpBytes refused = aucf;
  // Byte 8 is the result code; any id behind a non-zero result doesn't count.
  refused[8] = 1;
  EXPECT_FALSE(rd::parse_attach_user_confirm(refused.data(), refused.size(), user));

  // The user id goes out less 1001 (1007 becomes 6), but the channel id goes out as it is: 1004 is
  // 03 EC.
  EXPECT_EQ(rd::build_channel_join_request(1007, 1004),
            (RdpBytes{3, 0, 0, 12, 2, 0xF0, 0x80, 0x38, 0x00, 0x06, 0x03, 0xEC}));
  const RdpBytes cjcf{3, 0, 0, 15, 2, 0xF0, 0x80, 0x3E, 0, 0, 6, 3, 0xEC, 3, 0xEC};
  std::uint16_t channel = 0;
  ASSERT_TRUE(rd::parse_channel_join_confirm(cjcf.data(), cjcf.size(), channel));
  EXPECT_EQ(channel, 1004);

  const RdpBytes sent = rd::wrap_mcs_send_data(1007, 1003, {0xAA, 0xBB});
  // The payload length uses the two-byte PER form with the top bit set, so 2 is written as 80 02.
  // The payload then starts at byte 15.
  EXPECT_EQ(sent, (RdpBytes{3, 0, 0, 17, 2, 0xF0, 0x80, 0x64, 0x00, 0x06, 0x03, 0xEB, 0x70, 0x80,
                            0x02, 0xAA, 0xBB}));
  RdpBytes indication = sent;
  // Request and indication share one layout and differ in the byte at 7, so the client's own
  // output can serve as a server message.
  indication[7] = 0x68;
  std::size_t offset = 0, length = 0;
  ASSERT_TRUE(rd::parse_mcs_send_data_indication(indication.data(), indication.size(), channel,
                                                 offset, length));
  EXPECT_EQ(channel, 1003);
  EXPECT_EQ(offset, 15u);
  EXPECT_EQ(length, 2u);
  indication[14] = 3;  // payload past the end
  EXPECT_FALSE(rd::parse_mcs_send_data_indication(indication.data(), indication.size(), channel,
                                                  offset, length));
}

TEST(RdpCodec, ClientInfoTextAndFlags) {
  rd::RdpClientInfo info;
  info.domain = "CORP";
  info.user = "ann";
  info.password = "p\xF0\x9F\x98\x80";  // p and U+1F600
  info.auto_logon = true;
  const RdpBytes p = rd::build_info_packet(info);
  // The two flag words in this test differ by 0x08, the autologon bit: 0x3B with it and 0x33
  // without.
  EXPECT_EQ(u32le(p, 4), 0x4102013Bu);
  EXPECT_EQ(u16le(p, 8), 8);  // CORP
  EXPECT_EQ(u16le(p, 10), 6);  // ann
  EXPECT_EQ(u16le(p, 12), 6);  // p + a surrogate pair, not "?"
  // The texts start after 18 fixed bytes. Each is followed by a two-byte terminator that its
  // length field leaves out: CORP takes 8 + 2 bytes and ann 6 + 2, so the password begins at 36.
  const std::size_t pw = 18 + 10 + 8;
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00.
  EXPECT_EQ(u16le(p, pw + 2), 0xD83D);
  EXPECT_EQ(u16le(p, pw + 4), 0xDE00);
  info.auto_logon = false;
  EXPECT_EQ(u32le(rd::build_info_packet(info), 4), 0x41020133u);

  // Invalid UTF-8 becomes U+FFFD.
  const RdpBytes bad = rd::to_utf16le("a\xC3");
  EXPECT_EQ(bad, (RdpBytes{'a', 0, 0xFD, 0xFF}));

  std::string domain = "given", user;
  // Only the first backslash splits the name; later ones stay in the user part.
  rd::split_domain_user("CORP\\ann\\x", domain, user);
  EXPECT_EQ(domain, "CORP");
  EXPECT_EQ(user, "ann\\x");
  // The call above overwrote domain, so it is set again to show that a name without a backslash
  // leaves the caller's domain alone.
  domain = "given";
  rd::split_domain_user("ann", domain, user);
  EXPECT_EQ(domain, "given");
  EXPECT_EQ(user, "ann");
}

TEST(RdpCodec, DemandActiveParse) {
  rd::RdpDemandActive d;
  const RdpBytes empty = demand_active({}, 0);
  ASSERT_TRUE(rd::parse_demand_active(empty.data(), empty.size(), d));
  EXPECT_TRUE(d.sets.empty());
  EXPECT_EQ(d.share_id, 0x103EAu);

  // Type 2 appears twice, with lengths 28 and 8; the lookup below must return the first one.
  const RdpBytes two = demand_active({cap_set(1, 24), cap_set(2, 28), cap_set(2, 8)}, 3);
  ASSERT_TRUE(rd::parse_demand_active(two.data(), two.size(), d));
  ASSERT_EQ(d.sets.size(), 3u);
  const auto found = rd::find_capability_set(d, 2);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->length, 28);
  EXPECT_FALSE(rd::find_capability_set(d, 9).has_value());

  struct Bad {
    const char* name;
    RdpBytes bytes;
  } bad[] = {
      {"set length 3", demand_active({cap_set(1, 3)}, 1)},
      {"more sets announced than present", demand_active({cap_set(1, 8)}, 2)},
      {"total longer than received",
       [] {
         RdpBytes b = demand_active({cap_set(1, 8)}, 1);
         // The total in the header still counts the byte removed here, so it runs one past the
         // data.
         b.pop_back();
         return b;
       }()},
      {"not a Demand Active",
       [] {
         RdpBytes b = demand_active({}, 0);
         // This changes the low four bits of the type from 1 to 7; the rest of the PDU stays well
         // formed.
         b[2] = 0x17;
         return b;
       }()},
  };
  for (const auto& c : bad)
    EXPECT_FALSE(rd::parse_demand_active(c.bytes.data(), c.bytes.size(), d)) << c.name;
}

TEST(RdpCodec, ConfirmActiveLayout) {
  rd::RdpConfirmActiveParams p;
  p.user_channel_id = 1007;
  p.share_id = 0x103EA;
  p.width = 1280;
  p.height = 800;
  const RdpBytes body = rd::build_confirm_active_body(p);
  ASSERT_EQ(body.size(), 432u);
  EXPECT_EQ(u16le(body, 0), 432);
  EXPECT_EQ(u16le(body, 2), 0x13);
  // The combined length counts from the set count at offset 22 to the end: 432 - 22 = 410.
  EXPECT_EQ(u16le(body, 14), 410);
  EXPECT_EQ(u16le(body, 22), 15);
  const RdpBytes bitmap = rd::build_bitmap_capability_set(p);
  // The desktop size sits at bytes 8 and 10 in little-endian order: 0, 5 is 1280 and 0x20, 3 is
  // 800.
  EXPECT_EQ(RdpBytes(bitmap.begin(), bitmap.begin() + 12),
            (RdpBytes{0x10, 0, 1, 0, 1, 0, 1, 0, 0, 5, 0x20, 3}));
  EXPECT_EQ(rd::build_order_capability_set().size(), 84u);
}

TEST(RdpCodec, InputEvents) {
  // Coordinates outside the 16-bit range are held at its ends. Plain truncation would turn -5 into
  // 65531 and 70000 into 4464, and the pointer would jump.
  const auto m = rd::make_mouse_event(-5, 70000, 0x0800);
  EXPECT_EQ(m.b, 0);
  EXPECT_EQ(m.c, 65535);
  // In RDP keyboard flags 0x8000 marks a release and 0x0100 an extended key. A press of an
  // ordinary key has neither.
  EXPECT_EQ(rd::make_scancode_event(77, false, true).a, 0x8100);
  EXPECT_EQ(rd::make_scancode_event(30, true, false).a, 0);
  const RdpBytes pdu = rd::build_input_pdu(1007, 1003, 0x103EA, {m});
  // TPKT + X.224 (7) + MCS (8) + share data header (18) + body (16).
  EXPECT_EQ(pdu.size(), 7u + 8u + 34u);
  // The share data header starts at byte 15, and 14 bytes into it is the PDU type, where 28 stands
  // for input.
  EXPECT_EQ(pdu[15 + 14], 28);
}

TEST(RdpCodec, LicenseRequestIsAnswered) {
  const RdpBytes request{0x80, 0, 0, 0, 0x01, 0x03, 8, 0};
  EXPECT_TRUE(rd::is_license_request(request.data(), request.size()));
  // It differs from the request above only in the message type at byte 4, so the licence flag 0x80
  // alone must not count as a request.
  const RdpBytes error_alert{0x80, 0, 0, 0, 0xFF, 0x03, 8, 0};
  EXPECT_FALSE(rd::is_license_request(error_alert.data(), error_alert.size()));
  const RdpBytes answer = rd::build_license_new_request(1007, 1003, "ann");
  // The payload begins at byte 15 with the licence flag; the message type follows four bytes
  // later, at 19.
  EXPECT_EQ(answer[15], 0x80);
  EXPECT_EQ(answer[19], 0x13);
}
