#pragma once
#include <string>

namespace korvel::core {

// ASCII A-Z become a-z; every other byte (UTF-8 included) is unchanged.
inline std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace korvel::core
