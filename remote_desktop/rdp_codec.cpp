/*
 * Encodes and decodes the client side of an RDP session as byte vectors, from the X.224
 * negotiation to input events. Builders work from the inside out: a body is finished first, then
 * gets a share data or share control header, then MCS, then X.224 and TPKT, because each header
 * carries the length of what follows it. Parsers check lengths before they read and hand back ids
 * that the caller feeds into later builders: the selected protocol goes into the MCS connect, the
 * attached user id into the joins and session PDUs, the share id into the Confirm Active and the
 * finalization and input PDUs.
 */
#include "remote_desktop/rdp_codec.h"

#include <algorithm>
#include <cstring>

#include "files/le_bytes.h"
#include "files/ntlm.h"

namespace korvel::remote_desktop {

using files::append_u16_le;
using files::append_u32_le;
using files::read_u16_le;
using files::read_u32_le;

namespace {

std::uint16_t read_u16_be(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void append_zeros(RdpBytes& out, std::size_t n) { out.insert(out.end(), n, 0); }

void append_bytes(RdpBytes& out, const RdpBytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// BER definite length: one byte below 128, otherwise 0x81 or 0x82 and that many length bytes,
// big-endian. 200 becomes 81 C8 and 421 becomes 82 01 A5. Two length bytes are the longest form,
// so n must stay below 65536.
void ber_write_length(RdpBytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    append_u16_be(out, static_cast<std::uint16_t>(n));
  }
}

// Shortest two's-complement form: 34 is 02 01 22, 1056 is 02 02 04 20 and
// 65535 is 02 03 00 FF FF.
void ber_write_integer(RdpBytes& out, std::uint32_t v) {
  out.push_back(0x02);
  // Grows n until the top bit of the first byte is clear, since a set top bit would read as a
  // negative number. 128 does not fit one byte that way and becomes 02 02 00 80.
  std::size_t n = 1;
  while (n < 4 && v >= (1u << (8 * n - 1))) ++n;
  out.push_back(static_cast<std::uint8_t>(n));
  // Runs i from n - 1 down to 0, so the most significant byte goes out first.
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The SEQUENCE length precedes its contents and the integers vary in size, so they are encoded
// into a separate buffer and measured first.
void ber_write_domain_parameters(RdpBytes& out, const std::uint32_t (&values)[8]) {
  RdpBytes body;
  for (std::uint32_t v : values) ber_write_integer(body, v);
  out.push_back(0x30);
  ber_write_length(out, body.size());
  append_bytes(out, body);
}

// PER length: below 128 one byte, otherwise two with the top bit of the first as the marker. 300
// (0x012C) becomes 81 2C. That leaves 15 bits, so n must stay below 32768. per_read_length is the
// inverse.
void per_write_length(RdpBytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(static_cast<std::uint8_t>(0x80 | ((n >> 8) & 0x7F)));
    out.push_back(static_cast<std::uint8_t>(n));
  }
}

void append_utf16z(RdpBytes& out, const RdpBytes& units) {
  append_bytes(out, units);
  append_zeros(out, 2);
}

RdpBytes wrap_share_control(std::uint16_t pdu_type, std::uint16_t source, const RdpBytes& body) {
  RdpBytes out = build_share_control_header(pdu_type, source, body.size());
  append_bytes(out, body);
  return out;
}

}  // namespace

// ---- framing ----

void append_u16_be(RdpBytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The TPKT length is big-endian and counts the whole packet: 4 bytes of TPKT, 3 of X.224 data
// header, then the payload. Five payload bytes give 12. The payload may hold at most 65528 bytes
// for the sum to fit 16 bits.
RdpBytes wrap_x224_data(const RdpBytes& payload) {
  RdpBytes out{3, 0};
  append_u16_be(out, static_cast<std::uint16_t>(payload.size() + 7));
  out.push_back(2);
  out.push_back(0xF0);
  out.push_back(0x80);
  append_bytes(out, payload);
  return out;
}

// The MCS choice sits in the upper six bits of the first byte, so 0x64 is 25, Send Data Request.
// The initiator is written minus kMcsUserIdBase, the channel id as it is.
RdpBytes wrap_mcs_send_data(std::uint16_t initiator, std::uint16_t channel_id,
                            const RdpBytes& payload) {
  RdpBytes mcs{0x64};
  per_write_integer16(mcs, initiator, kMcsUserIdBase);
  append_u16_be(mcs, channel_id);
  mcs.push_back(0x70);
  // Uses the two-byte length form even for short payloads: 10 goes out as 80 0A, which
  // per_read_length also decodes as 10. The payload must stay below 32768 bytes.
  mcs.push_back(static_cast<std::uint8_t>(0x80 | ((payload.size() >> 8) & 0x7F)));
  mcs.push_back(static_cast<std::uint8_t>(payload.size()));
  append_bytes(mcs, payload);
  return wrap_x224_data(mcs);
}

RdpBytes build_share_control_header(std::uint16_t pdu_type, std::uint16_t source,
                                    std::size_t body_length) {
  RdpBytes out;
  // The total length includes this 6-byte header.
  append_u16_le(out, static_cast<std::uint16_t>(body_length + 6));
  // The low four bits hold the PDU type and 0x10 is the protocol version, so type 3 goes out as
  // 0x13. parse_demand_active masks the version off again.
  append_u16_le(out, static_cast<std::uint16_t>(pdu_type | 0x10));
  append_u16_le(out, source);
  return out;
}

// Writes the 6-byte share control header inline, with 0x0017 being type 7 plus the version bit,
// followed by 12 bytes of share data header. The 18 added to the total length is the sum of both.
RdpBytes build_share_data_header(std::uint32_t share_id, std::uint16_t source,
                                 std::uint8_t pdu_type2, std::size_t body_length) {
  RdpBytes out;
  append_u16_le(out, static_cast<std::uint16_t>(body_length + 18));
  append_u16_le(out, 0x0017);
  append_u16_le(out, source);
  append_u32_le(out, share_id);
  out.push_back(0);
  out.push_back(1);
  // Unlike the total at the start, this length leaves the headers out.
  append_u16_le(out, static_cast<std::uint16_t>(body_length));
  out.push_back(pdu_type2);
  out.push_back(0);
  append_u16_le(out, 0);
  return out;
}

RdpBytes wrap_share_data_pdu(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                             std::uint32_t share_id, std::uint8_t pdu_type2, const RdpBytes& body) {
  RdpBytes pdu = build_share_data_header(share_id, user_channel_id, pdu_type2, body.size());
  append_bytes(pdu, body);
  return wrap_mcs_send_data(user_channel_id, io_channel_id, pdu);
}

// The value must not be below the base, or the difference wraps around 65536. User id 1004 with
// base 1001 goes out as 00 03.
void per_write_integer16(RdpBytes& out, std::uint16_t value, std::uint16_t base) {
  append_u16_be(out, static_cast<std::uint16_t>(value - base));
}

bool per_read_integer16(const std::uint8_t* bytes, std::size_t length, std::size_t at,
                        std::uint16_t base, std::uint16_t& value) {
  if (at + 2 > length) return false;
  value = static_cast<std::uint16_t>(read_u16_be(bytes + at) + base);
  return true;
}

// Sets `value` only on success, but `at` has already moved past the first byte when the second one
// is missing, so a caller must not go on from `at` after false.
bool per_read_length(const std::uint8_t* bytes, std::size_t length, std::size_t& at,
                     std::size_t& value) {
  if (at >= length) return false;
  const std::uint8_t first = bytes[at++];
  if (!(first & 0x80)) {
    value = first;
    return true;
  }
  if (at >= length) return false;
  value = (static_cast<std::size_t>(first & 0x7F) << 8) | bytes[at++];
  return true;
}

void ber_write_octet_string(RdpBytes& out, const RdpBytes& bytes) {
  out.push_back(0x04);
  ber_write_length(out, bytes.size());
  append_bytes(out, bytes);
}

// ---- text ----

RdpBytes to_utf16le(const std::string& text) { return files::utf8_to_utf16le(text); }

// Later backslashes stay in the user name, and a leading one gives an empty domain. `account` must
// not be the same string as `domain`, which is overwritten before the user part is cut out.
void split_domain_user(const std::string& account, std::string& domain, std::string& user) {
  const std::size_t slash = account.find('\\');
  if (slash == std::string::npos) {
    user = account;
    return;
  }
  domain = account.substr(0, slash);
  user = account.substr(slash + 1);
}

// ---- connection sequence ----

bool build_x224_connection_request(std::uint32_t requested_protocols, const std::string& user,
                                   RdpBytes& out) {
  RdpBytes cookie;
  if (!user.empty()) {
    // The cookie is a text line ended by CR LF, so a line break inside the name would end it
    // early.
    if (user.find_first_of("\r\n") != std::string::npos) return false;
    const std::string text = "Cookie: mstshash=" + user + "\r\n";
    cookie.assign(text.begin(), text.end());
  }
  // The length indicator is one byte and counts itself out.
  const std::size_t indicator = 6 + cookie.size() + 8;
  // The indicator is 14 plus the cookie, and the cookie is 19 bytes plus the name, so names of up
  // to 221 bytes fit. `out` is untouched on both failure paths.
  if (indicator > 0xFE) return false;
  out = {3, 0};
  // Adds the 4 TPKT bytes and the indicator byte itself. The name "ann" gives an indicator of 36
  // and a packet of 41 bytes.
  append_u16_be(out, static_cast<std::uint16_t>(indicator + 5));
  out.push_back(static_cast<std::uint8_t>(indicator));
  out.push_back(0xE0);
  append_zeros(out, 5);
  append_bytes(out, cookie);
  // The 8-byte negotiation request: type 1, no flags, its own length, then the protocol bits.
  out.push_back(1);
  out.push_back(0);
  append_u16_le(out, 8);
  append_u32_le(out, requested_protocols);
  return true;
}

// `valid` means that a Connection Confirm arrived, not that negotiation succeeded: a refusal sets
// both `valid` and `failed`, so callers need to look at both.
RdpNegotiationResult parse_x224_connection_confirm(const std::uint8_t* bytes, std::size_t length) {
  RdpNegotiationResult r;
  if (length < 6 || bytes[0] != 3) return r;
  const std::size_t tpkt = read_u16_be(bytes + 2);
  if (tpkt <= 10 || tpkt > length || bytes[5] != 0xD0) return r;
  r.valid = true;
  // The negotiation block starts at byte 11 and its value fills bytes 15 to 18, hence at least 19
  // bytes. A confirm without the block stays valid with selected_protocol 0, which is standard RDP
  // security.
  if (bytes[4] > 6 && tpkt > 18) {
    if (bytes[11] == 2) {
      r.selected_protocol = read_u32_le(bytes + 15);
    } else if (bytes[11] == 3) {
      r.failed = true;
      r.failure_code = read_u32_le(bytes + 15);
    }
  }
  return r;
}

std::string negotiation_failure_name(std::uint32_t code) {
  switch (code) {
    case 1: return "SSL_REQUIRED_BY_SERVER";
    case 2: return "SSL_NOT_ALLOWED_BY_SERVER";
    case 3: return "SSL_CERT_NOT_ON_SERVER";
    case 4: return "INCONSISTENT_FLAGS";
    case 5: return "HYBRID_REQUIRED_BY_SERVER";
    case 6: return "SSL_WITH_USER_AUTH_REQUIRED_BY_SERVER";
    default: return "unknown RDP negotiation failure (" + std::to_string(code) + ")";
  }
}

// The fields add up to the 216 bytes declared in the block header, so a field added or resized
// here needs that number changed too.
RdpBytes build_client_core_data(const RdpGccSettings& s, std::uint32_t selected_protocol) {
  RdpBytes out;
  append_u16_le(out, 0xC001);
  append_u16_le(out, 216);
  append_u32_le(out, 0x00080004);
  append_u16_le(out, s.width);
  append_u16_le(out, s.height);
  append_u16_le(out, 0xCA01);
  append_u16_le(out, 0xAA03);
  append_u32_le(out, s.keyboard_layout);
  append_u32_le(out, s.client_build);
  // The name field is fixed at 16 UTF-16 units. Each byte is widened to one unit and the last unit
  // stays zero as terminator, so a name is cut after 15 bytes. "korvel" leaves ten zero units.
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t c =
        i < 15 && i < s.client_name.size() ? static_cast<std::uint8_t>(s.client_name[i]) : 0;
    append_u16_le(out, c);
  }
  append_u32_le(out, 4);
  append_u32_le(out, 0);
  append_u32_le(out, 12);
  append_zeros(out, 64);
  append_u16_le(out, 0xCA01);
  append_u16_le(out, 1);
  append_u32_le(out, 0);
  append_u16_le(out, s.colour_depth);
  append_u16_le(out, 0x0007);
  append_u16_le(out, 0x0001);
  append_zeros(out, 64);
  out.push_back(0);
  out.push_back(0);
  append_u32_le(out, selected_protocol);
  return out;
}

RdpBytes build_client_security_data(const RdpGccSettings& s) {
  RdpBytes out;
  append_u16_le(out, 0xC002);
  append_u16_le(out, 12);
  append_u32_le(out, s.encryption_methods);
  append_u32_le(out, 0);
  return out;
}

// Each channel takes 12 bytes, 8 of name and 4 of options, after an 8-byte start. Two channels
// give a block length of 32. The server's channel ids are collected by parse_mcs_connect_response.
RdpBytes build_client_network_data(const std::vector<RdpRequestedChannel>& channels) {
  RdpBytes out;
  append_u16_le(out, 0xC003);
  append_u16_le(out, static_cast<std::uint16_t>(8 + 12 * channels.size()));
  append_u32_le(out, static_cast<std::uint32_t>(channels.size()));
  for (const auto& ch : channels) {
    std::uint8_t name[8] = {};
    // Copies at most 7 bytes into the zeroed buffer, so the eighth always terminates the name.
    std::memcpy(name, ch.name.data(), std::min<std::size_t>(ch.name.size(), 7));
    out.insert(out.end(), name, name + 8);
    append_u32_le(out, ch.options);
  }
  return out;
}

RdpBytes build_mcs_connect_initial(const RdpGccSettings& settings,
                                   const std::vector<RdpRequestedChannel>& channels,
                                   std::uint32_t selected_protocol) {
  RdpBytes user_data = build_client_core_data(settings, selected_protocol);
  append_bytes(user_data, build_client_security_data(settings));
  if (!channels.empty()) append_bytes(user_data, build_client_network_data(channels));

  RdpBytes gcc{0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01};
  // The 14 covers what follows up to the user data: 8 fixed bytes, the 4-byte key and a 2-byte
  // length. That length never shrinks to one byte, because the core and security blocks alone take
  // 228 bytes.
  per_write_length(gcc, user_data.size() + 14);
  for (std::uint8_t b : {0x00, 0x08, 0x00, 0x10, 0x00, 0x01, 0xC0, 0x00}) gcc.push_back(b);
  for (char c : std::string("Duca")) gcc.push_back(static_cast<std::uint8_t>(c));
  per_write_length(gcc, user_data.size());
  append_bytes(gcc, user_data);

  // Two one-byte domain selectors and a TRUE flag in BER, followed by the target, minimum and
  // maximum domain parameters, in that order.
  RdpBytes body{0x04, 0x01, 0x01, 0x04, 0x01, 0x01, 0x01, 0x01, 0xFF};
  ber_write_domain_parameters(body, {34, 2, 0, 1, 0, 1, 65535, 2});
  ber_write_domain_parameters(body, {1, 1, 1, 1, 0, 1, 1056, 2});
  ber_write_domain_parameters(body, {65535, 65535, 65535, 1, 0, 1, 65535, 2});
  ber_write_octet_string(body, gcc);

  RdpBytes mcs{0x7F, 0x65};
  ber_write_length(mcs, body.size());
  append_bytes(mcs, body);
  return wrap_x224_data(mcs);
}

bool parse_mcs_connect_response(const std::uint8_t* bytes, std::size_t length,
                                RdpConnectResponse& out) {
  out = RdpConnectResponse{};
  static const std::uint8_t kKey[4] = {'M', 'c', 'D', 'n'};
  const std::uint8_t* end = bytes + length;
  // Finds the server's user data by its key instead of walking the BER and PER layers around it.
  // Once the key is found the result is true, even if the blocks after it are cut short, and
  // fields that were not read keep their defaults, such as I/O channel 1003.
  const std::uint8_t* key = std::search(bytes, end, kKey, kKey + 4);
  if (key == end || key + 4 >= end) return false;
  out.found = true;
  std::size_t at = static_cast<std::size_t>(key - bytes) + 4;
  std::size_t total = 0;
  if (!per_read_length(bytes, length, at, total)) return true;
  // The declared size is capped at the bytes received, so a truncated response is read as far as
  // it goes.
  const std::size_t stop = std::min(length, at + total);
  while (at + 4 <= stop) {
    const std::uint16_t type = read_u16_le(bytes + at);
    const std::uint16_t block = read_u16_le(bytes + at + 2);
    // A block length counts its own 4-byte header. Smaller values are refused because a length of
    // 0 would keep the loop in place.
    if (block < 4 || at + block > stop) break;
    const std::uint8_t* body = bytes + at + 4;
    const std::size_t body_len = block - 4u;
    if (type == 0x0C03 && body_len >= 4) {
      out.io_channel_id = read_u16_le(body);
      const std::size_t count = read_u16_le(body + 2);
      // The declared count is followed only as far as the block reaches: with 8 body bytes at most
      // two ids are read, whatever the count says.
      for (std::size_t i = 0; i < count && 4 + 2 * i + 2 <= body_len; ++i)
        out.channel_ids.push_back(read_u16_le(body + 4 + 2 * i));
    } else if (type == 0x0C02 && body_len >= 8) {
      out.encryption_method = read_u32_le(body);
      out.encryption_level = read_u32_le(body + 4);
    }
    at += block;
  }
  return true;
}

RdpBytes build_erect_domain_request() { return wrap_x224_data({0x04, 0x01, 0x00, 0x01, 0x00}); }

RdpBytes build_attach_user_request() { return wrap_x224_data({0x28}); }

bool parse_attach_user_confirm(const std::uint8_t* bytes, std::size_t length,
                               std::uint16_t& user_channel_id) {
  // Byte 7 is the first after the TPKT and X.224 headers. Its upper six bits must be 11, Attach
  // User Confirm, and byte 8 is the result, where 0 means success. The user id follows in bytes 9
  // and 10.
  if (length <= 10 || (bytes[7] >> 2) != 11 || bytes[8] != 0) return false;
  return per_read_integer16(bytes, length, 9, kMcsUserIdBase, user_channel_id);
}

RdpBytes build_channel_join_request(std::uint16_t user_channel_id, std::uint16_t channel_id) {
  RdpBytes mcs{0x38};
  per_write_integer16(mcs, user_channel_id, kMcsUserIdBase);
  append_u16_be(mcs, channel_id);
  return wrap_x224_data(mcs);
}

bool parse_channel_join_confirm(const std::uint8_t* bytes, std::size_t length,
                                std::uint16_t& channel_id) {
  // The initiator is at 9, the requested channel at 11 and the joined channel at 13, so 15 bytes
  // are needed. The joined id is returned without comparison to the requested one.
  if (length < 15 || (bytes[7] >> 2) != 15 || bytes[8] != 0) return false;
  channel_id = read_u16_be(bytes + 13);
  return true;
}

bool parse_mcs_send_data_indication(const std::uint8_t* bytes, std::size_t length,
                                    std::uint16_t& channel_id, std::size_t& payload_offset,
                                    std::size_t& payload_length) {
  if (length <= 7 || (bytes[7] >> 2) != 26) return false;
  std::uint16_t initiator = 0;
  // The initiator value is dropped; the read serves as a bounds check. The channel id follows at
  // 10, and byte 12, priority and segmentation, is skipped.
  if (!per_read_integer16(bytes, length, 8, kMcsUserIdBase, initiator)) return false;
  if (length < 12) return false;
  channel_id = read_u16_be(bytes + 10);
  std::size_t at = 13;
  std::size_t n = 0;
  if (!per_read_length(bytes, length, at, n)) return false;
  // per_read_length leaves `at` no larger than `length`, so the subtraction cannot wrap.
  if (n > length - at) return false;
  payload_offset = at;
  payload_length = n;
  return true;
}

RdpBytes build_info_packet(const RdpClientInfo& info) {
  const RdpBytes fields[5] = {to_utf16le(info.domain), to_utf16le(info.user),
                              to_utf16le(info.password), to_utf16le(info.alternate_shell),
                              to_utf16le(info.working_dir)};
  RdpBytes out;
  append_u32_le(out, info.code_page);
  // The two values differ only in bit 0x08, which asks the server to log on with the given
  // credentials.
  append_u32_le(out, info.auto_logon ? 0x4102013Bu : 0x41020133u);
  // All five sizes come before the strings and leave out the two-byte terminator that
  // append_utf16z adds. "ann" is declared as 6 bytes and takes 8.
  for (const RdpBytes& f : fields) append_u16_le(out, static_cast<std::uint16_t>(f.size()));
  for (const RdpBytes& f : fields) append_utf16z(out, f);
  append_u16_le(out, 2);  // address family
  // Client address and client directory, both empty. Here the size does count the terminator,
  // unlike the five fields above, so an empty string has size 2.
  append_u16_le(out, 2);
  append_zeros(out, 2);
  append_u16_le(out, 2);
  append_zeros(out, 2);
  append_zeros(out, 172);  // time zone
  append_u32_le(out, 0);  // session id
  append_u32_le(out, info.performance_flags);
  append_u16_le(out, 0);  // no auto-reconnect cookie
  return out;
}

RdpBytes build_client_info_pdu(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                               const RdpClientInfo& info) {
  RdpBytes body;
  append_u16_le(body, 0x0040);  // information packet
  append_u16_le(body, 0);
  append_bytes(body, build_info_packet(info));
  return wrap_mcs_send_data(user_channel_id, io_channel_id, body);
}

RdpBytes build_synchronize_pdu(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                               std::uint32_t share_id) {
  RdpBytes body;
  append_u16_le(body, 1);
  append_u16_le(body, user_channel_id);
  return wrap_share_data_pdu(user_channel_id, io_channel_id, share_id, 31, body);
}

RdpBytes build_control_pdu(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                           std::uint32_t share_id, std::uint16_t action) {
  RdpBytes body;
  append_u16_le(body, action);
  append_u16_le(body, 0);
  append_u32_le(body, 0);
  return wrap_share_data_pdu(user_channel_id, io_channel_id, share_id, 20, body);
}

RdpBytes build_font_list_pdu(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                             std::uint32_t share_id) {
  RdpBytes body;
  append_u16_le(body, 0);
  append_u16_le(body, 0);
  // Flags 1 and 2 together mark this as both the first and the last font list, so no further one
  // follows.
  append_u16_le(body, 3);
  append_u16_le(body, 50);
  return wrap_share_data_pdu(user_channel_id, io_channel_id, share_id, 39, body);
}

// ---- licensing ----

bool is_license_request(const std::uint8_t* payload, std::size_t length) {
  // The 4-byte security header comes first, so byte 4 is the message type of the licensing
  // preamble. The length test runs before any byte is read.
  return length >= 8 && (read_u16_le(payload) & 0x0080) && payload[4] == 0x01;
}

RdpBytes build_license_new_request(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                                   const std::string& user) {
  // The size counts the closing NUL, but empty text has size 0 and no NUL. "ann" gives size 4.
  auto blob = [](RdpBytes& out, std::uint16_t type, const std::string& text) {
    append_u16_le(out, type);
    append_u16_le(out, static_cast<std::uint16_t>(text.empty() ? 0 : text.size() + 1));
    out.insert(out.end(), text.begin(), text.end());
    if (!text.empty()) out.push_back(0);
  };
  RdpBytes body;
  append_u32_le(body, 1);  // RSA key exchange
  append_u32_le(body, 0);  // platform id
  append_zeros(body, 32);  // client random
  blob(body, 0x0002, "");  // no encrypted premaster secret
  blob(body, 0x000F, user.substr(0, 64));
  blob(body, 0x0010, "korvel");
  RdpBytes pdu;
  append_u16_le(pdu, 0x0080);  // licensing packet
  append_u16_le(pdu, 0);
  pdu.push_back(0x13);  // New License Request
  pdu.push_back(0x03);  // preamble version 3
  // The message size includes the 4-byte preamble. With user "ann" the body is 63 bytes and the
  // size 67.
  append_u16_le(pdu, static_cast<std::uint16_t>(body.size() + 4));
  append_bytes(pdu, body);
  return wrap_mcs_send_data(user_channel_id, io_channel_id, pdu);
}

// ---- capabilities ----

bool parse_demand_active(const std::uint8_t* bytes, std::size_t length, RdpDemandActive& out) {
  // Offsets past byte 14 shift by the length of the source descriptor. `out` may be partly filled
  // when a later check fails, so use it only after true.
  if (length <= 5 || (bytes[2] & 0x0F) != 1) return false;
  const std::size_t total = read_u16_le(bytes);
  if (total > length || total <= 13) return false;
  out.source = read_u16_le(bytes + 4);
  out.share_id = read_u32_le(bytes + 6);
  const std::size_t source_len = read_u16_le(bytes + 10);
  if (total < source_len + 18) return false;
  const std::size_t combined = read_u16_le(bytes + 12);
  // The combined length covers the set count and its padding, 4 bytes, plus the sets. With a
  // 4-byte descriptor and a combined length of 12, the sets run from offset 22 to 30.
  if (combined <= 3 || source_len + combined + 14 > total) return false;
  const std::size_t end = source_len + combined + 14;
  out.count = read_u16_le(bytes + source_len + 14);
  out.sets.clear();
  if (out.count == 0) return true;
  std::size_t at = source_len + 18;
  while (at + 4 <= end) {
    RdpCapabilityRef ref;
    ref.type = read_u16_le(bytes + at);
    ref.length = read_u16_le(bytes + at + 2);
    ref.offset = at;
    // A set length includes its 4-byte header, so a smaller one is malformed and could stall the
    // walk.
    if (ref.length < 4 || at + ref.length > end) return false;
    out.sets.push_back(ref);
    // Ends at the declared count and ignores bytes left over. Running out of bytes before the
    // count is reached fails instead.
    if (out.sets.size() == out.count) return true;
    at += ref.length;
  }
  return false;
}

// The first set of a type wins if the server sent duplicates. The result holds an offset, not the
// data, so the Demand Active bytes must still be at hand to read the set.
std::optional<RdpCapabilityRef> find_capability_set(const RdpDemandActive& demand,
                                                    std::uint16_t type) {
  for (const auto& set : demand.sets)
    if (set.type == type) return set;
  return std::nullopt;
}

// Returns the 24 bytes after the set header; build_confirm_active_body adds the type and a length
// of 28.
RdpBytes build_bitmap_capability_set(const RdpConfirmActiveParams& p) {
  RdpBytes out;
  for (std::uint16_t v : {p.colour_depth, std::uint16_t{1}, std::uint16_t{1}, std::uint16_t{1},
                          p.width, p.height, std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{1}})
    append_u16_le(out, v);
  out.push_back(0);
  out.push_back(0);
  append_u16_le(out, 1);
  append_u16_le(out, 0);
  return out;
}

RdpBytes build_order_capability_set() {
  RdpBytes out;
  append_zeros(out, 16);
  append_u32_le(out, 0);
  append_u16_le(out, 1);
  append_u16_le(out, 20);
  append_u16_le(out, 0);
  append_u16_le(out, 1);
  append_u16_le(out, 0);
  append_u16_le(out, 0x002A);
  append_zeros(out, 32);  // no drawing order is supported
  append_u16_le(out, 0);
  append_u16_le(out, 0);
  append_u32_le(out, 0);
  append_u32_le(out, 230400);
  append_zeros(out, 8);
  return out;
}

// Collects the sets in a buffer of their own, since their combined length goes ahead of them.
// `add` prefixes each with its type and a length that includes the 4-byte header.
RdpBytes build_confirm_active_body(const RdpConfirmActiveParams& p) {
  RdpBytes sets;
  auto add = [&sets](std::uint16_t type, const RdpBytes& body) {
    append_u16_le(sets, type);
    append_u16_le(sets, static_cast<std::uint16_t>(body.size() + 4));
    append_bytes(sets, body);
  };
  auto u16s = [](std::initializer_list<std::uint16_t> values) {
    RdpBytes b;
    for (std::uint16_t v : values) append_u16_le(b, v);
    return b;
  };
  RdpBytes general = u16s({1, 3, 0x0200, 0, 0, 0x0405, 0, 0, 0});
  general.push_back(1);
  general.push_back(1);
  add(1, general);
  add(2, build_bitmap_capability_set(p));
  add(3, build_order_capability_set());
  RdpBytes cache = u16s({0x0002});
  cache.push_back(0);
  cache.push_back(3);
  for (std::uint32_t v : {120u, 120u, 336u, 0u, 0u}) append_u32_le(cache, v);
  append_zeros(cache, 12);
  add(19, cache);
  add(8, u16s({1, 20, 21}));
  RdpBytes input = u16s({0x0081, 0});
  for (std::uint32_t v : {p.keyboard_layout, p.keyboard_type, p.keyboard_subtype, p.function_keys})
    append_u32_le(input, v);
  append_zeros(input, 64);
  add(13, input);
  add(15, u16s({1, 0}));
  RdpBytes glyph = u16s({254, 4,  254, 4,   254, 8,   254, 8,    254, 16,  254, 32,
                         254, 64, 254, 128, 254, 256, 64,  2048, 256, 256, 0,   0});
  add(16, glyph);
  RdpBytes vchan;
  append_u32_le(vchan, 0);
  append_u32_le(vchan, 1600);
  add(20, vchan);
  add(12, u16s({1, 0}));
  add(9, u16s({0, 0}));
  add(14, u16s({1, 0}));
  add(5, u16s({0, 0, 2, 2}));
  add(10, u16s({6, 0}));
  add(7, RdpBytes(8, 0));

  RdpBytes body;
  append_u32_le(body, p.share_id);
  append_u16_le(body, 0x03EA);
  // Length of the source descriptor written below: "MSTSC" and its NUL.
  append_u16_le(body, 6);
  // Counts the set count and padding along with the sets, the same way parse_demand_active reads
  // it: 406 bytes of sets give 410.
  append_u16_le(body, static_cast<std::uint16_t>(4 + sets.size()));
  for (char c : std::string("MSTSC")) body.push_back(static_cast<std::uint8_t>(c));
  body.push_back(0);
  // Must equal the number of `add` calls above, so adding or removing a set means changing it.
  append_u16_le(body, 15);
  append_u16_le(body, 0);
  append_bytes(body, sets);
  return wrap_share_control(3, p.user_channel_id, body);
}

RdpBytes build_confirm_active(const RdpConfirmActiveParams& p) {
  return wrap_mcs_send_data(p.user_channel_id, p.io_channel_id, build_confirm_active_body(p));
}

// ---- input ----

RdpInputEvent make_mouse_event(int x, int y, int flags) {
  // Coordinates are clamped before narrowing, because a bare cast would wrap: 70000 would become
  // 4464 instead of 65535, and -5 would land at the far edge instead of 0.
  return {0x8001, static_cast<std::uint16_t>(flags),
          static_cast<std::uint16_t>(std::clamp(x, 0, 65535)),
          static_cast<std::uint16_t>(std::clamp(y, 0, 65535))};
}

RdpInputEvent make_scancode_event(int scancode, bool down, bool extended) {
  // A press has no flag of its own and 0x8000 marks the release. Releasing an extended key gives
  // 0x8100.
  std::uint16_t flags = down ? 0 : 0x8000;
  if (extended) flags |= 0x0100;
  return {0x0004, flags, static_cast<std::uint16_t>(scancode), 0};
}

// Each event takes 12 bytes after a 4-byte count and padding, in the order given. With the 18-byte
// share data header, the 15-bit MCS length allows at most 2728 events in one PDU.
RdpBytes build_input_pdu(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                         std::uint32_t share_id, const std::vector<RdpInputEvent>& events) {
  RdpBytes body;
  append_u16_le(body, static_cast<std::uint16_t>(events.size()));
  append_u16_le(body, 0);
  for (const auto& e : events) {
    // The event time is sent as 0.
    append_u32_le(body, 0);
    for (std::uint16_t v : {e.message_type, e.a, e.b, e.c}) append_u16_le(body, v);
  }
  return wrap_share_data_pdu(user_channel_id, io_channel_id, share_id, 28, body);
}

}  // namespace korvel::remote_desktop
