/*
 * Brings up a throwaway sshd for a benchmark and supplies the helpers around it: a process runner,
 * a generator of test data, a stopwatch and a table of best times. Constructing Server does the
 * whole setup, and ok tells whether the port, key and user it filled in can be used. After that
 * config() describes the server to our own client, while openssh_sftp() drives the stock client
 * against the same port with the same key. The destructor ends the daemon before it deletes the
 * directory holding keys, log and data.
 */
#pragma once
// A private OpenSSH server on 127.0.0.1 for the SFTP benchmarks: it lets the
// current user in with one key, offers aes128-ctr with hmac-sha2-256 only (so
// every client uses the same cipher) and runs internal-sftp. Data files live
// under /dev/shm when it exists, so the disk does not decide the figures.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/core/ssh_config.h"
#include "tests/support/fixture_util.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace qmbench {

namespace bench_fs = std::filesystem;

// Runs argv (no shell), stdin /dev/null, stdout and stderr into `out_path`;
// the exit status or -1.
inline int run(const std::vector<std::string>& args, const std::string& out_path = "/dev/null") {
  // The pointers refer to the strings inside args, which outlive the spawn; posix_spawnp needs the
  // null entry to find the end.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child applies these in order: stdout is opened first and stderr is then duplicated from
  // it, so both share one file offset and do not overwrite each other.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  // Repeats the wait when a signal interrupts it, so that st is filled in before it is read.
  while (::waitpid(pid, &st, 0) < 0) {}
  // A child killed by a signal has no exit status and gives -1, like one that could not be
  // spawned.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A private sshd on 127.0.0.1 that lets the current user in with one key.
struct Server {
  std::string dir, key, known_hosts, user, data;
  std::uint16_t port = 0;
  pid_t pid = -1;
  bool ok = false;

  // An early return leaves ok false and pid at -1; dir may be set by then, so the destructor still
  // removes what was created.
  Server() {
    const char* shm = "/dev/shm";
    std::string base = bench_fs::is_directory(shm) ? shm : "/tmp";
    std::string templ = base + "/qmbench-sftp-XXXXXX";
    // mkdtemp replaces the X characters in place, so templ holds the real directory name
    // afterwards.
    if (!::mkdtemp(templ.data())) return;
    dir = templ;
    ::chmod(dir.c_str(), 0755);
    data = dir + "/data";
    bench_fs::create_directories(data);
    key = dir + "/id_ed25519";
    known_hosts = dir + "/known_hosts";
    const passwd* pw = ::getpwuid(::getuid());
    if (!pw) return;
    user = pw->pw_name;
    // One key pair identifies the server, the other the user. The directory is new, so ssh-keygen
    // finds no file to ask about overwriting.
    if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host"}) != 0 ||
        run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}) != 0)
      return;
    bench_fs::copy_file(key + ".pub", dir + "/authorized_keys");
    ::mkdir("/run/sshd", 0755);
    // A port found free can be taken by another process before sshd binds it, so each of up to
    // five attempts picks a new port and rewrites the configuration.
    for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
      port = qmtest::free_loopback_port();
      std::ofstream cfg(dir + "/sshd_config");
      // StrictModes is off because the key file lies below a world-writable directory, which
      // sshd's ownership and mode checks could reject.
      cfg << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey " << dir << "/host\n"
          << "PidFile none\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
          << "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nAuthorizedKeysFile "
          << dir << "/authorized_keys\nStrictModes no\nSubsystem sftp internal-sftp\n"
          << "Ciphers aes128-ctr\nMACs hmac-sha2-256\nUseDNS no\nLogLevel ERROR\nMaxStartups 100\n";
      // Flushes the configuration to disk before sshd reads it.
      cfg.close();
      const std::string log = dir + "/sshd.log";
      // -D keeps sshd in the foreground, so pid is the daemon itself and not a parent that exits
      // at once.
      std::vector<std::string> args = {"/usr/sbin/sshd",     "-D", "-e", "-f",
                                       dir + "/sshd_config", "-E", log};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        pid = -1;
        continue;
      }
      // Ready once the port accepts connections.
      bool ready = false;
      // The wait ends early in two cases: sshd has exited, which leaves ready false, or the port
      // answers. An exited child is reaped here, and pid becomes -1 so that nothing signals that
      // number later.
      qmtest::wait_until(
          [&] {
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
              pid = -1;
              return true;
            }
            ready = qmtest::loopback_accepts(port);
            return ready;
          },
          std::chrono::seconds(3));
      // Still running but not answering after three seconds: kill and reap it, then let the -1
      // start another attempt.
      if (!ready && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
      }
    }
    ok = pid > 0;
    if (!ok)
      std::fprintf(stderr, "sshd did not start: %s\n", qmtest::slurp(dir + "/sshd.log").c_str());
  }
  ~Server() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    qmtest::stop_process(pid);
    std::error_code ec;
    if (!dir.empty()) bench_fs::remove_all(dir, ec);
  }

  korvel::core::SshConfig config() const {
    korvel::core::SshConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    c.user = user;
    c.private_key_path = key;
    c.public_key_path = key + ".pub";
    c.known_hosts_path = known_hosts;
    // The constructor only names the known_hosts file and does not create it, so the first
    // connection meets an unknown host key.
    c.host_key_policy = korvel::core::HostKeyPolicy::AcceptNew;
    return c;
  }

  // OpenSSH's client in batch mode with the same cipher, MAC and key.
  int openssh_sftp(const std::string& batch) const {
    const std::string batch_file = dir + "/batch";
    // The temporary stream is closed at the end of this statement, so the batch is complete before
    // sftp opens it.
    std::ofstream(batch_file) << batch;
    return run({"sftp",
                "-q",
                "-b",
                batch_file,
                "-P",
                std::to_string(port),
                "-i",
                key,
                "-c",
                "aes128-ctr",
                "-o",
                "MACs=hmac-sha2-256",
                "-o",
                "StrictHostKeyChecking=no",
                "-o",
                "UserKnownHostsFile=/dev/null",
                "-o",
                "BatchMode=yes",
                "-o",
                "LogLevel=ERROR",
                user + "@127.0.0.1"},
               dir + "/sftp.out");
  }
};

// A file of `size` pseudo-random bytes (xorshift, so nothing compresses it).
inline bool make_random_file(const std::string& path, std::int64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<char> block(1 << 20);
  // The fixed seed gives the same bytes on every run; it must not be zero, because xorshift would
  // then yield only zeros.
  std::uint64_t x = 88172645463325252ull;
  bool ok = true;
  for (std::int64_t done = 0; done < size && ok; done += static_cast<std::int64_t>(block.size())) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    // Cuts the last block to what remains: for 1572864 bytes the first pass writes 1048576 and the
    // second 524288.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), size - done));
    ok = std::fwrite(block.data(), 1, n, f) == n;
  }
  // fclose comes first so that it runs even after a failed write; it also reports errors from the
  // final flush.
  return std::fclose(f) == 0 && ok;
}

// Seconds `work` took; its result goes to `ok`.
inline double timed(const std::function<bool()>& work, bool& ok) {
  const auto t0 = std::chrono::steady_clock::now();
  ok = work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The best (shortest) time of each case, by name; 0 for a case never noted.
struct BestTimes {
  std::map<std::string, double> seconds;
  void note(const std::string& name, double secs) {
    // Times of 1.2, 0.9 and 1.0 noted under one name leave 0.9.
    auto it = seconds.find(name);
    if (it == seconds.end() || secs < it->second) seconds[name] = secs;
  }
  double operator[](const std::string& name) const {
    // Uses find because the map's own operator[] would insert a missing name and cannot be called
    // on a const map.
    auto it = seconds.find(name);
    return it == seconds.end() ? 0.0 : it->second;
  }
  bool has(const std::string& name) const { return seconds.count(name) != 0; }
};

}  // namespace qmbench
