#include "ui/shell/window_util.h"

#include "app/core/paths.h"
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

// Xlib last: its macros clash with other names.
#include <X11/Xlib.h>

namespace korvel::ui {

bool point_in_rect(float x, float y, const UiRect& rect) {
  return x >= rect.x && x < rect.x + rect.w && y >= rect.y && y < rect.y + rect.h;
}

void clamp_add(float& value, float delta, float limit) {
  value += delta;
  if (value > limit) value = limit;
  if (value < -limit) value = -limit;
}

bool position_after(std::pair<std::int32_t, std::int32_t> a,
                    std::pair<std::int32_t, std::int32_t> b) {
  return a.first > b.first || (a.first == b.first && a.second > b.second);
}

namespace {

bool is_wide(std::uint32_t cp) {
  static constexpr std::uint32_t ranges[][2] = {
      {0x1100, 0x115F}, {0x2E80, 0x303E},   {0x3041, 0x4DBF},  {0x4E00, 0xA4CF},
      {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},  {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6}, {0x1F300, 0x1FAFF}, {0x20000, 0x3FFFD}};
  for (const auto& r : ranges) {
    if (cp >= r[0] && cp <= r[1]) return true;
  }
  return false;
}

}  // namespace

int display_columns(const std::string& text) {
  int columns = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = 0;
    std::uint32_t cp = lead;
    if (lead >= 0xF0) {
      extra = 3;
      cp = lead & 0x07;
    } else if (lead >= 0xE0) {
      extra = 2;
      cp = lead & 0x0F;
    } else if (lead >= 0xC0) {
      extra = 1;
      cp = lead & 0x1F;
    }
    ++i;
    for (int k = 0; k < extra && i < text.size(); ++k) {
      const auto c = static_cast<unsigned char>(text[i]);
      if ((c & 0xC0) != 0x80) break;
      cp = (cp << 6) | (c & 0x3F);
      ++i;
    }
    columns += is_wide(cp) ? 2 : 1;
  }
  return columns;
}

std::string shorten_to_100_bytes(const std::string& text) {
  if (text.size() <= 100) return text;
  std::size_t cut = 100;
  // Back up over a character the cut fell into: a character that ends exactly
  // at byte 100 is complete and stays.
  std::size_t start = cut;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  if (start < cut) cut = start;
  return text.substr(0, cut) + "…";
}

std::string read_file_trimmed(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
  return out;
}

void append_debug_log(const std::string& message) {
  const std::string dir = core::config_dir();
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Without O_NONBLOCK a named pipe put in the log's place (to watch it live)
  // holds the UI thread until a reader comes, at start-up before any frame;
  // only a regular file is written.
  platform::UniqueFd fd(::open((dir + "/debug.log").c_str(),
                               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%F %T", &local);
  // Names and server texts reach the log as they came: a line feed in one
  // would start a line that looks like the program's own, so control bytes
  // are written as escapes and every message stays one line.
  std::string line = std::string(stamp) + " ";
  for (const char c : message) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\n') {
      line += "\\n";
    } else if (b == '\r') {
      line += "\\r";
    } else if (b < 0x20 || b == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      line += "\\x";
      line += kHex[b >> 4];
      line += kHex[b & 15];
    } else {
      line += c;
    }
  }
  line += '\n';
  platform::write_all(fd.get(), line);
}

std::int32_t parse_int_saturating(const char* text) {
  if (!text) return 0;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text) return 0;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

bool parse_finite_float(const char* text, double& out) {
  if (!text) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || errno == ERANGE || !std::isfinite(v)) return false;
  out = v;
  return true;
}

namespace {
int display_lost(Display*) {
  std::fputs("[ui-shell-window] the connection to the display was lost\n", stderr);
  std::fflush(nullptr);
  std::_Exit(1);
}
}  // namespace

void end_process_on_display_loss() { XSetIOErrorHandler(display_lost); }

}  // namespace korvel::ui
