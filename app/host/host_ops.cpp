// Host editing, the password reveal, imports, reloads, the saves of settings,
// hotkeys and preferences, and the port-forward callbacks. UI thread.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "app/core/paths.h"
#include "app/core/sessions_file.h"
#include "app/core/ui_language.h"
#include "app/host/host_callbacks.h"

#include "import/session_import.h"
#include "terminal/connection_prep.h"

namespace korvel::app {

namespace {

// Host records, their stored secrets and the port-forward rules change here in answer to window
// callbacks, which install_host_callbacks binds to one shared context. Record changes go to the
// sessions file first; the in-memory list is then reloaded from it, and its snapshot decides which
// credential entries are still needed. Secrets are therefore written before the record that needs
// them and removed only after the record is saved and the list reloaded. Forward rules live in the
// shared LiveState, whose mutex guards the connection data that the connect thread also touches.
int atoi_text(const std::string& text) { return std::atoi(text.c_str()); }

const char* by_language(const char* chinese, const char* english) {
  return core::ui_language_is_chinese() ? chinese : english;
}

// The store key under which this code writes a host's secret of the given kind. Comparing the
// result for two versions of a record shows whether an edit moved the secret.
std::string primary_target(const core::SavedSession& host, int kind) {
  return core::make_credential_targets(host, kind).primary;
}

// The count includes the host being asked about, so only a second record with the same id makes it
// shared. An id carried by one record gives a count of 1 and false.
bool id_is_shared(const std::vector<core::SavedSession>& sessions, const std::string& id) {
  return std::count_if(sessions.begin(), sessions.end(),
                       [&](const core::SavedSession& s) { return s.id == id; }) > 1;
}

// Tells records apart when their ids cannot: both the name and the endpoint key must match. Two
// entries for one server under different names count as different hosts.
bool same_host(const core::SavedSession& a, const core::SavedSession& b) {
  return a.name == b.name && core::make_endpoint_key(a) == core::make_endpoint_key(b);
}

// Finds the host the window shows at `index` in a fresh load of the sessions
// file, by its id: an index into the file itself could name another host when
// the file changed behind the list the user sees.
bool load_host_by_index(const HostCallbackContext& context, int index, core::SavedSession& found,
                        std::string& error) {
  // The record as the user sees it. It supplies the id to search for and, when that id is not
  // unique, the name and endpoint to check against.
  core::SavedSession shown;
  if (!context.hosts->copy_at(index, shown)) {
    error = "host index out of range";
    return false;
  }
  std::vector<core::SavedSession> sessions;
  if (!core::load_saved_sessions(core::resolve_sessions_path(), sessions, error)) return false;
  for (const core::SavedSession& s : sessions) {
    // Only the first record with the id is ever considered. If two records share an id and the
    // user picked the second, the first one fails same_host, the loop breaks and the call reports
    // an error instead of returning the wrong host.
    if (s.id != shown.id) continue;
    // The list operations act on the first record with the id. An id may be
    // empty, or carried by several records (a hand-edited file, an entry
    // copied in it); that first record must then be this host, else another
    // host would be deleted or overwritten.
    if ((s.id.empty() || id_is_shared(sessions, s.id)) && !same_host(s, shown)) break;
    found = s;
    return true;
  }
  // Reached when the id is gone from the file as well as when the match was ambiguous, so this
  // text does not always mean a bad index.
  error = "host index out of range";
  return false;
}

// A secret the edit left under a store key no saved host uses any more.
struct StaleSecret {
  std::string target;
  // Kept beside the target because the later check compares it with each host's key for this same
  // kind.
  int kind = 0;
};

// Puts the secret of `kind` under the edited host's key: the typed one, else the
// one stored for the host before (under its old key, or the key of older
// stores) when the key changed. Records the old key for removal once the edit
// is saved.
bool carry_secret(const core::SavedSession& before, const core::SavedSession& after, int kind,
                  const std::string& typed, std::vector<StaleSecret>& stale, std::string& error) {
  // Computed from the record before the edit. Afterwards only this copy still names the old entry,
  // since the edited record yields the new key.
  const std::string old_target = primary_target(before, kind);
  const bool moved = old_target != primary_target(after, kind);
  // A typed secret wins over the stored one, so the old value is not even read. The old key is
  // recorded only when the key changed; otherwise the store call has just written to that very key
  // and removing it would drop the new secret.
  if (!typed.empty()) {
    if (!store_host_secret(after, kind, typed, error)) return false;
    if (moved) stale.push_back({old_target, kind});
    return true;
  }
  if (!moved) return true;
  std::string secret;
  // Having nothing to copy does not block the edit. The old key is not recorded as stale on this
  // path, so whatever is stored there is left alone.
  if (app::load_host_credential(before, kind == core::CredentialPassphrase, secret).status !=
          native::CredentialLoadStatus::Ok ||
      secret.empty())
    return true;
  if (!store_host_secret(after, kind, secret, error)) return false;
  // Recorded only after the copy succeeded, so a failed store returns with the old entry still in
  // place and not marked for removal.
  stale.push_back({old_target, kind});
  return true;
}

// Must run after the reload, with the reloaded list. If the reload failed, the list still holds
// the host as it was before the edit, its old key counts as used, and the entry stays.
void remove_unused_secrets(const std::vector<StaleSecret>& stale,
                           const std::vector<core::SavedSession>& hosts) {
  for (const StaleSecret& s : stale) {
    bool used = false;
    for (const core::SavedSession& h : hosts) used = used || primary_target(h, s.kind) == s.target;
    if (!used) native::keychain_delete(s.target);
  }
}

void append_decimal(std::string& out, int value) { out += std::to_string(value); }

// Anything but NotFound counts as present, including an entry that exists but could not be read.
// Callers therefore do not copy over such an entry or fall back to the older key in its place.
bool has_entry(const std::string& account) {
  std::string ignored;
  return native::keychain_load(account, ignored).status != native::CredentialLoadStatus::NotFound;
}

// Retires the entry `host` would read under the store key of older versions
// (host:port, shared by every user of that server): each saved host that still
// reads it gets its own copy under its own key, then it goes. A failure keeps
// it, so nothing is lost; the next save tries again.
void retire_legacy_secret(const core::SavedSession& host, int kind,
                          const std::vector<core::SavedSession>& hosts, const std::string& new_id) {
  const core::CredentialTargets targets = core::make_credential_targets(host, kind);
  // With both keys equal, the delete at the end would remove the entry the host is currently
  // using.
  if (targets.legacy == targets.primary) return;
  std::string secret;
  // Without a readable value there is nothing to hand over, so the older entry is left as it is.
  // This is also the usual exit once an earlier call has retired it.
  if (native::keychain_load(targets.legacy, secret).status != native::CredentialLoadStatus::Ok)
    return;
  // For example, hosts A and B on the same server and port both read the older entry. If A already
  // has its own entry, only B gets a copy, and then the shared one is deleted.
  for (const core::SavedSession& other : hosts) {
    const core::CredentialTargets t = core::make_credential_targets(other, kind);
    // A host added just now never read the older entry: it is not its secret.
    if (t.legacy != targets.legacy || (!new_id.empty() && other.id == new_id) ||
        has_entry(t.primary))
      continue;
    std::string error;
    // Returning here skips the delete below. Copies already made stay, and the next run passes
    // over those hosts because has_entry finds their own entries.
    if (!native::keychain_store(t.primary, secret, error)) return;
  }
  native::keychain_delete(targets.legacy);
}

// An empty new_id means that no host was just added, so every host in the list may receive a copy.
// Only on_add_host passes an id.
void retire_legacy_secrets(const core::SavedSession& host,
                           const std::vector<core::SavedSession>& hosts,
                           const std::string& new_id = {}) {
  retire_legacy_secret(host, core::CredentialPassword, hosts, new_id);
  retire_legacy_secret(host, core::CredentialPassphrase, hosts, new_id);
}

// Covers every key of the host except the older host:port one, which retire_legacy_secret deals
// with separately.
bool reads_target(const core::SavedSession& host, int kind, const std::string& target) {
  const core::CredentialTargets t = core::make_credential_targets(host, kind);
  return t.primary == target || t.secondary == target ||
         std::find(t.alternatives.begin(), t.alternatives.end(), target) != t.alternatives.end();
}

// A deleted host's password and passphrase must not outlive it. An entry that a
// remaining host reads too (same user, server and port, or the same id among
// its merged ones) stays; the entry of older versions is handed over to the
// hosts still reading it before it goes.
void remove_deleted_host_secrets(const core::SavedSession& deleted,
                                 const std::vector<core::SavedSession>& hosts) {
  for (const int kind : {core::CredentialPassword, core::CredentialPassphrase}) {
    const core::CredentialTargets t = core::make_credential_targets(deleted, kind);
    // Collects all keys the deleted host could read, not just the one it writes to, so that a copy
    // under a secondary or alternative key goes too. Each key is then judged on its own: one may
    // be deleted while another stays because a remaining host reads it.
    std::vector<std::string> targets = t.alternatives;
    targets.push_back(t.primary);
    if (!t.secondary.empty()) targets.push_back(t.secondary);
    for (const std::string& target : targets) {
      const bool used = std::any_of(hosts.begin(), hosts.end(), [&](const core::SavedSession& h) {
        return reads_target(h, kind, target);
      });
      if (!used) native::keychain_delete(target);
    }
    // Comes last and uses the same list of remaining hosts. The deleted host is no longer in it
    // after a successful reload, so it gets no copy.
    retire_legacy_secret(deleted, kind, hosts, {});
  }
}

}  // namespace

HostCallbackContext make_host_callback_context(std::shared_ptr<SharedHostList> hosts,
                                               std::shared_ptr<LiveState> live) {
  HostCallbackContext context;
  context.hosts = std::move(hosts);
  context.live = std::move(live);
  context.password_override = terminal::password_override_from_env();
  const char* log_dir = std::getenv("KORVEL_SESSION_LOG");
  // getenv gives null for an unset variable, and building a std::string from null is undefined.
  // The directory then stays empty, which means no session logs.
  if (log_dir) context.session_log_dir = log_dir;
  return context;
}

// Adapts the keychain calls to the function set the settings code expects. load and absent are
// separate because a false from load does not say why: a missing entry and a failed read both give
// false, while absent is true only for a missing one.
core::SettingsSecretStore make_settings_secret_store() {
  core::SettingsSecretStore store;
  store.load = [](const std::string& account, std::string& secret) {
    return native::keychain_load(account, secret).status == native::CredentialLoadStatus::Ok;
  };
  store.store = [](const std::string& account, const std::string& secret, std::string& error) {
    return native::keychain_store(account, secret, error);
  };
  store.remove = [](const std::string& account) { return native::keychain_delete(account); };
  store.absent = [](const std::string& account) {
    std::string ignored;
    return native::keychain_load(account, ignored).status == native::CredentialLoadStatus::NotFound;
  };
  return store;
}

// Fills the form from a record, replacing empty or out-of-range values with defaults so that the
// fields show something usable. A port of 0 is shown as 22 and a keepalive of 0 as 30. Saving the
// form unchanged therefore writes these defaults into the record.
HostDraft host_draft_from_session(const core::SavedSession& s) {
  HostDraft d;
  d.name = s.name;
  d.host = s.host;
  d.username = s.username;
  d.port = std::to_string(s.port < 1 ? 22 : s.port);
  d.protocol = s.connectionProtocol.empty() ? "ssh" : s.connectionProtocol;
  d.auth_method = s.authMethod.empty() ? "password" : s.authMethod;
  // A record may carry its key path in either of two fields; keyPath wins when both are set. The
  // reverse conversion writes both, so they agree after the first save.
  d.key_path = s.keyPath.empty() ? s.privateKeyPath : s.keyPath;
  d.uses_passphrase = s.usesPassphrase;
  d.use_ssh_agent = s.useSSHAgent;
  d.terminal_type = s.terminalType.empty() ? "xterm-256color" : s.terminalType;
  d.encoding = s.encoding.empty() ? "UTF-8" : s.encoding;
  d.login_command = s.autoLoginCommand;
  d.group = s.group;
  d.notes = s.notes;
  d.keepalive = std::to_string(s.keepaliveInterval < 1 ? 30 : s.keepaliveInterval);
  d.jump_enabled = s.jumpHost.isEnabled;
  d.jump_host = s.jumpHost.host;
  d.jump_username = s.jumpHost.username;
  d.jump_key_path = s.jumpHost.keyPath;
  d.jump_port = std::to_string(s.jumpHost.port < 1 ? 22 : s.jumpHost.port);
  d.jump_auth_method = s.jumpHost.authMethod.empty() ? "password" : s.jumpHost.authMethod;
  d.proxy_type = s.proxy.type.empty() ? "none" : s.proxy.type;
  d.proxy_host = s.proxy.host;
  // Unlike the other ports this one has no default: 0 is shown as 0, and an empty field is read
  // back as 0.
  d.proxy_port = std::to_string(s.proxy.port);
  return d;
}

core::SavedSession session_from_host_draft(const HostDraft& d, const core::SavedSession* existing) {
  // Starting from the existing record keeps its id, by which update_saved_session finds the entry
  // to replace, along with the other fields the form does not show.
  core::SavedSession s = existing ? *existing : core::SavedSession{};
  s.name = d.name;
  s.host = d.host;
  s.username = d.username;
  // An empty field means 22, but text without leading digits gives 0, because atoi returns 0 for
  // it. Larger numbers wrap at 16 bits: "70000" becomes 70000 - 65536 = 4464.
  s.port = d.port.empty() ? 22 : static_cast<std::uint16_t>(atoi_text(d.port));
  s.connectionProtocol = d.protocol;
  s.authMethod = d.auth_method;
  s.usesPassphrase = d.uses_passphrase;
  s.useSSHAgent = d.use_ssh_agent;
  s.keyPath = d.key_path;
  s.privateKeyPath = d.key_path;
  s.terminalType = d.terminal_type;
  s.encoding = d.encoding;
  s.autoLoginCommand = d.login_command;
  s.group = d.group;
  s.notes = d.notes;
  s.keepaliveInterval = d.keepalive.empty() ? 30 : atoi_text(d.keepalive);
  s.jumpHost.isEnabled = d.jump_enabled;
  s.jumpHost.host = d.jump_host;
  s.jumpHost.username = d.jump_username;
  s.jumpHost.authMethod = d.jump_auth_method;
  s.jumpHost.keyPath = d.jump_key_path;
  s.jumpHost.port = d.jump_port.empty() ? 22 : atoi_text(d.jump_port);
  s.proxy.type = d.proxy_type;
  s.proxy.host = d.proxy_host;
  s.proxy.port = d.proxy_port.empty() ? 0 : atoi_text(d.proxy_port);
  return s;
}

// The failure text tells the user that the host was not saved, so this has to run before the
// record is written, as on_add_host and on_edit_host do.
bool store_host_secret(const core::SavedSession& host, int kind, const std::string& secret,
                       std::string& error) {
  if (secret.empty()) return true;
  std::string store_error;
  if (native::keychain_store(primary_target(host, kind), secret, store_error)) return true;
  error = "凭据保存失败，主机配置尚未保存。请检查凭据存储权限后重试。";
  if (!store_error.empty()) error += " " + store_error;
  return false;
}

bool make_host_id(std::string& id) {
  unsigned char bytes[16];
  // Both creating a random_device and reading from it can throw. Catching that here turns it into
  // a plain false, so no exception reaches the window's callback.
  try {
    std::random_device source;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(source() & 0xFF);
  } catch (const std::exception&) { return false; }
  // The high half of byte 6 becomes the version digit 4: 0xAB turns into 0x4B. In byte 8 the top
  // two bits become 10, so 0xFF turns into 0xBF and the digit there is 8, 9, A or B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char digits[] = "0123456789ABCDEF";
  id.clear();
  for (int i = 0; i < 16; ++i) {
    // Hyphens go in before bytes 4, 6, 8 and 10. At two digits per byte this gives the groups of
    // 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += digits[bytes[i] >> 4];
    id += digits[bytes[i] & 0x0F];
  }
  return true;
}

void reload_saved_sessions(SharedHostList& hosts) {
  // Loaded into a separate vector and swapped in only on success, so a failed or partial load
  // never reaches the list.
  std::vector<core::SavedSession> fresh;
  std::string error;
  if (!core::load_saved_sessions(core::resolve_sessions_path(), fresh, error)) {
    std::fprintf(stderr, "[korvel-shell] session reload: %s\n", error.c_str());
    return;
  }
  hosts.replace(std::move(fresh));
}

bool on_add_host(const HostCallbackContext& context, const HostDraft& draft, std::string& error) {
  core::SavedSession record = session_from_host_draft(draft, nullptr);
  // The id has to exist before the secrets are stored, since the store keys are made from the
  // record.
  if (!make_host_id(record.id)) {
    error = "无法创建主机标识，请重试。";
    return false;
  }
  // Secrets go first: if the store refuses one, the call ends before the sessions file is touched,
  // which is what the error text promises.
  if (!store_host_secret(record, core::CredentialPassword, draft.password, error)) return false;
  if (!store_host_secret(record, core::CredentialPassphrase, draft.passphrase, error)) return false;
  if (!core::add_saved_session(record, error)) return false;
  reload_saved_sessions(*context.hosts);
  // Passing the new id keeps the new host from inheriting a password saved for another user of the
  // same server. The hosts that did read the shared entry get their own copies.
  retire_legacy_secrets(record, context.hosts->snapshot(), record.id);
  return true;
}

// The secrets follow an edited host name or port: a typed secret goes under the
// new key, an untyped one is copied there from the old key, and the old key is
// removed once the edit is saved, unless another saved host still uses it.
bool on_edit_host(const HostCallbackContext& context, int index, const HostDraft& draft,
                  std::string& error) {
  core::SavedSession existing;
  if (!context.hosts->copy_at(index, existing)) {
    error = "找不到要编辑的主机，请刷新后重试。";
    return false;
  }
  core::SavedSession in_file;
  // A unique id is enough for the update to hit the right record. An empty or shared one is
  // checked against the file first, because the update would act on the first record carrying it.
  // Only the verdict counts here; the loaded record is not used.
  if ((existing.id.empty() || id_is_shared(context.hosts->snapshot(), existing.id)) &&
      !load_host_by_index(context, index, in_file, error)) {
    error = "找不到要编辑的主机，请刷新后重试。";
    return false;
  }
  const core::SavedSession record = session_from_host_draft(draft, &existing);
  std::vector<StaleSecret> stale;
  if (!carry_secret(existing, record, core::CredentialPassword, draft.password, stale, error))
    return false;
  // If this second step fails, the password may already be under its new key, but nothing has been
  // removed: the stale list is dropped and the unchanged host still finds its secrets under the
  // old keys.
  if (!carry_secret(existing, record, core::CredentialPassphrase, draft.passphrase, stale, error))
    return false;
  if (!core::update_saved_session(record, error)) return false;
  reload_saved_sessions(*context.hosts);
  // One snapshot, taken after the reload, serves all the clean-up below, so each step judges by
  // the same set of hosts.
  const std::vector<core::SavedSession> hosts = context.hosts->snapshot();
  remove_unused_secrets(stale, hosts);
  retire_legacy_secrets(record, hosts);
  // Run for the old record as well, because an edited host name or port gives a different older
  // key. The first call handles the key of the new address, this one the key of the old address.
  retire_legacy_secrets(existing, hosts);
  return true;
}

bool on_load_host_draft(const HostCallbackContext& context, int index, HostDraft& draft) {
  core::SavedSession host;
  std::string error;
  // Reads the file rather than the list, so the form shows what is saved now. The error text is
  // dropped, and the draft is left untouched on failure.
  if (!load_host_by_index(context, index, host, error)) return false;
  draft = host_draft_from_session(host);
  return true;
}

bool on_delete_host(const HostCallbackContext& context, int index, std::string& error) {
  core::SavedSession host;
  if (!load_host_by_index(context, index, host, error)) return false;
  // Deletes by id alone. That is correct only because load_host_by_index has made sure that the
  // first record with this id is the host the user picked.
  if (!core::delete_saved_session(host.id, error)) return false;
  reload_saved_sessions(*context.hosts);
  // Checked against the reloaded list: when the reload failed, the list still
  // holds the deleted host and its secrets are kept rather than guessed at.
  remove_deleted_host_secrets(host, context.hosts->snapshot());
  return true;
}

bool on_reveal_password(const HostCallbackContext& context, int index, void* window,
                        std::string& password, std::string& message) {
  password.clear();
  message.clear();
  core::SavedSession host;
  if (!context.hosts->copy_at(index, host)) {
    message =
        by_language("找不到要查看密码的主机", "The host for this password could not be found");
    return false;
  }
  core::CredentialTargets targets = core::make_credential_targets(host, core::CredentialPassword);
  // A host saved by an older version may still have its password under the
  // older key only.
  if (!has_entry(targets.primary) && has_entry(targets.legacy)) targets.primary = targets.legacy;
  const std::string prompt = by_language("查看 Quillmere 中已保存的连接密码",
                                         "Reveal the saved Quillmere connection password");
  std::string error;
  const native::PasswordRevealResult result =
      context.reveal_prompt
          ? native::keychain_load_for_reveal(targets.primary, targets.secondary, prompt, password,
                                             error, targets.alternatives, window,
                                             context.reveal_prompt)
          : native::keychain_load_for_reveal(targets.primary, targets.secondary, prompt, password,
                                             error, targets.alternatives, window);
  // Only Revealed returns with the password set. The other results leave the switch and reach the
  // clear below, so a value filled in before a failure is not handed to the window.
  switch (result) {
    case native::PasswordRevealResult::Revealed: return true;
    case native::PasswordRevealResult::NotFound:
      message =
          by_language("未找到该主机已保存的密码", "No saved password was found for this host");
      break;
    case native::PasswordRevealResult::Cancelled:
      message = by_language("已取消查看密码", "Password reveal cancelled");
      break;
    case native::PasswordRevealResult::Failed:
      message =
          by_language("登录密码验证未通过或已保存凭据读取失败",
                      "Login password check failed or the saved credential could not be read");
      if (!error.empty())
        std::fprintf(stderr, "[korvel-shell] password reveal: %s\n", error.c_str());
      break;
    default: break;
  }
  password.clear();
  return false;
}

std::string format_import_summary(int added, const core::ImportCounts& counts) {
  std::string text;
  // Everything found but not added counts as a duplicate: 5 found and 3 added gives 2. The number
  // is shown only when something was found.
  const int duplicates = counts.sessions_found - added;
  if (counts.sessions_found != 0) {
    if (core::ui_language_is_chinese()) {
      text = "自动导入完成：新增 ";
      append_decimal(text, added);
      text += "，重复 ";
      append_decimal(text, duplicates);
    } else {
      text = "Import complete: ";
      append_decimal(text, added);
      text += " added, ";
      append_decimal(text, duplicates);
      text += " duplicates";
    }
  } else {
    text =
        by_language("未找到可导入的会话，可用下方选项手动选择配置文件",
                    "No sessions found; use a manual import option to choose a configuration file");
  }
  // Appended to either text, so a run that found nothing but failed to read a file says both.
  if (counts.files_failed != 0)
    text += by_language("；部分配置无法读取，可尝试手动导入",
                        "; some files could not be read, try manual import");
  return text;
}

int on_import_sessions(const HostCallbackContext& context, int kind, const std::string& path,
                       std::vector<core::SessionItem>& added_rows, std::string& error,
                       std::string& message) {
  core::ImportCounts counts;
  const int result = import::import_sessions(kind, path, added_rows, error, &counts);
  // Only the automatic import gets a summary. Other kinds leave the message as the caller passed
  // it, and so does a negative result.
  if (kind == static_cast<int>(core::ImportKind::AutoDetect) && result >= 0)
    message = format_import_summary(result, counts);
  // With nothing added the list is already current, so the file is not read again.
  if (result > 0) reload_saved_sessions(*context.hosts);
  return result;
}

std::vector<core::SessionItem> on_reload_sessions(const HostCallbackContext& context) {
  reload_saved_sessions(*context.hosts);
  // Built from the list, not from the load result: when the reload fails, the window gets the
  // previous hosts back instead of an empty list.
  return core::make_session_items(context.hosts->snapshot());
}

void on_save_preferences(const core::UiPreferences& prefs) {
  std::string error;
  if (!core::save_ui_preferences(prefs, error))
    std::fprintf(stderr, "[korvel-shell] preferences save: %s\n", error.c_str());
}

void on_save_settings(const std::vector<core::SettingRow>& rows) {
  if (!core::save_settings(rows, make_settings_secret_store()))
    std::fprintf(stderr, "[korvel-shell] settings save failed\n");
}

void on_save_hotkeys(const std::vector<UiShellState::HotkeyBinding>& bindings) {
  if (!core::save_hotkeys(bindings)) std::fprintf(stderr, "[korvel-shell] hotkeys save failed\n");
}

// The rule number is a position in live.rules and also the key of its runtime. The range check
// comes first, so the index used below is valid.
bool on_toggle_forward(const HostCallbackContext& context, int rule, bool& now_active,
                       std::string& error) {
  LiveState& live = *context.live;
  if (rule < 0 || static_cast<std::size_t>(rule) >= live.rules.size()) {
    error = "rule index out of range";
    return false;
  }
  // Stopping comes before the connection check, so a running forward can be switched off even when
  // no session is connected any more.
  if (live.runtimes.is_active(rule)) {
    live.runtimes.stop(rule);
    now_active = false;
    return true;
  }
  core::SshConfig config;
  {
    std::lock_guard<std::mutex> lock(live.mutex);
    if (!live.connected) {
      error = "connect a session first";
      return false;
    }
    // A copy, so that the start below can use it after the lock is released, while the connect
    // thread is free to replace the shared one.
    config = live.config;
  }
  // Not under the lock: the start blocks for its own SSH connection.
  if (!live.runtimes.start(rule, config, live.rules[static_cast<std::size_t>(rule)], error))
    return false;
  now_active = true;
  return true;
}

std::vector<int> on_take_lost_forwards(const HostCallbackContext& context) {
  return context.live->runtimes.drop_lost();
}

void on_add_forward(const HostCallbackContext& context, int kind, int local_port,
                    const std::string& remote_host, int remote_port) {
  ssh::ForwardRule rule;
  // 0 is local and 1 is remote; every other value, negative ones included, becomes dynamic.
  rule.kind = kind == 0 ? ssh::ForwardKind::Local
                        : (kind == 1 ? ssh::ForwardKind::Remote : ssh::ForwardKind::Dynamic);
  // Bound to the loopback address, so a local listener for this rule accepts connections from this
  // machine only.
  rule.local_host = "127.0.0.1";
  rule.local_port = local_port;
  rule.remote_host = remote_host;
  rule.remote_port = remote_port;
  rule.enabled = true;
  // Appending keeps the positions of existing rules, which running forwards are keyed by. The rule
  // is only recorded here; on_toggle_forward starts it.
  context.live->rules.push_back(std::move(rule));
}

std::string on_fill_password(const HostCallbackContext& context, int saved_host) {
  core::SavedSession host;
  if (!context.hosts->copy_at(saved_host, host)) return {};
  // The connect thread writes the live state under this mutex. The password is copied into the
  // return value before the lock is released.
  std::lock_guard<std::mutex> lock(context.live->mutex);
  // Only this host's own password: another host's typed at its prompt would
  // hand that one over.
  const auto it = context.live->passwords.find(live_password_key(host));
  return it == context.live->passwords.end() ? std::string() : it->second;
}

// The lambdas capture the context by value, so each holds its own shared pointers and the host
// list and live state stay alive as long as the options do. The caller's context may go away after
// this call. The callbacks that save preferences, settings and hotkeys need no shared state and
// capture nothing.
void install_host_callbacks(UiShellWindowOptions& options, const HostCallbackContext& context) {
  options.on_save_preferences = [](const core::UiPreferences& prefs) {
    on_save_preferences(prefs);
  };
  options.on_connect = [context](int index, terminal::ShellTerminalSession& terminal,
                                 files::ShellSftpSession& sftp,
                                 std::unique_ptr<files::RemoteBrowse>& browse,
                                 std::unique_ptr<remote_desktop::RemoteScreen>& screen,
                                 std::uint16_t width, std::uint16_t height, std::string& error,
                                 terminal::ConnectionCredentialRequest& request) {
    return on_connect(context, index, terminal, sftp, browse, screen, width, height, error,
                      request);
  };
  options.on_connect_sftp = [context](int index, files::ShellSftpSession& sftp, std::string& error,
                                      terminal::ConnectionCredentialRequest& request) {
    return on_connect_sftp(context, index, sftp, error, request);
  };
  options.on_toggle_forward = [context](int rule, bool& now_active, std::string& error) {
    return on_toggle_forward(context, rule, now_active, error);
  };
  options.on_take_lost_forwards = [context] { return on_take_lost_forwards(context); };
  options.on_add_forward = [context](int kind, int local_port, const std::string& remote_host,
                                     int remote_port) {
    on_add_forward(context, kind, local_port, remote_host, remote_port);
  };
  options.on_save_settings = [](const std::vector<core::SettingRow>& rows) {
    on_save_settings(rows);
  };
  options.on_save_hotkeys = [](const std::vector<UiShellState::HotkeyBinding>& bindings) {
    on_save_hotkeys(bindings);
  };
  options.on_fill_password = [context](int saved_host) {
    return on_fill_password(context, saved_host);
  };
  options.on_add_host = [context](const HostDraft& draft, std::string& error) {
    return on_add_host(context, draft, error);
  };
  options.on_edit_host = [context](int index, const HostDraft& draft, std::string& error) {
    return on_edit_host(context, index, draft, error);
  };
  options.on_load_host_draft = [context](int index, HostDraft& draft) {
    return on_load_host_draft(context, index, draft);
  };
  options.on_reveal_password = [context](int index, void* window, std::string& password,
                                         std::string& message) {
    return on_reveal_password(context, index, window, password, message);
  };
  options.on_delete_host = [context](int index, std::string& error) {
    return on_delete_host(context, index, error);
  };
  options.on_import_sessions = [context](int kind, const std::string& path,
                                         std::vector<core::SessionItem>& rows, std::string& error,
                                         std::string& message) {
    return on_import_sessions(context, kind, path, rows, error, message);
  };
  options.on_reload_sessions = [context] { return on_reload_sessions(context); };
}

}  // namespace korvel::app
