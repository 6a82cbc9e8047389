#pragma once
// A throwaway OpenSSH server for tests: `sshd -D -e` on 127.0.0.1 and a free
// high port, fresh host keys in a temporary directory, and a system test user
// that logs in with a password, keyboard-interactive, an unencrypted key or an
// encrypted key. One server per test process, started on first use and stopped
// (killed, reaped, directory removed) at process exit. The server also ends
// when the thread that started it dies (a crashed test leaves no sshd behind),
// so start it from the test's main thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fixture_util.h"  // run_command

namespace qmtest {

struct SshdFixture {
  // The process-wide server (started on first call). Check `ok` / `error`.
  static SshdFixture& shared();

  bool ok = false;
  std::string error;

  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string user;  // "qmtest-ssh", a real system user
  std::string password;  // its password (password and keyboard-interactive)
  std::string user_home;  // its home directory
  std::string key_path;  // unencrypted ed25519 private key, authorised ("<key_path>.pub")
  std::string enc_key_path;  // encrypted ed25519 private key, authorised
  std::string enc_key_passphrase;  // its passphrase
  std::string other_key_path;  // ed25519 private key that is NOT authorised
  std::string host_pub_line;  // "[127.0.0.1]:<port> ssh-ed25519 AAAA..." known_hosts line
  std::string other_host_pub_line;  // same name with a different key (a "changed" host key)
  std::string ecdsa_host_pub_line;  // "[127.0.0.1]:<port> ecdsa-sha2-nistp256 AAAA...", when the
                                    // server also has an ECDSA host key (else empty)
  std::string known_hosts_path;  // a file holding host_pub_line
  std::string temp_dir;  // everything of this run (0755, files inside 0600/0644)
  std::string log_path;  // sshd's stderr
  int pid = -1;

  // Starts a server with the default configuration plus `extra_config` lines
  // (e.g. "AuthenticationMethods publickey"). With `ecdsa_host_key` the server
  // also has an ECDSA P-256 host key besides its ed25519 one. Stopped by the
  // destructor.
  explicit SshdFixture(const std::string& extra_config = "", bool ecdsa_host_key = false);
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  // "user@127.0.0.1:port", for failure messages.
  std::string endpoint() const;
  // The sshd log so far (for failure messages).
  std::string log() const;
};

// An ssh-agent on its own socket in a temporary directory, holding the given
// keys (ssh-add). While it lives SSH_AUTH_SOCK points at it; the old value is
// restored after.
class SshAgent {
 public:
  // `keys`: unencrypted private key files.
  explicit SshAgent(const std::vector<std::string>& keys);
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;
  bool ok = false;
  std::string error;
  std::string socket_path;

 private:
  std::string dir_;
  int pid_ = -1;
  bool had_old_ = false;
  std::string old_sock_;
};

}  // namespace qmtest
