#pragma once
// Child processes and the file-open picker.
//
// A child is always started from an argument vector (never through a shell), in a
// session of its own (no controlling terminal, so no tool can ask on a terminal),
// with standard input on /dev/null and every descriptor above 2 closed. A run with
// a time-out kills the child's whole process group when the time is up and reaps it,
// so a hanging tool never outlives the call. Captured output ends with the child's
// own exit even when a process it started keeps the pipe open, and is kept to its
// first 16 MiB.

#include <functional>
#include <string>
#include <vector>

namespace korvel::platform {

struct ProcessOptions {
  // Milliseconds from the start until the child is killed; 0 waits without limit.
  int timeout_ms = 30000;
  // What becomes of the child's standard output and standard error.
  enum class Output { Discard, CaptureBoth, CaptureStdout } output = Output::Discard;
};

struct ProcessResult {
  bool started = false;  // false: the program could not be started (spawn_errno says why)
  int spawn_errno = 0;
  bool timed_out = false;  // killed because the time-out passed
  int exit_code = -1;  // exit status, or 128 + signal number when a signal ended it
  std::string output;  // captured text (standard output and/or standard error)
  bool output_truncated = false;  // more than 16 MiB arrived; only the first 16 MiB are kept
};

// Runs argv[0] (looked up along PATH) with the given arguments and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The value of the environment variable `name` (empty when unset), taken out of
// the environment so that no child inherits it: the value's bytes in the
// environment block are overwritten, as they would otherwise stay readable in the
// process's memory (and in /proc/<pid>/environ for the initial block), and the
// variable is then removed. Not thread-safe, like every environment change.
std::string take_secret_env(const char* name);

// A running process as "pid.start", its start time in clock ticks after boot: a
// pid alone is soon given to another process. Marks what a window of the
// program owns in a file that several windows share. Empty when `pid` runs no
// process.
std::string process_owner_tag(int pid);
// This process's tag.
std::string process_owner_tag();
// True while the process that `tag` names still runs; false for an empty or
// malformed tag.
bool process_owner_alive(const std::string& tag);

// True when `name` is an executable file in one of the PATH directories.
bool program_on_path(const std::string& name);

// The file-open picker: (title, start directory) -> chosen path, empty when cancelled.
using FilePicker =
    std::function<std::string(const std::string& title, const std::string& start_dir)>;

// Replaces the picker (tests install a fake); an empty function restores the default,
// which runs `zenity --file-selection` when zenity is on PATH and otherwise returns empty.
void set_file_picker(FilePicker picker);

// Shows the current picker and blocks until it returns.
std::string pick_file_to_open(const std::string& title, const std::string& start_dir);

// The same, telling apart "the person cancelled" from "no picker could run"
// (zenity absent, not startable, or ending with an error of its own rather
// than the answer or a cancel): `ran` false means the caller must ask in
// another way, never do nothing.
struct FilePick {
  bool ran = false;
  std::string path;  // empty when cancelled
};
FilePick pick_file(const std::string& title, const std::string& start_dir);

}  // namespace korvel::platform
