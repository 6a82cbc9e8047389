#pragma once
// Reading other clients' session files as text (byte-order marks dropped,
// UTF-16 turned into UTF-8, at most 2 MiB) and the small text helpers every
// reader shares. Every road of an import reads through read_import_text_file, so
// a UTF-16 export imports whether the user picked it or the search found it.
//
// Threads: any; no shared state.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::import {

// The largest file an import reads.
inline constexpr std::uint64_t kImportFileLimit = 2u * 1024u * 1024u;

// The file as UTF-8 text: a UTF-8 byte-order mark is dropped, a UTF-16 file (FF FE
// or FE FF) is converted. False, with `error` ("file too large", "cannot open",
// "read failed", "bad UTF-16 text", ...), for a file that cannot be sized or
// read, is larger than kImportFileLimit, or holds UTF-16 that does not convert.
bool read_import_text_file(const std::string& path, std::string& text, std::string& error);
bool read_import_text_file(const std::string& path, std::string& text);

// The text as UTF-8; `bytes` without its mark. False for an odd length or an
// unpaired surrogate.
bool utf16_to_utf8(std::string_view bytes, bool little_endian, std::string& out);

// Spaces, tabs, CR and LF removed at both ends.
std::string trim_whitespace(std::string_view text);

// The last component of a path without its extension (from its last "."); a
// name whose only "." is its first character, and "." and "..", stay whole.
std::string file_stem(std::string_view path);

// The text after the first "=" of a line, trimmed; empty without "=".
std::string value_after_equals(std::string_view line);

// Calls `each` with every line of `text` split at LF, trimmed.
template <typename F>
void for_each_trimmed_line(std::string_view text, F&& each) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    each(trim_whitespace(text.substr(start, end - start)));
    start = end + 1;
  }
}

// Parses a decimal or (base 16) number the way strtol does: leading white space
// and a sign accepted, trailing text ignored. False when no digit was read.
bool parse_long_prefix(std::string_view text, int base, long& out);

// A port in 1..65535 read as above; false otherwise.
bool parse_port(std::string_view text, int base, std::int32_t& port);

}  // namespace korvel::import
