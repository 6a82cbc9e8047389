#pragma once
// Changes to the list of saved hosts: add, replace and delete one host, and
// merge hosts imported from elsewhere without duplicates. Every operation loads
// the sessions file afresh, changes the loaded list and writes it back whole,
// holding the sessions file's writer lock across the sequence; nothing stays in
// memory between calls. UI thread; no function throws.

#include <cstdint>
#include <string>
#include <vector>

#include "app/core/host_rows.h"
#include "app/core/saved_session.h"

namespace korvel::core {

// Source of an import. Stored and passed as its number.
enum class ImportKind : std::int32_t {
  OpenSshConfig = 0,
  PuttyReg = 1,
  Xshell = 2,
  SecureCrt = 3,
  MobaXterm = 4,
  SessionsJson = 5,
  AutoDetect = 6,
};

// Filled by an automatic import for the caller's summary.
struct ImportCounts {
  std::int32_t files_read = 0;
  std::int32_t sessions_found = 0;
  std::int32_t files_failed = 0;
};

// host ":" port ":" username, the port 22 when 0 or negative; compared byte for byte.
std::string make_endpoint_key(const SavedSession& session);

// Appends the session. An empty id becomes "sess-N" for the first N from the list
// size plus one that no id or merged id uses, and that the sync does not remember
// as deleted; a non-empty id is kept as it is.
bool add_saved_session(SavedSession session, std::string& error);
// Replaces the first session with the same id (every field). "no session with id "
// + id when none matches; the file is then untouched.
bool update_saved_session(const SavedSession& session, std::string& error);
// Removes the first session with the id; same failure text as the update.
bool delete_saved_session(const std::string& id, std::string& error);

// Imports by kind and merges. Empties `rows` and `error` first (and zeroes the
// counts when given). Returns the number of hosts added, or -1 with `error`:
// "unknown import kind N" for a kind outside 0..6, the load's text for a sessions
// file (kind 5) that cannot be read, and "session import is not available yet"
// for the other clients' files: those readers live with the import service,
// whose own import_sessions handles their kinds and passes the rest here.
int import_sessions(int kind, const std::string& path, std::vector<SessionItem>& rows,
                    std::string& error, ImportCounts* counts);

// Merges imported sessions into the file: empty hosts and endpoints already saved
// (or already imported in this batch) are skipped; the rest are completed (port
// 22, name from host, keyPath from privateKeyPath), given a free id (their own,
// else host:port, with "-2", "-3", ... appended while taken by a saved host or
// remembered as deleted by the sync) and appended. The
// file is rewritten only when something was added; `rows` gets the added hosts'
// rows. Returns their number, or -1 with `error`.
int merge_imported_sessions(std::vector<SavedSession> imported, std::vector<SessionItem>& rows,
                            std::string& error);

}  // namespace korvel::core
