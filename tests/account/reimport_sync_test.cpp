// A host deleted and synced, then imported again from the same source (an
// OpenSSH alias, or a PuTTY host without an id, gives the same id every time):
// the next sync takes it as a new host instead of a deleted one that came back,
// which stopped that sync and every later one for review.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "account/sync_data.h"
#include "account/sync_files.h"
#include "account/sync_merge.h"
#include "app/core/paths.h"
#include "app/core/session_list.h"
#include "app/core/sessions_file.h"
#include "tests/support/temp_home.h"

namespace {

using namespace korvel;

core::SavedSession imported(const std::string& id, const std::string& address) {
  core::SavedSession s;
  s.id = id;
  s.name = id.empty() ? address : id;
  s.host = address;
  s.port = 22;
  return s;
}

// One sync of the sessions file against `remote` (the service's copy, updated
// in place as the service would store it); false when it stopped for review.
bool sync_sessions(std::string& remote) {
  const std::string data = core::resolve_sessions_path();
  const std::string state_path = data + core::kSyncStateSuffix;
  account::SyncSnapshot local, state;
  std::string error;
  EXPECT_TRUE(account::read_sync_file(data, local, error)) << error;
  EXPECT_TRUE(account::read_sync_file(state_path, state, error)) << error;
  const account::SyncSnapshot service{!remote.empty(), remote, 1};
  account::SyncPlan plan;
  EXPECT_TRUE(account::merge_sync_document("sessions", "https://sync.test\nme@example.com", local,
                                           service, state, plan, error))
      << error;
  if (plan.requires_review) return false;
  EXPECT_TRUE(account::apply_sync_plan(data, state_path, local, state, plan, error)) << error;
  if (plan.upload) remote = plan.proposed;
  return true;
}

std::vector<std::string> hosts_of(const std::string& document) {
  std::vector<std::string> out;
  for (const nlohmann::json& record : nlohmann::json::parse(document))
    out.push_back(record["host"].get<std::string>() + " " + record["id"].get<std::string>());
  return out;
}

TEST(ReimportAfterSync, TheHostComesBackAsANewHost) {
  qmtest::TempHome home;
  const std::string data = home.file("sessions.json");
  ::setenv("KORVEL_SESSIONS", data.c_str(), 1);
  std::string error;
  ASSERT_TRUE(core::save_saved_sessions(data, {imported("db", "10.0.0.4")}, error)) << error;
  std::vector<core::SessionItem> rows;
  ASSERT_EQ(core::merge_imported_sessions({imported("web", "10.0.0.5"), imported("", "10.0.0.9")},
                                          rows, error),
            2)
      << error;
  std::string remote;
  ASSERT_TRUE(sync_sessions(remote));

  ASSERT_TRUE(core::delete_saved_session("web", error)) << error;
  ASSERT_TRUE(core::delete_saved_session("10.0.0.9:22", error)) << error;
  ASSERT_TRUE(sync_sessions(remote));
  EXPECT_EQ(hosts_of(remote), std::vector<std::string>{"10.0.0.4 db"});

  ASSERT_EQ(core::merge_imported_sessions({imported("web", "10.0.0.5"), imported("", "10.0.0.9")},
                                          rows, error),
            2)
      << error;
  ASSERT_TRUE(sync_sessions(remote)) << "the re-imported hosts stopped the sync for review";
  const std::vector<std::string> want = {"10.0.0.4 db", "10.0.0.5 web-2", "10.0.0.9 10.0.0.9:22-2"};
  EXPECT_EQ(hosts_of(remote), want);
  // And the sync after it has nothing left to decide.
  ASSERT_TRUE(sync_sessions(remote));
  EXPECT_EQ(hosts_of(remote), want);
  ::unsetenv("KORVEL_SESSIONS");
}

}  // namespace
