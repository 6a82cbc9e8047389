// NTLMv2 pieces against published answers: MD4 (RFC 1320 appendix A.5),
// HMAC-MD5 (RFC 2202 section 2) and the NTLMv2 example of MS-NLMP section
// 4.2.4, plus the message layouts and the text conversion.

#include "files/ntlm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/hex.h"

using namespace korvel::files;

namespace {

using qmtest::hex;
using qmtest::unhex;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(Md4, Rfc1320Suite) {
  const struct {
    const char* in;
    const char* digest;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) {
    const Bytes in = bytes_of(c.in);
    EXPECT_EQ(hex(md4_digest(in.data(), in.size())), c.digest) << '"' << c.in << '"';
  }
}

TEST(Md4, PaddingBoundaries) {
  // Lengths around 56 and 64 put the bit count into the first or a second
  // padding block; each length must give its own digest.
  std::string seen;
  for (std::size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u}) {
    const Bytes in(n, 'x');
    const std::string d = hex(md4_digest(in.data(), in.size()));
    EXPECT_EQ(seen.find(d), std::string::npos);
    seen += d;
  }
}

TEST(HmacMd5, Rfc2202Suite) {
  const struct {
    Bytes key;
    Bytes data;
    const char* mac;
  } cases[] = {
      {Bytes(16, 0x0b), bytes_of("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "750c783e6ab0b503eaa86e310a5db738"},
      {Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "697eaf0aca3a3aea3a75164746ffaa79"},
      {Bytes(16, 0x0c), bytes_of("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
      {Bytes(80, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {Bytes(80, 0xaa),
       bytes_of("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex(hmac_md5(c.key.data(), c.key.size(), c.data.data(), c.data.size())), c.mac);
}

// MS-NLMP 4.2.4: user "User", domain "Domain", password "Password", server
// challenge 0123456789abcdef, client challenge aa*8, time 0, and the target
// info of the example (NetBIOS domain "Domain", computer "Server").
TEST(NtlmV2, PublishedExample) {
  const Digest16 key = ntlm_ntowfv2("User", "Domain", "Password");
  EXPECT_EQ(hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");

  const Bytes target_info = unhex(
      "02000c0044006f006d00610069006e00"
      "01000c005300650072007600650072000000"
      "0000");
  const std::array<std::uint8_t, 8> server = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::array<std::uint8_t, 8> client;
  client.fill(0xaa);
  const Bytes response = ntlm_v2_response(key, server, client, 0, target_info);
  EXPECT_EQ(hex(response.data(), 16), "68cd0ab851e51c96aabc927bebef6a1c");
  const std::string blob =
      "0101000000000000"
      "0000000000000000"
      "aaaaaaaaaaaaaaaa"
      "00000000" +
      hex(target_info) + "00000000";
  EXPECT_EQ(hex(response), "68cd0ab851e51c96aabc927bebef6a1c" + blob);
  EXPECT_EQ(response.size(), 48 + target_info.size());
}

TEST(NtlmV2, KeyCaseRulesAndPasswordText) {
  EXPECT_EQ(ntlm_ntowfv2("admin", "corp", "pw"), ntlm_ntowfv2("ADMIN", "corp", "pw"));
  EXPECT_NE(ntlm_ntowfv2("admin", "corp", "pw"), ntlm_ntowfv2("admin", "CORP", "pw"));
  // U+00E9 hashes as E9 00, not as its UTF-8 bytes widened.
  const Bytes wide = {0xE9, 0x00};
  const Digest16 md4 = md4_digest(wide.data(), wide.size());
  const Bytes data = utf8_to_utf16le("U");
  EXPECT_EQ(ntlm_ntowfv2("u", "", "\xC3\xA9"), hmac_md5(md4.data(), 16, data.data(), data.size()));
  // An empty target info gives the shortest response.
  EXPECT_EQ(ntlm_v2_response(md4, {}, {}, 0, {}).size(), 48u);
}

TEST(NtlmMessages, NegotiateLayout) {
  EXPECT_EQ(hex(ntlm_build_negotiate()),
            "4e544c4d53535000"
            "01000000"
            "058208a0"
            "0000000020000000"
            "0000000020000000");
}

TEST(NtlmMessages, AuthenticateLayout) {
  const Bytes nt(60, 0x11);
  const Bytes m = ntlm_build_authenticate("bob", "D", nt);
  ASSERT_EQ(m.size(), 88u + 60 + 2 + 6);
  EXPECT_EQ(hex(m.data(), 12), "4e544c4d5353500003000000");
  const auto field = [&](std::size_t at) {
    return std::make_tuple(read_u16_le(&m[at]), read_u16_le(&m[at + 2]), read_u32_le(&m[at + 4]));
  };
  EXPECT_EQ(field(12), std::make_tuple(24, 24, 64u));
  EXPECT_EQ(field(20), std::make_tuple(60, 60, 88u));
  EXPECT_EQ(field(28), std::make_tuple(2, 2, 148u));
  EXPECT_EQ(field(36), std::make_tuple(6, 6, 150u));
  EXPECT_EQ(field(44), std::make_tuple(0, 0, 156u));
  EXPECT_EQ(field(52), std::make_tuple(0, 0, 156u));
  EXPECT_EQ(read_u32_le(&m[60]), kNtlmNegotiateFlags);
  EXPECT_EQ(Bytes(m.begin() + 64, m.begin() + 88), Bytes(24, 0));
  EXPECT_EQ(Bytes(m.begin() + 88, m.begin() + 148), nt);
  EXPECT_EQ(hex(m.data() + 148, 8),
            "4400"
            "62006f006200");

  // An empty domain: length 0 at the user name's offset.
  const Bytes e = ntlm_build_authenticate("bob", "", nt);
  EXPECT_EQ(read_u16_le(&e[28]), 0);
  EXPECT_EQ(read_u32_le(&e[32]), read_u32_le(&e[40]));
}

TEST(NtlmMessages, ChallengeParsing) {
  Bytes good = unhex(
      "4e544c4d53535000"
      "02000000"
      "0000000000000000"
      "05028a62"
      "0123456789abcdef"
      "0000000000000000");
  append_u16_le(good, 8);
  append_u16_le(good, 8);
  append_u32_le(good, 48);
  const Bytes av = {7, 0, 4, 0, 1, 2, 3, 4};
  good.insert(good.end(), av.begin(), av.end());
  const NtlmChallenge c = ntlm_parse_challenge(good.data(), good.size());
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.negotiate_flags, 0x628a0205u);
  EXPECT_EQ(hex(c.server_challenge), "0123456789abcdef");
  EXPECT_EQ(c.target_info, av);

  EXPECT_FALSE(ntlm_parse_challenge(good.data(), 47).ok);
  Bytes bad_sig = good;
  bad_sig[0] = 'X';
  EXPECT_FALSE(ntlm_parse_challenge(bad_sig.data(), bad_sig.size()).ok);
  Bytes type3 = good;
  type3[8] = 3;
  EXPECT_FALSE(ntlm_parse_challenge(type3.data(), type3.size()).ok);

  // Target info past the end, or at an offset that would wrap: accepted, empty.
  for (std::uint32_t off : {50u, 0xFFFFFFF0u}) {
    Bytes past = good;
    past[44] = static_cast<std::uint8_t>(off);
    past[45] = static_cast<std::uint8_t>(off >> 8);
    past[46] = static_cast<std::uint8_t>(off >> 16);
    past[47] = static_cast<std::uint8_t>(off >> 24);
    const NtlmChallenge p = ntlm_parse_challenge(past.data(), past.size());
    EXPECT_TRUE(p.ok);
    EXPECT_TRUE(p.target_info.empty());
  }
}

TEST(NtlmMessages, TimestampPair) {
  Bytes with = {2, 0, 2, 0, 'D', 0};
  append_u16_le(with, kMsvAvTimestamp);
  append_u16_le(with, 8);
  append_u64_le(with, 0x01D2345678901234ull);
  append_u32_le(with, 0);
  EXPECT_EQ(ntlm_av_timestamp(with), 0x01D2345678901234ull);
  EXPECT_EQ(ntlm_av_timestamp({2, 0, 2, 0, 'D', 0, 0, 0, 0, 0}), 0u);
  // After the end-of-list pair nothing counts; a pair running past the end stops the walk.
  Bytes after = {0, 0, 0, 0};
  after.insert(after.end(), with.begin(), with.end());
  EXPECT_EQ(ntlm_av_timestamp(after), 0u);
  EXPECT_EQ(ntlm_av_timestamp({7, 0, 8, 0, 1, 2, 3}), 0u);
}

TEST(Utf16, ConversionBothWays) {
  const struct {
    const char* utf8;
    const char* utf16;
  } cases[] = {
      {"A", "4100"},
      {"\xC3\xA9", "e900"},
      {"\xE4\xB8\xAD", "2d4e"},
      {"\xF0\x9F\x98\x80", "3dd800de"},  // U+1F600 as a surrogate pair
  };
  for (const auto& c : cases) {
    const Bytes w = utf8_to_utf16le(c.utf8);
    EXPECT_EQ(hex(w), c.utf16) << c.utf8;
    EXPECT_EQ(utf16le_to_utf8(w.data(), w.size()), c.utf8);
  }
  // Each byte of invalid UTF-8 becomes U+FFFD: a stray continuation byte, an overlong
  // slash, an encoded surrogate, a cut sequence at the end.
  const struct {
    const char* in;
    const char* out;
  } bad[] = {
      {"a\x80z", "6100fdff7a00"},    {"\xC0\xAF", "fdfffdff"}, {"\xED\xA0\x80", "fdfffdfffdff"},
      {"x\xE4\xB8", "7800fdfffdff"}, {"\xF5\x80", "fdfffdff"},
  };
  for (const auto& c : bad) EXPECT_EQ(hex(utf8_to_utf16le(c.in)), c.out);
  // A lone surrogate and an odd last byte read back as U+FFFD and nothing.
  const Bytes lone = {0x00, 0xD8, 0x41, 0x00, 0x7A};
  EXPECT_EQ(utf16le_to_utf8(lone.data(), lone.size()),
            "\xEF\xBF\xBD"
            "A");
}
