// libFuzzer target for the crash record reader and its key scanner. Input: one
// selector byte, then text. Selector 0 reads the text as a whole record and
// formats the report and its file name; other selectors drive one scanner
// function with a key taken from the text's first line. Records come from
// outside the program, so any crash, sanitizer report, hang (the per-input
// time-out) or broken invariant is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crash/crash_check.h"
#include "crash/crash_record.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_record(std::string_view text) {
  const korvel::crash::CrashReport r = korvel::crash::parse_ips_crash_report(text);
  check(!r.present || (!r.signal.empty() && !r.frames.empty()));
  check(r.fatal.empty() && !r.report_saved);
  for (const korvel::crash::CrashFrame& f : r.frames) {
    check(f.symbol_offset >= 0);
    check(!f.symbol.empty() || !f.image.empty());
  }
  const std::string report = korvel::crash::format_crash_report(r);
  check(report.rfind("Korvel crash report\n", 0) == 0 && report.back() == '\n');
  // The report's name never leaves the reports folder and always fits a file name.
  const std::string path = korvel::crash::crash_report_path("/state", r);
  const std::string folder = "/state/crash-reports/";
  check(path.rfind(folder, 0) == 0);
  const std::string name = path.substr(folder.size());
  check(name.size() >= 5 && name.size() <= 204 && name.find('/') == std::string::npos);
  for (unsigned char c : name) check(c >= 0x20 && c != 0x7f);
}

void check_scanner(unsigned selector, std::string_view text) {
  const std::size_t lf = text.find('\n');
  const std::string_view key =
      lf == std::string_view::npos ? text.substr(0, 8) : text.substr(0, lf);
  const std::string_view rest = lf == std::string_view::npos ? text : text.substr(lf + 1);
  switch (selector % 5) {
    case 0: {
      const std::int64_t at = korvel::crash::json_value_offset(rest, key, selector % 7);
      check(at == -1 ||
            (at >= 1 && static_cast<std::size_t>(at) <= rest.size() && rest[at - 1] == ':'));
      break;
    }
    case 1:
      korvel::crash::json_string_field(rest, key);
      korvel::crash::json_int_field(rest, key, -1);
      break;
    case 2: {
      const std::string raw = korvel::crash::json_raw_field(rest, key);
      check(raw.empty() || raw.front() == '{' || raw.front() == '[');
      break;
    }
    case 3: {
      const std::string span = korvel::crash::json_balanced_span(rest, selector % 3);
      check(span.size() <= rest.size());
      break;
    }
    case 4: {
      // One walk gives the same elements as asking for them one by one.
      const auto all = korvel::crash::json_array_elements(rest);
      for (std::size_t i = 0; i < all.size() && i < 16; ++i)
        check(korvel::crash::json_array_element(rest, static_cast<std::int64_t>(i)) == all[i]);
      if (all.size() < 16)
        check(
            korvel::crash::json_array_element(rest, static_cast<std::int64_t>(all.size())).empty());
      for (const std::string& e : all) check(!e.empty());
      check(korvel::crash::json_unescape(rest).size() <= rest.size());
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    check_record(text);
  } else {
    check_scanner(data[0], text);
  }
  return 0;
}
