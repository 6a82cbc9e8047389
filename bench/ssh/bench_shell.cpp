// Shell throughput: 200 MB of output pulled through our SSH shell transport and
// through OpenSSH's own client (BatchMode, same key, same cipher and MAC) from
// the same throwaway sshd, plus the echo round trip of one typed byte.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ssh/ssh_shell.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"

// Measures output throughput for two SSH clients against one shared server, then the latency of
// single bytes. For our client, callbacks on a Sink count and time incoming chunks while the
// benchmark waits on its condition variable; the ssh program is spawned instead and its stdout
// read through a pipe. Both rates run from the first to the last chunk received, so login and
// command start-up stay out of them. Results go into globals, which main turns into the closing
// ratio.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kPayload = 200ull * 1024 * 1024;

double g_ours_rate = 0, g_ssh_rate = 0;
std::string g_cipher;
// libssh2 1.10 puts hmac-sha2-256 first and OpenSSH's server accepts it; the
// ssh client would otherwise pick umac-64-etm.
const std::string g_mac = "hmac-sha2-256";

qmtest::SshdFixture& server() { return qmtest::SshdFixture::shared(); }

korvel::core::SshConfig config() {
  auto& f = server();
  korvel::core::SshConfig c = qmtest::fixture_config(f);
  c.private_key_path = f.key_path;
  c.rows = 50;
  c.cols = 200;
  return c;
}

// Shell output sink: counts payload bytes and watches for a marker.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  std::string tail;  // last bytes, for the marker
  uint64_t total = 0;
  Clock::time_point first{}, last{};
  // Sticky: reset leaves it set, so after a disconnect every later wait fails at once.
  bool closed = false;

  // The callbacks hold a bare pointer to this Sink, so it must outlive the client; the benchmarks
  // declare it first so that it is destroyed last.
  void attach(korvel::ssh::SshShellClient& c) {
    c.on_data = [this](const uint8_t* p, size_t n) {
      std::lock_guard<std::mutex> l(m);
      auto now = Clock::now();
      if (total == 0) first = now;
      last = now;
      total += n;
      tail.append(reinterpret_cast<const char*>(p), n);
      // Appending before trimming lets a marker split between two chunks still match. Only the
      // last 256 bytes can be searched, so a marker has to come close to the end of the output.
      if (tail.size() > 256) tail.erase(0, tail.size() - 256);
      cv.notify_all();
    };
    c.on_closed = [this](const std::string&) {
      std::lock_guard<std::mutex> l(m);
      closed = true;
      cv.notify_all();
    };
  }
  // Must run before the next command is typed: a marker left in tail would satisfy the next wait
  // at once, and a total of 0 makes the next chunk set first again.
  void reset() {
    std::lock_guard<std::mutex> l(m);
    tail.clear();
    total = 0;
  }
  // A close wakes the wait early and gives false even if the marker is in tail; a timeout gives
  // false too.
  bool wait_for(const std::string& marker, int seconds) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(seconds), [&] {
      return closed || tail.find(marker) != std::string::npos;
    }) && !closed;
  }
};

bool type(korvel::ssh::SshShellClient& c, const std::string& s) {
  return c.write_input(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Connects `client`, reporting into `sink`, to the test server; false after
// marking the run skipped.
bool connect_client(benchmark::State& state, Sink& sink, korvel::ssh::SshShellClient& client) {
  // Attached before connect so that output arriving right after login is not lost.
  sink.attach(client);
  std::string error;
  if (!client.connect(config(), error)) {
    state.SkipWithError(error.c_str());
    return false;
  }
  return true;
}

void BM_OurShell(benchmark::State& state) {
  if (!server().ok) {
    state.SkipWithError(("sshd: " + server().error).c_str());
    return;
  }
  Sink sink;
  korvel::ssh::SshShellClient client;
  if (!connect_client(state, sink, client)) return;
  g_cipher = client.cipher();
  // Waiting for READY makes sure stty has run before the timed command is sent. If this line
  // itself is echoed, it shows R''EADY and does not match.
  type(client, "stty -echo; echo R''EADY\n");
  if (!sink.wait_for("READY", 20)) {
    state.SkipWithError("shell did not start");
    return;
  }
  for (auto _ : state) {
    sink.reset();
    // Quotes split the marker so nothing but the command's output matches.
    type(client, "head -c " + std::to_string(kPayload) + " /dev/zero; echo; echo D''ONE\n");
    if (!sink.wait_for("DONE", 300)) {
      state.SkipWithError("no end marker");
      return;
    }
    // Output such as a prompt can still arrive after the marker, so the callback may be changing
    // these fields while they are read.
    std::lock_guard<std::mutex> l(sink.m);
    double secs = std::chrono::duration<double>(sink.last - sink.first).count();
    state.SetIterationTime(secs);
    // Decimal megabytes: 209715200 bytes in 0.5 s give about 419.4 MB/s. The few marker bytes are
    // counted as well.
    g_ours_rate = static_cast<double>(sink.total) / secs / 1e6;
    state.counters["MB/s"] = g_ours_rate;
  }
  client.close();
}

// Runs ssh with a pseudo terminal like ours and reads its stdout to the end.
void BM_OpenSshClient(benchmark::State& state) {
  auto& f = server();
  if (!f.ok) {
    state.SkipWithError("sshd not running");
    return;
  }
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::vector<std::string> argv = {"ssh",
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
                                     "-i",
                                     f.key_path,
                                     "-c",
                                     g_cipher.empty() ? "aes128-ctr" : g_cipher,
                                     "-o",
                                     "Compression=no",
                                     "-p",
                                     std::to_string(f.port),
                                     "-tt",
                                     f.user + "@" + f.host,
                                     "head -c " + std::to_string(kPayload) + " /dev/zero"};
    // Goes in right after "ssh", since options must precede the host. It also has to happen before
    // args is built, because args points into these strings.
    argv.insert(argv.begin() + 1, {"-m", g_mac});
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With stdin on /dev/null ssh cannot read from the benchmark's own terminal; -tt still forces
    // a remote pseudo terminal although stdin is not one.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 1 does not inherit O_CLOEXEC, so it survives exec while both
    // original pipe ends close in the child.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, "ssh", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      state.SkipWithError("cannot run ssh");
      return;
    }
    std::vector<char> buf(1 << 16);
    uint64_t total = 0;
    Clock::time_point first{}, last{};
    // Runs until end of file, which comes only because the parent has closed its own write end;
    // otherwise read would block after ssh exits.
    for (;;) {
      ssize_t n = ::read(out[0], buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      auto now = Clock::now();
      if (total == 0) first = now;
      last = now;
      total += static_cast<uint64_t>(n);
    }
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Zeros contain no newline for the remote terminal to expand, so a complete run delivers at
    // least kPayload bytes. A shorter one would give a rate for a partial transfer.
    if (total < kPayload) {
      state.SkipWithError(("ssh delivered only " + std::to_string(total) + " bytes").c_str());
      return;
    }
    double secs = std::chrono::duration<double>(last - first).count();
    state.SetIterationTime(secs);
    g_ssh_rate = static_cast<double>(total) / secs / 1e6;
    state.counters["MB/s"] = g_ssh_rate;
  }
}

// One typed byte until its echo arrives, many times; reports the median.
void BM_EchoRoundTrip(benchmark::State& state) {
  if (!server().ok) {
    state.SkipWithError("sshd not running");
    return;
  }
  Sink sink;
  korvel::ssh::SshShellClient client;
  if (!connect_client(state, sink, client)) return;
  // A raw cat echoes each byte as it comes, like a line editor does.
  type(client, "stty raw -echo; echo R''EADY; cat\n");
  if (!sink.wait_for("READY", 20)) {
    state.SkipWithError("shell did not start");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    // Drops the previous "x", which would otherwise end this wait before the new echo arrives.
    sink.reset();
    auto start = Clock::now();
    type(client, "x");
    if (!sink.wait_for("x", 10)) {
      state.SkipWithError("no echo");
      return;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    samples.push_back(secs);
  }
  if (!samples.empty()) {
    // With 200 samples this picks index 100, the upper of the two middle values. READY is printed
    // before cat starts, so the first byte may wait longer; the median keeps such outliers from
    // counting much.
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
  }
  client.close();
}

}  // namespace

// Registration order matters: this run stores the negotiated cipher in g_cipher for the ssh run
// that follows. UseManualTime makes the library use the SetIterationTime values instead of timing
// the whole loop body.
BENCHMARK(BM_OurShell)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSshClient)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoRoundTrip)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// SIGPIPE is ignored so that writing to a connection the peer has closed returns an error instead
// of killing the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("ours %.1f MB/s, OpenSSH ssh %.1f MB/s (cipher %s)\n", g_ours_rate, g_ssh_rate,
              g_cipher.c_str());
  // Above 1 means our transport is faster: 400 against 320 MB/s prints 1.25. It prints 0.00 if the
  // ssh run was filtered out or skipped.
  std::printf("ratio ssh_shell_throughput = %.2f\n",
              g_ssh_rate > 0 ? g_ours_rate / g_ssh_rate : 0.0);
  return 0;
}
