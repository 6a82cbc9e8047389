/*
 * Removes stored passwords for hosts that a merge bound to a new endpoint. All keys are collected
 * first, so unreadable JSON or a rebind id without a record fails before anything is deleted.
 * Removal then stops at the first key that cannot be removed; keys removed before it stay removed.
 */
#include "account/credential_cleanup.h"

#include <set>

#include <nlohmann/json.hpp>

#include "account/sync_data.h"

namespace korvel::account {

bool clear_rebound_passwords(const std::string& merged_sessions,
                             const std::vector<std::string>& rebind_ids,
                             const std::function<bool(const std::string& key)>& remove,
                             std::string& error) {
  error.clear();
  if (rebind_ids.empty()) return true;
  std::set<std::string> keys;
  try {
    nlohmann::json doc;
    std::string depth_error;
    if (!parse_sync_json(merged_sessions, doc, depth_error))
      throw std::runtime_error("invalid sessions");
    if (!doc.is_array()) throw std::runtime_error("invalid sessions");
    std::set<std::string> pending(rebind_ids.begin(), rebind_ids.end());
    for (const nlohmann::json& record : doc) {
      const std::string id = record.at("id").get<std::string>();
      // Skips hosts that were not rebound, and a second record with an id already handled.
      if (!pending.erase(id)) continue;
      keys.insert(id + ":password");
      const auto merged = record.find("mergedSessionIds");
      if (merged != record.end())
        for (const nlohmann::json& other : *merged) {
          const std::string o = other.get<std::string>();
          if (!o.empty()) keys.insert(o + ":password");
        }
    }
    // An id still pending has no record in the merged sessions, so its absorbed ids cannot be
    // known.
    if (!pending.empty()) throw std::runtime_error("missing endpoint rebind");
  } catch (const std::exception&) {
    error = "同步计划无法读取待清理主机，主机地址未修改";
    return false;
  }
  for (const std::string& key : keys) {
    if (!remove(key)) {
      error = "无法清除旧密码，主机地址未修改；请检查本机凭据存储后重新同步";
      return false;
    }
  }
  return true;
}

}  // namespace korvel::account
