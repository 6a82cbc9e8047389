/*
 * Seals and opens small secrets with AES-256-GCM and keeps the key file that protect_data and
 * unprotect_data use. protect_data loads or creates that key and passes it to seal, while
 * seal_data goes to seal with the caller's key and a context. Opening runs the other way:
 * unprotect_data reads the key and hands over to open_data, which picks the authenticated data by
 * the blob's version byte. Errors travel as errno values in code, and output strings are cleared
 * first, so a failure leaves them empty.
 */
#include "platform/data_protect.h"

#include "platform/fs.h"
#include "platform/secret_memory.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace korvel::platform {

namespace {

constexpr size_t kKeyLen = kProtectKeyBytes;
// These lengths fix the offsets inside stored blobs; changing one makes existing blobs unreadable.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// First byte of every blob; authenticated with the rest, so a blob of another
// format can never be taken for this one.
constexpr unsigned char kVersionPlain = 1;
constexpr unsigned char kVersionBound = 2;

// A key in pages of its own, kept out of core dumps and wiped when it goes.
struct Key {
  SecretBuffer buffer{kKeyLen};
  unsigned char* bytes() { return buffer.data(); }
};

std::string env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string();
}

// Must give the same folder as find_home_dir plus the configuration path in
// native/system_tools.cpp, or the key file would lie apart from the rest of the configuration.
std::string key_dir() {
  std::string home = env_nonempty("HOME");
  if (home.empty()) home = env_nonempty("USERPROFILE");
  if (home.empty()) home = ".";
  return home + "/.config/quillmere";
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Builds the blob in one buffer: a 5-byte text gives 1 + 12 + 5 + 16 = 34 bytes, with the tag at
// offset 18. The result reaches blob only after the tag is written, so a failure part way exposes
// nothing.
bool seal(const unsigned char* key, unsigned char version, std::string_view context,
          std::string_view plain, std::string& blob, int& code) {
  blob.clear();
  code = 0;
  std::string out(1 + kNonceLen + plain.size() + kTagLen, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = version;
  unsigned char* nonce = p + 1;
  unsigned char* ct = nonce + kNonceLen;
  // GCM breaks down when a nonce repeats under one key, so each seal draws a new random one.
  if (RAND_bytes(nonce, kNonceLen) != 1) {
    code = EIO;
    return false;
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce set. Updates with a null output feed authenticated data and must come before the
  // text. open_data has to feed the same bytes in the same order or the tag will not match.
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, p, 1) == 1;
  if (ok && version == kVersionBound && !context.empty())
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                           reinterpret_cast<const unsigned char*>(context.data()),
                           static_cast<int>(context.size())) == 1;
  if (ok && !plain.empty())
    ok =
        EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1;
  // GCM adds no padding, so the final call writes no text; it completes the tag, which can be
  // fetched only afterwards.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), ct + plain.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, ct + plain.size()) == 1;
  if (!ok) {
    code = EIO;
    return false;
  }
  blob = std::move(out);
  return true;
}

}  // namespace

std::string protect_key_path() { return key_dir() + "/protect.key"; }

int read_protect_key_file(unsigned char* key) {
  // O_NOFOLLOW makes a link at this path fail with ELOOP, reported as EACCES so that
  // unprotect_data answers AccessDenied. O_NONBLOCK keeps the open from hanging on a FIFO; it is
  // cleared once the file is known to be regular.
  UniqueFd fd(::open(protect_key_path().c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return errno == ELOOP ? EACCES : errno;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeyLen)) return EBADMSG;
  ::fcntl(fd.get(), F_SETFL, 0);
  size_t got = 0;
  // Loops because a read may return fewer bytes than asked or be interrupted. On an error the
  // buffer may be partly filled, so callers must check the result before using it.
  while (got < kKeyLen) {
    ssize_t n = ::read(fd.get(), key + got, kKeyLen - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EBADMSG;
    got += static_cast<size_t>(n);
  }
  return 0;
}

// The new key is written to a private temporary file and linked into place, so
// a concurrent first use by another process either wins or reads the winner's
// complete key.
int load_or_create_protect_key_file(unsigned char* key) {
  int code = read_protect_key_file(key);
  // Only a missing file leads to a new key. A damaged or unreadable one is reported and left in
  // place, since replacing it would make every blob sealed under it unopenable.
  if (code != ENOENT) return code;
  std::string err;
  // Cleared so that a value found after the failure comes from this call; EACCES stands in when
  // none was set.
  errno = 0;
  if (!ensure_secret_dir(key_dir(), err)) return errno ? errno : EACCES;
  if (RAND_bytes(key, kKeyLen) != 1) return EIO;
  // The temporary file sits in the key's own folder because a hard link cannot cross file systems.
  // mkostemp writes the real name into tmp, which the link and unlink below rely on.
  std::string tmp = protect_key_path() + ".new-XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // 0600, exclusive
  if (!fd) return errno;
  ::fchmod(fd.get(), 0600);
  // The bytes are flushed and the file closed before the key gets its final name, so that name
  // does not appear on a half-written key.
  bool ok = ::write(fd.get(), key, kKeyLen) == static_cast<ssize_t>(kKeyLen) &&
            ::fsync(fd.get()) == 0 && fd.close() == 0;
  code = ok ? 0 : (errno ? errno : EIO);
  // Unlike a rename, link fails with EEXIST instead of replacing a key that is already there.
  if (ok && ::link(tmp.c_str(), protect_key_path().c_str()) != 0) code = errno;
  ::unlink(tmp.c_str());
  // Overwrites the key generated above with the stored one, so the caller seals under the key that
  // later reads will find.
  if (code == EEXIST) return read_protect_key_file(key);  // another process created it first
  return code;
}

bool protect_data(std::string_view plain, std::string& blob, int& code) {
  blob.clear();
  Key key;
  code = key.buffer.ok() ? load_or_create_protect_key_file(key.bytes()) : ENOMEM;
  if (code != 0) return false;
  return seal(key.bytes(), kVersionPlain, {}, plain, blob, code);
}

bool seal_data(const unsigned char* key, std::string_view context, std::string_view plain,
               std::string& blob, int& code) {
  return seal(key, kVersionBound, context, plain, blob, code);
}

int protected_blob_version(std::string_view blob) {
  // The shortest blob is 1 + 12 + 16 = 29 bytes, which is an empty text. The version byte itself
  // is not checked here; callers compare it.
  if (blob.size() < 1 + kNonceLen + kTagLen) return 0;
  return static_cast<unsigned char>(blob[0]);
}

ProtectStatus open_data(const unsigned char* key, std::string_view context, std::string_view blob,
                        std::string& plain, int& code) {
  plain.clear();
  code = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const int version = protected_blob_version(blob);
  if (version != kVersionPlain && version != kVersionBound) {
    code = EBADMSG;
    return ProtectStatus::Failed;
  }
  const unsigned char* nonce = p + 1;
  const unsigned char* ct = nonce + kNonceLen;
  // Cannot wrap below zero: an accepted version means the blob has at least 29 bytes. A 40-byte
  // blob holds 11 bytes of cipher text.
  const size_t ct_len = blob.size() - 1 - kNonceLen - kTagLen;
  // The clear text is assembled in pages kept out of core dumps; only the
  // caller's copy lives on the ordinary heap.
  SecretBuffer out(ct_len);
  if (!out.ok()) {
    code = ENOMEM;
    return ProtectStatus::Failed;
  }
  unsigned char* o = out.data();
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, p, 1) == 1;
  if (ok && version == kVersionBound && !context.empty())
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                           reinterpret_cast<const unsigned char*>(context.data()),
                           static_cast<int>(context.size())) == 1;
  if (ok && ct_len > 0)
    ok = EVP_DecryptUpdate(ctx.get(), o, &len, ct, static_cast<int>(ct_len)) == 1;
  // GCM hands out decrypted bytes before the tag is verified, so they stay in the private buffer
  // until the final call has accepted the tag.
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen,
                           const_cast<unsigned char*>(ct + ct_len)) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), o + ct_len, &len) == 1;
  if (!ok) {
    code = EBADMSG;
    return ProtectStatus::Failed;
  }
  plain.assign(reinterpret_cast<const char*>(o), ct_len);
  return ProtectStatus::Ok;
}

ProtectStatus unprotect_data(std::string_view blob, std::string& plain, int& code) {
  plain.clear();
  code = 0;
  if (protected_blob_version(blob) != kVersionPlain) {
    code = EBADMSG;
    return ProtectStatus::Failed;
  }
  Key key;
  // Reads the key without creating one, as a new key could not open an existing blob.
  code = key.buffer.ok() ? read_protect_key_file(key.bytes()) : ENOMEM;
  if (code != 0)
    return code == EACCES || code == EPERM ? ProtectStatus::AccessDenied : ProtectStatus::Failed;
  return open_data(key.bytes(), {}, blob, plain, code);
}

std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 5 bytes need 9, of which 8 are kept.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

bool base64_decode(std::string_view text, std::string& bytes) {
  bytes.clear();
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (c == '=') {
      // Allows "=" in the last two places only; the pad test below refuses a letter after it. The
      // length is at least 4 here, so the subtraction cannot wrap.
      if (i < text.size() - 2) return false;
      ++pad;
    } else if (!alpha || pad > 0) {
      return false;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // Padding is taken off the decoded count: "TQ==" decodes to 3 bytes, and removing 2 leaves the
  // single byte "M".
  if (n < 0 || static_cast<size_t>(n) < pad) return false;
  out.resize(static_cast<size_t>(n) - pad);  // DecodeBlock counts the padding as zero bytes
  bytes = std::move(out);
  return true;
}

}  // namespace korvel::platform
