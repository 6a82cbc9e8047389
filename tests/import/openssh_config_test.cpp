// The OpenSSH client configuration reader, checked against what ssh itself
// makes of each configuration (`ssh -G -F FILE ALIAS`).

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "app/core/text_util.h"
#include "import/session_readers.h"
#include "platform/fs.h"
#include "tests/support/temp_home.h"

namespace {

using korvel::import::parse_openssh_config;
using korvel::import::SavedSession;

// ssh's resolved settings for one alias: "hostname", "port", "user", "identityfile"
// (the first identity), read from `ssh -G`.
std::map<std::string, std::string> ssh_resolve(const qmtest::TempHome& home,
                                               const std::string& config,
                                               const std::string& alias) {
  std::map<std::string, std::string> out;
  const std::string cmd =
      "HOME='" + home.path() + "' ssh -G -F '" + config + "' '" + alias + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    const std::size_t space = s.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = s.substr(0, space);
    if (!out.count(key)) out[key] = s.substr(space + 1);
  }
  ::pclose(p);
  return out;
}

struct Expect {
  const char* alias;
  bool user_set;
  bool key_set;
};

struct Case {
  const char* name;
  const char* config;
  std::vector<Expect> records;  // in block order
};

TEST(OpenSshConfig, AgreesWithSshOnEveryRecord) {
  const Case cases[] = {
      {"plain block",
       "Host web\n  HostName 10.0.0.5\n  Port 2222\n  User deploy\n  IdentityFile "
       "~/.ssh/id_web\n",
       {{"web", true, true}}},
      {"first value wins",
       "Host app\n  HostName first.example\n  HostName second.example\n  Port 2200\n  Port 2300\n",
       {{"app", false, false}}},
      {"global lines and Host * defaults",
       "User globaluser\nPort 2022\nHost db\n  HostName db.internal\nHost *\n  User star\n  "
       "IdentityFile ~/.ssh/id_all\n",
       {{"db", true, true}}},
      {"Host * before the block wins",
       "Host *\n  Port 4000\n  User early\nHost late\n  Port 5000\n  User later\n",
       {{"late", true, false}}},
      {"negation",
       "Host *.corp !bad.corp\n  User corpuser\nHost bad.corp\n  Port 2201\nHost ok.corp\n",
       {{"bad.corp", false, false}, {"ok.corp", true, false}}},
      {"Match block after a Host block",
       "Host m1\n  HostName m1.example\nMatch user nobody-at-all\n  User matched\n  Port 9\n",
       {{"m1", false, false}}},
      {"Match all applies to every host",
       "Host a\n  HostName 127.0.0.1\nMatch all\n  User allu\n  Port 2022\nHost b\n  Port 2023\n",
       {{"a", true, false}, {"b", true, false}}},
      {"quotes, hash words, equals and case",
       "HOST q1\n  hostname=\"q1.example\" # trailing comment\n  PORT = 2345\n  user \"spaced\"\n",
       {{"q1", true, false}}},
      {"%h in HostName", "Host h1\n  HostName %h.example.org\n", {{"h1", false, false}}},
      {"no HostName, two aliases, crlf",
       "Host alpha beta\r\n  User crlf\r\n",
       {{"alpha", true, false}}},
      {"backslash escapes",
       "Host esc\n  HostName 127.0.0.1\n  IdentityFile ~/.ssh/my\\ key\nHost esc2\n  IdentityFile "
       "\"~/.ssh/a\\\"b\\\\c d\"\nHost esc3\n  IdentityFile C:\\Users\\x\\id\n",
       {{"esc", false, true}, {"esc2", false, true}, {"esc3", false, true}}},
      {"question-mark pattern",
       "Host node?\n  User nodeuser\nHost node1\n",
       {{"node1", true, false}}},
      {"a plain name on another block's line",
       "Host web\n  User first\nHost other web\n  Port 2201\n  IdentityFile ~/.ssh/k\n",
       {{"web", true, true}, {"other", false, true}}},
      {"a name on a later block's line only",
       "Host x y\n  User one\nHost y\n  Port 2202\nHost z\n  HostName y\n",
       {{"x", true, false}, {"y", true, false}, {"z", false, false}}},
      {"negated plain name and Match all between blocks",
       "Host a1\n  Port 2203\nMatch all\n  User everyone\nHost !a1 a2\n  Port 2204\n"
       "Host a2\n  HostName a2.example\n",
       {{"a1", true, false}, {"a2", true, false}}},
  };
  qmtest::TempHome home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = home.file("config");
    qmtest::write_file(file, c.config);
    const std::vector<SavedSession> got = parse_openssh_config(c.config);
    ASSERT_EQ(got.size(), c.records.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Expect& e = c.records[i];
      SCOPED_TRACE(e.alias);
      EXPECT_EQ(got[i].name, e.alias);
      EXPECT_EQ(got[i].id, e.alias);
      auto ssh = ssh_resolve(home, file, e.alias);
      ASSERT_TRUE(ssh.count("hostname")) << "ssh -G gave nothing";
      EXPECT_EQ(korvel::core::ascii_lower(got[i].host), korvel::core::ascii_lower(ssh["hostname"]));
      EXPECT_EQ(std::to_string(got[i].port), ssh["port"]);
      if (e.user_set) {
        EXPECT_EQ(got[i].username, ssh["user"]);
      } else {
        EXPECT_EQ(got[i].username, "");
      }
      if (e.key_set) {
        // ssh shows the identity as written ("~/..."), the reader keeps it unchanged.
        EXPECT_EQ(got[i].keyPath, ssh["identityfile"]);
        EXPECT_EQ(got[i].privateKeyPath, got[i].keyPath);
        EXPECT_EQ(got[i].authMethod, "publicKey");
      } else {
        EXPECT_EQ(got[i].keyPath, "");
        EXPECT_EQ(got[i].authMethod, "password");
      }
    }
  }
}

TEST(OpenSshConfig, PatternsOnlyBlocksAndBadPortsGiveNoRecordOrKeep22) {
  EXPECT_TRUE(parse_openssh_config("Host *\n  User x\nHost web*\n  Port 2\n").empty());
  EXPECT_TRUE(parse_openssh_config("User global\nPort 2222\n").empty());
  const auto got =
      parse_openssh_config("Host a\n  Port 0\nHost b\n  Port 70000\nHost c\n  Port x\n");
  ASSERT_EQ(got.size(), 3u);
  for (const auto& s : got) EXPECT_EQ(s.port, 22) << s.name;
}

// ssh expands these tokens when it loads the identity; a path left with "%d" in it
// names no file at all.
TEST(OpenSshConfig, IdentityFileTokensAreExpandedAsSshDoes) {
  const korvel::import::OpenSshLocal local{"/home/qa", "qa"};
  struct Case {
    const char* config;
    korvel::import::OpenSshLocal local;
    const char* key;
  } cases[] = {
      {"Host web\n  HostName 127.0.0.1\n  Port 2201\n  User deploy\n"
       "  IdentityFile %d/.ssh/%u_%r@%h-%p\n",
       local, "/home/qa/.ssh/qa_deploy@127.0.0.1-2201"},
      {"Host *\n  IdentityFile %d/.ssh/id_ed25519\nHost star\n  User=bob\n", local,
       "/home/qa/.ssh/id_ed25519"},
      {"Host n1\n  IdentityFile ~/.ssh/id_%n\n", local, "~/.ssh/id_n1"},
      {"Host lit\n  IdentityFile \"~/.ssh/100%%_%d%C %\"\n", local, "~/.ssh/100%_/home/qa%C %"},
      {"Host nouser\n  IdentityFile ~/k/%r\n", local, "~/k/qa"},
      {"Host unknown\n  IdentityFile %d/%u/%r\n", {}, "%d/%u/%r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const auto got = parse_openssh_config(c.config, c.local);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].keyPath, c.key);
    EXPECT_EQ(got[0].privateKeyPath, c.key);
    EXPECT_EQ(got[0].authMethod, "publicKey");
  }
}

// ssh loads no file for "IdentityFile none" and goes on with the other identities.
TEST(OpenSshConfig, IdentityFileNoneNamesNoKey) {
  const auto got = parse_openssh_config(
      "Host n\n  IdentityFile none\nHost only\n  IdentityFile NONE\nHost *\n  IdentityFile "
      "~/.ssh/id_x\nHost last\n  IdentityFile None\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].keyPath, "~/.ssh/id_x");
  EXPECT_EQ(got[0].authMethod, "publicKey");
  EXPECT_EQ(got[1].keyPath, "~/.ssh/id_x");
  EXPECT_EQ(got[2].keyPath, "~/.ssh/id_x");
  EXPECT_TRUE(parse_openssh_config("Host z\n  IdentityFile none\n")[0].keyPath.empty());
  EXPECT_EQ(parse_openssh_config("Host z\n  IdentityFile none\n")[0].authMethod, "password");
}

// The reader only reads: a "Match exec" line is never run.
TEST(OpenSshConfig, MatchExecNeverRuns) {
  qmtest::TempHome home;
  const std::string marker = home.file("ran");
  const std::string config = "Match exec \"touch " + marker +
                             "\"\n  User x\nHost a\n  ProxyCommand touch " + marker + "\n";
  EXPECT_EQ(parse_openssh_config(config).size(), 1u);
  EXPECT_FALSE(korvel::platform::path_exists(marker));
}

}  // namespace
