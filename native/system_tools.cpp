/*
 * Finds the home and configuration folders, converts text, and runs outside programs and file
 * pickers. The folder and picker functions start from find_home_dir, which reads the environment
 * afresh on each call. run_ssh_keygen puts the tool's name before the caller's arguments, runs it
 * under the shared time limit and turns failure output into one reason through key_tool_reason. No
 * state is kept between calls.
 */
#include "native/system_tools.h"

#include "platform/fs.h"
#include "platform/process.h"

#include <cstdlib>

namespace korvel::native {

namespace {
constexpr int kToolTimeoutMs = 30000;

std::string env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string();
}
}  // namespace

std::string find_home_dir() {
  std::string home = env_nonempty("HOME");
  if (home.empty()) home = env_nonempty("USERPROFILE");
  return home.empty() ? std::string(".") : home;
}

// Decodes one sequence at a time: the lead byte sets the length and the smallest code point
// allowed for it, then continuation bytes add six bits each. Lead bytes that fit no branch (80 to
// C1, F5 to FF) leave len at 0 and count as malformed.
std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    char32_t cp = 0;
    size_t len = 0;
    char32_t min = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
      min = 0x10000;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // is not read past.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. E0 80 80 decodes to 0,
    // below 0x800, so each of its three bytes ends up as its own U+FFFD.
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(u'\uFFFD');  // one replacement per malformed byte
      ++i;
      continue;
    }
    // Code points beyond 16 bits need a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving
    // 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string ensure_config_dir() {
  std::string dir = find_home_dir() + "/.config/quillmere";
  std::string ignored;
  platform::ensure_private_dir(dir, ignored);
  return dir;
}

std::string find_ssh_keygen() { return "ssh-keygen"; }

std::string key_tool_reason(const std::string& output) {
  std::string last;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // The tool names the file it could not load, then why: the why is the news.
    if (line.rfind("Load key \"", 0) == 0) {
      // Searching from the right keeps a path that itself contains the separator from cutting the
      // reason short. A line ending in "bad permissions" after the quoted path returns just those
      // words.
      const std::size_t colon = line.rfind("\": ");
      if (colon != std::string::npos && colon + 3 < line.size()) return line.substr(colon + 3);
    }
    // Progress lines come first ("Generating public/private ..."): the last
    // line is where the tool says what went wrong.
    if (!line.empty() && line[0] != '@') last = line;
  }
  return last;
}

bool run_ssh_keygen(const std::vector<std::string>& arguments, std::string& error) {
  std::vector<std::string> argv{find_ssh_keygen()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::ProcessOptions opts;
  opts.timeout_ms = kToolTimeoutMs;
  opts.output = platform::ProcessOptions::Output::CaptureBoth;
  platform::ProcessResult r = platform::run_process(argv, opts);
  if (!r.started) {
    error = "ssh-keygen not found (install the OpenSSH client)";
    return false;
  }
  // A run that was timed out counts as failed even if its exit code reads 0.
  if (r.exit_code == 0 && !r.timed_out) return true;
  const std::string reason = key_tool_reason(r.output);
  error = reason.empty() ? "ssh-keygen exited " + std::to_string(r.exit_code) : reason;
  return false;
}

bool run_and_capture_output(const std::vector<std::string>& command, std::string& output) {
  platform::ProcessOptions opts;
  opts.timeout_ms = kToolTimeoutMs;
  opts.output = platform::ProcessOptions::Output::CaptureBoth;
  platform::ProcessResult r = platform::run_process(command, opts);
  if (!r.started) return false;
  // Filled before the exit code is judged, so a failing command still hands its messages to the
  // caller.
  output = std::move(r.output);
  return r.exit_code == 0 && !r.timed_out;
}

std::string open_file_dialog(const std::string& title, const std::string& folder) {
  std::string start = find_home_dir();
  if (!folder.empty()) start += "/" + folder;
  return platform::pick_file_to_open(title, start);
}

std::string choose_file_to_open(const std::string& title, const std::string& folder) {
  return open_file_dialog(title, folder);
}

platform::FilePick pick_file_in_home(const std::string& title, const std::string& folder) {
  std::string start = find_home_dir();
  if (!folder.empty()) start += "/" + folder;
  return platform::pick_file(title, start);
}

// Strips line ends but leaves trailing blanks. An unreadable file and an empty one give the same
// result.
std::string read_key_text_trimmed(const std::string& path) {
  std::string text;
  std::string ignored;
  if (!platform::read_whole_file(path, text, ignored)) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace korvel::native
