#include "app/core/session_list.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/paths.h"
#include "app/core/sessions_file.h"
#include "tests/support/temp_home.h"

using namespace korvel::core;

namespace {

SavedSession host(const std::string& id, const std::string& name, int port = 22,
                  const std::string& user = "") {
  SavedSession s;
  s.id = id;
  s.name = name;
  s.host = name;
  s.port = port;
  s.username = user;
  return s;
}

// Sessions at KORVEL_SESSIONS inside the temporary home.
std::string use_file(const qmtest::TempHome& home, const std::vector<SavedSession>& sessions) {
  const std::string path = home.file("sessions.json");
  ::setenv("KORVEL_SESSIONS", path.c_str(), 1);
  std::string error;
  EXPECT_TRUE(save_saved_sessions(path, sessions, error)) << error;
  return path;
}

std::vector<SavedSession> load(const std::string& path) {
  std::vector<SavedSession> sessions;
  std::string error;
  EXPECT_TRUE(load_saved_sessions(path, sessions, error)) << error;
  return sessions;
}

}  // namespace

TEST(SessionList, EndpointKeyCountsPortZeroAs22) {
  EXPECT_EQ(make_endpoint_key(host("a", "db", 0, "root")), "db:22:root");
  EXPECT_EQ(make_endpoint_key(host("a", "Db", 2222, "")), "Db:2222:");
}

TEST(SessionList, AddedHostWithoutIdTakesTheFirstFreeNumber) {
  qmtest::TempHome home;
  SavedSession merged = host("x", "c");
  merged.mergedSessionIds = {"sess-5"};
  const std::string path = use_file(home, {host("a", "a"), host("sess-4", "b"), merged});
  std::string error;
  ASSERT_TRUE(add_saved_session(host("", "new"), error)) << error;
  const auto sessions = load(path);
  ASSERT_EQ(sessions.size(), 4u);
  // sess-4 is an id and sess-5 only a merged id: both are passed over.
  EXPECT_EQ(sessions[3].id, "sess-6");
  EXPECT_EQ(sessions[3].name, "new");
}

TEST(SessionList, DuplicateIdIsAppendedAndTheFirstIsFoundLater) {
  qmtest::TempHome home;
  const std::string path = use_file(home, {host("same", "first")});
  std::string error;
  ASSERT_TRUE(add_saved_session(host("same", "second"), error)) << error;
  SavedSession changed = host("same", "changed");
  ASSERT_TRUE(update_saved_session(changed, error)) << error;
  auto sessions = load(path);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].name, "changed");
  EXPECT_EQ(sessions[1].name, "second");
  ASSERT_TRUE(delete_saved_session("same", error)) << error;
  sessions = load(path);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].name, "second");
}

TEST(SessionList, UnknownIdChangesNothing) {
  qmtest::TempHome home;
  const std::string path = use_file(home, {host("a", "a")});
  const std::string before = qmtest::read_file(path);
  std::string error;
  EXPECT_FALSE(update_saved_session(host("zz", "b"), error));
  EXPECT_EQ(error, "no session with id zz");
  error.clear();
  EXPECT_FALSE(delete_saved_session("zz", error));
  EXPECT_EQ(error, "no session with id zz");
  EXPECT_EQ(qmtest::read_file(path), before);
}

TEST(SessionList, UnreadableFileRefusesEveryChange) {
  qmtest::TempHome home;
  const std::string path = home.file("sessions.json");
  ::setenv("KORVEL_SESSIONS", path.c_str(), 1);
  qmtest::write_file(path, "{not json");
  std::string error;
  EXPECT_FALSE(add_saved_session(host("", "n"), error));
  EXPECT_NE(error.find("JSON parse error"), std::string::npos) << error;
  std::vector<SessionItem> rows;
  EXPECT_EQ(merge_imported_sessions({host("", "n")}, rows, error), -1);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(qmtest::read_file(path), "{not json");
}

TEST(SessionList, MergeSkipsDuplicatesAndMakesFreeIds) {
  qmtest::TempHome home;
  SavedSession saved = host("db:22", "other", 22, "x");
  saved.host = "other";
  const std::string path = use_file(home, {saved, host("s1", "web", 0, "root")});
  const std::string before = qmtest::read_file(path);

  std::vector<SessionItem> rows;
  std::string error = "stale";
  // Same endpoint as a saved host (port 0 counts as 22): nothing added, file untouched.
  EXPECT_EQ(merge_imported_sessions({host("", "web", 22, "root")}, rows, error), 0);
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(qmtest::read_file(path), before);

  SavedSession no_host = host("", "");
  SavedSession keyed = host("", "db", 0, "a");
  keyed.name.clear();
  keyed.privateKeyPath = "/k";
  const int added = merge_imported_sessions(
      {keyed, host("", "db", 0, "a"), no_host, host("", "db", 0, "b")}, rows, error);
  ASSERT_EQ(added, 2) << error;
  const auto sessions = load(path);
  ASSERT_EQ(sessions.size(), 4u);
  EXPECT_EQ(sessions[2].id, "db:22-2");
  EXPECT_EQ(sessions[2].port, 22);
  EXPECT_EQ(sessions[2].name, "db");
  EXPECT_EQ(sessions[2].keyPath, "/k");
  EXPECT_EQ(sessions[3].id, "db:22-3");
  EXPECT_EQ(sessions[3].username, "b");
  // The rows are the added hosts only.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].subtitle, "a@db:22");
  EXPECT_EQ(rows[1].subtitle, "b@db:22");
}

// An imported sessions file may carry any integer as a port. One outside TCP's
// range could never be connected, and the sync refuses the whole host list
// for it; it is taken as missing, like 0, also for the duplicate check.
TEST(SessionList, MergeTakesAPortOutsideTheTcpRangeAs22) {
  qmtest::TempHome home;
  const std::string path = use_file(home, {host("s1", "web", 22, "root")});
  std::vector<SessionItem> rows;
  std::string error;
  EXPECT_EQ(merge_imported_sessions({host("", "web", 70000, "root")}, rows, error), 0) << error;

  const int added = merge_imported_sessions(
      {host("", "db", 65536, "a"), host("", "top", 65535, "a"), host("", "big", 2147483647, "a")},
      rows, error);
  ASSERT_EQ(added, 3) << error;
  const auto sessions = load(path);
  ASSERT_EQ(sessions.size(), 4u);
  EXPECT_EQ(sessions[1].port, 22);
  EXPECT_EQ(sessions[1].id, "db:22");
  EXPECT_EQ(sessions[2].port, 65535);
  EXPECT_EQ(sessions[3].port, 22);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].subtitle, "a@db:22");
}

// The merged ids of a host from another sessions file name hosts of that
// file's list. One that is already an id (or a merged id) here would join two
// different hosts into one group: every later sync then stops on the "old
// number with another configuration", and the imported host would look up the
// other host's stored password under it. Such entries are dropped; the rest
// stay reserved, also against later imported hosts.
TEST(SessionList, MergeDropsImportedMergedIdsThatAreTakenHere) {
  qmtest::TempHome home;
  SavedSession mid = host("mid", "127.0.0.88");
  mid.mergedSessionIds = {"x"};
  const std::string path = use_file(home, {mid});
  SavedSession first = host("zz", "127.0.0.99");
  first.mergedSessionIds = {"mid", "x", "old-zz", "zz"};
  SavedSession second = host("old-zz", "127.0.0.98");
  std::vector<SessionItem> rows;
  std::string error;
  ASSERT_EQ(merge_imported_sessions({first, second}, rows, error), 2) << error;
  const auto sessions = load(path);
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[1].id, "zz");
  EXPECT_EQ(sessions[1].mergedSessionIds, std::vector<std::string>{"old-zz"});
  EXPECT_EQ(sessions[2].id, "old-zz-2");
}

TEST(SessionList, ImportKinds) {
  qmtest::TempHome home;
  const std::string path = use_file(home, {host("a", "a")});
  std::vector<SessionItem> rows;
  std::string error;
  ImportCounts counts{9, 9, 9};

  EXPECT_EQ(import_sessions(5, home.file("missing.json"), rows, error, &counts), 0);
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(counts.files_read, 0);

  qmtest::write_file(home.file("bad.json"), "nope");
  EXPECT_EQ(import_sessions(5, home.file("bad.json"), rows, error, nullptr), -1);
  EXPECT_NE(error.find("JSON parse error"), std::string::npos) << error;

  std::string other_error;
  std::vector<SavedSession> other = {host("o1", "new-host"), host("o2", "a")};
  ASSERT_TRUE(save_saved_sessions(home.file("other.json"), other, other_error));
  EXPECT_EQ(import_sessions(5, home.file("other.json"), rows, error, nullptr), 1) << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "new-host");
  EXPECT_EQ(load(path).size(), 2u);

  for (int kind : {7, -1}) {
    EXPECT_EQ(import_sessions(kind, path, rows, error, nullptr), -1);
    EXPECT_EQ(error, "unknown import kind " + std::to_string(kind));
    EXPECT_TRUE(rows.empty());
  }
  // The readers of other clients' files are not in this build yet.
  for (int kind : {0, 1, 2, 3, 4, 6}) {
    EXPECT_EQ(import_sessions(kind, path, rows, error, &counts), -1);
    EXPECT_EQ(error, "session import is not available yet");
  }
}

// The sync remembers the ids of hosts deleted since it began ("deletedIds" of
// its state file beside the sessions file); a new host given one of them would
// stop every later sync for review. A state file that cannot be read reserves
// nothing.
TEST(SessionList, NewIdsPassOverIdsTheSyncRemembersAsDeleted) {
  struct Case {
    const char* state;
    const char* imported_id;  // the OpenSSH alias
    const char* own_id;  // the imported host's id when it has none
    const char* added_id;  // a host added without an id
  };
  const Case cases[] = {
      {R"({"baseline":[{"id":"web","jumpHost":{"proxy":[[[]]]}}],
           "deletedIds":["web","10.0.0.9:22","sess-4"],"kind":"sessions",
           "scope":"s","version":1})",
       "web-2", "10.0.0.9:22-2", "sess-5"},
      {"not json", "web", "10.0.0.9:22", "sess-4"},
      {R"({"deletedIds":"web"})", "web", "10.0.0.9:22", "sess-4"},
      {R"({"deletedIds":[7,"",{"web":1}]})", "web", "10.0.0.9:22", "sess-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    qmtest::TempHome home;
    const std::string path = use_file(home, {host("a", "a")});
    qmtest::write_file(path + ".sync-state.json", c.state);
    std::vector<SessionItem> rows;
    std::string error;
    ASSERT_EQ(merge_imported_sessions({host("web", "10.0.0.5"), host("", "10.0.0.9")}, rows, error),
              2)
        << error;
    ASSERT_TRUE(add_saved_session(host("", "new"), error)) << error;
    const auto sessions = load(path);
    ASSERT_EQ(sessions.size(), 4u);
    EXPECT_EQ(sessions[1].id, c.imported_id);
    EXPECT_EQ(sessions[2].id, c.own_id);
    EXPECT_EQ(sessions[3].id, c.added_id);
  }
  ::unsetenv("KORVEL_SESSIONS");
}
