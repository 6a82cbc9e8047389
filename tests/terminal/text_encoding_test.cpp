// A host's character encoding: its output reaches the emulator as UTF-8 and
// the text typed at it leaves in its encoding, one converter per connection.

#include "terminal/text_encoding.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "terminal/session.h"
#include "terminal/session_log.h"
#include "terminal/zmodem_session.h"
#include "tests/support/temp_home.h"
#include "tests/terminal/fake_transport.h"
#include "tests/terminal/session_test_util.h"

using korvel::terminal::encode_for_peer;
using korvel::terminal::PeerTextDecoder;
using korvel::terminal::ShellTerminalSession;
using korvel::terminal::text_encoding_from_name;
using korvel::terminal::TextEncoding;
using korvel::terminal::TransportKind;

namespace {

const std::string kGbkZhongWen = "\xd6\xd0\xce\xc4";  // 中文
const std::string kBig5ZhongWen = "\xa4\xa4\xa4\xe5";
const std::string kReplacement = "\xef\xbf\xbd";

std::string decode_all(TextEncoding encoding, const std::string& bytes) {
  PeerTextDecoder d(encoding);
  std::string out;
  d.decode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
  d.finish(out);
  return out;
}

}  // namespace

TEST(TextEncoding, SavedNamesChooseTheEncoding) {
  EXPECT_EQ(text_encoding_from_name("UTF-8"), TextEncoding::Utf8);
  EXPECT_EQ(text_encoding_from_name(""), TextEncoding::Utf8);
  EXPECT_EQ(text_encoding_from_name("GBK"), TextEncoding::Gbk);
  EXPECT_EQ(text_encoding_from_name("gb2312"), TextEncoding::Gbk);
  EXPECT_EQ(text_encoding_from_name("Big5"), TextEncoding::Big5);
  EXPECT_EQ(text_encoding_from_name("Latin-1"), TextEncoding::Latin1);
  EXPECT_EQ(text_encoding_from_name("ISO-8859-1"), TextEncoding::Latin1);
  // Unknown values are left unconverted.
  EXPECT_EQ(text_encoding_from_name("EBCDIC"), TextEncoding::Utf8);
  EXPECT_EQ(text_encoding_from_name("GBK "), TextEncoding::Utf8);
}

TEST(TextEncoding, OutputBecomesUtf8) {
  struct Case {
    TextEncoding encoding;
    std::string in, out;
  } cases[] = {
      {TextEncoding::Gbk, kGbkZhongWen, "中文"},
      {TextEncoding::Gbk, "\x1b[31m" + kGbkZhongWen + "\x1b[0m\r\n", "\x1b[31m中文\x1b[0m\r\n"},
      {TextEncoding::Big5, kBig5ZhongWen, "中文"},
      {TextEncoding::Latin1, "caf\xe9 \xfc\xdf", "café üß"},
      // A byte that starts no character is U+FFFD; what follows it is kept.
      {TextEncoding::Gbk, "a\xff" + kGbkZhongWen + "b", "a" + kReplacement + "中文b"},
      {TextEncoding::Gbk,
       "\x81\x7f"
       "x",
       kReplacement + "\x7f"
                      "x"},
      {TextEncoding::Big5,
       "\xff\xff"
       "ok",
       kReplacement + kReplacement + "ok"},
      // An unfinished character at the very end is a broken one.
      {TextEncoding::Gbk, "ab\xd6", "ab" + kReplacement},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_all(c.encoding, c.in), c.out) << c.in;
}

TEST(TextEncoding, CharacterSplitBetweenReadsIsJoined) {
  const std::string text = "x" + kGbkZhongWen + "y" + kGbkZhongWen;
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    PeerTextDecoder d(TextEncoding::Gbk);
    std::string out;
    d.decode(reinterpret_cast<const std::uint8_t*>(text.data()), cut, out);
    d.decode(reinterpret_cast<const std::uint8_t*>(text.data()) + cut, text.size() - cut, out);
    d.finish(out);
    EXPECT_EQ(out, "x中文y中文") << cut;
  }
  // One byte per read.
  PeerTextDecoder d(TextEncoding::Big5);
  std::string out;
  for (char c : kBig5ZhongWen + "!") d.decode(reinterpret_cast<const std::uint8_t*>(&c), 1, out);
  EXPECT_EQ(out, "中文!");
  // A lead byte followed by one that cannot end it: both are seen.
  PeerTextDecoder e(TextEncoding::Gbk);
  out.clear();
  e.decode(reinterpret_cast<const std::uint8_t*>("\xd6"), 1, out);
  EXPECT_EQ(out, "");
  e.decode(reinterpret_cast<const std::uint8_t*>("\n$ "), 3, out);
  EXPECT_EQ(out, kReplacement + "\n$ ");
}

TEST(TextEncoding, LargeOutputConvertsWhole) {
  std::string in, want;
  for (int i = 0; i < 50000; ++i) {
    in += kGbkZhongWen + "\xa1\xa1";  // 中文 and the ideographic space
    want += "中文\xe3\x80\x80";
  }
  EXPECT_EQ(decode_all(TextEncoding::Gbk, in), want);
}

TEST(TextEncoding, TypedTextGoesOutInTheHostEncoding) {
  struct Case {
    TextEncoding encoding;
    std::string in, out;
  } cases[] = {
      {TextEncoding::Utf8, "中文\xff", "中文\xff"},
      {TextEncoding::Gbk, "中文", kGbkZhongWen},
      {TextEncoding::Big5, "中文", kBig5ZhongWen},
      {TextEncoding::Latin1, "café", "caf\xe9"},
      // Keys are ASCII and stay as they are.
      {TextEncoding::Gbk, "\x1b[A\x1bOP\r\x7f\x03", "\x1b[A\x1bOP\r\x7f\x03"},
      {TextEncoding::Gbk, "\x1b[200~echo 中\x1b[201~", "\x1b[200~echo \xd6\xd0\x1b[201~"},
      // Characters the encoding cannot hold become one '?' each.
      {TextEncoding::Latin1, "x中y", "x?y"},
      {TextEncoding::Gbk, "a😀b한c", "a?b?c"},
      // Bytes that are no UTF-8, a cut-off character too.
      {TextEncoding::Gbk,
       "a\xff"
       "b\xe4\xb8",
       "a?b?"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_for_peer(c.encoding, c.in), c.out) << c.in;
}

// The session converts what its peer sends and what the user types; the log
// holds what was shown.
TEST(TextEncoding, GbkSessionShowsLogsAndSendsConverted) {
  qmtest::TempHome home;
  const std::string path = home.file("gbk.log");
  ShellTerminalSession s(24, 80);
  s.set_encoding("GBK");
  auto t = std::make_shared<qmtest::FakeTransport>(TransportKind::Ssh);
  std::string err;
  ASSERT_TRUE(s.start_transport(t, err)) << err;
  ASSERT_TRUE(s.set_session_log(path));
  t->emit("$ cat f\r\n\xd6");
  t->emit("\xd0\xce");
  t->emit("\xc4\r\n");
  EXPECT_NE(qmtest::screen_text(s).find("中文"), std::string::npos) << qmtest::screen_text(s);
  ASSERT_TRUE(s.send_input("echo 中文\r"));
  ASSERT_TRUE(s.send_input("\x1b[A"));
  EXPECT_EQ(t->typed(), "echo " + kGbkZhongWen + "\r\x1b[A");
  // A character the closing connection never finished shows as broken.
  t->emit("\xce");
  t->end("remote closed connection");
  EXPECT_NE(qmtest::screen_text(s).find(kReplacement), std::string::npos);
  ASSERT_TRUE(s.set_session_log(""));
  EXPECT_EQ(qmtest::read_file(path), "$ cat f\n中文\n" + kReplacement);
}

// Every connection starts afresh: a half character of the last one is not
// joined to the next one's output, and a local shell is always UTF-8.
TEST(TextEncoding, EachConnectionHasItsOwnConverter) {
  ShellTerminalSession s(24, 80);
  s.set_encoding("Big5");
  std::string err;
  auto first = std::make_shared<qmtest::FakeTransport>(TransportKind::Telnet);
  ASSERT_TRUE(s.start_transport(first, err));
  first->emit("\xa4");
  auto second = std::make_shared<qmtest::FakeTransport>(TransportKind::Telnet);
  ASSERT_TRUE(s.start_transport(second, err));
  second->emit("\xa4\xe5|");
  EXPECT_NE(qmtest::screen_text(s).find("文|"), std::string::npos) << qmtest::screen_text(s);

  auto local = std::make_shared<qmtest::FakeTransport>(TransportKind::LocalShell);
  ASSERT_TRUE(s.start_transport(local, err));
  local->emit("\r\nlocal 中文\r\n");
  ASSERT_TRUE(s.send_input("中"));
  EXPECT_NE(qmtest::screen_text(s).find("local 中文"), std::string::npos);
  EXPECT_EQ(local->typed(), "中");

  // A second session of the same host (a duplicated tab) keeps its own state.
  ShellTerminalSession other(24, 80);
  other.set_encoding("Big5");
  auto third = std::make_shared<qmtest::FakeTransport>(TransportKind::Telnet);
  auto fourth = std::make_shared<qmtest::FakeTransport>(TransportKind::Telnet);
  ASSERT_TRUE(s.start_transport(third, err));
  ASSERT_TRUE(other.start_transport(fourth, err));
  third->emit("x\xa4");
  fourth->emit("\xa4\xe5");
  third->emit("\xa4y");
  EXPECT_NE(qmtest::screen_text(s).find("x中y"), std::string::npos) << qmtest::screen_text(s);
  EXPECT_EQ(qmtest::screen_text(other).find(kReplacement), std::string::npos);
  EXPECT_NE(qmtest::screen_text(other).find("文"), std::string::npos);
}
