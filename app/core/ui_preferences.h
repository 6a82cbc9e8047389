#pragma once
// ui_preferences.conf: how the user left the window (views, sort orders, split
// ratios, language, window geometry), one "key=value" line per field. Reading
// starts from the defaults, takes only the lines it understands and clamps every
// value; writing goes through a temporary file that then replaces the old one.

#include <cstdint>
#include <ostream>
#include <string>

namespace korvel::core {

// Order of the hosts page.
enum class HostSortMode : std::int32_t {
  NameAscending = 0,
  NameDescending = 1,
  NewestFirst = 2,
  OldestFirst = 3,
};
// Sort column of a file table; Kind sorts by file extension.
enum class FileSortKey : std::int32_t { Name = 0, Kind = 1, Modified = 2, Size = 3 };

struct WindowPlacement {
  bool valid = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const WindowPlacement&) const = default;
};

struct UiPreferences {
  std::int32_t version = 1;
  bool host_list_view = false;
  HostSortMode host_sort_mode = HostSortMode::NameAscending;
  bool known_host_list_view = false;
  std::string language;  // "en", "zh" or empty
  FileSortKey local_sort_key = FileSortKey::Name;
  bool local_sort_ascending = true;
  FileSortKey remote_sort_key = FileSortKey::Name;
  bool remote_sort_ascending = true;
  float sftp_split = 0.5f;
  float term_sftp_ratio = 0.55f;
  WindowPlacement main_window{false, 0, 0, 1280, 800};
  WindowPlacement settings_window{false, 0, 0, 960, 680};
  bool operator==(const UiPreferences&) const = default;
};

UiPreferences parse_ui_preferences(const std::string& text);
std::string format_ui_preferences(const UiPreferences& prefs);
void write_window_placement(std::ostream& out, const std::string& prefix, const WindowPlacement& p);
void read_window_placement_key(WindowPlacement& p, const std::string& key_rest,
                               const std::string& value, bool settings_window);
// The whole value must convert to a finite-or-infinite float without a range
// error; not-a-number converts (callers clamp it).
bool parse_float(const std::string& value, float& out);

bool read_preferences_file(const std::string& path, UiPreferences& prefs, std::string& error);
bool write_preferences_file(const std::string& path, const UiPreferences& prefs,
                            std::string& error);

// The record read is remembered as what this process last read (see below).
bool load_ui_preferences(UiPreferences& prefs, std::string& error);
// Writes `prefs` with every field that still holds what this process last read
// or wrote taken from the file as it is now: another window of the program may
// have saved a change there (a language, a sort order) that this one's save, at
// its exit say, must not put back. The window's own changes are written.
bool save_ui_preferences(const UiPreferences& prefs, std::string& error);
// Field by field: `ours` where it differs from `known`, else `stored`.
UiPreferences merge_ui_preferences(const UiPreferences& ours, const UiPreferences& known,
                                   const UiPreferences& stored);

}  // namespace korvel::core
