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
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "files/shell_sftp_session.h"
#include "tests/support/fixture_util.h"
#include "tests/support/wait_until.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

int run(const std::vector<std::string>& args, const std::string& out_path = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A private sshd on 127.0.0.1 that lets the current user in with one key.
struct Server {
  std::string dir, key, known_hosts, user, data;
  std::uint16_t port = 0;
  pid_t pid = -1;
  bool ok = false;

  Server() {
    const char* shm = "/dev/shm";
    std::string base = fs::is_directory(shm) ? shm : "/tmp";
    std::string templ = base + "/qmbench-sftp-XXXXXX";
    if (!::mkdtemp(templ.data())) return;
    dir = templ;
    ::chmod(dir.c_str(), 0755);
    data = dir + "/data";
    fs::create_directories(data);
    key = dir + "/id_ed25519";
    known_hosts = dir + "/known_hosts";
    const passwd* pw = ::getpwuid(::getuid());
    if (!pw) return;
    user = pw->pw_name;
    if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host"}) != 0 ||
        run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}) != 0)
      return;
    fs::copy_file(key + ".pub", dir + "/authorized_keys");
    ::mkdir("/run/sshd", 0755);
    for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
      port = qmtest::free_loopback_port();
      std::ofstream cfg(dir + "/sshd_config");
      cfg << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey " << dir << "/host\n"
          << "PidFile none\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
          << "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nAuthorizedKeysFile " << dir
          << "/authorized_keys\nStrictModes no\nSubsystem sftp internal-sftp\n"
          << "Ciphers aes128-ctr\nMACs hmac-sha2-256\nUseDNS no\nLogLevel ERROR\nMaxStartups 100\n";
      cfg.close();
      const std::string log = dir + "/sshd.log";
      std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config", "-E", log};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        pid = -1;
        continue;
      }
      // Ready once the port accepts connections.
      bool ready = false;
      const auto settled = [&] {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
          pid = -1;
          return true;
        }
        ready = qmtest::loopback_accepts(port);
        return ready;
      };
      qmtest::wait_until(settled, std::chrono::seconds(3));
      if (!ready && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
      }
    }
    ok = pid > 0;
    if (!ok) std::fprintf(stderr, "sshd did not start: %s\n", qmtest::slurp(dir + "/sshd.log").c_str());
  }
  ~Server() {
    qmtest::stop_process(pid);
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  korvel::core::SshConfig config() const {
    korvel::core::SshConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    c.user = user;
    c.private_key_path = key;
    c.public_key_path = key + ".pub";
    c.known_hosts_path = known_hosts;
    c.host_key_policy = korvel::core::HostKeyPolicy::AcceptNew;
    return c;
  }

  // OpenSSH's client in batch mode with the same cipher, MAC and key.
  int openssh_sftp(const std::string& batch) const {
    const std::string batch_file = dir + "/batch";
    std::ofstream(batch_file) << batch;
    return run({"sftp", "-q", "-b", batch_file, "-P", std::to_string(port), "-i", key, "-c", "aes128-ctr", "-o",
                "MACs=hmac-sha2-256", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", user + "@127.0.0.1"},
               dir + "/sftp.out");
  }
};

Server* g_server = nullptr;
std::int64_t g_size = 0;
std::map<std::string, double> g_seconds;  // best time of each case

void note(const std::string& name, double seconds) {
  auto it = g_seconds.find(name);
  if (it == g_seconds.end() || seconds < it->second) g_seconds[name] = seconds;
}

double seconds_of(const std::function<bool()>& work, bool& ok) {
  const auto t0 = std::chrono::steady_clock::now();
  ok = work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string source_file() { return g_server->data + "/source.bin"; }
std::string list_dir() { return g_server->data + "/many"; }

void prepare() {
  const std::string src = source_file();
  if (!fs::exists(src)) {
    std::FILE* f = std::fopen(src.c_str(), "wb");
    std::vector<char> block(1 << 20);
    std::uint64_t x = 88172645463325252ull;
    for (std::int64_t done = 0; done < g_size; done += static_cast<std::int64_t>(block.size())) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(block.data() + i, &x, 8);
      }
      std::fwrite(block.data(), 1, static_cast<std::size_t>(std::min<std::int64_t>(block.size(), g_size - done)), f);
    }
    std::fclose(f);
  }
  if (!fs::exists(list_dir())) {
    fs::create_directories(list_dir());
    for (int i = 0; i < 10000; ++i) std::ofstream(list_dir() + "/entry-" + std::to_string(i) + ".txt");
  }
}

void transfer_case(benchmark::State& state, bool ours, bool download) {
  prepare();
  const std::string target = g_server->data + "/copy.bin";
  for (auto _ : state) {
    bool ok = false;
    double secs;
    if (ours) {
      korvel::files::ShellSftpSession s;
      std::string err;
      if (!s.connect(g_server->config(), err)) {
        state.SkipWithError(err.c_str());
        return;
      }
      if (const char* chunk = std::getenv("QM_BENCH_SFTP_CHUNK_KIB"))
        s.client().engine.options.chunk_size = std::atoll(chunk) * 1024;
      secs = seconds_of([&] { return download ? s.download(source_file(), target, err) : s.upload(source_file(), target, err); }, ok);
      if (!ok) state.SkipWithError(err.c_str());
    } else {
      const std::string batch = download ? "get " + source_file() + " " + target + "\n"
                                         : "put " + source_file() + " " + target + "\n";
      // The connection set-up of sftp is timed by a separate empty run and taken off.
      bool dummy = false;
      const double setup = seconds_of([&] { return g_server->openssh_sftp("pwd\n") == 0; }, dummy);
      secs = seconds_of([&] { return g_server->openssh_sftp(batch) == 0; }, ok) - setup;
      if (!ok) state.SkipWithError("sftp failed");
    }
    state.SetIterationTime(secs);
    if (ok && static_cast<std::int64_t>(fs::file_size(target)) != g_size) state.SkipWithError("size differs");
    fs::remove(target);
    note(std::string(download ? "sftp_download" : "sftp_upload") + (ours ? "/ours" : "/openssh"), secs);
  }
  state.SetBytesProcessed(state.iterations() * g_size);
}

void list_case(benchmark::State& state, bool ours) {
  prepare();
  for (auto _ : state) {
    bool ok = false;
    double secs;
    if (ours) {
      // Connect and list, as the pane does for a new folder view.
      secs = seconds_of(
          [&] {
            korvel::files::ShellSftpSession s;
            std::string err;
            if (!s.connect(g_server->config(), err)) return false;
            return s.list(list_dir(), err).size() == 10001;
          },
          ok);
    } else {
      secs = seconds_of([&] { return g_server->openssh_sftp("ls -1 " + list_dir() + "\n") == 0; }, ok);
    }
    if (!ok) state.SkipWithError("listing failed");
    state.SetIterationTime(secs);
    note(std::string("sftp_list") + (ours ? "/ours" : "/openssh"), secs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* mib = std::getenv("QM_BENCH_SFTP_MIB");
  g_size = (mib ? std::atoll(mib) : 1024) * 1024 * 1024;
  Server server;
  if (!server.ok) return 1;
  g_server = &server;
  const int reps = 3;
  for (bool download : {true, false}) {
    const std::string name = download ? "sftp_download" : "sftp_upload";
    benchmark::RegisterBenchmark((name + "/ours").c_str(), [download](benchmark::State& s) { transfer_case(s, true, download); })
        ->Iterations(reps)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((name + "/openssh").c_str(), [download](benchmark::State& s) { transfer_case(s, false, download); })
        ->Iterations(reps)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("sftp_list/ours", [](benchmark::State& s) { list_case(s, true); })
      ->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("sftp_list/openssh", [](benchmark::State& s) { list_case(s, false); })
      ->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("file size: %lld MiB; 10000-entry folder; best of %d runs each\n",
              static_cast<long long>(g_size >> 20), reps);
  auto rate = [](double secs) { return secs > 0 ? static_cast<double>(g_size) / (1024.0 * 1024.0) / secs : 0.0; };
  for (const char* op : {"sftp_download", "sftp_upload"}) {
    const double ours = g_seconds[std::string(op) + "/ours"], theirs = g_seconds[std::string(op) + "/openssh"];
    std::printf("%s: ours %.1f MiB/s, openssh sftp %.1f MiB/s\n", op, rate(ours), rate(theirs));
  }
  const double lo = g_seconds["sftp_list/ours"], lt = g_seconds["sftp_list/openssh"];
  std::printf("sftp_list: ours %.1f ms, openssh sftp %.1f ms\n", lo * 1000, lt * 1000);
  for (const char* op : {"sftp_download", "sftp_upload"}) {
    const double ours = g_seconds[std::string(op) + "/ours"], theirs = g_seconds[std::string(op) + "/openssh"];
    std::printf("ratio %s = %.2f\n", op, ours > 0 ? theirs / ours : 0.0);
  }
  std::printf("ratio sftp_list = %.2f\n", lo > 0 ? lt / lo : 0.0);
  return 0;
}
