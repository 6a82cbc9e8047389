#include "native/keychain.h"

#include "native/system_tools.h"
#include "platform/data_protect.h"
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace korvel::native {

namespace {

constexpr std::uint64_t kMalformed = 13;

std::mutex& store_mutex() {
  static std::mutex mu;
  return mu;
}

CredentialLoadResult make_result(CredentialLoadStatus status, std::uint64_t code,
                                 const char* message) {
  CredentialLoadResult r;
  r.status = status;
  r.code = code;
  r.message = message;
  return r;
}

std::string signed_code(std::int64_t code) { return std::to_string(code); }

std::string parent_of(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return {};
  return pos == 0 ? std::string("/") : path.substr(0, pos);
}

// Advisory lock on the credential file's folder, held by writers from the read to
// the replacement, so that two instances of the program never interleave a
// read-modify-write. A store creates the folder first so that even the first
// writers are serialised; a delete without the folder has nothing to change.
class FolderLock {
 public:
  explicit FolderLock(const std::string& file, bool create) {
    std::string dir = parent_of(file);
    if (dir.empty()) dir = ".";
    std::string ignored;
    if (create) platform::ensure_private_dir(dir, ignored);  // a failure shows when writing
    fd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {}
    }
  }

 private:
  platform::UniqueFd fd_;  // closing it releases the lock
};

bool valid_account(const std::string& account) {
  return !account.empty() && account.find_first_of("\t\r\n") == std::string::npos;
}

}  // namespace

std::string resolve_keychain_path() {
  const char* v = std::getenv("KORVEL_CRED_FILE");
  if (v && *v) return v;
  return find_home_dir() + "/.config/quillmere/creds.dat";
}

std::string crypt_base64_encode(const std::vector<std::uint8_t>& bytes) {
  return platform::base64_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

CredentialLoadResult keychain_read_file(std::map<std::string, std::string>& entries) {
  entries.clear();
  const std::string path = resolve_keychain_path();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG)
      return make_result(CredentialLoadStatus::NotFound, 0, "");
    return make_result(e == EACCES || e == EPERM ? CredentialLoadStatus::AccessDenied
                                                 : CredentialLoadStatus::Failed,
                       static_cast<std::uint64_t>(e), "credential file could not be inspected");
  }
  // Non-blocking, so that a FIFO or a device planted at the path cannot hang the
  // caller; only a regular file is read.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    return make_result(
        e == EACCES ? CredentialLoadStatus::AccessDenied : CredentialLoadStatus::Failed,
        static_cast<std::uint64_t>(e), "credential file could not be opened");
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return make_result(CredentialLoadStatus::Failed, static_cast<std::uint64_t>(EINVAL),
                       "credential file is not a regular file");
  }
  ::fcntl(fd.get(), F_SETFL, 0);
  std::string text;
  bool read_error = false;
  int read_errno = 0;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error = true;
      read_errno = errno;
    }
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  fd.reset();

  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    size_t tab = line.find('\t');
    bool bad = tab == std::string::npos || tab == 0 || tab + 1 == line.size() ||
               line.find('\t', tab + 1) != std::string::npos;
    if (!bad) bad = !entries.emplace(line.substr(0, tab), line.substr(tab + 1)).second;
    if (bad) {
      entries.clear();
      return make_result(CredentialLoadStatus::Failed, kMalformed, "credential file is malformed");
    }
  }
  if (read_error) {
    entries.clear();
    return make_result(CredentialLoadStatus::Failed, static_cast<std::uint64_t>(read_errno),
                       "credential file could not be read");
  }
  return make_result(CredentialLoadStatus::Ok, 0, "");
}

bool keychain_write_file(const std::map<std::string, std::string>& entries, std::string& error) {
  const std::string path = resolve_keychain_path();
  const std::string dir = parent_of(path);
  if (dir.empty()) {
    // A bare file name has no folder to write into (same value as "path not found").
    error = "credential directory write failed (code 3)";
    return false;
  }
  std::string dir_error;
  errno = 0;
  if (!platform::ensure_secret_dir(dir, dir_error)) {
    error = "credential directory write failed (code " + signed_code(errno ? errno : EIO) + ")";
    return false;
  }
  // The temporary file is created afresh, private and exclusively: a leftover or a
  // planted link at its name is removed first and never followed.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  platform::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    error = "credential temporary file could not be opened (code " + signed_code(errno) + ")";
    return false;
  }
  ::fchmod(fd.get(), 0600);
  std::string text;
  for (const auto& [account, value] : entries) {
    text += account;
    text += '\t';
    text += value;
    text += '\n';
  }
  bool ok = platform::write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
  int e = errno;
  if (fd.close() != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    error = "credential temporary file write failed (code " + signed_code(e) + ")";
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    ::unlink(tmp.c_str());
    error = "credential file replacement failed (code " + std::to_string(static_cast<unsigned>(e)) +
            ")";
    return false;
  }
  platform::sync_dir(dir);
  return true;
}

bool keychain_store(const std::string& account, const std::string& secret, std::string& error) {
  error.clear();
  if (!valid_account(account)) {
    error = "invalid credential account";
    return false;
  }
  std::string blob;
  int code = 0;
  if (!platform::protect_data(secret, blob, code)) {
    error = "AES-GCM encryption failed (code " + std::to_string(static_cast<unsigned>(code)) + ")";
    return false;
  }
  std::string value = platform::base64_encode(blob);
  if (value.empty()) {
    error = "credential encoding failed";
    return false;
  }
  std::lock_guard<std::mutex> lock(store_mutex());
  FolderLock folder(resolve_keychain_path(), true);
  std::map<std::string, std::string> entries;
  CredentialLoadResult read = keychain_read_file(entries);
  if (read.status != CredentialLoadStatus::Ok && read.status != CredentialLoadStatus::NotFound) {
    error = read.message + " (code " + signed_code(static_cast<std::int64_t>(read.code)) + ")";
    return false;
  }
  entries[account] = std::move(value);
  return keychain_write_file(entries, error);
}

CredentialLoadResult keychain_load(const std::string& account, std::string& secret) {
  secret.clear();
  if (account.empty()) return make_result(CredentialLoadStatus::NotFound, 0, "");
  std::string value;
  {
    std::lock_guard<std::mutex> lock(store_mutex());
    std::map<std::string, std::string> entries;
    CredentialLoadResult read = keychain_read_file(entries);
    if (read.status != CredentialLoadStatus::Ok) return read;
    auto it = entries.find(account);
    if (it == entries.end()) return make_result(CredentialLoadStatus::NotFound, 0, "");
    value = it->second;
  }
  std::string blob;
  if (!platform::base64_decode(value, blob) || blob.empty())
    return make_result(CredentialLoadStatus::Failed, kMalformed, "credential entry is malformed");
  int code = 0;
  platform::ProtectStatus st = platform::unprotect_data(blob, secret, code);
  if (st == platform::ProtectStatus::Ok) return make_result(CredentialLoadStatus::Ok, 0, "");
  secret.clear();
  CredentialLoadStatus status = CredentialLoadStatus::Failed;
  if (st == platform::ProtectStatus::AccessDenied) status = CredentialLoadStatus::AccessDenied;
  if (st == platform::ProtectStatus::Cancelled) status = CredentialLoadStatus::Cancelled;
  return make_result(status, static_cast<std::uint64_t>(code),
                     "AES-GCM credential decryption failed");
}

bool keychain_delete(const std::string& account) {
  std::lock_guard<std::mutex> lock(store_mutex());
  FolderLock folder(resolve_keychain_path(), false);
  std::map<std::string, std::string> entries;
  CredentialLoadResult read = keychain_read_file(entries);
  if (read.status == CredentialLoadStatus::NotFound) return true;
  if (read.status != CredentialLoadStatus::Ok) return false;
  if (entries.erase(account) == 0) return true;
  std::string ignored;
  return keychain_write_file(entries, ignored);
}

CredentialLoadResult load_fallback_credential(const std::string& /*account*/, std::string& secret) {
  secret.clear();
  return make_result(CredentialLoadStatus::NotFound, 0, "");
}

// ---- Verified reveal ----

namespace {

using platform::UserAuthResult;

int verify_with_windows_hello(std::string& error, const std::string& /*prompt*/, void* /*window*/) {
  return static_cast<int>(platform::verify_biometric(error));
}

int verify_windows_password(void* /*window*/, const std::string& prompt, std::string& error,
                            const platform::PasswordPrompt& ask) {
  UserAuthResult r = platform::authenticate_current_user(prompt, ask, error);
  // The password step has no "unavailable" outcome of its own: anything but a
  // verification or a cancel is a failure.
  if (r == UserAuthResult::Verified || r == UserAuthResult::Cancelled) return static_cast<int>(r);
  return static_cast<int>(UserAuthResult::Failed);
}

int verify_windows_user(void* window, const std::string& prompt, std::string& error,
                        const platform::PasswordPrompt& ask) {
  if (!window) {
    error = "Biometric verification requires the app's active window";
    return static_cast<int>(UserAuthResult::Failed);
  }
  int hello = verify_with_windows_hello(error, prompt, window);
  if (hello == static_cast<int>(UserAuthResult::Unavailable))
    return verify_windows_password(window, prompt, error, ask);
  return hello;
}

CredentialLoadStatus load_secret_for_reveal(const std::string& target, std::string& secret,
                                            std::string& error) {
  CredentialLoadResult r = keychain_load(target, secret);
  if (r.status != CredentialLoadStatus::Ok) error = r.message;
  return r.status;
}

}  // namespace

PasswordRevealResult keychain_load_for_reveal(
    const std::string& target, const std::string& /*secondary_target*/, const std::string& prompt,
    std::string& secret, std::string& error,
    const std::vector<std::string>& /*alternative_targets*/, void* window,
    const platform::PasswordPrompt& ask_password) {
  error.clear();
  secret.clear();
  int verified = verify_windows_user(window, prompt, error, ask_password);
  if (verified != 0) {
    return verified == static_cast<int>(UserAuthResult::Cancelled) ? PasswordRevealResult::Cancelled
                                                                   : PasswordRevealResult::Failed;
  }
  CredentialLoadStatus status = load_secret_for_reveal(target, secret, error);
  if (status == CredentialLoadStatus::Ok && !secret.empty()) return PasswordRevealResult::Revealed;
  secret.clear();
  switch (status) {
    case CredentialLoadStatus::Ok:
    case CredentialLoadStatus::NotFound: return PasswordRevealResult::NotFound;
    case CredentialLoadStatus::Cancelled: return PasswordRevealResult::Cancelled;
    default: return PasswordRevealResult::Failed;
  }
}

PasswordRevealResult keychain_load_for_reveal(const std::string& target,
                                              const std::string& secondary_target,
                                              const std::string& prompt, std::string& secret,
                                              std::string& error,
                                              const std::vector<std::string>& alternative_targets,
                                              void* window) {
  return keychain_load_for_reveal(target, secondary_target, prompt, secret, error,
                                  alternative_targets, window,
                                  platform::installed_password_prompt());
}

}  // namespace korvel::native
