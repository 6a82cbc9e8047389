#pragma once
// The identities list: the user's keys and certificates as the keychain page shows
// them, kept in identities.tsv in the configuration directory (name, type label,
// public key, key path and kind, TAB-separated, one line each). It holds no secret.

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::native {

// Stored as its number; a number outside these is kept as it is.
enum class IdentityKind : std::int32_t { Key = 0, Certificate = 1, BuiltIn = 2, Fido2 = 3 };

// One row of the window's key list.
struct KeyItem {
  std::string name;
  std::string type_label;
  std::string public_key;
  std::string install_command;  // make_authorized_keys_command of the key; not stored
  std::string private_key_path;  // for a certificate, the path of its "-cert.pub" file
  IdentityKind kind = IdentityKind::Key;  // BuiltIn: the built-in or a hardware-bound ECDSA key
};

// One line of identities.tsv.
struct SavedIdentity {
  std::string name;
  std::string type_label;
  std::string public_key;
  std::string key_path;
  IdentityKind kind = IdentityKind::Key;
};

// ensure_config_dir() + "/identities.tsv" (the folder is created on the way).
std::string resolve_identities_path();

// The identities in file order; empty when the file is missing. A certificate
// row whose file still holds the row's text gets that text back with its line
// breaks (see write_identities_file).
std::vector<SavedIdentity> load_identities();

// Rewrites the file (temporary file, then replace). TAB, CR and LF inside a
// field become spaces so that a field can never split a line. False, with the
// reason in `error` when given, when the file could not be written; the file
// on disk is then the one from before.
bool write_identities_file(const std::vector<SavedIdentity>& identities,
                           std::string* error = nullptr);

// Writes the rows that have a key path other than the built-in key's; false
// as write_identities_file.
bool save_identities(const std::vector<KeyItem>& rows, std::string* error = nullptr);

}  // namespace korvel::native
