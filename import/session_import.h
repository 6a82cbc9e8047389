#pragma once
// Importing saved hosts from other clients: one file the user picked (by kind),
// or the automatic search of the known places on this machine, merged into the
// sessions file without duplicates.
//
// Every record, whatever its road, is finished the same way: a key path
// starting with "~/" is expanded with the home folder, and a ".pub" path names
// its key pair (the path without ".pub"), since a public key cannot log in.
//
// Threads: runs on the caller's thread (the window's import callback) and
// blocks it until done; no shared state.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "app/core/host_rows.h"
#include "app/core/saved_session.h"
#include "app/core/session_list.h"

namespace korvel::import {

using core::SavedSession;

// The places the automatic import searches.
struct ImportLocations {
  std::string home;  // $HOME
  std::string documents;  // the XDG documents folder, else home + "/Documents"
  std::string roaming_app_data;  // $XDG_CONFIG_HOME, else home + "/.config"
  std::vector<std::string> securecrt_config_dirs;  // no registry here: stays empty
  std::string putty_sessions_dir;  // PuTTY's own store: one file per session
};

struct ImportScanResult {
  std::vector<SavedSession> sessions;
  std::int32_t files_read = 0;  // files read, PuTTY's store counted as one source
  std::int32_t files_failed = 0;  // files or folders that could not be read, walks cut short
};

// The entries one automatic import may visit, counted across all its walks.
inline constexpr std::uint64_t kImportEntryLimit = 4096;
// A folder met at this depth (the root's entries are at 0) is listed, not entered.
inline constexpr int kImportMaxDepth = 8;

ImportLocations find_import_locations();
ImportScanResult scan_import_locations(const ImportLocations& locations);
// find_import_locations, then scan_import_locations.
ImportScanResult auto_import_sessions();

// The sessions of PuTTY's Linux store (`dir`: one file per session, its name
// %XX-encoded, "Key=Value" lines): each taken session (no "Protocol", an empty
// one or "ssh") is rebuilt as ".reg" text and read by the one ".reg" parser.
std::vector<SavedSession> read_putty_store_sessions(const std::string& dir);

// One file of the given kind (0 OpenSSH config, 1 PuTTY export, 2 Xshell,
// 3 SecureCRT, 4 MobaXterm), finished as above. False with `error`
// ("cannot read PATH: reason") when the file cannot be read as text.
bool import_session_file_of_kind(int kind, const std::string& path, std::vector<SavedSession>& out,
                                 std::string& error);

// Makes a key path usable: "~/" expanded with `home`, a ".pub" path names its
// key pair; privateKeyPath follows keyPath.
void finish_imported_session(SavedSession& session, const std::string& home);

// The import of the host editor's import dialog: kinds 0 to 4 read the file at
// `path`, 6 searches this machine (the path unused, counts filled), 5 and any
// other kind go to the sessions store's own import. Returns the hosts added, or
// -1 with `error`; `rows` gets the added hosts' rows.
int import_sessions(int kind, const std::string& path, std::vector<core::SessionItem>& rows,
                    std::string& error, core::ImportCounts* counts);

}  // namespace korvel::import
