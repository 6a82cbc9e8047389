/*
 * Runs a real FTP server for one test and clears up after it. The constructor takes a hold on the
 * shared system user, makes the folders and certificates, then tries ports until a server accepts
 * connections; `ok` turns true only at the very end. The user's lifetime hangs on two records: an
 * atomic count of fixtures in this process, and a file of pids for all processes, which is read
 * and rewritten under the user lock. The destructor stops the server before it removes the folders
 * and gives up the user last.
 */
#include "tests/support/ftp_fixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/background_process.h"
#include "tests/support/fixture_util.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/wait_until.h"

namespace qmtest {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "qmtest-ftp";
constexpr const char* kPassword = "qmtest-Ftp-0815";
// Every process that holds the user has a line here; the last one out removes it.
constexpr const char* kHoldersPath = "/tmp/qmtest-ftp-user.holders";

// The pids in the holders file that are still running, without `drop`.
std::vector<int> live_holders(int drop) {
  std::vector<int> pids;
  std::istringstream in(slurp(kHoldersPath));
  int pid = 0;
  // Signal 0 delivers nothing and only tests whether the pid can be signalled, so lines left by
  // crashed processes drop out. With 100, 200 and 300 in the file, 200 ended and `drop` 300, the
  // result is just 100.
  while (in >> pid)
    if (pid > 0 && pid != drop && ::kill(pid, 0) == 0) pids.push_back(pid);
  return pids;
}

// Call with the user lock held: reading the list, changing it and writing it back are separate
// steps, and another process could slip in between.
void write_holders(const std::vector<int>& pids) {
  std::string text;
  for (int pid : pids) text += std::to_string(pid) + "\n";
  write_text_file(kHoldersPath, text);
}

// The lock spans the user check, useradd, the password and the holders file, so no other process
// can delete the user halfway through.
bool hold_user(std::string& error) {
  const int lock = lock_test_users();
  if (lock < 0) {
    error = "cannot open user lock file";
    return false;
  }
  // Our own pid is left out here and appended below, which keeps this process to one line however
  // many fixtures it starts.
  std::vector<int> holders = live_holders(::getpid());
  bool ok = true;
  if (!::getpwnam(kUser)) {
    std::string out;
    // A failing useradd is forgiven when the user exists afterwards; only a user that is really
    // missing is an error.
    if (run_command({"useradd", "-m", "-s", "/bin/bash", kUser}, &out) != 0 && !::getpwnam(kUser)) {
      error = "useradd failed: " + out;
      ok = false;
    }
  }
  // Checked for an existing user too, since one left from earlier may carry a different password.
  if (ok && !password_already_set(kUser, kPassword))
    ok = set_test_password(kUser, kPassword, error);
  if (ok) holders.push_back(::getpid());
  write_holders(holders);
  unlock_test_users(lock);
  return ok;
}

// Runs when the last fixture of this process goes. With 100 and 200 listed and both alive, the
// release by 100 leaves 200 in the file and keeps the user; the later release by 200 finds the
// list empty and deletes it.
void release_user() {
  const int lock = lock_test_users();
  if (lock < 0) return;
  // Several fixtures of one process share one line; the user stays while any
  // other process holds it.
  std::vector<int> holders = live_holders(::getpid());
  write_holders(holders);
  if (holders.empty() && ::getpwnam(kUser)) run_command({"userdel", "-r", kUser});
  unlock_test_users(lock);
}

// Fixtures of this process that hold the user. Whichever destructor brings it to 0 calls
// release_user.
std::atomic<int> g_live_fixtures{0};

// `args[0]` is the subcommand and is named in the error text, so `args` must not be empty.
bool openssl(const std::vector<std::string>& args, std::string& error) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (run_command(argv, &out) == 0) return true;
  error = "openssl " + args[0] + " failed: " + out;
  return false;
}

// A CA (`name`.pem / .key) and, when `server` is set, a server certificate for
// the address 127.0.0.1 issued by it (server.pem / server.key).
bool make_ca(const std::string& dir, const std::string& name, std::string& error) {
  // -nodes leaves the key unencrypted, so signing with it later needs no passphrase prompt.
  return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days",
                  "3", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                 error);
}

// Needs ca.pem and ca.key in `dir`, so make_ca must have run for "ca" first. A fresh key and
// request are made, then the CA signs the request with the extensions from server.ext.
bool make_server_cert(const std::string& dir, std::string& error) {
  const std::string ext = dir + "/server.ext";
  write_text_file(
      ext,
      "subjectAltName=IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
      "keyUsage=digitalSignature\n");
  return openssl(
             {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=qmtest-ftp-server"},
             error) &&
         openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
                  dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "3",
                  "-extfile", ext},
                 error);
}

// A colon appears in every IPv6 address and in no dotted IPv4 one; this holds only while no port
// is attached.
bool is_ipv6(const std::string& address) { return address.find(':') != std::string::npos; }

bool address_accepts(const std::string& address, std::uint16_t port) {
  return is_ipv6(address) ? loopback6_accepts(port) : loopback_accepts(port);
}

std::string vsftpd_config(FtpFixture::Kind kind, const std::string& address, const std::string& dir,
                          std::uint16_t port, std::uint16_t pasv_low, const std::string& log_path) {
  std::ostringstream c;
  // vsftpd takes either `listen` or `listen_ipv6`, not both, so the unused family is switched off
  // explicitly.
  if (is_ipv6(address)) c << "listen=NO\nlisten_ipv6=YES\nlisten_address6=" << address << "\n";
  else c << "listen=YES\nlisten_ipv6=NO\nlisten_address=" << address << "\n";
  // background=NO keeps the server in the process we started, so its pid stays valid for waitpid.
  // A `pasv_low` of 40000 gives the passive ports 40000 to 40030.
  c << "listen_port=" << port << "\n"
    << "background=NO\nlocal_enable=YES\nanonymous_enable=NO\nwrite_enable=YES\n"
    << "local_umask=022\nchmod_enable=YES\nutf8_filesystem=YES\n"
    << "pasv_enable=YES\npasv_min_port=" << pasv_low << "\npasv_max_port=" << pasv_low + 30 << "\n"
    << "connect_from_port_20=NO\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
    << "pam_service_name=vsftpd\nsecure_chroot_dir=" << dir << "/empty\n"
    << "max_clients=0\nmax_per_ip=0\nuse_localtime=NO\n"
    << "vsftpd_log_file=" << log_path << "\nxferlog_enable=YES\nlog_ftp_protocol=YES\n";
  // Both TLS kinds share the certificate and the forced encryption; the implicit one adds a single
  // line.
  if (kind != FtpFixture::Kind::VsftpdPlain) {
    c << "ssl_enable=YES\nrsa_cert_file=" << dir << "/server.pem\nrsa_private_key_file=" << dir
      << "/server.key\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
      << "ssl_ciphers=HIGH\n";
    if (kind == FtpFixture::Kind::VsftpdImplicit) c << "implicit_ssl=YES\n";
  }
  return c.str();
}

// The server answers with a greeting on its port (the implicit-TLS one with a
// handshake: a TCP accept is enough there).
bool server_up(const std::string& address, std::uint16_t port, int pid, bool& exited) {
  int st = 0;
  // WNOHANG makes waitpid return 0 while the server runs. Once it returns the pid, the child is
  // reaped, and the caller must not signal or wait for that pid again.
  exited = ::waitpid(pid, &st, WNOHANG) == pid;
  // An exit also ends the wait, so a server that dies at once does not cost the full timeout.
  return exited || address_accepts(address, port);
}

}  // namespace

std::string pure_ftpd_program() {
  const char* env = std::getenv("QM_PURE_FTPD");
  if (env && *env && ::access(env, X_OK) == 0) return env;
  for (const char* p : {"/usr/sbin/pure-ftpd", "/opt/qmtest/pure-ftpd/usr/sbin/pure-ftpd"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// An early return still leaves a complete object whose destructor runs, so clean-up goes by the
// members set so far. SIGPIPE is ignored for the whole process: writing to a closed connection
// then fails with EPIPE instead of killing the test.
FtpFixture::FtpFixture(Kind k, const std::string& vsftpd_extra, const std::string& address)
    : kind(k), host(address) {
  ::signal(SIGPIPE, SIG_IGN);
  user = kUser;
  password = kPassword;
  if (!hold_user(error)) return;
  // Set only after a successful hold, so a fixture that never got the user does not lower the
  // count.
  user_held_ = true;
  ++g_live_fixtures;
  const passwd* pw = ::getpwnam(kUser);
  if (!pw) {
    error = "test user missing after useradd";
    return;
  }
  // The pid separates processes and the serial separates fixtures within one, as in run-4711-0 and
  // run-4711-1 under the same home.
  static std::atomic<int> serial{0};
  work_dir = std::string(pw->pw_dir) + "/run-" + std::to_string(::getpid()) + "-" +
             std::to_string(serial.fetch_add(1));
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  if (ec) {
    error = "cannot make " + work_dir;
    return;
  }
  give_to_user(work_dir);

  temp_dir = make_temp_dir("qmtest-ftp");
  if (temp_dir.empty()) {
    error = "mkdtemp failed";
    return;
  }
  ::chmod(temp_dir.c_str(), 0755);
  ::mkdir((temp_dir + "/empty").c_str(), 0755);
  // The order matters: the server certificate is signed with the files of "ca".
  if (!make_ca(temp_dir, "ca", error) || !make_ca(temp_dir, "other-ca", error) ||
      !make_server_cert(temp_dir, error))
    return;
  ca_path = temp_dir + "/ca.pem";
  other_ca_path = temp_dir + "/other-ca.pem";
  log_path = temp_dir + "/server.log";

  std::string program;
  if (kind == Kind::PureFtpd) {
    program = pure_ftpd_program();
    if (program.empty()) {
      error = "pure-ftpd not found (scripts/install-deps.sh unpacks it)";
      return;
    }
    // pure-ftpd gets its key and certificate as one file, through -2 below.
    write_text_file(temp_dir + "/pure.pem",
                    slurp(temp_dir + "/server.key") + slurp(temp_dir + "/server.pem"));
  }

  // A port found free can be taken before the server binds it, so each attempt picks new ones.
  for (int attempt = 0; attempt < 8 && !server_; ++attempt) {
    port = free_loopback_port();
    const std::uint16_t pasv_low = free_loopback_port();
    // The cap keeps the top of the passive range, 30 higher, at 65030 or less, within the valid
    // ports.
    if (port == 0 || pasv_low == 0 || pasv_low > 65000) continue;
    std::vector<std::string> argv;
    if (kind == Kind::PureFtpd) {
      argv = {program,
              "-S",
              host + "," + std::to_string(port),
              "-l",
              "unix",
              "-E",
              "-p",
              std::to_string(pasv_low) + ":" + std::to_string(pasv_low + 30),
              "-Y",
              "1",
              "-2",
              temp_dir + "/pure.pem",
              "-H"};
    } else {
      const std::string conf = temp_dir + "/vsftpd.conf";
      write_text_file(conf,
                      vsftpd_config(kind, host, temp_dir, port, pasv_low, log_path) + vsftpd_extra);
      argv = {"/usr/sbin/vsftpd", conf};
    }
    auto process = std::make_unique<BackgroundProcess>(argv, log_path);
    if (process->pid <= 0) {
      error = "cannot start " + argv[0];
      return;
    }
    bool exited = false;
    const int pid = process->pid;
    wait_until([&] { return server_up(host, port, pid, exited); }, std::chrono::seconds(5));
    if (exited) {
      process->pid = -1;  // already reaped
      error = argv[0] + " exited: " + slurp(log_path);
      continue;
    }
    // The result of the wait is not used, so this second probe tells a timeout from a listening
    // server.
    if (!address_accepts(host, port)) {
      error = argv[0] + " did not listen: " + slurp(log_path);
      continue;
    }
    server_ = std::move(process);
  }
  if (!server_) return;
  // An earlier attempt may have left its message here.
  error.clear();
  ok = true;
}

FtpFixture::~FtpFixture() {
  // The server goes first so that it no longer uses the folders being removed, and so that userdel
  // does not meet its running processes.
  server_.reset();
  std::error_code ec;
  if (!work_dir.empty()) fs::remove_all(work_dir, ec);
  if (!temp_dir.empty()) fs::remove_all(temp_dir, ec);
  if (user_held_ && --g_live_fixtures == 0) release_user();
}

std::string FtpFixture::log() const { return log_path.empty() ? std::string() : slurp(log_path); }

// Changes `path` alone, not what lies beneath it, and does nothing when the user is missing.
void FtpFixture::give_to_user(const std::string& path) const {
  if (const passwd* pw = ::getpwnam(kUser)) {
    if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      // Tests check ownership effects themselves; nothing to do here.
    }
  }
}

}  // namespace qmtest
