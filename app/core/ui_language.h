#pragma once
// The process-wide UI language and the table of texts that several screens
// share. Other bilingual texts are chosen where they are shown, by testing
// ui_language_is_chinese().

#include <string>

namespace korvel::core {

// Exactly 1 is Chinese; any other value shows English.
enum UiLanguage : int { UiLanguageEnglish = 0, UiLanguageChinese = 1 };

// Rows of the shared text table. Some English texts repeat under several ids
// (their Chinese texts may differ); every id keeps its own row.
enum UiTextId : int {
  UiTextNavHosts = 0,  // Hosts
  UiTextNavPortForwarding = 1,  // Port Forwarding
  UiTextNavSnippets = 2,  // Snippets
  UiTextNavHistory = 3,  // History
  UiTextNavKnownHosts = 4,  // Known Hosts
  UiTextNavSettings = 5,  // Settings
  UiTextNavKeychain = 6,  // Keychain
  UiTextWorkspaces = 7,  // WORKSPACES
  UiTextProduction = 8,  // Production
  UiTextQuickConnectHint = 9,  // Quick connect: ssh user@hostname -p port
  UiTextConnect = 10,  // Connect
  UiTextNewHostButton = 11,  // + New Host
  UiTextTabTerminal = 12,  // Terminal
  UiTextTabFileTransfer = 13,  // File Transfer
  UiTextTabSerial = 14,  // Serial
  UiTextImport = 15,  // Import
  UiTextColumnName = 16,  // Name
  UiTextColumnHosts = 17,  // Hosts
  UiTextSession = 18,  // Session
  UiTextSplit = 19,  // Split
  UiTextConnected = 20,  // Connected
  UiTextNotConnected = 21,  // Not connected
  UiTextSelectHostToConnect = 22,  // Select a host to connect
  UiTextNewHostTitle = 23,  // New Host
  UiTextEditHostTitle = 24,  // Edit Host
  UiTextNewHostSubtitle = 25,  // Save a connection to reach it in one click.
  UiTextEditHostSubtitle = 26,  // Update this saved connection.
  UiTextFieldName = 27,  // Name
  UiTextFieldHost = 28,  // Host / IP
  UiTextFieldPort = 29,  // Port
  UiTextFieldUsername = 30,  // Username
  UiTextCancel = 31,  // Cancel
  UiTextSave = 32,  // Save
  UiTextPageSnippets = 33,  // Snippets
  UiTextPageHistory = 34,  // History
  UiTextPageKnownHosts = 35,  // Known Hosts
  UiTextPageSettings = 36,  // Settings
  UiTextPagePortForwarding = 37,  // Port Forwarding
  UiTextAddForward = 38,  // + Add forward
  UiTextSectionConnection = 39,  // Connection
  UiTextSectionAuthentication = 40,  // Authentication
  UiTextSectionTerminal = 41,  // Terminal
  UiTextSectionAdvanced = 42,  // Advanced
  UiTextSectionJumpHost = 43,  // Jump Host
  UiTextSectionProxy = 44,  // Proxy
  UiTextFieldProtocol = 45,  // Protocol
  UiTextFieldMethod = 46,  // Method
  UiTextFieldPrivateKey = 47,  // Private key
  UiTextFieldUsePassphrase = 48,  // Use passphrase
  UiTextFieldPassphrase = 49,  // Passphrase
  UiTextHintKeepSavedSecret = 50,  // Leave blank to keep saved
  UiTextFieldUseSshAgent = 51,  // Use SSH agent
  UiTextFieldTerminalType = 52,  // Terminal type
  UiTextFieldEncoding = 53,  // Encoding
  UiTextFieldLoginCommand = 54,  // Login command
  UiTextFieldGroup = 55,  // Group
  UiTextFieldKeepAlive = 56,  // Keep-alive (s)
  UiTextFieldNotes = 57,  // Notes
  UiTextFieldEnableJumpHost = 58,  // Enable jump host
  UiTextFieldJumpHost = 59,  // Jump host / IP
  UiTextFieldJumpPort = 60,  // Jump port
  UiTextFieldJumpUsername = 61,  // Jump username
  UiTextFieldProxyType = 62,  // Proxy type
  UiTextFieldProxyHost = 63,  // Proxy host
  UiTextFieldProxyPort = 64,  // Proxy port
  UiTextAuthPassword = 65,  // Password
  UiTextAuthPublicKey = 66,  // Public key
  UiTextOptionNone = 67,  // None
  UiTextNavConnectionHistory = 68,  // History
  UiTextConnectionHistoryTitle = 69,  // Connection history
  UiTextCount = 70
};

// Relaxed atomic: written at start-up and by the language switch, read from
// any thread; nothing else depends on it.
int get_ui_language();
void set_ui_language(int language);
// English becomes Chinese; Chinese (or any other value) becomes English.
void toggle_ui_language();
inline bool ui_language_is_chinese() { return get_ui_language() == UiLanguageChinese; }

// The first of LC_ALL, LC_MESSAGES, LANG that is set and not empty decides:
// Chinese when it contains "zh", else English. None set: Chinese.
int detect_system_language();

// The start-up choice: the system language, overridden by a stored preference
// of exactly "en" or "zh", overridden in turn by the first character of
// KORVEL_LANG ('e' English, 'z' Chinese; null, empty or other: no change).
int pick_startup_language(int system_language, const std::string& preference,
                          const char* korvel_lang);

// The row's text in the current language; the pointer stays valid for the
// whole run. An id outside the table gives "".
const char* translate_ui_text(int id);

}  // namespace korvel::core
