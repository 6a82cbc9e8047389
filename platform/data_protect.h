#pragma once
// Per-user data protection: secrets are sealed with AES-256-GCM under a random
// 32-byte key that only the current user can read (a 0600 file in the
// configuration directory, which is kept 0700). A sealed blob is opaque; a blob
// that was changed, cut short, or sealed under another key fails to open and
// never yields bytes. Plus standard base64 for storing blobs in text files.

#include <string>
#include <string_view>

namespace korvel::platform {

enum class ProtectStatus { Ok = 0, AccessDenied = 1, Cancelled = 2, Failed = 3 };

// Path of the per-user key: $HOME (else $USERPROFILE, else ".") + "/.config/quillmere/protect.key".
std::string protect_key_path();

// Seals `plain`. The key is created on first use (0600, exclusive create, never
// through a symlink). On failure returns false with an errno value in `code`.
bool protect_data(std::string_view plain, std::string& blob, int& code);

// Opens a blob made by protect_data. `plain` is empty unless the result is Ok.
// A missing key, a tampered or truncated blob: Failed (code ENOENT / EBADMSG);
// an unreadable key: AccessDenied (code EACCES).
ProtectStatus unprotect_data(std::string_view blob, std::string& plain, int& code);

// Standard base64 (RFC 4648, padded) on one line; empty input gives empty text.
std::string base64_encode(std::string_view bytes);

// Strict decoder of the form above (no whitespace, padding only at the end).
bool base64_decode(std::string_view text, std::string& bytes);

}  // namespace korvel::platform
