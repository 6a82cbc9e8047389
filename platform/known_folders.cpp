/*
 * Reads the user-dirs file line by line for one folder's entry, turns its value into an absolute
 * path, and otherwise falls back to a folder under home.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <fstream>

namespace korvel::platform {

std::string xdg_user_dir(const std::string& name, const std::string& home,
                         const std::string& fallback) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string dirs_file = (config && *config) ? std::string(config) + "/user-dirs.dirs"
                                                    : home + "/.config/user-dirs.dirs";
  const std::string key = "XDG_" + name + "_DIR=";
  std::string found;
  // With no home and no config directory the path would start at the root, so no file is read.
  if (!home.empty() || (config && *config)) {
    std::ifstream in(dirs_file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, key.size(), key) != 0) continue;
      std::string value = line.substr(key.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (value.compare(0, 5, "$HOME") == 0) {
        if (home.empty()) continue;
        value = home + value.substr(5);
      }
      // Relative values are dropped, and a later matching line replaces an earlier one.
      if (!value.empty() && value[0] == '/') found = value;
    }
  }
  if (!found.empty()) return found;
  return home.empty() ? std::string() : home + "/" + fallback;
}

}  // namespace korvel::platform
