#pragma once
// Small helpers shared by the per-user stores: whole-file replacement that never
// leaves a shortened file behind, line splitting, lenient decimal reading and the
// backslash escaping of tab-separated records.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::core::store_detail {

// Replaces the file at `path` with `text` (temporary file in the same directory,
// then rename), so a failed write leaves the previous file as it was. The
// directory is not created. An existing file keeps its permission bits unless
// `force_mode` is given (e.g. 0600 for a file that may hold a secret); a new file
// gets 0644 or `force_mode`. A path that is a symbolic link is replaced at the
// link's target.
bool replace_file(const std::string& path, std::string_view text, int force_mode = -1);

// The file a store at `path` is really written to: the target of a symbolic
// link (so the link, e.g. into a dotfiles folder, stays a link), else `path`.
std::string write_target(const std::string& path);

// Splits at line feeds; a carriage return before a line feed stays in the line.
// Empty lines are dropped.
std::vector<std::string_view> split_lines(std::string_view text);

// Splits one record at every `separator`; empty fields are kept, so n separators
// always give n + 1 fields.
std::vector<std::string_view> split_fields(std::string_view line, char separator);

// C-style leading decimal: leading blanks and one sign are accepted, reading stops
// at the first non-digit, no digits give 0. Out-of-range values are clamped.
std::int64_t leading_int64(std::string_view s);
std::int32_t leading_int32(std::string_view s);

// TAB, line feed and backslash become "\t", "\n" and "\\". Reading turns those three
// sequences back and keeps any other backslash as it is, so older files written
// without escaping (e.g. Windows paths) still read unchanged.
std::string escape_field(std::string_view s);
std::string unescape_field(std::string_view s);

}  // namespace korvel::core::store_detail
