// Program entry: installs the fatal handler, reads the window preferences, fixes
// the UI language, reads the command line, loads the per-user stores into the
// window's state and runs the window; its result is the exit code.
//
// The host operations reach the window through the fifteen callbacks of its
// options, all holding the shared host list and the live connection state.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/core/command_history.h"
#include "app/core/connection_log.h"
#include "app/core/host_rows.h"
#include "app/core/known_hosts_list.h"
#include "app/core/paths.h"
#include "app/core/saved_session.h"
#include "app/core/sessions_file.h"
#include "app/core/settings_store.h"
#include "app/core/snippets.h"
#include "app/core/store_io.h"
#include "app/core/ui_language.h"
#include "app/core/ui_preferences.h"
#include "app/host/host_callbacks.h"
#include "app/host/live_state.h"
#include "app/host/shell_state.h"
#include "crash/crash_check.h"
#include "native/keychain.h"
#include "platform/fs.h"
#include "platform/secret_memory.h"
#include "render/gl_program.h"
#include "ui/shell/requests/key_requests.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/window_util.h"

// Last: Xlib defines macros (None, Status) that the headers above must not see.
#include <X11/Xlib.h>

namespace core = korvel::core;
namespace ui = korvel::ui;
namespace app = korvel::app;
namespace render = korvel::render;

namespace {

[[noreturn]] void report_terminate() {
  char message[512] = "uncaught non-std exception";
  try {
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        std::snprintf(message, sizeof message, "uncaught exception: %s", e.what());
      } catch (...) { std::snprintf(message, sizeof message, "uncaught non-std exception"); }
    } else {
      std::snprintf(message, sizeof message, "terminate() without active exception");
    }
  } catch (...) { std::snprintf(message, sizeof message, "uncaught non-std exception"); }
  std::fprintf(stderr, "[fatal] %s\n", message);
  std::fflush(stderr);
  std::abort();
}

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

// The first row whose id, name or host is exactly the wanted text, else 0.
std::int32_t find_session(const std::vector<core::SavedSession>& sessions, const char* wanted) {
  if (!wanted || !*wanted) return 0;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const core::SavedSession& s = sessions[i];
    if (s.id == wanted || s.name == wanted || s.host == wanted) return static_cast<std::int32_t>(i);
  }
  return 0;
}

// Builds with sanitizers end normally, so that their leak check runs.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheckAtExit = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeakCheckAtExit = true;
#else
constexpr bool kLeakCheckAtExit = false;
#endif
#else
constexpr bool kLeakCheckAtExit = false;
#endif

// Everything but the end of the process; every object of the run is gone when
// it returns.
int run(int argc, char** argv) {
  // Xlib's locks, before any thread exists and before any connection opens
  // (one opened earlier would have none): SDL, the GL driver and the window's
  // own X queries all use Xlib, and SDL would set them up only in SDL_Init.
  XInitThreads();
  // The account token and decrypted passwords are in memory: no core dump may
  // carry them, and no other process of the user may read them (as ssh-agent).
  korvel::platform::forbid_core_dumps();
  std::set_terminate(report_terminate);
  // Writes to closed sockets and pipes report EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  core::UiPreferences preferences;
  std::string error;
  if (!core::load_ui_preferences(preferences, error))
    std::fprintf(stderr, "[korvel-shell] preferences load: %s\n", error.c_str());
  core::set_ui_language(core::pick_startup_language(
      core::detect_system_language(), preferences.language, std::getenv("KORVEL_LANG")));
  export_command_line(argc, argv);

  // The shared state behind the callbacks: the saved hosts and the live
  // connection state with the forward rules the demo rows are built from.
  auto hosts = std::make_shared<app::SharedHostList>();
  auto live = std::make_shared<app::LiveState>();

  app::UiShellState state = app::make_demo_shell_state(live->rules);
  state.apply_preferences(preferences);

  // A crash of an earlier run shows its notice and report in the window.
  const korvel::crash::CrashNotice crash =
      korvel::crash::startup_crash_check(core::ui_language_is_chinese());
  if (crash.visible) {
    state.crash_notice_visible = true;
    state.crash_summary = crash.summary;
    state.crash_report_text = crash.report_text;
    state.crash_report_file = crash.report_file;
    state.status_text = crash.status_text;
  }

  // A run killed between a store's write and its rename left the temporary
  // file behind; those of windows still running are theirs. The preferences
  // live in a folder of their own, beside files of other programs: only
  // their own leftovers are looked at there.
  korvel::platform::remove_stale_temp_files(core::config_dir());
  // (Beside the file a link there points to, where they are written.)
  const std::string preferences_file =
      core::store_detail::write_target(core::resolve_ui_preferences_path());
  korvel::platform::remove_stale_temp_files(
      korvel::platform::parent_dir(preferences_file),
      preferences_file.substr(preferences_file.rfind('/') + 1));
  korvel::native::keychain_remove_leftover();

  std::vector<core::SavedSession> sessions;
  error.clear();
  if (core::load_saved_sessions(core::resolve_sessions_path(), sessions, error)) {
    hosts->replace(sessions);
    state.hosts = core::make_session_items(sessions);
    state.selected_host = find_session(sessions, std::getenv("KORVEL_SESSION"));
    std::printf("[korvel-shell] loaded %zu saved session(s)\n", sessions.size());
  } else {
    std::fprintf(stderr, "[korvel-shell] session load: %s (using demo)\n", error.c_str());
  }

  std::vector<core::ListItem> rows;
  error.clear();
  if (core::load_snippets(rows, error) && !rows.empty()) {
    std::printf("[korvel-shell] loaded %zu snippet(s)\n", rows.size());
    state.snippets = std::move(rows);
  }
  rows.clear();
  error.clear();
  if (core::load_command_history(rows, error) && !rows.empty()) {
    std::printf("[korvel-shell] loaded %zu history entr(ies)\n", rows.size());
    state.history = std::move(rows);
  }
  rows.clear();
  error.clear();
  if (core::load_known_hosts(rows, error) && !rows.empty()) {
    std::printf("[korvel-shell] loaded %zu known host(s)\n", rows.size());
    state.known_hosts = std::move(rows);
  }
  std::vector<core::ConnectionLogEntry> log;
  error.clear();
  if (core::load_connection_log(log, error) && !log.empty()) {
    std::printf("[korvel-shell] loaded %zu connection log row(s)\n", log.size());
    // No tab of this run owns them: rows left live by a crashed run end here.
    core::close_rows_of_ended_run(log);
    core::keep_newest_connection_rows(log);
    state.connection_log = std::move(log);
  }
  state.keys = ui::load_key_rows(core::ui_language_is_chinese());
  state.hotkeys = core::make_default_hotkeys();
  core::load_hotkeys(state.hotkeys);
  core::load_settings(state.settings, app::make_settings_secret_store());
  // Said once: without a Secret Service the store's key sits in a file.
  const std::string key_notice =
      korvel::native::credential_key_notice(core::ui_language_is_chinese());
  if (!key_notice.empty()) {
    std::fprintf(stderr, "[korvel-shell] credential key: %s\n", key_notice.c_str());
    if (state.status_text.empty()) state.status_text = key_notice;
  }
  std::fflush(stdout);

  // The window's GL programs load from this folder once built; the first
  // compile in a process is most of the renderers' start-up.
  render::set_program_binary_dir(core::gl_program_cache_dir());

  app::UiShellWindowOptions options;
  options.panel_shader_path = "ui_panel.glsl";
  options.text_shader_path = "ui_text.glsl";
  options.preferences = preferences;
  // Reads and removes KORVEL_PASS, so no child inherits it.
  const app::HostCallbackContext context = app::make_host_callback_context(hosts, live);
  app::install_host_callbacks(options, context);

  // Out-of-range values saturate instead of overflowing; text reads 0.
  if (const char* frames = std::getenv("KORVEL_SHELL_FRAMES"))
    options.frame_limit = ui::parse_int_saturating(frames);

  // The terminal opens at the saved size: its glyphs and the first tab's grid
  // are made before the first frame applies the settings. Only the first row
  // of that exact label counts; a value outside 8..40 keeps the built-in size.
  for (const core::SettingRow& row : state.settings) {
    if (row.label != "终端字体大小") continue;
    const std::int32_t px = ui::parse_int_saturating(row.value.c_str());
    if (px >= 8 && px <= 40) options.terminal_font_px = px;
    break;
  }

  options.process_exits_after_close = !kLeakCheckAtExit;
  return ui::run_ui_shell_window(std::move(state), options);
}

}  // namespace

int main(int argc, char** argv) {
  const int code = run(argc, argv);
  // The window has saved what must survive, joined its threads and closed its
  // sessions, and every object of the run is destroyed. What a normal exit
  // would still do is run the libraries' destructors (the GL driver's LLVM,
  // GLib, OpenSSL), which only hand back memory the system reclaims anyway and
  // take a good part of the time a closing window needs.
  if (kLeakCheckAtExit) return code;
  std::fflush(nullptr);
  std::_Exit(code);
}
