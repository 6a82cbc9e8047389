/*
 * Merges the local and the service's copy of one document, using the state saved by the last sync
 * as their common past. merge_sync_document parses all sides, folds merged hosts, derives local
 * deletions from the baseline, decides each id through merge_sync_record and then folds records of
 * equal content. The shared MergeContext carries the sides, the deletions, the decided ids and the
 * growing result through these decisions. The outcome is a SyncPlan holding the proposed text and
 * the next state; nothing is written here. Cases that the rules cannot settle set requires_review,
 * while invalid input returns false with a message.
 */
#include "account/sync_merge.h"

#include <algorithm>
#include <map>

namespace korvel::account {

namespace {

using json = nlohmann::json;

// Object members are kept sorted by name, so equal records give equal text whatever order they
// were read in. That makes this text usable as a map key for content.
std::string compact(const json& value) { return value.dump(); }

std::string pretty(const json& value) { return value.dump(2) + "\n"; }

std::int64_t int_or_zero(const json& record, const char* name) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_number()) return 0;
  return it->get<std::int64_t>();
}

std::string string_or(const json& record, const char* name, const char* fallback) {
  const auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Union-find over ids; a group's representative is its smallest id.
class MergeGroups {
 public:
  // emplace leaves a known id alone, so adding it again does not pull it out of the group it has
  // already joined.
  void add(const std::string& id) { parent_.emplace(id, id); }
  bool known(const std::string& id) const { return parent_.count(id) > 0; }
  // The id must have been added, as at() throws for an unknown one.
  std::string find(const std::string& id) {
    std::string root = id;
    while (parent_.at(root) != root) root = parent_.at(root);
    // The second walk points each id on the path straight at the root. With c->b->a, find("c")
    // sets c->a and stops at b, which already points to a.
    std::string at = id;
    while (parent_.at(at) != root) {
      std::string next = parent_.at(at);
      parent_[at] = root;
      at = next;
    }
    return root;
  }
  void join(const std::string& a, const std::string& b) {
    const std::string ra = find(a), rb = find(b);
    if (ra == rb) return;
    // The smaller root wins, so the representative does not depend on the order of the joins, and
    // devices that see the same ids pick the same one.
    if (ra < rb) parent_[rb] = ra;
    else parent_[ra] = rb;
  }
  std::map<std::string, std::set<std::string>> members() {
    std::map<std::string, std::set<std::string>> out;
    // find may shorten paths while this loop runs. That is allowed because it only assigns to
    // existing keys and never inserts.
    for (const auto& [id, p] : parent_) out[find(id)].insert(id);
    return out;
  }

 private:
  std::map<std::string, std::string> parent_;
};

// Replaces list and index together, since lookups go through by_id and the merge loops through
// records. The ids passed in must be unique, or the index would keep only the first.
void rebuild_index(SyncSide& side, json records) {
  side.records = std::move(records);
  side.by_id.clear();
  for (const json& r : side.records) side.by_id.emplace(r["id"].get<std::string>(), r);
}

// Initialised by position in merge_sync_document, so a new or moved member must be matched there.
// The references must outlive the context.
struct MergeContext {
  // Ids already dealt with, including spare ids handed out, so the remote pass skips whatever the
  // local pass has settled.
  std::set<std::string> decided;
  const SyncSide& local;
  const SyncSide& remote;
  const SyncSide& baseline;
  const std::set<std::string>& deleted;
  SyncPlan& plan;
  const std::string& kind;
  json& result;
  bool remote_newer;
  // False on a first sync or when the state belongs to another scope or kind; then a one-sided
  // record is an addition and not a possible deletion.
  bool has_baseline;
  bool remote_exists;
  // Snippets the service holds under ids this device lacks, by content; built
  // on first use. An id leaves it once a local snippet has taken it over.
  std::multimap<std::string, std::string> remote_twins = {};
  bool twins_indexed = false;
};

const json* lookup(const SyncSide& side, const std::string& id) {
  const auto it = side.by_id.find(id);
  return it == side.by_id.end() ? nullptr : &it->second;
}

// For sessions this leaves out the connection time, so a host that was merely used on another
// device still counts as unchanged when its deletion is weighed.
std::string content_of(const std::string& kind, const json& record) {
  return kind == "sessions" ? strip_session_record(record) : compact(record);
}

// Snippets only: the id under which the service holds the same snippet as
// `local`, when this device neither holds nor deleted that id and no other
// local snippet has taken it over yet; empty otherwise. Two devices that saved
// the same snippet (the built-in examples, say) give it different ids, and the
// merge keeps one of them.
std::string take_remote_twin(MergeContext& c, const json& local) {
  if (c.kind != "snippets") return {};
  if (!c.twins_indexed) {
    c.twins_indexed = true;
    // A multimap entry is made for each remote id, so two remote snippets of equal content can
    // pair with two local ones.
    for (const json& record : c.remote.records) {
      const std::string& id = record["id"].get_ref<const std::string&>();
      if (!c.local.by_id.count(id) && !c.deleted.count(id))
        c.remote_twins.emplace(strip_command_record(c.kind, record), id);
    }
  }
  const auto it = c.remote_twins.find(strip_command_record(c.kind, local));
  if (it == c.remote_twins.end()) return {};
  // The id is taken out before the erase, which destroys the entry that `it` points to.
  std::string id = std::move(it->second);
  c.remote_twins.erase(it);
  return id;
}

// `id` followed by "-2", "-3", ...: the first that no side, no deletion and no
// record of this merge uses yet; taken at once.
std::string spare_id(MergeContext& c, const std::string& id) {
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = id + "-" + std::to_string(n);
    if (c.local.by_id.count(candidate) || c.remote.by_id.count(candidate) ||
        c.baseline.by_id.count(candidate) || c.deleted.count(candidate))
      continue;
    // Entering the candidate in `decided` reserves it. For "100" with "100-2" already in use, the
    // result is "100-3".
    if (c.decided.insert(candidate).second) return candidate;
  }
}

// Settles one id and adds at most one record, or two when both devices made different snippets
// under that id. The order of the cases matters: deletions first, then ids present on one side,
// then new snippets sharing an id, and last the merge of two copies.
void merge_sync_record(MergeContext& c, const json& record) {
  const std::string id = record["id"].get<std::string>();
  if (!c.decided.insert(id).second) return;
  const json* l = lookup(c.local, id);
  const json* r = lookup(c.remote, id);
  const json* b = lookup(c.baseline, id);
  auto review = [&] {
    c.plan.requires_review = true;
    ++c.plan.conflicts;
  };
  // A deleted record is never added to the result. Review is asked for when the local side still
  // holds it, or when the service's copy has changed since the baseline, because dropping it would
  // then lose an edit. After a sync has recorded the deletion, the new baseline lacks the id, so a
  // leftover remote copy is dropped without review.
  if (c.deleted.count(id)) {
    if (l) {
      review();
    } else if (r && b && content_of(c.kind, *r) != content_of(c.kind, *b)) {
      review();
    }
    return;
  }
  if (!l || !r) {
    // The record was synced before and is now gone from the service, which may mean another device
    // deleted it. History is left out because its length limit also drops entries, and a missing
    // remote document says nothing about single records.
    if (c.has_baseline && c.remote_exists && c.kind != "history" && b && l && !r) {
      if (std::string twin = take_remote_twin(c, *l); !twin.empty()) {
        // Not lost: the service keeps this snippet under the id another device
        // gave the same snippet. Taking that id over lets both devices agree;
        // the duplicate fold below combines the two records' counters.
        json renamed = *l;
        renamed["id"] = std::move(twin);
        c.result.push_back(std::move(renamed));
        return;
      }
      ++c.plan.ambiguous_remote_deletions;
      c.plan.requires_review = true;
    }
    // Even in the ambiguous case the local record stays in the result, so the proposal loses
    // nothing while it awaits review.
    c.result.push_back(l ? *l : *r);
    return;
  }
  if (c.kind == "snippets" && !b &&
      strip_command_record(c.kind, *l) != strip_command_record(c.kind, *r)) {
    // A snippet id is the save second and the row, so two devices that each
    // saved a new snippet in the same second can give two different snippets
    // one id. With no common past there is nothing to merge field by field:
    // both stay, the service's under its id and this device's under a new one.
    c.result.push_back(*r);
    json renamed = *l;
    // The remote pass skips this id, since it is in `decided` already.
    renamed["id"] = spare_id(c, id);
    c.result.push_back(std::move(renamed));
    return;
  }
  bool conflict = false;
  if (c.kind == "sessions" && b) {
    const json le = make_session_endpoint_tuple(*l), re = make_session_endpoint_tuple(*r),
               be = make_session_endpoint_tuple(*b);
    // Only one device moved the host, so its endpoint is adopted. With port 22 in the baseline and
    // here but 2222 on the service, le == be, the field merge picks 2222, and the id goes into
    // rebind_ids because this device's endpoint changes.
    if (le != re && (le == be || re == be)) {
      c.result.push_back(merge_record_fields(*l, *r, b, c.remote_newer, conflict));
      if (conflict) ++c.plan.conflicts;
      if (le == be) c.plan.rebind_ids.push_back(id);
      return;
    }
  }
  bool identity_differs = false;
  if (c.kind == "sessions")
    identity_differs = make_session_endpoint_tuple(*l) != make_session_endpoint_tuple(*r);
  else if (c.kind == "history")
    identity_differs = make_history_entry_tuple(*l) != make_history_entry_tuple(*r);
  // Same identity, or a snippet, which has no identity test: differing fields can be merged one by
  // one.
  if (!identity_differs) {
    c.result.push_back(merge_record_fields(*l, *r, b, c.remote_newer, conflict));
    if (conflict) ++c.plan.conflicts;
    return;
  }
  // Both devices changed the endpoint differently, there is no baseline to judge by, or one
  // history id names two runs. Mixing fields could produce a host that neither device had, so the
  // local record stands in until review.
  c.plan.requires_review = true;
  // Only the first mismatch is described; later ones just add to the conflict count.
  if (c.kind == "sessions" && c.plan.message.empty())
    c.plan.message = describe_endpoint_mismatch(*l, *r);
  ++c.plan.conflicts;
  c.result.push_back(*l);
}

bool fail(std::string& error, const char* message) {
  error = message;
  return false;
}

}  // namespace

// Zero counts are left out, and conflicts are mentioned without their number.
std::string format_sync_summary(std::uint64_t hosts, std::uint64_t duplicates,
                                std::uint64_t conflicts, bool chinese) {
  std::string text;
  if (chinese) {
    text = "同步完成 · " + std::to_string(hosts) + " 台主机 · 已备份";
    if (duplicates != 0) text += " · 合并 " + std::to_string(duplicates) + " 条重复主机";
    if (conflicts != 0) text += " · 已合并冲突";
  } else {
    text = "Synced · " + std::to_string(hosts) + " hosts · backed up";
    if (duplicates != 0) text += " · " + std::to_string(duplicates) + " duplicate hosts merged";
    if (conflicts != 0) text += " · conflicts merged";
  }
  return text;
}

// Three-way merge over the union of member names, starting from the local record. When only one
// side changed a member since the baseline, that side wins. When both changed it, or no baseline
// value exists, `conflict` is set and prefer_remote decides. `conflict` is never cleared here, so
// the caller starts it as false.
json merge_record_fields(const json& local, const json& remote, const json* baseline,
                         bool prefer_remote, bool& conflict) {
  json result = local;
  std::set<std::string> names;
  for (const auto& [name, v] : local.items()) names.insert(name);
  for (const auto& [name, v] : remote.items()) names.insert(name);
  for (const std::string& name : names) {
    const bool in_l = local.contains(name), in_r = remote.contains(name);
    // A member held by one side only is kept, even if the baseline had it, so removing a member on
    // one device does not carry over.
    if (!in_l) {
      result[name] = remote[name];
      continue;
    }
    if (!in_r) continue;
    const json& lv = local[name];
    const json& rv = remote[name];
    if (lv == rv) continue;
    // A connection time is no edit: the greater value wins without a conflict, and null loses to a
    // value. Strings compare as text.
    if (name == "lastConnectedAt") {
      if (!rv.is_null() && (lv.is_null() || rv > lv)) result[name] = rv;
      continue;
    }
    if (baseline && baseline->contains(name)) {
      const json& bv = (*baseline)[name];
      // With baseline "web", local "web" and remote "db", the remote edit is taken; in the reverse
      // case the local value simply stays.
      if (lv == bv) {
        result[name] = rv;
        continue;
      }
      if (rv == bv) continue;
    }
    conflict = true;
    if (prefer_remote) result[name] = rv;
  }
  return result;
}

// Missing members get defaults, so a record without a port or protocol equals one that says 22 and
// "ssh" and is not taken for a moved host.
json make_session_endpoint_tuple(const json& record) {
  const auto port = record.find("port");
  const json port_value = port != record.end() && port->is_number_integer() ? *port : json(22);
  return json::array({string_or(record, "connectionProtocol", "ssh"), string_or(record, "host", ""),
                      port_value, string_or(record, "username", "")});
}

json make_history_entry_tuple(const json& record) {
  return json::array({string_or(record, "command", ""), string_or(record, "sessionId", ""),
                      int_or_zero(record, "executedAt"),
                      string_or(record, "workingDirectory", "")});
}

// Taken by value, so the erasing touches only a copy. Two hosts that agree on everything except
// the id, the connection time and the merged list give the same text and are folded together.
std::string strip_session_record(json record) {
  record.erase("id");
  record.erase("lastConnectedAt");
  record.erase("mergedSessionIds");
  return compact(record);
}

std::string strip_command_record(const std::string& kind, const json& record) {
  json copy = record;
  if (kind == "snippets") {
    for (const char* name : {"id", "createdAt", "lastUsedAt", "useCount"}) copy.erase(name);
  } else if (kind == "history") {
    // With a run time, the remaining members identify an entry, so its id may differ. Without one,
    // the id stays in the text, and repeated runs of the same command are not collapsed.
    if (int_or_zero(record, "executedAt") > 0) copy.erase("id");
  }
  return compact(copy);
}

// Both records must hold all four members, as at() throws otherwise. A changed host and port
// produce the label part "地址、端口"; the address shown is the local one.
std::string describe_endpoint_mismatch(const json& local, const json& remote) {
  static const std::pair<const char*, const char*> kMembers[] = {
      {"connectionProtocol", "协议"}, {"host", "地址"}, {"port", "端口"}, {"username", "用户名"}};
  std::string labels;
  for (const auto& [name, label] : kMembers) {
    if (local.at(name) != remote.at(name)) {
      if (!labels.empty()) labels += "、";
      labels += label;
    }
  }
  return "主机 " + local.at("host").get<std::string>() + " 的" + labels +
         "在本机与云端不同，请核对后重试";
}

// Maps each host to the smallest id of its group on all three sides, so that the merge afterwards
// can compare by plain id. Ids belong together when a mergedSessionIds list links them or when
// their stripped content is equal on whichever side. If the local side has "a" and the service "b"
// with the same content, both become "a".
bool fold_merged_sessions(SyncSide& local, SyncSide& remote, SyncSide& baseline,
                          std::set<std::string>& deleted, std::uint64_t& duplicates,
                          std::string& error) {
  MergeGroups groups;
  std::map<std::string, std::string> first_with_content;
  SyncSide* sides[3] = {&local, &remote, &baseline};
  for (SyncSide* side : sides) {
    for (const json& record : side->records) {
      const std::string id = record["id"].get<std::string>();
      groups.add(id);
      const auto merged = record.find("mergedSessionIds");
      if (merged != record.end()) {
        for (const json& other : *merged) {
          groups.add(other.get<std::string>());
          groups.join(id, other.get<std::string>());
        }
      }
      const std::string content = strip_session_record(record);
      const auto seen = first_with_content.find(content);
      if (seen != first_with_content.end()) groups.join(seen->second, id);
      else first_with_content.emplace(content, id);
    }
  }
  const std::map<std::string, std::set<std::string>> members = groups.members();
  std::set<std::string> folded;
  for (SyncSide* side : {&local, &remote})
    for (const json& record : side->records) {
      // Counts the local and remote ids that give way to a representative. The set counts an id
      // present on both sides once.
      const std::string id = record["id"].get<std::string>();
      if (groups.find(id) != id) folded.insert(id);
    }
  duplicates += folded.size();

  std::set<std::string> moved;
  // Deletion marks follow the ids to their representative. A mark whose id occurs on no side is
  // kept as it is, since find would throw for it.
  for (const std::string& id : deleted) moved.insert(groups.known(id) ? groups.find(id) : id);
  deleted = std::move(moved);

  for (SyncSide* side : sides) {
    json rebuilt = json::array();
    std::map<std::string, std::size_t> placed;
    for (json record : side->records) {
      const std::string rep = groups.find(record["id"].get<std::string>());
      record["id"] = rep;
      const std::set<std::string>& group = members.at(rep);
      // The list is rebuilt from the whole group, so each side ends up with the same one, and
      // differing lists cause no conflict later.
      if (group.size() > 1) {
        json others = json::array();
        for (const std::string& id : group)
          if (id != rep) others.push_back(id);
        record["mergedSessionIds"] = others;
      }
      const auto at = placed.find(rep);
      if (at == placed.end()) {
        placed.emplace(rep, rebuilt.size());
        rebuilt.push_back(std::move(record));
        continue;
      }
      json& kept = rebuilt[at->second];
      // Linked ids may still carry different settings on one side. Folding them would discard one
      // configuration, so the sync stops here.
      if (strip_session_record(kept) != strip_session_record(record))
        return fail(error, "已合并主机的旧编号包含不同配置，请先核对冲突；原数据已保留");
      const json& mine = record["lastConnectedAt"];
      // operator[] creates a missing member as null, which gives the later time a place to go. The
      // comparison above ignores this member.
      json& theirs = kept["lastConnectedAt"];
      if (!mine.is_null() && (theirs.is_null() || theirs < mine)) theirs = mine;
    }
    rebuild_index(*side, std::move(rebuilt));
  }
  return true;
}

// Folds records that differ only in what strip_command_record removes. The first occurrence keeps
// its place and id, and local records come first in the input. Sessions pass through untouched, as
// fold_merged_sessions has already handled them.
json merge_command_records(const std::string& kind, json records, std::uint64_t history_limit,
                           std::uint64_t& duplicates) {
  if (kind == "sessions") return records;
  json out = json::array();
  std::map<std::string, std::size_t> position;
  for (json& record : records) {
    const std::string content = strip_command_record(kind, record);
    const auto seen = position.find(content);
    if (seen == position.end()) {
      position.emplace(content, out.size());
      out.push_back(std::move(record));
      continue;
    }
    ++duplicates;
    // A repeated history entry has no counters to combine, so it is simply dropped.
    if (kind != "snippets") continue;
    json& kept = out[seen->second];
    kept["lastUsedAt"] =
        std::max(int_or_zero(kept, "lastUsedAt"), int_or_zero(record, "lastUsedAt"));
    // The larger count is kept, not the sum: 5 and 7 give 7, so uses that both copies already
    // share are not counted twice.
    kept["useCount"] = std::max(static_cast<std::int32_t>(int_or_zero(kept, "useCount")),
                                static_cast<std::int32_t>(int_or_zero(record, "useCount")));
    const std::int64_t a = int_or_zero(kept, "createdAt"), b = int_or_zero(record, "createdAt");
    // The earlier time wins if both are set: 300 and 500 give 300. Zero means missing, so 0 and
    // 500 give 500.
    kept["createdAt"] = (a > 0 && b > 0) ? std::min(a, b) : std::max(a, b);
  }
  if (kind == "history") {
    std::vector<json> sorted(out.begin(), out.end());
    // Newest first, so the cut below drops the oldest entries. The stable sort keeps entries of
    // equal time in their earlier order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const json& x, const json& y) {
      return int_or_zero(x, "executedAt") > int_or_zero(y, "executedAt");
    });
    const std::uint64_t limit = history_limit == 0 ? 1 : history_limit;
    if (sorted.size() > limit) sorted.resize(limit);
    out = json(sorted);
  }
  return out;
}

bool merge_sync_document(const std::string& kind, const std::string& scope,
                         const SyncSnapshot& local, const SyncSnapshot& remote,
                         const SyncSnapshot& state, SyncPlan& plan, std::string& error,
                         std::uint64_t history_limit) {
  plan = SyncPlan{};
  error.clear();
  if ((kind != "sessions" && kind != "snippets" && kind != "history") || scope.empty())
    return fail(error, "同步类型或账号范围无效");
  try {
    SyncSide local_side, remote_side, baseline;
    std::uint64_t local_duplicates = 0;
    if (!parse_sync_side(kind, local, local_side, local_duplicates, error)) return false;
    if (!parse_sync_side(kind, remote, remote_side, plan.duplicates, error)) return false;
    plan.duplicates += local_duplicates;

    std::set<std::string> deleted;
    bool has_baseline = false;
    if (state.exists) {
      if (state.data.empty() || state.data.size() > kSyncFileLimit)
        return fail(error, "同步状态文件为空或过大，请从备份恢复后重试");
      json doc;
      if (!parse_sync_json(state.data, doc, error)) return false;
      if (contains_credential_content(doc))
        return fail(error, "同步状态包含凭据内容或未知凭据引用，已停止同步");
      // is_object comes first because value() throws on anything else. A version that is missing
      // reads as 0 and fails the test.
      const bool form = doc.is_object() && doc.value("version", json(0)).is_number_integer() &&
                        doc.value("version", json(0)).get<std::int64_t>() == 1 &&
                        doc.contains("scope") && doc["scope"].is_string() && doc.contains("kind") &&
                        doc["kind"].is_string() && doc.contains("baseline") &&
                        doc["baseline"].is_array() && doc.contains("deletedIds") &&
                        doc["deletedIds"].is_array();
      if (!form) return fail(error, "同步状态文件格式不正确，请从备份恢复后重试");
      // A well-formed state of another scope or kind is not an error. It is ignored, and the merge
      // runs as a first sync, without baseline or deletions.
      if (doc["scope"] == scope && doc["kind"] == kind) {
        std::uint64_t ignored = 0;
        // The baseline goes through the same checks and normalisation as the live sides; otherwise
        // differences in form would look like edits.
        if (!parse_sync_side(kind, SyncSnapshot{true, doc["baseline"].dump(), 0}, baseline, ignored,
                             error))
          return false;
        for (const json& id : doc["deletedIds"]) {
          if (!id.is_string() || id.get_ref<const std::string&>().empty())
            return fail(error, "同步删除标记无效，请从备份恢复后重试");
          deleted.insert(id.get<std::string>());
        }
        has_baseline = true;
      }
    }
    // Must run before deletions are derived: a host absorbed into another would otherwise seem to
    // be missing locally and be marked deleted.
    if (kind == "sessions" &&
        !fold_merged_sessions(local_side, remote_side, baseline, deleted, plan.duplicates, error))
      return false;
    const std::uint64_t limit = history_limit == 0 ? 1 : history_limit;
    // A missing local file does not mean that every record was deleted. A history already at its
    // limit may lack older entries because they were trimmed, so absence proves nothing there
    // either.
    if (has_baseline && local.exists &&
        !(kind == "history" && local_side.records.size() >= limit)) {
      for (const auto& [id, record] : baseline.by_id)
        if (!local_side.by_id.count(id)) deleted.insert(id);
    }
    json result = json::array();
    // remote_newer needs a strictly later time, so on a tie the local value wins a conflict.
    MergeContext context{{},           local_side,   remote_side,
                         baseline,     deleted,      plan,
                         kind,         result,       remote.modified_at_ms > local.modified_at_ms,
                         has_baseline, remote.exists};
    // The local pass comes first, which keeps this device's order and places records known only to
    // the service after it.
    for (const json& record : local_side.records) merge_sync_record(context, record);
    for (const json& record : remote_side.records) merge_sync_record(context, record);
    result = merge_command_records(kind, std::move(result), history_limit, plan.duplicates);

    if (kind == "sessions") {
      // Tells where each record of the local file ended up, counted over all_records, so repeats
      // have entries too. If "b" was folded into "a" at index 0, both map to 0; a host left out of
      // the result gives -1.
      std::map<std::string, std::int32_t> position;
      for (std::size_t i = 0; i < result.size(); ++i) {
        position[result[i]["id"].get<std::string>()] = static_cast<std::int32_t>(i);
        const auto merged = result[i].find("mergedSessionIds");
        if (merged != result[i].end())
          for (const json& id : *merged)
            position[id.get<std::string>()] = static_cast<std::int32_t>(i);
      }
      for (const json& record : local_side.all_records) {
        const auto it = position.find(record["id"].get<std::string>());
        plan.host_index_map.push_back(it == position.end() ? -1 : it->second);
      }
    }
    plan.merged_count = result.size();
    plan.proposed = pretty(result);
    // Measured on the indented text, which is longer than the compact form.
    if (plan.proposed.size() > kSyncSideLimit)
      return fail(error, "合并后的同步数据超过服务器 2 MB 限制，原数据已保留");

    if (kind == "sessions") {
      // A deleted host takes the ids it had absorbed with it.
      for (const SyncSide* side : {&local_side, &remote_side, &baseline})
        for (const json& record : side->records) {
          if (!deleted.count(record["id"].get<std::string>())) continue;
          const auto merged = record.find("mergedSessionIds");
          if (merged != record.end())
            for (const json& id : *merged) deleted.insert(id.get<std::string>());
        }
    }
    json state_doc = json::object();
    // This result becomes the common past of the next merge, so records dropped now are remembered
    // only through deletedIds.
    state_doc["baseline"] = result;
    state_doc["deletedIds"] = json(std::vector<std::string>(deleted.begin(), deleted.end()));
    state_doc["kind"] = kind;
    state_doc["scope"] = scope;
    state_doc["version"] = 1;
    plan.state_text = pretty(state_doc);
    if (plan.state_text.size() > kSyncFileLimit)
      return fail(error, "同步历史状态超过大小限制，已保留删除记录并停止同步");

    // The plan still succeeds, with proposal and state filled in, so a backup can hold them;
    // apply_sync_plan refuses to write it.
    if (plan.requires_review) {
      if (plan.message.empty()) plan.message = "检测到删除状态不明确或记录冲突，请核对两边记录";
      return true;
    }
    // An existing side is updated only if its records differ from the result. A missing side is
    // created only for a non-empty result, so two absent sides stay absent.
    plan.write_local = local.exists ? local_side.all_records != result : !result.empty();
    plan.upload = remote.exists ? remote_side.all_records != result : !result.empty();
    // The catch below turns parser errors and failed member accesses into a refusal, so no JSON
    // exception leaves this function.
    return true;
  } catch (const std::exception&) {
    return fail(error, "同步数据损坏或字段超出有效范围，原数据已保留");
  }
}

}  // namespace korvel::account
