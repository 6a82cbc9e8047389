// The PuTTY, Xshell, SecureCRT and MobaXterm readers on small hand-made samples.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/session_readers.h"

namespace {

using namespace korvel::import;

struct Want {
  std::string name, host;
  int port;
  std::string user, key, group;
};

void expect_records(const std::vector<SavedSession>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].id, want[i].name);
    EXPECT_EQ(got[i].host, want[i].host);
    EXPECT_EQ(got[i].port, want[i].port);
    EXPECT_EQ(got[i].username, want[i].user);
    EXPECT_EQ(got[i].keyPath, want[i].key);
    EXPECT_EQ(got[i].privateKeyPath, want[i].key);
    EXPECT_EQ(got[i].authMethod, want[i].key.empty() ? "password" : "publicKey");
    EXPECT_EQ(got[i].group, want[i].group);
    EXPECT_EQ(got[i].connectionProtocol, "ssh");
  }
}

TEST(PuttyReg, SectionsValuesAndProtocols) {
  const char* reg =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions]\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\Default%20Settings]\r\n"
      "\"HostName\"=\"default.example\"\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\My%20Server]\r\n"
      "\"HostName\"=\"srv\\\\01\\\"x\"\r\n"
      "\"PortNumber\"=dword:00000016\r\n"
      "\"UserName\"=\"root\"\r\n"
      "\"PublicKeyFile\"=\"\"\r\n"
      "; a comment\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\50%zz]\r\n"
      "\"HostName\"=plain.example\r\n"
      "\"PortNumber\"=2222\r\n"
      "\"PublicKeyFile\"=\"C:\\\\keys\\\\k.ppk\"\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\zero]\r\n"
      "\"HostName\"=\"z\"\r\n"
      "\"PortNumber\"=dword:00000000\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\tel]\r\n"
      "\"HostName\"=\"t\"\r\n"
      "\"Protocol\"=\"telnet\"\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\nohost]\r\n"
      "\"UserName\"=\"u\"\r\n"
      "[HKEY_CURRENT_USER\\Software\\Other\\Sessions\\x]\r\n"
      "\"HostName\"=\"foreign\"\r\n";
  expect_records(parse_putty_reg(reg), {{"My Server", "srv\\01\"x", 22, "root", "", ""},
                                        {"50%zz", "plain.example", 2222, "", "C:\\keys\\k.ppk", ""},
                                        {"zero", "z", 22, "", "", ""}});
}

// PuTTY connects a host name written "user@host" as that user on that host, and
// drops a ":port" typed after a name (but not the colons of an IPv6 address) and
// the spaces typed around or inside it.
TEST(PuttyReg, HostNameWithUserOrPortSuffix) {
  const char* reg =
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\at]\r\n"
      "\"HostName\"=\"alice@127.0.0.1\"\r\n"
      "\"PortNumber\"=dword:00000915\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\both]\r\n"
      "\"UserName\"=\"stored\"\r\n"
      "\"HostName\"=\"me@corp@localhost\"\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\colon]\r\n"
      "\"HostName\"=\"localhost:2222\"\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\v6]\r\n"
      "\"HostName\"=\"bob@::1\"\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\v6port]\r\n"
      "\"HostName\"=\"bob@[::1]:2222\"\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\v6bare]\r\n"
      "\"HostName\"=\"[::1]\"\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\spaced]\r\n"
      "\"HostName\"=\" \tcarol@ 127.0.0. 1 \"\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\onlyuser]\r\n"
      "\"HostName\"=\"bob@\"\r\n";
  expect_records(parse_putty_reg(reg), {{"at", "127.0.0.1", 2325, "alice", "", ""},
                                        {"both", "localhost", 22, "me@corp", "", ""},
                                        {"colon", "localhost", 22, "", "", ""},
                                        {"v6", "::1", 22, "bob", "", ""},
                                        {"v6port", "[::1]", 22, "bob", "", ""},
                                        {"v6bare", "[::1]", 22, "", "", ""},
                                        {"spaced", "127.0.0.1", 22, "carol", "", ""}});
}

TEST(PuttyReg, HelperForms) {
  EXPECT_EQ(percent_decode("a%2Fb%2fc%"), "a/b/c%");
  EXPECT_EQ(unquote_reg_string("\"a\\\\b\""), "a\\b");
  EXPECT_EQ(unquote_reg_string("\""), "\"");
  EXPECT_EQ(unescape_backslashes("x\\"), "x\\");
  EXPECT_EQ(reg_quoted_string("a\"b\\c\r\n"), "\"a\\\"b\\\\c\"");
}

TEST(XshellSession, ConnectionAndAuthenticationSections) {
  const char* web =
      "[CONNECTION]\r\nHost=10.0.0.8\r\nPort=2200\r\nUserName=first\r\nProtocol=SSH\r\n"
      "[CONNECTION:AUTHENTICATION]\r\nUserName=ops\r\nKeyFilePath=/keys/web\r\n";
  expect_records(parse_xshell_session(web, "web01"),
                 {{"web01", "10.0.0.8", 2200, "ops", "/keys/web", ""}});
  struct Case {
    const char* name;
    const char* text;
    std::size_t count;
  } cases[] = {
      {"telnet after host", "[CONNECTION]\nHost=h\nProtocol=TELNET\n", 0},
      {"lower-case key ignored", "[connection]\nhost=h\n", 0},
      {"empty key path keeps password",
       "[Connection]\nHost=h\n[CONNECTION:AUTHENTICATION]\nKeyFilePath=\n", 1},
      {"key before any section", "Host=h\n", 0},
      {"bad port", "[CONNECTION]\nHost=h\nPort=99999\n", 1},
  };
  for (const Case& c : cases) {
    const auto got = parse_xshell_session(c.text, "n");
    ASSERT_EQ(got.size(), c.count) << c.name;
    if (!got.empty()) {
      EXPECT_EQ(got[0].authMethod, "password") << c.name;
      EXPECT_EQ(got[0].port, 22) << c.name;
    }
  }
}

TEST(SecureCrtSession, PortsIdentityAndProtocol) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<Want> want;
  } cases[] = {
      {"hex dword port",
       "S:\"Hostname\"=db.example\r\nD:\"Port\"=00000016\r\nS:\"Username\"=dba\r\n"
       "S:\"Identity Filename V2\"=/keys/id_db\r\n",
       {{"prod.db", "db.example", 22, "dba", "/keys/id_db", ""}}},
      {"hex too large, read as decimal",
       "S:\"Hostname\"=h\nD:\"Port\"=40000\n",
       {{"prod.db", "h", 40000, "", "", ""}}},
      {"SSH2 port wins whatever the order",
       "S:\"Hostname\"=h\nD:\"[SSH2] Port\"=00000050\nD:\"Port\"=00000017\n",
       {{"prod.db", "h", 80, "", "", ""}}},
      {"identity with SecureCRT's key-kind tag",
       "S:\"Hostname\"=127.0.0.1\r\nS:\"Identity Filename V2\"=/home/u/.ssh/id_ed25519::rawkey\r\n",
       {{"prod.db", "127.0.0.1", 22, "", "/home/u/.ssh/id_ed25519", ""}}},
      {"identity tag after a Windows path",
       "S:\"Hostname\"=h\nS:\"Identity Filename V2\"=C:\\keys\\Identity::rawkey\n",
       {{"prod.db", "h", 22, "", "C:\\keys\\Identity", ""}}},
      {"empty identity keeps password",
       "S:\"Hostname\"=h\nS:\"Identity Filename V2\"=\n",
       {{"prod.db", "h", 22, "", "", ""}}},
      {"ssh2 protocol any case",
       "S:\"Protocol Name\"=ssh2\nS:\"Hostname\"=h\n",
       {{"prod.db", "h", 22, "", "", ""}}},
      {"telnet refused", "S:\"Protocol Name\"=Telnet\nS:\"Hostname\"=h\n", {}},
      {"no host", "S:\"Username\"=u\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_records(parse_securecrt_session(c.text, "prod.db"), c.want);
  }
}

TEST(MobaXterm, BookmarksGroupsAndKeys) {
  const char* ini =
      "[Bookmarks]\r\nSubRep=\r\nImgNum=42\r\n"
      "top=#109#0%top.example%%root\r\n"
      "[Bookmarks_1]\r\nSubRep=Prod\\DB\r\nImgNum=41\r\n"
      "db1=#109#0%10.0.0.7%2200%admin%%%-1%0%%%22%%0%0%0%_ProfileDir_\\id_rsa.pub%C:\\k\\db.ppk\r\n"
      "db2=#109#0%10.0.0.9%0%admin%x%~/keys/id_ed25519\r\n"
      "rdp=#91#4%10.0.0.3%3389%admin\r\n"
      "empty=#109#0%%22%admin\r\n"
      "[Misc]\r\nx=#109#0%misc.example\r\n"
      "[bookmarks_2]\r\nafter=#109#0%after.example%text\r\n";
  expect_records(parse_mobaxterm_ini(ini),
                 {{"top", "top.example", 22, "root", "", ""},
                  {"db1", "10.0.0.7", 2200, "admin", "C:\\k\\db.ppk", "Prod\\DB"},
                  {"db2", "10.0.0.9", 22, "admin", "~/keys/id_ed25519", "Prod\\DB"},
                  {"after", "after.example", 22, "", "", ""}});
}

}  // namespace
