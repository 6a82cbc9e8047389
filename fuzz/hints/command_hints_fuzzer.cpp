// libFuzzer target for the command assistance. Input: one byte of flags, then
// lines: the first is the typed line, the others are output lines of a remote
// command (which can hold anything) and earlier commands. Every detector,
// completion, suggestion and lookup runs over them; any crash, sanitizer
// report, hang (the per-input time-out) or broken invariant is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hints/command_errors.h"
#include "hints/command_table.h"
#include "hints/completions.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::hints;
  if (size < 1) return 0;
  const unsigned flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  const std::string& typed = lines[0];
  const std::string command = extract_first_word(typed);
  const bool chinese = flags & 1;
  const std::size_t max_count = (flags >> 1) % 10;

  for (const std::string& line : lines) {
    std::string sub;
    is_command_not_found(line, command);
    if (find_unknown_subcommand(line, command, sub)) {
      check(!sub.empty() && sub != command);
      const std::vector<std::string>* subs = find_known_subcommands(command);
      if (subs) {
        for (const std::string& s : suggest_similar_words(sub, *subs, 3))
          replace_mistyped_word(typed, sub, s);
      }
    }
    is_usage_error(line, command);
    is_usage_line(line, command);
    mentions_command(line, command);
    const std::string token = extract_quoted_token(line);
    check(token.size() + 2 <= line.size() || token.empty());
  }
  is_help_request(typed);
  const std::string help = build_help_suggestion(typed);
  check(help.empty() == command.empty());
  lookup_usage_example(typed, chinese);

  const std::size_t cut = typed.find_last_of(" \t");
  is_path_argument(typed, cut == std::string::npos ? typed : typed.substr(cut + 1), flags & 2);

  const std::vector<std::string> earlier(lines.begin() + 1, lines.end());
  const std::vector<CompletionSuggestion> completions =
      suggest_completions(typed, earlier, chinese, max_count);
  check(completions.size() <= max_count);
  for (std::size_t i = 0; i < completions.size(); ++i) {
    const CompletionSuggestion& c = completions[i];
    check(!c.suffix.empty() && c.command == typed + c.suffix);
    for (std::size_t j = 0; j < i; ++j) check(completions[j].command != c.command);
  }

  const std::vector<std::string> similar = suggest_similar_words(command, earlier, max_count);
  check(similar.size() <= max_count);
  for (std::size_t i = 0; i < similar.size(); ++i) {
    check(similar[i] != command && !similar[i].empty());
    for (std::size_t j = 0; j < i; ++j) check(similar[j] != similar[i]);
  }
  if (lines.size() > 1) {
    // The distance is symmetric up to the bound (beyond it only "too far" counts).
    const std::int32_t bound = static_cast<std::int32_t>(flags % 5);
    const std::string a = typed.substr(0, 64);
    const std::string b = lines[1].substr(0, 64);
    const std::int32_t ab = compute_edit_distance(a, b, bound);
    const std::int32_t ba = compute_edit_distance(b, a, bound);
    check(ab >= 0 && std::min(ab, bound + 1) == std::min(ba, bound + 1));
  }
  return 0;
}
