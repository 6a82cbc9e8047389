#pragma once
// Tests run as root, for whom no permission bit counts: permission behaviour is
// checked in a child that has dropped to the unprivileged user "nobody".

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qmtest {

// Runs `body` in such a child; its exit status (90 when the drop failed, 100
// when the child did not exit normally).
inline int as_unprivileged_user(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace qmtest
