#pragma once
// Session logs: a plain-text copy of what a terminal session receives, with
// escape and control sequences removed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace korvel::terminal {

// dir + name + "-" + local time "%Y%m%d-%H%M%S" + ".log". A slash is added after
// a non-empty dir that lacks one; an empty dir gives a relative path. The name
// ("session" when empty) is made safe as a file name: spaces, slashes, colons,
// backslashes and control bytes become '_', a leading dot becomes '_' (no hidden
// or dot-dot names) and it is cut to 200 bytes, so it never leaves the directory.
// A path that a session of this process has open as its log right now (two
// tabs of one host started within the same second) is not given again: "-2",
// "-3", ... goes before ".log", so that no two sessions write into one file;
// nor is one that a session of another process holds open (locked) as its log.
std::string make_session_log_path(const std::string& dir, const std::string& name);

// Tells the naming above that a session opened (`open`) or closed a log at `path`.
void note_session_log_in_use(const std::string& path, bool open);

// Where the escape stripper stands between two calls.
enum class LogFilterState : std::int32_t {
  Text = 0,  // copying text
  Escape = 1,  // after ESC
  Csi = 2,  // inside a control sequence
  Osc = 3,  // inside an OSC string
  OscEscape = 4,  // after ESC inside an OSC string
  Dcs = 5,  // inside a DCS string
  DcsEscape = 6,  // after ESC inside a DCS string
};

// Copies `length` bytes to `out` without escape sequences, control bytes and
// carriage returns; LF, TAB and bytes from 0x80 on pass unchanged. `state` keeps
// a sequence split between calls (Text to start). CAN and SUB end an OSC or DCS
// string, as they end a sequence on screen.
void strip_terminal_escapes(LogFilterState& state, const std::uint8_t* data, std::size_t length,
                            std::string& out);

// Opens `path` for appending (no newline translation). A new file is made 0600;
// a missing parent directory is made 0700. Symbolic links and anything but a
// regular file are refused. Null with `error` set on failure.
std::FILE* open_session_log_file(const std::string& path, std::string& error);

}  // namespace korvel::terminal
