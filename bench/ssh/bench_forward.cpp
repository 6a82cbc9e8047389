// Port forwarding: 500 MB pushed through our local forward and through
// OpenSSH's `ssh -L` (same server, key, cipher and MAC) into a counting sink,
// and 500 MB pulled the other way from a source behind the forward; and the
// set-up time of one forwarded connection through our SOCKS5 proxy against
// `ssh -D` (TCP connect to the proxy until the CONNECT reply).
//
// One transfer on a shared machine says little, so each direction moves the
// payload several times (QM_FORWARD_ROUNDS, 5 by default) through ours and
// ssh -L in turn, the first of each round alternating, and each ratio is the
// median of the rounds' own ratios. Every round shows, for both relays, their
// CPU seconds, the share of the transfer's time they ran and the share they
// were runnable but waited for a CPU, and the CPU seconds of sshd (beside ours
// this includes the login of the connection's own session, about 0.2 s).
//
// Reading the throughput ratios: both relays spend the same on the MAC
// (HMAC-SHA-256 over every packet) and on the socket copies, but libssh2 1.10
// runs the cipher one 16-byte block per EVP_Cipher call (31 million calls per
// 500 MB), where ssh encrypts a whole packet per call. That per-call overhead
// is about 0.6 s of relay CPU per 500 MB in each direction, and it is inside
// the library: outside libcrypto our relay spends about what ssh does, with
// fewer system calls per MB, and it hardly ever sleeps mid-transfer. So our
// relay is the stage that bounds the rate (busy and queued add up to nearly
// 100%), and the throughput ratio follows the CPU ratio, moved by how much
// CPU the machine's other work leaves both relays.

#include <benchmark/benchmark.h>
#include <dirent.h>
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
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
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

double g_ours_setup_ms = 0, g_ssh_setup_ms = 0;
std::string g_cipher = "aes128-ctr", g_mac = "hmac-sha2-256";

qmtest::SshdFixture& server() { return qmtest::SshdFixture::shared(); }

// Time on a CPU and time runnable but waiting for one, in seconds, as the
// scheduler counts them for a process or thread (its schedstat file).
struct SchedTimes {
  double cpu = 0, runq = 0;
};

SchedTimes sched_times(const std::string& path) {
  std::ifstream in(path);
  double cpu_ns = 0, runq_ns = 0;
  if (!(in >> cpu_ns >> runq_ns)) return {};
  return {cpu_ns / 1e9, runq_ns / 1e9};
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

// CPU seconds (user and system, with that of the children each one reaped)
// of process `root` and of each process below it, by process id, found
// through each one's list of children (sshd's processes have one thread each;
// a full scan of /proc took tens of milliseconds here).
std::map<int, double> process_tree(int root) {
  std::map<int, double> tree;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<int> todo{root};
  while (!todo.empty() && tree.size() < 4096) {
    const int pid = todo.back();
    todo.pop_back();
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream in(dir + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 > line.size()) continue;
    std::istringstream rest(line.substr(name_end + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) rest >> skip;  // state .. major faults of children
    long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    if (!(rest >> utime >> stime >> cutime >> cstime)) continue;
    tree[pid] = static_cast<double>(utime + stime + cutime + cstime) / tick;
    std::ifstream children(dir + "/task/" + std::to_string(pid) + "/children");
    for (int child = 0; children >> child;)
      if (!tree.count(child)) todo.push_back(child);
  }
  return tree;
}

// The CPU seconds of sshd and all its processes so far. Read while the
// measured connection's own processes still run: sshd's listener does not
// count what its ended connections used.
double server_cpu_seconds() {
  double sum = 0;
  for (const auto& [pid, cpu] : process_tree(server().pid)) sum += cpu;
  return sum;
}

// Waits (at most 5 s) until the server runs no process that `before` did not
// list, so that one connection's ending never falls into the next one's
// figures.
void wait_server_settled(const std::map<int, double>& before) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    bool extra = false;
    for (const auto& entry : process_tree(server().pid))
      if (!before.count(entry.first)) extra = true;
    if (!extra) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// What the figures of one transfer are taken from, read at its start and at
// the end of its data: our process's threads (one of them our relay), the
// ssh client (its relay) when there is one, and sshd's CPU seconds.
struct Reading {
  std::map<int, SchedTimes> threads;
  SchedTimes ssh;
  double server = 0;
};

Reading take_reading(int ssh_pid) {
  Reading r;
  if (ssh_pid > 0) {
    r.ssh = sched_times("/proc/" + std::to_string(ssh_pid) + "/schedstat");
  } else if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      const int tid = std::atoi(e->d_name);
      if (tid > 0)
        r.threads[tid] = sched_times(std::string("/proc/self/task/") + e->d_name + "/schedstat");
    }
    ::closedir(dir);
  }
  r.server = server_cpu_seconds();
  return r;
}

// One payload through one relay: the rate from the first byte to the last;
// the relay's seconds on a CPU and runnable but waiting for one; sshd's CPU
// seconds.
struct Sample {
  double rate = 0;  // MB/s
  double relay_cpu = 0, relay_runq = 0;
  double server_cpu = 0;
  double seconds() const { return static_cast<double>(kPayload) / 1e6 / rate; }
};

// The relay's and the server's share of the time between two readings. Our
// relay is the thread of this process that ran the most in between (the
// pusher, sink, puller and source do far less than it); a thread started
// after `before` counts from zero.
void fill_cpu(const Reading& before, const Reading& after, int ssh_pid, Sample& out) {
  SchedTimes relay;
  if (ssh_pid > 0) {
    relay = {after.ssh.cpu - before.ssh.cpu, after.ssh.runq - before.ssh.runq};
  } else {
    for (const auto& [tid, t] : after.threads) {
      auto was = before.threads.find(tid);
      const SchedTimes start = was == before.threads.end() ? SchedTimes{} : was->second;
      if (t.cpu - start.cpu > relay.cpu) relay = {t.cpu - start.cpu, t.runq - start.runq};
    }
  }
  out.relay_cpu = relay.cpu;
  out.relay_runq = relay.runq;
  out.server_cpu = after.server - before.server;
}

// Counts what each connection brings until its end, answers "OK" and closes.
// The clock runs from the first byte to the last, so that connection set-up is
// not part of the rate. At the end of the data, while the connection and the
// relay's thread are still there, it takes the reading that reset() asked for.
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
  // and the reading taken at its end.
  double best_rate(std::uint64_t& bytes, Reading& end) {
    std::lock_guard<std::mutex> l(m_);
    double rate = 0;
    bytes = 0;
    for (const auto& r : results_) {
      if (r.bytes > bytes) {
        bytes = r.bytes;
        end = r.end;
        rate = static_cast<double>(r.bytes) /
               std::chrono::duration<double>(r.last - r.first).count() / 1e6;
      }
    }
    return rate;
  }
  // Forgets the results; the next connections' readings are of `ssh_pid`'s
  // relay (0: ours).
  void reset(int ssh_pid) {
    std::lock_guard<std::mutex> l(m_);
    results_.clear();
    ssh_pid_ = ssh_pid;
  }
  std::uint16_t port = 0;

 private:
  struct Result {
    std::uint64_t bytes = 0;
    Clock::time_point first, last;
    Reading end;
  };
  void run() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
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
    {
      // Recorded before the answer, which the pusher reads the results on.
      std::lock_guard<std::mutex> l(m_);
      r.end = take_reading(ssh_pid_);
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
  int ssh_pid_ = 0;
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
// the peer to close.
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
    const auto& block = payload_block();
    for (std::uint64_t left = kPayload; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      if (!fwdtest::send_all(fd, std::string_view(block.data(), n))) break;
      left -= n;
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {}
    ::close(fd);
  }
  int listener_ = -1;
  std::thread accept_;
  std::vector<std::thread> conns_;
};

Source& source() {
  static Source s;
  return s;
}

// Pushes the payload into `port` (the relay of ssh `ssh_pid`, 0: ours), ends
// the sending side and waits for the sink's "OK" through the same path. Empty
// on success, else what went wrong.
std::string measure_push(std::uint16_t port, int ssh_pid, Sample& out) {
  const auto& block = payload_block();
  const auto server_before = process_tree(server().pid);
  sink().reset(ssh_pid);
  const Reading before = take_reading(ssh_pid);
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
  wait_server_settled(server_before);
  if (!got) return "no answer from the sink";
  std::uint64_t bytes = 0;
  Reading after;
  out.rate = sink().best_rate(bytes, after);
  if (bytes != kPayload) return "sink got " + std::to_string(bytes) + " bytes";
  fill_cpu(before, after, ssh_pid, out);
  return "";
}

// Reads everything the source sends through `port` until its end of stream.
std::string measure_pull(std::uint16_t port, int ssh_pid, Sample& out) {
  const auto server_before = process_tree(server().pid);
  const Reading before = take_reading(ssh_pid);
  int fd = fwdtest::connect_loopback(port);
  if (fd < 0) return "connect failed";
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
  // Taken before the close, which ends our relay's thread and its sshd.
  const Reading after = take_reading(ssh_pid);
  ::close(fd);
  wait_server_settled(server_before);
  if (bytes != kPayload) return "puller got " + std::to_string(bytes) + " bytes";
  out.rate = static_cast<double>(bytes) / std::chrono::duration<double>(last - first).count() / 1e6;
  fill_cpu(before, after, ssh_pid, out);
  return "";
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

using Measure = std::string (*)(std::uint16_t, int, Sample&);

// Payloads per relay and direction: QM_FORWARD_ROUNDS, else 5.
int rounds() {
  const char* env = std::getenv("QM_FORWARD_ROUNDS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 5;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

double load_now() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// What one direction measured, round by round.
struct Rounds {
  std::vector<Sample> ours, ssh;
  double load_before = 0, load_after = 0;
  bool done = false;
  template <class Field>
  double median_of(const std::vector<Sample>& side, Field field) const {
    std::vector<double> v;
    for (const Sample& s : side) v.push_back(field(s));
    return median(v);
  }
  // Ours over ssh -L in each round, so that a load change between rounds
  // moves both sides of a ratio alike; the median of those.
  template <class Ratio>
  double paired_median(Ratio ratio) const {
    std::vector<double> v;
    for (std::size_t i = 0; i < ours.size() && i < ssh.size(); ++i)
      v.push_back(ratio(ours[i], ssh[i]));
    return median(v);
  }
};

Rounds g_push, g_pull;

// Our local forward and `ssh -L` to `target` on the server, each moving the
// payload `rounds()` times in turn (the first of each round alternates), so
// that both meet the same load on this shared machine.
void run_interleaved(benchmark::State& state, std::uint16_t target, Measure measure, Rounds& out) {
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
  const auto ours_port = static_cast<std::uint16_t>(rt.bound_local_port());
  const std::uint16_t ssh_port = qmtest::free_loopback_port();
  auto ssh =
      start_ssh("-L", std::to_string(ssh_port) + ":127.0.0.1:" + std::to_string(target), ssh_port);
  if (!ssh) {
    state.SkipWithError("ssh -L did not come up");
    return;
  }
  out = Rounds{};
  out.load_before = load_now();
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool ours = (round + turn) % 2 == 0;
        Sample sample;
        err = ours ? measure(ours_port, 0, sample) : measure(ssh_port, ssh->pid, sample);
        if (!err.empty()) {
          state.SkipWithError(((ours ? "ours: " : "ssh -L: ") + err).c_str());
          return;
        }
        (ours ? out.ours : out.ssh).push_back(sample);
      }
    }
    state.SetIterationTime(out.median_of(out.ours, [](const Sample& s) { return s.seconds(); }));
  }
  out.load_after = load_now();
  out.done = true;
  state.counters["ours_MB/s"] = out.median_of(out.ours, [](const Sample& s) { return s.rate; });
  state.counters["ssh_MB/s"] = out.median_of(out.ssh, [](const Sample& s) { return s.rate; });
}

void BM_LocalForwardPush(benchmark::State& state) {
  run_interleaved(state, sink().port, measure_push, g_push);
}

void BM_LocalForwardPull(benchmark::State& state) {
  run_interleaved(state, source().port, measure_pull, g_pull);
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

// Each round's figures, then the medians. Beside the relays' and sshd's CPU
// seconds stand the shares of the transfer's time the relay spent on a CPU
// ("busy") and runnable but waiting for one ("queued"): a relay whose two
// shares add up to nearly 100% is what bounded that rate (by its own work, or
// by a CPU it had to wait for on this shared machine); one with far less was
// waiting for its peers.
void print_direction(const char* how, const Rounds& r) {
  if (!r.done) return;
  auto share = [](double seconds, const Sample& s) { return 100 * seconds / s.seconds(); };
  auto line = [&](const Sample& s) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "%.1f MB/s, relay %.2f s CPU (%.0f%% busy, %.0f%% queued), sshd %.2f s", s.rate,
                  s.relay_cpu, share(s.relay_cpu, s), share(s.relay_runq, s), s.server_cpu);
    return std::string(text);
  };
  for (std::size_t i = 0; i < r.ours.size() && i < r.ssh.size(); ++i)
    std::printf("%s round %zu: ours %s | ssh -L %s\n", how, i + 1, line(r.ours[i]).c_str(),
                line(r.ssh[i]).c_str());
  auto med = [&](const std::vector<Sample>& side, double Sample::*field) {
    return r.median_of(side, [field](const Sample& s) { return s.*field; });
  };
  auto med_share = [&](const std::vector<Sample>& side, double Sample::*field) {
    return r.median_of(side, [&](const Sample& s) { return share(s.*field, s); });
  };
  std::printf(
      "local forward, %llu MB %s, median of %zu interleaved rounds (load %.1f before, %.1f "
      "after): ours %.1f MB/s, ssh -L %.1f MB/s (cipher %s, MAC %s)\n",
      static_cast<unsigned long long>(kPayload / 1000000), how, r.ours.size(), r.load_before,
      r.load_after, med(r.ours, &Sample::rate), med(r.ssh, &Sample::rate), g_cipher.c_str(),
      g_mac.c_str());
  for (int side = 0; side < 2; ++side) {
    const auto& v = side == 0 ? r.ours : r.ssh;
    std::printf("  %s medians: relay %.2f s CPU, %.0f%% busy, %.0f%% queued; sshd %.2f s CPU\n",
                side == 0 ? "ours  " : "ssh -L", med(v, &Sample::relay_cpu),
                med_share(v, &Sample::relay_cpu), med_share(v, &Sample::relay_runq),
                med(v, &Sample::server_cpu));
  }
}

// Throughput ours over ssh -L and CPU ssh -L over ours (higher is better for
// both), each the median of the rounds' own ratios.
void print_ratios(const char* rate_name, const char* cpu_name, const Rounds& r) {
  std::printf("ratio %s = %.2f\n", rate_name,
              r.paired_median([](const Sample& o, const Sample& h) { return o.rate / h.rate; }));
  std::printf("ratio %s = %.2f\n", cpu_name, r.paired_median([](const Sample& o, const Sample& h) {
    return o.relay_cpu > 0 ? h.relay_cpu / o.relay_cpu : 0.0;
  }));
}

}  // namespace

BENCHMARK(BM_LocalForwardPush)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalForwardPull)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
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
  print_direction("pushed", g_push);
  print_direction("pulled", g_pull);
  std::printf(
      "forwarded connection set-up (median of %d): ours (SOCKS5, own SSH login each) %.2f ms, "
      "ssh -D %.2f ms\n",
      kSetupRounds, g_ours_setup_ms, g_ssh_setup_ms);
  print_ratios("port_forward_throughput", "forward_cpu", g_push);
  print_ratios("port_forward_pull_throughput", "forward_pull_cpu", g_pull);
  return 0;
}
