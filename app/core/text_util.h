#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::core {

// ASCII A-Z become a-z; every other byte (UTF-8 included) is unchanged.
inline std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Appends one code point as UTF-8 (1 to 4 bytes; no check for surrogates).
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | ((cp >> 6) & 0x1F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    out += static_cast<char>(0xE0 | ((cp >> 12) & 0x0F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at `i`, 0 when there is none
// (overlong forms, surrogates and code points past U+10FFFF included).
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return length;
}

// The text with every byte that does not begin a well-formed UTF-8 sequence
// replaced by U+FFFD. Text from outside (other clients' files in a Windows code
// page, a Latin-1 clipboard) can hold such bytes; the stores write UTF-8 only
// and refuse a whole file for one bad text.
inline std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// A host and port as shown to people: an IPv6 literal goes in brackets
// ("[::1]:22"), as ssh and URLs write it, or the port would read as the last
// group of the address ("::1:22").
inline std::string host_and_port(std::string_view host, long long port) {
  const bool bare_ipv6 = host.find(':') != std::string_view::npos && host.front() != '[';
  std::string out;
  out.reserve(host.size() + 8);
  if (bare_ipv6) out += '[';
  out += host;
  if (bare_ipv6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

// Reads back what host_and_port wrote, or a host alone: `port` is 0 when the
// text names none (a bare IPv6 literal included, whose colons are its own).
inline void split_host_and_port(std::string_view text, std::string& host, long long& port) {
  port = 0;
  std::string_view digits;
  if (!text.empty() && text.front() == '[' && text.find(']') != std::string_view::npos) {
    const std::size_t close = text.find(']');
    host = std::string(text.substr(1, close - 1));
    if (close + 1 < text.size() && text[close + 1] == ':') digits = text.substr(close + 2);
  } else if (const std::size_t colon = text.find(':');
             colon != std::string_view::npos &&
             text.find(':', colon + 1) == std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    digits = text.substr(colon + 1);
  } else {
    host = std::string(text);
  }
  for (const char c : digits) {
    if (c < '0' || c > '9' || port > 99999999) break;
    port = port * 10 + (c - '0');
  }
}

// An address as a host row's subtitle shows it, "user@host:port": the user is
// what stands before the first "@" (empty without one), the rest is read by
// split_host_and_port.
inline void split_address(std::string_view text, std::string& user, std::string& host,
                          long long& port) {
  const std::size_t at = text.find('@');
  user = at == std::string_view::npos ? std::string() : std::string(text.substr(0, at));
  split_host_and_port(at == std::string_view::npos ? text : text.substr(at + 1), host, port);
}

}  // namespace korvel::core
