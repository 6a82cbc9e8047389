#pragma once
// A server ends one TCP connection on loopback from its side: the processes
// that hold the server's end of it are killed, as a server that went away
// under a live client does. For tests of clients that must notice the end.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/process_table.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

namespace qmtest {

// SIGKILL to a process and every process below it (sshd's per-connection
// children keep a session going after the listener is gone).
inline void kill_tree(int pid) {
  std::vector<int> children;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      const int child = std::atoi(e->d_name);
      if (child <= 0) continue;
      const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
        children.push_back(child);
    }
    ::closedir(d);
  }
  ::kill(pid, SIGKILL);
  for (int child : children) kill_tree(child);
}

// An IPv4 address and port as /proc/net/tcp writes them ("0100007F:5FEF").
inline std::string tcp_table_key(const sockaddr_in& a) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(a.sin_port)));
  return text;
}

// The inode of the server's end of the loopback TCP connection whose client
// end is `fd`, matched on both addresses and ports (the same port number can
// be another connection's to another server); empty when there is none.
inline std::string server_end_inode(int fd) {
  sockaddr_in mine{}, peer{};
  socklen_t mine_len = sizeof mine, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      mine.sin_family != AF_INET)
    return {};
  const std::string local = tcp_table_key(peer), remote = tcp_table_key(mine);
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, at, to, state, queues, timer, retr, uid, timeout, inode;
    row >> slot >> at >> to >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (at == local && to == remote && inode != "0") return inode;
  }
  return {};
}

// Whether a socket of /proc/net/tcp is still open under `inode`.
inline bool tcp_table_has_inode(const std::string& inode) {
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string field;
    for (int i = 0; i < 10 && row >> field; ++i) {}
    if (field == inode) return true;
  }
  return false;
}

// The processes that hold socket `inode` open: any process, as a session
// process whose parent a kill took may have gone to init before the scan.
inline std::vector<pid_t> socket_holders(const std::string& inode) {
  const std::string target = "socket:[" + inode + "]";
  std::vector<pid_t> out;
  for (const ProcessEntry& entry : process_table()) {
    const pid_t pid = entry.pid;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_error;
      if (std::filesystem::read_symlink(it->path(), link_error).string() == target) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// The server ends the connection whose client end is `fd`: SIGKILL to each of
// `server`'s session processes holding its end and every process below them,
// scan after scan until none holds it. An sshd session is a privileged
// monitor and the child it forked that serves the channel, both holding the
// socket; a kill that missed the child left the connection served for good.
// False when no process of `server` held it or one still did after the wait.
inline bool end_server_side(int fd, pid_t server) {
  const std::string inode = server_end_inode(fd);
  if (inode.empty()) return false;
  const std::vector<pid_t> first = socket_holders(inode);
  const std::set<pid_t> below = descendants(server);
  if (first.empty() || !below.count(first.front())) return false;
  // Done when no process holds it and the kernel has let go of it too.
  return wait_until(
      [&] {
        const std::vector<pid_t> left = socket_holders(inode);
        for (pid_t pid : left) kill_tree(pid);
        return left.empty() && !tcp_table_has_inode(inode);
      },
      std::chrono::seconds(60));
}

}  // namespace qmtest
