// The settings window's row editor, its opening and the hotkey capture: the
// model side of the settings window (UiShellModel methods).

#include <algorithm>
#include <array>
#include <string_view>

#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_text_edit.h"

namespace korvel::ui {

namespace {

constexpr std::int32_t kHotkeysSection = 4;

// Labels of text rows that hold a number.
constexpr std::array<std::string_view, 9> kNumericKeywords = {
    "行数", "端口", "Port", "字体大小", "并发", "重试", "分块", "格数", "速率"};

// Matches anywhere in the label, so a longer label that contains one of the words counts too.
bool numeric_label(const std::string& label) {
  for (std::string_view word : kNumericKeywords)
    if (label.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

// Also the bounds check for the row methods below: they index state.settings with
// focused_setting_row only after this returned true. A row of -1 means none is focused.
bool UiShellModel::setting_row_editable() const {
  if (focused_setting_row < 0 ||
      static_cast<std::size_t>(focused_setting_row) >= state.settings.size())
    return false;
  const core::SettingKind kind = state.settings[static_cast<std::size_t>(focused_setting_row)].kind;
  return kind == core::SettingKind::Text || kind == core::SettingKind::Slider;
}

void UiShellModel::setting_insert(const std::string& text) {
  if (!setting_row_editable()) return;
  core::SettingRow& row = state.settings[static_cast<std::size_t>(focused_setting_row)];
  // Sliders are tested first, so their label does not matter. Only digits and one dot pass:
  // "1.2.3" typed into an empty value is filtered to "1.23", and "1.5" typed into a value that
  // already has a dot to "15".
  if (row.kind == core::SettingKind::Slider) {
    std::string filtered;
    bool point = row.value.find('.') != std::string::npos;
    for (char c : text) {
      if (c >= '0' && c <= '9') {
        filtered += c;
      } else if (c == '.' && !point) {
        filtered += c;
        point = true;
      }
    }
    text_edit_insert(setting_edit, row.value, filtered, 6, false, false);
  } else if (numeric_label(row.label)) {
    text_edit_insert(setting_edit, row.value, text, 5, true, true);
  } else {
    text_edit_insert(setting_edit, row.value, text, 512, true, false);
  }
  // Picked up by SettingsPersistence::save_changed, which clears it and saves.
  settings_dirty = true;
}

void UiShellModel::setting_backspace() {
  if (!setting_row_editable()) return;
  text_edit_backspace(setting_edit,
                      state.settings[static_cast<std::size_t>(focused_setting_row)].value);
  settings_dirty = true;
}

void UiShellModel::setting_move_caret(int direction, bool extend) {
  if (!setting_row_editable()) return;
  text_edit_move_caret(setting_edit,
                       state.settings[static_cast<std::size_t>(focused_setting_row)].value,
                       direction, extend);
}

void UiShellModel::setting_select_all() {
  if (!setting_row_editable()) return;
  text_edit_select_all(setting_edit,
                       state.settings[static_cast<std::size_t>(focused_setting_row)].value);
}

std::string UiShellModel::setting_selected_text() {
  if (!setting_row_editable()) return {};
  const std::string& value = state.settings[static_cast<std::size_t>(focused_setting_row)].value;
  // Clamped first, since the value may have changed after the caret was placed, and substr throws
  // when its start lies past the end.
  text_edit_clamp(setting_edit, value);
  if (setting_edit.anchor < 0 || setting_edit.anchor == setting_edit.caret) return {};
  // The anchor may lie on either side of the caret: anchor 5 and caret 2 give substr(2, 3).
  const auto a = static_cast<std::size_t>(std::min(setting_edit.anchor, setting_edit.caret));
  const auto b = static_cast<std::size_t>(std::max(setting_edit.anchor, setting_edit.caret));
  return value.substr(a, b - a);
}

std::string UiShellModel::setting_cut() {
  std::string cut = setting_selected_text();
  // An empty result also covers a row that is not editable, so the index below is valid past this
  // point.
  if (cut.empty()) return cut;
  text_edit_delete_selection(setting_edit,
                             state.settings[static_cast<std::size_t>(focused_setting_row)].value);
  settings_dirty = true;
  return cut;
}

// Only sets state: SettingsWindowHost::frame creates the window, or raises it when it is already
// there.
void UiShellModel::open_settings() {
  state.settings_window_open = true;
  settings_raise_requested = true;
  state.settings_scroll_target = 0.0f;
  focused_setting_row = -1;
}

void UiShellModel::open_settings_at(std::int32_t section) {
  open_settings();
  state.settings_scroll = 0.0f;
  // A capture left running would swallow the keys pressed in another section.
  if (section != kHotkeysSection) state.hotkey_capture_row = -1;
  state.settings_section = section;
}

void UiShellModel::show_settings_section(std::int32_t section) {
  if (section != kHotkeysSection) state.hotkey_capture_row = -1;
  state.settings_section = section;
  // Target and position are reset together, so the section starts at its top instead of scrolling
  // there from the old offset.
  state.settings_scroll_target = 0.0f;
  state.settings_scroll = 0.0f;
  focused_setting_row = -1;
}

void UiShellModel::assign_hotkey(const std::string& keys) {
  const std::int32_t row = state.hotkey_capture_row;
  // Cleared before the checks, so the capture ends even when nothing is assigned.
  state.hotkey_capture_row = -1;
  if (row < 0 || static_cast<std::size_t>(row) >= state.hotkeys.size() || keys.empty()) return;
  // A chord belongs to one row: if row 0 holds the chord now given to row 2, row 0 is left empty.
  for (std::size_t i = 0; i < state.hotkeys.size(); ++i)
    if (static_cast<std::int32_t>(i) != row && state.hotkeys[i].keys == keys)
      state.hotkeys[i].keys.clear();
  state.hotkeys[static_cast<std::size_t>(row)].keys = keys;
  hotkeys_dirty = true;
}

}  // namespace korvel::ui
