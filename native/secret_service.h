#pragma once
// The credential store's key in the desktop's Secret Service (GNOME Keyring,
// KWallet and the like, over D-Bus through libsecret): one item per store
// file, found by the store's path. The value is the key in base64.
//
// A process without a session bus (no DBUS_SESSION_BUS_ADDRESS and no bus
// socket in XDG_RUNTIME_DIR) is answered Unavailable at once: no bus is ever
// started for it. Calls block while the service answers (it may ask the user
// to unlock the keyring).

#include <string>

namespace korvel::native {

enum class SecretServiceStatus {
  Ok = 0,
  NotFound = 1,  // the service answered and holds no key for the store
  Unavailable = 2,  // no session bus, or no Secret Service on it
  Failed = 3,  // the service answered with an error (locked, refused, cancelled)
};

SecretServiceStatus secret_service_lookup_key(const std::string& store_path, std::string& value,
                                              std::string& error);
SecretServiceStatus secret_service_store_key(const std::string& store_path,
                                             const std::string& value, std::string& error);

// True when a Secret Service answers on the session bus.
bool secret_service_answers();

}  // namespace korvel::native
