#pragma once
// The credential store: secrets of saved hosts (passwords, key passphrases) kept
// for the current user in one file, creds.dat. Each line is an account, a TAB and
// the base64 of a protected blob (platform/data_protect.h) bound to that account;
// nothing is kept in the clear and nothing is cached between calls. The key that
// seals the entries lives in the desktop's Secret Service (native/secret_service.h),
// not beside the file; only where no Secret Service answers is it kept in a
// private key file. Also the verified password reveal.
//
// Every operation is safe to call from any thread: a process-wide lock serialises
// access to the file, and writers also hold an advisory lock on the file's folder
// so that two running instances never lose each other's updates.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/user_auth.h"

namespace korvel::native {

enum class CredentialLoadStatus : std::int32_t {
  Ok = 0,
  NotFound = 1,
  Cancelled = 2,
  AccessDenied = 3,
  Failed = 4
};

struct CredentialLoadResult {
  CredentialLoadStatus status = CredentialLoadStatus::Ok;
  std::uint64_t code = 0;  // errno value, 13 for malformed data, 0 for none
  std::string message;  // English detail; empty for Ok and a plain NotFound
};

// KORVEL_CRED_FILE when set and not empty; else home (HOME, USERPROFILE, ".")
// + "/.config/quillmere/creds.dat".
std::string resolve_keychain_path();

// Encrypts `secret` and stores it under `account`, replacing an older entry.
bool keychain_store(const std::string& account, const std::string& secret, std::string& error);

// Finds and decrypts the secret of `account`.
CredentialLoadResult keychain_load(const std::string& account, std::string& secret);

// Empty when a Secret Service answers; else the notice, in the UI language,
// that the credential key is kept in a file (the window shows it once).
std::string credential_key_notice(bool chinese);

// Removes the entry of `account`; true also when there was none or no file.
bool keychain_delete(const std::string& account);

// Removes the temporary file (<store>.tmp) that a write killed before its
// rename left beside the store, at start. Only while no window holds the
// store's lock: one that does may be writing that very file now, and its
// own next write removes a leftover first anyway. True when one was removed.
bool keychain_remove_leftover();

// The loader for the secondary targets: always {NotFound, 0, ""} with an empty secret.
CredentialLoadResult load_fallback_credential(const std::string& account, std::string& secret);

// Reads and validates the file into `entries`; the caller holds the store lock.
CredentialLoadResult keychain_read_file(std::map<std::string, std::string>& entries);

// Replaces the file with `entries`; the caller holds the store lock.
bool keychain_write_file(const std::map<std::string, std::string>& entries, std::string& error);

// One-line standard base64; empty input gives empty text.
std::string crypt_base64_encode(const std::vector<std::uint8_t>& bytes);

// Result of a verified reveal.
enum class PasswordRevealResult : std::int32_t {
  Revealed = 0,
  NotFound = 1,
  HelloUnavailable = 2,
  Cancelled = 3,
  Failed = 4,
};

// Verifies the current user (the biometric step, which is unavailable here, then
// PAM with the password that `ask_password` collects) and only then loads the
// password stored under `target`. `secondary_target` and `alternative_targets`
// are accepted and not consulted. `window` is the window that owns the prompt and
// must not be null. Never returns HelloUnavailable.
PasswordRevealResult keychain_load_for_reveal(
    const std::string& target, const std::string& secondary_target, const std::string& prompt,
    std::string& secret, std::string& error, const std::vector<std::string>& alternative_targets,
    void* window, const platform::PasswordPrompt& ask_password);

// The same with the prompt that the window installed (platform::set_password_prompt).
PasswordRevealResult keychain_load_for_reveal(const std::string& target,
                                              const std::string& secondary_target,
                                              const std::string& prompt, std::string& secret,
                                              std::string& error,
                                              const std::vector<std::string>& alternative_targets,
                                              void* window);

}  // namespace korvel::native
