#pragma once
// The processes /proc shows right now, with each one's parent and state, for
// tests that look for children left behind (zombies, a shell still running),
// or for the process that holds a file open.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/wait_until.h"

namespace qmtest {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';  // as /proc/PID/stat gives it: 'R', 'S', 'Z', ...
};

// A process that ends while the table is read is left out.
inline std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name in parentheses may hold spaces and ')': the fields
    // after it start past the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    ProcessEntry p;
    p.pid = static_cast<pid_t>(std::stol(name));
    std::istringstream rest(line.substr(close + 2));
    if (!(rest >> p.state >> p.ppid)) continue;
    out.push_back(p);
  }
  return out;
}

// Every process below `root`: its children, theirs, and so on.
inline std::set<pid_t> descendants(pid_t root) {
  const std::vector<ProcessEntry> table = process_table();
  std::set<pid_t> found{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcessEntry& p : table)
      if (found.count(p.ppid) && found.insert(p.pid).second) grew = true;
  }
  found.erase(root);
  return found;
}

// Holds every process below `root` (a server's sessions: its listener still
// takes new connections) until the end of the scope: a server that went
// silent in the middle of a conversation.
struct StoppedProcesses {
  explicit StoppedProcesses(pid_t root) : pids(descendants(root)) {
    for (pid_t p : pids) ::kill(p, SIGSTOP);
  }
  ~StoppedProcesses() {
    for (pid_t p : pids) ::kill(p, SIGCONT);
  }
  StoppedProcesses(const StoppedProcesses&) = delete;
  StoppedProcesses& operator=(const StoppedProcesses&) = delete;
  std::set<pid_t> pids;
};

// Waits up to `limit` for a child to end, killing it after that; false when
// it had to be killed. `status` is waitpid's.
inline bool wait_child_or_kill(pid_t child, int& status, std::chrono::seconds limit) {
  const bool ended = wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                std::chrono::steady_clock::now() + limit);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  return ended;
}

// A process that holds open a file whose path `wanted` accepts (a server's
// session writing an upload, say); 0 when there is none.
inline pid_t process_holding(const std::function<bool(const std::string& path)>& wanted) {
  for (const ProcessEntry& p : process_table()) {
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(p.pid) + "/fd";
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_error;
      const auto target = std::filesystem::read_symlink(it->path(), link_error);
      if (!link_error && wanted(target.string())) return p.pid;
    }
  }
  return 0;
}

}  // namespace qmtest
