// The automatic search over a temporary home, and the import into the sessions
// file by kind.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/core/paths.h"
#include "app/core/sessions_file.h"
#include "import/session_import.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace korvel::import;

// Returns the first session with that name, or null. The pointer leads into the given list and is
// good only as long as that list lives unchanged.
const SavedSession* find(const std::vector<SavedSession>& list, const std::string& name) {
  for (const SavedSession& s : list)
    if (s.name == name) return &s;
  return nullptr;
}

// Writes the byte order mark FF FE and then each character with a zero byte after it, low byte
// first: "ab" becomes FF FE 61 00 62 00. This holds for ASCII input; the bytes of a longer UTF-8
// character would each turn into a character of their own.
std::string utf16le_with_mark(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Plants one example of each source the automatic search knows, together with files that it must
// pass over. The tests below count on this exact set, so a file added here changes their totals.
class AutoImport : public ::testing::Test {
 protected:
  // PuTTY takes its folder from PUTTYDIR when that is set, so a value from the developer's
  // environment must not draw the search away from the .putty folder planted here.
  void SetUp() override {
    ::unsetenv("PUTTYDIR");
    const std::string docs = home.file("Documents");
    const std::string xshell = docs + "/NetSarang Computer/7/Xshell/Sessions";
    // Starts with a UTF-8 byte order mark, which must not become part of the first keyword, and
    // names the public half of a key pair, which must come out as the private one.
    qmtest::write_file(home.file(".ssh/config"),
                       "\xEF\xBB\xBFHost web\n  HostName web.example\n  IdentityFile "
                       "~/.ssh/id_web.pub\n");
    qmtest::write_file(xshell + "/Prod/web/a.xsh",
                       utf16le_with_mark("[CONNECTION]\r\nHost=a.example\r\n"));
    // The extension is in capitals and the text is plain, unlike a.xsh, which is UTF-16. The next
    // file has valid content but the wrong extension, so it must not be imported.
    qmtest::write_file(xshell + "/b.XSH", "[CONNECTION]\nHost=b.example\n");
    qmtest::write_file(xshell + "/notes.txt", "[CONNECTION]\nHost=txt.example\n");
    std::string deep = xshell + "/deep";
    // Builds deep/d1 to deep/d7, eight folder levels below Sessions. at8.xsh lies in the last of
    // them and is still found; at9.xsh lies one level further down and is not.
    for (int d = 1; d <= 7; ++d) deep += "/d" + std::to_string(d);
    qmtest::write_file(deep + "/at8.xsh", "[CONNECTION]\nHost=at8.example\n");
    qmtest::write_file(deep + "/d8/at9.xsh", "[CONNECTION]\nHost=at9.example\n");
    const std::string crt = home.file(".config/VanDyke/SecureCRT/Config/Sessions");
    qmtest::write_file(crt + "/c.ini", "S:\"Hostname\"=c.example\n");
    // The same folder reached a second way: its file is imported once.
    fs::create_directories(home.file(".vandyke/SecureCRT/Config"));
    // The link needs its parent folder to exist, hence the call before it. Both paths now lead to
    // the same c.ini.
    fs::create_directory_symlink(crt, home.file(".vandyke/SecureCRT/Config/Sessions"));
    qmtest::write_file(docs + "/MobaXterm.ini",
                       "[Bookmarks_1]\nSubRep=Lab\nm=#109#0%m.example%22%u%~/k/id_rsa\n");
    // The file name carries the session name with the blank written as %20, so it has to be
    // decoded. The second PuTTY session uses telnet and must be left out.
    qmtest::write_file(home.file(".putty/sessions/My%20Box"),
                       "HostName=box.example\nPortNumber=2022\nUserName=pu\nProtocol=ssh\n");
    qmtest::write_file(home.file(".putty/sessions/tel"), "HostName=tel.example\nProtocol=telnet\n");
  }
  qmtest::TempHome home;
};

TEST_F(AutoImport, FindsEverySourceOnceWithGroupsAndExpandedKeys) {
  const ImportScanResult r = auto_import_sessions();
  EXPECT_EQ(r.files_failed, 0);
  // config, a.xsh, b.XSH, at8.xsh, c.ini, MobaXterm.ini, and the PuTTY store.
  EXPECT_EQ(r.files_read, 7);
  // The seven are web, a, b, at8, c, m and My Box. This equals the number of files read by chance
  // of the set: the PuTTY store counts as one read although it holds two files, one of which gives
  // no session.
  ASSERT_EQ(r.sessions.size(), 7u);
  const SavedSession* web = find(r.sessions, "web");
  ASSERT_NE(web, nullptr);
  // The ~ is replaced by the home folder and the .pub ending is gone.
  EXPECT_EQ(web->keyPath, home.file(".ssh/id_web"));
  EXPECT_EQ(web->privateKeyPath, web->keyPath);
  ASSERT_NE(find(r.sessions, "a"), nullptr);
  EXPECT_EQ(find(r.sessions, "a")->host, "a.example");
  // The group is the folder path below Sessions, so b, which lies directly in it, has an empty
  // one.
  EXPECT_EQ(find(r.sessions, "a")->group, "Prod/web");
  EXPECT_EQ(find(r.sessions, "b")->group, "");
  EXPECT_EQ(find(r.sessions, "at8")->group, "deep/d1/d2/d3/d4/d5/d6/d7");
  EXPECT_EQ(find(r.sessions, "at9"), nullptr);
  EXPECT_EQ(find(r.sessions, "m")->group, "Lab");
  EXPECT_EQ(find(r.sessions, "m")->keyPath, home.file("k/id_rsa"));
  ASSERT_NE(find(r.sessions, "My Box"), nullptr);
  EXPECT_EQ(find(r.sessions, "My Box")->port, 2022);
  EXPECT_EQ(find(r.sessions, "My Box")->username, "pu");
  EXPECT_EQ(find(r.sessions, "tel"), nullptr);
}

TEST_F(AutoImport, EntryLimitStopsThisWalkAndEveryLaterOne) {
  const std::string crt = home.file(".config/VanDyke/SecureCRT/Config/Sessions");
  // The files have an extension that is not imported and no content: it is the mere number of
  // entries that exhausts the limit.
  for (int i = 0; i < 4100; ++i) qmtest::write_file(crt + "/s" + std::to_string(i) + ".txt", "");
  const ImportScanResult r = auto_import_sessions();
  // The SecureCRT walk through ~/.vandyke meets the limit; the Xshell walk and
  // the second SecureCRT walk then stop at their first entry: one failure each.
  EXPECT_EQ(r.files_failed, 3);
  // Its absence shows that the Xshell walk really stopped. Nothing is asked about c.ini, since the
  // order in which a folder lists its entries decides whether it is met before the limit.
  EXPECT_EQ(find(r.sessions, "b"), nullptr);
  EXPECT_NE(find(r.sessions, "web"), nullptr);  // single files are not walks
  EXPECT_NE(find(r.sessions, "My Box"), nullptr);
}

// Root reads every folder, so the unreadable folder is met by a child that
// drops to an unprivileged user.
TEST_F(AutoImport, UnreadableFolderIsCountedAndTheWalkGoesOn) {
  // Looked up before the fork; the child gets its own copy of the memory and can go on using the
  // pointer.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string xshell = home.file("Documents/NetSarang Computer/7/Xshell/Sessions");
  // The file has to be written before the folder loses its permissions. The home folder itself is
  // opened to others, because the child must be able to pass through it as another user.
  qmtest::write_file(xshell + "/locked/x.xsh", "[CONNECTION]\nHost=x.example\n");
  ::chmod((xshell + "/locked").c_str(), 0);
  ::chmod(home.path().c_str(), 0755);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first: once the user is no longer root, setgid would be refused. The
    // child leaves through _exit, so neither the fixture's destructors nor the test framework's
    // exit work run a second time.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    const ImportScanResult r = auto_import_sessions();
    // A failed check in the child would not reach the parent's test result, so the child sends
    // three numbers and the parent does the checking.
    const int out[3] = {r.files_failed, static_cast<int>(r.sessions.size()),
                        find(r.sessions, "b") != nullptr};
    (void)!::write(pipe_fds[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int got[3] = {-1, -1, -1};
  // The parent's own write end is closed by now. Otherwise a child that ended without writing
  // would leave this read waiting forever instead of returning 0 bytes and failing the check. The
  // few bytes are written in one piece, so one read is enough.
  ASSERT_EQ(::read(pipe_fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod((xshell + "/locked").c_str(), 0755);
  EXPECT_EQ(got[0], 1);  // the locked folder
  EXPECT_EQ(got[1], 7);  // everything else still found
  EXPECT_EQ(got[2], 1);
}

class ImportIntoSessions : public ::testing::Test {
 protected:
  // Creates the folder for the sessions file in the temporary home, so that the imports have a
  // place to write to.
  void SetUp() override { fs::create_directories(home.file(".config/quillmere")); }
  // Reads the sessions back from disk, so the tests see what was stored and not just the rows an
  // import returned. A load error is not reported here; the tests therefore check the list's size
  // before they index it.
  std::vector<korvel::core::SavedSession> saved() {
    std::vector<korvel::core::SavedSession> out;
    std::string error;
    korvel::core::load_saved_sessions(korvel::core::resolve_sessions_path(), out, error);
    return out;
  }
  qmtest::TempHome home;
};

TEST_F(ImportIntoSessions, ManualKindsMergeWithoutDuplicates) {
  // Two names for one host: only a is added, so a duplicate is recognised by where it connects and
  // not by its name.
  qmtest::write_file(home.file("cfg"), "Host a\n  HostName h1\nHost b\n  HostName h1\n");
  qmtest::write_file(home.file("s.xsh"), utf16le_with_mark("[CONNECTION]\r\nHost=h2\r\n"));
  qmtest::write_file(
      home.file("e.reg"),
      utf16le_with_mark("[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\"
                        "p]\r\n\"HostName\"=\"h3\"\r\n"));
  std::vector<korvel::core::SessionItem> rows;
  std::string error;
  korvel::core::ImportCounts counts;
  EXPECT_EQ(korvel::import::import_sessions(0, home.file("cfg"), rows, error, &counts), 1) << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "a");
  // The repeated import adds nothing and also empties rows, which still held the row from the
  // first call.
  EXPECT_EQ(korvel::import::import_sessions(0, home.file("cfg"), rows, error, &counts), 0);
  EXPECT_TRUE(rows.empty());
  // The counts are optional; null is passed where they are of no interest.
  EXPECT_EQ(korvel::import::import_sessions(2, home.file("s.xsh"), rows, error, nullptr), 1)
      << error;
  EXPECT_EQ(korvel::import::import_sessions(1, home.file("e.reg"), rows, error, nullptr), 1)
      << error;
  const auto list = saved();
  ASSERT_EQ(list.size(), 3u);
  // New sessions are appended in the order of the imports. The ids come from the Host line, the
  // file name without its extension, and the last part of the registry key.
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[1].id, "s");
  EXPECT_EQ(list[2].id, "p");

  EXPECT_EQ(korvel::import::import_sessions(3, home.file("missing.ini"), rows, error, nullptr), -1);
  // rfind with start 0 tests for a beginning. The rest of the message is left open, as its wording
  // depends on the system.
  EXPECT_EQ(error.rfind("cannot read " + home.file("missing.ini") + ": ", 0), 0u) << error;
  // A byte order mark and then a single byte, which is half a UTF-16 unit. The import must fail as
  // a whole, and the three saved sessions must remain.
  qmtest::write_file(home.file("odd.xsh"), std::string("\xFF\xFEH", 3));
  EXPECT_EQ(korvel::import::import_sessions(2, home.file("odd.xsh"), rows, error, nullptr), -1);
  EXPECT_EQ(saved().size(), 3u);
  EXPECT_EQ(korvel::import::import_sessions(7, "", rows, error, nullptr), -1);
  EXPECT_EQ(error, "unknown import kind 7");
}

// An identity written with ssh's home-folder token is saved as a real path, on the
// manual road and in the automatic search alike.
TEST_F(ImportIntoSessions, OpenSshIdentityTokensBecomeRealPaths) {
  ::unsetenv("PUTTYDIR");
  const std::string config = "Host k\n  HostName 127.0.0.1\n  IdentityFile %d/.ssh/id_k\n";
  qmtest::write_file(home.file("cfg"), config);
  // The wildcard block is no session of its own but hands its identity to l, so the automatic
  // import adds one session. The two hosts have different addresses, which keeps them from being
  // merged as duplicates.
  qmtest::write_file(home.file(".ssh/config"),
                     "Host * \n  IdentityFile %d/.ssh/id_all\n"
                     "Host l\n  HostName ::1\n");
  std::vector<korvel::core::SessionItem> rows;
  std::string error;
  EXPECT_EQ(korvel::import::import_sessions(0, home.file("cfg"), rows, error, nullptr), 1) << error;
  EXPECT_EQ(korvel::import::import_sessions(6, "", rows, error, nullptr), 1) << error;
  const auto list = saved();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].keyPath, home.file(".ssh/id_k"));
  EXPECT_EQ(list[0].privateKeyPath, home.file(".ssh/id_k"));
  EXPECT_EQ(list[1].keyPath, home.file(".ssh/id_all"));
}

TEST_F(ImportIntoSessions, AutomaticImportFillsTheCounts) {
  ::unsetenv("PUTTYDIR");
  qmtest::write_file(home.file(".ssh/config"), "Host one\nHost two\n  HostName other\n");
  std::vector<korvel::core::SessionItem> rows;
  std::string error;
  korvel::core::ImportCounts counts;
  // The path has no meaning for the automatic kind, so any text may be passed.
  EXPECT_EQ(korvel::import::import_sessions(6, "ignored", rows, error, &counts), 2) << error;
  EXPECT_EQ(counts.files_read, 1);
  EXPECT_EQ(counts.sessions_found, 2);
  EXPECT_EQ(counts.files_failed, 0);
  // The return value counts sessions added, sessions_found those present in the sources: the
  // second run adds 0 and still finds 2.
  EXPECT_EQ(korvel::import::import_sessions(6, "", rows, error, &counts), 0);
  EXPECT_EQ(counts.sessions_found, 2);
}

// Files written in a Windows code page (a MobaXterm.ini on a Chinese system is
// GBK, a SecureCRT or ssh file may be Latin-1) are not UTF-8. Their hosts are
// imported with the bad bytes shown as U+FFFD, and neither they nor the other
// sources of an automatic import are lost to a sessions file that cannot be
// written.
TEST_F(ImportIntoSessions, TextThatIsNotUtf8IsImportedReadably) {
  ::unsetenv("PUTTYDIR");
  // "数据" in GBK, then a Latin-1 "é".
  const std::string gbk_name = "\xCA\xFD\xBE\xDD";
  // In a bookmark the percent sign separates fields, so %2200% is the port between host and user
  // and not an encoded character.
  const std::string moba = "[Bookmarks_1]\r\nSubRep=\xC9\xFA\xB2\xFA\r\n" + gbk_name +
                           "=#109#0%db.example%2200%admin\r\n";
  qmtest::write_file(home.file("Documents/MobaXterm.ini"), moba);
  qmtest::write_file(home.file(".ssh/config"), "Host clean\nHost caf\xE9\n  User r\xE9mi\n");
  std::vector<korvel::core::SessionItem> rows;
  std::string error;
  korvel::core::ImportCounts counts;
  // Two hosts from the ssh file and one bookmark; the undecodable bytes count neither as a failure
  // nor as a reason to drop a session.
  EXPECT_EQ(korvel::import::import_sessions(6, "", rows, error, &counts), 3) << error;
  EXPECT_EQ(counts.files_failed, 0);
  // U+FFFD as UTF-8. Each undecodable byte is replaced on its own, so the four bytes of the GBK
  // name become four of these marks.
  const std::string bad = "\xEF\xBF\xBD";
  auto list = saved();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "clean");
  EXPECT_EQ(list[1].name, "caf" + bad);
  // Without a HostName line the alias serves as the host, so it is repaired in the same way as the
  // name.
  EXPECT_EQ(list[1].host, "caf" + bad);
  EXPECT_EQ(list[1].username, "r" + bad + "mi");
  EXPECT_EQ(list[2].name, bad + bad + bad + bad);
  EXPECT_EQ(list[2].id, list[2].name);
  EXPECT_EQ(list[2].group, bad + bad + bad + bad);
  EXPECT_EQ(list[2].host, "db.example");
  EXPECT_EQ(list[2].port, 2200);

  // The manual road too, and valid UTF-8 (Chinese, a 4-byte character) is kept.
  qmtest::write_file(home.file("w.ini"), "[Bookmarks]\nweb=#109#0%web.example%22%\xE7\x8E\x8B\n" +
                                             gbk_name + "\xF0\x9F\x94\x91=#109#0%k.example\n");
  EXPECT_EQ(korvel::import::import_sessions(4, home.file("w.ini"), rows, error, nullptr), 2)
      << error;
  list = saved();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[3].username, "\xE7\x8E\x8B");
  // Damaged and valid text meet in one name: the four bad bytes are replaced one by one, and the
  // 4-byte character right after them stays whole.
  EXPECT_EQ(list[4].name, bad + bad + bad + bad + "\xF0\x9F\x94\x91");
}

}  // namespace
