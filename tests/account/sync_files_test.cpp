// Atomic writes, backups and the apply of a plan, with failures forced as root
// can still meet them; and the clean-up of rebound passwords.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "account/credential_cleanup.h"
#include "account/sync_files.h"
#include "tests/support/temp_home.h"

namespace {

using namespace korvel::account;
using nlohmann::json;
namespace fs = std::filesystem;

bool any_temp_left(const std::string& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().filename().string().find(".sync-tmp-") != std::string::npos) return true;
  return false;
}

TEST(AtomicWrite, ReplacesOrLeavesTheOldFile) {
  qmtest::TempHome home;
  const std::string target = home.file("data.json");
  qmtest::write_file(target, "old");
  std::string error;
  ASSERT_TRUE(write_file_atomically(target, "new", error)) << error;
  EXPECT_EQ(qmtest::read_file(target), "new");
  EXPECT_EQ(qmtest::file_mode(target), 0600);

  // A non-empty folder at the target: the rename fails, nothing is left behind.
  qmtest::write_file(home.file("busy/inside"), "x");
  EXPECT_FALSE(write_file_atomically(home.file("busy"), "new", error));
  EXPECT_EQ(error, "同步文件写入或替换失败，原文件未被截断");
  // A file where the folder should be: the temporary file cannot be made.
  qmtest::write_file(home.file("plain"), "x");
  EXPECT_FALSE(write_file_atomically(home.file("plain/data.json"), "new", error));
  EXPECT_EQ(error, "无法创建同步临时文件，原文件未变更");
  EXPECT_FALSE(any_temp_left(home.path()));

  // A write cut short by the file size limit (root ignores permissions, not this).
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string e;
    const bool ok = write_file_atomically(target, "much longer than four bytes", e);
    ::_exit(!ok && e == "同步文件写入或替换失败，原文件未被截断" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(qmtest::read_file(target), "new");
  EXPECT_FALSE(any_temp_left(home.path()));
  EXPECT_NE(make_unique_suffix(), make_unique_suffix());
}

SyncPlan plan_for(const std::string& local_text) {
  SyncPlan plan;
  std::string error;
  EXPECT_TRUE(merge_sync_document("snippets", "scope", {true, local_text, 1}, {}, {}, plan, error))
      << error;
  return plan;
}

TEST(SyncBackup, HoldsTheInputsAndTheManifest) {
  qmtest::TempHome home;
  const std::string data = home.file("snippets.json");
  const std::string text = R"([{"id":"a","command":"ls"}])";
  const SyncPlan plan = plan_for(text);
  std::string folder, error;
  ASSERT_TRUE(write_sync_backup(data, {true, text, 7}, {}, {}, plan, folder, error)) << error;
  EXPECT_EQ(folder.rfind(data + ".sync-backup-", 0), 0u);
  EXPECT_EQ(qmtest::file_mode(folder), 0700);
  EXPECT_EQ(qmtest::read_file(folder + "/local.json"), text);
  EXPECT_FALSE(fs::exists(folder + "/remote.json"));
  EXPECT_FALSE(fs::exists(folder + "/state.json"));
  EXPECT_EQ(qmtest::read_file(folder + "/proposed.json"), plan.proposed);
  const json manifest = json::parse(qmtest::read_file(folder + "/manifest.json"));
  EXPECT_EQ(manifest["localModifiedAtMs"], 7);
  EXPECT_EQ(manifest["remoteExists"], false);
  EXPECT_EQ(manifest["stateExists"], false);
  EXPECT_EQ(manifest["requiresReview"], false);
  std::string second;
  ASSERT_TRUE(write_sync_backup(data, {true, text, 7}, {}, {}, plan, second, error));
  EXPECT_NE(second, folder);

  EXPECT_FALSE(write_sync_backup(data, {true, R"([{"id":"a","command":"ls","secret":"x"}])", 1}, {},
                                 {}, plan, folder, error));
  EXPECT_EQ(error, "数据包含凭据内容或未知凭据引用，未创建同步备份");
  EXPECT_FALSE(write_sync_backup(data, {true, "[", 1}, {}, {}, plan, folder, error));
  EXPECT_EQ(error, "备份来源格式不正确，未创建同步备份");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(write_sync_backup(data, {true, text, 1}, {true, deep, 1}, {}, plan, folder, error));
  EXPECT_EQ(error, kSyncTooDeepMessage);
}

TEST(ApplyPlan, WritesDataThenStateOnlyWhenNothingChanged) {
  qmtest::TempHome home;
  const std::string data = home.file("snippets.json"), state = data + ".sync-state.json";
  // Two copies of one snippet: the merge writes one back.
  const std::string text = R"([{"id":"a","command":"ls"},{"id":"b","command":"ls"}])";
  qmtest::write_file(data, text);
  SyncSnapshot local, state_snap;
  std::string error;
  ASSERT_TRUE(read_sync_file(data, local, error));
  ASSERT_TRUE(read_sync_file(state, state_snap, error));
  SyncPlan plan;
  ASSERT_TRUE(merge_sync_document("snippets", "scope", local, {}, state_snap, plan, error));
  ASSERT_TRUE(plan.write_local);

  // Edited meanwhile: refused, the user's edit stays.
  qmtest::write_file(data, text + " ");
  EXPECT_FALSE(apply_sync_plan(data, state, local, state_snap, plan, error));
  EXPECT_EQ(error, "同步期间本地数据已修改，已保留修改，请重新同步");
  EXPECT_EQ(qmtest::read_file(data), text + " ");
  qmtest::write_file(data, text);

  ASSERT_TRUE(apply_sync_plan(data, state, local, state_snap, plan, error)) << error;
  EXPECT_EQ(qmtest::read_file(data), plan.proposed);
  EXPECT_EQ(qmtest::read_file(state), plan.state_text);

  SyncPlan review = plan;
  review.requires_review = true;
  review.message.clear();
  EXPECT_FALSE(apply_sync_plan(data, state, local, state_snap, review, error));
  EXPECT_EQ(error, "同步存在删除或 ID 冲突，已保留两边数据，请检查同步备份");
  EXPECT_FALSE(apply_sync_plan(data, data, local, state_snap, plan, error));
  EXPECT_EQ(error, "同步写入计划无效，原文件未变更");

  // The state write fails (file size limit) after the data file was replaced.
  const std::string data2 = home.file("history.json"), state2 = data2 + ".sync-state.json";
  qmtest::write_file(data2, text);
  SyncSnapshot local2, none;
  ASSERT_TRUE(read_sync_file(data2, local2, error));
  ASSERT_LT(plan.proposed.size(), 120u);
  ASSERT_GT(plan.state_text.size(), 120u);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{120, 120};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string e;
    const bool ok = apply_sync_plan(data2, state2, local2, none, plan, e);
    ::_exit(!ok && e == "合并数据已保存，但同步状态写入失败；旧状态和同步备份仍可用于恢复，请重试"
                ? 0
                : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(qmtest::read_file(data2), plan.proposed);
  EXPECT_FALSE(fs::exists(state2));
  EXPECT_FALSE(any_temp_left(home.path()));
}

TEST(ReboundPasswords, DeletesIdPasswordsOfReboundHostsOnly) {
  std::vector<std::string> deleted;
  auto remove = [&](const std::string& key) {
    deleted.push_back(key);
    return true;
  };
  std::string error;
  EXPECT_TRUE(clear_rebound_passwords("not json", {}, remove, error));
  EXPECT_TRUE(deleted.empty());
  const std::string merged = R"([{"id":"z"},{"id":"a","mergedSessionIds":["c","b",""]}])";
  ASSERT_TRUE(clear_rebound_passwords(merged, {"a"}, remove, error)) << error;
  EXPECT_EQ(deleted, (std::vector<std::string>{"a:password", "b:password", "c:password"}));
  deleted.clear();
  EXPECT_FALSE(clear_rebound_passwords(merged, {"q"}, remove, error));
  EXPECT_EQ(error, "同步计划无法读取待清理主机，主机地址未修改");
  EXPECT_TRUE(deleted.empty());
  EXPECT_FALSE(clear_rebound_passwords(
      merged, {"a"}, [](const std::string&) { return false; }, error));
  EXPECT_EQ(error, "无法清除旧密码，主机地址未修改；请检查本机凭据存储后重新同步");
}

}  // namespace
