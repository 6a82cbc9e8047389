#pragma once
// The window's model: the state `main` built, followed by what exists only while
// the window runs: the main window's toolkit input, one slot per pending request,
// the carets of the edited fields, the layer breaks and per-frame results of the
// main view. Screens write requests into slots; the frame loop takes each slot
// once per frame (`take_*` returns the request and empties the slot) and writes
// results back through the setters.
//
// A tab is named across frames by its id (TerminalTab::id, never reused in a
// run, 0 = none), not by its address, so a request for a closed tab never
// reaches a new tab that happens to live at the same address.
//
// Threads: UI thread only; no lock. Exactly one model, owned by the window.

#include "files/transfer_queue.h"
#include "ui/shell/shell_state.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_text_edit.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvel::account {
struct UpdateInfo;
}

namespace korvel::ui {

struct SnippetRunRequest {
  std::int32_t host_index = -1;
  std::string command;
};
// A rule the New port forward sheet asks for: the kind as chosen, ports as
// atoi of their texts (an empty or non-numeric text gives 0).
struct ForwardRuleRequest {
  std::int32_t kind = 0;
  std::int32_t local_port = 0;
  std::string remote_host;
  std::int32_t remote_port = 0;
};
struct TransferRequest {
  std::string source;
  std::string destination;
  bool upload = false;
  bool is_directory = false;
};
struct FolderSizeRequest {
  std::int32_t side = 0;
  std::string path;
};
struct ChmodRequest {
  std::int32_t side = 1;
  std::string path;
  std::int32_t mode = 0;
  bool set = false;
};
struct TransferPanelAction {
  std::int32_t kind = 0;
  std::uint64_t job_id = 0;
};
// Rename (kind 0) or new folder (kind 1) from the name prompt; `path` is the
// entry to rename or the folder that gets the new one.
struct NameChangeRequest {
  std::int32_t kind = 0;
  bool local = false;
  std::string path;
  std::string name;
};

// The Add key / Add certificate sheet's texts at Save. Holds a private key:
// whoever takes it wipes it (wipe_key_text) once used.
struct KeySaveRequest {
  std::string label;
  std::string private_key;
  std::string public_key;
  std::string certificate;
  bool certificate_mode = false;
};

// Overwrites the text's bytes, then empties it.
void wipe_key_text(std::string& text);

// The sorted row order of one file pane, kept until the listing, the folder
// sizes or the sort state change.
struct FileSortCache {
  std::vector<std::int32_t> order;
  std::uint64_t generation = ~0ull;
  std::int32_t key = -1;
  bool ascending = true;
};

class UiShellModel {
 public:
  explicit UiShellModel(UiShellState&& state);
  UiShellModel(const UiShellModel&) = delete;
  UiShellModel& operator=(const UiShellModel&) = delete;

  UiShellState state;

  UiInput input;
  std::int32_t pending_connect_host = -1;
  bool pending_connect_reuse_tab = false;
  std::int32_t pending_open_history_host = -1;
  std::uint64_t pending_focus_tab = 0;  // tab id
  bool pending_focus_local_terminal = false;
  SnippetRunRequest pending_snippet_run;
  bool pending_snippet_run_set = false;
  std::int32_t pending_account_action = 0;
  bool pending_import_known_hosts = false;
  std::string pending_remove_known_host;
  std::string pending_run_command;
  std::int32_t pending_toggle_forward_rule = -1;
  std::string pending_right_pane_path;
  bool settings_dirty = false;
  bool pending_preferences_changed = false;
  bool pending_add_ssh_host_for_tab = false;
  std::int32_t pending_open_files_tab = -1;
  bool duplicate_host_pending = false;
  bool history_dirty = false;
  bool pending_copy_crash_report = false;
  bool recent_paths_dirty = false;
  UiRect terminal_rect;
  UiRect remote_screen_rect;
  // Remote desktop size of the picture drawn on the remote-screen page in this
  // frame (0 x 0: none); the page's plate leaves the picture's part out.
  std::int32_t remote_picture_w = 0;
  std::int32_t remote_picture_h = 0;
  // Device pixels per logical pixel of the window in this frame: the picture
  // is placed on whole device pixels.
  float remote_pixels_x = 1.0f;
  float remote_pixels_y = 1.0f;
  TextEditState field_edit;
  TextEditState setting_edit;
  std::int32_t pending_pane_source_side = -1;
  std::int32_t pending_pane_source = -2;
  bool path_edit_touched = false;
  bool pane_find_active = false;
  bool pane_find_submitted = false;
  bool pane_find_no_match = false;
  std::string pane_find_text;
  std::uint8_t type_ahead_letter = 0;
  float drag_start_x = -1.0f;
  float drag_start_y = -1.0f;
  std::int32_t drag_row = -1;
  bool dragging = false;
  std::int32_t focused_setting_row = -1;
  // Opening the settings while the window exists brings it to the front (it
  // may lie behind the main window); taken by the settings window's frame.
  bool settings_raise_requested = false;
  bool pending_add_host = false;
  bool pending_save_host = false;
  std::int32_t pending_save_host_index = -1;
  std::int32_t pending_load_host_draft = -1;
  std::int32_t pending_import_sessions = -1;
  bool pending_local_terminal = false;
  bool pending_refresh_latency = false;
  std::string pending_clipboard_text;
  bool modal_open = false;
  bool overlay_open = false;
  // Counts set_status calls, so that a text set again is shown again. Pages
  // without the status line show each new text for a while as a toast.
  std::uint64_t status_serial = 0;
  std::uint64_t toast_serial = 0;
  std::chrono::steady_clock::time_point toast_since{};
  // Set when the Hosts toolbar opens one of its popovers; the page takes it in
  // the same frame and lets the popover react from the next frame on.
  bool host_popover_opened_by_toolbar = false;
  std::vector<LayerBreak> layer_breaks;
  std::vector<LayerBreak> settings_layer_breaks;
  std::uint64_t base_layer_panels = 0;
  std::uint64_t base_layer_glyphs = 0;
  bool confirm_armed = false;
  bool pending_paste = false;
  bool pending_clear_screen = false;
  bool pending_open_find = false;
  bool pending_start_macro = false;
  bool pending_stop_macro = false;
  bool pending_cancel_macro = false;
  bool pending_toggle_session_log = false;
  bool pending_zmodem_upload = false;
  bool pending_quick_reconnect = false;
  bool pending_restart_confirmed = false;  // the confirm sheet allowed a held restart
  bool hotkeys_dirty = false;
  std::int32_t pending_split = -1;
  bool pending_close_split = false;
  bool pending_copy_selection = false;
  bool pending_copy_and_paste = false;
  bool pending_select_all = false;
  bool pending_fill_password = false;
  bool pending_refresh_serial_ports = false;
  bool pending_serial_connect = false;
  std::string serial_port_name;
  std::int32_t serial_baud = 115200;
  std::string pending_left_pane_path;
  // Taken from the front one by one: a marked selection of 20,000 files is
  // one request each.
  std::deque<TransferRequest> pending_transfers;
  std::int32_t pending_conflict_choice = 0;
  std::vector<FolderSizeRequest> pending_folder_sizes;
  std::unordered_map<std::string, std::int64_t> background_results;
  ChmodRequest pending_chmod;
  TransferPanelAction pending_transfer_panel_action;
  bool pending_delete_files = false;
  bool pending_name_change = false;
  bool pending_add_forward_rule = false;
  bool pending_download_update = false;
  bool pending_check_updates = false;
  std::int32_t pending_select_tab = -1;
  std::int32_t pending_close_tab = -1;
  std::int32_t pending_duplicate_tab = -1;
  bool pending_generate_biometric_key = false;
  bool pending_generate_ed25519_key = false;
  bool pending_pick_key_file = false;
  std::int32_t pending_import_key_for_host = 0;
  bool pending_reveal_password = false;
  bool pending_save_key = false;
  bool pending_generate_fido2_key = false;
  bool pending_save_snippet = false;
  std::int32_t pending_delete_key = -1;
  std::int32_t pending_delete_host = -1;
  std::string pending_copy_text;

  // Run-time fields of each screen, in its own group.

  // [SECTION] Main view: layout results, overlays, layers
  UiFrameInput frame_input;  // the frame's pointer input as it came
  float press_x = 0.0f, press_y = 0.0f;  // where the last press began
  // Pointer the overlays saw: the real one while something modal is open,
  // else (-10000, -10000).
  float overlay_pointer_x = -10000.0f, overlay_pointer_y = -10000.0f;
  bool pane_path_popover_from_key = false;  // the path popover is the find field
  bool connection_log_dirty = false;

  // [SECTION] Hosts page and host editor
  // The tab whose connect failed for want of a credential and now waits for the
  // host editor's save: named by host id and tab id, never by address.
  struct PendingHostReconnect {
    std::int32_t host = -1;
    std::string host_id;
    std::uint64_t tab_id = 0;
    bool file_channel = false;
  };
  PendingHostReconnect pending_host_reconnect;
  // The Hosts page's display order of the last frame and the fingerprint of
  // what it was sorted from (sort mode, passing rows, their titles).
  struct HostOrderCache {
    std::uint64_t key = 0;
    std::vector<std::int32_t> rows;
  };
  HostOrderCache host_order_cache;

  // [SECTION] Terminal tabs and the terminal pane

  // [SECTION] File panes and transfers
  std::vector<files::TransferJobView> transfer_rows;  // the queue, copied every frame
  NameChangeRequest name_change;  // with pending_name_change
  std::vector<app::DeleteFileItem> delete_request;  // with pending_delete_files
  bool delete_request_from_left = false;
  std::vector<std::string> dropped_files;  // dropped on the file page this frame
  std::uint64_t pane_generation[2] = {0, 0};  // bumped by every listing set
  std::uint64_t folder_size_generation = 0;  // bumped by every folder-size result
  FileSortCache sort_cache[2];
  std::int64_t page_clock_ns = 0;  // previous frame of the page (its scroll step)
  bool drag_over_right = false;

  // [SECTION] Settings window and appearance
  // Nothing run-time beyond the editor fields above (focused_setting_row,
  // setting_edit, settings_dirty, hotkeys_dirty, settings_layer_breaks).

  // [SECTION] Lists, sheets and the other pages
  std::string pending_snippet_label;  // with pending_save_snippet
  std::string pending_snippet_command;
  ForwardRuleRequest pending_forward_rule;  // with pending_add_forward_rule
  // The tab of a live connection-log row to bring to front; the frame loop
  // turns it into a tab id when it is still one of its tabs.
  const void* pending_focus_log_tab = nullptr;
  // The password prompt's typed answer, a secret: wiped once handed over and
  // whenever the sheet closes; never copied to the clipboard.
  std::string password_prompt_answer;
  TextEditState password_prompt_edit;
  bool password_prompt_accepted = false;  // OK chosen; the answer waits to be handed over
  // The question about an FTPS certificate the system does not trust
  // (ui/dialogs/certificate_sheet.h), for the tab whose connect it stopped.
  // `accepted` once "Trust and connect" was chosen, until the frame loop has
  // pinned it and connected the tab again.
  struct CertificateQuestion {
    bool open = false;
    bool accepted = false;
    std::string subject, fingerprint, reason, endpoint, pin_file;
    std::int32_t host = -1;
    std::string host_id;
    std::uint64_t tab_id = 0;
  };
  CertificateQuestion certificate_question;
  // The in-window path field that asks for a file where no picker can run
  // (ui/dialogs/path_prompt_sheet.h, path_prompt.cpp). `chosen` runs with the
  // path in the frame loop once OK was given; nothing runs after a cancel.
  struct PathPrompt {
    bool open = false;
    std::string title;
    std::string text;
    TextEditState edit;
    std::string listed_dir;  // the folder whose names are in `names`
    std::vector<std::string> names;  // its entries, folders with "/" appended
    std::vector<std::string> matches;  // those the text's last component starts
    std::int32_t scroll = 0;
    bool submitted = false;
    std::string result;
    std::function<void(const std::string&)> chosen;
  };
  PathPrompt path_prompt;

  // [SECTION] Keychain
  KeySaveRequest pending_key_save;  // with pending_save_key
  std::uint64_t key_sheet_revision = 0;  // bumped by every change of the sheet's texts
  // The sheet's multi-line texts as drawn (private key, public key,
  // certificate), kept while the revision and the texts' sizes stay: the sheet
  // is drawn every frame and a paste can be megabytes.
  struct KeySheetSummaries {
    std::uint64_t revision = ~0ull;
    std::size_t sizes[3] = {};
    std::string text[3];
  };
  KeySheetSummaries key_sheet_summaries;

  // [SECTION] Hosts page, host editor and their text fields (host_editor_state.cpp,
  // text_fields.cpp). A row index names a row of state.hosts; rows without a
  // saved host (`SessionItem::saved` false) are never edited or deleted.
  void begin_new_host();
  void begin_edit_host(std::int32_t row);
  void begin_new_ssh_host_from(std::int32_t row);
  void duplicate_host(std::int32_t row);
  void apply_loaded_draft(const HostDraft& draft);
  void set_host_editor_tab(std::int32_t tab);
  void focus_host_field(std::int32_t field);
  // Tab; Shift+Tab (`step` -1) goes the other way round.
  void host_next_field(int step = 1);
  // which 1: the host's key path, 2: the jump host's; anything else is ignored.
  void set_host_key_path(std::int32_t which, const std::string& path);
  void submit_host_editor();
  void close_host_editor();
  // With `credential_request` the editor turns into the sheet that asks for a
  // missing credential (Save & connect); without it the mode stays as it is.
  void set_host_editor_notice(const std::string& text, bool credential_request);
  // Empties every row's latency text (the cards then read "Not checked").
  void clear_host_latency();
  // Replaces row `index` and selects it; an index outside the list changes nothing.
  void replace_host(std::int32_t index, const core::SessionItem& item);
  // After the host list changed: the editor, the host menu and the delete
  // confirmation follow their host by id, or close when it is gone.
  void remap_host_views();
  // The submitted draft, the editor's form reset to its defaults.
  bool take_add_host(HostDraft& draft);
  bool take_save_host(std::int32_t& index, HostDraft& draft);

  // Dialog fields with a caret (field_edit): the name prompt, else the host
  // editor's focused field. Null when none is active.
  std::string* active_text_field();
  void caret_to_end();
  void field_move_caret(int direction, bool extend);
  void field_select_all();
  std::string field_selected_text();
  std::string field_cut();
  // Ports and keep-alive take digits only, at most 5 bytes; other fields drop
  // control characters, at most 255 bytes.
  void host_field_insert(const std::string& text);
  void host_field_backspace();
  // Drops every "/"; at most 255 bytes.
  void name_prompt_insert(const std::string& text);
  void name_prompt_backspace();
  // The prompt's request with its kind, pane, path and name, when the name is
  // not empty; the prompt closes. Every way of confirming it comes here.
  void submit_name_prompt();
  // Append-only: every byte except tab, LF and CR.
  void host_search_insert(const std::string& text);
  void host_search_backspace();
  void host_search_clear();

  // [SECTION] Requests (one take per slot; each empties its slot)
  std::int32_t take_connect_host();
  bool take_connect_reuse_tab();
  std::int32_t take_open_history_host();
  std::uint64_t take_focus_tab();
  bool take_focus_local_terminal();
  std::int32_t take_select_tab();
  std::int32_t take_close_tab();
  std::int32_t take_duplicate_tab();
  bool take_restart_confirmed();
  bool take_local_terminal();
  bool take_quick_reconnect();
  bool take_serial_connect(std::string& port, std::int32_t& baud);
  bool take_refresh_serial_ports();
  bool take_refresh_latency();
  std::int32_t take_load_host_draft();
  std::int32_t take_delete_host();
  bool take_add_ssh_host_for_tab();
  std::int32_t take_open_files_tab();
  std::int32_t take_import_sessions();
  bool take_import_known_hosts();
  std::string take_remove_known_host();
  bool take_generate_ed25519_key();
  bool take_generate_fido2_key();
  bool take_generate_biometric_key();
  bool take_pick_key_file();
  std::int32_t take_delete_key();
  std::int32_t take_import_key_for_host();
  bool take_reveal_password();
  std::string take_run_command();
  bool take_run_snippet_on_host(std::int32_t& host_index, std::string& command);
  std::string take_copy_text();
  std::string take_clipboard_text();
  bool take_start_macro();
  bool take_stop_macro();
  bool take_copy_selection();
  bool take_paste();
  bool take_copy_and_paste();
  bool take_select_all();
  bool take_fill_password();
  bool take_clear_screen();
  bool take_open_find();
  std::string take_left_pane_path();
  std::string take_right_pane_path();
  bool take_pane_source(std::int32_t& side, std::int32_t& source);
  bool take_transfer(TransferRequest& out);
  bool take_folder_size(std::int32_t& side, std::string& path);
  std::int32_t take_conflict_choice();
  bool take_chmod(ChmodRequest& out);
  bool take_transfer_panel_action(TransferPanelAction& out);
  bool take_name_change(NameChangeRequest& out);
  bool take_delete_files(std::vector<app::DeleteFileItem>& items, bool& from_left);
  std::int32_t take_account_action();
  bool take_check_updates();
  // Held back (false, flag kept) while an installed update waits for a restart.
  bool take_download_update();
  std::int32_t take_toggle_forward_rule();
  bool take_preferences_changed();
  // 1 or 2, only while no split is open.
  void request_split(std::int32_t kind, bool split_open);

  // [SECTION] Main view: overlay order, Esc and the page kind
  // The top-most open overlay (ids of ui/screens/overlays.h), 0 for none.
  std::int32_t active_overlay() const;
  // Closes what Esc closes: the top overlay's innermost part, else the first
  // open inline popup of the page shown. False when nothing was open.
  bool close_top_overlay();
  // Any of the twenty overlays open, with the conditions of their ids: the
  // transfer history counts only on the File transfer page, where it is drawn
  // and Esc reaches it (counted elsewhere it would block every page with
  // nothing on screen to close).
  bool any_overlay_open() const;
  // An overlay or an inline popup of the page shown.
  bool any_modal_open() const;
  // An inline popup of the page shown is open. One left open on another page
  // waits there unseen and takes no keys.
  bool shown_inline_popup_open() const;
  // The file panes are on screen: the File transfer page, or the Terminal
  // page with its file pane below.
  bool file_panes_shown() const;
  // Terminal and File transfer, and Remote screen while its screen is live:
  // pages without a sidebar.
  bool is_session_page() const;

  // [SECTION] Setting lookups (a scan of the rows by label every time)
  bool auto_log_sessions() const;
  std::string session_log_dir() const;
  bool terminal_bell() const;
  std::string terminal_typeface() const;
  std::int32_t terminal_font_size() const;
  bool alt_as_meta() const;
  std::int32_t terminal_theme_index() const;
  std::string ui_typeface() const;
  std::int32_t ui_text_size() const;
  bool reverse_wheel() const;
  bool smooth_scroll() const;
  float wheel_speed_gain() const;
  std::string account_email() const;
  std::string account_token() const;
  std::uint32_t selected_theme_background() const;
  // Writes every row labelled "账号邮箱" / "账号令牌"; never creates rows.
  void set_account_rows(const std::string& email, const std::string& token);
  void clear_account_rows() { set_account_rows({}, {}); }

  // [SECTION] Terminal tabs and the terminal pane
  void set_tabs(std::vector<TabItem> rows, std::int32_t active_row);
  // The status bar's facts of the active tab: connected time, latency,
  // protocol, the connection's user name, and the two speed texts.
  void set_status_bar(std::string uptime, std::string latency, std::string kind, std::string user,
                      std::string download, std::string upload);
  // A connection-log row in front (at most 500 kept) for the tab with this id;
  // `cipher` is the negotiated client-to-server cipher cut before its "@".
  void add_connection_log_entry(std::uint64_t tab_id, const std::string& host,
                                const std::string& user, const std::string& protocol,
                                std::int32_t port, const std::string& cipher,
                                std::int64_t started_at);
  // Closes the newest open row of the tab; false when it has none.
  bool close_connection_log_entry(std::uint64_t tab_id, std::int64_t ended_at,
                                  std::uint64_t received, std::uint64_t sent);
  bool auto_reconnect_enabled() const;
  bool keyword_highlight_enabled() const;
  // The wheel's minimum step in lines, 1..20 (3 without its row).
  float wheel_min_step() const;
  // The scroll easing duration, 1..10 (3 without its row).
  float scroll_duration() const;
  // The action bound to a chord label ("⌘C" → "Copy"); empty when none.
  std::string hotkey_action_for(const std::string& label) const;

  // [SECTION] Setters and the status line
  void set_status(const std::string& text) {
    state.status_text = text;
    ++status_serial;
  }
  void set_hosts(std::vector<core::SessionItem> hosts);
  void append_host(const core::SessionItem& item);
  void remove_host_row(std::int32_t index);
  void set_host_latency(std::int32_t index, const std::string& text);
  void set_snippet_items(std::vector<core::ListItem> items);
  void set_left_pane(const std::string& path, std::vector<files::FileEntry> entries);
  void set_right_pane(const std::string& path, std::vector<files::FileEntry> entries);
  void set_right_pane_message(const std::string& message, const std::string& action_label);
  void set_background_result(const std::string& key, std::int64_t value) {
    background_results[key] = value;
    ++folder_size_generation;
  }
  void record_recent_path(std::vector<std::string>& list, const std::string& path);

  // [SECTION] File panes: requests the screens leave
  // Folder sizes are keyed by pane and path: a local and a remote folder with
  // the same path never share a size.
  static std::string folder_size_key(std::int32_t side, const std::string& path);
  // Queues the request and marks the folder as pending (-2).
  void request_folder_size(std::int32_t side, const std::string& path);
  void open_permissions_sheet(bool remote, const std::string& path, const std::string& name,
                              std::uint32_t mode);
  // [SECTION] Lists, sheets and the other pages: openers and their requests
  // Opens the New snippet sheet empty (label focused, no host chosen) and
  // closes the Shell history panel.
  void begin_new_snippet();
  // The same with `command` as the script.
  void begin_new_snippet_with_command(const std::string& command);
  // Opens the New port forward sheet for `kind` with the default texts
  // "8080", "127.0.0.1" and "80", the local port focused, caret at its end.
  void open_forward_dialog(std::int32_t kind);
  // Leaves the add-forward request and closes the sheet when the local port is
  // filled and the kind is dynamic or the remote host is filled; else nothing.
  void submit_forward_dialog();
  // The label (the command when no label was typed) and the command.
  bool take_save_snippet(std::string& label, std::string& command);
  bool take_add_forward_rule(ForwardRuleRequest& out);
  // The row of the host chosen under "Run on" while it still names the same
  // host, else -1 (and the choice is dropped).
  std::int32_t snippet_run_host_row();

  // [SECTION] Password reveal (ui/shell/requests/password_reveal.cpp)
  // Puts a revealed password into the host editor: the revealed flag is
  // cleared first; then, only while the editor is open on a saved host with
  // the "password" method, a non-empty password fills the password field
  // (focused, caret at its end, shown in clear), else a non-empty error goes
  // to the editor's notice and the status line.
  void apply_revealed_password(const std::string& password, const std::string& error);
  // Typing into the password prompt (at most 255 bytes, control characters
  // dropped) and its OK, which is ignored while the answer is empty.
  void password_prompt_insert(const std::string& text);
  void submit_password_prompt();
  // Empties the answer with explicit_bzero and resets its caret.
  void wipe_password_prompt_answer();

  // [SECTION] The in-window path field (path_prompt.cpp)
  // Opens it with `start_dir` + "/" as the text; `chosen` runs later with the
  // path the person gives.
  void open_path_prompt(const std::string& title, const std::string& start_dir,
                        std::function<void(const std::string&)> chosen);
  void path_prompt_insert(const std::string& text);
  void path_prompt_backspace();
  // Tab: the longest start that every match shares (a single folder gets its "/").
  void path_prompt_complete();
  // A match of the list: the text becomes its full path.
  void path_prompt_take_match(std::size_t index);
  // Enter/OK: "~" is the home folder; a folder is entered (the text becomes it
  // with "/"), anything else closes the field with it as the result.
  void submit_path_prompt();
  void close_path_prompt();
  // The given path and its continuation, once; false when none waits.
  bool take_path_prompt_choice(std::string& path, std::function<void(const std::string&)>& chosen);
  void refresh_path_prompt_matches();

  // [SECTION] Settings window: row editor, opening, hotkey capture
  // (settings_editor.cpp). Each editing operation does nothing unless
  // focused_setting_row names a text or slider row; the edited string is the
  // row's value itself, with setting_edit as its caret and selection.
  bool setting_row_editable() const;
  // Slider rows: digits and one point, at most 6 bytes. Text rows whose label
  // names a number (ports, counts, sizes, rates): digits, at most 5 bytes; others
  // at most 512 bytes without control characters, a "/" typed into an untouched
  // row replacing its value. Sets settings_dirty whether or not text went in.
  void setting_insert(const std::string& text);
  void setting_backspace();
  void setting_move_caret(int direction, bool extend);
  void setting_select_all();
  std::string setting_selected_text();
  // The selected text, removed from the row; a cut that removed text marks the
  // settings changed, so it is saved like any other edit.
  std::string setting_cut();
  // Opens the settings window where it was, scrolled to the top, no row focused.
  void open_settings();
  // The same on `section`, with the section's capture ended when it is not the
  // Hotkeys section.
  void open_settings_at(std::int32_t section);
  // Shows `section` (a sidebar click): scroll to the top, no row focused, and a
  // running hotkey capture ends when the Hotkeys section is left.
  void show_settings_section(std::int32_t section);
  // Ends the capture and, for a valid captured row and a non-empty chord, gives
  // the row the chord, taking it from every other row that had it.
  void assign_hotkey(const std::string& keys);

  // [SECTION] Keychain: the key list, the Add key sheet and its requests
  // (key_sheet_state.cpp).
  // Appends a row, selects it and closes the biometric-key sheet.
  void append_key_row(const native::KeyItem& row);
  // Ignored outside the list; else removes the row, selects none and keeps the
  // expanded row on the same key (none when it was this one).
  void remove_key_row(std::int32_t index);
  // Certificate mode needs the certificate, key mode the private or the public
  // key; then the save request is left and the sheet closes. Else nothing.
  void submit_key_sheet();
  // Closes the sheet and wipes its private-key text.
  void close_key_sheet();
  // The label takes bytes of 0x20 and above; the key texts take the text as it is.
  void key_sheet_insert(const std::string& text);
  // The last UTF-8 code point of the focused field.
  void key_sheet_backspace();
  // Key mode 0, 1, 2, 3, 0 (Shift+Tab, `step` -1: 0, 3, 2, 1, 0); certificate
  // mode between 0 and 3.
  void key_sheet_next_field(int step = 1);
  void key_sheet_append_certificate(const std::string& text);
  // summarize_pasted_text of field 1, 2 or 3 (list_sheets.h), recomputed only
  // when the texts changed.
  const std::string& key_sheet_summary(std::int32_t field);
  // The pending save (copies of the texts and the mode); the texts stay.
  bool take_save_key(KeySaveRequest& out);
  // [SECTION] Updates and account (account_model.cpp)
  // The account sheet's append-only fields: bytes from 0x20 up (the e-mail
  // also without blanks), at most 255 bytes each.
  void account_field_insert(const std::string& text);
  void account_field_backspace();
  void account_next_field();
  // Overwrites the typed password before it is emptied.
  void wipe_account_password();
  void set_account_status(const std::string& text, bool busy);
  // Stores a feed's answer; the available flag holds only for a version newer
  // than the running one.
  void set_update_info(bool available, const account::UpdateInfo& info);
  // The stored answer as a record (what a download is verified against).
  account::UpdateInfo stored_update_info() const;
  void set_update_download_status(const std::string& text, bool downloading);
  // Starts a manual check unless one runs, a download runs or a downloaded
  // update waits: state 1, error emptied, the check request raised.
  void request_update_check();
  // The update state after a check (see account_requests.h).
  void finish_update_check(bool ok, const std::string& error);
  // KORVEL_SYNC_SERVER, else the sync-server row; empty: no service.
  std::string resolve_sync_server_url() const;

 private:
  void set_pane(std::int32_t side, const std::string& path, std::vector<files::FileEntry> entries);
};

// What names a saved host across a replaced host list: its protocol, title,
// subtitle, host and port.
std::string host_identity_key(const core::SessionItem& host);
// -1 for a negative index or one beyond the map, else map[index].
std::int32_t remap_host_index(const std::vector<std::int32_t>& map, std::int32_t index);
// Drops every negative index and every index not below `count`, keeping order.
void prune_selection(std::vector<std::int32_t>& rows, std::int32_t count);

}  // namespace korvel::ui
