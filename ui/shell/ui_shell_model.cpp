/*
 * Carries what the user asked for and what the screens show between the interface and the code
 * that acts on it. A request waits in a pending slot until its take method reads and resets it, so
 * it is handed over once. Settings are looked up by row label on every call, and each lookup has
 * its own answer for a missing row. The setters swap in new lists and then repair the indexes that
 * point into them, since selections are kept as row numbers. Changes to settings, history and
 * recent paths raise a dirty flag. Nothing here takes a lock, so two threads must not use one
 * model at once.
 */
#include "ui/shell/ui_shell_model.h"

#include "app/core/ui_language.h"
#include "platform/process.h"
#include "render/terminal_theme.h"
#include "ui/shell/window_util.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace korvel::ui {

UiShellModel::UiShellModel(UiShellState&& moved) : state(std::move(moved)) {
  // The moved-from state is left empty for its owner to destroy.
}

// [SECTION] Requests

namespace {

// Returns the old value and leaves the empty one behind: a slot holding 3 with empty -1 gives 3 on
// the first call and -1 on the next. T is deduced from both arguments, so they must have the same
// type.
template <typename T>
T take_slot(T& slot, T empty) {
  return std::exchange(slot, std::move(empty));
}

std::string take_text(std::string& slot) {
  std::string out = std::move(slot);
  // A moved-from string has an unspecified value, so only the clear guarantees that the next take
  // finds nothing. Empty text doubles as "no request" for these slots.
  slot.clear();
  return out;
}

}  // namespace

// Slots that hold a row use -1 for none, because 0 is a valid row.
std::int32_t UiShellModel::take_connect_host() { return take_slot(pending_connect_host, -1); }
bool UiShellModel::take_connect_reuse_tab() { return take_slot(pending_connect_reuse_tab, false); }
std::int32_t UiShellModel::take_open_history_host() {
  return take_slot(pending_open_history_host, -1);
}
std::uint64_t UiShellModel::take_focus_tab() {
  // The type is spelled out because a plain 0 would deduce int and clash with the 64-bit slot.
  return take_slot<std::uint64_t>(pending_focus_tab, 0);
}
bool UiShellModel::take_focus_local_terminal() {
  return take_slot(pending_focus_local_terminal, false);
}
std::int32_t UiShellModel::take_select_tab() { return take_slot(pending_select_tab, -1); }
std::int32_t UiShellModel::take_close_tab() { return take_slot(pending_close_tab, -1); }
std::int32_t UiShellModel::take_duplicate_tab() { return take_slot(pending_duplicate_tab, -1); }
bool UiShellModel::take_local_terminal() { return take_slot(pending_local_terminal, false); }
bool UiShellModel::take_restart_confirmed() { return take_slot(pending_restart_confirmed, false); }
bool UiShellModel::take_quick_reconnect() { return take_slot(pending_quick_reconnect, false); }

bool UiShellModel::take_serial_connect(std::string& port, std::int32_t& baud) {
  // The flag decides whether there is a request. On false the outputs stay untouched; on true the
  // port and baud are copied, so the model keeps them after the request is gone.
  if (!take_slot(pending_serial_connect, false)) return false;
  port = serial_port_name;
  baud = serial_baud;
  return true;
}

bool UiShellModel::take_refresh_serial_ports() {
  return take_slot(pending_refresh_serial_ports, false);
}
bool UiShellModel::take_refresh_latency() { return take_slot(pending_refresh_latency, false); }
std::int32_t UiShellModel::take_load_host_draft() { return take_slot(pending_load_host_draft, -1); }
std::int32_t UiShellModel::take_delete_host() { return take_slot(pending_delete_host, -1); }
bool UiShellModel::take_add_ssh_host_for_tab() {
  return take_slot(pending_add_ssh_host_for_tab, false);
}
std::int32_t UiShellModel::take_open_files_tab() { return take_slot(pending_open_files_tab, -1); }
std::int32_t UiShellModel::take_import_sessions() { return take_slot(pending_import_sessions, -1); }
bool UiShellModel::take_import_known_hosts() {
  return take_slot(pending_import_known_hosts, false);
}
std::string UiShellModel::take_remove_known_host() { return take_text(pending_remove_known_host); }
bool UiShellModel::take_generate_ed25519_key() {
  return take_slot(pending_generate_ed25519_key, false);
}
bool UiShellModel::take_generate_fido2_key() {
  return take_slot(pending_generate_fido2_key, false);
}
bool UiShellModel::take_generate_biometric_key() {
  return take_slot(pending_generate_biometric_key, false);
}
bool UiShellModel::take_pick_key_file() { return take_slot(pending_pick_key_file, false); }
std::int32_t UiShellModel::take_delete_key() { return take_slot(pending_delete_key, -1); }
std::int32_t UiShellModel::take_import_key_for_host() {
  // The empty value here is 0, not the -1 of the other host slots, so a caller has to test against
  // 0.
  return take_slot(pending_import_key_for_host, 0);
}
bool UiShellModel::take_reveal_password() { return take_slot(pending_reveal_password, false); }
std::string UiShellModel::take_run_command() { return take_text(pending_run_command); }

bool UiShellModel::take_run_snippet_on_host(std::int32_t& host_index, std::string& command) {
  // The flag marks the request, not its contents, so a request with an empty command is still
  // delivered. The struct is reset as a whole afterwards so no old host index stays behind.
  if (!take_slot(pending_snippet_run_set, false)) return false;
  host_index = pending_snippet_run.host_index;
  command = std::move(pending_snippet_run.command);
  pending_snippet_run = SnippetRunRequest{};
  return true;
}

std::string UiShellModel::take_copy_text() { return take_text(pending_copy_text); }
std::string UiShellModel::take_clipboard_text() { return take_text(pending_clipboard_text); }
bool UiShellModel::take_start_macro() { return take_slot(pending_start_macro, false); }
bool UiShellModel::take_stop_macro() { return take_slot(pending_stop_macro, false); }
bool UiShellModel::take_copy_selection() { return take_slot(pending_copy_selection, false); }
bool UiShellModel::take_paste() { return take_slot(pending_paste, false); }
bool UiShellModel::take_copy_and_paste() { return take_slot(pending_copy_and_paste, false); }
bool UiShellModel::take_select_all() { return take_slot(pending_select_all, false); }
bool UiShellModel::take_fill_password() { return take_slot(pending_fill_password, false); }
bool UiShellModel::take_clear_screen() { return take_slot(pending_clear_screen, false); }
bool UiShellModel::take_open_find() { return take_slot(pending_open_find, false); }
std::string UiShellModel::take_left_pane_path() { return take_text(pending_left_pane_path); }
std::string UiShellModel::take_right_pane_path() { return take_text(pending_right_pane_path); }

bool UiShellModel::take_pane_source(std::int32_t& side, std::int32_t& source) {
  // The side doubles as the marker: below 0 means no request. The source is not reset and means
  // something only together with a side.
  if (pending_pane_source_side < 0) return false;
  side = take_slot(pending_pane_source_side, -1);
  source = pending_pane_source;
  return true;
}

bool UiShellModel::take_transfer(TransferRequest& out) {
  // Hands out one transfer per call, oldest first; a caller that wants them all repeats until this
  // returns false.
  if (pending_transfers.empty()) return false;
  out = std::move(pending_transfers.front());
  pending_transfers.pop_front();
  return true;
}

bool UiShellModel::take_folder_size(std::int32_t& side, std::string& path) {
  if (pending_folder_sizes.empty()) return false;
  side = pending_folder_sizes.front().side;
  // The path is moved out before the erase, which destroys the front element and shifts the rest
  // down.
  path = std::move(pending_folder_sizes.front().path);
  pending_folder_sizes.erase(pending_folder_sizes.begin());
  return true;
}

std::int32_t UiShellModel::take_conflict_choice() { return take_slot(pending_conflict_choice, 0); }

bool UiShellModel::take_chmod(ChmodRequest& out) {
  if (!pending_chmod.set) return false;
  // The set flag is part of the request, so swapping in a default one resets the flag and the
  // contents in one step.
  out = std::exchange(pending_chmod, ChmodRequest{});
  return true;
}

bool UiShellModel::take_name_change(NameChangeRequest& out) {
  if (!take_slot(pending_name_change, false)) return false;
  out = std::exchange(name_change, NameChangeRequest{});
  return true;
}

bool UiShellModel::take_delete_files(std::vector<app::DeleteFileItem>& items, bool& from_left) {
  if (!take_slot(pending_delete_files, false)) return false;
  items = std::exchange(delete_request, {});
  // The side is copied and left in place; it belongs to the items just taken and is only valid
  // when this returns true.
  from_left = delete_request_from_left;
  return true;
}

bool UiShellModel::take_transfer_panel_action(TransferPanelAction& out) {
  // Kind 0 stands for no action, so a real action needs a non-zero kind.
  if (pending_transfer_panel_action.kind == 0) return false;
  out = std::exchange(pending_transfer_panel_action, TransferPanelAction{});
  return true;
}

std::int32_t UiShellModel::take_account_action() { return take_slot(pending_account_action, 0); }
bool UiShellModel::take_check_updates() { return take_slot(pending_check_updates, false); }

bool UiShellModel::take_download_update() {
  // Checked before the slot is touched: while an installed version is noted, a pending download
  // request is not handed out and not consumed either.
  if (!state.installed_update_version.empty()) return false;
  return take_slot(pending_download_update, false);
}

std::int32_t UiShellModel::take_toggle_forward_rule() {
  return take_slot(pending_toggle_forward_rule, -1);
}
bool UiShellModel::take_preferences_changed() {
  return take_slot(pending_preferences_changed, false);
}

void UiShellModel::request_split(std::int32_t kind, bool split_open) {
  // Any other kind, or a split that is already open, is ignored without disturbing a split request
  // that is still waiting.
  if ((kind == 1 || kind == 2) && !split_open) pending_split = kind;
}

// [SECTION] Setting lookups

namespace {

// An exact, case-sensitive match on the start of the label, so "Terminal font" also finds a label
// such as "Terminal font size".
bool begins_with(const std::string& label, const char* keyword) {
  const std::string_view k(keyword);
  return label.size() >= k.size() && label.compare(0, k.size(), k) == 0;
}

// Returns the first row, in list order, that meets any of the tests; the order of the keywords
// gives no priority. A null test is skipped. The pointer leads into the vector, so it must not be
// kept across a change to the settings.
const core::SettingRow* find_row(const std::vector<core::SettingRow>& rows, const char* equals,
                                 const char* prefix_a, const char* prefix_b) {
  for (const core::SettingRow& row : rows) {
    if (equals && row.label == equals) return &row;
    if (prefix_a && begins_with(row.label, prefix_a)) return &row;
    if (prefix_b && begins_with(row.label, prefix_b)) return &row;
  }
  return nullptr;
}

}  // namespace

bool UiShellModel::auto_log_sessions() const {
  const auto* row = find_row(state.settings, nullptr, "自动记录会话日志", "Auto-log sessions");
  // A missing row reads as off.
  return row && row->toggle;
}

std::string UiShellModel::session_log_dir() const {
  const auto* row = find_row(state.settings, nullptr, "会话日志目录", "Session log dir");
  return row ? row->value : std::string();
}

bool UiShellModel::terminal_bell() const {
  const auto* row = find_row(state.settings, nullptr, "终端铃声", "Terminal bell");
  return row && row->toggle;
}

std::string UiShellModel::terminal_typeface() const {
  const auto* row = find_row(state.settings, "终端字型", nullptr, nullptr);
  return row ? row->value : std::string();
}

std::int32_t UiShellModel::terminal_font_size() const {
  const auto* row = find_row(state.settings, nullptr, "终端字体", "Terminal font");
  if (!row) return 14;
  // Text that parses to 5 gives 8 and 120 gives 40; the 14 above applies only when the row is
  // missing.
  return std::clamp(parse_int_saturating(row->value.c_str()), 8, 40);
}

bool UiShellModel::alt_as_meta() const {
  const auto* row =
      find_row(state.settings, nullptr, "将 Option 键映射为 Meta 键", "将 Alt 键映射为 Meta 键");
  return row && row->toggle;
}

std::int32_t UiShellModel::terminal_theme_index() const {
  const auto* row = find_row(state.settings, "终端主题", nullptr, nullptr);
  if (!row) return 0;
  const std::int32_t v = parse_int_saturating(row->value.c_str());
  const auto count = static_cast<std::int64_t>(render::terminal_themes().size());
  // An index outside the list falls back to theme 0 instead of the nearest one: with 10 themes,
  // both -1 and 10 give 0. The result can therefore index the list directly as long as it holds at
  // least one theme.
  return (v < 0 || v >= count) ? 0 : v;
}

std::string UiShellModel::ui_typeface() const {
  const auto* row = find_row(state.settings, "界面字型", nullptr, nullptr);
  return row ? row->value : std::string();
}

std::int32_t UiShellModel::ui_text_size() const {
  const auto* row = find_row(state.settings, "界面字号", "UI text size", nullptr);
  if (!row) return 14;
  const std::int32_t v = parse_int_saturating(row->value.c_str());
  // The result lies between 11 and 20: 8 gives 11, 16 stays 16 and 30 gives 20.
  if (v <= 10) return 11;
  return v > 20 ? 20 : v;
}

bool UiShellModel::reverse_wheel() const {
  const auto* row = find_row(state.settings, nullptr, "反转滚动", nullptr);
  return row && row->toggle;
}

bool UiShellModel::smooth_scroll() const {
  const auto* row = find_row(state.settings, nullptr, "平滑滚动", nullptr);
  // A missing row reads as on here, unlike reverse_wheel, where it reads as off.
  return row ? row->toggle : true;
}

float UiShellModel::wheel_speed_gain() const {
  const auto* row = find_row(state.settings, nullptr, "速度增益", nullptr);
  if (!row) return 2.0f;
  double v = 0.0;
  if (!parse_finite_float(row->value.c_str(), v)) v = 0.0;  // atof's reading of no number
  // Text that is no number was set to 0 above and ends up at 1.0, while a missing row gives 2.0.
  return static_cast<float>(std::clamp(v, 1.0, 5.0));
}

std::string UiShellModel::account_email() const {
  const auto* row = find_row(state.settings, "账号邮箱", nullptr, nullptr);
  return row ? row->value : std::string();
}

std::string UiShellModel::account_token() const {
  const auto* row = find_row(state.settings, "账号令牌", nullptr, nullptr);
  return row ? row->value : std::string();
}

std::uint32_t UiShellModel::selected_theme_background() const {
  // Needs no range check of its own because terminal_theme_index has already replaced an index
  // outside the list.
  return render::terminal_themes()[static_cast<std::size_t>(terminal_theme_index())].background;
}

// Visits every row, so both values are written in one pass wherever the rows stand. A row that is
// missing is not added, and settings_dirty is raised only when a row was found, even if its value
// stays the same.
void UiShellModel::set_account_rows(const std::string& email, const std::string& token) {
  for (core::SettingRow& row : state.settings) {
    if (row.label == "账号邮箱") {
      row.value = email;
      settings_dirty = true;
    } else if (row.label == "账号令牌") {
      row.value = token;
      settings_dirty = true;
    }
  }
}

// [SECTION] Terminal tabs and the terminal pane

void UiShellModel::set_tabs(std::vector<TabItem> rows, std::int32_t active_row) {
  state.tabs = std::move(rows);
  // Stored without a range check, so the caller must pass a row that fits the new list.
  state.active_tab = active_row;
}

void UiShellModel::set_status_bar(std::string uptime, std::string latency, std::string kind,
                                  std::string user, std::string download, std::string upload) {
  SessionStatusInfo& info = state.status_info;
  info.duration = std::move(uptime);
  info.latency = std::move(latency);
  info.protocol = std::move(kind);
  info.user = std::move(user);
  info.download_rate = std::move(download);
  info.upload_rate = std::move(upload);
}

void UiShellModel::add_connection_log_entry(std::uint64_t tab_id, const std::string& host,
                                            const std::string& user, const std::string& protocol,
                                            std::int32_t port, const std::string& cipher,
                                            std::int64_t started_at) {
  core::ConnectionLogEntry row;
  row.started_at = started_at;
  row.host = host;
  row.user = user;
  row.protocol = protocol;
  row.port = port;
  // The cipher is kept in the name field, so that is where a reader of the log finds it.
  row.name = cipher;
  row.owner = platform::process_owner_tag();  // another window leaves the row live
  row.tab_id = tab_id;
  auto& log = state.connection_log;
  // Newest first. The trim below relies on this order, and so does close_connection_log_entry,
  // which meets the latest row of a tab before older ones.
  log.insert(log.begin(), std::move(row));
  // Cuts from the tail, so the oldest row goes: adding to a full log makes 501 rows, and the last
  // is dropped.
  if (log.size() > 500) log.resize(500);
  history_dirty = true;
}

bool UiShellModel::close_connection_log_entry(std::uint64_t tab_id, std::int64_t ended_at,
                                              std::uint64_t received, std::uint64_t sent) {
  // Id 0 means no tab; without this check it could close an open row that carries no tab id.
  if (tab_id == 0) return false;
  for (core::ConnectionLogEntry& row : state.connection_log) {
    // Rows already closed are passed over, so a second close for the same tab changes nothing and
    // returns false unless another row of that tab is still open.
    if (row.tab_id != tab_id || row.status == core::ConnectionStatus::Closed) continue;
    row.ended_at = ended_at;
    row.bytes_received = static_cast<std::int64_t>(received);
    row.bytes_sent = static_cast<std::int64_t>(sent);
    row.status = core::ConnectionStatus::Closed;
    history_dirty = true;
    return true;
  }
  return false;
}

bool UiShellModel::auto_reconnect_enabled() const {
  const auto* row = find_row(state.settings, nullptr, "自动重新连接", "Auto reconnect");
  return row ? row->toggle : true;
}

bool UiShellModel::keyword_highlight_enabled() const {
  const auto* row = find_row(state.settings, nullptr, "关键词高亮", "Keyword high");
  return row ? row->toggle : true;
}

namespace {

// The fallback is only for a missing row and is returned unclamped. With a range of 1 to 20, "35"
// gives 20 and text without a number is read as 0 and gives 1.
float setting_number(const core::SettingRow* row, float fallback, float lo, float hi) {
  if (!row) return fallback;
  double v = 0.0;
  if (!parse_finite_float(row->value.c_str(), v)) v = 0.0;
  return static_cast<float>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

}  // namespace

float UiShellModel::wheel_min_step() const {
  const core::SettingRow* row = nullptr;
  // One full search per label, so an earlier label wins wherever its row stands. A single find_row
  // call with several labels would take whichever row comes first in the settings.
  for (const char* label : {"最短步长", "鼠标滚轮", "Mouse wheel"}) {
    if ((row = find_row(state.settings, nullptr, label, nullptr))) break;
  }
  return setting_number(row, 3.0f, 1.0f, 20.0f);
}

float UiShellModel::scroll_duration() const {
  return setting_number(find_row(state.settings, nullptr, "持续时间", nullptr), 3.0f, 1.0f, 10.0f);
}

std::string UiShellModel::hotkey_action_for(const std::string& label) const {
  // Keeps an empty label from matching a binding that has no keys assigned.
  if (label.empty()) return {};
  for (const auto& binding : state.hotkeys)
    if (binding.keys == label) return binding.id;
  return {};
}

// [SECTION] Setters

void UiShellModel::set_hosts(std::vector<core::SessionItem> hosts) {
  state.hosts = std::move(hosts);
  const auto count = static_cast<std::int32_t>(state.hosts.size());
  // A selection that still fits is kept by position, and -1 stays -1. One past the end moves to
  // the first host, or to -1 when the list is empty.
  if (state.selected_host >= count) state.selected_host = count > 0 ? 0 : -1;
}

void UiShellModel::append_host(const core::SessionItem& item) {
  state.hosts.push_back(item);
  state.selected_host = static_cast<std::int32_t>(state.hosts.size()) - 1;
}

void UiShellModel::remove_host_row(std::int32_t index) {
  if (index < 0 || index >= static_cast<std::int32_t>(state.hosts.size())) return;
  state.hosts.erase(state.hosts.begin() + index);
  const auto count = static_cast<std::int32_t>(state.hosts.size());
  // With three hosts and the last one selected, removing it leaves two, and the selection moves
  // from 2 to 1.
  if (state.selected_host >= count) state.selected_host = count - 1;
  if (state.selected_host < 0) state.selected_host = 0;
}

void UiShellModel::set_host_latency(std::int32_t index, const std::string& text) {
  // An index outside the list is ignored, so a measurement that arrives after its row has gone
  // does no harm.
  if (index >= 0 && index < static_cast<std::int32_t>(state.hosts.size()))
    state.hosts[static_cast<std::size_t>(index)].latency = text;
}

void UiShellModel::set_snippet_items(std::vector<core::ListItem> items) {
  state.snippets = std::move(items);
  if (state.selected_snippet >= static_cast<std::int32_t>(state.snippets.size()))
    state.selected_snippet = -1;
}

namespace {

// One pane's fields of the state, by reference.
struct PaneFields {
  // These are references, so a write through them changes the state itself, and they must not
  // outlive it.
  std::string& path;
  std::vector<files::FileEntry>& entries;
  std::int32_t& selected;
  float& scroll;
  float& scroll_target;
  std::vector<std::int32_t>& selection;
  std::vector<std::string>& recent_paths;
};

}  // namespace

void UiShellModel::set_left_pane(const std::string& path, std::vector<files::FileEntry> entries) {
  set_pane(0, path, std::move(entries));
}

void UiShellModel::set_right_pane(const std::string& path, std::vector<files::FileEntry> entries) {
  // Looks at the entries before they are moved away. An empty listing leaves the message in place,
  // so text set by set_right_pane_message can still explain an empty pane.
  if (!entries.empty()) {
    state.remote_pane_message.clear();
    state.remote_pane_action.clear();
  }
  set_pane(1, path, std::move(entries));
}

void UiShellModel::set_right_pane_message(const std::string& message,
                                          const std::string& action_label) {
  state.remote_pane_message = message;
  state.remote_pane_action = action_label;
}

// Side 0 is the left, local pane and any other value the right, remote one. Relisting the same
// folder carries marks, current row and scroll over; another folder starts from the top with
// nothing marked.
void UiShellModel::set_pane(std::int32_t side, const std::string& path,
                            std::vector<files::FileEntry> entries) {
  // The initializers are matched to the members of PaneFields by position, so both lists must keep
  // that order. Swapping two of the same type, such as scroll and scroll_target, would still
  // compile.
  PaneFields pane = side == 0 ? PaneFields{state.local_path,           state.local_entries,
                                           state.selected_local_entry, state.local_scroll,
                                           state.local_scroll_target,  state.local_selection,
                                           state.local_recent_paths}
                              : PaneFields{state.remote_path,           state.remote_entries,
                                           state.selected_remote_entry, state.remote_scroll,
                                           state.remote_scroll_target,  state.remote_selection,
                                           state.remote_recent_paths};
  if (pane_find_active && state.pane_find_side == side) pane_find_text.clear();
  // Goes up on every listing, also of the same folder, because any row number taken earlier may
  // now mean another file.
  ++pane_generation[side == 0 ? 0 : 1];
  // Must be worked out before the path and entries are overwritten below. A pane that was empty
  // counts as a new folder, since it has no rows to carry over.
  const bool same = path == pane.path && !pane.entries.empty();
  // Marks and the current entry follow their names through a relist of the same
  // folder, so a row inserted before them never moves an action onto another file.
  // So does a row being dragged out of the left pane: the drop takes the file
  // that was picked up.
  std::vector<std::string> marked_names;
  std::string current_name, dragged_name;
  const bool drag_here = side == 0 && drag_row >= 0;
  if (same) {
    const auto old_count = static_cast<std::int32_t>(pane.entries.size());
    // Names are copied now because the old entries are gone after the move below. Row numbers
    // outside the old list are skipped.
    for (std::int32_t i : pane.selection)
      if (i >= 0 && i < old_count) marked_names.push_back(pane.entries[i].name);
    if (pane.selected >= 0 && pane.selected < old_count)
      current_name = pane.entries[pane.selected].name;
    if (drag_here && drag_row < old_count) dragged_name = pane.entries[drag_row].name;
  }
  pane.path = path;
  pane.entries = std::move(entries);
  const auto count = static_cast<std::int32_t>(pane.entries.size());
  if (same) {
    // Looked up by a map: a search through the rows for each mark took a
    // folder of thousands of marked files seconds on every relist.
    std::unordered_map<std::string_view, std::int32_t> at_name;
    // The map's keys are views of the names in pane.entries, so the entries must not change while
    // it is in use. It is built only when there is a name to look up.
    if (!marked_names.empty() || !dragged_name.empty() || !current_name.empty()) {
      at_name.reserve(pane.entries.size());
      // emplace keeps the first row if a name occurs twice.
      for (std::int32_t i = 0; i < count; ++i) at_name.emplace(pane.entries[i].name, i);
    }
    auto index_of = [&](const std::string& name) {
      const auto it = at_name.find(name);
      return it == at_name.end() ? -1 : it->second;
    };
    pane.selection.clear();
    // If b was marked at row 1 of a, b, c and the new list is a, aa, b, c, its mark moves to row
    // 2. A name that is no longer listed loses its mark.
    for (const std::string& name : marked_names) {
      const std::int32_t at = index_of(name);
      if (at >= 0) pane.selection.push_back(at);
    }
    // When the dragged file has gone from the folder, -1 ends the drag instead of leaving it on
    // whichever file took the row.
    if (drag_here) drag_row = dragged_name.empty() ? -1 : index_of(dragged_name);
    const std::int32_t current = current_name.empty() ? -1 : index_of(current_name);
    if (current >= 0) pane.selected = current;
    // If the current file is gone, its row number stays and its neighbour becomes current: after
    // deleting row 4 of five files, count is 4 and the selection becomes 3. An empty folder gives
    // -1.
    pane.selected = std::min(pane.selected, count - 1);
    const std::int32_t at = pane.scroll > 0.0f ? static_cast<std::int32_t>(pane.scroll) : 0;
    // Scroll is measured in rows. A position past the end of a shorter list goes to the last row,
    // and the target is set with it so the two agree.
    if (at >= count) {
      pane.scroll = pane.scroll_target = count > 0 ? static_cast<float>(count - 1) : 0.0f;
    }
    prune_selection(pane.selection, count);
  } else {
    if (drag_here) drag_row = -1;
    pane.selected = 0;
    pane.scroll = pane.scroll_target = 0.0f;
    pane.selection.clear();
    record_recent_path(pane.recent_paths, path);
  }
}

// Keeps the list free of repeats with the latest path in front. An empty path, or one already in
// front, changes nothing and leaves the dirty flag alone.
void UiShellModel::record_recent_path(std::vector<std::string>& list, const std::string& path) {
  if (path.empty()) return;
  const auto it = std::find(list.begin(), list.end(), path);
  if (it != list.end()) {
    if (it == list.begin()) return;
    // Moves the found path to the front and shifts those before it down by one: visiting c in a,
    // b, c gives c, a, b.
    std::rotate(list.begin(), it, it + 1);
  } else {
    list.insert(list.begin(), path);
    // At most 20 paths are kept; the one at the end, unused for longest, is dropped.
    if (list.size() >= 21) list.resize(20);
  }
  recent_paths_dirty = true;
}

std::string UiShellModel::folder_size_key(std::int32_t side, const std::string& path) {
  // The prefix keeps the same path on the two sides apart, as in "L|/tmp" and "R|/tmp".
  return (side == 0 ? "L|" : "R|") + path;
}

void UiShellModel::request_folder_size(std::int32_t side, const std::string& path) {
  pending_folder_sizes.push_back({side, path});
  // Stored at once under the key, so the folder has an entry before take_folder_size hands the
  // request out. Code that stores the real size has to build its key with folder_size_key as well.
  set_background_result(folder_size_key(side, path), -2);
}

void UiShellModel::open_permissions_sheet(bool remote, const std::string& path,
                                          const std::string& name, std::uint32_t mode) {
  state.permissions_open = true;
  state.permissions_side = remote ? 1 : 0;
  state.permissions_path = path;
  state.permissions_name = name;
  // Keeps the nine permission bits plus setuid, setgid and sticky and drops the file type: 0100644
  // becomes 0644.
  state.permissions_mode = mode & 07777u;
}

// [SECTION] Lists, sheets and the other pages

void UiShellModel::begin_new_snippet() { begin_new_snippet_with_command(std::string()); }

void UiShellModel::begin_new_snippet_with_command(const std::string& command) {
  state.snippet_sheet_open = true;
  state.shell_history_open = false;
  state.snippet_label.clear();
  state.snippet_script = command;
  state.snippet_focus = 0;
  // The row and its key are reset together, since snippet_run_host_row trusts a row only when its
  // key matches.
  state.snippet_run_host = -1;
  state.snippet_run_host_key.clear();
}

void UiShellModel::open_forward_dialog(std::int32_t kind) {
  state.forward_draft_kind = kind;
  state.forward_dialog_open = true;
  state.forward_focus = 0;
  state.forward_draft_local_port = "8080";
  state.forward_draft_remote_host = "127.0.0.1";
  state.forward_draft_remote_port = "80";
  state.forward_notice.clear();
  field_edit = TextEditState{};
  // Puts the caret behind the prefilled "8080", at 4. The edit state is replaced first so nothing
  // from a previously edited field carries over.
  field_edit.caret = static_cast<std::int32_t>(state.forward_draft_local_port.size());
}

// Checks the draft and, if it holds, turns it into a request and closes the sheet. An empty
// required field returns silently, a bad port leaves a notice, and both keep the sheet open. Kind
// 2 needs no remote host or port.
void UiShellModel::submit_forward_dialog() {
  const UiShellState& s = state;
  if (s.forward_draft_local_port.empty()) return;
  if (s.forward_draft_kind != 2 && s.forward_draft_remote_host.empty()) return;
  // A port the rule could never use is refused here, in the sheet: the start
  // would only fail later on the list, where its reason is not shown.
  const auto port_ok = [](const std::string& t) {
    const int port = std::atoi(t.c_str());
    // Refuses "0", text without leading digits, which atoi reads as 0, and "70000", which has five
    // characters but is above the limit.
    return t.size() <= 5 && port >= 1 && port <= 65535;
  };
  if (!port_ok(s.forward_draft_local_port) ||
      (s.forward_draft_kind != 2 && !port_ok(s.forward_draft_remote_port))) {
    state.forward_notice = core::ui_language_is_chinese() ? "端口须为 1 到 65535 之间的数字"
                                                          : "Ports must be numbers from 1 to 65535";
    return;
  }
  state.forward_notice.clear();
  pending_forward_rule.kind = s.forward_draft_kind;
  pending_forward_rule.local_port = std::atoi(s.forward_draft_local_port.c_str());
  pending_forward_rule.remote_host = s.forward_draft_remote_host;
  // For kind 2 the remote host and port are copied without having been checked, so whoever takes
  // the rule must not depend on them.
  pending_forward_rule.remote_port = std::atoi(s.forward_draft_remote_port.c_str());
  pending_add_forward_rule = true;
  state.forward_dialog_open = false;
}

bool UiShellModel::take_save_snippet(std::string& label, std::string& command) {
  if (!take_slot(pending_save_snippet, false)) return false;
  command = take_text(pending_snippet_command);
  label = take_text(pending_snippet_label);
  // A snippet saved without a label is named by its command, which is why the command has to be
  // taken before this.
  if (label.empty()) label = command;
  return true;
}

bool UiShellModel::take_add_forward_rule(ForwardRuleRequest& out) {
  if (!take_slot(pending_add_forward_rule, false)) return false;
  out = std::exchange(pending_forward_rule, ForwardRuleRequest{});
  return true;
}

// Returns the row of the chosen host, or -1 when there is none, and corrects the stored choice on
// the way, so it is not a plain getter. If C was chosen at row 2 of A, B, C and A is removed, the
// key finds it again at row 1.
std::int32_t UiShellModel::snippet_run_host_row() {
  const std::int32_t row = state.snippet_run_host;
  const bool same =
      row >= 0 && static_cast<std::size_t>(row) < state.hosts.size() &&
      host_identity_key(state.hosts[static_cast<std::size_t>(row)]) == state.snippet_run_host_key;
  if (same) return row;
  // The list was replaced: find the host again, or drop the choice so a script
  // never runs on whatever host now sits in that row.
  state.snippet_run_host = -1;
  // Without a key the loop does not run. Of several hosts with the same key, the first is taken.
  for (std::size_t i = 0; i < state.hosts.size() && !state.snippet_run_host_key.empty(); ++i) {
    if (host_identity_key(state.hosts[i]) == state.snippet_run_host_key) {
      state.snippet_run_host = static_cast<std::int32_t>(i);
      return state.snippet_run_host;
    }
  }
  // Forgetting the key makes the drop final: the choice does not come back if a later list
  // contains that host again.
  state.snippet_run_host_key.clear();
  return -1;
}

// The line breaks keep neighbouring fields apart, so "ab" with "c" differs from "a" with "bc".
// Latency is left out, so a new measurement does not change the key, but editing the title,
// subtitle, address, port or protocol does.
std::string host_identity_key(const core::SessionItem& host) {
  std::string key = host.protocol;
  key += '\n';
  key += host.title;
  key += '\n';
  key += host.subtitle;
  key += '\n';
  key += host.host;
  key += '\n';
  key += std::to_string(host.port);
  return key;
}

// The map is indexed by the old row and holds the new one. A row outside it, including -1 for no
// host, gives -1.
std::int32_t remap_host_index(const std::vector<std::int32_t>& map, std::int32_t index) {
  if (index < 0 || index >= static_cast<std::int32_t>(map.size())) return -1;
  return map[static_cast<std::size_t>(index)];
}

// Removes row numbers outside 0 to count - 1 and keeps the order of the others; with count 3, the
// rows 2, 5, 0 become 2, 0.
void prune_selection(std::vector<std::int32_t>& rows, std::int32_t count) {
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [count](std::int32_t r) { return r < 0 || r >= count; }),
             rows.end());
}

}  // namespace korvel::ui
