#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "terminal/session.h"
#include "terminal/session_log.h"
#include "tests/support/temp_home.h"
#include "tests/terminal/fake_transport.h"
#include "tests/terminal/session_test_util.h"

using korvel::terminal::make_session_log_path;
using korvel::terminal::open_session_log_file;
using korvel::terminal::strip_terminal_escapes;

namespace {
// "YYYYMMDD-HHMMSS.log"
bool is_stamp(const std::string& s) {
  if (s.size() != 19 || s[8] != '-' || s.substr(15) != ".log") return false;
  for (int i = 0; i < 15; ++i)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

std::string strip_chunks(std::initializer_list<std::string> chunks) {
  korvel::terminal::LogFilterState state = korvel::terminal::LogFilterState::Text;
  std::string out;
  for (const auto& c : chunks)
    strip_terminal_escapes(state, reinterpret_cast<const std::uint8_t*>(c.data()), c.size(), out);
  return out;
}
}  // namespace

TEST(SessionLog, PathNamesAndStamp) {
  struct Case {
    std::string dir, name, expect_prefix;
  } cases[] = {
      {"logs", "10.0.0.5:22", "logs/10.0.0.5_22-"},
      {"logs/", "", "logs/session-"},
      {"", "host", "host-"},
      {"logs", "a b/c\\d", "logs/a_b_c_d-"},
      {"logs", "..", "logs/_.-"},
      {"logs", ".hidden", "logs/_hidden-"},
      {"logs", "../../etc/passwd", "logs/_._.._etc_passwd-"},
      {"logs", std::string("x\ny\x01z", 5), "logs/x_y_z-"},
      {"d\\", "h", "d\\/h-"},
  };
  for (const auto& c : cases) {
    std::string p = make_session_log_path(c.dir, c.name);
    ASSERT_EQ(p.substr(0, c.expect_prefix.size()), c.expect_prefix) << p;
    EXPECT_TRUE(is_stamp(p.substr(c.expect_prefix.size()))) << p;
  }
  // A very long name still makes a valid file name, cut on a UTF-8 boundary.
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "\xe4\xb8\xad";  // 450 bytes
  std::string p = make_session_log_path("", long_name);
  EXPECT_LT(p.size(), 255u);
  EXPECT_EQ((p.size() - std::string("-20260101-000000.log").size()) % 3, 0u);
}

TEST(SessionLog, Stripper) {
  const std::string ESC = "\x1b";
  struct Case {
    std::initializer_list<std::string> chunks;
    std::string out;
  } cases[] = {
      {{"ls\r\nfile\r\n"}, "ls\nfile\n"},
      {{ESC + "[31mred" + ESC + "[0m"}, "red"},
      {{ESC + "]0;title\x07"
              "after"},
       "after"},
      {{ESC + "]0;title" + ESC + "\\after"}, "after"},
      {{ESC + "[3", "1m", "x"}, "x"},
      {{ESC + "P1$r" + ESC, "\\done"}, "done"},
      {{ESC + "(B"
              "x"},
       "Bx"},
      {{"a\tb\x07\x08\x7f"
        "c\xe4\xb8\xad"},
       "a\tbc\xe4\xb8\xad"},
      {{ESC, "[", "2", "J", "k"}, "k"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_chunks(c.chunks), c.out);
}

// An OSC or DCS string that never gets its terminator ends at CAN or SUB, as
// on screen, so the rest of the session still reaches the log.
TEST(SessionLog, CanAndSubEndAnUnterminatedString) {
  const std::string ESC = "\x1b";
  struct Case {
    std::initializer_list<std::string> chunks;
    std::string out;
  } cases[] = {
      {{ESC + "]0;title\x18"
              "after\n"},
       "after\n"},
      {{ESC + "]0;title\x1a"
              "after\n"},
       "after\n"},
      {{ESC + "]0;ti", "tle", "\x18", "rest"}, "rest"},
      {{ESC + "]0;title" + ESC +
        "\x18"
        "after"},
       "after"},
      {{ESC + "P1$r"
              "\x18"
              "after"},
       "after"},
      {{ESC + "P1$r" + ESC +
        "\x1a"
        "after"},
       "after"},
      // Outside a string CAN and SUB stay control bytes that are dropped.
      {{"a\x18"
        "b\x1a"
        "c"},
       "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_chunks(c.chunks), c.out);
}

TEST(SessionLog, OpenCreatesPrivateFileAndAppends) {
  qmtest::TempHome home;
  std::string err;
  const std::string path = home.file("state/logs/h-1.log");
  std::FILE* f = open_session_log_file(path, err);
  ASSERT_NE(f, nullptr) << err;
  std::fputs("one\n", f);
  std::fclose(f);
  EXPECT_EQ(qmtest::file_mode(path), 0600);
  EXPECT_EQ(qmtest::file_mode(home.file("state/logs")), 0700);
  f = open_session_log_file(path, err);
  ASSERT_NE(f, nullptr) << err;
  std::fputs("two\n", f);
  std::fclose(f);
  EXPECT_EQ(qmtest::read_file(path), "one\ntwo\n");
}

TEST(SessionLog, OpenRefusesLinksAndSpecialFiles) {
  qmtest::TempHome home;
  std::string err;
  qmtest::write_file(home.file("target"), "keep");
  ASSERT_EQ(::symlink(home.file("target").c_str(), home.file("link.log").c_str()), 0);
  EXPECT_EQ(open_session_log_file(home.file("link.log"), err), nullptr);
  EXPECT_EQ(qmtest::read_file(home.file("target")), "keep");
  ASSERT_EQ(::mkfifo(home.file("fifo.log").c_str(), 0600), 0);
  EXPECT_EQ(open_session_log_file(home.file("fifo.log"), err), nullptr);
  EXPECT_EQ(open_session_log_file("", err), nullptr);
  // A file another user put there would hand that user the session's output.
  qmtest::write_file(home.file("theirs.log"), "theirs\n");
  ASSERT_EQ(::chown(home.file("theirs.log").c_str(), 65534, 65534), 0);
  EXPECT_EQ(open_session_log_file(home.file("theirs.log"), err), nullptr);
  EXPECT_NE(err.find("belongs to another user"), std::string::npos) << err;
  EXPECT_EQ(qmtest::read_file(home.file("theirs.log")), "theirs\n");
}

// In a log folder others may write to, the clock makes the next names
// predictable: a file or a link another user put at one is passed over, so
// the log neither goes into their file nor fails to open.
TEST(SessionLog, ANameAnotherUserTookIsPassedOver) {
  qmtest::TempHome home;
  const std::string dir = home.file("logs");
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string first = make_session_log_path(dir, "host");
    const std::size_t stamped = first.size() - std::string(".log").size();
    const std::string base = first.substr(0, stamped);
    qmtest::write_file(first, "theirs\n");
    ASSERT_EQ(::chown(first.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink(home.file("elsewhere").c_str(), (base + "-2.log").c_str()), 0);
    ASSERT_EQ(::lchown((base + "-2.log").c_str(), 65534, 65534), 0);
    const std::string chosen = make_session_log_path(dir, "host");
    if (chosen.compare(0, stamped, first, 0, stamped) != 0) continue;  // the second turned
    EXPECT_EQ(chosen, base + "-3.log");
    std::string err;
    std::FILE* f = open_session_log_file(chosen, err);
    ASSERT_NE(f, nullptr) << err;
    std::fclose(f);
    EXPECT_EQ(qmtest::read_file(first), "theirs\n");
    return;
  }
  FAIL() << "the clock's second turned between every pair of names";
}

// Two tabs of one host whose logs start within the same second (a duplicate
// or a split right after the connect) each write a file of their own; the
// name is free again once its log is closed.
TEST(SessionLog, SessionsStartedInOneSecondWriteFilesOfTheirOwn) {
  qmtest::TempHome home;
  const std::string dir = home.file("logs");
  for (int attempt = 0; attempt < 20; ++attempt) {
    korvel::terminal::ShellTerminalSession a(24, 80), b(24, 80);
    auto line_a = std::make_shared<qmtest::FakeTransport>();
    auto line_b = std::make_shared<qmtest::FakeTransport>();
    std::string err;
    ASSERT_TRUE(a.start_transport(line_a, err)) << err;
    ASSERT_TRUE(b.start_transport(line_b, err)) << err;
    const std::string pa = make_session_log_path(dir, "host");
    ASSERT_TRUE(a.set_session_log(pa));
    const std::string pb = make_session_log_path(dir, "host");
    const std::size_t stamped = pa.size() - std::string(".log").size();
    if (pb.compare(0, stamped, pa, 0, stamped) != 0) continue;  // the second turned meanwhile
    ASSERT_NE(pa, pb);
    EXPECT_EQ(pb, pa.substr(0, stamped) + "-2.log");
    ASSERT_TRUE(b.set_session_log(pb));
    line_a->emit("from a\r\n");
    line_b->emit("from b\r\n");
    ASSERT_TRUE(a.set_session_log(""));
    ASSERT_TRUE(b.set_session_log(""));
    EXPECT_EQ(qmtest::read_file(pa), "from a\n");
    EXPECT_EQ(qmtest::read_file(pb), "from b\n");
    const std::string again = make_session_log_path(dir, "host");
    if (again.compare(0, stamped, pa, 0, stamped) == 0) { EXPECT_EQ(again, pa); }
    return;
  }
  FAIL() << "the clock's second turned between every pair of names";
}

// A log that a session of another window of the program writes right now (the
// same host, opened in the same second) is not given out again: both would
// append into one file. Closed, its name is free again.
TEST(SessionLog, ALogOpenInAnotherProcessIsNotGivenAgain) {
  qmtest::TempHome home;
  const std::string dir = home.file("logs");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The other process's session opens its log as every session does; this
    // process knows nothing of it.
    const std::string theirs = make_session_log_path(dir, "host");
    std::string err;
    std::FILE* f = korvel::terminal::open_session_log_file(theirs, err);
    ASSERT_NE(f, nullptr) << err;
    const std::string ours = make_session_log_path(dir, "host");
    const std::size_t stamped = theirs.size() - std::string(".log").size();
    const bool same_second = ours.compare(0, stamped, theirs, 0, stamped) == 0;
    if (same_second) { EXPECT_EQ(ours, theirs.substr(0, stamped) + "-2.log"); }
    std::fclose(f);
    if (!same_second) continue;  // the second turned meanwhile
    const std::string again = make_session_log_path(dir, "host");
    if (again.compare(0, stamped, theirs, 0, stamped) == 0) { EXPECT_EQ(again, theirs); }
    return;
  }
  FAIL() << "the clock's second turned between every pair of names";
}
