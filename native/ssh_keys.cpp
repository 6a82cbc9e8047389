#include "native/ssh_keys.h"

#include "native/system_tools.h"
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

namespace korvel::native {

namespace {

constexpr const char* kUnreadablePublicKey = "could not read the generated public key";
constexpr const char* kMultiLinePublicKey = "the public key must be a single line";
constexpr const char* kNotPrivateKey = "not a private key file";
constexpr const char* kTooLargeForKey = "the file is too large to be a private key file";
constexpr const char* kTooLargeForPublicKey =
    "the .pub file beside the key is too large to be a public key file";

// The largest file an import reads. OpenSSH private keys of every type stay far
// below it (a 16384-bit RSA key takes about 12 KiB); a large file picked by
// mistake (a disk image, an archive) is refused before it is read, instead of
// being taken into memory whole on the UI thread.
constexpr std::size_t kMaxPrivateKeyFile = 1024 * 1024;
constexpr const char* kFido2Hint = " — FIDO2 需要已插入的安全密钥且系统 OpenSSH 支持 ecdsa-sk";

std::string time_text() { return std::to_string(static_cast<std::int32_t>(std::time(nullptr))); }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A public-key file beside a key is read under the same bound as the key: the
// name is anybody's to put a huge file at, and it is read on the UI thread.
enum class Beside { Read, Unreadable, TooLarge };
Beside read_beside(const std::string& path, std::string& text) {
  std::string ignored;
  bool too_large = false;
  text.clear();
  if (!platform::read_file_at_most(path, kMaxPrivateKeyFile, text, ignored, too_large)) {
    text.clear();
    return too_large ? Beside::TooLarge : Beside::Unreadable;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return Beside::Read;
}

std::string read_beside_or_empty(const std::string& path) {
  std::string text;
  read_beside(path, text);
  return text;
}

std::string ssh_dir() {
  std::string dir = find_home_dir() + "/.ssh";
  std::string ignored;
  platform::ensure_private_dir(dir, ignored);  // errors show up when the tool writes there
  return dir;
}

// A private folder beside the final key files in which the tool writes the new
// pair; the tool therefore never meets an existing file (it would ask whether to
// overwrite it), and the pair appears under its final name only once complete.
class KeygenFolder {
 public:
  explicit KeygenFolder(const std::string& parent) {
    std::string templ = parent + "/.quillmere-keygen-XXXXXX";
    if (::mkdtemp(templ.data())) path_ = templ;
  }
  ~KeygenFolder() {
    if (path_.empty()) return;
    ::unlink(key().c_str());
    ::unlink((key() + ".pub").c_str());
    ::rmdir(path_.c_str());
  }
  KeygenFolder(const KeygenFolder&) = delete;
  KeygenFolder& operator=(const KeygenFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string key() const { return path_ + "/key"; }

 private:
  std::string path_;
};

bool generate_in(KeygenFolder& folder, std::vector<std::string> args, std::string& error) {
  if (!folder.ok()) {
    error = "could not create a folder for the new key (errno " + std::to_string(errno) + ")";
    return false;
  }
  args.push_back("-f");
  args.push_back(folder.key());
  return run_ssh_keygen(args, error);
}

// Moves the generated pair to `path` / `path`.pub without replacing anything:
// link() fails when the name exists, so a name taken meanwhile is never clobbered.
// 1 done, 0 name taken, -1 failure (errno set).
int claim_name(const KeygenFolder& folder, const std::string& path) {
  if (exists(path) || exists(path + ".pub")) return 0;
  if (::link(folder.key().c_str(), path.c_str()) != 0) return errno == EEXIST ? 0 : -1;
  if (::link((folder.key() + ".pub").c_str(), (path + ".pub").c_str()) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    errno = e;
    return e == EEXIST ? 0 : -1;
  }
  return 1;
}

bool generate_named(const std::string& prefix, const std::vector<std::string>& args,
                    std::string& name, std::string& public_key, std::string& key_path,
                    std::string& error, const char* tool_failure_hint = "") {
  const std::string base = prefix + time_text();
  const std::string dir = ssh_dir();
  KeygenFolder folder(dir);
  if (!generate_in(folder, args, error)) {
    error += tool_failure_hint;
    return false;
  }
  std::string chosen;
  for (int n = 1; n <= 1000 && chosen.empty(); ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    int r = claim_name(folder, dir + "/" + candidate);
    if (r < 0) {
      error = "could not store the generated key (errno " + std::to_string(errno) + ")";
      return false;
    }
    if (r == 1) chosen = candidate;
  }
  if (chosen.empty()) {
    error = "could not store the generated key (no free name)";
    return false;
  }
  name = chosen;
  key_path = dir + "/" + chosen;
  public_key = read_beside_or_empty(key_path + ".pub");
  if (public_key.empty()) {
    error = kUnreadablePublicKey;
    return false;
  }
  return true;
}

// Public key of a private key by the key tool alone (never from a .pub file).
std::string derive_from_private(const std::string& private_key_path) {
  std::string output;
  if (!run_and_capture_output({find_ssh_keygen(), "-y", "-P", "", "-f", private_key_path}, output))
    return {};
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// Creates a new file (never through a link, never over an existing file).
bool write_new_file(const std::string& path, const std::string& data, mode_t mode) {
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return false;
  const bool ok = platform::write_all(fd.get(), data) && fd.close() == 0;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// A public key is one authorized_keys line: a line break inside it would let the
// text after it become a further line (with options of its own) on the server.
bool is_single_line(const std::string& text) {
  return text.find_first_of("\r\n") == std::string::npos;
}

// The line end and blanks that a paste or a file usually carries at its end.
std::string without_trailing_blanks(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ' ||
                     text[end - 1] == '\t'))
    --end;
  return text.substr(0, end);
}

// CR LF as LF: the key tool refuses a private key with CR LF line ends.
std::string with_lf_line_ends(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// The key tool refuses an OpenSSH private key with CR LF line ends (a key that
// went through a Windows editor or mail), although the connection itself reads
// such a file. The public key then comes from an LF copy in the private working
// folder, removed again at once; the chosen file stays as it is.
bool derive_from_lf_copy(const std::string& text, std::string& output) {
  const std::string& dir = platform::run_temp_dir();
  if (dir.empty()) return false;
  std::string copy = dir + "/import-XXXXXX";
  platform::UniqueFd fd(::mkstemp(copy.data()));  // 0600
  if (!fd) return false;
  std::string lf = with_lf_line_ends(text);
  const bool written = platform::write_all(fd.get(), lf) && fd.close() == 0;
  std::fill(lf.begin(), lf.end(), '\0');
  const bool ok =
      written && run_and_capture_output({find_ssh_keygen(), "-y", "-P", "", "-f", copy}, output);
  ::unlink(copy.c_str());
  return ok;
}

}  // namespace

bool generate_ed25519_key(std::string& name, std::string& public_key, std::string& key_path,
                          std::string& error) {
  return generate_named("vantle-", {"-t", "ed25519", "-N", "", "-q", "-C", "Quillmere"}, name,
                        public_key, key_path, error);
}

bool generate_fido2_key(std::string& name, std::string& public_key, std::string& key_path,
                        std::string& error) {
  return generate_named("vantle-fido2-", {"-t", "ecdsa-sk", "-N", "", "-C", "Quillmere"}, name,
                        public_key, key_path, error, kFido2Hint);
}

bool generate_secure_enclave_key(std::string& /*public_key*/, std::string& error) {
  error = "Secure Enclave keys are macOS-only";
  return false;
}

std::string resolve_builtin_key_path() { return find_home_dir() + "/.ssh/quillmere_ecdsa"; }

bool read_builtin_public_key(std::string& public_key) {
  const std::string pub = resolve_builtin_key_path() + ".pub";
  if (!exists(pub)) return false;
  public_key = read_beside_or_empty(pub);
  return !public_key.empty();
}

bool delete_builtin_key() {
  const std::string path = resolve_builtin_key_path();
  ::unlink(path.c_str());
  ::unlink((path + ".pub").c_str());
  return true;
}

bool regenerate_builtin_key(std::string& public_key, std::string& key_path, std::string& error) {
  const std::string path = resolve_builtin_key_path();
  KeygenFolder folder(ssh_dir());
  if (!generate_in(folder, {"-t", "ecdsa", "-b", "256", "-N", "", "-q", "-C", "Quillmere"}, error))
    return false;
  // Only a complete new pair replaces the old one; rename() swaps each file
  // atomically and replaces a link at the name instead of following it.
  if (::rename(folder.key().c_str(), path.c_str()) != 0) {
    error = "could not replace the built-in key (errno " + std::to_string(errno) + ")";
    return false;
  }
  if (::rename((folder.key() + ".pub").c_str(), (path + ".pub").c_str()) != 0) {
    int e = errno;
    ::unlink((path + ".pub").c_str());  // an old public key must not pose as the new key's
    error = "could not replace the built-in public key (errno " + std::to_string(e) + ")";
    return false;
  }
  if (!read_builtin_public_key(public_key)) {
    error = kUnreadablePublicKey;
    return false;
  }
  key_path = path;
  return true;
}

bool import_private_key(std::string& name, std::string& public_key, std::string& key_path,
                        std::string& error) {
  const std::string chosen = open_file_dialog("选择要导入的 SSH 私钥文件", ".ssh");
  if (chosen.empty()) {
    error.clear();
    return false;
  }
  return import_private_key_file(chosen, name, public_key, key_path, error);
}

bool holds_private_key(const std::string& text) {
  return text.find("PRIVATE KEY-----") != std::string::npos;
}

bool import_private_key_file(const std::string& path, std::string& name, std::string& public_key,
                             std::string& key_path, std::string& error) {
  std::string text, read_error;
  struct Wipe {
    std::string& text;
    ~Wipe() { std::fill(text.begin(), text.end(), '\0'); }
  } wipe{text};
  bool too_large = false;
  if (!platform::read_file_at_most(path, kMaxPrivateKeyFile, text, read_error, too_large)) {
    if (too_large) error = kTooLargeForKey;
    else error = read_error.empty() ? "cannot read the file" : read_error;
    return false;
  }
  // A public key, a certificate or any other file picked by mistake is no
  // identity: the tool would only say "error in libcrypto" about it.
  if (!holds_private_key(text)) {
    error = kNotPrivateKey;
    return false;
  }
  std::string pub;
  if (exists(path + ".pub")) {
    if (read_beside(path + ".pub", pub) == Beside::TooLarge) {
      error = kTooLargeForPublicKey;
      return false;
    }
    if (holds_private_key(pub)) pub.clear();
  }
  if (pub.empty()) {
    std::string output;
    bool derived = run_and_capture_output({find_ssh_keygen(), "-y", "-P", "", "-f", path}, output);
    if (!derived && text.find("\r\n") != std::string::npos)
      derived = derive_from_lf_copy(text, output);
    if (derived) {
      pub = without_trailing_blanks(output);
    } else if (output.find("incorrect passphrase") == std::string::npos) {
      // Only a key that wants its passphrase is kept without a public key.
      const std::string reason = key_tool_reason(output);
      error = reason.empty() || reason.find("libcrypto") != std::string::npos ||
                      reason.find("invalid format") != std::string::npos
                  ? std::string(kNotPrivateKey)
                  : reason;
      return false;
    }
  }
  key_path = path;
  auto pos = path.find_last_of('/');
  name = pos == std::string::npos ? path : path.substr(pos + 1);
  public_key = pub;
  return true;
}

std::string derive_public_key(const std::string& private_key_path) {
  if (exists(private_key_path + ".pub")) {
    // One too large to be a public key is passed over like one holding a private key.
    std::string beside;
    if (read_beside(private_key_path + ".pub", beside) != Beside::TooLarge &&
        !holds_private_key(beside))
      return beside;
  }
  return derive_from_private(private_key_path);
}

bool save_pasted_key(const std::string& name, const std::string& pasted_private_key,
                     const std::string& public_key, const std::string& pasted_certificate,
                     std::string& key_path, std::string& public_key_out, std::string& error) {
  if (pasted_private_key.empty() && public_key.empty() && pasted_certificate.empty()) {
    error = "nothing to save";
    return false;
  }
  // The line end that a paste usually carries is not part of the key; any other
  // line break is refused before anything is written.
  const std::string pasted_public = without_trailing_blanks(public_key);
  // A private key pasted into the wrong field would land in a file anybody may
  // read, in the identities list and on screen.
  if (holds_private_key(pasted_public)) {
    error = "the public key field holds a private key";
    return false;
  }
  if (!is_single_line(pasted_public)) {
    error = kMultiLinePublicKey;
    return false;
  }
  const std::string certificate = without_trailing_blanks(pasted_certificate);
  if (holds_private_key(certificate)) {
    error = "the certificate field holds a private key";
    return false;
  }
  std::string private_key = with_lf_line_ends(pasted_private_key);
  struct Wipe {
    std::string& text;
    ~Wipe() { std::fill(text.begin(), text.end(), '\0'); }
  } wipe{private_key};
  // The text of the private key field becomes the file that ssh -i is given: a
  // public key pasted there by mistake (or any other text) would be listed as a
  // key without a public key, behind a file that no connection can use.
  if (!private_key.empty() && !holds_private_key(private_key)) {
    error = "the private key field holds no private key";
    return false;
  }

  const std::string config = ensure_config_dir();
  const std::string folder = config + "/keys";
  std::string ignored;
  if (!private_key.empty()) {
    // A private key goes in: neither folder may stay open to other users.
    platform::ensure_secret_dir(config, ignored);
    platform::ensure_secret_dir(folder, ignored);
  } else {
    platform::ensure_private_dir(folder, ignored);
  }

  std::string file_name = name;
  for (char& c : file_name) {
    if (c == '\t' || c == ' ' || c == '/') c = '_';
  }
  if (file_name.empty()) {
    // Unnamed sets saved in the same second must not share a name: a second
    // key would be refused, and a lone certificate or public key would settle
    // beside the first set's key and pass for its own. As with generated keys,
    // a "-2", "-3", ... suffix picks a name none of the set's files use.
    const std::string base = "key-" + time_text();
    file_name = base;
    for (int n = 2; n <= 1000 && (exists(folder + "/" + file_name) ||
                                  exists(folder + "/" + file_name + ".pub") ||
                                  exists(folder + "/" + file_name + "-cert.pub"));
         ++n)
      file_name = base + "-" + std::to_string(n);
  }
  if (file_name == "." || file_name == "..") file_name = "_" + file_name;
  const std::string path = folder + "/" + file_name;
  const std::string pub_path = path + ".pub";
  const std::string cert_path = path + "-cert.pub";

  // Nothing already stored under this name is replaced: the check comes before any
  // write so that a refused save leaves no half-written set behind.
  if (!private_key.empty() && exists(path)) {
    error = "could not write the private key file: a key file with this name already exists";
    return false;
  }
  if (private_key.empty() && !pasted_public.empty() && exists(pub_path)) {
    error = "a public key file with this name already exists";
    return false;
  }
  if (!certificate.empty() && exists(cert_path)) {
    error = "a certificate file with this name already exists";
    return false;
  }

  // What this call wrote, removed again when a later write fails.
  std::vector<std::string> written;
  const auto fail = [&](const char* what) {
    for (const std::string& p : written) ::unlink(p.c_str());
    error = what;
    return false;
  };
  bool wrote_private = false;
  if (!private_key.empty()) {
    if (private_key.back() != '\n') private_key += '\n';
    std::string write_error;
    if (!platform::write_new_private_file(path, private_key, write_error))
      return fail("could not write the private key file");
    written.push_back(path);
    wrote_private = true;
  }

  std::string pub = pasted_public;
  if (pub.empty() && wrote_private) pub = derive_from_private(path);
  if (!pub.empty()) {
    bool ok = false;
    if (wrote_private) {
      // A .pub left by an earlier set of this name belongs to another key.
      ok = platform::atomic_write_file(pub_path, pub + "\n", ignored, 0644);
    } else {
      ok = write_new_file(pub_path, pub + "\n", 0644);
    }
    if (!ok) return fail("could not write the public key file");
    written.push_back(pub_path);
  }
  if (!certificate.empty()) {
    if (!write_new_file(cert_path, certificate + "\n", 0644))
      return fail("could not write the certificate file");
    written.push_back(cert_path);
  }
  key_path = path;
  public_key_out = pub;
  return true;
}

std::string make_authorized_keys_command(const std::string& public_key) {
  if (!is_single_line(public_key)) return {};
  std::string quoted = "'";
  for (char c : public_key) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += "'";
  // printf rather than echo: some shells' echo expands backslash sequences, which
  // would change a key comment holding a backslash.
  return "mkdir -p ~/.ssh && chmod 700 ~/.ssh && printf '%s\\n' " + quoted +
         " >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys";
}

}  // namespace korvel::native
