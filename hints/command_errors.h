#pragma once
// Detectors that read one line of a remote command's output and tell whether the
// command just typed was not found, was given an unknown subcommand, or was
// misused; and the helpers that turn a typed line into a help line or a
// corrected line.
//
// The output lines come from remote machines and can hold anything: every
// function reads them with bounds-checked indices, and keeps no state between
// calls. `command` is the first word of the typed line (see extract_first_word);
// the typed line is trimmed and begins with a word character when the window
// passes it. Safe on any thread.

#include <string>
#include <string_view>

namespace korvel::hints {

// True when the first word is "man", or any blank-separated word is exactly
// "--help", "-h" or "help".
bool is_help_request(std::string_view typed_line);

// True when `command` occurs in `line` as a whole word: at some occurrence
// neither neighbouring byte is a word character. False for an empty command.
bool mentions_command(std::string_view line, std::string_view command);

// The text between the first quote (single or double) and the next quote of the
// same kind; empty when that first quote has no partner or there is no quote.
std::string extract_quoted_token(std::string_view line);

// A shell's "not found" line ("command not found", "Unknown command",
// "not recognized", "未找到命令", ": not found") that names the command.
bool is_command_not_found(std::string_view line, std::string_view command);

// A tool's report of an unknown subcommand ("Invalid operation instal",
// "'stats' is not a git command", ...). On true, `subcommand` holds the reported
// word; on false it is left as it was.
bool find_unknown_subcommand(std::string_view line, std::string_view command,
                             std::string& subcommand);

// A complaint about options or arguments ("missing operand", "unrecognized
// option", "Try '... --help'", ...) that names the command.
bool is_usage_error(std::string_view line, std::string_view command);

// A "usage:" line (any letter case, after leading white space) that names the
// command.
bool is_usage_line(std::string_view line, std::string_view command);

// "<command> <subcommand> --help" when the command has a subcommand list and the
// second word is a subcommand rather than an option, else "<command> --help";
// empty for a blank line.
std::string build_help_suggestion(std::string_view typed_line);

// The line with the first whole-word occurrence of `mistyped` after the first
// word replaced by `replacement`; unchanged when there is none (or `mistyped` is
// empty).
std::string replace_mistyped_word(std::string_view typed_line, std::string_view mistyped,
                                  std::string_view replacement);

}  // namespace korvel::hints
