/*
 * Builds per-user paths as plain strings, without checking that they exist or creating anything.
 * Named resolvers hand their variable and file name to one of two private helpers, which try the
 * override variable, then the home directory, then a relative name; the UI preferences and the GL
 * cache follow XDG variables instead. A whole-file read and a TAB splitter stand beside them.
 */
#include "app/core/paths.h"

#include <cstdlib>

#include "platform/fs.h"

namespace korvel::core {

namespace {
// Unset and set-to-nothing both come back as an empty string, so callers need a single empty()
// test.
std::string env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string();
}

std::string resolve_with(const char* env_var, const std::string& file_name,
                         const std::string& no_home_name) {
  std::string v = env_nonempty(env_var);
  if (!v.empty()) return v;
  std::string home = get_home_dir();
  if (!home.empty()) return home + "/.config/quillmere/" + file_name;
  return no_home_name;
}

// An override is returned as it stands, with nothing appended. home_tail must start with a slash
// because it is joined directly: /home/u and /Downloads give /home/u/Downloads.
std::string resolve_dir(const char* env_var, const char* home_tail, const char* no_home) {
  std::string v = env_nonempty(env_var);
  if (!v.empty()) return v;
  std::string home = get_home_dir();
  if (!home.empty()) return home + home_tail;
  return no_home;
}
}  // namespace

std::string get_home_dir() {
  std::string home = env_nonempty("HOME");
  if (!home.empty()) return home;
  const char* up = std::getenv("USERPROFILE");
  return up ? std::string(up) : std::string();
}

std::string config_dir() {
  std::string home = get_home_dir();
  return home.empty() ? std::string() : home + "/.config/quillmere";
}

std::string gl_program_cache_dir() {
  std::string cache = env_nonempty("XDG_CACHE_HOME");
  if (cache.empty()) {
    const std::string home = get_home_dir();
    // Without this return the path would become /.cache/quillmere/gl-programs at the file system
    // root.
    if (home.empty()) return {};
    cache = home + "/.cache";
  }
  return cache + "/quillmere/gl-programs";
}

std::string resolve_config_path(const char* env_var, const std::string& file_name) {
  return resolve_with(env_var, file_name, file_name);
}

std::string resolve_sessions_path() {
  // The file name depends on the branch taken: native-sessions.json under a home, sessions.json
  // without one.
  return resolve_with("KORVEL_SESSIONS", "native-sessions.json", "sessions.json");
}
std::string resolve_snippets_path() {
  return resolve_config_path("KORVEL_SNIPPETS", "snippets.json");
}
std::string resolve_history_path() {
  return resolve_config_path("KORVEL_HISTORY", "command_history.json");
}
std::string resolve_settings_path() {
  return resolve_config_path("KORVEL_SETTINGS", "settings.conf");
}
std::string resolve_hotkeys_path() { return resolve_config_path("KORVEL_HOTKEYS", "hotkeys.conf"); }
std::string resolve_conn_log_path() {
  return resolve_config_path("KORVEL_CONNLOG", "conn_log.txt");
}
std::string resolve_sftp_paths_path() {
  return resolve_config_path("KORVEL_SFTP_PATHS", "sftp_paths.conf");
}
std::string resolve_known_hosts_list_path() {
  return resolve_dir("KORVEL_KNOWN_HOSTS", "/.ssh/known_hosts", "known_hosts");
}
std::string resolve_download_dir() {
  return resolve_dir("KORVEL_DOWNLOAD_DIR", "/Downloads", "downloads");
}
std::string resolve_session_log_dir() {
  return resolve_dir("KORVEL_SESSION_LOG", "/.local/state/quillmere/logs", "logs");
}

std::string resolve_ui_preferences_path() {
  std::string v = env_nonempty("KORVEL_UI_PREFERENCES");
  if (!v.empty()) return v;
  // The per-user application-data folder is $XDG_CONFIG_HOME, else ~/.config.
  std::string appdata = env_nonempty("XDG_CONFIG_HOME");
  if (appdata.empty()) {
    std::string home = get_home_dir();
    if (!home.empty()) appdata = home + "/.config";
  }
  if (appdata.empty()) return "ui_preferences.conf";
  // The variable may or may not end in a slash: /x and /x/ both give
  // /x/Quillmere/ui_preferences.conf.
  if (appdata.back() != '/') appdata += '/';
  return appdata + "Quillmere/ui_preferences.conf";
}

bool read_text_file(const std::string& path, std::string& out) {
  // A FIFO or a device at the path is refused without blocking, and reads as
  // empty like every other file that cannot be read.
  std::string ignored;
  // The result and error text are dropped, so a caller that must tell an absent file from an
  // unreadable one calls the platform function itself, as load_saved_sessions does.
  platform::read_whole_file(path, out, ignored);
  return true;
}

std::vector<std::string> split_tab_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  for (;;) {
    auto pos = line.find('\t', start);
    if (pos == std::string::npos) {
      // After a trailing TAB, start equals line.size(), which substr accepts and turns into a last
      // empty field. An empty line gives one empty field.
      fields.push_back(line.substr(start));
      break;
    }
    fields.push_back(line.substr(start, pos - start));
    start = pos + 1;
  }
  return fields;
}

}  // namespace korvel::core
