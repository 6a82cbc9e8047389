#include "tests/support/fixture_util.h"

#include "tests/support/wait_until.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <shadow.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

extern char** environ;

namespace qmtest {

namespace {

// SHA-512 crypt at its fewest rounds: set_test_password's hash, and the only
// kind password_already_set accepts.
constexpr unsigned long kTestHashRounds = 1000;
constexpr const char* kTestHashPrefix = "$6$rounds=1000$";

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

sockaddr_in6 loopback6_address(std::uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  return a;
}

}  // namespace

std::string make_temp_dir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(templ.data())) return {};
  return templ;
}

std::string system_python() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

int lock_test_users() {
  const int fd = ::open("/tmp/qmtest-ssh-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void unlock_test_users(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

bool write_text_file(const std::string& path, const std::string& data, unsigned mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  if (!out) return false;
  return ::chmod(path.c_str(), mode) == 0;
}

std::string slurp(const std::string& path) {
  // Straight into a string of the file's size: the tests read back files of
  // tens of MiB, and a string stream copied them several times over.
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool password_already_set(const std::string& user, const std::string& password) {
  spwd entry{};
  spwd* found = nullptr;
  char buffer[4096];
  if (::getspnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found ||
      !found->sp_pwdp)
    return false;
  const std::string hash = found->sp_pwdp;
  // A locked ("!"), empty or unusable ("*") entry never matches, and neither
  // does a hash of another kind (the system's slow default, left by an older
  // fixture): only set_test_password's hash of the password does.
  if (hash.rfind(kTestHashPrefix, 0) != 0) return false;
  // The hash once checked is noted, so that later tests compare strings
  // instead of paying for the slow hash again. A new salt (the user made
  // anew, another chpasswd) makes a new hash, which is checked afresh.
  const std::string noted = "/tmp/qmtest-user-" + user + "-" +
                            std::to_string(std::hash<std::string>{}(password)) + ".checked";
  if (slurp(noted) == hash) return true;
  auto data = std::make_unique<crypt_data>();
  const char* out = ::crypt_r(password.c_str(), hash.c_str(), data.get());
  if (!out || hash != out) return false;
  write_text_file(noted, hash);
  return true;
}

bool set_test_password(const std::string& user, const std::string& password, std::string& error) {
  // A random salt, so that each setting makes a new hash (see
  // password_already_set's note).
  std::random_device entropy;
  char random[16];
  for (char& c : random) c = static_cast<char>(entropy());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!::crypt_gensalt_rn("$6$", kTestHashRounds, random, sizeof random, setting, sizeof setting)) {
    error = "crypt_gensalt failed";
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  const char* hash = ::crypt_r(password.c_str(), setting, data.get());
  if (!hash || std::string(hash).rfind(kTestHashPrefix, 0) != 0) {
    error = "crypt failed";
    return false;
  }
  // chpasswd reads "user:hash" from stdin; feed it through a file.
  const std::string tmp = "/tmp/qmtest-chpasswd-" + user + "." + std::to_string(::getpid());
  if (!write_text_file(tmp, user + ":" + hash + "\n")) {
    error = "cannot write " + tmp;
    return false;
  }
  std::string out;
  const int rc = run_command({"chpasswd", "-e"}, &out, {}, 30000, tmp);
  ::unlink(tmp.c_str());
  if (rc != 0) {
    error = rc < 0 ? "cannot run chpasswd" : "chpasswd failed: " + out;
    return false;
  }
  return true;
}

namespace {

std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!extra.count(key)) out.push_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

pid_t spawn_command(const std::vector<std::string>& argv, int out_fd,
                    const std::map<std::string, std::string>& env, const std::string& stdin_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs = merged_env(env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int run_command(const std::vector<std::string>& argv, std::string* out,
                const std::map<std::string, std::string>& env, int timeout_ms,
                const std::string& stdin_path) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawn_command(argv, pipefd[1], env, stdin_path);
  ::close(pipefd[1]);
  if (pid < 0) {
    ::close(pipefd[0]);
    return -1;
  }
  std::string buf;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool killed = false;
  for (;;) {
    pollfd p{pipefd[0], POLLIN, 0};
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count());
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    const int r = ::poll(&p, 1, left);
    if (r <= 0) continue;
    char tmp[4096];
    const ssize_t n = ::read(pipefd[0], tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  if (out) *out = buf;
  if (killed || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

void stop_process(int pid, bool group) {
  if (pid <= 0) return;
  const pid_t target = group ? -pid : pid;
  ::kill(target, SIGTERM);
  const auto reaped = [pid] {
    int st = 0;
    return ::waitpid(pid, &st, WNOHANG) == pid;
  };
  if (wait_until(reaped, std::chrono::seconds(2))) return;
  ::kill(target, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

std::uint16_t free_loopback_port() {
  // Below the kernel's ephemeral range (32768 and up here): a port taken from
  // that range is soon handed out again as the source port of some other
  // test's connection, and the server meant to listen on it then fails with
  // "Address already in use". Parallel test processes pick at random.
  static thread_local std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> range(20000, 32767);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const auto port = static_cast<std::uint16_t>(range(pick));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a = loopback_address(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  // Crowded: let the kernel choose.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = loopback_address(0);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool loopback_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback_address(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool ipv6_loopback_available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a = loopback6_address(0);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool loopback6_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a = loopback6_address(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace qmtest
