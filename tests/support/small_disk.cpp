#include "tests/support/small_disk.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/fixture_util.h"

namespace qmtest {

SmallDisk::SmallDisk(std::size_t kib) {
  path = make_temp_dir("qmtest-small-disk");
  if (path.empty()) {
    error = "no temporary folder";
    return;
  }
  const std::string options = "size=" + std::to_string(kib) + "k,mode=0777";
  if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error = std::strerror(errno);
    ::rmdir(path.c_str());
    return;
  }
  ok = true;
}

SmallDisk::~SmallDisk() {
  if (path.empty()) return;
  // Lazily, so a file still held open by a child that outlives the test does
  // not keep the mount (and its folder) around.
  if (ok) ::umount2(path.c_str(), MNT_DETACH);
  ::rmdir(path.c_str());
}

}  // namespace qmtest
