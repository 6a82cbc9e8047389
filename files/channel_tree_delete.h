#pragma once
// Deleting a folder with everything below it through a channel that can only
// remove single files and empty folders (FTP, SMB): the delete the window's
// confirmation promises ("... and all folder contents?"). The walk is
// depth-first in listing order, stops at the first failure (what was removed
// before it stays removed) and names the path that failed. It goes no deeper
// than kRemoteTreeDepthLimit levels below the folder, never into an entry
// that the channel reports as a link, and refuses the root, relative paths
// and paths with "." or ".." parts before it touches anything.
//
// Messages: the channel's own for the top folder; for an entry below it the
// channel's message led by the entry's path ("<path>: <message>") unless it
// names the path already; "Refusing recursive delete of root or a relative
// path", "Refusing recursive delete of an ambiguous path: <path>", "Directory
// nesting limit exceeded: <path>", "Invalid directory entry: <folder>".

#include <functional>
#include <string>
#include <vector>

namespace korvel::files {

// One entry of a folder as the walk needs it: `folder` only for a real
// folder to descend into (a link to a folder is removed as a file would be).
struct DeleteTreeEntry {
  std::string name;
  bool folder = false;
};

// What the walk asks of the channel; every operation takes an absolute path.
struct TreeDeleteOps {
  // Removes an empty folder (false with a message for any other).
  std::function<bool(const std::string& path, std::string& error)> remove_folder;
  std::function<bool(const std::string& path, std::string& error)> remove_file;
  // The entries of a folder other than "." and "..".
  std::function<bool(const std::string& path, std::vector<DeleteTreeEntry>& out,
                     std::string& error)>
      list;
  // False once the connection is lost: the walk stops at its first failure then.
  std::function<bool()> connected;
};

// The absolute folder path a recursive delete may start from, with empty parts
// dropped ("/a//b/" is "/a/b"): false with the refusal message for the root,
// a relative path or one with "." or ".." parts. Every recursive delete (this
// walk and the SFTP channel's own) checks its start with it.
bool recursive_delete_start(const std::string& path, std::string& normalised, std::string& error);

// Removes `path` and everything below it. An empty folder costs one removal
// and no listing.
bool remove_channel_tree(const std::string& path, const TreeDeleteOps& ops, std::string& error);

}  // namespace korvel::files
