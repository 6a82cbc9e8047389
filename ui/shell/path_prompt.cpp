// The in-window path field's editing, its completions from the local listing
// and its answer.

#include <sys/stat.h>

#include <algorithm>

#include "native/system_tools.h"
#include "ui/shell/file_choice.h"
#include "ui/shell/files/pane_paths.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_text.h"

namespace korvel::ui {

namespace {

constexpr std::size_t kPathLimit = 4096;

// "~" and "~/..." name the home folder.
std::string expand_home(const std::string& text) {
  // Only the bare "~" and "~/" are replaced; "~name" stays as typed. substr(1) keeps the slash, so
  // with the home /home/me "~/docs" becomes /home/me/docs.
  if (text == "~") return native::find_home_dir();
  if (text.rfind("~/", 0) == 0) return native::find_home_dir() + text.substr(1);
  return text;
}

// stat follows symbolic links, so a link to a folder counts as one; a path that can't be read does
// not.
bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void UiShellModel::open_path_prompt(const std::string& title, const std::string& start_dir,
                                    std::function<void(const std::string&)> chosen) {
  PathPrompt& p = path_prompt;
  // Starting from a fresh prompt also forgets listed_dir, so the folder is read again, and drops
  // the callback of a prompt that was never answered.
  p = PathPrompt{};
  p.open = true;
  p.title = title;
  // The trailing slash makes the start folder the one listed, with an empty name part; without it
  // the folder's own name would be completed in its parent.
  p.text = start_dir.empty() || start_dir.back() == '/' ? start_dir : start_dir + "/";
  p.edit.caret = static_cast<std::int32_t>(p.text.size());
  p.chosen = std::move(chosen);
  refresh_path_prompt_matches();
}

// Splits the text at its last slash: "~/do" with the home /home/me lists /home/me/ and keeps the
// names that start with "do". Text without a slash has no folder and so no matches. Every edit of
// the text must end here, since the matches belong to the text they were built from.
void UiShellModel::refresh_path_prompt_matches() {
  PathPrompt& p = path_prompt;
  const std::string text = expand_home(p.text);
  const std::size_t slash = text.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
  const std::string prefix = slash == std::string::npos ? text : text.substr(slash + 1);
  // The folder is read only when it changes; further typing filters the names already held. A file
  // created meanwhile shows up once another folder has been listed in between.
  if (dir != p.listed_dir) {
    p.listed_dir = dir;
    p.names.clear();
    if (!dir.empty()) {
      for (const files::FileEntry& e : list_local_directory(dir)) {
        if (e.name == "..") continue;
        // The slash lets a completed folder name become the new folder part, so the refresh that
        // follows lists its contents.
        p.names.push_back(e.is_dir ? e.name + "/" : e.name);
      }
    }
  }
  p.matches.clear();
  p.scroll = 0;
  for (const std::string& name : p.names) {
    // Hidden entries only when asked for with a leading dot.
    if (name[0] == '.' && (prefix.empty() || prefix[0] != '.')) continue;
    if (name.compare(0, prefix.size(), prefix) == 0) p.matches.push_back(name);
  }
}

void UiShellModel::path_prompt_insert(const std::string& text) {
  if (!path_prompt.open) return;
  text_edit_insert(path_prompt.edit, path_prompt.text, text, kPathLimit, false, false);
  refresh_path_prompt_matches();
}

void UiShellModel::path_prompt_backspace() {
  if (!path_prompt.open) return;
  text_edit_backspace(path_prompt.edit, path_prompt.text);
  refresh_path_prompt_matches();
}

// Extends the name to the longest start all matches share: "report.txt" and "report.pdf" give
// "report.", a single match its whole name.
void UiShellModel::path_prompt_complete() {
  PathPrompt& p = path_prompt;
  if (!p.open || p.matches.empty()) return;
  std::string common = p.matches.front();
  for (const std::string& m : p.matches) {
    std::size_t n = 0;
    while (n < common.size() && n < m.size() && common[n] == m[n]) ++n;
    // Names that differ only in the last bytes of a character (报告, 报名)
    // share the character's lead bytes; the field gets whole characters.
    common.resize(utf8_floor(common, n));
  }
  // The folder part comes from the text as typed, not the expanded one, so a leading "~/" stays in
  // the field.
  const std::size_t slash = p.text.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : p.text.substr(0, slash + 1);
  p.text = dir + common;
  // The old edit state refers to positions in the replaced text, so it starts anew with the caret
  // at the end.
  p.edit = TextEditState{};
  p.edit.caret = static_cast<std::int32_t>(p.text.size());
  refresh_path_prompt_matches();
}

void UiShellModel::path_prompt_take_match(std::size_t index) {
  PathPrompt& p = path_prompt;
  if (!p.open || index >= p.matches.size()) return;
  const std::size_t slash = p.text.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : p.text.substr(0, slash + 1);
  p.text = dir + p.matches[index];
  p.edit = TextEditState{};
  p.edit.caret = static_cast<std::int32_t>(p.text.size());
  refresh_path_prompt_matches();
}

// An answer is stored with "~" expanded and is not checked to exist. The callback is not run here:
// it waits in `chosen` until take_path_prompt_choice hands it over.
void UiShellModel::submit_path_prompt() {
  PathPrompt& p = path_prompt;
  if (!p.open || p.text.empty()) return;
  std::string path = expand_home(p.text);
  if (is_folder(path)) {
    // A folder is no file to open: the field goes into it instead.
    if (path.back() != '/') path += '/';
    p.text = path;
    p.edit = TextEditState{};
    p.edit.caret = static_cast<std::int32_t>(p.text.size());
    refresh_path_prompt_matches();
    return;
  }
  p.result = path;
  p.submitted = true;
  p.open = false;
}

void UiShellModel::close_path_prompt() {
  path_prompt.open = false;
  path_prompt.submitted = false;
  // Dropping the callback also releases whatever it captured.
  path_prompt.chosen = nullptr;
}

bool UiShellModel::take_path_prompt_choice(std::string& path,
                                           std::function<void(const std::string&)>& chosen) {
  PathPrompt& p = path_prompt;
  if (!p.submitted) return false;
  path = std::move(p.result);
  chosen = std::move(p.chosen);
  // The prompt is reset before the caller runs the callback, so a callback that opens another
  // prompt does not have it cleared afterwards.
  p = PathPrompt{};
  // False for an answer without a callback, although the answer has been used up.
  return static_cast<bool>(chosen);
}

// `then` runs before this returns when the picker ran and gave a path, but later, through the
// prompt, when the picker could not run. A picker that ran without a path ends the request with no
// call. `folder` is relative to the home folder.
void ask_for_file(UiShellModel& model, const std::string& title, const std::string& folder,
                  std::function<void(const std::string&)> then) {
  const platform::FilePick pick = native::pick_file_in_home(title, folder);
  if (pick.ran) {
    if (!pick.path.empty() && then) then(pick.path);
    return;
  }
  std::string start = native::find_home_dir();
  if (!folder.empty()) start += "/" + folder;
  model.open_path_prompt(title, start, std::move(then));
}

}  // namespace korvel::ui
