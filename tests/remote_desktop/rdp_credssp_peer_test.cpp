// Network-level authentication (CredSSP with NTLMv2) against the scripted
// server of tests/support/rdp_peer.py, which checks every value the client
// sends with its own NTLM and can answer wrongly on purpose.

#include <gtest/gtest.h>

#include <string>

#include "files/ntlm.h"
#include "remote_desktop/rdp_cert_pin.h"
#include "remote_desktop/rdp_client.h"
#include "tests/remote_desktop/rdp_script_peer.h"
#include "tests/support/hex.h"
#include "tests/support/temp_home.h"

namespace rd = korvel::remote_desktop;
namespace files = korvel::files;

namespace {

constexpr const char* kPassword = "s3cret-\xF0\x9F\x98\x80";

// The MD4 of the UTF-16LE password, as the peer's account database holds it.
std::string nt_hash_env(const std::string& password) {
  const files::Bytes wide = files::utf8_to_utf16le(password);
  const files::Digest16 hash = files::md4_digest(wide.data(), wide.size());
  return "QM_NT_HASH=" + qmtest::hex(hash);
}

rd::RdpClientConfig config_for(const qmtest::ScriptPeer& peer, const std::string& password) {
  rd::RdpClientConfig c;
  c.host = "127.0.0.1";
  c.port = peer.port;
  c.user = "CORP\\ann";
  c.password = password;
  c.width = 64;
  c.height = 48;
  return c;
}

}  // namespace

TEST(RdpCredSspPeer, ExchangeCheckedByTheServerThenTheSessionRuns) {
  qmtest::TempHome home;
  qmtest::ScriptPeer peer("nla-ok", true, {nt_hash_env(kPassword)});
  ASSERT_TRUE(peer.ok) << peer.error;
  rd::RdpClient client;
  std::string error;
  ASSERT_TRUE(client.connect(config_for(peer, kPassword), error))
      << error << peer.log() << peer.stderr_text();
  const std::string expected[] = {
      "requested protocols 3",
      "credssp leg1 version=6 flags=e2088235",
      // The split domain and user, the workstation, MIC and timestamp as the
      // server checks them.
      "ntlm domain=CORP user=ann workstation=KORVEL flags=e2888235 proof=1 mic=1 avflags=2 "
      "timestamp=1",
      "pubkeyauth sealed=1 hash=1 nonce=32",
      // Sealed with sequence number 1 on the running key stream; "s3cret-"
      // and a surrogate pair.
      "tscredentials sealed=1 domain=CORP user=ann password_units=9",
      "clientinfo domain=CORP user=ann password_len=18 autologon=1",
      "active",
  };
  for (const std::string& line : expected) EXPECT_TRUE(peer.wait_log(line)) << line << peer.log();
  // The certificate was pinned on the way.
  EXPECT_NE(qmtest::read_file(rd::rdp_known_certs_path()).find("127.0.0.1:"), std::string::npos);
}

TEST(RdpCredSspPeer, RefusalsEndBeforeAnyCredentialLeaves) {
  const struct {
    const char* scenario;
    const char* error;
  } cases[] = {
      {"nla-version4", "server CredSSP version < 5 unsupported"},
      {"nla-no-token", "malformed CredSSP challenge"},
      {"nla-error", "CredSSP error 0xC000006D (bad credentials?)"},
      {"nla-other-key", "CredSSP server public-key verification failed (MITM?)"},
      {"nla-huge", "no CredSSP challenge"},
      {"nla-truncated", "no CredSSP challenge"},
  };
  for (const auto& c : cases) {
    qmtest::TempHome home;
    qmtest::ScriptPeer peer(c.scenario, true, {nt_hash_env(kPassword)});
    ASSERT_TRUE(peer.ok) << peer.error;
    rd::RdpClient client;
    std::string error;
    EXPECT_FALSE(client.connect(config_for(peer, kPassword), error)) << c.scenario;
    EXPECT_EQ(error, c.error) << c.scenario << "\n" << peer.log();
    EXPECT_FALSE(client.connected);
    // The peer sees the connection end with nothing after the refusal.
    EXPECT_TRUE(std::string(c.scenario) == "nla-truncated" || peer.wait_log("peer-end"))
        << c.scenario << "\n"
        << peer.log() << peer.stderr_text();
    EXPECT_EQ(peer.log().find("tscredentials"), std::string::npos) << c.scenario;
    EXPECT_EQ(peer.log().find("clientinfo"), std::string::npos) << c.scenario;
  }
}

TEST(RdpCredSspPeer, WrongPasswordIsRefusedByTheServer) {
  // A server that answers with an error code, and one that just closes the
  // connection after the AUTHENTICATE message.
  const struct {
    const char* scenario;
    const char* error;
  } cases[] = {
      {"nla-ok", "CredSSP error 0xC000006D (bad credentials?)"},
      {"nla-close", "the server refused the user name or password"},
  };
  for (const auto& c : cases) {
    qmtest::TempHome home;
    qmtest::ScriptPeer peer(c.scenario, true, {nt_hash_env(kPassword)});
    ASSERT_TRUE(peer.ok) << peer.error;
    rd::RdpClient client;
    std::string error;
    EXPECT_FALSE(client.connect(config_for(peer, "wrong"), error)) << c.scenario;
    EXPECT_EQ(error, c.error) << c.scenario << "\n" << peer.log();
    EXPECT_TRUE(peer.wait_log("proof=0")) << c.scenario << "\n" << peer.log();
    EXPECT_EQ(peer.log().find("tscredentials"), std::string::npos) << c.scenario;
  }
}

// A server whose key differs from the pinned one gets no NTLM response at all.
TEST(RdpCredSspPeer, ChangedCertificateStopsBeforeTheFirstLeg) {
  qmtest::TempHome home;
  qmtest::ScriptPeer peer("nla-ok", true, {nt_hash_env(kPassword)});
  ASSERT_TRUE(peer.ok) << peer.error;
  const std::string host_port = "127.0.0.1:" + std::to_string(peer.port);
  std::string error;
  ASSERT_TRUE(rd::check_rdp_cert_pin(rd::rdp_known_certs_path(), host_port,
                                     "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", error))
      << error;
  rd::RdpClient client;
  EXPECT_FALSE(client.connect(config_for(peer, kPassword), error));
  EXPECT_NE(error.find("the certificate of " + host_port + " has changed"), std::string::npos)
      << error;
  EXPECT_TRUE(peer.wait_log("peer-end")) << peer.log() << peer.stderr_text();
  EXPECT_EQ(peer.log().find("credssp leg1"), std::string::npos) << peer.log();
}
