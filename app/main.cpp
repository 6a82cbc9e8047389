// Program entry: reads the window preferences, fixes the UI language, reads the
// command line and loads the saved hosts. The window is not part of this build yet.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/paths.h"
#include "app/core/saved_session.h"
#include "app/core/sessions_file.h"
#include "app/core/ui_language.h"
#include "app/core/ui_preferences.h"

namespace core = korvel::core;

namespace {

// "--sessions PATH" and a plain session name are passed on as KORVEL_SESSIONS
// and KORVEL_SESSION before any file location is resolved.
void export_command_line(int argc, char** argv) {
  std::string sessions_path;
  std::string session_name;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] ? argv[i] : "";
    if (arg == "--sessions" && i + 1 < argc) {
      sessions_path = argv[i + 1] ? argv[i + 1] : "";
      ++i;
    } else if (!arg.empty() && arg[0] != '-') {
      session_name = arg;
    }
  }
  if (!sessions_path.empty()) ::setenv("KORVEL_SESSIONS", sessions_path.c_str(), 1);
  if (!session_name.empty()) ::setenv("KORVEL_SESSION", session_name.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  core::UiPreferences preferences;
  std::string error;
  if (!core::load_ui_preferences(preferences, error))
    std::fprintf(stderr, "[korvel-shell] preferences load: %s\n", error.c_str());
  core::set_ui_language(core::pick_startup_language(core::detect_system_language(),
                                                    preferences.language, std::getenv("KORVEL_LANG")));
  export_command_line(argc, argv);

  std::vector<core::SavedSession> sessions;
  error.clear();
  if (core::load_saved_sessions(core::resolve_sessions_path(), sessions, error)) {
    std::printf("[korvel-shell] loaded %zu saved session(s)\n", sessions.size());
  } else {
    std::fprintf(stderr, "[korvel-shell] session load: %s (using demo)\n", error.c_str());
  }
  std::fflush(stdout);
  std::fprintf(stderr, "[korvel-shell] the window is not available in this build\n");
  return 0;
}
