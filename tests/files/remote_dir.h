#pragma once
// Folders and files on the SshdFixture's side for SFTP tests: the server runs
// on this machine, so a "remote" path is a folder in the test user's home,
// owned by that user so that it can write there.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "tests/support/sshd_fixture.h"

namespace qmtest {

// Gives a path (and everything below it) to the fixture's user.
inline void chown_tree(const SshdFixture& f, const std::string& path) {
  const passwd* pw = ::getpwnam(f.user.c_str());
  ASSERT_NE(pw, nullptr);
  ::lchown(path.c_str(), pw->pw_uid, pw->pw_gid);
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path)))
    for (const auto& e : std::filesystem::recursive_directory_iterator(path))
      ::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
}

// A fresh folder in the test user's home, owned by that user; removed after.
struct RemoteDir {
  std::string path;
  explicit RemoteDir(const SshdFixture& f) {
    static int counter = 0;
    path = f.user_home + "/sftp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0755);
    chown_tree(f, path);
  }
  ~RemoteDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  RemoteDir(const RemoteDir&) = delete;
  RemoteDir& operator=(const RemoteDir&) = delete;
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace qmtest
