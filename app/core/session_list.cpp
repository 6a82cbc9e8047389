#include "app/core/session_list.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "app/core/paths.h"
#include "app/core/sessions_file.h"

namespace korvel::core {

namespace {

std::set<std::string> used_ids(const std::vector<SavedSession>& sessions) {
  std::set<std::string> ids;
  for (const SavedSession& s : sessions) {
    ids.insert(s.id);
    ids.insert(s.mergedSessionIds.begin(), s.mergedSessionIds.end());
  }
  return ids;
}

// The ids the last sync of the sessions file at `path` remembers as deleted
// ("deletedIds" of its state file). A host that takes one of them again (the
// same OpenSSH alias imported anew after its host was deleted and synced, say)
// is seen by every later sync as a deleted host that came back, and each of
// them stops for review until that host is deleted again. Only the top two
// levels of the state are kept: the ids are all that is needed.
void add_sync_deleted_ids(const std::string& path, std::set<std::string>& ids) {
  std::string text;
  read_text_file(path + kSyncStateSuffix, text);
  if (text.empty()) return;
  const auto shallow = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    return depth <= 2;
  };
  const nlohmann::json state = nlohmann::json::parse(text, shallow, false);
  if (!state.is_object()) return;
  const auto deleted = state.find("deletedIds");
  if (deleted == state.end() || !deleted->is_array()) return;
  for (const nlohmann::json& id : *deleted)
    if (id.is_string()) ids.insert(id.get<std::string>());
}

std::string no_session_text(const std::string& id) { return "no session with id " + id; }

// Loads, lets `change` edit the list, and saves when it asks to; the writer lock
// is held throughout so no other writer of this process slips in between.
template <typename Change>
bool change_sessions_file(std::string& error, Change change) {
  std::lock_guard<std::recursive_mutex> lock(sessions_file_mutex());
  const std::string path = resolve_sessions_path();
  std::vector<SavedSession> sessions;
  if (!load_saved_sessions(path, sessions, error)) return false;
  if (!change(sessions)) return false;
  return save_saved_sessions(path, sessions, error);
}

std::vector<SavedSession>::iterator find_by_id(std::vector<SavedSession>& sessions,
                                               const std::string& id) {
  for (auto it = sessions.begin(); it != sessions.end(); ++it)
    if (it->id == id) return it;
  return sessions.end();
}

}  // namespace

std::string make_endpoint_key(const SavedSession& session) {
  const int port = session.port <= 0 ? 22 : session.port;
  return session.host + ":" + std::to_string(port) + ":" + session.username;
}

bool add_saved_session(SavedSession session, std::string& error) {
  return change_sessions_file(error, [&](std::vector<SavedSession>& sessions) {
    if (session.id.empty()) {
      std::set<std::string> ids = used_ids(sessions);
      add_sync_deleted_ids(resolve_sessions_path(), ids);
      std::size_t n = sessions.size() + 1;
      while (ids.count("sess-" + std::to_string(n))) ++n;
      session.id = "sess-" + std::to_string(n);
    }
    sessions.push_back(std::move(session));
    return true;
  });
}

bool update_saved_session(const SavedSession& session, std::string& error) {
  return change_sessions_file(error, [&](std::vector<SavedSession>& sessions) {
    auto it = find_by_id(sessions, session.id);
    if (it == sessions.end()) {
      error = no_session_text(session.id);
      return false;
    }
    *it = session;
    return true;
  });
}

bool delete_saved_session(const std::string& id, std::string& error) {
  return change_sessions_file(error, [&](std::vector<SavedSession>& sessions) {
    auto it = find_by_id(sessions, id);
    if (it == sessions.end()) {
      error = no_session_text(id);
      return false;
    }
    sessions.erase(it);
    return true;
  });
}

int import_sessions(int kind, const std::string& path, std::vector<SessionItem>& rows,
                    std::string& error, ImportCounts* counts) {
  rows.clear();
  error.clear();
  if (counts) *counts = ImportCounts{};
  if (kind < 0 || kind > static_cast<int>(ImportKind::AutoDetect)) {
    error = "unknown import kind " + std::to_string(kind);
    return -1;
  }
  if (kind != static_cast<int>(ImportKind::SessionsJson)) {
    error = "session import is not available yet";
    return -1;
  }
  std::vector<SavedSession> imported;
  if (!load_saved_sessions(path, imported, error)) return -1;
  return merge_imported_sessions(std::move(imported), rows, error);
}

int merge_imported_sessions(std::vector<SavedSession> imported, std::vector<SessionItem>& rows,
                            std::string& error) {
  rows.clear();
  error.clear();
  if (imported.empty()) return 0;

  std::lock_guard<std::recursive_mutex> lock(sessions_file_mutex());
  const std::string path = resolve_sessions_path();
  std::vector<SavedSession> sessions;
  if (!load_saved_sessions(path, sessions, error)) return -1;

  std::set<std::string> keys;
  for (const SavedSession& s : sessions) keys.insert(make_endpoint_key(s));
  std::set<std::string> ids = used_ids(sessions);
  add_sync_deleted_ids(path, ids);

  std::vector<SavedSession> added;
  for (SavedSession& s : imported) {
    if (s.host.empty()) continue;
    // A port outside TCP's range (a sessions file may carry any integer) could
    // never be connected, and the sync refuses the whole host list for it: it
    // counts as missing, like 0, already for the duplicate check.
    if (s.port > 65535) s.port = 0;
    if (!keys.insert(make_endpoint_key(s)).second) continue;
    if (s.port <= 0) s.port = 22;
    if (s.name.empty()) s.name = s.host;
    if (s.keyPath.empty()) s.keyPath = s.privateKeyPath;
    const std::string base = s.id.empty() ? s.host + ":" + std::to_string(s.port) : s.id;
    std::string candidate = base;
    for (int n = 2; ids.count(candidate); ++n) candidate = base + "-" + std::to_string(n);
    ids.insert(candidate);
    s.id = candidate;
    // Merged ids come from another file's list: one taken here would join two
    // different hosts into one group (the sync then stops for good, and the
    // other host's stored password would be looked up under it). The others
    // stay reserved, also against the hosts imported after this one.
    std::vector<std::string> merged;
    for (std::string& m : s.mergedSessionIds)
      if (!m.empty() && ids.insert(m).second) merged.push_back(std::move(m));
    s.mergedSessionIds = std::move(merged);
    sessions.push_back(s);
    added.push_back(std::move(s));
  }
  if (added.empty()) return 0;
  if (!save_saved_sessions(path, sessions, error)) return -1;
  rows = make_session_items(added);
  return static_cast<int>(added.size());
}

}  // namespace korvel::core
