// ZMODEM over a real SSH shell: sz and rz run on the OpenSSH fixture's side.
#include "terminal/session.h"
#include "terminal/zmodem_session.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/terminal/session_test_util.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

using korvel::terminal::ShellTerminalSession;
using qmtest::Outcomes;
using qmtest::random_text;

namespace {

// A folder in the fixture user's home, owned by that user, removed after.
struct RemoteDir {
  explicit RemoteDir(const qmtest::SshdFixture& f)
      : path(f.user_home + "/zmodem-" + std::to_string(::getpid())) {
    std::filesystem::remove_all(path);
    ::mkdir(path.c_str(), 0755);
    if (const passwd* pw = ::getpwnam(f.user.c_str()))
      ::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
  }
  ~RemoteDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Logs `s` in to the fixture with its password and waits for the shell in `dir`.
void connect_in(ShellTerminalSession& s, const qmtest::SshdFixture& f, const std::string& dir) {
  korvel::core::SshConfig config = qmtest::fixture_config(f);
  config.password = f.password;
  std::string err;
  ASSERT_TRUE(s.connect_ssh(config, err)) << err;
  ASSERT_TRUE(s.send_input("cd " + dir + " && echo in-$((1+1))\r"));
  ASSERT_TRUE(qmtest::wait_screen(s, "in-2")) << qmtest::screen_text(s);
}

}  // namespace

TEST(ZmodemSshPeer, SzAndRzOverSsh) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error;
  qmtest::TempHome home;
  RemoteDir remote(f);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty.bin", ""},
      {"small.txt", random_text(2500, 1)},
      {"big.bin", random_text(8u << 20, 2)}};
  for (const auto& file : files) {
    qmtest::write_file(remote.path + "/" + file.first, file.second);
    ::chmod((remote.path + "/" + file.first).c_str(), 0644);
  }
  const std::string dl = home.file("dl");
  ASSERT_EQ(::mkdir(dl.c_str(), 0700), 0);

  ShellTerminalSession s(24, 80);
  Outcomes got;
  s.set_zmodem_download(dl, got.callback());
  ASSERT_NO_FATAL_FAILURE(connect_in(s, f, remote.path));
  std::string err;

  ASSERT_TRUE(s.send_input("sz empty.bin small.txt big.bin; echo rc-$?\r"));
  ASSERT_TRUE(qmtest::wait_screen(s, "rc-0", 60000)) << qmtest::screen_text(s);
  ASSERT_TRUE(got.wait_for(3, 60000));
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(got.items[i].second);
    EXPECT_TRUE(qmtest::read_file(dl + "/" + files[i].first) == files[i].second) << files[i].first;
  }

  const std::string up = home.file("up.bin");
  const std::string data = random_text(8u << 20, 3);
  qmtest::write_file(up, data);
  Outcomes sent;
  ASSERT_TRUE(s.zmodem_upload(up, sent.callback(), err)) << err;
  ASSERT_TRUE(sent.wait_for(1, 60000)) << qmtest::screen_text(s);
  EXPECT_TRUE(sent.items[0].second);
  // rz may still own the terminal for a moment after the transfer ended and
  // throw away a line typed then: type it again until the shell answers.
  const auto answered = [&] {
    return s.send_input("echo up-$((3*3))\r") && qmtest::wait_screen(s, "up-9", 2000);
  };
  ASSERT_TRUE(qmtest::wait_until(answered, std::chrono::seconds(60))) << qmtest::screen_text(s);
  EXPECT_TRUE(qmtest::read_file(remote.path + "/up.bin") == data);

  const std::string text = qmtest::screen_text(s);
  EXPECT_NE(text.find("[ZMODEM 接收完成]"), std::string::npos) << text;
  EXPECT_NE(text.find("[ZMODEM 上传完成]"), std::string::npos) << text;
  const std::string cancelled = korvel::terminal::zmodem_cancelled_notice(false);
  EXPECT_EQ(text.find(cancelled.substr(2, cancelled.size() - 4)), std::string::npos) << text;
  s.disconnect();
}

// A GBK host's transfers are binary and pass no text conversion either way;
// its notices and the text around them show as they should.
TEST(ZmodemSshPeer, GbkHostTransfersPassUnconverted) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error;
  qmtest::TempHome home;
  RemoteDir remote(f);
  const std::string down = random_text(300000, 11);
  qmtest::write_file(remote.path + "/down.bin", down);
  ::chmod((remote.path + "/down.bin").c_str(), 0644);
  const std::string dl = home.file("dl");
  ASSERT_EQ(::mkdir(dl.c_str(), 0700), 0);

  ShellTerminalSession s(24, 80);
  s.set_encoding("GBK");
  Outcomes got;
  s.set_zmodem_download(dl, got.callback());
  ASSERT_NO_FATAL_FAILURE(connect_in(s, f, remote.path));
  ASSERT_TRUE(s.send_input("printf '\\326\\320:'; sz down.bin; printf '\\316\\304-%s\\n' $?\r"));
  ASSERT_TRUE(got.wait_for(1, 60000)) << qmtest::screen_text(s);
  EXPECT_TRUE(got.items[0].second);
  EXPECT_TRUE(qmtest::read_file(dl + "/down.bin") == down);
  ASSERT_TRUE(qmtest::wait_screen(s, "文-0", 60000)) << qmtest::screen_text(s);

  const std::string up = home.file("up.bin");
  const std::string data = random_text(300000, 12);
  qmtest::write_file(up, data);
  Outcomes sent;
  std::string err;
  ASSERT_TRUE(s.zmodem_upload(up, sent.callback(), err)) << err;
  ASSERT_TRUE(sent.wait_for(1, 60000)) << qmtest::screen_text(s);
  EXPECT_TRUE(sent.items[0].second);
  const auto answered = [&] {
    return s.send_input("echo 上传-$((3*3))\r") && qmtest::wait_screen(s, "上传-9", 2000);
  };
  ASSERT_TRUE(qmtest::wait_until(answered, std::chrono::seconds(60))) << qmtest::screen_text(s);
  EXPECT_TRUE(qmtest::read_file(remote.path + "/up.bin") == data);

  const std::string text = qmtest::screen_text(s);
  EXPECT_NE(text.find("中:"), std::string::npos) << text;
  EXPECT_NE(text.find("[ZMODEM 接收完成]"), std::string::npos) << text;
  EXPECT_NE(text.find("[ZMODEM 上传完成]"), std::string::npos) << text;
  s.disconnect();
}

// Uploads started one right after the other, as a person picking the next
// file at once: each arrives whole, even when the rz of the one before still
// owns the terminal and throws the typed "rz" of the next one away.
TEST(ZmodemSshPeer, UploadsOneRightAfterAnotherEachArrive) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error;
  qmtest::TempHome home;
  RemoteDir remote(f);
  std::deque<Outcomes> sent;  // outlives the session, which may still report
  ShellTerminalSession s(24, 80);
  ASSERT_NO_FATAL_FAILURE(connect_in(s, f, remote.path));
  std::string err;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "next-" + std::to_string(i) + ".bin";
    const std::string data = random_text(3000 + static_cast<size_t>(i) * 7919, 40 + i);
    qmtest::write_file(home.file(name), data);
    Outcomes& outcome = sent.emplace_back();
    ASSERT_TRUE(s.zmodem_upload(home.file(name), outcome.callback(), err)) << err;
    ASSERT_TRUE(outcome.wait_for(1, 60000)) << name << "\n" << qmtest::screen_text(s);
    EXPECT_TRUE(outcome.items[0].second) << name << "\n" << qmtest::screen_text(s);
    EXPECT_TRUE(qmtest::read_file(remote.path + "/" + name) == data) << name;
  }
  s.disconnect();
}

// A remote sz that dies mid-transfer says nothing more, and an SSH channel
// then stays quiet: the download is still given up once the peer has been
// silent for long (on the session's clock), instead of swallowing the
// terminal's output for good, and the shell answers again.
TEST(ZmodemSshPeer, DownloadWhoseSenderDiesEnds) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error;
  qmtest::TempHome home;
  RemoteDir remote(f);
  qmtest::write_file(remote.path + "/big.bin", random_text(64u << 20, 5));
  ::chmod((remote.path + "/big.bin").c_str(), 0644);
  const std::string dl = home.file("dl");
  ASSERT_EQ(::mkdir(dl.c_str(), 0700), 0);

  Outcomes got;
  std::mutex clock_mu;
  auto now = std::chrono::steady_clock::now();
  ShellTerminalSession s(24, 80);
  s.set_zmodem_clock([&] {
    std::lock_guard<std::mutex> lock(clock_mu);
    return now;
  });
  s.set_zmodem_download(dl, got.callback());
  ASSERT_NO_FATAL_FAILURE(connect_in(s, f, remote.path));
  // sz is killed once the transfer runs; nothing tells the receiver.
  // (A background job of sh reads /dev/null unless given the terminal.)
  ASSERT_TRUE(
      s.send_input("sh -c 'exec 3<&0; sz -q big.bin <&3 & p=$!; sleep 0.5; kill -9 $p; wait'\r"));
  ASSERT_TRUE(qmtest::wait_until([&] { return s.zmodem_busy(); }, std::chrono::seconds(20)))
      << qmtest::screen_text(s);
  // The clock runs on in long steps: while sz lived each step saw progress;
  // once it has gone, the next one finds the peer silent for too long.
  const auto given_up = [&] {
    {
      std::lock_guard<std::mutex> lock(clock_mu);
      now += std::chrono::seconds(30);
    }
    return qmtest::wait_until([&] { return !s.zmodem_busy(); }, std::chrono::milliseconds(500));
  };
  EXPECT_TRUE(qmtest::wait_until(given_up, std::chrono::seconds(60))) << qmtest::screen_text(s);
  EXPECT_TRUE(qmtest::wait_screen(s, "[ZMODEM 传输已取消]", 20000)) << qmtest::screen_text(s);
  const auto answered = [&] {
    if (!s.send_input("\x03")) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return s.send_input("echo after-$((2+3))\r") && qmtest::wait_screen(s, "after-5", 2000);
  };
  EXPECT_TRUE(qmtest::wait_until(answered, std::chrono::seconds(60))) << qmtest::screen_text(s);
  EXPECT_TRUE(std::filesystem::is_empty(dl));
  s.disconnect();
}

// Ctrl-X typed five times, one key at a time, while a transfer runs over
// SSH, in either direction (an upload also right as it starts, before rz
// answers): the transfer ends cancelled, nothing of an uploaded file reaches
// the remote shell (its lines would run there), and the shell answers the
// next line without another key.
TEST(ZmodemSshPeer, TypedCancelEndsTransfersAndTheShellAnswers) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error;
  qmtest::TempHome home;
  RemoteDir remote(f);
  qmtest::write_file(remote.path + "/big.bin", random_text(64u << 20, 6));
  ::chmod((remote.path + "/big.bin").c_str(), 0644);
  std::string lines;
  while (lines.size() < (32u << 20)) lines += "echo LEAKED-$((40+2))\n";
  qmtest::write_file(home.file("script.txt"), lines);
  const std::string dl = home.file("dl");
  ASSERT_EQ(::mkdir(dl.c_str(), 0700), 0);

  ShellTerminalSession s(24, 80);
  Outcomes got;
  s.set_zmodem_download(dl, got.callback());
  ASSERT_NO_FATAL_FAILURE(connect_in(s, f, remote.path));
  const auto has_data = [](const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename() != "big.bin" && e.file_size() > 0) return true;
    return false;
  };
  const struct {
    const char* name;
    bool upload, at_once;
  } cases[] = {{"download", false, false}, {"upload", true, false}, {"upload at once", true, true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcomes sent;
    std::string err;
    if (c.upload) {
      ASSERT_TRUE(s.zmodem_upload(home.file("script.txt"), sent.callback(), err)) << err;
    } else {
      ASSERT_TRUE(s.send_input("sz big.bin\r"));
    }
    const std::string into = c.upload ? remote.path : dl;
    if (!c.at_once) {
      ASSERT_TRUE(qmtest::wait_until([&] { return has_data(into); }, std::chrono::seconds(30)))
          << qmtest::screen_text(s);
    }
    ASSERT_TRUE(qmtest::cancel_transfer_until_shell_answers(
        s, korvel::terminal::zmodem_cancelled_notice(c.upload), ++round, "\r"))
        << qmtest::screen_text(s);
  }
  const std::string text = qmtest::screen_text(s);
  EXPECT_EQ(text.find("LEAKED"), std::string::npos) << text;
  EXPECT_EQ(text.find("not found"), std::string::npos) << text;
  EXPECT_EQ(got.size(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dl));
  s.disconnect();
}

// A person's keys come one at a time, some time apart, while the upload goes
// on between them (a stray key, then the five Ctrl-X of a cancel): none of the
// file may reach the shell once rz has stopped.
TEST(ZmodemSshPeer, CtrlXTypedKeyByKeyDuringAnUploadRunsNothingOfTheFile) {
  auto& f = qmtest::SshdFixture::shared();
  ASSERT_TRUE(f.ok) << f.error;
  qmtest::TempHome home;
  RemoteDir remote(f);
  std::string lines;
  while (lines.size() < (64u << 20)) lines += "echo LEAKED-$((40+2))\n";
  qmtest::write_file(home.file("script.txt"), lines);

  ShellTerminalSession s(24, 80);
  ASSERT_NO_FATAL_FAILURE(connect_in(s, f, remote.path));
  Outcomes sent;
  std::string err;
  ASSERT_TRUE(s.zmodem_upload(home.file("script.txt"), sent.callback(), err)) << err;
  const std::string arriving = remote.path + "/script.txt";
  ASSERT_TRUE(qmtest::wait_until(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(arriving, ec) > (4u << 20) && !ec;
      },
      std::chrono::seconds(30)))
      << qmtest::screen_text(s);
  // A stray key first, then the cancel, each key on its own.
  for (const char* key : {"q", "\x18", "\x18", "\x18", "\x18", "\x18"}) {
    ASSERT_TRUE(s.send_input(key));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  const std::string notice = korvel::terminal::zmodem_cancelled_notice(true);
  ASSERT_TRUE(qmtest::wait_screen(s, notice.substr(2, notice.size() - 4), 60000))
      << qmtest::screen_text(s);
  const auto answered = [&] {
    return s.send_input("echo after-$((6*7))\r") && qmtest::wait_screen(s, "after-42", 2000);
  };
  ASSERT_TRUE(qmtest::wait_until(answered, std::chrono::seconds(60))) << qmtest::screen_text(s);
  const std::string text = qmtest::screen_text(s);
  EXPECT_EQ(text.find("LEAKED-42"), std::string::npos) << text;
  EXPECT_TRUE(s.is_connected());
  s.disconnect();
}
