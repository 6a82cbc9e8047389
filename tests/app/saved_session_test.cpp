/*
 * Checks how JSON becomes SavedSession records and how records become JSON again. Most reading
 * rules sit in one table of JSON texts, which a parameterized test parses and hands to the check
 * stored beside each text; plain tests cover the single-member readers and the list reader. The
 * writing tests compare output with a golden file and feed written JSON back through the reader.
 * The reader is expected to replace a member it cannot use with a default and keep the rest of the
 * record, so bad input shows up as default values, not as an error.
 */
#include "app/core/saved_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

using korvel::core::SavedSession;
using nlohmann::json;

namespace {

// One row of the table: json_text must be valid JSON, because only member types and values are
// under test, and check gets the finished record.
struct ReadCase {
  const char* name;
  const char* json_text;
  std::function<void(const SavedSession&)> check;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name for a
// failing parameter instead of the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadSavedSession : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadSavedSession, FallsBackPerMember) {
  const ReadCase& c = GetParam();
  c.check(korvel::core::read_saved_session(json::parse(c.json_text)));
}

// For the protocol, a non-empty connectionProtocol wins and is lower-cased; otherwise the old
// protocol member is used, as text or as an integer code, so 3 gives "vnc" but 2.0 gives "ssh".
// For authentication, a non-empty authMethod is kept as written; otherwise authType 1 or a public
// key text in any letter case gives "publicKey", and other values give "password".
const ReadCase kReadCases[] = {
    {"empty_object_is_default_record", R"({})",
     [](const SavedSession& s) {
       // These are the values that the fallback cases below expect again, so a changed default has
       // to be changed there too.
       EXPECT_EQ(s.id, "");
       EXPECT_EQ(s.port, 22);
       EXPECT_EQ(s.connectionProtocol, "ssh");
       EXPECT_EQ(s.authMethod, "password");
       EXPECT_FALSE(s.usesPassphrase);
       EXPECT_FALSE(s.useSSHAgent);
       EXPECT_EQ(s.terminalType, "xterm-256color");
       EXPECT_EQ(s.encoding, "UTF-8");
       EXPECT_EQ(s.keepaliveInterval, 30);
       EXPECT_TRUE(s.autoReconnect);
       EXPECT_EQ(s.maxReconnectAttempts, 5);
       EXPECT_EQ(s.heartbeatInterval, 15);
       EXPECT_FALSE(s.jumpHost.isEnabled);
       EXPECT_EQ(s.jumpHost.port, 22);
       EXPECT_EQ(s.jumpHost.authMethod, "password");
       EXPECT_EQ(s.proxy.type, "none");
       EXPECT_EQ(s.proxy.port, 0);
       EXPECT_TRUE(s.mergedSessionIds.empty());
     }},
    {"every_member_mistyped_falls_back",
     R"({"id":1,"name":null,"host":[],"port":"2222","username":{},"usesPassphrase":1,
         "useSSHAgent":"true","terminalType":5,"encoding":null,"keepaliveInterval":"60",
         "autoReconnect":0,"maxReconnectAttempts":true,"heartbeatInterval":1.5,
         "lastConnectedAt":7,"keychainItemID":false})",
     [](const SavedSession& s) {
       // No conversion takes place between JSON types: "2222" is not read as a number, nor 1 as
       // true. autoReconnect shows the difference best, since 0 leaves it at its default true
       // instead of turning it off.
       EXPECT_EQ(s.id, "");
       EXPECT_EQ(s.name, "");
       EXPECT_EQ(s.host, "");
       EXPECT_EQ(s.port, 22);
       EXPECT_EQ(s.username, "");
       EXPECT_FALSE(s.usesPassphrase);
       EXPECT_FALSE(s.useSSHAgent);
       EXPECT_EQ(s.terminalType, "xterm-256color");
       EXPECT_EQ(s.encoding, "UTF-8");
       EXPECT_EQ(s.keepaliveInterval, 30);
       EXPECT_TRUE(s.autoReconnect);
       EXPECT_EQ(s.maxReconnectAttempts, 5);
       EXPECT_EQ(s.heartbeatInterval, 15);
       EXPECT_EQ(s.lastConnectedAt, "");
       EXPECT_EQ(s.keychainItemID, "");
     }},
    {"empty_strings_count_as_strings", R"({"terminalType":"","encoding":""})",
     [](const SavedSession& s) {
       // A present empty string overrides the default here, unlike an empty connectionProtocol or
       // authMethod, which counts as missing.
       EXPECT_EQ(s.terminalType, "");
       EXPECT_EQ(s.encoding, "");
     }},
    {"port_fraction_reads_default", R"({"port":22.5})",
     [](const SavedSession& s) { EXPECT_EQ(s.port, 22); }},
    {"port_negative_kept", R"({"port":-1})", [](const SavedSession& s) { EXPECT_EQ(s.port, -1); }},
    {"port_null_reads_default", R"({"port":null})",
     [](const SavedSession& s) { EXPECT_EQ(s.port, 22); }},
    {"port_huge_float_reads_default", R"({"port":1e300})",
     [](const SavedSession& s) { EXPECT_EQ(s.port, 22); }},
    {"integers_beyond_32_bits_read_default",
     R"({"port":4294967318,"keepaliveInterval":-2147483649,"maxReconnectAttempts":18446744073709551615,
         "heartbeatInterval":2147483647})",
     [](const SavedSession& s) {
       EXPECT_EQ(s.port, 22);
       // The limits are those of a signed 32-bit integer. -2147483649 is one below the minimum and
       // falls back to 30, while 2147483647 is exactly the maximum and is kept. Cutting off high
       // bits instead would turn 18446744073709551615 into -1 attempts.
       EXPECT_EQ(s.keepaliveInterval, 30);
       EXPECT_EQ(s.maxReconnectAttempts, 5);
       EXPECT_EQ(s.heartbeatInterval, 2147483647);
     }},
    {"protocol_lower_cased", R"({"connectionProtocol":"SSH"})",
     [](const SavedSession& s) { EXPECT_EQ(s.connectionProtocol, "ssh"); }},
    {"empty_protocol_uses_legacy_text", R"({"connectionProtocol":"","protocol":"Telnet"})",
     [](const SavedSession& s) { EXPECT_EQ(s.connectionProtocol, "telnet"); }},
    {"legacy_protocol_code", R"({"protocol":3})",
     [](const SavedSession& s) { EXPECT_EQ(s.connectionProtocol, "vnc"); }},
    {"legacy_protocol_unknown_code", R"({"protocol":9})",
     [](const SavedSession& s) { EXPECT_EQ(s.connectionProtocol, "ssh"); }},
    {"legacy_protocol_code_beyond_32_bits", R"({"protocol":4294967299})",
     [](const SavedSession& s) { EXPECT_EQ(s.connectionProtocol, "ssh"); }},
    {"legacy_protocol_float", R"({"protocol":2.0})",
     [](const SavedSession& s) { EXPECT_EQ(s.connectionProtocol, "ssh"); }},
    {"legacy_protocol_other_type", R"({"protocol":true})",
     [](const SavedSession& s) { EXPECT_EQ(s.connectionProtocol, "ssh"); }},
    {"legacy_protocol_empty_string", R"({"protocol":""})",
     [](const SavedSession& s) { EXPECT_EQ(s.connectionProtocol, ""); }},
    {"auth_type_text_any_case", R"({"authType":"PRIVATE_KEY"})",
     [](const SavedSession& s) { EXPECT_EQ(s.authMethod, "publicKey"); }},
    {"auth_type_other_text", R"({"authType":"keyboard"})",
     [](const SavedSession& s) { EXPECT_EQ(s.authMethod, "password"); }},
    {"auth_type_code_1", R"({"authType":1})",
     [](const SavedSession& s) { EXPECT_EQ(s.authMethod, "publicKey"); }},
    {"auth_type_code_2", R"({"authType":2})",
     [](const SavedSession& s) { EXPECT_EQ(s.authMethod, "password"); }},
    {"auth_type_float_1", R"({"authType":1.0})",
     [](const SavedSession& s) { EXPECT_EQ(s.authMethod, "password"); }},
    {"auth_method_kept_as_written", R"({"authMethod":"Biometric","authType":"publickey"})",
     [](const SavedSession& s) { EXPECT_EQ(s.authMethod, "Biometric"); }},
    {"empty_auth_method_uses_auth_type", R"({"authMethod":"","authType":"publickey"})",
     [](const SavedSession& s) { EXPECT_EQ(s.authMethod, "publicKey"); }},
    {"only_private_key_path", R"({"privateKeyPath":"/k"})",
     [](const SavedSession& s) {
       // The two key paths fill each other: whichever is empty, missing or null takes the other's
       // value, and two non-empty paths are left alone.
       EXPECT_EQ(s.keyPath, "/k");
       EXPECT_EQ(s.privateKeyPath, "/k");
     }},
    {"empty_key_path_takes_private", R"({"keyPath":"","privateKeyPath":"/k"})",
     [](const SavedSession& s) {
       EXPECT_EQ(s.keyPath, "/k");
       EXPECT_EQ(s.privateKeyPath, "/k");
     }},
    {"only_key_path", R"({"keyPath":"/a","privateKeyPath":null})",
     [](const SavedSession& s) {
       EXPECT_EQ(s.keyPath, "/a");
       EXPECT_EQ(s.privateKeyPath, "/a");
     }},
    {"two_different_paths_stay", R"({"keyPath":"/a","privateKeyPath":"/b"})",
     [](const SavedSession& s) {
       EXPECT_EQ(s.keyPath, "/a");
       EXPECT_EQ(s.privateKeyPath, "/b");
     }},
    {"null_jump_host", R"({"jumpHost":null})",
     [](const SavedSession& s) {
       // A null jumpHost reads like a missing one, so the nested defaults still apply.
       EXPECT_FALSE(s.jumpHost.isEnabled);
       EXPECT_EQ(s.jumpHost.port, 22);
       EXPECT_EQ(s.jumpHost.authMethod, "password");
     }},
    {"array_jump_host", R"({"jumpHost":[{"host":"j"}]})",
     [](const SavedSession& s) { EXPECT_EQ(s.jumpHost.host, ""); }},
    {"jump_host_members",
     R"({"jumpHost":{"isEnabled":true,"host":"j","port":2200,"username":"u","authMethod":"publicKey","keyPath":"/jk"}})",
     [](const SavedSession& s) {
       EXPECT_TRUE(s.jumpHost.isEnabled);
       EXPECT_EQ(s.jumpHost.host, "j");
       EXPECT_EQ(s.jumpHost.port, 2200);
       EXPECT_EQ(s.jumpHost.username, "u");
       EXPECT_EQ(s.jumpHost.authMethod, "publicKey");
       EXPECT_EQ(s.jumpHost.keyPath, "/jk");
     }},
    {"jump_host_mistyped_members", R"({"jumpHost":{"isEnabled":"yes","port":"22","authMethod":3}})",
     [](const SavedSession& s) {
       // The fallback works per member inside the nested object as well; "yes" does not enable the
       // jump host.
       EXPECT_FALSE(s.jumpHost.isEnabled);
       EXPECT_EQ(s.jumpHost.port, 22);
       EXPECT_EQ(s.jumpHost.authMethod, "password");
     }},
    {"proxy_type_only", R"({"proxy":{"type":"socks5"}})",
     [](const SavedSession& s) {
       EXPECT_EQ(s.proxy.type, "socks5");
       EXPECT_EQ(s.proxy.host, "");
       EXPECT_EQ(s.proxy.port, 0);
     }},
    {"proxy_not_object", R"({"proxy":"http"})",
     [](const SavedSession& s) { EXPECT_EQ(s.proxy.type, "none"); }},
    {"merged_ids_skip_non_strings_and_empty", R"({"mergedSessionIds":["a","",3,"a",null]})",
     [](const SavedSession& s) {
       // Only non-empty strings survive, in their order, and the repeated "a" stays because the
       // reader does not remove duplicates.
       EXPECT_EQ(s.mergedSessionIds, (std::vector<std::string>{"a", "a"}));
     }},
    {"merged_ids_plain_string", R"({"mergedSessionIds":"a"})",
     [](const SavedSession& s) { EXPECT_TRUE(s.mergedSessionIds.empty()); }},
};

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReadSavedSession, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The table's tests are registered under the Cases/ prefix, so this plain test can use the same
// suite name without a clash.
TEST(ReadSavedSession, LegacyProtocolCodes) {
  // Codes 0 to 6 are the known ones; -1 and 7 lie just outside and test both ends of the range.
  const std::pair<int, const char*> codes[] = {{0, "ssh"},  {1, "rdp"},    {2, "smb"},
                                               {3, "vnc"},  {4, "telnet"}, {5, "ftp"},
                                               {6, "ftps"}, {-1, "ssh"},   {7, "ssh"}};
  for (const auto& [code, text] : codes)
    EXPECT_EQ(korvel::core::read_protocol(json{{"protocol", code}}), text) << code;
}

TEST(ReadMembers, NonObjectsAndMissingKeysGiveTheFallback) {
  // The fallbacks "fb", true and 7 differ from the empty values "", false and 0, so a reader that
  // returned an empty value would be noticed.
  for (const json& v : {json(nullptr), json::array({1}), json("x"), json(3), json::object()}) {
    EXPECT_EQ(korvel::core::read_string_or(v, "k", "fb"), "fb");
    EXPECT_TRUE(korvel::core::read_bool_or(v, "k", true));
    EXPECT_EQ(korvel::core::read_int_or(v, "k", 7), 7);
  }
  // The smallest 32-bit value is still accepted, while 2147483648, one above the largest, gives
  // the fallback 7.
  EXPECT_EQ(korvel::core::read_int_or(json{{"k", -2147483648LL}}, "k", 7), -2147483648LL);
  EXPECT_EQ(korvel::core::read_int_or(json{{"k", 2147483648LL}}, "k", 7), 7);
  EXPECT_EQ(korvel::core::read_saved_session(json::array()).port, 22);
}

TEST(ReadSavedSessions, KeepsObjectElementsInOrder) {
  auto list =
      korvel::core::read_saved_sessions(json::parse(R"([1,"x",{"host":"a"},null,{"host":"b"}])"));
  // ASSERT ends the test here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].host, "a");
  EXPECT_EQ(list[1].host, "b");
  EXPECT_TRUE(korvel::core::read_saved_sessions(json::object()).empty());
}

// Shared by the golden and round-trip tests, so a change here also needs a new golden file.
SavedSession sample_session() {
  SavedSession s;
  s.id = "A1";
  s.name = "生产 web";
  s.host = "web.example";
  s.port = 2222;
  s.username = "root";
  // Covers characters that JSON must escape: newline, tab, quotes and a control character. The
  // \x01 stands last because following hex digits would become part of the escape.
  s.notes = "line1\nline2\t\"q\"\x01";
  // Left empty while privateKeyPath is set, so that writing shows the difference and reading back
  // fills it.
  s.keyPath = "";
  s.privateKeyPath = "/home/u/.ssh/id_ed25519";
  s.jumpHost.isEnabled = true;
  s.jumpHost.host = "jump";
  s.proxy.type = "socks5";
  s.proxy.port = 1080;
  return s;
}

// Returns an empty string when the file cannot be opened, which then fails the comparison. Without
// QM_SOURCE_DIR the path starts at the working directory, which must then be the source root.
std::string golden(const char* name) {
  const char* src = std::getenv("QM_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/tests/app/data/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WriteSavedSession, MatchesGoldenText) {
  SavedSession second;
  second.host = "h2";
  second.authMethod = "publicKey";
  second.keychainItemID = "kc";
  second.lastConnectedAt = "2026-01-02T03:04:05Z";
  second.mergedSessionIds = {"m1", "m2"};
  const json doc = korvel::core::write_saved_sessions({sample_session(), second});
  // Passing false for ensure_ascii keeps the Chinese name as UTF-8, and strict makes dump throw on
  // invalid UTF-8. dump adds no final newline, so it is appended to match the file.
  EXPECT_EQ(doc.dump(2, ' ', false, json::error_handler_t::strict) + "\n",
            golden("sessions_golden.json"));
  // An empty list must be written as [] and not as null.
  EXPECT_EQ(korvel::core::write_saved_sessions({}), json::array());
}

TEST(WriteSavedSession, EmptyOptionalTextsAreNullAndMergedIdsAbsent) {
  const json o = korvel::core::write_saved_session(SavedSession{});
  // These two texts become null when empty, whereas notes and the jump host's keyPath stay empty
  // strings.
  EXPECT_TRUE(o.at("keychainItemID").is_null());
  EXPECT_TRUE(o.at("lastConnectedAt").is_null());
  EXPECT_FALSE(o.contains("mergedSessionIds"));
  // The old members are only read, never written for this default record.
  EXPECT_FALSE(o.contains("authType"));
  EXPECT_FALSE(o.contains("protocol"));
  EXPECT_TRUE(o.at("notes").is_string());
  EXPECT_TRUE(o.at("jumpHost").at("keyPath").is_string());
  EXPECT_EQ(korvel::core::optional_string_to_json("x"), json("x"));
}

TEST(WriteSavedSession, ReadingWhatWasWrittenGivesTheSameRecord) {
  SavedSession s = sample_session();
  s.keychainItemID = "kc";
  s.mergedSessionIds = {"x", "y", "x"};
  SavedSession back = korvel::core::read_saved_session(korvel::core::write_saved_session(s));
  // The one documented difference: an empty key path is filled from the other.
  EXPECT_EQ(back.keyPath, s.privateKeyPath);
  // Undoing the filled path lets the JSON comparison below cover the remaining members in one
  // step.
  back.keyPath = s.keyPath;
  EXPECT_EQ(korvel::core::write_saved_session(back), korvel::core::write_saved_session(s));
  EXPECT_EQ(back.mergedSessionIds, s.mergedSessionIds);

  SavedSession blank;
  blank.connectionProtocol = "";
  blank.authMethod = "";
  blank.mergedSessionIds = {"", "z"};
  SavedSession blank_back =
      korvel::core::read_saved_session(korvel::core::write_saved_session(blank));
  // Empty protocol and authentication texts do not survive a round trip: they read back as the
  // defaults, and the empty merged id is gone.
  EXPECT_EQ(blank_back.connectionProtocol, "ssh");
  EXPECT_EQ(blank_back.authMethod, "password");
  EXPECT_EQ(blank_back.mergedSessionIds, std::vector<std::string>{"z"});
}

}  // namespace
