// The account and sync worker against the scripted service: account
// operations, a first sync, a second device, the same snippets saved on two
// devices, a review, a local change while the job runs, a failing store, a
// service without tags, and refusals that send nothing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account/account_api.h"
#include "account/account_worker.h"
#include "account/sync_files.h"
#include "tests/account/account_test_util.h"
#include "tests/support/wait_until.h"

namespace {

using namespace korvel::account;

constexpr const char* kEmail = "me@example.invalid";

// One device: its three data files in a folder of its own.
struct Device {
  // The files are named after the document kind, so sessions live in "sessions.json"; the sync
  // state sits beside it in "sessions.json.sync-state.json".
  std::string dir;
  std::string path(const std::string& kind) const { return dir + "/" + kind + ".json"; }
  void write(const std::string& kind, const std::string& text) const {
    qmtest::write_file(path(kind), text);
  }
};

// Plays the part of the window: start or prepare_sync fills a job, run sends it through the worker
// thread, and apply writes the result to the device's files. Both devices use the account
// registered in SetUp.
class AccountWorker : public qmtest::AccountServiceTest {
 protected:
  void SetUp() override {
    AccountServiceTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // code below would use a service that never came up.
    if (HasFatalFailure()) return;
    AccountJob job;
    start(job, AccountAction::Register);
    job.password = "pw";
    run(job);
    ASSERT_TRUE(job.ok) << job.message;
    // A successful registration hands the new token back in `response`; start copies it into later
    // jobs.
    token = job.response;
    a.dir = home.file("a");
    b.dir = home.file("b");
    std::filesystem::create_directories(a.dir);
    std::filesystem::create_directories(b.dir);
    service->clear_requests();
  }

  // What the window does before it starts a job.
  void start(AccountJob& job, AccountAction kind) {
    // Resets what an earlier run left behind, so one job object can be used again. The password is
    // not touched, so tests that sign in set it after this call.
    job.kind = kind;
    job.email = kEmail;
    job.base_url = base();
    job.token = token;
    job.ok = false;
    job.message.clear();
    job.response.clear();
    job.documents.clear();
  }

  void prepare_sync(AccountJob& job, const Device& d) {
    start(job, AccountAction::Sync);
    // Tests rely on this order: documents[0] is sessions, documents[1] snippets, and kFetchAll
    // lists the requests the same way.
    for (const char* kind : {"sessions", "snippets", "history"}) {
      SyncDocument doc;
      doc.kind = kind;
      doc.data_path = d.path(kind);
      doc.state_path = doc.data_path + ".sync-state.json";
      // A read failure leaves the job with fewer than three documents and the reason in `message`.
      // The worker must then refuse the job, which RefusalsSendNothing checks.
      if (!read_sync_file(doc.data_path, doc.local, job.message) ||
          !read_sync_file(doc.state_path, doc.state, job.message))
        return;
      job.documents.push_back(std::move(doc));
    }
  }

  // Runs the job to its end on a real thread. The join has to come before the job is reused, since
  // assigning to a std::thread that is still joinable terminates the program.
  static void run(AccountJob& job) {
    job.busy.exchange(true);
    job.thread = std::thread(account_sync_worker, std::ref(job));
    job.thread.join();
    // exchange both checks that the worker reported its end and clears the flag for the next run.
    EXPECT_TRUE(job.done.exchange(false));
    job.busy.exchange(false);
  }

  // What the window does after a successful sync.
  static void apply(const AccountJob& job) {
    for (const SyncDocument& doc : job.documents) {
      std::string error;
      // The local and state texts read by prepare_sync are passed along with the plan made from
      // them. A failed ASSERT leaves only this helper, not the calling test.
      ASSERT_TRUE(
          apply_sync_plan(doc.data_path, doc.state_path, doc.local, doc.state, doc.plan, error))
          << error;
    }
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : service->requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // Gives each kind one entry, so a first sync has something to store for all three.
  void fill(const Device& d) const {
    d.write("sessions", R"([{"id":"h1","host":"one.example.invalid","name":"One"}])");
    d.write("snippets", R"([{"id":"s1","command":"ls -la","name":"list"}])");
    d.write("history", R"([{"id":"c1","command":"pwd","executedAt":1700000000000}])");
  }

  std::string token;
  Device a, b;
};

// The worker fetches all three documents before it stores the first, so a problem found while
// fetching leaves the service unchanged.
const std::vector<std::string> kFetchAll = {
    "GET /api/user/sync/sessions", "GET /api/user/sync/snippets", "GET /api/user/sync/history"};

TEST_F(AccountWorker, AccountOperations) {
  AccountJob job;
  start(job, AccountAction::SignIn);
  job.password = "wrong";
  run(job);
  EXPECT_FALSE(job.ok);
  EXPECT_EQ(job.message, "wrong e-mail or password");

  start(job, AccountAction::SignIn);
  job.password = "pw";
  run(job);
  ASSERT_TRUE(job.ok) << job.message;
  const std::string second = job.response;
  // Each sign-in gives a token of its own, so signing out with `second` leaves the fixture's token
  // good for deleting the account.
  EXPECT_NE(second, token);

  start(job, AccountAction::SignOut);
  job.token = second;
  run(job);
  EXPECT_TRUE(job.ok) << job.message;
  // A token the service no longer knows (expired, or signed out on another
  // device) signs out too: the sheet must not stay signed in for good.
  start(job, AccountAction::SignOut);
  job.token = second;
  run(job);
  EXPECT_TRUE(job.ok) << job.message;

  start(job, AccountAction::DeleteAccount);
  run(job);
  EXPECT_TRUE(job.ok) << job.message;
  start(job, AccountAction::SignIn);
  job.password = "pw";
  run(job);
  EXPECT_FALSE(job.ok);

  // Opening a page is not work for this thread: the job fails and adds no request to the count
  // below.
  start(job, AccountAction::OpenPrivacyPage);
  run(job);
  EXPECT_FALSE(job.ok);
  const auto seen = service->requests();
  // Two sign-ins, two sign-outs, the deletion and the last sign-in make six. Index 2 is the first
  // sign-out.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer " + second);
  EXPECT_EQ(seen[2].body, "");
}

TEST_F(AccountWorker, FirstSyncThenASecondDeviceWithAConflict) {
  fill(a);
  AccountJob job;
  prepare_sync(job, a);
  run(job);
  ASSERT_TRUE(job.ok) << job.message;
  std::vector<std::string> want = kFetchAll;
  for (const char* kind : {"sessions", "snippets", "history"})
    want.push_back(std::string("PUT /api/user/sync/") + kind);
  EXPECT_EQ(calls(), want);
  for (const auto& r : service->requests()) {
    // "*" lets the store succeed only while no such document exists, so a copy another device
    // stored in the meantime is not overwritten.
    if (r.method == "PUT") { EXPECT_EQ(r.header("If-None-Match"), "*"); }
    EXPECT_FALSE(r.header("If-Match"));
  }
  for (const SyncDocument& doc : job.documents) {
    SCOPED_TRACE(doc.kind);
    // The tag is the one the fetch returned for a missing document; it is not updated after the
    // store.
    EXPECT_EQ(doc.etag, "*");
    EXPECT_FALSE(doc.remote.exists);
    EXPECT_TRUE(std::filesystem::is_directory(doc.backup_dir));
    // The worker writes no data or state file.
    EXPECT_FALSE(std::filesystem::exists(doc.state_path));
  }
  apply(job);

  // Device b changed the same member of the same host, and has a snippet of
  // its own.
  b.write("sessions", R"([{"id":"h1","host":"one.example.invalid","name":"Uno"}])");
  b.write("snippets", R"([{"id":"s2","command":"df -h"}])");
  service->clear_requests();
  AccountJob second;
  prepare_sync(second, b);
  run(second);
  ASSERT_TRUE(second.ok) << second.message;
  // A differing name on the same host is merged and counted as one conflict. A differing host
  // address stops for review instead, as ReviewStopsBeforeTheOtherDocuments shows.
  EXPECT_EQ(second.documents[0].plan.conflicts, 1u);
  EXPECT_EQ(second.documents[0].etag, "\"v1\"");
  EXPECT_TRUE(second.documents[0].remote.exists);
  EXPECT_GT(second.documents[0].remote.modified_at_ms, 0);
  const auto seen = service->requests();
  // Three fetches come first, so index 3 is the first store. Only a lower bound is checked, as the
  // test does not fix which other documents get stored.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[3].method + " " + seen[3].path, "PUT /api/user/sync/sessions");
  EXPECT_EQ(seen[3].header("If-Match"), "\"v1\"");
  for (const auto& r : seen) {
    if (r.path == "/api/user/sync/snippets" && r.method == "PUT") {
      // The stored text must hold the snippets of both devices; sending only s2 would drop what
      // device a saved.
      EXPECT_NE(r.body.find("s1"), std::string::npos);
      EXPECT_NE(r.body.find("s2"), std::string::npos);
    }
  }
}

// Each device saved its first snippet next to the built-in examples, so both
// hold the examples under ids of their own. The service keeps one id of each;
// the device whose ids it dropped must go on syncing, not stop for review.
TEST_F(AccountWorker, TheSameSnippetsSavedOnTwoDevicesKeepSyncing) {
  a.write("snippets", R"([{"id":"snip-100-0","command":"df -h","name":"disk"},
                          {"id":"snip-100-1","command":"ls","name":"a's own"}])");
  b.write("snippets", R"([{"id":"snip-200-0","command":"df -h","name":"disk"},
                          {"id":"snip-200-1","command":"pwd","name":"b's own"}])");
  // Two rounds are needed. In the first, device a syncs before b has stored anything; only in the
  // second does a meet a document in which its snip-100-0 has given way to snip-200-0.
  for (int round = 0; round < 2; ++round) {
    for (const Device* d : {&a, &b}) {
      SCOPED_TRACE(d->dir + " round " + std::to_string(round));
      AccountJob job;
      prepare_sync(job, *d);
      run(job);
      ASSERT_TRUE(job.ok) << job.message;
      apply(job);
    }
  }
  // A multiset ignores the order in the file but still shows a snippet that was kept twice.
  const auto snippets = [](const Device& d) {
    std::multiset<std::string> out;
    for (const auto& s : nlohmann::json::parse(qmtest::read_file(d.path("snippets"))))
      out.insert(s["id"].get<std::string>() + " " + s["command"].get<std::string>());
    return out;
  };
  const std::multiset<std::string> want = {"snip-100-1 ls", "snip-200-0 df -h", "snip-200-1 pwd"};
  EXPECT_EQ(snippets(a), want);
  EXPECT_EQ(snippets(b), want);
}

TEST_F(AccountWorker, ReviewStopsBeforeTheOtherDocuments) {
  fill(a);
  AccountJob job;
  prepare_sync(job, a);
  run(job);
  ASSERT_TRUE(job.ok) << job.message;

  // The same host id points elsewhere on device b, which has no baseline.
  fill(b);
  b.write("sessions", R"([{"id":"h1","host":"two.example.invalid","name":"One"}])");
  service->clear_requests();
  AccountJob second;
  prepare_sync(second, b);
  run(second);
  EXPECT_FALSE(second.ok);
  EXPECT_TRUE(second.documents[0].plan.requires_review);
  EXPECT_EQ(second.message, second.documents[0].plan.message);
  EXPECT_FALSE(second.message.empty());
  EXPECT_EQ(calls(), std::vector<std::string>{"GET /api/user/sync/sessions"});
  // The backup exists already when the review stops the job, while the next document was never
  // reached and has none.
  EXPECT_TRUE(std::filesystem::is_directory(second.documents[0].backup_dir));
  EXPECT_TRUE(second.documents[1].backup_dir.empty());
}

TEST_F(AccountWorker, LocalChangeDuringTheJobStopsThePush) {
  struct Case {
    const char* name;
    bool change_content;
  } cases[] = {{"content changed", true}, {"only touched", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill(a);
    // The service holds back its answer to the first fetch, which leaves time to change the file
    // while the job is under way.
    service->set_faults(R"([{"path":"/api/user/sync/sessions","method":"GET","hold":true}])");
    // Clears the mark of the previous round's release, so that the second round is held as well.
    std::filesystem::remove(service->dir + "/release");
    service->clear_requests();
    AccountJob job;
    prepare_sync(job, a);
    job.busy.exchange(true);
    // run() would join at once, so the thread is started here and joined only after the file has
    // changed and the answer is released.
    job.thread = std::thread(account_sync_worker, std::ref(job));
    EXPECT_TRUE(
        qmtest::wait_until([&] { return !service->requests().empty(); }, std::chrono::seconds(10)));
    const std::string sessions = a.path("sessions");
    const std::string old = qmtest::read_file(sessions);
    qmtest::write_file(sessions, c.change_content ? "[]" : old);
    // Sets the modification time to 1000 seconds after the epoch, so it differs from the earlier
    // one however coarse the file system's clock is. In the second case only this time changes,
    // not the content.
    struct timespec times[2] = {{0, UTIME_NOW}, {1000, 0}};
    ::utimensat(AT_FDCWD, sessions.c_str(), times, 0);
    service->release();
    job.thread.join();
    if (c.change_content) {
      EXPECT_FALSE(job.ok);
      EXPECT_EQ(job.message, kSyncLocalChangedMessage);
      // The change is noticed after the fetches and before the first store, so no PUT is sent.
      EXPECT_EQ(calls(), kFetchAll);
    } else {
      EXPECT_TRUE(job.ok) << job.message;
      // Three fetches and three stores: a new time on the same content must not stop the sync.
      EXPECT_EQ(calls().size(), 6u);
    }
    service->set_faults("[]");
  }
}

TEST_F(AccountWorker, StoreFailingAfterAnotherWasStored) {
  fill(a);
  service->set_faults(
      R"([{"path":"/api/user/sync/snippets","method":"PUT","status":500,"body":"disk full"}])");
  AccountJob job;
  prepare_sync(job, a);
  run(job);
  EXPECT_FALSE(job.ok);
  EXPECT_EQ(job.message, "disk full");
  std::vector<std::string> want = kFetchAll;
  want.push_back("PUT /api/user/sync/sessions");
  want.push_back("PUT /api/user/sync/snippets");
  // The history document is not tried after the failure, and the sessions stored before it are not
  // taken back.
  EXPECT_EQ(calls(), want);
  // "sessions" stays stored.
  std::string body, error, tag;
  std::int64_t at = 0;
  // Starts as true so that the false below has to come from the fetch.
  bool missing = true;
  ASSERT_TRUE(fetch_sync_document(base(), token, "sessions", body, at, missing, error, &tag));
  EXPECT_FALSE(missing);
}

TEST_F(AccountWorker, ServiceWithoutTagsGetsNothing) {
  fill(a);
  AccountJob job;
  prepare_sync(job, a);
  run(job);
  ASSERT_TRUE(job.ok) << job.message;
  service->clear_requests();
  service->set_faults(R"([{"path":"/api/user/sync/snippets","method":"GET","no_etag":true}])");
  // Gives the sync a local change to push, yet nothing may be stored once a tag is missing.
  a.write("history", "[]");
  prepare_sync(job, a);
  run(job);
  EXPECT_FALSE(job.ok);
  EXPECT_EQ(job.message, kSyncNeedsTagMessage);
  // The job ends at the untagged snippets, so history is not even fetched.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/user/sync/sessions",
                                               "GET /api/user/sync/snippets"}));
  EXPECT_TRUE(std::filesystem::is_directory(job.documents[0].backup_dir));
}

TEST_F(AccountWorker, RefusalsSendNothing) {
  fill(a);
  struct Case {
    const char* name;
    std::function<void(AccountJob&)> change;
    std::string message;
  } cases[] = {
      {"preparation failed",
       [](AccountJob& j) {
         // Imitates a failed read in prepare_sync: a document short, with the reason already set.
         // The worker must keep that message; in the next case, where none was set, it stays
         // empty.
         j.documents.pop_back();
         j.message = "同步数据文件不可访问或不是普通文件";
       },
       "同步数据文件不可访问或不是普通文件"},
      {"fewer documents", [](AccountJob& j) { j.documents.pop_back(); }, ""},
      {"no service", [](AccountJob& j) { j.base_url.clear(); }, kNoServiceMessage},
      {"token with a line break", [](AccountJob& j) { j.token = "t\r\nX: y"; },
       "refused request: the account token is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountJob job;
    prepare_sync(job, a);
    c.change(job);
    run(job);
    EXPECT_FALSE(job.ok);
    EXPECT_EQ(job.message, c.message);
    // The record is not cleared between the cases, so it must stay empty from SetUp to the end of
    // the test.
    EXPECT_TRUE(service->requests().empty());
  }
  AccountJob job;
  start(job, AccountAction::SignIn);
  // Account operations need the same check as a sync, so an empty base is tried with a sign-in
  // too.
  job.base_url.clear();
  run(job);
  EXPECT_EQ(job.message, kNoServiceMessage);
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
