/*
 * Opens a shared library at its first use and hands out addresses from it. A stub's first call
 * enters the resolver at the end, which goes through symbol_or_exit and symbol to handle, then
 * stores the address in the stub's slot. The result of the open, good or bad, is kept for the life
 * of the object.
 */
#include "platform/on_demand/on_demand_library.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvel::platform {

void* OnDemandLibrary::handle(std::string& error) {
  std::call_once(once_, [this] {
    // Local: the program's own stubs stay the only names it binds to, and the
    // library's dependencies come in with it.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = ::dlerror();
      // The open is not retried, so the reason is kept for later callers; dlerror gives it only
      // once.
      open_error_ = why ? why : "unknown reason";
    }
  });
  if (!handle_) error = open_error_;
  return handle_;
}

void* OnDemandLibrary::symbol(const char* name, std::string& error) {
  void* h = handle(error);
  if (!h) return nullptr;
  ::dlerror();
  void* address = ::dlsym(h, name);
  if (!address) {
    const char* why = ::dlerror();
    error = why ? why : std::string(name) + " not found";
  }
  return address;
}

void* OnDemandLibrary::symbol_or_exit(const char* name) {
  std::string error;
  if (void* address = symbol(name, error)) return address;
  std::fprintf(stderr, "[quillmere] cannot use %s for %s: %s (install the Debian package %s)\n",
               soname_, name, error.c_str(), package_);
  std::fflush(stderr);
  std::abort();
}

bool library_is_loaded(const char* soname) {
  struct Search {
    const char* soname;
    bool found;
  } search{soname, false};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        const char* path = info->dlpi_name ? info->dlpi_name : "";
        // A path such as /usr/lib/libssl.so.3 becomes libssl.so.3; a name without a slash is
        // compared whole.
        const char* base = std::strrchr(path, '/');
        base = base ? base + 1 : path;
        if (std::strcmp(base, s->soname) == 0) s->found = true;
        return s->found ? 1 : 0;
      },
      &search);
  return search.found;
}

}  // namespace korvel::platform

// Constant initialisation makes these three usable even by a stub called from another file's
// static constructor.
constinit korvel::platform::OnDemandLibrary qm_on_demand_libssh2("libssh2.so.1", "libssh2-1");
constinit korvel::platform::OnDemandLibrary qm_on_demand_libssl("libssl.so.3", "libssl3");
constinit korvel::platform::OnDemandLibrary qm_on_demand_libcrypto("libcrypto.so.3", "libssl3");

// Called by the stubs' common entry with the library and the stub's slot; the
// function's name is stored right behind the slot.
extern "C" void* qm_on_demand_resolve(korvel::platform::OnDemandLibrary* library, void** slot) {
  const char* name = reinterpret_cast<const char*>(slot + 1);
  void* address = library->symbol_or_exit(name);
  // Two threads may both resolve one slot; each stores the same address, so their order does not
  // matter.
  __atomic_store_n(slot, address, __ATOMIC_RELEASE);
  return address;
}
