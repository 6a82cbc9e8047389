/*
 * Prepares a private Samba configuration and starts smbd on it, waiting until the port accepts
 * connections. The order matters: the system account must exist before the share folder can be
 * handed to it, and the configuration must be on disk before smbpasswd can find the password
 * database it names. Each step that fails sets `error` and returns with `ok` false, and the
 * destructor copes with whatever had been set up by then.
 */
#include "tests/support/smbd_fixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/sshd_fixture.h"  // run_command
#include "tests/support/wait_until.h"

namespace qmtest {

namespace {

// Must equal the header's `user`: the account is created and given the folder under this name,
// while smbpasswd gets `user`.
constexpr const char* kUser = "qmtest-smb";

// Creates the system user once per machine; the lock keeps parallel test
// processes from racing on useradd.
bool ensure_user(std::string& error) {
  const int fd = ::open("/tmp/qmtest-smb-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot open user lock file";
    return false;
  }
  ::flock(fd, LOCK_EX);
  bool ok = true;
  // Asked under the lock, so a process that waited for it finds the user the first one made and
  // skips useradd.
  if (!::getpwnam(kUser)) {
    std::string out;
    // A failed useradd still counts as success if the user exists by now.
    if (run_command({"useradd", "-M", "-s", "/usr/sbin/nologin", kUser}, &out) != 0 &&
        !::getpwnam(kUser)) {
      error = "useradd failed: " + out;
      ok = false;
    }
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return ok;
}

}  // namespace

SmbdFixture::SmbdFixture(const std::string& global_extra, const std::string& share_extra) {
  if (::access("/usr/sbin/smbd", X_OK) != 0) {
    error = "/usr/sbin/smbd missing (package samba)";
    return;
  }
  if (!ensure_user(error)) return;
  temp_dir = make_temp_dir("qmtest-smbd");
  if (temp_dir.empty()) {
    error = "mkdtemp failed";
    return;
  }
  // smbd opens the share's files as the user, who must reach the share folder.
  ::chmod(temp_dir.c_str(), 0755);
  for (const char* d : {"private", "lock", "state", "cache", "pid", "ncalrpc", "pub"})
    std::filesystem::create_directories(temp_dir + "/" + d);
  share_dir = temp_dir + "/pub";
  const passwd* pw = ::getpwnam(kUser);
  if (!pw || ::chown(share_dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    error = "cannot hand the share folder to " + user;
    return;
  }
  port = free_loopback_port();
  if (port == 0) {
    error = "no free port";
    return;
  }
  conf_path = temp_dir + "/smb.conf";
  {
    const std::string& t = temp_dir;
    std::ofstream conf(conf_path);
    // `global_extra` sits directly before the "[pub]" heading, so it must end in a newline or the
    // heading would become part of its last line.
    conf << "[global]\n"
         << "server role = standalone server\n"
         << "smb ports = " << port << "\n"
         << "interfaces = lo\n"
         << "bind interfaces only = yes\n"
         << "private dir = " << t << "/private\n"
         << "lock directory = " << t << "/lock\n"
         << "state directory = " << t << "/state\n"
         << "cache directory = " << t << "/cache\n"
         << "pid directory = " << t << "/pid\n"
         << "ncalrpc dir = " << t << "/ncalrpc\n"
         << "passdb backend = tdbsam:" << t << "/private/passdb.tdb\n"
         << "map to guest = never\n"
         << "disable netbios = yes\n"
         << "load printers = no\n"
         << "printcap name = /dev/null\n"
         << "disable spoolss = yes\n"
         << "log level = 1\n"
         << global_extra << "[pub]\n"
         << "path = " << share_dir << "\n"
         << "read only = no\n"
         << share_extra;
  }
  // smbpasswd reads the password twice from stdin; feed it through a file.
  const std::string input = temp_dir + "/passwd.in";
  {
    // The inner scope closes the stream, which flushes the password to disk before smbpasswd reads
    // it.
    std::ofstream in(input);
    in << password << "\n" << password << "\n";
  }
  std::string out;
  // The paths and the user go in as $1 to $3 (the second "sh" is $0), so the shell never parses
  // them as code. -a adds the user, -s reads the password from stdin.
  if (run_command(
          {"sh", "-c", "smbpasswd -c \"$1\" -a -s \"$2\" < \"$3\"", "sh", conf_path, user, input},
          &out) != 0) {
    error = "smbpasswd failed: " + out;
    return;
  }
  ::unlink(input.c_str());

  // In the foreground smbd keeps the pid it was started with, and without a process group of its
  // own its children stay within reach of the group kill. Its messages go to stdout and so into
  // the file log() reads.
  server_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/smbd", "--foreground", "--no-process-group",
                               "--debug-stdout", "--configfile=" + conf_path},
      temp_dir + "/smbd.log");
  if (server_->pid <= 0) {
    error = "cannot start smbd";
    return;
  }
  // A valid pid only shows that a process was started; one that rejects its configuration shows up
  // here as a port that never opens.
  if (!wait_until([&] { return loopback_accepts(port); }, std::chrono::seconds(20))) {
    error = "smbd did not start listening: " + log();
    return;
  }
  ok = true;
}

SmbdFixture::~SmbdFixture() {
  // smbd goes first, as it keeps files open in the folder removed next.
  server_.reset();
  if (!temp_dir.empty()) {
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(temp_dir, ec);
  }
}

std::string SmbdFixture::log() const { return slurp(temp_dir + "/smbd.log"); }

}  // namespace qmtest
