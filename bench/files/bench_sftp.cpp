// Throughput of the SFTP engine against OpenSSH's own sftp client on the same
// loopback server, in one run: a file down, a file up, and a 10,000-entry
// listing. Both clients use aes128-ctr with hmac-sha2-256 (the server offers
// nothing else), the same key and the same files.
//
// QM_BENCH_SFTP_MIB sets the file size in MiB (default 1024).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/files/sftp_bench_server.h"
#include "files/shell_sftp_session.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

using qmbench::run;
using qmbench::Server;

// Points at the Server on main's stack. It is set before any case runs, and the helpers below use
// it without a check.
Server* g_server = nullptr;
std::int64_t g_size = 0;
qmbench::BestTimes g_seconds;  // best time of each case

void note(const std::string& name, double seconds) { g_seconds.note(name, seconds); }
using qmbench::timed;

// The server runs on this machine, so the same path works as the remote name in a download and the
// local name in an upload.
std::string source_file() { return g_server->data + "/source.bin"; }
std::string list_dir() { return g_server->data + "/many"; }

// Makes the source file and the folder of empty files if they are missing. Each case calls it
// before its loop, so whichever case runs first does the work and none of it is timed.
void prepare() {
  const std::string src = source_file();
  if (!fs::exists(src)) qmbench::make_random_file(src, g_size);
  if (!fs::exists(list_dir())) {
    fs::create_directories(list_dir());
    for (int i = 0; i < 10000; ++i)
      std::ofstream(list_dir() + "/entry-" + std::to_string(i) + ".txt");
  }
}

// Measures the transfer alone. Our session connects before the clock starts, while for sftp, which
// connects within its own process, the set-up is measured and subtracted.
void transfer_case(benchmark::State& state, bool ours, bool download) {
  prepare();
  const std::string target = g_server->data + "/copy.bin";
  for (auto _ : state) {
    bool ok = false;
    double secs;
    if (ours) {
      korvel::files::ShellSftpSession s;
      std::string err;
      // Without a connection there is nothing to time, so the whole case ends here and no time is
      // noted for this round.
      if (!s.connect(g_server->config(), err)) {
        state.SkipWithError(err.c_str());
        return;
      }
      // Overrides the engine's chunk size before the transfer starts; 256 becomes 262,144 bytes.
      // When the variable is unset the engine keeps its own value.
      if (const char* chunk = std::getenv("QM_BENCH_SFTP_CHUNK_KIB"))
        s.client().engine.options.chunk_size = std::atoll(chunk) * 1024;
      secs = timed(
          [&] {
            return download ? s.download(source_file(), target, err)
                            : s.upload(source_file(), target, err);
          },
          ok);
      if (!ok) state.SkipWithError(err.c_str());
    } else {
      // One line of sftp batch input. The paths are not quoted, so they must not contain spaces.
      const std::string batch = download ? "get " + source_file() + " " + target + "\n"
                                         : "put " + source_file() + " " + target + "\n";
      // The connection set-up of sftp is timed by a separate empty run and taken off.
      bool dummy = false;
      const double setup = timed([&] { return g_server->openssh_sftp("pwd\n") == 0; }, dummy);
      // Set-up is measured anew in each round: a run of 2.3 s after an empty one of 0.2 s counts
      // as 2.1 s.
      secs = timed([&] { return g_server->openssh_sftp(batch) == 0; }, ok) - setup;
      if (!ok) state.SkipWithError("sftp failed");
    }
    state.SetIterationTime(secs);
    // Catches a transfer that reported success but left a file of the wrong length; only the size
    // is compared.
    if (ok && static_cast<std::int64_t>(fs::file_size(target)) != g_size)
      state.SkipWithError("size differs");
    // Lets the next round start without an existing target.
    fs::remove(target);
    note(std::string(download ? "sftp_download" : "sftp_upload") + (ours ? "/ours" : "/openssh"),
         secs);
  }
  state.SetBytesProcessed(state.iterations() * g_size);
}

// Unlike the transfers, connection time stays in the figure for both clients, and nothing is
// subtracted from the sftp run.
void list_case(benchmark::State& state, bool ours) {
  prepare();
  for (auto _ : state) {
    bool ok = false;
    double secs;
    if (ours) {
      // Connect and list, as the pane does for a new folder view.
      secs = timed(
          [&] {
            korvel::files::ShellSftpSession s;
            std::string err;
            if (!s.connect(g_server->config(), err)) return false;
            // prepare() makes 10,000 files and the session is expected to return one entry more. A
            // shorter or longer list counts as a failure.
            return s.list(list_dir(), err).size() == 10001;
          },
          ok);
    } else {
      secs = timed([&] { return g_server->openssh_sftp("ls -1 " + list_dir() + "\n") == 0; }, ok);
    }
    if (!ok) state.SkipWithError("listing failed");
    state.SetIterationTime(secs);
    note(std::string("sftp_list") + (ours ? "/ours" : "/openssh"), secs);
  }
}

}  // namespace

// The order matters: the size and the server must be set before the cases run, and the summary can
// only read g_seconds after they have finished.
int main(int argc, char** argv) {
  const char* mib = std::getenv("QM_BENCH_SFTP_MIB");
  // MiB to bytes, so the default 1024 gives 1,073,741,824; text that is not a number reads as 0.
  g_size = (mib ? std::atoll(mib) : 1024) * 1024 * 1024;
  Server server;
  if (!server.ok) return 1;
  g_server = &server;
  const int reps = 3;
  for (bool download : {true, false}) {
    const std::string name = download ? "sftp_download" : "sftp_upload";
    // The registered names match the keys that the cases pass to note(), so the library's report
    // and the summary below use the same labels.
    benchmark::RegisterBenchmark(
        (name + "/ours").c_str(),
        [download](benchmark::State& s) { transfer_case(s, true, download); })
        ->Iterations(reps)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        (name + "/openssh").c_str(),
        [download](benchmark::State& s) { transfer_case(s, false, download); })
        ->Iterations(reps)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  // The listings get five rounds, the transfers three.
  benchmark::RegisterBenchmark("sftp_list/ours", [](benchmark::State& s) { list_case(s, true); })
      ->Iterations(5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("sftp_list/openssh",
                               [](benchmark::State& s) { list_case(s, false); })
      ->Iterations(5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  // Takes the library's own flags, such as a filter on case names, out of argv before the run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("file size: %lld MiB; 10000-entry folder; best of %d runs each\n",
              static_cast<long long>(g_size >> 20), reps);
  auto rate = [](double secs) {
    // 1 GiB in 4 seconds gives 256.0 MiB/s; a time that is not positive gives 0.0.
    return secs > 0 ? static_cast<double>(g_size) / (1024.0 * 1024.0) / secs : 0.0;
  };
  for (const char* op : {"sftp_download", "sftp_upload"}) {
    const double ours = g_seconds[std::string(op) + "/ours"],
                 theirs = g_seconds[std::string(op) + "/openssh"];
    std::printf("%s: ours %.1f MiB/s, openssh sftp %.1f MiB/s\n", op, rate(ours), rate(theirs));
  }
  const double lo = g_seconds["sftp_list/ours"], lt = g_seconds["sftp_list/openssh"];
  std::printf("sftp_list: ours %.1f ms, openssh sftp %.1f ms\n", lo * 1000, lt * 1000);
  for (const char* op : {"sftp_download", "sftp_upload"}) {
    const double ours = g_seconds[std::string(op) + "/ours"],
                 theirs = g_seconds[std::string(op) + "/openssh"];
    // OpenSSH's time divided by ours: 3.0 s against 2.0 s prints 1.50, and a value below 1 means
    // our client was slower.
    std::printf("ratio %s = %.2f\n", op, ours > 0 ? theirs / ours : 0.0);
  }
  std::printf("ratio sftp_list = %.2f\n", lo > 0 ? lt / lo : 0.0);
  return 0;
}
