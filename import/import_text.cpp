/*
 * Loads a file of limited size as text and provides the trimming, naming and number parsing that
 * session parsers need. The loader opens the file, checks the open descriptor, reads it whole and
 * then lets the byte-order mark decide between UTF-16 conversion and taking the bytes as they are.
 * The helpers keep no state and report failure by their return value.
 */
#include "import/import_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/core/text_util.h"
#include "platform/fs.h"

namespace korvel::import {

bool read_import_text_file(const std::string& path, std::string& text, std::string& error) {
  text.clear();
  // Opened before sizing, without following a FIFO's writer: a named pipe in a
  // sessions folder must not block the import.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    error = std::string("cannot read size: ") + std::strerror(errno);
    return false;
  }
  // O_NONBLOCK lets a FIFO open at once, and a directory opens for reading too; both are turned
  // away here. The check uses the descriptor, so it concerns the very file that is read below.
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kImportFileLimit) {
    error = "file too large";
    return false;
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::string("read failed: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Checked again because the file can grow after fstat, and some special files report a size of
    // 0.
    if (bytes.size() > kImportFileLimit) {
      error = "file too large";
      return false;
    }
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  if (bytes.size() >= 2 &&
      ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'))) {
    const bool little = bytes[0] == '\xFF';
    if (!utf16_to_utf8(std::string_view(bytes).substr(2), little, text)) {
      text.clear();
      error = "bad UTF-16 text";
      return false;
    }
    return true;
  }
  // Bytes without a UTF-16 mark are not checked for valid UTF-8; import_sessions repairs the
  // session fields later.
  text = std::move(bytes);
  return true;
}

bool read_import_text_file(const std::string& path, std::string& text) {
  std::string error;
  return read_import_text_file(path, text, error);
}

// A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. On an unpaired surrogate `out` keeps the part already converted, so the caller must
// clear it.
bool utf16_to_utf8(std::string_view bytes, bool little_endian, std::string& out) {
  out.clear();
  if (bytes.size() % 2 != 0) return false;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return false;
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    core::append_utf8(out, cp);
  }
  return true;
}

std::string trim_whitespace(std::string_view text) {
  const char* ws = " \t\r\n";
  const std::size_t first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(ws);
  return std::string(text.substr(first, last - first + 1));
}

// "/a/web.prod.xsh" gives "web.prod", ".ini" stays ".ini", and a path ending in "/" gives an empty
// name.
std::string file_stem(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return std::string(name);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string value_after_equals(std::string_view line) {
  const std::size_t eq = line.find('=');
  return eq == std::string_view::npos ? std::string() : trim_whitespace(line.substr(eq + 1));
}

// strtol needs a terminated string, hence the copy, and does not reset errno itself. A number out
// of range still returns true, clamped to the limits of long; without a digit `out` is left alone.
bool parse_long_prefix(std::string_view text, int base, long& out) {
  const std::string copy(text);
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(copy.c_str(), &end, base);
  if (end == copy.c_str()) return false;
  out = errno == ERANGE ? (v < 0 ? LONG_MIN : LONG_MAX) : v;
  return true;
}

// The range is tested on the long, before narrowing. "22abc" in base 10 and "16" in base 16 both
// give 22; on failure `port` is unchanged.
bool parse_port(std::string_view text, int base, std::int32_t& port) {
  long v = 0;
  if (!parse_long_prefix(text, base, v) || v < 1 || v > 65535) return false;
  port = static_cast<std::int32_t>(v);
  return true;
}

}  // namespace korvel::import
