/*
 * Builds and takes apart the DER messages of the CredSSP exchange, and hashes the server key into
 * the value each side proves. Encoding runs from the inside out, because a DER length can only be
 * written once its content is finished. A reply takes the opposite path: read_der cuts one whole
 * SEQUENCE from the stream, then tsrequest_parse walks down through it with der_header and
 * der_child, each level bounded by the end of its parent. The functions share no state; the order
 * of the legs is kept by RdpClient::run_credssp.
 */
#include "remote_desktop/credssp.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "files/ntlm.h"
#include "remote_desktop/rdp_client.h"

namespace korvel::remote_desktop {

namespace {

// A DER tag and length at `at`; the content must lie within `end`.
bool der_header(const std::uint8_t* data, std::size_t end, std::size_t& at, std::uint8_t& tag,
                std::size_t& length) {
  // Testing end < 2 first keeps end - 2 from wrapping below zero; past this line both the tag and
  // the first length byte can be read.
  if (end < 2 || at > end - 2) return false;
  tag = data[at++];
  const std::uint8_t first = data[at++];
  if (first < 0x80) {
    length = first;
  } else {
    const std::size_t count = first & 0x7F;
    // A count of 0 (byte 0x80, the indefinite form) is not accepted, and more than 4 length bytes
    // are refused even if they are leading zeros.
    if (count < 1 || count > 4 || count > end - at) return false;
    length = 0;
    // Big-endian: 82 01 00 gives count 2 and length 256.
    for (std::size_t k = 0; k < count; ++k) length = (length << 8) | data[at++];
  }
  // Compared by subtraction because at + length could overflow where size_t has 32 bits; at never
  // exceeds end here.
  return length <= end - at;
}

// The content of an element of tag `want` at `at`, which must fill no more
// than `end`.
bool der_child(const std::uint8_t* data, std::size_t end, std::size_t at, std::uint8_t want,
               std::size_t& start, std::size_t& length) {
  std::uint8_t tag = 0;
  // `at` is this function's own copy, so the caller's position stays on the element while start
  // moves past the header. Bytes left between the child and `end` are not an error.
  if (!der_header(data, end, at, tag, length) || tag != want) return false;
  start = at;
  return true;
}

// An INTEGER of 1 to 4 bytes, or 5 with a leading zero, big-endian.
bool read_integer(const std::uint8_t* p, std::size_t n, std::uint32_t& value) {
  // The value is taken as unsigned: a single FF reads as 255, not -1. The fifth byte is allowed
  // only as the 00 that der_encode_integer puts before a set top bit.
  if (n < 1 || n > 5 || (n == 5 && p[0] != 0)) return false;
  value = 0;
  for (std::size_t k = 0; k < n; ++k) value = (value << 8) | p[k];
  return true;
}

// 0xA0 marks a constructed, context-specific tag, so field 3 becomes 0xA3. The number must stay
// below 31, where DER switches to longer tags.
CredSspBytes context(std::uint8_t number, const CredSspBytes& content) {
  return der_wrap(static_cast<std::uint8_t>(0xA0 | number), content);
}

CredSspBytes octet_string(const CredSspBytes& content) { return der_wrap(0x04, content); }

void append(CredSspBytes& out, const CredSspBytes& part) {
  out.insert(out.end(), part.begin(), part.end());
}

}  // namespace

void der_append_length(CredSspBytes& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  std::uint8_t bytes[sizeof(std::size_t)];
  std::size_t n = 0;
  // Collects the bytes lowest first and the loop below emits them reversed: 300 is 0x012C and
  // comes out as 82 01 2C. Zero never gets here, so n is at least 1.
  for (std::size_t v = length; v; v >>= 8) bytes[n++] = static_cast<std::uint8_t>(v);
  out.push_back(static_cast<std::uint8_t>(0x80 + n));
  while (n) out.push_back(bytes[--n]);
}

CredSspBytes der_encode_integer(std::uint32_t value) {
  CredSspBytes content;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<std::uint8_t>(value >> shift);
    // The last byte is kept even when zero, so 0 encodes as 02 01 00 and content[0] below always
    // exists.
    if (content.empty() && byte == 0 && shift > 0) continue;
    content.push_back(byte);
  }
  // 128 becomes 02 02 00 80; without the 00 a DER reader would take it for -128.
  if (content[0] & 0x80) content.insert(content.begin(), 0);
  return der_wrap(0x02, content);
}

CredSspBytes der_wrap(std::uint8_t tag, const CredSspBytes& content) {
  CredSspBytes out{tag};
  der_append_length(out, content.size());
  append(out, content);
  return out;
}

CredSspBytes tsrequest_encode(const TsRequest& request) {
  CredSspBytes body = context(0, der_encode_integer(static_cast<std::uint32_t>(request.version)));
  if (!request.nego_token.empty())
    append(
        body,
        context(1, der_wrap(0x30, der_wrap(0x30, context(0, octet_string(request.nego_token))))));
  if (!request.auth_info.empty()) append(body, context(2, octet_string(request.auth_info)));
  if (!request.pub_key_auth.empty()) append(body, context(3, octet_string(request.pub_key_auth)));
  // The cast keeps the bit pattern: -1 goes out as the five content bytes 00 FF FF FF FF, which
  // read_integer accepts and tsrequest_parse turns back into -1.
  if (request.error_code != 0)
    append(body, context(4, der_encode_integer(static_cast<std::uint32_t>(request.error_code))));
  if (!request.client_nonce.empty()) append(body, context(5, octet_string(request.client_nonce)));
  return der_wrap(0x30, body);
}

// Clears `out` before anything else, so a reused TsRequest carries nothing over from the previous
// leg. After a false return it may be partly filled and must not be used.
bool tsrequest_parse(const std::uint8_t* data, std::size_t n, TsRequest& out) {
  out = TsRequest{};
  std::size_t at = 0, length = 0;
  std::uint8_t tag = 0;
  if (n < 2 || data[0] != 0x30 || !der_header(data, n, at, tag, length)) return false;
  // The walk stops at the SEQUENCE's own end; bytes after it up to n are ignored.
  const std::size_t end = at + length;
  bool version_seen = false;
  while (at < end) {
    std::size_t element = 0;
    if (!der_header(data, end, at, tag, element)) return false;
    const std::size_t element_end = at + element;
    std::size_t start = 0, size = 0;
    switch (tag) {
      case 0xA0: {
        std::uint32_t version = 0;
        if (!der_child(data, element_end, at, 0x02, start, size) ||
            !read_integer(data + start, size, version))
          return false;
        out.version = version > 0x7FFFFFFFu ? -1 : static_cast<std::int32_t>(version);
        version_seen = true;
        break;
      }
      case 0xA1: {
        // SEQUENCE OF SEQUENCE { [0] OCTET STRING }: only the first token.
        std::size_t s1 = 0, n1 = 0, s2 = 0, n2 = 0, s3 = 0, n3 = 0;
        // Each step is limited by the end of the level above (s1 + n1, then s2 + n2, then s3 +
        // n3), so an inner length cannot reach into a neighbouring field.
        if (!der_child(data, element_end, at, 0x30, s1, n1) ||
            !der_child(data, s1 + n1, s1, 0x30, s2, n2) ||
            !der_child(data, s2 + n2, s2, 0xA0, s3, n3) ||
            !der_child(data, s3 + n3, s3, 0x04, start, size))
          return false;
        out.nego_token.assign(data + start, data + start + size);
        break;
      }
      case 0xA2:
      case 0xA3:
      case 0xA5: {
        if (!der_child(data, element_end, at, 0x04, start, size)) return false;
        CredSspBytes& field =
            tag == 0xA2 ? out.auth_info : (tag == 0xA3 ? out.pub_key_auth : out.client_nonce);
        // assign replaces the content, so if a tag is repeated the last one counts.
        field.assign(data + start, data + start + size);
        break;
      }
      case 0xA4: {
        if (!der_child(data, element_end, at, 0x02, start, size)) return false;
        std::uint32_t code = 0;
        // read_integer refuses zero bytes, hence the separate case for an empty INTEGER. Codes
        // with the top bit set become negative here; run_credssp casts back to unsigned to print
        // them.
        if (size == 0) out.error_code = 0;
        else if (read_integer(data + start, size, code))
          out.error_code = static_cast<std::int32_t>(code);
        break;
      }
      default: break;
    }
    // Continues after the whole element, whatever the case consumed; this is also what skips
    // unknown tags.
    at = element_end;
  }
  return version_seen;
}

// The returned bytes hold the password in the clear: the caller has to seal them before sending,
// as run_credssp does, and wipe its copy.
CredSspBytes tscredentials_encode(const std::string& domain, const std::string& user,
                                  const std::string& password) {
  CredSspBytes creds = context(0, octet_string(files::utf8_to_utf16le(domain)));
  append(creds, context(1, octet_string(files::utf8_to_utf16le(user))));
  CredSspBytes secret = files::utf8_to_utf16le(password);
  append(creds, context(2, octet_string(secret)));
  std::fill(secret.begin(), secret.end(), 0);
  // The inner structure must be complete before it is wrapped again, since it travels as the plain
  // bytes of an OCTET STRING and not as a nested SEQUENCE.
  CredSspBytes password_creds = der_wrap(0x30, creds);
  std::fill(creds.begin(), creds.end(), 0);
  CredSspBytes body = context(0, der_encode_integer(1));  // password credentials
  append(body, context(1, octet_string(password_creds)));
  std::fill(password_creds.begin(), password_creds.end(), 0);
  CredSspBytes out = der_wrap(0x30, body);
  std::fill(body.begin(), body.end(), 0);
  return out;
}

std::array<std::uint8_t, 32> credssp_binding_hash(CredSspDirection direction,
                                                  const CredSspBytes& nonce,
                                                  const CredSspBytes& public_key) {
  // A different text per direction gives the two sides different hashes over the same nonce and
  // key, so the client's value sent back does not pass as the server's.
  const char* magic = direction == CredSspDirection::kClientToServer
                          ? "CredSSP Client-To-Server Binding Hash"
                          : "CredSSP Server-To-Client Binding Hash";
  CredSspBytes data(magic, magic + std::strlen(magic) + 1);  // with the zero byte
  append(data, nonce);
  append(data, public_key);
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Reads the header in small steps because the reader delivers exactly what is asked: asking for
// more could wait for bytes that never come or eat into the next message. The header takes at most
// 6 bytes: tag, first length byte and 4 more.
bool read_der(const CredSspReader& read, CredSspBytes& out) {
  out.clear();
  std::uint8_t header[6];
  if (!read(header, 1)) {
    rdp_debug("[credssp] read_der: 连接已关闭/无数据 (服务器可能拒绝并断开)\n");
    return false;
  }
  if (header[0] != 0x30) {
    rdp_debug("[credssp] read_der: 首字节非 SEQUENCE (0x%02x)\n", header[0]);
    return false;
  }
  if (!read(header + 1, 1)) return false;
  std::size_t used = 2, length = header[1];
  if (header[1] & 0x80) {
    const std::size_t count = header[1] & 0x7F;
    if (count < 1 || count > 4 || !read(header + 2, count)) return false;
    length = 0;
    for (std::size_t k = 0; k < count; ++k) length = (length << 8) | header[2 + k];
    used += count;
  }
  // Must come before resize, which would otherwise allocate whatever length the peer announced.
  if (length > kCredSspMaxMessage) return false;
  // The header stays in front of the content because tsrequest_parse expects to start at the tag.
  out.assign(header, header + used);
  out.resize(used + length);
  return length == 0 || read(out.data() + used, length);
}

void credssp_hex_dump(const char* label, const CredSspBytes& data, std::size_t max) {
  if (!rdp_debug_enabled()) return;
  std::string line =
      "[credssp] " + std::string(label) + " (" + std::to_string(data.size()) + " bytes):";
  // Room for a space, two hex digits and the terminating zero.
  char byte[4];
  for (std::size_t k = 0; k < data.size() && k < max; ++k) {
    std::snprintf(byte, sizeof byte, " %02x", data[k]);
    line += byte;
  }
  if (data.size() > max) line += " ...";
  rdp_debug("%s\n", line.c_str());
}

}  // namespace korvel::remote_desktop
