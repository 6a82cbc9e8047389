/*
 * Suggests text at the terminal's cursor and types the chosen suggestion into the shell. Pressing
 * Enter records the command, and for three seconds its output is searched for an error to build a
 * hint with fixes. Each frame also reads the cursor's line and fills a popup with folder names or,
 * failing those, with completions from recent commands and history. Folder names come from a
 * worker thread: a frame asks for them, goes on without them, and a later frame moves the result
 * into a cache. Drawing stores the rectangles that the click handler tests, so a click acts on
 * what was drawn last. The final functions use the same pane geometry to place an input method's
 * text at the cursor.
 */
#include "ui/shell/terminal/typing_hints.h"

#include <algorithm>
#include <cmath>

#include "files/shell_sftp_session.h"
#include "hints/command_errors.h"
#include "hints/command_table.h"
#include "ui/shell/files/pane_paths.h"
#include "ui/shell/requests/list_requests.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/terminal_text.h"
#include "ui/shell/text_fields.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/shell/window_util.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

namespace {

// One cell of the pane in logical pixels, as the grid was drawn. At a
// fractional UI scale the grid covers less than the pane (it is sized with the
// whole terminal scale), so the pane shared out over its rows and columns is
// wider and taller than a cell; that share stands in only before a draw has
// measured the cell.
void pane_cell_size(const PaneGeometry& pane, float& cell_w, float& cell_h) {
  // The divisor is at least 1, so a pane with no columns yet does not divide by zero. An
  // unmeasured pane 800 wide with 80 columns gives a cell width of 10.
  cell_w = pane.cell_w > 0 ? pane.cell_w : pane.w / static_cast<float>(std::max(1, pane.columns));
  cell_h =
      pane.cell_h > 0 ? pane.cell_h : pane.h / static_cast<float>(std::max(1, pane.screen_rows));
}

// The cursor's row in the pane as drawn: a view scrolled back shows it that
// many rows lower, or below the pane's last row.
std::int32_t cursor_view_row(const PaneGeometry& pane, std::int32_t cursor_row) {
  // cursor_row counts from the first of total_rows, not from the top of the screen. With 24 screen
  // rows, 100 in total and the cursor on row 90, the result is 14; scrolled back by 12 it is 26,
  // past the last row, 23.
  return cursor_row + pane.screen_rows - pane.total_rows + pane.offset;
}

// Once this many commands are kept, the oldest is dropped for each new one.
constexpr std::size_t kMaxRecentCommands = 200;
// Limits both kinds of popup content: path rows stop at it, and the completion engine is asked for
// no more than this.
constexpr std::size_t kMaxRows = 8;
// How long after Enter the output is still searched for an error: three seconds.
constexpr std::int64_t kAnalysisNs = 3'000'000'000;
// An error hint closes by itself after twenty seconds.
constexpr std::int64_t kHintLifeNs = 20'000'000'000;
// The same folder must stay wanted for 75 ms before it is listed, so typing quickly through a long
// path does not start a listing for each folder on the way.
constexpr std::int64_t kListDelayNs = 75'000'000;
// A listing that stalls must not hold the worker (and the window's exit) long.
constexpr int kListTimeoutMs = 5000;

bool has_line_break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// A chip's text as it may be typed: the snippet cleaner, and no line break.
std::string typeable(const std::string& text) {
  // The cleaner lets line breaks through, and a line break sent to the shell would run the
  // command. With them removed, a chip only fills the line and the user still presses Enter.
  std::string out = clean_typed_text(text);
  out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }),
            out.end());
  return out;
}

// Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx: a two-byte
// letter such as "é" counts once. The result is used as a number of Backspace presses, so a byte
// count would erase too much.
std::size_t utf8_char_count(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Id 0 stands for no tab. The pointer returned is borrowed from the window's tab list and must not
// outlive the tab's entry there.
TerminalTab* tab_by_id(const TerminalWindow& term, std::uint64_t id) {
  if (id == 0) return nullptr;
  for (const auto& tab : term.tabs)
    if (tab->id == id) return tab.get();
  return nullptr;
}

bool session_live(TerminalTab& tab) { return tab.session.is_connected(); }

// Sends a suggestion to the shell and notes it in the typed line.
void send_typed(TerminalTab& tab, std::size_t erase, const std::string& text) {
  // 0x7f is the byte a terminal usually sends for Backspace. One goes out per character to erase,
  // ahead of the new text and in the same send.
  tab.session.send_input(std::string(erase, '\x7f') + text);
  // Returns the view to the newest rows, so the line just typed into is visible.
  tab.scrollback_offset = 0;
  // The local copy of the line gets the same edit as the shell: the erased characters come off
  // first, then the new text is added. If the two drifted apart, read_input_line would compare the
  // screen with a wrong line.
  for (std::size_t i = 0; i < erase; ++i) pop_utf8_char(tab.typed_line);
  note_typed_text(tab.typed_line, tab.typed_line_valid, text);
}

UiColor role(UiRole r) { return palette(r); }

}  // namespace

// [SECTION] Pure steps

std::string shell_escape_name(const std::string& name) {
  static constexpr std::string_view kSpecial = " \t\\\"'$`;&|<>()[]{}*?!#~=";
  std::string out;
  out.reserve(name.size() + 4);
  for (char c : name) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Text passes only if cleaning would leave it unchanged. A listed name that cleaning alters could
// not be typed as it is on the disk, so it is not offered at all.
bool has_control_or_invalid(const std::string& text) {
  // The cleaner keeps TAB, LF and CR (they are typed); here they count too.
  return text.find_first_of("\t\n\r") != std::string::npos || clean_typed_text(text) != text;
}

void PathNameCache::store(const std::string& key, std::vector<std::string> listing) {
  // A full cache is emptied whole when a new folder arrives; replacing the names of a folder
  // already held does not empty it. Either way, pointers that cached_or_asked returned earlier may
  // no longer hold, so do not keep them across a store.
  if (names.size() >= kMaxEntries && names.find(key) == names.end()) names.clear();
  listing.erase(std::remove_if(listing.begin(), listing.end(), has_control_or_invalid),
                listing.end());
  names[key] = std::move(listing);
}

void record_command(TypingHints& hints, std::uint64_t tab_id, const std::string& line,
                    std::int64_t now_ns) {
  // A line that does not begin with a word character leaves the previous command and its analysis
  // as they were.
  if (line.empty() || !hints::is_word_char(static_cast<unsigned char>(line[0]))) return;
  LastCommand& last = hints.last;
  last.word = hints::extract_first_word(line);
  last.line = line;
  last.tab_id = tab_id;
  last.deadline_ns = now_ns + kAnalysisNs;
  last.recent_lines.clear();
  // Only back-to-back repeats are merged. The same command may appear again further back in the
  // list.
  if (hints.recent_commands.empty() || hints.recent_commands.back() != line) {
    hints.recent_commands.push_back(line);
    if (hints.recent_commands.size() > kMaxRecentCommands) hints.recent_commands.pop_front();
    hints.recent_changed = true;
  }
}

// The first output row that matches decides the kind of error, and within a row the narrower tests
// come first. With no match it returns false before changing anything, so the caller can try again
// next frame with more output, until the deadline passes.
bool build_error_hint(TypingHints& hints, const std::vector<core::ListItem>& history, bool chinese,
                      std::int64_t now_ns) {
  LastCommand& last = hints.last;
  const std::string& word = last.word;
  int kind = 0;
  bool usage_row = false;
  std::string matched, unknown;
  // After a help request a usage line is the expected answer and not a sign of an error. The other
  // three tests still apply to it.
  const bool help = hints::is_help_request(last.line);
  for (const std::string& row : last.recent_lines) {
    if (hints::is_command_not_found(row, word)) kind = 1;
    else if (hints::find_unknown_subcommand(row, word, unknown)) kind = 2;
    else if (hints::is_usage_error(row, word)) kind = 3;
    else if (!help && hints::is_usage_line(row, word)) {
      kind = 3;
      usage_row = true;
    }
    if (kind != 0) {
      matched = row;
      break;
    }
  }
  if (kind == 0) return false;

  // Ends the analysis for this command, even if no suggestion comes out below; otherwise a closed
  // hint would be built again on the next frame.
  last.deadline_ns = now_ns;
  ErrorHint& hint = hints.error;
  hint.title.clear();
  hint.suggestions.clear();
  hint.error_line.clear();
  hint.usage_line.clear();
  hint.example.clear();

  std::vector<std::string> found;
  if (kind == 1) {
    // A command the shell did not find is taken out of the recent list, so the typo is not offered
    // as a completion later. The comparison makes sure that the entry removed is this command and
    // not an older one.
    if (!hints.recent_commands.empty() && hints.recent_commands.back() == last.line) {
      hints.recent_commands.pop_back();
      hints.recent_changed = true;
    }
    std::vector<std::string> candidates;
    // Only the first word of each earlier line is a candidate. The failed word itself is skipped,
    // because history may hold the same typo and it would be its own closest match.
    const auto add = [&](const std::string& line) {
      std::string first = hints::extract_first_word(line);
      if (!first.empty() && first != word) candidates.push_back(std::move(first));
    };
    for (const std::string& c : hints.recent_commands) add(c);
    for (const core::ListItem& row : history) add(row.title);
    for (const hints::CommandHint& h : hints::list_command_hints()) candidates.push_back(h.command);
    // Only the first word is replaced and the rest of the line is kept: for "gti status" and the
    // fix "git", substr(3) gives " status" and the row becomes "git status". The min keeps substr
    // from throwing if the word were longer than the line.
    for (const std::string& fix : hints::suggest_similar_words(word, candidates, 3))
      found.push_back(fix + last.line.substr(std::min(word.size(), last.line.size())));
    hint.title = chinese ? "是不是想输入：" : "Did you mean:";
  } else if (kind == 2) {
    if (const std::vector<std::string>* subs = hints::find_known_subcommands(word))
      for (const std::string& fix : hints::suggest_similar_words(unknown, *subs, 3))
        found.push_back(hints::replace_mistyped_word(last.line, unknown, fix));
    // With no known subcommands, or none close enough, the hint falls back to advising help. The
    // next test is a separate if, so that this changed kind reaches it.
    if (found.empty()) kind = 3;
    else hint.title = chinese ? "是不是想输入：" : "Did you mean:";
  }
  if (kind == 3) {
    const std::string help_line = hints::build_help_suggestion(last.line);
    if (!help_line.empty()) found.push_back(help_line);
    found.push_back("man " + word);
    hint.title = chinese ? "参数或用法可能不对，先看帮助：" : "Looks like a usage error — try:";
  }
  for (const std::string& s : found) {
    // Suggestions hold text that came from the command line or history and a click sends them to
    // the shell, so each is cleaned first. One that ends up empty gets no chip.
    std::string text = typeable(s);
    if (!text.empty()) hint.suggestions.push_back(std::move(text));
  }
  if (hint.suggestions.empty()) return false;

  // When the match was a usage line, the search below fills usage_line from the same output, so it
  // is not shown a second time as the error.
  if (!usage_row && !matched.empty()) hint.error_line = shorten_to_100_bytes(matched);
  for (const std::string& row : last.recent_lines) {
    if (hints::is_usage_line(row, word)) {
      hint.usage_line = shorten_to_100_bytes(trim_whitespace(row));
      break;
    }
  }
  // For a usage error the typed line names the right command. For the other kinds it holds the
  // mistyped word, so the example is looked up for the first suggestion instead.
  const std::string example =
      hints::lookup_usage_example(kind == 3 ? last.line : hint.suggestions.front(), chinese);
  if (!example.empty()) hint.example = (chinese ? "示例：" : "e.g. ") + example;
  hint.shown = true;
  hint.time_shown_ns = now_ns;
  return true;
}

// Combines two views of the input: what the pane shows after the prompt, and what was typed
// according to the tab. Without a prompt the whole cursor line is taken as the text, and
// prompt_found tells the caller so.
InputLine read_input_line(const std::string& cursor_line, std::int32_t cursor_col,
                          const std::string& typed_line, bool typed_valid) {
  InputLine out;
  const std::int64_t mark = find_prompt_end(cursor_line);
  out.prompt_found = mark >= 0;
  const std::string screen =
      out.prompt_found
          ? cursor_line.substr(static_cast<std::size_t>(prompt_input_start(cursor_line)))
          : cursor_line;
  out.directory = prompt_directory(cursor_line);
  out.text = screen;
  // The typed line wins only when it continues the screen text, which happens while the shell's
  // echo is still on its way. If the screen shows something else, for example a line recalled by
  // the shell, the screen is believed.
  if (typed_valid &&
      (screen.empty() || (typed_line.size() >= screen.size() && starts_with(typed_line, screen))))
    out.text = typed_line;
  out.hint_column = cursor_col;
  // The cursor has not moved yet for characters not echoed. With "git ch" on the screen and "git
  // che" typed, the hint moves one column right, to where the cursor will be. The width is counted
  // in terminal columns and not in bytes.
  if (out.prompt_found && out.text.size() > screen.size() && starts_with(out.text, screen))
    out.hint_column += terminal_text_columns(out.text.substr(screen.size()));
  return out;
}

// Names that start with the prefix come first and names that merely contain it follow, up to the
// row limit over both. For the prefix "do", "docs/" gives a row inserting "cs/" with nothing
// erased, and "undo" gives one that erases 2 characters and inserts "undo". Letter case matters.
std::vector<CompletionRow> path_completion_rows(const std::vector<std::string>& names,
                                                const std::string& prefix) {
  std::vector<CompletionRow> rows;
  const auto add = [&](const std::string& name, bool contained) {
    const bool folder = !name.empty() && name.back() == '/';
    const std::string bare = folder ? name.substr(0, name.size() - 1) : name;
    CompletionRow row;
    // A name that only contains the prefix replaces the typed prefix: the
    // prefix is erased first, then the whole name goes in.
    const std::string rest = contained ? bare : bare.substr(prefix.size());
    // The folder's slash is added after escaping and is missing from the displayed name. A file
    // already typed in full gives an empty insert, which the click handler does not send.
    row.insert = shell_escape_name(rest) + (folder ? "/" : "");
    row.erase = contained ? utf8_char_count(prefix) : 0;
    row.display = bare;
    row.kind = folder ? CompletionKind::Folder : CompletionKind::File;
    rows.push_back(std::move(row));
  };
  // Returns a view into the name without its folder slash, so it is valid only while the list of
  // names is.
  const auto bare_of = [](const std::string& name) {
    return !name.empty() && name.back() == '/' ? std::string_view(name).substr(0, name.size() - 1)
                                               : std::string_view(name);
  };
  for (const std::string& name : names) {
    if (rows.size() >= kMaxRows) break;
    if (bare_of(name).substr(0, prefix.size()) == prefix) add(name, false);
  }
  // Every name starts with an empty prefix, so the first pass has already offered them all.
  if (!prefix.empty()) {
    for (const std::string& name : names) {
      if (rows.size() >= kMaxRows) break;
      const std::string_view bare = bare_of(name);
      if (bare.substr(0, prefix.size()) != prefix && bare.find(prefix) != std::string_view::npos)
        add(name, true);
    }
  }
  return rows;
}

// Keeps the order of the suggestions. The insert is only the part still missing from the line,
// while the display shows the whole command.
std::vector<CompletionRow> suggestion_rows(const std::vector<hints::CompletionSuggestion>& list) {
  std::vector<CompletionRow> rows;
  for (const hints::CompletionSuggestion& s : list) {
    // A completion never runs anything: a suffix with a line break is left out.
    if (has_line_break(s.suffix)) continue;
    CompletionRow row;
    row.insert = clean_typed_text(s.suffix);
    row.display = clean_typed_text(s.command);
    row.description = s.label;
    row.kind = s.from_history ? CompletionKind::History : CompletionKind::Subcommand;
    rows.push_back(std::move(row));
  }
  return rows;
}

// [SECTION] Folder listings on a worker

PathLister::PathLister() = default;

// The worker uses this object's members, so it must be joined before they are destroyed.
PathLister::~PathLister() { stop(); }

// Only one request waits at a time: a newer one replaces it, while a listing already running is
// left to finish. The configuration is copied into the job, so the worker does not depend on the
// caller's object. A null configuration means the local disk.
void PathLister::request(const std::string& key, std::int32_t host_index,
                         const core::SshConfig* config, const std::string& dir,
                         const std::string& host_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  Job job;
  job.key = key;
  job.host_index = host_index;
  job.host_key = host_key;
  job.remote = config != nullptr;
  if (config) job.config = *config;
  job.dir = dir;
  waiting_ = std::move(job);
  // A remote listing wants the connection after all; a local one leaves a
  // drop asked for to happen after it.
  if (config) drop_ = false;
  // The thread starts with the first request, so a lister that is never asked costs no thread.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_one();
}

bool PathLister::pending(const std::string& key) {
  // An idle worker has an empty running_key_, so an empty key would otherwise be reported as
  // running.
  if (key.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return running_key_ == key || (waiting_ && waiting_->key == key);
}

std::vector<PathLister::Result> PathLister::take_results() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Empties the list under the lock and hands it over, so each result is delivered once and the
  // caller stores it without holding up the worker.
  return std::exchange(results_, {});
}

void PathLister::drop_connection() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The connection is opened on the worker's thread, so without a thread there is none to drop.
  // The flag leaves the closing to the worker, which may be using the connection at this moment.
  if (stopping_ || !thread_.joinable()) return;
  drop_ = true;
  wake_.notify_one();
}

// The flag is set under the mutex so that the worker cannot miss it between testing its condition
// and going to sleep. cancel_ then ends a connection attempt in progress. The connection may be
// touched from this thread only after the join. A second call finds nothing to join.
void PathLister::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    waiting_.reset();
  }
  cancel_.store(true);
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  sftp_.reset();
}

void PathLister::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // The wait releases the mutex while asleep. The loop also gives it up around connecting,
    // listing and closing, so the UI thread's calls do not wait for the network.
    wake_.wait(lock, [this] { return stopping_ || waiting_.has_value() || drop_; });
    if (stopping_) break;
    // A waiting job goes before a drop. After a local job the drop flag is still set, so the next
    // turn of the loop closes the connection.
    if (!waiting_) {
      drop_ = false;
      lock.unlock();
      sftp_.reset();
      sftp_identity_.clear();
      lock.lock();
      continue;
    }
    Job job = std::move(*waiting_);
    waiting_.reset();
    // Set under the same lock that empties waiting_, so pending() sees the key in one place or the
    // other and the folder is not requested twice.
    running_key_ = job.key;
    lock.unlock();
    std::vector<std::string> names = list(job);
    lock.lock();
    // The result is queued even when it is empty, so a folder without names is cached too and not
    // asked for again.
    running_key_.clear();
    results_.push_back({job.key, job.host_index, job.host_key, std::move(names)});
  }
  lock.unlock();
  sftp_.reset();
}

// Runs on the worker without the mutex; sftp_ and sftp_identity_ belong to that thread while it
// runs. A failed connection and an empty folder both come back as an empty list.
std::vector<std::string> PathLister::list(const Job& job) {
  std::vector<std::string> names;
  if (!job.remote) {
    // The slash at the end of a name is how path_completion_rows recognises a folder.
    for (const files::FileEntry& entry : list_local_directory(job.dir))
      if (entry.name != "..") names.push_back(entry.is_dir ? entry.name + "/" : entry.name);
    return names;
  }
  const core::SshConfig& c = job.config;
  // The open connection is reused only for the same list position, user, host and port, as in
  // "2|user@host:22". A change in any of them opens a new one.
  const std::string identity =
      std::to_string(job.host_index) + "|" + c.user + "@" + c.host + ":" + std::to_string(c.port);
  const bool kept = sftp_ && identity == sftp_identity_ && sftp_->is_connected();
  if (!kept) {
    sftp_ = std::make_unique<files::ShellSftpSession>();
    sftp_->client().engine.options.timeout_ms = kListTimeoutMs;
    std::string error;
    // The callback lets stop() end a slow connection attempt instead of waiting for it in the
    // join.
    if (!sftp_->client().connect(c, error, [this] { return cancel_.load(); })) {
      sftp_.reset();
      return names;
    }
    sftp_identity_ = identity;
  }
  std::string error;
  names = sftp_->list_names(job.dir, error);
  // An error on a connection that is still up, such as a folder that cannot be read, is not
  // retried.
  if (!error.empty() && !sftp_->is_connected()) {
    sftp_.reset();
    // The connection kept from an earlier listing was cut since (the server
    // dropped it while the tab reconnected): the folder is asked again over a
    // fresh one, or it would be kept as empty and never complete again.
    if (kept && !cancel_.load()) return list(job);
  }
  return names;
}

// [SECTION] Per frame

void close_error_hint(TypingHints& hints) { hints.error.shown = false; }

namespace {

// Popup origin at the hint column's cell below the cursor line, moved to stay
// inside the window and flipped above the line near the bottom.
void place_popup(const PaneGeometry& pane, std::int32_t cursor_row, std::int32_t hint_column,
                 float width, float height, float window_w, float window_h, float& x, float& y) {
  float cell_w = 0, cell_h = 0;
  pane_cell_size(pane, cell_w, cell_h);
  const std::int32_t screen_row = cursor_view_row(pane, cursor_row);
  x = pane.x + cell_w * static_cast<float>(hint_column);
  // The left limit is applied last, so a popup wider than the window starts at 4 and runs over on
  // the right.
  if (x + width > window_w) x = window_w - width - 8;
  x = std::max(4.0f, x);
  y = pane.y + cell_h * static_cast<float>(screen_row + 1) + 3;
  // Leaves the same gap of 3 above the line as below it. For a line from 700 to 720 and a popup
  // 100 high, y goes from 723 to 597, and the popup ends at 697.
  if (y + height > window_h) y -= 6 + height + cell_h;
}

void draw_row_icon(PanelList& panels, CompletionKind kind, float cx, float cy) {
  switch (kind) {
    case CompletionKind::Folder: {
      const UiColor c = role(UiRole::accent);
      panels.push_back(make_panel(cx - 7, cy - 5, 6, 3, 1.2f, c));
      panels.push_back(make_panel(cx - 7, cy - 3, 14, 9, 2, c));
      break;
    }
    case CompletionKind::File:
      panels.push_back(make_panel(cx - 5, cy - 7, 11, 14, 2, role(UiRole::text_tertiary)));
      break;
    // Two bars turned 45 degrees either way (pi/4 radians) form an arrowhead.
    case CompletionKind::Subcommand: {
      const UiColor c = role(UiRole::accent);
      push_rotated_bar(panels, cx - 2, cy - 3, 8, 2, 0.785398f, c);
      push_rotated_bar(panels, cx - 2, cy + 3, 8, 2, -0.785398f, c);
      break;
    }
    // A square of 14 with a corner radius of 7 is a disc; the two bars in the surface colour are
    // the clock's hands.
    case CompletionKind::History: {
      panels.push_back(make_panel(cx - 7, cy - 7, 14, 14, 7, role(UiRole::text_tertiary)));
      const UiColor hand = role(UiRole::surface);
      panels.push_back(make_panel(cx - 1, cy - 5, 2, 6, 1, hand));
      panels.push_back(make_panel(cx - 1, cy - 1, 5, 2, 1, hand));
      break;
    }
  }
}

void draw_completion_popup(TypingHints& hints, const HintFrame& frame, const UiFrameInput& input,
                           std::int32_t hint_column, render::FontAtlas& font, PanelList& panels,
                           GlyphList& glyphs, std::vector<LayerBreak>& breaks) {
  CompletionPopup& popup = hints.popup;
  const TerminalWindow& term = frame.term;
  // The widest row sets the width, between 150 and 480. The 56 covers the icon and margins around
  // the name, and a description adds its own width plus a gap of 18.
  float width = 150;
  std::vector<float> desc_w(popup.rows.size(), 0.0f);
  for (std::size_t i = 0; i < popup.rows.size(); ++i) {
    const CompletionRow& row = popup.rows[i];
    float w = measure_text(font, row.display, false, false, 0.58f) + 56;
    if (!row.description.empty()) {
      desc_w[i] = measure_text(font, row.description, false, false, 0.52f);
      w += 18 + desc_w[i];
    }
    width = std::max(width, w);
  }
  width = std::min(width, 480.0f);
  const float height = static_cast<float>(popup.rows.size()) * 24 + 10;
  float x = 0, y = 0;
  place_popup(term.metrics.pane, term.metrics.cursor_row, hint_column, width, height,
              frame.window_w, frame.window_h, x, y);
  hints.anchor_x = x;
  hints.anchor_y = y;

  push_layer_break(breaks, panels, glyphs);
  draw_popup_background(panels, {x, y, width, height});
  // Row i and rectangle i must stay a pair, because the click handler uses the index of the
  // rectangle to find the row.
  popup.row_rects.clear();
  for (std::size_t i = 0; i < popup.rows.size(); ++i) {
    const CompletionRow& row = popup.rows[i];
    const float top = y + 5 + 24 * static_cast<float>(i);
    const UiRect hit{x, top, width, 24};
    popup.row_rects.push_back(hit);
    if (!term.model.modal_open && point_in_rect(input.mouse_x, input.mouse_y, hit))
      panels.push_back(make_panel(x + 4, top + 1, width - 8, 22, 6, role(UiRole::accent_tint)));
    draw_row_icon(panels, row.kind, x + 16, top + 12);
    float text_w = width - 44;
    if (!row.description.empty()) {
      // The description leaves at least 80 of the width free, and the name gets what remains. In a
      // popup 480 wide with a description of 200, the name has 480 - 44 - 200 - 18 = 218; longer
      // text is shortened.
      const float dw = std::min(desc_w[i], width - 80);
      draw_text_in_box(font, elide_text_end(font, row.description, dw, false, false, 0.52f),
                       x + width - 12 - dw, top, dw, 24, role(UiRole::text_tertiary), glyphs,
                       TextAlign::Right, 0, false, false, 0.52f);
      text_w -= dw + 18;
    }
    const bool accent_text =
        row.kind == CompletionKind::Folder || row.kind == CompletionKind::Subcommand;
    draw_text_in_box(font, elide_text_end(font, row.display, text_w, false, false, 0.58f), x + 34,
                     top, text_w, 24, role(accent_text ? UiRole::accent : UiRole::text_primary),
                     glyphs, TextAlign::Left, 0, false, false, 0.58f);
  }
}

void draw_error_hint(TypingHints& hints, const HintFrame& frame, const UiFrameInput& input,
                     std::int32_t hint_column, render::FontAtlas& font, PanelList& panels,
                     GlyphList& glyphs, std::vector<LayerBreak>& breaks) {
  ErrorHint& hint = hints.error;
  const TerminalWindow& term = frame.term;
  const PaneGeometry& pane = term.metrics.pane;
  // Points at the strings inside the hint, so it is for use within this call only.
  struct Line {
    const std::string* text;
    UiRole color;
  };
  std::vector<Line> lines;
  if (!hint.error_line.empty()) lines.push_back({&hint.error_line, UiRole::danger});
  if (!hint.usage_line.empty()) lines.push_back({&hint.usage_line, UiRole::text_secondary});
  if (!hint.example.empty()) lines.push_back({&hint.example, UiRole::accent});
  // Each detail line takes 21, plus 6 of spacing, below a title row of 36. Three lines give 63 + 6
  // + 36 = 105.
  const float block = lines.empty() ? 0.0f : static_cast<float>(lines.size()) * 21 + 6;
  const float height = block + 36;
  const float title_w = measure_text(font, hint.title, false, false, 0.58f);
  std::vector<float> chip_w;
  float width = title_w + 24;
  for (const std::string& s : hint.suggestions) {
    chip_w.push_back(measure_text(font, s, false, false, 0.58f) + 22);
    width += chip_w.back() + 8;
  }
  // Room for the close button, which the chips may not enter.
  width += 30;
  for (const Line& line : lines)
    width = std::max(width, 28 + measure_text(font, *line.text, false, false, 0.52f));
  // A long message may not widen the hint past its pane less 24, but a narrow pane still gets 260.
  width = std::min(width, std::max(pane.w - 24, 260.0f));
  float x = 0, y = 0;
  place_popup(pane, term.metrics.cursor_row, hint_column, width, height, frame.window_w,
              frame.window_h, x, y);

  push_layer_break(breaks, panels, glyphs);
  draw_popup_background(panels, {x, y, width, height});
  draw_text_in_box(font, hint.title, x + 14, y, title_w, 36, role(UiRole::text_secondary), glyphs,
                   TextAlign::Left, 0, false, false, 0.58f);
  const bool pointer = !term.model.modal_open;
  hint.chip_rects.clear();
  float cx = x + 14 + title_w + 10;
  for (std::size_t i = 0; i < hint.suggestions.size(); ++i) {
    const float cw = chip_w[i];
    // Chips that do not fit are left out, so there may be fewer rectangles than suggestions.
    // Stopping here, and not skipping to a shorter chip, keeps the indexes of the two lists
    // matched.
    if (cx + cw > x + width - 30) break;
    const UiRect chip{cx, y + 6, cw, 24};
    UiColor fill = role(UiRole::accent_tint);
    if (pointer && point_in_rect(input.mouse_x, input.mouse_y, chip)) {
      // Under the pointer the fill moves 6% of the way to white: a channel at 0.5 becomes 0.53.
      fill.r += (1 - fill.r) * 0.06f;
      fill.g += (1 - fill.g) * 0.06f;
      fill.b += (1 - fill.b) * 0.06f;
    }
    panels.push_back(make_panel(chip, 7, fill));
    draw_text_in_box(font, hint.suggestions[i], cx + 11, chip.y, cw - 18, 24, role(UiRole::accent),
                     glyphs, TextAlign::Left, 0, false, false, 0.58f);
    hint.chip_rects.push_back(chip);
    cx += cw + 8;
  }
  hint.close_rect = {x + width - 28, y + 7, 22, 22};
  if (pointer && point_in_rect(input.mouse_x, input.mouse_y, hint.close_rect))
    panels.push_back(make_panel(hint.close_rect, 6, role(UiRole::accent_tint)));
  const UiColor cross = with_alpha(role(UiRole::text_secondary), 0.9f);
  const float mx = hint.close_rect.x + 11, my = hint.close_rect.y + 11;
  push_rotated_bar(panels, mx, my, 10, 1.8f, 0.785398f, cross);
  push_rotated_bar(panels, mx, my, 10, 1.8f, -0.785398f, cross);
  for (std::size_t i = 0; i < lines.size(); ++i)
    draw_text_in_box(font, elide_text_end(font, *lines[i].text, width - 28, false, false, 0.52f),
                     x + 14, y + 30 + 21 * static_cast<float>(i), width - 28, 21,
                     role(lines[i].color), glyphs, TextAlign::Left, 0, false, false, 0.52f);
}

// Copying the whole history on each frame would be wasteful, so the list is rebuilt only after a
// change. History is compared by address and length, not by content; code that edits an entry in
// place must clear candidates_built.
void rebuild_candidates(TypingHints& hints, const std::vector<core::ListItem>& history) {
  if (hints.candidates_built && !hints.recent_changed &&
      hints.candidates_history_data == static_cast<const void*>(history.data()) &&
      hints.candidates_history_count == history.size())
    return;
  hints.candidates.clear();
  hints.candidates.reserve(hints.recent_commands.size() + history.size());
  for (const std::string& c : hints.recent_commands) hints.candidates.push_back(c);
  for (const core::ListItem& row : history) hints.candidates.push_back(row.title);
  hints.candidates_built = true;
  hints.recent_changed = false;
  hints.candidates_history_data = history.data();
  hints.candidates_history_count = history.size();
  hints.last_query.clear();  // the same line may complete differently now
}

// The folder's names when cached; asks the worker for them otherwise.
const std::vector<std::string>* cached_or_asked(TypingHints& hints, TerminalWindow& term,
                                                TerminalTab& tab, std::int32_t host,
                                                const std::string& dir, std::int64_t now) {
  // A null return means that the names are not here yet, and the caller simply tries again on the
  // next frame. The pointer returned leads into the cache and is meant for immediate use.
  PathNameCache& cache = hints.paths;
  const std::vector<core::SessionItem>& rows = term.model.state.hosts;
  const std::string who = host >= 0 && static_cast<std::size_t>(host) < rows.size()
                              ? host_identity_key(rows[static_cast<std::size_t>(host)])
                              : std::string();
  // The cache serves one host at a time. The identity is compared as well as the index, because
  // after a change to the host list the same index may mean another machine.
  if (host != cache.host_index || who != cache.host_key) {
    cache.names.clear();
    cache.last_key.clear();
    cache.host_index = host;
    cache.host_key = who;
  }
  const std::string key = std::to_string(host) + "|" + dir;
  // A different folder restarts the 75 ms delay; asking for the same one on every frame does not.
  if (key != cache.last_key) {
    cache.last_key = key;
    cache.first_asked_ns = now;
  }
  const auto it = cache.names.find(key);
  // A folder known to be empty is also a hit, so it is not listed again.
  if (it != cache.names.end()) return &it->second;
  if (now - cache.first_asked_ns < kListDelayNs || hints.lister.pending(key)) return nullptr;
  if (host >= 0) {
    // Skipped while the channel connects or is down: the next frame asks again.
    if (!tab.sftp.is_connected() || term.connecting(&tab)) return nullptr;
    if (const core::SshConfig* config = tab.sftp.ssh_config()) {
      hints.lister.request(key, host, config, dir, who);
      // Remembers whose connection the lister may now hold, so that update_typing_hints can have
      // it dropped when the host's last connected tab is gone.
      hints.lister_host = host;
      hints.lister_host_key = who;
    }
  } else {
    hints.lister.request(key, host, nullptr, dir);
  }
  return nullptr;
}

// Which disk a path word of this tab is listed on: its saved host (0 and up),
// the local disk (-1) for a local shell, none (-2) for anything else (a serial
// line's prompt is another machine's).
std::int32_t listing_host(TerminalTab& tab) {
  if (tab.saved_host >= 0) return tab.saved_host;
  terminal::TransportKind kind{};
  if (tab.session.connected_kind(kind) && kind == terminal::TransportKind::LocalShell) return -1;
  return -2;
}

// Path names are tried first; commands are suggested when the last word is no path, its names have
// not arrived, or none of them match.
void update_completion(TypingHints& hints, const HintFrame& frame, TerminalTab& tab,
                       const InputLine& in) {
  CompletionPopup& popup = hints.popup;
  TerminalWindow& term = frame.term;
  // The last word starts after the last blank: "cat src/ma" gives "src/ma", which is then split
  // into a folder to list and a prefix to match.
  const std::size_t blank = in.text.find_last_of(" \t");
  const std::string last_word = blank == std::string::npos ? in.text : in.text.substr(blank + 1);
  std::string dir, prefix;
  if (hints::is_path_argument(in.text, last_word, !in.directory.empty()) &&
      split_typed_remote_path(last_word, in.directory, dir, prefix)) {
    const std::int32_t host = listing_host(tab);
    if (host >= -1) {
      if (const std::vector<std::string>* names =
              cached_or_asked(hints, term, tab, host, dir, frame.now_ns))
        popup.rows = path_completion_rows(*names, prefix);
    }
    if (!popup.rows.empty()) return;
  }
  // Command suggestions give way to an open error hint, since both would hang at the same spot.
  // They also need a prompt, or program output would be completed as if it were a command.
  if (hints.error.shown || !in.prompt_found) return;
  rebuild_candidates(hints, term.model.state.history);
  const bool zh = term.chinese();
  // The labels depend on the language, so it is part of the remembered query and switching it
  // computes them again. The query is never empty, so clearing last_query always forces a new
  // search.
  const std::string query = (zh ? "z|" : "e|") + in.text;
  if (query != hints.last_query) {
    hints.last_query = query;
    hints.last_results = hints::suggest_completions(in.text, hints.candidates, zh, kMaxRows);
  }
  popup.rows = suggestion_rows(hints.last_results);
}

}  // namespace

// Call once per frame. The order matters: finished listings are stored before completion looks for
// them, and an error hint is built or closed before completion decides whether it may show
// commands.
void update_typing_hints(TypingHints& hints, const HintFrame& frame, const UiFrameInput& input,
                         render::FontAtlas& font, PanelList& panels, GlyphList& glyphs,
                         std::vector<LayerBreak>& breaks) {
  TerminalWindow& term = frame.term;
  UiShellModel& model = term.model;
  const std::int64_t now = frame.now_ns;
  // A listing that finishes after the user has moved to another host is dropped, so its names
  // cannot appear under the wrong machine.
  for (PathLister::Result& r : hints.lister.take_results())
    if (r.host_index == hints.paths.host_index && r.host_key == hints.paths.host_key)
      hints.paths.store(r.key, std::move(r.names));

  // The lister's own connection lives only while a tab of its host is
  // connected: closing the last of them (or removing the host) closes it too.
  if (hints.lister_host >= 0) {
    const std::vector<core::SessionItem>& rows = model.state.hosts;
    const auto row = static_cast<std::size_t>(hints.lister_host);
    const bool same_host =
        row < rows.size() && host_identity_key(rows[row]) == hints.lister_host_key;
    const bool used =
        same_host && std::any_of(term.tabs.begin(), term.tabs.end(), [&](const auto& t) {
          return t->in_use && t->saved_host == hints.lister_host && t->session.is_connected();
        });
    if (!used) {
      hints.lister.drop_connection();
      // Forgetting the host makes this a single request and not one on every later frame.
      hints.lister_host = -1;
      hints.lister_host_key.clear();
    }
  }

  // The command's tab went away: its analysis and hint go with it.
  if (hints.last.tab_id != 0 && !tab_by_id(term, hints.last.tab_id)) {
    hints.last = LastCommand{};
    close_error_hint(hints);
  }
  TerminalTab* tab = term.active_tab();
  // The pane's lines are this tab's only once it has been drawn as active.
  const bool drawn = tab && term.metrics.tab_id == tab->id;
  const bool command_tab = tab && tab->id == hints.last.tab_id;
  // Recent lines come from the pane drawn last frame; the pane reads them while
  // the analysis runs.
  term.metrics.want_recent_lines = command_tab && now < hints.last.deadline_ns;
  if (command_tab && drawn && now < hints.last.deadline_ns && !hints.error.shown &&
      !hints.last.word.empty()) {
    hints.last.recent_lines = term.metrics.recent_lines;
    // The return value is not needed: success sets error.shown, and that stops further attempts.
    // Otherwise this runs again each frame until the deadline.
    build_error_hint(hints, model.state.history, term.chinese(), now);
  }
  // Switching to another tab closes the hint for good; returning to the command's tab does not
  // bring it back.
  if (hints.error.shown && (!command_tab || now - hints.error.time_shown_ns > kHintLifeNs))
    close_error_hint(hints);

  CompletionPopup& popup = hints.popup;
  popup.rows.clear();
  popup.shown = false;
  const bool terminal_page = term.page() == kPageTerminal;
  // The popups hang under the cursor's line: with that line scrolled out of
  // the pane they would point at other text, and a full-screen program shows
  // no prompt to complete.
  const PaneGeometry& pane = term.metrics.pane;
  const std::int32_t view_row = cursor_view_row(pane, term.metrics.cursor_row);
  const bool cursor_shown = view_row >= 0 && view_row < pane.screen_rows && !term.metrics.alternate;
  // drawn is true only when there is an active tab, so it has to be tested before tab is
  // dereferenced.
  const bool live =
      drawn && session_live(*tab) && terminal_page && !model.modal_open && cursor_shown;
  // Rectangles from an earlier frame are removed so that they match nothing drawn now. The error
  // hint keeps its shown flag and returns with the cursor's line if its twenty seconds are not
  // over.
  if (!live) {
    popup.row_rects.clear();
    hints.error.chip_rects.clear();
    return;
  }
  const InputLine in = read_input_line(term.metrics.cursor_line, term.metrics.cursor_col,
                                       tab->typed_line, tab->typed_line_valid);
  update_completion(hints, frame, *tab, in);
  popup.shown = !popup.rows.empty();
  if (popup.shown)
    draw_completion_popup(hints, frame, input, in.hint_column, font, panels, glyphs, breaks);
  else popup.row_rects.clear();
  if (hints.error.shown)
    draw_error_hint(hints, frame, input, in.hint_column, font, panels, glyphs, breaks);
  else hints.error.chip_rects.clear();
}

// Returns true when the click belonged to a hint, so the caller can keep it from the terminal
// below. It relies on the rows and rectangles left by the last update_typing_hints.
bool typing_hints_click(TypingHints& hints, TerminalWindow& term, float x, float y, int clicks) {
  if (term.model.modal_open) return false;
  TerminalTab* tab = term.active_tab();
  CompletionPopup& popup = hints.popup;
  // The later presses of a double click repeat its first, which already typed
  // its row: the popup then lists what that row led to (a folder's names), and
  // the row now under the pointer was never chosen.
  const bool repeat = clicks >= 2;
  if (popup.shown) {
    for (std::size_t i = 0; i < popup.row_rects.size() && i < popup.rows.size(); ++i) {
      if (!point_in_rect(x, y, popup.row_rects[i])) continue;
      if (repeat) return true;
      const CompletionRow& row = popup.rows[i];
      // With the session gone or nothing to insert, the click still closes the popup and counts as
      // handled.
      if (tab && session_live(*tab) && !row.insert.empty()) {
        send_typed(*tab, row.erase, row.insert);
        // A macro being recorded keeps the line as the shell now holds it.
        for (std::size_t k = 0; k < row.erase; ++k) term.macro_key(SDLK_BACKSPACE);
        term.macro_text(row.insert);
      }
      // The rows no longer match the line just changed. The next frame fills the popup again from
      // the new text.
      popup.shown = false;
      return true;
    }
  }
  ErrorHint& hint = hints.error;
  if (!hint.shown) return false;
  if (point_in_rect(x, y, hint.close_rect)) {
    close_error_hint(hints);
    return true;
  }
  for (std::size_t i = 0; i < hint.chip_rects.size() && i < hint.suggestions.size(); ++i) {
    if (!point_in_rect(x, y, hint.chip_rects[i])) continue;
    if (repeat) return true;
    if (tab && session_live(*tab)) {
      // A chip is a whole command line and not the rest of one, so the note of the typed line is
      // reset first and no characters are erased.
      clear_typed_line(tab->typed_line, tab->typed_line_valid);
      send_typed(*tab, 0, hint.suggestions[i]);
      term.macro_text(hint.suggestions[i]);
    }
    close_error_hint(hints);
    return true;
  }
  return false;
}

void note_enter_for_hints(TypingHints& hints, TerminalWindow& term, TerminalTab& tab) {
  // The cursor line is the pane's drawn last as active. Until this tab has
  // been drawn (an Enter in the frame that switched tabs or split panes), it
  // is another pane's line: its text was never run here. A full-screen
  // program's line ending in "$ " or "# " is no prompt either; the line typed
  // into an editor is no command to offer again at the shell.
  if (term.metrics.tab_id != tab.id || term.metrics.alternate) return;
  const std::string& cursor_line = term.metrics.cursor_line;
  if (find_prompt_end(cursor_line) < 0) return;
  // Trimming matters here, because record_command ignores a line whose first character is not a
  // word character.
  const std::string line = trim_whitespace(
      choose_command_line(strip_prompt(cursor_line), tab.typed_line, tab.typed_line_valid));
  // The deadline set from this time is later compared with the frame's now_ns, so both must come
  // from the same clock.
  record_command(hints, tab.id, line, term.now_ns());
}

// [SECTION] Input method

UiRect composition_rect(const TerminalWindow& term) {
  const PaneGeometry& pane = term.metrics.pane;
  const std::int32_t rows = std::max(1, pane.screen_rows);
  float cell_w = 0, cell_h = 0;
  pane_cell_size(pane, cell_w, cell_h);
  // Scrolling back is left out of this row on purpose of position: it is the cursor's row in the
  // unscrolled view, held inside the pane by the clamp. The input method thus always gets a place
  // within the pane.
  const std::int32_t row =
      std::clamp(term.metrics.cursor_row + pane.screen_rows - pane.total_rows, 0, rows - 1);
  const float x = pane.x + cell_w * static_cast<float>(term.metrics.cursor_col);
  const float y = pane.y + cell_h * static_cast<float>(row);
  // The area runs to the pane's right edge but is at least 40 wide, even with the cursor in the
  // last column.
  return {x, y, std::max(40.0f, pane.x + pane.w - x), cell_h};
}

void draw_composition_text(TerminalWindow& term, render::FontAtlas& font, PanelList& panels,
                           GlyphList& glyphs, std::vector<LayerBreak>& breaks) {
  TerminalTab* tab = term.active_tab();
  // The text is drawn here only when the terminal itself is being typed into; with a field's caret
  // shown or the find bar open, the composition belongs there.
  if (term.page() != kPageTerminal || !tab || tab->ime_text.empty() || caret_shown ||
      term.find.open)
    return;
  const UiRect cell = composition_rect(term);
  const std::uint32_t bg = term.model.selected_theme_background();
  const float br = static_cast<float>((bg >> 16) & 0xFF) / 255.0f;
  const float bgg = static_cast<float>((bg >> 8) & 0xFF) / 255.0f;
  const float bb = static_cast<float>(bg & 0xFF) / 255.0f;
  // Weighs the channels by how bright the eye sees them, green most. A background below half
  // brightness gets white text, any other gets near-black text.
  const bool dark = 0.2126f * br + 0.7152f * bgg + 0.0722f * bb < 0.5f;
  const UiColor text = dark ? UiColor{1, 1, 1, 1} : UiColor{0.09f, 0.10f, 0.12f, 1};
  // The fill is the background moved 16% towards the text colour, so on black it is a grey of
  // 0.16. It is opaque and hides the cells under the composition.
  const UiColor fill{br + (text.r - br) * 0.16f, bgg + (text.g - bgg) * 0.16f,
                     bb + (text.b - bb) * 0.16f, 1.0f};
  const float w = measure_text(font, tab->ime_text, false, false, 1.0f);
  const PaneGeometry& pane = term.metrics.pane;
  const float right = pane.x + pane.w;
  float start = cell.x;
  // Near the right edge the text moves left to end 4 short of it. If it is wider than the pane,
  // its start stays visible and its end runs over.
  if (cell.x + w > right - 4) start = std::max(right - 4 - w, pane.x + 4);
  push_layer_break(breaks, panels, glyphs);
  panels.push_back(make_panel(start - 3, cell.y, w + 6, cell.h, 3, fill));
  panels.push_back(
      make_panel(start - 3, cell.y + cell.h - 2, w + 6, 2, 1, with_alpha(text, 0.85f)));
  emit_text_quads(font, tab->ime_text, start, cell.y + 0.72f * cell.h, text, glyphs, false, false,
                  1.0f);
}

// Scales logical units to whole pixels, cutting off fractions: 10.4 at a factor of 1.5 is 15.6 and
// becomes 15. Width and height are at least 1, so the area is never empty.
SDL_Rect ime_area_pixels(const UiRect& r, float factor) {
  SDL_Rect out;
  out.x = static_cast<int>(r.x * factor);
  out.y = static_cast<int>(r.y * factor);
  out.w = std::max(1, static_cast<int>(r.w * factor));
  out.h = std::max(1, static_cast<int>(r.h * factor));
  return out;
}

// A focused text field comes first, then the terminal's cursor, then the fallback rectangle. With
// none of them it returns false and leaves the previous area in place.
bool set_frame_ime_area(TypingHints& hints, const TerminalWindow& term, SDL_Window* window,
                        float factor) {
  UiRect area;
  if (caret_shown) area = caret_rect;
  else if (term.page() == kPageTerminal && term.metrics.pane.w > 0) area = composition_rect(term);
  else if (fallback_ime_set) area = fallback_ime_rect;
  else return false;
  hints.ime_area = ime_area_pixels(area, factor);
  hints.ime_area_set = true;
  // The input method is told only of a change (each call is a round trip to
  // it), and only while this window has the keyboard: the settings window
  // tells it of its own fields in between.
  set_text_input_area(window, hints.ime_area);
  return true;
}

}  // namespace korvel::ui
