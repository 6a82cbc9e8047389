/*
 * Checks how saved sessions become display rows, how a host and port are joined and split again,
 * and which credential keys a session gets. make() builds the sessions for the row and credential
 * tests, while the HostAndPort test works on bare strings. The tests share no state, so they can
 * run in any order. The expected strings are exact, so a changed separator, suffix or default port
 * fails here.
 */
#include "app/core/host_rows.h"

#include "app/core/text_util.h"

#include <gtest/gtest.h>

using korvel::core::SavedSession;

namespace {

// Leaves id and mergedSessionIds at their defaults, so a test that needs them sets them
// afterwards. The fixed group "g" is what the row test expects back.
SavedSession make(const std::string& name, const std::string& user, const std::string& host,
                  int port, const std::string& protocol = "ssh") {
  SavedSession s;
  s.name = name;
  s.username = user;
  s.host = host;
  s.port = port;
  s.connectionProtocol = protocol;
  s.group = "g";
  return s;
}

// An empty name falls back to the host as title, and an empty username drops the "user@" part.
// Port 0 becomes 22 in the port field but is left out of the subtitle, while -5 passes through to
// both. An empty protocol becomes "ssh".
TEST(SessionItems, RowPerRecord) {
  struct Case {
    SavedSession session;
    const char* title;
    const char* subtitle;
    int port;
    const char* protocol;
  } cases[] = {
      {make("", "root", "h", 2222), "h", "root@h:2222", 2222, "ssh"},
      {make("web", "", "h", 2222), "web", "h:2222", 2222, "ssh"},
      {make("", "", "h", 0), "h", "h", 22, "ssh"},
      {make("", "u", "h", -5, ""), "h", "u@h:-5", -5, "ssh"},
      {make("", "", "h", 22, "rdp"), "h", "h:22", 22, "rdp"},
  };
  std::vector<SavedSession> list;
  for (const Case& c : cases) list.push_back(c.session);
  const auto rows = korvel::core::make_session_items(list);
  // Must stop the test on a wrong count, because the loop below uses the row index on cases too.
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].title, cases[i].title);
    EXPECT_EQ(rows[i].subtitle, cases[i].subtitle);
    EXPECT_EQ(rows[i].port, cases[i].port);
    EXPECT_EQ(rows[i].protocol, cases[i].protocol);
    EXPECT_EQ(rows[i].host, "h");
    EXPECT_EQ(rows[i].group, "g");
    EXPECT_EQ(rows[i].latency, "");
  }
  EXPECT_TRUE(korvel::core::make_session_items({}).empty());
}

// Where a host and its port are shown together, an IPv6 literal is in
// brackets: "::1:22" reads as an address with one group more, and no port.
TEST(HostAndPort, AnIpv6LiteralIsBracketed) {
  struct Case {
    const char* host;
    long long port;
    const char* shown;
    const char* host_back;  // read back from what is shown
  } cases[] = {
      {"::1", 22, "[::1]:22", "::1"},
      {"fe80::1%eth0", 2222, "[fe80::1%eth0]:2222", "fe80::1%eth0"},
      {"[::1]", 22, "[::1]:22", "::1"},  // already in brackets: not twice
      {"127.0.0.1", 22, "127.0.0.1:22", "127.0.0.1"},
      {"box.example", 0, "box.example:0", "box.example"},
      {"", 22, ":22", ""},
  };
  // The split starts from the expected text, not from the joined result, so a failure in one
  // direction does not spread to the other.
  for (const Case& c : cases) {
    EXPECT_EQ(korvel::core::host_and_port(c.host, c.port), c.shown) << c.host;
    std::string host;
    long long port = -1;
    korvel::core::split_host_and_port(c.shown, host, port);
    EXPECT_EQ(host, c.host_back) << c.shown;
    EXPECT_EQ(port, c.port) << c.shown;
  }
  // A host shown alone, an IPv6 literal included, names no port.
  for (const char* alone : {"::1", "box.example", "[::1]", "2001:db8::7"}) {
    std::string host;
    // Starts at -1 so that the 0 expected below can only have been written by the call.
    long long port = -1;
    korvel::core::split_host_and_port(alone, host, port);
    EXPECT_EQ(port, 0) << alone;
    EXPECT_EQ(host, std::string(alone) == "[::1]" ? "::1" : alone);
  }
}

TEST(SessionItems, AnIpv6HostsSubtitleHasItInBrackets) {
  const auto rows = korvel::core::make_session_items(
      {make("", "me", "::1", 22), make("", "", "2001:db8::7", 2222), make("", "me", "::1", 0)});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].subtitle, "me@[::1]:22");
  EXPECT_EQ(rows[1].subtitle, "[2001:db8::7]:2222");
  EXPECT_EQ(rows[2].subtitle, "me@::1");  // no port shown: nothing to tell apart
  // The title falls back to the host without brackets, as it carries no port.
  EXPECT_EQ(rows[0].title, "::1");
}

// Port 0 or below is keyed as 22, unlike in the rows, where -5 is kept. The passphrase kind adds
// "|pp" to the primary and legacy keys and uses ":passphrase" instead of ":password" after an id.
TEST(CredentialTargets, PrimarySecondaryAndAlternatives) {
  SavedSession s = make("", "root", "h", 0);
  s.id = "X";
  // The empty id, the session's own "X" and the second "A" are skipped, which leaves A and B in
  // their order.
  s.mergedSessionIds = {"", "X", "A", "A", "B"};

  const auto pp = korvel::core::make_credential_targets(s, korvel::core::CredentialPassphrase);
  EXPECT_EQ(pp.primary, "root@h:22|pp");
  EXPECT_EQ(pp.legacy, "h:22|pp");
  EXPECT_EQ(pp.secondary, "X:passphrase");
  EXPECT_EQ(pp.alternatives, (std::vector<std::string>{"A:passphrase", "B:passphrase"}));

  const auto pw = korvel::core::make_credential_targets(s, korvel::core::CredentialPassword);
  EXPECT_EQ(pw.primary, "root@h:22");
  EXPECT_EQ(pw.legacy, "h:22");
  EXPECT_EQ(pw.secondary, "X:password");
  EXPECT_EQ(pw.alternatives, (std::vector<std::string>{"A:password", "B:password"}));

  s.port = -3;
  EXPECT_EQ(korvel::core::make_credential_targets(s, 0).primary, "root@h:22");
  s.port = 2200;
  EXPECT_EQ(korvel::core::make_credential_targets(s, 0).primary, "root@h:2200");
  s.username.clear();
  // The "@" stays without a username, so the primary key still differs from the legacy one.
  EXPECT_EQ(korvel::core::make_credential_targets(s, 0).primary, "@h:2200");
  EXPECT_EQ(korvel::core::make_credential_targets(s, 0).legacy, "h:2200");
}

// Two users of one server never share a stored secret; both still know the
// key older stores used for that server.
TEST(CredentialTargets, NoIdStillGivesAlternativesAndEachUserHasItsOwnKey) {
  SavedSession s = make("", "alice", "db", 22);
  s.mergedSessionIds = {"M"};
  const auto t = korvel::core::make_credential_targets(s, 0);
  // Without an id the secondary key is empty, not a bare ":password".
  EXPECT_EQ(t.secondary, "");
  EXPECT_EQ(t.alternatives, std::vector<std::string>{"M:password"});

  SavedSession other = make("", "bob", "db", 22);
  EXPECT_NE(korvel::core::make_credential_targets(other, 0).primary, t.primary);
  EXPECT_EQ(korvel::core::make_credential_targets(other, 0).legacy, t.legacy);
}

}  // namespace
