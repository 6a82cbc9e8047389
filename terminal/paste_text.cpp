/*
 * Filters control bytes out of pasted text and optionally wraps it in bracketed-paste markers.
 */
#include "terminal/paste_text.h"

namespace korvel::terminal {

namespace {

bool kept_byte(unsigned char c) { return c >= 0x20 || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string clean_paste_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (kept_byte(static_cast<unsigned char>(c))) out += c;
  return out;
}

std::string paste_bytes(std::string_view text, bool bracketed) {
  // Cleaned before wrapping: the filter drops ESC, so the text cannot contain the end marker
  // itself.
  std::string body = clean_paste_text(text);
  if (!bracketed) return body;
  return "\x1b[200~" + body + "\x1b[201~";
}

}  // namespace korvel::terminal
