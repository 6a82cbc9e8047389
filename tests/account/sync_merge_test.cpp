// The three-way merge of a sync document: record merges, host folding, command
// records, and the per-record decisions with and without a baseline.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "account/sync_merge.h"

namespace {

using namespace korvel::account;
using nlohmann::json;

SyncSnapshot side(const json& doc, std::int64_t ms = 1) { return {true, doc.dump(), ms}; }
SyncSnapshot none() { return {}; }
SyncSnapshot state_of(const json& baseline, const json& deleted, const std::string& kind,
                      const std::string& scope = "https://svc\nme@x") {
  return {true,
          json{{"baseline", baseline},
               {"deletedIds", deleted},
               {"kind", kind},
               {"scope", scope},
               {"version", 1}}
              .dump(),
          1};
}
json host(const std::string& id, int port = 22, const std::string& user = "u",
          const std::string& notes = "") {
  return json{
      {"id", id}, {"host", "h-" + id}, {"port", port}, {"username", user}, {"notes", notes}};
}
json ids_of(const std::string& text) {
  json out = json::array();
  for (const json& r : json::parse(text)) out.push_back(r["id"]);
  return out;
}

const std::string kScope = "https://svc\nme@x";

TEST(RecordFields, ThreeWayMergeRules) {
  const json base = {{"id", "a"}, {"x", 1}, {"y", 1}, {"lastConnectedAt", "2024"}};
  const json local = {{"id", "a"}, {"x", 2}, {"y", 1}, {"lastConnectedAt", "2025"}, {"onlyL", 1}};
  const json remote = {{"id", "a"}, {"x", 1}, {"y", 3}, {"lastConnectedAt", nullptr}, {"onlyR", 2}};
  bool conflict = false;
  json merged = merge_record_fields(local, remote, &base, false, conflict);
  EXPECT_FALSE(conflict);
  EXPECT_EQ(merged, (json{{"id", "a"},
                          {"x", 2},
                          {"y", 3},
                          {"lastConnectedAt", "2025"},
                          {"onlyL", 1},
                          {"onlyR", 2}}));
  // Both changed: recency decides, the flag is set; no baseline: any difference conflicts.
  const json l2 = {{"id", "a"}, {"x", 5}}, r2 = {{"id", "a"}, {"x", 6}};
  EXPECT_EQ(merge_record_fields(l2, r2, &base, true, conflict)["x"], 6);
  EXPECT_TRUE(conflict);
  conflict = false;
  EXPECT_EQ(merge_record_fields(l2, r2, nullptr, false, conflict)["x"], 5);
  EXPECT_TRUE(conflict);
}

TEST(FoldSessions, MergedIdsAndIdenticalHostsFold) {
  std::uint64_t d = 0;
  std::string error;
  SyncSide l, r, b;
  ASSERT_TRUE(parse_sync_side("sessions", side(json::array({host("b")})), l, d, error));
  json ra = host("b");
  ra["id"] = "a";
  ra["mergedSessionIds"] = {"b"};
  ASSERT_TRUE(parse_sync_side("sessions", side(json::array({ra})), r, d, error));
  std::set<std::string> deleted = {"b"};
  std::uint64_t dup = 0;
  ASSERT_TRUE(fold_merged_sessions(l, r, b, deleted, dup, error)) << error;
  EXPECT_EQ(l.records[0]["id"], "a");
  EXPECT_EQ(l.records[0]["mergedSessionIds"], json({"b"}));
  EXPECT_EQ(dup, 1u);
  EXPECT_EQ(deleted, std::set<std::string>{"a"});

  // Same configuration under two ids on one side: the smaller id stays, later time kept.
  json x = host("x"), y = host("x");
  x["id"] = "q";
  y["id"] = "p";
  x["lastConnectedAt"] = "2026";
  ASSERT_TRUE(parse_sync_side("sessions", side(json::array({x, y})), l, d, error));
  r = SyncSide{};
  dup = 0;
  std::set<std::string> none_deleted;
  ASSERT_TRUE(fold_merged_sessions(l, r, b, none_deleted, dup, error));
  ASSERT_EQ(l.records.size(), 1u);
  EXPECT_EQ(l.records[0]["id"], "p");
  EXPECT_EQ(l.records[0]["mergedSessionIds"], json({"q"}));
  EXPECT_EQ(l.records[0]["lastConnectedAt"], "2026");

  // A group whose members differ on one side cannot fold.
  json a = host("a");
  a["mergedSessionIds"] = {"b"};
  json b2 = host("a", 2222);
  b2["id"] = "b";
  ASSERT_TRUE(parse_sync_side("sessions", side(json::array({a, b2})), l, d, error));
  EXPECT_FALSE(fold_merged_sessions(l, r, b, none_deleted, dup, error));
  EXPECT_EQ(error, "已合并主机的旧编号包含不同配置，请先核对冲突；原数据已保留");
}

TEST(CommandRecords, SnippetsCombineAndHistoryIsCut) {
  std::uint64_t dup = 0;
  const json snippets = json::array(
      {{{"id", "1"}, {"command", "ls"}, {"useCount", 2}, {"lastUsedAt", 5}, {"createdAt", 9}},
       {{"id", "2"}, {"command", "ls"}, {"useCount", 7}, {"lastUsedAt", 3}, {"createdAt", 4}}});
  const json out = merge_command_records("snippets", snippets, 10, dup);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["id"], "1");
  EXPECT_EQ(out[0]["useCount"], 7);
  EXPECT_EQ(out[0]["lastUsedAt"], 5);
  EXPECT_EQ(out[0]["createdAt"], 4);
  EXPECT_EQ(dup, 1u);

  dup = 0;
  const json history = json::array({{{"id", "o"}, {"command", "old"}},
                                    {{"id", "n1"}, {"command", "a"}, {"executedAt", 10}},
                                    {{"id", "n2"}, {"command", "a"}, {"executedAt", 10}},
                                    {{"id", "m"}, {"command", "b"}, {"executedAt", 20}},
                                    {{"id", "z1"}, {"command", "zero"}},
                                    {{"id", "z2"}, {"command", "zero"}}});
  const json cut = merge_command_records("history", history, 3, dup);
  EXPECT_EQ(dup, 1u);  // n2 is n1; the two zero-time records stay two
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0]["id"], "m");
  EXPECT_EQ(cut[1]["id"], "n1");
  EXPECT_EQ(cut[2]["id"], "o");
}

TEST(EndpointText, NamesTheDifferingMembersInOrder) {
  json l = host("a", 22, "u"), r = host("a", 2222, "v");
  l["connectionProtocol"] = r["connectionProtocol"] = "ssh";
  EXPECT_EQ(describe_endpoint_mismatch(l, r),
            "主机 h-a 的端口、用户名在本机与云端不同，请核对后重试");
}

// Both languages carry the same notes: duplicates folded and conflicts merged.
TEST(SyncSummary, BothLanguagesCarryEveryNote) {
  const struct {
    std::uint64_t hosts, duplicates, conflicts;
    const char* english;
    const char* chinese;
  } cases[] = {
      {2, 0, 0, "Synced · 2 hosts · backed up", "同步完成 · 2 台主机 · 已备份"},
      {3, 1, 0, "Synced · 3 hosts · backed up · 1 duplicate hosts merged",
       "同步完成 · 3 台主机 · 已备份 · 合并 1 条重复主机"},
      {3, 0, 2, "Synced · 3 hosts · backed up · conflicts merged",
       "同步完成 · 3 台主机 · 已备份 · 已合并冲突"},
      {4, 2, 1, "Synced · 4 hosts · backed up · 2 duplicate hosts merged · conflicts merged",
       "同步完成 · 4 台主机 · 已备份 · 合并 2 条重复主机 · 已合并冲突"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.english);
    EXPECT_EQ(format_sync_summary(c.hosts, c.duplicates, c.conflicts, false), c.english);
    EXPECT_EQ(format_sync_summary(c.hosts, c.duplicates, c.conflicts, true), c.chinese);
  }
}

// A deep document from the service, in the local file or in the state file
// stops the merge with the depth message instead of overflowing the stack.
TEST(MergeDocument, DeepDocumentsAreRefusedOnEverySide) {
  const std::string deep = std::string(100000, '[') + "{}" + std::string(100000, ']');  // 200 KB
  const SyncSnapshot good = side(json::array({host("a")}));
  const struct {
    const char* name;
    SyncSnapshot local, remote, state;
  } cases[] = {
      {"local", {true, deep, 1}, good, none()},
      {"remote", good, {true, deep, 1}, none()},
      {"state", good, good, {true, deep, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncPlan plan;
    std::string error;
    EXPECT_FALSE(merge_sync_document("sessions", "s", c.local, c.remote, c.state, plan, error));
    EXPECT_EQ(error, kSyncTooDeepMessage);
  }
}

struct DocCase {
  const char* name;
  std::string kind;
  SyncSnapshot local, remote, state;
  bool review;
  json ids;  // of the proposed document
  bool write_local, upload;
  std::uint64_t ambiguous = 0;
  std::vector<std::string> rebind = {};
  const char* message = nullptr;
};

TEST(MergeDocument, Decisions) {
  const json a = host("a"), b = host("b");
  json a_port = host("a", 2200), a_notes = host("a", 22, "u", "edited"),
       a_user = host("a", 2200, "w");
  const json base_ab = json::array({a, b});
  const DocCase cases[] = {
      {"first sync, nothing anywhere", "sessions", none(), none(), none(), false, json::array(),
       false, false},
      {"first sync, local only", "sessions", side(json::array({a})), none(), none(), false,
       json({"a"}), false, true},
      {"deleted here, unchanged there", "sessions", side(json::array({a})), side(base_ab, 2),
       state_of(base_ab, json::array(), "sessions"), false, json({"a"}), false, true},
      {"deleted here, edited there",
       "sessions",
       side(json::array({a})),
       side(json::array({a, host("b", 22, "u", "new")}), 2),
       state_of(base_ab, json::array(), "sessions"),
       true,
       json({"a"}),
       false,
       false,
       0,
       {},
       "检测到删除状态不明确或记录冲突，请核对两边记录"},
      {"missing on the service", "sessions", side(base_ab), side(json::array({a}), 2),
       state_of(base_ab, json::array(), "sessions"), true, json({"a", "b"}), false, false, 1},
      {"port changed on the service",
       "sessions",
       side(json::array({a})),
       side(json::array({a_port}), 2),
       state_of(json::array({a}), json::array(), "sessions"),
       false,
       json({"a"}),
       true,
       false,
       0,
       {"a"}},
      {"port changed here", "sessions", side(json::array({a_port})), side(json::array({a}), 2),
       state_of(json::array({a}), json::array(), "sessions"), false, json({"a"}), false, true},
      {"endpoint changed on both",
       "sessions",
       side(json::array({a_user})),
       side(json::array({a_port}), 2),
       state_of(json::array({a}), json::array(), "sessions"),
       true,
       json({"a"}),
       false,
       false,
       0,
       {},
       "主机 h-a 的用户名在本机与云端不同，请核对后重试"},
      {"other scope is ignored", "sessions", side(json::array({a})), side(json::array({b}), 2),
       state_of(base_ab, json({"a"}), "sessions", "https://other\nme@x"), false, json({"a", "b"}),
       true, true},
      {"notes edited here, baseline kept", "sessions", side(json::array({a_notes})),
       side(json::array({a}), 2), state_of(json::array({a}), json::array(), "sessions"), false,
       json({"a"}), false, true},
  };
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.name);
    SyncPlan plan;
    std::string error;
    ASSERT_TRUE(merge_sync_document(c.kind, kScope, c.local, c.remote, c.state, plan, error))
        << error;
    EXPECT_EQ(plan.requires_review, c.review);
    EXPECT_EQ(ids_of(plan.proposed), c.ids);
    EXPECT_EQ(plan.write_local, c.write_local);
    EXPECT_EQ(plan.upload, c.upload);
    EXPECT_EQ(plan.ambiguous_remote_deletions, c.ambiguous);
    EXPECT_EQ(plan.rebind_ids, c.rebind);
    if (c.message) { EXPECT_EQ(plan.message, c.message); }
    EXPECT_EQ(plan.proposed.back(), '\n');
  }
}

// Two devices that saved the same snippet (the built-in examples, say) gave it
// different ids, and the service kept one of them. The other device's copy is
// not lost on the service: it takes the kept id over instead of stopping every
// later sync for review.
TEST(MergeDocument, SnippetTheServiceKeepsUnderAnotherId) {
  const auto snippet = [](const std::string& id, const std::string& command, int uses = 0) {
    return json{{"id", id}, {"command", command}, {"name", "n"}, {"useCount", uses}};
  };
  const json mine = snippet("snip-1-0", "df -h", 5), own = snippet("snip-1-1", "ls");
  const json base = json::array({mine, own});
  struct Case {
    const char* name;
    json remote;
    json deleted;
    bool review;
    json ids;
  } cases[] = {
      {"same snippet under another id", json::array({snippet("snip-2-0", "df -h", 2), own}),
       json::array(), false, json({"snip-2-0", "snip-1-1"})},
      {"another snippet: the service lost this one",
       json::array({snippet("snip-2-0", "free -m"), own}), json::array(), true,
       json({"snip-1-0", "snip-1-1", "snip-2-0"})},
      {"the other id was deleted here", json::array({snippet("snip-2-0", "df -h"), own}),
       json({"snip-2-0"}), true, json({"snip-1-0", "snip-1-1"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncPlan plan;
    std::string error;
    ASSERT_TRUE(merge_sync_document("snippets", kScope, side(base), side(c.remote, 2),
                                    state_of(base, c.deleted, "snippets"), plan, error))
        << error;
    EXPECT_EQ(plan.requires_review, c.review);
    EXPECT_EQ(ids_of(plan.proposed), c.ids);
    if (c.review) continue;
    EXPECT_TRUE(plan.write_local);
    EXPECT_EQ(json::parse(plan.proposed)[0]["useCount"], 5);  // the higher count stays
  }
}

// A snippet's id is its save second and its row, so two devices that each
// saved a new snippet in the same second gave two different snippets one id.
// Neither may be lost or blended into the other.
TEST(MergeDocument, DifferentSnippetsUnderOneNewId) {
  const auto snippet = [](const std::string& id, const std::string& name,
                          const std::string& command) {
    return json{{"id", id}, {"command", command}, {"name", name}, {"useCount", 0}};
  };
  const json kept = snippet("snip-1-0", "磁盘", "df -h");
  const json mine = snippet("snip-9-1", "运行时间", "uptime");
  const json theirs = snippet("snip-9-1", "我是谁", "whoami");
  const json taken = snippet("snip-9-1-2", "x", "true");  // the first spare id is in use
  struct Case {
    const char* name;
    SyncSnapshot state;
    json local_extra;
  } cases[] = {
      {"after earlier syncs", state_of(json::array({kept}), json::array(), "snippets"),
       json::array()},
      {"first sync of this device", none(), json::array()},
      {"a spare id already taken", state_of(json::array({kept}), json::array(), "snippets"),
       json::array({taken})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json local = json::array({kept, mine});
    for (const json& r : c.local_extra) local.push_back(r);
    SyncPlan plan;
    std::string error;
    ASSERT_TRUE(merge_sync_document("snippets", kScope, side(local),
                                    side(json::array({kept, theirs}), 2), c.state, plan, error))
        << error;
    EXPECT_FALSE(plan.requires_review);
    const json merged = json::parse(plan.proposed);
    ASSERT_EQ(merged.size(), 3u + c.local_extra.size());
    std::set<std::string> ids, commands;
    for (const json& r : merged) {
      ids.insert(r["id"].get<std::string>());
      commands.insert(r["name"].get<std::string>() + "|" + r["command"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), merged.size());  // every id once
    EXPECT_TRUE(commands.count("运行时间|uptime"));
    EXPECT_TRUE(commands.count("我是谁|whoami"));
    EXPECT_TRUE(plan.write_local);
    EXPECT_TRUE(plan.upload);
    // The service's snippet keeps its id, so the other device sees no change to it.
    for (const json& r : merged)
      if (r["id"] == "snip-9-1") { EXPECT_EQ(r["command"], "whoami"); }
  }
}

TEST(MergeDocument, StateFileDeletionsAndIndexMap) {
  const json a = host("a"), b = host("b");
  SyncPlan plan;
  std::string error;
  // b deleted here: it and what it absorbed go to deletedIds.
  json b_absorbed = b;
  b_absorbed["mergedSessionIds"] = {"c"};
  ASSERT_TRUE(merge_sync_document(
      "sessions", kScope, side(json::array({a})), side(json::array({a, b_absorbed}), 2),
      state_of(json::array({a, b_absorbed}), json::array(), "sessions"), plan, error))
      << error;
  EXPECT_EQ(json::parse(plan.state_text)["deletedIds"], json({"b", "c"}));
  EXPECT_EQ(plan.host_index_map, std::vector<std::int32_t>{0});

  // Hosts "b" then "a" folded into one: both local rows point at position 0.
  json fa = host("x"), fb = host("x");
  fa["id"] = "a";
  fa["mergedSessionIds"] = {"b"};
  fb["id"] = "b";
  ASSERT_TRUE(merge_sync_document("sessions", kScope, side(json::array({fb, fa})), none(), none(),
                                  plan, error))
      << error;
  EXPECT_EQ(plan.host_index_map, (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(plan.duplicates, 1u);
}

TEST(MergeDocument, RefusalsAndHistory) {
  SyncPlan plan;
  std::string error;
  const std::pair<SyncSnapshot, const char*> states[] = {
      {{true, R"({"baseline":[],"deletedIds":[],"kind":"history","scope":"s","version":2})", 1},
       "同步状态文件格式不正确，请从备份恢复后重试"},
      {{true, R"({"baseline":[],"kind":"history","scope":"s","version":1})", 1},
       "同步状态文件格式不正确，请从备份恢复后重试"},
      {{true, R"({"baseline":[],"deletedIds":[""],"kind":"history","scope":"s","version":1})", 1},
       "同步删除标记无效，请从备份恢复后重试"},
      {{true, "", 1}, "同步状态文件为空或过大，请从备份恢复后重试"},
      {{true, R"({"secret":"x"})", 1}, "同步状态包含凭据内容或未知凭据引用，已停止同步"},
  };
  for (const auto& [state, message] : states) {
    EXPECT_FALSE(merge_sync_document("history", "s", none(), none(), state, plan, error));
    EXPECT_EQ(error, message);
  }
  EXPECT_FALSE(merge_sync_document("history", "s", {true, "[1,", 1}, none(), none(), plan, error));
  EXPECT_EQ(error, "同步数据损坏或字段超出有效范围，原数据已保留");
  EXPECT_FALSE(merge_sync_document("notes", "s", none(), none(), none(), plan, error));
  EXPECT_EQ(error, "同步类型或账号范围无效");

  // A history record the service lacks is no conflict; a full local history
  // treats nothing as deleted.
  const json h1 = {{"id", "1"}, {"command", "ls"}, {"executedAt", 5}};
  const json h2 = {{"id", "2"}, {"command", "pwd"}, {"executedAt", 6}};
  ASSERT_TRUE(merge_sync_document(
      "history", "s", side(json::array({h1, h2})), side(json::array({h1}), 2),
      state_of(json::array({h1, h2}), json::array(), "history", "s"), plan, error, 1));
  EXPECT_FALSE(plan.requires_review);
  // Same identity, other exit code: the changed side wins against the baseline.
  json h1_exit = h1;
  h1_exit["exitCode"] = 3;
  json h1_base = h1;
  h1_base["exitCode"] = 0;
  ASSERT_TRUE(merge_sync_document(
      "history", "s", side(json::array({h1_base})), side(json::array({h1_exit}), 0),
      state_of(json::array({h1_base}), json::array(), "history", "s"), plan, error));
  EXPECT_EQ(plan.conflicts, 0u);
  EXPECT_EQ(json::parse(plan.proposed)[0]["exitCode"], 3);
  // Same id, other command: review.
  json h1_other = h1;
  h1_other["command"] = "rm";
  ASSERT_TRUE(merge_sync_document("history", "s", side(json::array({h1})),
                                  side(json::array({h1_other})), none(), plan, error));
  EXPECT_TRUE(plan.requires_review);
}

}  // namespace
