// NTLM as CredSSP uses it: the MS-NLMP 4.2.4 session keys and GSS_WrapEx
// example, RC4 against RFC 6229, the NEGOTIATE and AUTHENTICATE layouts with
// version, MIC and key exchange, the target-info rewrite, and sealing.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "files/ntlm.h"
#include "tests/support/hex.h"

using namespace korvel::files;

namespace {

using qmtest::hex;
using qmtest::unhex;

// The copy is bounded only by the input, so the hex must decode to at most 16 bytes. Fewer bytes
// leave zeros at the end.
Digest16 digest(const std::string& h) {
  const Bytes b = unhex(h);
  Digest16 out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}
Digest16 filled(std::uint8_t v) {
  Digest16 d;
  d.fill(v);
  return d;
}

// The target info of the MS-NLMP example: NetBIOS domain "Domain", computer
// "Server", end of list.
const char* kExampleTargetInfo =
    "02000c0044006f006d00610069006e0001000c005300650072007600650072000000"
    "0000";

// A CHALLENGE message (56-byte header with version) carrying `target_info`.
Bytes challenge_with(const Bytes& target_info) {
  // Fields are appended in wire order, so each one's offset follows from what came before: type at
  // 8, target name at 12, flags at 20, server challenge at 24, target info fields at 40, version
  // at 48 and the target info itself at 56.
  Bytes c = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  append_u32_le(c, 2);
  append_u16_le(c, 0);  // target name
  append_u16_le(c, 0);
  append_u32_le(c, 56);
  append_u32_le(c, 0xE2898235u);
  const Bytes server = unhex("0123456789abcdef");
  c.insert(c.end(), server.begin(), server.end());
  // The server challenge ends at 32; growing to 40 fills the eight zero bytes that precede the
  // target info fields.
  c.resize(40, 0);
  append_u16_le(c, static_cast<std::uint16_t>(target_info.size()));
  append_u16_le(c, static_cast<std::uint16_t>(target_info.size()));
  append_u32_le(c, 56);
  const Bytes version = unhex("0601b11d0000000f");
  c.insert(c.end(), version.begin(), version.end());
  c.insert(c.end(), target_info.begin(), target_info.end());
  return c;
}

// Neither reader checks bounds, so a test must assert the message size before reading at an
// offset.
std::uint16_t u16_at(const Bytes& b, std::size_t at) { return read_u16_le(b.data() + at); }
std::uint32_t u32_at(const Bytes& b, std::size_t at) { return read_u32_le(b.data() + at); }

}  // namespace

// MS-NLMP 4.2.4: the session base key from the example's NTProofStr, the
// random session key 55..55 under key exchange, its derived client keys and
// the GSS_WrapEx of "Plaintext" (UTF-16LE) with sequence number 0.
TEST(CredSspNtlm, PublishedSessionKeysAndWrap) {
  const Digest16 key = ntlm_ntowfv2("User", "Domain", "Password");
  std::array<std::uint8_t, 8> server{}, client{};
  const Bytes s = unhex("0123456789abcdef");
  std::copy(s.begin(), s.end(), server.begin());
  client.fill(0xaa);
  // The inputs match the published example only with a time of 0 and a client challenge of eight
  // 0xaa bytes; any other value changes the response and every key derived from it.
  const Bytes response = ntlm_v2_response(key, server, client, 0, unhex(kExampleTargetInfo));
  const Digest16 base = ntlm_session_base_key(key, response);
  EXPECT_EQ(hex(base), "8de40ccadbc14a82f15cb0ad0de95ca3");
  const Digest16 random = filled(0x55);
  EXPECT_EQ(hex(rc4_encrypt_key(base, random)), "c56821b14313e7203f257bd99868e9c8");

  const Digest16 seal_key = ntlm_derive_key(random, kClientSealMagic);
  const Digest16 sign_key = ntlm_derive_key(random, kClientSignMagic);
  EXPECT_EQ(hex(seal_key), "59f600973cc4960a25480a7c196e4c58");
  EXPECT_EQ(hex(sign_key), "4786d300db1af1e1f82e3d40277e4703");
  NtlmSealContext context;
  ntlm_seal_context_init(context, sign_key, seal_key);
  // The expected bytes are a 16-byte signature (version 1, eight checksum bytes, sequence number
  // 0) followed by 18 bytes of ciphertext, two for each of the nine characters.
  const Bytes sealed = context.seal(utf8_to_utf16le("Plaintext"), 0);
  EXPECT_EQ(hex(sealed),
            "010000007fb38ec5c55d497600000000"
            "54e50165bf1936dc996020c1811b0f06fb5f");

  // The receiving side with the same keys reads it back, verified.
  NtlmSealContext peer;
  // The peer needs a context of its own because sealing has already moved the first one's key
  // stream on. It takes the same client keys, since both ends of one direction share them.
  ntlm_seal_context_init(peer, sign_key, seal_key);
  bool verified = false;
  EXPECT_EQ(peer.unseal(sealed.data(), sealed.size(), 0, verified), utf8_to_utf16le("Plaintext"));
  EXPECT_TRUE(verified);
}

// RFC 6229, 40-bit key 0102030405 and 128-bit key 0102..10; the key stream
// taken in pieces runs on across calls.
TEST(CredSspNtlm, Rc4KeyStream) {
  NtlmSealContext rc4;
  const Bytes key40 = unhex("0102030405");
  rc4_init(rc4, key40.data(), key40.size());
  // Encrypting zeros yields the key stream itself. 4112 bytes reach just past the last block
  // compared, 4096 + 16.
  Bytes zeros(4112, 0), stream(4112, 0);
  // The odd split at 7 falls inside the first block compared, so a stream that restarted on the
  // second call would differ from byte 7 on.
  rc4.crypt(zeros.data(), 7, stream.data());
  rc4.crypt(zeros.data() + 7, zeros.size() - 7, stream.data() + 7);
  EXPECT_EQ(hex(stream.data(), 32),
            "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919");
  // Bytes 240 to 271 span position 256, where RC4's one-byte index wraps round.
  EXPECT_EQ(hex(stream.data() + 240, 32),
            "28cb1132c96ce286421dcaadb8b69eae1cfcf62b03eddb641d77dfcf7f8d8c93");
  EXPECT_EQ(hex(stream.data() + 4096, 16), "ff25b58995996707e51fbdf08b34d875");
  EXPECT_EQ(hex(rc4_encrypt_key(digest("0156d6dfddd44cb66065d89a7e246919"), {})),
            "9ac7cc9a609d1ef7b2932899cde41b97");
}

TEST(CredSspNtlm, NegotiateLayout) {
  // The message is 40 bytes long. Both empty fields have length 0 and offset 0x28, which is 40,
  // the message's own end.
  EXPECT_EQ(hex(credssp_ntlm_negotiate()),
            "4e544c4d5353500001000000358208e2"
            "0000000028000000"
            "0000000028000000"
            "0601b11d0000000f");
}

TEST(CredSspNtlm, AuthenticateLayoutAndMic) {
  const Bytes negotiate = credssp_ntlm_negotiate();
  const Bytes challenge = challenge_with(unhex(kExampleTargetInfo));
  std::array<std::uint8_t, 8> client{};
  client.fill(0xaa);
  // The empty domain makes d zero, so everything after the domain moves up by 12 bytes and the key
  // is derived without a domain name.
  for (const char* domain : {"Domain", ""}) {
    NtlmAuthResult r;
    ASSERT_TRUE(credssp_ntlm_authenticate_with(negotiate, challenge, domain, "User", "Password",
                                               "KORVEL", client, filled(0x55), r));
    const Bytes& a = r.authenticate;
    // The fixed part takes 88 bytes and the LM response 24, so 112 covers each constant offset
    // read below.
    ASSERT_GE(a.size(), 112u);
    EXPECT_EQ(hex(a.data(), 12), "4e544c4d5353500003000000");
    // This is the challenge's flag value with one bit, 0x00010000, cleared.
    EXPECT_EQ(u32_at(a, 60), 0xE2888235u);
    EXPECT_EQ(hex(a.data() + 64, 8), "0601b11d0000000f");
    EXPECT_EQ(u16_at(a, 12), 24);  // LM response: zeros at 88
    EXPECT_EQ(u32_at(a, 16), 88u);
    EXPECT_EQ(hex(a.data() + 88, 24), std::string(48, '0'));
    // The NT response length is taken from the message, and the later offsets build on it. With
    // "Domain", d is 12: the user name starts at 124 + n, the workstation at 132 + n, the session
    // key at 144 + n, and the message ends at 160 + n.
    const std::size_t n = u16_at(a, 20);
    const std::size_t d = std::string(domain).size() * 2;
    EXPECT_EQ(u32_at(a, 24), 112u);
    EXPECT_EQ(u16_at(a, 28), d);
    EXPECT_EQ(u32_at(a, 32), 112 + n);
    EXPECT_EQ(u16_at(a, 36), 8);  // "User"
    EXPECT_EQ(u32_at(a, 40), 112 + n + d);
    EXPECT_EQ(u16_at(a, 44), 12);  // "KORVEL"
    EXPECT_EQ(u32_at(a, 48), 112 + n + d + 8);
    EXPECT_EQ(u16_at(a, 52), 16);
    EXPECT_EQ(u32_at(a, 56), 112 + n + d + 8 + 12);
    ASSERT_EQ(a.size(), 112 + n + d + 8 + 12 + 16);
    EXPECT_EQ(Bytes(a.begin() + 112 + n + d + 8, a.begin() + 112 + n + d + 20),
              utf8_to_utf16le("KORVEL"));

    // The NT response answers over the rewritten target info (MIC flag
    // added), and the session key goes out under its session base key.
    const Bytes nt(a.begin() + 112, a.begin() + 112 + n);
    // Starting at 1 shows that the rewrite itself stores the 0 when the list holds no timestamp.
    std::uint64_t timestamp = 1;
    const Bytes rewritten = ntlm_rewrite_target_info(unhex(kExampleTargetInfo), timestamp);
    EXPECT_EQ(timestamp, 0u);  // no MsvAvTimestamp
    const Digest16 key = ntlm_ntowfv2("User", domain, "Password");
    std::array<std::uint8_t, 8> server{};
    const Bytes s = unhex("0123456789abcdef");
    std::copy(s.begin(), s.end(), server.begin());
    // The expected response is built over the rewritten list with time 0, so an answer over the
    // server's original list would not match.
    EXPECT_EQ(nt, ntlm_v2_response(key, server, client, 0, rewritten));
    EXPECT_EQ(hex(a.data() + a.size() - 16, 16),
              hex(rc4_encrypt_key(ntlm_session_base_key(key, nt), filled(0x55))));
    EXPECT_EQ(r.exported_session_key, filled(0x55));
    EXPECT_EQ(r.negotiate, negotiate);

    // MIC: HMAC-MD5 over the three messages with a zero MIC field.
    Bytes zero_mic = a;
    // The MIC sits at 72 to 87, between the version and the LM response. It cannot cover its own
    // value, so those bytes are zeroed in a copy before the code is computed again, keyed with the
    // exported session key.
    std::fill(zero_mic.begin() + 72, zero_mic.begin() + 88, 0);
    EXPECT_EQ(hex(a.data() + 72, 16), hex(ntlm_mic(filled(0x55), negotiate, challenge, zero_mic)));
  }
  NtlmAuthResult r;
  // 47 bytes stop one short of the end of the target info fields (offset 40, 8 bytes), and these
  // zeros carry no signature either.
  EXPECT_FALSE(credssp_ntlm_authenticate(negotiate, Bytes(47, 0), "", "u", "p", "KORVEL", r));
  // Random values differ between two runs.
  NtlmAuthResult one, two;
  // This form takes no client challenge or session key from the caller, so identical arguments
  // must still give different results.
  ASSERT_TRUE(credssp_ntlm_authenticate(negotiate, challenge, "", "u", "p", "KORVEL", one));
  ASSERT_TRUE(credssp_ntlm_authenticate(negotiate, challenge, "", "u", "p", "KORVEL", two));
  EXPECT_NE(one.exported_session_key, two.exported_session_key);
  EXPECT_NE(one.authenticate, two.authenticate);
}

TEST(CredSspNtlm, TargetInfoRewrite) {
  // Each pair is a 16-bit id, a 16-bit length and the value, all little-endian; id 0 with length 0
  // ends the list. In the first case 0600 0400 01000000 is id 6, length 4, value 1, and setting
  // bit 2 gives 3. A timestamp counts only with id 7 and length 8.
  const struct {
    const char* name;
    const char* in;
    const char* out;
    std::uint64_t timestamp;
  } cases[] = {
      {"flags 1 become 3, no second pair",
       "0600040001000000"
       "00000000",
       "0600040003000000"
       "00000000",
       0},
      {"no flags: appended before the end", "02000200440000000000",
       "0200020044000600040002000000"
       "00000000",
       0},
      {"timestamp read and copied",
       "07000800efcdab8967452301"
       "00000000",
       "07000800efcdab8967452301"
       "0600040002000000"
       "00000000",
       0x0123456789abcdefull},
      {"flags and timestamp of other lengths copied as they are",
       "060002000100"
       "0700020001000000",
       "060002000100"
       "070002000100"
       "0600040002000000"
       "00000000",
       0},
      {"no end and a cut pair: up to the last whole one",
       "020002004400"
       "0100080041",
       "020002004400"
       "0600040002000000"
       "00000000",
       0},
      {"empty", "",
       "0600040002000000"
       "00000000",
       0},
      {"pairs after the end are dropped",
       "00000000"
       "0100020041000000",
       "0600040002000000"
       "00000000",
       0},
  };
  for (const auto& c : cases) {
    // No case expects 99, so a rewrite that left the timestamp unset would fail.
    std::uint64_t timestamp = 99;
    EXPECT_EQ(hex(ntlm_rewrite_target_info(unhex(c.in), timestamp)), c.out) << c.name;
    EXPECT_EQ(timestamp, c.timestamp) << c.name;
  }
}

TEST(CredSspNtlm, SealingRunsOnAndUnsealChecks) {
  const Digest16 sign = filled(0x11), seal_key = filled(0x22);
  NtlmSealContext sender, receiver;
  ntlm_seal_context_init(sender, sign, seal_key);
  ntlm_seal_context_init(receiver, sign, seal_key);
  const Bytes message = {'h', 'e', 'l', 'l', 'o'};
  const Bytes first = sender.seal(message, 0);
  // The sequence number is 0 again on purpose: message and keys are equal too, so only the
  // advanced key stream can make the results differ.
  const Bytes second = sender.seal(message, 0);
  EXPECT_NE(first, second);  // the key stream ran on
  ASSERT_EQ(first.size(), 16 + message.size());
  EXPECT_EQ(hex(first.data(), 4), "01000000");
  EXPECT_EQ(hex(first.data() + 12, 4), "00000000");

  bool verified = true;
  // Decryption does not depend on the sequence number, only the signature check does. The
  // plaintext therefore comes back even when the check fails, and a caller must look at the flag
  // before using it.
  EXPECT_EQ(receiver.unseal(first.data(), first.size(), 1, verified), message);
  EXPECT_FALSE(verified);  // wrong sequence number: plaintext, not verified

  NtlmSealContext fresh;
  ntlm_seal_context_init(fresh, sign, seal_key);
  Bytes tampered = first;
  // Byte 5 lies in the checksum, which fills bytes 4 to 11.
  tampered[5] ^= 1;
  fresh.unseal(tampered.data(), tampered.size(), 0, verified);
  EXPECT_FALSE(verified);
  // Each attempt uses up key stream, so the context is set up again; otherwise the next check
  // would fail for being out of step and not for the changed byte.
  ntlm_seal_context_init(fresh, sign, seal_key);
  Bytes wrong_version = first;
  wrong_version[0] = 2;
  fresh.unseal(wrong_version.data(), wrong_version.size(), 0, verified);
  EXPECT_FALSE(verified);
  ntlm_seal_context_init(fresh, sign, seal_key);
  // The untouched message passes with the same setup, which ties the two failures above to the
  // altered bytes.
  EXPECT_EQ(fresh.unseal(first.data(), first.size(), 0, verified), message);
  EXPECT_TRUE(verified);
  // One byte less than a signature: nothing is returned, and the flag left true by the previous
  // call must be cleared.
  EXPECT_TRUE(fresh.unseal(first.data(), 15, 0, verified).empty());
  EXPECT_FALSE(verified);
  // A seal of an empty message is the bare signature.
  EXPECT_EQ(sender.seal({}, 7).size(), 16u);
  // The code covers the sequence number as four little-endian bytes and then the message: 01000000
  // plus "hello" makes the 9 bytes hashed here.
  EXPECT_EQ(hex(ntlm_mac(sign, 1, message.data(), message.size())),
            hex(hmac_md5(sign.data(), 16, unhex("0100000068656c6c6f").data(), 9)));
}
