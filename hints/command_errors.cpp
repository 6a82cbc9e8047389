/*
 * Matches a line of terminal output against fixed phrases to tell what went wrong with the command
 * just typed, and builds help or corrected lines from the typed text. Most detectors pair a phrase
 * search with mentions_command, so that an error naming some other program is not taken for this
 * one. The not-found and unknown-subcommand detectors share one phrase table, split by index.
 * Typed lines are cut up with extract_first_word and for_each_word, and whole-word tests rest on
 * is_word_char.
 */
#include "hints/command_errors.h"

#include <array>

#include "hints/command_table.h"
#include "hints/completions.h"
#include "hints/word_rules.h"

namespace korvel::hints {

namespace {

// The phrases by which tools and shells report an unknown subcommand (the
// first three) or a command that was not found (the last five).
constexpr std::array<std::string_view, 8> kPhrases = {
    "Invalid operation ", "Unknown operation ", "Unknown command verb ",
    "command not found",  "Unknown command",    "not recognized",
    "未找到命令",         ": not found",
};
// Splits kPhrases by index: find_unknown_subcommand reads the entries below it,
// is_command_not_found those from it on. A phrase added to the first group must raise this number
// too.
constexpr std::size_t kFirstNotFoundPhrase = 3;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Whether the bytes around [pos, pos + len) are word boundaries.
bool is_whole_word_at(std::string_view text, std::size_t pos, std::size_t len) {
  // The position tests come first so that no byte outside the text is read. A hyphen or dot is a
  // word character, so "git" is whole in "git:" but not in "git-lfs".
  const bool before_ok = pos == 0 || !is_word_char(static_cast<unsigned char>(text[pos - 1]));
  const std::size_t end = pos + len;
  const bool after_ok = end >= text.size() || !is_word_char(static_cast<unsigned char>(text[end]));
  return before_ok && after_ok;
}

// Splits at white space; empty words are skipped.
template <typename F>
void for_each_word(std::string_view line, F&& visit) {
  // The visitor returns false to stop the walk. The words it gets are views into the line, not
  // copies.
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && detail::is_space_byte(line[i])) ++i;
    const std::size_t begin = i;
    while (i < line.size() && !detail::is_space_byte(line[i])) ++i;
    // With trailing blanks the last pass ends with i equal to begin, and that empty word is not
    // visited.
    if (i > begin && !visit(line.substr(begin, i - begin))) return;
  }
}

// Gives an empty string when the line has fewer than two words.
std::string second_word(std::string_view line) {
  std::string_view found;
  int index = 0;
  for_each_word(line, [&](std::string_view w) {
    if (index++ == 1) {
      found = w;
      return false;
    }
    return true;
  });
  return std::string(found);
}

}  // namespace

bool is_help_request(std::string_view typed_line) {
  if (extract_first_word(typed_line) == "man") return true;
  bool help = false;
  for_each_word(typed_line, [&](std::string_view w) {
    // The flag is overwritten for each word, so the walk has to stop at the first hit or a later
    // word would clear it.
    help = w == "--help" || w == "-h" || w == "help";
    return !help;
  });
  return help;
}

bool mentions_command(std::string_view line, std::string_view command) {
  if (command.empty()) return false;
  // An occurrence inside a longer word does not end the search. In "gitk: git: error" the match at
  // 0 is followed by 'k' and fails, while the one at 6 passes.
  for (std::size_t pos = line.find(command); pos != std::string_view::npos;
       pos = line.find(command, pos + 1)) {
    if (is_whole_word_at(line, pos, command.size())) return true;
  }
  return false;
}

std::string extract_quoted_token(std::string_view line) {
  const std::size_t open = line.find_first_of("'\"");
  if (open == std::string_view::npos) return {};
  // For "git: 'stats' is" the quotes are at 5 and 11, which gives the five bytes from 6. Two
  // adjacent quotes give an empty token.
  const std::size_t close = line.find(line[open], open + 1);
  if (close == std::string_view::npos) return {};
  return std::string(line.substr(open + 1, close - open - 1));
}

bool is_command_not_found(std::string_view line, std::string_view command) {
  if (command.empty()) return false;
  for (std::size_t i = kFirstNotFoundPhrase; i < kPhrases.size(); ++i) {
    // The first phrase found settles the answer, since the name check does not depend on which
    // phrase matched.
    if (contains(line, kPhrases[i])) return mentions_command(line, command);
  }
  return false;
}

bool find_unknown_subcommand(std::string_view line, std::string_view command,
                             std::string& subcommand) {
  if (command.empty()) return false;
  // Package managers name the operation right after a fixed phrase and need
  // not repeat their own name.
  for (std::size_t i = 0; i < kFirstNotFoundPhrase; ++i) {
    const std::size_t at = line.find(kPhrases[i]);
    if (at == std::string_view::npos) continue;
    // In "E: Invalid operation instal" the phrase starts at 3 and is 18 bytes long, so the word is
    // read from 21.
    std::size_t end = at + kPhrases[i].size();
    const std::size_t begin = end;
    while (end < line.size() && is_word_char(static_cast<unsigned char>(line[end]))) ++end;
    // The dot is a word character, so a sentence's full stop is read with the word and has to be
    // trimmed afterwards.
    std::string_view word = line.substr(begin, end - begin);
    while (!word.empty() && (word.back() == '.' || word.back() == ',')) word.remove_suffix(1);
    // An empty word, or the command itself, is no subcommand; the search goes on with the next
    // phrase and then the quoted form.
    if (!word.empty() && word != command) {
      subcommand = std::string(word);
      return true;
    }
  }

  // Others quote the word: "git: 'stats' is not a git command".
  if (!contains(line, command)) return false;
  // The two parts are looked for separately because the tool's name can stand between them. The
  // search is case-sensitive, hence both spellings of "unknown command".
  const bool says_unknown = (contains(line, "is not a") && contains(line, "command")) ||
                            contains(line, "unknown command") || contains(line, "Unknown command");
  if (!says_unknown) return false;
  std::string token = extract_quoted_token(line);
  if (token.empty()) return false;
  // Turns a quoted "git stats" into "stats". The length test keeps the index in range and ensures
  // something is left after the blank.
  if (token.size() > command.size() + 1 && token.compare(0, command.size(), command) == 0 &&
      token[command.size()] == ' ')
    token.erase(0, command.size() + 1);
  // Only a single word can be a subcommand. The output parameter is written after this last test,
  // so a refusal leaves it untouched.
  if (token.empty() || token == command || token.find_first_of(" \t") != std::string::npos)
    return false;
  subcommand = std::move(token);
  return true;
}

bool is_usage_error(std::string_view line, std::string_view command) {
  if (command.empty() || !mentions_command(line, command)) return false;
  auto has = [&](std::string_view part) { return contains(line, part); };
  // Paired parts allow for words in between, as in "cp: missing file operand".
  if (has("requires") && has("argument")) return true;
  if (has("missing") && has("operand")) return true;
  if ((has("Try '") || has("try '")) && has("--help'")) return true;
  static constexpr std::string_view kPhrasesAlone[] = {
      "unknown option",
      "invalid option",
      "unrecognized option",
      "illegal option",
      "unknown flag",
      "unknown shorthand flag",
      "invalid flag",
      "unrecognized arguments",
      "wrong number of arguments",
      "too many arguments",
      "not enough arguments",
      "must specify",
      "未知选项",
      "无效选项",
      "缺少参数",
      "参数不足",
      "参数错误",
  };
  for (std::string_view phrase : kPhrasesAlone) {
    if (has(phrase)) return true;
  }
  return false;
}

bool is_usage_line(std::string_view line, std::string_view command) {
  if (command.empty()) return false;
  std::size_t i = 0;
  while (i < line.size() && detail::is_space_byte(line[i])) ++i;
  static constexpr std::string_view kUsage = "usage:";
  // i is at most the line's size, so the subtraction cannot wrap, and the test keeps the loop's
  // reads within the line.
  if (line.size() - i < kUsage.size()) return false;
  for (std::size_t k = 0; k < kUsage.size(); ++k) {
    char c = line[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUsage[k]) return false;
  }
  return mentions_command(line, command);
}

std::string build_help_suggestion(std::string_view typed_line) {
  const std::string command = extract_first_word(typed_line);
  if (command.empty()) return {};
  if (find_known_subcommands(command)) {
    const std::string second = second_word(typed_line);
    // If git has a subcommand list, "git comit -m x" gives "git comit --help", while "git -C dir"
    // gives "git --help".
    if (!second.empty() && second[0] != '-') return command + " " + second + " --help";
  }
  return command + " --help";
}

std::string replace_mistyped_word(std::string_view typed_line, std::string_view mistyped,
                                  std::string_view replacement) {
  std::string line(typed_line);
  if (mistyped.empty()) return line;
  // The search starts behind the command, so "apt install apt" has its last word replaced. The
  // length serves as an offset only because the typed line has no leading blanks.
  const std::size_t from = extract_first_word(typed_line).size();
  for (std::size_t pos = typed_line.find(mistyped, from); pos != std::string_view::npos;
       pos = typed_line.find(mistyped, pos + 1)) {
    if (is_whole_word_at(typed_line, pos, mistyped.size())) {
      // The position was found in typed_line but fits the copy, which is unchanged until this
      // single replacement.
      line.replace(pos, mistyped.size(), replacement);
      return line;
    }
  }
  return line;
}

}  // namespace korvel::hints
