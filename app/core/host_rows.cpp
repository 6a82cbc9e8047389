/*
 * Derives two things from a saved host: the row shown in the host list and the keys its secrets
 * are stored under. Both fill in port 22 when none is stored, so a host saved without a port still
 * gets a complete key.
 */
#include "app/core/host_rows.h"

#include "app/core/text_util.h"

#include <algorithm>

namespace korvel::core {

std::vector<SessionItem> make_session_items(const std::vector<SavedSession>& sessions) {
  std::vector<SessionItem> rows;
  rows.reserve(sessions.size());
  for (const SavedSession& s : sessions) {
    SessionItem row;
    row.title = s.name.empty() ? s.host : s.name;
    if (!s.username.empty()) {
      row.subtitle = s.username;
      row.subtitle += '@';
    }
    // Tests the stored port, not the filled-in one: a stored 0 shows the bare host, although
    // row.port becomes 22.
    row.subtitle += s.port != 0 ? host_and_port(s.host, s.port) : s.host;
    row.group = s.group;
    row.host = s.host;
    row.port = s.port == 0 ? 22 : s.port;
    row.protocol = s.connectionProtocol.empty() ? "ssh" : s.connectionProtocol;
    row.id = s.id;
    row.saved = true;
    row.routed = s.jumpHost.isEnabled || (!s.proxy.type.empty() && s.proxy.type != "none");
    rows.push_back(std::move(row));
  }
  return rows;
}

CredentialTargets make_credential_targets(const SavedSession& session, int kind) {
  const bool passphrase = kind == CredentialPassphrase;
  const std::string suffix = passphrase ? ":passphrase" : ":password";
  const int port = session.port <= 0 ? 22 : session.port;

  CredentialTargets t;
  t.legacy = session.host;
  t.legacy += ':';
  t.legacy += std::to_string(port);
  // Must come before primary is built from legacy, so that both carry the mark: user "ann", host
  // "h", port 0 give "ann@h:22|pp" and "h:22|pp".
  if (passphrase) t.legacy += "|pp";
  t.primary = session.username;
  t.primary += '@';
  t.primary += t.legacy;
  if (!session.id.empty()) {
    t.secondary = session.id;
    t.secondary += suffix;
  }
  // Pointers into session.mergedSessionIds, which stays unchanged during the loop; they drop
  // repeated ids while keeping first-seen order.
  std::vector<const std::string*> used;
  for (const std::string& merged : session.mergedSessionIds) {
    if (merged.empty() || merged == session.id) continue;
    if (std::any_of(used.begin(), used.end(), [&](const std::string* u) { return *u == merged; }))
      continue;
    used.push_back(&merged);
    std::string target = merged;
    target += suffix;
    t.alternatives.push_back(std::move(target));
  }
  return t;
}

}  // namespace korvel::core
