#pragma once
// What an upload over an existing file leaves in the server's folder, read
// from the folder the test server serves.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qmtest {

// Hidden upload siblings ("." + name + "." + tag + ".part") in a folder.
inline std::vector<std::string> upload_leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 5 && name[0] == '.' && name.compare(name.size() - 5, 5, ".part") == 0)
      out.push_back(name);
  }
  return out;
}

// The permission bits of a file, 0 when it cannot be read.
inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace qmtest
