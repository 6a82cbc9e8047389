#pragma once
// Session logs: a plain-text copy of what a terminal session receives, with
// escape and control sequences removed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace korvel::ui {

// dir + name + "-" + local time "%Y%m%d-%H%M%S" + ".log". A slash is added after
// a non-empty dir that lacks one; an empty dir gives a relative path. The name
// ("session" when empty) is made safe as a file name: spaces, slashes, colons,
// backslashes and control bytes become '_', a leading dot becomes '_' (no hidden
// or dot-dot names) and it is cut to 200 bytes, so it never leaves the directory.
std::string make_session_log_path(const std::string& dir, const std::string& name);

// Copies `length` bytes to `out` without escape sequences, control bytes and
// carriage returns; LF, TAB and bytes from 0x80 on pass unchanged. `state` keeps
// a sequence split between calls (0 to start).
void strip_terminal_escapes(std::int32_t& state, const std::uint8_t* data, std::size_t length,
                            std::string& out);

// Opens `path` for appending (no newline translation). A new file is made 0600;
// a missing parent directory is made 0700. Symbolic links and anything but a
// regular file are refused. Null with `error` set on failure.
std::FILE* open_session_log_file(const std::string& path, std::string& error);

}  // namespace korvel::ui
