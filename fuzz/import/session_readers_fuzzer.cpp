// libFuzzer target for the session readers: the first byte picks the reader
// (OpenSSH config, PuTTY export, Xshell, SecureCRT, MobaXterm, UTF-16 text);
// the rest is the file's text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "import/import_text.h"
#include "import/session_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace korvel::import;
  std::vector<SavedSession> out;
  switch (data[0] % 6) {
    case 0: out = parse_openssh_config(text); break;
    case 1: out = parse_putty_reg(text); break;
    case 2: out = parse_xshell_session(text, "s"); break;
    case 3: out = parse_securecrt_session(text, "s"); break;
    case 4: out = parse_mobaxterm_ini(text); break;
    default: {
      std::string utf8;
      utf16_to_utf8(text, (data[0] & 0x80) != 0, utf8);
      return 0;
    }
  }
  for (const SavedSession& s : out) {
    if (s.host.empty()) __builtin_trap();  // no reader returns a record without a host
  }
  return 0;
}
