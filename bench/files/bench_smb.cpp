// Throughput of the SMB2 client against Samba's own smbclient on the same
// loopback smbd, in one run: a file down and a file up. Both use the same
// server, share and files (under /dev/shm when it exists, so the disk does not
// decide the figures); smbclient is held to dialect 2.1 like ours, but keeps
// its larger requests and several in flight, while ours sends one 64 KiB
// request at a time by design. The connection set-up is left out of both.
//
// QM_BENCH_SMB_MIB sets the file size in MiB (default 1024).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/files/sftp_bench_server.h"
#include "files/shell_smb_session.h"
#include "tests/support/smbd_fixture.h"

namespace fs = std::filesystem;

namespace {

qmtest::SmbdFixture* g_server = nullptr;
std::string g_local;  // private folder for the local side
std::int64_t g_size = 0;
qmbench::BestTimes g_seconds;

std::string remote_source() { return g_server->share_dir + "/source.bin"; }
std::string local_source() { return g_local + "/source.bin"; }

// smbclient with the credentials in a file of mode 0600, not on its command line.
int smbclient(const std::string& command) {
  const std::string auth = g_local + "/auth";
  if (!fs::exists(auth)) {
    std::ofstream(auth) << "username = " << g_server->user << "\npassword = " << g_server->password
                        << "\n";
    ::chmod(auth.c_str(), 0600);
  }
  return qmbench::run({"smbclient", "//127.0.0.1/" + g_server->share, "-p",
                       std::to_string(g_server->port), "-A", auth, "-m", "SMB2_10", "-c", command},
                      g_local + "/smbclient.out");
}

// smbclient's start, connection and log-in, taken off its transfer times:
// the best of a few runs that move nothing.
double smbclient_setup_seconds() {
  static double best = -1;
  if (best < 0) {
    for (int i = 0; i < 5; ++i) {
      bool ok = false;
      const double secs = qmbench::timed([] { return smbclient("pwd") == 0; }, ok);
      if (ok && (best < 0 || secs < best)) best = secs;
    }
    if (best < 0) best = 0;
  }
  return best;
}

korvel::files::SmbConfig config() {
  korvel::files::SmbConfig c;
  c.host = g_server->host;
  c.port = g_server->port;
  c.user = g_server->user;
  c.domain = ".";
  c.password = g_server->password;
  c.share = g_server->share;
  return c;
}

void transfer_case(benchmark::State& state, bool ours, bool download) {
  const std::string target = download ? g_local + "/copy.bin" : g_server->share_dir + "/copy.bin";
  for (auto _ : state) {
    bool ok = false;
    double secs = 0;
    if (ours) {
      korvel::files::ShellSmbSession s;
      std::string err;
      if (!s.connect(config(), err)) {
        state.SkipWithError(err.c_str());
        return;
      }
      secs = qmbench::timed(
          [&] {
            return download ? s.download("/source.bin", target, err)
                            : s.upload(local_source(), "/copy.bin", err);
          },
          ok);
      if (!ok) state.SkipWithError(err.c_str());
    } else {
      const double setup = smbclient_setup_seconds();
      const std::string cmd =
          download ? "get source.bin " + target : "put " + local_source() + " copy.bin";
      secs = qmbench::timed([&] { return smbclient(cmd) == 0; }, ok) - setup;
      if (!ok) state.SkipWithError("smbclient failed");
    }
    state.SetIterationTime(secs);
    if (ok && static_cast<std::int64_t>(fs::file_size(target)) != g_size)
      state.SkipWithError("size differs");
    fs::remove(target);
    g_seconds.note(
        std::string(download ? "smb_download" : "smb_upload") + (ours ? "/ours" : "/smbclient"),
        secs);
  }
  state.SetBytesProcessed(state.iterations() * g_size);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mib = std::getenv("QM_BENCH_SMB_MIB");
  g_size = (mib ? std::atoll(mib) : 1024) * 1024 * 1024;
  if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  qmtest::SmbdFixture server;
  if (!server.ok) {
    std::fprintf(stderr, "smbd did not start: %s\n%s\n", server.error.c_str(),
                 server.log().c_str());
    return 1;
  }
  g_server = &server;
  g_local = qmtest::make_temp_dir("qmbench-smb");
  if (!qmbench::make_random_file(local_source(), g_size)) return 1;
  fs::copy_file(local_source(), remote_source());

  const int reps = 3;
  for (bool download : {true, false}) {
    const std::string name = download ? "smb_download" : "smb_upload";
    benchmark::RegisterBenchmark(
        (name + "/ours").c_str(),
        [download](benchmark::State& s) { transfer_case(s, true, download); })
        ->Iterations(reps)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        (name + "/smbclient").c_str(),
        [download](benchmark::State& s) { transfer_case(s, false, download); })
        ->Iterations(reps)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("file size: %lld MiB; best of %d runs each\n", static_cast<long long>(g_size >> 20),
              reps);
  const auto rate = [](double secs) {
    return secs > 0 ? static_cast<double>(g_size) / (1024.0 * 1024.0) / secs : 0.0;
  };
  for (const char* op : {"smb_download", "smb_upload"}) {
    const double ours = g_seconds[std::string(op) + "/ours"];
    const double theirs = g_seconds[std::string(op) + "/smbclient"];
    std::printf("%s: ours %.1f MiB/s, smbclient %.1f MiB/s\n", op, rate(ours), rate(theirs));
  }
  for (const char* op : {"smb_download", "smb_upload"}) {
    const double ours = g_seconds[std::string(op) + "/ours"];
    const double theirs = g_seconds[std::string(op) + "/smbclient"];
    std::printf("ratio %s = %.2f\n", op, ours > 0 ? theirs / ours : 0.0);
  }
  std::error_code ec;
  fs::remove_all(g_local, ec);
  return 0;
}
