// libFuzzer target for what a CredSSP server sends: the first byte picks
// TSRequest parsing, reading DER SEQUENCEs from a byte stream, the NTLM
// CHALLENGE with the target-info rewrite, or unsealing with NTLM session
// security; the rest is the server's bytes.

#include <cstddef>
#include <cstdint>

#include "files/ntlm.h"
#include "remote_desktop/credssp.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace korvel::remote_desktop;
  using namespace korvel::files;
  const std::uint8_t* body = data + 1;
  const std::size_t length = size - 1;
  switch (data[0] % 4) {
    case 0: {
      TsRequest r;
      if (tsrequest_parse(body, length, r)) {
        // What parsed encodes and parses back the same.
        TsRequest again;
        const CredSspBytes encoded = tsrequest_encode(r);
        check(tsrequest_parse(encoded.data(), encoded.size(), again));
        check(again.version == r.version && again.nego_token == r.nego_token &&
              again.pub_key_auth == r.pub_key_auth && again.auth_info == r.auth_info &&
              again.client_nonce == r.client_nonce && again.error_code == r.error_code);
      }
      break;
    }
    case 1: {
      std::size_t at = 0;
      const CredSspReader read = [&](std::uint8_t* out, std::size_t n) {
        if (n > length - at) return false;
        for (std::size_t k = 0; k < n; ++k) out[k] = body[at + k];
        at += n;
        return true;
      };
      CredSspBytes message;
      while (read_der(read, message)) {
        check(message.size() <= kCredSspMaxMessage + 6 && message[0] == 0x30);
        TsRequest r;
        tsrequest_parse(message.data(), message.size(), r);
      }
      break;
    }
    case 2: {
      const NtlmChallenge c = ntlm_parse_challenge(body, length);
      if (!c.ok) break;
      std::uint64_t timestamp = 0;
      const Bytes rewritten = ntlm_rewrite_target_info(c.target_info, timestamp);
      check(rewritten.size() >= 12 && rewritten.size() <= c.target_info.size() + 12);
      // The rewrite of a rewrite changes nothing.
      std::uint64_t again = 0;
      check(ntlm_rewrite_target_info(rewritten, again) == rewritten && again == timestamp);
      NtlmAuthResult auth;
      const Bytes challenge(body, body + length);
      check(credssp_ntlm_authenticate(credssp_ntlm_negotiate(), challenge, "D", "u", "p", "KORVEL",
                                      auth));
      break;
    }
    default: {
      Digest16 sign{}, seal{};
      sign.fill(0x11);
      seal.fill(0x22);
      NtlmSealContext context;
      ntlm_seal_context_init(context, sign, seal);
      bool verified = false;
      const Bytes plain = context.unseal(body, length, 0, verified);
      check(plain.size() == (length < 16 ? 0 : length - 16));
      break;
    }
  }
  return 0;
}
