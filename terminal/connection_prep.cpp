/*
 * Works out from a saved host's protocol and authentication method which secrets it needs, fetches
 * them through a caller-supplied loader, and maps the host to an SshConfig.
 * resolve_connection_credentials picks the secret and load_connection_credential fetches it; the
 * two strings they fill are parameters of make_ssh_config. Loading, key checking and config
 * building all ask uses_key_file, so they agree on when a key is in play. make_ssh_config reports
 * no errors, so key files and credentials have to be checked before it. The only state kept
 * between calls is the cached password override.
 */
#include "terminal/connection_prep.h"

#include "app/core/text_util.h"
#include "platform/process.h"

#include <sys/stat.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace korvel::terminal {

using core::ProxyKind;
using core::SavedJumpHost;
using core::SavedSession;
using core::SshConfig;
using core::SshJumpHop;
using native::CredentialLoadResult;
using native::CredentialLoadStatus;

namespace {

// A host saved without a protocol counts as SSH.
bool is_ssh_host(const SavedSession& s) {
  return s.connectionProtocol == "ssh" || s.connectionProtocol.empty();
}

// keyPath wins when both fields are set; privateKeyPath is only the fallback.
std::string key_path_of(const SavedSession& s) {
  return s.keyPath.empty() ? s.privateKeyPath : s.keyPath;
}

// An explicit method decides alone: "password" with a key path still filled in gives false. The
// path counts only when no method was saved.
bool uses_key_file(const std::string& auth_method, const std::string& key_path) {
  return auth_method == "publicKey" || (auth_method.empty() && !key_path.empty());
}

const char* label_of(ConnectionCredentialKind kind) {
  return kind == ConnectionCredentialKind::KeyPassphrase ? "私钥口令" : "连接密码";
}

// The cast to signed makes negative system codes readable: a code with all 64 bits set prints as
// -1, not as 18446744073709551615. A code of 0 adds nothing.
std::string request_message(CredentialLoadStatus status, ConnectionCredentialKind kind,
                            std::uint64_t code) {
  const std::string label = label_of(kind);
  std::string m;
  switch (status) {
    case CredentialLoadStatus::NotFound:
      m = "此设备尚未保存该主机的" + label + "。账号同步只恢复连接配置，请补充凭据后重试。";
      break;
    case CredentialLoadStatus::Cancelled: m = "已取消读取" + label + "，连接尚未开始。"; break;
    case CredentialLoadStatus::AccessDenied:
      m = "无法访问已保存的" + label + "。请解锁系统钥匙串并允许此应用访问后重试，或重新保存凭据。";
      break;
    default: m = "读取已保存的" + label + "失败。请检查本地凭据存储或重新保存凭据后重试。"; break;
  }
  if (code != 0) m += "（系统错误 " + std::to_string(static_cast<std::int64_t>(code)) + "）";
  return m;
}

}  // namespace

// Asks the loader first and turns to the override only when the store has no entry. True can still
// mean an empty secret, when `required` is false; on false the secret is always empty.
bool load_connection_credential(const ConnectionCredentialLoader& loader,
                                const std::string& password_override, ConnectionCredentialKind kind,
                                bool required, std::string& secret,
                                ConnectionCredentialRequest& request, std::string& error) {
  // Without a loader the result stays NotFound, so the override or an optional secret can still
  // succeed.
  CredentialLoadResult r{CredentialLoadStatus::NotFound, 0, ""};
  if (loader) r = loader(kind, secret);
  // Drops whatever a failed loader may have written, so no partial secret gets out.
  if (r.status != CredentialLoadStatus::Ok) secret.clear();

  bool ok = false;
  switch (r.status) {
    // An entry that exists but is empty fails only when the secret is required.
    case CredentialLoadStatus::Ok: ok = !(required && secret.empty()); break;
    case CredentialLoadStatus::NotFound:
      if (kind == ConnectionCredentialKind::Password && !password_override.empty()) {
        secret = password_override;
        ok = true;
      } else {
        ok = !required;
      }
      break;
    // A cancelled, denied or otherwise failed read stops the connect even for an optional secret,
    // and the override does not step in.
    default: ok = false; break;
  }
  if (ok) return true;

  request.kind = kind;
  // Ok gets here only with a required but empty secret. Reporting it as NotFound makes the message
  // ask for the credential instead of announcing a read failure.
  request.status = r.status == CredentialLoadStatus::Ok ? CredentialLoadStatus::NotFound : r.status;
  request.code = r.code;
  request.message = request_message(request.status, kind, r.code);
  error = request.message;
  return false;
}

bool resolve_connection_credentials(const SavedSession& session,
                                    const ConnectionCredentialLoader& loader,
                                    const std::string& password_override, std::string& password,
                                    std::string& passphrase, ConnectionCredentialRequest& request,
                                    std::string& error) {
  // Outputs are reset before the first return, so a reused string or request cannot carry over
  // another host's data.
  password.clear();
  passphrase.clear();
  error.clear();
  request = ConnectionCredentialRequest{};
  const std::string& protocol = session.connectionProtocol;
  if (protocol == "telnet") return true;

  bool load_password = false;
  bool password_required = false;
  bool load_passphrase = false;
  if (is_ssh_host(session)) {
    // The order matters: a host that uses a key file never loads a password, even with the agent
    // switched on.
    if (uses_key_file(session.authMethod, key_path_of(session))) {
      load_passphrase = session.usesPassphrase;
    } else if (session.authMethod == "biometric") {
      // the agent does the work
    } else {
      load_password = true;
      // With the agent enabled a missing password is no error, as the agent may authenticate
      // instead.
      password_required = !session.useSSHAgent;
    }
  } else if (protocol == "vnc") {
    load_password = true;
  } else if (protocol == "ftp" || protocol == "ftps") {
    load_password = true;
    // FTP without a user name or as "anonymous" may go ahead without a password; a named user may
    // not.
    password_required = !(session.username.empty() || session.username == "anonymous");
  } else if (protocol == "smb") {
    load_password = true;
    password_required = !session.username.empty();
  } else {
    // Any protocol not named above needs a password.
    load_password = true;
    password_required = true;
  }

  if (load_password &&
      !load_connection_credential(loader, password_override, ConnectionCredentialKind::Password,
                                  password_required, password, request, error))
    return false;
  // The passphrase is always required here, since usesPassphrase says the key has one. The
  // override is passed along but applies to passwords only.
  if (load_passphrase && !load_connection_credential(loader, password_override,
                                                     ConnectionCredentialKind::KeyPassphrase, true,
                                                     passphrase, request, error)) {
    password.clear();
    return false;
  }
  return true;
}

bool read_private_key_file(const std::string& path, std::string& content, std::string& error) {
  content.clear();
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes. Testing the type before fopen
  // keeps out directories and also FIFOs, whose open could block.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "private key is not a readable regular file: " + path;
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "unable to open private key file: " + path;
    return false;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  std::fclose(f);
  if (content.empty()) {
    error = "private key file is empty: " + path;
    return false;
  }
  return true;
}

bool check_private_key_file(const std::string& path, std::string& error) {
  error.clear();
  if (path.empty()) {
    error = "private key path is empty";
    return false;
  }
  std::string content;
  const bool ok = read_private_key_file(path, content, error);
  // The key itself is not needed here; don't leave it lying in freed memory.
  std::fill(content.begin(), content.end(), '\0');
  return ok;
}

// Paths are expanded as in make_ssh_config, so the file tested is the one the connection will
// name. The host's own key is checked first, and the first failure ends the check.
bool check_session_key_files(const SavedSession& session, std::string& error) {
  error.clear();
  const std::string home = home_directory();
  const std::string key_path = key_path_of(session);
  if (uses_key_file(session.authMethod, key_path)) {
    std::string detail;
    if (!check_private_key_file(expand_home_path(key_path, home), detail)) {
      error = "私钥不可用，请编辑主机，在“认证”中点击“选择…”重新导入私钥。";
      if (!detail.empty()) error += " " + detail;
      return false;
    }
  }
  const SavedJumpHost& jump = session.jumpHost;
  if (jump.isEnabled && uses_key_file(jump.authMethod, jump.keyPath)) {
    std::string detail;
    if (!check_private_key_file(expand_home_path(jump.keyPath, home), detail)) {
      error = "跳板机私钥不可用，请编辑主机，在“跳板机”中点击“选择…”重新导入私钥。";
      if (!detail.empty()) error += " " + detail;
      return false;
    }
  }
  return true;
}

SshConfig make_ssh_config(const SavedSession& session, int rows, int cols,
                          const std::string& password, const std::string& passphrase) {
  SshConfig c;
  const std::string home = home_directory();
  c.host = session.host;
  // A port outside 1 to 65535 becomes 22, so neither 0 nor 70000 reaches the narrowing cast.
  c.port = (session.port >= 1 && session.port <= 65535) ? static_cast<std::uint16_t>(session.port)
                                                        : static_cast<std::uint16_t>(22);
  c.user = session.username;
  c.password = password;
  const std::string key_path = key_path_of(session);
  // The path is set only when a key file is in use; a leftover path under another method stays out
  // of the config.
  if (uses_key_file(session.authMethod, key_path))
    c.private_key_path = expand_home_path(key_path, home);
  c.passphrase = passphrase;
  // "biometric" implies the agent, matching resolve_connection_credentials, which loads no secret
  // for it.
  c.use_agent = session.useSSHAgent || session.authMethod == "biometric";
  c.terminal_type =
      session.terminalType.empty() ? std::string("xterm-256color") : session.terminalType;
  c.rows = rows > 0 ? rows : 24;
  c.cols = cols > 0 ? cols : 80;
  c.keepalive_seconds = session.keepaliveInterval > 0 ? session.keepaliveInterval : 0;
  const SavedJumpHost& jump = session.jumpHost;
  // An enabled jump host without an address adds no hop, so the connection goes direct.
  if (jump.isEnabled && !jump.host.empty()) {
    SshJumpHop hop;
    hop.host = jump.host;
    hop.port =
        jump.port > 0 ? static_cast<std::uint16_t>(jump.port) : static_cast<std::uint16_t>(22);
    hop.user = jump.username;
    if (uses_key_file(jump.authMethod, jump.keyPath))
      hop.private_key_path = expand_home_path(jump.keyPath, home);
    c.jump_hops.push_back(hop);
  }
  if (session.proxy.type == "socks5" || session.proxy.type == "http") {
    c.proxy_kind = session.proxy.type == "socks5" ? ProxyKind::Socks5 : ProxyKind::Http;
    c.proxy_host = session.proxy.host;
    c.proxy_port = static_cast<std::uint16_t>(session.proxy.port);
  }
  return c;
}

// With home "/home/a", "~/k" keeps its slash and gives "/home/a/k"; with "/home/a/" the slash is
// dropped for the same result. "~bob/k" is returned unchanged, as is any path when home is empty.
std::string expand_home_path(const std::string& path, const std::string& home) {
  if (home.empty() || path.empty()) return path;
  if (path == "~") return home;
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
    if (home.back() == '/') return home + path.substr(2);
    return home + path.substr(1);
  }
  return path;
}

std::string home_directory() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  const char* u = std::getenv("USERPROFILE");
  if (u && *u) return u;
  return {};
}

// Recognises the failure by its exact text, so the marker must stay identical to the wording in
// the SSH error. The original error is kept at the end of the explanation.
std::string explain_ssh_auth_failure(const SshConfig& config, const std::string& error,
                                     bool chinese) {
  static const char kMarker[] =
      "a password is configured but the server accepts neither password nor keyboard-interactive "
      "auth for this user";
  if (error.find(kMarker) == std::string::npos) return error;
  const std::string target = config.user + "@" + core::host_and_port(config.host, config.port);
  if (chinese)
    return "服务器未提供密码认证（" + target +
           "）。\n请核对地址、端口和用户名；另一台设备可能使用 SSH 密钥或 "
           "Agent。若确需密码登录，请管理员检查该用户及来源地址的认证规则。\n" +
           error;
  return "The server does not offer password authentication for " + target +
         ".\nCheck the address, port and username. Another device may use an SSH key or agent; "
         "ask the administrator to check user/source authentication rules.\n" +
         error;
}

// The initialiser runs once, even when several threads make the first call together; later changes
// to the variable have no effect.
const std::string& password_override_from_env() {
  static const std::string value = [] {
    // The bytes in the environment block are wiped too, not only the entry.
    return platform::take_secret_env("KORVEL_PASS");
  }();
  return value;
}

}  // namespace korvel::terminal
