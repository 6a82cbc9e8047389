#pragma once
// Small platform helpers that key generation and import rest on, shared with the
// window: the home and configuration directories, UTF-8 to UTF-16, the OpenSSH
// key tool and the file-open picker.

#include <string>
#include <vector>

#include "platform/process.h"

namespace korvel::native {

// HOME when set and not empty, else USERPROFILE when set and not empty, else ".".
std::string find_home_dir();

// UTF-16 form of UTF-8 text; every malformed byte becomes U+FFFD.
std::u16string utf8_to_utf16(const std::string& text);

// find_home_dir() + "/.config/quillmere", created (0700) with missing parents;
// creation errors are ignored and show up when a file is written there.
std::string ensure_config_dir();

// The key tool's program name, looked up along PATH when it is run.
std::string find_ssh_keygen();

// Why the key tool failed, from its captured output: the reason of a "Load key
// "path": reason" line, else the last line that is not a banner of "@"; empty
// when it said nothing.
std::string key_tool_reason(const std::string& output);

// Runs the key tool with `arguments` (one argument per element; nothing is
// interpreted by a shell), standard input on /dev/null, killed after 30 seconds.
// False with "ssh-keygen not found (install the OpenSSH client)" when it cannot
// be started, else with its own reason (key_tool_reason), or "ssh-keygen exited "
// and the code when it gave none.
bool run_ssh_keygen(const std::vector<std::string>& arguments, std::string& error);

// Runs `command` (program and arguments) with standard output and standard error
// captured together into `output`, killed after 30 seconds. True only for exit code
// 0. When the program cannot be started, false with `output` untouched.
bool run_and_capture_output(const std::vector<std::string>& command, std::string& output);

// The file-open picker starting in find_home_dir() + "/" + folder (the home itself
// when folder is empty); the chosen path, or empty when cancelled or unavailable.
std::string open_file_dialog(const std::string& title, const std::string& folder);
std::string choose_file_to_open(const std::string& title, const std::string& folder);
// The same, with `ran` false when no picker could run (the window then shows
// its own path field).
platform::FilePick pick_file_in_home(const std::string& title, const std::string& folder);

// Whole file with every CR and LF at its end removed; empty when unreadable or not
// a regular file.
std::string read_key_text_trimmed(const std::string& path);

}  // namespace korvel::native
