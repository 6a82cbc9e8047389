/*
 * Puts the outcome of a merge on disk. write_sync_backup keeps the inputs and the proposed result
 * in a new folder, and apply_sync_plan takes the job's snapshots, reads both files again and
 * compares them with those snapshots before it replaces anything. File contents in both paths go
 * through write_file_atomically, whose temporary names come from make_unique_suffix. The counter
 * in that suffix lets several writes within the same millisecond use different names.
 */
#include "account/sync_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/fs.h"

namespace korvel::account {

namespace {

using json = nlohmann::json;

std::atomic<std::uint32_t> suffix_counter{0};

bool fail(std::string& error, const char* message) {
  error = message;
  return false;
}

}  // namespace

std::string make_unique_suffix() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::to_string(ms) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(suffix_counter.fetch_add(1));
}

bool write_file_atomically(const std::string& target, const std::string& bytes,
                           std::string& error) {
  // The temporary file sits beside the target because rename only replaces atomically within one
  // file system.
  const std::string temp = target + ".sync-tmp-" + make_unique_suffix();
  platform::UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(error, "无法创建同步临时文件，原文件未变更");
  // The bytes must reach the disk before the rename; otherwise a crash could leave the target name
  // on an empty or partial file.
  bool ok = platform::write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  // A close can still report a write error, so its result counts before the old file is given up.
  if (fd.close() != 0) ok = false;
  if (ok && ::rename(temp.c_str(), target.c_str()) == 0) {
    // Flushes the directory entry, so the rename itself outlasts a power loss. Its outcome does
    // not change the result, as the target is already replaced.
    platform::sync_dir(platform::parent_dir(target));
    return true;
  }
  ::unlink(temp.c_str());
  return fail(error, "同步文件写入或替换失败，原文件未被截断");
}

bool write_sync_backup(const std::string& data_path, const SyncSnapshot& local,
                       const SyncSnapshot& remote, const SyncSnapshot& state, const SyncPlan& plan,
                       std::string& backup_dir, std::string& error) {
  backup_dir.clear();
  error.clear();
  // All sources are parsed and checked before mkdir, so refused content leaves no folder behind.
  // The state file is included, since its baseline holds full records too.
  try {
    json doc;
    for (const SyncSnapshot* s : {&local, &remote, &state}) {
      if (!s->exists) continue;
      if (!parse_sync_json(s->data, doc, error)) return false;
      if (contains_credential_content(doc))
        return fail(error, "数据包含凭据内容或未知凭据引用，未创建同步备份");
    }
    if (!parse_sync_json(plan.proposed, doc, error)) return false;
    if (contains_credential_content(doc))
      return fail(error, "合并计划包含凭据内容，未创建同步备份");
  } catch (const std::exception&) { return fail(error, "备份来源格式不正确，未创建同步备份"); }
  const std::string folder = data_path + ".sync-backup-" + make_unique_suffix();
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(error, "无法创建同步备份目录，已停止同步");
  // The umask can take bits away from the mkdir mode, so the mode is set again explicitly.
  if (::chmod(folder.c_str(), 0700) != 0)
    return fail(error, "无法限制同步备份目录权限，已停止同步");
  json manifest = json::object();
  manifest["ambiguousRemoteDeletions"] = plan.ambiguous_remote_deletions;
  manifest["conflicts"] = plan.conflicts;
  manifest["localExists"] = local.exists;
  manifest["localModifiedAtMs"] = local.modified_at_ms;
  manifest["remoteExists"] = remote.exists;
  manifest["remoteModifiedAtMs"] = remote.modified_at_ms;
  manifest["requiresReview"] = plan.requires_review;
  manifest["stateExists"] = state.exists;
  manifest["version"] = 1;
  auto put = [&](const char* name, const std::string& bytes) {
    return write_file_atomically(folder + "/" + name, bytes, error);
  };
  if (local.exists && !put("local.json", local.data)) return false;
  if (remote.exists && !put("remote.json", remote.data)) return false;
  if (state.exists && !put("state.json", state.data)) return false;
  if (!put("proposed.json", plan.proposed)) return false;
  if (!put("manifest.json", manifest.dump(2) + "\n")) return false;
  // Set only once every file is written; after a failure the caller gets an empty path, even
  // though a partly filled folder may remain.
  backup_dir = folder;
  return true;
}

bool apply_sync_plan(const std::string& data_path, const std::string& state_path,
                     const SyncSnapshot& local, const SyncSnapshot& state, const SyncPlan& plan,
                     std::string& error) {
  error.clear();
  if (plan.requires_review) {
    error = plan.message.empty() ? "同步存在删除或 ID 冲突，已保留两边数据，请检查同步备份"
                                 : plan.message;
    return false;
  }
  if (data_path == state_path || plan.proposed.empty() || plan.state_text.empty())
    return fail(error, "同步写入计划无效，原文件未变更");
  // A file that is still missing reads as exists false with empty data, so "absent then and now"
  // passes the comparison below. Content is compared, not the time: a rewrite with the same bytes
  // does not stop the apply.
  SyncSnapshot data_now, state_now;
  if (!read_sync_file(data_path, data_now, error)) return false;
  if (!read_sync_file(state_path, state_now, error)) return false;
  if (data_now.exists != local.exists || data_now.data != local.data ||
      state_now.exists != state.exists || state_now.data != state.data)
    return fail(error, "同步期间本地数据已修改，已保留修改，请重新同步");
  // Data goes before state. In the other order, a failed data write would leave a baseline listing
  // records that the local file lacks, and the next merge would take those records for local
  // deletions.
  if (plan.write_local && !write_file_atomically(data_path, plan.proposed, error)) return false;
  if (state_now.data != plan.state_text &&
      !write_file_atomically(state_path, plan.state_text, error)) {
    // The general write message says the original file is intact, which no longer holds once the
    // data file has been replaced.
    if (plan.write_local)
      error = "合并数据已保存，但同步状态写入失败；旧状态和同步备份仍可用于恢复，请重试";
    return false;
  }
  return true;
}

}  // namespace korvel::account
