/*
 * Checks the steps between a saved session and an SSH connection: loading secrets, checking key
 * files, expanding the home directory, building the configuration and explaining a refused login.
 * No server or credential store is needed, as a scripted loader stands in for the store and
 * TempHome supplies a private HOME. Most tests walk a table of cases and compare exact messages,
 * so a change of wording in the tested code has to be made here too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "terminal/connection_prep.h"
#include "tests/support/temp_home.h"

using namespace korvel::core;
using namespace korvel::native;
using namespace korvel::terminal;

namespace {

using Kind = ConnectionCredentialKind;
using Status = CredentialLoadStatus;

// A scripted loader: answers per kind and records every call.
struct FakeLoader {
  // Both secrets start as not found, so a test sets just the results it cares about.
  CredentialLoadResult password{Status::NotFound, 0, ""};
  std::string password_value;
  CredentialLoadResult passphrase{Status::NotFound, 0, ""};
  std::string passphrase_value;
  std::vector<Kind> calls;
  // The returned function captures this, so the FakeLoader must outlive it. Results are read at
  // the time of the call, and the secret is handed out even with a failing status, which lets a
  // test check that the caller discards it.
  ConnectionCredentialLoader fn() {
    return [this](Kind k, std::string& out) {
      calls.push_back(k);
      if (k == Kind::KeyPassphrase) {
        out = passphrase_value;
        return passphrase;
      }
      out = password_value;
      return password;
    };
  }
};

// A session with the given protocol and login method; the tests fill in whatever else they need.
SavedSession host(const std::string& protocol, const std::string& auth = "password") {
  SavedSession s;
  s.host = "h.example";
  s.connectionProtocol = protocol;
  s.authMethod = auth;
  return s;
}

struct Resolved {
  bool ok;
  std::string password, passphrase, error;
  ConnectionCredentialRequest request;
};

// Runs the resolver with output fields that already hold old values, so a test notices when the
// resolver leaves them untouched. The loader is taken by reference, and its list of calls grows
// over repeated use.
Resolved resolve(const SavedSession& s, FakeLoader& l, const std::string& override_pw = "") {
  Resolved r;
  r.request.kind = Kind::PrivateKeyFile;  // must be reset on entry
  r.error = "stale";
  r.ok = resolve_connection_credentials(s, l.fn(), override_pw, r.password, r.passphrase, r.request,
                                        r.error);
  return r;
}

// Expected both as the request's message and as the plain error.
const std::string kNotFoundPw =
    "此设备尚未保存该主机的连接密码。账号同步只恢复连接配置，请补充凭据后重试。";

}  // namespace

// Shows for each kind of session which secret is asked for and whether the connection may go on
// without it. An SSH agent makes the password optional, yet it is still looked up. A key with a
// passphrase asks for that passphrase and not for a password. An empty protocol acts like ssh, and
// an empty login method follows the key path. FTP needs no password for an anonymous or empty
// user, SMB none for an empty one. An unknown protocol requires a password whatever the login
// method or agent setting.
TEST(ConnectionPrep, WhichSecretsAreLoaded) {
  struct Case {
    std::string protocol, auth, user;
    bool agent;
    std::string key;
    bool uses_pp;
    bool ok;  // with nothing stored and no override
    // The exact sequence of loader calls; an empty list means that the store must not be touched.
    std::vector<Kind> calls;
  } cases[] = {
      {"telnet", "password", "", false, "", false, true, {}},
      {"ssh", "password", "u", false, "", false, false, {Kind::Password}},
      {"", "password", "u", false, "", false, false, {Kind::Password}},
      {"ssh", "password", "u", true, "", false, true, {Kind::Password}},
      {"ssh", "biometric", "u", false, "", false, true, {}},
      {"ssh", "publicKey", "u", false, "/k", false, true, {}},
      {"ssh", "publicKey", "u", false, "/k", true, false, {Kind::KeyPassphrase}},
      {"ssh", "", "u", false, "/k", true, false, {Kind::KeyPassphrase}},
      {"ssh", "", "u", false, "", false, false, {Kind::Password}},
      {"vnc", "publicKey", "", false, "", false, true, {Kind::Password}},
      {"ftp", "password", "anonymous", false, "", false, true, {Kind::Password}},
      {"ftps", "password", "", false, "", false, true, {Kind::Password}},
      {"ftp", "password", "bob", false, "", false, false, {Kind::Password}},
      {"smb", "password", "", false, "", false, true, {Kind::Password}},
      {"smb", "password", "bob", false, "", false, false, {Kind::Password}},
      {"rdp", "password", "", false, "", false, false, {Kind::Password}},
      {"gopher", "biometric", "", true, "", false, false, {Kind::Password}},
  };
  for (const auto& c : cases) {
    SavedSession s = host(c.protocol, c.auth);
    s.username = c.user;
    s.useSSHAgent = c.agent;
    s.keyPath = c.key;
    s.usesPassphrase = c.uses_pp;
    // A fresh loader per case keeps the calls of earlier rows out of the comparison.
    FakeLoader l;
    Resolved r = resolve(s, l);
    SCOPED_TRACE(c.protocol + "/" + c.auth + "/" + c.user);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(l.calls, c.calls);
    // Success must also clear the request kind and the error text that resolve() planted.
    if (r.ok) {
      EXPECT_EQ(r.request.kind, Kind::None);
      EXPECT_EQ(r.error, "");
    }
  }
}

// Covers what the user is told when a secret can't be had: the request names the kind, status and
// code, and carries a message made for that combination.
TEST(ConnectionPrep, RequestsAndMessages) {
  // A missing required password.
  FakeLoader l;
  SavedSession ftp = host("ftp");
  ftp.username = "bob";
  Resolved r = resolve(ftp, l);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.request.kind, Kind::Password);
  EXPECT_EQ(r.request.status, Status::NotFound);
  EXPECT_EQ(r.request.code, 0u);
  EXPECT_EQ(r.request.message, kNotFoundPw);
  EXPECT_EQ(r.error, kNotFoundPw);

  // A stored but empty required password counts as not found.
  FakeLoader empty;
  // The load itself succeeds, but password_value is still empty, so the host has nothing to log in
  // with.
  empty.password = {Status::Ok, 0, ""};
  r = resolve(host("ssh"), empty);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.request.status, Status::NotFound);

  // Each store failure, with and without a code.
  struct Case {
    Status status;
    std::uint64_t code;
    std::string message;
  } cases[] = {
      {Status::Cancelled, 0, "已取消读取私钥口令，连接尚未开始。"},
      {Status::AccessDenied, 5,
       "无法访问已保存的私钥口令。请解锁系统钥匙串并允许此应用访问后重试，或重新保存凭据。（系统错"
       "误 5）"},
      {Status::Failed, 13,
       "读取已保存的私钥口令失败。请检查本地凭据存储或重新保存凭据后重试。（系统错误 13）"},
  };
  // An override is passed along to show that it can't stand in for a passphrase. The loader's own
  // "detail" text stays out of the message, and the system error number is appended when it isn't
  // 0: code 5 gives the suffix with 5, code 0 gives none.
  for (const auto& c : cases) {
    SavedSession s = host("ssh", "publicKey");
    s.keyPath = "/k";
    s.usesPassphrase = true;
    FakeLoader f;
    f.passphrase = {c.status, c.code, "detail"};
    // Handed out together with the failing status, so the last check of the loop proves that it is
    // thrown away.
    f.passphrase_value = "leak";
    Resolved x = resolve(s, f, "override");
    EXPECT_FALSE(x.ok);
    EXPECT_EQ(x.request.kind, Kind::KeyPassphrase);
    EXPECT_EQ(x.request.status, c.status);
    EXPECT_EQ(x.request.code, c.code);
    EXPECT_EQ(x.request.message, c.message);
    EXPECT_EQ(x.passphrase, "");  // a failed load leaves no secret behind
  }

  // An optional password whose load fails still fails.
  SavedSession agent = host("ssh");
  // With an agent a password that is not found would be accepted. A refused store is a different
  // matter: it is reported even though the password is optional.
  agent.useSSHAgent = true;
  FakeLoader denied;
  denied.password = {Status::AccessDenied, 0, ""};
  r = resolve(agent, denied);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.request.kind, Kind::Password);
}

// The order of preference is the stored password, then the override. The second half checks how
// the override itself is taken from the environment.
TEST(ConnectionPrep, PasswordOverride) {
  // Replaces a missing password, optional ones too, never a passphrase.
  FakeLoader l;
  Resolved r = resolve(host("ssh"), l, "envpw");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.password, "envpw");
  r = resolve(host("vnc"), l, "envpw");
  EXPECT_EQ(r.password, "envpw");
  FakeLoader stored;
  stored.password = {Status::Ok, 0, ""};
  stored.password_value = "saved";
  // The stored password wins over the override.
  r = resolve(host("ssh"), stored, "envpw");
  EXPECT_EQ(r.password, "saved");
  SavedSession key = host("ssh", "publicKey");
  key.keyPath = "/k";
  key.usesPassphrase = true;
  // The loader still answers not found for the passphrase, and the override leaves that as it is.
  r = resolve(key, l, "envpw");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.request.kind, Kind::KeyPassphrase);

  // KORVEL_PASS is read once and leaves the environment.
  qmtest::TempHome home;
  ::setenv("KORVEL_PASS", "from-env", 1);
  // The pointer has to be fetched before the call, because the variable can't be looked up
  // afterwards. It still leads to the old bytes, which is how the wipe can be seen; "from-env" has
  // 8 characters, hence the 8 below.
  const char* raw = std::getenv("KORVEL_PASS");
  // The value is kept for the life of the process, so this has to be the first call in it. An
  // earlier one would have fixed a different value.
  const std::string& first = password_override_from_env();
  EXPECT_EQ(first, "from-env");
  EXPECT_EQ(std::getenv("KORVEL_PASS"), nullptr);
  EXPECT_EQ(std::string(raw, 8), std::string(8, '\0'));  // the bytes themselves are wiped
  ::setenv("KORVEL_PASS", "later", 1);
  // A variable set later is not picked up: the result is still "from-env".
  EXPECT_EQ(password_override_from_env(), first);
}

// A usable key is a regular file that is readable and not empty. The path is expanded first, so
// "~" alone becomes the home directory and fails as not a regular file. Each failure joins advice
// for the user with a technical reason that names the expanded path.
TEST(ConnectionPrep, KeyFileChecks) {
  qmtest::TempHome home;
  qmtest::write_file(home.file("id_test"), "KEY");
  qmtest::write_file(home.file("empty_key"), "");
  const std::string prefix = "私钥不可用，请编辑主机，在“认证”中点击“选择…”重新导入私钥。";
  // The jump host has its own advice text, so the user can tell which of the two keys is at fault.
  const std::string jump_prefix =
      "跳板机私钥不可用，请编辑主机，在“跳板机”中点击“选择…”重新导入私钥。";
  struct Case {
    std::string auth, key;
    bool ok;
    std::string error;
  } cases[] = {
      {"publicKey", "~/id_test", true, ""},
      {"", "~/id_test", true, ""},
      {"password", "~/missing", true, ""},  // key not used
      {"publicKey", "", false, prefix + " private key path is empty"},
      {"publicKey", "~/missing", false,
       prefix + " private key is not a readable regular file: " + home.file("missing")},
      {"publicKey", "~", false,
       prefix + " private key is not a readable regular file: " + home.path()},
      {"publicKey", "~/empty_key", false,
       prefix + " private key file is empty: " + home.file("empty_key")},
  };
  for (const auto& c : cases) {
    SavedSession s = host("ssh", c.auth);
    s.keyPath = c.key;
    // Old text that a successful check has to clear, since those rows expect an empty error.
    std::string err = "stale";
    EXPECT_EQ(check_session_key_files(s, err), c.ok) << c.key;
    EXPECT_EQ(err, c.error);
  }
  // The jump host's key is checked when enabled, even without a jump address.
  SavedSession s = host("ssh");
  // The session itself uses a password here, so a failure can come from the jump host's key alone.
  s.jumpHost.isEnabled = true;
  s.jumpHost.authMethod = "publicKey";
  s.jumpHost.keyPath = "~/missing";
  std::string err;
  EXPECT_FALSE(check_session_key_files(s, err));
  EXPECT_EQ(err,
            jump_prefix + " private key is not a readable regular file: " + home.file("missing"));
  // The missing path stays set; switching the jump host off is enough to skip its check.
  s.jumpHost.isEnabled = false;
  EXPECT_TRUE(check_session_key_files(s, err));
}

// A tilde is expanded when it stands alone or comes right before a slash at the start of the path.
// Another user's "~bob/k", a backslash after the tilde and a tilde further on stay as they are. A
// home of "/h/" doesn't lead to a double slash, and an empty home leaves the path alone.
TEST(ConnectionPrep, HomeExpansion) {
  struct Case {
    std::string path, home, out;
  } cases[] = {
      {"~", "/h", "/h"},      {"~/k", "/h", "/h/k"},
      {"~/k", "/h/", "/h/k"}, {"~/k", "", "~/k"},
      {"", "/h", ""},         {"~bob/k", "/h", "~bob/k"},
      {"~\\k", "/h", "~\\k"}, {"/abs/~/k", "/h", "/abs/~/k"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_home_path(c.path, c.home), c.out);

  qmtest::TempHome home;
  ::setenv("HOME", "", 1);
  ::setenv("USERPROFILE", "/up", 1);
  // An empty HOME counts as missing, so USERPROFILE is used. With neither the result is empty,
  // which in turn leaves "~/k" unexpanded. TempHome restores both variables at the end.
  EXPECT_EQ(home_directory(), "/up");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(home_directory(), "");
}

// The first configuration is built from missing or out-of-range values to show the defaults, the
// second from valid numbers with settings that must be dropped.
TEST(ConnectionPrep, MakeSshConfig) {
  qmtest::TempHome home;
  SavedSession s = host("ssh", "publicKey");
  s.username = "root";
  s.port = 0;
  s.keyPath = "~/id";
  s.terminalType = "";
  s.keepaliveInterval = -1;
  s.jumpHost = {true, "jump", 0, "j", "publicKey", "~/jk"};
  s.proxy = {"socks5", "p", 70000};
  // Zero rows and -3 columns stand for an unknown window size and give 24 by 80. The same call
  // turns port 0 into 22 and a keepalive of -1 into 0.
  SshConfig c = make_ssh_config(s, 0, -3, "pw", "pp");
  EXPECT_EQ(c.host, "h.example");
  EXPECT_EQ(c.port, 22);
  EXPECT_EQ(c.user, "root");
  EXPECT_EQ(c.password, "pw");
  EXPECT_EQ(c.passphrase, "pp");
  EXPECT_EQ(c.private_key_path, home.file("id"));
  EXPECT_EQ(c.public_key_path, "");
  EXPECT_FALSE(c.use_agent);
  EXPECT_EQ(c.terminal_type, "xterm-256color");
  EXPECT_EQ(c.rows, 24);
  EXPECT_EQ(c.cols, 80);
  EXPECT_EQ(c.keepalive_seconds, 0);
  EXPECT_EQ(c.host_key_policy, HostKeyPolicy::AcceptNew);
  ASSERT_EQ(c.jump_hops.size(), 1u);
  EXPECT_EQ(c.jump_hops[0].host, "jump");
  EXPECT_EQ(c.jump_hops[0].port, 22);
  EXPECT_EQ(c.jump_hops[0].user, "j");
  EXPECT_EQ(c.jump_hops[0].private_key_path, home.file("jk"));
  EXPECT_EQ(c.proxy_kind, ProxyKind::Socks5);
  EXPECT_EQ(c.proxy_host, "p");
  // The cast keeps the low 16 bits, so the expected value is 70000 - 65536 = 4464.
  EXPECT_EQ(c.proxy_port, static_cast<std::uint16_t>(70000));

  // Values on both sides of the valid range. 65536 wouldn't fit in 16 bits, so it falls back to 22
  // instead of turning into 0.
  for (int port : {-5, 65536}) {
    s.port = port;
    EXPECT_EQ(make_ssh_config(s, 1, 1, "", "").port, 22);
  }
  // The biometric method goes through the agent, so the key path is left out of the configuration.
  s = host("ssh", "biometric");
  s.keyPath = "~/id";  // not used by this method
  s.port = 2222;
  s.keepaliveInterval = 30;
  // Enabled but without an address, so no hop is made.
  s.jumpHost = {true, "", 22, "", "password", ""};
  // The kind is not one of the known proxies, so the host is dropped along with it.
  s.proxy = {"ftp", "p", 1};
  c = make_ssh_config(s, 40, 120, "", "");
  EXPECT_EQ(c.port, 2222);
  EXPECT_TRUE(c.use_agent);
  EXPECT_EQ(c.private_key_path, "");
  EXPECT_EQ(c.rows, 40);
  EXPECT_EQ(c.cols, 120);
  EXPECT_EQ(c.keepalive_seconds, 30);
  EXPECT_TRUE(c.jump_hops.empty());
  EXPECT_EQ(c.proxy_kind, ProxyKind::None);
  EXPECT_EQ(c.proxy_host, "");
  s.proxy = {"http", "hp", 8080};
  EXPECT_EQ(make_ssh_config(s, 1, 1, "", "").proxy_kind, ProxyKind::Http);
}

// A known error text is turned into advice that names user, host and port, with the original error
// kept below it. The last argument selects Chinese or English.
TEST(ConnectionPrep, ExplainAuthFailure) {
  SshConfig c;
  c.user = "u";
  c.host = "h";
  c.port = 2200;
  // The phrase that is recognised. It is found inside a longer error, here after a prefix.
  const std::string marker =
      "a password is configured but the server accepts neither password nor keyboard-interactive "
      "auth for this user";
  const std::string err = "SSH authentication failed: " + marker;
  EXPECT_EQ(explain_ssh_auth_failure(c, err, false),
            "The server does not offer password authentication for u@h:2200.\nCheck the address, "
            "port and username. Another device may use an SSH key or agent; ask the administrator "
            "to check user/source authentication rules.\n" +
                err);
  EXPECT_EQ(explain_ssh_auth_failure(c, err, true),
            "服务器未提供密码认证（u@h:2200）。\n请核对地址、端口和用户名；另一台设备可能使用 SSH "
            "密钥或 Agent。若确需密码登录，请管理员检查该用户及来源地址的认证规则。\n" +
                err);
  // Without that phrase the error comes back unchanged, whichever language is asked for.
  EXPECT_EQ(explain_ssh_auth_failure(c, "other failure", true), "other failure");
}
