// Reading one side of a sync document: file rules, form, record rules and the
// credential detector.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "account/sync_data.h"
#include "tests/support/temp_home.h"

namespace {

using namespace korvel::account;
using nlohmann::json;

TEST(SyncFile, MissingLinksFoldersAndSize) {
  qmtest::TempHome home;
  SyncSnapshot s;
  std::string error;
  EXPECT_TRUE(read_sync_file(home.file("missing.json"), s, error));
  EXPECT_FALSE(s.exists);
  EXPECT_EQ(s.modified_at_ms, 0);

  qmtest::write_file(home.file("data.json"), "[]");
  EXPECT_TRUE(read_sync_file(home.file("data.json"), s, error)) << error;
  EXPECT_TRUE(s.exists);
  EXPECT_EQ(s.data, "[]");
  EXPECT_GT(s.modified_at_ms, 0);

  ASSERT_EQ(::symlink(home.file("data.json").c_str(), home.file("link.json").c_str()), 0);
  EXPECT_FALSE(read_sync_file(home.file("link.json"), s, error));
  EXPECT_EQ(error, "同步数据文件不可访问或不是普通文件");
  EXPECT_FALSE(read_sync_file(home.path(), s, error));
  EXPECT_EQ(error, "同步数据文件不可访问或不是普通文件");

  qmtest::write_file(home.file("exact.json"), std::string(kSyncFileLimit, ' '));
  EXPECT_TRUE(read_sync_file(home.file("exact.json"), s, error)) << error;
  qmtest::write_file(home.file("over.json"), std::string(kSyncFileLimit + 1, ' '));
  EXPECT_FALSE(read_sync_file(home.file("over.json"), s, error));
  EXPECT_EQ(error, "同步数据文件不可读取或超过大小限制");
}

struct SideCase {
  const char* name;
  const char* kind;
  bool exists;
  std::string data;
  const char* error;  // nullptr: accepted
  std::size_t records = 0;
  std::uint64_t duplicates = 0;
};

TEST(SyncSide, FormAndRecordRules) {
  const std::string host = R"({"id":"a","host":"h")";
  const SideCase cases[] = {
      {"missing side", "sessions", false, "", nullptr, 0},
      {"missing side with content", "sessions", false, "[]",
       "不存在的数据源却包含内容，已停止同步"},
      {"empty file", "sessions", true, "", "同步数据为空文件，已保留原数据并停止同步"},
      {"too large", "snippets", true, std::string(kSyncSideLimit + 1, ' '),
       "同步数据超过服务器 2 MB 限制，已停止同步"},
      {"empty array", "history", true, "[]", nullptr, 0},
      {"older sessions form", "sessions", true, R"({"sessions":[)" + host + "}]}", nullptr, 1},
      {"older form with extra member", "sessions", true, R"({"sessions":[],"version":2})",
       "旧格式包含额外根字段，请先导出标准会话文件再同步"},
      {"snippets object", "snippets", true, R"({"sessions":[]})",
       "同步数据必须是 JSON 数组，已停止同步"},
      {"exact duplicates", "snippets", true,
       R"([{"id":"a","command":"ls"},{"id":"a","command":"ls"}])", nullptr, 1, 1},
      {"same id, other content", "snippets", true,
       R"([{"id":"a","command":"ls"},{"id":"a","command":"pwd"}])",
       "同一数据源存在 ID 相同但内容不同的记录，请先处理冲突"},
      {"no id", "history", true, R"([{"command":"ls"}])",
       "同步数据包含缺少有效 ID 的记录，已停止同步"},
      {"no host", "sessions", true, R"([{"id":"a","host":""}])",
       "主机同步数据缺少有效地址，已停止同步"},
      {"port 0", "sessions", true, "[" + host + R"(,"port":0}])",
       "主机同步数据端口无效，已停止同步"},
      {"port 65536", "sessions", true, "[" + host + R"(,"port":65536}])",
       "主机同步数据端口无效，已停止同步"},
      {"port -1", "sessions", true, "[" + host + R"(,"port":-1}])",
       "主机同步数据端口无效，已停止同步"},
      {"port 22.0", "sessions", true, "[" + host + R"(,"port":22.0}])",
       "主机同步数据数值字段不正确，已停止同步"},
      {"port null", "sessions", true, "[" + host + R"(,"port":null}])", nullptr, 1},
      {"name a number", "sessions", true, "[" + host + R"(,"name":1}])",
       "主机同步数据字段类型不正确，已停止同步"},
      {"flag a string", "sessions", true, "[" + host + R"(,"useSSHAgent":"yes"}])",
       "主机同步数据布尔字段不正确，已停止同步"},
      {"merged ids null", "sessions", true, "[" + host + R"(,"mergedSessionIds":null}])",
       "主机合并编号列表格式不正确，已停止同步"},
      {"merged id empty", "sessions", true, "[" + host + R"(,"mergedSessionIds":[""]}])",
       "主机合并编号无效，已停止同步"},
      {"proxy a string", "sessions", true, "[" + host + R"(,"proxy":"none"}])",
       "主机同步数据嵌套字段不正确，已停止同步"},
      {"no command", "snippets", true, R"([{"id":"a","command":""}])",
       "同步数据包含缺少命令内容的记录，已停止同步"},
      {"tag a number", "snippets", true, R"([{"id":"a","command":"ls","tags":[1]}])",
       "代码片段标签内容不正确，已停止同步"},
      {"tags an object", "snippets", true, R"([{"id":"a","command":"ls","tags":{}}])",
       "代码片段标签类型不正确，已停止同步"},
      {"name null", "snippets", true, R"([{"id":"a","command":"ls","name":null}])",
       "同步数据文本字段类型不正确，已停止同步"},
      {"exit code -1", "history", true, R"([{"id":"a","command":"ls","exitCode":-1}])", nullptr, 1},
      {"duration 1.5", "history", true, R"([{"id":"a","command":"ls","durationMs":1.5}])",
       "同步数据数值字段类型不正确，已停止同步"},
      {"password member", "sessions", true, "[" + host + R"(,"Pass_Word":"x"}])",
       "同步数据包含凭据内容或未知凭据引用，请先在本机迁移后再同步"},
      {"blank password members", "sessions", true,
       "[" + host + R"(,"password":"","passphrase":null}])", nullptr, 1},
  };
  for (const SideCase& c : cases) {
    SyncSide side;
    std::uint64_t duplicates = 0;
    std::string error;
    const bool ok =
        parse_sync_side(c.kind, SyncSnapshot{c.exists, c.data, 0}, side, duplicates, error);
    EXPECT_EQ(ok, c.error == nullptr) << c.name << ": " << error;
    if (c.error) {
      EXPECT_EQ(error, c.error) << c.name;
    } else {
      EXPECT_EQ(side.records.size(), c.records) << c.name;
      EXPECT_EQ(duplicates, c.duplicates) << c.name;
    }
  }
}

TEST(SyncSide, SessionsAreNormalisedAndBadJsonThrows) {
  SyncSide side;
  std::uint64_t d = 0;
  std::string error;
  ASSERT_TRUE(parse_sync_side("sessions", {true, R"([{"id":"a","host":"h"}])", 0}, side, d, error));
  EXPECT_EQ(side.records[0]["port"], 22);
  EXPECT_EQ(side.records[0]["connectionProtocol"], "ssh");
  EXPECT_TRUE(side.records[0]["lastConnectedAt"].is_null());
  EXPECT_THROW(parse_sync_side("history", {true, "[1,", 0}, side, d, error), std::exception);
  EXPECT_THROW(parse_sync_side("history", {true, "[] // c", 0}, side, d, error), std::exception);
}

TEST(CredentialDetector, KeysNamesAndBlanks) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"notes":"-----BEGIN OPENSSH PRIVATE KEY-----\nabc"})", true},
      {R"({"notes":"PRIVATE KEY----- then -----BEGIN "})", true},
      {R"(["PuTTY-User-Key-File-3: ssh-ed25519 ... Private-Lines: 1"])", true},
      {R"({"a":{"b":[{"accessToken":"t"}]}})", true},
      {R"({"AUTHORIZATION":"Bearer x"})", true},
      {R"({"private-key":"x"})", true},
      {R"({"password":"","secret":null})", false},
      {R"({"usesPassphrase":true,"keychainItemID":"k"})", false},
      {R"({"notes":"-----BEGIN PUBLIC KEY-----"})", false},
      {R"([1,true,null])", false},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(contains_credential_content(json::parse(text)), want) << text;
}

// Nested arrays a hundred thousand deep (200 KB, well inside the side limit):
// the detector walks them without recursing, and every reader refuses them
// with the depth message before building them. Nesting up to the limit reads.
std::string nested(int depth, const std::string& inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(DeepDocuments, DetectorWalksAnyDepthAndReadersRefuseThem) {
  const json deep = json::parse(nested(100000, "\"-----BEGIN RSA PRIVATE KEY-----\""));
  EXPECT_TRUE(contains_credential_content(deep));
  EXPECT_FALSE(contains_credential_content(json::parse(nested(100000))));

  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(100000), false},
      {nested(kSyncMaxDepth + 1), false},
      {"[" + nested(kSyncMaxDepth) + "]", false},
      {nested(kSyncMaxDepth), true},
      // Brackets inside strings, escaped quotes included, are not nesting.
      {"[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    json out;
    std::string error;
    EXPECT_EQ(parse_sync_json(c.text, out, error), c.ok);
    EXPECT_EQ(error, c.ok ? "" : kSyncTooDeepMessage);
    SyncSide side;
    std::uint64_t d = 0;
    error.clear();
    if (!c.ok) {
      EXPECT_FALSE(parse_sync_side("snippets", {true, c.text, 0}, side, d, error));
      EXPECT_EQ(error, kSyncTooDeepMessage);
    }
  }
}

}  // namespace
