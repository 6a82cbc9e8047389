/*
 * Pins the default connection settings, shows that a copied SshConfig shares nothing with its
 * source, and checks that ascii_lower leaves every byte outside A to Z alone.
 */
#include "app/core/ssh_config.h"

#include <gtest/gtest.h>

#include "app/core/text_util.h"

namespace {

TEST(SshConfig, Defaults) {
  const korvel::core::SshConfig c;
  EXPECT_EQ(c.port, 22);
  EXPECT_EQ(c.terminal_type, "xterm-256color");
  EXPECT_EQ(c.rows, 24);
  EXPECT_EQ(c.cols, 80);
  EXPECT_EQ(c.host_key_policy, korvel::core::HostKeyPolicy::AcceptNew);
  EXPECT_EQ(c.keepalive_seconds, 0);
  EXPECT_EQ(c.proxy_kind, korvel::core::ProxyKind::None);
  EXPECT_EQ(c.proxy_port, 0);
  EXPECT_FALSE(c.use_agent);
  EXPECT_TRUE(c.jump_hops.empty());
  EXPECT_EQ(korvel::core::SshJumpHop{}.port, 22);
}

TEST(SshConfig, CopyIsIndependentOfItsSource) {
  korvel::core::SshConfig live;
  live.host = "h";
  live.password = "secret";
  live.jump_hops.push_back({"jump", 2222, "u", "", "", "/k", ""});
  const korvel::core::SshConfig copy = live;
  live.host = "other";
  live.password.clear();
  // The hop is changed before the list is cleared: a copy sharing its elements would show
  // "changed", while clearing alone might not reveal it.
  live.jump_hops[0].host = "changed";
  live.jump_hops.clear();
  EXPECT_EQ(copy.host, "h");
  EXPECT_EQ(copy.password, "secret");
  ASSERT_EQ(copy.jump_hops.size(), 1u);
  EXPECT_EQ(copy.jump_hops[0].host, "jump");
  EXPECT_EQ(copy.jump_hops[0].port, 2222);
}

TEST(AsciiLower, OnlyAsciiCapitalsChange) {
  EXPECT_EQ(korvel::core::ascii_lower("SSH Telnet-42_Z@"), "ssh telnet-42_z@");
  EXPECT_EQ(korvel::core::ascii_lower("ÄÖ Ü 中文 É"), "ÄÖ Ü 中文 É");  // UTF-8 bytes untouched
  // The explicit length of 5 carries the zero byte and what follows it; the two bytes after B are
  // one UTF-8 letter and must stay whole.
  EXPECT_EQ(korvel::core::ascii_lower(std::string("A\0B\xC3\x84", 5)),
            std::string("a\0b\xC3\x84", 5));
  EXPECT_EQ(korvel::core::ascii_lower(""), "");
}

}  // namespace
