#pragma once
// Small path and text helpers of the file panes: the local listing in the same
// row form the remote channels produce, the rules for slash-separated pane
// paths, the existence test of a local path and the text of a transfer rate.
//
// Threads: pure functions (list_local_directory and local_path_exists read the
// file system); any thread.

#include <string>
#include <vector>

#include "files/remote_browse.h"

namespace korvel::ui {

// ".." first (always, also at "/" and when the folder cannot be read), then the
// folders, then the files, each group in byte order of the names. Links are
// followed for the folder test; `mode` holds the permission bits of stat.
// A folder that cannot be read gives only the ".." row.
std::vector<files::FileEntry> list_local_directory(const std::string& path);

// The text before the last "/": "/" when that is the first character, empty
// when there is none. A trailing slash is not removed first.
std::string remote_parent_path(const std::string& path);
// "/" + name for an empty directory or "/", else directory + "/" + name.
std::string join_pane_path(const std::string& directory, const std::string& name);
// An absolute path with ".", ".." and empty components resolved; empty for a
// path that does not start with "/".
std::string normalize_remote_path(const std::string& path);
// Splits a typed remote path into the folder to list and the name prefix to
// complete; false for an empty text or when the folder cannot be made absolute.
bool split_typed_remote_path(const std::string& typed, const std::string& current_dir,
                             std::string& dir_out, std::string& name_out);
// True when stat (links followed) succeeds.
bool local_path_exists(const std::string& path);
// "<prefix> 999 B/s", "<prefix> 1.5 kB/s", "<prefix> 2.5 MB/s" (decimal steps),
// at most 31 bytes.
std::string format_transfer_rate(double bytes_per_second, const std::string& prefix);

// The text after the last "/" (the whole text when there is none).
std::string last_path_component(const std::string& path);

}  // namespace korvel::ui
