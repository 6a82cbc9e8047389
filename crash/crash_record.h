#pragma once
// Reader of one crash record: the ".ips" text a crash reporter leaves behind, a
// one-line JSON header, a line feed, then a JSON body. Only a handful of values
// are needed, so this is a small key scanner rather than a JSON parser: keys are
// found by searching for their quoted names anywhere in the text given, values
// are cut out by bracket counting. Callers narrow the text to an object first
// where scope matters.
//
// Records come from outside the program: nothing here throws, reports or reads
// past the text, and text that does not fit leaves fields at their defaults.
// Pure functions; safe on any thread. Positions are byte indices.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::crash {

struct CrashFrame {
  std::string image;  // the used image's "name", else its "path" after the last "/"
  std::string symbol;
  std::int64_t symbol_offset = 0;  // "symbolLocation"; below 1 stored as 0
  std::string source_file;
  std::int32_t source_line = 0;
};

// The result of reading a record and of the crash check. A default report means
// "no crash".
struct CrashReport {
  bool present = false;  // a signal and at least one frame were read
  std::string incident_id;
  std::string app_version;
  std::string os_version;
  std::string timestamp;
  std::string exception_type;
  std::string signal;  // the exception's "signal", else the termination's "indicator"
  std::string note;  // first string of the first array in "asi"
  std::string fatal;  // set by the crash check from "last-fatal.txt", never by the reader
  std::int32_t faulting_thread = -1;
  std::vector<CrashFrame> frames;  // of the faulting thread, in the record's order
  // Set by the crash check: whether the text report was written to its path.
  bool report_saved = false;
};

CrashReport parse_ips_crash_report(std::string_view text);

// The index just after the ":" that follows the first "\"key\"" at or after
// `start` (white space between them allowed); -1 when there is none.
std::int64_t json_value_offset(std::string_view text, std::string_view key, std::int64_t start);

// The value of `key`: a string unescaped (empty when unterminated), anything else
// up to the next ",", "}" or "]" without trailing blanks and LFs; empty when the
// key is missing.
std::string json_string_field(std::string_view text, std::string_view key);

// The field read with strtol in base 10: `fallback` when the field is empty or
// outside int32; a value without digits gives 0.
std::int32_t json_int_field(std::string_view text, std::string_view key, std::int32_t fallback);

// The object or array starting at `start`, through the bracket that closes it
// (strings skipped, any closing bracket closes a level); empty when `start` is
// not "{" or "[" or the value is unterminated.
std::string json_balanced_span(std::string_view text, std::int64_t start);

// The object or array value of `key`; empty when missing or of another kind.
std::string json_raw_field(std::string_view text, std::string_view key);

// Element `index` (from 0) of an array's text, raw (strings keep their quotes);
// empty when there is no such element.
std::string json_array_element(std::string_view array_text, std::int64_t index);

// Every element, in one walk over the array.
std::vector<std::string> json_array_elements(std::string_view array_text);

// Backslash escapes: \" \\ \n \t as usual, \r dropped, any other escaped
// character kept alone ("\u" keeps its hex digits as text); a final lone
// backslash stays.
std::string json_unescape(std::string_view s);

}  // namespace korvel::crash
