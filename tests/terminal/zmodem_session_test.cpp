// ZMODEM inside a terminal session: lrzsz's sz and rz run in a local shell;
// scripted streams over a socat serial pair cover the detector's edge cases.
#include "terminal/zmodem_session.h"
#include "terminal/session.h"
#include "terminal/zmodem.h"
#include "tests/support/stopped_process.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/terminal/fake_transport.h"
#include "tests/terminal/session_test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <csignal>
#include <deque>

extern char** environ;

using korvel::terminal::ShellTerminalSession;
using qmtest::Outcomes;
using qmtest::random_text;

namespace {

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class ZmodemShell : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("SHELL");
    had_shell_ = old != nullptr;
    if (old) old_shell_ = old;
    ::setenv("SHELL", "/bin/sh", 1);
    src_ = home_.file("src");
    dl_ = home_.file("dl");
    ASSERT_EQ(::mkdir(src_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dl_.c_str(), 0700), 0);
  }
  void TearDown() override {
    if (had_shell_) ::setenv("SHELL", old_shell_.c_str(), 1);
    else ::unsetenv("SHELL");
  }
  // Runs a command and waits (bounded) for its marker output.
  bool run(ShellTerminalSession& s, const std::string& cmd, const std::string& marker,
           int timeout_ms = 60000) {
    return s.send_input(cmd + "\n") && qmtest::wait_screen(s, marker, timeout_ms);
  }

  qmtest::TempHome home_;
  std::string src_, dl_;
  bool had_shell_ = false;
  std::string old_shell_;
};

}  // namespace

TEST_F(ZmodemShell, SzDownloadsArriveWholeAndPromptFollows) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty.bin", ""},
      {"small.txt", random_text(2500, 1)},
      {"big.bin", random_text(8u << 20, 2)}};
  for (const auto& f : files) qmtest::write_file(src_ + "/" + f.first, f.second);
  ShellTerminalSession s(24, 80);
  Outcomes got;
  s.set_zmodem_download(dl_, got.callback());
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  ASSERT_TRUE(run(s, "cd " + src_ + " && echo in-$((1+1))", "in-2"));
  ASSERT_TRUE(run(s, "sz empty.bin small.txt big.bin; echo rc-$?", "rc-0"))
      << qmtest::screen_text(s);
  ASSERT_TRUE(got.wait_for(3));
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(got.items[i].first, dl_ + "/" + files[i].first);
    EXPECT_TRUE(got.items[i].second);
    EXPECT_TRUE(qmtest::read_file(dl_ + "/" + files[i].first) == files[i].second) << files[i].first;
  }
  EXPECT_EQ(list_dir(dl_), (std::vector<std::string>{"big.bin", "empty.bin", "small.txt"}));
  const std::string text = qmtest::screen_text(s);
  EXPECT_EQ(count_of(text, "[ZMODEM 接收完成]"), 1u) << text;
  EXPECT_EQ(text.find("OO"), std::string::npos) << text;
  EXPECT_FALSE(s.zmodem_busy());
}

// The window may end the session from a ZMODEM callback, which runs on the
// transport's reader: that neither joins the reader from itself nor waits for
// the session mutex the reader holds.
TEST_F(ZmodemShell, DisconnectFromDownloadCallback) {
  qmtest::write_file(src_ + "/a.bin", random_text(3000, 8));
  qmtest::write_file(src_ + "/b.bin", random_text(3000, 9));
  ShellTerminalSession s(24, 80);
  Outcomes got;
  auto record = got.callback();
  s.set_zmodem_download(dl_, [&](const std::string& path, bool ok) {
    record(path, ok);
    s.disconnect();
    EXPECT_FALSE(s.is_connected());
  });
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  ASSERT_TRUE(run(s, "cd " + src_ + " && echo in-$((1+1))", "in-2"));
  ASSERT_TRUE(s.send_input("sz a.bin b.bin\n"));
  ASSERT_TRUE(got.wait_for(1));
  qmtest::wait_until([&] { return !s.zmodem_busy(); }, std::chrono::seconds(5));
  EXPECT_FALSE(s.zmodem_busy());
  EXPECT_FALSE(s.is_connected());
  EXPECT_FALSE(s.send_input("x"));
  EXPECT_TRUE(qmtest::read_file(dl_ + "/a.bin") == qmtest::read_file(src_ + "/a.bin"));
  // The session can be started again afterwards.
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  ASSERT_TRUE(run(s, "echo again-$((2+2))", "again-4"));
  s.disconnect();
}

TEST_F(ZmodemShell, SenderPathIsCutAndExistingFileKept) {
  ASSERT_EQ(::mkdir((src_ + "/a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((src_ + "/a/b").c_str(), 0700), 0);
  qmtest::write_file(src_ + "/x", "new content");
  qmtest::write_file(dl_ + "/x", "old content");
  ShellTerminalSession s(24, 80);
  Outcomes got;
  s.set_zmodem_download(dl_ + "/", got.callback());
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  ASSERT_TRUE(run(s, "cd " + src_ + "/a/b && sz -f ../../x; echo rc-$?", "rc-0"))
      << qmtest::screen_text(s);
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.items[0].first, dl_ + "/x (1)");
  EXPECT_TRUE(got.items[0].second);
  EXPECT_EQ(qmtest::read_file(dl_ + "/x"), "old content");
  EXPECT_EQ(qmtest::read_file(dl_ + "/x (1)"), "new content");
  EXPECT_EQ(list_dir(dl_), (std::vector<std::string>{"x", "x (1)"}));
  EXPECT_EQ(list_dir(src_), (std::vector<std::string>{"a", "x"}));
}

TEST(ZmodemNames, LocalNamesAndRefusedNames) {
  struct Case {
    std::string sent, saved;  // saved empty: refused
  } cases[] = {
      {"a.txt", "a.txt"},
      {"../../y.txt", "y.txt"},
      {"a\\b\\w.txt", "w.txt"},
      {".profile", "profile"},
      {"dir/.bashrc", "bashrc"},
      {"...x", "x"},
      {"..", "zmodem-download"},
      {".", "zmodem-download"},
      {"dir/", "zmodem-download"},
      {"", "zmodem-download"},
      {"报告 v2.pdf", "报告 v2.pdf"},
      {"na\xC3\xAFve", "na\xC3\xAFve"},
      {"odd\xFF.bin", "odd\xFF.bin"},  // not UTF-8, but shows as what it is
      {"invoice\xE2\x80\xAE"
       "fdp.sh",
       ""},  // RIGHT-TO-LEFT OVERRIDE
      {"\xE2\x81\xA6"
       "iso\xE2\x81\xA9",
       ""},  // isolates
      {"mark\xE2\x80\x8F.txt", ""},  // RIGHT-TO-LEFT MARK
      {"arabic\xD8\x9C.txt", ""},  // ARABIC LETTER MARK
      {"esc\x1b[2Jname", ""},
      {"line\nbreak", ""},
      {"tab\tname", ""},
      {"del\x7f", ""},
      {"c1\xC2\x9B"
       "31m",
       ""},
      {"dir\x01/ok.txt", ""},
      {"overlong\xC0\x9B", ""},
  };
  for (const Case& c : cases) {
    std::string name = "unchanged", why;
    const bool ok = korvel::terminal::zmodem_local_name(c.sent, name, why);
    EXPECT_EQ(ok, !c.saved.empty()) << c.sent;
    if (ok) {
      EXPECT_EQ(name, c.saved) << c.sent;
      EXPECT_TRUE(why.empty()) << c.sent;
    } else {
      EXPECT_NE(why.find("control or text-direction"), std::string::npos) << why;
      // The reason shows the name with nothing in it that acts or reorders.
      std::string visible_ok;
      EXPECT_TRUE(korvel::terminal::zmodem_local_name(korvel::terminal::zmodem_visible_name(c.sent),
                                                      visible_ok, why))
          << c.sent;
    }
  }
  EXPECT_EQ(korvel::terminal::zmodem_visible_name("invoice\xE2\x80\xAE"
                                                  "fdp.sh\x1b"),
            "invoice<U+202E>fdp.sh\\x1B");
}

// Real sz: a name that shows as something else is refused before its data
// comes, and the transfer ends cancelled with the reason; a dot file is
// saved visible.
TEST_F(ZmodemShell, DeceivingNamesRefusedAndDotFilesSavedVisible) {
  qmtest::write_file(src_ + "/.profile", "dot file");
  qmtest::write_file(src_ +
                         "/invoice.pdf\xE2\x80\xAE"
                         "fdp.sh",
                     "#!/bin/sh\n");
  qmtest::write_file(src_ + "/esc\x1b[2Jname", "escape");
  ShellTerminalSession s(24, 200);
  Outcomes got;
  s.set_zmodem_download(dl_, got.callback());
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  ASSERT_TRUE(run(s, "cd " + src_ + " && echo in-$((1+1))", "in-2"));
  ASSERT_TRUE(run(s, "sz .profile; echo rc-$?", "rc-0")) << qmtest::screen_text(s);
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.items[0].first, dl_ + "/profile");
  EXPECT_TRUE(got.items[0].second);
  EXPECT_EQ(qmtest::read_file(dl_ + "/profile"), "dot file");

  const struct {
    std::string glob, shown;
  } refused[] = {{"invoice*", "invoice.pdf<U+202E>fdp.sh"}, {"esc*", "esc\\x1B[2Jname"}};
  int round = 0;
  for (const auto& r : refused) {
    ++round;
    // Ctrl+U first: a line left over from the cancel string would spoil the command.
    const std::string marker = "done-" + std::to_string(round * 11);
    ASSERT_TRUE(
        run(s, "\x15sz " + r.glob + "; echo done-$((" + std::to_string(round) + "*11))", marker))
        << qmtest::screen_text(s);
    ASSERT_TRUE(got.wait_for(1 + static_cast<size_t>(round)));
    EXPECT_EQ(got.items[round].first, dl_ + "/" + r.shown);
    EXPECT_FALSE(got.items[round].second);
    const std::string text = qmtest::screen_text(s);
    EXPECT_NE(text.find("refused the file name \"" + r.shown + "\""), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "[ZMODEM 传输已取消]"), static_cast<size_t>(round)) << text;
  }
  EXPECT_EQ(list_dir(dl_), (std::vector<std::string>{"profile"}));
  EXPECT_EQ(count_of(qmtest::screen_text(s), "[ZMODEM 接收完成]"), 1u);
  EXPECT_FALSE(s.zmodem_busy());
}

// A download folder that is not there yet is made (0700, parents too); one
// that cannot be made refuses the transfer with the reason, and nothing reads
// as received.
TEST_F(ZmodemShell, MissingDownloadFolderIsMadeOrTheTransferRefused) {
  const std::string data = random_text(70000, 4);
  qmtest::write_file(src_ + "/f.bin", data);
  const std::string made = home_.file("new/Downloads");
  ShellTerminalSession s(24, 200);
  Outcomes got;
  s.set_zmodem_download(made, got.callback());
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  ASSERT_TRUE(run(s, "cd " + src_ + " && echo in-$((1+1))", "in-2"));
  ASSERT_TRUE(run(s, "sz f.bin; echo rc-$?", "rc-0")) << qmtest::screen_text(s);
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.items[0].first, made + "/f.bin");
  EXPECT_TRUE(got.items[0].second);
  EXPECT_TRUE(qmtest::read_file(made + "/f.bin") == data);
  EXPECT_EQ(qmtest::file_mode(home_.file("new")), 0700);
  EXPECT_EQ(qmtest::file_mode(made), 0700);

  // Under a regular file no folder can be made.
  qmtest::write_file(home_.file("blocker"), "a file");
  const std::string blocked = home_.file("blocker/Downloads");
  s.set_zmodem_download(blocked, got.callback());
  ASSERT_TRUE(run(s, "sz f.bin; echo done-$((5*7))", "done-35")) << qmtest::screen_text(s);
  ASSERT_TRUE(got.wait_for(2));
  EXPECT_EQ(got.items[1].first, blocked + "/f.bin");
  EXPECT_FALSE(got.items[1].second);
  const std::string text = qmtest::screen_text(s);
  EXPECT_NE(text.find("cannot create the download folder " + blocked + ": Not a directory"),
            std::string::npos)
      << text;
  EXPECT_EQ(count_of(text, "[ZMODEM 传输已取消]"), 1u) << text;
  EXPECT_EQ(count_of(text, "[ZMODEM 接收完成]"), 1u) << text;
  EXPECT_EQ(qmtest::file_mode(blocked), -1);
  EXPECT_FALSE(s.zmodem_busy());
}

TEST_F(ZmodemShell, CtrlXCancelLeavesNoFile) {
  qmtest::write_file(src_ + "/big.bin", random_text(32u << 20, 3));
  ShellTerminalSession s(24, 80);
  Outcomes got;
  s.set_zmodem_download(dl_, got.callback());
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  ASSERT_TRUE(run(s, "cd " + src_ + " && echo in-$((1+1))", "in-2"));
  ASSERT_TRUE(s.send_input("sz big.bin\n"));
  qmtest::wait_until([&] { return s.zmodem_busy(); }, std::chrono::seconds(6));
  ASSERT_TRUE(s.zmodem_busy());
  // Ctrl-X typed again and again, as a user does (about every 100 ms), until
  // sz stops; a sender that then exits without a word is given up after a
  // quiet spell.
  bool typed = true;
  const auto sz_stopped = [&] {
    if (!s.zmodem_busy()) return true;
    typed = s.send_input(std::string(5, '\x18'));
    return !typed ||
           qmtest::wait_until([&] { return !s.zmodem_busy(); }, std::chrono::milliseconds(100));
  };
  qmtest::wait_until(sz_stopped, std::chrono::seconds(60));
  ASSERT_TRUE(typed);
  ASSERT_TRUE(qmtest::wait_screen(s, "[ZMODEM 传输已取消]", 60000)) << qmtest::screen_text(s);
  // The shell works again once the line typed so far (the Ctrl-X presses and
  // the cancel sent to a sender that had gone) is interrupted.
  const auto shell_answers = [&] {
    typed = s.send_input("\x03");
    if (!typed) return true;
    // A fixed pause: the shell must have taken the interrupt before the next
    // line arrives, or it drops that line too; nothing on screen tells when.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return run(s, "echo after-$((2+3))", "after-5", 3000);
  };
  const bool alive = qmtest::wait_until(shell_answers, std::chrono::seconds(60));
  ASSERT_TRUE(typed);
  EXPECT_TRUE(alive) << qmtest::screen_text(s);
  EXPECT_EQ(got.size(), 0u);
  EXPECT_TRUE(list_dir(dl_).empty());
  EXPECT_FALSE(s.zmodem_busy());
}

// Ctrl-X typed five times, one key at a time, while a transfer runs, in
// either direction, in one shell: sz would take the first key as the start of
// an answer and wait for more; rz, once stopped, would leave what was still
// to go of the file to the shell, where each line of it runs (the file here
// is made of such lines); and an rz that starts only after keys typed at once
// would wait minutes for the file. The transfer ends cancelled and the shell
// answers the next line without another key.
TEST_F(ZmodemShell, TypedCancelEndsTheTransferAndTheShellAnswers) {
  qmtest::write_file(src_ + "/big.bin", random_text(32u << 20, 4));
  std::string lines;
  while (lines.size() < (16u << 20)) lines += "echo LEAKED-$((40+2))\n";
  qmtest::write_file(home_.file("script.txt"), lines);
  ShellTerminalSession s(24, 80);
  Outcomes got;
  s.set_zmodem_download(dl_, got.callback());
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  ASSERT_TRUE(run(s, "cd " + src_ + " && echo in-$((1+1))", "in-2"));
  const auto has_data = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
  };
  const struct {
    const char* name;
    bool upload, at_once;
  } cases[] = {{"download", false, false}, {"upload", true, false}, {"upload at once", true, true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcomes sent;
    if (c.upload) {
      ASSERT_TRUE(s.zmodem_upload(home_.file("script.txt"), sent.callback(), err)) << err;
    } else {
      ASSERT_TRUE(s.send_input("sz big.bin\n"));
    }
    const auto flowing = [&] {
      if (c.upload) return has_data(src_ + "/script.txt");
      const std::vector<std::string> part = list_dir(dl_);
      return part.size() == 1 && has_data(dl_ + "/" + part[0]);
    };
    if (!c.at_once) {
      ASSERT_TRUE(qmtest::wait_until(flowing, std::chrono::seconds(30))) << qmtest::screen_text(s);
    }
    ASSERT_TRUE(qmtest::cancel_transfer_until_shell_answers(
        s, korvel::terminal::zmodem_cancelled_notice(c.upload), ++round, "\n"))
        << qmtest::screen_text(s);
    EXPECT_FALSE(s.zmodem_busy());
    if (c.upload) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_FALSE(sent.items[0].second);
    }
  }
  const std::string text = qmtest::screen_text(s);
  EXPECT_EQ(text.find("LEAKED"), std::string::npos) << text;
  EXPECT_EQ(text.find("not found"), std::string::npos) << text;
  EXPECT_EQ(got.size(), 0u);
  EXPECT_TRUE(list_dir(dl_).empty());
}

TEST_F(ZmodemShell, RzReceivesUploads) {
  ShellTerminalSession s(24, 80);
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  const std::string in = home_.file("in");
  ASSERT_EQ(::mkdir(in.c_str(), 0700), 0);
  ASSERT_TRUE(run(s, "cd " + in + " && echo in-$((1+1))", "in-2"));
  int round = 0;
  for (size_t size : {size_t{0}, size_t{2500}, size_t{8u << 20}}) {
    const std::string name = "up" + std::to_string(size) + ".bin";
    const std::string data = random_text(size, 10 + static_cast<unsigned>(size));
    qmtest::write_file(src_ + "/" + name, data);
    Outcomes done;
    ASSERT_TRUE(s.zmodem_upload(src_ + "/" + name, done.callback(), err)) << err;
    ASSERT_TRUE(done.wait_for(1)) << qmtest::screen_text(s);
    EXPECT_EQ(done.items[0].first, src_ + "/" + name);
    EXPECT_TRUE(done.items[0].second) << qmtest::screen_text(s);
    const std::string marker = "up-" + std::to_string(++round) + "-ok";
    // rz may still own the terminal for a moment after the transfer ended and
    // throw away a line typed then: type it again until the shell answers.
    const auto answered = [&] {
      return run(s, "echo up-$((" + std::to_string(round) + "))-ok", marker, 2000);
    };
    ASSERT_TRUE(qmtest::wait_until(answered, std::chrono::seconds(60))) << qmtest::screen_text(s);
    EXPECT_TRUE(qmtest::read_file(in + "/" + name) == data) << name;
  }
  EXPECT_EQ(count_of(qmtest::screen_text(s), "[ZMODEM 上传完成]"), 3u);
}

TEST_F(ZmodemShell, UploadRefusalsAndTransferEndsWithTransport) {
  ShellTerminalSession s(24, 80);
  std::string err;
  EXPECT_FALSE(s.zmodem_upload(src_ + "/none", nullptr, err));
  EXPECT_EQ(err, "未连接");
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  EXPECT_FALSE(s.zmodem_upload(src_ + "/none", nullptr, err));
  EXPECT_EQ(err, "无法打开文件：" + src_ + "/none");
  const std::string huge = src_ + "/huge.bin";
  const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(::ftruncate(fd, 268435457), 0);  // sparse: takes no disk space
  ::close(fd);
  EXPECT_FALSE(s.zmodem_upload(huge, nullptr, err));
  EXPECT_EQ(err, "文件过大（上限 256 MB）");
  // A folder is no file to send, whatever its size.
  EXPECT_FALSE(s.zmodem_upload(src_, nullptr, err));
  EXPECT_EQ(err, "文件夹无法通过 ZMODEM 发送：" + src_);

  // Nothing answers the first upload (the shell is busy with cat), so it
  // runs until the transport goes away.
  qmtest::write_file(src_ + "/a.txt", "abc");
  const std::string log = home_.file("session.log");
  ASSERT_TRUE(s.set_session_log(log));
  ASSERT_TRUE(run(s, "echo ca-$((4+4)); cat >/dev/null", "ca-8"));
  Outcomes first;
  ASSERT_TRUE(s.zmodem_upload(src_ + "/a.txt", first.callback(), err)) << err;
  EXPECT_TRUE(s.zmodem_busy());
  EXPECT_FALSE(s.zmodem_upload(src_ + "/a.txt", nullptr, err));
  EXPECT_EQ(err, "已有 ZMODEM 传输在进行");
  s.disconnect();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first.items[0].second);
  EXPECT_FALSE(s.zmodem_busy());
  EXPECT_NE(qmtest::screen_text(s).find("[ZMODEM 上传已取消]"), std::string::npos);
  // The notice goes into the session log like every other one.
  ASSERT_TRUE(s.set_session_log(""));
  EXPECT_NE(qmtest::read_file(log).find("\n[ZMODEM 上传已取消]\n"), std::string::npos)
      << qmtest::read_file(log);
}

// ---------------------------------------------------------------- scripted

namespace {

// A socat pty pair; the test writes the remote side's bytes to `device`.
class ScriptedLine {
 public:
  explicit ScriptedLine(const std::string& dir) : port(dir + "/port") {
    const std::string dev = dir + "/device";
    const std::string a = "pty,raw,echo=0,link=" + port;
    const std::string b = "pty,raw,echo=0,link=" + dev;
    const char* argv[] = {"socat", a.c_str(), b.c_str(), nullptr};
    if (posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    const auto opened = [&] {
      struct stat st {};
      if (::lstat(port.c_str(), &st) == 0 && ::lstat(dev.c_str(), &st) == 0)
        fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      return fd >= 0;
    };
    qmtest::wait_until(opened, std::chrono::seconds(5));
    if (fd >= 0) {
      termios t{};
      ::tcgetattr(fd, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(fd, TCSANOW, &t);
    }
  }
  ~ScriptedLine() {
    if (fd >= 0) ::close(fd);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Writes, then pauses so that the next write arrives in a read of its own.
  void send(const std::string& bytes, bool pause = true) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::string port;
  int fd = -1;

 private:
  pid_t pid_ = -1;
};

std::string hex_header(uint8_t type) {
  std::vector<uint8_t> out;
  korvel::terminal::zmodem_write_header(korvel::terminal::zm::ZHEX, type, 0, out);
  return std::string(out.begin(), out.end());
}

}  // namespace

TEST(ZmodemScripted, DetectorEdgeCases) {
  qmtest::TempHome home;
  ScriptedLine line(home.path());
  ASSERT_GE(line.fd, 0);
  ShellTerminalSession s(24, 80);
  Outcomes got;
  std::string err;
  ASSERT_TRUE(s.open_serial(line.port, 0, err)) << err;

  // Without a download folder the start sequence is plain text.
  const std::string start = hex_header(korvel::terminal::zm::ZRQINIT);
  line.send("one " + start);
  EXPECT_TRUE(qmtest::wait_screen(s, "one **B00000000000000")) << qmtest::screen_text(s);
  EXPECT_FALSE(s.zmodem_busy());

  // A start split after "**\x18": the held-back bytes are not shown, text
  // before the start is; the transfer ends with ZFIN, and what follows its
  // "OO" is shown.
  s.set_zmodem_download(home.path(), got.callback());
  line.send("\r\ntwo **\x18");
  EXPECT_TRUE(qmtest::wait_screen(s, "two"));
  EXPECT_EQ(qmtest::screen_text(s).find("two **"), std::string::npos);
  line.send(start.substr(3));
  EXPECT_TRUE(s.zmodem_busy());
  line.send(hex_header(korvel::terminal::zm::ZFIN));
  line.send("OO");
  line.send("three\r\n");
  EXPECT_TRUE(qmtest::wait_screen(s, "three")) << qmtest::screen_text(s);
  std::string text = qmtest::screen_text(s);
  EXPECT_NE(text.find("[ZMODEM 接收完成]"), std::string::npos) << text;
  EXPECT_EQ(text.find("OO"), std::string::npos) << text;
  EXPECT_FALSE(s.zmodem_busy());

  // Cancelled at the very first header; the prompt after the cancel string shows.
  line.send(start + hex_header(korvel::terminal::zm::ZCAN) + "four");
  EXPECT_TRUE(qmtest::wait_screen(s, "four")) << qmtest::screen_text(s);
  text = qmtest::screen_text(s);
  EXPECT_NE(text.find("[ZMODEM 传输已取消]"), std::string::npos) << text;
  line.send(start + std::string(8, '\x18') + std::string(8, '\b') + "five");
  EXPECT_TRUE(qmtest::wait_screen(s, "five")) << qmtest::screen_text(s);
  EXPECT_EQ(count_of(qmtest::screen_text(s), "[ZMODEM 传输已取消]"), 2u);
  EXPECT_EQ(got.size(), 0u);
  s.disconnect();
}

namespace {

// One data subpacket with a 32-bit CRC, as a sender writes it.
void put_subpacket(std::vector<uint8_t>& out, const std::string& bytes, uint8_t end) {
  using namespace korvel::terminal;
  for (char c : bytes) zmodem_put_escaped(static_cast<uint8_t>(c), out);
  out.push_back(zm::ZDLE);
  out.push_back(end);
  std::string covered = bytes;
  covered.push_back(static_cast<char>(end));
  const uint32_t crc =
      zmodem_crc32(reinterpret_cast<const uint8_t*>(covered.data()), covered.size());
  for (int i = 0; i < 4; ++i) zmodem_put_escaped(static_cast<uint8_t>(crc >> (8 * i)), out);
}

// One whole single-file transfer as a sender writes it, ending with "OO".
std::string scripted_transfer(const std::string& name, const std::string& data) {
  using namespace korvel::terminal;
  std::vector<uint8_t> out;
  auto sub = [&out](const std::string& bytes, uint8_t end) { put_subpacket(out, bytes, end); };
  zmodem_write_header(zm::ZHEX, zm::ZRQINIT, 0, out);
  zmodem_write_header(zm::ZBIN32, zm::ZFILE, 0, out);
  sub(name + std::string(1, '\0') + std::to_string(data.size()) + " 0 100644", zm::ZCRCW);
  zmodem_write_header(zm::ZBIN32, zm::ZDATA, 0, out);
  sub(data, zm::ZCRCE);
  zmodem_write_header(zm::ZHEX, zm::ZEOF, static_cast<uint32_t>(data.size()), out);
  zmodem_write_header(zm::ZHEX, zm::ZFIN, 0, out);
  out.push_back('O');
  out.push_back('O');
  return std::string(out.begin(), out.end());
}

// A session on a scripted serial line that saves downloads into a new folder.
struct ScriptedDownload {
  qmtest::TempHome home;
  ScriptedLine line{home.path()};
  std::string dl = home.file("dl");
  ShellTerminalSession s{24, 80};
  Outcomes got;
  std::string err;
  bool open() {
    if (line.fd < 0 || ::mkdir(dl.c_str(), 0700) != 0) return false;
    s.set_zmodem_download(dl, got.callback());
    return s.open_serial(line.port, 0, err);
  }
};

}  // namespace

TEST(ZmodemScripted, SentNamesBecomeNamesInsideTheFolder) {
  ScriptedDownload t;
  ASSERT_TRUE(t.open()) << t.err;
  auto& [home, line, dl, s, got, err] = t;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"..", "zmodem-download"}, {".", "zmodem-download (1)"}, {"dir/", "zmodem-download (2)"},
      {"a\\b\\w.txt", "w.txt"},  {"../../y.txt", "y.txt"},     {"/etc/y.txt", "y (1).txt"},
      {".hidden", "hidden"},     {".hidden", "hidden (1)"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    line.send(scripted_transfer(cases[i].first, "data" + std::to_string(i)), false);
    ASSERT_TRUE(got.wait_for(i + 1)) << cases[i].first;
    EXPECT_EQ(got.items[i].first, dl + "/" + cases[i].second);
    EXPECT_TRUE(got.items[i].second);
    EXPECT_EQ(qmtest::read_file(dl + "/" + cases[i].second), "data" + std::to_string(i));
  }
  EXPECT_EQ(list_dir(dl).size(), cases.size());
  s.disconnect();
}

// A sender that announces a tiny file and then streams far more: what arrives
// is written through to the private temporary file as it comes (memory stays
// bounded), and a transfer that never ends leaves no file behind.
TEST(ZmodemScripted, ReceivedDataIsWrittenThroughToDisk) {
  using namespace korvel::terminal;
  ScriptedDownload t;
  ASSERT_TRUE(t.open()) << t.err;
  auto& [home, line, dl, s, got, err] = t;

  std::vector<uint8_t> out;
  zmodem_write_header(zm::ZHEX, zm::ZRQINIT, 0, out);
  zmodem_write_header(zm::ZBIN32, zm::ZFILE, 0, out);
  put_subpacket(out, std::string("liar.bin") + '\0' + "10 0 100644", zm::ZCRCW);
  zmodem_write_header(zm::ZBIN32, zm::ZDATA, 0, out);
  const std::string piece = random_text(64 * 1024, 7);
  constexpr size_t kPieces = 64;  // 4 MiB, and no end of file
  for (size_t i = 0; i < kPieces; ++i) put_subpacket(out, piece, zm::ZCRCG);
  line.send(std::string(out.begin(), out.end()), false);

  // Bounded wait for the temporary file to hold (nearly) everything sent.
  std::string part;
  off_t size = 0;
  const auto nearly_all_written = [&] {
    for (const auto& name : list_dir(dl)) {
      struct stat st {};
      if (name.rfind(".zmodem-", 0) == 0 && ::stat((dl + "/" + name).c_str(), &st) == 0) {
        part = name;
        size = st.st_size;
      }
    }
    return size >= static_cast<off_t>((kPieces - 8) * piece.size());
  };
  qmtest::wait_until(nearly_all_written, std::chrono::seconds(30));
  EXPECT_FALSE(part.empty());
  EXPECT_GE(size, static_cast<off_t>((kPieces - 8) * piece.size()));
  EXPECT_TRUE(s.zmodem_busy());
  s.disconnect();
  EXPECT_FALSE(s.zmodem_busy());
  EXPECT_TRUE(list_dir(dl).empty());
  EXPECT_EQ(got.size(), 0u);
}

// A transfer ends with its transport, whatever the kind: the next connection
// of the session shows its first output instead of losing it to a receiver
// that waits for a peer that has gone, and nothing is answered to it.
TEST(ZmodemScripted, TransferEndsWhenAnyTransportCloses) {
  using korvel::terminal::TransportKind;
  const struct {
    TransportKind kind;
    const char* reason;
  } cases[] = {{TransportKind::Ssh, "read error: connection reset"},
               {TransportKind::Ssh, "remote closed connection"},
               {TransportKind::Telnet, "server closed connection"},
               {TransportKind::LocalShell, "shell exited"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    qmtest::TempHome home;
    ShellTerminalSession s(24, 80);
    Outcomes got;
    s.set_zmodem_download(home.path(), got.callback());
    auto first = std::make_shared<qmtest::FakeTransport>(c.kind);
    std::string err;
    ASSERT_TRUE(s.start_transport(first, err)) << err;
    first->emit(hex_header(korvel::terminal::zm::ZRQINIT));
    ASSERT_TRUE(s.zmodem_busy());
    first->end(c.reason);
    EXPECT_FALSE(s.zmodem_busy());
    EXPECT_NE(qmtest::screen_text(s).find("[ZMODEM 传输已取消]"), std::string::npos);
    std::string reason;
    EXPECT_TRUE(s.take_close_reason(reason));
    EXPECT_EQ(reason, c.reason);

    auto next = std::make_shared<qmtest::FakeTransport>(c.kind);
    ASSERT_TRUE(s.start_transport(next, err)) << err;
    next->emit("Welcome to the next host\r\n");
    EXPECT_NE(qmtest::screen_text(s).find("Welcome to the next host"), std::string::npos);
    EXPECT_EQ(next->typed(), "");
    EXPECT_EQ(next->transfer(), "");
  }
}

// Output ending in what could begin a transfer ("*", "**", "**" Ctrl-X) is held
// back for the next read. When the connection ends no next read comes: those
// bytes are its last output, shown and logged; the next connection's output
// starts clean, whether the peer went away or the session replaced it.
TEST(ZmodemScripted, HeldBackTailIsOutputWhenTheConnectionEnds) {
  using korvel::terminal::TransportKind;
  const struct {
    TransportKind kind;
    const char* last;
    bool peer_ends;
  } cases[] = {{TransportKind::Serial, "Password: **", true},
               {TransportKind::LocalShell, "progress [*", true},
               {TransportKind::Telnet, "rating **\x18", false},
               {TransportKind::Ssh, "Password: **", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    qmtest::TempHome home;
    ShellTerminalSession s(24, 80);
    Outcomes got;
    s.set_zmodem_download(home.path(), got.callback());
    const std::string log = home.file("line.log");
    ASSERT_TRUE(s.set_session_log(log));
    auto first = std::make_shared<qmtest::FakeTransport>(c.kind);
    std::string err;
    ASSERT_TRUE(s.start_transport(first, err)) << err;
    first->emit(c.last);
    auto next = std::make_shared<qmtest::FakeTransport>(c.kind);
    if (c.peer_ends) first->end("gone");
    ASSERT_TRUE(s.start_transport(next, err)) << err;
    const std::string last = c.last;
    const std::string shown = last.back() == '\x18' ? last.substr(0, last.size() - 1) : last;
    EXPECT_EQ(qmtest::read_file(log), shown);
    s.feed_local("\r\n[next]\r\n");  // the window's banner for the new connection
    next->emit("fresh\r\n");

    const std::string text = qmtest::screen_text(s);
    EXPECT_NE(text.find(shown + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[next]\nfresh\n"), std::string::npos) << text;
    EXPECT_EQ(qmtest::read_file(log), shown + "fresh\n");
    EXPECT_FALSE(s.zmodem_busy());
  }
}

// An upload whose typed "rz" nobody took (an rz still ending threw it away, or
// the shell was busy) types it again after a quiet while, over any transport;
// a receiver that starts then gets the file. With nobody answering at all the
// upload ends cancelled instead of waiting for good.
TEST(ZmodemScripted, UnansweredUploadTypesRzAgainThenGivesUp) {
  using korvel::terminal::TransportKind;
  using korvel::terminal::ZmodemFile;
  using korvel::terminal::ZmodemReceiver;
  using Clock = std::chrono::steady_clock;
  const size_t rz_len = 3;
  for (const bool receiver_starts : {true, false}) {
    for (const TransportKind kind : {TransportKind::Ssh, TransportKind::Telnet}) {
      SCOPED_TRACE(std::string(receiver_starts ? "rz starts late" : "nobody answers") +
                   (kind == TransportKind::Ssh ? " over SSH" : " over telnet"));
      qmtest::TempHome home;
      const std::string data = random_text(5000, 77);
      qmtest::write_file(home.file("up.bin"), data);
      Outcomes sent;  // outlives the session, which reports an unfinished upload at its end
      Clock::time_point now = Clock::now();
      ShellTerminalSession s(24, 80);
      s.set_zmodem_clock([&now] { return now; });
      auto line = std::make_shared<qmtest::FakeTransport>(kind);
      std::string err;
      ASSERT_TRUE(s.start_transport(line, err)) << err;
      ASSERT_TRUE(s.zmodem_upload(home.file("up.bin"), sent.callback(), err)) << err;
      EXPECT_EQ(line->typed(), "rz\r");
      const auto typed_rz = [&] { return line->typed().size() / rz_len; };

      // A moment of quiet is not yet a lost "rz".
      now += std::chrono::seconds(1);
      line->emit("");
      EXPECT_EQ(typed_rz(), 1u);
      now += std::chrono::seconds(2);
      line->emit("qmtest@host:~$ ");  // the shell's prompt, once the old rz ended
      EXPECT_EQ(line->typed(), "rz\rrz\r");
      EXPECT_TRUE(s.zmodem_busy());

      if (receiver_starts) {
        // The second "rz" runs a receiver: it answers what was sent since.
        std::string file_data;
        ZmodemReceiver rz([&](const ZmodemFile& f) {
          file_data.assign(f.data.begin(), f.data.end());
          return true;
        });
        size_t fed = line->transfer().rfind(
            "**\x18"
            "B00");  // the last ZRQINIT onwards
        for (int round = 0; round < 20 && sent.size() == 0; ++round) {
          const std::string out = line->transfer();
          std::vector<uint8_t> answer;
          rz.feed(reinterpret_cast<const uint8_t*>(out.data()) + fed, out.size() - fed, answer);
          fed = out.size();
          line->emit(std::string(answer.begin(), answer.end()));
        }
        ASSERT_EQ(sent.size(), 1u) << qmtest::screen_text(s);
        EXPECT_TRUE(sent.items[0].second);
        EXPECT_TRUE(file_data == data);
        EXPECT_EQ(typed_rz(), 2u);
        EXPECT_NE(qmtest::screen_text(s).find("[ZMODEM 上传完成]"), std::string::npos);
        continue;
      }
      // "rz" is typed a few times, then the silence ends the upload.
      for (int tick = 0; tick < 40 && sent.size() == 0; ++tick) {
        now += std::chrono::seconds(1);
        line->emit("");
      }
      EXPECT_EQ(typed_rz(), 4u);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_FALSE(sent.items[0].second);
      EXPECT_FALSE(s.zmodem_busy());
      EXPECT_NE(qmtest::screen_text(s).find("[ZMODEM 上传已取消]"), std::string::npos);
    }
  }
}

// Transfers one right after the other, in both directions: two sz runs in
// one command line, an upload typed at once after them, and a download at
// once after that upload. Each file arrives whole and the shell answers after.
TEST_F(ZmodemShell, TransfersOneRightAfterAnother) {
  const std::string a = random_text(70000, 21), b = random_text(3000, 22);
  qmtest::write_file(src_ + "/a.bin", a);
  qmtest::write_file(src_ + "/b name.txt", b);
  Outcomes got;
  std::deque<Outcomes> sent;
  ShellTerminalSession s(24, 80);
  s.set_zmodem_download(dl_, got.callback());
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  ASSERT_TRUE(run(s, "cd " + src_ + " && echo in-$((1+1))", "in-2"));
  ASSERT_TRUE(s.send_input("sz a.bin; sz 'b name.txt'\n"));
  ASSERT_TRUE(got.wait_for(2, 60000)) << qmtest::screen_text(s);
  ASSERT_TRUE(qmtest::wait_until([&] { return !s.zmodem_busy(); }, std::chrono::seconds(60)));
  for (int round = 0; round < 2; ++round) {
    const std::string up = home_.file("up-" + std::to_string(round) + ".bin");
    const std::string data = random_text(5000 + static_cast<size_t>(round), 30 + round);
    qmtest::write_file(up, data);
    Outcomes& outcome = sent.emplace_back();
    ASSERT_TRUE(s.zmodem_upload(up, outcome.callback(), err)) << err;
    ASSERT_TRUE(outcome.wait_for(1, 60000)) << qmtest::screen_text(s);
    EXPECT_TRUE(outcome.items[0].second) << qmtest::screen_text(s);
    EXPECT_TRUE(qmtest::read_file(src_ + "/up-" + std::to_string(round) + ".bin") == data);
  }
  ASSERT_TRUE(s.send_input("sz a.bin\n"));
  ASSERT_TRUE(got.wait_for(3, 60000)) << qmtest::screen_text(s);
  const auto answered = [&] { return run(s, "echo end-$((6*7))", "end-42", 2000); };
  ASSERT_TRUE(qmtest::wait_until(answered, std::chrono::seconds(60))) << qmtest::screen_text(s);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& item : got.items) EXPECT_TRUE(item.second) << item.first;
  EXPECT_TRUE(qmtest::read_file(dl_ + "/a.bin") == a);
  EXPECT_TRUE(qmtest::read_file(dl_ + "/b name.txt") == b);
  EXPECT_TRUE(qmtest::read_file(dl_ + "/a (1).bin") == a);  // the first one is kept
}

// Ctrl-X typed five times in a row (one key at a time, as a person does) while
// a transfer runs cancels it: once the peer has been quiet for a moment the
// transfer ends and the terminal shows output again, instead of swallowing it
// for the long wait kept for a peer that may still answer. Nothing more is
// sent after the user's own Ctrl-X. Fewer Ctrl-X cancel nothing.
TEST(ZmodemScripted, TypedCtrlXCancelsTheTransfer) {
  using Clock = std::chrono::steady_clock;
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    qmtest::TempHome home;
    qmtest::write_file(home.file("up.bin"), "abc");
    Outcomes got;
    Clock::time_point now = Clock::now();
    ShellTerminalSession s(24, 80);
    s.set_zmodem_clock([&now] { return now; });
    s.set_zmodem_download(home.path(), got.callback());
    auto line = std::make_shared<qmtest::FakeTransport>(korvel::terminal::TransportKind::Ssh);
    std::string err;
    ASSERT_TRUE(s.start_transport(line, err)) << err;
    if (upload) ASSERT_TRUE(s.zmodem_upload(home.file("up.bin"), got.callback(), err)) << err;
    else line->emit(hex_header(korvel::terminal::zm::ZRQINIT));
    ASSERT_TRUE(s.zmodem_busy());
    const auto wait = [&](int ms) {
      now += std::chrono::milliseconds(ms);
      line->emit("");  // a quiet line
    };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.send_input("\x18"));
    ASSERT_TRUE(s.send_input("a"));  // not a run of five
    wait(2500);
    EXPECT_TRUE(s.zmodem_busy());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.send_input("\x18"));
    wait(1000);
    EXPECT_TRUE(s.zmodem_busy());
    const std::string sent = line->transfer();
    wait(1500);
    EXPECT_FALSE(s.zmodem_busy());
    EXPECT_EQ(line->transfer(), sent);
    line->emit("back-at-the-prompt$ ");
    const std::string text = qmtest::screen_text(s);
    EXPECT_NE(text.find(upload ? "[ZMODEM 上传已取消]" : "[ZMODEM 传输已取消]"), std::string::npos)
        << text;
    EXPECT_NE(text.find("back-at-the-prompt$"), std::string::npos) << text;
    if (upload) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_FALSE(got.items[0].second);
    }
  }
}

namespace {

// Plays a peer's ZMODEM engine over a fake line: gives it what the session
// sent since the last round and hands its answers back, for a number of
// rounds or until it is done.
struct EnginePeer {
  std::shared_ptr<qmtest::FakeTransport> line;
  size_t fed = 0;
  template <class Engine>
  void rounds(Engine& engine, int most) {
    for (int round = 0; round < most; ++round) {
      const std::string out = line->transfer();
      std::vector<uint8_t> answer;
      engine.feed(reinterpret_cast<const uint8_t*>(out.data()) + fed, out.size() - fed, answer);
      fed = out.size();
      if (answer.empty() && engine.done()) return;
      line->emit(std::string(answer.begin(), answer.end()));
    }
  }
};

}  // namespace

// The program stopped (a laptop's lid closed) in the middle of a transfer,
// longer than a peer may keep silent, while the peer waited for it: once the
// program runs again the transfer goes on, in either direction, instead of
// being given up at the first quiet moment for a silence the peer never kept.
TEST(ZmodemScripted, ATransferGoesOnAfterTheProgramWasStopped) {
  using korvel::terminal::ZmodemFile;
  using korvel::terminal::ZmodemReceiver;
  using korvel::terminal::ZmodemSender;
  qmtest::TempHome home;
  const std::string dl = home.file("dl");
  const std::string down = random_text(70000, 91), up = random_text(60000, 92);
  qmtest::write_file(home.file("up.bin"), up);

  // A download: the remote sz has offered its file and waits for the answer.
  Outcomes saved;
  ShellTerminalSession receiving(24, 80);
  receiving.set_zmodem_download(dl, saved.callback());
  EnginePeer sz{std::make_shared<qmtest::FakeTransport>(korvel::terminal::TransportKind::Ssh)};
  std::string err;
  ASSERT_TRUE(receiving.start_transport(sz.line, err)) << err;
  ZmodemFile offered;
  offered.name = "down.bin";
  offered.size = static_cast<int64_t>(down.size());
  offered.data.assign(down.begin(), down.end());
  ZmodemSender sender(std::move(offered));
  std::vector<uint8_t> opening;
  sender.start(opening);
  sz.line->emit(std::string(opening.begin(), opening.end()));
  sz.rounds(sender, 1);
  ASSERT_TRUE(receiving.zmodem_busy());

  // An upload: the remote rz has answered and waits for the file.
  Outcomes sent;
  ShellTerminalSession sending(24, 80);
  EnginePeer rz{std::make_shared<qmtest::FakeTransport>(korvel::terminal::TransportKind::Telnet)};
  ASSERT_TRUE(sending.start_transport(rz.line, err)) << err;
  ASSERT_TRUE(sending.zmodem_upload(home.file("up.bin"), sent.callback(), err)) << err;
  std::string uploaded;
  ZmodemReceiver receiver([&](const ZmodemFile& f) {
    uploaded.assign(f.data.begin(), f.data.end());
    return true;
  });
  rz.rounds(receiver, 1);
  ASSERT_TRUE(sending.zmodem_busy());

  {
    const qmtest::StoppedForAWhile stopped(std::chrono::seconds(23));
    ASSERT_GT(stopped.waker, 0);
  }
  // The reader's first turn once the program runs: a quiet line.
  sz.line->emit("");
  rz.line->emit("");
  EXPECT_TRUE(receiving.zmodem_busy()) << qmtest::screen_text(receiving);
  EXPECT_TRUE(sending.zmodem_busy()) << qmtest::screen_text(sending);
  EXPECT_EQ(rz.line->typed(), "rz\r") << "an answered rz is not typed again";

  sz.rounds(sender, 200);
  rz.rounds(receiver, 200);
  ASSERT_EQ(saved.size(), 1u) << qmtest::screen_text(receiving);
  EXPECT_TRUE(saved.items[0].second);
  EXPECT_TRUE(qmtest::read_file(dl + "/down.bin") == down);
  EXPECT_NE(qmtest::screen_text(receiving).find("[ZMODEM 接收完成]"), std::string::npos)
      << qmtest::screen_text(receiving);
  ASSERT_EQ(sent.size(), 1u) << qmtest::screen_text(sending);
  EXPECT_TRUE(sent.items[0].second);
  EXPECT_TRUE(uploaded == up);
}

// The remote rz answered twice (as rz does when its start and our "rz" both
// ask), and the program was stopped between the two answers, longer than the
// wait after which a receiver's answer means it lost the offer: the second
// answer, read after the stop, is no loss, and the file is offered once.
TEST(ZmodemScripted, AStopBetweenTwoAnswersOffersTheFileOnce) {
  using namespace std::chrono_literals;
  qmtest::TempHome home;
  qmtest::write_file(home.file("up.bin"), random_text(5000, 94));
  Outcomes sent;
  ShellTerminalSession s(24, 80);
  auto line = std::make_shared<qmtest::FakeTransport>(korvel::terminal::TransportKind::Ssh);
  std::string err;
  ASSERT_TRUE(s.start_transport(line, err)) << err;
  ASSERT_TRUE(s.zmodem_upload(home.file("up.bin"), sent.callback(), err)) << err;
  const auto offers = [&] {
    const std::string sent_bytes = line->transfer(), offer(
                                                         "up.bin\0"
                                                         "5000 ",
                                                         12);
    int n = 0;
    for (size_t at = sent_bytes.find(offer); at != std::string::npos;
         at = sent_bytes.find(offer, at + 1))
      ++n;
    return n;
  };
  line->emit(hex_header(korvel::terminal::zm::ZRINIT));
  ASSERT_EQ(offers(), 1);
  {
    const qmtest::StoppedForAWhile stopped(4s);
    ASSERT_GT(stopped.waker, 0);
  }
  line->emit(hex_header(korvel::terminal::zm::ZRINIT));
  EXPECT_EQ(offers(), 1);
  EXPECT_TRUE(s.zmodem_busy());
}

// After the user's five Ctrl-X the peer stops without a word, in the middle
// of what it was sending, and its shell prints the prompt: the prompt shows
// as soon as the transfer is given up, without another key, and nothing of
// the cut-off transfer does.
TEST(ZmodemScripted, ThePromptAfterATypedCancelIsShown) {
  using korvel::terminal::ZmodemFile;
  using korvel::terminal::ZmodemReceiver;
  using korvel::terminal::ZmodemSender;
  using Clock = std::chrono::steady_clock;
  const std::string prompt = "\x1b[32mqmtest@host\x1b[0m:~$ ";
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    qmtest::TempHome home;
    const std::string data = random_text(200000, 93);
    qmtest::write_file(home.file("up.bin"), data);
    Outcomes got;
    Clock::time_point now = Clock::now();
    ShellTerminalSession s(24, 80);
    s.set_zmodem_clock([&now] { return now; });
    s.set_zmodem_download(home.file("dl"), got.callback());
    EnginePeer peer{std::make_shared<qmtest::FakeTransport>(korvel::terminal::TransportKind::Ssh)};
    std::string err;
    ASSERT_TRUE(s.start_transport(peer.line, err)) << err;
    ZmodemFile file;
    file.name = "down.bin";
    file.size = static_cast<int64_t>(data.size());
    file.data.assign(data.begin(), data.end());
    ZmodemSender sender(std::move(file));
    ZmodemReceiver receiver([](const ZmodemFile&) { return true; });
    if (upload) {
      ASSERT_TRUE(s.zmodem_upload(home.file("up.bin"), got.callback(), err)) << err;
      peer.rounds(receiver, 3);
    } else {
      std::vector<uint8_t> opening;
      sender.start(opening);
      peer.line->emit(std::string(opening.begin(), opening.end()));
      peer.rounds(sender, 2);
    }
    ASSERT_TRUE(s.zmodem_busy());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.send_input("\x18"));
    // The peer's last bytes: a receiver's header, or data cut off in the
    // middle; then its shell's prompt.
    if (upload) {
      std::vector<uint8_t> ack;
      korvel::terminal::zmodem_write_header(korvel::terminal::zm::ZHEX, korvel::terminal::zm::ZACK,
                                            4096, ack);
      peer.line->emit(std::string(ack.begin(), ack.end()));
    } else {
      peer.line->emit(std::string("\x9c\xfe\x01\x83\xff\x02\xe9", 7));
    }
    peer.line->emit(prompt);
    // A shell back before the rest of the cancel arrived gets it: its
    // terminal echoes it after the prompt, the header's check byte 0xD4 as
    // it is, and the Ctrl-U at its end erases the echo again.
    peer.line->emit("*^XA^G^@^@^@^@g\xd4^X^X^X^X^X^X^X^X" + std::string(21, '\b') +
                    std::string(21, ' ') + std::string(21, '\b'));
    now += std::chrono::milliseconds(2500);
    peer.line->emit("");  // a quiet line
    ASSERT_FALSE(s.zmodem_busy());
    const std::string text = qmtest::screen_text(s);
    EXPECT_NE(text.find(upload ? "[ZMODEM 上传已取消]" : "[ZMODEM 传输已取消]"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nqmtest@host:~$"), std::string::npos) << text;
    // The prompt shows once, and the shell's next output follows it.
    peer.line->emit("ls\r\nfile-list\r\n" + prompt);
    EXPECT_EQ(count_of(qmtest::screen_text(s), "qmtest@host:~$"), 2u) << qmtest::screen_text(s);
  }
}

// The same with lrzsz's sz in a local shell, the Ctrl-X typed one key at a
// time: the prompt the shell prints once sz has stopped shows without Enter.
TEST_F(ZmodemShell, ThePromptAfterATypedCancelOfSzIsShown) {
  qmtest::write_file(src_ + "/big.bin", random_text(32u << 20, 5));
  ShellTerminalSession s(24, 80);
  Outcomes got;
  s.set_zmodem_download(dl_, got.callback());
  std::string err;
  ASSERT_TRUE(s.start_local_shell(err)) << err;
  ASSERT_TRUE(run(s, "cd " + src_ + " && PS1=\"$(printf 'mark-%s> ' 42)\"", "mark-42>"));
  ASSERT_TRUE(s.send_input("sz big.bin\n"));
  const auto flowing = [&] {
    const std::vector<std::string> part = list_dir(dl_);
    struct stat st {};
    return part.size() == 1 && ::stat((dl_ + "/" + part[0]).c_str(), &st) == 0 && st.st_size > 0;
  };
  ASSERT_TRUE(qmtest::wait_until(flowing, std::chrono::seconds(30))) << qmtest::screen_text(s);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.send_input("\x18"));
  ASSERT_TRUE(qmtest::wait_screen(s, "[ZMODEM 传输已取消]", 60000)) << qmtest::screen_text(s);
  const auto prompt_back = [&] {
    const std::string text = qmtest::screen_text(s);
    return text.find("mark-42>", text.find("[ZMODEM 传输已取消]")) != std::string::npos;
  };
  EXPECT_TRUE(qmtest::wait_until(prompt_back, std::chrono::seconds(10))) << qmtest::screen_text(s);
  EXPECT_FALSE(s.zmodem_busy());
  EXPECT_EQ(got.size(), 0u);
}
