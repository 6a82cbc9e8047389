/*
 * Checks reading, saving and normalizing the sessions JSON, mostly with real files in a temporary
 * home folder. Most tests write raw text or save records built by host(), load them back, then
 * compare the fields, the exact bytes, the error text or the file mode. The load and save calls
 * share state inside the process: a list kept from the last read or save, which a later load may
 * reuse. Tests observe that reuse through a running parse counter, so they compare differences of
 * it around a step and not absolute values.
 */
#include "app/core/sessions_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <tuple>

#include "tests/support/temp_home.h"
#include "tests/support/unprivileged.h"

using korvel::core::SavedSession;
using nlohmann::json;

namespace {

// Sets id, name, host and port and leaves the other fields at their SavedSession defaults.
// host("aa") gives id "id-aa", name "aa", host "aa.example" and port 22, so tests can recognise a
// record by its name alone.
SavedSession host(const std::string& name, int port = 22) {
  SavedSession s;
  s.id = "id-" + name;
  s.name = name;
  s.host = name + ".example";
  s.port = port;
  return s;
}

// Every member, so that two lists compare equal only when a caller could not
// tell them apart.
auto members(const SavedSession& s) {
  // std::tie holds references into s and copies nothing, so the result must not outlive the
  // record. A field added to SavedSession has to be added here too, or same_lists() will not
  // notice when it differs.
  return std::tie(s.id, s.name, s.host, s.port, s.connectionProtocol, s.username, s.authMethod,
                  s.usesPassphrase, s.useSSHAgent, s.keyPath, s.keychainItemID, s.privateKeyPath,
                  s.group, s.notes, s.terminalType, s.encoding, s.autoLoginCommand,
                  s.keepaliveInterval, s.autoReconnect, s.maxReconnectAttempts, s.heartbeatInterval,
                  s.jumpHost.isEnabled, s.jumpHost.host, s.jumpHost.port, s.jumpHost.username,
                  s.jumpHost.authMethod, s.jumpHost.keyPath, s.proxy.type, s.proxy.host,
                  s.proxy.port, s.lastConnectedAt, s.mergedSessionIds);
}

bool same_lists(const std::vector<SavedSession>& a, const std::vector<SavedSession>& b) {
  // The form with both end iterators also compares the lengths, so a list that is merely the
  // beginning of the other is unequal and neither is read past its end.
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const SavedSession& x, const SavedSession& y) { return members(x) == members(y); });
}

// Lists the direct children, hidden ones included, so a leftover temporary file shows up whatever
// its name is.
std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // directory_iterator gives entries in no specified order; sorting lets callers compare with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LoadSavedSessions, AcceptedForms) {
  qmtest::TempHome home;
  const std::string p = home.file("s.json");
  // The list starts with an old record so that an empty list afterwards proves that the load
  // cleared it, and err starts with a marker that must survive every successful load below.
  std::vector<SavedSession> list{host("stale")};
  std::string err = "untouched";

  // A file that does not exist is a success with no records, which is what a first start sees.
  EXPECT_TRUE(korvel::core::load_saved_sessions(home.file("missing.json"), list, err));
  EXPECT_TRUE(list.empty());

  // Zero bytes count as an empty list too. This holds for a truly empty file alone: a single
  // newline is a parse error in the Failures test.
  qmtest::write_file(p, "");
  list = {host("stale")};
  EXPECT_TRUE(korvel::core::load_saved_sessions(p, list, err));
  EXPECT_TRUE(list.empty());

  // Elements that are not objects are skipped without failing the load: 1 and "x" are dropped,
  // which leaves one record out of three elements.
  qmtest::write_file(p, R"([1, "x", {"host": "a"}])");
  ASSERT_TRUE(korvel::core::load_saved_sessions(p, list, err));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].host, "a");

  // The three leading bytes are the UTF-8 byte order mark, which the reader must skip. They sit in
  // an ordinary literal because a raw string would not process the escapes. The object form with a
  // "sessions" array is accepted as well as a bare array.
  qmtest::write_file(p,
                     "\xEF\xBB\xBF"
                     R"({"version": 2, "sessions": [{"host": "b"}, {"host": "c"}]})");
  ASSERT_TRUE(korvel::core::load_saved_sessions(p, list, err));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].host, "c");
  EXPECT_EQ(err, "untouched");  // the error text is written only on failure
}

TEST(LoadSavedSessions, Failures) {
  qmtest::TempHome home;
  const std::string p = home.file("s.json");
  // The first six texts fail as JSON: nothing but white space, a trailing comma, a comment, text
  // after the value, and a string where C3 opens a two-byte UTF-8 sequence that 28 cannot
  // complete. The last three are valid JSON with the wrong shape at the root and get the other
  // message.
  struct Case {
    const char* text;
    const char* error_prefix;
  } cases[] = {
      {"\n", "JSON parse error: "},
      {"   ", "JSON parse error: "},
      {"[{\"host\": \"a\"},]", "JSON parse error: "},
      {"// c\n[]", "JSON parse error: "},
      {"[] x", "JSON parse error: "},
      {"[{\"host\": \"\xC3\x28\"}]", "JSON parse error: "},
      {"{\"sessions\": {}}", "sessions JSON is not an array or object with sessions array"},
      {"{\"hosts\": []}", "sessions JSON is not an array or object with sessions array"},
      {"42", "sessions JSON is not an array or object with sessions array"},
  };
  for (const Case& c : cases) {
    qmtest::write_file(p, c.text);
    // A failed load must empty the list as well, so a caller cannot mistake old records for the
    // content of the file.
    std::vector<SavedSession> list{host("stale")};
    std::string err;
    EXPECT_FALSE(korvel::core::load_saved_sessions(p, list, err)) << c.text;
    EXPECT_TRUE(list.empty());
    // rfind with position 0 tries the start of the text and nothing else, so a result of 0 means
    // "starts with" and a mismatch gives npos.
    EXPECT_EQ(err.rfind(c.error_prefix, 0), 0u) << c.text << " -> " << err;
  }
  // The library's own description follows the prefix.
  qmtest::write_file(p, "\n");
  std::vector<SavedSession> list;
  std::string err;
  korvel::core::load_saved_sessions(p, list, err);
  EXPECT_NE(err.find("parse_error"), std::string::npos) << err;
}

TEST(LoadSavedSessions, ExistingButUnreadableFails) {
  qmtest::TempHome home;
  const std::string p = home.file("s.json");
  std::filesystem::create_directory(p);  // exists, cannot be read as a file (also as root)
  std::vector<SavedSession> list;
  std::string err;
  EXPECT_FALSE(korvel::core::load_saved_sessions(p, list, err));
  EXPECT_NE(err.find(p), std::string::npos) << err;
}

// A configuration folder without search permission hides whether the file is
// there: that is a failure with the system's reason, never "no hosts".
TEST(LoadSavedSessions, FolderWithoutSearchPermissionFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  qmtest::TempHome home;
  // The unprivileged user must be able to pass through the home folder itself. Otherwise the
  // none.json load below would be denied too, and the config folder would not be the one barrier
  // under test.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  const std::string dir = home.file("config");
  const std::string p = dir + "/s.json";
  qmtest::write_file(p, R"([{"host": "a"}])");
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);  // root's, closed to everyone else
  // Each check returns its own code, so a failure shows which one broke: 1 for a load that
  // succeeded, 2 for a list that was not cleared, 3 for a different message.
  EXPECT_EQ(qmtest::as_unprivileged_user([&] {
              std::vector<SavedSession> list{host("stale")};
              std::string err;
              if (korvel::core::load_saved_sessions(p, list, err)) return 1;
              if (!list.empty()) return 2;
              // Errno 13 is EACCES. A missing file would give ENOENT instead, and the reader has
              // to keep the two apart because absence counts as success.
              if (err != "cannot read sessions file: open " + p + ": Permission denied (errno 13)")
                return 3;
              return 0;
            }),
            0);
  // Truly absent is still an empty list for the same user.
  EXPECT_EQ(qmtest::as_unprivileged_user([&] {
              std::vector<SavedSession> list{host("stale")};
              std::string err;
              return korvel::core::load_saved_sessions(home.file("none.json"), list, err) &&
                             list.empty()
                         ? 0
                         : 1;
            }),
            0);
}

// A FIFO or a device at the path is refused at once instead of hanging start-up
// (the FIFO) or reading as an empty list (/dev/null).
TEST(LoadSavedSessions, FifoOrDeviceIsRefusedWithoutBlocking) {
  qmtest::TempHome home;
  ::alarm(60);
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would wait forever. The
  // alarm set above would then end the process with SIGALRM after 60 seconds instead of leaving
  // the run stuck.
  ASSERT_EQ(::mkfifo(home.file("fifo.json").c_str(), 0600), 0);
  // A link reaches a device without mknod, which needs privileges. The reader therefore has to
  // judge the type of what the link leads to, since links to regular files must keep working.
  ASSERT_EQ(::symlink("/dev/null", home.file("device.json").c_str()), 0);
  for (const char* name : {"fifo.json", "device.json"}) {
    std::vector<SavedSession> list{host("stale")};
    std::string err;
    EXPECT_FALSE(korvel::core::load_saved_sessions(home.file(name), list, err)) << name;
    EXPECT_TRUE(list.empty());
    // The message names the path the caller passed, so for device.json it shows the link and not
    // /dev/null.
    EXPECT_EQ(err, "cannot read sessions file: " + home.file(name) + " is not a regular file");
  }
  // A link to a regular file (e.g. into a dotfiles folder) still reads.
  qmtest::write_file(home.file("dotfiles/s.json"), R"([{"host": "a"}])");
  ASSERT_EQ(::symlink(home.file("dotfiles/s.json").c_str(), home.file("link.json").c_str()), 0);
  std::vector<SavedSession> list;
  std::string err;
  ASSERT_TRUE(korvel::core::load_saved_sessions(home.file("link.json"), list, err)) << err;
  ASSERT_EQ(list.size(), 1u);
  ::alarm(0);
}

// A list is parsed again whenever the bytes differ from the last ones read or
// written, however the change was made: another window replacing the file, or
// an edit in place that keeps the file's size, inode and timestamps.
TEST(LoadSavedSessions, ReusesAParseOnlyForTheSameBytes) {
  qmtest::TempHome home;
  const std::string p = home.file("s.json");
  std::string err;
  ASSERT_TRUE(korvel::core::save_saved_sessions(p, {host("aa"), host("bb")}, err)) << err;
  // Loads into a fresh list and joins the names with a space after each, so two records give "aa
  // bb " including the final space.
  const auto load = [&] {
    std::vector<SavedSession> list;
    EXPECT_TRUE(korvel::core::load_saved_sessions(p, list, err)) << err;
    std::string names;
    for (const SavedSession& s : list) names += s.name + " ";
    return names;
  };
  // Returns the changed text and leaves the file alone. The search restarts from the beginning
  // after each replacement, so "to" must not contain "from" or the loop would not end. The pairs
  // used here have equal length, which keeps the file size.
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = qmtest::read_file(p);
    for (std::size_t at; (at = text.find(from)) != std::string::npos;)
      text.replace(at, from.size(), to);
    return text;
  };
  // The parses field is the number of parses that the two loads after the change may add together.
  struct Case {
    const char* change;
    // ASSERT macros return from the function they stand in, so a failed one inside a change ends
    // that callback and not the whole test.
    std::function<void()> apply;
    const char* names;
    std::uint64_t parses;
  };
  // The cases run in order and each starts from the file the previous one left: "bb" becomes "cc",
  // then "cc" becomes "dd". Reordering them would leave a replacement with nothing to find.
  const Case cases[] = {
      {"nothing", [] {}, "aa bb ", 0},
      {"another window's save",
       [&] {
         const std::string text = replace("bb", "cc");
         qmtest::write_file(p + ".other", text);
         // The rename puts a different inode at the same path, as a save that goes through a
         // temporary file does.
         ASSERT_EQ(::rename((p + ".other").c_str(), p.c_str()), 0);
       },
       "aa cc ", 1},
      {"an edit in place keeping size, inode and times",
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         const std::string text = replace("cc", "dd");
         // Mode "r+" neither truncates nor recreates the file, so the inode stays and the text of
         // equal length overwrites every byte.
         FILE* f = std::fopen(p.c_str(), "r+");
         ASSERT_NE(f, nullptr);
         ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
         // Closing flushes the buffered bytes. It has to come before the times are put back, or
         // the late write would change the modification time again.
         std::fclose(f);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         struct stat after {};
         // Confirms that inode and size really are unchanged; otherwise the case could pass
         // because the reader noticed one of those instead of the bytes.
         ASSERT_EQ(::stat(p.c_str(), &after), 0);
         ASSERT_EQ(after.st_ino, before.st_ino);
         ASSERT_EQ(after.st_size, before.st_size);
       },
       "aa dd ", 1},
      {"this process's save",
       [&] { EXPECT_TRUE(korvel::core::save_saved_sessions(p, {host("ee")}, err)) << err; }, "ee ",
       0},
  };
  EXPECT_EQ(load(), "aa bb ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    c.apply();
    // Read after the change, so that only the loads below are counted.
    const std::uint64_t before = korvel::core::sessions_file_parse_count();
    EXPECT_EQ(load(), c.names);
    // The second load must reuse what the first one parsed. With one parse expected, parsing on
    // both loads would make the difference 2.
    EXPECT_EQ(load(), c.names);
    EXPECT_EQ(korvel::core::sessions_file_parse_count() - before, c.parses);
  }
}

// A save keeps its list for the next load: it must be exactly what parsing the
// written text gives, also for records the reader completes or respells.
TEST(SaveSavedSessions, TheKeptListIsWhatParsingTheTextGives) {
  qmtest::TempHome home;
  const std::string p = home.file("s.json");
  std::vector<SavedSession> list;
  SavedSession s = host("plain");
  list.push_back(s);
  s = host("key-only");
  s.keyPath = "/k";
  list.push_back(s);
  s = host("private-only");
  s.privateKeyPath = "/p";
  list.push_back(s);
  // Uses unusual letter case, an empty method and ports outside 0 to 65535 (-1 and 70000), values
  // for which the reader may give back something other than what was saved.
  s = host("odd-spellings", -1);
  s.connectionProtocol = "SSH";
  s.authMethod = "";
  s.proxy.type = "SOCKS5";
  s.jumpHost.port = 70000;
  list.push_back(s);
  s = host("merged");
  s.mergedSessionIds = {"", "x", "中文"};
  // The explicit length carries the text past its first NUL. The 6 characters are n, u, l, NUL, a
  // space and the literal's closing NUL; with \x01 and the newline the notes hold 8.
  s.notes = std::string("nul\0 ", 6) + "\x01\n";
  s.lastConnectedAt = "";
  s.keychainItemID = "kc";
  list.push_back(s);
  std::string err;
  ASSERT_TRUE(korvel::core::save_saved_sessions(p, list, err)) << err;
  // Taken after the save, so the next load must leave it unchanged if it uses the kept list.
  const std::uint64_t parses = korvel::core::sessions_file_parse_count();
  std::vector<SavedSession> kept, parsed;
  ASSERT_TRUE(korvel::core::load_saved_sessions(p, kept, err)) << err;
  EXPECT_EQ(korvel::core::sessions_file_parse_count(), parses);  // reused
  // The same bytes at another path are not covered by the kept list, which forces a real parse to
  // compare with.
  const std::string copy = home.file("copy.json");
  qmtest::write_file(copy, qmtest::read_file(p));
  ASSERT_TRUE(korvel::core::load_saved_sessions(copy, parsed, err)) << err;
  EXPECT_EQ(korvel::core::sessions_file_parse_count(), parses + 1);
  ASSERT_EQ(parsed.size(), list.size());
  EXPECT_TRUE(same_lists(kept, parsed));
  // Without a difference here, a save that simply kept the caller's list would also pass the
  // comparison above.
  EXPECT_FALSE(same_lists(list, parsed));  // the table does hold respelled records
}

TEST(SaveSavedSessions, RoundTripAndWrittenForm) {
  qmtest::TempHome home;
  const std::string p = home.file("s.json");
  std::string err;
  ASSERT_TRUE(korvel::core::save_saved_sessions(p, {}, err)) << err;
  EXPECT_EQ(qmtest::read_file(p), "[]\n");

  SavedSession a = host("数据库", 2222);
  a.notes = "tab\there";
  a.mergedSessionIds = {"old-1"};
  SavedSession b = host("b", 0);
  // Both key paths hold the same value and the port is 0, so the round trip also covers a zero
  // that must not be taken for a missing port.
  b.keyPath = b.privateKeyPath = "/k";
  ASSERT_TRUE(korvel::core::save_saved_sessions(p, {a, b}, err)) << err;
  const std::string text = qmtest::read_file(p);
  EXPECT_EQ(text, korvel::core::write_saved_sessions({a, b}).dump(2) + "\n");
  EXPECT_NE(text.find("\"name\": \"数据库\""), std::string::npos);
  EXPECT_NE(text.find("\"notes\": \"tab\\there\""), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);

  std::vector<SavedSession> back;
  ASSERT_TRUE(korvel::core::load_saved_sessions(p, back, err)) << err;
  ASSERT_EQ(back.size(), 2u);
  // Compares the written forms and not the fields, so a spelling the reader changes matters here
  // only if it would be written differently.
  EXPECT_EQ(korvel::core::write_saved_sessions(back), korvel::core::write_saved_sessions({a, b}));
  EXPECT_EQ(dir_entries(home.path()),
            std::vector<std::string>{"s.json"});  // no temporary file left
}

TEST(SaveSavedSessions, WrittenTextIsTheLibrarysPrettyDump) {
  qmtest::TempHome home;
  const std::string p = home.file("s.json");
  // Covers the empty string, quotes and backslashes, control characters, DEL, and UTF-8 sequences
  // of two, three and four bytes, since each of these can go wrong in its own way when text is
  // escaped.
  const std::string tricky[] = {
      "",        "plain",    "quote\"back\\slash",     "ctl\x01\x1f\b\f\n\r\t",
      "del\x7f", "中文 ü €", "emoji \xF0\x9F\x98\x80", "/path/with spaces"};
  std::vector<SavedSession> list;
  int n = 0;
  for (const std::string& t : tricky) {
    SavedSession s;
    s.id = t;
    s.name = t;
    s.notes = t + t;
    s.port = -n * 1000;
    s.keepaliveInterval = n;
    s.autoReconnect = n % 2;
    s.keychainItemID = n % 2 ? t : "";
    s.lastConnectedAt = n % 3 ? t : "";
    // The remainders by 2 and 3 mix the two key paths: record 1 has keyPath alone, record 6
    // privateKeyPath alone, record 3 both and record 2 neither.
    s.keyPath = n % 2 ? t : "";
    s.privateKeyPath = n % 3 ? "" : t;
    s.jumpHost.host = t;
    s.jumpHost.isEnabled = n % 2;
    s.proxy.type = t;
    // The largest 32-bit signed value checks the longest positive number, while the port above
    // covers zero and negatives down to -7000.
    s.proxy.port = 2147483647;
    if (n % 2) s.mergedSessionIds = {t, "x"};
    // Replaces the two ids just set for record 3, so the lists written have zero, one and two
    // elements.
    if (n == 3) s.mergedSessionIds = {"only"};
    list.push_back(s);
    ++n;
  }
  // One record has no separator between records and the full list has seven, so both layouts are
  // compared with the library's output byte for byte.
  for (size_t count : {size_t{1}, list.size()}) {
    std::vector<SavedSession> part(list.begin(), list.begin() + count);
    std::string err;
    ASSERT_TRUE(korvel::core::save_saved_sessions(p, part, err)) << err;
    EXPECT_EQ(qmtest::read_file(p), korvel::core::write_saved_sessions(part).dump(2) + "\n")
        << count;
  }
}

TEST(SaveSavedSessions, ObjectFormLosesExtraRootMembersOnSave) {
  qmtest::TempHome home;
  const std::string p = home.file("s.json");
  // The load hands back nothing but the records, so the save cannot know about "extra" and writes
  // a bare array. normalize_sessions_document() differs: it keeps the object and its other
  // members.
  qmtest::write_file(p, R"({"sessions": [{"host": "a"}], "extra": 1})");
  std::vector<SavedSession> list;
  std::string err;
  ASSERT_TRUE(korvel::core::load_saved_sessions(p, list, err));
  ASSERT_TRUE(korvel::core::save_saved_sessions(p, list, err)) << err;
  const json saved = json::parse(qmtest::read_file(p));
  ASSERT_TRUE(saved.is_array());
  EXPECT_EQ(saved.at(0).at("host"), "a");
}

TEST(SaveSavedSessions, KeepsThePermissionsOfAnExistingFile) {
  qmtest::TempHome home;
  const std::string p = home.file("s.json");
  std::string err;
  ASSERT_TRUE(korvel::core::save_saved_sessions(p, {host("a")}, err)) << err;
  EXPECT_EQ(qmtest::file_mode(p), 0644);
  // The save writes a new temporary file and renames it over the old one, so the mode has to be
  // carried over deliberately; otherwise a file made private would return to 0644.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  ASSERT_TRUE(korvel::core::save_saved_sessions(p, {host("b")}, err)) << err;
  EXPECT_EQ(qmtest::file_mode(p), 0600);
}

// A sessions file kept in a dotfiles folder behind a symbolic link stays a
// link; the save lands in the link's target, with the target's mode.
TEST(SaveSavedSessions, WritesThroughASymbolicLink) {
  qmtest::TempHome home;
  const std::string real = home.file("dotfiles/sessions.json");
  std::string err;
  ASSERT_TRUE(korvel::core::save_saved_sessions(real, {host("old")}, err)) << err;
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  const std::string link = home.file("s.json");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

  // Renaming over the link's own path would replace the link with a regular file, so the save has
  // to work out the target first and replace that.
  ASSERT_TRUE(korvel::core::save_saved_sessions(link, {host("new")}, err)) << err;
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report a regular file in either case.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::vector<SavedSession> read;
  ASSERT_TRUE(korvel::core::load_saved_sessions(real, read, err)) << err;
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].name, "new");
  EXPECT_EQ(qmtest::file_mode(real), 0600);
  // The listing is of the target's folder, which must hold no leftover temporary file.
  EXPECT_EQ(dir_entries(home.file("dotfiles")), std::vector<std::string>{"sessions.json"});
}

TEST(SaveSavedSessions, CreatesMissingDirectoryPrivately) {
  qmtest::TempHome home;
  const std::string dir = home.file(".config/quillmere");
  std::string err;
  ASSERT_TRUE(korvel::core::save_saved_sessions(dir + "/native-sessions.json", {host("a")}, err))
      << err;
  // 0700 gives the owner alone access to a folder that the save had to create.
  EXPECT_EQ(qmtest::file_mode(dir), 0700);
}

TEST(SaveSavedSessions, FailedWritesLeaveTheOldFile) {
  qmtest::TempHome home;
  const std::string p = home.file("s.json");
  std::string err;
  ASSERT_TRUE(korvel::core::save_saved_sessions(p, {host("old")}, err)) << err;
  const std::string old = qmtest::read_file(p);

  // Invalid UTF-8 is refused before anything is written.
  SavedSession bad = host("bad");
  // The byte FF cannot occur anywhere in valid UTF-8.
  bad.name = "\xFF";
  EXPECT_FALSE(korvel::core::save_saved_sessions(p, {bad}, err));
  EXPECT_NE(err.find("UTF-8"), std::string::npos) << err;
  EXPECT_EQ(qmtest::read_file(p), old);

  // The disk refuses the bytes half way (file size limit; works as root too).
  std::vector<SavedSession> many(50, host("new"));
  struct rlimit saved_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write fails with an error that the save can report.
  auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved_limit;
  // The 50 host names "new.example" alone take 550 bytes, so the text cannot fit in 512. Lowering
  // just the soft limit lets the test raise it again without privileges.
  small.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit applies to the whole process, including any report the test framework writes to a
  // file, so the result is stored and checked after limit and signal handler are restored.
  const bool ok = korvel::core::save_saved_sessions(p, many, err);
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  std::signal(SIGXFSZ, saved_handler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.rfind("write failed: " + p + ".tmp", 0), 0u) << err;
  EXPECT_EQ(qmtest::read_file(p), old);

  // The move over the target fails: the target is a non-empty directory.
  const std::string d = home.file("d.json");
  // The temporary file beside d can be written, but a regular file cannot be renamed over a
  // directory, so this fails at the last step and the temporary file must then be removed.
  qmtest::write_file(d + "/keep", "k");
  EXPECT_FALSE(korvel::core::replace_file_contents(d, "[]\n", err));
  EXPECT_EQ(err.rfind("rename failed: " + d + ".tmp", 0), 0u) << err;
  EXPECT_NE(err.find(" -> " + d + " ("), std::string::npos) << err;
  EXPECT_EQ(qmtest::read_file(d + "/keep"), "k");

  // A directory that is a file cannot hold the temporary file.
  EXPECT_FALSE(korvel::core::replace_file_contents(p + "/x.json", "[]\n", err));
  EXPECT_EQ(err.rfind("cannot open for write: " + p + "/x.json.tmp", 0), 0u) << err;

  std::vector<std::string> expected{"d.json", "s.json"};
  EXPECT_EQ(dir_entries(home.path()), expected);  // no temporary file left behind
}

TEST(SaveSavedSessions, ConcurrentWritersLeaveOneCompleteList) {
  qmtest::TempHome home;
  const std::string p = home.file("s.json");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Each thread writes a list of its own length under its own name: 20 records called "w0" up
      // to 23 called "w3". The copy of t is needed because the loop goes on changing the original.
      std::vector<SavedSession> list(20 + t, host("w" + std::to_string(t)));
      std::string err;
      for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(korvel::core::save_saved_sessions(p, list, err)) << err;
    });
  }
  for (auto& w : writers) w.join();
  std::vector<SavedSession> back;
  std::string err;
  ASSERT_TRUE(korvel::core::load_saved_sessions(p, back, err)) << err;
  // Also ensures that back[0] exists before the next line reads it.
  ASSERT_GE(back.size(), 20u);
  // The digit in the name tells which length belongs to it: "w2" requires 20 + 2 = 22 records. Any
  // of the four writers may come last, but a list with another writer's length fails.
  EXPECT_EQ(back.size(), 20u + (back[0].name[1] - '0'));
}

TEST(NormalizeSessionsDocument, CanonicalFormKeepsUnknownMembers) {
  std::string out = "untouched";
  std::string err;
  ASSERT_TRUE(korvel::core::normalize_sessions_document("", out, err));
  EXPECT_EQ(out, "[]\n");

  // The 7 is dropped, and the remaining object is completed with the same defaults that the writer
  // gives a record with nothing but a host.
  ASSERT_TRUE(korvel::core::normalize_sessions_document(R"([7, {"host": "h"}])", out, err));
  SavedSession only_host;
  only_host.host = "h";
  EXPECT_EQ(out, json::array({korvel::core::write_saved_session(only_host)}).dump(2) + "\n");

  ASSERT_TRUE(korvel::core::normalize_sessions_document(
      R"([{"host": "h", "port": "22x", "authType": "publickey", "protocol": 4, "lastConnectedAt": "",
           "mergedSessionIds": [], "custom": {"a": 1}}])",
      out, err));
  // The older members authType and protocol stay as they were beside the canonical authMethod and
  // connectionProtocol derived from them. An empty lastConnectedAt becomes null, whereas an empty
  // mergedSessionIds stays an empty array.
  const json item = json::parse(out).at(0);
  EXPECT_EQ(item.at("port"), 22);
  EXPECT_EQ(item.at("authMethod"), "publicKey");
  EXPECT_EQ(item.at("connectionProtocol"), "telnet");
  EXPECT_EQ(item.at("authType"), "publickey");
  EXPECT_EQ(item.at("protocol"), 4);
  EXPECT_TRUE(item.at("lastConnectedAt").is_null());
  EXPECT_EQ(item.at("mergedSessionIds"), json::array());
  EXPECT_EQ(item.at("custom"), json({{"a", 1}}));

  // The object root is kept along with "rev". Inside "sessions" the number is dropped and the
  // empty object stays as a record, which gives a size of 1.
  ASSERT_TRUE(
      korvel::core::normalize_sessions_document(R"({"sessions": [1, {}], "rev": 3})", out, err));
  const json doc = json::parse(out);
  EXPECT_EQ(doc.at("rev"), 3);
  EXPECT_EQ(doc.at("sessions").size(), 1u);
}

TEST(NormalizeSessionsDocument, FailuresLeaveTheOutput) {
  // One output string is used for all the failures and checked after them. This differs from a
  // failed load, which clears its list.
  std::string out = "untouched";
  std::string err;
  EXPECT_FALSE(korvel::core::normalize_sessions_document("[", out, err));
  EXPECT_EQ(err.rfind("JSON parse error: ", 0), 0u);
  EXPECT_FALSE(korvel::core::normalize_sessions_document(R"({"sessions": 1})", out, err));
  EXPECT_EQ(err, "sessions JSON is not an array or object with sessions array");
  EXPECT_FALSE(korvel::core::normalize_sessions_document("\"x\"", out, err));
  // A hostile nesting depth is refused instead of overflowing the stack.
  const std::string deep = "[{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}]";
  // The brackets balance, so the text is valid JSON and its depth is the sole reason to refuse it;
  // the caller still gets the usual parse error prefix.
  EXPECT_FALSE(korvel::core::normalize_sessions_document(deep, out, err));
  EXPECT_EQ(err.rfind("JSON parse error: ", 0), 0u) << err;
  EXPECT_EQ(out, "untouched");
  // The outer array and object add two levels to the 100 brackets, so a depth of 102 must be
  // accepted while 100002 is refused.
  const std::string fine = "[{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}]";
  EXPECT_TRUE(korvel::core::normalize_sessions_document(fine, out, err)) << err;
}

}  // namespace
