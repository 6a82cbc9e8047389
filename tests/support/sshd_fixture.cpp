#include "tests/support/sshd_fixture.h"

#include "tests/support/fixture_util.h"
#include "tests/support/wait_until.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

namespace qmtest {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "qmtest-ssh";
constexpr const char* kPassword = "qmtest-Pw-4711";
constexpr const char* kEncPassphrase = "qmtest passphrase";

bool spit(const std::string& path, const std::string& data, mode_t mode) {
  return write_text_file(path, data, mode);
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Like spawn_command, but the server is told to end when this process dies, so that a
// test that crashes leaves no sshd behind.
pid_t spawn_server(const std::vector<std::string>& argv, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, 0);
  ::dup2(out_fd, 1);
  ::dup2(out_fd, 2);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Creates the test user once per machine; a lock file keeps parallel test
// processes from racing on useradd/chpasswd.
bool ensure_user(std::string& home, std::string& error) {
  const int fd = lock_test_users();
  if (fd < 0) {
    error = "cannot open user lock file";
    return false;
  }
  bool ok = true;
  if (!::getpwnam(kUser)) {
    std::string out;
    if (run_command({"useradd", "-m", "-s", "/bin/bash", kUser}, &out) != 0 && !::getpwnam(kUser)) {
      error = "useradd failed: " + out;
      ok = false;
    }
  }
  if (ok && !password_already_set(kUser, kPassword))
    ok = set_test_password(kUser, kPassword, error);
  if (ok) {
    const passwd* pw = ::getpwnam(kUser);
    if (!pw) {
      error = "test user missing after useradd";
      ok = false;
    } else {
      home = pw->pw_dir;
    }
  }
  unlock_test_users(fd);
  return ok;
}

bool keygen(const std::string& path, const std::string& passphrase, std::string& error,
            const std::vector<std::string>& type = {"-t", "ed25519"}) {
  std::string out;
  std::vector<std::string> argv = {"ssh-keygen", "-q"};
  argv.insert(argv.end(), type.begin(), type.end());
  argv.insert(argv.end(), {"-N", passphrase, "-C", "qmtest", "-f", path});
  if (run_command(argv, &out) != 0) {
    error = "ssh-keygen failed: " + out;
    return false;
  }
  return true;
}

// "ssh-ed25519 AAAA..." of a public key file (comment dropped).
std::string pub_key_body(const std::string& pub_path) {
  std::istringstream in(slurp(pub_path));
  std::string type, b64;
  in >> type >> b64;
  return type + " " + b64;
}

}  // namespace

SshdFixture& SshdFixture::shared() {
  static SshdFixture fixture;
  return fixture;
}

SshdFixture::SshdFixture(const std::string& extra_config, bool ecdsa_host_key) {
  ::signal(SIGPIPE, SIG_IGN);
  user = kUser;
  password = kPassword;
  enc_key_passphrase = kEncPassphrase;
  if (!ensure_user(user_home, error)) return;

  temp_dir = make_temp_dir("qmtest-sshd");
  if (temp_dir.empty()) {
    error = "mkdtemp failed";
    return;
  }
  // sshd reads the authorized keys as the test user: the directory must be
  // traversable. Private keys inside stay 0600.
  ::chmod(temp_dir.c_str(), 0755);

  std::string host_key = temp_dir + "/host_ed25519";
  std::string other_host_key = temp_dir + "/other_host_ed25519";
  key_path = temp_dir + "/id_ed25519";
  enc_key_path = temp_dir + "/id_ed25519_enc";
  other_key_path = temp_dir + "/id_ed25519_other";
  const std::string ecdsa_host_key_path = temp_dir + "/host_ecdsa";
  struct Key {
    std::string path, passphrase;
    std::vector<std::string> type = {"-t", "ed25519"};
  };
  std::vector<Key> keys = {{host_key, ""},
                           {other_host_key, ""},
                           {key_path, ""},
                           {enc_key_path, enc_key_passphrase},
                           {other_key_path, ""}};
  if (ecdsa_host_key) keys.push_back({ecdsa_host_key_path, "", {"-t", "ecdsa", "-b", "256"}});
  // Each ssh-keygen is mostly a process start (and the passphrase's key
  // derivation): they run side by side, every test pays for the slowest only.
  std::vector<std::future<std::string>> made;
  for (const Key& k : keys) {
    made.push_back(std::async(std::launch::async, [&k] {
      std::string e;
      return keygen(k.path, k.passphrase, e, k.type) ? std::string() : e;
    }));
  }
  for (auto& m : made) {
    std::string e = m.get();
    if (error.empty() && !e.empty()) error = e;
  }
  if (!error.empty()) return;
  std::string authorized = temp_dir + "/authorized_keys";
  if (!spit(authorized, slurp(key_path + ".pub") + slurp(enc_key_path + ".pub"), 0644)) {
    error = "cannot write authorized_keys";
    return;
  }
  ::mkdir("/run/sshd", 0755);  // privilege separation directory

  log_path = temp_dir + "/sshd.log";
  std::string config_path = temp_dir + "/sshd_config";
  for (int attempt = 0; attempt < 8 && pid < 0; ++attempt) {
    port = free_loopback_port();
    if (port == 0) continue;
    std::ostringstream cfg;
    // sshd keeps the first value of a keyword: the caller's lines go first.
    cfg << extra_config << "\n"
        << "ListenAddress 127.0.0.1\n"
        << "Port " << port << "\n"
        << "HostKey " << host_key << "\n"
        << (ecdsa_host_key ? "HostKey " + ecdsa_host_key_path + "\n" : std::string())
        << "PidFile none\n"
        << "UsePAM yes\n"
        << "KbdInteractiveAuthentication yes\n"
        << "PasswordAuthentication yes\n"
        << "PubkeyAuthentication yes\n"
        << "PermitRootLogin no\n"
        << "AllowUsers " << kUser << "\n"
        << "AuthorizedKeysFile " << authorized << "\n"
        << "StrictModes no\n"
        // Subsystems of the caller replace ours (sshd refuses a second "sftp"
        // and a server without SFTP is a case to test).
        << (extra_config.find("Subsystem ") == std::string::npos ? "Subsystem sftp internal-sftp\n"
                                                                 : "")
        << "AllowTcpForwarding yes\n"
        << "GatewayPorts no\n"
        // sshd keeps the last MaxStartups, not the first: the caller's stands
        // alone.
        << (extra_config.find("MaxStartups ") == std::string::npos ? "MaxStartups 1000\n" : "")
        << "MaxSessions 1000\n"
        << "MaxAuthTries 20\n"
        << "LoginGraceTime 60\n"
        << "PrintMotd no\n"
        << "PrintLastLog no\n"
        << "UseDNS no\n"
        << "LogLevel VERBOSE\n";
    if (!spit(config_path, cfg.str(), 0600)) {
      error = "cannot write sshd_config";
      return;
    }
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      error = "cannot open sshd log";
      return;
    }
    // sshd needs an absolute path. -r: each connection is served by a fork
    // of the listener instead of a fresh exec of sshd, which spent a program
    // start (and a read of the configuration and host keys) on every login
    // of every test; what the client sees of the server is the same.
    pid_t child = spawn_server({"/usr/sbin/sshd", "-D", "-e", "-r", "-f", config_path}, log_fd);
    ::close(log_fd);
    if (child < 0) {
      error = "cannot start /usr/sbin/sshd";
      return;
    }
    // Ready when it says so; a port lost to another process ends it at once.
    // The bound only matters for a start that hangs: on a loaded machine a
    // healthy start (key loading under the sanitizers) takes seconds.
    bool ready = false, exited = false;
    const auto settled = [&] {
      ready = slurp(log_path).find("Server listening on") != std::string::npos;
      int st = 0;
      exited = !ready && ::waitpid(child, &st, WNOHANG) == child;
      return ready || exited;
    };
    wait_until(settled, std::chrono::seconds(60));
    if (ready) {
      pid = child;
    } else {
      if (!exited) stop_process(child);
      error = "sshd did not start: " + slurp(log_path);
    }
  }
  if (pid < 0) return;

  std::string name = "[" + host + "]:" + std::to_string(port);
  host_pub_line = name + " " + pub_key_body(host_key + ".pub");
  other_host_pub_line = name + " " + pub_key_body(other_host_key + ".pub");
  if (ecdsa_host_key) ecdsa_host_pub_line = name + " " + pub_key_body(ecdsa_host_key_path + ".pub");
  known_hosts_path = temp_dir + "/known_hosts";
  spit(known_hosts_path, host_pub_line + "\n", 0600);
  error.clear();
  ok = true;
}

SshdFixture::~SshdFixture() {
  stop_process(pid);
  pid = -1;
  if (!temp_dir.empty()) {
    std::error_code ec;
    fs::remove_all(temp_dir, ec);
  }
}

std::string SshdFixture::endpoint() const { return user + "@" + host + ":" + std::to_string(port); }

std::string SshdFixture::log() const { return log_path.empty() ? std::string() : slurp(log_path); }

SshAgent::SshAgent(const std::vector<std::string>& keys) {
  dir_ = make_temp_dir("qmtest-agent");
  if (dir_.empty()) {
    error = "mkdtemp failed";
    return;
  }
  socket_path = dir_ + "/agent.sock";
  pid_ = spawn_command({"ssh-agent", "-D", "-a", socket_path}, -1);
  if (pid_ < 0) {
    error = "cannot start ssh-agent";
    return;
  }
  if (!wait_until([&] { return fs::exists(socket_path); }, std::chrono::seconds(60))) {
    error = "ssh-agent did not create its socket";
    return;
  }
  for (const auto& k : keys) {
    std::string out;
    if (run_command({"ssh-add", k}, &out, {{"SSH_AUTH_SOCK", socket_path}}) != 0) {
      error = "ssh-add failed: " + trim(out);
      return;
    }
  }
  const char* old = std::getenv("SSH_AUTH_SOCK");
  had_old_ = old != nullptr;
  if (old) old_sock_ = old;
  ::setenv("SSH_AUTH_SOCK", socket_path.c_str(), 1);
  ok = true;
}

SshAgent::~SshAgent() {
  if (ok) {
    if (had_old_) ::setenv("SSH_AUTH_SOCK", old_sock_.c_str(), 1);
    else ::unsetenv("SSH_AUTH_SOCK");
  }
  stop_process(pid_);
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace qmtest
