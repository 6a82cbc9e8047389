#include "app/core/ui_preferences.h"

#include "app/core/paths.h"
#include "app/core/store_io.h"
#include "platform/fs.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

namespace korvel::core {

namespace {
bool parse_bool(const std::string& v, bool& out) {
  if (v == "1" || v == "true") return out = true, true;
  if (v == "0" || v == "false") return out = false, true;
  return false;
}

// Whole value: optional "-", then ASCII digits only, within 32-bit range.
bool parse_int32(const std::string& v, std::int32_t& out) {
  std::size_t i = (!v.empty() && v[0] == '-') ? 1 : 0;
  if (i == v.size()) return false;
  for (std::size_t j = i; j < v.size(); ++j)
    if (v[j] < '0' || v[j] > '9') return false;
  std::int32_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return false;
  out = n;
  return true;
}

std::int32_t clamp_i(std::int32_t v, std::int32_t lo, std::int32_t hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

// Upper bound first, so not-a-number ends at the upper bound.
float clamp_f(float v, float lo, float hi) {
  if (!(v <= hi)) v = hi;
  if (v < lo) v = lo;
  return v;
}

std::string format_float(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 9);
  return std::string(buf, r.ptr);
}

void apply_int(const std::string& v, std::int32_t& field, std::int32_t lo, std::int32_t hi) {
  std::int32_t n;
  if (parse_int32(v, n)) field = clamp_i(n, lo, hi);
}

// The sort fields are stored as their numbers, clamped like any other.
template <typename Enum>
void apply_enum(const std::string& v, Enum& field) {
  std::int32_t n = static_cast<std::int32_t>(field);
  apply_int(v, n, 0, 3);
  field = static_cast<Enum>(n);
}

template <typename Enum>
std::int32_t clamp_enum(Enum v) {
  return clamp_i(static_cast<std::int32_t>(v), 0, 3);
}

bool make_parent_dirs(const std::string& path, std::string& error) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string parent = path.substr(0, slash);
  struct stat st;
  if (::stat(parent.c_str(), &st) == 0) return true;
  for (std::size_t pos = 1;; ++pos) {
    pos = parent.find('/', pos);
    const std::string part = pos == std::string::npos ? parent : parent.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = std::string("could not create preferences directory: ") + std::strerror(errno);
      return false;
    }
    if (pos == std::string::npos) break;
  }
  return true;
}
}  // namespace

bool parse_float(const std::string& value, float& out) {
  if (value.empty()) return false;
  // The C locale regardless of what the process set, so "0.5" always reads.
  static locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  errno = 0;
  float v = ::strtof_l(value.c_str(), &end, c_locale);
  if (end == value.c_str() || *end != '\0' || errno == ERANGE) return false;
  out = v;
  return true;
}

void read_window_placement_key(WindowPlacement& p, const std::string& key_rest,
                               const std::string& value, bool settings_window) {
  if (key_rest == "valid") {
    parse_bool(value, p.valid);
  } else if (key_rest == "x") {
    apply_int(value, p.x, -32768, 32768);
  } else if (key_rest == "y") {
    apply_int(value, p.y, -32768, 32768);
  } else if (key_rest == "width") {
    apply_int(value, p.width, settings_window ? 760 : 720, settings_window ? 3840 : 7680);
  } else if (key_rest == "height") {
    apply_int(value, p.height, settings_window ? 560 : 480, settings_window ? 2160 : 4320);
  }
}

UiPreferences parse_ui_preferences(const std::string& text) {
  UiPreferences p;
  for (std::string_view raw : store_detail::split_lines(text)) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::size_t eq = raw.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(raw.substr(0, eq));
    const std::string value(raw.substr(eq + 1));
    float f;
    if (key == "host_list_view") {
      parse_bool(value, p.host_list_view);
    } else if (key == "known_host_list_view") {
      parse_bool(value, p.known_host_list_view);
    } else if (key == "local_sort_ascending") {
      parse_bool(value, p.local_sort_ascending);
    } else if (key == "remote_sort_ascending") {
      parse_bool(value, p.remote_sort_ascending);
    } else if (key == "host_sort_mode") {
      apply_enum(value, p.host_sort_mode);
    } else if (key == "local_sort_key") {
      apply_enum(value, p.local_sort_key);
    } else if (key == "remote_sort_key") {
      apply_enum(value, p.remote_sort_key);
    } else if (key == "language") {
      p.language = (value == "zh" || value == "en") ? value : std::string();
    } else if (key == "sftp_split") {
      if (parse_float(value, f)) p.sftp_split = clamp_f(f, 0.18f, 0.82f);
    } else if (key == "term_sftp_ratio") {
      if (parse_float(value, f)) p.term_sftp_ratio = clamp_f(f, 0.25f, 0.8f);
    } else if (key.rfind("main_window_", 0) == 0) {
      read_window_placement_key(p.main_window, key.substr(12), value, false);
    } else if (key.rfind("settings_window_", 0) == 0) {
      read_window_placement_key(p.settings_window, key.substr(16), value, true);
    }
  }
  return p;
}

void write_window_placement(std::ostream& out, const std::string& prefix,
                            const WindowPlacement& p) {
  out << prefix << "_valid=" << (p.valid ? 1 : 0) << '\n'
      << prefix << "_x=" << p.x << '\n'
      << prefix << "_y=" << p.y << '\n'
      << prefix << "_width=" << p.width << '\n'
      << prefix << "_height=" << p.height << '\n';
}

std::string format_ui_preferences(const UiPreferences& p) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  const char* lang = (p.language == "zh" || p.language == "en") ? p.language.c_str() : "";
  out << "version=1\n"
      << "host_list_view=" << (p.host_list_view ? 1 : 0) << '\n'
      << "host_sort_mode=" << clamp_enum(p.host_sort_mode) << '\n'
      << "known_host_list_view=" << (p.known_host_list_view ? 1 : 0) << '\n'
      << "language=" << lang << '\n'
      << "local_sort_key=" << clamp_enum(p.local_sort_key) << '\n'
      << "local_sort_ascending=" << (p.local_sort_ascending ? 1 : 0) << '\n'
      << "remote_sort_key=" << clamp_enum(p.remote_sort_key) << '\n'
      << "remote_sort_ascending=" << (p.remote_sort_ascending ? 1 : 0) << '\n'
      << "sftp_split=" << format_float(clamp_f(p.sftp_split, 0.18f, 0.82f)) << '\n'
      << "term_sftp_ratio=" << format_float(clamp_f(p.term_sftp_ratio, 0.25f, 0.8f)) << '\n';
  write_window_placement(out, "main_window", p.main_window);
  write_window_placement(out, "settings_window", p.settings_window);
  return out.str();
}

bool read_preferences_file(const std::string& path, UiPreferences& prefs, std::string& error) {
  prefs = UiPreferences{};
  error.clear();
  // Non-blocking, so that a FIFO or device at the path cannot hang start-up; only
  // a regular file is read as preferences.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  if (!fd) {
    if (::lstat(path.c_str(), &st) != 0) return true;  // missing, or its status is unknown
    error = "could not open preferences for reading: " + path;
    return false;
  }
  ::fcntl(fd.get(), F_SETFL, 0);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "could not read preferences: " + path;
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  prefs = parse_ui_preferences(text);
  return true;
}

bool write_preferences_file(const std::string& link_or_path, const UiPreferences& prefs,
                            std::string& error) {
  error.clear();
  // A link (e.g. into a dotfiles folder) stays a link, as with the other stores:
  // the temporary file replaces the file it points to.
  const std::string path = store_detail::write_target(link_or_path);
  const std::string text = format_ui_preferences(prefs);
  // Most closes change nothing: the file already holds these bytes, and
  // writing them again would only cost the close two disk flushes.
  std::string current, ignored;
  if (platform::read_whole_file(path, current, ignored) && current == text) return true;
  if (!make_parent_dirs(path, error)) return false;
  // One temporary name per write: two windows of the program closing at
  // once would otherwise write into the same file and the later rename would
  // put a mix of both in place. The name tells its writer, so that a window
  // killed on the way leaves a file the sweep at start can judge.
  const std::string tmp = platform::atomic_temp_path(path);
  platform::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    error = "could not open preferences for writing: " + tmp;
    return false;
  }
  bool ok = platform::write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
  if (fd.close() != 0) ok = false;
  if (!ok) {
    error = "could not write preferences: " + tmp;
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "could not replace preferences file: " + std::to_string(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  platform::sync_dir(platform::parent_dir(path));
  return true;
}

namespace {
// What this process last read from or wrote to the file; empty before either.
// Only start-up and the UI thread load and save preferences.
std::optional<UiPreferences>& last_known_preferences() {
  static std::optional<UiPreferences> prefs;
  return prefs;
}

// Each field this window left as it last read or wrote it takes the stored
// value; the others are this window's own changes.
template <typename... Fields>
void take_unchanged(UiPreferences& out, const UiPreferences& ours, const UiPreferences& known,
                    const UiPreferences& stored, Fields... fields) {
  ((out.*fields = ours.*fields == known.*fields ? stored.*fields : ours.*fields), ...);
}
}  // namespace

UiPreferences merge_ui_preferences(const UiPreferences& ours, const UiPreferences& known,
                                   const UiPreferences& stored) {
  UiPreferences out = ours;
  take_unchanged(out, ours, known, stored, &UiPreferences::host_list_view,
                 &UiPreferences::host_sort_mode, &UiPreferences::known_host_list_view,
                 &UiPreferences::language, &UiPreferences::local_sort_key,
                 &UiPreferences::local_sort_ascending, &UiPreferences::remote_sort_key,
                 &UiPreferences::remote_sort_ascending, &UiPreferences::sftp_split,
                 &UiPreferences::term_sftp_ratio, &UiPreferences::main_window,
                 &UiPreferences::settings_window);
  return out;
}

bool load_ui_preferences(UiPreferences& prefs, std::string& error) {
  const bool ok = read_preferences_file(resolve_ui_preferences_path(), prefs, error);
  if (ok) last_known_preferences() = prefs;
  return ok;
}

bool save_ui_preferences(const UiPreferences& prefs, std::string& error) {
  const std::string path = resolve_ui_preferences_path();
  UiPreferences out = prefs;
  UiPreferences stored;
  std::string ignored;
  // A file that cannot be read now is written over with this window's record.
  if (last_known_preferences() && read_preferences_file(path, stored, ignored))
    out = merge_ui_preferences(prefs, *last_known_preferences(), stored);
  if (!write_preferences_file(path, out, error)) return false;
  last_known_preferences() = prefs;
  return true;
}

}  // namespace korvel::core
