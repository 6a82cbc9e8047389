#pragma once
// The pieces of folder transfers that need no connection: relative paths, the
// order in which folders and files are made, and the walk of a local folder.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvel::files {

// One entry of a tree walk, relative to the walked root ('/'-separated).
struct TreeEntry {
  std::string path;
  std::int64_t size = 0;  // 0 for folders
  bool is_dir = false;
  std::uint32_t mode = 0;  // permission bits of the source, 0 when unknown
};

enum class TransferItemKind : std::int32_t { Folder = 0, File = 1 };
enum class TransferDirection : std::int32_t { Upload = 0, Download = 1 };

// One step of a folder transfer.
struct TransferPlanItem {
  TransferItemKind kind = TransferItemKind::Folder;
  TransferDirection direction = TransferDirection::Upload;
  std::string local_path;
  std::string remote_path;
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // permission bits of the source folder, 0 when unknown
};

// (ok, cleaned path). "" and "." give (true, ""). An absolute path, a ".."
// component or a NUL byte refuses the whole path; empty and "." components
// vanish. ':' and '\' are ordinary name characters here.
std::pair<bool, std::string> sanitize_relative_path(const std::string& path);

std::string parent_path_of(const std::string& path);
bool directory_depth_less(const std::string& a, const std::string& b);
std::string join_transfer_path(const std::string& root, const std::string& relative);

// Folders first (the root first, parents before children), then files in byte
// order of their relative paths.
std::vector<TransferPlanItem> plan_directory_transfer(TransferDirection direction,
                                                      const std::string& local_root,
                                                      const std::string& remote_root,
                                                      const std::vector<TreeEntry>& entries,
                                                      std::uint32_t root_mode = 0);

// Mode for a folder made from a source folder: never wider than the source,
// but always usable by its owner (so the copy can be filled). 0 = unknown.
unsigned folder_mode_from(std::uint32_t source_mode);

struct LocalScan {
  std::vector<TreeEntry> entries;
  std::string error;  // the walk failed; no entries then
  std::uint32_t root_mode = 0;  // permission bits of the root folder
  std::vector<std::string> skipped;  // "path: reason" of every entry left out
};

// Walks a local folder without following folder links. Regular files and
// folders are taken; everything else is left out and named in `skipped`.
LocalScan scan_local_tree(const std::string& local_root);

// The process's file-creation mask.
unsigned current_umask();

// Whether `path` is a link that another user put there (neither this user nor
// root owns it). Following such a link in a folder others may write to would
// carry a transfer where that user chose: into a folder of theirs, or a file
// of this user's own to a server. Only the user's and root's links are
// followed, as the kernel does in sticky folders.
bool link_of_another_user(const std::string& path);

}  // namespace korvel::files
