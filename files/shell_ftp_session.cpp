#include "files/shell_ftp_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "files/channel_tree_delete.h"
#include "files/file_text.h"
#include "files/local_file_reader.h"
#include "files/local_file_writer.h"
#include "files/lost_uploads.h"
#include "files/sftp_transfer.h"
#include "platform/fs.h"

namespace korvel::files {

namespace {

const char kEmDash[] = "\xE2\x80\x94";

std::uint32_t octal_mode(const std::string& text) {
  // MLSD's UNIX.mode may lead with a 0 ("02775" for a set-group-id folder).
  const std::string digits = text.size() == 5 && text[0] == '0' ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 4) return 0;
  std::uint32_t mode = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return 0;
    mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
  }
  return mode & 0xFFF;
}

// The permission letters of a Unix LIST line after its type letter
// ("rwxr-s--T", optionally followed by an ACL or security-context mark);
// 0 for any other text. The letters are what vsftpd and most Unix servers
// give; read as 0, the permissions sheet would open with every bit clear and
// an unchanged Apply would send SITE CHMOD 0.
std::uint32_t letter_mode(const std::string& text) {
  if (text.size() == 10 ? std::string("+.@").find(text[9]) == std::string::npos : text.size() != 9)
    return 0;
  static const std::uint32_t kSpecial[3] = {04000, 02000, 01000};
  static const char kSpecialLetter[3] = {'s', 's', 't'};
  std::uint32_t mode = 0;
  for (int who = 0; who < 3; ++who) {
    const char r = text[3 * who], w = text[3 * who + 1], x = text[3 * who + 2];
    const int shift = 3 * (2 - who);
    if (r == 'r') mode |= 4u << shift;
    else if (r != '-') return 0;
    if (w == 'w') mode |= 2u << shift;
    else if (w != '-') return 0;
    const char special = kSpecialLetter[who];
    const char special_upper = static_cast<char>(special - 'a' + 'A');
    if (x == 'x' || x == special) mode |= 1u << shift;
    else if (x != '-' && x != special_upper) return 0;
    if (x == special || x == special_upper) mode |= kSpecial[who];
  }
  return mode;
}

std::uint32_t listed_mode(const std::string& text) {
  const std::uint32_t octal = octal_mode(text);
  return octal != 0 ? octal : letter_mode(text);
}

}  // namespace

std::int32_t default_port_for_protocol(const std::string& protocol) {
  static const struct {
    const char* name;
    std::int32_t port;
  } ports[] = {{"ssh", 22},   {"telnet", 23}, {"ftp", 21},  {"ftps", 990},
               {"vnc", 5900}, {"smb", 445},   {"rdp", 3389}};
  for (const auto& p : ports)
    if (protocol == p.name) return p.port;
  return 22;
}

FtpConfig ftp_config_from_session(const core::SavedSession& host, const std::string& password) {
  FtpConfig config;
  config.host = host.host;
  // A port beyond TCP's range (a hand-edited sessions file) would wrap to
  // another port when narrowed; it counts as missing, as for the other protocols.
  const std::int32_t port = host.port > 0 && host.port <= 65535
                                ? host.port
                                : default_port_for_protocol(host.connectionProtocol);
  config.port = static_cast<std::uint16_t>(port);
  config.user = host.username;
  config.password = password;
  config.tls_mode = host.connectionProtocol == "ftps" ? (port == 990 ? 2 : 1) : 0;
  // Never "any certificate": a server the system does not trust is asked
  // about once, and the accepted certificate is pinned for its host and port.
  config.accept_any_certificate = false;
  if (config.tls_mode != 0) config.pin_file = ftps_known_certs_path();
  config.timeout_ms = 15000;
  config.step_timeout_ms = kWindowStepTimeoutMs;
  return config;
}

std::vector<FileEntry> ftp_entries_to_file_entries(std::vector<FtpListEntry> entries,
                                                   bool with_parent_row) {
  std::vector<FileEntry> rows;
  rows.reserve(entries.size() + 1);
  for (auto& e : entries) {
    if (e.name == "." || e.name == "..") continue;
    FileEntry r;
    r.name = std::move(e.name);
    r.is_dir = e.is_dir;
    r.size = e.is_dir ? -1 : e.size;
    r.mtime = e.mtime < 0 ? 0 : e.mtime;
    r.mode = listed_mode(e.mode);
    r.size_text = r.is_dir ? std::string(kEmDash) : format_file_size(r.size);
    r.mtime_text = format_file_time(r.mtime);
    rows.push_back(std::move(r));
  }
  order_file_entries(rows);
  if (with_parent_row) rows.insert(rows.begin(), parent_file_entry());
  return rows;
}

bool ShellFtpSession::connect(const FtpConfig& config, std::string& error) {
  untrusted_ = FtpCertificate{};
  FtpConfig settings = config;
  const std::string endpoint = ftps_endpoint(config.host, config.port);
  int line = 0;
  if (settings.tls_mode != 0 && !settings.pin_file.empty() && settings.pinned_certificate.empty() &&
      !find_ftps_pin(settings.pin_file, endpoint, settings.pinned_certificate, line, error))
    return false;  // an unreadable pin file trusts nothing
  if (!client_.connect(settings, error)) {
    const FtpCertificate& refused = client_.refused_certificate();
    if (refused.present() && !settings.pinned_certificate.empty()) {
      error = ftps_changed_certificate_text(endpoint, settings.pinned_certificate,
                                            refused.fingerprint, line, settings.pin_file);
    } else if (refused.present() && !settings.pin_file.empty()) {
      untrusted_ = refused;  // the person may be asked about it
    }
    return false;
  }
  const std::string pwd = client_.working_directory();
  // The working-directory query is the first step after the login: a server
  // that hangs up on it, closes with 421 or stops answering has given no
  // channel to browse, though the login went through.
  if (!client_.logged_in()) {
    error = client_.broken_reason().empty() ? std::string("control connection closed")
                                            : client_.broken_reason();
    client_.quit();
    return false;
  }
  current_path_ = pwd.empty() ? std::string("/") : pwd;
  place_ = lost_upload_place("ftp", config.user, config.host, config.port);
  // What uploads of this run left here when their connection was lost.
  for (const std::string& path : take_lost_uploads(place_)) {
    std::string ignored;
    client_.delete_file(path, ignored);
  }
  return true;
}

std::vector<FileEntry> ShellFtpSession::list(const std::string& path, std::string& error) {
  const std::string resolved = resolve_path(path);
  if (!client_.change_directory(resolved, error)) return {};
  const std::string pwd = client_.working_directory();
  current_path_ = pwd.empty() ? resolved : pwd;
  std::vector<FtpListEntry> raw;
  if (!client_.list(current_path_, raw, error)) return {};
  // A server that may enter a folder but not read it (vsftpd) answers its
  // listing with the folder's own entry: shown, the folder held a namesake
  // folder, which opened onto the same listing again, one level deeper. Such
  // a lone namesake is only shown once the server enters it.
  const std::size_t slash = current_path_.rfind('/');
  if (raw.size() == 1 && raw[0].is_dir && slash != std::string::npos &&
      slash + 1 < current_path_.size() && raw[0].name == current_path_.substr(slash + 1)) {
    std::string ignored;
    if (!client_.change_directory(current_path_ + "/" + raw[0].name, ignored)) {
      error = "folder cannot be read";
      return {};
    }
    client_.change_directory(current_path_, ignored);
  }
  return ftp_entries_to_file_entries(std::move(raw), current_path_ != "/");
}

bool ShellFtpSession::download(const std::string& remote_path, const std::string& local_path,
                               std::string& error) {
  return download_into_sibling(
      local_path,
      [&](const LocalBlockWriter& write) {
        return client_.download(resolve_path(remote_path), write, nullptr, error);
      },
      error);
}

bool ShellFtpSession::upload(const std::string& local_path, const std::string& remote_path,
                             std::string& error) {
  // A FIFO or a device in the local pane is refused, not read until it ends.
  platform::UniqueFd fd = platform::open_regular_file(local_path);
  if (!fd) {
    error = local_open_failure(local_path);
    return false;
  }
  const auto source = [&fd](std::uint8_t* buffer, std::size_t capacity, std::size_t& n) {
    n = 0;
    while (n < capacity) {
      const ssize_t r = ::read(fd.get(), buffer + n, capacity - n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) break;
      n += static_cast<std::size_t>(r);
    }
    return true;
  };
  const std::string remote = resolve_path(remote_path);
  // Over an existing file the data goes to a hidden sibling that takes its
  // place only once the server confirmed it whole, so a failed, cut or
  // cancelled upload leaves the old file as it was. A link is written through
  // as before: renaming over it would replace the link itself.
  std::vector<std::string> leftovers;
  std::uint32_t old_mode = 0;
  if (!replaceable_file(remote, old_mode, leftovers))
    return client_.upload(remote, source, nullptr, error);
  const std::string temp = hidden_upload_sibling(remote);
  std::string why;
  if (!client_.upload(temp, source, nullptr, why)) {
    // A folder the user may not write to, holding a file they may: that file
    // is written in place, the only way there is. Nothing was sent yet.
    if (client_.logged_in() &&
        (why.rfind("STOR rejected: 550", 0) == 0 || why.rfind("STOR rejected: 553", 0) == 0))
      return client_.upload(remote, source, nullptr, error);
    error = why;
    // Without the connection the partial sibling cannot go now; the next
    // channel to this server removes it.
    std::string ignored;
    if (!client_.logged_in() || (!client_.delete_file(temp, ignored) && !client_.logged_in()))
      remember_lost_upload(place_, temp);
    return false;
  }
  // The new file keeps the old one's permissions where the server changes
  // them (SITE CHMOD); elsewhere it has what the server gives new files.
  std::string ignored;
  if (old_mode != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(old_mode));
    client_.chmod(temp, text, ignored);
  }
  // Servers that rename only onto a free name lose the old file just before
  // the complete new one takes its name.
  if (!client_.rename(temp, remote, why) &&
      (!client_.logged_in() || !client_.delete_file(remote, why) ||
       !client_.rename(temp, remote, why))) {
    bool kept = false;
    if (client_.logged_in()) kept = client_.file_size(remote) < 0;
    if (kept) {
      error = "Upload kept as " + temp + ": cannot rename it to " + remote;
    } else {
      error = why;
      if (client_.logged_in()) client_.delete_file(temp, ignored);
    }
    return false;
  }
  // What earlier uploads of this file left behind when their connection was
  // lost is of no use now.
  for (const std::string& leftover : leftovers) client_.delete_file(leftover, ignored);
  return true;
}

bool ShellFtpSession::make_directory(const std::string& path, std::string& error) {
  return client_.make_directory(resolve_path(path), error);
}

bool ShellFtpSession::remove_file(const std::string& path, std::string& error) {
  return client_.delete_file(resolve_path(path), error);
}

bool ShellFtpSession::remove_directory(const std::string& path, std::string& error) {
  // Where the server really is in each folder it enters (PWD after CWD), so
  // that a folder reached through a link that the listing did not show as
  // one is not emptied: its entries belong to the link's target.
  std::map<std::string, std::string> real;
  const auto real_path = [&](const std::string& dir, std::string& why) {
    const auto known = real.find(dir);
    if (known != real.end()) return known->second;
    std::string here;
    if (client_.change_directory(dir, why)) here = client_.working_directory();
    if (here.empty() && why.empty()) why = "PWD failed: " + dir;
    return real[dir] = here;
  };
  TreeDeleteOps ops;
  ops.remove_folder = [&](const std::string& dir, std::string& why) {
    return client_.remove_directory(dir, why);
  };
  ops.remove_file = [&](const std::string& file, std::string& why) {
    return client_.delete_file(file, why);
  };
  ops.connected = [&] { return client_.logged_in(); };
  ops.list = [&](const std::string& dir, std::vector<DeleteTreeEntry>& out, std::string& why) {
    const std::size_t slash = dir.rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : dir.substr(0, slash);
    const std::string parent_here = real_path(parent, why);
    if (parent_here.empty()) return false;
    const std::string here = real_path(dir, why);
    if (here.empty()) return false;
    if (here != (parent_here == "/" ? "" : parent_here) + "/" + dir.substr(slash + 1)) {
      why = "Refusing to delete through a link: " + dir;
      return false;
    }
    std::vector<FtpListEntry> raw;
    if (!client_.list(here, raw, why)) return false;
    for (const FtpListEntry& e : raw)
      if (e.name != "." && e.name != "..") out.push_back({e.name, e.is_dir && !e.is_link});
    return true;
  };
  const bool ok = remove_channel_tree(resolve_path(path), ops, error);
  // The server's working folder goes back to the channel's, wherever the
  // walk left it.
  std::string ignored;
  if (!real.empty() && client_.logged_in()) client_.change_directory(current_path_, ignored);
  return ok;
}

bool ShellFtpSession::rename(const std::string& from, const std::string& to, std::string& error) {
  return client_.rename(resolve_path(from), resolve_path(to), error);
}

bool ShellFtpSession::listed_entry(const std::string& path, FtpListEntry& entry,
                                   std::vector<FtpListEntry>* siblings) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  std::vector<FtpListEntry> raw;
  std::string ignored;
  if (!client_.list(dir, raw, ignored)) return false;
  bool found = false;
  for (FtpListEntry& e : raw) {
    if (e.name == name) {
      entry = e;
      found = true;
    }
  }
  if (siblings) *siblings = std::move(raw);
  return found;
}

bool ShellFtpSession::names_link(const std::string& path) {
  FtpListEntry entry;
  return listed_entry(path, entry, nullptr) && entry.is_link;
}

bool ShellFtpSession::replaceable_file(const std::string& path, std::uint32_t& mode,
                                       std::vector<std::string>& leftovers) {
  // SIZE answers for files only, and costs no data connection: a new name
  // is uploaded without a listing.
  if (client_.file_size(path) < 0) return false;
  FtpListEntry entry;
  std::vector<FtpListEntry> siblings;
  if (listed_entry(path, entry, &siblings)) {
    if (entry.is_link || entry.is_dir) return false;
    mode = listed_mode(entry.mode);
  }
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  const std::string name = path.substr(dir.size());
  for (const FtpListEntry& e : siblings)
    if (!e.is_dir && !e.is_link && is_hidden_upload_sibling(e.name, name))
      leftovers.push_back(dir + e.name);
  return true;
}

bool ShellFtpSession::chmod(const std::string& path, std::int32_t mode, std::string& error) {
  const std::string resolved = resolve_path(path);
  // The server sets permissions through a link on the file it points to,
  // while the pane lists and shows the link's own bits (rwxrwxrwx): an
  // unchanged Apply on a link would make its target world-writable.
  if (names_link(resolved)) {
    error = "chmod failed: " + resolved + " (symbolic link)";
    return false;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode) & 0xFFFu);
  return client_.chmod(resolved, text, error);
}

}  // namespace korvel::files
