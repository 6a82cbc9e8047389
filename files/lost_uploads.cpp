/*
 * Keeps a process-wide table from a place key to the set of paths noted there, filled by
 * remember_lost_upload() and emptied place by place by take_lost_uploads(), both under one lock.
 */
#include "files/lost_uploads.h"

#include <map>
#include <mutex>
#include <set>

namespace korvel::files {

namespace {

std::mutex& lost_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::set<std::string>>& lost_paths() {
  static std::map<std::string, std::set<std::string>> paths;
  return paths;
}

}  // namespace

std::string lost_upload_place(const std::string& protocol, const std::string& user,
                              const std::string& host, std::int32_t port,
                              const std::string& share) {
  // NUL cannot be part of any of the texts, so two places never share a key.
  std::string key = protocol;
  // An empty share still adds its NUL, so the port stays the fifth part of the key with or without
  // a share.
  for (const std::string* part : {&user, &host, &share}) {
    key += '\0';
    key += *part;
  }
  key += '\0';
  key += std::to_string(port);
  return key;
}

void remember_lost_upload(const std::string& place, const std::string& path) {
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(lost_mutex());
  lost_paths()[place].insert(path);
}

std::vector<std::string> take_lost_uploads(const std::string& place) {
  std::lock_guard<std::mutex> lock(lost_mutex());
  auto& paths = lost_paths();
  const auto it = paths.find(place);
  if (it == paths.end()) return {};
  // Copied and erased under the same lock, so two channels connecting at once do not both get a
  // path.
  std::vector<std::string> out(it->second.begin(), it->second.end());
  paths.erase(it);
  return out;
}

}  // namespace korvel::files
