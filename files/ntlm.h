#pragma once
// NTLMv2 as the SMB2 session set-up and the remote desktop's CredSSP use it:
// text conversion, MD4 and HMAC-MD5, the NTOWFv2 key, the NTLMv2 response, the
// server's CHALLENGE message and the NEGOTIATE and AUTHENTICATE messages; for
// CredSSP also the variant with version field, MIC and key exchange, and the
// session security (RC4 sealing and signing) of its payloads. Free functions
// on bytes, safe on any thread; an NtlmSealContext belongs to one thread.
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

// ---- CredSSP variant and session security ----

// NEGOTIATE flags of the CredSSP variant: the SMB2 set plus key exchange,
// version, seal and sign; AUTHENTICATE adds NEGOTIATE_TARGET_INFO.
inline constexpr std::uint32_t kCredSspNegotiateFlags = 0xE2088235u;
inline constexpr std::uint32_t kCredSspAuthenticateFlags = 0xE2888235u;

// What credssp_ntlm_authenticate hands back.
struct NtlmAuthResult {
  Bytes negotiate;
  Bytes authenticate;
  Digest16 exported_session_key{};
};

// The 40-byte NEGOTIATE message with kCredSspNegotiateFlags and the version
// field (6.1 build 7601, NTLM revision 15).
Bytes credssp_ntlm_negotiate();

// Parses the CHALLENGE, answers with NTLMv2 (random client challenge), a
// random exported session key sent RC4-encrypted under the session base key,
// and a MIC over the three messages. False only when the CHALLENGE does not
// parse. The user name is given without domain part.
bool credssp_ntlm_authenticate(const Bytes& negotiate, const Bytes& challenge,
                               const std::string& domain, const std::string& user,
                               const std::string& password, const std::string& workstation,
                               NtlmAuthResult& out);

// The same with the two random values given (known-answer tests).
bool credssp_ntlm_authenticate_with(const Bytes& negotiate, const Bytes& challenge,
                                    const std::string& domain, const std::string& user,
                                    const std::string& password, const std::string& workstation,
                                    const std::array<std::uint8_t, 8>& client_challenge,
                                    const Digest16& exported_session_key, NtlmAuthResult& out);

// The server's AV pairs as they go into the NTLMv2 blob: copied up to the
// end-of-list pair or the last complete pair, MsvAvFlags with the MIC bit
// (0x2) set or added, then MsvAvEOL. `timestamp` gets the MsvAvTimestamp
// value, 0 without one.
Bytes ntlm_rewrite_target_info(const Bytes& target_info, std::uint64_t& timestamp);

// HMAC-MD5 of the NTOWFv2 key over the NTProofStr (the first 16 bytes of the
// NT response, which must hold them).
Digest16 ntlm_session_base_key(const Digest16& key, const Bytes& nt_response);

// 16 bytes RC4-encrypted with a fresh key schedule.
Digest16 rc4_encrypt_key(const Digest16& key, const Digest16& data);

// HMAC-MD5 keyed with the exported session key over NEGOTIATE, CHALLENGE and
// AUTHENTICATE (the latter with a zero MIC field).
Digest16 ntlm_mic(const Digest16& exported_session_key, const Bytes& negotiate,
                  const Bytes& challenge, const Bytes& authenticate);

// MD5 of the key, the magic text and a zero byte.
Digest16 ntlm_derive_key(const Digest16& key, const char* magic);
inline constexpr const char* kClientSealMagic =
    "session key to client-to-server sealing key magic constant";
inline constexpr const char* kClientSignMagic =
    "session key to client-to-server signing key magic constant";
inline constexpr const char* kServerSealMagic =
    "session key to server-to-client sealing key magic constant";
inline constexpr const char* kServerSignMagic =
    "session key to server-to-client signing key magic constant";

// HMAC-MD5 of the signing key over the little-endian sequence number and the
// message.
Digest16 ntlm_mac(const Digest16& signing_key, std::uint32_t sequence, const std::uint8_t* message,
                  std::size_t n);

// One direction of NTLM session security: an RC4 state that runs on from
// message to message, and the signing key. Our own RC4: OpenSSL 3 keeps it in
// the legacy provider.
struct NtlmSealContext {
  std::array<std::uint8_t, 256> s{};
  std::uint8_t i = 0, j = 0;
  Digest16 signing_key{};

  // RC4 of `n` bytes with the running state; `in` and `out` may be the same.
  void crypt(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
  // Signature (version 1, encrypted checksum, sequence) then the encrypted
  // message.
  Bytes seal(const Bytes& message, std::uint32_t sequence);
  // The decrypted message (empty under 16 bytes); `verified` only when
  // version, checksum and sequence number match.
  Bytes unseal(const std::uint8_t* sealed, std::size_t n, std::uint32_t sequence, bool& verified);
};

// The RC4 key schedule over `n` key bytes (1 to 256), taken cyclically.
void rc4_init(NtlmSealContext& context, const std::uint8_t* key, std::size_t n);

// Keeps the signing key and runs the RC4 key schedule with the sealing key.
void ntlm_seal_context_init(NtlmSealContext& context, const Digest16& signing_key,
                            const Digest16& sealing_key);

}  // namespace korvel::files
