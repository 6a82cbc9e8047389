#include "files/shell_smb_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>

#include "files/channel_tree_delete.h"
#include "files/file_text.h"
#include "files/local_file_reader.h"
#include "files/local_file_writer.h"
#include "files/sftp_transfer.h"
#include "platform/fs.h"

namespace korvel::files {

namespace {

const char kEmDash[] = "\xE2\x80\x94";
const char kNoShare[] = "SMB 需要共享名：请在主机填 服务器/共享名";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

SmbConfig smb_config_from_session(const core::SavedSession& host, const std::string& password) {
  std::string text = host.host;
  for (char& c : text)
    if (c == '\\') c = '/';
  SmbConfig config;
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) {
    config.host = text;
  } else {
    config.host = text.substr(0, slash);
    const std::string rest = text.substr(slash + 1);
    config.share = rest.substr(0, rest.find('/'));
  }
  // Beyond TCP's range the port would wrap to another one at the connect.
  config.port = host.port > 0 && host.port <= 65535 ? host.port : 445;
  config.user = host.username;
  config.domain = ".";
  config.password = password;
  config.timeout_ms = 15000;
  config.step_timeout_ms = kWindowStepTimeoutMs;
  return config;
}

std::vector<FileEntry> smb_entries_to_file_entries(const std::vector<SmbDirEntry>& entries,
                                                   bool with_parent_row) {
  std::vector<FileEntry> rows;
  rows.reserve(entries.size() + 1);
  for (const SmbDirEntry& e : entries) {
    if (e.name == "." || e.name == "..") continue;
    FileEntry r;
    r.name = e.name;
    r.is_dir = e.is_dir;
    r.size = e.is_dir ? -1 : e.size;
    r.mtime = e.mtime < 0 ? 0 : e.mtime;
    r.mode = 0;
    r.size_text = r.is_dir ? std::string(kEmDash) : format_file_size(r.size);
    r.mtime_text = format_file_time(r.mtime);
    rows.push_back(std::move(r));
  }
  order_file_entries(rows);
  if (with_parent_row) rows.insert(rows.begin(), parent_file_entry());
  return rows;
}

bool ShellSmbSession::connect(const SmbConfig& config, std::string& error) {
  if (config.share.empty()) {
    error = kNoShare;
    return false;
  }
  if (!client_.connect(config, error)) return false;
  current_path_ = "/";
  return true;
}

std::string ShellSmbSession::resolve_path(const std::string& path) const {
  // "." and ".." parts are resolved here, by text as the server does: a
  // current path kept as "/a/.." would be the share's root listed with a ".."
  // row that leads down into /a, and a path bar naming the wrong folder.
  const std::string resolved = resolve_channel_path(current_path_, path);
  return path_has_dot_part(resolved) ? collapse_dot_parts(resolved) : resolved;
}

std::vector<FileEntry> ShellSmbSession::list(const std::string& path, std::string& error) {
  const std::string resolved = resolve_path(path);
  std::vector<SmbDirEntry> entries;
  if (!client_.list_directory(resolved, entries, error)) return {};
  current_path_ = resolved;
  return smb_entries_to_file_entries(entries, current_path_ != "/");
}

bool ShellSmbSession::download(const std::string& remote_path, const std::string& local_path,
                               std::string& error) {
  return download_into_sibling(
      local_path,
      [&](const LocalBlockWriter& write) {
        return client_.download(resolve_path(remote_path), write, error);
      },
      error);
}

bool ShellSmbSession::upload(const std::string& local_path, const std::string& remote_path,
                             std::string& error) {
  // A FIFO or a device in the local pane is refused, not read until it ends.
  platform::UniqueFd fd = platform::open_regular_file(local_path);
  std::unique_ptr<std::FILE, FileCloser> in(fd ? ::fdopen(fd.get(), "rb") : nullptr);
  if (!in) {
    error = local_open_failure(local_path);
    return false;
  }
  fd.release();  // the stream owns it now
  std::FILE* f = in.get();
  return client_.upload(
      resolve_path(remote_path),
      [f](std::uint8_t* buffer, std::size_t capacity, std::size_t& n) {
        n = std::fread(buffer, 1, capacity, f);
        return std::ferror(f) == 0;
      },
      error);
}

bool ShellSmbSession::make_directory(const std::string& path, std::string& error) {
  return client_.make_directory(resolve_path(path), error);
}

bool ShellSmbSession::remove_file(const std::string& path, std::string& error) {
  return client_.remove(resolve_path(path), false, error);
}

bool ShellSmbSession::remove_directory(const std::string& path, std::string& error) {
  // The server's number of each folder the walk has seen (its "." entry).
  std::map<std::string, std::uint64_t> ids;
  const auto folder_id = [&](const std::string& dir, std::string& why, std::uint64_t& id) {
    const auto known = ids.find(dir);
    if (known != ids.end()) {
      id = known->second;
      return true;
    }
    // Servers do not answer a pattern of "." alone: the whole listing it is.
    std::vector<SmbDirEntry> rows;
    if (!client_.list_directory(dir, rows, why, "*", true)) return false;
    id = 0;
    for (const SmbDirEntry& row : rows)
      if (row.name == ".") id = row.file_id;
    ids[dir] = id;
    return true;
  };
  TreeDeleteOps ops;
  ops.remove_folder = [&](const std::string& dir, std::string& why) {
    return client_.remove(dir, true, why);
  };
  ops.remove_file = [&](const std::string& file, std::string& why) {
    return client_.remove(file, false, why);
  };
  ops.connected = [&] { return client_.connected; };
  ops.list = [&](const std::string& dir, std::vector<DeleteTreeEntry>& out, std::string& why) {
    std::vector<SmbDirEntry> rows;
    if (!client_.list_directory(dir, rows, why, "*", true)) return false;
    std::uint64_t self = 0, up = 0;
    for (const SmbDirEntry& row : rows) {
      if (row.name == ".") self = row.file_id;
      if (row.name == "..") up = row.file_id;
    }
    ids[dir] = self;
    const std::size_t slash = dir.rfind('/');
    std::uint64_t parent = 0;
    if (!folder_id(slash == 0 ? std::string("/") : dir.substr(0, slash), why, parent)) return false;
    // A server that follows links (Samba does by default) shows a link to a
    // folder as a folder and lists the folder it points to; that one's ".."
    // is its own parent, not the folder the walk came from. Its entries are
    // not this folder's to delete.
    if (up != 0 && parent != 0 && up != parent) {
      why = "Refusing to delete through a link: " + dir;
      return false;
    }
    for (const SmbDirEntry& row : rows) {
      if (row.name == "." || row.name == "..") continue;
      // A backslash is the server's own separator: such a name would reach
      // an entry deeper down.
      if (row.name.find('\\') != std::string::npos) {
        why = "Invalid directory entry: " + dir;
        return false;
      }
      // Opening a link follows it, so removing one could reach its target:
      // the walk stops there instead.
      if (row.is_link) {
        why = "Refusing to delete through a link: " + dir + "/" + row.name;
        return false;
      }
      out.push_back({row.name, row.is_dir});
    }
    return true;
  };
  return remove_channel_tree(resolve_path(path), ops, error);
}

bool ShellSmbSession::rename(const std::string& from, const std::string& to, std::string& error) {
  return client_.rename(resolve_path(from), resolve_path(to), error);
}

bool ShellSmbSession::chmod(const std::string& /*path*/, std::int32_t /*mode*/,
                            std::string& error) {
  error = "SMB 不支持 chmod（权限由 ACL 管理）";
  return false;
}

}  // namespace korvel::files
