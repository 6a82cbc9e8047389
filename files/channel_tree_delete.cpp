/*
 * Empties and removes a remote folder tree using only the single-item operations handed in by the
 * caller. remove_channel_tree first has recursive_delete_start check and normalise the path, then
 * remove_step recurses from there, building each child path from its parent's. The top folder is
 * depth 0, which decides whether an error gets its path added. The first failure sets the one
 * shared error string and unwinds the recursion through false returns.
 */
#include "files/channel_tree_delete.h"

#include "files/remote_browse.h"
#include "files/sftp_types.h"

namespace korvel::files {

namespace {

// A failure below the top folder says which entry it was.
std::string naming(const std::string& path, const std::string& message, bool top) {
  if (top || message.find(path) != std::string::npos) return message;
  return path + ": " + message;
}

bool remove_step(const std::string& path, int depth, const TreeDeleteOps& ops, std::string& error) {
  const bool top = depth == 0;
  // Kept apart from `why`: when the listing turns out empty, this first message is the one that
  // explains the failure.
  std::string refusal;
  if (ops.remove_folder(path, refusal)) return true;
  // Whatever kept the folder, its contents are only looked at while the
  // connection stands.
  if (!ops.connected()) {
    error = naming(path, refusal, top);
    return false;
  }
  std::vector<DeleteTreeEntry> entries;
  std::string why;
  if (!ops.list(path, entries, why)) {
    error = naming(path, why, top);
    return false;
  }
  // Nothing in it: the folder was refused for another reason.
  if (entries.empty()) {
    error = naming(path, refusal, top);
    return false;
  }
  // A name that cannot be one entry of the folder would delete elsewhere.
  for (const DeleteTreeEntry& e : entries) {
    // A pass of its own, so a bad name late in the listing is found before anything in this folder
    // is removed.
    if (!is_plain_entry_name(e.name)) {
      error = "Invalid directory entry: " + path;
      return false;
    }
  }
  for (const DeleteTreeEntry& e : entries) {
    const std::string child = path + "/" + e.name;
    if (depth + 1 > kRemoteTreeDepthLimit) {
      error = "Directory nesting limit exceeded: " + child;
      return false;
    }
    if (e.folder) {
      if (!remove_step(child, depth + 1, ops, error)) return false;
      continue;
    }
    std::string failed;
    if (!ops.remove_file(child, failed)) {
      error = naming(child, failed, false);
      return false;
    }
  }
  // Second try, now that every listed entry is gone.
  if (!ops.remove_folder(path, why)) {
    error = naming(path, why, top);
    return false;
  }
  return true;
}

}  // namespace

bool recursive_delete_start(const std::string& path, std::string& normalised, std::string& error) {
  static const char kRootText[] = "Refusing recursive delete of root or a relative path";
  normalised.clear();
  if (path.size() <= 1 || path[0] != '/') {
    error = kRootText;
    return false;
  }
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    if (part == "." || part == ".." || part.find('\0') != std::string::npos) {
      error = "Refusing recursive delete of an ambiguous path: " + path;
      return false;
    }
    normalised += "/" + part;
  }
  // Reached by paths such as "//", which pass the length test above but have no parts.
  if (normalised.empty()) {
    error = kRootText;
    return false;
  }
  return true;
}

bool remove_channel_tree(const std::string& path, const TreeDeleteOps& ops, std::string& error) {
  std::string normalised;
  if (!recursive_delete_start(path, normalised, error)) return false;
  // The normalised path goes in, so children join without doubled slashes.
  return remove_step(normalised, 0, ops, error);
}

}  // namespace korvel::files
