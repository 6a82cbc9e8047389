// Saved hosts at the IPv6 loopback: the connect callbacks reach real servers
// listening on ::1 only, whether the address is typed bare or in brackets, and
// record an SSH host key under the name OpenSSH gives it.

#include "app/host/host_callbacks.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/sessions_file.h"
#include "files/shell_ftp_session.h"
#include "native/keychain.h"
#include "tests/app/host_connect_env.h"
#include "tests/support/fixture_util.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/smbd_fixture.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/telnetd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/terminal/session_test_util.h"

using namespace korvel;
using qmtest::ConnectEnv;
using qmtest::ConnectTab;
using qmtest::store_secret;
using terminal::ConnectionCredentialKind;

namespace {

#define REQUIRE_IPV6()                                                   \
  if (!qmtest::ipv6_loopback_available()) GTEST_SKIP() << "no ::1 here"; \
  static_assert(true)

}  // namespace

// An SSH server on ::1 alone: the first connect records its key as
// "[::1]:port", the form OpenSSH writes and finds, and the next connect is
// let through by that line.
TEST(HostConnectIpv6Peer, SshHostKeyIsRecordedAsOpenSshNamesIt) {
  REQUIRE_IPV6();
  qmtest::SshdFixture f("ListenAddress ::1\n");
  ASSERT_TRUE(f.ok) << f.error << f.log();
  for (const char* typed : {"::1", "[::1]"}) {
    SCOPED_TRACE(typed);
    core::SavedSession h = qmtest::fixture_saved_host(f);
    h.host = typed;
    ConnectEnv env({h});
    store_secret(f.user + "@" + typed + ":" + std::to_string(f.port), f.password);
    ConnectTab first;
    ASSERT_TRUE(first.connect(env.context, 0)) << first.error;
    ASSERT_TRUE(qmtest::wait_screen(first.terminal, ":~$")) << qmtest::screen_text(first.terminal);
    first.terminal.disconnect();
    const std::string known_hosts = env.home.file(".ssh/known_hosts");
    const std::string name = "[::1]:" + std::to_string(f.port);
    EXPECT_EQ(qmtest::read_file(known_hosts).rfind(name + " ssh-ed25519 ", 0), 0u)
        << qmtest::read_file(known_hosts);
    std::string found;
    EXPECT_EQ(qmtest::run_command({"ssh-keygen", "-F", name, "-f", known_hosts}, &found), 0)
        << found;

    ConnectTab second;
    ASSERT_TRUE(second.connect(env.context, 0)) << second.error;
    ASSERT_TRUE(qmtest::wait_screen(second.terminal, ":~$"))
        << qmtest::screen_text(second.terminal);
    second.terminal.disconnect();
  }
}

TEST(HostConnectIpv6Peer, TelnetHostOnIpv6Loopback) {
  REQUIRE_IPV6();
  qmtest::TelnetdFixture server("::1");
  ASSERT_TRUE(server.ok) << server.error << server.log();
  for (const char* typed : {"::1", "[::1]"}) {
    SCOPED_TRACE(typed);
    core::SavedSession h;
    h.id = "T";
    h.host = typed;
    h.port = server.port;
    h.connectionProtocol = "telnet";
    ConnectEnv env({h});
    ConnectTab tab;
    ASSERT_TRUE(tab.connect(env.context, 0)) << tab.error;
    ASSERT_TRUE(qmtest::wait_screen(tab.terminal, "login:")) << qmtest::screen_text(tab.terminal);
    tab.terminal.disconnect();
  }
}

// FTP over IPv6 cannot use PASV (its reply carries an IPv4 address): the
// data connection of a listing goes through EPSV.
TEST(HostConnectIpv6Peer, FtpAndFtpsHostsListOverIpv6) {
  REQUIRE_IPV6();
  for (auto kind :
       {qmtest::FtpFixture::Kind::VsftpdPlain, qmtest::FtpFixture::Kind::VsftpdExplicit}) {
    qmtest::FtpFixture f(kind, "", "::1");
    ASSERT_TRUE(f.ok) << f.error;
    ::setenv("SSL_CERT_FILE", f.ca_path.c_str(), 1);
    qmtest::write_file(f.work_dir + "/hello.txt", "hello over six\n");
    f.give_to_user(f.work_dir + "/hello.txt");
    for (const char* typed : {"::1", "[::1]"}) {
      SCOPED_TRACE(typed);
      core::SavedSession host;
      host.id = "F";
      host.host = typed;
      host.port = f.port;
      host.connectionProtocol = kind == qmtest::FtpFixture::Kind::VsftpdPlain ? "ftp" : "ftps";
      host.username = f.user;
      ConnectEnv env({host});
      store_secret(f.user + "@" + typed + ":" + std::to_string(f.port), f.password);
      ConnectTab tab;
      ASSERT_TRUE(tab.connect(env.context, 0)) << tab.error << f.log();
      ASSERT_TRUE(tab.browse);
      std::string error;
      const auto rows = tab.browse->list(f.work_dir, error);
      EXPECT_TRUE(error.empty()) << error << f.log();
      bool seen = false;
      for (const auto& r : rows) seen = seen || r.name == "hello.txt";
      EXPECT_TRUE(seen);
    }
    ::unsetenv("SSL_CERT_FILE");
  }
}

// A share named after an IPv6 address ("::1\pub"): the address's colons are
// not a port, and the tree path names the server as typed.
TEST(HostConnectIpv6Peer, SmbShareOnIpv6Loopback) {
  REQUIRE_IPV6();
  qmtest::SmbdFixture f;
  ASSERT_TRUE(f.ok) << f.error << f.log();
  ASSERT_TRUE(qmtest::loopback6_accepts(f.port)) << f.log();
  qmtest::write_file(f.share_dir + "/seen.txt", "x");
  for (const char* typed : {"::1", "[::1]"}) {
    SCOPED_TRACE(typed);
    core::SavedSession h;
    h.id = "S";
    h.host = std::string(typed) + "\\" + f.share;
    h.port = f.port;
    h.connectionProtocol = "smb";
    h.username = f.user;
    ConnectEnv env({h});
    store_secret(f.user + "@" + h.host + ":" + std::to_string(f.port), f.password);
    ConnectTab tab;
    ASSERT_TRUE(tab.connect(env.context, 0)) << tab.error << f.log();
    ASSERT_TRUE(tab.browse);
    std::string error;
    const auto rows = tab.browse->list("/", error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "seen.txt");
  }
}
