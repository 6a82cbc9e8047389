#pragma once
// libssh2 and OpenSSL are opened when the program first calls into them, not
// when it starts: nothing before the first frame uses them, and mapping and
// relocating them (libcrypto alone has some 21,000 relocations) took about
// 8 ms of every start, all of it before `main` and so before the GL driver's
// load could begin.
//
// How: the program links no such library. `on_demand_stubs.S` defines every
// function of theirs that the code calls, as a two-instruction stub that
// jumps through a slot of its own; the slot starts empty, and the first call
// lands in `qm_on_demand_resolve`, which opens the library (once per library),
// looks the function up, fills the slot and jumps on with the caller's
// registers and stack as they were. A function the code newly calls that has
// no stub yet shows as an undefined symbol when the program links.
//
// A library that cannot be opened, or that lacks a function, ends the process
// with one line on standard error naming the library, the reason from the
// loader and the Debian package to install; there is no sensible result to
// hand back to a caller that expects a live TLS or SSH call.
//
// Threads: any thread may make the first call; the library opens once and the
// slots are filled with atomic stores. The library stays loaded until exit.

#include <cstddef>
#include <mutex>
#include <string>

namespace korvel::platform {

class OnDemandLibrary {
 public:
  constexpr OnDemandLibrary(const char* soname, const char* package)
      : soname_(soname), package_(package) {}
  OnDemandLibrary(const OnDemandLibrary&) = delete;
  OnDemandLibrary& operator=(const OnDemandLibrary&) = delete;

  const char* soname() const { return soname_; }
  // The library's handle, opened by the first call; null when it cannot be
  // opened, with the reason in `error`.
  void* handle(std::string& error);
  // The address of `name` in the library; null with the reason in `error`.
  void* symbol(const char* name, std::string& error);
  // `symbol`, or the line explaining what is missing and the end of the process.
  void* symbol_or_exit(const char* name);

 private:
  const char* soname_;
  const char* package_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string open_error_;
};

// Whether `soname` is mapped into this process now (for tests and checks).
bool library_is_loaded(const char* soname);

}  // namespace korvel::platform

// The libraries behind the stubs (C names: the stubs refer to them).
extern "C" korvel::platform::OnDemandLibrary qm_on_demand_libssh2;
extern "C" korvel::platform::OnDemandLibrary qm_on_demand_libssl;
extern "C" korvel::platform::OnDemandLibrary qm_on_demand_libcrypto;
