/*
 * Checks how snippets are parsed, formatted, merged with edited rows, and saved and loaded through
 * a JSON file. The interface edits plain rows of title and detail, while the file holds richer
 * records with ids, tags, times and use counts. merge_snippet_rows joins the two, so an edit to
 * the list does not wipe those fields. The fixture sets KORVEL_SNIPPETS to a temporary file before
 * each test, which is where load_snippets and save_snippets go.
 */
#include "app/core/snippets.h"

#include "tests/support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>

using namespace korvel::core;
using korvel::core::ListItem;

namespace {
struct SnippetFile : ::testing::Test {
  qmtest::TempHome home;
  std::string path = home.file("snippets.json");
  void SetUp() override { ::setenv("KORVEL_SNIPPETS", path.c_str(), 1); }
  // Parses the file directly instead of using load_snippets, because list rows do not show ids,
  // tags or counts. EXPECT is used since gtest's ASSERT macros cannot return from a function with
  // a result.
  std::vector<Snippet> stored() {
    std::vector<Snippet> s;
    std::string err;
    EXPECT_TRUE(parse_snippets(qmtest::read_file(path), s, err)) << err;
    return s;
  }
};
}  // namespace

TEST(Snippets, ReadsRecordsTolerantly) {
  std::vector<Snippet> s;
  std::string err;
  ASSERT_TRUE(parse_snippets(
      R"([{"name":"","command":"uptime"},
          {"id":"i","name":"n","command":"c","description":"d","tags":["a",1,"b",null],
           "createdAt":5,"lastUsedAt":6.7,"useCount":1e12},
          {"tags":{"a":"b"},"name":7,"useCount":"3"}, "skip", 3])",
      s, err));
  // Five elements go in and three come out: the string and the number are dropped, while the
  // object with wrongly typed fields stays and gets defaults for them.
  ASSERT_EQ(s.size(), 3u);
  // The number and the null among the tags are skipped without losing their neighbours.
  EXPECT_EQ(s[1].tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s[1].last_used_at, 6);
  EXPECT_EQ(s[1].use_count, INT32_MAX);  // clamped, not cast
  EXPECT_TRUE(s[2].tags.empty());
  EXPECT_EQ(s[2].name, "");
  EXPECT_EQ(s[2].use_count, 0);
  auto rows = make_snippet_items(s);
  // A snippet without a name is listed under its command.
  EXPECT_EQ(rows[0].title, "uptime");
  EXPECT_EQ(rows[0].detail, "uptime");
  EXPECT_EQ(rows[1].title, "n");

  // A file holding only a line feed is a parse error, not an empty list. The last two entries are
  // prefixes, since the JSON library's own text follows them.
  const std::pair<const char*, const char*> bad[] = {{"{}", "snippets file is not a JSON array"},
                                                     {"\n", "JSON parse error: "},
                                                     {"[", "JSON parse error: "}};
  for (auto [text, prefix] : bad) {
    EXPECT_FALSE(parse_snippets(text, s, err)) << text;
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  }
}

TEST(Snippets, FormatIsSortedTwoSpaceJson) {
  Snippet s;
  s.id = "snip-1-0";
  s.name = "名字";
  s.command = "echo \"hi\"\n";
  s.tags = {"t"};
  s.created_at = 1;
  // Pins the exact bytes: keys in alphabetical order, non-ASCII text written as it is, and no line
  // feed at the end.
  EXPECT_EQ(format_snippets_json({s}),
            "[\n  {\n    \"command\": \"echo \\\"hi\\\"\\n\",\n    \"createdAt\": 1,\n    "
            "\"description\": \"\",\n"
            "    \"id\": \"snip-1-0\",\n    \"lastUsedAt\": 0,\n    \"name\": \"名字\",\n    "
            "\"tags\": [\n"
            "      \"t\"\n    ],\n    \"useCount\": 0\n  }\n]");
  EXPECT_EQ(format_snippets_json({}), "[]");
  s.tags.clear();
  EXPECT_NE(format_snippets_json({s}).find("\"tags\": [],"), std::string::npos);
}

TEST(Snippets, MergeKeepsExistingRecordsAndNumbersNewOnes) {
  // old1 and dup share name and command, so a single "deploy" row could match either; the first
  // stored one must win. old2 has no name, so its row carries the command as title and must still
  // find it.
  Snippet old1{"snip-100-0", "deploy", "make deploy", "ships it", {"ops"}, 100, 150, 7};
  Snippet old2{"snip-100-1", "", "uptime", "", {}, 100, 0, 2};
  Snippet dup{"other", "deploy", "make deploy", "second copy", {}, 90, 0, 1};
  const std::int64_t T = 200;
  // New row at position 0, kept rows after it, one removed ("dup" has no row).
  auto out = merge_snippet_rows({{"new", "ls"}, {"uptime", "uptime"}, {"deploy", "make deploy"}},
                                {old1, old2, dup}, T);
  ASSERT_EQ(out.size(), 3u);
  // A new id is built from the time and the row's position: T = 200 at position 0 gives
  // snip-200-0.
  EXPECT_EQ(out[0].id, "snip-200-0");
  EXPECT_EQ(out[0].name, "new");
  EXPECT_EQ(out[0].created_at, T);
  EXPECT_EQ(out[1].id, "snip-100-1");
  EXPECT_EQ(out[1].use_count, 2);
  EXPECT_EQ(out[2].id, "snip-100-0");
  EXPECT_EQ(out[2].description, "ships it");
  EXPECT_EQ(out[2].tags, (std::vector<std::string>{"ops"}));
  EXPECT_EQ(out[2].created_at, 100);
  EXPECT_EQ(out[2].last_used_at, 150);
  EXPECT_EQ(out[2].use_count, 7);

  // With nothing stored, every row is new: ids by position, all created at T.
  auto fresh = merge_snippet_rows({{"a", "a"}, {"", "b"}}, {}, T);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].id, "snip-200-0");
  EXPECT_EQ(fresh[1].id, "snip-200-1");
  EXPECT_EQ(fresh[1].name, "");
  for (const Snippet& s : fresh) {
    EXPECT_EQ(s.created_at, T);
    EXPECT_EQ(s.last_used_at, 0);
    EXPECT_EQ(s.use_count, 0);
    EXPECT_TRUE(s.description.empty());
    EXPECT_TRUE(s.tags.empty());
  }

  // An id from a save in the same second is never handed out twice.
  auto again = merge_snippet_rows({{"b", "b"}, {"a", "a"}},
                                  {{"snip-200-0", "a", "a", "", {}, 200, 0, 0}}, T);
  // Position 0 would give the new row "b" the id snip-200-0, but "a" already owns it. The new row
  // must get another id with the same time prefix; which one is left open.
  EXPECT_EQ(again[1].id, "snip-200-0");
  EXPECT_NE(again[0].id, "snip-200-0");
  EXPECT_EQ(again[0].id.rfind("snip-200-", 0), 0u);
}

TEST_F(SnippetFile, SaveAndLoadRoundTripWithoutLosingFields) {
  qmtest::write_file(path,
                     R"([{"id":"keep-me","name":"deploy","command":"make deploy","description":"d",
                               "tags":["ops"],"createdAt":100,"lastUsedAt":150,"useCount":7}])");
  std::vector<ListItem> rows;
  std::string err;
  ASSERT_TRUE(load_snippets(rows, err)) << err;
  rows.push_back({"uptime", "uptime"});
  // Taken before the save, so the creation time can only be equal or later, even if the second
  // changes in between.
  const std::int64_t before = std::time(nullptr);
  ASSERT_TRUE(save_snippets(rows));
  auto s = stored();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].id, "keep-me");
  EXPECT_EQ(s[0].description, "d");
  EXPECT_EQ(s[0].use_count, 7);
  EXPECT_EQ(s[0].created_at, 100);
  EXPECT_EQ(s[1].name, "uptime");
  EXPECT_GE(s[1].created_at, before);
  // Built from the stored time, not from before, for the same reason; the suffix is 1 because the
  // row is second.
  EXPECT_EQ(s[1].id, "snip-" + std::to_string(s[1].created_at) + "-1");

  std::vector<ListItem> back;
  ASSERT_TRUE(load_snippets(back, err));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].title, "uptime");

  ASSERT_TRUE(save_snippets({}));
  EXPECT_EQ(qmtest::read_file(path), "[]");
  // A leftover row shows that loading an empty array clears the list, unlike a failed load, which
  // leaves it alone.
  back = {{"demo", "x"}};
  ASSERT_TRUE(load_snippets(back, err));
  EXPECT_TRUE(back.empty());
}

TEST_F(SnippetFile, FailedLoadKeepsRowsAndSaveNeverCreatesDirectory) {
  qmtest::write_file(path, "{\"a\":1}");
  std::vector<ListItem> rows = {{"demo", "x"}};
  std::string err;
  EXPECT_FALSE(load_snippets(rows, err));
  EXPECT_EQ(err, "snippets file is not a JSON array");
  EXPECT_EQ(rows.size(), 1u);

  // Invalid UTF-8 cannot be written as JSON: the save fails and the old file stays.
  EXPECT_FALSE(save_snippets({{"bad\xff", "x"}}));
  // The refused save must not have truncated or replaced the file, even though its content is not
  // a valid snippet list.
  EXPECT_EQ(qmtest::read_file(path), "{\"a\":1}");

  ::setenv("KORVEL_SNIPPETS", home.file("no/snippets.json").c_str(), 1);
  EXPECT_FALSE(save_snippets({{"a", "b"}}));
  EXPECT_EQ(qmtest::file_mode(home.file("no")), -1);
}

TEST_F(SnippetFile, AnUnreadableFileIsKeptBesideTheFirstSaveAfterIt) {
  // A hand edit left a trailing comma: the start shows the demonstration rows,
  // and the next new snippet saves them with it.
  const std::string broken =
      "[\n  {\"name\": \"我的备份\", \"command\": \"rsync -a ~/data /mnt/b\", \"useCount\": "
      "42},\n]\n";
  qmtest::write_file(path, broken);
  std::vector<ListItem> rows = {{"磁盘占用 disk usage", "df -h"}};
  std::string err;
  // The failed load leaves the demonstration row in place, so the save below writes two records.
  ASSERT_FALSE(load_snippets(rows, err));
  rows.push_back({"uptime", "uptime"});
  ASSERT_TRUE(save_snippets(rows));
  ASSERT_EQ(stored().size(), 2u);

  std::vector<std::string> asides;
  // The full name of the copy is not fixed, so the directory is searched by prefix.
  for (const auto& e : std::filesystem::directory_iterator(home.path()))
    if (e.path().filename().string().rfind("snippets.json.unreadable-", 0) == 0)
      asides.push_back(e.path().string());
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(qmtest::read_file(asides[0]), broken);
  // Commands can hold private details, so the copy must be readable by its owner only.
  EXPECT_EQ(qmtest::file_mode(asides[0]), 0600);

  // The file reads again now: later saves keep no further copies.
  rows.push_back({"", "free -m"});
  ASSERT_TRUE(save_snippets(rows));
  std::size_t count = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.path()))
    count += e.path().filename().string().rfind("snippets.json.unreadable-", 0) == 0;
  EXPECT_EQ(count, 1u);
}
