/*
 * Keeps a process-wide set of the remote temporary paths now being written, and deletes abandoned
 * ones from the server. UploadInFlight objects mark and unmark their paths under one lock. The
 * names gathered by ReplacedUploads::add drive the removal, which lists each folder, picks the
 * stale siblings and unlinks those not marked. Marks are compared as plain strings, so both sides
 * must spell a path with the same folder prefix.
 */
#include "files/upload_leftovers.h"

#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "files/remote_browse.h"
#include "files/sftp_types.h"

namespace korvel::files {

namespace {

std::mutex& in_flight_lock() {
  static std::mutex lock;
  return lock;
}

// A multiset: two uploads can hardly draw the same tag, but one that did must
// not unmark the other.
std::multiset<std::string>& in_flight() {
  static std::multiset<std::string> paths;
  return paths;
}

// `target` up to and with its last '/': the folder its siblings are spelt in.
std::string folder_prefix(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  return slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
}

}  // namespace

UploadInFlight::UploadInFlight(std::string path) { reset(std::move(path)); }

UploadInFlight::~UploadInFlight() { reset(); }

// Old mark out and new mark in happen under one hold of the lock, so no other thread sees the
// state between them. Erasing by iterator takes out a single entry; erasing by value would drop
// equal marks of other objects too.
void UploadInFlight::reset(std::string path) {
  std::lock_guard<std::mutex> hold(in_flight_lock());
  if (!path_.empty()) {
    const auto it = in_flight().find(path_);
    if (it != in_flight().end()) in_flight().erase(it);
  }
  path_ = std::move(path);
  if (!path_.empty()) in_flight().insert(path_);
}

std::string upload_sibling_path(const std::string& target, const std::string& name) {
  return folder_prefix(target) + name;
}

bool upload_in_flight(const std::string& path) {
  std::lock_guard<std::mutex> hold(in_flight_lock());
  return in_flight().count(path) != 0;
}

// "/srv/a.txt" files "a.txt" under "/srv/"; a target ending in '/' has no name and adds nothing.
void ReplacedUploads::add(const std::string& target) {
  const std::string prefix = folder_prefix(target);
  const std::string name = target.substr(prefix.size());
  if (!name.empty()) names[prefix].insert(name);
}

namespace {

// The file a sibling's name stands for: ".<name>.<tag>.part" gives <name>.
std::string sibling_owner(const std::string& entry) {
  // The sum is 19: ".a.txt.0123456789ab.part" has 24 characters, so the 5 after the first dot,
  // "a.txt", are the owner. Only lengths count here; the caller checks the pattern.
  constexpr std::size_t kFixed = 1 + 1 + 12 + 5;  // '.', '.', tag, ".part"
  if (entry.size() <= kFixed) return {};
  return entry.substr(1, entry.size() - kFixed);
}

void clear_folder(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const std::string& prefix,
                  const std::set<std::string>& names, std::uint64_t started, const SftpCall& call) {
  // "" opens ".", "/" stays as it is, and "/srv/www/" opens "/srv/www".
  const std::string dir = prefix.empty()       ? std::string(".")
                          : prefix.size() == 1 ? prefix
                                               : prefix.substr(0, prefix.size() - 1);
  LIBSSH2_SFTP_HANDLE* handle = nullptr;
  if (!call([&] {
        handle = libssh2_sftp_open_ex(sftp, dir.data(), static_cast<unsigned>(dir.size()), 0, 0,
                                      LIBSSH2_SFTP_OPENDIR);
        if (handle) return 0;
        // A null handle alone does not tell would-block from failure; only EAGAIN is passed on, so
        // that the step is repeated.
        const int code = libssh2_session_last_errno(session);
        return code == LIBSSH2_ERROR_EAGAIN ? code : -1;
      }) ||
      !handle)
    return;
  std::vector<std::string> stale;
  std::vector<char> entry(4096);
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    int n = 0;
    if (!call([&] {
          n = libssh2_sftp_readdir_ex(handle, entry.data(), entry.size(), nullptr, 0, &attrs);
          return n < 0 ? n : 0;
        }) ||
        n <= 0)
      break;
    const std::string found(entry.data(), static_cast<std::size_t>(n));
    const std::string owner = sibling_owner(found);
    if (!names.count(owner) || !is_hidden_upload_sibling(found, owner)) continue;
    // Only what is known to be a plain file, untouched since this transfer
    // began: a sibling written to meanwhile belongs to an upload under way.
    if (!(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) ||
        !sftp_mode_is_regular(static_cast<std::uint32_t>(attrs.permissions)) ||
        !(attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) || attrs.mtime >= started)
      continue;
    // Only collected here and unlinked after the handle is closed, so the folder does not change
    // while it is being listed.
    if (!upload_in_flight(prefix + found)) stale.push_back(prefix + found);
  }
  call([&] { return libssh2_sftp_close_handle(handle); });
  for (const std::string& path : stale)
    call([&] {
      return libssh2_sftp_unlink_ex(sftp, path.data(), static_cast<unsigned>(path.size()));
    });
}

}  // namespace

void remove_upload_leftovers(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                             const ReplacedUploads& replaced, const SftpCall& call) {
  if (replaced.started == 0) return;
  for (const auto& [prefix, names] : replaced.names)
    clear_folder(session, sftp, prefix, names, replaced.started, call);
}

}  // namespace korvel::files
