#pragma once
// Texts of the file panes shared by the listing code and the window: the path of
// a pane entry, the Size column and the Modified column. Pure functions, safe on
// any thread.

#include <cstdint>
#include <string>

namespace korvel::files {

// Path of `name` inside `directory` ("/" is the only separator; "." and ".."
// move within the directory tree).
std::string join_remote_path(const std::string& directory, const std::string& name);

// True when a "/"-separated path has a part that is exactly "." or "..": such a
// text is not the folder it names, and paths made from it by text (its parent,
// an entry's path) would be wrong.
bool path_has_dot_part(const std::string& path);

// An absolute "/"-separated path with ".", ".." and empty parts resolved by
// text (".." above "/" stays at "/"); empty for a path that does not start
// with "/".
std::string collapse_dot_parts(const std::string& path);

// "—" for a negative size, "N B" below 1024, else one decimal and K/M/G/T/P.
std::string format_file_size(std::int64_t bytes);

// Local time "%Y-%m-%d %H:%M"; empty for 0 and for times the C library rejects.
std::string format_file_time(std::int64_t unix_seconds);

}  // namespace korvel::files
