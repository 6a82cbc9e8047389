#pragma once
// Per-user data protection: secrets are sealed with AES-256-GCM under a random
// 32-byte key. The key is handed in by the caller (the credential store keeps
// it in the desktop's Secret Service) or, where no such service exists, read
// from a 0600 file in the configuration directory (kept 0700). A sealed blob is
// opaque; a blob that was changed, cut short, sealed under another key or for
// another context fails to open and never yields bytes. Plus standard base64
// for storing blobs in text files.
//
// Blob forms: version byte, 12-byte nonce, cipher text, 16-byte tag.
//   1: the version byte is the only authenticated data (older stores);
//   2: the version byte and the caller's context (the credential store's
//      account name) are authenticated, so a blob moved to another account
//      fails to open.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::platform {

enum class ProtectStatus { Ok = 0, AccessDenied = 1, Cancelled = 2, Failed = 3 };

inline constexpr std::size_t kProtectKeyBytes = 32;

// Path of the per-user key: $HOME (else $USERPROFILE, else ".") + "/.config/quillmere/protect.key".
std::string protect_key_path();

// Seals `plain` as a version 1 blob under the key file's key. The key is created on first use
// (0600, exclusive create, never through a symlink). On failure returns false with an errno value
// in `code`.
bool protect_data(std::string_view plain, std::string& blob, int& code);

// Opens a blob made by protect_data. `plain` is empty unless the result is Ok.
// A missing key, a tampered or truncated blob: Failed (code ENOENT / EBADMSG);
// an unreadable key: AccessDenied (code EACCES).
ProtectStatus unprotect_data(std::string_view blob, std::string& plain, int& code);

// Reads the key file into `key` (kProtectKeyBytes bytes): 0, or an errno value
// (ENOENT when there is none, EBADMSG for a file of another size, EACCES for a
// link or an unreadable file).
int read_protect_key_file(unsigned char* key);

// The same, creating the key file (0600, exclusively, never through a link)
// when there is none; concurrent first uses agree on one key.
int load_or_create_protect_key_file(unsigned char* key);

// Seals `plain` under `key` as a version 2 blob bound to `context`. On failure
// returns false with an errno value in `code`.
bool seal_data(const unsigned char* key, std::string_view context, std::string_view plain,
               std::string& blob, int& code);

// Opens a version 2 blob sealed for `context`, or a version 1 blob (which
// carries no context). `plain` is empty unless the result is Ok; a tampered,
// truncated, foreign or misplaced blob: Failed with EBADMSG.
ProtectStatus open_data(const unsigned char* key, std::string_view context, std::string_view blob,
                        std::string& plain, int& code);

// The version byte of a blob, 0 for one too short to be a blob.
int protected_blob_version(std::string_view blob);

// Standard base64 (RFC 4648, padded) on one line; empty input gives empty text.
std::string base64_encode(std::string_view bytes);

// Strict decoder of the form above (no whitespace, padding only at the end).
bool base64_decode(std::string_view text, std::string& bytes);

}  // namespace korvel::platform
