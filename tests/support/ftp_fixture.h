#pragma once
// Throwaway FTP servers for tests, on 127.0.0.1 (or ::1) and free ports, in temporary
// directories:
//  - vsftpd in the foreground, one instance per mode: plain, explicit TLS
//    ("AUTH TLS") or implicit TLS, with TLS required for logins and data;
//  - pure-ftpd (TLS optional; offers MLSD, greets with a multi-line 220).
// TLS servers present a certificate for the addresses 127.0.0.1 and ::1 only, issued by
// a test CA made at start (`ca_path`; point SSL_CERT_FILE at it). A second CA
// (`other_ca_path`) did not issue it.
// Logins are the system user `qmtest-ftp` (PAM service "vsftpd" / the shadow
// file), created under the lock every user-creating fixture shares and
// removed when the last fixture of any test process that used it stops.
// Each fixture gets its own folder `work_dir` (absolute; no chroot, so it is
// also the FTP path) owned by that user, removed by the destructor.
// Start a fixture from the test's main thread: the server ends with it.

#include <cstdint>
#include <memory>
#include <string>

namespace qmtest {

class BackgroundProcess;

struct FtpFixture {
  enum class Kind { VsftpdPlain, VsftpdExplicit, VsftpdImplicit, PureFtpd };

  // `vsftpd_extra`: configuration lines added after the defaults of a vsftpd
  // kind (later lines win), e.g. "idle_session_timeout=1\n".
  // `address`: "127.0.0.1", or "::1" for a server on the IPv6 loopback only.
  explicit FtpFixture(Kind kind, const std::string& vsftpd_extra = "",
                      const std::string& address = "127.0.0.1");
  ~FtpFixture();
  FtpFixture(const FtpFixture&) = delete;
  FtpFixture& operator=(const FtpFixture&) = delete;

  bool ok = false;
  std::string error;

  Kind kind;
  std::string host;
  std::uint16_t port = 0;
  std::string user;  // "qmtest-ftp"
  std::string password;
  std::string work_dir;  // this fixture's folder, owned by `user`
  std::string temp_dir;  // configuration, certificates, log
  std::string ca_path;  // the CA that issued the server certificate
  std::string other_ca_path;  // a CA that did not
  std::string log_path;

  // The server's log so far, for failure messages.
  std::string log() const;
  // Makes `path` (under work_dir) owned by the FTP user, as if it had uploaded it.
  void give_to_user(const std::string& path) const;

 private:
  std::unique_ptr<BackgroundProcess> server_;
  bool user_held_ = false;
};

// Path of the unpacked pure-ftpd program ($QM_PURE_FTPD, /usr/sbin/pure-ftpd,
// or where scripts/install-deps.sh unpacks it); empty when none is found.
std::string pure_ftpd_program();

}  // namespace qmtest
