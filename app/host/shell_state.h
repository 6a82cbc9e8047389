#pragma once
// The state the window starts with, as plain data: host rows, the remote
// listing, the list pages, the settings table, hotkeys, forward rows, the status
// line, the host editor's form and the view settings. main builds it with
// make_demo_shell_state, fills it from the per-user stores and moves it into the
// window, which owns it from then on. It lives below the window so the host
// operations can share its types without knowing the window.

#include <cstdint>
#include <string>
#include <vector>

#include "app/core/connection_log.h"
#include "app/core/host_rows.h"
#include "app/core/rows.h"
#include "app/core/settings_store.h"
#include "app/core/transfer_records.h"
#include "app/core/ui_preferences.h"
#include "files/remote_browse.h"
#include "native/identities.h"
#include "ssh/forward_rule.h"

namespace korvel::app {

// Pages of the settings window that show a row (SettingRow::section); a row
// on kSectionHidden only carries a value other screens set and read.
inline constexpr std::int32_t kSectionTerminal = 0;
inline constexpr std::int32_t kSectionAppearance = 1;
inline constexpr std::int32_t kSectionTransfers = 2;
inline constexpr std::int32_t kSectionSessionLog = 3;
inline constexpr std::int32_t kSectionScrolling = 6;
inline constexpr std::int32_t kSectionHidden = 99;

// The page shown in the main window; stored as its number.
enum class UiPage : std::int32_t {
  Hosts = 0,
  Terminal = 1,
  FileTransfer = 2,
  Snippets = 3,
  CommandHistory = 4,
  KnownHosts = 5,
  Settings = 6,  // never shown in the main window: the settings window stands for it
  PortForwarding = 7,
  Keychain = 8,
  ConnectionLog = 9,
  RemoteScreen = 10,
};

// A rectangle the view keeps between frames (an anchor of a menu or popover), in
// the window's logical pixels.
struct ViewRect {
  float x = 0, y = 0, w = 0, h = 0;
};

// One row of the tab bar.
struct TabItem {
  std::string title;
  bool connected = false;
  std::string subtitle;
  std::uint64_t id = 0;  // the tab's id (never reused in a run); 0 = none
  // The file pane's dot: a tab's shell can stay up after its file channel
  // dropped, and a pane must not look usable then.
  bool file_channel_connected = false;
};

// What the status bar tells about the active session; all empty while it is
// not connected.
struct SessionStatusInfo {
  std::string duration;  // "HH:MM:SS" since the connect
  std::string latency;
  std::string protocol;
  std::string user;
  std::string download_rate;  // "↓ 1.2 KB/s"
  std::string upload_rate;
};

// The host editor's form; every field is text as typed except the flags.
// Secrets typed here go to the credential store, never into the sessions file.
struct HostDraft {
  std::string name;
  std::string host;
  std::string port = "22";
  std::string username;
  std::string protocol = "ssh";
  std::string auth_method = "password";
  std::string password;
  std::string passphrase;
  std::string key_path;
  bool uses_passphrase = false;
  bool use_ssh_agent = false;
  std::string terminal_type = "xterm-256color";
  std::string encoding = "UTF-8";
  std::string login_command;
  std::string group;
  std::string keepalive = "30";
  std::string notes;
  bool jump_enabled = false;
  std::string jump_host;
  std::string jump_port = "22";
  std::string jump_username;
  std::string jump_auth_method = "password";
  std::string jump_key_path;
  std::string proxy_type = "none";
  std::string proxy_host;
  std::string proxy_port = "0";

  // 22 for an empty port text, else atoi of it.
  int port_or_default() const;
};

// One entry the delete-files confirmation asks about.
struct DeleteFileItem {
  std::string path;
  bool is_directory = false;
};

struct UiShellState {
  using HotkeyBinding = core::HotkeyBinding;

  std::vector<core::SessionItem> hosts;
  std::int32_t selected_host = 0;
  UiPage page = UiPage::Hosts;
  std::vector<TabItem> tabs;
  std::int32_t active_tab = -1;
  std::string remote_path = "/";
  std::vector<files::FileEntry> remote_entries;
  std::int32_t selected_remote_entry = 0;
  float sftp_split = 0.5f;
  float term_sftp_ratio = 0.55f;
  std::int32_t local_sort_key = 0;
  bool local_sort_ascending = true;
  std::int32_t remote_sort_key = 0;
  bool remote_sort_ascending = true;
  bool known_host_list_view = false;
  std::vector<core::ConnectionLogEntry> connection_log;
  bool crash_notice_visible = false;
  std::string crash_summary;
  std::string crash_report_text;
  std::string crash_report_file;
  std::vector<files::FileEntry> local_entries;
  std::vector<core::ListItem> snippets;
  std::vector<core::ListItem> history;
  std::vector<core::ListItem> known_hosts;
  std::vector<core::SettingRow> settings;
  std::vector<HotkeyBinding> hotkeys;
  std::vector<core::ForwardListRow> forward_rows;
  std::string status_text;
  HostDraft host_form;
  bool host_list_view = false;
  std::int32_t host_sort_mode = 0;
  std::string forward_draft_local_port = "8080";
  std::string forward_draft_remote_host = "127.0.0.1";
  std::string forward_draft_remote_port = "80";
  std::string forward_notice;  // why the sheet refused its Save; empty otherwise
  std::int32_t forward_draft_kind = 0;
  std::int32_t serial_baud = 115200;

  // The window's working state from here on: empty, zero or false at start, and
  // -1 for a position that can mean that nothing is chosen. Each screen keeps
  // its fields in its own group.

  // [SECTION] Main view: chrome, overlays and their flags
  bool session_connected = false;  // the active tab's session; written each frame
  bool remote_screen_live = false;  // Remote screen page with a connected screen
  // Shown over the remote screen page while the active tab's screen has ended:
  // why it ended; empty otherwise. Written each frame.
  std::string remote_screen_notice;
  SessionStatusInfo status_info;
  float title_bar_inset = 0.0f;  // 0 on this platform
  std::string host_query;  // the Hosts page's search text
  bool host_search_focused = false;
  std::string group_filter;  // empty = all groups
  bool macro_recording = false;
  bool session_logging = false;
  std::int32_t split_kind = 0;  // 0 one pane, 1 side by side, 2 stacked
  float split_ratio = 0.5f;  // 0.2..0.8
  bool terminal_files_split = false;  // a file pane below the terminal
  bool settings_window_open = false;
  // The numbered overlays, lowest first (the priority is in ui/screens/overlays.h).
  bool host_editor_open = false;  // 1
  bool serial_dialog_open = false;  // 2
  bool tab_menu_open = false;  // 3
  ViewRect tab_menu_anchor;
  std::int32_t tab_menu_tab = -1;  // tab-bar row when it opened
  std::uint64_t tab_menu_tab_id = 0;  // the tab it acts on
  bool host_menu_open = false;  // 4
  bool file_menu_open = false;  // 5
  bool terminal_menu_open = false;  // 6
  float terminal_menu_x = 0.0f, terminal_menu_y = 0.0f;
  bool close_confirm_open = false;  // 7
  std::int32_t close_confirm_tab = -1;
  std::uint64_t close_confirm_tab_id = 0;
  // The sheet asks before the active tab is restarted over a connected
  // session: 1 as a local shell, 2 as a serial line; 0 for closing a tab.
  std::int32_t close_confirm_restart = 0;
  bool delete_files_confirm_open = false;  // 8
  bool conflict_dialog_open = false;  // 9
  bool delete_host_confirm_open = false;  // 10
  std::int32_t delete_host_index = -1;
  bool group_chip_menu_open = false;  // 11
  ViewRect group_chip_menu_anchor;
  bool appearance_open = false;  // 12
  ViewRect appearance_anchor;
  bool terminal_font_picker_open = false;
  bool ui_font_picker_open = false;
  bool transfer_history_open = false;  // 13, only on the File transfer page
  bool account_sheet_open = false;  // 14
  bool account_delete_armed = false;
  bool update_sheet_open = false;  // 15
  ViewRect update_sheet_anchor;
  bool update_available = false;
  bool name_prompt_open = false;  // 16
  bool permissions_open = false;  // 17
  bool clear_history_confirm_open = false;  // 18
  bool connection_detail_open = false;  // 19, with a valid connection_log_selected
  std::int32_t connection_log_selected = -1;
  // 20, the crash banner, is crash_notice_visible.
  // Inline popups of the pages (modal, but below every numbered overlay).
  bool host_sort_menu_open = false;
  bool group_filter_menu_open = false;
  bool import_menu_open = false;
  bool snippet_pack_menu_open = false;
  bool forward_kind_menu_open = false;
  bool known_host_menu_open = false;
  std::int32_t key_add_menu = -1;  // 0 open
  std::int32_t pane_source_menu = -1;  // pane whose source list is open
  std::int32_t pane_path_popover = -1;  // pane whose path popover is open

  // [SECTION] Hosts page and host editor
  float host_scroll_target = 0.0f;  // px
  float host_scroll = 0.0f;
  std::string host_list_key;  // query + "\n" + group filter of the previous frame
  bool host_list_key_view = false;
  float group_menu_scroll_target = 0.0f;
  float group_menu_scroll = 0.0f;
  std::int32_t host_menu_host = -1;
  std::string host_menu_host_id;  // follows the host when the list is replaced
  float host_menu_x = 0.0f;
  float host_menu_y = 0.0f;
  bool latency_refreshing = false;
  std::int32_t host_editor_index = -1;  // -1: a new host
  std::string host_editor_host_id;
  std::int32_t host_editor_tab = 0;
  float host_editor_scroll = 0;  // pixels the tab's rows are scrolled up in a short window
  std::int32_t host_editor_focus = -1;
  bool host_password_revealed = false;
  std::string host_editor_notice;
  bool host_editor_connect_after_save = false;
  std::string delete_host_id;
  std::string name_prompt_title;
  std::string name_prompt_text;
  // Read and set by the toolbar's actions (the flags of the serial dialog and
  // the account sheet are with the overlays above).
  bool local_terminal_mode = false;
  bool serial_terminal_mode = false;
  ViewRect account_sheet_anchor;
  std::int32_t account_sheet_tab = 0;
  std::string account_sheet_message;

  // [SECTION] Terminal tabs and the terminal pane
  // (The status-bar texts, the connected flags and the logging flag are with
  // the main view's fields above.)
  std::vector<std::string> serial_ports;  // for the serial dialog
  std::int32_t serial_port_index = 0;  // chosen row of serial_ports

  // [SECTION] File panes (left = local, right = remote)
  std::string local_path;
  std::int32_t selected_local_entry = 0;
  float local_scroll_target = 0.0f;  // rows
  float local_scroll = 0.0f;
  float remote_scroll_target = 0.0f;
  float remote_scroll = 0.0f;
  std::vector<std::int32_t> local_selection;
  std::vector<std::int32_t> remote_selection;
  std::vector<std::string> local_recent_paths;  // newest first
  std::vector<std::string> remote_recent_paths;
  std::string remote_pane_message;  // shown instead of an empty remote listing
  std::string remote_pane_action;  // label of the button under that message
  std::int32_t pane_find_side = -1;  // pane whose path field is the find field
  std::int32_t active_pane = 1;  // 0 left, 1 right
  // What each pane shows: -1 the local disk, -2 the active tab, 0.. a tab-bar row.
  std::int32_t pane_source[2] = {-1, -2};
  std::string pane_field_text;
  std::int32_t pane_field_caret = 0;
  std::int32_t pane_field_anchor = -1;
  float transfer_scroll_target = 0.0f;  // rows of the transfer panel
  float transfer_scroll = 0.0f;
  bool remote_pane_connected = false;  // the right pane's file channel is connected
  // The file context menu: the pane, the pointer at the right-click, and the
  // entry it was opened on by name (empty for the list background), so that a
  // relist under the open menu never moves the action onto another entry.
  bool file_menu_local = false;
  float file_menu_x = 0.0f;
  float file_menu_y = 0.0f;
  std::string file_menu_name;
  // The conflict dialog.
  std::string conflict_name;
  std::int32_t conflict_remaining = 0;
  // The transfer history sheet.
  std::vector<core::TransferHistoryEntry> transfer_history;
  float transfer_history_scroll_target = 0.0f;  // pixels
  float transfer_history_scroll = 0.0f;
  // The permissions sheet.
  std::int32_t permissions_side = 1;
  std::string permissions_name;
  std::string permissions_path;
  std::uint32_t permissions_mode = 0;
  // The delete-files confirmation: side 1 left, 0 right (as the menu gives it).
  std::vector<DeleteFileItem> delete_files;
  std::int32_t delete_files_side = 0;
  // What the name prompt (with the overlays above) acts on: 0 rename, 1 new folder.
  std::int32_t name_prompt_kind = 0;
  bool name_prompt_local = false;
  std::string name_prompt_path;

  // [SECTION] Lists, sheets and the other pages
  std::int32_t selected_snippet = -1;
  // Snippets page: the New snippet sheet and the Shell history panel share the
  // right-hand panel.
  bool snippet_sheet_open = false;
  bool shell_history_open = false;
  std::string snippet_label;
  std::string snippet_script;
  std::int32_t snippet_focus = 0;  // 0 label, 1 script
  // The host chosen under "Run on": a row of `hosts` while `snippet_run_host_key`
  // (see host_identity_key) still names the host in that row; -1 for none.
  std::int32_t snippet_run_host = -1;
  std::string snippet_run_host_key;
  // Command history page: scroll pair in rows (target, shown).
  std::int32_t history_selected = -1;
  float history_scroll_target = 0.0f;
  float history_scroll = 0.0f;
  // Known hosts page.
  std::int32_t known_host_selected = -1;
  float known_host_scroll_target = 0.0f;
  float known_host_scroll = 0.0f;
  std::string known_host_query;
  bool known_host_search_focused = false;
  ViewRect known_host_menu_anchor;
  std::string known_host_menu_host;
  // Connection log page.
  float connection_log_scroll_target = 0.0f;
  float connection_log_scroll = 0.0f;
  // Port forwarding page and its New port forward sheet (the form texts are the
  // forward_draft_* fields above).
  std::int32_t forward_selected = -1;
  float forward_scroll_target = 0.0f;  // rows
  float forward_scroll = 0.0f;
  bool forward_dialog_open = false;
  std::int32_t forward_focus = 0;  // 0 local port, 1 remote host, 2 remote port
  // The password reveal's verification sheet (overlay 22): what PAM asks while
  // the reveal worker waits for the answer (the typed answer is in the model).
  bool password_prompt_open = false;
  std::string password_prompt_message;  // why the program asks
  std::string password_prompt_user;  // the account being verified
  std::string password_prompt_pam_text;  // the module's own prompt
  bool password_prompt_echo = false;  // the answer may be shown while typed
  // The warning before an RDP session without encryption (overlay 23): the
  // connect thread waits for the answer; "Connect" sets accepted, every other
  // way of closing it is a refusal.
  bool unencrypted_prompt_open = false;
  std::string unencrypted_prompt_host;  // "host:port"
  bool unencrypted_prompt_accepted = false;

  // [SECTION] Settings window and appearance
  // The settings window (its open flag is with the main view's fields above):
  // the section shown and the scroll pair shared by all sections, in pixels.
  std::int32_t settings_section = 0;
  float settings_scroll_target = 0.0f;
  float settings_scroll = 0.0f;
  std::int32_t hotkey_capture_row = -1;  // the hotkey row waiting for a chord
  // The appearance popover's typeface lists and theme list: {target, shown} px
  // (the open flags are with the overlays above).
  float terminal_font_picker_scroll[2] = {0.0f, 0.0f};
  float ui_font_picker_scroll[2] = {0.0f, 0.0f};
  float appearance_scroll[2] = {0.0f, 0.0f};

  // [SECTION] Keychain
  using KeyItem = native::KeyItem;
  std::vector<KeyItem> keys;
  std::int32_t selected_key = -1;
  std::int32_t keychain_tab = 0;  // segment 0..3: the KeyItem kind shown
  std::int32_t expanded_key = -1;  // index in keys
  float keychain_scroll = 0.0f;  // pixels the rows of the segment are scrolled up
  bool biometric_sheet_open = false;
  // The Add key / Add certificate sheet. The private-key text is wiped when the
  // sheet closes or saves.
  bool key_sheet_open = false;
  bool key_sheet_certificate = false;
  std::int32_t key_sheet_focus = 0;  // 0 label, 1 private key, 2 public key, 3 certificate
  std::string key_label;
  std::string key_private_key;
  std::string key_public_key;
  std::string key_certificate;
  // "Delete…" of a row whose private key file would go asks first.
  bool key_delete_confirm_open = false;
  std::int32_t key_delete_index = -1;
  std::string key_delete_path;  // the row's key path when it was asked

  // Opens the Add key sheet empty in key mode, the label focused.
  void open_key_sheet() {
    key_sheet_open = true;
    key_sheet_certificate = false;
    key_sheet_focus = 0;
    key_label.clear();
    key_private_key.clear();
    key_public_key.clear();
    key_certificate.clear();
  }

  // [SECTION] Updates, account and crash notice
  std::string installed_update_version;  // downloaded, waiting for a restart

  // Updates and account: the update sheet, the settings window's update card
  // and the account sheet (their open flags and anchors are with the overlays).
  // 0 idle, 1 checking, 2 up to date, 3 update available, 4 check failed.
  std::int32_t update_check_state = 0;
  std::string update_check_error;
  // The newest version a feed named (update_available says whether it is newer).
  std::string update_version;
  std::string update_notes;
  std::string update_url;
  std::string update_sha256;
  std::int64_t update_size = 0;
  bool update_downloading = false;
  std::string update_download_status;
  bool update_show_notes = false;
  std::string account_email;
  // A secret: wiped after a sign-in or register succeeded and when the sheet closes.
  std::string account_password;
  bool account_busy = false;

  // Copies the view preferences in: the flags as they are, sort modes and keys
  // clamped to 0..3, sftp_split to 0.18..0.82 and term_sftp_ratio to 0.25..0.8
  // (not-a-number becomes the upper bound). Leaves the language and the window
  // placements alone.
  void apply_preferences(const core::UiPreferences& prefs);
  // `base` with the view fields replaced by the state's values and the language
  // set from the current UI language ("zh" or "en"); placements kept from `base`.
  core::UiPreferences collect_preferences(const core::UiPreferences& base) const;
};

// The view-preference change test of the frame loop: true when any stored field
// differs (a ratio that is not a number always counts as changed).
bool preferences_differ(const core::UiPreferences& a, const core::UiPreferences& b);

// The whole file as bytes (read in chunks of 4096) without its trailing CR and LF
// characters; empty when it cannot be opened. Reports nothing.
std::string read_file_trimmed(const std::string& path);

// The settings table: the authority for every setting, 35 rows in a fixed order.
// The session-log and download directories are resolved when it is built; the
// sync server (row 12) is empty, there being no account service of our own.
std::vector<core::SettingRow> make_settings_table();

// A forward rule as its row shows it: "8080 → 10.0.0.5:80" (local),
// "9000 → localhost:3000" (remote: the server's port, then the local target),
// "1080 (SOCKS5)" (dynamic).
std::string forward_row_text(const ssh::ForwardRule& rule);

// The initial state with demonstration content (hosts, listing, lists) and the
// settings table. The forward rows are built from `forward_rules`, the live rules,
// all shown as not running: nothing runs at start.
UiShellState make_demo_shell_state(const std::vector<ssh::ForwardRule>& forward_rules);

}  // namespace korvel::app
