// How known_hosts marker lines are read and which hosts their patterns cover.
#include "ssh/known_hosts.h"

#include <gtest/gtest.h>

#include <string>

using korvel::ssh::known_host_patterns_match;
using korvel::ssh::KnownHostMarker;
using korvel::ssh::parse_known_host_marker;

TEST(KnownHostsMarkers, PatternsCoverHostsAsOpenSshReadsThem) {
  // The "|1|" hash of "[127.0.0.1]:2222" with the salt bytes 1..20.
  const std::string hashed_bracketed =
      "|1|AQIDBAUGBwgJCgsMDQ4PEBESExQ=|6nwC5rG6k7vxYwKIoAwPZGhI1VE=";
  struct Case {
    std::string patterns, host;
    int port;
    bool covered;
  } cases[] = {
      {"example.com", "example.com", 22, true},
      {"EXAMPLE.com", "example.COM", 22, true},
      {"example.com", "example.com", 2222, false},
      {"[example.com]:2222", "example.com", 2222, true},
      {"[example.com]:2222", "example.com", 22, false},
      {"*", "anything.example", 22, true},
      {"*", "127.0.0.1", 2222, true},
      {"*.example.com", "a.example.com", 22, true},
      {"*.example.com", "example.com", 22, false},
      {"host?", "host1", 22, true},
      {"host?", "host12", 22, false},
      {"[127.0.0.*]:*", "127.0.0.1", 2222, true},
      {"a.example,b.example", "b.example", 22, true},
      {"*,!b.example", "b.example", 22, false},
      {"!b.example,*", "b.example", 22, false},
      {"*,!b.example", "c.example", 22, true},
      {"!b.example", "c.example", 22, false},
      {"", "example.com", 22, false},
      {hashed_bracketed, "127.0.0.1", 2222, true},
      {hashed_bracketed, "127.0.0.1", 2223, false},
      {hashed_bracketed, "127.0.0.1", 22, false},
      {"|1|bad", "127.0.0.1", 2222, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(known_host_patterns_match(c.patterns, c.host, c.port), c.covered)
        << c.patterns << " / " << c.host << ":" << c.port;
}

TEST(KnownHostsMarkers, MarkerLinesAreParsed) {
  KnownHostMarker m;
  ASSERT_TRUE(parse_known_host_marker("@revoked * ssh-ed25519 AAAAC3Nz", m));
  EXPECT_EQ(m.kind, KnownHostMarker::Kind::Revoked);
  EXPECT_EQ(m.patterns, "*");
  EXPECT_EQ(m.key, std::string("\x00\x00\x00\x0b\x73\x73", 6));
  ASSERT_TRUE(parse_known_host_marker("\t@cert-authority  *.example.com\tssh-rsa AAAA comment", m));
  EXPECT_EQ(m.kind, KnownHostMarker::Kind::CertAuthority);
  EXPECT_EQ(m.patterns, "*.example.com");
  EXPECT_EQ(m.key, std::string(3, '\0'));
  ASSERT_TRUE(parse_known_host_marker("@revoked * ssh-ed25519 not*base64", m));
  EXPECT_TRUE(m.key.empty());
  for (const char* line : {"", "host ssh-ed25519 AAAA", "@revoked * ssh-ed25519",
                           "@unknown * ssh-ed25519 AAAA", "# @revoked * ssh-ed25519 AAAA"})
    EXPECT_FALSE(parse_known_host_marker(line, m)) << line;
}
