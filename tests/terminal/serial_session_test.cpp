// The serial transport against a socat pty pair: our side opens one end, the
// test plays the device on the other.
#include "platform/serial_port.h"
#include "terminal/session.h"
#include "tests/support/socat_pair.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/terminal/session_test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>

extern char** environ;

namespace {

using qmtest::open_device;
using qmtest::SocatPair;

std::string read_some(int fd, size_t want) {
  std::string out;
  char buf[1024];
  const auto enough = [&] {
    pollfd p{fd, POLLIN, 0};
    if (out.size() < want && ::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return true;  // the line is gone: nothing more will come
      out.append(buf, static_cast<size_t>(n));
    }
    return out.size() >= want;
  };
  qmtest::wait_until(enough, std::chrono::seconds(10));
  return out;
}

// How many descriptors of this process lead to `path`.
int descriptors_to(const std::string& path) {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    // A terminal whose other side has gone reads "(deleted)" after its name.
    if (std::string(target).rfind(path, 0) == 0) ++count;
  }
  ::closedir(d);
  return count;
}

}  // namespace

TEST(SerialPort, LineSettingsReadBack) {
  qmtest::TempHome home;
  SocatPair pair(home.path());
  struct Case {
    int baud;
    speed_t expect;
  };
  for (const Case& c : {Case{0, B115200}, Case{9600, B9600}, Case{-5, B115200}}) {
    const int fd = korvel::platform::serial_open(pair.port, c.baud);
    ASSERT_GE(fd, 0) << pair.port;
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), c.expect) << c.baud;
    EXPECT_EQ(::cfgetispeed(&t), c.expect) << c.baud;
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 2);
    int excl = 0;
    ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);
  }
  EXPECT_EQ(korvel::platform::serial_device_path("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(korvel::platform::serial_device_path("/tmp/x/port"), "/tmp/x/port");
  for (const std::string& p : korvel::platform::serial_list_ports()) {
    EXPECT_TRUE(p.rfind("/dev/ttyS", 0) == 0 || p.rfind("/dev/ttyUSB", 0) == 0 ||
                p.rfind("/dev/ttyACM", 0) == 0)
        << p;
  }
}

TEST(SerialSession, BytesFlowBothWays) {
  qmtest::TempHome home;
  SocatPair pair(home.path());
  const int dev = open_device(pair.device);
  ASSERT_GE(dev, 0);
  korvel::terminal::ShellTerminalSession s(24, 80);
  std::string err;
  ASSERT_TRUE(s.open_serial(pair.port, 0, err)) << err;
  EXPECT_TRUE(s.open_serial(pair.port, 0, err));  // already open: nothing changes
  EXPECT_TRUE(s.is_connected());

  // Typed input reaches the device unchanged (no CR/LF mapping, no echo).
  ASSERT_TRUE(s.send_input("AT\r\x01\xff"));
  EXPECT_EQ(read_some(dev, 5), "AT\r\x01\xff");
  // What the device sends is shown; its status query is answered back to it.
  const std::string from_device = "boot ok\r\n\x1b[6n";
  ASSERT_EQ(::write(dev, from_device.data(), from_device.size()),
            static_cast<ssize_t>(from_device.size()));
  EXPECT_TRUE(qmtest::wait_screen(s, "boot ok")) << qmtest::screen_text(s);
  EXPECT_EQ(read_some(dev, 6), "\x1b[2;1R");

  s.disconnect();
  EXPECT_FALSE(s.is_connected());
  ::close(dev);

  korvel::terminal::ShellTerminalSession t(24, 80);
  EXPECT_FALSE(t.open_serial(home.file("no-such-port"), 9600, err));
  EXPECT_EQ(err, "open " + home.file("no-such-port") + " failed");
  EXPECT_FALSE(t.is_connected());
}

TEST(SerialSession, WritesToALineNobodyReadsDoNotWait) {
  qmtest::TempHome home;
  // A pseudo terminal plays a device that never reads what it is sent.
  int device = -1, line = -1;
  char name[128] = {0};
  ASSERT_EQ(::openpty(&device, &line, name, nullptr, nullptr), 0);
  termios t{};
  ::tcgetattr(device, &t);
  ::cfmakeraw(&t);  // a full buffer holds the writer back instead of dropping bytes
  ::tcsetattr(device, TCSANOW, &t);
  korvel::terminal::ShellTerminalSession s(24, 80);
  std::string err;
  ASSERT_TRUE(s.open_serial(name, 9600, err)) << err;
  ::close(line);

  // More input than the line buffers is taken at once and waits for the
  // line, rather than holding the caller; the port stays open.
  EXPECT_TRUE(s.send_input(std::string(1 << 20, 'x')));
  EXPECT_TRUE(s.is_connected());

  // The device asks for the cursor position; the answer can't go out either,
  // and disconnect still stops the reader that waits to write it.
  const std::string query = "q\x1b[6n";
  ASSERT_EQ(::write(device, query.data(), query.size()), static_cast<ssize_t>(query.size()));
  EXPECT_TRUE(qmtest::wait_screen(s, "q")) << qmtest::screen_text(s);
  s.disconnect();
  EXPECT_FALSE(s.is_connected());
  ::close(device);
}

// A line that goes away (a USB adapter pulled out) is let go at once, not when
// the tab closes: a port still held keeps its device number taken, so the
// adapter plugged in again would come back under another name.
TEST(SerialSession, ALineThatGoesAwayIsLetGo) {
  int device = -1, line = -1;
  char name[128] = {0};
  ASSERT_EQ(::openpty(&device, &line, name, nullptr, nullptr), 0);
  korvel::terminal::ShellTerminalSession s(24, 80);
  std::string err;
  ASSERT_TRUE(s.open_serial(name, 9600, err)) << err;
  ::close(line);
  ASSERT_EQ(descriptors_to(name), 1);

  ::close(device);
  std::string reason;
  ASSERT_TRUE(qmtest::wait_close_reason(s, reason));
  EXPECT_EQ(reason, "serial port closed");
  EXPECT_FALSE(s.is_connected());
  EXPECT_EQ(descriptors_to(name), 0);
  EXPECT_FALSE(s.send_input("AT\r"));
  s.disconnect();
}

// A port is one tab's alone, whoever runs the program: the kernel's exclusive
// mode does not hold for root, and two tabs reading one line would each get
// some of what the device sends. Once the first tab lets go, the port opens.
TEST(SerialSession, APortOpenInOneTabIsRefusedToAnother) {
  qmtest::TempHome home;
  SocatPair pair(home.path());
  korvel::terminal::ShellTerminalSession first(24, 80), second(24, 80);
  std::string err;
  ASSERT_TRUE(first.open_serial(pair.port, 9600, err)) << err;
  EXPECT_FALSE(second.open_serial(pair.port, 9600, err));
  EXPECT_EQ(err, "open " + pair.port + " failed");
  EXPECT_FALSE(second.is_connected());

  first.disconnect();
  err.clear();
  EXPECT_TRUE(second.open_serial(pair.port, 9600, err)) << err;
  second.disconnect();
}

// Once a tab lets a port go, the port opens again for anyone allowed to open
// it. A line that is a pseudo terminal (a virtual port, an emulator's console)
// keeps the kernel's exclusive mode for as long as its other side is open,
// and only root passes that: an ordinary user who closed the tab could not
// open the line again. Checked in a child that runs as nobody.
TEST(SerialSession, APortLetGoOpensAgainForAnOrdinaryUser) {
  int device = -1, line = -1;
  char name[128] = {0};
  ASSERT_EQ(::openpty(&device, &line, name, nullptr, nullptr), 0);
  ASSERT_EQ(::chmod(name, 0666), 0);
  ::close(line);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    std::string err;
    {
      korvel::terminal::ShellTerminalSession first(24, 80);
      if (!first.open_serial(name, 9600, err)) _exit(11);
      first.disconnect();
    }
    korvel::terminal::ShellTerminalSession again(24, 80);
    const bool reopened = again.open_serial(name, 9600, err);
    again.disconnect();
    _exit(reopened ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop to nobody, 11: first open failed, "
                                       "12: the port did not open again";
  ::close(device);
}

// A port that cannot be opened, missing or not the user's to open, fails
// with the one message the session gives for it, and the session stays
// closed. The user's case is checked in a child that runs as nobody.
TEST(SerialSession, APortThatCannotBeOpenedLeavesTheSessionClosed) {
  int device = -1, line = -1;
  char name[128] = {0};
  ASSERT_EQ(::openpty(&device, &line, name, nullptr, nullptr), 0);
  ASSERT_EQ(::chmod(name, 0600), 0);  // root's alone
  ::close(line);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    int code = 0;
    for (const std::string& port : {std::string("/dev/qm-no-such-port"), std::string(name)}) {
      ++code;
      korvel::terminal::ShellTerminalSession s(24, 80);
      std::string err;
      if (s.open_serial(port, 9600, err) || err != "open " + port + " failed" || s.is_connected() ||
          descriptors_to(port) != 0 || s.send_input("AT\r"))
        _exit(10 + code);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop to nobody, 11: the missing port, "
                                       "12: the port nobody may open";
  ::close(device);
}

// What the line sends is in the session's log as soon as it is on screen, not
// when some kilobytes have gathered or the tab closes: a console's log is
// followed while the device runs, and a program that dies keeps it whole.
TEST(SerialSession, LogHoldsWhatTheLineSentWhileTheSessionRuns) {
  qmtest::TempHome home;
  SocatPair pair(home.path());
  const int dev = open_device(pair.device);
  ASSERT_GE(dev, 0);
  korvel::terminal::ShellTerminalSession s(24, 80);
  std::string err;
  ASSERT_TRUE(s.open_serial(pair.port, 115200, err)) << err;
  const std::string log = home.file("console.log");
  ASSERT_TRUE(s.set_session_log(log));
  const std::string from_device = "U-Boot \x1b[1mready\x1b[0m\r\n";
  ASSERT_EQ(::write(dev, from_device.data(), from_device.size()),
            static_cast<ssize_t>(from_device.size()));
  EXPECT_TRUE(qmtest::wait_screen(s, "U-Boot ready")) << qmtest::screen_text(s);
  EXPECT_TRUE(qmtest::wait_until([&] { return qmtest::read_file(log) == "U-Boot ready\n"; },
                                 std::chrono::seconds(10)))
      << "log: " << qmtest::read_file(log);
  EXPECT_TRUE(s.is_connected());
  s.disconnect();
  ::close(dev);
}
