#pragma once
// Readers of other clients' saved sessions, each turning one file's text into
// SavedSession records (only SSH sessions; no record without a host). Every
// record starts from the SavedSession defaults and sets only id, name, host,
// port, username, authMethod ("publicKey" when a key file is named), keyPath,
// privateKeyPath and, for some sources, group.
//
// Pure functions over text: no file access, no process is run, nothing in the
// text is executed (an OpenSSH "Match exec" line is only skipped).

#include <string>
#include <string_view>
#include <vector>

#include "app/core/saved_session.h"

namespace korvel::import {

using core::SavedSession;

// An OpenSSH client configuration: one record per Host block whose first alias
// is a concrete name. For each record the host name, port, user and identity
// file take the first value found in file order among the global lines and every
// Host block that matches the alias (patterns with *, ?, and ! negation, case
// ignored), as ssh itself resolves them; a "Match all" block applies to every
// record, any other Match block to none, and Include lines are ignored. Quotes group words and are
// removed; a word starting with "#" ends the line; "%h" and "%%" expand in HostName. IdentityFile
// expands ssh's tokens %% %h %n %p %r, and %d (home folder) and %u (local user) when `local` gives
// them; other tokens stay as written.
struct OpenSshLocal {
  std::string home;
  std::string user;
};
std::vector<SavedSession> parse_openssh_config(std::string_view text,
                                               const OpenSshLocal& local = {});

// A PuTTY registry export (".reg" text); a section whose "Protocol" is set to
// anything but "ssh" is dropped.
std::vector<SavedSession> parse_putty_reg(std::string_view text);

// One Xshell session file (".xsh"), named `name`.
std::vector<SavedSession> parse_xshell_session(std::string_view text, const std::string& name);

// One SecureCRT session file (".ini"), named `name`; a session whose
// "Protocol Name" is set to anything but SSH1 or SSH2 yields nothing. The
// "[SSH2] Port" line wins over a plain "Port" line.
std::vector<SavedSession> parse_securecrt_session(std::string_view text, const std::string& name);

// A MobaXterm configuration file: the SSH bookmarks (type 109) of its bookmark
// sections, grouped by their "SubRep" folder.
std::vector<SavedSession> parse_mobaxterm_ini(std::string_view text);

// --- Helpers of the PuTTY formats ---------------------------------------------

// "%" and two hexadecimal digits become that byte; any other "%" stays.
std::string percent_decode(std::string_view text);
// A quoted value loses its quotes and its backslash escapes; other text stays.
std::string unquote_reg_string(std::string_view value);
// A backslash and the next character become that character; a trailing lone
// backslash stays.
std::string unescape_backslashes(std::string_view text);
// The ".reg" form of a string: "\" and the double quote escaped, CR and LF
// dropped, wrapped in double quotes.
std::string reg_quoted_string(std::string_view text);

}  // namespace korvel::import
