/*
 * Collects saved sessions from other SSH clients, either from one chosen file or from the places
 * where those clients usually keep them, and merges them into the session rows. import_sessions
 * picks the road by kind; the automatic one first works out the locations, then runs a Scan over
 * them and adds the PuTTY store at the end. Each session passes through finish_imported_session
 * for its key path before its text is made valid UTF-8 and merged. A source that fails during the
 * scan does not stop the others.
 */
#include "import/session_import.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "app/core/paths.h"
#include "app/core/text_util.h"
#include "import/import_text.h"
#include "import/session_readers.h"
#include "platform/known_folders.h"

namespace korvel::import {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Follows links; a path that cannot be examined counts as no folder.
bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file's extension as the walk compares it: from the last "." of the name,
// none when the only "." starts the name; ASCII lower case.
std::string extension_of(const std::string& name) {
  // The dot is kept, so "Web.INI" gives ".ini"; the extension passed to import_tree must therefore
  // be lower case with its dot.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return core::ascii_lower(name.substr(dot));
}

// The local side of ssh's IdentityFile tokens: the home folder (%d) and the
// user's login name (%u).
OpenSshLocal local_user(const std::string& home) {
  OpenSshLocal local;
  local.home = home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r also returns 0 when the user has no entry, leaving `found` null, so both are
  // tested; otherwise the user name is not set.
  if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found)
    local.user = found->pw_name;
  return local;
}

// Maps the kind numbers used by the scan and by import_sessions to parsers. Kinds 2 and 3 also get
// the file's stem, and an unknown kind gives no sessions rather than an error.
std::vector<SavedSession> parse_by_kind(int kind, const std::string& text, const std::string& path,
                                        const std::string& home) {
  switch (kind) {
    case 0: return parse_openssh_config(text, local_user(home));
    case 1: return parse_putty_reg(text);
    case 2: return parse_xshell_session(text, file_stem(path));
    case 3: return parse_securecrt_session(text, file_stem(path));
    case 4: return parse_mobaxterm_ini(text);
    default: return {};
  }
}

// One automatic import: the result, the files already imported (canonical
// paths, compared exactly: Linux names differing in case are different files)
// and the entry counter shared by every walk.
class Scan {
 public:
  explicit Scan(const ImportLocations& locations) : locations_(locations) {}

  ImportScanResult result;

  // Imports one file unless it was seen before. A missing file is normal, since most locations are
  // guesses, and is not counted as failed; other stat errors are. `root` is null for a single
  // file; inside a tree it supplies the group for sessions whose parser set none.
  void import_file(const std::string& file, int kind, const std::string* root) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) ++result.files_failed;
      return;
    }
    if (!S_ISREG(st.st_mode)) return;
    char* real = ::realpath(file.c_str(), nullptr);
    if (!real) {
      ++result.files_failed;
      return;
    }
    const std::string canonical = real;
    std::free(real);
    // Recorded before reading, so a file reached by a second path is neither imported twice nor
    // counted as failed twice. The first path reached decides the name and group.
    if (!seen_.insert(canonical).second) return;
    std::string text;
    if (!read_import_text_file(file, text)) {
      ++result.files_failed;
      return;
    }
    ++result.files_read;
    for (SavedSession& s : parse_by_kind(kind, text, file, locations_.home)) {
      if (root && s.group.empty()) s.group = relative_folder(file, *root);
      finish_imported_session(s, locations_.home);
      result.sessions.push_back(std::move(s));
    }
  }

  // A missing root is passed over silently, while one that exists but cannot be opened counts as
  // failed. The walk takes over `dir` and closes it.
  void import_tree(const std::string& root, int kind, const std::string& extension) {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) ++result.files_failed;
      return;
    }
    DIR* dir = ::opendir(root.c_str());
    if (!dir) {
      ++result.files_failed;
      return;
    }
    walk(dir, root, root, 0, kind, extension);
  }

 private:
  // False when the entry limit ended the walk.
  bool walk(DIR* dir, const std::string& path, const std::string& root, int depth, int kind,
            const std::string& extension) {
    // The names are gathered and the folder closed before any subfolder is opened, so the
    // recursion holds only one directory stream open at a time.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
      // The counter is not reset between trees. Once it is past the limit, this tree ends with one
      // failure counted, and each later tree with entries stops at its first one in the same way;
      // single files are still imported.
      if (++entries_ > kImportEntryLimit) {
        ++result.files_failed;
        return false;
      }
      const std::string child = path + "/" + name;
      // Runs before the folder test, and import_file follows links, so a link to a file is
      // imported although a link to a folder is not entered. A folder named "x.ini" is turned away
      // by import_file and then walked like any other.
      if (extension_of(name) == extension) import_file(child, kind, &root);
      struct stat st;
      // Folder links are not followed; a folder at the depth limit is not entered.
      if (depth >= kImportMaxDepth || ::lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        continue;
      DIR* sub = ::opendir(child.c_str());
      if (!sub) {
        // An unreadable folder is counted and passed over; the walk goes on.
        ++result.files_failed;
        continue;
      }
      if (!walk(sub, child, root, depth + 1, kind, extension)) return false;
    }
    return true;
  }

  // Takes the folders between root and file as the group: with the root "/d/Sessions",
  // "/d/Sessions/Prod/EU/web.xsh" gives "Prod/EU". A file directly in the root gives an empty
  // group.
  static std::string relative_folder(const std::string& file, const std::string& root) {
    std::string rel = file.substr(std::min(file.size(), root.size() + 1));
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
  }

  // Held by reference, so the locations must outlive the Scan.
  const ImportLocations& locations_;
  std::set<std::string> seen_;
  std::uint64_t entries_ = 0;
};

}  // namespace

// Turns the key path into that of the private key and stores it in both fields. With the home
// "/home/u", "~/.ssh/id.pub" becomes "/home/u/.ssh/id.pub" and then "/home/u/.ssh/id". Without a
// home folder the "~/" stays, and a path that is just ".pub" is not cut to nothing.
void finish_imported_session(SavedSession& session, const std::string& home) {
  std::string& key = session.keyPath;
  if (key.size() >= 2 && key.compare(0, 2, "~/") == 0 && !home.empty()) key = home + key.substr(1);
  if (key.size() > 4 && key.compare(key.size() - 4, 4, ".pub") == 0) key.resize(key.size() - 4);
  session.privateKeyPath = key;
}

ImportLocations find_import_locations() {
  ImportLocations l;
  l.home = core::get_home_dir();
  l.documents = platform::xdg_user_dir("DOCUMENTS", l.home, "Documents");
  l.roaming_app_data = env_or_empty("XDG_CONFIG_HOME");
  if (l.roaming_app_data.empty() && !l.home.empty()) l.roaming_app_data = l.home + "/.config";
  // PUTTYDIR takes precedence over both home folders. The last choice is not tested for existence,
  // because read_putty_store_sessions returns nothing for a folder it cannot open.
  const std::string putty_dir = env_or_empty("PUTTYDIR");
  if (!putty_dir.empty()) {
    l.putty_sessions_dir = putty_dir + "/sessions";
  } else if (!l.home.empty()) {
    const std::string xdg = l.home + "/.config/putty/sessions";
    l.putty_sessions_dir = is_dir(xdg) ? xdg : l.home + "/.putty/sessions";
  }
  return l;
}

// The order of the calls matters when two locations lead to the same file: the first one imports
// it and the later ones skip it. An empty base folder leaves out its whole block, so no path is
// built from the file system root.
ImportScanResult scan_import_locations(const ImportLocations& l) {
  Scan scan(l);
  if (!l.home.empty()) {
    scan.import_file(l.home + "/.ssh/config", 0, nullptr);
    scan.import_tree(l.home + "/Library/Application Support/VanDyke/SecureCRT/Config/Sessions", 3,
                     ".ini");
    scan.import_tree(l.home + "/.vandyke/SecureCRT/Config/Sessions", 3, ".ini");
  }
  if (!l.documents.empty()) {
    for (const char* v : {"5", "6", "7", "8", "9"}) {
      scan.import_tree(l.documents + "/NetSarang Computer/" + v + "/Xshell/Sessions", 2, ".xsh");
      scan.import_tree(l.documents + "/NetSarang/Xshell " + v + "/Sessions", 2, ".xsh");
    }
    scan.import_file(l.documents + "/MobaXterm/MobaXterm.ini", 4, nullptr);
    scan.import_file(l.documents + "/MobaXterm.ini", 4, nullptr);
  }
  if (!l.roaming_app_data.empty()) {
    scan.import_tree(l.roaming_app_data + "/NetSarang/Xshell/Sessions", 2, ".xsh");
    scan.import_tree(l.roaming_app_data + "/VanDyke/Config/Sessions", 3, ".ini");
    scan.import_tree(l.roaming_app_data + "/VanDyke/SecureCRT/Config/Sessions", 3, ".ini");
    scan.import_file(l.roaming_app_data + "/MobaXterm/MobaXterm.ini", 4, nullptr);
  }
  for (const std::string& dir : l.securecrt_config_dirs)
    scan.import_tree(dir + "/Sessions", 3, ".ini");

  ImportScanResult result = std::move(scan.result);
  if (!l.putty_sessions_dir.empty()) {
    // The whole store counts as one file read, and only when it yields a session.
    std::vector<SavedSession> putty = read_putty_store_sessions(l.putty_sessions_dir);
    if (!putty.empty()) ++result.files_read;
    for (SavedSession& s : putty) {
      finish_imported_session(s, l.home);
      result.sessions.push_back(std::move(s));
    }
  }
  return result;
}

ImportScanResult auto_import_sessions() { return scan_import_locations(find_import_locations()); }

// Rewrites the store, one file per session, as registry export text so that parse_putty_reg
// handles both forms. Files that cannot be read are left out.
std::vector<SavedSession> read_putty_store_sessions(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() >= 4096) break;
    if (name.size() <= 511) names.push_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the order of the sessions repeatable.
  std::sort(names.begin(), names.end());

  std::string reg;
  for (const std::string& name : names) {
    std::string text;
    if (!read_import_text_file(dir + "/" + name, text)) continue;
    std::map<std::string, std::string> values;
    for_each_trimmed_line(text, [&](const std::string& line) {
      const std::size_t eq = line.find('=');
      // Splits at the first "=", so a value may contain more of them; emplace keeps the first of
      // two equal keys.
      if (eq != std::string::npos) values.emplace(line.substr(0, eq), line.substr(eq + 1));
    });
    const auto protocol = values.find("Protocol");
    // A missing or empty protocol is accepted as ssh; any other value skips the session.
    if (protocol != values.end() && !protocol->second.empty() && protocol->second != "ssh")
      continue;
    reg += "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\" + name + "]\n";
    for (const char* key : {"HostName", "UserName", "PublicKeyFile"}) {
      const auto it = values.find(key);
      if (it != values.end() && !it->second.empty())
        reg += reg_quoted_string(key) + "=" + reg_quoted_string(it->second) + "\n";
    }
    long port = 22;
    const auto it = values.find("PortNumber");
    // Text without digits leaves the port at 22, and a number that does not fit a 32-bit dword is
    // put back to 22. The value is written in hexadecimal: 22 becomes "16" and 2222 becomes "8ae".
    if (it != values.end() &&
        (!parse_long_prefix(it->second, 10, port) || port < 0 || port > 0xFFFFFFFFL))
      port = 22;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(port));
    reg += std::string("\"PortNumber\"=dword:") + hex + "\n\n";
  }
  return parse_putty_reg(reg);
}

// A readable file without sessions is a success with `out` empty; false means that the file could
// not be read.
bool import_session_file_of_kind(int kind, const std::string& path, std::vector<SavedSession>& out,
                                 std::string& error) {
  out.clear();
  std::string text, reason;
  if (!read_import_text_file(path, text, reason)) {
    error = "cannot read " + path + ": " + reason;
    return false;
  }
  const std::string home = core::get_home_dir();
  out = parse_by_kind(kind, text, path, home);
  for (SavedSession& s : out) finish_imported_session(s, home);
  return true;
}

// Returns -1 when a file of kind 0 to 4 cannot be read, otherwise the result of the core call it
// ends in. AutoDetect ignores `path` and is the branch that fills `counts` here; for kinds 0 to 4
// they stay at their reset values.
int import_sessions(int kind, const std::string& path, std::vector<core::SessionItem>& rows,
                    std::string& error, core::ImportCounts* counts) {
  rows.clear();
  error.clear();
  if (counts) *counts = core::ImportCounts{};
  std::vector<SavedSession> imported;
  if (kind >= 0 && kind <= 4) {
    if (!import_session_file_of_kind(kind, path, imported, error)) return -1;
  } else if (kind == static_cast<int>(core::ImportKind::AutoDetect)) {
    ImportScanResult scan = auto_import_sessions();
    // Taken before the sessions are moved out below, while their number can still be read.
    if (counts) {
      counts->files_read = scan.files_read;
      counts->sessions_found = static_cast<std::int32_t>(scan.sessions.size());
      counts->files_failed = scan.files_failed;
    }
    imported = std::move(scan.sessions);
  } else {
    return core::import_sessions(kind, path, rows, error, counts);
  }
  // The sessions file is written as strict UTF-8: one name in a Windows code
  // page would otherwise fail the whole import, every other source with it.
  for (SavedSession& s : imported) {
    for (std::string* text :
         {&s.id, &s.name, &s.host, &s.username, &s.keyPath, &s.privateKeyPath, &s.group})
      *text = core::replace_invalid_utf8(*text);
  }
  return core::merge_imported_sessions(std::move(imported), rows, error);
}

}  // namespace korvel::import
