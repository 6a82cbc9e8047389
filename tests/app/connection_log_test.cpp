#include "app/core/connection_log.h"

#include "platform/process.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

using namespace korvel::core;

namespace {
struct ConnLog : ::testing::Test {
  qmtest::TempHome home;
  std::string path = home.file("conn_log.txt");
  void SetUp() override { ::setenv("KORVEL_CONNLOG", path.c_str(), 1); }
};

ConnectionLogEntry entry(std::int64_t start, std::int64_t end, const std::string& host,
                         int status) {
  ConnectionLogEntry e;
  e.started_at = start;
  e.ended_at = end;
  e.host = host;
  e.user = "root";
  e.protocol = "ssh";
  e.port = 2222;
  e.name = "web";
  e.bytes_received = 1LL << 40;
  e.bytes_sent = -3;
  e.status = static_cast<ConnectionStatus>(status);
  return e;
}
}  // namespace

TEST_F(ConnLog, RoundTripInOrderWithFlattenedSeparators) {
  std::vector<ConnectionLogEntry> rows = {entry(1700000300, 0, "b.example", 0),
                                          entry(1700000200, 1700000250, "a|b.example", 1),
                                          entry(1700000100, 1700000150, "c.example", 2)};
  rows[1].name = "multi\nline";
  int marker = 0;
  rows[0].tab = &marker;
  ASSERT_TRUE(save_connection_log(rows));
  const std::string text = qmtest::read_file(path);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "1700000300|0|ssh|b.example|root|2222|web|1099511627776|-3|0\n");
  std::vector<ConnectionLogEntry> back;
  std::string err = "untouched";
  ASSERT_TRUE(load_connection_log(back, err));
  EXPECT_EQ(err, "untouched");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].tab, nullptr);
  EXPECT_EQ(back[0].status, ConnectionStatus::Live);
  EXPECT_EQ(back[1].host, "a/b.example");
  EXPECT_EQ(back[1].name, "multi/line");
  EXPECT_EQ(back[1].bytes_received, 1LL << 40);
  EXPECT_EQ(back[1].bytes_sent, -3);
  EXPECT_EQ(back[2].status, ConnectionStatus::Failed);
  EXPECT_EQ(back[2].port, 2222);
}

TEST_F(ConnLog, ReadsDamagedLinesTolerantly) {
  struct Case {
    const char* line;
    bool kept;
    std::int64_t start, end;
    std::int32_t port, status;
    const char* name;
    const char* user;
  };
  const Case cases[] = {
      {"100|200|ssh|h|u", true, 100, 200, 0, 1, "", "u"},  // five fields: closed from end time
      {"100|0|ssh|h|u", true, 100, 0, 0, 0, "", "u"},  // five fields, open: live
      {"100|0|ssh|h", false, 0, 0, 0, 0, "", ""},  // four fields
      {"0|5|ssh|h|u|22|n|1|2|1", false, 0, 0, 0, 0, "", ""},
      {"abc|5|ssh|h|u", false, 0, 0, 0, 0, "", ""},
      {"  +42x|-7|ssh|h|u|  80junk|n", true, 42, -7, 80, 0, "n", "u"},
      {"99999999999999999999999|1|ssh|h|u|99999999999|n|1|2|3|extra|more", true, INT64_MAX, 1,
       INT32_MAX, 3, "n", "u"},
      {"100|200|ssh|h|u\r", true, 100, 200, 0, 1, "", "u\r"},  // CR stays in the last field
      {"100|200|ssh|h|u|22|n|1|2|2\r", true, 100, 200, 22, 2, "n", "u"},
  };
  for (const Case& c : cases) {
    qmtest::write_file(path, std::string(c.line) + "\n\n");
    std::vector<ConnectionLogEntry> out;
    std::string err;
    ASSERT_TRUE(load_connection_log(out, err));
    ASSERT_EQ(out.size(), c.kept ? 1u : 0u) << c.line;
    if (!c.kept) continue;
    EXPECT_EQ(out[0].started_at, c.start) << c.line;
    EXPECT_EQ(out[0].ended_at, c.end) << c.line;
    EXPECT_EQ(out[0].port, c.port) << c.line;
    EXPECT_EQ(out[0].status, static_cast<ConnectionStatus>(c.status)) << c.line;
    EXPECT_EQ(out[0].name, c.name) << c.line;
    EXPECT_EQ(out[0].user, c.user) << c.line;
  }
}

TEST_F(ConnLog, KeepsEveryRowAndNeverCreatesDirectory) {
  std::vector<ConnectionLogEntry> many;
  for (int i = 0; i < 600; ++i) many.push_back(entry(1000 + i, 0, "h", 0));
  ASSERT_TRUE(save_connection_log(many));
  std::vector<ConnectionLogEntry> back;
  std::string err;
  load_connection_log(back, err);
  EXPECT_EQ(back.size(), 600u);  // trimming to 500 is the window's

  ::setenv("KORVEL_CONNLOG", home.file("nodir/conn_log.txt").c_str(), 1);
  EXPECT_FALSE(save_connection_log(many));
  EXPECT_EQ(qmtest::file_mode(home.file("nodir")), -1);
  ASSERT_TRUE(load_connection_log(back, err));
  EXPECT_TRUE(back.empty());
}

// Two windows of the program on one home each keep the rows of their start and
// write their whole list: a connection made in the other window since must not
// go from the file when this one saves; a row this window removed stays removed.
TEST_F(ConnLog, ASaveKeepsTheRowsAnotherWindowAddedMeanwhile) {
  qmtest::write_file(path, format_connection_log({entry(100, 150, "old.example", 1),
                                                  entry(90, 95, "older.example", 1)}));
  std::vector<ConnectionLogEntry> ours;
  std::string err;
  ASSERT_TRUE(load_connection_log(ours, err));

  // The other window: its connection (still live, then closed) over the same start.
  std::vector<ConnectionLogEntry> theirs = {entry(200, 0, "theirs.example", 0),
                                            entry(100, 150, "old.example", 1),
                                            entry(90, 95, "older.example", 1)};
  qmtest::write_file(path, format_connection_log(theirs));
  ours.insert(ours.begin(), entry(300, 0, "ours.example", 0));
  ours.pop_back();  // trimmed here as the oldest
  ASSERT_TRUE(save_connection_log(ours));

  theirs[0].ended_at = 260;
  theirs[0].status = ConnectionStatus::Closed;
  theirs.insert(theirs.begin(), entry(300, 0, "ours.example", 0));
  qmtest::write_file(path, format_connection_log(theirs));
  ours[0].ended_at = 310;
  ours[0].status = ConnectionStatus::Closed;
  ASSERT_TRUE(save_connection_log(ours));

  std::vector<ConnectionLogEntry> back;
  ASSERT_TRUE(load_connection_log(back, err));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].host, "ours.example");
  EXPECT_EQ(back[0].ended_at, 310);
  EXPECT_EQ(back[1].host, "theirs.example");
  EXPECT_EQ(back[1].ended_at, 260);
  EXPECT_EQ(back[2].host, "old.example");
}

// A log read at start-up has no tab of the new run behind any row: a row still
// live was left so by a run that crashed or was killed, and must not read as
// live again. Every other status, and every other field, stays as stored.
TEST(ConnLogStartUp, RowsLeftLiveByAnEndedRunBecomeClosed) {
  const struct {
    int stored;
    int after;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {7, 7}};
  for (const auto& c : cases) {
    std::vector<ConnectionLogEntry> rows = {entry(1700000300, 0, "a.example", c.stored)};
    close_rows_of_ended_run(rows);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(static_cast<int>(rows[0].status), c.after) << "stored status " << c.stored;
    EXPECT_EQ(rows[0].ended_at, 0);
    EXPECT_EQ(rows[0].host, "a.example");
    EXPECT_EQ(rows[0].bytes_received, 1LL << 40);
  }
}

// A file grown past what the window holds (an older build, a hand edit) is cut
// at start-up to its newest rows; the first save then writes only those.
TEST_F(ConnLog, StartUpKeepsOnlyTheNewestRowsTheWindowHolds) {
  const struct {
    int stored;
    std::size_t kept;
  } cases[] = {{0, 0}, {1, 1}, {500, 500}, {501, 500}, {20000, 500}};
  for (const auto& c : cases) {
    std::vector<ConnectionLogEntry> stored;
    for (int i = 0; i < c.stored; ++i) stored.push_back(entry(100000 - i, 0, "h", 1));
    qmtest::write_file(path, format_connection_log(stored));
    std::vector<ConnectionLogEntry> rows;
    std::string err;
    ASSERT_TRUE(load_connection_log(rows, err));
    close_rows_of_ended_run(rows);
    keep_newest_connection_rows(rows);
    ASSERT_EQ(rows.size(), c.kept) << c.stored << " stored";
    if (c.kept == 0) continue;
    EXPECT_EQ(rows.front().started_at, 100000) << c.stored << " stored";
    EXPECT_EQ(rows.back().started_at, 100000 - static_cast<std::int64_t>(c.kept) + 1);

    ASSERT_TRUE(save_connection_log(rows));
    std::vector<ConnectionLogEntry> back;
    ASSERT_TRUE(load_connection_log(back, err));
    EXPECT_EQ(back.size(), c.kept) << c.stored << " stored";
  }
}

namespace {
// A child standing in for another window of the program: its tag while it
// runs; `end` kills and reaps it, after which the tag names no process.
struct OtherWindow {
  pid_t pid = ::fork();
  std::string tag;
  OtherWindow() {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    tag = korvel::platform::process_owner_tag(pid);
  }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~OtherWindow() { end(); }
};
}  // namespace

// A second window starting on the same home leaves the rows of a window still
// running live: it marked them closed, and that window's sessions then read
// as ended while they ran. Rows of ended runs are closed as before.
TEST_F(ConnLog, AStartClosesOnlyRowsNoRunningWindowOwns) {
  OtherWindow running, ended;
  ASSERT_FALSE(running.tag.empty());
  ASSERT_FALSE(ended.tag.empty());
  ended.end();
  struct Case {
    const char* name;
    std::string owner;
    ConnectionStatus after;
  } cases[] = {
      {"another window running", running.tag, ConnectionStatus::Live},
      {"its window ended", ended.tag, ConnectionStatus::Closed},
      {"its pid now another process", std::to_string(running.pid) + ".1", ConnectionStatus::Closed},
      {"an older build's row", "", ConnectionStatus::Closed},
      {"an earlier window of this process", korvel::platform::process_owner_tag(),
       ConnectionStatus::Closed},
      {"damaged", "12x.3", ConnectionStatus::Closed},
  };
  std::vector<ConnectionLogEntry> rows;
  for (const Case& c : cases) {
    rows.push_back(entry(100 + static_cast<std::int64_t>(rows.size()), 0, c.name, 0));
    rows.back().owner = c.owner;
  }
  // Through the file, as a start reads it.
  ASSERT_TRUE(save_connection_log(rows));
  std::vector<ConnectionLogEntry> back;
  std::string err;
  ASSERT_TRUE(load_connection_log(back, err));
  ASSERT_EQ(back.size(), rows.size());
  close_rows_of_ended_run(back);
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].owner, cases[i].owner) << cases[i].name;
    EXPECT_EQ(back[i].status, cases[i].after) << cases[i].name;
    EXPECT_EQ(back[i].ended_at, 0) << cases[i].name;
  }
  // A row without an owner is written as older builds write it.
  const std::string text = qmtest::read_file(path);
  EXPECT_NE(text.find("|an older build's row|root|2222|web|1099511627776|-3|0\n"),
            std::string::npos);
}

// The window that owns a live row closes it and counts its bytes; another
// window's save must not put back the live copy it loaded at its start.
TEST_F(ConnLog, ASaveLeavesTheRowsOfAnotherRunningWindowAsThatWindowWroteThem) {
  OtherWindow other;
  ASSERT_FALSE(other.tag.empty());
  std::vector<ConnectionLogEntry> theirs = {entry(200, 0, "theirs.example", 0)};
  theirs[0].owner = other.tag;
  qmtest::write_file(path, format_connection_log(theirs));
  std::vector<ConnectionLogEntry> ours;
  std::string err;
  ASSERT_TRUE(load_connection_log(ours, err));
  close_rows_of_ended_run(ours);
  ASSERT_EQ(ours[0].status, ConnectionStatus::Live);

  theirs[0].ended_at = 260;
  theirs[0].bytes_received = 4096;
  theirs[0].status = ConnectionStatus::Closed;
  qmtest::write_file(path, format_connection_log(theirs));
  ours.insert(ours.begin(), entry(300, 0, "ours.example", 0));
  ours[0].owner = korvel::platform::process_owner_tag();
  ASSERT_TRUE(save_connection_log(ours));

  std::vector<ConnectionLogEntry> back;
  ASSERT_TRUE(load_connection_log(back, err));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].host, "ours.example");
  EXPECT_EQ(back[0].status, ConnectionStatus::Live);
  EXPECT_EQ(back[1].host, "theirs.example");
  EXPECT_EQ(back[1].status, ConnectionStatus::Closed);
  EXPECT_EQ(back[1].ended_at, 260);
  EXPECT_EQ(back[1].bytes_received, 4096);
}
