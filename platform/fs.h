#pragma once
// Safe file primitives shared by every store: atomic replace, private files and
// private directories. All functions report failures through an English message.

#include <string>
#include <string_view>
#include <sys/types.h>

namespace korvel::platform {

// What went wrong in a failed atomic_write_file, for callers whose messages
// name the step, the temporary file and the system's reason.
struct AtomicWriteFailure {
  enum Step { None, Create, Write, Rename } step = None;  // Write covers write, fsync and close
  std::string temp_path;
  int error_code = 0;  // errno of the failed call
};

// Writes `data` to a temporary file in the same directory as `path`, fsyncs it,
// renames it over `path` and fsyncs the directory. On any failure the previous
// file (if any) is left untouched and the temporary file is removed.
// `mode` is applied to the new file (e.g. 0600 for files holding secrets).
// `failure`, when given, is filled on failure.
bool atomic_write_file(const std::string& path, std::string_view data, std::string& error,
                       mode_t mode = 0644, AtomicWriteFailure* failure = nullptr);

// Creates `path` and any missing parents; the last component gets mode 0700.
// An existing directory keeps its mode. Fails when `path` exists and is not a directory.
bool ensure_private_dir(const std::string& path, std::string& error);

// Creates a new file with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600 and writes `data`.
// Fails (without touching anything) when the path already exists, including as a symlink.
bool write_new_private_file(const std::string& path, std::string_view data, std::string& error);

// Reads a whole file. A missing file is an error here (callers that treat it as
// empty check `exists` first).
bool read_whole_file(const std::string& path, std::string& out, std::string& error);

bool path_exists(const std::string& path);

// Flushes a folder's entries to disk, so that a rename inside it survives a
// crash. Best effort: a folder that cannot be opened is passed over.
void sync_dir(const std::string& dir);

// Writes all of `data` to `fd`, going on after short writes and EINTR.
bool write_all(int fd, std::string_view data);

// Directory part of a path ("." when there is none).
std::string parent_dir(const std::string& path);

// A per-run private working directory (mode 0700) under $XDG_RUNTIME_DIR or /tmp,
// created on first use and removed at process exit.
const std::string& run_temp_dir();

// "text: strerror(errno) (errno N)" for the current errno.
std::string errno_text(const std::string& what);

}  // namespace korvel::platform
