#pragma once
// Typing hints over the terminal pane: a completion popup under the cursor
// (names of a folder when the word being typed is a path, else earlier commands
// and known subcommands), an error hint after a command failed (corrected
// command lines or help commands as chips), and the text an input method is
// composing, drawn at the cursor until it is committed.
//
// The recognisers, the did-you-mean search and the completion ranking are the
// hints library's; this unit decides what goes in, when, and how the popups
// look and answer clicks.
//
// Folder listings never run on the UI thread: a remote listing is an SFTP round
// trip and a local folder may sit on a slow mount. `PathLister` lists on one
// worker thread of its own; for a saved host it keeps its own SFTP connection,
// made from the tab channel's configuration, so the tab's channel (which the
// file panes and the connect thread use) is never touched from the worker and
// closing a tab never waits on it. That connection is closed once no tab of
// its host is connected. Results land in the path-name cache a frame
// or more later.
//
// What reaches the shell from here is text: names with a control character
// (or not valid UTF-8) are never offered, shell-special characters of a name
// are backslash-escaped as the shell's own completion does, and history and
// chip texts pass the cleaner used for snippets (clean_typed_text); a
// completion that would hold a line break is not offered, so a click never
// runs a command.
//
// Threads: UI thread, except PathLister's worker (which touches only its own
// connection and its locked queue).

#include <SDL2/SDL.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/core/rows.h"
#include "app/core/ssh_config.h"
#include "hints/completions.h"
#include "render/font_atlas.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::files {
class ShellSftpSession;
}

namespace korvel::ui {

struct TerminalWindow;
struct TerminalTab;

// [SECTION] State

// The last command sent with Enter, for the output analysis.
struct LastCommand {
  std::string word;  // extract_first_word of the line
  std::string line;
  std::uint64_t tab_id = 0;  // the tab it was typed in (0 = none)
  std::int64_t deadline_ns = 0;  // end of the output analysis
  std::vector<std::string> recent_lines;  // cursor row and up to five above it
};

struct ErrorHint {
  bool shown = false;
  std::int64_t time_shown_ns = 0;
  std::string title;
  std::vector<std::string> suggestions;
  std::string error_line;
  std::string usage_line;
  std::string example;
  std::vector<UiRect> chip_rects;  // of the drawn chips, rebuilt every frame
  UiRect close_rect;
};

enum class CompletionKind : std::int32_t { Folder = 0, File = 1, Subcommand = 2, History = 3 };

struct CompletionRow {
  std::string insert;  // what a click sends
  std::size_t erase = 0;  // characters of the typed prefix a click erases first
  std::string display;
  std::string description;
  CompletionKind kind = CompletionKind::File;
};

struct CompletionPopup {
  bool shown = false;
  std::vector<CompletionRow> rows;
  std::vector<UiRect> row_rects;
};

// Names of listed folders by "<host index>|<folder>", for one host index.
struct PathNameCache {
  static constexpr std::size_t kMaxEntries = 64;
  std::unordered_map<std::string, std::vector<std::string>> names;
  std::int32_t host_index = -1;
  // The saved host the index stood for (host_identity_key; empty for the local
  // disk): removing a host moves the ones after it into other rows, and one
  // host's names must never be offered for another.
  std::string host_key;
  std::string last_key;
  std::int64_t first_asked_ns = 0;
  // Stores a listing (emptying a full cache first); names with a control
  // character or invalid UTF-8 are dropped here, once per listing.
  void store(const std::string& key, std::vector<std::string> listing);
};

// [SECTION] Folder listings on a worker

// One worker thread that lists folders: remote ones over its own SFTP
// connection (made from the configuration given, reused while the host stays
// the same), local ones from the disk. One listing runs at a time; a new
// request replaces a waiting one. Errors give an empty listing.
class PathLister {
 public:
  struct Result {
    std::string key;
    std::int32_t host_index = -1;
    std::string host_key;  // as given to request
    std::vector<std::string> names;
  };

  PathLister();
  ~PathLister();
  PathLister(const PathLister&) = delete;
  PathLister& operator=(const PathLister&) = delete;

  // `config` null: a local listing. The worker starts on the first request.
  // `host_key` only travels with the result.
  void request(const std::string& key, std::int32_t host_index, const core::SshConfig* config,
               const std::string& dir, const std::string& host_key = std::string());
  // The key is waiting or being listed.
  bool pending(const std::string& key);
  // Listings finished since the last call, oldest first.
  std::vector<Result> take_results();
  // Closes the kept connection once no listing waits or runs: the tabs of its
  // host are gone, and a connection of this window must not stay logged in
  // after them. A later request connects again.
  void drop_connection();
  // Cancels a connect in progress, waits for the worker (a listing ends within
  // its time limit) and drops its connection.
  void stop();

 private:
  struct Job {
    std::string key;
    std::int32_t host_index = -1;
    std::string host_key;
    bool remote = false;
    core::SshConfig config;
    std::string dir;
  };
  void run();
  std::vector<std::string> list(const Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Job> waiting_;
  std::string running_key_;
  std::vector<Result> results_;
  bool stopping_ = false;
  bool drop_ = false;  // drop_connection asked, no request since
  std::atomic<bool> cancel_{false};
  std::thread thread_;
  // Worker only.
  std::unique_ptr<files::ShellSftpSession> sftp_;
  std::string sftp_identity_;
};

// Everything the hints keep across frames.
struct TypingHints {
  LastCommand last;
  std::deque<std::string> recent_commands;  // at most 200, oldest first
  bool recent_changed = false;
  ErrorHint error;
  CompletionPopup popup;
  PathNameCache paths;
  PathLister lister;
  // The saved host (index and host_identity_key) the lister was last asked to
  // list over its own connection; -1 when none is kept.
  std::int32_t lister_host = -1;
  std::string lister_host_key;
  // History completion: the candidates, what they were built from, the last
  // query and its results.
  std::vector<std::string> candidates;
  bool candidates_built = false;
  const void* candidates_history_data = nullptr;
  std::size_t candidates_history_count = 0;
  std::string last_query;
  std::vector<hints::CompletionSuggestion> last_results;
  // Where the completion popup was placed this frame.
  float anchor_x = 0, anchor_y = 0;
  // The text-input area last given to the input method (window pixels).
  SDL_Rect ime_area{};
  bool ime_area_set = false;
};

// [SECTION] Pure steps (tested without a window)

// The line a click may insert for a name: backslash before every character a
// shell would read specially (blank, quotes, $, `, ;, &, |, <, >, (, ), [, ], {,
// }, *, ?, !, #, ~, =, \\).
std::string shell_escape_name(const std::string& name);
// True when the text has a C0 or C1 control character, DEL, or is not valid
// UTF-8: such a name is never offered.
bool has_control_or_invalid(const std::string& text);

// Step at Enter: records a trimmed command line typed in tab `tab_id` (ignored
// when empty or not starting with a word character) and pushes it to the
// recent commands.
void record_command(TypingHints& hints, std::uint64_t tab_id, const std::string& line,
                    std::int64_t now_ns);

// Builds the error hint from the recent lines when one of them tells that the
// last command failed; true when the hint is shown now. `history` are the
// model's history rows (titles are commands).
bool build_error_hint(TypingHints& hints, const std::vector<core::ListItem>& history, bool chinese,
                      std::int64_t now_ns);

// The line being typed, read from the cursor line and the tab's typed line.
struct InputLine {
  std::string text;  // the input line
  std::string directory;  // the prompt's working directory, or empty
  std::int32_t hint_column = 0;
  bool prompt_found = false;
};
InputLine read_input_line(const std::string& cursor_line, std::int32_t cursor_col,
                          const std::string& typed_line, bool typed_valid);

// Rows for a cached folder: prefix matches in listing order, then (non-empty
// prefix) names containing it, at most 8.
std::vector<CompletionRow> path_completion_rows(const std::vector<std::string>& names,
                                                const std::string& prefix);
// Rows for completion suggestions; suggestions whose text to append would hold
// a line break are left out.
std::vector<CompletionRow> suggestion_rows(const std::vector<hints::CompletionSuggestion>& list);

// [SECTION] Per frame

// What the hints read each frame from the window.
struct HintFrame {
  TerminalWindow& term;
  float window_w = 0, window_h = 0;  // logical pixels
  std::int64_t now_ns = 0;
};

// Closes the error hint (a key or text sent to the terminal, a tab closed).
void close_error_hint(TypingHints& hints);

// Updates the hints (error-hint analysis, closing, completion) and draws the
// popups into new layers of the lists. Also takes finished listings into the
// cache. Called after the frame's requests, before the panes are composed.
void update_typing_hints(TypingHints& hints, const HintFrame& frame, const UiFrameInput& input,
                         render::FontAtlas& font, PanelList& panels, GlyphList& glyphs,
                         std::vector<LayerBreak>& breaks);

// Left button down at (x, y) in logical pixels, `clicks` its count in a
// multi-click: a completion row or an error hint chip or close button. True
// when the hints took the click; a row or chip takes a later press of a
// multi-click without typing anything.
bool typing_hints_click(TypingHints& hints, TerminalWindow& term, float x, float y, int clicks);

// At Enter sent to a live session of the active tab: records the command line
// when the tab's own pane was drawn last as active, is not on the alternate
// screen (a full-screen program) and its cursor line shows a prompt.
void note_enter_for_hints(TypingHints& hints, TerminalWindow& term, TerminalTab& tab);

// [SECTION] Input method

// The terminal's composition rectangle for the active pane (logical pixels):
// the cursor cell, at least 40 wide, up to the pane's right edge.
UiRect composition_rect(const TerminalWindow& term);

// Draws the active tab's composition text at the cursor (terminal page, no
// text field holding the input, find bar closed), in a new layer.
void draw_composition_text(TerminalWindow& term, render::FontAtlas& font, PanelList& panels,
                           GlyphList& glyphs, std::vector<LayerBreak>& breaks);

// The text-input area of the frame: a text field's caret when one was drawn,
// else the terminal's composition rectangle on the terminal page, else a
// field's fallback caret. Set on the window (set_text_input_area) with
// `factor` (window pixels per logical pixel). False when no area applies.
bool set_frame_ime_area(TypingHints& hints, const TerminalWindow& term, SDL_Window* window,
                        float factor);
// x, y, w, h times the factor, truncated, width and height at least 1.
SDL_Rect ime_area_pixels(const UiRect& rect, float factor);

}  // namespace korvel::ui
