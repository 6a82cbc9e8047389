#pragma once
// A throwaway Samba server for tests: Debian's smbd on 127.0.0.1 and a free
// high port, with its own smb.conf, private, lock, state, cache, pid and
// ncalrpc folders and passdb in a temporary folder, and one share "pub" on a
// temporary folder. The system user `qmtest-smb` (no home, no login shell) is
// created once per machine under a lock file and given `password` in the
// private passdb. Stopped (process group killed, reaped, folder removed) by
// the destructor.

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/background_process.h"
#include "tests/support/fixture_util.h"

namespace qmtest {

struct SmbdFixture {
  // `global_extra` and `share_extra` are smb.conf lines added to [global] and
  // [pub] after the defaults (later lines win), e.g. "server signing = mandatory\n".
  explicit SmbdFixture(const std::string& global_extra = "", const std::string& share_extra = "");
  ~SmbdFixture();
  SmbdFixture(const SmbdFixture&) = delete;
  SmbdFixture& operator=(const SmbdFixture&) = delete;

  bool ok = false;
  std::string error;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string user = "qmtest-smb";
  std::string password = "Smb-test-pw-7";
  std::string share = "pub";
  std::string share_dir;  // the folder behind the share, owned by `user`
  std::string temp_dir;
  std::string conf_path;

  // smbd's output so far (for failure messages).
  std::string log() const;

 private:
  std::unique_ptr<BackgroundProcess> server_;
};

}  // namespace qmtest
