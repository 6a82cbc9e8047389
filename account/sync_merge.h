#pragma once
// The three-way merge of one sync document: the local file, the service's copy
// and the baseline (the merged document of the last successful sync, kept in the
// sync-state file beside the data file). It never writes a file: the result is
// a SyncPlan that the backup, the upload, the password clean-up and the local
// apply then follow. Deletions travel through the state file's "deletedIds".
//
// Threads: the account and sync thread; no shared state.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/sync_data.h"

namespace korvel::account {

struct SyncPlan {
  std::string proposed;  // merged array, indent 2, final LF
  std::string state_text;  // the new sync-state file
  bool write_local = false;
  bool upload = false;
  bool requires_review = false;
  std::string message;  // shown when requires_review
  std::vector<std::int32_t> host_index_map;  // sessions: each local record -> position or -1
  std::uint64_t merged_count = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t ambiguous_remote_deletions = 0;
  std::vector<std::string> rebind_ids;  // hosts whose endpoint the service changed
};

inline constexpr std::uint64_t kDefaultHistoryLimit = 10000;

// False with the message when a side or the state file breaks a rule; any
// exception (bad JSON, wrong types) becomes "同步数据损坏或字段超出有效范围，原数据已保留".
bool merge_sync_document(const std::string& kind, const std::string& scope,
                         const SyncSnapshot& local, const SyncSnapshot& remote,
                         const SyncSnapshot& state, SyncPlan& plan, std::string& error,
                         std::uint64_t history_limit = kDefaultHistoryLimit);

// The line the window shows after a sync applied: the merged host count, then
// the duplicate hosts folded when any, then the conflicts note when any, in both
// languages alike.
std::string format_sync_summary(std::uint64_t hosts, std::uint64_t duplicates,
                                std::uint64_t conflicts, bool chinese);

// --- Record merges --------------------------------------------------------------

// Three-way merge of the members of one record (baseline may be null); a member
// both sides changed differently is a conflict decided by `prefer_remote`.
nlohmann::json merge_record_fields(const nlohmann::json& local, const nlohmann::json& remote,
                                   const nlohmann::json* baseline, bool prefer_remote,
                                   bool& conflict);

// Folds hosts merged into one another, or identical in configuration, into one
// record per group (smallest id) on all three sides; deleted ids move to their
// group. False with the message when one side holds two different records of
// one group.
bool fold_merged_sessions(SyncSide& local, SyncSide& remote, SyncSide& baseline,
                          std::set<std::string>& deleted, std::uint64_t& duplicates,
                          std::string& error);

// Snippets and history: duplicates combined; history newest first, cut to the
// limit (0 counts as 1). Sessions unchanged.
nlohmann::json merge_command_records(const std::string& kind, nlohmann::json records,
                                     std::uint64_t history_limit, std::uint64_t& duplicates);

nlohmann::json make_session_endpoint_tuple(const nlohmann::json& record);
nlohmann::json make_history_entry_tuple(const nlohmann::json& record);
std::string strip_session_record(nlohmann::json record);
std::string strip_command_record(const std::string& kind, const nlohmann::json& record);
std::string describe_endpoint_mismatch(const nlohmann::json& local, const nlohmann::json& remote);

}  // namespace korvel::account
