// Throughput of the FTP client against curl on the same loopback vsftpd, in
// one run: a file down and up over plain FTP and over FTPS (explicit TLS,
// data protected), and a 10,000-entry listing both ways. Both clients use the
// same OpenSSL defaults (TLS 1.3, the same cipher suite is negotiated), the
// same server and the same files, kept under /dev/shm so the disk does not
// decide the figures. Each time includes connecting and logging in.
//
// QM_BENCH_FTP_MIB sets the file size in MiB (default 1024).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/files/sftp_bench_server.h"
#include "files/shell_ftp_session.h"
#include "tests/support/fixture_util.h"
#include "tests/support/ftp_fixture.h"

namespace fs = std::filesystem;

namespace {

using qmtest::FtpFixture;

// Everything the cases share while they run. The one instance lives on main's stack and is reached
// through g, so both servers stay up until main returns.
struct Setup {
  std::unique_ptr<FtpFixture> plain, tls;
  std::string data;  // shared folder under /dev/shm, owned by the FTP user
  // Path of the login file that curl reads. Its single entry is used against both servers, so both
  // fixtures need the same user and password.
  std::string netrc;
};

// Null until main has started the servers and made the folder. The helpers below dereference it
// unchecked, so none of them may be called earlier.
Setup* g = nullptr;
// Size of the source file in bytes, set once at the start of main; finished transfers are compared
// with it.
std::int64_t g_size = 0;
// Keyed by operation and client, as in "ftp_download/ours". The summary in main builds the same
// strings again, so a renamed case must be changed in both places.
qmbench::BestTimes g_seconds;

// Client and server share one file system, so this path serves as the remote name in a download
// and as the local name in an upload.
std::string source_file() { return g->data + "/source.bin"; }
std::string list_dir() { return g->data + "/many"; }

FtpFixture& server(bool tls) { return tls ? *g->tls : *g->plain; }

korvel::files::FtpConfig config(bool tls) {
  korvel::files::FtpConfig c;
  c.host = server(tls).host;
  c.port = server(tls).port;
  c.user = server(tls).user;
  c.password = server(tls).password;
  c.tls_mode = tls ? 1 : 0;
  return c;
}

// The path must begin with a slash: that first character is dropped and %2F takes its place, so
// /dev/shm/x becomes /%2Fdev/shm/x after the port.
std::string url(bool tls, const std::string& path) {
  // %2F: the path is absolute, not below the login folder.
  return "ftp://127.0.0.1:" + std::to_string(server(tls).port) + "/%2F" + path.substr(1);
}

// Returns 0 on success. With nocwd curl names the full path in the transfer command instead of
// changing folder first, which saves round trips. For FTPS, --ssl-reqd makes curl fail rather than
// fall back to an unencrypted session.
int curl(bool tls, std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl",   "-s",           "-S",   "--netrc-file",
                                   g->netrc, "--ftp-method", "nocwd"};
  if (tls) argv.insert(argv.end(), {"--ssl-reqd", "--cacert", server(true).ca_path});
  argv.insert(argv.end(), args.begin(), args.end());
  return qmbench::run(argv);
}

std::string op_name(bool tls, const char* op) { return std::string(tls ? "ftps_" : "ftp_") + op; }

// Runs one client in one direction. Connecting happens inside the timed function on our side
// because each curl process also has to connect and log in.
void transfer_case(benchmark::State& state, bool ours, bool tls, bool download) {
  // In an upload this is a path on the server, but it lies in the shared folder, so the size check
  // and the removal below can reach it directly.
  const std::string target = g->data + (download ? "/down.bin" : "/up.bin");
  for (auto _ : state) {
    bool ok = false;
    std::string err;
    double secs = 0;
    if (ours) {
      secs = qmbench::timed(
          [&] {
            korvel::files::ShellFtpSession s;
            if (!s.connect(config(tls), err)) return false;
            return download ? s.download(source_file(), target, err)
                            : s.upload(source_file(), target, err);
          },
          ok);
    } else {
      secs = qmbench::timed(
          [&] {
            return download ? curl(tls, {url(tls, source_file()), "-o", target}) == 0
                            : curl(tls, {"-T", source_file(), url(tls, target)}) == 0;
          },
          ok);
      if (!ok) err = "curl failed";
    }
    // A client may report success and still leave a short file, so the size must match too. The
    // contents are not compared.
    if (ok && static_cast<std::int64_t>(fs::file_size(target)) != g_size) {
      ok = false;
      err = "size differs";
    }
    if (!ok) state.SkipWithError(err.c_str());
    state.SetIterationTime(secs);
    // Removed after each round so that the next one creates the file anew instead of overwriting
    // it.
    fs::remove(target);
    g_seconds.note(op_name(tls, download ? "download" : "upload") + (ours ? "/ours" : "/curl"),
                   secs);
  }
  state.SetBytesProcessed(state.iterations() * g_size);
}

// Times a new connection plus one listing. Our side must also return 10,001 entries, one more than
// the files main creates; curl is judged by its exit code alone.
void list_case(benchmark::State& state, bool ours, bool tls) {
  for (auto _ : state) {
    bool ok = false;
    double secs = 0;
    if (ours) {
      // Connect and list, as the pane does for a new folder view.
      secs = qmbench::timed(
          [&] {
            korvel::files::ShellFtpSession s;
            std::string err;
            if (!s.connect(config(tls), err)) return false;
            return s.list(list_dir(), err).size() == 10001;
          },
          ok);
    } else {
      secs = qmbench::timed(
          [&] {
            // The trailing slash tells curl to list the folder rather than fetch a file of that
            // name.
            return curl(tls, {url(tls, list_dir() + "/"), "-o", "/dev/null"}) == 0;
          },
          ok);
    }
    if (!ok) state.SkipWithError("listing failed");
    state.SetIterationTime(secs);
    g_seconds.note(op_name(tls, "list") + (ours ? "/ours" : "/curl"), secs);
  }
}

// The fixed iteration count keeps the library from choosing its own, and manual time makes it
// report the seconds the cases pass to SetIterationTime.
void add(const std::string& name, int reps, std::function<void(benchmark::State&)> fn) {
  benchmark::RegisterBenchmark(name.c_str(), std::move(fn))
      ->Iterations(reps)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mib = std::getenv("QM_BENCH_FTP_MIB");
  // MiB to bytes: the default 1024 gives 1,073,741,824. Text that is not a number reads as 0.
  g_size = (mib ? std::atoll(mib) : 1024) * 1024 * 1024;
  Setup setup;
  setup.plain = std::make_unique<FtpFixture>(FtpFixture::Kind::VsftpdPlain);
  setup.tls = std::make_unique<FtpFixture>(FtpFixture::Kind::VsftpdExplicit);
  if (!setup.plain->ok || !setup.tls->ok) {
    std::fprintf(stderr, "vsftpd: %s%s\n", setup.plain->error.c_str(), setup.tls->error.c_str());
    return 1;
  }
  const std::string base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string templ = base + "/qmbench-ftp-XXXXXX";
  // mkdtemp replaces the X characters in place, so templ holds the real folder name afterwards. It
  // creates the folder for its owner only, hence the wider mode set below.
  if (!::mkdtemp(templ.data())) return 1;
  setup.data = templ;
  ::chmod(setup.data.c_str(), 0755);
  setup.plain->give_to_user(setup.data);
  setup.netrc = setup.tls->temp_dir + "/netrc";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // mode is changed and before curl reads it.
  std::ofstream(setup.netrc) << "machine 127.0.0.1 login " << setup.tls->user << " password "
                             << setup.tls->password << "\n";
  ::chmod(setup.netrc.c_str(), 0600);
  ::setenv("SSL_CERT_FILE", setup.tls->ca_path.c_str(), 1);
  // Must come before source_file() and list_dir(), which read the folder through g.
  g = &setup;
  qmbench::make_random_file(source_file(), g_size);
  fs::create_directories(list_dir());
  for (int i = 0; i < 10000; ++i)
    std::ofstream(list_dir() + "/entry-" + std::to_string(i) + ".txt");

  const int reps = 3;
  for (bool tls : {false, true}) {
    for (bool download : {true, false}) {
      const std::string name = op_name(tls, download ? "download" : "upload");
      // Registering only stores the function. The flags are captured by value because the loop
      // variables are gone by the time it runs.
      add(name + "/ours", reps,
          [tls, download](benchmark::State& s) { transfer_case(s, true, tls, download); });
      add(name + "/curl", reps,
          [tls, download](benchmark::State& s) { transfer_case(s, false, tls, download); });
    }
    add(op_name(tls, "list") + "/ours", 5, [tls](benchmark::State& s) { list_case(s, true, tls); });
    add(op_name(tls, "list") + "/curl", 5,
        [tls](benchmark::State& s) { list_case(s, false, tls); });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("file size: %lld MiB; 10000-entry folder; best of %d runs each\n",
              static_cast<long long>(g_size >> 20), reps);
  const auto rate = [](double secs) {
    // For example, 1 GiB in 2 seconds gives 512.0 MiB/s. A time of zero gives 0.0 instead of a
    // division by zero.
    return secs > 0 ? static_cast<double>(g_size) / (1024.0 * 1024.0) / secs : 0.0;
  };
  const char* ops[] = {"ftp_download", "ftp_upload", "ftps_download", "ftps_upload"};
  for (const char* op : ops)
    std::printf("%s: ours %.1f MiB/s, curl %.1f MiB/s\n", op,
                rate(g_seconds[std::string(op) + "/ours"]),
                rate(g_seconds[std::string(op) + "/curl"]));
  for (const char* op : {"ftp_list", "ftps_list"})
    std::printf("%s: ours %.1f ms, curl %.1f ms\n", op, g_seconds[std::string(op) + "/ours"] * 1000,
                g_seconds[std::string(op) + "/curl"] * 1000);
  for (const char* op :
       {"ftp_download", "ftp_upload", "ftps_download", "ftps_upload", "ftp_list", "ftps_list"}) {
    const double ours = g_seconds[std::string(op) + "/ours"];
    const double theirs = g_seconds[std::string(op) + "/curl"];
    // Their time over ours, so above 1 means our client was faster: 2.0 s against 1.6 s prints
    // 1.25.
    std::printf("ratio %s = %.2f\n", op, ours > 0 ? theirs / ours : 0.0);
  }
  std::error_code ec;
  // The error code overload keeps a failed clean-up from throwing after the results are printed.
  fs::remove_all(setup.data, ec);
  return 0;
}
