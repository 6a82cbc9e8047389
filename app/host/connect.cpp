// The two connect callbacks and the credential loaders they hand to connection
// preparation. Both run on the window's connect thread.

#include <cstdio>

#include "app/core/ui_language.h"
#include "app/host/host_callbacks.h"
#include "files/shell_ftp_session.h"
#include "files/shell_smb_session.h"
#include "remote_desktop/rdp_session.h"
#include "remote_desktop/vnc_session.h"
#include "ssh/ssh_core.h"
#include "terminal/session_log.h"

namespace korvel::app {

namespace {

using terminal::ConnectionCredentialKind;
using terminal::ConnectionCredentialRequest;

void reset_request(ConnectionCredentialRequest& request) {
  request = ConnectionCredentialRequest{};
}

terminal::ConnectionCredentialLoader make_loader(const core::SavedSession& host) {
  return [&host](ConnectionCredentialKind kind, std::string& secret) {
    return load_host_credential(host, kind == ConnectionCredentialKind::KeyPassphrase, secret);
  };
}

bool is_ssh(const std::string& protocol) { return protocol.empty() || protocol == "ssh"; }

// A host saved to be reached through a proxy or a jump host, by the rule that
// fills those fields of an SSH configuration. Nothing here connects through
// either, and going straight to the address instead could reach another
// machine of that address and hand it the login; the SSH transport refuses
// such a host, and so does the connect of every protocol.
bool routed(const core::SavedSession& host) {
  return (host.jumpHost.isEnabled && !host.jumpHost.host.empty()) || host.proxy.type == "socks5" ||
         host.proxy.type == "http";
}

// Credentials, key files and the configuration of an SSH connect. False with
// `request` and `error` filled; no network traffic has happened then.
bool prepare_ssh(const HostCallbackContext& context, const core::SavedSession& credential_host,
                 const core::SavedSession& host, int rows, int cols, core::SshConfig& config,
                 std::string& error, ConnectionCredentialRequest& request) {
  std::string password;
  std::string passphrase;
  if (!terminal::resolve_connection_credentials(host, make_loader(credential_host),
                                                context.password_override, password, passphrase,
                                                request, error))
    return false;
  if (!terminal::check_session_key_files(host, error)) {
    request = ConnectionCredentialRequest{};
    request.kind = ConnectionCredentialKind::PrivateKeyFile;
    request.message = error;
    return false;
  }
  config = terminal::make_ssh_config(host, rows, cols, password, passphrase);
  return true;
}

void start_session_log(const HostCallbackContext& context, terminal::ShellTerminalSession& terminal,
                       const std::string& host) {
  if (context.session_log_dir.empty()) return;
  // A log that cannot be opened leaves logging off; the connect goes on.
  terminal.set_session_log(terminal::make_session_log_path(context.session_log_dir, host));
}

// The file channel's connect only opens the SSH connection; its SFTP subsystem
// starts with the first operation. Asking for the home folder here makes a
// server without SFTP show at connect time instead of at the first listing.
bool connect_file_pane(files::ShellSftpSession& sftp, const core::SshConfig& config,
                       std::string& error) {
  if (!sftp.connect(config, error)) return false;
  std::string home;
  if (sftp.client().real_path(".", home)) return true;
  error = "SFTP init failed: " + sftp.client().engine.last_error();
  sftp.client().disconnect();
  return false;
}

void mark_connected(const HostCallbackContext& context, const core::SshConfig* config,
                    const core::SavedSession* host = nullptr) {
  std::lock_guard<std::mutex> lock(context.live->mutex);
  if (config) {
    context.live->config = *config;
    if (host) context.live->passwords[live_password_key(*host)] = config->password;
  }
  context.live->connected = true;
}

// The saved (or overriding) password of a host whose protocol takes no key.
bool load_password(const HostCallbackContext& context, const core::SavedSession& host,
                   std::string& password, ConnectionCredentialRequest& request,
                   std::string& error) {
  std::string unused_passphrase;
  return terminal::resolve_connection_credentials(host, make_loader(host),
                                                  context.password_override, password,
                                                  unused_passphrase, request, error);
}

// An FTPS server whose certificate the system does not trust: the window asks
// the person whether to trust it (nothing was sent to the server).
void ask_about_certificate(const files::ShellFtpSession& channel, const files::FtpConfig& config,
                           ConnectionCredentialRequest& request) {
  const files::FtpCertificate& refused = channel.untrusted_certificate();
  if (!refused.present()) return;
  request.kind = ConnectionCredentialKind::ServerCertificate;
  request.certificate_subject = refused.subject;
  request.certificate_fingerprint = refused.fingerprint;
  request.certificate_reason = refused.reason;
  request.certificate_endpoint = files::ftps_endpoint(config.host, config.port);
  request.certificate_pin_file = config.pin_file;
}
void ask_about_certificate(const files::ShellSmbSession&, const files::SmbConfig&,
                           ConnectionCredentialRequest&) {}

// An FTP, FTPS or SMB host becomes the tab's file channel; the previous
// channel is replaced only once the new one has logged in.
template <typename Channel, typename MakeConfig>
bool connect_file_channel(const HostCallbackContext& context, const core::SavedSession& host,
                          MakeConfig make_config, std::unique_ptr<files::RemoteBrowse>& browse,
                          std::string& error, ConnectionCredentialRequest& request) {
  std::string password;
  if (!load_password(context, host, password, request, error)) return false;
  auto channel = std::make_unique<Channel>();
  const auto config = make_config(host, password);
  if (!channel->connect(config, error)) {
    ask_about_certificate(*channel, config, request);
    return false;
  }
  browse = std::move(channel);
  mark_connected(context, nullptr);
  return true;
}

}  // namespace

bool on_connect(const HostCallbackContext& context, int index,
                terminal::ShellTerminalSession& terminal, files::ShellSftpSession& sftp,
                std::unique_ptr<files::RemoteBrowse>& browse,
                std::unique_ptr<remote_desktop::RemoteScreen>& screen, std::uint16_t desktop_width,
                std::uint16_t desktop_height, std::string& error,
                ConnectionCredentialRequest& request) {
  reset_request(request);
  core::SavedSession host;
  if (!context.hosts->copy_at(index, host)) {
    error = "session index out of range";
    return false;
  }
  const std::string& protocol = host.connectionProtocol;

  // Refused before any secret is loaded: the person is not asked for one that
  // no connect could use.
  const bool listed = is_ssh(protocol) || protocol == "telnet" || protocol == "smb" ||
                      protocol == "ftp" || protocol == "ftps" || protocol == "vnc" ||
                      protocol == "rdp";
  if (listed && routed(host)) {
    error = ssh::kSshProxyUnsupportedText;
    return false;
  }

  if (protocol == "telnet") {
    start_session_log(context, terminal, host.host);
    terminal.set_encoding(host.encoding);
    // Beyond TCP's range the port would wrap to another one when narrowed.
    const int port = host.port < 1 || host.port > 65535 ? 23 : host.port;
    if (!terminal.connect_telnet(host.host, port, host.terminalType, error)) return false;
    mark_connected(context, nullptr);
    return true;
  }

  if (protocol == "smb")
    return connect_file_channel<files::ShellSmbSession>(
        context, host, files::smb_config_from_session, browse, error, request);
  if (protocol == "ftp" || protocol == "ftps")
    return connect_file_channel<files::ShellFtpSession>(
        context, host, files::ftp_config_from_session, browse, error, request);

  if (protocol == "vnc") {
    std::string password;
    if (!load_password(context, host, password, request, error)) return false;
    // The tab keeps its old screen unless the new one connects.
    auto vnc = std::make_unique<remote_desktop::ShellVncSession>();
    if (!vnc->connect(remote_desktop::vnc_config_from_session(host, password), error)) return false;
    screen = std::move(vnc);
    mark_connected(context, nullptr);
    return true;
  }

  if (protocol == "rdp") {
    std::string password;
    if (!load_password(context, host, password, request, error)) return false;
    // The tab keeps its old screen unless the new one connects.
    auto rdp = std::make_unique<remote_desktop::ShellRdpSession>();
    if (!rdp->connect(
            remote_desktop::rdp_config_from_session(host, password, desktop_width, desktop_height),
            error))
      return false;
    screen = std::move(rdp);
    mark_connected(context, nullptr);
    return true;
  }

  // Any other protocol fails like an unknown one, before any secret is loaded.
  if (!is_ssh(protocol)) {
    error = format_protocol_name(protocol) + " 协议支持开发中（native），暂不可连接。";
    return false;
  }

  core::SshConfig config;
  if (!prepare_ssh(context, host, host, terminal.rows(), terminal.cols(), config, error, request))
    return false;
  // Logging starts before the connect so the login banner is kept too.
  start_session_log(context, terminal, config.host);
  terminal.set_encoding(host.encoding);
  std::string transport_error;
  if (!terminal.connect_ssh(config, transport_error)) {
    error =
        terminal::explain_ssh_auth_failure(config, transport_error, core::ui_language_is_chinese());
    return false;
  }
  mark_connected(context, &config, &host);
  // The shell reads it once its prompt is up, as if typed: a command of the
  // person's own, so it goes as written.
  if (!host.autoLoginCommand.empty()) terminal.send_input(host.autoLoginCommand + "\r");
  std::string sftp_error;
  if (!connect_file_pane(sftp, config, sftp_error))
    std::fprintf(stderr, "[korvel-shell] sftp connect: %s\n", sftp_error.c_str());
  return true;
}

bool on_connect_sftp(const HostCallbackContext& context, int index, files::ShellSftpSession& sftp,
                     std::string& error, ConnectionCredentialRequest& request) {
  reset_request(request);
  core::SavedSession saved;
  if (!context.hosts->copy_at(index, saved)) {
    error = "session index out of range";
    return false;
  }
  // The secrets stay those stored for the host as saved (its port included);
  // the connection goes to SSH on port 22 unless the host is an SSH host.
  core::SavedSession ssh_host = saved;
  if (ssh_host.connectionProtocol != "ssh") {
    ssh_host.port = 22;
    ssh_host.connectionProtocol = "ssh";
  }
  if (routed(ssh_host)) {
    error = ssh::kSshProxyUnsupportedText;
    return false;
  }
  core::SshConfig config;
  if (!prepare_ssh(context, saved, ssh_host, 24, 80, config, error, request)) return false;
  std::string sftp_error;
  if (!connect_file_pane(sftp, config, sftp_error)) {
    error = terminal::explain_ssh_auth_failure(config, sftp_error, core::ui_language_is_chinese());
    return false;
  }
  return true;
}

native::CredentialLoadResult load_host_credential(const core::SavedSession& host, bool passphrase,
                                                  std::string& secret) {
  const core::CredentialTargets targets = core::make_credential_targets(
      host, passphrase ? core::CredentialPassphrase : core::CredentialPassword);
  secret.clear();
  native::CredentialLoadResult result = native::keychain_load(targets.primary, secret);
  if (result.status == native::CredentialLoadStatus::NotFound)
    result = native::keychain_load(targets.legacy, secret);
  if (result.status == native::CredentialLoadStatus::NotFound)
    result = load_credential_fallback(secret, targets.secondary, targets.alternatives,
                                      native::load_fallback_credential);
  if (result.status != native::CredentialLoadStatus::Ok) secret.clear();
  return result;
}

native::CredentialLoadResult load_credential_fallback(std::string& secret,
                                                      const std::string& secondary,
                                                      const std::vector<std::string>& alternatives,
                                                      const CredentialAccountLoader& loader) {
  secret.clear();
  native::CredentialLoadResult result{native::CredentialLoadStatus::NotFound, 0, ""};
  if (!secondary.empty()) result = loader(secondary, secret);
  for (const std::string& alternative : alternatives) {
    if (result.status != native::CredentialLoadStatus::NotFound) break;
    if (alternative.empty() || alternative == secondary) continue;
    secret.clear();
    result = loader(alternative, secret);
  }
  if (result.status != native::CredentialLoadStatus::Ok) secret.clear();
  return result;
}

std::string format_protocol_name(const std::string& protocol) {
  static const struct {
    const char* text;
    const char* name;
  } names[] = {{"ssh", "SSH"}, {"telnet", "Telnet"}, {"ftp", "FTP"}, {"ftps", "FTPS"},
               {"vnc", "VNC"}, {"smb", "SMB"},       {"rdp", "RDP"}};
  for (const auto& n : names)
    if (protocol == n.text) return n.name;
  return protocol;
}

}  // namespace korvel::app
