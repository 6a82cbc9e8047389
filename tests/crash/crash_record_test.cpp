/*
 * Pins the parser that turns the text of a crash record into a `CrashReport`, and the small JSON
 * scanner under it. A record is a JSON header line followed by a JSON body: the header gives
 * incident, versions and time, and the body gives signal, note, faulting thread and frames. The
 * scanner works on text and offsets and answers malformed input with "", -1 or a default. A
 * damaged record can therefore still yield some fields, and `present` tells whether there is
 * enough for a report.
 */
#include "crash/crash_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvel::crash;

namespace {

// The second literal needs its own delimiter: the version text contains a closing parenthesis
// followed by a quote, which would end a plain raw string early.
const char kHeader[] =
    R"({"app_name":"korvel-shell","timestamp":"2026-03-01 10:20:30.00 +0100","app_version":"1.4.2",)"
    R"j("incident_id":"A1B2 C3+D4/E5:F6","os_version":"macOS 14.3 (23D56)"})j";

// A body in the record's shape: exception, asi note, faulting thread, two
// threads with frames, and used images.
const char kBody[] = R"({
  "uptime" : 1200,
  "exception" : {"codes":"0x0","type":"EXC_CRASH","signal":"SIGABRT"},
  "termination" : {"flags":0,"indicator":"Abort trap: 6"},
  "asi" : {"libsystem_c.dylib":["abort() called","second"]},
  "faultingThread" : 1,
  "threads" : [
    {"id":1,"frames":[{"imageOffset":1,"symbol":"main","imageIndex":0}]},
    {"id":2,"triggered":true,"frames":[
      {"imageOffset":4,"symbol":"__pthread_kill","symbolLocation":8,"imageIndex":1},
      {"imageOffset":5,"symbol":"abort","symbolLocation":-4,"imageIndex":2},
      {"imageOffset":6,"symbol":"korvel::ui::run","symbolLocation":120,"imageIndex":0,
       "sourceFile":"shell_window.cpp","sourceLine":431},
      {"imageOffset":7,"imageIndex":9},
      {"imageOffset":8,"imageIndex":2}
    ]}
  ],
  "usedImages" : [
    {"name":"korvel-shell","path":"/Applications/Korvel.app/Contents/MacOS/korvel-shell"},
    {"name":"libsystem_kernel.dylib"},
    {"name":"","path":"/usr/lib/system/libsystem_c.dylib"}
  ]
})";

// The line break is what separates header from body.
std::string record(const std::string& body) { return std::string(kHeader) + "\n" + body; }

}  // namespace

TEST(CrashRecord, ReadsAWholeRecord) {
  const CrashReport r = parse_ips_crash_report(record(kBody));
  EXPECT_TRUE(r.present);
  EXPECT_EQ(r.incident_id, "A1B2 C3+D4/E5:F6");
  EXPECT_EQ(r.app_version, "1.4.2");
  EXPECT_EQ(r.os_version, "macOS 14.3 (23D56)");
  EXPECT_EQ(r.timestamp, "2026-03-01 10:20:30.00 +0100");
  EXPECT_EQ(r.exception_type, "EXC_CRASH");
  // The exception's signal wins over the termination indicator, which is "Abort trap: 6" in this
  // body.
  EXPECT_EQ(r.signal, "SIGABRT");
  // The note is the first string of the asi array; "second" is not used.
  EXPECT_EQ(r.note, "abort() called");
  EXPECT_EQ(r.fatal, "");
  // This is a zero-based position in the threads array, not a thread's id: position 1 holds the
  // thread with id 2.
  EXPECT_EQ(r.faulting_thread, 1);
  ASSERT_EQ(r.frames.size(), 4u);  // the frame without symbol and known image is dropped
  EXPECT_EQ(r.frames[0].image, "libsystem_kernel.dylib");
  EXPECT_EQ(r.frames[0].symbol, "__pthread_kill");
  EXPECT_EQ(r.frames[0].symbol_offset, 8);
  EXPECT_EQ(r.frames[1].image, "libsystem_c.dylib");  // from the path
  EXPECT_EQ(r.frames[1].symbol_offset, 0);  // negative
  EXPECT_EQ(r.frames[2].image, "korvel-shell");
  EXPECT_EQ(r.frames[2].source_file, "shell_window.cpp");
  EXPECT_EQ(r.frames[2].source_line, 431);
  // A frame without a symbol is kept as long as its image is known. Index 2 is the last of the
  // three images, while index 9 of the dropped frame points past them.
  EXPECT_EQ(r.frames[3].symbol, "");
  EXPECT_EQ(r.frames[3].image, "libsystem_c.dylib");
}

// `present` needs a signal, or failing that a termination indicator, and at least one frame of the
// faulting thread. The other fields are filled even when it is false, so callers have to test it
// first.
TEST(CrashRecord, EdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    bool present;
    const char* signal;
    const char* note;
    std::int32_t thread;
    std::size_t frames;
  };
  // There is no image list here; a symbol alone is enough to keep a frame.
  const std::string frames = R"("threads":[{"frames":[{"symbol":"f"}]}])";
  // A thread number that is missing or too big for 32 bits gives -1, while 3 is kept although
  // there is just one thread, and then no frames are found. In "truncated" the cut falls inside
  // the threads array: the fields before it are read, the unclosed array gives no frames.
  const Case cases[] = {
      {"empty", "", false, "", "", -1, 0},
      {"header only", kHeader, false, "", "", -1, 0},
      {"indicator",
       record(R"({"termination":{"indicator":"Trace/BPT trap: 5"},"faultingThread":0,)" + frames +
              "}"),
       true, "Trace/BPT trap: 5", "", 0, 1},
      {"no signal", record(R"({"faultingThread":0,)" + frames + "}"), false, "", "", 0, 1},
      {"no thread", record(R"({"exception":{"signal":"SIGSEGV"},)" + frames + "}"), false,
       "SIGSEGV", "", -1, 0},
      {"thread beyond",
       record(R"({"exception":{"signal":"SIGSEGV"},"faultingThread":3,)" + frames + "}"), false,
       "SIGSEGV", "", 3, 0},
      {"thread huge",
       record(R"({"exception":{"signal":"SIGSEGV"},"faultingThread":99999999999,)" + frames + "}"),
       false, "SIGSEGV", "", -1, 0},
      {"escaped note",
       record(
           R"({"asi":{"x":["said \"stop\"\\now"]},"exception":{"signal":"S"},"faultingThread":0,)" +
           frames + "}"),
       true, "S", "said \"stop\"\\now", 0, 1},
      {"note not a string", record(R"({"asi":{"x":[42]}})"), false, "", "", -1, 0},
      {"asi without array", record(R"({"asi":{"x":"y"}})"), false, "", "", -1, 0},
      // A value equal to a key name, before that key, is passed over.
      {"value before key",
       record(R"({"exception":{"codes":"signal","signal":"SIGBUS"},"faultingThread":0,)" + frames +
              "}"),
       true, "SIGBUS", "", 0, 1},
      {"truncated", record(std::string(kBody).substr(0, 400)), false, "SIGABRT", "abort() called",
       1, 0},
  };
  for (const Case& c : cases) {
    const CrashReport r = parse_ips_crash_report(c.text);
    EXPECT_EQ(r.present, c.present) << c.name;
    EXPECT_EQ(r.signal, c.signal) << c.name;
    EXPECT_EQ(r.note, c.note) << c.name;
    EXPECT_EQ(r.faulting_thread, c.thread) << c.name;
    EXPECT_EQ(r.frames.size(), c.frames) << c.name;
  }
}

TEST(CrashRecord, Scanner) {
  // json_value_offset: the index after the colon; a quoted name without a colon is skipped.
  EXPECT_EQ(json_value_offset(R"({"a":1})", "a", 0), 5);
  EXPECT_EQ(json_value_offset(R"({"a" :	1})", "a", 0), 6);
  // The first "a" is followed by a comma, so the search goes on to the second, whose colon is at
  // index 8.
  EXPECT_EQ(json_value_offset(R"(["a","a":2])", "a", 0), 9);
  // Starting at 5 skips the first key; the result still counts from the start of the text.
  EXPECT_EQ(json_value_offset(R"({"a":1,"a":2})", "a", 5), 11);
  EXPECT_EQ(json_value_offset(R"({"a"
:1})",
                              "a", 0),
            6);
  EXPECT_EQ(json_value_offset("{\"a\"\r:1}", "a", 0), -1);  // CR is not white space
  EXPECT_EQ(json_value_offset(R"({"b":1})", "a", 0), -1);
  EXPECT_EQ(json_value_offset(R"({"a":1})", "a", 99), -1);
  EXPECT_EQ(json_value_offset(R"({"a")", "a", 0), -1);

  const std::pair<const char*, const char*> strings[] = {
      {R"({"k":"v"})", "v"},
      {R"({"k" : "a\"b\\c\nd\te\rf\u0041\q"})", "a\"b\\c\nd\tefu0041q"},
      {R"({"k":"unterminated)", ""},
      {R"({"k":"ends in \"})", ""},
      {R"({"k":12, "x":1})", "12"},
      {R"({"k":true })", "true"},
      {"{\"k\":null \n}", "null"},
      {R"({"k":-7)", "-7"},
      {R"({"k":{"a":1}})", "{\"a\":1"},
      {R"({"k": )", ""},
      {R"({"j":1})", ""},
      {"", ""},
  };
  for (auto [text, want] : strings) EXPECT_EQ(json_string_field(text, "k"), want) << text;

  // Digits are read up to the first other character, in quotes or not. A missing or empty value
  // and one outside 32 bits give the default, but text without digits gives 0.
  const std::tuple<const char*, int, int> ints[] = {
      {R"({"k":42})", -1, 42},
      {R"({"k":"17"})", -1, 17},
      {R"({"k":-2147483648})", 5, INT32_MIN},
      {R"({"k":2147483647})", 5, INT32_MAX},
      {R"({"k":2147483648})", 5, 5},  // beyond int32: the default, not a cut number
      {R"({"k":-2147483649})", 5, 5},
      {R"({"k":99999999999999999999999})", 5, 5},
      {R"({"k":"abc"})", 5, 0},  // no digits: 0
      {R"({"k":12abc})", 5, 12},
      {R"({"k":""})", 5, 5},
      {R"({"x":1})", 5, 5},
  };
  for (auto [text, fallback, want] : ints)
    EXPECT_EQ(json_int_field(text, "k", fallback), want) << text;

  // The start index must be on an opening bracket. Depth rises and falls with either kind of
  // bracket, and brackets inside strings do not count: in the first case it reaches 3, passes over
  // the quoted brace and returns to 0 at the last one. An escaped quote does not close a string,
  // so the bracket after it is still text.
  const std::tuple<const char*, int, const char*> spans[] = {
      {R"(x{"a":[1,{"b":"}"}]}y)", 1, R"({"a":[1,{"b":"}"}]})"},
      {"[1,2]", 0, "[1,2]"},
      {"{]", 0, "{]"},  // any closing bracket closes a level
      {"[1,2", 0, ""},
      {R"(["a\"])", 0, ""},
      {"x[1]", 0, ""},
      {"[1]", 5, ""},
      {"[1]", -1, ""},
  };
  for (auto [text, start, want] : spans) EXPECT_EQ(json_balanced_span(text, start), want) << text;

  EXPECT_EQ(json_raw_field(R"({"k" : [1, 2], "o":{}})", "k"), "[1, 2]");
  // Objects and arrays are returned as raw text; a string gives "" even if it looks like an array.
  EXPECT_EQ(json_raw_field(R"({"k":"[1]"})", "k"), "");
  EXPECT_EQ(json_raw_field(R"({"o":{"k":1}})", "o"), R"({"k":1})");
  EXPECT_EQ(json_raw_field(R"({"x":1})", "k"), "");

  // Elements stay raw: strings keep their quotes and "true " its trailing space. Empty places
  // between commas are skipped. In an unclosed array a bare value at the end still counts, but an
  // unfinished string or object is left out.
  const std::pair<const char*, std::vector<std::string>> arrays[] = {
      {R"([1, "two", {"a":[3]}, [4,5], true ])",
       {"1", "\"two\"", R"({"a":[3]})", "[4,5]", "true "}},
      {"[]", {}},
      {"[", {}},
      {"", {}},
      {"[,, \n\t1]", {"1"}},
      {R"(["a\"b", "c)", {R"("a\"b")"}},  // stops at the unterminated string
      {"[{\"a\":1}, {", {"{\"a\":1}"}},
      {"[1, 2", {"1", "2"}},
  };
  // `json_array_element` must agree with the full split at each index, and one past the end or -1
  // gives "".
  for (const auto& [text, want] : arrays) {
    EXPECT_EQ(json_array_elements(text), want) << text;
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(json_array_element(text, static_cast<std::int64_t>(i)), want[i]) << text;
    EXPECT_EQ(json_array_element(text, static_cast<std::int64_t>(want.size())), "") << text;
    EXPECT_EQ(json_array_element(text, -1), "") << text;
  }

  // The same escape rules as in `json_string_field`; a lone backslash at the end is kept.
  const std::pair<const char*, const char*> unescapes[] = {
      {R"(a\"b)", "a\"b"},
      {R"(a\\b)", "a\\b"},
      {R"(\n\t\r)", "\n\t"},
      {R"(\u00e9)", "u00e9"},
      {R"(\/)", "/"},
      {"end\\", "end\\"},
      {"", ""},
  };
  for (auto [text, want] : unescapes) EXPECT_EQ(json_unescape(text), want) << text;
}

// Many frames and images are read in one walk each: a record with 20000 frames
// that all point at a large image is read whole.
TEST(CrashRecord, LargeRecordsAreReadWhole) {
  std::string body =
      R"({"exception":{"signal":"SIGSEGV"},"faultingThread":0,"threads":[{"frames":[)";
  for (int i = 0; i < 20000; ++i) {
    if (i) body += ",";
    body += R"({"symbol":"f)" + std::to_string(i) + R"(","imageIndex":0})";
  }
  // The padding makes repeated scans expensive: going through the image list again for each frame
  // would mean 20000 times 100000, or two billion characters.
  body += R"(]}],"usedImages":[{"name":"big","pad":")" + std::string(100000, 'x') + "\"}]}";
  const CrashReport r = parse_ips_crash_report(record(body));
  EXPECT_TRUE(r.present);
  ASSERT_EQ(r.frames.size(), 20000u);
  EXPECT_EQ(r.frames[19999].symbol, "f19999");
  EXPECT_EQ(r.frames[19999].image, "big");
}
