#include "native/secret_service.h"

#include <dlfcn.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

namespace korvel::native {

namespace {

// libsecret (with GIO and GObject) is opened by the first call that has a
// session bus to talk to, not linked: linking would load it at every start of
// the program, and most runs never reach the Secret Service before their
// window is up, if at all.
struct SecretApi {
  GDBusConnection* (*bus_get_sync)(GBusType, GCancellable*, GError**) = nullptr;
  void (*set_exit_on_close)(GDBusConnection*, gboolean) = nullptr;
  gboolean (*is_closed)(GDBusConnection*) = nullptr;
  void (*object_unref)(gpointer) = nullptr;
  void (*error_free)(GError*) = nullptr;
  GQuark (*dbus_error_quark)() = nullptr;
  GQuark (*io_error_quark)() = nullptr;
  gchar* (*lookup_sync)(const SecretSchema*, GCancellable*, GError**, ...) = nullptr;
  gboolean (*store_sync)(const SecretSchema*, const gchar*, const gchar*, const gchar*,
                         GCancellable*, GError**, ...) = nullptr;
  void (*password_free)(gchar*) = nullptr;
};

template <typename Fn>
bool bind_symbol(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  return fn != nullptr;
}

// Opened once and kept for the rest of the run; null when libsecret is missing
// (the service then counts as absent).
const SecretApi* secret_api() {
  static const SecretApi* const api = []() -> const SecretApi* {
    void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static SecretApi a;
    if (!bind_symbol(lib, "g_bus_get_sync", a.bus_get_sync) ||
        !bind_symbol(lib, "g_dbus_connection_set_exit_on_close", a.set_exit_on_close) ||
        !bind_symbol(lib, "g_dbus_connection_is_closed", a.is_closed) ||
        !bind_symbol(lib, "g_object_unref", a.object_unref) ||
        !bind_symbol(lib, "g_error_free", a.error_free) ||
        !bind_symbol(lib, "g_dbus_error_quark", a.dbus_error_quark) ||
        !bind_symbol(lib, "g_io_error_quark", a.io_error_quark) ||
        !bind_symbol(lib, "secret_password_lookup_sync", a.lookup_sync) ||
        !bind_symbol(lib, "secret_password_store_sync", a.store_sync) ||
        !bind_symbol(lib, "secret_password_free", a.password_free))
      return nullptr;
    return &a;
  }();
  return api;
}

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

bool session_bus_possible(const SecretApi*& api) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st;
    const std::string socket = std::string(runtime) + "/bus";
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  }
  api = secret_api();
  if (!api) return false;
  // The shared session connection would end the whole program (SIGTERM) when
  // the bus goes away; losing the bus only means losing the Secret Service.
  if (GDBusConnection* bus = api->bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    api->set_exit_on_close(bus, FALSE);
    const bool open = !api->is_closed(bus);
    api->object_unref(bus);
    return open;
  }
  return false;
}

// No bus, no service on it, or a bus that cannot be reached: the service is
// absent. Errors of the service itself (a locked keyring, a refused or
// cancelled prompt) are failures: falling back to a key file then would put
// the secrets beside their key after all.
SecretServiceStatus classify(const SecretApi& api, GError* error, std::string& text) {
  text = error->message ? error->message : "Secret Service error";
  if (error->domain == api.dbus_error_quark()) return SecretServiceStatus::Unavailable;
  if (error->domain == api.io_error_quark() && error->code != G_IO_ERROR_CANCELLED)
    return SecretServiceStatus::Unavailable;
  return SecretServiceStatus::Failed;
}

}  // namespace

SecretServiceStatus secret_service_lookup_key(const std::string& store_path, std::string& value,
                                              std::string& error) {
  value.clear();
  error.clear();
  const SecretApi* api = nullptr;
  if (!session_bus_possible(api)) return SecretServiceStatus::Unavailable;
  GError* failure = nullptr;
  gchar* found =
      api->lookup_sync(key_schema(), nullptr, &failure, "store", store_path.c_str(), nullptr);
  if (failure) {
    const SecretServiceStatus status = classify(*api, failure, error);
    api->error_free(failure);
    if (found) api->password_free(found);
    return status;
  }
  if (!found) return SecretServiceStatus::NotFound;
  value = found;
  api->password_free(found);  // wipes the service's copy
  return SecretServiceStatus::Ok;
}

SecretServiceStatus secret_service_store_key(const std::string& store_path,
                                             const std::string& value, std::string& error) {
  error.clear();
  const SecretApi* api = nullptr;
  if (!session_bus_possible(api)) return SecretServiceStatus::Unavailable;
  GError* failure = nullptr;
  const std::string label = "Quillmere credential store key (" + store_path + ")";
  const gboolean ok =
      api->store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                      nullptr, &failure, "store", store_path.c_str(), nullptr);
  if (failure) {
    const SecretServiceStatus status = classify(*api, failure, error);
    api->error_free(failure);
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
