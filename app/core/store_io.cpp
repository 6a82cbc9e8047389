/*
 * Turns stored record text into fields and back, and puts finished text on disk. Reading goes from
 * split_lines to split_fields, both returning views into the caller's text, which must outlive
 * them; single fields then go through unescape_field or the number readers. Writing runs the other
 * way, with escape_field for each text and replace_file for the whole result. The functions share
 * no state.
 */
#include "app/core/store_io.h"

#include "platform/fs.h"

#include <sys/stat.h>
#include <climits>
#include <cstdlib>
#include <limits>

namespace korvel::core::store_detail {

std::string write_target(const std::string& path) {
  // A store that is a symbolic link (e.g. into a dotfiles folder) is replaced at
  // its target, as rewriting it in place would; the link itself stays.
  struct stat st;
  // lstat looks at the link itself; stat would follow it, and S_ISLNK would never hold.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      // realpath allocates its result, so the path is copied out before the buffer is freed.
      std::string target = real;
      std::free(real);
      return target;
    }
  }
  return path;
}

bool replace_file(const std::string& path, std::string_view text, int force_mode) {
  const std::string target = write_target(path);
  struct stat st;
  mode_t mode = 0644;
  if (force_mode >= 0) {
    mode = static_cast<mode_t>(force_mode);
  } else if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
    mode = st.st_mode & 07777;
  }
  std::string error;
  return platform::atomic_write_file(target, text, error, mode);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // Text after the last line feed still counts as a line; start then passes the end and stops
    // the loop.
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > start) lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> split_fields(std::string_view line, char separator) {
  std::vector<std::string_view> f;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = line.find(separator, start);
    if (p == std::string_view::npos) {
      // The rest after the last separator is a field even when empty, so an empty line gives one
      // empty field.
      f.push_back(line.substr(start));
      return f;
    }
    f.push_back(line.substr(start, p - start));
    start = p + 1;
  }
}

std::int64_t leading_int64(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n' ||
                          s[i] == '\v' || s[i] == '\f'))
    ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Accumulate toward the sign so INT64_MIN is reachable; clamp instead of overflowing.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    if (!neg) {
      // Tested before multiplying, because signed overflow is undefined. For a last digit 8 the
      // bound is 922337203685477579, so 9223372036854775808 clamps; for 7 it is
      // 922337203685477580, and the maximum itself passes.
      if (v > (kMax - d) / 10) return kMax;
      v = v * 10 + d;
    } else {
      if (v < (kMin + d) / 10) return kMin;
      v = v * 10 - d;
    }
  }
  return v;
}

std::int32_t leading_int32(std::string_view s) {
  std::int64_t v = leading_int64(s);
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::string escape_field(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_field(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Pairs are consumed from left to right, so an escaped backslash followed by t gives a
    // backslash and a t, not a TAB. A lone backslash at the end is kept.
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == 't' || n == 'n' || n == '\\') {
        out += n == 't' ? '\t' : n == 'n' ? '\n' : '\\';
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace korvel::core::store_detail
