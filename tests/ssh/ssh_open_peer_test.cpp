// Opening authenticated sessions against a throwaway OpenSSH server.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "ssh/ssh_core.h"
#include "tests/support/fixture_util.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"

namespace {

using korvel::core::HostKeyPolicy;
using korvel::core::ProxyKind;
using korvel::core::SshConfig;
using qmtest::fixture_config;
using qmtest::SshdFixture;

size_t open_fds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Opens and closes; returns the error text ("" on success). Whatever happens,
// no descriptor stays open afterwards.
std::string open_error(const SshConfig& c, const korvel::ssh::SshCancel& cancel = {}) {
  const size_t fds_before = open_fds();
  struct FdCheck {
    size_t before;
    ~FdCheck() { EXPECT_EQ(open_fds(), before); }
  } fd_check{fds_before};
  int sock = 123;
  LIBSSH2_SESSION* session = reinterpret_cast<LIBSSH2_SESSION*>(1);
  std::string error;
  bool ok = korvel::ssh::ssh_open_session(c, sock, session, error, cancel);
  if (!ok) {
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(session, nullptr);
    return error.empty() ? "<empty error>" : error;
  }
  EXPECT_TRUE(libssh2_userauth_authenticated(session));
  EXPECT_EQ(libssh2_session_get_blocking(session), 1);
  korvel::ssh::ssh_close_session(sock, session);
  EXPECT_EQ(sock, -1);
  EXPECT_EQ(session, nullptr);
  korvel::ssh::ssh_close_session(sock, session);  // harmless on a closed pair
  return "";
}

#define REQUIRE_SSHD(f) ASSERT_TRUE((f).ok) << (f).error

struct LoginCase {
  const char* name;
  void (*setup)(SshConfig&, const SshdFixture&);
};

TEST(SshOpenPeer, EveryConfiguredLoginMethodSucceeds) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  const LoginCase cases[] = {
      {"password", [](SshConfig& c, const SshdFixture& f) { c.password = f.password; }},
      {"key file", [](SshConfig& c, const SshdFixture& f) { c.private_key_path = f.key_path; }},
      {"key file with explicit public key",
       [](SshConfig& c, const SshdFixture& f) {
         c.private_key_path = f.key_path;
         c.public_key_path = f.key_path + ".pub";
       }},
      {"encrypted key file",
       [](SshConfig& c, const SshdFixture& f) {
         c.private_key_path = f.enc_key_path;
         c.passphrase = f.enc_key_passphrase;
       }},
      {"wrong key, then password",
       [](SshConfig& c, const SshdFixture& f) {
         c.private_key_path = f.other_key_path;
         c.password = f.password;
       }},
  };
  for (const auto& tc : cases) {
    SshConfig c = fixture_config(f);
    tc.setup(c, f);
    EXPECT_EQ(open_error(c), "") << tc.name << "\n" << f.log();
  }
}

TEST(SshOpenPeer, KeyboardInteractiveAnswersWithThePassword) {
  SshdFixture f("PasswordAuthentication no\n");
  REQUIRE_SSHD(f);
  SshConfig c = fixture_config(f);
  c.password = f.password;
  EXPECT_EQ(open_error(c), "") << f.log();
  c.password = "wrong";
  EXPECT_EQ(
      open_error(c),
      "Keyboard-interactive authentication failed: Authentication failed (keyboard-interactive)"
      " (server accepts: publickey,keyboard-interactive)");
}

TEST(SshOpenPeer, AgentKeysLogIn) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  SshConfig c = fixture_config(f);
  c.use_agent = true;
  {
    qmtest::SshAgent agent({f.other_key_path, f.key_path});
    ASSERT_TRUE(agent.ok) << agent.error;
    EXPECT_EQ(open_error(c), "");
  }
  {
    qmtest::SshAgent agent({f.other_key_path});
    ASSERT_TRUE(agent.ok) << agent.error;
    EXPECT_EQ(open_error(c),
              "ssh-agent authentication failed: ssh-agent offered no key the server accepted"
              " (server accepts: publickey,password,keyboard-interactive)");
  }
  ::setenv("SSH_AUTH_SOCK", "/nonexistent/agent.sock", 1);
  EXPECT_EQ(
      open_error(c),
      "ssh-agent authentication failed: could not connect to ssh-agent (is SSH_AUTH_SOCK set? for "
      "Touch ID, run an agent such as Secretive) (server accepts: "
      "publickey,password,keyboard-interactive)");
  ::unsetenv("SSH_AUTH_SOCK");
}

TEST(SshOpenPeer, FailedLoginsExplainEveryAttempt) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  const std::string methods = " (server accepts: publickey,password,keyboard-interactive)";
  SshConfig c = fixture_config(f);
  c.password = "not-the-password";
  std::string err = open_error(c);
  EXPECT_EQ(
      err,
      "Password authentication failed: Authentication failed (username/password); "
      "Keyboard-interactive authentication failed: Authentication failed (keyboard-interactive)" +
          methods);

  SshConfig key = fixture_config(f);
  key.private_key_path = f.other_key_path;
  err = open_error(key);
  EXPECT_EQ(err.rfind("Public key authentication failed: ", 0), 0u) << err;
  EXPECT_NE(err.find(methods), std::string::npos) << err;

  SshConfig bad_pass = fixture_config(f);
  bad_pass.private_key_path = f.enc_key_path;
  bad_pass.passphrase = "wrong passphrase";
  err = open_error(bad_pass);
  EXPECT_EQ(err.rfind("Public key authentication failed: ", 0), 0u) << err;

  SshConfig nothing = fixture_config(f);
  EXPECT_EQ(open_error(nothing), "No SSH authentication configured (set password, key, or agent)");
}

TEST(SshOpenPeer, InterruptedStepEndsAuthentication) {
  // The server holds a wrong password for about two seconds (PAM's fail delay);
  // a cancel during that step must not go on to methods that could no longer
  // reach the server. The cancel comes once the server has logged the password
  // request (its debug log names each request as it arrives), so it falls in
  // that step however slowly the steps before it ran.
  SshdFixture f("LogLevel DEBUG1\n");
  REQUIRE_SSHD(f);
  qmtest::SshAgent agent({f.key_path});
  ASSERT_TRUE(agent.ok) << agent.error;
  SshConfig c = fixture_config(f);
  c.password = "not-the-password";
  c.use_agent = true;  // would log in, if it were still tried
  const std::string err =
      open_error(c, [&f] { return f.log().find("method password") != std::string::npos; });
  EXPECT_NE(err.find("SSH operation canceled"), std::string::npos) << err << "\n" << f.log();
  EXPECT_NE(err.find("Password authentication failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("Keyboard-interactive"), std::string::npos) << err;
  EXPECT_EQ(err.find("ssh-agent"), std::string::npos) << err;
}

TEST(SshOpenPeer, PasswordRefusedWhenServerOnlyTakesKeys) {
  SshdFixture f("PasswordAuthentication no\nKbdInteractiveAuthentication no\n");
  REQUIRE_SSHD(f);
  SshConfig c = fixture_config(f);
  c.password = f.password;
  EXPECT_EQ(open_error(c),
            "a password is configured but the server accepts neither password nor "
            "keyboard-interactive auth "
            "for this user (server accepts: publickey)");
  c.private_key_path = f.key_path;
  EXPECT_EQ(open_error(c), "");
}

TEST(SshOpenPeer, KeyNotOfferedIsReportedAndPasswordStillTried) {
  SshdFixture f("PubkeyAuthentication no\n");
  REQUIRE_SSHD(f);
  SshConfig c = fixture_config(f);
  c.private_key_path = f.key_path;
  EXPECT_EQ(open_error(c),
            "a key is configured but the server does not accept publickey auth for this user"
            " (server accepts: password,keyboard-interactive)");
  c.password = f.password;
  EXPECT_EQ(open_error(c), "");
}

TEST(SshOpenPeer, UnknownHostKeyIsRecordedThenMatched) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  qmtest::TempHome home;
  SshConfig c = fixture_config(f);
  c.known_hosts_path.clear();  // default location under the temporary HOME
  c.private_key_path = f.key_path;
  ASSERT_EQ(open_error(c), "");
  const std::string kh = home.file(".ssh/known_hosts");
  const std::string content = qmtest::read_file(kh);
  const std::string prefix = "[127.0.0.1]:" + std::to_string(f.port) + " ";
  EXPECT_EQ(content.rfind(prefix, 0), 0u) << content;
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
  EXPECT_EQ(content.substr(prefix.size(), 12), "ssh-ed25519 ");
  ASSERT_EQ(open_error(c), "");
  EXPECT_EQ(qmtest::read_file(kh), content);  // matched without writing
  c.host_key_policy = HostKeyPolicy::Strict;
  EXPECT_EQ(open_error(c), "");  // recorded keys pass the strict policy
}

TEST(SshOpenPeer, HostKeyPolicies) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  qmtest::TempHome home;
  const std::string label = "127.0.0.1:" + std::to_string(f.port);
  const std::string kh = home.file("kh/known_hosts");
  SshConfig c = fixture_config(f);
  c.private_key_path = f.key_path;
  c.known_hosts_path = kh;

  // Strict with no entry: refused, nothing written.
  c.host_key_policy = HostKeyPolicy::Strict;
  EXPECT_EQ(open_error(c), "host key verification failed: " + label +
                               " is not in known_hosts (strict policy; " + kh + ")");
  EXPECT_FALSE(std::filesystem::exists(kh));

  // A changed key is refused under accept-new and strict, accepted only when off.
  qmtest::write_file(kh, "# comment\r\n" + f.other_host_pub_line + "\r\n");
  const std::string mitm = "host key verification failed: key for " + label +
                           " does not match known_hosts (" + kh + "; possible man-in-the-middle)";
  for (int policy : {0, 1, 7}) {
    c.host_key_policy = static_cast<HostKeyPolicy>(policy);
    EXPECT_EQ(open_error(c), mitm) << policy;
  }
  c.host_key_policy = HostKeyPolicy::Off;
  EXPECT_EQ(open_error(c), "");
  EXPECT_EQ(qmtest::read_file(kh), "# comment\r\n" + f.other_host_pub_line + "\r\n");

  // A last line without newline: the new entry starts on its own line.
  c.host_key_policy = HostKeyPolicy::AcceptNew;
  qmtest::write_file(kh,
                     "other.example ssh-ed25519 "
                     "AAAAC3NzaC1lZDI1NTE5AAAAIFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFake");
  EXPECT_EQ(open_error(c), "");
  std::string content = qmtest::read_file(kh);
  EXPECT_NE(content.find("Fake\n[127.0.0.1]:" + std::to_string(f.port) + " ssh-ed25519 "),
            std::string::npos)
      << content;

  // The location is a directory.
  c.known_hosts_path = home.path();
  EXPECT_EQ(open_error(c), "host key check failed: cannot read known_hosts (" + home.path() + ")");
}

TEST(SshOpenPeer, HashedAndBracketedEntriesMatch) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  qmtest::TempHome home;
  const std::string kh = home.file("known_hosts");
  qmtest::write_file(kh, f.host_pub_line + "\n");
  SshConfig c = fixture_config(f);
  c.private_key_path = f.key_path;
  c.known_hosts_path = kh;
  c.host_key_policy = HostKeyPolicy::Strict;
  EXPECT_EQ(open_error(c), "");

  std::string out;
  ASSERT_EQ(qmtest::run_command({"ssh-keygen", "-H", "-f", kh}, &out), 0) << out;
  const std::string hashed = qmtest::read_file(kh);
  ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;
  EXPECT_EQ(open_error(c), "");

  // A hashed entry with a different key for the same name is a mismatch.
  qmtest::write_file(kh, f.other_host_pub_line + "\n");
  ASSERT_EQ(qmtest::run_command({"ssh-keygen", "-H", "-f", kh}, &out), 0) << out;
  c.host_key_policy = HostKeyPolicy::AcceptNew;
  EXPECT_NE(open_error(c).find("possible man-in-the-middle"), std::string::npos);
}

// A server with ed25519 and ECDSA host keys, recorded by one of them as
// OpenSSH records it: that type is asked for first, so the host is known.
TEST(SshOpenPeer, RecordedHostKeyTypeIsAskedForFirst) {
  SshdFixture f("", /*ecdsa_host_key=*/true);
  REQUIRE_SSHD(f);
  qmtest::TempHome home;
  const std::string kh = home.file("known_hosts");
  const std::string label = "127.0.0.1:" + std::to_string(f.port);
  SshConfig c = fixture_config(f);
  c.private_key_path = f.key_path;
  c.known_hosts_path = kh;
  std::string out;

  struct Recorded {
    const char* name;
    std::string line;
    bool hashed;
  };
  for (const Recorded& r : {Recorded{"ed25519", f.host_pub_line, false},
                            Recorded{"ed25519, hashed", f.host_pub_line, true},
                            Recorded{"ecdsa", f.ecdsa_host_pub_line, false}}) {
    qmtest::write_file(kh, r.line + "\n");
    if (r.hashed) {
      ASSERT_EQ(qmtest::run_command({"ssh-keygen", "-H", "-f", kh}, &out), 0) << out;
    }
    const std::string before = qmtest::read_file(kh);
    c.host_key_policy = HostKeyPolicy::Strict;
    EXPECT_EQ(open_error(c), "") << r.name;
    c.host_key_policy = HostKeyPolicy::AcceptNew;
    EXPECT_EQ(open_error(c), "") << r.name;
    EXPECT_EQ(qmtest::read_file(kh), before) << r.name;  // nothing appended
  }

  // An unknown host keeps the library's order, which takes the ECDSA key.
  std::filesystem::remove(kh);
  EXPECT_EQ(open_error(c), "");
  const std::string recorded = qmtest::read_file(kh);
  EXPECT_EQ(recorded.rfind("[127.0.0.1]:" + std::to_string(f.port) + " ecdsa-sha2-nistp256 ", 0),
            0u)
      << recorded;

  // Recorded only with a key type the server does not have: refused under
  // every checking policy, and no second key is recorded.
  const std::string rsa = home.file("rsa_key");
  ASSERT_EQ(qmtest::run_command(
                {"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", rsa}, &out),
            0)
      << out;
  std::string rsa_pub = qmtest::read_file(rsa + ".pub");
  rsa_pub = rsa_pub.substr(0, rsa_pub.rfind(' '));  // without the comment
  const std::string rsa_line = "[127.0.0.1]:" + std::to_string(f.port) + " " + rsa_pub + "\n";
  qmtest::write_file(kh, rsa_line);
  c.host_key_policy = HostKeyPolicy::AcceptNew;
  EXPECT_EQ(open_error(c), "host key verification failed: key for " + label +
                               " does not match known_hosts (" + kh +
                               "; possible man-in-the-middle)");
  c.host_key_policy = HostKeyPolicy::Strict;
  EXPECT_EQ(open_error(c), "host key verification failed: " + label +
                               " is not in known_hosts (strict policy; " + kh + ")");
  EXPECT_EQ(qmtest::read_file(kh), rsa_line);

  // Recorded under a name that only a lookup ignoring case finds: that type is
  // still asked for first.
  const std::string ed25519_line = "[LOCALHOST]:" + std::to_string(f.port) +
                                   f.host_pub_line.substr(f.host_pub_line.find(' ')) + "\n";
  qmtest::write_file(kh, ed25519_line);
  c.host = "localhost";
  for (HostKeyPolicy policy : {HostKeyPolicy::Strict, HostKeyPolicy::AcceptNew}) {
    c.host_key_policy = policy;
    EXPECT_EQ(open_error(c), "");
  }
  EXPECT_EQ(qmtest::read_file(kh), ed25519_line);
}

// known_hosts lines with markers, which the library skips: a key marked
// revoked for the host is refused under every policy and never recorded; a
// host vouched for by a certificate authority is not new, so its key is not
// recorded either (certificates are not checked here).
TEST(SshOpenPeer, RevokedAndCertAuthorityMarkersAreApplied) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  qmtest::TempHome home;
  const std::string kh = home.file("known_hosts");
  const std::string label = "127.0.0.1:" + std::to_string(f.port);
  const std::string name = "[127.0.0.1]:" + std::to_string(f.port);
  const std::string key = f.host_pub_line.substr(f.host_pub_line.find(' ') + 1);
  const std::string other_key = f.other_host_pub_line.substr(f.other_host_pub_line.find(' ') + 1);
  std::string out;
  qmtest::write_file(kh, f.host_pub_line + "\n");
  ASSERT_EQ(qmtest::run_command({"ssh-keygen", "-H", "-f", kh}, &out), 0) << out;
  std::string hashed = qmtest::read_file(kh);
  hashed = hashed.substr(0, hashed.find(' '));
  ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;

  SshConfig c = fixture_config(f);
  c.private_key_path = f.key_path;
  c.known_hosts_path = kh;
  const std::string revoked = "host key verification failed: the key offered by " + label +
                              " is marked @revoked in known_hosts (" + kh + ")";
  const std::string vouched = "host key verification failed: " + label +
                              " is covered by an @cert-authority line in known_hosts (" + kh +
                              "); host certificates are not checked by this client, so its key "
                              "was not recorded (add the host's own key to known_hosts to "
                              "connect)";
  struct Case {
    std::string file;
    std::string accept_new, strict, off;  // expected errors; "" connects
    bool recorded;  // accept-new appends the key
  } cases[] = {
      {"@revoked * " + key + "\n", revoked, revoked, revoked, false},
      {"@revoked " + name + " " + key + "\n", revoked, revoked, revoked, false},
      {"  @revoked " + hashed + " " + key + "\r\n", revoked, revoked, revoked, false},
      // Revoked wins over a plain entry for the same key.
      {f.host_pub_line + "\n@revoked *,other.example " + key + "\n", revoked, revoked, revoked,
       false},
      // Another host's revocation, a negated host, another revoked key: not this one.
      {"@revoked other.example " + key + "\n", "", "strict", "", true},
      {"@revoked *,!" + name + " " + key + "\n", "", "strict", "", true},
      {"@revoked * " + other_key + "\n", "", "strict", "", true},
      {"@cert-authority * " + other_key + "\n", vouched, vouched, "", false},
      {"@cert-authority [127.0.0.*]:* " + other_key + "\n", vouched, vouched, "", false},
      {"@cert-authority " + hashed + " " + other_key + "\n", vouched, vouched, "", false},
      // Its own recorded key still lets a vouched-for host in.
      {"@cert-authority * " + other_key + "\n" + f.host_pub_line + "\n", "", "", "", false},
      {"@cert-authority *.example.com " + other_key + "\n", "", "strict", "", true},
  };
  const std::string strict = "host key verification failed: " + label +
                             " is not in known_hosts (strict policy; " + kh + ")";
  for (const Case& k : cases) {
    qmtest::write_file(kh, k.file);
    c.host_key_policy = HostKeyPolicy::Strict;
    EXPECT_EQ(open_error(c), k.strict == "strict" ? strict : k.strict) << k.file;
    c.host_key_policy = HostKeyPolicy::Off;
    EXPECT_EQ(open_error(c), k.off) << k.file;
    EXPECT_EQ(qmtest::read_file(kh), k.file);
    c.host_key_policy = HostKeyPolicy::AcceptNew;
    EXPECT_EQ(open_error(c), k.accept_new) << k.file;
    const std::string after = qmtest::read_file(kh);
    if (k.recorded) EXPECT_EQ(after, k.file + f.host_pub_line + "\n") << k.file;
    else EXPECT_EQ(after, k.file) << k.file;
  }
}

// Host names are looked up as OpenSSH looks them up: without regard to case,
// through * and ? patterns and negations, hashed or not. A recorded key the
// library's own lookup misses must still be found, or a changed key would be
// taken as a new host and recorded.
TEST(SshOpenPeer, HostNamesMatchAsOpenSshMatchesThem) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  qmtest::TempHome home;
  const std::string kh = home.file("known_hosts");
  const std::string port = std::to_string(f.port);
  const std::string key = f.host_pub_line.substr(f.host_pub_line.find(' ') + 1);
  const std::string other_key = f.other_host_pub_line.substr(f.other_host_pub_line.find(' ') + 1);
  std::string out;
  const std::string ecdsa = home.file("ecdsa_key");
  ASSERT_EQ(qmtest::run_command({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", ecdsa}, &out),
            0)
      << out;
  std::string ecdsa_key = qmtest::read_file(ecdsa + ".pub");
  ecdsa_key = ecdsa_key.substr(0, ecdsa_key.rfind(' '));  // without the comment
  struct Case {
    std::string host;
    std::string file;
    bool hashed;  // the file goes through ssh-keygen -H first
    std::string accept_new, strict;  // "" connects, "mitm", "strict"
  } cases[] = {
      {"LocalHost", "[localhost]:" + port + " " + other_key + "\n", false, "mitm", "mitm"},
      {"LocalHost", "[localhost]:" + port + " " + other_key + "\n", true, "mitm", "mitm"},
      {"localhost", "[LOCALHOST]:" + port + " " + key + "\n", false, "", ""},
      {"127.0.0.1", "[127.0.0.*]:" + port + " " + other_key + "\n", false, "mitm", "mitm"},
      {"127.0.0.1", "[127.0.0.?]:" + port + " " + key + "\n", false, "", ""},
      {"127.0.0.1", "other.example,[127.0.0.1]:*,!nothing " + other_key + "\n", false, "mitm",
       "mitm"},
      // A negated name takes the line away from the host: it is new.
      {"127.0.0.1", "[127.0.0.*]:*,![127.0.0.1]:" + port + " " + other_key + "\n", false, "",
       "strict"},
      // A line without a port names port 22 only: whatever key it holds, it
      // says nothing about another port of the same host.
      {"localhost", "localhost " + other_key + "\n", false, "", "strict"},
      {"localhost", "localhost " + other_key + "\n", true, "", "strict"},
      {"localhost", "localhost " + ecdsa_key + "\n", false, "", "strict"},
      {"localhost", "localhost " + key + "\n", false, "", "strict"},
      // The port's own line decides, also beside a port-22 line with the key.
      {"localhost", "localhost " + key + "\n[localhost]:" + port + " " + other_key + "\n", false,
       "mitm", "mitm"},
  };
  for (const Case& k : cases) {
    SshConfig c = fixture_config(f);
    c.host = k.host;
    c.private_key_path = f.key_path;
    c.known_hosts_path = kh;
    const std::string label = k.host + ":" + port;
    const std::string mitm = "host key verification failed: key for " + label +
                             " does not match known_hosts (" + kh + "; possible man-in-the-middle)";
    const std::string strict = "host key verification failed: " + label +
                               " is not in known_hosts (strict policy; " + kh + ")";
    const auto expected = [&](const std::string& e) {
      return e == "mitm" ? mitm : e == "strict" ? strict : e;
    };
    qmtest::write_file(kh, k.file);
    if (k.hashed) {
      ASSERT_EQ(qmtest::run_command({"ssh-keygen", "-H", "-f", kh}, &out), 0) << out;
    }
    const std::string before = qmtest::read_file(kh);
    c.host_key_policy = HostKeyPolicy::Strict;
    EXPECT_EQ(open_error(c), expected(k.strict)) << k.host << " " << k.file;
    c.host_key_policy = HostKeyPolicy::AcceptNew;
    EXPECT_EQ(open_error(c), expected(k.accept_new)) << k.host << " " << k.file;
    const std::string after = qmtest::read_file(kh);
    if (k.strict == "strict" && k.accept_new.empty()) {
      EXPECT_EQ(after, before + "[" + k.host + "]:" + port + " " + key + "\n") << k.file;
    } else {
      EXPECT_EQ(after, before) << k.host << " " << k.file;
    }
  }
}

TEST(SshOpenPeer, NoKnownHostsLocation) {
  auto& f = SshdFixture::shared();
  REQUIRE_SSHD(f);
  qmtest::TempHome home;
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  SshConfig c = fixture_config(f);
  c.private_key_path = f.key_path;
  c.known_hosts_path.clear();
  EXPECT_EQ(open_error(c),
            "host key check failed: cannot record the key for 127.0.0.1:" + std::to_string(f.port) +
                " in known_hosts (no known_hosts location)");
}

TEST(SshOpenPeer, ProxyAndJumpHostsAreNeverBypassed) {
  SshConfig c;
  c.host = "127.0.0.1";
  c.port = 1;
  c.proxy_kind = ProxyKind::Socks5;
  EXPECT_EQ(open_error(c), "Proxy / jump-host connections are not supported in this build yet");
  c.proxy_kind = ProxyKind::None;
  c.jump_hops.push_back({});
  EXPECT_EQ(open_error(c), "Proxy / jump-host connections are not supported in this build yet");
}

TEST(SshOpenPeer, CancelledBeforeStart) {
  SshConfig c;
  c.host = "127.0.0.1";
  c.port = 22;
  EXPECT_EQ(open_error(c, [] { return true; }), "TCP connect canceled");
}

TEST(SshOpenPeer, RefusedPortFailsFast) {
  qmtest::LocalPort refused(false);  // bound, never listened: the port refuses
  SshConfig c;
  c.host = "127.0.0.1";
  c.port = refused.port;
  c.password = "x";
  EXPECT_EQ(open_error(c), "TCP connect to 127.0.0.1:" + std::to_string(c.port) +
                               " failed: socket error 111 (Connection refused)");
}

TEST(SshOpenPeer, SilentListenerTimesOutInTheHandshake) {
  qmtest::LocalPort silent(true);
  ASSERT_GE(silent.fd, 0);
  SshConfig c;
  c.host = "127.0.0.1";
  c.port = silent.port;
  c.password = "x";
  EXPECT_EQ(open_error(c), "SSH handshake failed: SSH operation timed out");
  // Our side closed the connection: the pending connection reads end of stream.
  int peer = ::accept(silent.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char buf[256];
  ssize_t n;
  std::string got;
  while ((n = ::recv(peer, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got.rfind("SSH-2.0-", 0), 0u);
  ::close(peer);
}

}  // namespace
