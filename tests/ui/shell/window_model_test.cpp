// The UI model: every kind of request slot and its take, the setting lookups
// with their defaults and clamps, and the list setters.

#include <gtest/gtest.h>

#include "render/terminal_theme.h"
#include "ui/shell/ui_shell_model.h"

#include <string>
#include <vector>

namespace {

using namespace korvel::ui;
using korvel::core::SettingRow;

// Builds one settings row and leaves the other fields of SettingRow at their defaults. Rows are
// found by label text, so the exact wording of a label decides which lookup it feeds.
SettingRow row(const std::string& label, const std::string& value, bool toggle = false) {
  SettingRow r;
  r.label = label;
  r.value = value;
  r.toggle = toggle;
  return r;
}

// With no argument the model has no settings rows, so each setting lookup has to fall back to its
// built-in default.
UiShellModel make_model(std::vector<SettingRow> settings = {}) {
  UiShellState s;
  s.settings = std::move(settings);
  return UiShellModel(std::move(s));
}

// The tables pair each slot's data member with its take method through pointers to members, so one
// loop checks the same contract for all of them: a take returns the value and empties the slot. A
// new slot of one of these three types needs only a table line.
TEST(UiShellModelRequests, IndexFlagCodeAndTextSlotsEmptyOnTake) {
  UiShellModel m = make_model();
  struct IndexSlot {
    std::int32_t UiShellModel::*slot;
    std::int32_t (UiShellModel::*take)();
    std::int32_t empty;
  };
  // Slots that are empty at -1 can carry 0 as a real request. The last three are empty at 0, so a
  // 0 stored there cannot be told from no request.
  const IndexSlot index_slots[] = {
      {&UiShellModel::pending_connect_host, &UiShellModel::take_connect_host, -1},
      {&UiShellModel::pending_open_history_host, &UiShellModel::take_open_history_host, -1},
      {&UiShellModel::pending_select_tab, &UiShellModel::take_select_tab, -1},
      {&UiShellModel::pending_close_tab, &UiShellModel::take_close_tab, -1},
      {&UiShellModel::pending_duplicate_tab, &UiShellModel::take_duplicate_tab, -1},
      {&UiShellModel::pending_load_host_draft, &UiShellModel::take_load_host_draft, -1},
      {&UiShellModel::pending_delete_host, &UiShellModel::take_delete_host, -1},
      {&UiShellModel::pending_open_files_tab, &UiShellModel::take_open_files_tab, -1},
      {&UiShellModel::pending_import_sessions, &UiShellModel::take_import_sessions, -1},
      {&UiShellModel::pending_delete_key, &UiShellModel::take_delete_key, -1},
      {&UiShellModel::pending_toggle_forward_rule, &UiShellModel::take_toggle_forward_rule, -1},
      {&UiShellModel::pending_import_key_for_host, &UiShellModel::take_import_key_for_host, 0},
      {&UiShellModel::pending_conflict_choice, &UiShellModel::take_conflict_choice, 0},
      {&UiShellModel::pending_account_action, &UiShellModel::take_account_action, 0},
  };
  // One model serves the whole loop, so the first check also shows that taking the earlier slots
  // left this one alone. The value 3 differs from both empty values: the first take proves the
  // value comes through, the second that the slot was reset.
  for (const IndexSlot& s : index_slots) {
    EXPECT_EQ(m.*s.slot, s.empty);
    m.*s.slot = 3;
    EXPECT_EQ((m.*s.take)(), 3);
    EXPECT_EQ((m.*s.take)(), s.empty);
  }

  struct FlagSlot {
    bool UiShellModel::*slot;
    bool (UiShellModel::*take)();
  };
  const FlagSlot flag_slots[] = {
      {&UiShellModel::pending_connect_reuse_tab, &UiShellModel::take_connect_reuse_tab},
      {&UiShellModel::pending_focus_local_terminal, &UiShellModel::take_focus_local_terminal},
      {&UiShellModel::pending_local_terminal, &UiShellModel::take_local_terminal},
      {&UiShellModel::pending_quick_reconnect, &UiShellModel::take_quick_reconnect},
      {&UiShellModel::pending_refresh_serial_ports, &UiShellModel::take_refresh_serial_ports},
      {&UiShellModel::pending_refresh_latency, &UiShellModel::take_refresh_latency},
      {&UiShellModel::pending_add_ssh_host_for_tab, &UiShellModel::take_add_ssh_host_for_tab},
      {&UiShellModel::pending_import_known_hosts, &UiShellModel::take_import_known_hosts},
      {&UiShellModel::pending_generate_ed25519_key, &UiShellModel::take_generate_ed25519_key},
      {&UiShellModel::pending_generate_fido2_key, &UiShellModel::take_generate_fido2_key},
      {&UiShellModel::pending_generate_biometric_key, &UiShellModel::take_generate_biometric_key},
      {&UiShellModel::pending_pick_key_file, &UiShellModel::take_pick_key_file},
      {&UiShellModel::pending_reveal_password, &UiShellModel::take_reveal_password},
      {&UiShellModel::pending_start_macro, &UiShellModel::take_start_macro},
      {&UiShellModel::pending_stop_macro, &UiShellModel::take_stop_macro},
      {&UiShellModel::pending_copy_selection, &UiShellModel::take_copy_selection},
      {&UiShellModel::pending_paste, &UiShellModel::take_paste},
      {&UiShellModel::pending_copy_and_paste, &UiShellModel::take_copy_and_paste},
      {&UiShellModel::pending_select_all, &UiShellModel::take_select_all},
      {&UiShellModel::pending_fill_password, &UiShellModel::take_fill_password},
      {&UiShellModel::pending_clear_screen, &UiShellModel::take_clear_screen},
      {&UiShellModel::pending_open_find, &UiShellModel::take_open_find},
      {&UiShellModel::pending_check_updates, &UiShellModel::take_check_updates},
      {&UiShellModel::pending_preferences_changed, &UiShellModel::take_preferences_changed},
  };
  // The second take must return false, otherwise one click or key press would be acted on again at
  // the next poll.
  for (const FlagSlot& s : flag_slots) {
    m.*s.slot = true;
    EXPECT_TRUE((m.*s.take)());
    EXPECT_FALSE((m.*s.take)());
  }

  struct TextSlot {
    std::string UiShellModel::*slot;
    std::string (UiShellModel::*take)();
  };
  const TextSlot text_slots[] = {
      {&UiShellModel::pending_remove_known_host, &UiShellModel::take_remove_known_host},
      {&UiShellModel::pending_run_command, &UiShellModel::take_run_command},
      {&UiShellModel::pending_copy_text, &UiShellModel::take_copy_text},
      {&UiShellModel::pending_clipboard_text, &UiShellModel::take_clipboard_text},
      {&UiShellModel::pending_left_pane_path, &UiShellModel::take_left_pane_path},
      {&UiShellModel::pending_right_pane_path, &UiShellModel::take_right_pane_path},
  };
  for (const TextSlot& s : text_slots) {
    m.*s.slot = "text";
    EXPECT_EQ((m.*s.take)(), "text");
    EXPECT_EQ((m.*s.take)(), "");
  }

  // This slot is compared with unsigned values and is empty at 0, so it stands outside the table
  // of signed index slots.
  m.pending_focus_tab = 42;
  EXPECT_EQ(m.take_focus_tab(), 42u);
  EXPECT_EQ(m.take_focus_tab(), 0u);
}

// These takes return whether a request was there and hand its data over through reference
// arguments. Each block uses different fields of the same model, while side is reused from block
// to block and holds whatever the last successful take wrote.
TEST(UiShellModelRequests, RecordsAndQueues) {
  UiShellModel m = make_model();
  TransferRequest t;
  EXPECT_FALSE(m.take_transfer(t));
  // The queue is first in, first out: "a" comes out before "c". The two entries have opposite
  // flags, so is_directory being true after the second take shows that the whole record was
  // replaced, not just its source.
  m.pending_transfers.push_back({"a", "b", true, false});
  m.pending_transfers.push_back({"c", "d", false, true});
  ASSERT_TRUE(m.take_transfer(t));
  EXPECT_EQ(t.source, "a");
  ASSERT_TRUE(m.take_transfer(t));
  EXPECT_EQ(t.source, "c");
  EXPECT_TRUE(t.is_directory);
  // A marker value is planted so that a failed take on the drained queue can be seen to leave the
  // caller's record untouched.
  t.source = "kept";
  EXPECT_FALSE(m.take_transfer(t));
  EXPECT_EQ(t.source, "kept");

  std::int32_t side = 9;
  std::string path = "kept";
  EXPECT_FALSE(m.take_folder_size(side, path));
  EXPECT_EQ(side, 9);
  m.pending_folder_sizes.push_back({1, "/x"});
  ASSERT_TRUE(m.take_folder_size(side, path));
  EXPECT_EQ(side, 1);
  EXPECT_EQ(path, "/x");

  std::string port;
  std::int32_t baud = 0;
  EXPECT_FALSE(m.take_serial_connect(port, baud));
  // The flag alone marks the request. The port name is copied out and stays in the model after the
  // take, and the test sets no baud rate, so 115200 is the model's own default.
  m.pending_serial_connect = true;
  m.serial_port_name = "/dev/ttyS0";
  ASSERT_TRUE(m.take_serial_connect(port, baud));
  EXPECT_EQ(port, "/dev/ttyS0");
  EXPECT_EQ(baud, 115200);
  EXPECT_EQ(m.serial_port_name, "/dev/ttyS0");

  std::int32_t source = 0;
  // The side decides whether a request is pending: a source of 4 on its own yields nothing. After
  // the take only the side goes back to -1 and the source still reads 4, so the source must not be
  // used to detect a request.
  m.pending_pane_source = 4;
  EXPECT_FALSE(m.take_pane_source(side, source));
  m.pending_pane_source_side = 0;
  ASSERT_TRUE(m.take_pane_source(side, source));
  EXPECT_EQ(side, 0);
  EXPECT_EQ(source, 4);
  EXPECT_EQ(m.pending_pane_source, 4);
  EXPECT_EQ(m.pending_pane_source_side, -1);

  ChmodRequest chmod;
  // The mode is octal, as in chmod. The request was for side 0, so reading side 1 after the takes
  // shows that the record itself was reset; a side of 1 therefore does not mean that a request is
  // waiting.
  m.pending_chmod = {0, "/f", 0644, true};
  ASSERT_TRUE(m.take_chmod(chmod));
  EXPECT_EQ(chmod.mode, 0644);
  EXPECT_FALSE(m.take_chmod(chmod));
  EXPECT_EQ(m.pending_chmod.side, 1);

  TransferPanelAction action;
  EXPECT_FALSE(m.take_transfer_panel_action(action));
  // Kind 3 for job 77 goes in, and the take puts kind back to 0, the value that stands for no
  // action.
  m.pending_transfer_panel_action = {3, 77};
  ASSERT_TRUE(m.take_transfer_panel_action(action));
  EXPECT_EQ(action.job_id, 77u);
  EXPECT_EQ(m.pending_transfer_panel_action.kind, 0);

  std::int32_t host = 0;
  std::string command;
  // The request is a record plus a separate flag, and both are set here. The take resets the host
  // index to -1 and the next take fails, so a snippet runs once per request.
  m.pending_snippet_run = {2, "uptime"};
  m.pending_snippet_run_set = true;
  ASSERT_TRUE(m.take_run_snippet_on_host(host, command));
  EXPECT_EQ(host, 2);
  EXPECT_EQ(command, "uptime");
  EXPECT_EQ(m.pending_snippet_run.host_index, -1);
  EXPECT_FALSE(m.take_run_snippet_on_host(host, command));
}

// A download request is held back for as long as installed_update_version is set. The take is
// tried twice to show that a refusal does not use up the request; once the version is cleared, the
// same request goes through exactly once.
TEST(UiShellModelRequests, DownloadWaitsForAnInstalledUpdate) {
  UiShellModel m = make_model();
  m.state.installed_update_version = "2.0";
  m.pending_download_update = true;
  EXPECT_FALSE(m.take_download_update());
  EXPECT_FALSE(m.take_download_update());
  EXPECT_TRUE(m.pending_download_update);
  m.state.installed_update_version.clear();
  EXPECT_TRUE(m.take_download_update());
  EXPECT_FALSE(m.take_download_update());

  // The refused calls come first, while the slot is still at -1, so reading -1 proves that nothing
  // was stored. 1 with a true flag and 3 with a false one are refused; 2 with a false flag is
  // kept.
  m.request_split(1, true);
  EXPECT_EQ(m.pending_split, -1);
  m.request_split(3, false);
  EXPECT_EQ(m.pending_split, -1);
  m.request_split(2, false);
  EXPECT_EQ(m.pending_split, 2);
}

// The model is const, so this also holds the lookups to being callable without changing it. Of the
// switches, smooth scrolling is the one that starts out on.
TEST(UiShellModelLookups, DefaultsWithoutRows) {
  const UiShellModel m = make_model();
  EXPECT_EQ(m.terminal_font_size(), 14);
  EXPECT_EQ(m.ui_text_size(), 14);
  EXPECT_TRUE(m.smooth_scroll());
  EXPECT_FLOAT_EQ(m.wheel_speed_gain(), 2.0f);
  EXPECT_EQ(m.terminal_theme_index(), 0);
  EXPECT_FALSE(m.auto_log_sessions());
  EXPECT_FALSE(m.terminal_bell());
  EXPECT_FALSE(m.alt_as_meta());
  EXPECT_FALSE(m.reverse_wheel());
  EXPECT_EQ(m.session_log_dir(), "");
  EXPECT_EQ(m.terminal_typeface(), "");
  EXPECT_EQ(m.ui_typeface(), "");
  EXPECT_EQ(m.account_email(), "");
  EXPECT_EQ(m.account_token(), "");
}

TEST(UiShellModelLookups, MatchingAndClamping) {
  // The count is read from the theme list, so the boundary cases stay right when themes are added:
  // the last index is accepted and the count itself falls back to theme 0.
  const int themes = static_cast<int>(korvel::render::terminal_themes().size());
  struct Case {
    std::vector<SettingRow> rows;
    std::int32_t font, ui_size, theme;
    float gain;
  };
  // Font size is held to 8..40, interface size to 11..20 and gain to 1..5. Text without digits
  // gives the lower bound, not the default: "abc" yields 8. "12px" reads as 12, and a number too
  // large for an integer ends at 40. A gain of "nan" gives 1.0, while a missing row gives 2.0. The
  // label "界面字号大" does not match, so its 18 is ignored and the size stays 14.
  const Case cases[] = {
      {{row("终端字体大小", "100"), row("界面字号", "100"), row("速度增益", "0.5")},
       40,
       20,
       0,
       1.0f},
      {{row("Terminal font size", "abc"), row("UI text size (pt)", "x"), row("速度增益", "7")},
       8,
       11,
       0,
       5.0f},
      {{row("终端字体", "12px"), row("界面字号大", "18"),
        row("终端主题", std::to_string(themes - 1)), row("速度增益", "2.5")},
       12,
       14,
       themes - 1,
       2.5f},
      {{row("终端主题", std::to_string(themes)), row("终端字体", "99999999999999")},
       40,
       14,
       0,
       2.0f},
      {{row("终端主题", "-1"), row("速度增益", "nan")}, 14, 14, 0, 1.0f},
  };
  for (const Case& c : cases) {
    const UiShellModel m = make_model(c.rows);
    EXPECT_EQ(m.terminal_font_size(), c.font);
    EXPECT_EQ(m.ui_text_size(), c.ui_size);
    EXPECT_EQ(m.terminal_theme_index(), c.theme);
    EXPECT_FLOAT_EQ(m.wheel_speed_gain(), c.gain);
  }
  // "终端字型" is only the typeface; the first matching row decides.
  const UiShellModel m =
      make_model({row("终端字型", "/f.ttf"), row("自动记录会话日志", "", true),
                  row("Session log directory", "/logs"), row("终端铃声", "", true),
                  row("将 Alt 键映射为 Meta 键", "", true), row("平滑滚动", "", false),
                  row("反转滚动方向", "", true), row("界面字型", "/u.ttf")});
  EXPECT_EQ(m.terminal_typeface(), "/f.ttf");
  EXPECT_EQ(m.terminal_font_size(), 14);
  // Each switch row is set to the opposite of its default, so these results can only come from the
  // rows.
  EXPECT_TRUE(m.auto_log_sessions());
  EXPECT_EQ(m.session_log_dir(), "/logs");
  EXPECT_TRUE(m.terminal_bell());
  EXPECT_TRUE(m.alt_as_meta());
  EXPECT_FALSE(m.smooth_scroll());
  EXPECT_TRUE(m.reverse_wheel());
  EXPECT_EQ(m.ui_typeface(), "/u.ttf");
  // No theme row is present, so the index is 0 and the background is that of the first theme.
  EXPECT_EQ(m.selected_theme_background(), korvel::render::terminal_themes()[0].background);
}

// Both email rows must be filled: the second is read straight from the state, because a lookup
// stops at the first match. Without matching rows nothing is added and settings_dirty stays false,
// so the account data is not kept.
TEST(UiShellModelLookups, AccountRowsWriteEveryMatchAndCreateNone) {
  UiShellModel m = make_model({row("账号邮箱", ""), row("账号邮箱", ""), row("账号令牌", "")});
  m.set_account_rows("a@b.c", "tok");
  EXPECT_TRUE(m.settings_dirty);
  EXPECT_EQ(m.state.settings[1].value, "a@b.c");
  EXPECT_EQ(m.account_email(), "a@b.c");
  EXPECT_EQ(m.account_token(), "tok");
  m.clear_account_rows();
  EXPECT_EQ(m.account_token(), "");
  UiShellModel none = make_model();
  none.set_account_rows("x", "y");
  EXPECT_FALSE(none.settings_dirty);
  EXPECT_TRUE(none.state.settings.empty());
}

// Gives n entries named f0 to f(n-1) with the other fields at their defaults. n must not be
// negative, since the cast would turn it into a huge size.
std::vector<korvel::files::FileEntry> entries(int n) {
  std::vector<korvel::files::FileEntry> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)].name = "f" + std::to_string(i);
  return out;
}

TEST(UiShellModelSetters, HostsStatusAndPanes) {
  UiShellModel m = make_model();
  m.set_status("one");
  m.set_status("two");
  EXPECT_EQ(m.state.status_text, "two");

  // A selection past the end goes to the first host, not the last: 5 with three hosts becomes 0.
  // An empty list gives -1, and the first host appended after that becomes selected.
  m.state.selected_host = 5;
  m.set_hosts(std::vector<korvel::core::SessionItem>(3));
  EXPECT_EQ(m.state.selected_host, 0);
  m.state.selected_host = 5;
  m.set_hosts({});
  EXPECT_EQ(m.state.selected_host, -1);
  m.append_host({});
  EXPECT_EQ(m.state.selected_host, 0);
  m.remove_host_row(0);
  EXPECT_TRUE(m.state.hosts.empty());
  EXPECT_EQ(m.state.selected_host, 0);
  // Removing a row that does not exist must simply return; the list is already empty here.
  m.remove_host_row(7);

  // Same path again keeps the selection (clamped); a new path starts over.
  m.set_left_pane("/a", entries(5));
  EXPECT_TRUE(m.recent_paths_dirty);
  // Three entries leave 0 to 2 as valid indices: the selected entry 4 is clamped to 2, index 4 is
  // dropped from the selection {1, 4}, and the scroll offset goes from 4 to 2.
  m.state.selected_local_entry = 4;
  m.state.local_selection = {1, 4};
  m.state.local_scroll = 4.0f;
  // Cleared by hand so that the check below shows whether the repeated path marks the recent list
  // as changed.
  m.recent_paths_dirty = false;
  m.set_left_pane("/a", entries(3));
  EXPECT_EQ(m.state.selected_local_entry, 2);
  EXPECT_EQ(m.state.local_selection, std::vector<std::int32_t>{1});
  EXPECT_FLOAT_EQ(m.state.local_scroll, 2.0f);
  EXPECT_FALSE(m.recent_paths_dirty);
  m.set_left_pane("/b", entries(2));
  EXPECT_EQ(m.state.selected_local_entry, 0);
  EXPECT_EQ(m.state.local_recent_paths, (std::vector<std::string>{"/b", "/a"}));

  // An empty listing keeps the message on show, and only a listing with entries clears it. The
  // path is the same both times, so the entries make the difference.
  m.set_right_pane_message("No file channel connected", "+ Add SSH session for this host");
  m.set_right_pane("/r", {});
  EXPECT_EQ(m.state.remote_pane_message, "No file channel connected");
  m.set_right_pane("/r", entries(1));
  EXPECT_EQ(m.state.remote_pane_message, "");
}

TEST(UiShellModelSetters, RecentPathsKeepTwenty) {
  UiShellModel m = make_model();
  std::vector<std::string> list;
  // The newest path goes to the front. Adding /p0 to /p20 makes 21, so the oldest, /p0, falls off
  // the end and /p1 is last.
  for (int i = 0; i < 21; ++i) m.record_recent_path(list, "/p" + std::to_string(i));
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front(), "/p20");
  EXPECT_EQ(list.back(), "/p1");
  m.recent_paths_dirty = false;
  // The path is already at the front, so nothing changes and no save is asked for. /p5 below is
  // moved up from further back, which does count as a change.
  m.record_recent_path(list, "/p20");
  EXPECT_FALSE(m.recent_paths_dirty);
  m.record_recent_path(list, "/p5");
  EXPECT_EQ(list.front(), "/p5");
  EXPECT_EQ(list[1], "/p20");
  EXPECT_TRUE(m.recent_paths_dirty);
  m.record_recent_path(list, "");
  EXPECT_EQ(list.size(), 20u);

  // The list is read by old index and holds the new one: position 0 holds 2, so host 0 becomes 2.
  // An index outside the list gives -1.
  EXPECT_EQ(remap_host_index({2, 0, 1}, 0), 2);
  EXPECT_EQ(remap_host_index({2, 0, 1}, 3), -1);
  EXPECT_EQ(remap_host_index({2, 0, 1}, -1), -1);
  // Indices outside 0 to 2 are removed in place and the rest keep their order; 3 equals the count,
  // so it goes too.
  std::vector<std::int32_t> sel = {3, -1, 0, 9, 2};
  prune_selection(sel, 3);
  EXPECT_EQ(sel, (std::vector<std::int32_t>{0, 2}));
}

}  // namespace
