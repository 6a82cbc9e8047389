#include "native/keychain.h"

#include "native/secret_service.h"
#include "native/system_tools.h"
#include "platform/data_protect.h"
#include "platform/fs.h"
#include "platform/secret_memory.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
    const std::string dir = platform::parent_dir(file);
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

// The store's key, in pages kept out of core dumps.
struct StoreKey {
  platform::SecretBuffer bytes{platform::kProtectKeyBytes};
  unsigned char* data() { return bytes.data(); }
};

bool decode_key(std::string& text, StoreKey& key) {
  std::string raw;
  const bool ok = platform::base64_decode(text, raw) && raw.size() == platform::kProtectKeyBytes;
  if (ok) std::copy(raw.begin(), raw.end(), key.data());
  OPENSSL_cleanse(raw.data(), raw.size());
  OPENSSL_cleanse(text.data(), text.size());
  return ok;
}

CredentialLoadResult key_file_result(int code) {
  if (code == ENOENT) return make_result(CredentialLoadStatus::NotFound, 0, "");
  return make_result(code == EACCES || code == EPERM ? CredentialLoadStatus::AccessDenied
                                                     : CredentialLoadStatus::Failed,
                     static_cast<std::uint64_t>(code), "credential key file could not be read");
}

CredentialLoadResult service_failure(const char* what, const std::string& detail) {
  CredentialLoadResult r =
      make_result(CredentialLoadStatus::AccessDenied, static_cast<std::uint64_t>(EACCES), what);
  if (!detail.empty()) r.message += ": " + detail;
  return r;
}

// Re-seals every entry under `key` bound to its account: those sealed under
// `key` without the binding and those sealed under the key file's key. An
// entry neither key opens is kept as it is. True when the file holds no entry
// that still needs the key file.
bool reseal_entries(StoreKey& key, StoreKey* file_key) {
  std::map<std::string, std::string> entries;
  const CredentialLoadResult read = keychain_read_file(entries);
  if (read.status == CredentialLoadStatus::NotFound) return true;
  if (read.status != CredentialLoadStatus::Ok) return false;
  bool changed = false;
  for (auto& [account, value] : entries) {
    std::string blob, plain, sealed;
    int code = 0;
    if (!platform::base64_decode(value, blob)) continue;
    const bool ours =
        platform::open_data(key.data(), account, blob, plain, code) == platform::ProtectStatus::Ok;
    if (ours && platform::protected_blob_version(blob) == 2) {
      OPENSSL_cleanse(plain.data(), plain.size());
      continue;
    }
    if (!ours && (!file_key || platform::open_data(file_key->data(), account, blob, plain, code) !=
                                   platform::ProtectStatus::Ok))
      continue;
    const bool sealed_ok = platform::seal_data(key.data(), account, plain, sealed, code);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!sealed_ok) return false;
    value = platform::base64_encode(sealed);
    changed = true;
  }
  std::string error;
  return !changed || keychain_write_file(entries, error);
}

// Finds the store's key; with `create`, makes one when there is none. The
// key lives in the desktop's Secret Service. A key file left by an older
// version (or by a session without the service) moves into the service on
// first use: its entries are re-sealed and the file goes. Only where no
// Secret Service answers is the key file used (and made). The caller holds
// the store lock, and the folder lock when `folder_locked`.
CredentialLoadResult resolve_store_key(bool create, bool folder_locked, StoreKey& key) {
  if (!key.bytes.ok())
    return make_result(CredentialLoadStatus::Failed, ENOMEM, "credential key memory unavailable");
  const std::string store = resolve_keychain_path();
  std::string value, detail;
  SecretServiceStatus service = secret_service_lookup_key(store, value, detail);
  if (service == SecretServiceStatus::Failed)
    return service_failure("Secret Service refused the credential key", detail);
  if (service == SecretServiceStatus::Unavailable) {
    const int code = create ? platform::load_or_create_protect_key_file(key.data())
                            : platform::read_protect_key_file(key.data());
    return code == 0 ? make_result(CredentialLoadStatus::Ok, 0, "") : key_file_result(code);
  }
  const bool key_file = ::access(platform::protect_key_path().c_str(), F_OK) == 0;
  if (service == SecretServiceStatus::Ok && !key_file) {
    if (decode_key(value, key)) return make_result(CredentialLoadStatus::Ok, 0, "");
    return make_result(CredentialLoadStatus::Failed, kMalformed,
                       "credential key in the Secret Service is malformed");
  }
  if (service == SecretServiceStatus::NotFound && !key_file && !create)
    return make_result(CredentialLoadStatus::NotFound, 0, "");

  // A key to make or a key file to move: under the folder lock, so that two
  // instances agree on one key. Looked up again, as another may have been first.
  std::unique_ptr<FolderLock> lock;
  if (!folder_locked) lock = std::make_unique<FolderLock>(store, create);
  service = secret_service_lookup_key(store, value, detail);
  if (service == SecretServiceStatus::Failed || service == SecretServiceStatus::Unavailable)
    return service_failure("Secret Service refused the credential key", detail);
  StoreKey file_key;
  const int file_code =
      file_key.bytes.ok() ? platform::read_protect_key_file(file_key.data()) : ENOMEM;
  if (file_code != 0 && file_code != ENOENT) return key_file_result(file_code);
  if (service == SecretServiceStatus::Ok) {
    if (!decode_key(value, key))
      return make_result(CredentialLoadStatus::Failed, kMalformed,
                         "credential key in the Secret Service is malformed");
  } else {
    if (file_code == 0) {
      std::copy(file_key.data(), file_key.data() + platform::kProtectKeyBytes, key.data());
    } else if (!create) {
      return make_result(CredentialLoadStatus::NotFound, 0, "");
    } else if (RAND_bytes(key.data(), static_cast<int>(platform::kProtectKeyBytes)) != 1) {
      return make_result(CredentialLoadStatus::Failed, EIO, "credential key could not be made");
    }
    std::string text = platform::base64_encode(
        std::string_view(reinterpret_cast<const char*>(key.data()), platform::kProtectKeyBytes));
    service = secret_service_store_key(store, text, detail);
    OPENSSL_cleanse(text.data(), text.size());
    if (service != SecretServiceStatus::Ok) {
      if (file_code == 0) return make_result(CredentialLoadStatus::Ok, 0, "");  // moves next time
      return service_failure("Secret Service did not keep the credential key", detail);
    }
  }
  if (file_code == 0 && reseal_entries(key, &file_key)) {
    // Another store (KORVEL_CRED_FILE) may still use the key file: it stays
    // for that one, and goes once the default store no longer needs it.
    const char* own_path = std::getenv("KORVEL_CRED_FILE");
    if (!own_path || !*own_path) {
      ::unlink(platform::protect_key_path().c_str());
      platform::sync_dir(parent_of(platform::protect_key_path()));
    }
  }
  return make_result(CredentialLoadStatus::Ok, 0, "");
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
  std::lock_guard<std::mutex> lock(store_mutex());
  FolderLock folder(resolve_keychain_path(), true);
  StoreKey key;
  CredentialLoadResult resolved = resolve_store_key(true, true, key);
  if (resolved.status != CredentialLoadStatus::Ok) {
    error =
        resolved.message + " (code " + signed_code(static_cast<std::int64_t>(resolved.code)) + ")";
    return false;
  }
  // The entry is bound to its account: moved under another account, it no
  // longer opens.
  std::string blob;
  int code = 0;
  if (!platform::seal_data(key.data(), account, secret, blob, code)) {
    error = "AES-GCM encryption failed (code " + std::to_string(static_cast<unsigned>(code)) + ")";
    return false;
  }
  std::string value = platform::base64_encode(blob);
  if (value.empty()) {
    error = "credential encoding failed";
    return false;
  }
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
  std::lock_guard<std::mutex> lock(store_mutex());
  std::map<std::string, std::string> entries;
  CredentialLoadResult read = keychain_read_file(entries);
  if (read.status != CredentialLoadStatus::Ok) return read;
  if (entries.find(account) == entries.end())
    return make_result(CredentialLoadStatus::NotFound, 0, "");
  // The key first: moving a key file into the Secret Service re-seals the
  // entries, so the entry is read again after it.
  StoreKey key;
  CredentialLoadResult resolved = resolve_store_key(false, false, key);
  if (resolved.status == CredentialLoadStatus::NotFound)
    return make_result(CredentialLoadStatus::Failed, static_cast<std::uint64_t>(ENOENT),
                       "AES-GCM credential decryption failed");
  if (resolved.status != CredentialLoadStatus::Ok) return resolved;
  read = keychain_read_file(entries);
  if (read.status != CredentialLoadStatus::Ok) return read;
  auto it = entries.find(account);
  if (it == entries.end()) return make_result(CredentialLoadStatus::NotFound, 0, "");
  std::string blob;
  if (!platform::base64_decode(it->second, blob) || blob.empty())
    return make_result(CredentialLoadStatus::Failed, kMalformed, "credential entry is malformed");
  int code = 0;
  platform::ProtectStatus st = platform::open_data(key.data(), account, blob, secret, code);
  if (st == platform::ProtectStatus::Ok) return make_result(CredentialLoadStatus::Ok, 0, "");
  secret.clear();
  CredentialLoadStatus status = CredentialLoadStatus::Failed;
  if (st == platform::ProtectStatus::AccessDenied) status = CredentialLoadStatus::AccessDenied;
  if (st == platform::ProtectStatus::Cancelled) status = CredentialLoadStatus::Cancelled;
  return make_result(status, static_cast<std::uint64_t>(code),
                     "AES-GCM credential decryption failed");
}

std::string credential_key_notice(bool chinese) {
  if (secret_service_answers()) return {};
  return chinese ? "未找到系统密钥环（Secret Service）：凭据密钥保存在本机配置目录的文件中"
                 : "No Secret Service answered: the credential key is kept in a file in the "
                   "configuration folder";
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

bool keychain_remove_leftover() {
  std::lock_guard<std::mutex> lock(store_mutex());
  const std::string path = resolve_keychain_path();
  const std::string dir = platform::parent_dir(path);
  platform::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The lock every writer holds from its temporary file to the rename; a
  // start-up does not wait for another window's write.
  if (!folder || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return false;
  const std::string tmp = path + ".tmp";
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  return ::unlink(tmp.c_str()) == 0;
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
