/*
 * Builds and reads the NTLM messages of a client login and protects the messages that follow it. A
 * login takes the server's challenge, derives a key from the password and answers with an NTLMv2
 * response; the CredSSP variant adds an encrypted session key and a MIC over the three messages.
 * NtlmSealContext then signs and encrypts traffic with an RC4 stream whose state carries over from
 * call to call. MD4 is implemented here, while HMAC, MD5 and random bytes come from OpenSSL.
 */
#include "files/ntlm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "native/system_tools.h"

namespace korvel::files {

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;
const std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// VERSION of the CredSSP variant: Windows 6.1 build 7601, NTLM revision 15.
const std::uint8_t kVersion[8] = {6, 1, 0xB1, 0x1D, 0, 0, 0, 0x0F};
// Signature, type, six field descriptors, flags and version come before the MIC: 8 + 4 + 6 * 8 + 4
// + 8 = 72.
constexpr std::size_t kMicOffset = 72;
constexpr std::uint32_t kAvFlagMic = 0x00000002;

void put_unit(Bytes& out, std::uint32_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit));
  out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// cp has to be a code point up to 0x10FFFF outside the surrogates, which the caller replaces
// beforehand. U+20AC takes the three-byte branch and gives E2 82 AC.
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
  // Working copies: the old state is needed again at the end, where it is added to the result so
  // that the blocks chain.
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  static const int r1[4] = {3, 7, 11, 19};
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t t = rotl(a + f(b, c, d) + x[i], r1[i % 4]);
    // The registers move round by one place, so one formula serves all 16 steps of a round. The
    // assignments have to run in this order, or a value would be overwritten before it is passed
    // on.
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

// Writes one 8-byte descriptor: length, allocated length and offset from the start of the message.
// The two lengths are equal here and have 16 bits, so a part has to stay below 65536 bytes.
void put_field(Bytes& out, std::size_t length, std::uint32_t offset) {
  append_u16_le(out, static_cast<std::uint16_t>(length));
  append_u16_le(out, static_cast<std::uint16_t>(length));
  append_u32_le(out, offset);
}

// The AUTHENTICATE message: a 64-byte header, or 88 bytes with the version
// field and a zero MIC when `version` is given; then the zero LM response and
// the payload fields in their order.
Bytes write_authenticate(std::uint32_t flags, const std::uint8_t* version, const Bytes& nt,
                         const Bytes& domain, const Bytes& user, const Bytes& workstation,
                         const Bytes& session_key) {
  const std::uint32_t header = version ? 88 : 64;
  // The offsets add up part by part. Without a version, an NT response of 100 bytes, a domain of 6
  // and a user of 8 give: LM at 64, NT at 88, domain at 188, user at 194, and the empty
  // workstation and session key at 202.
  const std::uint32_t nt_off = header + 24;
  const auto n = static_cast<std::uint32_t>(nt.size());
  const auto d = static_cast<std::uint32_t>(domain.size());
  const auto u = static_cast<std::uint32_t>(user.size());
  const auto w = static_cast<std::uint32_t>(workstation.size());
  Bytes out(kSignature, kSignature + 8);
  out.reserve(nt_off + n + d + u + w + session_key.size());
  append_u32_le(out, 3);
  put_field(out, 24, header);  // LM response
  put_field(out, n, nt_off);
  put_field(out, d, nt_off + n);
  put_field(out, u, nt_off + n + d);
  put_field(out, w, nt_off + n + d + u);
  put_field(out, session_key.size(), nt_off + n + d + u + w);
  append_u32_le(out, flags);
  if (version) {
    out.insert(out.end(), version, version + 8);
    out.resize(out.size() + 16, 0);  // MIC, filled in by the caller
  }
  out.resize(out.size() + 24, 0);  // LM response: zeros
  // The parts have to follow in the order of the offsets computed above, or the descriptors would
  // point at the wrong bytes.
  for (const Bytes* part : {&nt, &domain, &user, &workstation, &session_key})
    out.insert(out.end(), part->begin(), part->end());
  return out;
}

// Calls `visit(id, value, length)` for each AV pair up to MsvAvEOL or a pair
// that runs past the end, while it returns true.
template <typename Visit>
void walk_av_pairs(const Bytes& list, Visit visit) {
  std::size_t p = 0;
  while (p + 4 <= list.size()) {
    const std::uint16_t id = read_u16_le(list.data() + p);
    const std::size_t len = read_u16_le(list.data() + p + 2);
    // The loop condition guarantees four bytes at p, so the subtraction cannot wrap. With 20 bytes
    // in the list and p at 12, a value may take up to 4 bytes.
    if (id == kMsvAvEol || len > list.size() - p - 4) return;
    if (!visit(id, list.data() + p + 4, len)) return;
    p += 4 + len;
  }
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
  // An odd last byte is left out.
  const std::size_t units = n / 2;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t u = read_u16_le(data + 2 * i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const std::uint32_t low = read_u16_le(data + 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i skips
        // the second half.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate that gets here has no partner. The unit after it is not skipped and is decoded
    // by itself.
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
  // An empty vector may give a null pointer, so a dummy byte is pointed at instead; the length
  // stays 0 and the byte does not enter the digest.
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
  // The 0x80 byte and the length need 9 bytes: 55 left-over bytes just fill one block with them,
  // while 56 call for a second one.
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
  // The header is 8 + 4 + 4 + 8 + 8 = 32 bytes long, and both empty fields point at its end.
  put_field(out, 0, 32);  // domain
  put_field(out, 0, 32);  // workstation
  return out;
}

NtlmChallenge ntlm_parse_challenge(const std::uint8_t* data, std::size_t n) {
  NtlmChallenge c;
  // 48 bytes cover the fixed fields read below, the last being the target info offset at 44 to 47.
  // A short message, a wrong signature or another type returns before ok is set.
  if (n < 48 || std::memcmp(data, kSignature, 8) != 0 || read_u32_le(data + 8) != 2) return c;
  c.negotiate_flags = read_u32_le(data + 20);
  std::memcpy(c.server_challenge.data(), data + 24, 8);
  const std::size_t length = read_u16_le(data + 40);
  const std::size_t offset = read_u32_le(data + 44);
  // Sizes are compared without adding, so a huge offset cannot wrap around.
  if (length != 0 && offset <= n && length <= n - offset)
    c.target_info.assign(data + offset, data + offset + length);
  // Target info that is absent or out of bounds does not fail the parse; it is just not copied.
  c.ok = true;
  return c;
}

std::uint64_t ntlm_av_timestamp(const Bytes& target_info) {
  std::uint64_t timestamp = 0;
  // Returning true goes on to the next pair, so a timestamp of another length is passed over;
  // false ends the walk at the first good one. Without one the result is 0.
  walk_av_pairs(target_info, [&](std::uint16_t id, const std::uint8_t* value, std::size_t len) {
    if (id != kMsvAvTimestamp || len != 8) return true;
    timestamp = read_u64_le(value);
    return false;
  });
  return timestamp;
}

Digest16 ntlm_ntowfv2(const std::string& user, const std::string& domain,
                      const std::string& password) {
  const Bytes pw = utf8_to_utf16le(password);
  // The MD4 of the UTF-16 password becomes the key of an HMAC-MD5 over the user name, with a to z
  // upper-cased, followed directly by the domain as given. The upper-casing is for this hash
  // alone: the AUTHENTICATE message carries the user name unchanged.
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

  // The server challenge is signed but not sent back, since the server knows it. The server checks
  // the proof against the blob it receives, so the signed blob and the sent one have to be the
  // same bytes.
  Bytes signed_data(server_challenge.begin(), server_challenge.end());
  signed_data.insert(signed_data.end(), blob.begin(), blob.end());
  const Digest16 proof = hmac_md5(key.data(), key.size(), signed_data.data(), signed_data.size());
  // The 16-byte proof comes first, then the blob of 28 bytes, the target info and 4 zero bytes:
  // 100 bytes of target info make a response of 148.
  Bytes out(proof.size() + blob.size());
  std::copy(proof.begin(), proof.end(), out.begin());
  std::copy(blob.begin(), blob.end(), out.begin() + static_cast<std::ptrdiff_t>(proof.size()));
  return out;
}

Bytes ntlm_build_authenticate(const std::string& user, const std::string& domain,
                              const Bytes& nt_response) {
  // No version is passed, so this message has the 64-byte header without a MIC, and its
  // workstation and session key are empty.
  return write_authenticate(kNtlmNegotiateFlags, nullptr, nt_response, utf8_to_utf16le(domain),
                            utf8_to_utf16le(user), {}, {});
}

// ---- CredSSP variant and session security ----

Bytes credssp_ntlm_negotiate() {
  Bytes out(kSignature, kSignature + 8);
  append_u32_le(out, 1);
  append_u32_le(out, kCredSspNegotiateFlags);
  // The 8 version bytes after the two descriptors make this header 40 bytes long, so the empty
  // fields point there.
  put_field(out, 0, 40);  // domain
  put_field(out, 0, 40);  // workstation
  out.insert(out.end(), kVersion, kVersion + 8);
  return out;
}

// Copies the server's pairs and announces a MIC among them, by setting the bit in a flags pair
// that is there or by adding such a pair. The walk stops before the end marker, so a new one is
// written last. timestamp gets the server's time, or 0 when the list has none.
Bytes ntlm_rewrite_target_info(const Bytes& target_info, std::uint64_t& timestamp) {
  timestamp = 0;
  Bytes out;
  // At most 12 bytes are added: a flags pair of 8 and an end marker of 4.
  out.reserve(target_info.size() + 12);
  bool flags_seen = false;
  walk_av_pairs(target_info, [&](std::uint16_t id, const std::uint8_t* value, std::size_t len) {
    const std::size_t at = out.size();
    append_u16_le(out, id);
    append_u16_le(out, static_cast<std::uint16_t>(len));
    out.insert(out.end(), value, value + len);
    if (id == kMsvAvTimestamp && len == 8) timestamp = read_u64_le(value);
    if (id == kMsvAvFlags && len == 4) {
      const std::uint32_t flags = read_u32_le(value) | kAvFlagMic;
      // Cuts off the value just copied but keeps its id and length, so the merged flags take its
      // place and the server's other bits survive.
      out.resize(at + 4);
      append_u32_le(out, flags);
      flags_seen = true;
    }
    return true;
  });
  if (!flags_seen) {
    append_u16_le(out, kMsvAvFlags);
    append_u16_le(out, 4);
    append_u32_le(out, kAvFlagMic);
  }
  append_u32_le(out, 0);  // MsvAvEOL
  return out;
}

Digest16 ntlm_session_base_key(const Digest16& key, const Bytes& nt_response) {
  // The first 16 bytes of the response are the proof made by ntlm_v2_response(); the blob after it
  // plays no part here.
  return hmac_md5(key.data(), key.size(), nt_response.data(),
                  std::min<std::size_t>(16, nt_response.size()));
}

// Runs RC4 from a fresh state. As RC4 is a plain XOR with a key stream, the same call with the
// same key turns the result back into the data.
Digest16 rc4_encrypt_key(const Digest16& key, const Digest16& data) {
  NtlmSealContext rc4;
  rc4_init(rc4, key.data(), key.size());
  Digest16 out{};
  rc4.crypt(data.data(), data.size(), out.data());
  // The state is derived from the key, so it is wiped before the stack is used again.
  OPENSSL_cleanse(&rc4, sizeof rc4);
  return out;
}

// The MIC field inside authenticate has to be zero when this is called, as the receiver computes
// the value with that field cleared.
Digest16 ntlm_mic(const Digest16& exported_session_key, const Bytes& negotiate,
                  const Bytes& challenge, const Bytes& authenticate) {
  Bytes data = negotiate;
  data.insert(data.end(), challenge.begin(), challenge.end());
  data.insert(data.end(), authenticate.begin(), authenticate.end());
  return hmac_md5(exported_session_key.data(), exported_session_key.size(), data.data(),
                  data.size());
}

// MD5 over the key and the magic text: different texts give separate keys from one session key.
Digest16 ntlm_derive_key(const Digest16& key, const char* magic) {
  Bytes data(key.begin(), key.end());
  data.insert(data.end(), magic, magic + std::strlen(magic) + 1);  // with the zero byte
  Digest16 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

Digest16 ntlm_mac(const Digest16& signing_key, std::uint32_t sequence, const std::uint8_t* message,
                  std::size_t n) {
  Bytes data;
  data.reserve(4 + n);
  // The sequence number goes into the MAC, so a message that is repeated or moved to another
  // position does not verify.
  append_u32_le(data, sequence);
  if (n) data.insert(data.end(), message, message + n);
  return hmac_md5(signing_key.data(), signing_key.size(), data.data(), data.size());
}

void rc4_init(NtlmSealContext& context, const std::uint8_t* key, std::size_t n) {
  for (int k = 0; k < 256; ++k) context.s[k] = static_cast<std::uint8_t>(k);
  std::uint8_t j = 0;
  for (std::size_t k = 0; k < 256; ++k) {
    // A short key is repeated over the 256 steps, so n must not be 0. j wraps at 256 through its
    // type.
    j = static_cast<std::uint8_t>(j + context.s[k] + key[k % n]);
    std::swap(context.s[k], context.s[j]);
  }
  context.i = context.j = 0;
}

// Puts the RC4 stream at its beginning. Doing this in the middle of a session would lose step with
// the peer.
void ntlm_seal_context_init(NtlmSealContext& context, const Digest16& signing_key,
                            const Digest16& sealing_key) {
  context.signing_key = signing_key;
  rc4_init(context, sealing_key.data(), sealing_key.size());
}

// Encrypts and decrypts alike, continuing the key stream where the last call ended. in and out may
// be the same buffer, as a byte is read before its place is written.
void NtlmSealContext::crypt(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  for (std::size_t k = 0; k < n; ++k) {
    i = static_cast<std::uint8_t>(i + 1);
    j = static_cast<std::uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    out[k] = in[k] ^ s[static_cast<std::uint8_t>(s[i] + s[j])];
  }
}

Bytes NtlmSealContext::seal(const Bytes& message, std::uint32_t sequence) {
  const Digest16 mac = ntlm_mac(signing_key, sequence, message.data(), message.size());
  Bytes out(16 + message.size());
  // The message has to take its part of the key stream before the checksum does, as unseal() reads
  // them in that order. A message of 5 bytes gives 21 bytes of output and moves the stream on by
  // 13.
  crypt(message.data(), message.size(), out.data() + 16);
  out[0] = 1;  // signature version; bytes 1 to 3 stay zero
  crypt(mac.data(), 8, out.data() + 4);
  for (int k = 0; k < 4; ++k) out[12 + k] = static_cast<std::uint8_t>(sequence >> (8 * k));
  return out;
}

Bytes NtlmSealContext::unseal(const std::uint8_t* sealed, std::size_t n, std::uint32_t sequence,
                              bool& verified) {
  verified = false;
  // Too short for a signature: this returns before the key stream moves.
  if (n < 16) return {};
  Bytes plain(n - 16);
  // The MAC covers the plain text, so decryption comes first. The stream moves on by the message
  // and 8 checksum bytes whether or not the check succeeds.
  crypt(sealed + 16, plain.size(), plain.data());
  const Digest16 mac = ntlm_mac(signing_key, sequence, plain.data(), plain.size());
  std::uint8_t expected[8];
  crypt(mac.data(), 8, expected);
  verified = read_u32_le(sealed) == 1 && std::memcmp(sealed + 4, expected, 8) == 0 &&
             read_u32_le(sealed + 12) == sequence;
  // The text is returned even when the check failed, so the caller has to look at verified before
  // using it.
  return plain;
}

bool credssp_ntlm_authenticate(const Bytes& negotiate, const Bytes& challenge,
                               const std::string& domain, const std::string& user,
                               const std::string& password, const std::string& workstation,
                               NtlmAuthResult& out) {
  std::array<std::uint8_t, 8> client_challenge{};
  Digest16 exported{};
  // Both values have to be new for each login; when the random generator fails, no message is
  // built.
  if (RAND_bytes(client_challenge.data(), static_cast<int>(client_challenge.size())) != 1 ||
      RAND_bytes(exported.data(), static_cast<int>(exported.size())) != 1)
    return false;
  const bool ok = credssp_ntlm_authenticate_with(negotiate, challenge, domain, user, password,
                                                 workstation, client_challenge, exported, out);
  // Wipes the local copy; on success the caller's copy is in out.
  OPENSSL_cleanse(exported.data(), exported.size());
  return ok;
}

bool credssp_ntlm_authenticate_with(const Bytes& negotiate, const Bytes& challenge,
                                    const std::string& domain, const std::string& user,
                                    const std::string& password, const std::string& workstation,
                                    const std::array<std::uint8_t, 8>& client_challenge,
                                    const Digest16& exported_session_key, NtlmAuthResult& out) {
  const NtlmChallenge parsed = ntlm_parse_challenge(challenge.data(), challenge.size());
  // Returns before out is touched, so a bad challenge leaves it as it was.
  if (!parsed.ok) return false;
  std::uint64_t timestamp = 0;
  const Bytes target_info = ntlm_rewrite_target_info(parsed.target_info, timestamp);
  Digest16 key = ntlm_ntowfv2(user, domain, password);
  // The response signs the rewritten target info, not the server's list, so the announcement of
  // the MIC is covered by the proof.
  const Bytes nt_response =
      ntlm_v2_response(key, parsed.server_challenge, client_challenge, timestamp, target_info);
  Digest16 base_key = ntlm_session_base_key(key, nt_response);
  // The session key travels encrypted under the base key, which the server can derive from the
  // same response and the account's hash.
  const Digest16 encrypted_key = rc4_encrypt_key(base_key, exported_session_key);
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(base_key.data(), base_key.size());
  out.negotiate = negotiate;
  out.authenticate =
      write_authenticate(kCredSspAuthenticateFlags, kVersion, nt_response, utf8_to_utf16le(domain),
                         utf8_to_utf16le(user), utf8_to_utf16le(workstation),
                         Bytes(encrypted_key.begin(), encrypted_key.end()));
  // Has to come last: the MIC covers the finished message with its MIC field still zero and is
  // then copied into that field. Passing kVersion above is what makes room for it at bytes 72 to
  // 87.
  const Digest16 mic = ntlm_mic(exported_session_key, negotiate, challenge, out.authenticate);
  std::copy(mic.begin(), mic.end(), out.authenticate.begin() + kMicOffset);
  out.exported_session_key = exported_session_key;
  return true;
}

}  // namespace korvel::files
