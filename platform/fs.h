#pragma once
// Safe file primitives shared by every store: atomic replace, private files and
// private directories. All functions report failures through an English message.

#include <sys/stat.h>
#include <sys/types.h>
#include <string>
#include <string_view>

namespace korvel::platform {

// What went wrong in a failed atomic_write_file, for callers whose messages
// name the step, the temporary file and the system's reason.
struct AtomicWriteFailure {
  enum Step { None, Create, Write, Rename } step = None;  // Write covers write, fsync and close
  std::string temp_path;
  int error_code = 0;  // errno of the failed call
};

// Writes `data` to a temporary file in the same directory as `path` (named by
// atomic_temp_path), fsyncs it, renames it over `path` and fsyncs the directory. On any failure the
// previous file (if any) is left untouched and the temporary file is removed. `mode` is applied to
// the new file (e.g. 0600 for files holding secrets). `failure`, when given, is filled on failure.
bool atomic_write_file(const std::string& path, std::string_view data, std::string& error,
                       mode_t mode = 0644, AtomicWriteFailure* failure = nullptr);

// The name of a temporary file that atomic_write_file of this process writes
// before it renames it over `path`: `path` + ".tmp-" + temp_writer_tag() + "-"
// + 8 random hex digits. A kill between the write and the rename leaves it
// behind; the name says whose it is, so that remove_stale_temp_files can tell a
// leftover from the file of a window still writing.
std::string atomic_temp_path(const std::string& path);

// "<scope>-<pid>-<start>" of a running process: scope is 8 hex digits for the
// host name and PID namespace the process is seen in, start its start time in
// clock ticks since boot (so a pid used again later names another writer).
// Empty when the process does not run or /proc cannot tell.
std::string temp_writer_tag(pid_t pid);

// Removes from `dir` the temporary files that atomic_write_file of an ended
// process left: regular files of this user named <name>.tmp-<tag>-<8 hex>
// whose writer, seen from this host and PID namespace, no longer runs (no
// process with that pid and start time). A file whose writer cannot be judged
// from here (another host or namespace sharing the home, or a name of an
// earlier version without a writer: ".tmp-" + 16 hex digits) goes only when it
// was last written before this system started and at least a minute ago.
// Nothing else is touched. Returns how many were removed.
// With `name`, only the temporary files of the file of that name in `dir` are
// looked at; of that file also <name>.tmp.<pid>, the form earlier versions of
// the preferences store used, which tells no start time and so is judged as a
// file whose writer cannot be told.
int remove_stale_temp_files(const std::string& dir, const std::string& name = {});

// Appends `data` to the file at `path`, created with `mode` (less the umask)
// when missing, in one write where the system allows. A write that fails part
// way (a full disk) is cut off again, so a file of records never ends in half a
// record that the next append would run into. The file is not synced.
bool append_to_file(const std::string& path, std::string_view data, std::string& error,
                    mode_t mode = 0644);

// Creates `path` and any missing parents; the last component gets mode 0700.
// An existing directory keeps its mode. Fails when `path` exists and is not a directory.
bool ensure_private_dir(const std::string& path, std::string& error);

// ensure_private_dir for a folder about to receive a secret (credential file,
// its key, private keys): an existing folder that this user owns and that is
// open to group or others is narrowed to 0700 first. A folder of another owner
// is left as it is.
bool ensure_secret_dir(const std::string& path, std::string& error);

// Creates a new file with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600 and writes `data`.
// Fails (without touching anything) when the path already exists, including as a symlink.
bool write_new_private_file(const std::string& path, std::string_view data, std::string& error);

// Owns one file descriptor and closes it once, on whichever path the owner leaves.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and reports close()'s result (0, or -1 with errno set); for
  // writers whose data is only safe once close has succeeded.
  int close();

 private:
  int fd_ = -1;
};

// Opens a regular file for blocking reads; a symbolic link is followed. The
// open itself never blocks, so a FIFO with no writer or a device at the path
// cannot hang the caller: anything but a regular file gives a closed fd with
// errno EINVAL. `st`, when given, receives the file's status.
UniqueFd open_regular_file(const std::string& path, struct stat* st = nullptr);

// Reads a whole regular file; a symbolic link is followed. The open never blocks,
// so a FIFO or a device planted at the path cannot hang the caller: anything but
// a regular file is refused with "<path> is not a regular file" (and
// `error_code` EINVAL). Other failures give errno_text of the failed step.
// `error_code`, when given, receives the errno of the failure: ENOENT is the one
// case in which nothing exists at the path, which callers may take as an empty
// store; every other failure must not be.
bool read_whole_file(const std::string& path, std::string& out, std::string& error,
                     int* error_code = nullptr);

// As read_whole_file, for a file that must hold at most `limit` bytes: a larger
// one is refused from its size before it is read (and cut off at the bound if
// it grows meanwhile), so a huge file picked by mistake is never taken into
// memory. Then false with `too_large` set and `error` empty.
bool read_file_at_most(const std::string& path, std::size_t limit, std::string& out,
                       std::string& error, bool& too_large);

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
