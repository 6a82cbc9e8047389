#pragma once
// settings.conf and hotkeys.conf: small tab-separated files that only change the
// values of rows and bindings the program already has. The built-in tables are the
// authority; nothing in a file adds, removes or reorders a row.
//
// The account token row never reaches settings.conf in the clear: it lives in the
// credential store, reached through the injected SettingsSecretStore so this layer
// stays below the credential code.

#include <functional>
#include <string>
#include <vector>

#include "app/core/rows.h"

namespace korvel::core {

// One hotkey row of the window state (the window state refers to it as its nested
// HotkeyBinding).
struct HotkeyBinding {
  std::string id;  // "Copy", "Paste", "Find", "Clear", "SplitV", "SplitH"
  std::string label;  // in the UI language current when the table was built
  std::string keys;  // display text such as "⌘C"; empty = no keys
  std::string default_keys;  // the built-in combination
};

// Label of the hidden row that holds the account's bearer token.
inline constexpr const char* kAccountTokenLabel = "账号令牌";
// Credential-store account under which the token is kept. It has no ":", so no
// host's store key ("host:port", "id:password", ...) can ever equal it.
inline constexpr const char* kAccountTokenStoreAccount = "quillmere/account-token";
// Built-in local development address of the sync service; a stored value equal to
// it never replaces the built-in sync-server address.
inline constexpr const char* kLocalSyncDevAddress = "http://127.0.0.1:18080";

// The credential store as the settings store sees it. Empty functions mean "no
// store": the token is then neither restored nor persisted (and never written in
// the clear).
struct SettingsSecretStore {
  // True with the secret when the account has an entry.
  std::function<bool(const std::string& account, std::string& secret)> load;
  std::function<bool(const std::string& account, const std::string& secret, std::string& error)>
      store;
  std::function<bool(const std::string& account)> remove;
  // True when the store answers that the account has no entry, as opposed to
  // not being readable now. May be empty (then never taken as absent).
  std::function<bool(const std::string& account)> absent;
};

std::vector<SettingRow> parse_settings_text(const std::string& text);
// Writes the token row with an empty value.
std::string format_settings_text(const std::vector<SettingRow>& rows);

// Applies settings.conf to the built-in table, then the token from the store.
// The result is remembered as what this process last read (see save_settings).
void load_settings(std::vector<SettingRow>& rows, const SettingsSecretStore& secrets = {});
// Replaces settings.conf (mode 0600, never creating its directory) and moves the
// token into the store (or deletes it when the row is empty). False when the file
// could not be written or the token could not be kept; the in-memory table is
// untouched either way.
// A row whose value is still the one this process last read or wrote is
// written with the value stored now instead (the token row with the store's
// token, or none when the store has no entry and the file no clear token: a
// sign-out in another window), so a change that another window of the program
// saved meanwhile is not put back by a save of an unrelated row.
bool save_settings(const std::vector<SettingRow>& rows, const SettingsSecretStore& secrets = {});

// The six built-in bindings, labelled in the current UI language.
std::vector<HotkeyBinding> make_default_hotkeys();
// The bindings read are remembered as what this process last read.
void load_hotkeys(std::vector<HotkeyBinding>& bindings);
// A binding whose keys are still those this process last read or wrote is
// written with the keys stored now, as with the settings.
bool save_hotkeys(const std::vector<HotkeyBinding>& bindings);

}  // namespace korvel::core
