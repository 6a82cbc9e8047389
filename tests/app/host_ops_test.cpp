// The window's host callbacks without a network: host editing and its secrets,
// the list reloads, imports, the saves, the forward callbacks and the parts of
// the connect callbacks that stop before any connection.

#include "app/host/host_callbacks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "app/core/paths.h"
#include "app/core/sessions_file.h"
#include "app/core/ui_language.h"
#include "native/keychain.h"
#include "tests/support/temp_home.h"

using namespace korvel;
using app::HostDraft;
using core::SavedSession;

namespace {

// Upper-case hex in 8-4-4-4-12 groups, version 4, RFC 4122 variant.
bool is_version4_uuid(const std::string& id) {
  // The length is checked first because the lines below index up to id[23], and a shorter text
  // would be read past its end. 36 is 32 hex digits plus 4 dashes.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // With groups of 8-4-4-4-12 the dashes fall at 8, 13, 18 and 23: digits fill 0 to 7, then 9 to
    // 12, and so on.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  // Position 14 opens the third group and holds the version digit. Position 19 opens the fourth,
  // where the variant's top bits 10 leave only 8, 9, A or B.
  return id[14] == '4' && std::string("89AB").find(id[19]) != std::string::npos;
}

// A temporary home with a sessions file and the callbacks' shared state.
struct HostEnv {
  // Declared before path: members are initialized in declaration order, and path's initializer
  // calls home.file().
  qmtest::TempHome home;
  std::string path = home.file("sessions.json");
  app::HostCallbackContext context;

  // The order matters: the variable has to name the file before reload_saved_sessions looks for
  // it, since that call gets no path, and the file has to be written before the list is filled
  // from it.
  explicit HostEnv(const std::vector<SavedSession>& sessions = {}) {
    ::setenv("KORVEL_SESSIONS", path.c_str(), 1);
    // The settings folder is made here so that a settings save in the temporary home finds it in
    // place. The test that saves preferences makes their folder itself.
    std::filesystem::create_directories(
        std::filesystem::path(core::resolve_settings_path()).parent_path());
    write(sessions);
    // The context is filled by hand rather than through make_host_callback_context, so KORVEL_PASS
    // and KORVEL_SESSION_LOG are not taken into it.
    context.hosts = std::make_shared<app::SharedHostList>();
    context.live = std::make_shared<app::LiveState>();
    app::reload_saved_sessions(*context.hosts);
  }
  // Changes the file alone and leaves context.hosts as it was. Tests use this after construction
  // to play a second writer whose change the list has not seen yet.
  void write(const std::vector<SavedSession>& sessions) const {
    std::string error;
    EXPECT_TRUE(core::save_saved_sessions(path, sessions, error)) << error;
  }
  // Reads from disk each time, so a test can tell what was saved apart from what the shared list
  // shows.
  std::vector<SavedSession> file() const {
    std::vector<SavedSession> sessions;
    std::string error;
    EXPECT_TRUE(core::load_saved_sessions(path, sessions, error)) << error;
    return sessions;
  }
};

// The id doubles as the name, so a row's title tells which record it came from. With the fixed
// user, host "a" and the default port give the credential account "root@a:22".
SavedSession saved(const std::string& id, const std::string& host, int port = 22) {
  SavedSession s;
  s.id = id;
  s.name = id;
  s.host = host;
  s.port = port;
  s.username = "root";
  return s;
}

// The accounts the credential store holds (their values are sealed).
std::vector<std::string> store_accounts() {
  // The map orders the accounts by name, so the lists that tests compare with must be written in
  // sorted order, for instance "root@x:22" before "root@x:22|pp".
  std::map<std::string, std::string> entries;
  native::keychain_read_file(entries);
  std::vector<std::string> accounts;
  for (const auto& e : entries) accounts.push_back(e.first);
  return accounts;
}

// The secret stored for the account, "<none>" when there is none.
std::string secret_of(const std::string& account) {
  std::string secret;
  if (native::keychain_load(account, secret).status != native::CredentialLoadStatus::Ok)
    return "<none>";
  return secret;
}

// A failed ASSERT returns from this helper only. It is recorded as a failure, but the calling test
// carries on with its next line.
void store(const std::string& account, const std::string& secret) {
  std::string error;
  ASSERT_TRUE(native::keychain_store(account, secret, error)) << error;
}

}  // namespace

// The form holds numbers as text. Empty text takes the default, text without leading digits
// becomes 0, and trailing letters are ignored.
TEST(HostDraft, NumbersFromTheForm) {
  struct Case {
    const char* port;
    const char* keepalive;
    int want_port;
    int want_keepalive;
  };
  // Ports keep their low 16 bits: 65536 becomes 0, 65537 becomes 1 and -1 becomes 65535. An empty
  // keepalive gives 30, while a typed "0" stays 0, so zero can still be entered on purpose.
  for (const Case& c :
       {Case{"", "", 22, 30}, Case{"65536", "abc", 0, 0}, Case{"65537", "15", 1, 15},
        Case{"-1", "0", 65535, 0}, Case{"2222x", "7s", 2222, 7}}) {
    HostDraft d;
    d.port = c.port;
    d.keepalive = c.keepalive;
    // The null second argument means there is no record to build on, as when a host is added.
    const SavedSession s = app::session_from_host_draft(d, nullptr);
    EXPECT_EQ(s.port, c.want_port) << c.port;
    EXPECT_EQ(s.keepaliveInterval, c.want_keepalive) << c.keepalive;
  }
  HostDraft d;
  d.port = "";
  EXPECT_EQ(d.port_or_default(), 22);
  d.port = "2200";
  EXPECT_EQ(d.port_or_default(), 2200);
}

// An edit goes from record to draft and back. Fields without a place in the form survive only
// because the existing record is passed to session_from_host_draft as the base.
TEST(HostDraft, EditKeepsWhatTheFormDoesNotHold) {
  SavedSession existing = saved("ID-1", "old");
  existing.mergedSessionIds = {"m1"};
  existing.lastConnectedAt = "2026-01-01T00:00:00Z";
  existing.autoReconnect = false;
  existing.maxReconnectAttempts = 9;
  existing.heartbeatInterval = 4;
  existing.keychainItemID = "kc";
  existing.privateKeyPath = "/old/key";
  // With keyPath empty, the draft's key path has to come from privateKeyPath.
  existing.keyPath = "";
  // The proxy port makes the trip through text unchanged, -5 to "-5" and back to -5, without the
  // 16-bit wrapping that the host's own port gets.
  existing.proxy.port = -5;

  HostDraft d = app::host_draft_from_session(existing);
  EXPECT_EQ(d.key_path, "/old/key");
  EXPECT_EQ(d.proxy_port, "-5");
  // The draft starts with an empty password even for a saved host, which lets the edit callback
  // read an empty field as "not typed" rather than as "remove it".
  EXPECT_TRUE(d.password.empty());
  d.host = "new";
  d.key_path = "/new/key";
  d.password = "never-in-the-record";
  const SavedSession s = app::session_from_host_draft(d, &existing);
  EXPECT_EQ(s.id, "ID-1");
  EXPECT_EQ(s.mergedSessionIds, existing.mergedSessionIds);
  EXPECT_EQ(s.lastConnectedAt, existing.lastConnectedAt);
  EXPECT_FALSE(s.autoReconnect);
  EXPECT_EQ(s.maxReconnectAttempts, 9);
  EXPECT_EQ(s.heartbeatInterval, 4);
  EXPECT_EQ(s.keychainItemID, "kc");
  EXPECT_EQ(s.host, "new");
  EXPECT_EQ(s.keyPath, "/new/key");
  // Both key path fields take the form's value. If only keyPath followed, the record would still
  // carry "/old/key" in the other.
  EXPECT_EQ(s.privateKeyPath, "/new/key");
  EXPECT_EQ(s.proxy.port, -5);
  // The whole serialized record is searched, so the typed password would be found under any field
  // name.
  EXPECT_EQ(core::write_saved_session(s).dump().find("never-in-the-record"), std::string::npos);

  // Zero and empty values stand for "not set" when a draft is built, so the form shows the usual
  // defaults instead of a port 0.
  SavedSession blank;
  blank.port = 0;
  blank.connectionProtocol = "";
  blank.keepaliveInterval = 0;
  blank.jumpHost.port = 0;
  const HostDraft defaults = app::host_draft_from_session(blank);
  EXPECT_EQ(defaults.port, "22");
  EXPECT_EQ(defaults.protocol, "ssh");
  EXPECT_EQ(defaults.keepalive, "30");
  EXPECT_EQ(defaults.jump_port, "22");
}

TEST(HostCallbacks, AddHostStoresSecretsBeforeTheHost) {
  HostEnv env;
  HostDraft d;
  d.host = "h1";
  d.port = "2200";
  std::string error;
  ASSERT_TRUE(app::on_add_host(env.context, d, error)) << error;
  EXPECT_TRUE(store_accounts().empty());  // an empty password stores nothing

  // The draft is reused, so the second host keeps port 2200 from the first one. That is why its
  // accounts end in ":2200".
  d.host = "h2";
  d.password = "pw";
  d.passphrase = "pp";
  ASSERT_TRUE(app::on_add_host(env.context, d, error)) << error;
  // The draft names no user, which leaves nothing before the "@". The account has the form
  // user@host:port, and the passphrase uses the same text with "|pp" added.
  EXPECT_EQ(secret_of("@h2:2200"), "pw");
  EXPECT_EQ(secret_of("@h2:2200|pp"), "pp");

  const auto file = env.file();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_TRUE(is_version4_uuid(file[0].id)) << file[0].id;
  // Each add makes a fresh id. The other callbacks find a record by its id, so two hosts with one
  // id could not be told apart.
  EXPECT_NE(file[0].id, file[1].id);
  EXPECT_EQ(env.context.hosts->size(), 2u);  // the shared list was reloaded
}

// Secrets are stored before the record is saved, so a refusal by the store ends the add with the
// file still empty. In the other order a host would remain without the password the user typed.
TEST(HostCallbacks, AddHostRefusedByTheStoreSavesNothing) {
  HostEnv env;
  // The credential file's place is taken by a folder: every store fails.
  std::filesystem::create_directories(native::resolve_keychain_path());
  HostDraft d;
  d.host = "h";
  d.password = "pw";
  std::string error;
  EXPECT_FALSE(app::on_add_host(env.context, d, error));
  // rfind with position 0 matches only at the start, so the message may go on with the store's own
  // detail.
  EXPECT_EQ(error.rfind("凭据保存失败，主机配置尚未保存。请检查凭据存储权限后重试。", 0), 0u)
      << error;
  EXPECT_TRUE(env.file().empty());
}

// A credential's account is built from user, host and port, so changing any of them changes the
// key. The secret has to follow, or the edited host would ask for its password again.
TEST(HostCallbacks, EditMovesSecretsToTheNewKeys) {
  HostEnv env({saved("A", "a"), saved("B", "b")});
  store("root@a:22", "pw-a");
  store("root@a:22|pp", "pp-a");
  store("b:22", "pw-b");  // under the key of older stores

  HostDraft d = app::host_draft_from_session(env.context.hosts->snapshot()[0]);
  // Host, port and user all change at once, taking the key from "root@a:22" to
  // "someone-else@a2:2200".
  d.host = "a2";
  d.port = "2200";
  d.username = "someone-else";
  std::string error;
  ASSERT_TRUE(app::on_edit_host(env.context, 0, d, error)) << error;
  // Nothing was typed in the draft, so the values under the new key can only have been carried
  // over from the old one.
  EXPECT_EQ(secret_of("someone-else@a2:2200"), "pw-a");
  EXPECT_EQ(secret_of("someone-else@a2:2200|pp"), "pp-a");
  EXPECT_EQ(secret_of("root@a:22"), "<none>");
  EXPECT_EQ(secret_of("root@a:22|pp"), "<none>");
  // Host B was not part of this edit, so its older entry stays under "b:22".
  EXPECT_EQ(secret_of("b:22"), "pw-b");
  EXPECT_EQ(env.file()[0].id, "A");
  EXPECT_EQ(env.file()[0].host, "a2");
  EXPECT_EQ(env.context.hosts->snapshot()[0].host, "a2");

  // A typed password goes under the new key; the old key goes when unused.
  d = app::host_draft_from_session(env.context.hosts->snapshot()[1]);
  d.host = "b2";
  // The typed password wins over the stored one: "pw-b" is dropped together with "b:22" instead of
  // being carried to the new key.
  d.password = "typed";
  ASSERT_TRUE(app::on_edit_host(env.context, 1, d, error)) << error;
  EXPECT_EQ(secret_of("root@b2:22"), "typed");
  EXPECT_EQ(secret_of("b:22"), "<none>");
  // The complete list is compared, which also catches a leftover entry that the single lookups
  // above would miss.
  EXPECT_EQ(store_accounts(), (std::vector<std::string>{"root@b2:22", "someone-else@a2:2200",
                                                        "someone-else@a2:2200|pp"}));
}

// Both hosts read "root@shared:22". When A moves away its secret is copied, not moved, since C
// would lose its password otherwise.
TEST(HostCallbacks, EditKeepsSecretsAnotherHostStillUses) {
  HostEnv env({saved("A", "shared"), saved("C", "shared")});
  store("root@shared:22", "pw");
  HostDraft d = app::host_draft_from_session(env.context.hosts->snapshot()[0]);
  d.host = "moved";
  std::string error;
  ASSERT_TRUE(app::on_edit_host(env.context, 0, d, error)) << error;
  EXPECT_EQ(secret_of("root@moved:22"), "pw");
  EXPECT_EQ(secret_of("root@shared:22"), "pw");

  // Editing without a key change and without typing keeps the store as it is.
  d = app::host_draft_from_session(env.context.hosts->snapshot()[1]);
  d.notes = "n";
  ASSERT_TRUE(app::on_edit_host(env.context, 1, d, error)) << error;
  // Both entries remain: the one A took along and the one C still reads.
  EXPECT_EQ(store_accounts(), (std::vector<std::string>{"root@moved:22", "root@shared:22"}));
}

// Two users of one server: saving one user's password never replaces the
// other's. A store written under the older host:port key keeps working; the
// next save gives each saved host that read it its own copy and retires it.
TEST(HostCallbacks, UsersOfOneServerKeepTheirOwnSecrets) {
  SavedSession root = saved("R", "h");
  HostEnv env({root});
  store("h:22", "root-pw");
  store("h:22|pp", "root-pp");
  std::string secret;
  // Nothing is stored under "root@h:22" yet, so this load succeeds through the older "h:22" entry.
  ASSERT_EQ(app::load_host_credential(root, false, secret).status,
            native::CredentialLoadStatus::Ok);
  EXPECT_EQ(secret, "root-pw");

  HostDraft d;
  d.host = "h";
  d.username = "deploy";
  d.password = "deploy-pw";
  std::string error;
  // Adding deploy is the save that splits the older entry: root gets copies under "root@h:22" and
  // "root@h:22|pp", and deploy's typed password goes under "deploy@h:22".
  ASSERT_TRUE(app::on_add_host(env.context, d, error)) << error;
  // The new host was appended, so it is at index 1 of the reloaded list. The copy taken here must
  // outlive the cases below, which hold references to it and to root.
  const SavedSession deploy = env.context.hosts->snapshot()[1];
  const struct {
    const SavedSession& host;
    bool passphrase;
    const char* want;  // nullptr: nothing stored
  } cases[] = {
      {root, false, "root-pw"},
      {root, true, "root-pp"},
      {deploy, false, "deploy-pw"},
      {deploy, true, nullptr},  // root's passphrase never becomes deploy's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.username + (c.passphrase ? " passphrase" : " password"));
    const auto r = app::load_host_credential(c.host, c.passphrase, secret);
    if (c.want) {
      EXPECT_EQ(r.status, native::CredentialLoadStatus::Ok);
      EXPECT_EQ(secret, c.want);
    } else {
      // Only the status is checked here. Finding "h:22|pp" through the older key would hand root's
      // passphrase to deploy, so that entry has to be gone by now.
      EXPECT_EQ(r.status, native::CredentialLoadStatus::NotFound);
    }
  }
  // Neither "h:22" nor "h:22|pp" is left, as each saved host that read them now has its own copy.
  EXPECT_EQ(store_accounts(),
            (std::vector<std::string>{"deploy@h:22", "root@h:22", "root@h:22|pp"}));

  // A new password for root leaves deploy's alone.
  d = app::host_draft_from_session(root);
  d.password = "root-new";
  ASSERT_TRUE(app::on_edit_host(env.context, 0, d, error)) << error;
  EXPECT_EQ(secret_of("root@h:22"), "root-new");
  EXPECT_EQ(secret_of("deploy@h:22"), "deploy-pw");
}

// An edit that types nothing also moves an older entry to the host's own key.
TEST(HostCallbacks, PlainEditMovesAnOlderEntry) {
  HostEnv env({saved("A", "a")});
  store("a:22", "pw");
  HostDraft d = app::host_draft_from_session(env.context.hosts->snapshot()[0]);
  d.notes = "n";
  std::string error;
  // Host, port and user are unchanged, so the move from "a:22" to "root@a:22" comes from the save
  // itself and not from a changed key.
  ASSERT_TRUE(app::on_edit_host(env.context, 0, d, error)) << error;
  EXPECT_EQ(store_accounts(), std::vector<std::string>{"root@a:22"});
  EXPECT_EQ(secret_of("root@a:22"), "pw");
}

TEST(HostCallbacks, EditOfAHostGoneFromTheFileKeepsItsSecrets) {
  HostEnv env({saved("A", "a")});
  store("a:22", "pw");
  env.write({});  // another writer removed it behind the list
  // The draft comes from the list, which still shows A although the file is empty by now.
  HostDraft d = app::host_draft_from_session(env.context.hosts->snapshot()[0]);
  d.host = "a2";
  std::string error;
  // Index 0 is valid in the list, but the file has no record with id A and the save fails. The
  // secret must still be under its old key then, because no saved host uses the new one.
  EXPECT_FALSE(app::on_edit_host(env.context, 0, d, error));
  EXPECT_EQ(error, "no session with id A");
  EXPECT_EQ(secret_of("a:22"), "pw");

  // An index outside the list gets another message than an id missing from the file, asking the
  // user to refresh and try again.
  EXPECT_FALSE(app::on_edit_host(env.context, 5, d, error));
  EXPECT_EQ(error, "找不到要编辑的主机，请刷新后重试。");
}

TEST(HostCallbacks, DeleteAndDraftAddressTheHostTheUserSees) {
  HostEnv env({saved("A", "a"), saved("B", "b")});
  store("b:22", "pw-b");
  // Another writer put a host in front of the file behind the list the user sees.
  env.write({saved("N", "n"), saved("A", "a"), saved("B", "b")});

  HostDraft draft;
  // Index 1 means B in the list, while the file now has A at that place. The callbacks take the id
  // from the list and look that up in the file.
  ASSERT_TRUE(app::on_load_host_draft(env.context, 1, draft));
  EXPECT_EQ(draft.host, "b");

  std::string error;
  // Deleting by the file's position would have removed A. Going through the id removes B and keeps
  // the N that the other writer added.
  ASSERT_TRUE(app::on_delete_host(env.context, 1, error)) << error;
  const auto file = env.file();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0].id, "N");
  EXPECT_EQ(file[1].id, "A");
  // The delete reloads the list, which now holds N and A, so index 2 below is just past its end.
  EXPECT_EQ(env.context.hosts->size(), 2u);
  EXPECT_EQ(secret_of("b:22"), "<none>");  // nobody else reads the deleted host's secret

  EXPECT_FALSE(app::on_delete_host(env.context, 2, error));
  EXPECT_EQ(error, "host index out of range");
  HostDraft untouched;
  // A marked field shows that a refused load leaves the caller's draft alone instead of clearing
  // it.
  untouched.name = "keep";
  EXPECT_FALSE(app::on_load_host_draft(env.context, 7, untouched));
  EXPECT_EQ(untouched.name, "keep");
  EXPECT_FALSE(app::on_load_host_draft(env.context, -1, untouched));
}

// Deleting a host takes its password and passphrase out of the credential
// store, except an entry another saved host still reads.
TEST(HostCallbacks, DeleteRemovesSecretsNoOtherHostReads) {
  SavedSession merging = saved("M", "m");
  // M has taken over X's id, so it also reads "X:password", and that entry must outlive X.
  merging.mergedSessionIds = {"X"};
  SavedSession deploy = saved("D", "x");
  deploy.username = "deploy";
  // In every case X has its own password and passphrase, an entry under its id and two older
  // host:port entries. What remains depends only on who else can read them: a host on port 2222
  // forms other keys, so nothing is left for it.
  const struct {
    const char* what;
    std::vector<SavedSession> others;  // saved besides the deleted host
    std::vector<std::string> left;  // accounts the store holds afterwards
  } cases[] = {
      {"alone", {}, {}},
      {"same user, server and port", {saved("Y", "x")}, {"root@x:22", "root@x:22|pp"}},
      {"another port", {saved("Y", "x", 2222)}, {}},
      {"merged into another host", {merging}, {"X:password"}},
      // The older host:port entry was deploy's too: it gets its own copy.
      {"another user of the server", {deploy}, {"deploy@x:22", "deploy@x:22|pp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SavedSession> hosts = {saved("X", "x")};
    // The deleted host stays at index 0, with the others behind it.
    hosts.insert(hosts.end(), c.others.begin(), c.others.end());
    // Built inside the loop, so each case starts with a new home and none of the entries the case
    // before left behind.
    HostEnv env(hosts);
    store("root@x:22", "pw");
    store("root@x:22|pp", "pp");
    store("X:password", "pw");
    store("x:22", "old-pw");
    store("x:22|pp", "old-pp");
    std::string error;
    ASSERT_TRUE(app::on_delete_host(env.context, 0, error)) << error;
    EXPECT_EQ(env.file().size(), c.others.size());
    EXPECT_EQ(store_accounts(), c.left);
    // The field is a char pointer. Turning one side into a string compares the text rather than
    // the two addresses.
    if (c.what == std::string("another user of the server")) {
      // "old-pw" shows that deploy's copy was made from the shared "x:22" entry and not from "pw",
      // which was root's own.
      EXPECT_EQ(secret_of("deploy@x:22"), "old-pw");
    }
  }
}

// An id is no use for finding a record when it is empty or occurs twice, as the lookup stops at
// the first match. The callbacks refuse a row that such a lookup would not reach and accept the
// first one.
TEST(HostCallbacks, HostsWithoutIdOrWithOneIdAreNeverMistakenForEachOther) {
  // Two records without an id, and two that carry the same id (an entry copied
  // in a hand-edited file): the list operations would act on x, the first.
  for (const char* id : {"", "dup"}) {
    SCOPED_TRACE(std::string("id \"") + id + "\"");
    SavedSession x = saved(id, "x");
    SavedSession y = saved(id, "y");
    HostEnv env({x, y});
    std::string error;
    // Row 1 is y, but its id leads to x. Refusing is the only outcome that does not delete the
    // wrong host.
    EXPECT_FALSE(app::on_delete_host(env.context, 1, error));
    HostDraft d = app::host_draft_from_session(y);
    d.notes = "changed";
    EXPECT_FALSE(app::on_edit_host(env.context, 1, d, error));
    EXPECT_EQ(error, "找不到要编辑的主机，请刷新后重试。");
    HostDraft draft;
    EXPECT_FALSE(app::on_load_host_draft(env.context, 1, draft));
    auto file = env.file();
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0].host, "x");
    // The refused edit must not have put its note on x, the record the id leads to.
    EXPECT_EQ(file[0].notes, "");
    EXPECT_EQ(file[1].host, "y");

    // The first one is addressed well.
    ASSERT_TRUE(app::on_load_host_draft(env.context, 0, draft));
    EXPECT_EQ(draft.host, "x");
    d = app::host_draft_from_session(x);
    d.notes = "edited";
    ASSERT_TRUE(app::on_edit_host(env.context, 0, d, error)) << error;
    EXPECT_EQ(env.file()[0].notes, "edited");
    // Removal takes one record only: y carries the same id and stays.
    ASSERT_TRUE(app::on_delete_host(env.context, 0, error)) << error;
    file = env.file();
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0].host, "y");
  }
}

TEST(HostCallbacks, ReloadKeepsTheListWhenTheFileIsBroken) {
  HostEnv env({saved("A", "a")});
  // The text breaks off inside an object, so the parser fails before any record could be read.
  qmtest::write_file(env.path, "[{");
  ::testing::internal::CaptureStderr();
  // The returned rows come from the list as it was before the failed read. Emptying it would make
  // all hosts vanish from the window because of one bad file.
  const auto rows = app::on_reload_sessions(env.context);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "A");
  EXPECT_EQ(err.rfind("[korvel-shell] session reload: JSON parse error", 0), 0u) << err;

  // A good file is picked up by the next reload, so the earlier failure leaves nothing behind.
  env.write({saved("A", "a"), saved("B", "b")});
  EXPECT_EQ(app::on_reload_sessions(env.context).size(), 2u);
}

TEST(HostCallbacks, RevealRefusals) {
  HostEnv env({saved("A", "a")});
  // Both start non-empty, so the checks below prove that a refusal clears the password and
  // replaces the message.
  std::string password = "x", message = "y";
  core::set_ui_language(core::UiLanguageEnglish);
  // The null argument is the window. It plays no part here, because the index is refused first.
  EXPECT_FALSE(app::on_reveal_password(env.context, 3, nullptr, password, message));
  EXPECT_EQ(message, "The host for this password could not be found");
  EXPECT_TRUE(password.empty());
  core::set_ui_language(core::UiLanguageChinese);
  EXPECT_FALSE(app::on_reveal_password(env.context, -1, nullptr, password, message));
  EXPECT_EQ(message, "找不到要查看密码的主机");

  // Without the window there is no verification, so nothing is shown.
  store("a:22", "secret");
  core::set_ui_language(core::UiLanguageEnglish);
  ::testing::internal::CaptureStderr();
  // The index is valid and a secret is stored, so the missing verification is what stops the
  // reveal. The log output is captured only to keep it out of the test's own.
  EXPECT_FALSE(app::on_reveal_password(env.context, 0, nullptr, password, message));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(message, "Login password check failed or the saved credential could not be read");
  EXPECT_TRUE(password.empty());
}

TEST(HostCallbacks, ImportMergesAndReloads) {
  HostEnv env({saved("A", "a")});
  std::string error;
  // A2 has another id and name than A but the same user, host and port, and that makes it a
  // duplicate. X is the only new host, hence the result 1.
  ASSERT_TRUE(core::save_saved_sessions(env.home.file("other.json"),
                                        {saved("X", "x"), saved("A2", "a")}, error));
  std::vector<core::SessionItem> rows;
  std::string message = "untouched";
  EXPECT_EQ(
      app::on_import_sessions(env.context, 5, env.home.file("other.json"), rows, error, message),
      1);
  EXPECT_EQ(message, "untouched");
  // The rows hold just the newly added host, while the shared list below holds both.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "X");
  EXPECT_EQ(env.context.hosts->size(), 2u);

  // An unknown kind gives -1, which keeps a failure apart from an import that found nothing new
  // and gives 0.
  EXPECT_EQ(app::on_import_sessions(env.context, 9, "", rows, error, message), -1);
  EXPECT_EQ(error, "unknown import kind 9");
}

TEST(HostCallbacks, AutomaticImportSummary) {
  struct Case {
    int added;
    core::ImportCounts counts;
    int language;
    const char* want;
  };
  // The added number is the separate argument and the duplicates are the first count: 2 with {3,
  // 5, 1} reads "2 added, 3 duplicates", and the 5 does not appear. A third count above zero
  // appends the note about unreadable files.
  const Case cases[] = {
      {2,
       {3, 5, 1},
       core::UiLanguageEnglish,
       "Import complete: 2 added, 3 duplicates; some files could not be read, try manual import"},
      {2, {3, 5, 0}, core::UiLanguageChinese, "自动导入完成：新增 2，重复 3"},
      {0,
       {0, 0, 0},
       core::UiLanguageEnglish,
       "No sessions found; use a manual import option to choose a configuration file"},
      {0,
       {1, 0, 2},
       core::UiLanguageChinese,
       "未找到可导入的会话，可用下方选项手动选择配置文件；部分配置无法读取，可尝试手动导入"},
  };
  for (const Case& c : cases) {
    core::set_ui_language(c.language);
    EXPECT_EQ(app::format_import_summary(c.added, c.counts), c.want);
  }
  // The language is shared by the whole process, so it is set back for the tests that run later in
  // it.
  core::set_ui_language(core::UiLanguageEnglish);
}

// Settings, hotkeys and preferences are each saved and then loaded into fresh objects, so a value
// can only come back by way of the disk or the credential store.
TEST(HostCallbacks, SettingsHotkeysAndPreferencesRoundTrip) {
  HostEnv env;
  std::vector<core::SettingRow> rows = app::make_settings_table();
  rows[14].value = "18";
  rows[4].toggle = true;
  // Row 28 is handled as a secret: its value goes to the credential store under
  // kAccountTokenStoreAccount, and the settings file must not contain it.
  rows[28].value = "bearer-token";
  app::on_save_settings(rows);
  const std::string text = qmtest::read_file(core::resolve_settings_path());
  EXPECT_EQ(text.find("bearer-token"), std::string::npos);  // the token is never in the clear
  EXPECT_EQ(secret_of(core::kAccountTokenStoreAccount), "bearer-token");
  std::vector<core::SettingRow> loaded = app::make_settings_table();
  // The secret store has to be passed in, as the file alone cannot give row 28 its value back.
  core::load_settings(loaded, app::make_settings_secret_store());
  EXPECT_EQ(loaded[14].value, "18");
  EXPECT_TRUE(loaded[4].toggle);
  EXPECT_EQ(loaded[28].value, "bearer-token");
  // Signing out empties the row and removes the token from the store.
  rows[28].value.clear();
  // An empty value has to delete the stored entry. If it were merely skipped, the next load would
  // bring the token back.
  app::on_save_settings(rows);
  EXPECT_EQ(secret_of(core::kAccountTokenStoreAccount), "<none>");

  auto bindings = core::make_default_hotkeys();
  bindings[0].keys = "Ctrl+Shift+C";
  app::on_save_hotkeys(bindings);
  auto loaded_bindings = core::make_default_hotkeys();
  core::load_hotkeys(loaded_bindings);
  EXPECT_EQ(loaded_bindings[0].keys, "Ctrl+Shift+C");

  app::UiShellState state;
  state.host_sort_mode = 2;
  state.sftp_split = 0.3f;
  core::UiPreferences base;
  // The shell state does not hold the settings window's place. It is set in the base, and
  // collect_preferences keeps it while adding the state's own fields.
  base.settings_window = {true, 1, 2, 800, 600};
  const core::UiPreferences prefs = state.collect_preferences(base);
  std::filesystem::create_directories(
      std::filesystem::path(core::resolve_ui_preferences_path()).parent_path());
  app::on_save_preferences(prefs);
  core::UiPreferences back;
  std::string error;
  ASSERT_TRUE(core::load_ui_preferences(back, error)) << error;
  // Compares everything, so it also shows that the window's place from the base and the split
  // value survive the file format.
  EXPECT_EQ(back, prefs);
  app::UiShellState applied;
  applied.apply_preferences(back);
  EXPECT_EQ(applied.host_sort_mode, 2);
  EXPECT_FLOAT_EQ(applied.sftp_split, 0.3f);
}

TEST(HostCallbacks, SaveFailuresAreLoggedOnly) {
  HostEnv env;
  // A regular file where the folder should be: no save can succeed.
  qmtest::write_file(env.home.file("not-a-dir"), "");
  ::setenv("KORVEL_SETTINGS", env.home.file("not-a-dir/settings.conf").c_str(), 1);
  ::setenv("KORVEL_HOTKEYS", env.home.file("not-a-dir/hotkeys.conf").c_str(), 1);
  ::setenv("KORVEL_UI_PREFERENCES", env.home.file("not-a-dir/ui.conf").c_str(), 1);
  ::testing::internal::CaptureStderr();
  // These callbacks return nothing, so the log line is the only sign of a failed save. All three
  // run before the output is read, which shows that one failure does not stop the next.
  app::on_save_settings(app::make_settings_table());
  app::on_save_hotkeys(core::make_default_hotkeys());
  app::on_save_preferences(core::UiPreferences{});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[korvel-shell] settings save failed\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[korvel-shell] hotkeys save failed\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[korvel-shell] preferences save: "), std::string::npos) << err;
}

TEST(LiveState, FreshStateAndForwardCallbacks) {
  HostEnv env;
  app::LiveState& live = *env.context.live;
  // A fresh state comes with three rules, none of them running. Rules added below are appended, so
  // they start at index 3.
  ASSERT_EQ(live.rules.size(), 3u);
  EXPECT_FALSE(live.connected);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(live.runtimes.is_active(i));
  EXPECT_EQ(live.rules[1].local_host, "localhost");
  EXPECT_EQ(live.rules[2].remote_host, "");

  // Starts as true to show that a refused toggle leaves the caller's value alone.
  bool now_active = true;
  std::string error;
  EXPECT_FALSE(app::on_toggle_forward(env.context, 0, now_active, error));
  EXPECT_EQ(error, "connect a session first");
  EXPECT_TRUE(now_active);
  // These are the values just outside 0 to 2. No session is connected here either, so the other
  // message shows that the index is checked before the connection.
  for (int bad : {-1, 3}) {
    EXPECT_FALSE(app::on_toggle_forward(env.context, bad, now_active, error));
    EXPECT_EQ(error, "rule index out of range");
  }

  app::on_add_forward(env.context, 0, 8081, "", 81);
  app::on_add_forward(env.context, 1, 8082, "db", 82);
  // Kind 0 gives a local forward, 1 a remote one, and the unlisted 7 a dynamic one. Host and port
  // are stored as passed, even the port -4.
  app::on_add_forward(env.context, 7, 8083, "x", -4);
  ASSERT_EQ(live.rules.size(), 6u);
  EXPECT_EQ(live.rules[3].kind, ssh::ForwardKind::Local);
  EXPECT_EQ(live.rules[3].remote_host, "");
  EXPECT_EQ(live.rules[4].kind, ssh::ForwardKind::Remote);
  EXPECT_EQ(live.rules[5].kind, ssh::ForwardKind::Dynamic);
  EXPECT_EQ(live.rules[5].remote_port, -4);
  EXPECT_EQ(live.rules[5].local_host, "127.0.0.1");
  EXPECT_TRUE(live.rules[5].enabled);

  EXPECT_EQ(app::on_fill_password(env.context, 0), "");
}

TEST(ConnectCallbacks, RefusalsBeforeAnyConnection) {
  SavedSession odd = saved("G", "g");
  odd.connectionProtocol = "gopher";
  SavedSession ftp = saved("F", "f", 21);
  ftp.connectionProtocol = "ftp";
  HostEnv env({odd, ftp});
  terminal::ShellTerminalSession terminal(24, 80);
  files::ShellSftpSession sftp;
  std::unique_ptr<files::RemoteBrowse> browse;
  struct Screen : remote_desktop::RemoteScreen {
    bool is_connected() const override { return true; }
    int width() const override { return 0; }
    int height() const override { return 0; }
    bool take_frame(std::vector<std::uint8_t>&, int&, int&, std::uint64_t&) override {
      return false;
    }
    void send_pointer(int, int, std::uint8_t) override {}
    void send_key(std::uint32_t, bool) override {}
    bool take_cursor(remote_desktop::RemoteCursor&, std::uint64_t&) override { return false; }
    void resize(int, int) override {}
    void send_clipboard(const std::string&) override {}
    bool take_clipboard(std::string&) override { return false; }
  };
  std::unique_ptr<remote_desktop::RemoteScreen> screen = std::make_unique<Screen>();
  // The plain pointer is kept for comparison. It still matches only if the unique_ptr was neither
  // reset nor given another screen.
  const remote_desktop::RemoteScreen* held = screen.get();
  terminal::ConnectionCredentialRequest request;
  std::string error;

  struct Case {
    int index;
    const char* want;
  };
  for (const Case& c :
       {Case{2, "session index out of range"}, Case{-1, "session index out of range"},
        Case{0, "gopher 协议支持开发中（native），暂不可连接。"}}) {
    // Filled with leftovers of an earlier attempt before each call, so the checks below show that
    // on_connect clears the request even when it refuses at once. Old values would make the window
    // ask for a passphrase that nobody needs.
    request = {};
    request.kind = terminal::ConnectionCredentialKind::KeyPassphrase;
    request.status = native::CredentialLoadStatus::Failed;
    request.code = 5;
    request.message = "m";
    EXPECT_FALSE(app::on_connect(env.context, c.index, terminal, sftp, browse, screen, 800, 600,
                                 error, request));
    EXPECT_EQ(error, c.want);
    EXPECT_EQ(request.kind, terminal::ConnectionCredentialKind::None);
    EXPECT_EQ(request.status, native::CredentialLoadStatus::NotFound);
    EXPECT_EQ(request.code, 0u);
    EXPECT_TRUE(request.message.empty());
    EXPECT_EQ(screen.get(), held);
    EXPECT_FALSE(browse);
  }
  // An FTP host of a named user without a stored password asks for one before
  // any connection.
  EXPECT_FALSE(
      app::on_connect(env.context, 1, terminal, sftp, browse, screen, 800, 600, error, request));
  // The refusal is reported through the request and not only through the result, so the caller
  // knows which secret to ask for before it tries again.
  EXPECT_EQ(request.kind, terminal::ConnectionCredentialKind::Password);
  EXPECT_FALSE(browse);
  EXPECT_FALSE(app::on_connect_sftp(env.context, 4, sftp, error, request));
  EXPECT_EQ(error, "session index out of range");
  EXPECT_FALSE(env.context.live->connected);
}

TEST(ConnectCallbacks, CredentialFallbackOrder) {
  std::vector<std::string> asked;
  // Makes a loader that notes every account it is asked for and has an entry for "c" only. The
  // inner function takes the answer by value, as the parameter is gone by the time it runs.
  auto loader = [&](native::CredentialLoadStatus answer_for_c) {
    return [&asked, answer_for_c](const std::string& account, std::string& secret) {
      asked.push_back(account);
      // The secret is written even when the answer is not Ok, so an empty secret after a failure
      // proves that the fallback clears it.
      secret = "s-" + account;
      if (account == "c") return native::CredentialLoadResult{answer_for_c, 0, ""};
      return native::CredentialLoadResult{native::CredentialLoadStatus::NotFound, 0, ""};
    };
  };
  std::string secret;
  // The primary "b" is asked first. In the list the empty name is skipped, "b" is not asked a
  // second time, and "c" ends the search before "d".
  auto r = app::load_credential_fallback(secret, "b", {"", "b", "c", "d"},
                                         loader(native::CredentialLoadStatus::Ok));
  EXPECT_EQ(r.status, native::CredentialLoadStatus::Ok);
  EXPECT_EQ(secret, "s-c");
  EXPECT_EQ(asked, (std::vector<std::string>{"b", "c"}));

  asked.clear();
  // Failed ends the search just as Ok does: "d" is not asked. Going on would hide a store that
  // cannot be read behind a plain "not found".
  r = app::load_credential_fallback(secret, "", {"c", "d"},
                                    loader(native::CredentialLoadStatus::Failed));
  EXPECT_EQ(r.status, native::CredentialLoadStatus::Failed);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(asked, (std::vector<std::string>{"c"}));

  asked.clear();
  r = app::load_credential_fallback(secret, "", {}, loader(native::CredentialLoadStatus::Ok));
  EXPECT_EQ(r.status, native::CredentialLoadStatus::NotFound);
  EXPECT_TRUE(asked.empty());

  // The host loader finds a secret under its primary target only.
  qmtest::TempHome home;
  // Port 0 counts as 22 when the account is built, which is why "host:22|pp" is found below.
  SavedSession h = saved("ID", "host", 0);
  store("ID:password", "by-id");
  // An entry under the host's id alone does not count, although it exists in the store.
  EXPECT_EQ(app::load_host_credential(h, false, secret).status,
            native::CredentialLoadStatus::NotFound);
  EXPECT_TRUE(secret.empty());
  store("host:22|pp", "pp");
  EXPECT_EQ(app::load_host_credential(h, true, secret).status, native::CredentialLoadStatus::Ok);
  EXPECT_EQ(secret, "pp");
  store("root@host:22|pp", "own");  // the host's own key comes first
  EXPECT_EQ(app::load_host_credential(h, true, secret).status, native::CredentialLoadStatus::Ok);
  EXPECT_EQ(secret, "own");
}

TEST(ConnectCallbacks, ProtocolNames) {
  const std::pair<const char*, const char*> names[] = {
      {"ssh", "SSH"}, {"telnet", "Telnet"}, {"ftp", "FTP"}, {"ftps", "FTPS"}, {"vnc", "VNC"},
      {"smb", "SMB"}, {"rdp", "RDP"},       {"SSH", "SSH"}, {"Rdp", "Rdp"},   {"", ""}};
  // Names are matched exactly, in lower case. Other text comes back as it is, so "Rdp" is not
  // turned into "RDP" and an empty name stays empty.
  for (const auto& [text, name] : names) EXPECT_EQ(app::format_protocol_name(text), name);
}

TEST(HostCallbacks, ContextTakesThePasswordOverrideOnce) {
  qmtest::TempHome home;
  ::setenv("KORVEL_PASS", "from-env", 1);
  ::setenv("KORVEL_SESSION_LOG", home.file("logs").c_str(), 1);
  // The variables are read during this call, so they have to be set before it. KORVEL_PASS is also
  // removed from the environment here.
  app::HostCallbackContext context = app::make_host_callback_context(
      std::make_shared<app::SharedHostList>(), std::make_shared<app::LiveState>());
  EXPECT_EQ(context.password_override, "from-env");
  EXPECT_EQ(std::getenv("KORVEL_PASS"), nullptr);  // no child inherits it
  EXPECT_EQ(context.session_log_dir, home.file("logs"));

  app::UiShellWindowOptions options;
  EXPECT_EQ(options.title, "Quillmere");
  EXPECT_EQ(options.width, 1280);
  EXPECT_EQ(options.height, 800);
  EXPECT_EQ(options.terminal_font_px, 16);
  EXPECT_EQ(options.frame_limit, 0);
  EXPECT_EQ(options.panel_shader_path, nullptr);
  app::install_host_callbacks(options, context);
  // An empty std::function counts as false, so this fails if install_host_callbacks leaves one of
  // the listed callbacks unset.
  EXPECT_TRUE(options.on_save_preferences && options.on_connect && options.on_connect_sftp &&
              options.on_toggle_forward && options.on_take_lost_forwards &&
              options.on_add_forward && options.on_save_settings && options.on_save_hotkeys &&
              options.on_fill_password && options.on_add_host && options.on_edit_host &&
              options.on_load_host_draft && options.on_reveal_password && options.on_delete_host &&
              options.on_import_sessions && options.on_reload_sessions);
  // The answer is empty although the context holds the override "from-env".
  EXPECT_EQ(options.on_fill_password(0), "");
  EXPECT_TRUE(options.on_take_lost_forwards().empty());  // nothing runs yet
}
