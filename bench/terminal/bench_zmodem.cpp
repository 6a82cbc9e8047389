// ZMODEM receive speed: lrzsz's sz sends a 100 MB file through a local pseudo
// terminal to our receiver, which saves it. Two references read the same kind
// of pty (raw mode): cat of the same file, i.e. what the pty itself can carry,
// and lrzsz's own rz fed the same sz stream (relayed from the pty to rz over a
// socket pair). Prints MB/s for each, "ratio zmodem_receive = X.XX" (ours over
// cat) and, last, "ratio zmodem_receive_vs_rz = X.XX" (ours over rz).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/pty.h"
#include "terminal/zmodem.h"
#include "terminal/zmodem_session.h"

extern char** environ;

namespace {

constexpr size_t kSize = 100u << 20;

bool write_all(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Starts /bin/sh on a pty and types `command` into it.
korvel::platform::PtyShell start(const std::string& command) {
  ::setenv("SHELL", "/bin/sh", 1);
  korvel::platform::PtyShell sh;
  std::string err;
  if (!korvel::platform::pty_start_shell(24, 80, sh, err)) {
    std::fprintf(stderr, "pty: %s\n", err.c_str());
    std::exit(1);
  }
  const std::string line = command + "\n";
  write_all(sh.master_fd, line.data(), line.size());
  return sh;
}

void finish(korvel::platform::PtyShell& sh) {
  ::close(sh.master_fd);
  korvel::platform::pty_end_shell(sh.pid, 2000);
}

// Seconds for one sz run into our receiver, the file written through to
// `out_dir` as the terminal session saves it.
double zmodem_once(const std::string& file, const std::string& out_dir) {
  auto sh = start("stty raw -echo; exec sz -q " + file);
  bool saved = false;
  std::string saved_path;
  korvel::terminal::ZmodemReceiver rx(std::make_unique<korvel::terminal::ZmodemDiskSink>(
      out_dir, [&](const std::string& path, bool ok) {
        saved = ok;
        saved_path = path;
      }));
  std::vector<uint8_t> buf(65536), answer;
  std::chrono::steady_clock::time_point t0;
  bool started = false;
  while (!rx.done()) {
    pollfd p{sh.master_fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::read(sh.master_fd, buf.data(), buf.size());
    if (n <= 0) break;
    answer.clear();
    if (!started) {
      const int at = korvel::terminal::zmodem_find_start(buf.data(), static_cast<size_t>(n));
      if (at < 0) continue;
      started = true;
      t0 = std::chrono::steady_clock::now();
      rx.feed(buf.data() + at - 6, static_cast<size_t>(n - (at - 6)), answer);
    } else {
      rx.feed(buf.data(), static_cast<size_t>(n), answer);
    }
    if (!answer.empty()) write_all(sh.master_fd, answer.data(), answer.size());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  finish(sh);
  struct stat st {};
  if (!saved || rx.cancelled() || ::stat(saved_path.c_str(), &st) != 0 ||
      static_cast<size_t>(st.st_size) != kSize) {
    std::fprintf(stderr, "zmodem receive failed\n");
    std::exit(1);
  }
  ::unlink(saved_path.c_str());
  return secs;
}

// Seconds for one sz run into lrzsz's rz, started in `out_dir` with a socket
// pair as its terminal; every byte goes through this process both ways.
double rz_once(const std::string& file, const std::string& out_dir) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, out_dir.c_str());
  char* argv[] = {const_cast<char*>("rz"), const_cast<char*>("-q"), const_cast<char*>("-y"),
                  nullptr};
  pid_t rz = -1;
  if (posix_spawnp(&rz, "rz", &fa, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start rz\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  const int peer = sv[0];

  auto sh = start("stty raw -echo; exec sz -q " + file);
  std::vector<uint8_t> buf(65536);
  std::chrono::steady_clock::time_point t0;
  bool started = false;
  bool rz_open = true;
  while (rz_open) {
    pollfd p[2] = {{sh.master_fd, POLLIN, 0}, {peer, POLLIN, 0}};
    if (::poll(p, 2, 10000) <= 0) break;
    if (p[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(sh.master_fd, buf.data(), buf.size());
      if (n <= 0) break;
      size_t from = 0;
      if (!started) {
        const int at = korvel::terminal::zmodem_find_start(buf.data(), static_cast<size_t>(n));
        if (at < 0) continue;
        started = true;
        t0 = std::chrono::steady_clock::now();
        from = static_cast<size_t>(at - 6);
      }
      if (!write_all(peer, buf.data() + from, static_cast<size_t>(n) - from)) break;
    }
    if (p[1].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(peer, buf.data(), buf.size());
      if (n <= 0) {
        rz_open = false;  // rz has ended: the file is written
        break;
      }
      write_all(sh.master_fd, buf.data(), static_cast<size_t>(n));
    }
  }
  int status = 0;
  ::waitpid(rz, &status, 0);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(peer);
  finish(sh);
  const std::string saved = out_dir + file.substr(file.rfind('/'));
  struct stat st {};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || ::stat(saved.c_str(), &st) != 0 ||
      static_cast<size_t>(st.st_size) != kSize) {
    std::fprintf(stderr, "rz receive failed\n");
    std::exit(1);
  }
  ::unlink(saved.c_str());
  return secs;
}

// Seconds for cat of the file through the pty, every byte read.
double cat_once(const std::string& file) {
  // The marker is printed by the shell, so the echoed command never matches it.
  auto sh = start("stty raw -echo; printf 'S\\124ART'; exec cat " + file);
  std::vector<uint8_t> buf(65536);
  std::string head;
  size_t got = 0;
  std::chrono::steady_clock::time_point t0;
  bool started = false;
  while (got < kSize) {
    pollfd p{sh.master_fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::read(sh.master_fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (!started) {
      head.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
      const size_t at = head.find("START");
      if (at == std::string::npos) continue;
      started = true;
      t0 = std::chrono::steady_clock::now();
      got = head.size() - at - 5;
      continue;
    }
    got += static_cast<size_t>(n);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  finish(sh);
  if (got < kSize) {
    std::fprintf(stderr, "cat read only %zu bytes\n", got);
    std::exit(1);
  }
  return secs;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qm-bench-zmodem-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const std::string file = std::string(dir) + "/payload.bin";
  const std::string out = std::string(dir) + "/ours";
  {
    std::vector<uint64_t> data(kSize / 8);
    std::mt19937_64 rng(42);
    for (auto& w : data) w = rng();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !write_all(fd, data.data(), kSize)) return 1;
    ::close(fd);
  }
  const std::string rz_dir = std::string(dir) + "/rz";
  if (::mkdir(rz_dir.c_str(), 0700) != 0 || ::mkdir(out.c_str(), 0700) != 0) return 1;
  double best_z = 1e9, best_c = 1e9, best_r = 1e9;
  for (int i = 0; i < 3; ++i) {
    best_z = std::min(best_z, zmodem_once(file, out));
    best_c = std::min(best_c, cat_once(file));
    best_r = std::min(best_r, rz_once(file, rz_dir));
  }
  const double mb = static_cast<double>(kSize) / 1e6;
  std::printf("zmodem_receive (sz -> our receiver, saved): %.1f MB/s\n", mb / best_z);
  std::printf("cat through the same pty:                   %.1f MB/s\n", mb / best_c);
  std::printf("lrzsz rz fed the same sz stream:             %.1f MB/s\n", mb / best_r);
  std::printf("ratio zmodem_receive = %.2f\n", best_c / best_z);
  std::printf("ratio zmodem_receive_vs_rz = %.2f\n", best_r / best_z);
  ::unlink(file.c_str());
  ::rmdir(out.c_str());
  ::rmdir(rz_dir.c_str());
  ::rmdir(dir);
  return 0;
}
