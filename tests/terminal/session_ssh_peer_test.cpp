// End to end against OpenSSH: a saved host goes through connection
// preparation (secrets from the credential store) into a terminal session.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "app/core/host_rows.h"
#include "app/core/paths.h"
#include "native/keychain.h"
#include "terminal/connection_prep.h"
#include "terminal/session.h"
#include "terminal/session_log.h"
#include "tests/support/process_table.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/terminal/session_test_util.h"

using namespace korvel::core;
using namespace korvel::native;
using namespace korvel::terminal;

namespace {

// The SSH road of the connect callback: credentials, key files, configuration,
// session log, connect.
bool connect_saved_host(ShellTerminalSession& session, const SavedSession& host,
                        ConnectionCredentialRequest& request, std::string& error,
                        const std::string& log_dir = "") {
  const ConnectionCredentialLoader loader = [&host](ConnectionCredentialKind kind,
                                                    std::string& out) {
    const int secret =
        kind == ConnectionCredentialKind::KeyPassphrase ? CredentialPassphrase : CredentialPassword;
    return keychain_load(make_credential_targets(host, secret).primary, out);
  };
  std::string password, passphrase;
  if (!resolve_connection_credentials(host, loader, "", password, passphrase, request, error))
    return false;
  if (!check_session_key_files(host, error)) {
    request = {};
    request.kind = ConnectionCredentialKind::PrivateKeyFile;
    request.message = error;
    return false;
  }
  const SshConfig config =
      make_ssh_config(host, session.rows(), session.cols(), password, passphrase);
  if (!log_dir.empty() && !session.set_session_log(make_session_log_path(log_dir, config.host))) {
    error = "log";
    return false;
  }
  if (!session.connect_ssh(config, error)) {
    error = explain_ssh_auth_failure(config, error, false);
    return false;
  }
  return true;
}

// The host's password in the credential store, where the connect looks first.
::testing::AssertionResult store_password(const SavedSession& host, const std::string& password) {
  std::string err;
  if (!keychain_store(make_credential_targets(host, CredentialPassword).primary, password, err))
    return ::testing::AssertionFailure() << err;
  return ::testing::AssertionSuccess();
}

#define REQUIRE_SSHD(f) \
  if (!(f).ok) GTEST_FAIL() << "sshd fixture: " << (f).error

}  // namespace

TEST(SessionSshPeer, SavedHostWithStoredPassword) {
  auto& f = qmtest::SshdFixture::shared();
  REQUIRE_SSHD(f);
  qmtest::TempHome home;
  const SavedSession host = qmtest::fixture_saved_host(f);
  ASSERT_TRUE(store_password(host, f.password));
  std::string err;

  ShellTerminalSession session(30, 100);
  ConnectionCredentialRequest request;
  const std::string log_dir = resolve_session_log_dir();
  ASSERT_TRUE(connect_saved_host(session, host, request, err, log_dir)) << err;
  EXPECT_TRUE(session.is_connected());
  EXPECT_EQ(request.kind, ConnectionCredentialKind::None);
  ASSERT_TRUE(qmtest::wait_screen(session, ":~$")) << qmtest::screen_text(session);

  ASSERT_TRUE(session.send_input("echo qm-$((6*7)); stty size\r"));
  ASSERT_TRUE(qmtest::wait_screen(session, "qm-42")) << qmtest::screen_text(session);
  ASSERT_TRUE(qmtest::wait_screen(session, "30 100")) << qmtest::screen_text(session);

  // The new size travels with the reader's next pass, so a command typed at
  // once may still see the old one: ask until the shell reports it.
  session.resize(33, 101);
  bool typed = true;
  const auto shell_sees_it = [&] {
    typed = session.send_input("stty size\r");
    return !typed || qmtest::wait_screen(session, "33 101", 500);
  };
  const bool resized = qmtest::wait_until(shell_sees_it, std::chrono::seconds(10));
  ASSERT_TRUE(typed);
  ASSERT_TRUE(resized) << qmtest::screen_text(session);

  ASSERT_TRUE(session.send_input("exit\r"));
  std::string reason;
  ASSERT_TRUE(qmtest::wait_close_reason(session, reason)) << qmtest::screen_text(session);
  EXPECT_EQ(reason, "remote closed connection");
  EXPECT_FALSE(session.is_connected());
  EXPECT_FALSE(session.send_input("x"));

  // The log, named after the host, holds the received text without sequences.
  const std::string path = session.session_log_path();
  EXPECT_EQ(path.rfind(log_dir + "/127.0.0.1-", 0), 0u) << path;
  session.disconnect();
  const std::string log = qmtest::read_file(path);
  EXPECT_NE(log.find("qm-42\n30 100\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(qmtest::file_mode(path), 0600);
}

// A line typed into a cooked-mode read on the server loses a whole character
// to Backspace: "中文", Backspace, "a" reaches the program as "中a", not as
// "中" followed by the first two bytes of "文".
TEST(SessionSshPeer, BackspaceInCookedModeErasesAWholeUtf8Character) {
  auto& f = qmtest::SshdFixture::shared();
  REQUIRE_SSHD(f);
  qmtest::TempHome home;
  const SavedSession host = qmtest::fixture_saved_host(f);
  ASSERT_TRUE(store_password(host, f.password));
  std::string err;
  ShellTerminalSession session(24, 80);
  ConnectionCredentialRequest request;
  ASSERT_TRUE(connect_saved_host(session, host, request, err)) << err;
  ASSERT_TRUE(qmtest::wait_screen(session, ":~$")) << qmtest::screen_text(session);
  ASSERT_TRUE(session.send_input("echo RE''ADY; read x; printf '%s|' \"$x\" | od -An -tx1\r"));
  ASSERT_TRUE(qmtest::wait_screen(session, "READY")) << qmtest::screen_text(session);
  ASSERT_TRUE(
      session.send_input("\xe4\xb8\xad\xe6\x96\x87\x7f"
                         "a\r"));
  EXPECT_TRUE(qmtest::wait_screen(session, "e4 b8 ad 61 7c")) << qmtest::screen_text(session);
  session.disconnect();
}

TEST(SessionSshPeer, EncryptedKeyWithStoredPassphraseAndDisconnect) {
  auto& f = qmtest::SshdFixture::shared();
  REQUIRE_SSHD(f);
  qmtest::TempHome home;
  SavedSession host = qmtest::fixture_saved_host(f);
  host.authMethod = "publicKey";
  host.keyPath = f.enc_key_path;
  host.usesPassphrase = true;
  std::string err;
  ASSERT_TRUE(keychain_store(make_credential_targets(host, CredentialPassphrase).primary,
                             f.enc_key_passphrase, err))
      << err;
  ShellTerminalSession session(24, 80);
  ConnectionCredentialRequest request;
  ASSERT_TRUE(connect_saved_host(session, host, request, err)) << err;
  ASSERT_TRUE(qmtest::wait_screen(session, ":~$")) << qmtest::screen_text(session);
  session.disconnect();
  EXPECT_FALSE(session.is_connected());
  std::string reason;
  EXPECT_FALSE(session.take_close_reason(reason));
}

TEST(SessionSshPeer, MissingSecretsAndKeyFilesStopBeforeTheNetwork) {
  qmtest::TempHome home;
  qmtest::ScriptedPeer peer;  // would see any connection attempt
  SavedSession host;
  host.host = "127.0.0.1";
  host.port = peer.port;
  host.username = "nobody";
  ShellTerminalSession session(24, 80);
  ConnectionCredentialRequest request;
  std::string err;

  // No stored password.
  EXPECT_FALSE(connect_saved_host(session, host, request, err));
  EXPECT_EQ(request.kind, ConnectionCredentialKind::Password);
  EXPECT_EQ(request.status, CredentialLoadStatus::NotFound);
  EXPECT_EQ(request.code, 0u);
  EXPECT_EQ(err, "此设备尚未保存该主机的连接密码。账号同步只恢复连接配置，请补充凭据后重试。");

  // A key host whose key file is gone.
  host.authMethod = "publicKey";
  host.keyPath = "~/.ssh/gone";
  EXPECT_FALSE(connect_saved_host(session, host, request, err));
  EXPECT_EQ(request.kind, ConnectionCredentialKind::PrivateKeyFile);
  EXPECT_EQ(request.status, CredentialLoadStatus::NotFound);
  EXPECT_EQ(request.message,
            "私钥不可用，请编辑主机，在“认证”中点击“选择…”重新导入私钥。 private key is not a "
            "readable regular file: " +
                home.file(".ssh/gone"));

  EXPECT_FALSE(peer.accept(200));
  EXPECT_FALSE(session.is_connected());
}

// A paste into a program that does not read is taken at once, so the window
// that pasted goes on drawing: it reaches the program whole and in order once
// it reads, and a server that never takes it still ends the connection with
// the reason.
TEST(SessionSshPeer, APasteIsTakenAtOnceAndArrivesWholeAndInOrder) {
  qmtest::SshdFixture f;
  REQUIRE_SSHD(f);
  SshConfig config = qmtest::fixture_config(f);
  config.private_key_path = f.key_path;
  std::string err;
  ShellTerminalSession session(24, 80);
  ASSERT_TRUE(session.connect_ssh(config, err)) << err;
  ASSERT_TRUE(qmtest::wait_screen(session, ":~$")) << qmtest::screen_text(session);

  // Numbered words, so that a byte out of place or missing shows; more than
  // the channel's window, so that the paste has to wait for the program.
  std::string paste;
  char word[16];
  for (unsigned i = 0; paste.size() < (3u << 20); ++i) {
    std::snprintf(word, sizeof word, "w%07u\n", i);
    paste += word;
  }
  const std::string size = std::to_string(paste.size());
  // The user's home is shared by later tests, which list it.
  const std::string pasted = f.user_home + "/pasted";
  struct Removed {
    const std::string& path;
    ~Removed() { ::unlink(path.c_str()); }
  } removed{pasted};
  ASSERT_TRUE(session.send_input("stty raw -echo; echo RE''ADY; head -c " + size +
                                 " > ~/pasted; stty sane; echo DO''NE\r"));
  ASSERT_TRUE(qmtest::wait_screen(session, "READY")) << qmtest::screen_text(session);
  ASSERT_TRUE(session.send_input(paste));
  ASSERT_TRUE(qmtest::wait_screen(session, "DONE", 60000)) << qmtest::screen_text(session);
  EXPECT_TRUE(qmtest::read_file(pasted) == paste);

  // The server stops taking anything: the paste is still taken at once (the
  // caller used to wait 5 s for it and learn of the failure), and the
  // connection ends as a write that timed out.
  qmtest::StoppedProcesses stopped(f.pid);
  ASSERT_FALSE(stopped.pids.empty());
  EXPECT_TRUE(session.send_input(std::string(6u << 20, 'x')));
  EXPECT_TRUE(session.send_input("typed behind it"));
  std::string reason;
  ASSERT_TRUE(qmtest::wait_close_reason(session, reason, 30000));
  EXPECT_EQ(reason, "input write timed out; remote may have received part of the input");
  EXPECT_FALSE(session.send_input("x"));
  session.disconnect();  // never waits for the stopped peer
}
