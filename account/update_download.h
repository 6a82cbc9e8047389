#pragma once
// The update package: downloaded into a new private temporary file beside its
// target, checked against the feed's size and SHA-256 digest through that same
// descriptor, and only then published under a name no file has yet. The program never opens
// or runs a package; the window only reveals a verified one.
//
// Threads: the update thread (one at a time, a check or a download). The
// window reads an UpdateJob only after the thread's done flag is set and the
// thread has been joined.

#include <atomic>
#include <string>
#include <thread>

#include "account/account_api.h"

namespace korvel::account {

inline constexpr const char* kRunningVersion = "1.8.17";

struct UpdateJob {
  std::thread thread;
  std::atomic<bool> busy{false};
  std::atomic<bool> check_done{false};
  std::atomic<bool> download_done{false};
  UpdateInfo info;  // from the last check; the download is verified against it
  bool ok = false;
  std::string error;
  std::string package_path;
};

// The file name of a package URL: the text after its last "/", cut at its
// first "?" (and "#"), kept only when it is a plain name that a person would
// take for a package: no leading dot, no control or bidirectional-override
// character, at most 200 bytes, and one of the package extensions (.deb, .rpm,
// .AppImage, .flatpak, .snap, .zip, .tar.gz, .tgz, .tar.xz, .tar.bz2,
// .tar.zst, in any case). Anything else gives "Quillmere-update".
std::string update_package_file_name(const std::string& url);

// Downloads `url` (redirects to https only, at most 5) into a new temporary
// file beside `target`, stops past info.size, verifies it and publishes it
// under `target` without ever replacing a file: when the name is taken, the
// first free one of "NAME (1).EXT", "NAME (2).EXT"... is used, and `saved`
// (when given) receives the path used. Any failure leaves no new file and no
// temporary file. Errors: the metadata and verification texts of
// verify_update_package, the transport's text, "HTTP <status>", "could not
// save to <target>", "short write to <target>", "transfer cancelled" (a set
// `cancel`, looked at about once a second while the transfer runs).
bool download_update_package(const std::string& url, const UpdateInfo& info,
                             const std::string& target, std::string& error,
                             const std::atomic<bool>* cancel = nullptr,
                             std::string* saved = nullptr);

// Checks a package on disk, in this order:
//   "Update metadata is missing a version, byte size or SHA-256 digest"
//   "Update package is not a regular file"        missing, folder, link, device
//   "Update package size or digest initialization failed"  size differs
//   "Update package could not be verified completely"      read failure, size changed
//   "Update package SHA-256 mismatch; installation stopped"
bool verify_update_package(const std::string& path, const UpdateInfo& info, std::string& error);

// Not available here: always false with "App bundle installation is only
// available on macOS".
bool install_app_bundle(const std::string& path, const UpdateInfo& info, std::string& error);

}  // namespace korvel::account
