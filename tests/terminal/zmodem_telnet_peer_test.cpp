// ZMODEM over a real telnet server: sz and rz run in the telnetd fixture's
// shell. Files of every byte value must arrive exactly, both ways: no CR of a
// transfer may be turned into CR LF, and no CR NUL padding may reach a receiver.
#include "terminal/session.h"
#include "terminal/zmodem_session.h"
#include "tests/support/telnetd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/terminal/session_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>

using korvel::terminal::ShellTerminalSession;
using qmtest::Outcomes;
using qmtest::random_text;

TEST(ZmodemTelnetPeer, BinaryFilesBothWaysArriveExactly) {
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error;
  qmtest::TempHome home;
  const std::string remote = home.file("remote");
  const std::string dl = home.file("dl");
  ASSERT_EQ(::mkdir(remote.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dl.c_str(), 0700), 0);
  // Random bytes hold every value, CR, NUL, IAC (255) and the ZMODEM
  // specials among them; the CR runs make sure CR NUL and CR LF both occur.
  std::string crs = random_text(3000, 4);
  for (size_t i = 0; i + 1 < crs.size(); i += 7) crs[i] = '\r';
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty.bin", ""},
      {"crs.bin", crs},
      {"few.bin", random_text(5000, 5)},
      {"big.bin", random_text(3u << 20, 6)}};
  for (const auto& file : files) qmtest::write_file(remote + "/" + file.first, file.second);

  // The outcomes outlive the session, which may still report to the last one
  // when it ends.
  Outcomes got;
  std::deque<Outcomes> sent;
  ShellTerminalSession s(24, 80);
  s.set_zmodem_download(dl, got.callback());
  std::string err;
  ASSERT_TRUE(s.connect_telnet(server.host, server.port, "", err)) << err;
  ASSERT_TRUE(qmtest::wait_screen(s, "login:")) << qmtest::screen_text(s);
  ASSERT_TRUE(s.send_input("zed\r"));
  ASSERT_TRUE(qmtest::wait_screen(s, "welcome zed")) << qmtest::screen_text(s);
  ASSERT_TRUE(s.send_input("cd " + remote + " && echo in-$((1+1))\r"));
  ASSERT_TRUE(qmtest::wait_screen(s, "in-2")) << qmtest::screen_text(s);

  ASSERT_TRUE(s.send_input("sz empty.bin crs.bin few.bin big.bin; echo rc-$?\r"));
  ASSERT_TRUE(qmtest::wait_screen(s, "rc-0", 120000)) << qmtest::screen_text(s);
  ASSERT_TRUE(got.wait_for(files.size(), 60000)) << qmtest::screen_text(s);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(got.items[i].second) << files[i].first;
    EXPECT_TRUE(qmtest::read_file(dl + "/" + files[i].first) == files[i].second) << files[i].first;
  }

  // Uploads: the same kinds of content, each to a remote rz. After each one
  // the terminal is usable again: typed Enter still works. rz may still own
  // the terminal for a moment after the transfer ended and throw away a line
  // typed then (the next upload's "rz" too): type it again until the shell
  // answers.
  int round = 0;
  const auto answered = [&] {
    const std::string n = std::to_string(round);
    return s.send_input("echo up-" + n + "-$((3*3))\r") &&
           qmtest::wait_screen(s, "up-" + n + "-9", 2000);
  };
  for (const auto& file : files) {
    const std::string up = home.file("up-" + file.first);
    qmtest::write_file(up, file.second);
    Outcomes& outcome = sent.emplace_back();
    ASSERT_TRUE(s.zmodem_upload(up, outcome.callback(), err)) << err;
    ASSERT_TRUE(outcome.wait_for(1, 120000)) << qmtest::screen_text(s);
    EXPECT_TRUE(outcome.items[0].second) << file.first << "\n" << qmtest::screen_text(s);
    EXPECT_TRUE(qmtest::read_file(remote + "/up-" + file.first) == file.second) << file.first;
    ++round;
    ASSERT_TRUE(qmtest::wait_until(answered, std::chrono::seconds(60))) << qmtest::screen_text(s);
  }
  const std::string cancelled = korvel::terminal::zmodem_cancelled_notice(false);
  const std::string text = qmtest::screen_text(s);
  EXPECT_EQ(text.find(cancelled.substr(2, cancelled.size() - 4)), std::string::npos) << text;
  s.disconnect();
}
