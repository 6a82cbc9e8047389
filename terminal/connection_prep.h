#pragma once
// Connection preparation: from a saved host to what a connection needs. Decides
// which secrets come from the credential store and loads them (or says exactly
// what is missing), checks private key files before any network traffic,
// builds the SshConfig, and explains one SSH authentication failure.

#include <cstdint>
#include <functional>
#include <string>

#include "app/core/saved_session.h"
#include "app/core/ssh_config.h"
#include "native/keychain.h"

namespace korvel::terminal {

enum class ConnectionCredentialKind : std::int32_t {
  None = 0,
  Password = 1,
  KeyPassphrase = 2,
  PrivateKeyFile = 3,
  // Not a secret: an FTPS server whose certificate the system does not trust;
  // the person is shown it and may choose to trust it for that host and port.
  ServerCertificate = 4,
};

// What the window must ask the user for after a failed connect.
struct ConnectionCredentialRequest {
  ConnectionCredentialKind kind = ConnectionCredentialKind::None;
  native::CredentialLoadStatus status = native::CredentialLoadStatus::NotFound;
  std::uint64_t code = 0;
  std::string message;  // Chinese, whatever the UI language
  // ServerCertificate: the certificate and the place its pin would be kept.
  std::string certificate_subject;
  std::string certificate_fingerprint;
  std::string certificate_reason;
  std::string certificate_endpoint;  // "host:port"
  std::string certificate_pin_file;
};

// Fills the secret of the host being connected for Password or KeyPassphrase.
using ConnectionCredentialLoader =
    std::function<native::CredentialLoadResult(ConnectionCredentialKind, std::string&)>;

// Loads the password and/or passphrase the host needs. False with `request`
// and `error` filled when a needed secret is missing or unreadable. A telnet
// host needs nothing. `password_override` stands in for a password the store
// lacks (never for a passphrase).
bool resolve_connection_credentials(const core::SavedSession& session,
                                    const ConnectionCredentialLoader& loader,
                                    const std::string& password_override, std::string& password,
                                    std::string& passphrase, ConnectionCredentialRequest& request,
                                    std::string& error);

// One secret through the loader; on failure fills `request` and `error`.
bool load_connection_credential(const ConnectionCredentialLoader& loader,
                                const std::string& password_override, ConnectionCredentialKind kind,
                                bool required, std::string& secret,
                                ConnectionCredentialRequest& request, std::string& error);

// For SSH hosts: the host's key file and an enabled jump host's key file must
// be readable, non-empty regular files.
bool check_session_key_files(const core::SavedSession& session, std::string& error);
bool check_private_key_file(const std::string& path, std::string& error);
bool read_private_key_file(const std::string& path, std::string& content, std::string& error);

core::SshConfig make_ssh_config(const core::SavedSession& session, int rows, int cols,
                                const std::string& password, const std::string& passphrase);

// "~" and "~/rest" become the home (no doubled slash); anything else is unchanged.
std::string expand_home_path(const std::string& path, const std::string& home);
// HOME when set and not empty, else USERPROFILE when set and not empty, else "".
std::string home_directory();

// Prefixes the error with an explanation when the server offers no password
// authentication although a password is configured.
std::string explain_ssh_auth_failure(const core::SshConfig& config, const std::string& error,
                                     bool chinese);

// The value of KORVEL_PASS at the first call (empty when unset). The variable
// is removed from the environment then, so no child process inherits it.
const std::string& password_override_from_env();

}  // namespace korvel::terminal
