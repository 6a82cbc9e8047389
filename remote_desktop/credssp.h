#pragma once
// The messages of CredSSP (network-level authentication of RDP): the DER of
// TSRequest and TSCredentials, the public-key binding hashes, and reading one
// DER SEQUENCE from a stream. The exchange itself is RdpClient::run_credssp,
// which authenticates with the NTLM of files/ntlm.h. Free functions on bytes;
// no state, safe on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel::remote_desktop {

using CredSspBytes = std::vector<std::uint8_t>;

// The TSRequest fields the client uses; empty or 0 when absent.
struct TsRequest {
  std::int32_t version = 0;
  CredSspBytes nego_token;  // the first NegoData token (an NTLM message)
  CredSspBytes auth_info;
  CredSspBytes pub_key_auth;
  CredSspBytes client_nonce;
  std::int32_t error_code = 0;
};

// The version the client announces; servers below 5 are refused.
inline constexpr std::int32_t kCredSspVersion = 6;
// The largest SEQUENCE read_der accepts.
inline constexpr std::size_t kCredSspMaxMessage = 0x100000;

// One byte up to 127, else 0x80 + n and n big-endian bytes (n minimal).
void der_append_length(CredSspBytes& out, std::size_t length);
// INTEGER of the value's big-endian bytes without leading zeros (at least
// one), with a 0x00 in front when the top bit would read as a sign.
CredSspBytes der_encode_integer(std::uint32_t value);
// Tag, length, content.
CredSspBytes der_wrap(std::uint8_t tag, const CredSspBytes& content);

// SEQUENCE of [0] version, [1] the nego token, [2] auth info, [3] pubKeyAuth,
// [4] error code, [5] client nonce; empty fields and a zero code left out.
CredSspBytes tsrequest_encode(const TsRequest& request);
// False on any malformation (lengths outside their parent, a version that is
// not an INTEGER of up to 4 bytes or 5 with a leading zero, no version).
// A version that does not fit an int32 is stored as -1 (unsupported).
bool tsrequest_parse(const std::uint8_t* data, std::size_t n, TsRequest& out);

// TSCredentials holding TSPasswordCreds; the three texts as UTF-16LE.
CredSspBytes tscredentials_encode(const std::string& domain, const std::string& user,
                                  const std::string& password);

enum class CredSspDirection { kClientToServer, kServerToClient };
// SHA-256 of the direction's magic text with its zero byte, the 32-byte client
// nonce and the server public key.
std::array<std::uint8_t, 32> credssp_binding_hash(CredSspDirection direction,
                                                  const CredSspBytes& nonce,
                                                  const CredSspBytes& public_key);

// Reads exactly that many bytes or fails.
using CredSspReader = std::function<bool(std::uint8_t* buffer, std::size_t n)>;
// One SEQUENCE (tag, length and content) from the stream: false when the
// stream ends, the first byte is not 0x30, the long-form length has 0 or more
// than 4 bytes, or the content exceeds kCredSspMaxMessage.
bool read_der(const CredSspReader& read, CredSspBytes& out);

// "[credssp] LABEL (N bytes): xx xx ... " with at most `max` bytes, while RDP
// debugging is on.
void credssp_hex_dump(const char* label, const CredSspBytes& data, std::size_t max);

}  // namespace korvel::remote_desktop
