#pragma once
// The terminal side of the shell window: the tab list's operations (open,
// select, close, duplicate, focus), connecting saved hosts on the one connect
// thread with automatic and manual reconnects, local-shell and serial tabs,
// the per-frame status bookkeeping of the tabs (status line, connection log,
// status bar, bell), the terminal commands of the menu and hotkeys, and the
// state the terminal pane and the input dispatch share (selection, find bar,
// split, pane geometry, wheel budget).
//
// The window owns the tab list and the active index; a TerminalWindow refers
// to them and is owned by the window for the whole run.
//
// Threads: UI thread, except the connect worker, which runs the host operation
// (UiShellWindowOptions::on_connect) on the connect thread and touches only the
// job's result fields and the session, SFTP session, file channel and remote
// screen of the job's tab. A tab the connect thread works on is never closed,
// duplicated, restarted as a local shell or opened as a serial line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/core/macro_recorder.h"
#include "app/core/ssh_config.h"
#include "terminal/connection_prep.h"
#include "ui/shell/input_dispatch.h"
#include "ui/shell/shell_state.h"
#include "ui/shell/tabs/connect_job.h"
#include "ui/shell/tabs/terminal_tab.h"
#include "ui/shell/terminal/terminal_text.h"

namespace korvel::ui {

class UiShellModel;
struct TypingHints;

// Pages of the main window by number.
inline constexpr std::int32_t kPageHosts = 0;
inline constexpr std::int32_t kPageTerminal = 1;
inline constexpr std::int32_t kPageFiles = 2;
inline constexpr std::int32_t kPageRemoteScreen = 10;

struct ConnectOptions {
  bool reconnect = false;  // keep the screen, write no "Connecting…"
  bool quiet_failure = false;
  bool automatic = false;
  bool manual = false;
  bool disconnect_first = false;
};

// SSH configurations of live connections, for the transfer workers.
struct LiveCfgs {
  std::mutex mutex;
  std::unordered_map<std::string, core::SshConfig> configs;
};
std::string live_config_key(const std::string& host, int port, const std::string& user);
bool find_live_config(LiveCfgs& live, const std::string& host, int port, const std::string& user,
                      core::SshConfig& out);
// Creates the directory and its parents; true when the path is a directory
// now (a symbolic link, a file or nothing gives false).
bool ensure_directory(const std::string& path);

struct FindBar {
  bool open = false;
  std::string query;
  std::int32_t index = 0;
  std::int32_t count = 0;
  bool jump = false;
  bool accepts_mouse = false;
  // The last search: its tab, the session's content generation and query.
  std::uint64_t cache_tab = 0;
  std::uint64_t cache_generation = 0;
  std::string cache_query;
  std::vector<TerminalMatch> cache_matches;
  std::uint64_t cache_dropped = 0;  // korvel_dropped_lines of that search
};

struct SplitState {
  std::int32_t kind = 0;  // 0 none, 1 side by side, 2 stacked
  std::int32_t first = -1;
  std::int32_t second = -1;
  float ratio = 0.5f;
};

// Where the active pane was drawn and what its cursor line says.
struct TerminalPaneMetrics {
  // The tab drawn in the active pane. The pane is drawn after the frame's
  // hints: for one frame after another tab became active, the rest is still
  // that of the tab before.
  std::uint64_t tab_id = 0;
  PaneGeometry pane;
  std::int32_t cursor_row = 0;
  std::int32_t cursor_col = 0;
  std::string cursor_line;  // the cursor row left of the cursor
  // A full-screen program (an editor, a pager) holds the alternate screen: no
  // shell prompt is on it, whatever its rows look like.
  bool alternate = false;
  // The cursor row and up to five rows above it, read while the typing hints
  // analyse a command's output (want_recent_lines, set by the hints).
  bool want_recent_lines = false;
  std::vector<std::string> recent_lines;
};

// Back-off of the automatic reconnect: 0 s for the immediate first attempt,
// then 2, 4, 8, 16 and 30 seconds.
std::int64_t reconnect_delay_ns(std::int32_t attempts, bool immediate);
// Subtitle "user@host:port" to host; "Connected: " and the like by language.
std::string host_of_subtitle(const std::string& subtitle);
// "%02lld:%02lld:%02lld" of whole seconds, hours not limited.
std::string format_uptime(std::int64_t seconds);
// find_terminal_tab_of_host over the tab list.
std::int32_t find_terminal_tab_of_host(const std::vector<std::unique_ptr<TerminalTab>>& tabs,
                                       std::int32_t hint, std::int32_t host);

struct TerminalWindow {
  TerminalWindow(UiShellModel& model, const UiShellWindowOptions& options,
                 std::vector<std::unique_ptr<TerminalTab>>& tabs, std::int32_t& active,
                 std::function<std::int64_t()> now_ns);
  ~TerminalWindow();
  TerminalWindow(const TerminalWindow&) = delete;
  TerminalWindow& operator=(const TerminalWindow&) = delete;

  UiShellModel& model;
  const UiShellWindowOptions& options;
  std::vector<std::unique_ptr<TerminalTab>>& tabs;
  std::int32_t& active;
  std::function<std::int64_t()> now_ns;  // steady clock
  // Calendar seconds for the connection log; tests may replace it.
  std::function<std::int64_t()> wall_seconds;
  // The beep; the window installs the X bell.
  std::function<void()> beep;
  std::function<std::string()> get_clipboard;
  std::function<void(const std::string&)> set_clipboard;
  // Lists the serial ports for the serial sheet; empty: platform::serial_list_ports.
  std::function<std::vector<std::string>()> serial_lister;
  // The file picker of a ZMODEM upload (title); empty: native::choose_file_to_open.
  std::function<std::string(const std::string&)> choose_upload_file;
  // Restores a maximised window, maximises another; nothing while fullscreen.
  std::function<void()> toggle_maximize;
  // The directory a saved host's file channel was last in (the file panes
  // keep it): a connect starts there, and a connect that lists one records it.
  std::function<std::string(std::int32_t host)> remembered_dir;
  std::function<void(std::int32_t host, const std::string& dir)> remember_dir;

  ConnectJob job;
  std::shared_ptr<LiveCfgs> live = std::make_shared<LiveCfgs>();

  // The macro being recorded: the recorder, the command typed since the last
  // Enter, and when the previous command was recorded (steady clock).
  core::MacroRecorder macros;
  std::string macro_line;
  bool macro_line_secret = false;  // the line was begun at a password prompt
  std::int64_t macro_last_ns = 0;
  bool macro_session_seen = false;  // the active session was up while recording
  std::uint64_t macro_session_tab = 0;  // the tab active at that look

  SplitState split;
  TerminalSelection selection;
  FindBar find;
  TerminalPaneMetrics metrics;
  TypingHints* typing_hints = nullptr;  // the window's; null in tests without hints
  std::vector<std::int32_t> tab_rows;  // tab-bar row -> tab index

  // Input state across events and frames.
  float mouse_x = -1.0f, mouse_y = -1.0f;  // window coordinates
  bool button_held = false;
  // The page the last left press arrived on (-1 before the first): the click
  // count of a press counts the clicks before it wherever they landed.
  std::int32_t last_press_page = -1;
  bool swallow_next_text = false;
  // Alt+Shift on a key that is no letter: its shifted character arrives as the
  // next text and goes out behind ESC.
  bool alt_shift_text_pending = false;
  float wheel_carry = 0.0f;
  WheelBudget wheel_budget;

  // Layout of the frame, for sizing new tabs and the connect's pixel size.
  float layout_w = 0, layout_h = 0;
  float pixel_ratio_x = 1, pixel_ratio_y = 1;
  std::int32_t terminal_scale = 1;
  std::int32_t cell_w = 8, cell_h = 16;

  TerminalTab* active_tab() const;
  // The page shows two panes: a split is set up, both of its tabs exist and
  // the active tab is one of them. A split stays set up while another tab is
  // brought to the front; that tab then fills the page alone.
  bool split_shown() const;
  bool connect_running() const { return job.running.load(); }
  // The connect thread works on this tab (a session or a file-channel connect).
  bool connecting(const TerminalTab* tab) const;
  std::int32_t page() const;
  void set_page(std::int32_t page);
  bool chinese() const;

  // Tab properties.
  bool tab_connected(TerminalTab& tab) const;
  bool idle(TerminalTab& tab) const;

  // [SECTION] Per frame
  // Status line, connection log, status bar, flags and bell (start of frame).
  void note_tab_states();
  // Closed sessions and one due automatic reconnect (after the wheel refill).
  void handle_closed_sessions();
  // The tab-bar rows for the model.
  void publish_tabs();
  // Every tab and terminal request of the frame; true when the frame ends
  // here (one tab action per frame).
  bool take_requests();
  // A running connect is cut (ConnectJob::cancel) and joined; connection-log
  // rows of every tab are closed (exit).
  void shutdown();

  // [SECTION] Tabs
  // The one way a tab is made: every creator (start-up, new tab, split,
  // duplicate, the replacement of the last tab, local and serial requests,
  // files tabs) calls it, so that each tab gets the same wiring: the ZMODEM
  // download folder of the settings for every tab with a terminal of its own.
  std::unique_ptr<TerminalTab> new_tab(int rows, int cols, bool files_tab = false) const;
  // A new tab of the active tab's size, appended and made active; the split
  // is turned off.
  TerminalTab& open_new_tab(bool files_tab = false);
  void turn_split_off();
  // Closes the tab of a tab-bar row; false (with the reason on the status
  // line) when the connect thread works on that very tab.
  bool close_tab_row(std::int32_t row);
  // When the tab at `index` (made active) is not shown in the tab bar while
  // another tab is: the nearest shown tab to its left becomes active, else
  // the nearest to its right.
  void activate_shown_tab_near(std::int32_t index);
  // The selection follows the active tab: each tab keeps its own, and a tab
  // that starts a new session starts without one.
  void follow_active_selection();
  void drop_selection(const TerminalTab& tab);
  // Typed text reached a tab whose session is not connected.
  void note_input_to_closed_tab();

  // [SECTION] Connecting
  void connect_tab_session(TerminalTab& tab, std::int32_t index, const ConnectOptions& options);
  void reconnect_tab(TerminalTab* tab, bool manual);
  void schedule_reconnect(TerminalTab* tab, const std::string& reason, bool immediate);
  void complete_connect();
  // The SFTP file channel of a remote-desktop or files tab, on the connect
  // thread; nothing while a connect runs or without on_connect_sftp. Its first
  // listing is of `start_dir`, else of the host's remembered folder.
  void start_file_channel_connect(TerminalTab& tab, std::int32_t host,
                                  const std::string& start_dir = {});
  // An SSH tab whose file channel dropped while its shell stayed up gets a new
  // channel for its saved host, first listing `dir` (else, and for ".", the
  // folder it showed last); the shell is left alone. False when the tab is
  // not such a tab or the one connect is busy.
  bool reopen_file_channel(TerminalTab& tab, const std::string& dir);
  // After the host editor saved the credential a connect missed: the tab, when
  // still open, connects again (a file channel is left to the file page).
  void reconnect_after_editor(std::uint64_t tab_id, std::int32_t host, bool file_channel);
  // [SECTION] Untrusted FTPS certificates and the in-window path field
  // (certificate_trust.cpp): the question after a connect that stopped at an
  // untrusted certificate; its "Trust and connect" pins the certificate and
  // connects the tab again. A path given in the path field runs its action.
  void ask_about_certificate(TerminalTab& tab);
  void take_certificate_trust();
  void take_path_prompt_choice();
  // The ZMODEM upload of `path` in the tab `tab_id`, when it is still open and
  // connected.
  void start_zmodem_upload(std::uint64_t tab_id, const std::string& path);

  // [SECTION] Local and serial
  void start_local_shell_in_tab(TerminalTab& tab);
  void start_auto_log(TerminalTab& tab, const std::string& name);
  // A new automatic log file for `name` in the log folder, which is made
  // when missing; empty when the folder cannot be made.
  std::string auto_log_path(const std::string& name);
  // Starts the automatic log of a host's terminal session as its connect
  // starts; the path, or empty when none was started.
  std::string start_connect_log(TerminalTab& tab, std::int32_t host);
  // Ends the log a connect started when it did not become the session's
  // log of a connected session; an empty file is removed.
  void end_connect_log(TerminalTab* tab, const std::string& path, bool connected);

  // [SECTION] Terminal commands (menu, hotkeys, dispatch)
  // False when nothing was sent (no text, or the session refused it).
  bool paste_into(TerminalTab& tab, const std::string& text);
  bool copy_selection_to_clipboard();
  void select_all();
  void fill_password();
  void take_terminal_commands();
  // Typed text and keys as the macro recorder sees them (no-ops while idle).
  void macro_text(const std::string& text);
  void macro_key(SDL_Keycode key);

  // Selections of the tabs that are not active, by tab id.
  std::unordered_map<std::uint64_t, TerminalSelection> kept_selections;
  std::uint64_t selection_tab = 0;  // the tab `selection` belongs to
  std::int32_t last_page = -1;  // the page of the previous frame's requests
  bool last_file_pane_shown = false;  // a file pane was in view at that time
  // A restart of the active tab (local shell or serial line) waiting for the
  // person to confirm it ends the session connected there.
  struct HeldRestart {
    std::int32_t kind = 0;  // 0 none, 1 local shell, 2 serial line
    std::uint64_t tab_id = 0;
    std::string port;
    std::int32_t baud = 0;
  } held_restart;

 private:
  bool take_tab_requests(bool& frame_ends);
  void take_auto_file_channel();
  // Restart of the active tab as a local shell (kind 1) or a serial line.
  void restart_active_tab(std::int32_t kind, const std::string& port, std::int32_t baud);
  bool take_connect_requests();
  // The page that shows the active tab `tab`: its remote screen, its file
  // channel, or its terminal.
  void show_page_of(const TerminalTab& tab);
  // A tab about to connect a saved host: in use, named after it, its host.
  void take_tab_for_host(TerminalTab& tab, std::int32_t host);
  void take_local_requests();
  void take_macro_commands();
  void take_zmodem_upload();
  // Opens the host editor on `host` to supply the missing secret of `kind`;
  // saving it connects `tab` again (its file channel with `file_channel`).
  void open_editor_for_credential(TerminalTab& tab, std::int32_t host,
                                  terminal::ConnectionCredentialKind kind, bool file_channel);
  // The editor for a secret a connect of the tab now in front missed while
  // another tab was in front.
  void ask_for_wanted_secret();
};

}  // namespace korvel::ui
