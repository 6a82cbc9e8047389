#pragma once
// SSH key generation, import and pasted keys. Keys are made by the system's
// OpenSSH key tool; this unit picks names, folders and arguments and reads the
// public key back. Generated keys and the built-in key live in ~/.ssh, pasted keys
// and certificates in the configuration directory's "keys" folder, imported keys
// stay where they are. Every private key written here is created 0600 (folders
// 0700) and never replaces an existing key file.

#include <string>

namespace korvel::native {

// A new Ed25519 key without a passphrase, ~/.ssh/vantle-<unix time> (a "-2", "-3", ...
// suffix when that name is taken, so two keys made in one second never collide).
bool generate_ed25519_key(std::string& name, std::string& public_key, std::string& key_path,
                          std::string& error);

// A new FIDO2-bound ECDSA key ("ecdsa-sk"), ~/.ssh/vantle-fido2-<unix time>.
bool generate_fido2_key(std::string& name, std::string& public_key, std::string& key_path,
                        std::string& error);

// Hardware keys of another platform: always false with "Secure Enclave keys are macOS-only".
bool generate_secure_enclave_key(std::string& public_key, std::string& error);

// Replaces the built-in ECDSA P-256 key. The new pair is made under a temporary
// name first, so a failure leaves the old key as it was.
bool regenerate_builtin_key(std::string& public_key, std::string& key_path, std::string& error);

// find_home_dir() + "/.ssh/quillmere_ecdsa".
std::string resolve_builtin_key_path();

// True when the built-in public-key file exists and is not empty; `public_key` is
// left untouched when the file does not exist.
bool read_builtin_public_key(std::string& public_key);

// Removes the built-in key and its public-key file; always true.
bool delete_builtin_key();

// Lets the user pick a private-key file (starting in ~/.ssh) and returns its file
// name, path and public key (empty when it could not be derived, e.g. encrypted).
// Cancelled: false with an empty error.
bool import_private_key(std::string& name, std::string& public_key, std::string& key_path,
                        std::string& error);

// The import of one chosen file. A file without a private key in it (a public
// key, a certificate, anything else) fails with "not a private key file", one
// over 1 MiB with "the file is too large to be a private key file". The public
// key is read from path + ".pub" (one over 1 MiB fails with "the .pub file
// beside the key is too large to be a public key file"), else derived by the
// key tool; a key that wants a passphrase is imported without one (empty public
// key); any other refusal of the tool fails with the tool's reason ("bad
// permissions").
bool import_private_key_file(const std::string& path, std::string& name, std::string& public_key,
                             std::string& key_path, std::string& error);

// True when the text holds a PEM or OpenSSH private key ("PRIVATE KEY-----").
bool holds_private_key(const std::string& text);

// The public key beside the private key (path + ".pub"), else derived by the key
// tool with an empty passphrase; empty when neither works (an encrypted key fails
// without asking anybody).
std::string derive_public_key(const std::string& private_key_path);

// Stores pasted texts under <config>/keys/<name with tab, space and "/" made "_">;
// an empty name becomes key-<unix time>, with a "-2", "-3", ... suffix when a
// key, .pub or -cert.pub file of that name exists.
// A new private key never replaces an existing file; its public key is derived
// from it when none was pasted. Writing a private key narrows the configuration
// folder and the keys folder to 0700 when this user owns them. The private key's
// CR LF line ends become LF. The pasted public key and certificate lose their
// trailing CR, LF and blanks; a public key that still holds a CR or LF is refused
// with "the public key must be a single line", and a public key or certificate
// holding a private key is refused, both before anything is written. When a
// later write fails, the files this call wrote are removed and the call fails
// ("could not write the public key file", "... certificate file").
bool save_pasted_key(const std::string& name, const std::string& private_key,
                     const std::string& public_key, const std::string& certificate,
                     std::string& key_path, std::string& public_key_out, std::string& error);

// One POSIX shell line that creates ~/.ssh (700) and appends the key, quoted so that
// the shell takes every character literally, to ~/.ssh/authorized_keys (600).
// Empty for a key holding a CR or LF, which would become several lines there.
std::string make_authorized_keys_command(const std::string& public_key);

}  // namespace korvel::native
