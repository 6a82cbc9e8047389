#pragma once
// What `main` hands the window: the state the window starts from and the
// options of the run.
//
// The host operations (shared state, connect callbacks, the initial demo state)
// live with the program's host layer; until that lands, this is the part of the
// state and the options the window itself reads, and the callbacks it calls are
// optional hooks: an empty std::function is skipped.
//
// Threads: built on the main thread, then moved into the window (UI thread).

#include "app/core/host_rows.h"
#include "app/core/rows.h"
#include "app/core/ui_preferences.h"
#include "files/remote_browse.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel::ui {

// One file pane (left = local, right = remote).
struct FilePaneState {
  std::string path;
  std::vector<files::FileEntry> entries;
  std::int32_t selected = 0;
  float scroll_target = 0.0f;
  float scroll = 0.0f;
  std::vector<std::int32_t> selection;
  std::vector<std::string> recent_paths;  // newest first
  std::string message;  // shown instead of a listing (right pane)
  std::string action_label;
};

struct UiShellState {
  std::vector<core::SessionItem> hosts;
  std::int32_t selected_host = 0;
  std::vector<core::ListItem> snippets;
  std::int32_t selected_snippet = -1;
  std::vector<core::ListItem> history;
  std::vector<core::SettingRow> settings;
  std::string status_text;
  FilePaneState left_pane;
  FilePaneState right_pane;
  std::int32_t pane_find_side = -1;  // pane whose path field is the find field
  std::string installed_update_version;
  // Crash notice of an earlier run.
  bool crash_notice_visible = false;
  std::string crash_summary;
  std::string crash_report_text;
  std::string crash_report_file;
  core::UiPreferences preferences;

  // The view settings the main view keeps (the stored preferences here).
  void apply_preferences(const core::UiPreferences& prefs) { preferences = prefs; }
  void collect_preferences(core::UiPreferences& prefs) const {
    const core::WindowPlacement main = prefs.main_window;
    const core::WindowPlacement settings = prefs.settings_window;
    prefs = preferences;
    prefs.main_window = main;
    prefs.settings_window = settings;
  }
};

struct UiShellWindowOptions {
  std::string title = "Quillmere";
  std::int32_t width = 1280;
  std::int32_t height = 800;
  std::int32_t terminal_font_size = 16;
  std::int32_t frame_limit = 0;  // 1 or more: stop after that many frames
  const char* panel_shader = nullptr;
  const char* text_shader = nullptr;
  core::UiPreferences preferences;
  std::function<void(const core::UiPreferences&)> on_save_preferences;
};

}  // namespace korvel::ui
