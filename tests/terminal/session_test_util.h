#pragma once
// Small helpers shared by the session and telnet tests: a thread-safe byte sink
// with bounded waits, and a one-connection scripted TCP peer on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace qmtest {

// Collects bytes from a reader thread; waits are bounded (never asserted on).
class ByteSink {
 public:
  void append(const std::uint8_t* d, std::size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    data_.append(reinterpret_cast<const char*>(d), n);
    cv_.notify_all();
  }
  void set_closed(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    reason_ = reason;
    ++close_count_;
    cv_.notify_all();
  }
  // True once `needle` has arrived after offset `from`.
  bool wait_for(const std::string& needle, std::size_t from = 0, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      return data_.size() > from && data_.find(needle, from) != std::string::npos;
    });
  }
  bool wait_closed(int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return closed_; });
  }
  std::string data() {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return data_.size();
  }
  std::string reason() {
    std::lock_guard<std::mutex> lock(mu_);
    return reason_;
  }
  int close_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return close_count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool closed_ = false;
  std::string reason_;
  int close_count_ = 0;
};

// Listens on 127.0.0.1 (free port); accept() takes the one client after it
// connected. Reads are bounded by a time-out.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 4);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~ScriptedPeer() {
    if (fd_ >= 0) ::close(fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  bool accept(int timeout_ms = 10000) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  void send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Reads until `n` bytes arrived (or the time-out); returns what arrived.
  std::string read_bytes(std::size_t n, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got_.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !fill(static_cast<int>(left))) break;
    }
    std::string out = got_.substr(0, std::min(n, got_.size()));
    got_.erase(0, out.size());
    return out;
  }
  // Everything that arrives within `ms` (for "nothing was sent" checks).
  std::string drain(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !fill(static_cast<int>(left))) break;
    }
    std::string out;
    out.swap(got_);
    return out;
  }
  void close_client() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port = 0;

 private:
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int listen_fd_ = -1;
  int fd_ = -1;
  std::string got_;
};

inline std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace qmtest

#include <thread>

#include "terminal/session.h"
#include "tests/support/wait_until.h"

namespace qmtest {

// The session's screen (scroll-back and screen rows) as text, one line per row,
// trailing blanks removed; non-ASCII code points are written as UTF-8.
inline std::string screen_text(korvel::terminal::ShellTerminalSession& s) {
  std::string out;
  s.with_snapshot([&](const KorvelSnapshot& snap) {
    for (int r = 0; r < snap.rows; ++r) {
      std::string line;
      for (int c = 0; c < snap.cols; ++c) {
        std::uint32_t cp = snap.cells[r * snap.cols + c].codepoint;
        if (cp == 0) continue;
        if (cp < 0x80) {
          line.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          line.push_back(static_cast<char>(0xC0 | (cp >> 6)));
          line.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
          line.push_back(static_cast<char>(0xE0 | (cp >> 12)));
          line.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          line.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          line.push_back(static_cast<char>(0xF0 | (cp >> 18)));
          line.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
          line.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          line.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line;
      out += '\n';
    }
  });
  return out;
}

// Waits (bounded) until the screen shows `needle`.
inline bool wait_screen(korvel::terminal::ShellTerminalSession& s, const std::string& needle,
                        int timeout_ms = 15000) {
  return wait_until([&] { return screen_text(s).find(needle) != std::string::npos; },
                    std::chrono::milliseconds(timeout_ms));
}

// Types the ZMODEM cancel (five Ctrl-X) into a running transfer, waits for
// the cancelled notice, then types `echo after-$((round*7))` and `enter` until
// the shell answers it: the peer, as it stops, throws away what it has not
// read yet, a line typed meanwhile too. False when either does not come.
inline bool cancel_transfer_until_shell_answers(korvel::terminal::ShellTerminalSession& s,
                                                const std::string& notice, int round,
                                                const std::string& enter) {
  for (int i = 0; i < 5; ++i)
    if (!s.send_input("\x18")) return false;
  // The notice stands on a line of its own: look for it without its CR LFs.
  if (!wait_screen(s, notice.substr(2, notice.size() - 4), 60000)) return false;
  const std::string answer = "after-" + std::to_string(round * 7);
  const auto answered = [&] {
    return s.send_input("echo after-$((" + std::to_string(round) + "*7))" + enter) &&
           wait_screen(s, answer, 2000);
  };
  return wait_until(answered, std::chrono::seconds(60));
}

// Waits (bounded) for a close reason.
inline bool wait_close_reason(korvel::terminal::ShellTerminalSession& s, std::string& reason,
                              int timeout_ms = 15000) {
  return wait_until([&] { return s.take_close_reason(reason); },
                    std::chrono::milliseconds(timeout_ms));
}

// Deterministic bytes of every value, for transfer payloads.
inline std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Outcomes reported through a ZMODEM download or upload callback.
struct Outcomes {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> items;
  std::function<void(const std::string&, bool)> callback() {
    return [this](const std::string& path, bool ok) {
      std::lock_guard<std::mutex> lock(mu);
      items.emplace_back(path, ok);
    };
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return items.size();
  }
  // Waits (bounded) until `n` outcomes have arrived.
  bool wait_for(std::size_t n, int timeout_ms = 30000) {
    return wait_until([&] { return size() >= n; }, std::chrono::milliseconds(timeout_ms));
  }
};

}  // namespace qmtest
