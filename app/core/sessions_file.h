#pragma once
// The sessions file: the user's saved hosts as one JSON document. Every call
// reads or rewrites the whole file; only the parse of the bytes last read is
// kept, and reused when a later read finds the very same bytes. No function
// throws.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/saved_session.h"

namespace korvel::core {

// Empties `sessions`, then reads the file. A missing (ENOENT) or zero-byte file is
// an empty list (true). Returns false, with `error` set and `sessions` empty, for
// every other read failure ("cannot read sessions file: " and the system's
// reason: a folder without search permission, a FIFO or other non-regular file),
// and for a file that is not JSON or holds no sessions array.
bool load_saved_sessions(const std::string& path, std::vector<SavedSession>& sessions,
                         std::string& error);

// Writes the list in its canonical form (array, keys in byte order, two-space
// indent, one final line feed) by replacing the file whole.
bool save_saved_sessions(const std::string& path, const std::vector<SavedSession>& sessions,
                         std::string& error);

// How many times a load has parsed file contents (rather than reusing the
// parse of the same bytes): lets tests and diagnostics see the work done.
std::uint64_t sessions_file_parse_count();

// Replaces the file at `path` with `text` through a temporary file in the same
// directory: a reader sees the old or the complete new file, and a failed
// write leaves the old file as it was. Writers within the process are
// serialised by sessions_file_mutex().
bool replace_file_contents(const std::string& path, const std::string& text, std::string& error);

// The process-wide lock of the sessions file's writers. A caller that loads,
// changes and saves the list holds it across the whole sequence so that no
// other writer in the process slips in between; it may be taken again by the
// same thread (the save takes it too).
std::recursive_mutex& sessions_file_mutex();

// The sessions array inside a parsed document: the document itself when it is
// an array, else its "sessions" member when that is an array. Null otherwise,
// with `error` set.
const nlohmann::json* find_sessions_array(const nlohmann::json& document, std::string& error);

// Rewrites a sessions document into its canonical form without touching any
// file. An empty input is taken as "[]". `output` is assigned only on success.
bool normalize_sessions_document(const std::string& input, std::string& output, std::string& error);
bool copy_normalized_sessions(const nlohmann::json& document, nlohmann::json& normalized,
                              std::string& error);
nlohmann::json normalize_sessions_array(const nlohmann::json& array);
// Known members take their canonical value and type; unknown members stay.
nlohmann::json normalize_session_item(const nlohmann::json& item);

}  // namespace korvel::core
