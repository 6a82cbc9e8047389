#pragma once
// Help while a line is typed: completions from earlier commands, from the
// subcommands of common tools and from the command table; the test whether the
// argument being typed looks like a path; and usage examples of common commands.
//
// Pure text functions over UTF-8 without state between calls; the tables are
// static, built once on first use thread-safely. Safe on any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::hints {

// One completion of the line being typed.
struct CompletionSuggestion {
  std::string suffix;  // appended to the typed line
  std::string command;  // the whole completed line
  std::string label;  // "history"/"历史", "subcommand"/"子命令", or the command's description
  bool from_history = false;
};

// The subcommands of git, docker/podman, kubectl, systemctl, npm/pnpm, yarn,
// pip/pip3, apt/apt-get, brew, cargo, go and gh, in their fixed order; null for
// any other word (compared exactly, case-sensitive).
const std::vector<std::string>* find_known_subcommands(std::string_view command);

// Whether `argument` (the text after the line's last blank or tab) should be
// completed from a directory listing: always when it begins with "/"; with
// `allow_relative` also when it begins with "." or contains "/", or when the
// line's first word is a path-taking command (cd, ls, cp, tar, ...).
bool is_path_argument(std::string_view typed_line, std::string_view argument, bool allow_relative);

// At most `max_count` completions of `typed_line`: earlier commands that extend
// it (most used first), then the command's subcommands (when the line holds one
// word and a partial second), then command names from the command table (when
// it holds one word). Nothing for a line under 2 bytes or not beginning with a
// word character. `earlier` is in the caller's order; its order breaks ties.
std::vector<CompletionSuggestion> suggest_completions(std::string_view typed_line,
                                                      const std::vector<std::string>& earlier,
                                                      bool chinese, std::size_t max_count);

// One row of the usage-example table: a command word, optionally followed by one
// blank and a subcommand, and its example in each language.
struct UsageExample {
  const char* key;
  const char* zh;
  const char* en;
};

// The 45 rows in their fixed order.
const std::vector<UsageExample>& list_usage_examples();

// The example for "<command> <second word>" when there is such a row and the
// second word is not an option, else for the command alone; empty when neither
// exists.
std::string lookup_usage_example(std::string_view command_line, bool chinese);

}  // namespace korvel::hints
