#pragma once
// Where every per-user file lives. Resolvers read the environment on every call
// and cache nothing, so a variable set at start-up is seen by every later call.

#include <string>
#include <vector>

namespace korvel::core {

// HOME when set and not empty, else USERPROFILE (possibly empty).
std::string get_home_dir();

// The variable's value when set and not empty; else home + "/.config/quillmere/" + file;
// else the bare file name.
std::string resolve_config_path(const char* env_var, const std::string& file_name);

std::string resolve_sessions_path();
// The sync keeps the state of its last merge of a data file (the sessions, the
// snippets, the history) beside it, under the file's path with this appended.
inline constexpr const char* kSyncStateSuffix = ".sync-state.json";
std::string resolve_snippets_path();
std::string resolve_history_path();
std::string resolve_settings_path();
std::string resolve_hotkeys_path();
std::string resolve_conn_log_path();
std::string resolve_sftp_paths_path();
std::string resolve_known_hosts_list_path();
std::string resolve_download_dir();
std::string resolve_session_log_dir();
// KORVEL_UI_PREFERENCES, else $XDG_CONFIG_HOME (else ~/.config) + "/Quillmere/ui_preferences.conf",
// else "ui_preferences.conf".
std::string resolve_ui_preferences_path();

// The configuration directory (home + "/.config/quillmere"), empty without a home.
std::string config_dir();

// Where the window keeps its linked GL programs between runs: $XDG_CACHE_HOME
// (else ~/.cache) + "/quillmere/gl-programs"; empty without either.
std::string gl_program_cache_dir();

// Reads the whole file as bytes; a missing or unreadable file, and anything but a
// regular file (a FIFO or a device is never waited on), reads as empty. Always
// returns true.
bool read_text_file(const std::string& path, std::string& out);

// Splits one line at every TAB; n TABs always give n + 1 fields.
std::vector<std::string> split_tab_fields(const std::string& line);

}  // namespace korvel::core
