#pragma once
// Text pasted into a terminal. Whatever the clipboard holds (and a remote
// screen or a web page can put anything there) must reach the shell as text
// to be edited, never as keys or escape sequences: a pasted ESC could end
// bracketed paste and run the rest as typed commands, and the other control
// bytes are editing keys (Ctrl+U, Ctrl+W, ...) or signals.

#include <string>
#include <string_view>

namespace korvel::terminal {

// The text without any C0 control byte other than TAB, LF and CR (ESC
// included). Everything else, UTF-8 included, is kept as it is.
std::string clean_paste_text(std::string_view text);

// The bytes a paste sends: the cleaned text, wrapped in ESC[200~ .. ESC[201~
// while the terminal has bracketed paste on. The cleaned text holds no ESC, so
// nothing inside can end the bracket.
std::string paste_bytes(std::string_view text, bool bracketed);

}  // namespace korvel::terminal
