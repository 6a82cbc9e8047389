#pragma once
// The bodies of the window's callbacks and the one call that wires them into
// the window options. main's part:
//
//   auto hosts = std::make_shared<app::SharedHostList>();
//   auto live = std::make_shared<app::LiveState>();
//   app::reload_saved_sessions(*hosts);
//   app::HostCallbackContext context = app::make_host_callback_context(hosts, live);
//   app::install_host_callbacks(options, context);
//   core::load_settings(state.settings, app::make_settings_secret_store());
//
// Threads: the connect callbacks run on the window's connect thread, all other
// functions here on the UI thread (see window_options.h).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/host_rows.h"
#include "app/core/saved_session.h"
#include "app/core/session_list.h"
#include "app/core/settings_store.h"
#include "app/host/live_state.h"
#include "app/host/shell_state.h"
#include "app/host/window_options.h"
#include "native/keychain.h"
#include "platform/user_auth.h"

namespace korvel::app {

// What the callbacks hold.
struct HostCallbackContext {
  std::shared_ptr<SharedHostList> hosts;
  std::shared_ptr<LiveState> live;
  // Stands in for a password the credential store lacks (KORVEL_PASS at start-up).
  std::string password_override;
  // Session logs of on_connect go here when not empty (KORVEL_SESSION_LOG at start-up).
  std::string session_log_dir;
  // The verification prompt of the password reveal; empty: the one installed
  // with platform::set_password_prompt.
  platform::PasswordPrompt reveal_prompt;
};

// The context with the start-up environment: the password override from
// KORVEL_PASS (removed from the environment once read, so no child inherits it)
// and the session-log directory from KORVEL_SESSION_LOG.
HostCallbackContext make_host_callback_context(std::shared_ptr<SharedHostList> hosts,
                                               std::shared_ptr<LiveState> live);

// Sets all fifteen callbacks of `options`, each holding the context.
void install_host_callbacks(UiShellWindowOptions& options, const HostCallbackContext& context);

// The settings store's view of the credential store (the account token).
core::SettingsSecretStore make_settings_secret_store();

// --- Form conversions ---------------------------------------------------------

HostDraft host_draft_from_session(const core::SavedSession& session);
// On top of a copy of `existing` (editing) or a default record (adding): id,
// keychainItemID, reconnect settings, lastConnectedAt and mergedSessionIds are
// kept. The port text is taken as an unsigned 16-bit number (65536 gives 0).
core::SavedSession session_from_host_draft(const HostDraft& draft,
                                           const core::SavedSession* existing);

// Stores a non-empty secret under the host's primary target (kind 0 password,
// 1 passphrase); an empty one changes nothing. Failure text: "凭据保存失败，主机配置
// 尚未保存。请检查凭据存储权限后重试。" plus " " and the store's text.
bool store_host_secret(const core::SavedSession& host, int kind, const std::string& secret,
                       std::string& error);

// A random version-4 UUID in upper case (8-4-4-4-12); false when the system's
// random source fails.
bool make_host_id(std::string& id);

// Loads the sessions file into the list; on failure logs
// "[korvel-shell] session reload: <error>" and keeps the list as it was.
void reload_saved_sessions(SharedHostList& hosts);

// --- Connecting ----------------------------------------------------------------

bool on_connect(const HostCallbackContext& context, int index,
                terminal::ShellTerminalSession& terminal, files::ShellSftpSession& sftp,
                std::unique_ptr<files::RemoteBrowse>& browse,
                std::unique_ptr<remote_desktop::RemoteScreen>& screen, std::uint16_t desktop_width,
                std::uint16_t desktop_height, std::string& error,
                terminal::ConnectionCredentialRequest& request);
bool on_connect_sftp(const HostCallbackContext& context, int index, files::ShellSftpSession& sftp,
                     std::string& error, terminal::ConnectionCredentialRequest& request);

// The credential loader's body: primary target first, then the fallback.
native::CredentialLoadResult load_host_credential(const core::SavedSession& host, bool passphrase,
                                                  std::string& secret);
using CredentialAccountLoader =
    std::function<native::CredentialLoadResult(const std::string& account, std::string& secret)>;
// The secondary target, then each alternative (skipping empty ones and copies of
// the secondary) while the status is NotFound; the secret is cleared unless Ok.
native::CredentialLoadResult load_credential_fallback(std::string& secret,
                                                      const std::string& secondary,
                                                      const std::vector<std::string>& alternatives,
                                                      const CredentialAccountLoader& loader);
// "ssh" -> "SSH", "telnet" -> "Telnet", ...; other texts unchanged.
std::string format_protocol_name(const std::string& protocol);

// --- Host editing and the other callbacks ----------------------------------------

bool on_add_host(const HostCallbackContext& context, const HostDraft& draft, std::string& error);
// Moves the host's stored secrets when its store keys change (see the .cpp).
bool on_edit_host(const HostCallbackContext& context, int index, const HostDraft& draft,
                  std::string& error);
bool on_load_host_draft(const HostCallbackContext& context, int index, HostDraft& draft);
bool on_reveal_password(const HostCallbackContext& context, int index, void* window,
                        std::string& password, std::string& message);
bool on_delete_host(const HostCallbackContext& context, int index, std::string& error);
int on_import_sessions(const HostCallbackContext& context, int kind, const std::string& path,
                       std::vector<core::SessionItem>& added_rows, std::string& error,
                       std::string& message);
std::vector<core::SessionItem> on_reload_sessions(const HostCallbackContext& context);
void on_save_preferences(const core::UiPreferences& prefs);
void on_save_settings(const std::vector<core::SettingRow>& rows);
void on_save_hotkeys(const std::vector<UiShellState::HotkeyBinding>& bindings);
bool on_toggle_forward(const HostCallbackContext& context, int rule, bool& now_active,
                       std::string& error);
// The rules whose SSH session died under them, now stopped (UI thread).
std::vector<int> on_take_lost_forwards(const HostCallbackContext& context);
void on_add_forward(const HostCallbackContext& context, int kind, int local_port,
                    const std::string& remote_host, int remote_port);
// The password of the last successful SSH connect, only when it was a connect
// to the saved host the window shows at `saved_host`; else empty.
std::string on_fill_password(const HostCallbackContext& context, int saved_host);

// The summary of an automatic import for the user, in the UI language.
std::string format_import_summary(int added, const core::ImportCounts& counts);

}  // namespace korvel::app
