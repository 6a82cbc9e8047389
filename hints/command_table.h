#pragma once
// The vocabulary of the terminal's typing help: the built-in table of common
// command names with a one-line description in Chinese and English, the word
// rules every hint function shares, and the did-you-mean search over a list of
// candidate names.
//
// Pure text functions without state; safe to call from any thread (the window
// calls them on its UI thread). Text is UTF-8 and compared byte by byte.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::hints {

// One row of the command table. The strings are static and live as long as the
// process.
struct CommandHint {
  const char* command;
  const char* zh;
  const char* en;
};

// The 155 rows in their fixed order; completions list command names in this
// order, and the window appends the names in this order after its own
// candidates, which makes it the tie-break order of the did-you-mean search.
// Built once, on first use, thread-safely; read-only afterwards.
const std::vector<CommandHint>& list_command_hints();

// The bytes after any leading white space (as isspace classifies it in the C
// locale: space, tab, LF, VT, FF, CR) up to the next white space; empty for a
// blank line.
std::string extract_first_word(std::string_view line);

// ASCII letters and digits and "+", "-", ".", "_". No byte of 0x80 or above is a
// word character, so a word boundary never falls inside a UTF-8 sequence's
// interpretation: the whole sequence counts as a boundary.
bool is_word_char(unsigned char c);

// Restricted Damerau-Levenshtein (optimal string alignment) distance over bytes.
// Returns `bound` + 1 as soon as the distance is known to exceed `bound` (the
// lengths alone, or a whole row above it); otherwise the distance, which may
// still exceed the bound when only the last cell does.
std::int32_t compute_edit_distance(std::string_view a, std::string_view b, std::int32_t bound);

// At most `max_count` distinct candidates within the edit bound of `word` (1 below
// 4 bytes, 2 up to 7 bytes, 3 from 8 bytes), nearest first, ties in candidate
// order. Empty candidates and the word itself are never suggested.
std::vector<std::string> suggest_similar_words(std::string_view word,
                                               const std::vector<std::string>& candidates,
                                               std::size_t max_count);

}  // namespace korvel::hints
