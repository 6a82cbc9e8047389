#include <gtest/gtest.h>

#include <string>

#include "terminal/telnet_client.h"

using namespace korvel::terminal;

namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

struct Fed {
  std::string data, replies;
};

Fed feed(TelnetNegotiation& n, const std::string& in) {
  Fed f;
  telnet_process_incoming(n, reinterpret_cast<const std::uint8_t*>(in.data()), in.size(), f.data,
                          f.replies);
  return f;
}

TelnetNegotiation fresh(int cols = 80, int rows = 24) {
  TelnetNegotiation n;
  n.terminal_type = "xterm-256color";
  n.cols = cols;
  n.rows = rows;
  return n;
}

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

}  // namespace

TEST(TelnetProtocol, DataAndEscapedIac) {
  auto n = fresh();
  auto f = feed(n, "ab" + bytes({IAC, IAC}) + "c" + bytes({IAC, 241}) + "d");
  EXPECT_EQ(f.data, "ab" + bytes({255}) + "cd");
  EXPECT_TRUE(f.replies.empty());
}

// Each row: server bytes -> our answer, starting from a fresh state.
TEST(TelnetProtocol, OptionAnswersFromFreshState) {
  struct Case {
    std::string in, reply;
  } cases[] = {
      {bytes({IAC, DO, 31}), bytes({IAC, WILL, 31, IAC, SB, 31, 0, 80, 0, 24, IAC, SE})},
      {bytes({IAC, DO, 5}), bytes({IAC, WONT, 5})},
      {bytes({IAC, WILL, 5}), bytes({IAC, DONT, 5})},
      {bytes({IAC, WILL, 1}), bytes({IAC, DO, 1})},
      {bytes({IAC, DO, 24}), bytes({IAC, WILL, 24})},
      {bytes({IAC, DO, 1}), bytes({IAC, WONT, 1})},  // we never echo
      {bytes({IAC, WONT, 1}), ""},  // already off
      {bytes({IAC, DONT, 0}), ""},
      {bytes({IAC, SB, 24, 1, IAC, SE}),
       bytes({IAC, SB, 24, 0}) + "xterm-256color" + bytes({IAC, SE})},
      {bytes({IAC, SB, 99, 1, 2, IAC, SE}), ""},
  };
  for (const auto& c : cases) {
    auto n = fresh();
    auto f = feed(n, c.in);
    EXPECT_EQ(f.replies, c.reply) << testing::PrintToString(c.in);
    EXPECT_TRUE(f.data.empty());
  }
}

TEST(TelnetProtocol, UnsupportedOptionsRefusedEveryTime) {
  auto n = fresh();
  std::string in = bytes({IAC, DO, 5, IAC, DO, 5, IAC, WILL, 5, IAC, WILL, 5});
  EXPECT_EQ(feed(n, in).replies, bytes({IAC, WONT, 5, IAC, WONT, 5, IAC, DONT, 5, IAC, DONT, 5}));
}

TEST(TelnetProtocol, RepeatedDoNawsResendsSizeOnly) {
  auto n = fresh();
  feed(n, bytes({IAC, DO, 31}));
  n.cols = 255;
  n.rows = 50;
  EXPECT_EQ(feed(n, bytes({IAC, DO, 31})).replies,
            bytes({IAC, SB, 31, 0, 255, 255, 0, 50, IAC, SE}));
}

TEST(TelnetProtocol, BinaryAndSgaTrackedSeparately) {
  auto n = fresh();
  // The server enables SGA; its BINARY is a separate option and still gets an answer.
  EXPECT_EQ(feed(n, bytes({IAC, WILL, 3})).replies, bytes({IAC, DO, 3}));
  EXPECT_EQ(feed(n, bytes({IAC, WILL, 0})).replies, bytes({IAC, DO, 0}));
  EXPECT_EQ(n.peer_sga, TelnetQ::Yes);
  EXPECT_EQ(n.peer_binary, TelnetQ::Yes);
  // Turning BINARY off leaves SGA on.
  EXPECT_EQ(feed(n, bytes({IAC, WONT, 0})).replies, bytes({IAC, DONT, 0}));
  EXPECT_EQ(n.peer_binary, TelnetQ::No);
  EXPECT_EQ(n.peer_sga, TelnetQ::Yes);
  // Repeats of an agreed option are not acknowledged again.
  EXPECT_EQ(feed(n, bytes({IAC, WILL, 3})).replies, "");
}

TEST(TelnetProtocol, OpeningOffersAcceptedWithoutReacknowledging) {
  auto n = fresh();
  EXPECT_EQ(telnet_opening_offers(n),
            bytes({IAC, WILL, 24, IAC, WILL, 31, IAC, WILL, 3, IAC, DO, 3, IAC, DO, 1}));
  // The server agrees to everything we offered: no WILL/DO goes back, only the size.
  auto f = feed(n, bytes({IAC, DO, 24, IAC, DO, 31, IAC, DO, 3, IAC, WILL, 3, IAC, WILL, 1}));
  EXPECT_EQ(f.replies, bytes({IAC, SB, 31, 0, 80, 0, 24, IAC, SE}));
  EXPECT_EQ(n.we_ttype, TelnetQ::Yes);
  EXPECT_EQ(n.peer_echo, TelnetQ::Yes);
  // A refusal of an offer is not answered either.
  auto m = fresh();
  telnet_opening_offers(m);
  EXPECT_EQ(feed(m, bytes({IAC, DONT, 31, IAC, WONT, 1})).replies, "");
  EXPECT_EQ(m.we_naws, TelnetQ::No);
  // Once agreed, a DONT is acknowledged with WONT.
  EXPECT_EQ(feed(n, bytes({IAC, DONT, 31})).replies, bytes({IAC, WONT, 31}));
}

TEST(TelnetProtocol, CommandSplitAcrossChunks) {
  std::string whole = "x" + bytes({IAC, DO, 24, IAC, SB, 24, 1, IAC, SE}) + "y" + bytes({IAC, IAC});
  auto ref = fresh();
  Fed expect = feed(ref, whole);
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    auto n = fresh();
    Fed a = feed(n, whole.substr(0, cut));
    Fed b = feed(n, whole.substr(cut));
    EXPECT_EQ(a.data + b.data, expect.data) << cut;
    EXPECT_EQ(a.replies + b.replies, expect.replies) << cut;
  }
}

TEST(TelnetProtocol, SubnegotiationIsBoundedAndAbandonable) {
  auto n = fresh();
  std::string endless = bytes({IAC, SB, 24, 1}) + std::string(100000, 'z');
  feed(n, endless);
  EXPECT_LE(n.subnegotiation.size(), kTelnetMaxSubnegotiation);
  // IAC followed by something other than SE or IAC drops it; data flows again.
  auto f = feed(n, bytes({IAC, 1}) + "ok");
  EXPECT_EQ(f.data, "ok");
  EXPECT_TRUE(f.replies.empty());
  // A doubled IAC inside a subnegotiation is one data byte of it.
  auto m = fresh();
  feed(m, bytes({IAC, SB, 24, IAC, IAC}));
  EXPECT_EQ(m.subnegotiation, (std::vector<std::uint8_t>{24, 255}));
}

TEST(TelnetProtocol, InputEncoding) {
  struct Case {
    std::string in;
    bool binary;
    std::string out;
  } cases[] = {
      {"ls\r", false, "ls\r\n"},
      {"a\r\nb", false, "a\r\nb"},
      {"\r\r", false, "\r\n\r\n"},
      {"x\n", false, "x\n"},
      {bytes({255, 'a'}), false, bytes({255, 255, 'a'})},
      {"", false, ""},
      // Binary: one CR for Enter and for a pasted CR LF; a bare LF stays.
      {"ls\r", true, "ls\r"},
      {"a\r\nb", true, "a\rb"},
      {"\r\r", true, "\r\r"},
      {"x\n", true, "x\n"},
      {bytes({255, '\r'}), true, bytes({255, 255, '\r'})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(telnet_encode_input(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size(),
                                  c.binary),
              c.out)
        << c.binary;
}

// Transfer bytes arrive exactly: no Enter-key translation, a bare CR goes as
// CR NUL while this side does not transmit binary, IAC is always doubled.
TEST(TelnetProtocol, TransferEncoding) {
  struct Case {
    std::string in;
    bool binary;
    std::string out;
  } cases[] = {
      {"a\rb", false, bytes({'a', '\r', 0, 'b'})},
      {"\r\n", false, bytes({'\r', 0, '\n'})},
      {bytes({'\r', 0}), false, bytes({'\r', 0, 0})},
      {"a\rb\r\n", true, "a\rb\r\n"},
      {bytes({255, '\r'}), true, bytes({255, 255, '\r'})},
      {bytes({255, 0, 0x18}), false, bytes({255, 255, 0, 0x18})},
      {"", false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(telnet_encode_transfer(reinterpret_cast<const std::uint8_t*>(c.in.data()),
                                     c.in.size(), c.binary),
              c.out);
}

// A server that does not send binary pads a bare CR as CR NUL: the NUL is
// dropped (also across reads); every other NUL, and all of them once the
// server sends binary, stays.
TEST(TelnetProtocol, CrNulFromNvtServerIsABareCr) {
  TelnetNegotiation n = fresh();
  EXPECT_EQ(feed(n, bytes({'a', '\r', 0, 'b', 0, '\r', '\n'})).data,
            bytes({'a', '\r', 'b', 0, '\r', '\n'}));
  EXPECT_EQ(feed(n, "x\r").data, "x\r");
  EXPECT_EQ(feed(n, bytes({0, 0})).data, bytes({0}));
  EXPECT_EQ(feed(n, bytes({'\r', IAC, IAC, 0})).data, bytes({'\r', 255, 0}));
  feed(n, bytes({IAC, WILL, 0}));
  EXPECT_EQ(feed(n, bytes({'\r', 0, '\r'})).data, bytes({'\r', 0, '\r'}));
  EXPECT_EQ(feed(n, bytes({0})).data, bytes({0}));
}
