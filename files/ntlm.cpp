#include "files/ntlm.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "native/system_tools.h"

namespace korvel::files {

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;
const std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

void put_unit(Bytes& out, std::uint32_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit));
  out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One MD4 block (RFC 1320 section 3.4).
void md4_block(std::uint32_t state[4], const std::uint8_t* block) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = read_u32_le(block + 4 * i);
  const auto rotl = [](std::uint32_t v, int s) { return (v << s) | (v >> (32 - s)); };
  const auto f = [](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return (a & b) | (~a & c);
  };
  const auto g = [](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return (a & b) | (a & c) | (b & c);
  };
  const auto h = [](std::uint32_t a, std::uint32_t b, std::uint32_t c) { return a ^ b ^ c; };
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  static const int r1[4] = {3, 7, 11, 19};
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t t = rotl(a + f(b, c, d) + x[i], r1[i % 4]);
    a = d;
    d = c;
    c = b;
    b = t;
  }
  static const int r2[4] = {3, 5, 9, 13};
  for (int i = 0; i < 16; ++i) {
    const int k = (i % 4) * 4 + i / 4;  // 0, 4, 8, 12, 1, 5, ...
    const std::uint32_t t = rotl(a + g(b, c, d) + x[k] + 0x5A827999u, r2[i % 4]);
    a = d;
    d = c;
    c = b;
    b = t;
  }
  static const int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  static const int r3[4] = {3, 9, 11, 15};
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t t = rotl(a + h(b, c, d) + x[order3[i]] + 0x6ED9EBA1u, r3[i % 4]);
    a = d;
    d = c;
    c = b;
    b = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void put_field(Bytes& out, std::size_t length, std::uint32_t offset) {
  append_u16_le(out, static_cast<std::uint16_t>(length));
  append_u16_le(out, static_cast<std::uint16_t>(length));
  append_u32_le(out, offset);
}

}  // namespace

Bytes utf8_to_utf16le(const std::string& text) {
  const std::u16string units = native::utf8_to_utf16(text);
  Bytes out;
  out.reserve(units.size() * 2);
  for (const char16_t u : units) put_unit(out, u);
  return out;
}

std::string utf16le_to_utf8(const std::uint8_t* data, std::size_t n) {
  std::string out;
  const std::size_t units = n / 2;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t u = read_u16_le(data + 2 * i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const std::uint32_t low = read_u16_le(data + 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = kReplacement;
    append_utf8(out, u);
  }
  return out;
}

Digest16 hmac_md5(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* data,
                  std::size_t data_len) {
  Digest16 out{};
  unsigned int len = 0;
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_md5(), key_len ? key : &kEmpty, static_cast<int>(key_len), data_len ? data : &kEmpty,
       data_len, out.data(), &len);
  return out;
}

Digest16 md4_digest(const std::uint8_t* data, std::size_t n) {
  std::uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  std::size_t whole = n / 64 * 64;
  for (std::size_t off = 0; off < whole; off += 64) md4_block(state, data + off);
  // Padding: 0x80, zeros up to 56 mod 64, then the bit length (64-bit, LE).
  std::uint8_t tail[128] = {};
  const std::size_t rest = n - whole;
  if (rest) std::memcpy(tail, data + whole, rest);
  tail[rest] = 0x80;
  const std::size_t tail_len = rest < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  md4_block(state, tail);
  if (tail_len == 128) md4_block(state, tail + 64);
  Digest16 out{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (8 * j));
  return out;
}

Bytes ntlm_build_negotiate() {
  Bytes out(kSignature, kSignature + 8);
  append_u32_le(out, 1);
  append_u32_le(out, kNtlmNegotiateFlags);
  put_field(out, 0, 32);  // domain
  put_field(out, 0, 32);  // workstation
  return out;
}

NtlmChallenge ntlm_parse_challenge(const std::uint8_t* data, std::size_t n) {
  NtlmChallenge c;
  if (n < 48 || std::memcmp(data, kSignature, 8) != 0 || read_u32_le(data + 8) != 2) return c;
  c.negotiate_flags = read_u32_le(data + 20);
  std::memcpy(c.server_challenge.data(), data + 24, 8);
  const std::size_t length = read_u16_le(data + 40);
  const std::size_t offset = read_u32_le(data + 44);
  // Sizes are compared without adding, so a huge offset cannot wrap around.
  if (length != 0 && offset <= n && length <= n - offset)
    c.target_info.assign(data + offset, data + offset + length);
  c.ok = true;
  return c;
}

std::uint64_t ntlm_av_timestamp(const Bytes& target_info) {
  std::size_t p = 0;
  while (p + 4 <= target_info.size()) {
    const std::uint16_t id = read_u16_le(target_info.data() + p);
    const std::size_t len = read_u16_le(target_info.data() + p + 2);
    if (id == kMsvAvEol) break;
    if (len > target_info.size() - p - 4) break;
    if (id == kMsvAvTimestamp && len == 8) return read_u64_le(target_info.data() + p + 4);
    p += 4 + len;
  }
  return 0;
}

Digest16 ntlm_ntowfv2(const std::string& user, const std::string& domain,
                      const std::string& password) {
  const Bytes pw = utf8_to_utf16le(password);
  const Digest16 key = md4_digest(pw.data(), pw.size());
  std::string upper = user;
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  Bytes data = utf8_to_utf16le(upper);
  const Bytes dom = utf8_to_utf16le(domain);
  data.insert(data.end(), dom.begin(), dom.end());
  return hmac_md5(key.data(), key.size(), data.data(), data.size());
}

Bytes ntlm_v2_response(const Digest16& key, const std::array<std::uint8_t, 8>& server_challenge,
                       const std::array<std::uint8_t, 8>& client_challenge, std::uint64_t timestamp,
                       const Bytes& target_info) {
  Bytes blob = {1, 1, 0, 0, 0, 0, 0, 0};
  append_u64_le(blob, timestamp);
  blob.insert(blob.end(), client_challenge.begin(), client_challenge.end());
  append_u32_le(blob, 0);
  blob.insert(blob.end(), target_info.begin(), target_info.end());
  append_u32_le(blob, 0);

  Bytes signed_data(server_challenge.begin(), server_challenge.end());
  signed_data.insert(signed_data.end(), blob.begin(), blob.end());
  const Digest16 proof = hmac_md5(key.data(), key.size(), signed_data.data(), signed_data.size());
  Bytes out(proof.begin(), proof.end());
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

Bytes ntlm_build_authenticate(const std::string& user, const std::string& domain,
                              const Bytes& nt_response) {
  const Bytes dom = utf8_to_utf16le(domain);
  const Bytes usr = utf8_to_utf16le(user);
  const std::uint32_t nt_off = 88;
  const auto n = static_cast<std::uint32_t>(nt_response.size());
  const auto d = static_cast<std::uint32_t>(dom.size());
  const auto u = static_cast<std::uint32_t>(usr.size());
  Bytes out(kSignature, kSignature + 8);
  out.reserve(88 + n + d + u);
  append_u32_le(out, 3);
  put_field(out, 24, 64);  // LM response
  put_field(out, n, nt_off);
  put_field(out, d, nt_off + n);
  put_field(out, u, nt_off + n + d);
  put_field(out, 0, nt_off + n + d + u);  // workstation
  put_field(out, 0, nt_off + n + d + u);  // encrypted random session key
  append_u32_le(out, kNtlmNegotiateFlags);
  out.resize(out.size() + 24, 0);  // LM response: zeros
  out.insert(out.end(), nt_response.begin(), nt_response.end());
  out.insert(out.end(), dom.begin(), dom.end());
  out.insert(out.end(), usr.begin(), usr.end());
  return out;
}

}  // namespace korvel::files
