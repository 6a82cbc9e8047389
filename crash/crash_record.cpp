/*
 * Cuts named values out of crash-record text by searching it, without building a tree. A lookup
 * goes through json_value_offset to the position after a key's colon, then takes a scalar or a
 * bracket-balanced span from there; arrays are split by one shared walker. parse_ips_crash_report
 * sits on top: it separates header from body, narrows to an object before asking for a common key
 * such as "type", and matches frames to images by index. Failure travels as an empty string or -1,
 * so when an outer object is missing the lookups inside it come back empty too.
 */
#include "crash/crash_record.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace korvel::crash {

namespace {

// The scanner's white space: CR is deliberately not part of it.
bool is_scan_space(char c) { return c == ' ' || c == '\n' || c == '\t'; }

std::size_t skip_scan_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_scan_space(text[i])) ++i;
  return i;
}

// Index of the quote that closes the string opened at `open`; npos when the
// string runs to the end. A backslash hides the character after it.
std::size_t string_end(std::string_view text, std::size_t open) {
  // Starts after the opening quote, which would otherwise be taken for the closing one. For "a\"b"
  // the backslash at index 2 moves i to 4, past the escaped quote, and 5 is returned.
  std::size_t i = open + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
    } else if (text[i] == '"') {
      return i;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// The result is a view into `text` and lives no longer than it. For {"a":[1]} the depth runs 1, 2,
// 1, 0 and the span ends at the last brace. Empty can only mean failure, since the shortest span
// has two characters.
std::string_view balanced_view(std::string_view text, std::size_t start) {
  if (start >= text.size() || (text[start] != '{' && text[start] != '[')) return {};
  std::size_t depth = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      // Tested before the loop's ++i, which would wrap npos to 0 and start the scan over.
      if (i == std::string_view::npos) return {};
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return {};
}

// Walks an array's elements once, handing each raw element to `visit` until it
// returns false or the walk cannot go on.
template <typename F>
void walk_array(std::string_view text, F&& visit) {
  if (text.size() < 2) return;
  std::size_t i = 1;
  while (true) {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == ',' || text[i] == '\n' || text[i] == '\t'))
      ++i;
    if (i >= text.size() || text[i] == ']') return;
    std::string_view element;
    const char c = text[i];
    if (c == '{' || c == '[') {
      element = balanced_view(text, i);
      if (element.empty()) return;
    } else if (c == '"') {
      const std::size_t close = string_end(text, i);
      if (close == std::string_view::npos) return;
      element = text.substr(i, close - i + 1);
    } else {
      // A bare element reaches to the comma or bracket, trailing blanks included. It has at least
      // one character, because separators were skipped above, so the walk moves on each time.
      std::size_t end = text.find_first_of(",]", i);
      if (end == std::string_view::npos) end = text.size();
      element = text.substr(i, end - i);
    }
    i += element.size();
    if (!visit(element)) return;
  }
}

std::string image_name(std::string_view image) {
  std::string name = json_string_field(image, "name");
  if (!name.empty()) return name;
  const std::string path = json_string_field(image, "path");
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A quoted word equal to the key may be a value, so a match counts only when a colon follows: in
// {"a":"type","type":5} the first "type" is passed over and the index of 5 is returned.
std::int64_t json_value_offset(std::string_view text, std::string_view key, std::int64_t start) {
  std::string pattern;
  pattern.reserve(key.size() + 2);
  pattern.append(1, '"').append(key).append(1, '"');
  std::size_t from = start < 0 ? 0 : static_cast<std::size_t>(start);
  while (from <= text.size()) {
    const std::size_t at = text.find(pattern, from);
    if (at == std::string_view::npos) return -1;
    const std::size_t after = at + pattern.size();
    const std::size_t colon = skip_scan_space(text, after);
    if (colon < text.size() && text[colon] == ':') return static_cast<std::int64_t>(colon + 1);
    from = after;
  }
  return -1;
}

// An object or array is not refused here but cut at its first comma or closing bracket: for
// {"a":{"b":1}} key a gives {"b":1 without its brace. Nested values therefore go through
// json_raw_field.
std::string json_string_field(std::string_view text, std::string_view key) {
  const std::int64_t offset = json_value_offset(text, key, 0);
  if (offset < 0) return {};
  const std::size_t begin = skip_scan_space(text, static_cast<std::size_t>(offset));
  if (begin >= text.size()) return {};
  if (text[begin] == '"') {
    const std::size_t close = string_end(text, begin);
    if (close == std::string_view::npos) return {};
    return json_unescape(text.substr(begin + 1, close - begin - 1));
  }
  std::size_t end = text.find_first_of(",}]", begin);
  if (end == std::string_view::npos) end = text.size();
  std::string_view value = text.substr(begin, end - begin);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\n')) value.remove_suffix(1);
  return std::string(value);
}

std::int32_t json_int_field(std::string_view text, std::string_view key, std::int32_t fallback) {
  const std::string value = json_string_field(text, key);
  if (value.empty()) return fallback;
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a range error.
  errno = 0;
  const long number = std::strtol(value.c_str(), nullptr, 10);
  if (errno != 0) return fallback;
  // long is 64-bit here: a value beyond int32 counts as out of range, as it
  // would where long has 32 bits, rather than being cut down.
  if (number < INT32_MIN || number > INT32_MAX) return fallback;
  return static_cast<std::int32_t>(number);
}

std::string json_balanced_span(std::string_view text, std::int64_t start) {
  if (start < 0) return {};
  return std::string(balanced_view(text, static_cast<std::size_t>(start)));
}

std::string json_raw_field(std::string_view text, std::string_view key) {
  const std::int64_t offset = json_value_offset(text, key, 0);
  if (offset < 0) return {};
  return std::string(balanced_view(text, skip_scan_space(text, static_cast<std::size_t>(offset))));
}

std::string json_array_element(std::string_view array_text, std::int64_t index) {
  std::string found;
  if (index < 0) return found;
  std::int64_t at = 0;
  walk_array(array_text, [&](std::string_view element) {
    // For index 2 the elements at 0 and 1 are passed over; the next is kept and false ends the
    // walk, leaving the rest unread.
    if (at++ < index) return true;
    found = std::string(element);
    return false;
  });
  return found;
}

std::vector<std::string> json_array_elements(std::string_view array_text) {
  std::vector<std::string> out;
  walk_array(array_text, [&](std::string_view element) {
    out.emplace_back(element);
    return true;
  });
  return out;
}

std::string json_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    // Consumes the escaped character too, so two backslashes followed by n give a backslash and an
    // n, not a line feed.
    const char next = s[++i];
    switch (next) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': break;
      default: out.push_back(next); break;  // \" \\ and any other character alone
    }
  }
  return out;
}

CrashReport parse_ips_crash_report(std::string_view text) {
  CrashReport report;
  const std::size_t lf = text.find('\n');
  if (text.empty() || lf == std::string_view::npos) return report;
  const std::string_view header = text.substr(0, lf);
  const std::string_view body = text.substr(lf + 1);

  report.incident_id = json_string_field(header, "incident_id");
  report.app_version = json_string_field(header, "app_version");
  report.os_version = json_string_field(header, "os_version");
  report.timestamp = json_string_field(header, "timestamp");

  // Cut out first because a search of the whole body would stop at the first "type" found
  // anywhere.
  const std::string exception = json_raw_field(body, "exception");
  report.exception_type = json_string_field(exception, "type");
  report.signal = json_string_field(exception, "signal");
  if (report.signal.empty())
    report.signal = json_string_field(json_raw_field(body, "termination"), "indicator");

  const std::string asi = json_raw_field(body, "asi");
  const std::size_t bracket = asi.find('[');
  if (bracket != std::string::npos) {
    const std::string first = json_array_element(json_balanced_span(asi, bracket), 0);
    if (first.size() >= 2 && first[0] == '"')
      report.note = json_unescape(std::string_view(first).substr(1, first.size() - 2));
  }

  report.faulting_thread = json_int_field(body, "faultingThread", -1);

  // Order matters: a frame's "imageIndex" is a position in this list.
  const std::vector<std::string> images = json_array_elements(json_raw_field(body, "usedImages"));
  // Each image's name is worked out once, however many frames point at it.
  std::vector<std::optional<std::string>> names(images.size());

  const std::string threads = json_raw_field(body, "threads");
  if (!threads.empty() && report.faulting_thread >= 0) {
    const std::string thread = json_array_element(threads, report.faulting_thread);
    for (const std::string& frame_text : json_array_elements(json_raw_field(thread, "frames"))) {
      CrashFrame frame;
      frame.symbol = json_string_field(frame_text, "symbol");
      frame.symbol_offset = json_int_field(frame_text, "symbolLocation", 0);
      if (frame.symbol_offset < 1) frame.symbol_offset = 0;
      frame.source_file = json_string_field(frame_text, "sourceFile");
      frame.source_line = json_int_field(frame_text, "sourceLine", 0);
      const std::int32_t index = json_int_field(frame_text, "imageIndex", -1);
      // The default of -1 and indices past the list leave the image empty; such a frame is kept
      // only if it has a symbol.
      if (index >= 0 && static_cast<std::size_t>(index) < images.size()) {
        std::optional<std::string>& name = names[static_cast<std::size_t>(index)];
        if (!name) name = image_name(images[static_cast<std::size_t>(index)]);
        frame.image = *name;
      }
      if (!frame.symbol.empty() || !frame.image.empty()) report.frames.push_back(std::move(frame));
    }
  }

  // The other fields keep what was read even when this comes out false.
  report.present = !report.signal.empty() && !report.frames.empty();
  return report;
}

}  // namespace korvel::crash
