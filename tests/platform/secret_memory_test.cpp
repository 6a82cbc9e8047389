// Secrets kept out of core dumps: the process-wide refusal and the key pages.

#include "platform/secret_memory.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The VmFlags line of the mapping that holds `address`, from /proc/self/smaps.
std::string vm_flags_of(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      inside = at >= from && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

TEST(SecretMemory, KeyPagesAreLeftOutOfCoreDumpsAndWiped) {
  for (std::size_t size : {std::size_t{1}, std::size_t{32}, std::size_t{5000}}) {
    SCOPED_TRACE(size);
    korvel::platform::SecretBuffer buffer(size);
    ASSERT_TRUE(buffer.ok());
    EXPECT_EQ(buffer.size(), size);
    for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(buffer.data()[i], 0) << i;
    buffer.data()[size - 1] = 0x5A;
    const std::string flags = vm_flags_of(buffer.data() + size - 1);
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;  // MADV_DONTDUMP
  }
}

// In a child, so the test process itself stays dumpable for the sanitizers.
TEST(SecretMemory, ForbiddingCoreDumpsTakesEffect) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit big {
      RLIM_INFINITY, RLIM_INFINITY
    };
    ::setrlimit(RLIMIT_CORE, &big);
    if (!korvel::platform::forbid_core_dumps()) ::_exit(1);
    struct rlimit now {};
    if (::getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0 || now.rlim_max != 0) ::_exit(2);
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(3);
    // The hard limit cannot be raised again by the process itself.
    if (::getuid() != 0 && ::setrlimit(RLIMIT_CORE, &big) == 0) ::_exit(4);
    ::signal(SIGABRT, SIG_DFL);
    ::abort();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_FALSE(WCOREDUMP(status));
}

}  // namespace
