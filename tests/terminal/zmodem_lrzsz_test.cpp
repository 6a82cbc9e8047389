// The ZMODEM engine against lrzsz's sz and rz, connected through a socket pair.
#include "terminal/zmodem.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace korvel::terminal;
using Bytes = std::vector<uint8_t>;

// Lets the real sz and rz programs talk to ZmodemReceiver and ZmodemSender and compares the files
// on both sides. spawn() starts the program with its standard input and output on one end of a
// socket pair, pump() carries bytes between the other end and the engine, and reap() closes that
// end and collects the exit status. The engine's answers go through a pending buffer that pump()
// empties as the child reads. Each test calls the three in that order, and reap() must come last
// because it closes the descriptor pump() uses.
extern char** environ;

namespace {

// A started program and our end of its socket. A pid of -1 means that nothing was started, which
// the tests check before pumping.
struct Child {
  pid_t pid = -1;
  int fd = -1;
};

Child spawn(const std::vector<std::string>& argv, const std::string& cwd) {
  int sv[2];
  // The close-on-exec flag keeps our end out of the child; a copy there would stop it from seeing
  // end of file when we close ours. The duplicates made on 0 and 1 below do not inherit the flag.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Only the child changes directory, so sz finds plain file names and rz writes into the test's
  // folder while the test process stays where it is.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  // With our copy of the child's end closed, the child's exit shows up here as end of file.
  c.fd = sv[0];
  return c;
}

// Closes the socket before waiting, so a child still reading its input gets end of file and can
// exit instead of blocking the wait. Returns the raw wait status, to be read with WEXITSTATUS.
int reap(Child& c) {
  ::close(c.fd);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return status;
}

// Moves bytes between the child and an engine until `done` says so or the
// child goes away. `feed` gets what the child wrote and appends our answers.
void pump(Child& c, const std::function<void(const uint8_t*, size_t, Bytes&)>& feed,
          const std::function<bool()>& done) {
  Bytes pending;
  size_t sent = 0;
  std::vector<uint8_t> buf(65536);
  int idle = 0;
  // A guard against a hung peer only; the assertions after the pump report it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Being done is not enough: the engine's last answer may still be in `pending`, and the peer
  // needs it to exit with success.
  while ((!done() || sent < pending.size()) && std::chrono::steady_clock::now() < give_up) {
    pollfd p{c.fd, POLLIN, 0};
    // Write readiness is asked for only with bytes to send. An idle socket is nearly always
    // writable, so poll would otherwise return at once and the idle count would never grow.
    if (sent < pending.size()) p.events |= POLLOUT;
    const int r = ::poll(&p, 1, 100);
    if (r == 0) {
      // 600 silent polls of 100 ms make about a minute; any event starts the count again.
      if (++idle > 600) break;  // the peer has stalled: let the assertions report it
      continue;
    }
    idle = 0;
    if (p.revents & POLLOUT) {
      const ssize_t n = ::write(c.fd, pending.data() + sent, pending.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
      if (sent == pending.size()) {
        pending.clear();
        sent = 0;
      }
    }
    if (p.revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(c.fd, buf.data(), buf.size());
      if (n <= 0) break;
      feed(buf.data(), static_cast<size_t>(n), pending);
    }
  }
  // Take what the peer still says ("OO") so that it is not cut off mid-write.
  const auto peer_closed = [&] {
    pollfd p{c.fd, POLLIN, 0};
    // True only at end of file or on an error. A read that brings data is thrown away and gives
    // false, so the wait goes on to the next one.
    return ::poll(&p, 1, 100) > 0 && ::read(c.fd, buf.data(), buf.size()) <= 0;
  };
  qmtest::wait_until(peer_closed, std::chrono::seconds(5));
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes in every
// run and a failure can be repeated.
Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

class ZmodemLrzsz : public ::testing::TestWithParam<std::string> {};

// sz options: default streaming, all control characters escaped, 8k blocks.
INSTANTIATE_TEST_SUITE_P(Options, ZmodemLrzsz, ::testing::Values("", "-e", "-8"));

TEST_P(ZmodemLrzsz, ReceivesFromSz) {
  qmtest::TempHome home;
  const std::vector<std::pair<std::string, size_t>> files = {
      {"empty.bin", 0}, {"small.txt", 2500}, {"large.bin", 8u << 20}};
  std::vector<std::string> argv = {"sz", "-q"};
  if (!GetParam().empty()) argv.push_back(GetParam());
  std::vector<Bytes> contents;
  for (size_t i = 0; i < files.size(); ++i) {
    // Seeds 1, 2 and 3 make the contents differ, so data stored under the wrong name would be
    // noticed.
    contents.push_back(random_bytes(files[i].second, static_cast<unsigned>(i + 1)));
    qmtest::write_file(home.file(files[i].first), S(contents.back()));
    argv.push_back(files[i].first);
  }
  Child c = spawn(argv, home.path());
  ASSERT_GT(c.pid, 0);
  ZmodemReceiver rx;
  bool started = false;
  pump(
      c,
      [&](const uint8_t* p, size_t n, Bytes& out) {
        if (!started) {  // "rz\r" comes before the start marker
          const int at = zmodem_find_start(p, n);
          if (at < 0) return;
          started = true;
          // `at` points just past the six-byte marker, but the receiver needs the header from its
          // first star. With "rz\r" in front, `at` is 9 and feeding starts at 3.
          rx.feed(p + at - 6, n - static_cast<size_t>(at - 6), out);
          return;
        }
        rx.feed(p, n, out);
      },
      [&] { return rx.done(); });
  EXPECT_EQ(WEXITSTATUS(reap(c)), 0);
  EXPECT_EQ(rx.state(), korvel::terminal::ZmodemReceiverState::Finished);
  EXPECT_FALSE(rx.cancelled()) << rx.failure();
  ASSERT_EQ(rx.received().size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(rx.received()[i].name, files[i].first);
    EXPECT_EQ(rx.received()[i].size, static_cast<int64_t>(files[i].second));
    EXPECT_TRUE(rx.received()[i].data == contents[i]) << files[i].first;
  }
}

TEST(ZmodemLrzszUpload, RzReceivesOurFiles) {
  qmtest::TempHome home;
  for (size_t size : {size_t{0}, size_t{2500}, size_t{8u << 20}}) {
    // Each size gets a folder of its own, so rz never meets an up.bin left by the round before.
    const std::string dir = home.file("in" + std::to_string(size));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ZmodemFile f;
    f.name = "up.bin";
    f.data = random_bytes(size, 7);
    ZmodemSender tx(f);
    Child c = spawn({"rz", "-q"}, dir);
    ASSERT_GT(c.pid, 0);
    Bytes first;
    tx.start(first);
    // Sent by hand because pump() writes only what `feed` appends, and that happens only after the
    // child has spoken.
    ASSERT_EQ(::write(c.fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    pump(
        c, [&](const uint8_t* p, size_t n, Bytes& out) { tx.feed(p, n, out); },
        [&] { return tx.done(); });
    EXPECT_EQ(WEXITSTATUS(reap(c)), 0);
    EXPECT_TRUE(tx.succeeded()) << size;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, up to
    // 8 MiB each.
    EXPECT_TRUE(qmtest::read_file(dir + "/up.bin") == S(f.data)) << size;
  }
}
