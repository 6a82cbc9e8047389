/*
 * Checks how known_hosts text is parsed into rows of host and key type, how rows of one host are
 * merged, and how the loader does both for a file. The parse and merge tests use literal or
 * generated input. The OpenSSH test makes real keys and files in a temporary home through run(),
 * loads them and compares the rows with what ssh-keygen finds. The load tests steer the loader
 * through KORVEL_KNOWN_HOSTS, so each setenv must come before the call it is meant for.
 */
#include "app/core/known_hosts_list.h"

#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <set>

extern char** environ;

using namespace korvel::core;
using korvel::core::KnownHostItem;
using korvel::core::ListItem;

namespace {

// A middle dot (U+00B7 in UTF-8) between two spaces, which separates the key types of one host.
const std::string kDot = " \xC2\xB7 ";

// Runs a program (argv, no shell) and returns its exit code and standard output.
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With /dev/null as standard input, a tool that reads from it gets end of file at once instead
  // of waiting.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::vector<char*> argv;
  // The pointers lead into args, which outlives the spawn call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  // The parent's copy of the write end is closed by now. Otherwise the read loop would never see
  // end of file, even after the child had ended.
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  // No child exists here and pid was not set, so waitpid must not be reached.
  if (rc != 0) return -1;
  // Waiting comes after the output is read to its end: a child that fills the pipe would block,
  // and waiting for it first would hang both.
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) *out = data;
  // Death by a signal gives -1, so callers that expect 0 fail on it as well.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Goes through C strings, which end at the first NUL; the embedded NUL case below therefore builds
// its row directly.
std::vector<KnownHostItem> rows(std::initializer_list<std::pair<const char*, const char*>> l) {
  std::vector<KnownHostItem> v;
  for (auto& p : l) v.push_back({p.first, p.second});
  return v;
}

// The tests write EXPECT_TRUE(a == b) because EXPECT_EQ compares inside a gtest template, which
// would not find an operator declared in this unnamed namespace.
bool operator==(const KnownHostItem& a, const KnownHostItem& b) {
  return a.host == b.host && a.key_type == b.key_type;
}

}  // namespace

// Of a comma list only the first name is kept, and a host that begins with "|" shows as
// "(hashed)". A leading "@" marker is skipped, and the two fields after it are read. A line needs
// a host and a key type to give a row, but no key data: "@revoked lonely" gives none, "h ssh-rsa"
// gives one.
TEST(KnownHostsParse, TableOfLines) {
  struct Case {
    const char* name;
    // A std::string, so that a case can hold a NUL byte. That case passes its length, 14, since
    // the literal would otherwise end after "a".
    std::string text;
    std::vector<KnownHostItem> want;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"comments and blanks", "# c\n\n   \t\r\n\t# indented comment\n", {}},
      {"name and address", "alpha,10.0.0.2 ssh-ed25519 AAAA comment",
       rows({{"alpha", "ssh-ed25519"}})},
      {"hashed", "|1|c2FsdA==|aGFzaA== ecdsa-sha2-nistp256 AAAA\n",
       rows({{"(hashed)", "ecdsa-sha2-nistp256"}})},
      {"marker with host and type", "@cert-authority *.example ssh-rsa AAAA\n",
       rows({{"*.example", "ssh-rsa"}})},
      {"marker with host only", "@revoked lonely\n", {}},
      {"host only", "lonely\n", {}},
      {"no key data", "h ssh-rsa\n", rows({{"h", "ssh-rsa"}})},
      {"bracketed port", "[10.0.0.5]:2222 ecdsa-sha2-nistp256 AAAA",
       rows({{"[10.0.0.5]:2222", "ecdsa-sha2-nistp256"}})},
      {"crlf", "a ssh-rsa K\r\nb ssh-ed25519 K\r\n",
       rows({{"a", "ssh-rsa"}, {"b", "ssh-ed25519"}})},
      {"hash later in line", "a ssh-rsa K # note\n", rows({{"a", "ssh-rsa"}})},
      {"tabs and vertical space", "\t a\x0b\x0cssh-rsa\tK\n", rows({{"a", "ssh-rsa"}})},
      {"patterns kept", "!bad,*.x ssh-rsa K\n", rows({{"!bad", "ssh-rsa"}})},
      {"pipe without hash form", "|weird ssh-rsa K\n", rows({{"(hashed)", "ssh-rsa"}})},
      {"embedded NUL is just a byte",
       std::string("a\0b ssh-rsa K\n", 14),
       {{std::string("a\0b", 3), "ssh-rsa"}}},
  };
  for (const Case& c : cases) {
    auto got = parse_known_hosts(c.text);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(got[i] == c.want[i]) << c.name << " row " << i;
  }
  EXPECT_EQ(parse_known_hosts("x ssh-rsa")[0].host, std::string("x"));
  EXPECT_EQ(known_host_display_text("a,b"), "a");
}

// Eleven rows fold into four, in the order in which each host first appears. A type is dropped
// when the host's joined text already contains it, even as part of a longer name, so "rsa" adds
// nothing after "ssh-rsa". An empty type adds nothing to an existing row.
TEST(KnownHostsMerge, FoldsByHostKeepingFirstOrder) {
  auto m = merge_known_host_entries(rows({{"a", "ssh-ed25519"},
                                          {"b", "ssh-rsa"},
                                          {"a", "ssh-rsa"},
                                          {"a", "ssh-ed25519"},
                                          {"b", "rsa"},  // contained in "ssh-rsa"
                                          {"(hashed)", "ecdsa-sha2-nistp256"},
                                          {"(hashed)", "ssh-ed25519"},
                                          {"(hashed)", "ecdsa-sha2-nistp256"},
                                          {"c", ""},
                                          {"c", "x"},
                                          {"a", ""}}));
  ASSERT_EQ(m.size(), 4u);
  EXPECT_TRUE(m[0] == (KnownHostItem{"a", "ssh-ed25519" + kDot + "ssh-rsa"}));
  EXPECT_TRUE(m[1] == (KnownHostItem{"b", "ssh-rsa"}));
  EXPECT_TRUE(m[2] == (KnownHostItem{"(hashed)", "ecdsa-sha2-nistp256" + kDot + "ssh-ed25519"}));
  // The first row of a host is taken as it is, and the separator is added even after an empty
  // type, so "" and "x" give the separator followed by "x".
  EXPECT_TRUE(m[3] == (KnownHostItem{"c", kDot + "x"}));

  // The two-text row form merges the same way.
  auto l = merge_known_host_entries(
      std::vector<ListItem>{{"a", "ssh-rsa"}, {"a", "ssh-ed25519"}, {"a", "ssh-rsa"}});
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].detail, "ssh-rsa" + kDot + "ssh-ed25519");
}

TEST(KnownHostsLoad, MissingFileGivesNoRows) {
  qmtest::TempHome home;
  // Filled beforehand to show that a missing file counts as success and clears old rows.
  std::vector<ListItem> items{{"demo", "x"}};
  std::string err = "untouched";
  ASSERT_TRUE(load_known_hosts(items, err));
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(err, "untouched");
  EXPECT_EQ(known_hosts_list_path(), home.file(".ssh/known_hosts"));
  ::setenv("KORVEL_KNOWN_HOSTS", home.file("kh").c_str(), 1);
  // The variable is read on each call, so the path changes within one process.
  EXPECT_EQ(known_hosts_list_path(), home.file("kh"));
}

// Fixtures made by the real tools: host keys from ssh-keygen, a hashed copy from
// "ssh-keygen -H", and every listed host cross-checked with "ssh-keygen -F".
TEST(KnownHostsLoad, AgreesWithOpenSshTools) {
  qmtest::TempHome home;
  const std::string dir = home.path();
  struct Key {
    const char* type;
    const char* bits;
  };
  // Ed25519 keys have a fixed size, so no -b is passed for them.
  const Key keys[] = {{"ed25519", nullptr}, {"ecdsa", "256"}, {"rsa", "1024"}};
  std::vector<std::string> pubs;
  for (const Key& k : keys) {
    std::string file = dir + "/host_" + k.type;
    // -N gives the passphrase on the command line, so ssh-keygen does not have to prompt for one.
    std::vector<std::string> args = {"ssh-keygen", "-q", "-t", k.type, "-f",
                                     file,         "-N", "",   "-C",   "c"};
    if (k.bits) args.insert(args.end(), {"-b", k.bits});
    ASSERT_EQ(run(args), 0) << "ssh-keygen -t " << k.type;
    std::string pub = qmtest::read_file(file + ".pub");
    ASSERT_FALSE(pub.empty());
    // Cut before the newline so that the text below can choose its own line ends, "\r\n" for one
    // of them.
    pubs.push_back(pub.substr(0, pub.find('\n')));
  }
  auto type_of = [](const std::string& pub) { return pub.substr(0, pub.find(' ')); };

  // Six host lines fold into four rows. alpha.example comes three times, with keys 0, 2 and 0
  // again, so its row lists two types; the address beside it on the first line is not shown.
  const std::string plain_text =
      "# generated\n"
      "alpha.example,192.0.2.10 " +
      pubs[0] +
      "\n"
      "[beta.example]:2222 " +
      pubs[1] +
      "\n"
      "alpha.example " +
      pubs[2] +
      "\r\n"
      "@cert-authority *.corp.example " +
      pubs[0] +
      "\n"
      "gamma.example " +
      pubs[1] +
      "\n"
      "alpha.example " +
      pubs[0] + "\n";
  const std::string plain = dir + "/known_hosts_plain";
  qmtest::write_file(plain, plain_text);
  ::setenv("KORVEL_KNOWN_HOSTS", plain.c_str(), 1);

  std::vector<KnownHostItem> got;
  std::string err;
  ASSERT_TRUE(load_known_hosts(got, err));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0] ==
              (KnownHostItem{"alpha.example", type_of(pubs[0]) + kDot + type_of(pubs[2])}));
  EXPECT_TRUE(got[1] == (KnownHostItem{"[beta.example]:2222", type_of(pubs[1])}));
  EXPECT_TRUE(got[2] == (KnownHostItem{"*.corp.example", type_of(pubs[0])}));
  EXPECT_TRUE(got[3] == (KnownHostItem{"gamma.example", type_of(pubs[1])}));

  // Every listed (non-wildcard) host is one OpenSSH finds, with the same key types.
  for (const KnownHostItem& item : got) {
    // A pattern is not a host name that could be looked up.
    if (item.host.find('*') != std::string::npos) continue;
    const std::string& query = item.host;  // "[name]:port" is understood by -F as written
    std::string out;
    // ssh-keygen -F exits with 0 only when it finds the host.
    ASSERT_EQ(run({"ssh-keygen", "-F", query, "-f", plain}, &out), 0) << query;
    std::set<std::string> types;
    // The output also has "# Host ... found" lines, which the parser skips as comments.
    for (auto& line : parse_known_hosts(out)) types.insert(line.key_type);
    // Checks one direction only: each type that ssh-keygen reports must be in the row. The exact
    // text of the rows was compared above.
    for (const std::string& t : types)
      EXPECT_NE(item.key_type.find(t), std::string::npos) << item.host << " lacks " << t;
  }

  // Hashed copy: every host line becomes "|1|..." and folds into one "(hashed)" row.
  const std::string hashed = dir + "/known_hosts_hashed";
  qmtest::write_file(hashed, "alpha.example " + pubs[0] + "\nbeta.example " + pubs[1] +
                                 "\ngamma.example " + pubs[0] + "\n");
  // Rewrites the file in place, so the same path now holds the hashed lines.
  ASSERT_EQ(run({"ssh-keygen", "-H", "-f", hashed}), 0);
  ::setenv("KORVEL_KNOWN_HOSTS", hashed.c_str(), 1);
  // got still holds the four earlier rows, so the single row expected next also shows that a load
  // replaces the list.
  ASSERT_TRUE(load_known_hosts(got, err));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == (KnownHostItem{"(hashed)", type_of(pubs[0]) + kDot + type_of(pubs[1])}));
  std::string out;
  // The plain name still finds its line, since ssh-keygen hashes the query with each line's salt;
  // the parser can only show "(hashed)".
  ASSERT_EQ(run({"ssh-keygen", "-F", "beta.example", "-f", hashed}, &out), 0);
  auto found = parse_known_hosts(out);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].host, "(hashed)");
  EXPECT_EQ(found[0].key_type, type_of(pubs[1]));
}

// Large inputs take the same result as the obvious linear-scan merge.
TEST(KnownHostsMerge, MatchesLinearScanOnManyRows) {
  std::vector<KnownHostItem> in;
  // "rsa" within "ssh-rsa" and the empty type bring up the containment and empty-type rules.
  const char* types[] = {"ssh-ed25519", "ssh-rsa", "rsa", "ecdsa-sha2-nistp256", ""};
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same rows on each
  // run.
  unsigned seed = 7;
  for (int i = 0; i < 6000; ++i) {
    seed = seed * 1103515245u + 12345u;
    // With at most 1500 hosts in 6000 rows, at least 4500 rows repeat an earlier host. The shifts
    // take higher bits, because the low bits of such a generator repeat after a short period.
    in.push_back({"h" + std::to_string((seed >> 8) % 1500), types[(seed >> 20) % 5]});
  }
  std::vector<KnownHostItem> want;
  for (const KnownHostItem& r : in) {
    // Points into want and is used only when nothing is appended in the same pass, so a growing
    // vector cannot leave it dangling.
    KnownHostItem* f = nullptr;
    for (auto& o : want)
      if (o.host == r.host) {
        f = &o;
        break;
      }
    if (!f) want.push_back(r);
    else if (!r.key_type.empty() && f->key_type.find(r.key_type) == std::string::npos)
      f->key_type += kDot + r.key_type;
  }
  auto got = merge_known_host_entries(in);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << i;
}
