/*
 * Checks the path from the command history's JSON to the rows of a list: single entries, whole
 * arrays, then loading from a file. Bad members and bad elements are tolerated, while text that is
 * no JSON array fails as a whole. The plain tests work on strings in memory; the HistoryFile ones
 * write a file and point KORVEL_HISTORY at it.
 */
#include "app/core/command_history.h"

#include "tests/support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

using namespace korvel::core;
using korvel::core::ListItem;

namespace {
// A middle dot (U+00B7) as UTF-8 bytes, with two spaces on each side.
const std::string kSep = "  \xC2\xB7  ";

struct HistoryFile : ::testing::Test {
  qmtest::TempHome home;
  // Must stay below home, since members are initialised in the order they are declared.
  std::string path = home.file("command_history.json");
  void SetUp() override { ::setenv("KORVEL_HISTORY", path.c_str(), 1); }
};
}  // namespace

TEST(CommandHistory, DurationText) {
  // Below 1000 the value stays in milliseconds; from there it is seconds rounded to two places, so
  // 1999 gives 2.00s, and 61234 doesn't turn into minutes.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "unknown"}, {0, "0ms"},      {999, "999ms"},   {1000, "1.00s"},
      {1500, "1.50s"}, {1999, "2.00s"}, {61234, "61.23s"}};
  for (auto [ms, want] : cases) {
    CommandHistoryEntry e;
    e.duration_ms = ms;
    EXPECT_EQ(e.duration_text(), want) << ms;
  }
}

TEST(CommandHistory, ReadsEveryFieldAndMakesRows) {
  std::vector<CommandHistoryEntry> e;
  std::string err;
  // Elements that aren't objects (1, "x", [] and null) are skipped without an error, which leaves
  // three entries from seven elements.
  ASSERT_TRUE(parse_command_history(
      R"([1, "x", {"command":"ls"},
          {"id":"h1","command":"make","sessionId":"s1","sessionName":"web","executedAt":1700000000123,
           "exitCode":127,"durationMs":1500,"workingDirectory":"/srv","extra":true},
          {"command":"false","exitCode":-1,"durationMs":999.9}, [], null])",
      e, err))
      << err;
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].id, "h1");
  EXPECT_EQ(e[1].session_id, "s1");
  EXPECT_EQ(e[1].executed_at, 1700000000123);
  EXPECT_EQ(e[1].working_directory, "/srv");
  EXPECT_EQ(e[2].duration_ms, 999);  // fraction cut toward zero
  auto rows = make_history_items(e);
  EXPECT_EQ(rows[0].title, "ls");
  // With no exitCode the entry counts as ok, with no durationMs as unknown, and a missing session
  // name drops its separator too.
  EXPECT_EQ(rows[0].detail, "ok" + kSep + "unknown");
  EXPECT_EQ(rows[1].detail, "web" + kSep + "exit 127" + kSep + "1.50s");
  EXPECT_EQ(rows[2].detail, "exit -1" + kSep + "999ms");
}

TEST(CommandHistory, MistypedAndOutOfRangeMembersTakeDefaultsOrClamp) {
  struct Case {
    const char* json;
    std::int32_t exit_code;
    std::int64_t duration;
    const char* command;
  };
  // Numbers beyond the range clamp instead of wrapping: 4294967296 is 2^32, which would wrap to 0
  // in 32 bits, and 18446744073709551615 would turn into -1 as a signed 64-bit value.
  const Case cases[] = {
      {R"({"command":5,"exitCode":"1","durationMs":null})", 0, -1, ""},
      {R"({"command":["a"],"exitCode":true,"durationMs":{}})", 0, -1, ""},
      {R"({"exitCode":4294967296,"durationMs":1e300})", INT32_MAX, INT64_MAX, ""},
      {R"({"exitCode":-4294967296,"durationMs":-1e300})", INT32_MIN, INT64_MIN, ""},
      {R"({"exitCode":18446744073709551615,"durationMs":18446744073709551615})", INT32_MAX,
       INT64_MAX, ""},
      {R"({"exitCode":-2.9,"durationMs":9223372036854775807})", -2, INT64_MAX, ""},
  };
  for (const Case& c : cases) {
    CommandHistoryEntry e = read_history_entry(nlohmann::json::parse(c.json));
    EXPECT_EQ(e.exit_code, c.exit_code) << c.json;
    EXPECT_EQ(e.duration_ms, c.duration) << c.json;
    EXPECT_EQ(e.command, c.command) << c.json;
  }
}

TEST_F(HistoryFile, LoadReplacesRowsOnlyOnSuccess) {
  // One row to start from, so a row count of 1 in a failing case means this row is still there;
  // its title is checked below.
  const std::vector<ListItem> demo = {{"demo", "d"}};
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* error_prefix;
    size_t rows;
  };
  const std::vector<Case> cases = {
      {"empty array", "[]", true, "", 0},
      {"one row", R"([{"command":"ls"}])", true, "", 1},
      {"object", R"({"command":"ls"})", false, "history file is not a JSON array", 1},
      {"number", "42", false, "history file is not a JSON array", 1},
      {"broken", "[{", false, "JSON parse error: ", 1},
      {"comment", "// c\n[]", false, "JSON parse error: ", 1},
      {"only a line break", "\n", false, "JSON parse error: ", 1},
      {"trailing garbage", "[] x", false, "JSON parse error: ", 1},
      {"invalid utf-8", "[{\"command\":\"\xff\"}]", false, "JSON parse error: ", 1},
  };
  for (const Case& c : cases) {
    qmtest::write_file(path, c.text);
    auto rows = demo;
    std::string err;
    EXPECT_EQ(load_command_history(rows, err), c.ok) << c.name;
    // An empty prefix matches any text, so the successful cases don't check err here.
    EXPECT_EQ(err.rfind(c.error_prefix, 0), 0u) << c.name << ": " << err;
    EXPECT_EQ(rows.size(), c.rows) << c.name;
    if (!c.ok) { EXPECT_EQ(rows[0].title, "demo") << c.name; }
  }
  ::unlink(path.c_str());
  auto rows = demo;
  std::string err = "untouched";
  // A missing file counts as an empty history: the load succeeds, clears the rows and leaves err
  // alone.
  EXPECT_TRUE(load_command_history(rows, err));
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(err, "untouched");
}
