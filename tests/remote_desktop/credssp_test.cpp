// CredSSP messages: DER lengths and integers, TSRequest both ways and its
// malformations, TSCredentials, the binding hashes, and reading one SEQUENCE
// from a stream.

#include "remote_desktop/credssp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/hex.h"

namespace rd = korvel::remote_desktop;
using rd::CredSspBytes;

namespace {

using qmtest::hex;
using qmtest::unhex;

// The request is filled in place, so a caller that reuses one object starts from whatever an
// earlier parse left in it.
bool parse(const CredSspBytes& b, rd::TsRequest& r) {
  return rd::tsrequest_parse(b.data(), b.size(), r);
}

}  // namespace

// The lengths sit on both sides of each point where the form grows: 127 is the last that fits one
// byte, and 128 needs 81 in front to say that one length byte follows.
TEST(Der, LengthsAndIntegers) {
  const struct {
    std::size_t length;
    const char* encoded;
  } lengths[] = {
      {0, "00"},       {127, "7f"},       {128, "8180"},       {255, "81ff"},
      {256, "820100"}, {65535, "82ffff"}, {65536, "83010000"}, {0x1000000, "8401000000"}};
  for (const auto& c : lengths) {
    CredSspBytes out;
    rd::der_append_length(out, c.length);
    EXPECT_EQ(hex(out), c.encoded) << c.length;
  }
  const struct {
    // The values are unsigned, but a DER INTEGER is signed. A value whose top bit would be set
    // therefore gets a zero byte in front: 128 becomes 00 80, and 0xC000006D takes five content
    // bytes, while 0x7FFFFFFF still fits in four.
    std::uint32_t value;
    const char* encoded;
  } integers[] = {{0, "020100"},
                  {6, "020106"},
                  {127, "02017f"},
                  {128, "02020080"},
                  {256, "02020100"},
                  {0x7FFFFFFF, "02047fffffff"},
                  {0xC000006D, "020500c000006d"}};
  for (const auto& c : integers) EXPECT_EQ(hex(rd::der_encode_integer(c.value)), c.encoded);
  // Only the first four bytes are compared: the tag 04, the length 81 80 for 128, and the first
  // content byte.
  EXPECT_EQ(hex(rd::der_wrap(0x04, CredSspBytes(128, 0xAB)).data(), 4), "048180ab");
}

TEST(TsRequest, EncodesFieldsInOrderAndParsesBack) {
  rd::TsRequest r;
  r.version = 6;
  r.nego_token = {'A', 'B'};
  // Unset fields are left out altogether. The outer length 0x11 is 17: 5 bytes for the version in
  // [0] and 12 for the token in [1], which sits inside two SEQUENCEs, a [0] and an OCTET STRING.
  EXPECT_EQ(hex(rd::tsrequest_encode(r)), "3011a003020106a10a30083006a00404024142");

  r.auth_info = {1};
  r.pub_key_auth = {2};
  // The field is a signed 32-bit number, so the status is stored as a negative value. It must
  // still be encoded as the unsigned value, which is why five content bytes appear below and why
  // the parsed field is cast back before it is compared.
  r.error_code = static_cast<std::int32_t>(0xC000006D);
  r.client_nonce = {3};
  const CredSspBytes all = rd::tsrequest_encode(r);
  EXPECT_EQ(hex(all),
            "3029a003020106a10a30083006a00404024142a203040101a303040102a407020500c000006d"
            "a503040103");
  rd::TsRequest back;
  ASSERT_TRUE(parse(all, back));
  EXPECT_EQ(back.version, 6);
  EXPECT_EQ(back.nego_token, r.nego_token);
  EXPECT_EQ(back.auth_info, r.auth_info);
  EXPECT_EQ(back.pub_key_auth, r.pub_key_auth);
  EXPECT_EQ(back.client_nonce, r.client_nonce);
  EXPECT_EQ(static_cast<std::uint32_t>(back.error_code), 0xC000006Du);

  // A token long enough for long-form lengths at every level.
  r = rd::TsRequest{};
  r.version = 6;
  // 300 is 0x012C, so the OCTET STRING starts 04 82 01 2c, and the wrappers around it, being
  // longer still, need two length bytes as well.
  r.nego_token.assign(300, 0x5A);
  // `back` still holds the two-byte token of the first message, so the comparison also shows that
  // parsing replaces an old token.
  ASSERT_TRUE(parse(rd::tsrequest_encode(r), back));
  EXPECT_EQ(back.nego_token, r.nego_token);
}

// Each malformed entry breaks one rule of an otherwise small message. The accepted ones mark how
// far the parser is lenient: long-form lengths where the short form would do, unknown elements,
// and bytes after the SEQUENCE.
TEST(TsRequest, ParseCases) {
  const struct {
    const char* name;
    const char* bytes;
    bool ok;
    std::int32_t version;
    // Unsigned so that 0xC000006D can stand in the table; a braced initializer would reject it as
    // a narrowing conversion to a signed 32-bit field. Version and error code are compared only
    // for entries that parse.
    std::uint32_t error_code;
  } cases[] = {
      {"version only", "3005a003020105", true, 5, 0},
      {"long-form outer length", "308105a003020106", true, 6, 0},
      {"version of 5 bytes with a leading zero", "3009a00702050000000006", true, 6, 0},
      {"version above int32 counts as unsupported", "3009a00702050080000000", true, -1, 0},
      {"unknown element skipped", "3009a003020106a6020500", true, 6, 0},
      {"error code, 5 bytes", "300ea003020106a407020500c000006d", true, 6, 0xC000006D},
      {"error code of length 0", "3009a003020106a4020200", true, 6, 0},
      {"error code of 6 bytes left unchanged", "300fa003020106a408020600000000016d", true, 6, 0},
      {"trailing bytes after the SEQUENCE", "3005a003020106ffff", true, 6, 0},
      {"no version", "3004a2020400", false, 0, 0},
      {"empty", "", false, 0, 0},
      {"one byte", "30", false, 0, 0},
      {"not a SEQUENCE", "3105a003020106", false, 0, 0},
      {"outer length past the end", "3006a003020106", false, 0, 0},
      {"indefinite length", "3080a003020106", false, 0, 0},
      {"five length bytes", "30850000000005a003020106", false, 0, 0},
      {"element past the SEQUENCE", "3005a004020106", false, 0, 0},
      {"version not an INTEGER", "3005a003040106", false, 0, 0},
      {"version of 6 bytes", "300aa0080206000000000006", false, 0, 0},
      {"version of 5 bytes without leading zero", "3009a00702050100000006", false, 0, 0},
      {"empty version", "3004a0020200", false, 0, 0},
      {"nego token not in a [0]", "300fa003020106a10830063004a1020400", false, 0, 0},
      {"nego token without OCTET STRING", "300fa003020106a10830063004a0020200", false, 0, 0},
      {"auth info not an OCTET STRING", "3009a003020106a2020200", false, 0, 0},
      {"half an element at the end", "3006a003020106a2", false, 0, 0},
  };
  for (const auto& c : cases) {
    // A fresh request for each entry: the six-byte error code expects 0 because the parser leaves
    // the field alone, which a value left over from the entry before would spoil.
    rd::TsRequest r;
    EXPECT_EQ(parse(unhex(c.bytes), r), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(r.version, c.version) << c.name;
    EXPECT_EQ(static_cast<std::uint32_t>(r.error_code), c.error_code) << c.name;
  }
  // An answer without a token parses; the caller refuses it.
  rd::TsRequest r;
  ASSERT_TRUE(parse(unhex("3005a003020106"), r));
  EXPECT_TRUE(r.nego_token.empty());
}

TEST(TsCredentials, PasswordCredentialsLayout) {
  // The password credentials are a complete SEQUENCE of their own (30 10 ...) carried as the bytes
  // of an OCTET STRING inside [1], after the credential type 1 in [0]. Domain, user and password
  // follow in that order as [0], [1] and [2]; the empty domain is still written, as 04 00.
  EXPECT_EQ(hex(rd::tscredentials_encode("", "u", "p")),
            "301ba003020101a1140412"
            "3010a0020400a10404027500a20404027000");
  // Texts go as UTF-16LE, a character above U+FFFF as a surrogate pair.
  const CredSspBytes b = rd::tscredentials_encode("D", "\xC3\xA9", "\xF0\x9F\x98\x80");
  // Each search covers tag, length and text, so a wrong byte order or a length counted in
  // characters fails. The last text, U+1F600, is the pair D83D DE00 and takes four bytes, 3d d8 00
  // de.
  EXPECT_NE(hex(b).find("04024400"), std::string::npos);
  EXPECT_NE(hex(b).find("0402e900"), std::string::npos);
  EXPECT_NE(hex(b).find("04043dd800de"), std::string::npos);
}

TEST(BindingHash, FixedNonceAndKey) {
  CredSspBytes nonce;
  // The nonce is the 32 bytes 1 to 32.
  for (int i = 1; i <= 32; ++i) nonce.push_back(static_cast<std::uint8_t>(i));
  // A small well-formed DER key: a SEQUENCE of 9 bytes holding the INTEGERs 256 and 65537. Both
  // hashes use the same nonce and key, so their difference comes from the direction alone.
  const CredSspBytes key = unhex("3009020201000203010001");
  EXPECT_EQ(hex(rd::credssp_binding_hash(rd::CredSspDirection::kClientToServer, nonce, key)),
            "a0be6aeb2cd0bcf9199d38e6787199801f4334b498b197e1c159031848dc0076");
  EXPECT_EQ(hex(rd::credssp_binding_hash(rd::CredSspDirection::kServerToClient, nonce, key)),
            "83c6ec24e0571583823d0990a9c77f713ede996c5fc3f2941e79e075f956cce6");
}

// The length has to be read piece by piece, since the reader cannot give bytes back: whatever is
// asked for beyond the SEQUENCE would be lost to the next reader of the stream.
TEST(ReadDer, OneSequenceFromAStream) {
  const struct {
    const char* name;
    CredSspBytes stream;
    bool ok;
    std::size_t size;  // of the message read
  } cases[] = {
      {"short form", unhex("3003020106ffff"), true, 5},
      {"empty SEQUENCE", unhex("3000"), true, 2},
      {"long form", unhex("308103020106"), true, 6},
      {"not a SEQUENCE", unhex("3103020106"), false, 0},
      {"nothing", {}, false, 0},
      {"cut in the length", unhex("3082"), false, 0},
      {"cut in the content", unhex("30050201"), false, 0},
      {"indefinite length", unhex("3080"), false, 0},
      {"five length bytes", unhex("30850000000001"), false, 0},
      {"more than 1 MiB announced", unhex("3084001000010000"), false, 0},
  };
  for (const auto& c : cases) {
    std::size_t at = 0;
    std::size_t asked = 0;
    const rd::CredSspReader read = [&](std::uint8_t* out, std::size_t n) {
      // Counted before the bounds check, so that refused requests count too. The entry announcing
      // 0x00100001 bytes would fail anyway for want of data; only this sum shows whether that much
      // was asked for.
      asked += n;
      // A request is met in full or not at all. `at` never passes the stream's size, so the
      // subtraction cannot wrap.
      if (n > c.stream.size() - at) return false;
      std::copy(c.stream.begin() + at, c.stream.begin() + at + n, out);
      at += n;
      return true;
    };
    CredSspBytes message;
    EXPECT_EQ(rd::read_der(read, message), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(message.size(), c.size) << c.name;
      // The message keeps its tag and length bytes, so it is compared from the very start of the
      // stream.
      EXPECT_TRUE(std::equal(message.begin(), message.end(), c.stream.begin())) << c.name;
      EXPECT_EQ(at, c.size) << c.name;  // nothing read past the message
    }
    EXPECT_LT(asked, 64u) << c.name;  // a huge length is refused before reading
  }
  // Exactly 1 MiB of content is still read.
  CredSspBytes big = unhex("308400100000");
  // The limit counts the content only: the 6 header bytes come on top, and the message read is 1
  // MiB + 6 bytes long.
  big.resize(big.size() + rd::kCredSspMaxMessage, 0x11);
  std::size_t at = 0;
  const rd::CredSspReader read = [&](std::uint8_t* out, std::size_t n) {
    if (n > big.size() - at) return false;
    std::copy(big.begin() + at, big.begin() + at + n, out);
    at += n;
    return true;
  };
  CredSspBytes message;
  EXPECT_TRUE(rd::read_der(read, message));
  EXPECT_EQ(message.size(), big.size());
}
