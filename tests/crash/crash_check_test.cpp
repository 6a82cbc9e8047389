/*
 * Runs the check for a crash of the previous run against temporary report and state folders. The
 * check picks the newest record by file time, compares it with a stored marker, moves the marker,
 * parses the record and saves a text report, and `run_crash_check` turns the result into a notice
 * and log lines. File times drive the selection, so the helpers stamp each record explicitly. The
 * marker persists between calls in one state folder, which means the order of the calls within a
 * test matters.
 */
#include "crash/crash_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_home.h"

using namespace korvel::crash;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDay1 = 1767225600;  // 2026-01-01 00:00:00 UTC
// These values are used as file times. The timestamp inside the records from `record_text` is the
// same in all of them, so it cannot influence which one is picked.
constexpr std::int64_t kDay2 = kDay1 + 86400;

// Builds a header line and a body line, both JSON. An empty `signal` or zero `frames` gives a
// record that the parser must reject. Both strings are inserted unescaped, so they must not hold
// quotes or backslashes.
std::string record_text(const std::string& incident, const std::string& signal = "SIGABRT",
                        int frames = 2) {
  std::string text =
      R"({"incident_id":")" + incident +
      R"(","app_version":"2.0","os_version":"Debian 12","timestamp":"2026-01-02 08:00:00"})" +
      "\n" + R"({"exception":{"type":"EXC_CRASH","signal":")" + signal +
      R"("},"asi":{"c":["abort() called"]},"faultingThread":0,"threads":[{"frames":[)";
  for (int i = 0; i < frames; ++i) {
    if (i) text += ",";
    text += R"({"symbol":"fn)" + std::to_string(i) + R"(","imageIndex":0})";
  }
  text += R"(]}],"usedImages":[{"name":"korvel-shell"}]})";
  return text;
}

// A failed ASSERT in this helper returns from the helper alone; the calling test carries on with a
// failure recorded.
void set_mtime(const std::string& path, std::int64_t unix_seconds) {
  const timespec times[2] = {{static_cast<time_t>(unix_seconds), 0},
                             {static_cast<time_t>(unix_seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The time is set after the text because writing the file would move its modification time to now.
void put_record(const std::string& path, const std::string& text, std::int64_t when) {
  qmtest::write_file(path, text);
  set_mtime(path, when);
}

// Folders are listed as well as files, so "crash-reports" shows up as an entry of its own. A
// directory that cannot be opened gives an empty list instead of an exception. Sorting is needed
// because the iteration order is unspecified.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// `home` must stay the first member: `reports` and `state` are initialised from it, in declaration
// order.
struct Dirs {
  qmtest::TempHome home;
  std::string reports = home.file("reports");
  std::string state = home.file("state");
  Dirs() {
    fs::create_directories(reports);
    fs::create_directories(state);
  }
  std::string marker() const { return qmtest::read_file(state + "/crash-last-seen"); }
};

// Everything that `run_crash_check` writes to its error stream.
std::string captured(std::FILE* f) {
  // The stream was last written to, and C requires a flush or a reposition before it may be read.
  // It stays open, so the caller closes it.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

}  // namespace

TEST(CrashCheck, ProgramStartTouchesNoFile) {
  qmtest::TempHome home;
  const std::string cwd = fs::current_path().string();
  // With the home folder as working directory, a file created through a relative path would also
  // show up in the listing.
  ASSERT_EQ(::chdir(home.path().c_str()), 0);
  const std::vector<std::string> before = names_in(home.path());
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  const CrashNotice notice = startup_crash_check(false);
  EXPECT_FALSE(notice.visible);
  EXPECT_TRUE(notice.summary.empty() && notice.report_text.empty() && notice.report_file.empty() &&
              notice.status_text.empty());
  EXPECT_EQ(names_in(home.path()), before);
  // The working directory belongs to the whole process, so it is put back for whatever runs next.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);

  // Either directory empty: nothing read or written, even with a record waiting.
  Dirs d;
  put_record(d.reports + "/korvel-shell-1.ips", record_text("one"), kDay1);
  EXPECT_FALSE(check_previous_crash("", d.state).present);
  EXPECT_FALSE(check_previous_crash(d.reports, "").present);
  EXPECT_FALSE(run_crash_check("", "", true, err).visible);
  EXPECT_EQ(names_in(d.state), std::vector<std::string>{});
  EXPECT_EQ(captured(err), "");
  std::fclose(err);
}

// A record's name starts with "korvel-shell-" and ends with ".ips", case included, and it lies
// directly in the reports folder. After "newer" is reported, "older" is not offered later, because
// the marker has already passed its time.
TEST(CrashCheck, NewestMatchingRecordWinsOnce) {
  Dirs d;
  put_record(d.reports + "/korvel-shell-2026-01-01.ips", record_text("older"), kDay1);
  put_record(d.reports + "/korvel-shell-2026-01-02.ips", record_text("newer"), kDay2);
  // Newer still, but not records of this program by name.
  const char* const others[] = {
      "Korvel-shell-x.ips",     "korvel-shellx.ips",        "korvel-shell-x.IPS",
      "korvel-shell-x.ips.bak", "other-korvel-shell-x.ips", "korvel-shell-x.ipsx",
      "korvel-shell-"};
  // These files are dated after both real records, so a name accepted by mistake would win the
  // selection and change the incident id.
  for (const char* name : others) put_record(d.reports + "/" + name, record_text(name), kDay2 + 50);
  fs::create_directories(d.reports + "/sub");
  put_record(d.reports + "/sub/korvel-shell-deep.ips", record_text("deep"), kDay2 + 60);

  const CrashReport r = check_previous_crash(d.reports, d.state);
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.incident_id, "newer");
  EXPECT_TRUE(r.report_saved);
  // The marker is decimal text: the record's file time in Unix seconds plus `kMarkerEpochOffset`.
  // For this record that is 1767312000 plus the offset.
  EXPECT_EQ(d.marker(), std::to_string(kDay2 + kMarkerEpochOffset));
  EXPECT_EQ(qmtest::read_file(d.state + "/crash-reports/newer.txt"), format_crash_report(r));

  // The next start sees nothing new.
  EXPECT_FALSE(check_previous_crash(d.reports, d.state).present);
  // A record as old as the marker is not newer.
  put_record(d.reports + "/korvel-shell-same.ips", record_text("same"), kDay2);
  EXPECT_FALSE(check_previous_crash(d.reports, d.state).present);
  // A newer one is.
  put_record(d.reports + "/korvel-shell-later.ips", record_text("later"), kDay2 + 1);
  // The comparison is strict and in whole seconds: kDay2 equals the marker and is skipped, while
  // kDay2 + 1 is enough to be reported.
  EXPECT_EQ(check_previous_crash(d.reports, d.state).incident_id, "later");
  EXPECT_EQ(d.marker(), std::to_string(kDay2 + 1 + kMarkerEpochOffset));
}

// A record replaces the current candidate only if it is strictly newer, so among equal times the
// first one listed stays.
TEST(CrashCheck, EqualTimesTakeTheFirstListed) {
  Dirs d;
  for (const char* id : {"a", "b", "c"})
    put_record(d.reports + "/korvel-shell-" + id + ".ips", record_text(id), kDay1);
  std::string first;
  // The order of a directory listing is up to the file system, so the expected winner is read from
  // a listing of the same folder rather than assumed to be "a".
  for (const auto& e : fs::directory_iterator(d.reports)) {
    first = e.path().filename().string();
    break;
  }
  const CrashReport r = check_previous_crash(d.reports, d.state);
  EXPECT_EQ("korvel-shell-" + r.incident_id + ".ips", first);
}

// Storing the marker first means that a record which cannot be parsed costs one attempt. If the
// marker moved only after a successful parse, the same bad record would be picked again at each
// start.
TEST(CrashCheck, MarkerMovesBeforeTheRecordIsRead) {
  const std::pair<const char*, std::string> unreadable[] = {
      {"not json", "garbage without structure"},
      {"no signal", record_text("x", "")},
      {"no frames", record_text("x", "SIGSEGV", 0)},
      {"empty", ""},
  };
  for (const auto& [name, text] : unreadable) {
    Dirs d;
    put_record(d.reports + "/korvel-shell-bad.ips", text, kDay1);
    EXPECT_FALSE(check_previous_crash(d.reports, d.state).present) << name;
    EXPECT_EQ(d.marker(), std::to_string(kDay1 + kMarkerEpochOffset)) << name;
    EXPECT_FALSE(fs::exists(d.state + "/crash-reports")) << name;
    // Not looked at again, even once it would parse.
    qmtest::write_file(d.reports + "/korvel-shell-bad.ips", record_text("fixed"));
    // Rewriting the file gave it the current time, which would make it newer than the marker.
    // Going back to kDay1 leaves the marker as the sole reason for skipping it.
    set_mtime(d.reports + "/korvel-shell-bad.ips", kDay1);
    EXPECT_FALSE(check_previous_crash(d.reports, d.state).present) << name;
  }

  // A FIFO named like a record is refused, not waited on.
  Dirs d;
  // Opening a FIFO for reading normally blocks until a writer appears, so a check that did this
  // would hang the test. Its time still counts: the marker moves to kDay2 although nothing was
  // read.
  ASSERT_EQ(::mkfifo((d.reports + "/korvel-shell-fifo.ips").c_str(), 0600), 0);
  set_mtime(d.reports + "/korvel-shell-fifo.ips", kDay2);
  EXPECT_FALSE(check_previous_crash(d.reports, d.state).present);
  EXPECT_EQ(d.marker(), std::to_string(kDay2 + kMarkerEpochOffset));

  // A marker that is garbage counts as 0; one from the future hides older records.
  Dirs e;
  qmtest::write_file(e.state + "/crash-last-seen", "garbage");
  put_record(e.reports + "/korvel-shell-1.ips", record_text("one"), kDay1);
  EXPECT_TRUE(check_previous_crash(e.reports, e.state).present);
  // Replaces the marker that the check of record "one" has just stored. Against that marker record
  // "two", a day newer, would have been reported.
  qmtest::write_file(e.state + "/crash-last-seen", "99999999999");
  put_record(e.reports + "/korvel-shell-2.ips", record_text("two"), kDay2);
  EXPECT_FALSE(check_previous_crash(e.reports, e.state).present);
}

TEST(CrashCheck, ReportsDirectoryMustBeARealDirectory) {
  Dirs d;
  put_record(d.reports + "/korvel-shell-1.ips", record_text("one"), kDay1);
  const std::string link = d.home.file("reports-link");
  ASSERT_EQ(::symlink(d.reports.c_str(), link.c_str()), 0);
  EXPECT_FALSE(check_previous_crash(link, d.state).present);
  EXPECT_FALSE(check_previous_crash(d.reports + "/korvel-shell-1.ips", d.state).present);
  EXPECT_FALSE(check_previous_crash(d.home.file("missing"), d.state).present);
  // A refused reports folder leaves no marker behind. The last check depends on this: the same
  // record is still new when it is reached through the real folder.
  EXPECT_EQ(names_in(d.state), std::vector<std::string>{});
  EXPECT_TRUE(check_previous_crash(d.reports, d.state).present);
}

// The note in the state folder loses its trailing line endings and goes into both the returned
// report and the saved text. It is then deleted, so it cannot be attached to a later crash.
TEST(CrashCheck, FatalNoteJoinsTheReportOnce) {
  Dirs d;
  qmtest::write_file(d.state + "/last-fatal.txt", "[fatal] uncaught exception: boom\r\n\r\n");
  put_record(d.reports + "/korvel-shell-1.ips", record_text("one"), kDay1);
  const CrashReport r = check_previous_crash(d.reports, d.state);
  EXPECT_EQ(r.fatal, "[fatal] uncaught exception: boom");
  EXPECT_FALSE(fs::exists(d.state + "/last-fatal.txt"));
  EXPECT_NE(qmtest::read_file(d.state + "/crash-reports/one.txt")
                .find("  fatal    [fatal] uncaught exception: boom\n"),
            std::string::npos);

  // An empty note is neither used nor deleted; one of line endings only is
  // used (as empty) and deleted.
  qmtest::write_file(d.state + "/last-fatal.txt", "");
  // Each further check needs a record newer than the last one, since without a new record there is
  // no report for a note to join. Hence the rising times kDay1, kDay2 and kDay2 + 1.
  put_record(d.reports + "/korvel-shell-2.ips", record_text("two"), kDay2);
  EXPECT_EQ(check_previous_crash(d.reports, d.state).fatal, "");
  EXPECT_TRUE(fs::exists(d.state + "/last-fatal.txt"));
  qmtest::write_file(d.state + "/last-fatal.txt", "\r\n");
  put_record(d.reports + "/korvel-shell-3.ips", record_text("three"), kDay2 + 1);
  EXPECT_EQ(check_previous_crash(d.reports, d.state).fatal, "");
  EXPECT_FALSE(fs::exists(d.state + "/last-fatal.txt"));
}

// Spaces, control characters and the signs + / : each become one hyphen, while dots and multi-byte
// characters stay. With its slashes gone an id cannot leave the folder, and even ".." turns into
// the plain name "...txt". An empty id becomes "unknown". The limit is 200 bytes before the
// extension.
TEST(CrashCheck, ReportPathStaysInsideTheReportsFolder) {
  const std::string state = "/var/state";
  const std::string long_ascii(300, 'a');
  std::string long_utf8(199, 'b');
  // The total is 199 + 2 = 201 bytes. A cut at exactly 200 would split the two-byte character, so
  // the name ends after 199.
  long_utf8 += "é";  // bytes 200 and 201: cut before the character
  const std::pair<std::string, std::string> cases[] = {
      {"A1 B2+C3/D4:E5", "A1-B2-C3-D4-E5.txt"},
      {"", "unknown.txt"},
      {"../../etc/passwd", "..-..-etc-passwd.txt"},
      {std::string("a\0b", 3), "a-b.txt"},
      {"tab\there\nline\x7f\x1b", "tab-here-line--.txt"},
      {"..", "...txt"},
      {long_ascii, std::string(200, 'a') + ".txt"},
      {long_utf8, std::string(199, 'b') + ".txt"},
      {"事故-1", "事故-1.txt"},
  };
  for (const auto& [id, name] : cases) {
    CrashReport r;
    r.incident_id = id;
    EXPECT_EQ(crash_report_path(state, r), state + "/crash-reports/" + name) << id;
    // A trailing slash on the state folder must not produce a double slash in the path.
    EXPECT_EQ(crash_report_path(state + "/", r), state + "/crash-reports/" + name) << id;
  }

  // The check writes there.
  Dirs d;
  put_record(d.reports + "/korvel-shell-1.ips", record_text("../x/y: z"), kDay1);
  const CrashReport r = check_previous_crash(d.reports, d.state);
  EXPECT_TRUE(r.report_saved);
  // The colon and the space after it are replaced one by one, which gives the two hyphens in
  // "y--z". The full listing also proves that nothing was written elsewhere in the state folder.
  EXPECT_EQ(names_in(d.state), (std::vector<std::string>{"crash-last-seen", "crash-reports",
                                                         "crash-reports/..-x-y--z.txt"}));
}

TEST(CrashCheck, TextReport) {
  CrashReport r;
  r.app_version = "2.0";
  r.os_version = "Debian 12";
  r.timestamp = "2026-01-02 08:00:00";
  r.incident_id = "one";
  r.exception_type = "EXC_CRASH";
  r.signal = "SIGABRT";
  r.note = "abort() called";
  r.faulting_thread = 3;
  r.frames = {{"korvel-shell", "main", 0, "", 0},
              {"libc.so.6", "abort", 42, "abort.c", 79},
              {"x", std::string(120, 's'), 0, "f.cpp", 0},
              {"y", std::string(121, 't'), -1, "", 0}};
  EXPECT_EQ(format_crash_report(r),
            "Korvel crash report\n"
            "  app      2.0\n"
            "  os       Debian 12\n"
            "  when     2026-01-02 08:00:00\n"
            "  incident one\n"
            "  signal   EXC_CRASH / SIGABRT\n"
            "  note     abort() called\n"
            "  thread   3 (faulting)\n"
            "   0  korvel-shell  main\n"
            "   1  libc.so.6  abort + 42  (abort.c:79)\n"
            "   2  x  " +
                std::string(120, 's') +
                "  (f.cpp)\n"
                "   3  y  " +
                std::string(119, 't') + "… + 18446744073709551615\n");

  // Defaults: no signal suffix, no note or fatal line, thread -1, no frames.
  EXPECT_EQ(format_crash_report(CrashReport{}),
            "Korvel crash report\n  app      \n  os       \n  when     \n  incident \n"
            "  signal   \n  thread   -1 (faulting)\n");

  // 30 frames: 24 lines and a count of the rest.
  CrashReport many;
  many.signal = "SIGSEGV";
  many.fatal = "note";
  for (int i = 0; i < 30; ++i) many.frames.push_back({"img", "f" + std::to_string(i), 0, "", 0});
  const std::string text = format_crash_report(many);
  EXPECT_NE(text.find("  fatal    note\n"), std::string::npos);
  // Frame numbers are right-aligned, so the image names line up when the index goes from 9 to 10.
  EXPECT_NE(text.find("   9  img  f9\n  10  img  f10\n"), std::string::npos);
  EXPECT_NE(text.find("  23  img  f23\n  … 6 more frame(s)\n"), std::string::npos);
  EXPECT_EQ(text.find("f24"), std::string::npos);
  // The last line has 20 characters but 22 bytes, because the ellipsis takes three bytes in UTF-8.
  // Matching it at the very end shows that nothing follows the count.
  EXPECT_EQ(text.substr(text.size() - 22), "  … 6 more frame(s)\n");
}

// The third argument of `run_crash_check` selects Chinese for the status text. The log lines stay
// English either way.
TEST(CrashCheck, NoticeAndLines) {
  Dirs d;
  put_record(d.reports + "/korvel-shell-1.ips", record_text("one"), kDay1);
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  const CrashNotice n = run_crash_check(d.reports, d.state, false, err);
  const std::string path = d.state + "/crash-reports/one.txt";
  ASSERT_TRUE(n.visible);
  EXPECT_EQ(n.summary, "SIGABRT · abort() called · 2026-01-02 08:00:00");
  EXPECT_EQ(n.report_file, path);
  EXPECT_EQ(n.report_text, qmtest::read_file(path));
  EXPECT_EQ(n.status_text, "⚠️ Previous run crashed — report saved");
  // The report text ends with a newline of its own, so the extra one puts a blank line between it
  // and the closing line.
  EXPECT_EQ(captured(err), "[crash] previous run crashed (SIGABRT)\n" + n.report_text +
                               "\n[crash] report saved: " + path + "\n");
  std::fclose(err);

  // The report cannot be written (a file stands where its folder belongs): the
  // path is not named as saved.
  Dirs e;
  // A regular file with the folder's name makes creating the folder fail. The crash is still
  // announced with its full text; what changes is the empty `report_file`, the shorter status and
  // the last log line.
  qmtest::write_file(e.state + "/crash-reports", "in the way");
  put_record(e.reports + "/korvel-shell-1.ips", record_text("one", "SIGSEGV"), kDay1);
  err = std::tmpfile();
  const CrashNotice m = run_crash_check(e.reports, e.state, true, err);
  ASSERT_TRUE(m.visible);
  EXPECT_EQ(m.report_file, "");
  EXPECT_EQ(m.status_text, "⚠️ 上次异常退出");
  EXPECT_EQ(captured(err), "[crash] previous run crashed (SIGSEGV)\n" + m.report_text +
                               "\n[crash] report not saved\n");
  std::fclose(err);

  // Chinese status when saved; summary without note and timestamp.
  Dirs f;
  // The empty header and the missing asi entry leave no incident id, note or timestamp. The
  // summary then drops those parts together with their separators, and the report is saved as
  // "unknown.txt".
  put_record(
      f.reports + "/korvel-shell-1.ips",
      "{}\n"
      R"({"exception":{"signal":"SIGILL"},"faultingThread":0,"threads":[{"frames":[{"symbol":"x"}]}]})",
      kDay1);
  err = std::tmpfile();
  const CrashNotice z = run_crash_check(f.reports, f.state, true, err);
  EXPECT_EQ(z.summary, "SIGILL");
  EXPECT_EQ(z.status_text, "⚠️ 上次异常退出 — 崩溃报告已保存");
  EXPECT_EQ(z.report_file, f.state + "/crash-reports/unknown.txt");
  std::fclose(err);
}

TEST(CrashCheck, WholeFilesInAndOut) {
  qmtest::TempHome home;
  const std::string nested = home.file("a/b/c.txt");
  // The explicit length 5 is needed because a string built from the bare literal would stop at the
  // zero byte. Zero bytes and CR LF must come back unchanged, and the missing folders a and b are
  // created on the way.
  EXPECT_TRUE(write_text_file(nested, std::string("x\0y\r\n", 5)));
  EXPECT_EQ(read_whole_file(nested), std::string("x\0y\r\n", 5));
  EXPECT_TRUE(write_text_file(nested, "short"));
  EXPECT_EQ(read_whole_file(nested), "short");
  EXPECT_FALSE(write_text_file(home.file("a/b/c.txt/d"), "under a file"));
  EXPECT_FALSE(write_text_file(home.file("a"), "over a folder"));
  // A missing file and a folder both read as "", so a caller cannot tell them from an empty file.
  EXPECT_EQ(read_whole_file(home.file("missing")), "");
  EXPECT_EQ(read_whole_file(home.file("a")), "");
}
