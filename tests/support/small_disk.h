#pragma once
// A tiny tmpfs mounted on a fresh temporary folder, for tests of what the
// program does when a disk fills up. Mounting needs root (CAP_SYS_ADMIN); where
// it is not permitted `ok` is false and `error` says why, and the test skips.
// The destructor unmounts and removes the folder.

#include <cstddef>
#include <string>

namespace qmtest {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t kib);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok = false;
  std::string error;
  std::string path;  // the mounted folder

  // A path inside the disk.
  std::string file(const std::string& rel) const { return path + "/" + rel; }
};

}  // namespace qmtest

// Skips the current test when no small disk could be mounted here.
#define QM_REQUIRE_SMALL_DISK(disk) \
  if (!(disk).ok) GTEST_SKIP() << "cannot mount a small tmpfs: " << (disk).error
