#pragma once
// NTLMv2 as the SMB2 session set-up uses it (and the remote desktop's CredSSP
// will): text conversion, MD4 and HMAC-MD5, the NTOWFv2 key, the NTLMv2
// response, the server's CHALLENGE message and the NEGOTIATE and AUTHENTICATE
// messages. Free functions on bytes; no state, no I/O, safe on any thread.
// Multi-byte integers in the messages are little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "files/le_bytes.h"

namespace korvel::files {

using Bytes = std::vector<std::uint8_t>;
using Digest16 = std::array<std::uint8_t, 16>;

// Negotiate flags of the messages below: 56- and 128-bit, extended session
// security, always sign, NTLM, request target, Unicode.
inline constexpr std::uint32_t kNtlmNegotiateFlags = 0xA0088205u;

// AV pair ids acted on.
inline constexpr std::uint16_t kMsvAvEol = 0;
inline constexpr std::uint16_t kMsvAvFlags = 6;
inline constexpr std::uint16_t kMsvAvTimestamp = 7;

// The parsed CHALLENGE message; all zero and `ok` false when refused.
struct NtlmChallenge {
  bool ok = false;
  std::array<std::uint8_t, 8> server_challenge{};
  Bytes target_info;  // the server's AV pairs as received; empty when absent
  std::uint32_t negotiate_flags = 0;
};

// UTF-16LE code units of a UTF-8 text, no terminator; characters above U+FFFF
// become surrogate pairs. Every byte that is not part of valid UTF-8 (stray
// continuation bytes, overlong forms, encoded surrogates, values above
// U+10FFFF, cut sequences) becomes U+FFFD.
Bytes utf8_to_utf16le(const std::string& text);

// UTF-8 of `n` bytes of UTF-16LE (an odd last byte is ignored); surrogate pairs
// are combined and a lone surrogate becomes U+FFFD.
std::string utf16le_to_utf8(const std::uint8_t* data, std::size_t n);

// HMAC-MD5 (RFC 2104) through OpenSSL.
Digest16 hmac_md5(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* data,
                  std::size_t data_len);

// MD4 (RFC 1320), our own implementation: OpenSSL 3 keeps MD4 in its legacy
// provider, which a system may not load.
Digest16 md4_digest(const std::uint8_t* data, std::size_t n);

// Same as append_u32_le; the name the RDP layout code uses.
inline void ntlm_append_u32_le(Bytes& out, std::uint32_t v) { append_u32_le(out, v); }

// The 32-byte NEGOTIATE message (type 1) with kNtlmNegotiateFlags and no
// domain or workstation.
Bytes ntlm_build_negotiate();

// Refuses (ok false) a message under 48 bytes, without the "NTLMSSP\0"
// signature, or of a type other than 2. Target info outside the message is
// taken as absent.
NtlmChallenge ntlm_parse_challenge(const std::uint8_t* data, std::size_t n);

// The MsvAvTimestamp value of an AV pair list, walked in order up to the
// end-of-list pair or a pair that runs past the end; 0 when absent.
std::uint64_t ntlm_av_timestamp(const Bytes& target_info);

// HMAC-MD5 keyed with MD4(UTF-16LE password) over UTF-16LE of the user name
// with ASCII letters upper-cased, followed by the domain as given.
Digest16 ntlm_ntowfv2(const std::string& user, const std::string& domain,
                      const std::string& password);

// NTProofStr (16 bytes) followed by the NTLMv2 client challenge blob holding
// the timestamp (100-ns units since 1601), the client challenge and
// `target_info`; 48 + target_info.size() bytes.
Bytes ntlm_v2_response(const Digest16& key, const std::array<std::uint8_t, 8>& server_challenge,
                       const std::array<std::uint8_t, 8>& client_challenge, std::uint64_t timestamp,
                       const Bytes& target_info);

// The AUTHENTICATE message (type 3): a 64-byte header without version field or
// MIC, a zero LM response of 24 bytes, `nt_response`, then domain and user in
// UTF-16LE; no workstation, no session key.
Bytes ntlm_build_authenticate(const std::string& user, const std::string& domain,
                              const Bytes& nt_response);

}  // namespace korvel::files
