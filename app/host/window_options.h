#pragma once
// What main hands the window next to the initial state: start-up parameters and
// the fifteen callbacks through which the window reaches the host operations.
// Every callback may be empty; the window tests each before use. on_connect and
// on_connect_sftp run on the window's connect thread (one connect at a time),
// on_reveal_password on the window's reveal thread (one reveal at a time), all
// the others on the UI thread. A host index is the host's position in the
// shared host list (= its row); a rule index its position in LiveState::rules.
// No callback throws.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/host_rows.h"
#include "app/core/rows.h"
#include "app/core/ui_preferences.h"
#include "app/host/shell_state.h"
#include "files/shell_sftp_session.h"
#include "remote_desktop/remote_screen.h"
#include "terminal/connection_prep.h"
#include "terminal/session.h"

namespace korvel::app {

struct UiShellWindowOptions {
  std::string title = "Quillmere";
  std::int32_t width = 1280;
  std::int32_t height = 800;
  std::int32_t terminal_font_px = 16;
  std::int32_t frame_limit = 0;  // 0 or less: until closed; N: end after N frames
  // The process ends as soon as the window has closed: the GL context, the
  // window and the display connection are left for the exit to take back.
  bool process_exits_after_close = false;
  const char* panel_shader_path = nullptr;
  const char* text_shader_path = nullptr;
  core::UiPreferences preferences;

  // Writes the preferences file; failures are logged only.
  std::function<void(const core::UiPreferences& prefs)> on_save_preferences;
  // Connects the tab by the host's protocol. Resets `request` first. False: `error`
  // for the user, `request` names the missing/unusable secret (kind None
  // otherwise); `browse` and `screen` are then untouched.
  std::function<bool(int index, terminal::ShellTerminalSession& terminal,
                     files::ShellSftpSession& sftp, std::unique_ptr<files::RemoteBrowse>& browse,
                     std::unique_ptr<remote_desktop::RemoteScreen>& screen,
                     std::uint16_t desktop_width, std::uint16_t desktop_height, std::string& error,
                     terminal::ConnectionCredentialRequest& request)>
      on_connect;
  // Opens only the SSH file channel of the host (port 22 for a non-SSH host).
  std::function<bool(int index, files::ShellSftpSession& sftp, std::string& error,
                     terminal::ConnectionCredentialRequest& request)>
      on_connect_sftp;
  // Starts or stops a rule. False: "rule index out of range", "connect a session
  // first" or the start's text; `now_active` then unchanged.
  std::function<bool(int rule, bool& now_active, std::string& error)> on_toggle_forward;
  // Asked every frame: the rules that stopped by themselves since the last call
  // (a remote forward whose SSH session died), which are no longer running.
  std::function<std::vector<int>()> on_take_lost_forwards;
  // kind 0 local, 1 remote, anything else dynamic. Cannot fail.
  std::function<void(int kind, int local_port, const std::string& remote_host, int remote_port)>
      on_add_forward;
  std::function<void(const std::vector<core::SettingRow>& rows)> on_save_settings;
  std::function<void(const std::vector<UiShellState::HotkeyBinding>& bindings)> on_save_hotkeys;
  // The password of the last successful SSH connect when that connect was to the
  // saved host at `saved_host` (a row of the host list); else empty.
  std::function<std::string(int saved_host)> on_fill_password;
  std::function<bool(const HostDraft& draft, std::string& error)> on_add_host;
  std::function<bool(int index, const HostDraft& draft, std::string& error)> on_edit_host;
  // True with the host's fields (secrets empty); false leaves `draft` untouched.
  std::function<bool(int index, HostDraft& draft)> on_load_host_draft;
  // Blocks while the user is verified (the window's PAM prompt asks through the
  // frame loop meanwhile); `window` is the SDL_Window*. `message` in the UI
  // language on refusal.
  std::function<bool(int index, void* window, std::string& password, std::string& message)>
      on_reveal_password;
  std::function<bool(int index, std::string& error)> on_delete_host;
  // Hosts added, 0 for none new, negative with `error`; `message` for kind 6.
  std::function<int(int kind, const std::string& path, std::vector<core::SessionItem>& added_rows,
                    std::string& error, std::string& message)>
      on_import_sessions;
  // Reloads the shared host list from the file and returns all its rows.
  std::function<std::vector<core::SessionItem>()> on_reload_sessions;
};

}  // namespace korvel::app
