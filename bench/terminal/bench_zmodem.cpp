// ZMODEM receive speed: lrzsz's sz sends a 100 MB file through a local pseudo
// terminal to our receiver, which saves it; the reference is cat of the same
// file through the same kind of pty (raw mode), i.e. what the pty itself can
// carry. Prints MB/s for both and "ratio zmodem_receive = X.XX" (ours over cat).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/pty.h"
#include "terminal/zmodem.h"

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

// Seconds for one sz run into our receiver, the file saved to `out_path`.
double zmodem_once(const std::string& file, const std::string& out_path) {
  auto sh = start("stty raw -echo; exec sz -q " + file);
  bool saved = false;
  korvel::ZmodemReceiver rx([&](const korvel::ZmodemFile& f) {
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved = fd >= 0 && write_all(fd, f.data.data(), f.data.size()) && f.data.size() == kSize;
    if (fd >= 0) ::close(fd);
    return true;
  });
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
      const int at = korvel::zmodem_find_start(buf.data(), static_cast<size_t>(n));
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
  if (!saved || rx.cancelled()) {
    std::fprintf(stderr, "zmodem receive failed\n");
    std::exit(1);
  }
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
  const std::string out = std::string(dir) + "/received.bin";
  {
    std::vector<uint64_t> data(kSize / 8);
    std::mt19937_64 rng(42);
    for (auto& w : data) w = rng();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !write_all(fd, data.data(), kSize)) return 1;
    ::close(fd);
  }
  double best_z = 1e9, best_c = 1e9;
  for (int i = 0; i < 3; ++i) {
    best_z = std::min(best_z, zmodem_once(file, out));
    best_c = std::min(best_c, cat_once(file));
  }
  const double mb = static_cast<double>(kSize) / 1e6;
  std::printf("zmodem_receive (sz -> our receiver, saved): %.1f MB/s\n", mb / best_z);
  std::printf("cat through the same pty:                   %.1f MB/s\n", mb / best_c);
  std::printf("ratio zmodem_receive = %.2f\n", best_c / best_z);
  ::unlink(file.c_str());
  ::unlink(out.c_str());
  ::rmdir(dir);
  return 0;
}
