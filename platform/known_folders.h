#pragma once
// The user's known folders as the desktop names them (XDG user dirs).
//
// Threads: any; reads the environment and one small file on every call.

#include <string>

namespace korvel::platform {

// The folder named by XDG_<name>_DIR in $XDG_CONFIG_HOME/user-dirs.dirs (else
// ~/.config/user-dirs.dirs), "$HOME" expanded; else `home` + "/" + `fallback`.
// Empty when `home` is empty and the file names nothing.
std::string xdg_user_dir(const std::string& name, const std::string& home,
                         const std::string& fallback);

}  // namespace korvel::platform
