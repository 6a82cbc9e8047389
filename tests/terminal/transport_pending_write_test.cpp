// Writes into a line whose other side does not read: the local transports
// take the bytes at once and send them as room comes, in order, from every
// thread; too much waiting is refused whole, and a close drops it.
#include "terminal/terminal_transport.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using korvel::terminal::TerminalTransport;
using korvel::terminal::TransportState;

namespace {

// Numbered words, so that a byte out of place or missing shows.
std::string numbered(char tag, std::size_t size) {
  std::string out;
  out.reserve(size + 16);
  char word[32];
  for (unsigned i = 0; out.size() < size; ++i) {
    std::snprintf(word, sizeof word, "%c%07u\n", tag, i);
    out += word;
  }
  out.resize(size);
  return out;
}

bool write_text(TerminalTransport& t, const std::string& s) {
  return t.write(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

int open_descriptors() {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (::readdir(d)) ++count;
  ::closedir(d);
  return count;
}

// A pseudo terminal plays a serial device that reads nothing until the test
// says so: the transport opens the line end, the test holds the device end.
struct HeldLine {
  int device = -1;
  std::string name;
  std::shared_ptr<TerminalTransport> transport;
  std::string error;
  bool ok = false;

  HeldLine() {
    int line = -1;
    char path[128] = {0};
    if (::openpty(&device, &line, path, nullptr, nullptr) != 0) return;
    termios t{};
    ::tcgetattr(device, &t);
    ::cfmakeraw(&t);  // a full buffer holds the writer back instead of dropping bytes
    ::tcsetattr(device, TCSANOW, &t);
    name = path;
    transport = korvel::terminal::make_serial_transport(name, 9600);
    ok = transport->start(error);
    ::close(line);
  }
  ~HeldLine() {
    if (transport) transport->close();
    if (device >= 0) ::close(device);
  }

  // The device reads at last: up to `want` bytes, giving up after `quiet_ms`
  // without any.
  std::string read(std::size_t want, int quiet_ms = 5000) {
    std::string out;
    std::string buf(64 * 1024, '\0');
    while (out.size() < want) {
      pollfd p{device, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) break;
      const ssize_t n = ::read(device, buf.data(), buf.size());
      if (n <= 0) break;
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
  }
};

// Far more than a line buffers goes in without the writer waiting for the
// device to read; input written from another thread and the reader's own
// reply go behind it, and everything arrives exactly, in order.
TEST(PendingWrite, SerialLineTakesALargeWriteAndKeepsOrderAcrossThreads) {
  std::atomic<bool> replied{false};
  const std::string reply = "<reply>";
  HeldLine line;  // closed before what its reader touches goes
  ASSERT_TRUE(line.ok) << line.error;
  TerminalTransport& t = *line.transport;
  // The reader answers the device's question, as the emulator's replies do.
  t.on_output = [&](const std::uint8_t* d, std::size_t n) {
    if (n > 0 && std::string(reinterpret_cast<const char*>(d), n).find('?') != std::string::npos)
      replied = write_text(t, reply);
  };

  const std::string a = numbered('a', 1 << 20);
  ASSERT_TRUE(write_text(t, a));  // the device has not read a byte yet
  const std::string b = numbered('b', 100 * 1024);
  bool wrote_b = false;
  std::thread other([&] { wrote_b = write_text(t, b); });
  other.join();
  ASSERT_TRUE(wrote_b);
  ASSERT_EQ(::write(line.device, "?", 1), 1);
  ASSERT_TRUE(qmtest::wait_until([&] { return replied.load(); }, std::chrono::seconds(10)));
  const std::string c = "typed after the reply";
  ASSERT_TRUE(write_text(t, c));
  EXPECT_EQ(t.state(), TransportState::Connected);

  const std::string expected = a + b + reply + c;
  const std::string got = line.read(expected.size());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes arrived out of order";  // not printed: megabytes
}

// A write that would take the waiting bytes past the bound is refused whole:
// nothing of it goes out, and later writes are taken as before.
TEST(PendingWrite, AWritePastTheBoundIsRefusedWhole) {
  HeldLine line;
  ASSERT_TRUE(line.ok) << line.error;
  TerminalTransport& t = *line.transport;
  const std::string a = numbered('a', 7 << 20);
  ASSERT_TRUE(write_text(t, a));
  EXPECT_FALSE(write_text(t, numbered('x', 2 << 20)));
  EXPECT_EQ(t.state(), TransportState::Connected);
  const std::string tail = "still typed";
  EXPECT_TRUE(write_text(t, tail));

  const std::string expected = a + tail;
  const std::string got = line.read(expected.size());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes arrived out of order";
  EXPECT_TRUE(line.read(1, 200).empty());  // nothing of the refused write follows
}

// Closing with megabytes still waiting returns at once and drops them; input
// fails afterwards and no descriptor is left behind.
TEST(PendingWrite, CloseDropsWhatIsPending) {
  const int before = open_descriptors();
  {
    HeldLine line;
    ASSERT_TRUE(line.ok) << line.error;
    TerminalTransport& t = *line.transport;
    ASSERT_TRUE(write_text(t, numbered('a', 6 << 20)));
    t.close();
    EXPECT_EQ(t.state(), TransportState::Closed);
    EXPECT_FALSE(write_text(t, "late"));
    // Nothing of the dropped bytes beyond what the line had taken arrives.
    EXPECT_LT(line.read(6 << 20).size(), std::size_t{1} << 20);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// A program in a local shell that does not read its terminal: a paste much
// larger than the terminal holds is taken at once; when the program reads at
// last, it gets every byte, the paste and what followed it, in order.
TEST(PendingWrite, LocalShellProgramThatReadsLateGetsEverythingInOrder) {
  qmtest::TempHome home;
  const char* old_shell = std::getenv("SHELL");
  const std::string saved = old_shell ? old_shell : "";
  ::setenv("SHELL", "/bin/sh", 1);
  const auto t = korvel::terminal::make_local_shell_transport(24, 80);
  std::mutex mu;
  std::string shown;
  t->on_output = [&](const std::uint8_t* d, std::size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    shown.append(reinterpret_cast<const char*>(d), n);
  };
  const auto seen = [&](const std::string& what) {
    return qmtest::wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(mu);
          return shown.find(what) != std::string::npos;
        },
        std::chrono::seconds(20));
  };
  std::string err;
  const bool started = t->start(err);
  if (old_shell) ::setenv("SHELL", saved.c_str(), 1);
  else ::unsetenv("SHELL");
  ASSERT_TRUE(started) << err;

  const std::string a = numbered('a', 1 << 20);
  const std::string b = numbered('b', 64 * 1024);
  const std::string gate = home.file("gate"), out = home.file("out");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The program waits on the gate without reading its terminal, then copies
  // exactly what was typed to a file.
  ASSERT_TRUE(write_text(*t, "stty raw -echo -iexten; echo RE''ADY; cat '" + gate + "'; head -c " +
                                 std::to_string(a.size() + b.size()) + " > '" + out +
                                 "'; echo DO''NE\n"));
  ASSERT_TRUE(seen("READY"));
  ASSERT_TRUE(write_text(*t, a));
  bool wrote_b = false;
  std::thread other([&] { wrote_b = write_text(*t, b); });
  other.join();
  ASSERT_TRUE(wrote_b);

  const int open_gate = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);  // cat is waiting on it
  ASSERT_GE(open_gate, 0);
  ::close(open_gate);  // cat ends; head reads what waited
  EXPECT_TRUE(seen("DONE"));
  const std::string got = qmtest::read_file(out);
  EXPECT_EQ(got.size(), a.size() + b.size());
  EXPECT_TRUE(got == a + b) << "the bytes arrived out of order";
  t->close();
}

}  // namespace
