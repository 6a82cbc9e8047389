#include "platform/process.h"

#include "platform/fs.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace korvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxCapturedOutput = 16u << 20;

int remaining_ms(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Kills the child's process group (the child leads it after setsid) and reaps it.
int kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return status;
}

// Waits for the child until the deadline; false when it is still running then.
bool wait_until(pid_t pid, bool bounded, Clock::time_point deadline, int& status) {
  if (!bounded) {
    for (;;) {
      pid_t r = ::waitpid(pid, &status, 0);
      if (r == pid) return true;
      if (r < 0 && errno != EINTR) return true;  // nothing left to wait for
    }
  }
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;
    int left = remaining_ms(deadline);
    if (left <= 0) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::milliseconds>(step, std::chrono::milliseconds(left)));
    if (step < std::chrono::milliseconds(50)) step *= 2;
  }
}

void append_capped(ProcessResult& result, const char* data, size_t n) {
  const size_t room = kMaxCapturedOutput - std::min(kMaxCapturedOutput, result.output.size());
  if (n > room) result.output_truncated = true;
  result.output.append(data, std::min(n, room));
}

enum class CaptureEnd { EndOfOutput, TimedOut, ChildExited };

// Appends what arrives on `fd` to the result (capped; the rest is read and
// dropped so that the child never blocks on a full pipe). Ends at end of file,
// at the deadline, or when the child itself exits: a grandchild that keeps the
// pipe open (a daemon the tool started) must not hold the caller. In that last
// case the child is reaped and its wait status left in `status`.
CaptureEnd capture_output(pid_t pid, int fd, bool bounded, Clock::time_point deadline,
                          ProcessResult& result, int& status) {
  // A pidfd turns the child's exit into a poll event; without one (an older
  // kernel) the child is looked at between short poll rounds.
  UniqueFd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  constexpr int kExitCheckMs = 50;
  char buf[4096];
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {child.get(), POLLIN, 0}};
    int wait_ms = bounded ? remaining_ms(deadline) : -1;
    if (!child) wait_ms = wait_ms < 0 ? kExitCheckMs : std::min(wait_ms, kExitCheckMs);
    int pr = ::poll(p, child ? 2 : 1, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return CaptureEnd::EndOfOutput;
    }
    if (p[0].revents != 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return CaptureEnd::EndOfOutput;
      if (n > 0) append_capped(result, buf, static_cast<size_t>(n));
    }
    if (!child || p[1].revents != 0) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // What the child wrote is in the pipe already; take it without waiting
        // for writers that may never close their end.
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        for (int i = 0; i < 256; ++i) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          append_capped(result, buf, static_cast<size_t>(n));
        }
        return CaptureEnd::ChildExited;
      }
    }
    if (bounded && remaining_ms(deadline) <= 0) return CaptureEnd::TimedOut;
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty() || argv[0].empty()) {
    result.spawn_errno = EINVAL;
    return result;
  }
  const bool capture = options.output != ProcessOptions::Output::Discard;
  UniqueFd read_end, write_end;
  if (capture) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
      result.spawn_errno = errno;
      return result;
    }
    read_end.reset(pipefd[0]);
    write_end.reset(pipefd[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    if (options.output == ProcessOptions::Output::CaptureBoth)
      posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
    else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing the program holds open (sockets, the credential file) leaks into the tool.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // SIGPIPE is ignored in this process; the child gets default dispositions back.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeout_ms);
  const bool bounded = options.timeout_ms > 0;
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  write_end.reset();  // only the child may hold the write end, or the read never ends
  if (rc != 0) {
    result.spawn_errno = rc;
    return result;
  }
  result.started = true;

  bool killed = false;
  bool reaped = false;
  int status = 0;
  if (capture) {
    CaptureEnd end = capture_output(pid, read_end.get(), bounded, deadline, result, status);
    read_end.reset();
    killed = end == CaptureEnd::TimedOut;
    reaped = end == CaptureEnd::ChildExited;
  }
  if (!killed && !reaped && !wait_until(pid, bounded, deadline, status)) killed = true;
  if (killed) {
    status = kill_and_reap(pid);
    result.timed_out = true;
  }
  result.exit_code = decode_status(status);
  return result;
}

std::string take_secret_env(const char* name) {
  std::string value;
  bool found = false;
  const size_t len = std::strlen(name);
  // Every entry of that name is wiped (a hand-built environment may hold it
  // twice); the first is the value getenv would have given.
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, name, len) != 0 || (*e)[len] != '=') continue;
    char* v = *e + len + 1;
    if (!found) value = v;
    found = true;
    ::explicit_bzero(v, std::strlen(v));
  }
  ::unsetenv(name);
  return value;
}

std::string process_owner_tag(int pid) {
  if (pid <= 0) return {};
  std::string stat, error;
  if (!read_whole_file("/proc/" + std::to_string(pid) + "/stat", stat, error)) return {};
  // The name (the second field) may hold spaces and parentheses: the fields
  // are counted from its closing one, the last in the line. The start time is
  // the 22nd field, the 20th after the name.
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) return {};
  for (int field = 2; field < 22; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string::npos) return {};
  }
  const std::size_t end = stat.find(' ', at + 1);
  const std::string start = stat.substr(at + 1, end == std::string::npos ? end : end - at - 1);
  if (start.empty() || start.find_first_not_of("0123456789") != std::string::npos) return {};
  return std::to_string(pid) + "." + start;
}

std::string process_owner_tag() { return process_owner_tag(static_cast<int>(::getpid())); }

bool process_owner_alive(const std::string& tag) {
  const std::size_t dot = tag.find('.');
  if (dot == 0 || dot == std::string::npos || dot > 9 || tag.find_first_not_of("0123456789") != dot)
    return false;
  return process_owner_tag(std::atoi(tag.c_str())) == tag;
}

bool program_on_path(const std::string& name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

namespace {

// zenity answers 0 with the path, 1 when the person cancelled; anything else
// (no display, a broken install) means it could not ask.
FilePick zenity_picker(const std::string& title, const std::string& start_dir) {
  if (!program_on_path("zenity")) return {};  // the window offers its own path field then
  std::vector<std::string> argv{"zenity", "--file-selection"};
  if (!title.empty()) argv.push_back("--title=" + title);
  if (!start_dir.empty())
    argv.push_back("--filename=" + start_dir + (start_dir.back() == '/' ? "" : "/"));
  ProcessOptions opts;
  opts.timeout_ms = 0;  // the user takes as long as they like
  opts.output = ProcessOptions::Output::CaptureStdout;
  ProcessResult r = run_process(argv, opts);
  if (!r.started || (r.exit_code != 0 && r.exit_code != 1)) return {};
  FilePick pick;
  pick.ran = true;
  if (r.exit_code != 0) return pick;
  pick.path = r.output;
  while (!pick.path.empty() && (pick.path.back() == '\n' || pick.path.back() == '\r'))
    pick.path.pop_back();
  return pick;
}

std::mutex& picker_mutex() {
  static std::mutex mu;
  return mu;
}

FilePicker& picker_slot() {
  static FilePicker picker;
  return picker;
}

}  // namespace

void set_file_picker(FilePicker picker) {
  std::lock_guard<std::mutex> lock(picker_mutex());
  picker_slot() = std::move(picker);
}

std::string pick_file_to_open(const std::string& title, const std::string& start_dir) {
  return pick_file(title, start_dir).path;
}

FilePick pick_file(const std::string& title, const std::string& start_dir) {
  FilePicker picker;
  {
    std::lock_guard<std::mutex> lock(picker_mutex());
    picker = picker_slot();
  }
  if (!picker) return zenity_picker(title, start_dir);
  return FilePick{true, picker(title, start_dir)};
}

}  // namespace korvel::platform
