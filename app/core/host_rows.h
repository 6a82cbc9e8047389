#pragma once
// Two views of a saved host: its row in the window's host list, and the keys
// under which its secrets are kept in the credential store.

#include <cstdint>
#include <string>
#include <vector>

#include "app/core/saved_session.h"

namespace korvel::core {

// One row of the host list; the row index is the record's index in the list.
struct SessionItem {
  std::string title;  // name, or host when unnamed
  std::string subtitle;  // [user@]host[:port], the port part only when port is not 0
  std::string group;
  std::string host;
  std::int32_t port = 22;  // 22 for a stored 0
  std::string latency;  // filled later by the window's reachability probe
  std::string protocol;  // "ssh" for an empty protocol
  std::string id;  // the saved host's id (may be empty in old files)
  bool saved = false;  // false for a demonstration row: never probed, edited or deleted
  bool routed = false;  // reached through a jump host or a proxy
};

// Secret kinds of a saved host.
enum CredentialSecretKind : int { CredentialPassword = 0, CredentialPassphrase = 1 };

// Store keys of one secret of a saved host, in lookup order: primary first,
// then secondary, then each alternative.
struct CredentialTargets {
  // user@host:port, plus "|pp" for the passphrase: two users of one server keep
  // their own secrets.
  std::string primary;
  // host:port (plus "|pp"), the key of stores written before the user was part
  // of it: read when the primary has no entry, and retired on the next save.
  std::string legacy;
  std::string secondary;  // id:password / id:passphrase; empty without an id
  std::vector<std::string> alternatives;  // the same suffix after each merged id
};

std::vector<SessionItem> make_session_items(const std::vector<SavedSession>& sessions);

// `kind` is CredentialPassword (0) or CredentialPassphrase (1); any other value
// is treated as the password.
CredentialTargets make_credential_targets(const SavedSession& session, int kind);

}  // namespace korvel::core
