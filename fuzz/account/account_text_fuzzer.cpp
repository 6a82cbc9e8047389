// libFuzzer target for the text the account service sends back and the URLs
// it hands out: the JSON field scanners and the URL splitter. Input: one byte
// choosing the key, then the text. Any crash, sanitizer report, hang or broken
// invariant is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "account/http_client.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const char* const kKeys[] = {"version", "notes", "url", "sha256", "size", "", "\"", "\\u"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::account;
  if (size < 1) return 0;
  const std::string key = kKeys[data[0] % (sizeof kKeys / sizeof kKeys[0])];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string out = "unchanged";
  if (!json_find_string(text, key, out)) check(out == "unchanged");
  // A decoded string is never longer than 3 bytes per input byte.
  check(out.size() <= 3 * text.size() + 9);
  (void)json_find_number(text, key);

  // The escaped text reads back as itself through the string scanner.
  const std::string escaped = json_escape(text);
  for (unsigned char c : escaped) check(c >= 0x20);
  std::string back;
  check(json_find_string("{\"k\":\"" + escaped + "\"}", "k", back));
  check(back == text);

  const UrlParts parts = crack_url(text);
  if (parts.ok) {
    check(!parts.host.empty() && parts.port != 0);
    check(!parts.path_and_query.empty());
    check(parts.path_and_query[0] == '/' || parts.path_and_query[0] == '?' ||
          parts.path_and_query[0] == '#');
    for (unsigned char c : parts.host + parts.path_and_query) check(c > 0x20 && c < 0x7F);
  }
  return 0;
}
