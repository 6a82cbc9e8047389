// How known_hosts marker lines are read and which hosts their patterns cover.
#include "ssh/known_hosts.h"

#include <gtest/gtest.h>
#include <libssh2.h>
#include <unistd.h>

#include <string>

#include "tests/support/small_disk.h"
#include "tests/support/temp_home.h"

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
  // "AAAAC3Nz" decodes to these six bytes; the explicit length keeps the leading zero bytes, at
  // which a plain C string would end.
  EXPECT_EQ(m.key, std::string("\x00\x00\x00\x0b\x73\x73", 6));
  ASSERT_TRUE(parse_known_host_marker("\t@cert-authority  *.example.com\tssh-rsa AAAA comment", m));
  EXPECT_EQ(m.kind, KnownHostMarker::Kind::CertAuthority);
  EXPECT_EQ(m.patterns, "*.example.com");
  // "AAAA" decodes to three zero bytes, so the trailing word "comment" is no part of the key.
  EXPECT_EQ(m.key, std::string(3, '\0'));
  ASSERT_TRUE(parse_known_host_marker("@revoked * ssh-ed25519 not*base64", m));
  // An undecodable key does not make the line fail: it still counts as a marker, and the three
  // bytes left in m by the previous call must be gone.
  EXPECT_TRUE(m.key.empty());
  for (const char* line : {"", "host ssh-ed25519 AAAA", "@revoked * ssh-ed25519",
                           "@unknown * ssh-ed25519 AAAA", "# @revoked * ssh-ed25519 AAAA"})
    EXPECT_FALSE(parse_known_host_marker(line, m)) << line;
}

TEST(KnownHostsFile, KeyLineCutOffByAFullDiskIsNotLeftBehind) {
  // Half a recorded line is a damaged entry for that host (cut inside its
  // key, it reads as another key): when the disk fills up in the middle of
  // the line, the file stays as it was, and the key is recorded whole once
  // there is room again.
  qmtest::SmallDisk disk(8);
  QM_REQUIRE_SMALL_DISK(disk);
  const std::string path = disk.file("known_hosts");
  std::string before;
  while (before.size() < 4096 - 40) before += "# a comment line that fills the first page\n";
  // This leaves 40 bytes in the first 4096, while the new line takes 98 (16 of host, 11 of key
  // type, 68 of base64, two spaces and a newline), so it can only be written in part once no
  // further block is free.
  before.resize(4096 - 40);
  // The cut falls inside a comment line; without this newline the appended entry would become part
  // of that comment.
  before.back() = '\n';
  qmtest::write_file(path, before);
  qmtest::write_file(disk.file("filler"), std::string(4096, 'f'));

  ASSERT_EQ(libssh2_init(0), 0);
  LIBSSH2_SESSION* session = libssh2_session_init();
  ASSERT_NE(session, nullptr);
  LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(session);
  ASSERT_NE(hosts, nullptr);
  // The name "ssh-ed25519" behind its length 11, then the length 32 of the key bytes that follow;
  // 19 is given because the literal contains zero bytes.
  std::string blob("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  for (int i = 0; i < 32; ++i) blob += static_cast<char>(i * 7 + 1);
  const int mask =
      LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | LIBSSH2_KNOWNHOST_KEY_ED25519;
  // Points into `hosts`, which owns the entry, so it is valid only until that collection is freed.
  libssh2_knownhost* added = nullptr;
  ASSERT_EQ(libssh2_knownhost_addc(hosts, "[127.0.0.1]:2222", nullptr, blob.data(), blob.size(),
                                   nullptr, 0, mask, &added),
            0);
  EXPECT_FALSE(korvel::ssh::known_hosts_append(hosts, added, path));
  EXPECT_EQ(qmtest::read_file(path), before);

  ASSERT_EQ(::unlink(disk.file("filler").c_str()), 0);
  ASSERT_TRUE(korvel::ssh::known_hosts_append(hosts, added, path));
  // A fresh collection, so that a match can come only from what the file holds.
  LIBSSH2_KNOWNHOSTS* reread = libssh2_knownhost_init(session);
  ASSERT_TRUE(korvel::ssh::known_hosts_load(reread, path));
  EXPECT_EQ(
      libssh2_knownhost_checkp(reread, "127.0.0.1", 2222, blob.data(), blob.size(), mask, nullptr),
      LIBSSH2_KNOWNHOST_CHECK_MATCH);
  // Both collections go before the session they were created from, as libssh2 frees them through
  // it.
  libssh2_knownhost_free(reread);
  libssh2_knownhost_free(hosts);
  libssh2_session_free(session);
}
