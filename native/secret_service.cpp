#include "native/secret_service.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

namespace korvel::native {

namespace {

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "org.quillmere.CredentialStoreKey",
      SECRET_SCHEMA_NONE,
      {{"store", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

bool session_bus_possible() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st;
    const std::string socket = std::string(runtime) + "/bus";
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  }
  // The shared session connection would end the whole program (SIGTERM) when
  // the bus goes away; losing the bus only means losing the Secret Service.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    const bool open = !g_dbus_connection_is_closed(bus);
    g_object_unref(bus);
    return open;
  }
  return false;
}

// No bus, no service on it, or a bus that cannot be reached: the service is
// absent. Errors of the service itself (a locked keyring, a refused or
// cancelled prompt) are failures: falling back to a key file then would put
// the secrets beside their key after all.
SecretServiceStatus classify(GError* error, std::string& text) {
  text = error->message ? error->message : "Secret Service error";
  if (error->domain == G_DBUS_ERROR) return SecretServiceStatus::Unavailable;
  if (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED)
    return SecretServiceStatus::Unavailable;
  return SecretServiceStatus::Failed;
}

}  // namespace

SecretServiceStatus secret_service_lookup_key(const std::string& store_path, std::string& value,
                                              std::string& error) {
  value.clear();
  error.clear();
  if (!session_bus_possible()) return SecretServiceStatus::Unavailable;
  GError* failure = nullptr;
  gchar* found = secret_password_lookup_sync(key_schema(), nullptr, &failure, "store",
                                             store_path.c_str(), nullptr);
  if (failure) {
    const SecretServiceStatus status = classify(failure, error);
    g_error_free(failure);
    if (found) secret_password_free(found);
    return status;
  }
  if (!found) return SecretServiceStatus::NotFound;
  value = found;
  secret_password_free(found);  // wipes the service's copy
  return SecretServiceStatus::Ok;
}

SecretServiceStatus secret_service_store_key(const std::string& store_path,
                                             const std::string& value, std::string& error) {
  error.clear();
  if (!session_bus_possible()) return SecretServiceStatus::Unavailable;
  GError* failure = nullptr;
  const std::string label = "Quillmere credential store key (" + store_path + ")";
  const gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                 label.c_str(), value.c_str(), nullptr, &failure,
                                                 "store", store_path.c_str(), nullptr);
  if (failure) {
    const SecretServiceStatus status = classify(failure, error);
    g_error_free(failure);
    return status;
  }
  if (!ok) {
    error = "Secret Service refused the key";
    return SecretServiceStatus::Failed;
  }
  return SecretServiceStatus::Ok;
}

bool secret_service_answers() {
  std::string value, error;
  const SecretServiceStatus status =
      secret_service_lookup_key("/nonexistent/quillmere-probe", value, error);
  return status == SecretServiceStatus::Ok || status == SecretServiceStatus::NotFound;
}

}  // namespace korvel::native
