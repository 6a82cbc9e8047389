/*
 * Fetches an update package over HTTP, checks it against the size and SHA-256 digest in the update
 * metadata, and leaves it on disk under a name that replaces nothing. The body streams through a
 * sink into a temporary file beside the target, which is flushed, reread through the same
 * descriptor for hashing, closed and only then moved to its final name. A package already on disk
 * can be checked again later by path, and both routes end in the same descriptor check. Failures
 * come back as false plus a message in the caller's error string.
 */
#include "account/update_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "account/http_client.h"
#include "account/sync_files.h"
#include "platform/fs.h"

namespace korvel::account {

namespace {

constexpr const char* kMetadataMessage =
    "Update metadata is missing a version, byte size or SHA-256 digest";
constexpr const char* kNotRegularMessage = "Update package is not a regular file";
constexpr const char* kSizeMessage = "Update package size or digest initialization failed";
constexpr const char* kIncompleteMessage = "Update package could not be verified completely";
constexpr const char* kMismatchMessage = "Update package SHA-256 mismatch; installation stopped";

constexpr const char* kFallbackName = "Quillmere-update";
// Leaves room below the 255-byte name limit common on Linux file systems for a suffix such as "
// (1000)".
constexpr std::size_t kMaxNameBytes = 200;
constexpr int kMaxNumberedNames = 1000;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// U+200E/U+200F, U+202A..U+202E and U+2066..U+2069 reorder what a file
// manager shows ("invoice<RLO>fdp.sh" reads as a PDF).
bool has_bidi_control(const std::string& name) {
  // The characters are matched as three-byte UTF-8 sequences: U+202E is E2 80 AE and U+2066 is E2
  // 81 A6. Writing the bound as i + 2 keeps the unsigned arithmetic from wrapping on names shorter
  // than three bytes.
  for (std::size_t i = 0; i + 2 < name.size(); ++i) {
    const auto a = static_cast<unsigned char>(name[i]);
    const auto b = static_cast<unsigned char>(name[i + 1]);
    const auto c = static_cast<unsigned char>(name[i + 2]);
    if (a != 0xE2) continue;
    if (b == 0x80 && (c == 0x8E || c == 0x8F || (c >= 0xAA && c <= 0xAE))) return true;
    if (b == 0x81 && c >= 0xA6 && c <= 0xA9) return true;
  }
  return false;
}

// The package extension `name` ends in, as written in it; empty when the name
// is no plain package name (see update_package_file_name).
std::string package_extension(const std::string& name) {
  // Entries must be lower case, because they are compared with the folded name.
  static const char* const kExtensions[] = {".tar.gz",  ".tar.xz", ".tar.bz2", ".tar.zst",
                                            ".tgz",     ".deb",    ".rpm",     ".appimage",
                                            ".flatpak", ".snap",   ".zip"};
  if (name.empty() || name.size() > kMaxNameBytes || name[0] == '.' || has_bidi_control(name))
    return {};
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // fail the 0x20 test.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return {};
  const std::string folded = lower(name);
  for (const char* ext : kExtensions) {
    const std::string e = ext;
    // Folding keeps the byte length, so the suffix can be cut from the original spelling:
    // "Tool.AppImage" yields ".AppImage".
    if (folded.size() > e.size() && folded.compare(folded.size() - e.size(), e.size(), e) == 0)
      return name.substr(name.size() - e.size());
  }
  return {};
}

// "NAME (n).EXT" for the n-th clash of `path` (the extension is kept last).
std::string numbered_name(const std::string& path, int n) {
  // For "/d/app.tar.gz" and n = 2 the result is "/d/app (2).tar.gz". A name without a known
  // package extension splits at its last dot, unless that dot is the first character, so
  // ".profile" becomes ".profile (2)".
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = path.substr(dir.size());
  std::string ext = package_extension(name);
  if (ext.empty()) {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) ext = name.substr(dot);
  }
  return dir + name.substr(0, name.size() - ext.size()) + " (" + std::to_string(n) + ")" + ext;
}

// Moves `temp` to `wanted`, or to the first free numbered name beside it,
// never replacing anything. 0 with `published` set, else an errno value.
int publish_without_replacing(const std::string& temp, const std::string& wanted,
                              std::string& published) {
  for (int n = 0; n <= kMaxNumberedNames; ++n) {
    const std::string path = n == 0 ? wanted : numbered_name(wanted, n);
    // The kernel tests for an existing target and renames in one step; a separate existence check
    // would let another process create the name in between.
    int rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without no-replace renames: a hard link cannot replace either.
      rc = ::link(temp.c_str(), path.c_str());
      if (rc == 0) ::unlink(temp.c_str());
    }
    if (rc == 0) {
      published = path;
      return 0;
    }
    // errno belongs to whichever of rename or link failed last. Only a taken name is worth another
    // number; other errors end the search.
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

// 64 hex digits spell the 32 bytes of a SHA-256 digest. Either letter case passes, since the
// comparison folds it later.
bool metadata_complete(const UpdateInfo& info) {
  if (info.version.empty() || info.size <= 0 || info.sha256.size() != 64) return false;
  for (unsigned char c : info.sha256) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Hashes exactly info.size bytes of an open regular file from its start.
bool verify_descriptor(int fd, const UpdateInfo& info, std::string& error) {
  struct stat st {};
  // Asking the descriptor rather than a path ensures that the file judged here is the one hashed
  // below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(error, kNotRegularMessage);
  std::unique_ptr<EVP_MD_CTX, MdDeleter> md(EVP_MD_CTX_new());
  if (st.st_size != info.size || !md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return fail(error, kSizeMessage);
  std::vector<unsigned char> block(65536);
  std::int64_t total = 0;
  for (;;) {
    // The explicit offset ignores the file position, which stands at the end after a download, so
    // no seek is needed. Short reads are harmless because the offset advances by what was really
    // read.
    const ssize_t n = ::pread(fd, block.data(), block.size(), total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error, kIncompleteMessage);
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), block.data(), static_cast<std::size_t>(n)) != 1)
      return fail(error, kIncompleteMessage);
    total += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  // The total is compared again because the file could have grown or shrunk since fstat.
  if (total != info.size || EVP_DigestFinal_ex(md.get(), digest, &digest_size) != 1 ||
      digest_size != 32)
    return fail(error, kIncompleteMessage);
  static const char* hex = "0123456789abcdef";
  std::string got;
  for (unsigned int i = 0; i < digest_size; ++i) {
    got += hex[digest[i] >> 4];
    got += hex[digest[i] & 15];
  }
  std::string want = info.sha256;
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (got != want) return fail(error, kMismatchMessage);
  return true;
}

}  // namespace

// Turns a URL ending in "/app.deb?x=1" into "app.deb". A last segment that is no acceptable
// package name gives the fallback name, so the result never contains a slash.
std::string update_package_file_name(const std::string& url) {
  const std::size_t slash = url.rfind('/');
  std::string name = url.substr(slash == std::string::npos ? 0 : slash + 1);
  name = name.substr(0, name.find_first_of("?#"));
  return package_extension(name).empty() ? std::string(kFallbackName) : name;
}

bool download_update_package(const std::string& url, const UpdateInfo& info,
                             const std::string& target, std::string& error,
                             const std::atomic<bool>* cancel, std::string* saved) {
  // `saved` may be the very string `target` refers to.
  const std::string wanted = target;
  // Without a size and a digest nothing could be checked: nothing is fetched.
  if (!metadata_complete(info)) return fail(error, kMetadataMessage);
  // Staying in the target's directory keeps the later rename or hard link on one file system,
  // where both can work.
  const std::string temp = wanted + ".download-" + make_unique_suffix();
  platform::UniqueFd fd(
      ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(error, "could not save to " + wanted);
  // Removes the temporary file on every early return. It is created only after the exclusive open
  // succeeded, so it cannot delete a file that was already there.
  struct TempRemover {
    const std::string& path;
    bool keep = false;
    ~TempRemover() {
      if (!keep) ::unlink(path.c_str());
    }
  } remover{temp};

  std::int64_t received = 0;
  bool too_long = false, write_failed = false;
  HttpExtra extra;
  extra.max_redirects = 5;
  extra.cancel = cancel;
  // Returning false ends the transfer, and the flags record why. The length is tested before
  // writing: with a size of 100 and 90 bytes received, a 20-byte chunk is refused whole, so the
  // file never outgrows the announced size.
  extra.sink = [&](std::uint32_t status, const char* data, std::size_t size) {
    if (status != 200) return false;  // an error page is not kept
    if (received + static_cast<std::int64_t>(size) > info.size) {
      too_long = true;
      return false;
    }
    if (!platform::write_all(fd.get(), std::string_view(data, size))) {
      write_failed = true;
      return false;
    }
    received += static_cast<std::int64_t>(size);
    return true;
  };
  std::uint32_t status = 0;
  std::string unused_body, unused_time, transport_error;
  const bool answered = http_request(url, "GET", "", "", 0, false, status, unused_body, unused_time,
                                     transport_error, "", nullptr, nullptr, extra);
  // Covers a transfer the sink ended because of the status, so the user sees "HTTP 404" instead of
  // a transport message. It depends on the exact text http_request reports.
  const bool stopped =
      !answered && !too_long && !write_failed && transport_error == "transfer stopped";
  if (!answered && transport_error == "transfer cancelled") return fail(error, transport_error);
  if ((answered || stopped) && status != 200) return fail(error, "HTTP " + std::to_string(status));
  if (too_long) return fail(error, kSizeMessage);
  if (write_failed) return fail(error, "short write to " + wanted);
  if (!answered) return fail(error, transport_error);
  // The data is flushed before the final name appears, so a crash should not leave that name on a
  // partly written package. A body that ended early is caught by the size test in the next step.
  if (::fsync(fd.get()) != 0) return fail(error, "short write to " + wanted);
  if (!verify_descriptor(fd.get(), info, error)) return false;
  // Closing can still report a delayed write error, so it happens before publishing.
  if (fd.close() != 0) return fail(error, "short write to " + wanted);
  std::string published;
  if (publish_without_replacing(temp, wanted, published) != 0)
    return fail(error, "could not save to " + wanted);
  remover.keep = true;
  platform::sync_dir(platform::parent_dir(published));
  // May differ from the requested target, for example "app (1).deb" when "app.deb" was taken, so
  // callers need this path to find the package. It is left untouched on failure.
  if (saved) *saved = published;
  return true;
}

bool verify_update_package(const std::string& path, const UpdateInfo& info, std::string& error) {
  if (!metadata_complete(info)) return fail(error, kMetadataMessage);
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused even when it points to a regular
  // file; O_NOFOLLOW repeats that rule at the open.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(error, kNotRegularMessage);
  // O_NONBLOCK: something swapped in for the file after the check (a FIFO)
  // cannot hang the thread; fstat below judges what was really opened.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(error, kSizeMessage);
  return verify_descriptor(fd.get(), info, error);
}

// Ignores the bundle and metadata and always fails with a message.
bool install_app_bundle(const std::string&, const UpdateInfo&, std::string& error) {
  return fail(error, "App bundle installation is only available on macOS");
}

}  // namespace korvel::account
