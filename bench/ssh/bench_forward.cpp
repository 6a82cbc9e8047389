// Port forwarding: 500 MB pushed through our local forward and through
// OpenSSH's `ssh -L` (same server, key, cipher and MAC) into a counting sink,
// and 500 MB pulled the other way from a source behind the forward, with the
// CPU time each relay spent on it; and the set-up time of one
// forwarded connection through our SOCKS5 proxy against `ssh -D` (TCP connect
// to the proxy until the CONNECT reply).
//
// Reading the throughput ratios: both relays spend the same on the MAC
// (HMAC-SHA-256 over every packet) and on the socket copies, but libssh2 1.10
// runs the cipher one 16-byte block per EVP_Cipher call (31 million calls per
// 500 MB), where ssh encrypts a whole packet per call. That per-call overhead
// is about 0.6 s of relay CPU per 500 MB in each direction, a third of our
// relay's time, and it is inside the library: when the relay thread is what
// limits the rate, our forward moves about two thirds of what ssh -L does.

#include <benchmark/benchmark.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ssh/forward_runtime.h"
#include "tests/ssh/forward_test_util.h"
#include "tests/support/background_process.h"
#include "tests/support/fixture_util.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kPayload = 500ull * 1000 * 1000;
constexpr int kSetupRounds = 20;

double g_ours_rate = 0, g_ssh_rate = 0;
double g_ours_cpu = 0, g_ssh_cpu = 0;  // relay CPU seconds for the payload
double g_ours_pull_rate = 0, g_ssh_pull_rate = 0;
double g_ours_pull_cpu = 0, g_ssh_pull_cpu = 0;
double g_ours_setup_ms = 0, g_ssh_setup_ms = 0;
std::string g_cipher = "aes128-ctr", g_mac = "hmac-sha2-256";

qmtest::SshdFixture& server() { return qmtest::SshdFixture::shared(); }

double clock_seconds(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double thread_cpu_seconds() { return clock_seconds(CLOCK_THREAD_CPUTIME_ID); }

// CPU time of another (single-threaded) process, in nanoseconds as the
// scheduler counts it; -1 when it cannot be read.
double process_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = -1;
  if (!(in >> ns)) return -1;
  return ns / 1e9;
}

korvel::core::SshConfig config() {
  korvel::core::SshConfig c = qmtest::fixture_config(server());
  c.private_key_path = server().key_path;
  return c;
}

// What our sessions negotiate, so that ssh is held to the same cipher and MAC.
void learn_methods() {
  korvel::ssh::SshConnection c;
  std::string err;
  if (!c.open(config(), err, {})) return;
  if (const char* m = libssh2_session_methods(c.session(), LIBSSH2_METHOD_CRYPT_CS)) g_cipher = m;
  if (const char* m = libssh2_session_methods(c.session(), LIBSSH2_METHOD_MAC_CS)) g_mac = m;
}

// Counts what each connection brings until its end, answers "OK" and closes.
// The clock runs from the first byte to the last, so that connection set-up is
// not part of the rate.
class Sink {
 public:
  Sink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    accept_ = std::thread([this] { run(); });
  }
  ~Sink() {
    ::shutdown(listener_, SHUT_RDWR);
    accept_.join();
    ::close(listener_);
    for (auto& t : conns_) t.join();
  }
  // Rate in MB/s of the connection that carried the most bytes since reset,
  // and the CPU seconds its sink thread spent.
  double best_rate(std::uint64_t& bytes, double& cpu) {
    std::lock_guard<std::mutex> l(m_);
    double rate = 0;
    bytes = 0;
    cpu = 0;
    for (const auto& r : results_) {
      if (r.bytes > bytes) {
        bytes = r.bytes;
        cpu = r.cpu;
        rate = static_cast<double>(r.bytes) /
               std::chrono::duration<double>(r.last - r.first).count() / 1e6;
      }
    }
    return rate;
  }
  void reset() {
    std::lock_guard<std::mutex> l(m_);
    results_.clear();
  }
  std::uint16_t port = 0;

 private:
  struct Result {
    std::uint64_t bytes = 0;
    Clock::time_point first, last;
    double cpu = 0;
  };
  void run() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    const double cpu0 = thread_cpu_seconds();
    std::vector<char> buf(1 << 18);
    Result r;
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      const auto now = Clock::now();
      if (r.bytes == 0) r.first = now;
      r.last = now;
      r.bytes += static_cast<std::uint64_t>(n);
    }
    r.cpu = thread_cpu_seconds() - cpu0;
    {
      // Recorded before the answer, which the pusher reads the results on.
      std::lock_guard<std::mutex> l(m_);
      results_.push_back(r);
    }
    fwdtest::send_all(fd, "OK");
    ::close(fd);
  }
  int listener_ = -1;
  std::thread accept_;
  std::vector<std::thread> conns_;
  std::mutex m_;
  std::vector<Result> results_;
};

Sink& sink() {
  static Sink s;
  return s;
}

const std::vector<char>& payload_block() {
  static const std::vector<char> block = [] {
    std::vector<char> b(1 << 20);
    std::mt19937 gen(1);
    for (auto& c : b) c = static_cast<char>(gen());
    return b;
  }();
  return block;
}

// Sends the payload to each connection, ends its sending side and waits for
// the peer to close. Keeps the CPU seconds of the last connection's sending.
class Source {
 public:
  Source() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    accept_ = std::thread([this] { run(); });
  }
  ~Source() {
    ::shutdown(listener_, SHUT_RDWR);
    accept_.join();
    ::close(listener_);
    for (auto& t : conns_) t.join();
  }
  double cpu() {
    std::lock_guard<std::mutex> l(m_);
    return cpu_;
  }
  std::uint16_t port = 0;

 private:
  void run() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    const double cpu0 = thread_cpu_seconds();
    const auto& block = payload_block();
    for (std::uint64_t left = kPayload; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      if (!fwdtest::send_all(fd, std::string_view(block.data(), n))) break;
      left -= n;
    }
    {
      // Kept before the end of stream, which the puller waits for.
      std::lock_guard<std::mutex> l(m_);
      cpu_ = thread_cpu_seconds() - cpu0;
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {}
    ::close(fd);
  }
  int listener_ = -1;
  std::thread accept_;
  std::vector<std::thread> conns_;
  std::mutex m_;
  double cpu_ = 0;
};

Source& source() {
  static Source s;
  return s;
}

// Pushes the payload into `port`, ends the sending side and waits for the
// sink's "OK" through the same path. Empty on success, else what went wrong.
std::string push_payload(std::uint16_t port) {
  const auto& block = payload_block();
  int fd = fwdtest::connect_loopback(port);
  if (fd < 0) return "connect failed";
  std::uint64_t left = kPayload;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (!fwdtest::send_all(fd, std::string_view(block.data(), n))) {
      ::close(fd);
      return "send failed";
    }
    left -= n;
  }
  ::shutdown(fd, SHUT_WR);
  const bool got = fwdtest::recv_n(fd, 2) == "OK";
  ::close(fd);
  return got ? "" : "no answer from the sink";
}

// Where the relay's CPU time is read: our relay runs in this process beside
// the pusher and the sink, whose own time is taken off; ssh is a process of
// its own.
struct RelayCpu {
  int pid = 0;  // 0: this process
  double read() const {
    return pid ? process_cpu_seconds(pid) : clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
  }
};

// Reports the sink's rate for the pushed payload and the relay's CPU seconds.
bool measure_push(benchmark::State& state, std::uint16_t port, const RelayCpu& relay, double& rate,
                  double& cpu) {
  sink().reset();
  const double relay0 = relay.read();
  const double pusher0 = thread_cpu_seconds();
  const std::string err = push_payload(port);
  const double pusher = thread_cpu_seconds() - pusher0;
  const double relay1 = relay.read();
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return false;
  }
  std::uint64_t bytes = 0;
  double sink_cpu = 0;
  rate = sink().best_rate(bytes, sink_cpu);
  if (bytes != kPayload) {
    state.SkipWithError(("sink got " + std::to_string(bytes) + " bytes").c_str());
    return false;
  }
  cpu = relay1 - relay0;
  if (relay.pid == 0) cpu -= pusher + sink_cpu;
  state.SetIterationTime(static_cast<double>(kPayload) / 1e6 / rate);
  state.counters["MB/s"] = rate;
  state.counters["relay_cpu_s"] = cpu;
  return true;
}

// Reads everything the source sends through `port` until its end of stream:
// the rate from the first byte to the last, and the relay's CPU seconds.
bool measure_pull(benchmark::State& state, std::uint16_t port, const RelayCpu& relay, double& rate,
                  double& cpu) {
  const double relay0 = relay.read();
  const double puller0 = thread_cpu_seconds();
  int fd = fwdtest::connect_loopback(port);
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return false;
  }
  std::vector<char> buf(1 << 18);
  std::uint64_t bytes = 0;
  Clock::time_point first, last;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    last = Clock::now();
    if (bytes == 0) first = last;
    bytes += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  const double puller = thread_cpu_seconds() - puller0;
  const double relay1 = relay.read();
  if (bytes != kPayload) {
    state.SkipWithError(("puller got " + std::to_string(bytes) + " bytes").c_str());
    return false;
  }
  rate = static_cast<double>(bytes) / std::chrono::duration<double>(last - first).count() / 1e6;
  cpu = relay1 - relay0;
  if (relay.pid == 0) cpu -= puller + source().cpu();
  state.SetIterationTime(static_cast<double>(kPayload) / 1e6 / rate);
  state.counters["MB/s"] = rate;
  state.counters["relay_cpu_s"] = cpu;
  return true;
}

std::vector<std::string> ssh_argv(const std::string& forward_flag, const std::string& forward) {
  auto& f = server();
  return {"ssh",
          "-N",
          "-q",
          "-F",
          "/dev/null",
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=yes",
          "-o",
          "UserKnownHostsFile=" + f.known_hosts_path,
          "-o",
          "IdentitiesOnly=yes",
          "-o",
          "ExitOnForwardFailure=yes",
          "-i",
          f.key_path,
          "-c",
          g_cipher,
          "-m",
          g_mac,
          "-o",
          "Compression=no",
          "-p",
          std::to_string(f.port),
          forward_flag,
          forward,
          f.user + "@" + f.host};
}

// An ssh client forwarding with `flag` `forward`, ready once `port` accepts.
std::unique_ptr<qmtest::BackgroundProcess> start_ssh(const std::string& flag,
                                                     const std::string& forward,
                                                     std::uint16_t port) {
  auto p = std::make_unique<qmtest::BackgroundProcess>(ssh_argv(flag, forward));
  if (p->pid <= 0 ||
      !qmtest::wait_until([&] { return qmtest::loopback_accepts(port); }, std::chrono::seconds(20)))
    return nullptr;
  return p;
}

bool server_ok(benchmark::State& state) {
  if (server().ok) return true;
  state.SkipWithError(("sshd: " + server().error).c_str());
  return false;
}

using Measure = bool (*)(benchmark::State&, std::uint16_t, const RelayCpu&, double&, double&);

// Our local forward to `target` on the server, measured by `measure`.
void run_ours(benchmark::State& state, std::uint16_t target, Measure measure, double& rate,
              double& cpu) {
  if (!server_ok(state)) return;
  learn_methods();
  korvel::ssh::ForwardRuntime rt;
  korvel::ssh::ForwardRule rule;
  rule.local_port = qmtest::free_loopback_port();
  rule.remote_port = target;
  std::string err;
  if (!rt.start_local(config(), rule, err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state)
    if (!measure(state, static_cast<std::uint16_t>(rt.bound_local_port()), RelayCpu{}, rate, cpu))
      return;
}

// `ssh -L` to `target` on the server, measured by `measure`.
void run_openssh(benchmark::State& state, std::uint16_t target, Measure measure, double& rate,
                 double& cpu) {
  if (!server_ok(state)) return;
  const std::uint16_t port = qmtest::free_loopback_port();
  auto ssh = start_ssh("-L", std::to_string(port) + ":127.0.0.1:" + std::to_string(target), port);
  if (!ssh) {
    state.SkipWithError("ssh -L did not come up");
    return;
  }
  for (auto _ : state)
    if (!measure(state, port, RelayCpu{ssh->pid}, rate, cpu)) return;
}

void BM_OurLocalForward(benchmark::State& state) {
  run_ours(state, sink().port, measure_push, g_ours_rate, g_ours_cpu);
}

void BM_OpenSshLocalForward(benchmark::State& state) {
  run_openssh(state, sink().port, measure_push, g_ssh_rate, g_ssh_cpu);
}

void BM_OurLocalForwardPull(benchmark::State& state) {
  run_ours(state, source().port, measure_pull, g_ours_pull_rate, g_ours_pull_cpu);
}

void BM_OpenSshLocalForwardPull(benchmark::State& state) {
  run_openssh(state, source().port, measure_pull, g_ssh_pull_rate, g_ssh_pull_cpu);
}

// One SOCKS5 CONNECT to the sink through the proxy on `proxy`, timed from the
// TCP connect to the success reply; -1 on failure.
double socks_setup_ms(std::uint16_t proxy) {
  const auto t0 = Clock::now();
  int fd = fwdtest::connect_loopback(proxy);
  if (fd < 0) return -1;
  std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  req += static_cast<char>(sink().port >> 8);
  req += static_cast<char>(sink().port & 0xff);
  const bool ok =
      fwdtest::send_all(fd, req) &&
      fwdtest::recv_n(fd, 12) == std::string("\x05\x00\x05\x00\x00\x01\0\0\0\0\0\0", 12);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::close(fd);
  return ok ? ms : -1;
}

void run_setup(benchmark::State& state, std::uint16_t proxy, double& median_ms) {
  std::vector<double> samples;
  for (auto _ : state) {
    const double ms = socks_setup_ms(proxy);
    if (ms < 0) {
      state.SkipWithError("SOCKS connect failed");
      return;
    }
    state.SetIterationTime(ms / 1000);
    samples.push_back(ms);
  }
  std::sort(samples.begin(), samples.end());
  median_ms = samples[samples.size() / 2];
  state.counters["median_ms"] = median_ms;
}

void BM_OurSocksSetup(benchmark::State& state) {
  if (!server_ok(state)) return;
  korvel::ssh::ForwardRuntime rt;
  korvel::ssh::ForwardRule rule;
  rule.kind = korvel::ssh::ForwardKind::Dynamic;
  rule.local_port = qmtest::free_loopback_port();
  std::string err;
  if (!rt.start_dynamic(config(), rule, err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  run_setup(state, static_cast<std::uint16_t>(rt.bound_local_port()), g_ours_setup_ms);
}

void BM_OpenSshSocksSetup(benchmark::State& state) {
  if (!server_ok(state)) return;
  const std::uint16_t port = qmtest::free_loopback_port();
  auto ssh = start_ssh("-D", "127.0.0.1:" + std::to_string(port), port);
  if (!ssh) {
    state.SkipWithError("ssh -D did not come up");
    return;
  }
  run_setup(state, port, g_ssh_setup_ms);
}

}  // namespace

BENCHMARK(BM_OurLocalForward)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSshLocalForward)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurLocalForwardPull)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSshLocalForwardPull)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurSocksSetup)
    ->Iterations(kSetupRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSshSocksSetup)
    ->Iterations(kSetupRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("local forward of %llu MB: ours %.1f MB/s, ssh -L %.1f MB/s (cipher %s, MAC %s)\n",
              static_cast<unsigned long long>(kPayload / 1000000), g_ours_rate, g_ssh_rate,
              g_cipher.c_str(), g_mac.c_str());
  std::printf("relay CPU for %llu MB: ours %.2f s, ssh -L %.2f s\n",
              static_cast<unsigned long long>(kPayload / 1000000), g_ours_cpu, g_ssh_cpu);
  std::printf("pulled through the local forward: ours %.1f MB/s, ssh -L %.1f MB/s\n",
              g_ours_pull_rate, g_ssh_pull_rate);
  std::printf("relay CPU for %llu MB pulled: ours %.2f s, ssh -L %.2f s\n",
              static_cast<unsigned long long>(kPayload / 1000000), g_ours_pull_cpu, g_ssh_pull_cpu);
  std::printf(
      "forwarded connection set-up (median of %d): ours (SOCKS5, own SSH login each) %.2f ms, "
      "ssh -D %.2f ms\n",
      kSetupRounds, g_ours_setup_ms, g_ssh_setup_ms);
  std::printf("ratio port_forward_throughput = %.2f\n",
              g_ssh_rate > 0 ? g_ours_rate / g_ssh_rate : 0.0);
  std::printf("ratio forward_cpu = %.2f\n", g_ours_cpu > 0 ? g_ssh_cpu / g_ours_cpu : 0.0);
  std::printf("ratio port_forward_pull_throughput = %.2f\n",
              g_ssh_pull_rate > 0 ? g_ours_pull_rate / g_ssh_pull_rate : 0.0);
  std::printf("ratio forward_pull_cpu = %.2f\n",
              g_ours_pull_cpu > 0 ? g_ssh_pull_cpu / g_ours_pull_cpu : 0.0);
  return 0;
}
