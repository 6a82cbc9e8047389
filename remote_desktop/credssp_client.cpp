// RdpClient::run_credssp: the client side of CredSSP over the TLS stream that
// the connection sequence has just set up and whose certificate it checked.

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>

#include "files/ntlm.h"
#include "remote_desktop/credssp.h"
#include "remote_desktop/rdp_client.h"

namespace korvel::remote_desktop {

namespace {

constexpr const char* kWorkstation = "KORVEL";

// The server's public key as i2d_PublicKey writes it (for RSA the PKCS #1
// RSAPublicKey, the content of the certificate's subjectPublicKey): what both
// binding hashes cover.
CredSspBytes server_public_key(SSL* tls) {
  CredSspBytes key;
  X509* cert = SSL_get1_peer_certificate(tls);
  if (!cert) return key;
  unsigned char* der = nullptr;
  const EVP_PKEY* pkey = X509_get0_pubkey(cert);
  const int n = pkey ? i2d_PublicKey(pkey, &der) : 0;
  X509_free(cert);
  if (n > 0) key.assign(der, der + n);
  OPENSSL_free(der);
  return key;
}

// Wipes a key or key state when the run leaves, whichever way; declared
// right after the object it wipes, so it runs before that one is gone.
template <typename T>
struct WipeOnExit {
  T& object;
  ~WipeOnExit() { OPENSSL_cleanse(&object, sizeof object); }
};

void wipe(CredSspBytes& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace

bool RdpClient::run_credssp(const RdpClientConfig& config, std::string& error) {
  if (!tls_) {
    error = "CredSSP requires TLS";
    return false;
  }
  const CredSspBytes public_key = server_public_key(tls_);
  if (public_key.empty()) {
    error = "server public key unavailable";
    return false;
  }
  CredSspBytes nonce(32);
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    error = "no random bytes for CredSSP";
    return false;
  }
  const CredSspReader read = [this](std::uint8_t* buffer, std::size_t n) {
    return read_exact(buffer, n);
  };
  std::string domain = config.domain, user;
  split_domain_user(config.user, domain, user);

  // Leg 1: NEGOTIATE.
  TsRequest request;
  request.version = kCredSspVersion;
  request.nego_token = files::credssp_ntlm_negotiate();
  const CredSspBytes negotiate = request.nego_token;
  if (!send_all(tsrequest_encode(request))) {
    error = "send CredSSP negotiate failed";
    return false;
  }
  rdp_debug("[credssp] leg1: 已发 Type1 (%zu B), 服务器公钥 %zu B\n", negotiate.size(),
            public_key.size());

  // The server's CHALLENGE.
  CredSspBytes message;
  if (!read_der(read, message)) {
    error = "no CredSSP challenge";
    return false;
  }
  TsRequest answer;
  if (!tsrequest_parse(message.data(), message.size(), answer) || answer.nego_token.empty()) {
    error = "malformed CredSSP challenge";
    return false;
  }
  if (answer.version <= 4) {
    error = "server CredSSP version < 5 unsupported";
    return false;
  }
  rdp_debug("[credssp] leg1: 服务器 version=%u, challenge(Type2) %zu B\n",
            static_cast<unsigned>(answer.version), answer.nego_token.size());
  credssp_hex_dump("Type2", answer.nego_token, 48);

  files::NtlmAuthResult auth;
  const WipeOnExit<files::Digest16> wipe_key{auth.exported_session_key};
  if (!files::credssp_ntlm_authenticate(negotiate, answer.nego_token, domain, user, config.password,
                                        kWorkstation, auth)) {
    error = "NTLM authenticate failed";
    return false;
  }
  const files::Digest16& session_key = auth.exported_session_key;
  files::NtlmSealContext client, server;
  const WipeOnExit<files::NtlmSealContext> wipe_client{client}, wipe_server{server};
  files::ntlm_seal_context_init(client,
                                files::ntlm_derive_key(session_key, files::kClientSignMagic),
                                files::ntlm_derive_key(session_key, files::kClientSealMagic));
  files::ntlm_seal_context_init(server,
                                files::ntlm_derive_key(session_key, files::kServerSignMagic),
                                files::ntlm_derive_key(session_key, files::kServerSealMagic));

  // Leg 2: AUTHENTICATE with our binding hash, sealed.
  const auto client_hash =
      credssp_binding_hash(CredSspDirection::kClientToServer, nonce, public_key);
  request = TsRequest{};
  request.version = kCredSspVersion;
  request.nego_token = auth.authenticate;
  request.pub_key_auth = client.seal(CredSspBytes(client_hash.begin(), client_hash.end()), 0);
  request.client_nonce = nonce;
  const CredSspBytes leg2 = tsrequest_encode(request);
  if (!send_all(leg2)) {
    error = "send CredSSP authenticate failed";
    return false;
  }
  rdp_debug("[credssp] leg2: Type3 %zu B, pubKeyAuth %zu B, TSRequest %zu B\n",
            auth.authenticate.size(), request.pub_key_auth.size(), leg2.size());
  // The first 96 bytes: the header and the LM field, never the NT response.
  credssp_hex_dump("Type3", auth.authenticate, 96);

  // Leg 3: the server proves it holds the key the TLS session was made with.
  rdp_debug("[credssp] leg3: 等待服务器 pubKeyAuth 响应...\n");
  if (!read_der(read, message)) {
    // Servers that refuse the logon (FreeRDP's among them) answer the
    // AUTHENTICATE message by closing the connection, without an error code.
    error = peer_closed_ ? "the server refused the user name or password"
                         : "no CredSSP public-key response";
    return false;
  }
  if (!tsrequest_parse(message.data(), message.size(), answer)) {
    error = "malformed CredSSP public-key response";
    return false;
  }
  if (answer.error_code != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<std::uint32_t>(answer.error_code));
    error = std::string("CredSSP error ") + code + " (bad credentials?)";
    return false;
  }
  if (answer.pub_key_auth.empty()) {
    error = "CredSSP server omitted public-key auth";
    return false;
  }
  bool verified = false;
  const CredSspBytes server_hash =
      server.unseal(answer.pub_key_auth.data(), answer.pub_key_auth.size(), 0, verified);
  const auto expected = credssp_binding_hash(CredSspDirection::kServerToClient, nonce, public_key);
  if (!verified || server_hash != CredSspBytes(expected.begin(), expected.end())) {
    error = "CredSSP server public-key verification failed (MITM?)";
    return false;
  }

  // Leg 4: the password credentials, sealed.
  CredSspBytes credentials = tscredentials_encode(domain, user, config.password);
  request = TsRequest{};
  request.version = kCredSspVersion;
  request.auth_info = client.seal(credentials, 1);
  CredSspBytes leg4 = tsrequest_encode(request);
  const bool sent = send_all(leg4);
  wipe(credentials);
  wipe(leg4);
  if (!sent) {
    error = "send CredSSP credentials failed";
    return false;
  }
  return true;
}

}  // namespace korvel::remote_desktop
