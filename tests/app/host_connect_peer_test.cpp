// The connect callbacks against real servers: a saved host from the sessions
// file and its stored secret become a live terminal, the embedded SFTP session
// and the live state that the forward and fill-password callbacks use.

#include "app/host/host_callbacks.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstdlib>

#include "app/core/paths.h"
#include "app/core/sessions_file.h"
#include "files/ftp_cert_pin.h"
#include "files/shell_ftp_session.h"
#include "native/keychain.h"
#include "tests/app/host_connect_env.h"
#include "tests/support/fixture_util.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/telnetd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/vnc_fixture.h"
#include "tests/terminal/session_test_util.h"

using namespace korvel;
using qmtest::ConnectEnv;
using qmtest::ConnectTab;
using qmtest::store_secret;
using terminal::ConnectionCredentialKind;

namespace {

#define REQUIRE_SSHD(f) \
  if (!(f).ok) GTEST_FAIL() << "sshd fixture: " << (f).error << (f).log()

}  // namespace

TEST(HostConnectPeer, StoredPasswordGivesAPromptAndTheFilePane) {
  auto& f = qmtest::SshdFixture::shared();
  REQUIRE_SSHD(f);
  ConnectEnv env({qmtest::fixture_saved_host(f)});
  env.context.session_log_dir = env.home.file("logs");
  ASSERT_EQ(::system(("mkdir -p " + env.context.session_log_dir).c_str()), 0);
  store_secret(f.host + ":" + std::to_string(f.port), f.password);

  ConnectTab tab;
  ASSERT_TRUE(tab.connect(env.context, 0)) << tab.error;
  EXPECT_EQ(tab.request.kind, ConnectionCredentialKind::None);
  ASSERT_TRUE(qmtest::wait_screen(tab.terminal, ":~$")) << qmtest::screen_text(tab.terminal);
  ASSERT_TRUE(tab.sftp.is_connected());
  std::string error;
  const auto entries = tab.sftp.list(f.user_home, error);
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_FALSE(entries.empty());
  EXPECT_EQ(tab.terminal.session_log_path().rfind(env.context.session_log_dir + "/127.0.0.1-", 0),
            0u);

  // The live state now serves the fill-password action and the forwards.
  EXPECT_EQ(app::on_fill_password(env.context, 0), f.password);
  {
    std::lock_guard<std::mutex> lock(env.context.live->mutex);
    EXPECT_TRUE(env.context.live->connected);
    EXPECT_EQ(env.context.live->config.port, f.port);
  }
  const std::uint16_t socks_port = qmtest::free_loopback_port();
  app::on_add_forward(env.context, 2, socks_port, "", 0);
  bool now_active = false;
  ASSERT_TRUE(app::on_toggle_forward(env.context, 3, now_active, error)) << error;
  EXPECT_TRUE(now_active);
  EXPECT_TRUE(qmtest::loopback_accepts(socks_port));
  ASSERT_TRUE(app::on_toggle_forward(env.context, 3, now_active, error)) << error;
  EXPECT_FALSE(now_active);

  // The last holder of the live state letting go stops a running rule.
  ASSERT_TRUE(app::on_toggle_forward(env.context, 3, now_active, error)) << error;
  ASSERT_TRUE(qmtest::loopback_accepts(socks_port));
  std::weak_ptr<app::LiveState> watch = env.context.live;
  env.context.live.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(qmtest::loopback_accepts(socks_port));

  // The file pane alone, as a remote-desktop tab opens it.
  files::ShellSftpSession pane;
  terminal::ConnectionCredentialRequest request;
  ASSERT_TRUE(app::on_connect_sftp(env.context, 0, pane, error, request)) << error;
  EXPECT_TRUE(pane.is_connected());
  tab.terminal.disconnect();
}

TEST(HostConnectPeer, MissingKeyFileAsksForItBeforeTheNetwork) {
  qmtest::LocalPort closed(false);
  core::SavedSession h;
  h.id = "K";
  h.host = "127.0.0.1";
  h.port = closed.port;
  h.username = "u";
  h.authMethod = "publicKey";
  h.keyPath = "/nonexistent/id_ed25519";
  ConnectEnv env({h});
  ConnectTab tab;
  EXPECT_FALSE(tab.connect(env.context, 0));
  EXPECT_EQ(tab.request.kind, ConnectionCredentialKind::PrivateKeyFile);
  EXPECT_EQ(tab.request.status, native::CredentialLoadStatus::NotFound);
  EXPECT_EQ(tab.request.message, tab.error);
  // A connect attempt would have reported the refused port instead.
  EXPECT_EQ(tab.error.find("failed"), std::string::npos) << tab.error;
  EXPECT_FALSE(tab.terminal.is_connected());
  EXPECT_FALSE(env.context.live->connected);
}

// The fill-password action types a host's own password into that host's tabs
// only, whichever host connected after it: after password host A and then key
// host B connected, A's tab still gets A's password and B's tab nothing (it
// logged in with a key); a row that no longer holds the host gets nothing.
TEST(HostConnectPeer, FillPasswordOnlyForTheHostItBelongsTo) {
  auto& f = qmtest::SshdFixture::shared();
  REQUIRE_SSHD(f);
  core::SavedSession a = qmtest::fixture_saved_host(f);
  core::SavedSession b = a;
  b.id = "HOST-2";
  b.name = "second";
  b.authMethod = "publicKey";
  b.keyPath = f.key_path;
  ConnectEnv env({a, b});
  store_secret(f.user + "@" + f.host + ":" + std::to_string(f.port), f.password);
  ConnectTab tab_a, tab_b;
  ASSERT_TRUE(tab_a.connect(env.context, 0)) << tab_a.error;
  EXPECT_EQ(app::on_fill_password(env.context, 0), f.password);
  EXPECT_EQ(app::on_fill_password(env.context, 1), "");
  ASSERT_TRUE(tab_b.connect(env.context, 1)) << tab_b.error;
  EXPECT_EQ(app::on_fill_password(env.context, 0), f.password);
  EXPECT_EQ(app::on_fill_password(env.context, 1), "");
  for (int outside : {-1, 2}) EXPECT_EQ(app::on_fill_password(env.context, outside), "");

  // The list reloaded with other hosts at A's row: one at another port, and
  // one at A's address under another id.
  core::SavedSession moved = a;
  moved.port = f.port + 1;
  core::SavedSession renamed = a;
  renamed.id = "HOST-3";
  for (const core::SavedSession& other : {moved, renamed}) {
    std::string error;
    ASSERT_TRUE(core::save_saved_sessions(core::resolve_sessions_path(), {other, b}, error))
        << error;
    app::reload_saved_sessions(*env.context.hosts);
    EXPECT_EQ(app::on_fill_password(env.context, 0), "") << other.id << " " << other.port;
  }
  tab_a.terminal.disconnect();
  tab_b.terminal.disconnect();
}

TEST(HostConnectPeer, MissingOrWrongPassword) {
  auto& f = qmtest::SshdFixture::shared();
  REQUIRE_SSHD(f);
  ConnectEnv env({qmtest::fixture_saved_host(f)});

  ConnectTab missing;
  EXPECT_FALSE(missing.connect(env.context, 0));
  EXPECT_EQ(missing.request.kind, ConnectionCredentialKind::Password);
  EXPECT_EQ(missing.request.status, native::CredentialLoadStatus::NotFound);
  EXPECT_FALSE(missing.request.message.empty());
  EXPECT_EQ(missing.error, missing.request.message);

  store_secret(f.host + ":" + std::to_string(f.port), "wrong-password");
  ConnectTab wrong;
  EXPECT_FALSE(wrong.connect(env.context, 0));
  EXPECT_FALSE(wrong.error.empty());
  EXPECT_EQ(wrong.request.kind, ConnectionCredentialKind::None);
  EXPECT_FALSE(wrong.terminal.is_connected());
  EXPECT_FALSE(env.context.live->connected);
  EXPECT_EQ(app::on_fill_password(env.context, 0), "");

  // The password override stands in for a password the store lacks.
  native::keychain_delete(f.host + ":" + std::to_string(f.port));
  env.context.password_override = f.password;
  ConnectTab overridden;
  ASSERT_TRUE(overridden.connect(env.context, 0)) << overridden.error;
  overridden.terminal.disconnect();
}

TEST(HostConnectPeer, ServerWithoutSftpStillConnectsTheTerminal) {
  qmtest::SshdFixture f("Subsystem none /bin/false\n");
  REQUIRE_SSHD(f);
  ConnectEnv env({qmtest::fixture_saved_host(f)});
  store_secret(f.host + ":" + std::to_string(f.port), f.password);
  ConnectTab tab;
  ::testing::internal::CaptureStderr();
  const bool ok = tab.connect(env.context, 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << tab.error;
  ASSERT_TRUE(qmtest::wait_screen(tab.terminal, ":~$")) << qmtest::screen_text(tab.terminal);
  EXPECT_FALSE(tab.sftp.is_connected()) << f.log();
  EXPECT_EQ(err.rfind("[korvel-shell] sftp connect: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(env.context.live->connected);

  // The file pane alone has nothing to fall back on: it fails.
  files::ShellSftpSession pane;
  terminal::ConnectionCredentialRequest request;
  std::string error;
  EXPECT_FALSE(app::on_connect_sftp(env.context, 0, pane, error, request));
  EXPECT_NE(error.find("SFTP init failed"), std::string::npos) << error;
  EXPECT_FALSE(pane.is_connected());
  tab.terminal.disconnect();
}

// The host's login command runs in the new shell, once.
TEST(HostConnectPeer, LoginCommandRunsOnceAfterLogin) {
  auto& f = qmtest::SshdFixture::shared();
  REQUIRE_SSHD(f);
  core::SavedSession h = qmtest::fixture_saved_host(f);
  h.autoLoginCommand = "echo login-$((6*7))";
  ConnectEnv env({h});
  store_secret(f.host + ":" + std::to_string(f.port), f.password);
  ConnectTab tab;
  ASSERT_TRUE(tab.connect(env.context, 0)) << tab.error;
  ASSERT_TRUE(qmtest::wait_screen(tab.terminal, "login-42")) << qmtest::screen_text(tab.terminal);
  tab.terminal.send_input("echo done-$((5*5))\r");
  ASSERT_TRUE(qmtest::wait_screen(tab.terminal, "done-25")) << qmtest::screen_text(tab.terminal);
  const std::string screen = qmtest::screen_text(tab.terminal);
  std::size_t count = 0;
  for (std::size_t at = screen.find("login-42"); at != std::string::npos;
       at = screen.find("login-42", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << screen;
  tab.terminal.disconnect();
}

TEST(HostConnectPeer, TelnetHostConnectsWithoutSecrets) {
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error << server.log();
  core::SavedSession h;
  h.id = "T";
  h.host = server.host;
  h.port = server.port;
  h.connectionProtocol = "telnet";
  ConnectEnv env({h});
  ConnectTab tab;
  ASSERT_TRUE(tab.connect(env.context, 0)) << tab.error;
  ASSERT_TRUE(qmtest::wait_screen(tab.terminal, "login:")) << qmtest::screen_text(tab.terminal);
  EXPECT_TRUE(env.context.live->connected);
  // No SSH connect came before: nothing to fill in.
  EXPECT_EQ(app::on_fill_password(env.context, 0), "");
  tab.terminal.disconnect();
}

// A saved port beyond TCP's range (a hand-edited sessions file) is no port:
// telnet's own is tried, not the server's port that the number wraps to.
TEST(HostConnectPeer, TelnetPortBeyondRangeIsNotWrapped) {
  qmtest::TelnetdFixture server;
  ASSERT_TRUE(server.ok) << server.error << server.log();
  core::SavedSession h;
  h.id = "T";
  h.host = server.host;
  h.port = server.port + 65536;
  h.connectionProtocol = "telnet";
  ConnectEnv env({h});
  ConnectTab tab;
  EXPECT_FALSE(tab.connect(env.context, 0));
  EXPECT_NE(tab.error.find(":23"), std::string::npos) << tab.error;
  tab.terminal.disconnect();
}

// A GBK host: what its shell prints in GBK shows as Chinese, and what is typed
// (and its login command) reaches it as GBK bytes.
TEST(HostConnectPeer, GbkSshHostShowsAndReceivesGbk) {
  auto& f = qmtest::SshdFixture::shared();
  REQUIRE_SSHD(f);
  core::SavedSession h = qmtest::fixture_saved_host(f);
  h.encoding = "GBK";
  h.autoLoginCommand = "printf '%s|' 文 | od -An -tx1";
  ConnectEnv env({h});
  store_secret(f.host + ":" + std::to_string(f.port), f.password);
  ConnectTab tab;
  ASSERT_TRUE(tab.connect(env.context, 0)) << tab.error;
  ASSERT_TRUE(qmtest::wait_screen(tab.terminal, "ce c4 7c")) << qmtest::screen_text(tab.terminal);
  tab.terminal.send_input("printf 'got:\\326\\320\\316\\304\\n'\r");
  ASSERT_TRUE(qmtest::wait_screen(tab.terminal, "got:中文")) << qmtest::screen_text(tab.terminal);
  tab.terminal.send_input("echo RE''ADY; read x; printf '%s|' \"$x\" | od -An -tx1\r");
  ASSERT_TRUE(qmtest::wait_screen(tab.terminal, "READY")) << qmtest::screen_text(tab.terminal);
  tab.terminal.send_input("中文\r");
  EXPECT_TRUE(qmtest::wait_screen(tab.terminal, "d6 d0 ce c4 7c"))
      << qmtest::screen_text(tab.terminal);
  tab.terminal.disconnect();
}

// Telnet hosts in Big5 and Latin-1 (whose ÿ is the byte telnet escapes): the
// login name goes out in the host's encoding and comes back in the greeting.
TEST(HostConnectPeer, TelnetHostsShowAndReceiveTheirEncoding) {
  struct Case {
    const char* encoding;
    const char* text;
    const char* bytes;  // the text as the server's od shows it
  };
  for (const Case& c :
       {Case{"Big5", "中文", "a4 a4 a4 e5 7c"}, Case{"Latin-1", "ÿé", "ff e9 7c"}}) {
    SCOPED_TRACE(c.encoding);
    qmtest::TelnetdFixture server;
    ASSERT_TRUE(server.ok) << server.error << server.log();
    core::SavedSession h;
    h.id = "T";
    h.host = server.host;
    h.port = server.port;
    h.connectionProtocol = "telnet";
    h.encoding = c.encoding;
    ConnectEnv env({h});
    ConnectTab tab;
    ASSERT_TRUE(tab.connect(env.context, 0)) << tab.error;
    ASSERT_TRUE(qmtest::wait_screen(tab.terminal, "login:")) << qmtest::screen_text(tab.terminal);
    tab.terminal.send_input(std::string(c.text) + "\r");
    ASSERT_TRUE(qmtest::wait_screen(tab.terminal, std::string("welcome ") + c.text))
        << qmtest::screen_text(tab.terminal);
    tab.terminal.send_input("printf '%s|' " + std::string(c.text) + " | od -An -tx1\r");
    EXPECT_TRUE(qmtest::wait_screen(tab.terminal, c.bytes)) << qmtest::screen_text(tab.terminal);
    tab.terminal.disconnect();
  }
}

// A host of any protocol saved to go through a proxy or a jump host is never
// reached straight at its address (another machine there would get the login):
// the connect, and the file pane's connect, fail with the proxy text before any
// secret is asked for and without a connection to the address.
TEST(HostConnectPeer, ProxiedOrJumpedHostsOfEveryProtocolAreNotReachedDirectly) {
  struct Case {
    const char* protocol;
    const char* proxy;  // "" for a jump host instead
  };
  for (const Case& c : {Case{"ssh", "socks5"}, Case{"", ""}, Case{"telnet", "socks5"},
                        Case{"telnet", ""}, Case{"ftp", "http"}, Case{"ftps", ""},
                        Case{"smb", "socks5"}, Case{"vnc", "http"}, Case{"rdp", ""}}) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.proxy);
    qmtest::LocalPort target(true);
    core::SavedSession h;
    h.id = "R";
    h.host = "127.0.0.1";
    h.port = target.port;
    h.username = "u";
    h.connectionProtocol = c.protocol;
    if (*c.proxy) {
      h.proxy.type = c.proxy;
      h.proxy.host = "127.0.0.1";
      h.proxy.port = 1;
    } else {
      h.jumpHost.isEnabled = true;
      h.jumpHost.host = "127.0.0.1";
    }
    ConnectEnv env({h});
    ConnectTab tab;
    EXPECT_FALSE(tab.connect(env.context, 0));
    EXPECT_EQ(tab.error, "Proxy / jump-host connections are not supported in this build yet");
    EXPECT_EQ(tab.request.kind, ConnectionCredentialKind::None);
    files::ShellSftpSession pane;
    terminal::ConnectionCredentialRequest pane_request;
    std::string pane_error;
    EXPECT_FALSE(app::on_connect_sftp(env.context, 0, pane, pane_error, pane_request));
    EXPECT_EQ(pane_error, tab.error);
    EXPECT_EQ(pane_request.kind, ConnectionCredentialKind::None);
    pollfd pending{target.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a connection reached the address";
    EXPECT_FALSE(env.context.live->connected);
    tab.terminal.disconnect();
  }
}

TEST(HostConnectPeer, FtpsHostWithStoredPasswordBecomesTheFileChannel) {
  qmtest::FtpFixture f(qmtest::FtpFixture::Kind::VsftpdExplicit);
  ASSERT_TRUE(f.ok) << f.error;
  ::setenv("SSL_CERT_FILE", f.ca_path.c_str(), 1);
  core::SavedSession host;
  host.id = "FTPS-1";
  host.name = "ftps fixture";
  host.host = f.host;
  host.port = f.port;  // not 990: explicit TLS
  host.connectionProtocol = "ftps";
  host.username = f.user;
  ConnectEnv env({host});
  store_secret(f.host + ":" + std::to_string(f.port), "wrong password");

  // A failed connect keeps the tab's channel as it was.
  ConnectTab tab;
  tab.browse = std::make_unique<files::ShellFtpSession>();
  const files::RemoteBrowse* before = tab.browse.get();
  EXPECT_FALSE(tab.connect(env.context, 0));
  EXPECT_EQ(tab.error, "login failed (bad username or password)");
  EXPECT_EQ(tab.browse.get(), before);

  store_secret(f.host + ":" + std::to_string(f.port), f.password);
  tab.error.clear();
  ASSERT_TRUE(tab.connect(env.context, 0)) << tab.error << f.log();
  ASSERT_TRUE(tab.browse);
  EXPECT_NE(tab.browse.get(), before);
  EXPECT_TRUE(tab.browse->is_connected());
  EXPECT_EQ(tab.browse->ssh_config(), nullptr);
  EXPECT_FALSE(tab.sftp.is_connected());
  auto* ftp = dynamic_cast<files::ShellFtpSession*>(tab.browse.get());
  ASSERT_NE(ftp, nullptr);
  EXPECT_TRUE(ftp->client().protect_data());
  std::string error;
  const auto rows = tab.browse->list(f.work_dir, error);
  EXPECT_TRUE(error.empty()) << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "..");
  {
    std::lock_guard<std::mutex> lock(env.context.live->mutex);
    EXPECT_TRUE(env.context.live->connected);
  }
  ::unsetenv("SSL_CERT_FILE");
}

// A server whose certificate the system does not trust: the connect stops
// before the login with a question for the window (what was presented and
// where its pin would go); once pinned there, the host connects.
TEST(HostConnectPeer, FtpsCertificateTheSystemDoesNotTrustIsAskedAbout) {
  qmtest::FtpFixture f(qmtest::FtpFixture::Kind::VsftpdExplicit);
  ASSERT_TRUE(f.ok) << f.error;
  ::setenv("SSL_CERT_FILE", f.other_ca_path.c_str(), 1);
  core::SavedSession host;
  host.id = "FTPS-2";
  host.host = f.host;
  host.port = f.port;
  host.connectionProtocol = "ftps";
  host.username = f.user;
  ConnectEnv env({host});
  store_secret(f.host + ":" + std::to_string(f.port), f.password);
  const std::string endpoint = f.host + ":" + std::to_string(f.port);

  ConnectTab tab;
  EXPECT_FALSE(tab.connect(env.context, 0));
  EXPECT_NE(tab.error.find("certificate verify failed"), std::string::npos) << tab.error;
  EXPECT_EQ(tab.request.kind, ConnectionCredentialKind::ServerCertificate);
  EXPECT_EQ(tab.request.certificate_endpoint, endpoint);
  EXPECT_EQ(tab.request.certificate_pin_file, files::ftps_known_certs_path());
  EXPECT_EQ(tab.request.certificate_fingerprint.rfind("SHA256:", 0), 0u);
  EXPECT_NE(tab.request.certificate_subject.find("qmtest-ftp-server"), std::string::npos);
  EXPECT_FALSE(tab.request.certificate_reason.empty());
  EXPECT_FALSE(tab.browse);
  // The login never happened: nothing was sent before the certificate passed.
  EXPECT_EQ(f.log().find("USER"), std::string::npos) << f.log();

  std::string error;
  ASSERT_TRUE(files::store_ftps_pin(tab.request.certificate_pin_file, endpoint,
                                    tab.request.certificate_fingerprint, error))
      << error;
  ConnectTab again;
  ASSERT_TRUE(again.connect(env.context, 0)) << again.error << f.log();
  EXPECT_EQ(again.request.kind, ConnectionCredentialKind::None);
  ASSERT_TRUE(again.browse);
  EXPECT_TRUE(again.browse->is_connected());
  ::unsetenv("SSL_CERT_FILE");
}

TEST(HostConnectPeer, VncHostGetsItsScreenWithTheStoredPassword) {
  qmtest::VncServerFixture f(qmtest::VncServerKind::Xvnc, "vnc-host-pw");
  ASSERT_TRUE(f.ok) << f.error;
  qmtest::LocalPort refused(false);
  core::SavedSession vnc;
  vnc.id = "V";
  vnc.host = f.host;
  vnc.port = f.port;
  vnc.connectionProtocol = "vnc";
  core::SavedSession gone = vnc;
  gone.id = "W";
  gone.port = refused.port;
  ConnectEnv env({vnc, gone});

  ConnectTab tab;
  // Without a stored password the server's challenge cannot be answered.
  EXPECT_FALSE(tab.connect(env.context, 0));
  EXPECT_EQ(tab.error, "VNC password required");
  EXPECT_FALSE(tab.screen);

  store_secret(f.host + ":" + std::to_string(f.port), "vnc-host-pw");
  ASSERT_TRUE(tab.connect(env.context, 0)) << tab.error;
  ASSERT_TRUE(tab.screen);
  EXPECT_TRUE(tab.screen->is_connected());
  EXPECT_EQ(tab.screen->width(), 800);
  EXPECT_TRUE(env.context.live->connected);

  // A failed connect leaves the tab's screen as it was.
  const remote_desktop::RemoteScreen* held = tab.screen.get();
  EXPECT_FALSE(tab.connect(env.context, 1));
  EXPECT_NE(tab.error.find("failed"), std::string::npos) << tab.error;
  EXPECT_EQ(tab.screen.get(), held);
  EXPECT_TRUE(tab.screen->is_connected());
}
