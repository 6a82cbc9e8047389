#pragma once
// Byte classes shared by the hint functions' own word splitting (not part of the
// library's interface).

namespace korvel::hints::detail {

// White space as isspace classifies it in the C locale, fixed here so that a
// locale set by the program cannot change it.
inline bool is_space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace korvel::hints::detail
