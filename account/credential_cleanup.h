#pragma once
// After a sync took over a host whose endpoint another device changed, the
// password stored here under that host's id belonged to the old endpoint: it is
// deleted (with those of the ids the host absorbed) before the merged sessions
// file is written, so it is never offered to the new endpoint. Passphrase
// entries and host:port entries stay.
//
// Threads: the UI thread.

#include <functional>
#include <string>
#include <vector>

namespace korvel::account {

// `remove` deletes one credential-store key and is true when the entry is gone.
bool clear_rebound_passwords(const std::string& merged_sessions,
                             const std::vector<std::string>& rebind_ids,
                             const std::function<bool(const std::string& key)>& remove,
                             std::string& error);

}  // namespace korvel::account
